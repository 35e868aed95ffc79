/*
 * Answers HTTP requests while the server is not yet set up, and names the computer's video
 * hardware for the set-up page. Handler() matches a request to a route, checks the token and then
 * the JSON type where the route asks for them, and calls a Serve method, which replies through
 * WriteJSON or WriteError. Browsing, detection, the database check and Finish() do the work; these
 * methods turn their results and errors into status codes. Requests share the hardware answer,
 * filled once, and the done_ context, which a successful finish ends under finish_mu_. The fields
 * of Setup must therefore be filled in before the handler serves.
 */
#include "kavrin/app/setup/setup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time.h"
#include "kavrin/app/setup/browse.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/devices/cookies.h"
#include "kavrin/data/settings/settings.h"
#include "media/hwaccel/hwaccel.h"

namespace kavrin::setup {

namespace http = base::http;
namespace hwaccel = salverin::media::hwaccel;

void to_json(nlohmann::json& j, const Target& t) {
  j = nlohmann::json{{"server", t.server}, {"fresh", t.fresh}};
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json{{"access_token", r.access_token},
                             {"refresh_token", r.refresh_token},
                             {"expires_at", base::FormatRFC3339(r.expires_at)},
                             {"profile_id", r.profile_id},
                             {"device_id", r.device_id}};
}

// Headers have to be set before WriteHeader sends the status. The parameter is an ordered_json so
// that keys reach the client in the order they were added, and no-store matters because replies
// can hold tokens.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(base::JsonCompact(v) + "\n");
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code) {
  nlohmann::ordered_json e{{"message", message}};
  // The code is left out rather than sent empty: a 415 reply is {"error":{"message":...}}, while a
  // missing token also gives "code":"setup_token".
  if (!code.empty()) e["code"] = code;
  WriteJSON(w, status, nlohmann::ordered_json{{"error", e}});
}

namespace {

constexpr std::string_view kTokenMessage = "Open the setup link printed when Kavrin started.";
constexpr std::string_view kSetupRequired =
    "Kavrin isn't set up yet. Open the setup link to finish setting it up.";

// Equal length and equal bytes, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are collected with OR instead of returning at the first one. For 'a' against 'c',
  // 0x61 ^ 0x63 sets 0x02, and no later byte can clear it.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string OSName() {
#if defined(__APPLE__)
  return "darwin";
#else
  struct utsname u;
  if (::uname(&u) != 0) return "";
  std::string s = u.sysname;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF. A sysname of "Linux" becomes "linux".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
#endif
}

