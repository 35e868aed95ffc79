/*
 * Finds the server's files under a home folder, reads its saved port and decodes its JSON status
 * into structs that the state and address helpers turn into display text. Home looks the folder
 * up, DataDirectory builds on it, and the migration, the log path and SavedPort start from there.
 * The two decoders share ParseObject and hand errors back as values; SavedPort turns such an error
 * into the default port. MigratePreviousData is the one function that changes the disk, and it has
 * to run before anything creates the data folder, or it does nothing.
 */
#include "kavrin/menubar/serverkit/serverkit.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fs.h"
#include "base/path.h"

namespace kavrin::serverkit {

namespace {

using Json = nlohmann::json;

// A whole number of JSON: an integer, or a number without a fraction that an int64 holds.
std::optional<int64_t> WholeNumber(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Both bounds lie inside the int64 range, so the cast is defined. 8080.0 passes as 8080, while
    // 80.5 fails the trunc test and 1e30 the upper bound.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

base::Result<Json> ParseObject(std::string_view text, std::string_view what) {
  // With exceptions switched off, a syntax error comes back as a discarded value instead of a
  // throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Errorf("read {}: not JSON", what);
  // The callers look keys up by name, which needs an object: "[8080]" is valid JSON but stops
  // here.
  if (!j.is_object()) return base::Errorf("read {}: not a JSON object", what);
  return j;
}

// A null counts as absent. contains has to come first, because operator[] on a const object must
// not be given a missing key.
bool Present(const Json& j, const char* key) { return j.contains(key) && !j[key].is_null(); }

base::Result<std::string> Text(const Json& j, const char* key) {
  if (!Present(j, key) || !j[key].is_string()) {
    return base::Errorf("read the server's status: \"{}\" is missing or not a text", key);
  }
  return j[key].get<std::string>();
}

base::Result<int64_t> Count(const Json& j, const char* key) {
  // n stays empty both for an absent key and for a value that is no whole number, so one message
  // covers the two.
  std::optional<int64_t> n;
  if (Present(j, key)) n = WholeNumber(j[key]);
  if (!n)
    return base::Errorf("read the server's status: \"{}\" is missing or not a whole number", key);
  return *n;
}

constexpr std::string_view kSupport = "Library/Application Support";

// Whether anything, a dangling link included, is at path.
bool ItemAt(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at a link itself and not at its target. The && reads ec only after the
  // call has set it.
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<SavedServer> DecodeSavedServer(std::string_view json) {
  auto j = ParseObject(json, "server.json");
  if (!j) return j.error();
  SavedServer s;
  if (Present(*j, "port")) {
    // Reached only for a value that is there and not null, so an empty result means a wrong value,
    // not a missing port. The range is left to SavedPort.
    s.port = WholeNumber((*j)["port"]);
    if (!s.port) return base::Error("read server.json: \"port\" is not a whole number");
  }
  return s;
}

std::string HomeOf(const passwd* entry, const base::Env& env) {
  // A null or empty pw_dir falls through to HOME, and an empty HOME to "/", so the result is never
  // empty.
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0')
    return entry->pw_dir;
  std::string home = env.Get("HOME");
  return home.empty() ? "/" : home;
}

std::string Home(const base::Env& env) {
  // getpwuid_r: the functions here may be called from any thread.
  passwd entry{};
  passwd* found = nullptr;
  // The strings of the entry point into this buffer, so it must live until HomeOf has copied the
  // path into its result.
  std::vector<char> buf(16384);
  // A user without an entry gives 0 and a null found. A failed lookup is made to look the same, so
  // both end at HOME.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0) found = nullptr;
  return HomeOf(found, env);
}

std::string DataDirectory(std::string_view home) {
  return base::path::Join({home, kSupport, "Kavrin"});
}

std::string PreviousDataDirectory(std::string_view home) {
  return base::path::Join({home, kSupport, "Morlane"});
}

base::Result<bool> MigratePreviousData(std::string_view home) {
  const std::string to = DataDirectory(home);
  const std::string from = PreviousDataDirectory(home);
  // An existing data folder wins even when both are there, so the two are not merged.
  if (ItemAt(to) || !ItemAt(from)) return false;
  std::error_code ec;
  // Both folders have the same parent, so this renames a single entry and the contents come along.
  std::filesystem::rename(from, to, ec);
  if (ec) return base::Errorf("move {} to {}: {}", from, to, ec.message());
  return true;
}

std::string LogFile(std::string_view home) {
  return base::path::Join({DataDirectory(home), kLogPath});
}

int SavedPort(std::string_view home) {
  auto text = base::fs::ReadFile(base::path::Join({DataDirectory(home), "server.json"}));
  if (!text) return kDefaultPort;
  auto saved = DecodeSavedServer(*text);
  // The tests run left to right, so the port is dereferenced only once it is known to be there. 1
  // and 65535 are accepted; 0 and 65536 give the default.
  if (!saved || !saved->port || *saved->port < 1 || *saved->port > 65535) return kDefaultPort;
  return static_cast<int>(*saved->port);
}

// The first bad field ends the decoding with its own message, so a caller gets a complete status
// or none at all.
base::Result<ServerStatus> DecodeStatus(std::string_view json) {
  auto j = ParseObject(json, "the server's status");
  if (!j) return j.error();
  ServerStatus s;
  auto name = Text(*j, "name");
  if (!name) return name.error();
  auto version = Text(*j, "version");
  if (!version) return version.error();
  auto watching = Count(*j, "watching");
  if (!watching) return watching.error();
  auto workers = Count(*j, "workers");
  if (!workers) return workers.error();
  s.name = std::move(*name);
  s.version = std::move(*version);
  s.watching = *watching;
  s.workers = *workers;
  if (!Present(*j, "urls") || !(*j)["urls"].is_array()) {
    return base::Error("read the server's status: \"urls\" is missing or not a list");
  }
  // An empty list is valid, but one element that is not a text refuses the whole reply.
  for (const auto& u : (*j)["urls"]) {
    if (!u.is_string()) return base::Error("read the server's status: \"urls\" holds a non-text");
    s.urls.push_back(u.get<std::string>());
  }
  if (Present(*j, "update_available")) {
    if (!(*j)["update_available"].is_boolean()) {
      return base::Error("read the server's status: \"update_available\" is not true or false");
    }
    s.update_available = (*j)["update_available"].get<bool>();
  }
  return s;
}

// The one factory that takes a status. The constructor is private, so the other three states can't
// be built with one.
ServerState ServerState::Running(ServerStatus status) {
  return ServerState(Kind::kRunning, std::move(status));
}
ServerState ServerState::Starting() { return ServerState(Kind::kStarting, std::nullopt); }
ServerState ServerState::Paused() { return ServerState(Kind::kPaused, std::nullopt); }
ServerState ServerState::Stopped() { return ServerState(Kind::kStopped, std::nullopt); }

std::string ServerState::Title() const {
  switch (kind_) {
    case Kind::kRunning:
      return "Kavrin is running";
    case Kind::kStarting:
      return "Kavrin is starting\u2026";
    case Kind::kPaused:
      return "Kavrin is paused";
    case Kind::kStopped:
      // Leaves the switch for the wording below, which also gives the function a return on every
      // path.
      break;
  }
  return "Kavrin isn't running";
}

std::optional<std::string> ServerState::Detail() const {
  if (kind_ != Kind::kRunning || !status_) return std::nullopt;
  const ServerStatus& s = *status_;
  std::vector<std::string> parts = {
      s.name, std::to_string(s.watching) + " watching",
      std::to_string(s.workers) + (s.workers == 1 ? " worker" : " workers")};
  std::string line;
  for (const auto& p : parts) {
    // An empty name is skipped before the separator is added, so the line then starts with "0
    // watching" and not with a dot.
    if (p.empty()) continue;
    if (!line.empty()) line += " \u00b7 ";
    line += p;
  }
  return line;
}

std::optional<std::string> LaunchctlState(std::string_view text) {
  constexpr std::string_view kPrefix = "state = ";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a further newline nl is npos and substr takes the rest; text becomes empty below,
    // which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimBlanks(line);
    // The prefix must start the trimmed line, so "program state = running" doesn't match. A line
    // holding just "state = " loses its last blank to the trim and doesn't match either.
    if (line.starts_with(kPrefix)) return std::string(TrimBlanks(line.substr(kPrefix.size())));
  }
  return std::nullopt;
}

std::string Address(const std::optional<ServerStatus>& status, int port) {
  // port matters only without a status or when its list is empty.
  if (status && !status->urls.empty()) return status->urls.front();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kavrin::serverkit
