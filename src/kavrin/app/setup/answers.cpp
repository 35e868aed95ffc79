// The set-up answers: read from the form's body and checked before anything is written.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "database/db/move.h"
#include "database/db/mover.h"
#include "database/db/open.h"
#include "kavrin/app/setup/browse.h"
#include "kavrin/app/setup/setup.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::setup {

// Looks for the Invalid payload that Refuse attaches, so it is true for answers the user has to
// correct. A plain error such as DecodeRequest's "invalid request body" carries no payload and
// gives false.
bool IsInvalid(const base::Error& err) { return base::As<Invalid>(err) != nullptr; }
bool IsRefusal(const base::Error& err) { return base::As<Refusal>(err) != nullptr; }

namespace {

// The text member `key` into `out` (empty when absent or null); false when it is not text.
bool TextOf(const nlohmann::json& j, const char* key, std::string& out) {
  // Absent and null both succeed with empty text, so callers can treat a false result as one
  // thing: a member of the wrong type.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Reads the body into a Request by type alone; lengths, known names and folders are left to
// Validate. Each malformed shape gives the same plain error, and unknown members are ignored.
base::Result<Request> DecodeRequest(std::string_view body) {
  const base::Error invalid("invalid request body");
  // The false argument turns exceptions off: broken JSON comes back as a discarded value, which
  // the next line refuses together with arrays and bare scalars.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid;
  Request r;
  if (!TextOf(j, "name", r.name) || !TextOf(j, "language", r.language)) return invalid;
  if (auto it = j.find("owner"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return invalid;
    if (!TextOf(*it, "name", r.owner.name) || !TextOf(*it, "password", r.owner.password)) {
      return invalid;
    }
  }
  if (auto it = j.find("libraries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return invalid;
    for (const auto& l : *it) {
      if (!l.is_object()) return invalid;
      LibraryChoice lib;
      if (!TextOf(l, "name", lib.name) || !TextOf(l, "kind", lib.kind) ||
          !TextOf(l, "path", lib.path)) {
        return invalid;
      }
      r.libraries.push_back(std::move(lib));
    }
  }
  if (!TextOf(j, "database_url", r.database_url)) return invalid;
  // This is not read through TextOf because absent and empty must stay distinct. Left unset,
  // Validate keeps the server's own value; an empty string is still handed to NormalizeSalverin.
  if (auto it = j.find("salverin"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return invalid;
    r.salverin = it->get<std::string>();
  }
  if (auto it = j.find("local_worker"); it != j.end() && !it->is_null()) {
    // Only a JSON true or false passes; 1 or "true" fails the whole request.
    if (!it->is_boolean()) return invalid;
    r.local_worker = it->get<bool>();
  }
  if (!TextOf(j, "agent", r.agent) || !TextOf(j, "tmdb_key", r.tmdb_key) ||
      !TextOf(j, "device", r.device)) {
    return invalid;
  }
  return r;
}

namespace {

constexpr std::array<std::string_view, 3> kAgents = {"kavrin", "kavrin-own", "local"};
constexpr std::array<std::string_view, 4> kKinds = {"movies", "shows", "youtube", "videos"};
constexpr std::string_view kDefaultDevice = "Web browser";

// Marks a fault in the answers themselves, recognised by IsInvalid. Refused below differs only in
// its payload, so mixing the two up changes which kind of failure the caller sees.
base::Error Refuse(std::string message) {
  return base::Error::WithPayload(std::move(message), Invalid{});
}

// Used for a database that fails its check, recognised by IsRefusal and not by IsInvalid.
base::Error Refused(std::string message) {
  return base::Error::WithPayload(std::move(message), Refusal{});
}

// The comparison is exact, so "Movies" does not match "movies".
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// done_ needs a value before the body runs, so it starts as the background context and is then
// replaced by the cancellable one that close_done_ ends.
Setup::Setup() : done_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  done_ = ctx;
  close_done_ = cancel;
}

Setup::~Setup() = default;

std::string Setup::MediaRoot() const { return root.empty() ? std::string(kDefaultRoot) : root; }

// A move error becomes a Refusal with its message kept; any other error is passed on with its own
// payload.
base::Result<Target> CheckPostgres(const base::Context& ctx, std::string_view address) {
  // The database move's check: a postgres:// address, reached within its wait, holding no data.
  auto t = db::CheckPostgres(ctx, address);
  if (!t) {
    if (db::IsMoveError(t.error())) return Refused(t.error().Message());
    return std::unexpected(t.error());
  }
  return Target{t->server, t->fresh};
}

// Trims and fills in req in place, since Finish goes on to write those same values, and returns
// the server settings with the accepted answers applied. The checks stop at the first failure.
// fresh_postgres_ is set only when a PostgreSQL address is checked, so Finish clears it before
// calling.
base::Result<config::Server> Setup::Validate(const base::Context& ctx, Request& req) {
  req.name = std::string(base::text::TrimSpace(req.name));
  req.owner.name = std::string(base::text::TrimSpace(req.owner.name));
  req.database_url = std::string(base::text::TrimSpace(req.database_url));
  req.tmdb_key = std::string(base::text::TrimSpace(req.tmdb_key));
  req.device = std::string(base::text::TrimSpace(req.device));
  if (req.language.empty()) req.language = "en";
  if (!problem.empty()) return Refuse(problem);
  // Counted after trimming and in runes, not bytes, so a name of spaces counts as 0 and is
  // refused.
  if (size_t n = base::text::RuneCount(req.name); n < 1 || n > 64) {
    return Refuse("the server name must be 1 to 64 characters");
  }
  if (!OneOf(settings::kLanguages, req.language)) {
    return Refuse("that language isn't available yet");
  }
  if (size_t n = base::text::RuneCount(req.owner.name); n < 1 || n > 40) {
    return Refuse("your name must be 1 to 40 characters");
  }
  if (!profiles::ValidPassword(req.owner.password)) {
    return Refuse(std::string(profiles::ErrBadPassword.Text()));
  }
  if (req.device.find('\0') != std::string::npos) {
    return Refuse("a device name can't contain a NUL character");
  }
  // A missing or overlong device name is replaced, not refused: 81 characters become "Web
  // browser". A NUL has already been refused above.
  if (req.device.empty() || base::text::RuneCount(req.device) > 80) req.device = kDefaultDevice;
  config::Server out = server;
  // A setting listed in fixed keeps the server's value, and a differing answer is ignored without
  // an error.
  if (!server.fixed.contains("salverin") && req.salverin) {
    auto mode = config::NormalizeSalverin(*req.salverin);
    if (!mode) return Refuse(mode.error().Message());
    out.salverin = *mode;
  }
  if (!server.fixed.contains("local_worker") && req.local_worker) {
    out.local_worker = *req.local_worker;
  }
  // Dropping the typed key before have_key is worked out means that, with a fixed key, only the
  // server's own value counts.
  if (server.fixed.contains("tmdb_key")) req.tmdb_key.clear();
  bool have_key = !req.tmdb_key.empty() || !server.tmdb_key.empty();
  // Without a key anywhere the film database cannot be asked (this build has no shared key), so
  // the automatic choice is the files' own names and NFO files.
  if (req.agent.empty()) req.agent = have_key ? "kavrin-own" : "local";
  if (!OneOf(kAgents, req.agent)) return Refuse("unknown metadata agent " + base::Quote(req.agent));
  if (req.agent == "kavrin-own" && !have_key) return Refuse("that choice needs your TMDB key");
  // Holds lower-cased names, so "Films" and " films " count as the same library.
  std::vector<std::string> seen;
  for (auto& lib : req.libraries) {
    std::string name = std::string(base::text::TrimSpace(lib.name));
    if (name.empty()) return Refuse("each library needs a name");
    if (std::find(seen.begin(), seen.end(), base::text::ToLowerASCII(name)) != seen.end()) {
      return Refuse("two libraries are called " + base::Quote(name));
    }
    seen.push_back(base::text::ToLowerASCII(name));
    if (!OneOf(kKinds, lib.kind)) return Refuse("unknown library kind " + base::Quote(lib.kind));
    // ResolveReal succeeds for a folder that does not exist, so the stat below is what catches a
    // missing one.
    auto r = ResolveReal(MediaRoot(), lib.path);
    if (!r) {
      // These two messages are written for the user and pass through; other failures carry system
      // wording and get the general text instead.
      if (base::Is(r.error(), ErrOutsideRoot) || base::Is(r.error(), ErrBadPath)) {
        return Refuse(r.error().Message());
      }
      return Refuse("the folder for " + name + " can't be found");
    }
    // An empty relative path means the media root itself, for example from "/" or "films/..".
    if (r->second.empty()) return Refuse("pick a folder inside the computer, not the whole disk");
    struct stat st;
    // stat follows links, so a link to a folder is accepted as long as ResolveReal found its
    // target inside the root.
    if (::stat(r->first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Refuse("the folder for " + name + " can't be found");
    }
    lib.name = name;
    // The path relative to the media root is what gets stored: with root "/media", "/media/films/"
    // is kept as "films".
    lib.path = r->second;
  }
  // Tests out, not req, so a local worker switched off by the server's own settings also counts.
  if (!req.libraries.empty() && !out.local_worker) {
    return Refuse(
        "this computer's worker reads the folders you picked, so it can't be turned off while "
        "adding them");
  }
  // A configured database overrides the typed address, and it is the one checked below.
  if (!database.empty()) req.database_url = database;
  if (!req.database_url.empty() && !db::SQLitePath(req.database_url).second) {
    // A check set on the object replaces the real connection, which is how the fuzz target answers
    // without a database.
    auto t = check ? check(ctx, req.database_url) : CheckPostgres(ctx, req.database_url);
    if (!t) return t.error();
    // Finish uses this to decide whether a failed set-up may drop the tables it made; a wrong true
    // here would put existing data at risk.
    fresh_postgres_ = t->fresh;
  }
  return out;
}

}  // namespace kavrin::setup