std::string HomeDir() {
  std::string h = base::ProcessEnv().Get("HOME");
  if (!h.empty()) return h;
  // Without HOME, as can happen under a service manager, the user database gives the folder. An
  // empty result means unknown, and ServeStatus then leaves "home" out.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

namespace {

const std::map<std::string, std::string>& HardwareLabelNames() {
  static const std::map<std::string, std::string> kLabels = {{"nvenc", "NVIDIA"},
                                                             {"vaapi", "VAAPI"},
                                                             {"qsv", "Intel Quick Sync"},
                                                             {"videotoolbox", "VideoToolbox"},
                                                             {"amf", "AMD"}};
  return kLabels;
}

// Turns accelerator names into sorted labels without duplicates; a name missing from the table is
// dropped. {"vaapi", "nvenc", "vaapi"} gives {"NVIDIA", "VAAPI"}.
std::vector<std::string> LabelsOf(const std::vector<std::string>& kinds) {
  std::vector<std::string> labels;
  for (const auto& k : kinds) {
    const auto& names = HardwareLabelNames();
    if (auto it = names.find(k); it != names.end()) labels.push_back(it->second);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace

std::vector<std::string> DeviceFileHardware() {
  std::vector<std::string> kinds;
#if defined(__APPLE__)
  kinds.push_back("videotoolbox");
#else
  if (base::fs::Exists("/dev/nvidia0")) kinds.push_back("nvenc");
  std::error_code ec;
  // With the error_code overload a missing /dev/dri gives an empty loop instead of an exception,
  // so a computer without it simply adds nothing.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD")) {
      // One render node is enough, since further ones would give the same label.
      kinds.push_back("vaapi");
      break;
    }
  }
#endif
  return LabelsOf(kinds);
}

std::vector<std::string> HardwareLabels(const hwaccel::Result& r) {
  std::vector<std::string> kinds;
  for (const auto& [accel, caps] : r.accelerators) kinds.push_back(accel);
  for (const auto& n : r.render_nodes) {
    // A usable node counts as VAAPI even when no accelerator entry says so; LabelsOf merges the
    // two when both are present.
    if (n.usable) kinds.push_back("vaapi");
  }
  return LabelsOf(kinds);
}

// Picks the ffmpeg to run, resolves it with LookPath and gives detection probe.limit to finish.
// Each failure ends in DeviceFileHardware(), so the caller gets a list, possibly empty, and not an
// error.
std::vector<std::string> DetectHardware(const base::Context& ctx, const HardwareProbe& probe) {
  std::string ffmpeg = probe.ffmpeg;
  if (ffmpeg.empty()) {
    ffmpeg = base::ProcessEnv().Get("FFMPEG_BIN");
    if (ffmpeg.empty()) ffmpeg = "ffmpeg";
  }
  auto found = base::LookPath(ffmpeg);
  if (!found) {
    base::log::Info("no ffmpeg for hardware detection; looking for device files only",
                    {{"ffmpeg", ffmpeg}, {"err", found.error()}});
    return DeviceFileHardware();
  }
  // Detection runs a test encode per accelerator and node; a slow driver or ffmpeg must not
  // hold up the set-up page, so an answer that is not complete in time is not used.
  auto [bounded, cancel] = base::WithTimeout(ctx, probe.limit);
  auto result = hwaccel::Detect(bounded, {.ffmpeg = *found});
  // Read before cancel(), so that it tells of the time limit or the caller's own cancellation and
  // not of the cancel below.
  auto late = bounded.Err();
  cancel();
  if (!result || late) {
    base::log::Info("hardware detection failed; looking for device files only",
                    {{"err", result ? *late : result.error()}});
    return DeviceFileHardware();
  }
  return HardwareLabels(*result);
}

bool Setup::Authorised(const http::Request& r) const {
  // Without this check an empty token would equal an empty header value, and a request without the
  // header would pass.
  if (token.empty()) return false;
  return SameSecret(r.header.Get(kTokenHeader), token);
}

// Builds the route table once and returns a handler that looks up "METHOD path" exactly. The table
// sits behind a shared_ptr, so copies of the handler share it.
http::Handler Setup::Handler() {
  using Method = void (Setup::*)(http::ResponseWriter&, http::Request&);
  struct Route {
    bool guarded;
    Method fn;
    bool json = false;  // reads a JSON body
  };
  auto routes = std::make_shared<std::map<std::string, Route>>(std::map<std::string, Route>{
      {"GET /kavrin/v1/setup", {false, &Setup::ServeStatus}},
      {"GET /kavrin/v1/status", {false, &Setup::ServeServerStatus}},
      {"GET /kavrin/v1/setup/browse", {true, &Setup::ServeBrowse}},
      {"GET /kavrin/v1/setup/detect", {true, &Setup::ServeDetect}},
      {"GET /kavrin/v1/setup/hardware", {true, &Setup::ServeHardware}},
      {"POST /kavrin/v1/setup/database/check", {true, &Setup::ServeCheck, true}},
      {"POST /kavrin/v1/setup/finish", {true, &Setup::ServeFinish, true}},
  });
  return [this, routes](http::ResponseWriter& w, http::Request& r) {
    // HEAD is looked up as GET, so it reaches the same routes and the same token check.
    std::string method = r.method == "HEAD" ? "GET" : r.method;
    const std::string& path = r.url.path;
    if (method == "GET" && path == "/healthz") {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("ok");
      return;
    }
    if (auto it = routes->find(method + " " + path); it != routes->end()) {
      // The token is checked before the body type, so a caller without it gets 401 whatever it
      // sends.
      if (it->second.guarded && !Authorised(r)) {
        WriteError(w, 401, kTokenMessage, "setup_token");
        return;
      }
      if (it->second.json && !devices::JSONBody(r)) {
        WriteError(w, 415, devices::kJSONOnly);
        return;
      }
      (this->*(it->second.fn))(w, r);
      return;
    }
    // Unmatched API paths, including a known path with the wrong method, get a 503 that says
    // set-up is needed. The added slash keeps a path such as "/kavrin/v10" out of this branch and
    // leaves it to the web handler.
    if (path.starts_with(std::string(kAPIPrefix) + "/")) {
      WriteError(w, 503, kSetupRequired, "setup_required");
      return;
    }
    if (web) {
      web(w, r);
      return;
    }
    http::NotFound(w, r);
  };
}

// Answers with or without the token, but a caller without it learns just the two flags. Empty
// values are left out of the reply, so the page has to treat a missing key as unset.
void Setup::ServeStatus(http::ResponseWriter& w, http::Request& r) {
  nlohmann::ordered_json j{{"required", true}, {"token_valid", false}};
  if (!Authorised(r)) {
    WriteJSON(w, 200, j);
    return;
  }
  j["token_valid"] = true;
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("name", default_name ? default_name() : settings::DefaultServerName());
  put("os", OSName());
  std::string home = HomeDir();
  if (!home.empty()) {
    std::error_code ec;
    // The browse routes take paths relative to the media root, so home is given that way too. With
    // root "/" and home "/home/ada" it is "home/ada"; with root "/srv/media" it would be
    // "../../home/ada", which lies outside and is dropped.
    std::string rel =
        std::filesystem::path(home).lexically_relative(std::filesystem::path(MediaRoot())).string();
    if (!rel.empty() && rel != "." && !rel.starts_with("..")) {
      while (rel.starts_with("/")) rel.erase(0, 1);
      put("home", rel);
    }
  }
  put("data_dir", data_dir);
  put("data_dir_problem", problem);
  if (!database.empty()) put("database", config::DatabaseLabel(database));
  put("service", service);
  put("salverin", server.salverin);
  if (server.local_worker) j["local_worker"] = true;
  // The reply says that a key is set without giving the key.
  if (!server.tmdb_key.empty()) j["tmdb_key_set"] = true;
  // A copy, so that adding the database entry does not change server for later requests.
  std::map<std::string, std::string> fixed = server.fixed;
  if (!database.empty()) fixed["database"] = "DATABASE_URL";
  if (!fixed.empty()) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    for (const auto& [k, v] : fixed) f[k] = v;
    j["fixed"] = f;
  }
  nlohmann::ordered_json langs = nlohmann::ordered_json::array();
  for (auto l : settings::kLanguages) langs.push_back(std::string(l));
  j["languages"] = langs;
  WriteJSON(w, 200, j);
}

// Needs no token. The counts are fixed at 0 here, and "setup": true lets a client tell this reply
// from that of a running server.
void Setup::ServeServerStatus(http::ResponseWriter& w, http::Request&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (urls) {
    for (const auto& u : urls()) list.push_back(u);
  }
  WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"name", default_name ? default_name() : settings::DefaultServerName()},
                {"version", version},
                {"watching", 0},
                {"workers", 0},
                {"urls", list},
                {"setup", true}});
}

