/*
 * Serves on-demand media segments from a marked cache folder on disk, one folder per client and
 * key, and routes file, live and record requests to their own handlers. Manager::New opens the
 * cache and adopts the sessions it finds there; Prepare then checks the grant, finds or creates
 * the session and warms it for the reader. Segment and Init answer from finished files where they
 * can and otherwise hand over to the Runs object. The manager's mu_ guards the session map and is
 * taken before a session's own mu. Slow waits and deletions are collected in a Cleanup and run
 * after mu_ is released.
 */
#include "media/engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fs.h"
#include "base/names.h"
#include "base/path.h"
#include "base/random.h"
#include "media/engine/runs.h"

namespace salverin::media::engine {
namespace {

namespace stdfs = std::filesystem;
using base::log::Level;

// New puts these four values in place of settings that are zero or negative.
constexpr base::Duration kDefaultKeep = std::chrono::hours(1);
// The shift gives 17,179,869,184 bytes (16 GiB). The int64_t is needed because the result does not
// fit in 32 bits.
constexpr int64_t kDefaultKeepBytes = int64_t{16} << 30;
constexpr base::Duration kDefaultEvictAfter = std::chrono::minutes(15);
constexpr base::Duration kDefaultProcessIdle = std::chrono::minutes(2);

// Folders the engine never takes as its session folder: deleting inside them could harm the
// system.
constexpr std::string_view kSystemFolders[] = {"/",
                                               "/bin",
                                               "/boot",
                                               "/dev",
                                               "/etc",
                                               "/home",
                                               "/lib",
                                               "/lib32",
                                               "/lib64",
                                               "/libx32",
                                               "/opt",
                                               "/proc",
                                               "/root",
                                               "/run",
                                               "/sbin",
                                               "/srv",
                                               "/sys",
                                               "/tmp",
                                               "/usr",
                                               "/usr/bin",
                                               "/usr/lib",
                                               "/usr/local",
                                               "/usr/sbin",
                                               "/usr/share",
                                               "/var",
                                               "/var/lib",
                                               "/var/tmp",
                                               "/Users",
                                               "/System",
                                               "/Library",
                                               "/Applications",
                                               "/private",
                                               "/private/tmp",
                                               "/private/var"};

// Takes the error number as an argument so that a caller can report another one than errno holds,
// as NewSession does with ENOTDIR.
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The text by which Prepare decides whether a kept session can serve a new Open. Reader, start and
// tuners are blanked first, so two Opens that differ only in these share one session, while any
// other difference in the canonical text replaces it.
std::string SpecOf(const session::Open& open) {
  session::Open o = open;
  o.reader.clear();
  o.start_s = 0;
  o.tuners.clear();
  return session::CanonicalOpen(o);
}

// A real folder (not a link to one).
bool IsRealDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The number of "run-<digits>", or -1.
int RunNumber(std::string_view name) {
  // Length 4 means no digits follow the prefix. Length 13 allows nine digits, so the largest
  // result, 999999999, still fits an int and the loop below cannot overflow.
  if (!name.starts_with("run-") || name.size() == 4 || name.size() > 13) return -1;
  int n = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return -1;
    // For "run-12", n goes from 0 to 1 and then to 1 * 10 + 2 = 12.
    n = n * 10 + (c - '0');
  }
  return n;
}

// The highest run number used in a track folder, or 0 when there is none. With run-1, run-3 and
// init.mp4 it gives 3, since RunNumber's -1 for other names never beats the starting 0.
int LastRun(const std::string& dir) {
  int last = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    last = std::max(last, RunNumber(it->path().filename().string()));
  }
  return last;
}

// The newest modification time of the folder and anything inside it; unreadable entries are
// skipped, links are not followed.
base::Time NewestChange(const std::string& dir) {
  // Stays at the zero time when nothing can be read, which makes such a session look long unused.
  base::Time newest{};
  auto consider = [&](const stdfs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    base::Time t = base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    newest = std::max(newest, t);
  };
  // The folder itself counts too, so an empty session still gets a usable time.
  consider(dir);
  std::error_code ec;
  for (stdfs::recursive_directory_iterator
           it(dir, stdfs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    consider(it->path());
  }
  return newest;
}

// Errors are dropped, so part of the tree can remain. A caller that needs the path to be gone has
// to look again, as Create does.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);  // links are removed, never followed
}

