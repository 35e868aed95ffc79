// The pieces the checker, the stager and the applier share: the built-in key, the index format,
// the address rule, asset names, the install kind and the version probe.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/process.h"
#include "base/text.h"
#include "kavrin/services/update/update.h"
#include "kavrin/services/update/version.h"

#ifndef KAVRIN_RELEASE_KEY
// Holds the stateless helpers that turn outside input into the values the other classes act on,
// plus the in-memory preferences. ParseIndex checks shapes and types but leaves the meaning of
// versions and channels to its callers. DetectInstall yields the method name from which Asset
// picks the file to fetch and Stages decides whether anything is downloaded at all.
#define KAVRIN_RELEASE_KEY ""
#endif

namespace kavrin::update {

using updates::Install;
using updates::Note;
using updates::Notes;
using updates::Prefs;
using updates::Release;

const PublicKey& ReleaseKey() {
  // Parsed once, at the first call, and shared from then on. A key that doesn't parse ends the
  // process, so no caller has to handle a missing key.
  static const PublicKey key = [] {
    auto k = salverin::media::release::ParsePublicKey(KAVRIN_RELEASE_KEY);
    if (!k) {
      std::fprintf(stderr, "updates: embedded release key: %s\n", k.error().Message().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

namespace {

base::Status String(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  // A missing or null field leaves out as it was, so only a wrong type is an error.
  if (it == o.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errorf("{} isn't a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status NoteList(const nlohmann::json& o, const char* key, std::vector<Note>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Errorf("notes.{} isn't a list", key);
  for (const auto& n : *it) {
    if (!n.is_object()) return base::Errorf("notes.{} holds something that isn't a note", key);
    Note note;
    if (auto st = String(n, "ticket", note.ticket); !st) return st;
    if (auto st = String(n, "title", note.title); !st) return st;
    out.push_back(std::move(note));
  }
  return base::Ok();
}

}  // namespace

// One malformed entry rejects the whole index, while unknown fields are ignored. An object without
// releases is a valid empty index, so it reads as nothing new and not as a failed check.
base::Result<std::vector<Release>> ParseIndex(std::string_view body) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value and is
  // reported as an ordinary error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Error("not JSON");
  if (!doc.is_object()) return base::Error("the index isn't an object");
  std::vector<Release> out;
  auto list = doc.find("releases");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return base::Error("releases isn't a list");
  for (const auto& r : *list) {
    if (!r.is_object()) return base::Error("releases holds something that isn't a release");
    Release rel;
    for (auto [key, field] : {std::pair{"version", &rel.version},
                              {"channel", &rel.channel},
                              {"published", &rel.published},
                              {"manifest", &rel.manifest},
                              {"commit", &rel.commit}}) {
      if (auto st = String(r, key, *field); !st) return std::unexpected(st.error());
    }
    // Missing or null notes leave rel.notes unset, which differs from a notes object with empty
    // lists.
    if (auto n = r.find("notes"); n != r.end() && !n->is_null()) {
      if (!n->is_object()) return base::Error("notes isn't an object");
      Notes notes;
      for (auto [key, field] : {std::pair{"features", &notes.features},
                                {"improvements", &notes.improvements},
                                {"fixes", &notes.fixes}}) {
        if (auto st = NoteList(*n, key, *field); !st) return std::unexpected(st.error());
      }
      rel.notes = std::move(notes);
    }
    out.push_back(std::move(rel));
  }
  return out;
}

// The name must match an entry in the signed checksums exactly. Any system but Apple's counts as
// linux, and any processor but aarch64 as amd64.
std::string ProgramAsset() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "amd64";
#endif
  return "kavrin_" + os + "_" + arch;
}

std::string Asset(std::string_view method) {
  return method == "app" ? "Kavrin-Server.dmg" : ProgramAsset();
}

// For docker and ansible the stager does nothing, so Status finds no progress and an install can't
// start from here.
bool Stages(std::string_view method) {
  return method == "app" || method == "manual" || method == "service";
}

std::string UserAgent(std::string_view version) {
  std::string asset = ProgramAsset();  // kavrin_<os>_<arch>
  // Skips the seven characters of kavrin_, so kavrin_linux_amd64 becomes linux_amd64 and then
  // linux/amd64. ProgramAsset always puts an underscore between the two parts, so the find below
  // succeeds.
  std::string os_arch = asset.substr(7);
  os_arch[os_arch.find('_')] = '/';
  return fmt::format("Kavrin/{} ({})", WithoutV(version), os_arch);
}

// The first clue that fits wins: an explicit kind, then the service manager, then the Docker
// marker file. A KAVRIN_INSTALL value outside the list is passed over without an error. Both
// lookups are parameters, so the choice can be made without touching the real environment.
Install DetectInstall(const std::function<std::string(const std::string&)>& getenv,
                      const std::function<bool(const std::string&)>& exists) {
  std::string kind = getenv("KAVRIN_INSTALL");
  for (const char* m : {"app", "docker", "manual", "ansible", "service"}) {
    if (kind == m) return Install{.method = kind};
  }
  std::string svc = getenv("KAVRIN_SERVICE");
  if (svc == "app") return Install{.method = "app"};
  if (svc == "launchd" || svc == "systemd") return Install{.method = "service"};
  return Install{.method = exists("/.dockerenv") ? "docker" : "manual"};
}

base::Result<std::string> RunVersion(const base::Context& ctx, const std::string& path) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto out = base::Run(c, base::Command{.program = path, .args = {"version"}});
  cancel();
  if (!out) return std::unexpected(out.error());
  if (!out->status.Success()) {
    // What the program itself wrote as an error says more than its exit status, which is used only
    // when that text is blank.
    std::string_view err = base::text::TrimSpace(out->err_tail);
    if (!err.empty()) return std::unexpected(base::Error(std::string(err)));
    return std::unexpected(base::CheckExit(out->status, "").error());
  }
  // Trimmed and stripped so that it can be compared with a release version: an output of v1.2.0
  // and a newline gives 1.2.0.
  return std::string(WithoutV(base::text::TrimSpace(out->out)));
}

base::Result<Prefs> MemoryPrefs::Load() {
  std::lock_guard l(mu_);
  return p_;
}

base::Status MemoryPrefs::Save(std::string_view channel, bool auto_install) {
  std::lock_guard l(mu_);
  // Only these two fields change; the marks for fixed settings in p_ are kept. Nothing reaches the
  // disk, so the choice lasts as long as this object.
  p_.channel = std::string(channel);
  p_.auto_install = auto_install;
  return base::Ok();
}

}  // namespace kavrin::update