void Setup::ServeBrowse(http::ResponseWriter& w, http::Request& r) {
  auto l = List(MediaRoot(), r.url.Query().Get("path"));
  if (!l) {
    auto fe = FolderErrorFor(l.error());
    WriteError(w, fe.status, fe.message, fe.code);
    return;
  }
  // A plain json object sorts its keys, so the reply is rebuilt as an ordered one to put path
  // before dirs and files.
  nlohmann::json j = *l;
  WriteJSON(
      w, 200,
      nlohmann::ordered_json{{"path", j["path"]}, {"dirs", j["dirs"]}, {"files", j["files"]}});
}

void Setup::ServeDetect(http::ResponseWriter& w, http::Request& r) {
  auto d = setup::Detect(r.Ctx(), MediaRoot(), r.url.Query().Get("path"), kDetectEntryLimit,
                         kDetectTimeLimit);
  if (!d) {
    auto fe = FolderErrorFor(d.error());
    WriteError(w, fe.status, fe.message, fe.code);
    return;
  }
  nlohmann::json j = *d;
  WriteJSON(w, 200,
            nlohmann::ordered_json{{"kind", j["kind"]},
                                   {"count", j["count"]},
                                   {"bytes", j["bytes"]},
                                   {"samples", j["samples"]},
                                   {"truncated", j["truncated"]}});
}