// Refuses "/" and the system's own folders as a session folder.
base::Status CheckFolder(const std::string& dir) {
  if (dir.empty()) return base::Error("no session folder configured");
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a link to /etc or a path such as
  // /usr/../etc is refused as /etc.
  stdfs::path abs = stdfs::weakly_canonical(stdfs::absolute(dir, ec), ec);
  if (ec) return base::Errorf("{}: {}", dir, ec.message());
  std::string clean = base::path::Clean(abs.string());
  // Only exact matches are refused: /var/lib is rejected, but a folder below it such as
  // /var/lib/media passes.
  for (std::string_view sys : kSystemFolders) {
    if (clean == sys) return base::Errorf("refusing the system folder {}", clean);
  }
  return base::Ok();
}

// Creates the cache folder inside the session folder and marks it; an existing folder is used
// only when it is a real folder of this user that is marked or empty.
base::Result<std::string> OpenCache(const std::string& dir) {
  if (auto st = CheckFolder(dir); !st) return st.error();
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st.error();
  std::string cache = base::path::Join({dir, kCacheFolder});
  if (::mkdir(cache.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir", cache, errno);
  struct stat st;
  // EEXIST was accepted above, so the path may be a link, a file or someone else's folder. lstat
  // looks at the entry itself, not at what a link points to.
  if (::lstat(cache.c_str(), &st) != 0) return Errno("stat", cache, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a folder", cache);
  if (st.st_uid != ::geteuid()) return base::Errorf("{} belongs to another user", cache);
  std::string marker = base::path::Join({cache, kCacheMarker});
  struct stat mst;
  // The marker shows that an earlier start took this folder as a cache, so its contents may be
  // adopted or deleted.
  if (::lstat(marker.c_str(), &mst) == 0) {
    if (!S_ISREG(mst.st_mode)) return base::Errorf("{} is not a regular file", marker);
    return cache;
  }
  std::error_code ec;
  // Adopt deletes entries it does not recognise, so a folder that holds files without the marker
  // must not be taken over. An empty one is accepted, which also covers a start that stopped
  // between mkdir and writing the marker.
  if (!stdfs::is_empty(cache, ec) || ec) {
    return base::Errorf("{} holds files but is not a session cache", cache);
  }
  if (auto w = base::fs::WriteAtomic(marker, "salverin session cache\n", 0644); !w) {
    return w.error();
  }
  return cache;
}

// A folder of this user only, not reachable through a link.
bool PrivateFolder(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

// Picks the session folder in order: the configured one, "sessions" in the work folder, a private
// folder under XDG_RUNTIME_DIR, and last a fresh folder under TMPDIR or /tmp. The first two are
// returned unchecked and uncreated; OpenCache does both later.
base::Result<std::string> SessionDir(const std::string& configured, const std::string& work_dir) {
  if (!configured.empty()) return configured;
  if (!work_dir.empty()) return base::path::Join({work_dir, "sessions"});
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && base::path::IsAbs(xdg) && PrivateFolder(xdg)) {
    std::string dir = base::path::Join({xdg, "salverin-sessions"});
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
      // An existing folder is used only if it also belongs to this user and is closed to others.
      // Otherwise control falls through to the temporary folder.
      if (PrivateFolder(dir)) return dir;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base_dir = tmp != nullptr && base::path::IsAbs(tmp) ? tmp : "/tmp";
  std::string pattern = base::path::Join({base_dir, "salverin-sessions-XXXXXX"});
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. Each
  // call makes a new folder, so a later start finds no sessions to adopt there.
  if (::mkdtemp(pattern.data()) == nullptr) return Errno("mkdtemp", pattern, errno);
  return pattern;
}

// An empty file counts as not ready. Unlike the lstat checks above, stat follows links here.
bool FileReady(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Index of the last segment that starts at or before the position, given ascending start times.
// With {0, 4, 8}, position 5 gives 1 and position 100 gives 2. An empty list, or a position before
// the first start, gives 0.
int64_t SegmentAt(const std::vector<double>& boundaries, double position) {
  int64_t i = 0;
  while (i + 1 < static_cast<int64_t>(boundaries.size()) &&
         boundaries[static_cast<size_t>(i + 1)] <= position) {
    ++i;
  }
  return i;
}

// Must run without mu_ held, since the waits can block. The waits come before the deletions so
// that dropped runs have ended before their folders are deleted. Both lists are emptied, so a
// second call does nothing.
void Cleanup::Run() {
  for (Waiter& w : waits) {
    if (w) w();
  }
  waits.clear();
  for (const std::string& p : trash) RemoveTree(p);
  trash.clear();
}

// ---- the on-demand session ----

base::Status VODSession::Touch(const std::string& reader) {
  base::Time now = base::Now();
  // The caller holds mu. A session is refused once it is removed or its grant has run out, and the
  // moment of expiry itself already counts as run out.
  if (gone || !(now < expires)) return session::ErrNotPlaced.ToError();
  last_access = now;
  // An empty reader name refreshes the session's last access without registering a reader.
  if (!reader.empty()) readers[reader] = now;
  return base::Ok();
}

// Looks through the track's run folders, in reverse name order, for a finished file of this
// segment. Gives an empty string when no run has one, which sends Segment on to Runs.
std::string VODSession::Existing(const engine::Track& t, int64_t index) const {
  std::vector<std::string> runs;
  std::error_code ec;
  for (stdfs::directory_iterator it(t.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("run-")) runs.push_back(name);
  }
  std::sort(runs.begin(), runs.end());
  std::string seg = "seg" + std::to_string(index) + ".m4s";
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    std::string path = base::path::Join({t.dir, *it, seg});
    if (FileReady(path)) return path;
  }
  return "";
}

base::Result<std::string> VODSession::Segment(const base::Context& ctx, const std::string& track,
                                              int64_t index, const std::string& reader) {
  // Valid indexes run from 0 to the number of boundaries minus 1. A bad track or index is refused
  // before Touch, so it does not count as use of the session.
  auto it = tracks.find(track);
  if (it == tracks.end() || index < 0 ||
      index >= static_cast<int64_t>(it->second->spec.boundaries.size())) {
    return session::ErrNotFound.ToError();
  }
  engine::Track& t = *it->second;
  {
    // Touch and the lookup share one lock, which ends with this block, before the possibly long
    // call to Runs.
    std::lock_guard lock(mu);
    if (auto st = Touch(reader); !st) return st.error();
    if (std::string path = Existing(t, index); !path.empty()) return path;
  }
  return m->Runs().Segment(ctx, *this, t, index, reader);
}

base::Result<std::string> VODSession::Init(const base::Context& ctx, const std::string& track,
                                           const std::string& reader, int64_t index) {
  auto it = tracks.find(track);
  if (it == tracks.end()) return session::ErrNotFound.ToError();
  engine::Track& t = *it->second;
  {
    std::lock_guard lock(mu);
    if (auto st = Touch(reader); !st) return st.error();
    // A known initialisation segment is answered at once. The index matters only below, where Runs
    // gets it along with the request.
    if (!t.init_path.empty()) return t.init_path;
  }
  return m->Runs().Init(ctx, *this, t, reader, index);
}

// ---- the manager ----

Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)),
      enc_(cfg_.nodes, cfg_.tone_map_simd, cfg_.ledger),
      runs_(cfg_.runs ? cfg_.runs : NewFFmpegRuns()),
      host_(ManagerHost(*this)) {
  // Close cancels this context, which ends the warm-ups started by Warm early.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  warm_ctx_ = ctx;
  stop_warm_ = cancel;
}

// Close may already have been called by then; its closed_ flag keeps the sessions from being
// dropped twice.
Manager::~Manager() { Close(); }

// Opens the cache before building the manager, so an unusable folder fails without a manager ever
// existing. Adopt needs cache_ to be set and runs before the caller gets the manager, which is why
// it takes no locks.
base::Result<std::unique_ptr<Manager>> Manager::New(Config cfg) {
  if (cfg.keep <= base::Duration::zero()) cfg.keep = kDefaultKeep;
  if (cfg.keep_bytes <= 0) cfg.keep_bytes = kDefaultKeepBytes;
  if (cfg.evict_after <= base::Duration::zero()) cfg.evict_after = kDefaultEvictAfter;
  if (cfg.process_idle <= base::Duration::zero()) cfg.process_idle = kDefaultProcessIdle;
  auto cache = OpenCache(cfg.dir);
  if (!cache) return base::Wrap(cache.error(), "session directory");
  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  m->cache_ = *cache;
  m->Adopt();
  return m;
}

void Manager::Log(Level level, std::string_view msg, base::log::Attrs attrs) const {
  if (cfg_.logger) cfg_.logger(level, msg, attrs);
}

void Manager::SetLimits(int hardware, int software) { enc_.SetLimits(hardware, software); }

// Turns a requested path into the real path on disk and refuses it unless it lies in a media root.
// Without a media_roots callback there are no roots, so every path is refused.
base::Result<std::string> Manager::SourcePath(const std::string& path) const {
  if (!base::path::IsAbs(path))
    return base::Errorf("{} is not an absolute path", base::Quote(path));
  // The Open names the file in its text form; what is opened is its bytes on disk.
  std::error_code ec;
  // Links and ".." are resolved on both sides before comparing. With the root /media, the path
  // /media/../etc/x becomes /etc/x and is refused.
  std::string resolved = stdfs::weakly_canonical(base::UnescapeName(path), ec).string();
  if (ec) return base::Errorf("{}: {}", base::Quote(path), ec.message());
  std::vector<std::string> roots;
  if (cfg_.media_roots) roots = cfg_.media_roots();
  for (const std::string& root : roots) {
    if (!base::path::IsAbs(root)) continue;
    std::string r = stdfs::weakly_canonical(base::UnescapeName(root), ec).string();
    // A root that cannot be resolved is skipped, and the remaining roots are still tried.
    if (!ec && base::path::Within(r, resolved)) return resolved;
  }
  return base::Errorf("{} is not inside the worker's media roots", base::Quote(path));
}

// The grant must name this client, cover this key on this worker at the present time, and cover
// the Open itself. Only then is the verify callback asked; with no callback set, every grant is
// refused.
base::Status Manager::CheckGrant(const std::string& client, const session::Open& open,
                                 const session::Grant& g) const {
  if (g.client != client || !g.Covers(open.key, cfg_.worker_id, base::Now()) ||
      !g.CoversOpen(open)) {
    return session::ErrNotPlaced.ToError();
  }
  if (!cfg_.verify) return session::ErrNotPlaced.ToError();
  if (auto st = cfg_.verify(g); !st) {
    return base::WithDetail(session::ErrNotPlaced, st.error().Message());
  }
  return base::Ok();
}

// Frees the path quickly by renaming the folder inside the cache and leaves the slow deletion to
// Cleanup::Run. Callers can hold mu_ meanwhile, and Create can make a new folder of the same name
// at once.
void Manager::Discard(const std::string& path, Cleanup& later) {
  if (!IsRealDir(path)) {
    RemoveTree(path);  // a stray file or link: nothing to wait for
    return;
  }
  auto suffix = base::RandomHex(8);
  std::string aside = base::path::Join({cache_, ".removed-" + (suffix ? *suffix : "x")});
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    later.trash.push_back(aside);
    return;
  }
  // The rename failed, so the tree is deleted on the spot, however long that takes.
  RemoveTree(path);
}

// Builds the session object and its track folders, both for a new folder and for one found by
// Adopt. It does not set the expiry; Prepare raises that from the grant.
base::Result<std::shared_ptr<VODSession>> Manager::NewSession(const std::string& client,
                                                              const std::string& dir,
                                                              base::Time access,
                                                              const session::Open& open) {
  auto s = std::make_shared<VODSession>();
  s->m = this;
  s->host = host_.get();
  s->client = client;
  s->key = open.key;
  s->spec = SpecOf(open);
  s->dir = dir;
  s->open = open;
  s->last_access = access;
  if (open.vod) {
    for (const session::Track& spec : open.vod->tracks) {
      auto t = std::make_unique<engine::Track>();
      t->spec = spec;
      t->vod = VODFromTrack(spec);
      t->dir = base::path::Join({dir, spec.id});
      // An adopted session already has its track folders, so EEXIST is fine for a real folder. If
      // something else holds the name, the error is reported as ENOTDIR.
      if (::mkdir(t->dir.c_str(), 0755) != 0 && (errno != EEXIST || !IsRealDir(t->dir))) {
        return base::Wrap(Errno("mkdir", t->dir, errno == EEXIST ? ENOTDIR : errno),
                          "track directory");
      }
      // Carries on from the highest run number on disk, so that run folders kept from before are
      // taken into account.
      t->runs = LastRun(t->dir);
      if (std::string init = base::path::Join({t->dir, "init.mp4"}); FileReady(init)) {
        t->init_path = init;
      }
      s->tracks[spec.id] = std::move(t);
    }
  }
  return s;
}

// The caller holds mu_. The folder is always started afresh: whatever is at its path is discarded
// first, even when no session in the map owns it.
base::Result<std::shared_ptr<VODSession>> Manager::Create(const std::string& client,
                                                          const session::Open& open,
                                                          Cleanup& later) {
  if (!session::IsName(client)) {
    return base::WithDetail(ErrInvalid, "client " + base::Quote(client));
  }
  std::string client_dir = base::path::Join({cache_, client});
  std::string dir = base::path::Join({client_dir, open.key});
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) Discard(dir, later);
  // Discard can fail silently, so the path is checked again before anything is built there.
  if (::lstat(dir.c_str(), &st) == 0) {
    return base::Wrap(Errno("remove", dir, EEXIST), "clear session directory");
  }
  if (::mkdir(client_dir.c_str(), 0755) != 0 && (errno != EEXIST || !IsRealDir(client_dir))) {
    return base::Wrap(Errno("mkdir", client_dir, errno == EEXIST ? ENOTDIR : errno),
                      "session directory");
  }
  // The client folder may exist already, but this one must be new, so EEXIST is an error here.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return base::Wrap(Errno("mkdir", dir, errno), "session directory");
  }
  // Reader and start position belong to one request, not to the session. SpecOf blanks them too,
  // so leaving them out does not alter the spec that Adopt computes from this file.
  session::Open stored = open;
  stored.reader.clear();
  stored.start_s = 0;
  if (auto w = base::fs::WriteAtomic(base::path::Join({dir, "open.json"}),
                                     session::EncodeJSON(stored), 0644);
      !w) {
    return base::Wrap(w.error(), "record session");
  }
  return NewSession(client, dir, base::Now(), open);
}

