/*
 * Finds out whether media, output and record roots can be used, and which mounted share or disk
 * lies beneath them. Checker runs one probe of the media roots at a time in a task of its own;
 * checks that come while it is pending join it, and dial the file servers named in the mount table
 * to learn why it is slow. The mount table is parsed here into a Mount for each line, from which
 * the server's address and the mount beneath a path are derived. The reports on output roots,
 * record roots and disk space go through Calls, so a dead share costs them a limited wait.
 */
#include "salverin/worker/mediacheck/roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/text.h"
#include "salverin/worker/media/media.h"

namespace salverin::worker::mediacheck {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(3);
constexpr auto kDefaultStuckLimit = std::chrono::seconds(180);
// Shorter than the default timeout of 3s, so dials started along with a check can end before that
// check stops waiting.
constexpr auto kDialLimit = std::chrono::seconds(2);
constexpr auto kRecentUse = std::chrono::seconds(30);
constexpr auto kReportCallLimit = std::chrono::seconds(5);

std::string SystemText(int code) {
  std::string r = std::strerror(code);
  // The text is placed after a colon, so "Permission denied" becomes "permission denied".
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// Decodes the mount table's octal escapes ("\040" for a space).
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // An escape needs the backslash and three octal digits; anything shorter is copied as it
    // stands. "\040" gives 0, 4 and 0, hence 4 times 8 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits a comma-separated list into out: "rw,port=445" gives rw with an empty value and port with
// 445. Only the first equals sign divides, so a value may hold more of them. A key that is already
// in out is overwritten.
void AddOptions(std::string_view list, std::map<std::string, std::string>& out) {
  size_t start = 0;
  // After a trailing comma, start equals the size; the last piece is then empty and is skipped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view opt = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!opt.empty()) {
      size_t eq = opt.find('=');
      if (eq == std::string_view::npos) {
        out[std::string(opt)] = "";
      } else {
        out[std::string(opt.substr(0, eq))] = std::string(opt.substr(eq + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Takes the host out of an SMB source: "//me@nas/films" gives nas, and so does the form with
// backslashes.
std::string SMBHost(std::string_view source) {
  std::string s(source);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("//")) s.erase(0, 2);
  // The share path is cut off before the user part is sought; otherwise an at sign in a folder
  // name, as in "//nas/a@b", would be taken for the end of the user name.
  if (size_t slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  if (size_t at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
  // Handles a host with a port. When the split fails, the text is taken as a bare host and only
  // its brackets are removed.
  if (auto hp = base::net::SplitHostPort(s); hp) return hp->first;
  while (!s.empty() && (s.front() == '[')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ']')) s.pop_back();
  return s;
}

// Takes the host out of an NFS source: "nas:/export" gives nas. A bracketed host may hold colons
// itself, so it is read up to the closing bracket. A source without a host gives an empty string.
std::string NFSHost(std::string_view source) {
  if (source.starts_with("[")) {
    if (size_t close = source.find(']'); close != std::string_view::npos) {
      return std::string(source.substr(1, close - 1));
    }
  }
  size_t colon = source.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(source.substr(0, colon));
  return "";
}

// The "port" option when it is a positive decimal number.
std::optional<int> PortOption(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("port");
  if (it == opts.end() || it->second.empty()) return std::nullopt;
  int port = 0;
  const auto& v = it->second;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  // The whole value must be a number: "2049x" leaves text over, and a number too large for an int
  // sets ec. Both count as no port.
  if (ec != std::errc() || p != v.data() + v.size() || port <= 0) return std::nullopt;
  return port;
}

// True only when an option names version 2 or 3, as "vers=3" does; with no version option the
// answer is false.
bool NFSv3(const std::map<std::string, std::string>& opts) {
  for (const char* key : {"vers", "nfsvers"}) {
    auto it = opts.find(key);
    if (it == opts.end()) continue;
    if (it->second == "2" || it->second == "3" || it->second.starts_with("3.")) return true;
  }
  return false;
}

// Whether the cleaned mount point holds the cleaned path.
bool Holds(const std::string& point, const std::string& path) {
  if (path == point) return true;
  // The general rule would look for "//" here and match nothing. Elsewhere the added slash keeps
  // /media from holding /media2.
  if (point == "/") return path.starts_with("/");
  return path.starts_with(point + "/");
}

// Seconds, rounded to the nearest whole one.
base::Duration WholeSeconds(base::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Adding half a second before the division rounds to the nearest: 1499ms gives 1s and 1500ms
  // gives 2s.
  return std::chrono::seconds((s + 500) / 1000);
}

}  // namespace

void to_json(nlohmann::json& j, const Missing& m) {
  j = nlohmann::json{{"root", m.root}, {"reason", m.reason}};
}

void to_json(nlohmann::json& j, const MountReport& r) {
  j = nlohmann::json{{"root", r.root},
                     {"mount_point", r.mount_point},
                     {"fs_type", r.fs_type},
                     {"system_disk", r.system_disk},
                     {"free_bytes", r.free_bytes},
                     {"total_bytes", r.total_bytes}};
}

void to_json(nlohmann::json& j, const OutputRootReport& r) {
  j = nlohmann::json{{"root", r.root}, {"reason", r.reason}};
}

// The reason why path cannot be used, or empty. A reason for the whole status applies to every
// path; otherwise the missing root that holds the path decides.
std::string Status::Covering(std::string_view path) const {
  if (!reason.empty()) return reason;
  for (const auto& m : missing) {
    std::string_view root = m.root;
    // Without its trailing slash, the root "/" becomes empty, and the test for a slash right after
    // it then covers every absolute path.
    if (root.ends_with("/")) root.remove_suffix(1);
    if (path == root) return m.reason;
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return m.reason;
    }
  }
  return "";
}

// The host and port to dial for a network mount, or empty for other file systems and when no host
// is found. The addr option goes before the host in the source, as it holds what the mount was
// given to connect to.
std::string Mount::Server() const {
  std::string host;
  int port = 0;
  auto opt = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  if (fs_type == "smbfs" || fs_type == "cifs" || fs_type == "smb3") {
    host = opt("addr");
    if (host.empty()) host = SMBHost(source);
    port = PortOption(options).value_or(445);
  } else if (fs_type == "nfs4") {
    host = opt("addr");
    if (host.empty()) host = NFSHost(source);
    port = PortOption(options).value_or(2049);
  } else if (fs_type == "nfs") {
    host = opt("addr");
    if (host.empty()) host = NFSHost(source);
    // Port 111 is the port mapper, which NFS versions 2 and 3 use to find their services; later
    // versions need only 2049.
    port = PortOption(options).value_or(NFSv3(options) ? 111 : 2049);
  } else {
    return "";
  }
  if (host.empty()) return "";
  return base::net::JoinHostPort(host, std::to_string(port));
}

// Reads lines such as "36 35 0:40 / /media rw shared:1 - cifs //nas/films rw,port=445". The number
// of optional fields varies, so the fields after them are counted from the lone dash. Lines
// without the dash, a type and a source are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = base::text::Fields(line);
    // id, parent, device, root, point, options, optional fields..., "-", type, source, options.
    auto sep = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), "-");
    // The search for the dash starts at the seventh field, so a dash among the fixed fields is not
    // taken for the separator; the minimum keeps the start within a short line.
    if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) continue;
    Mount m;
    m.point = Unescape(f[4]);
    m.fs_type = std::string(sep[1]);
    m.source = Unescape(sep[2]);
    AddOptions(f[5], m.options);
    // The options of the file system come second and so win over mount options of the same name.
    if (f.end() - sep >= 4) AddOptions(sep[3], m.options);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<Mount>> ReadMounts() {
  auto text = base::fs::ReadFile("/proc/self/mountinfo");
  if (!text) return text.error();
  return ParseMountInfo(*text);
}

std::optional<Mount> MountFor(std::string_view path, const std::vector<Mount>& mounts) {
  std::string p = base::path::Clean(path);
  std::optional<Mount> best;
  size_t best_len = 0;
  for (const auto& m : mounts) {
    std::string point = base::path::Clean(m.point);
    if (!Holds(point, p)) continue;
    // The longest mount point wins: for /media/a, "/media" beats "/". With equal lengths the later
    // line wins, since a mount made over another hides it.
    if (!best || point.size() >= best_len) {
      best = m;
      best_len = point.size();
    }
  }
  return best;
}

namespace {

// The reason CheckRoot gives, and whether it is only that the root is empty.
struct RootState {
  std::string reason;
  bool empty = false;
};

// Examines one root with direct system calls, which can hang on a dead share; callers run it in a
// task. An empty folder gets a reason too, because a mount point without its share looks just like
// that.
RootState ExamineRoot(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {root + " is missing"};
    return {root + " can't be read: " + SystemText(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return {root + " is not a folder"};
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return {root + " can't be read: " + SystemText(errno)};
  RootState out{root + " is empty", true};
  while (true) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out = {root + " can't be read: " + SystemText(errno)};
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The first real entry, hidden or not, settles the matter, so large folders are not read
    // through.
    out = {};
    break;
  }
  ::closedir(d);
  return out;
}

// Makes and removes a file in dir; the reason it cannot, or empty.
std::string WriteCheck(const std::string& dir) {
  std::string tmpl = base::path::Join({dir, ".write-check-XXXXXX"});
  // A real file is made because permission bits do not show a read-only mount. mkstemp fills in a
  // name of its own, so checks running side by side do not collide.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return dir + " is not writable: " + SystemText(errno);
  ::close(fd);
  ::unlink(tmpl.c_str());
  return "";
}

}  // namespace

std::string CheckRoot(const std::string& root) { return ExamineRoot(root).reason; }

// Examines the roots one after another, so a root that hangs holds back the answers for those
// after it. Usable roots are left out of the result.
std::vector<Missing> CheckRoots(const std::vector<std::string>& roots) {
  std::vector<Missing> out;
  for (const auto& r : roots) {
    if (auto reason = CheckRoot(r); !reason.empty()) out.push_back({r, std::move(reason)});
  }
  return out;
}

// Only whether the server accepts a connection matters, so it is closed straight away and nothing
// is sent.
base::Status DialTCP(const base::Context& ctx, const std::string& addr) {
  auto conn = base::net::Dial(ctx, addr);
  if (!conn) return conn.error();
  (*conn)->Close();
  return base::Ok();
}

// One probe of the media roots, shared by every check that waits for it.
struct Checker::Probe {
  std::mutex mu;
  std::condition_variable cv;
  base::Time start;
  bool done = false;             // guarded by mu
  base::Time end;                // guarded by mu
  std::vector<Missing> missing;  // guarded by mu
};

// Waits for the pending probe, or starts one, until the timeout counted from this call. A
// cancelled check returns a default Status unless the probe has finished.
Status Checker::Check(const base::Context& ctx, const std::vector<std::string>& roots) {
  if (roots.empty()) return {};
  base::Time begun = base::Clock::now();
  std::shared_ptr<Probe> probe;
  bool was_pending = false;
  {
    std::lock_guard lock(mu_);
    // Joining the pending probe keeps checks from piling up one more hanging task each time they
    // run on a dead share.
    if (pending_) {
      probe = pending_;
      was_pending = true;
    } else {
      probe = std::make_shared<Probe>();
      probe->start = begun;
      pending_ = probe;
      // The task gets copies of the function, the roots and the probe, because the check that
      // started it may return long before it ends.
      auto run = probe_roots ? probe_roots : CheckRoots;
      // A probe that hangs on a dead share is never stopped; it ends when its calls return.
      tasks_.Go([probe, run, roots] {
        auto missing = run(roots);
        std::lock_guard l(probe->mu);
        probe->missing = std::move(missing);
        probe->end = base::Clock::now();
        probe->done = true;
        probe->cv.notify_all();
      });
    }
  }
  Dials dials;
  // Dials only when an earlier check had to leave the probe running or still waits for it. The
  // dials run while this check waits, so their results add little to its time.
  if (was_pending) dials = DialServers(ctx, roots);

  base::Duration limit = timeout > base::Duration::zero() ? timeout : kDefaultTimeout;
  bool done = false;
  {
    auto reg = ctx.OnCancel([probe] {
      // Taking the mutex first means the cancel cannot slip in between the waiter's test and its
      // sleep, where the wake-up would be lost.
      std::lock_guard l(probe->mu);
      probe->cv.notify_all();
    });
    std::unique_lock lock(probe->mu);
    probe->cv.wait_until(lock, begun + limit, [&] { return probe->done || ctx.Done(); });
    done = probe->done;
  }
  if (!done && ctx.Done()) return {};
  base::Time now = base::Clock::now();
  if (!done) {
    base::Duration age = now - probe->start;
    Status s;
    s.reason = StuckReason(ctx, roots, age, dials);
    s.outcome = "timeout";
    // Read afresh, because StuckReason may have waited for the dials.
    s.wait_time = base::Clock::now() - begun;
    s.probe_time = age;
    return s;
  }
  {
    std::lock_guard lock(mu_);
    // Another check may have cleared this probe already and started the next one, which must stay
    // pending.
    if (pending_ == probe) pending_.reset();
  }
  Status s;
  {
    std::lock_guard l(probe->mu);
    s.missing = probe->missing;
    // probe_time counts from the start of the probe and wait_time from this check, so a check that
    // joined late can report the longer probe_time.
    s.probe_time = probe->end - probe->start;
  }
  s.wait_time = now - begun;
  s.outcome = "ok";
  if (!s.missing.empty()) {
    // With one of three roots missing the outcome is "partial" and reason stays empty, so only
    // paths in that root are affected. With all missing, the first reason stands for the whole
    // status.
    if (s.missing.size() == roots.size()) {
      s.reason = s.missing.front().reason;
      s.outcome = "error";
    } else {
      s.outcome = "partial";
    }
  }
  return s;
}

// Dials each server behind the roots once, in a background task, and returns the channel that will
// carry the results. A mount table that is unreadable or empty yields an empty result at once, so
// the receiver does not wait in vain.
Checker::Dials Checker::DialServers(const base::Context& ctx,
                                    const std::vector<std::string>& roots) {
  auto out = std::make_shared<base::Chan<std::vector<DialResult>>>(1);
  auto list = mounts ? mounts() : ReadMounts();
  if (!list || list->empty()) {
    out->TrySend({});
    return out;
  }
  std::vector<std::string> addrs;
  std::set<std::string> seen;
  for (const auto& r : roots) {
    auto m = MountFor(r, *list);
    if (!m) continue;
    std::string addr = m->Server();
    // Several roots on one server give a single address, which is dialled once and kept in the
    // order of the roots.
    if (!addr.empty() && seen.insert(addr).second) addrs.push_back(addr);
  }
  auto dialer = dial ? dial : DialTCP;
  tasks_.Go([ctx, out, addrs, dialer] {
    // Sized before the threads start, so each writes to a slot of its own without a lock; the
    // joins below come before the results are moved away.
    std::vector<DialResult> results(addrs.size());
    {
      std::vector<std::thread> each;
      for (size_t i = 0; i < addrs.size(); ++i) {
        each.emplace_back([&, i] {
          auto [dctx, cancel] = base::WithTimeout(ctx, kDialLimit);
          results[i].addr = addrs[i];
          if (auto st = dialer(dctx, addrs[i]); !st) results[i].err = st.error();
          cancel();
        });
      }
      for (auto& t : each) t.join();
    }
    out->TrySend(std::move(results));
  });
  return out;
}

// Decides whether a probe that did not finish means a dead share. The evidence is tried in order:
// recent use of the media, a server that cannot be reached, then the age of the probe. Empty means
// slow but not yet given up; a first check that times out after 3s with the default limits gets
// this answer.
std::string Checker::StuckReason(const base::Context& ctx, const std::vector<std::string>& roots,
                                 base::Duration age, const Dials& dials) {
  // Media read or written within the last 30 seconds shows that the share still answers, however
  // long the probe takes.
  if (activity && activity->UsedSince(roots, base::Clock::now() - kRecentUse)) return "";
  if (dials) {
    auto results = dials->Recv(ctx);
    // No results came, so there is nothing to blame a server for and no reason is given.
    if (!results) return "";
    for (const auto& r : *results) {
      if (r.err) return "media server " + r.addr + " is unreachable: " + r.err->Message();
    }
  }
  base::Duration limit = stuck_limit > base::Duration::zero() ? stuck_limit : kDefaultStuckLimit;
  if (age >= limit)
    return "media share has not answered for " + base::FormatDuration(WholeSeconds(age));
  return "";
}

std::vector<MountReport> ReportMounts(
    Calls& calls, const std::vector<std::string>& roots,
    const std::function<base::Result<std::vector<Mount>>()>& mounts) {
  if (roots.empty()) return {};
  auto read = mounts ? mounts() : ReadMounts();
  // Without a mount table the roots are still reported, with empty mount point and file system
  // type.
  std::vector<Mount> list = read ? std::move(*read) : std::vector<Mount>{};
  struct Disk {
    int64_t free = 0;
    int64_t total = 0;
    bool system = false;
  };
  std::vector<MountReport> out;
  for (const auto& root : roots) {
    // The call's own task may finish after the report gave up on it; it writes only here.
    auto disk = std::make_shared<Disk>();
    // Each root may take up to 5s, so four hanging roots cost about 20s the first time. While
    // those calls still hang, a repeat is refused at once.
    auto st = calls.Do("statfs", root, kReportCallLimit, [root, disk] {
      struct statvfs vfs {};
      if (::statvfs(root.c_str(), &vfs) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 bytes are 4096000 bytes. If statvfs fails, both sizes stay 0.
        disk->free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
        disk->total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
      }
      struct stat a {};
      struct stat b {};
      // Equal device numbers mean the root lies on the same file system as "/", as a folder does
      // whose share is not mounted.
      disk->system = ::stat(root.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev;
      return base::Ok();
    });
    // The function itself reports no error, so a failure here means the call stalled; that root is
    // left out.
    if (!st) continue;
    MountReport r;
    r.root = root;
    if (auto m = MountFor(root, list); m) {
      r.mount_point = base::path::Clean(m->point);
      r.fs_type = m->fs_type;
    }
    r.system_disk = r.mount_point == "/" || disk->system;
    r.free_bytes = disk->free;
    r.total_bytes = disk->total;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Makes the root ready in steps that build on each other and returns the first reason against it,
// or empty. Running it again on a finished root is harmless, as existing folders and markers are
// kept.
std::string PrepareOutputRoot(const std::string& root) {
  if (auto st = media::EnsureStoreRoot(root); !st) {
    if (base::Is(st.error(), media::ErrShareNotMounted)) {
      return root + " is missing and its share isn't mounted (" + st.error().Message() + ")";
    }
    return st.error().Message();
  }
  // Comes before the markers because EnsureMarker leaves existing ones alone, so a root that has
  // them all could turn read-only without any marker call failing.
  if (std::string why = WriteCheck(root); !why.empty()) return why;
  for (const auto& name : media::kStoreMarkers) {
    if (auto st = media::EnsureMarker(base::path::Join({root, name})); !st) {
      return root + " is not writable: " + st.error().Message();
    }
  }
  return "";
}

}  // namespace

std::vector<OutputRootReport> CheckOutputRoots(Calls& calls,
                                               const std::vector<std::string>& roots) {
  std::vector<OutputRootReport> out;
  for (const auto& root : roots) {
    // Shared with the task, which may still write to it after Do has given up. It is read only
    // when Do succeeded, as the task is then done with it.
    auto reason = std::make_shared<std::string>();
    // The op is part of the key in Calls, so a hanging statfs on the same root does not cause this
    // check to be refused.
    auto st = calls.Do("check", root, kReportCallLimit, [root, reason] {
      *reason = PrepareOutputRoot(root);
      return base::Ok();
    });
    // A late answer of a check that timed out is dropped with its record.
    std::string why = st ? *reason : root + " is not answering";
    // Only roots with a problem are listed; an empty result means that all of them are ready.
    if (!why.empty()) out.push_back({root, std::move(why)});
  }
  return out;
}

// Returns the reason the record root cannot be used, or empty. Unlike a media root, it may be
// empty, provided a file can be made in it.
std::string CheckRecordRoot(Calls& calls, const std::string& root) {
  auto reason = std::make_shared<std::string>();
  auto st = calls.Do("record check", root, kReportCallLimit, [root, reason] {
    // The write check runs only for an empty folder. A root that holds entries has no reason and
    // passes without one, and other reasons are handed on as they are.
    RootState state = ExamineRoot(root);
    *reason = state.empty ? WriteCheck(root) : std::move(state.reason);
    return base::Ok();
  });
  // A late answer of a check that timed out is dropped with its record.
  return st ? *reason : root + " is not answering";
}

}  // namespace salverin::worker::mediacheck