void Setup::ServeHardware(http::ResponseWriter& w, http::Request&) {
  // Requests that arrive during the first detection wait for it here and then read the same
  // hardware_, so detection does not run twice side by side.
  std::call_once(hardware_once_, [this] {
    // Not tied to the request: a client that goes away does not spoil the cached answer.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    hardware_ = detect ? detect(ctx) : DetectHardware(ctx);
    cancel();
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& h : hardware_) list.push_back(h);
  WriteJSON(w, 200, nlohmann::ordered_json{{"hardware", list}});
}

void Setup::ServeCheck(http::ResponseWriter& w, http::Request& r) {
  std::string url;
  auto body = http::ReadAll(*r.body, 1 << 20);
  auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  // The order of the tests matters: TextOf may look for "url" only once the body is known to be a
  // JSON object. The parse reports bad input as a discarded value instead of throwing.
  if (!body || j.is_discarded() || !j.is_object() || !TextOf(j, "url", url)) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  std::string trimmed = url;
  // For a text of blanks find_first_not_of gives npos and everything is erased; the next line then
  // computes npos + 1, which is 0, and leaves it empty.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
  auto t = check ? check(r.Ctx(), trimmed) : CheckPostgres(r.Ctx(), trimmed);
  if (!t) {
    // A refusal is the user's to correct and gets 422; any other error is reported as 500.
    WriteError(w, IsRefusal(t.error()) ? 422 : 500, t.error().Message());
    return;
  }
  WriteJSON(w, 200, nlohmann::ordered_json{{"server", t->server}, {"fresh", t->fresh}});
}

void Setup::ServeFinish(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, 1 << 20);
  if (!body) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  auto req = DecodeRequest(*body);
  if (!req) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  // Held until the method returns. A second finish that arrives meanwhile waits, then sees done_
  // ended and gets 409 instead of creating a second owner. A failed attempt leaves done_ open, so
  // the user can try again.
  std::lock_guard lock(finish_mu_);
  if (done_.Done()) {
    WriteError(w, 409, "setup is already finished");
    return;
  }
  auto res = Finish(r.Ctx(), std::move(*req));
  if (!res) {
    bool user = IsInvalid(res.error()) || IsRefusal(res.error());
    WriteError(w, user ? 422 : 500, res.error().Message());
    return;
  }
  // Cookies are headers, so they must be set before WriteJSON sends the status.
  devices::SetCookies(w, r, kAPIPrefix, res->access_token, res->refresh_token, res->expires_at);
  nlohmann::ordered_json j = *res;
  WriteJSON(w, 200, j);
  (void)w.Flush();
  // Comes after the flush, so that the tokens are written out before anyone waiting on Done()
  // moves on, for example to stop this service.
  close_done_();
}

}  // namespace kavrin::setup