// Rebuilds the session map from the folders on disk and deletes what cannot be used: stray
// entries, an unreadable open.json, or one that fails the checks below.
void Manager::Adopt() {
  int adopted = 0;
  auto unusable = [&](const std::string& path, const base::Error& err) {
    Log(Level::kInfo, "removing unusable session directory", {{"dir", path}, {"error", err}});
    RemoveTree(path);
  };
  std::vector<std::string> clients;
  std::error_code ec;
  for (stdfs::directory_iterator it(cache_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string path = it->path().string();
    if (name == kCacheMarker) continue;
    if (!IsRealDir(path) || !session::IsName(name)) {
      RemoveTree(path);
      continue;
    }
    clients.push_back(name);
  }
  for (const std::string& client : clients) {
    std::string client_dir = base::path::Join({cache_, client});
    // The names are collected before any folder is handled, so deleting unusable ones does not
    // disturb the directory walk.
    std::vector<std::string> entries;
    for (stdfs::directory_iterator it(client_dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
      std::string dir = base::path::Join({client_dir, name});
      if (!IsRealDir(dir)) {
        unusable(dir, base::Error("not a session folder"));
        continue;
      }
      auto text = base::fs::ReadFile(base::path::Join({dir, "open.json"}));
      if (!text) {
        unusable(dir, text.error());
        continue;
      }
      auto open = session::Decode<session::Open>(*text, "open.json");
      if (!open) {
        unusable(dir, open.error());
        continue;
      }
      // The folder name must equal the stored key, because the map id is built from the name and
      // later requests look sessions up by key.
      if (open->key != name || open->kind != session::kKindVOD || !open->Validate()) {
        unusable(dir, base::Error("not a vod session"));
        continue;
      }
      // NewestChange is evaluated before NewSession runs, so a track folder created there cannot
      // make an old session look freshly used.
      auto s = NewSession(client, dir, NewestChange(dir), *open);
      if (!s) {
        unusable(dir, s.error());
        continue;
      }
      sessions_[client + "/" + name] = *s;
      ++adopted;
    }
  }
  if (adopted > 0) Log(Level::kInfo, "adopted cached sessions", {{"sessions", adopted}});
}

base::Status Manager::Prepare(const std::string& client, const session::Prepare& p) {
  const session::Open& open = p.open;
  // Validation comes first because the code below reads open.file or open.vod according to the
  // kind.
  if (auto st = open.Validate(); !st) return base::WithDetail(ErrInvalid, st.error().Message());
  if (!session::IsName(client)) {
    return base::WithDetail(ErrInvalid, "client " + base::Quote(client));
  }
  if (auto st = CheckGrant(client, open, p.grant); !st) return st;
  if (open.kind == session::kKindFile) {
    if (auto src = SourcePath(open.file->path); !src) {
      return base::WithDetail(ErrInvalid, "file: " + src.error().Message());
    }
    PrepareFile(client, p);
    return base::Ok();
  }
  if (open.kind == session::kKindLive) return PrepareLive(client, p);
  if (open.kind == session::kKindRecord) return PrepareRecord(client, open);
  if (open.kind != session::kKindVOD) {
    return base::Errorf("{} sessions are not served by this worker", open.kind);
  }
  // All source paths are checked before the map is touched, so a bad track leaves an existing
  // session as it was.
  for (const session::Track& t : open.vod->tracks) {
    if (auto src = SourcePath(t.path); !src) {
      return base::WithDetail(ErrInvalid, "track " + t.id + ": " + src.error().Message());
    }
  }

  std::string id = client + "/" + open.key;
  std::string spec = SpecOf(open);
  Cleanup later;
  std::shared_ptr<VODSession> s;
  {
    std::unique_lock lock(mu_);
    ClearOthers(id, session::kKindVOD, later);
    auto it = sessions_.find(id);
    // The same key with a different spec means different output, so the old session goes and the
    // second lookup leads to Create.
    if (it != sessions_.end() && it->second->spec != spec) Remove(id, it->second, later);
    it = sessions_.find(id);
    if (it != sessions_.end()) {
      s = it->second;
    } else {
      auto made = Create(client, open, later);
      if (!made) {
        // Run can block, so mu_ is released first. It is still needed on failure, because a
        // replaced session may have left waits and folders in later.
        lock.unlock();
        later.Run();
        return made.error();
      }
      s = *made;
      sessions_[id] = s;
    }
  }
  later.Run();
  {
    std::lock_guard lock(s->mu);
    // The expiry only moves forward: a grant that ends earlier than one already seen does not
    // shorten the session.
    if (p.grant.expires > s->expires) s->expires = p.grant.expires;
    s->last_access = base::Now();
    if (!open.reader.empty()) s->readers[open.reader] = s->last_access;
  }
  if (!open.reader.empty()) Warm(s, open.reader, open.start_s);
  return base::Ok();
}

std::shared_ptr<VODSession> Manager::Session(const std::string& client, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(client + "/" + key);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<std::string> Manager::Segment(const base::Context& ctx, const std::string& client,
                                           const std::string& key, const std::string& track,
                                           int64_t index, const std::string& reader) {
  auto s = Session(client, key);
  if (!s) return session::ErrNotPlaced.ToError();
  return s->Segment(ctx, track, index, reader);
}

// Finds the segment at the reader's last known start, so that any run needed for the header can
// begin near where the reader plays. An unknown reader counts as position 0.
base::Result<std::string> Manager::Init(const base::Context& ctx, const std::string& client,
                                        const std::string& key, const std::string& track,
                                        const std::string& reader) {
  auto s = Session(client, key);
  if (!s) return session::ErrNotPlaced.ToError();
  int64_t index = 0;
  {
    std::lock_guard lock(s->mu);
    auto it = s->tracks.find(track);
    if (it == s->tracks.end()) return session::ErrNotFound.ToError();
    auto start = s->starts.find(reader);
    double pos = start == s->starts.end() ? 0 : start->second;
    index = SegmentAt(it->second->spec.boundaries, pos);
  }
  // Called after the block has released the lock, because the session's Init locks mu itself.
  return s->Init(ctx, track, reader, index);
}

base::Status Manager::MoveReader(const std::string& client, const std::string& key,
                                 const std::string& reader, double start_s) {
  if (!session::IsName(reader)) {
    return base::WithDetail(ErrInvalid, "reader " + base::Quote(reader));
  }
  if (HasFile(client, key)) return base::Ok();  // a file reader has no position
  auto s = Session(client, key);
  if (!s) return session::ErrNotPlaced.ToError();
  // A move is handled like a first start: the new position is stored and every track is warmed
  // there.
  Warm(s, reader, start_s);
  return base::Ok();
}

// Tries file readers, then live readers, and only then the on-demand sessions. Closing a reader
// the session does not know still succeeds, since erasing a missing entry does nothing.
base::Status Manager::CloseReader(const std::string& client, const std::string& key,
                                  const std::string& reader) {
  if (CloseFileReader(client, key, reader)) return base::Ok();
  if (CloseLiveReader(client, key, reader)) return base::Ok();
  auto s = Session(client, key);
  if (!s) return session::ErrNotPlaced.ToError();
  Waiter wait;
  {
    std::lock_guard lock(s->mu);
    s->readers.erase(reader);
    s->starts.erase(reader);
    wait = runs_->CloseReader(*s, reader);
  }
  // The wait comes after the lock is released, so other requests to the session are not held up by
  // it.
  if (wait) wait();
  return base::Ok();
}

// Stores the start position, then fetches the segment there for each track in the background.
// Failures are only logged at debug level, since the reader's own request will try again.
void Manager::Warm(const std::shared_ptr<VODSession>& s, const std::string& reader,
                   double start_s) {
  {
    std::lock_guard lock(s->mu);
    s->starts[reader] = start_s;
  }
  for (const auto& [id, t] : s->tracks) {
    int64_t index = SegmentAt(t->spec.boundaries, start_s);
    base::Context parent = warm_ctx_;
    // The task holds its own reference to the session, so removal from the map cannot destroy it
    // midway. The manager is held by plain pointer, which is why Close waits for these tasks.
    warming_.Go([this, s, reader, id, index, parent] {
      auto [ctx, cancel] = base::WithTimeout(parent, kWarmTimeout);
      // The segment first: its run starts where the reader plays and brings the initialisation
      // segment with it, so no header run takes the cores it needs.
      if (auto seg = s->Segment(ctx, id, index, reader); !seg) {
        Log(Level::kDebug, "session warm segment",
            {{"session", s->key}, {"track", id}, {"segment", index}, {"error", seg.error()}});
      } else if (auto init = s->Init(ctx, id, reader, index); !init) {
        Log(Level::kDebug, "session warm init",
            {{"session", s->key}, {"track", id}, {"error", init.error()}});
      }
      cancel();
    });
  }
}

// The caller holds mu_. Setting gone under the session's lock makes Touch refuse requests that
// still hold a reference, before the runs are dropped.
void Manager::Remove(const std::string& id, const std::shared_ptr<VODSession>& s, Cleanup& later) {
  {
    std::lock_guard lock(s->mu);
    s->gone = true;
    later.waits.push_back(runs_->DropAll(*s));
  }
  Discard(s->dir, later);
  // The reference s can refer to the map's own entry, as in Prepare, so it must not be used after
  // this erase.
  sessions_.erase(id);
  Log(Level::kInfo, "session removed", {{"session", id}});
}

// Keeps an id to one kind of session by removing those of the other kinds. The caller holds mu_. A
// kind that is none of the three, such as a recording, clears them all.
void Manager::ClearOthers(const std::string& id, std::string_view kind, Cleanup& later) {
  if (kind != session::kKindVOD) {
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      // A copy keeps the session alive while Remove erases its map entry.
      std::shared_ptr<VODSession> s = it->second;
      Remove(id, s, later);
    }
  }
  if (kind != session::kKindFile) files_.erase(id);
  if (kind != session::kKindLive) {
    if (auto it = live_.find(id); it != live_.end()) {
      std::shared_ptr<LiveSession> s = it->second;
      RemoveLive(id, s);
    }
  }
}

// Stops warm-ups first, then on-demand runs, live streams and recordings. Session folders are not
// deleted, so the next start on the same cache can adopt them.
void Manager::Close() {
  stop_warm_();
  Cleanup later;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto& [id, s] : sessions_) {
        std::lock_guard slock(s->mu);
        s->gone = true;
        later.waits.push_back(runs_->DropAll(*s));
      }
    }
  }
  later.Run();
  StopLive();
  // Warm-up tasks use the manager, so they must have ended before it is destroyed.
  warming_.Wait();
  StopLive();  // a warm-up may have started a stream meanwhile
  live_tasks_.Wait();
  StopRecordings();
}

}  // namespace salverin::media::engine
