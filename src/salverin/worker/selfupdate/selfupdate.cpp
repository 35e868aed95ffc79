/*
 * Turns each change signal of the worker's configuration into at most one update attempt. Run
 * reads the current target, lets the install record skip or delay it, and passes it to
 * HandleUpdate, which waits for running steps, downloads, checks, renames and applies. That order
 * matters: the file is executed only after its digest matched the signed list, and gets its final
 * name only after that run. Progress and failures go out through the shared runtime::Config. The
 * staged folder holds the other state, the file and the install count, which outlive the process
 * that ExecApply replaces.
 */
#include "salverin/worker/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "salverin/worker/version/version.h"

namespace salverin::worker::selfupdate {

namespace {

namespace fsys = std::filesystem;

constexpr char kProduct[] = "salverin-worker";
// The trailing underscore is part of the match, so a file named just like the product, with no
// system after it, is refused.
constexpr std::string_view kAssetPrefix = "salverin-worker_";
// 1,048,576 bytes, the read limit for the checksum file and its signature. The release file itself
// goes through Save, which has no such limit.
constexpr int64_t kSmallLimit = 1 << 20;

// Without a client in the options, each call builds a new one, so every download attempt starts
// with a client of its own.
std::shared_ptr<base::http::Client> ClientOf(const Options& o) {
  if (o.client) return o.client;
  return std::make_shared<base::http::Client>(
      base::http::ClientOptions{.timeout = std::chrono::minutes(15)});
}

// Only status 200 counts as success; other statuses, including other 2xx ones, become an error
// that names the address. A successful response is returned with its body unread, for GetSmall or
// Save to consume.
base::Result<base::http::Response> Get(const base::Context& ctx, base::http::Client& client,
                                       const std::string& url) {
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Wrapf(resp.error(), "get {}", url);
  if (resp->status != 200) {
    (void)resp->ReadBody(4096);
    return base::Errorf("get {}: unexpected status {}", url, resp->status);
  }
  return resp;
}

base::Result<std::string> GetSmall(const base::Context& ctx, base::http::Client& client,
                                   const std::string& url) {
  auto resp = Get(ctx, client, url);
  if (!resp) return std::unexpected(resp.error());
  auto body = resp->ReadBody(kSmallLimit);
  if (!body) return base::Wrapf(body.error(), "read {}", url);
  return std::move(*body);
}

// Copies the body into file and returns its SHA-256 in hexadecimal.
base::Result<std::string> Save(base::http::Response& resp, const std::string& file) {
  // O_TRUNC lets a retry start from an empty file whatever an earlier attempt left there, and
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. The mode has no execute bit;
  // HandleUpdate adds it after verification.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errorf("create {}: {}", file, std::strerror(errno));
  base::Sha256Stream sha;
  char buf[64 << 10];
  base::Status copy = base::Ok();
  while (copy) {
    auto n = resp.body->Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::http::ErrEOF)) copy = base::Wrapf(n.error(), "write {}", file);
      break;
    }
    if (*n == 0) break;
    // A write may take fewer bytes than asked. If 65536 bytes were read and the first write takes
    // 40000, the next one sends the remaining 25536 from offset 40000. An interrupted write is
    // repeated from the same offset.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy = base::Errorf("write {}: {}", file, std::strerror(errno));
        // Leaves only the inner loop; the outer one then ends because copy holds an error, so the
        // digest of a partly written file is never returned.
        break;
      }
      off += static_cast<size_t>(w);
    }
    sha.Update(std::string_view(buf, *n));
  }
  // A delayed write error can surface at close, so it counts as a failed download. An earlier
  // error is kept in preference to this one.
  if (::close(fd) != 0 && copy) copy = base::Errorf("close {}: {}", file, std::strerror(errno));
  if (!copy) return std::unexpected(copy.error());
  return sha.Hex();
}

void SetState(runtime::Config& live, std::string state, std::string error = "") {
  live.SetLocalUpdateState(std::move(state), std::move(error));
}

// The order is deliberate for readers of the state: by the time they see "failed", the file has
// been removed and the updating flag cleared. The error code from the removal is ignored, since
// the file may never have been created.
void Fail(runtime::Config& live, const logger::Logger& log, const std::string& path,
          const base::Error& err) {
  log.Warn("self-update failed", {{"error", err.Message()}});
  std::error_code ec;
  fsys::remove(path, ec);
  live.SetUpdating(false);
  SetState(live, "failed", err.Message());
}

// The folder exists (made when missing), belongs to this process's user and is writable by no
// one else.
base::Status PrivateFolder(const std::string& dir) {
  // An existing folder keeps its own owner and mode, which is why both are checked afterwards
  // instead of relying on the 0755 given here.
  if (auto st = base::fs::MkdirAll(dir, 0755); !st)
    return base::Wrap(st.error(), "create staged dir");
  // lstat looks at the name itself, so a symbolic link to a folder fails the S_ISDIR test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Errorf("staged dir {}: {}", dir, std::strerror(errno));
  }
  // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, while 0775 & 022 is
  // 020 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Errorf(
        "staged dir {} is not a folder of this worker's user that only it can write to", dir);
  }
  return base::Ok();
}

// A target lacking any of the three can't be downloaded and verified, so Run ignores it and
// HandleUpdate doesn't switch to it.
bool Complete(const runtime::Target& t) {
  return !t.version.empty() && !t.asset_url.empty() && !t.sha256.empty();
}

// Waits until no step runs here, or the steps still running are ones the coordinator no longer
// tracks and have been so for the stuck limit. False when ctx ended first.
bool WaitForDrain(const base::Context& ctx, runtime::Config& live, const Options& o,
                  const logger::Logger& log) {
  // The two variables time one unbroken stretch: the clock starts at the first poll that finds
  // stuck true and is dropped at the first that doesn't, so separate stretches don't add up to the
  // limit.
  bool stuck_seen = false;
  auto stuck_since = std::chrono::steady_clock::now();
  for (;;) {
    const int32_t active = live.ActiveJobs().load();
    if (active <= 0) return true;
    const bool stuck = live.ServerClaimed().load() == 1;
    if (stuck) {
      if (!stuck_seen) {
        stuck_seen = true;
        stuck_since = std::chrono::steady_clock::now();
        SetState(live, "draining", kStuckMessage);
        log.Warn("draining on steps the server no longer tracks", {{"active_jobs", active}});
      } else if (std::chrono::steady_clock::now() - stuck_since >= o.stuck_limit) {
        log.Warn("giving up on stuck steps; updating anyway", {{"active_jobs", active}});
        return true;
      }
    } else if (stuck_seen) {
      stuck_seen = false;
      SetState(live, "draining");
    }
    // The limit is tested only between sleeps, so the wait can overrun it by about one poll
    // interval.
    if (!ctx.Sleep(o.drain_poll)) return false;
  }
}

base::Status DownloadWithRetry(const base::Context& ctx, const Options& o, const runtime::Target& t,
                               const std::string& file, const logger::Logger& log) {
  // The first attempt has no delay, so n delays allow n + 1 attempts; the default 5, 15 and 45
  // seconds give four. Each attempt repeats the whole verification, not just the transfer. When
  // ctx ends during a wait, the last error is returned.
  auto st = DownloadAndVerify(ctx, o, t, file);
  for (size_t i = 0; i < o.retry_delays.size() && !st && !ctx.Err(); ++i) {
    log.Warn("self-update download failed; retrying",
             {{"error", st.error().Message()},
              {"attempt", static_cast<int64_t>(i + 1)},
              {"in", base::FormatDuration(o.retry_delays[i])}});
    if (!ctx.Sleep(o.retry_delays[i])) break;
    st = DownloadAndVerify(ctx, o, t, file);
  }
  return st;
}

// The record of the installs of one release, kept in the staged folder across the restarts
// they cause: "<version> <count>".
struct Installs {
  std::string version;
  size_t count = 0;
};

std::string InstallsPath(const Options& o) { return base::path::Join({o.staged_dir, "installs"}); }

// An unreadable file or a text without a space yields an empty version and count 0, which Run
// treats as no earlier install. For "2.0.0 2" the space is at index 5, giving version "2.0.0" and
// count 2.
Installs ReadInstalls(const Options& o) {
  Installs in;
  auto text = base::fs::ReadFile(InstallsPath(o));
  if (!text) return in;
  std::string_view t = base::text::TrimSpace(*text);
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return in;
  in.version = std::string(t.substr(0, space));
  in.count =
      static_cast<size_t>(std::strtoul(std::string(t.substr(space + 1)).c_str(), nullptr, 10));
  return in;
}

void HandleUpdate(const base::Context& ctx, runtime::Config& live, const Options& o,
                  runtime::Target t, const logger::Logger& log) {
  log.Info("self-update starting", {{"target_version", t.version}});
  live.SetUpdating(true);
  SetState(live, "draining");
  if (!WaitForDrain(ctx, live, o, log)) return;
  // Draining can take long, so the target is read again. If 2.0.0 was asked for and 2.1.0 is named
  // by now, only 2.1.0 is downloaded. An incomplete new target leaves the first one in force.
  if (runtime::Target now = live.Target(); Complete(now) && now.version != t.version) {
    log.Info("self-update target moved on while draining",
             {{"target_version", t.version}, {"now", now.version}});
    t = now;
  }
  SetState(live, "updating");
  // The staged build is executed: a folder someone else can write to could swap it.
  if (auto st = PrivateFolder(o.staged_dir); !st) {
    // Nothing has been written yet, so this reports the failure directly instead of calling Fail,
    // which would also remove a file.
    live.SetUpdating(false);
    log.Warn("self-update failed", {{"error", st.error().Message()}});
    SetState(live, "failed", st.error().Message());
    return;
  }
  const std::string download = base::path::Join({o.staged_dir, "worker.download"});
  const std::string staged = base::path::Join({o.staged_dir, "worker"});
  if (auto st = DownloadWithRetry(ctx, o, t, download, log); !st) {
    return Fail(live, log, download, base::Wrap(st.error(), "download/verify"));
  }
  // Save created the file with mode 0644, and the check below has to execute it.
  if (::chmod(download.c_str(), 0755) != 0) {
    return Fail(live, log, download, base::Errorf("chmod staged binary: {}", std::strerror(errno)));
  }
  // Runs only after DownloadAndVerify succeeded, so the bytes executed here are the ones whose
  // digest is in the signed list.
  if (auto st = SanityCheck(ctx, download, t.version); !st) {
    return Fail(live, log, download, base::Wrap(st.error(), "sanity check"));
  }
  std::error_code ec;
  // Both names are in the same folder, so the rename replaces an earlier "worker" in one step, and
  // a half-written download never appears under that name.
  fsys::rename(download, staged, ec);
  if (ec) return Fail(live, log, download, base::Errorf("stage binary: {}", ec.message()));
  if (o.apply) {
    log.Info("self-update staged; installing", {{"target_version", t.version}, {"path", staged}});
    // Counted before the process is replaced, so that the next start knows.
    Installs before = ReadInstalls(o);
    (void)base::fs::WriteAtomic(
        InstallsPath(o),
        fmt::format("{} {}\n", t.version, before.version == t.version ? before.count + 1 : 1),
        0600);
    // A successful apply doesn't come back, so even an Ok result is reported as a failure and the
    // staged file is removed. The count written above stays, so this attempt still counts towards
    // the limit in Run.
    auto st = o.apply(staged, t.version);
    return Fail(live, log, staged,
                base::Wrap(st ? base::Error("the apply step returned") : st.error(), "apply"));
  }
  // Without an apply step the updating flag stays set and the state stays "updating" while the
  // file waits for the outside installer.
  log.Info("self-update staged; awaiting root-owned restart",
           {{"target_version", t.version}, {"path", staged}});
}

}  // namespace

// Checks run from cheap to costly: the form of the address and digest before any request, then the
// signed list, and the large file last. On a checksum mismatch the file stays on disk, to be
// truncated by the next attempt or removed by Fail.
base::Status DownloadAndVerify(const base::Context& ctx, const Options& o, const runtime::Target& t,
                               const std::string& file) {
  auto u = base::http::ParseURL(t.asset_url);
  if (!u) return base::Wrapf(u.error(), "build request");
  if (auto st = base::http::RequireHTTPS(t.asset_url, o.insecure); !st) return st;
  // The address names a worker release file in the version's own folder.
  const std::string_view path = u->path;
  // The path "/w/2.0.0/salverin-worker_linux_amd64" splits into the folder "/w/2.0.0" and the file
  // name. The slash put before the version below matters: a folder ending in "/12.0.0" would
  // otherwise pass for 2.0.0.
  const size_t slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash);
  if (!name.starts_with(kAssetPrefix) || !folder.ends_with("/" + t.version)) {
    return base::Errorf("{} is not a {} release file of version {}", t.asset_url, kProduct,
                        t.version);
  }
  if (!salverin::media::release::ValidDigest(t.sha256)) {
    return base::Errorf("digest {} is not 64 lower-case hexadecimal digits", base::Quote(t.sha256));
  }
  // The folder address is cut from the raw text by the length of name, so the text must end in
  // exactly that name. A query or fragment would break the cut.
  if (!u->raw_query.empty() || t.asset_url.find('#') != std::string::npos ||
      !t.asset_url.ends_with("/" + name)) {
    return base::Errorf("{} is not a {} release file of version {}", t.asset_url, kProduct,
                        t.version);
  }
  // Keeps the final slash, so the two checksum file names can be appended directly.
  const std::string dir_url = t.asset_url.substr(0, t.asset_url.size() - name.size());
  auto client = ClientOf(o);
  auto sums = GetSmall(ctx, *client, dir_url + "SHA256SUMS");
  if (!sums) return std::unexpected(sums.error());
  auto sig = GetSmall(ctx, *client, dir_url + "SHA256SUMS.minisig");
  if (!sig) return std::unexpected(sig.error());
  // Product and version go into the check, so a list signed for another release doesn't pass for
  // this one.
  auto verified = salverin::media::release::VerifySums(kProduct, t.version, *sums, *sig, o.key);
  if (!verified) return base::Wrap(verified.error(), "verify SHA256SUMS");
  auto entry = verified->find(name);
  if (entry == verified->end()) return base::Errorf("SHA256SUMS does not list {}", name);
  // The coordinator's digest is only compared, never relied on: from here on the signed entry
  // decides what the download must hash to.
  if (entry->second != t.sha256) {
    return base::Errorf("digest from the coordinator {} is not the signed digest {} of {}",
                        t.sha256, entry->second, name);
  }
  auto resp = Get(ctx, *client, t.asset_url);
  if (!resp) return std::unexpected(resp.error());
  if (auto st = base::fs::MkdirAll(base::path::Dir(file), 0755); !st) {
    return base::Wrap(st.error(), "create staged dir");
  }
  auto got = Save(*resp, file);
  if (!got) return std::unexpected(got.error());
  if (*got != entry->second) {
    return base::Errorf("checksum mismatch: got {}, want {}", *got, entry->second);
  }
  return base::Ok();
}

base::Status SanityCheck(const base::Context& ctx, const std::string& file,
                         const std::string& version) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto out = base::Run(c, base::Command{.program = file, .args = {"version"}});
  // Called before the result is examined, so every return path below has already released the
  // timeout.
  cancel();
  if (!out) return base::Wrapf(out.error(), "{} version", file);
  if (auto st = base::CheckExit(out->status, ""); !st) {
    return base::Errorf("{} version: {} (output: {})", file, st.error().Message(),
                        base::text::TrimSpace(out->out + out->err_tail));
  }
  // A build that calls itself another version would report that version once running, so the
  // coordinator would ask for the update again and again.
  std::string_view said = base::text::TrimSpace(out->out);
  // Output "v2.0.0" followed by a newline becomes "2.0.0" and matches; "vv2.0.0" keeps one "v" and
  // is refused.
  if (said.starts_with('v')) said.remove_prefix(1);
  if (said != version) {
    return base::Errorf("{} version: says {:?}, not {}", file, std::string(said), version);
  }
  return base::Ok();
}

base::Status ExecApply(const std::string& path, const std::string& version) {
  (void)version;
  auto own = base::OwnArguments();
  if (!own) return std::unexpected(own.error());
  std::vector<std::string>& args = *own;
  if (args.empty()) return base::Error("read own arguments: none");
  // Holds bare pointers into path and args, so neither may change or go away before execv. The new
  // path takes the place of argument 0, the rest follow in order, and execv needs the closing null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return base::Errorf("exec {}: {}", path, std::strerror(errno));
}

void Run(const base::Context& ctx, runtime::Config& live, const Options& opts,
         const logger::Logger& log) {
  const std::string own = opts.own_version.empty() ? version::String() : opts.own_version;
  // A release installed before this start that this worker now runs is done with.
  if (Installs done = ReadInstalls(opts); !done.version.empty() && done.version == own) {
    ::unlink(InstallsPath(opts).c_str());
  }
  for (;;) {
    auto sig = live.TargetChanged().Recv(ctx);
    if (!sig) return;
    // Read after the signal rather than carried by it, so the newest target is used even if it
    // changed again meanwhile.
    runtime::Target t = live.Target();
    if (!Complete(t)) continue;
    if (t.version == own) continue;  // already running it
    // The same release again: this worker installed it and came back as another version. Wait
    // before each new attempt, and after the last one say why and stop trying.
    Installs before = ReadInstalls(opts);
    // With the default two delays, count 1 waits one minute, count 2 waits five, and count 3
    // exceeds the size and is refused. That makes three installs at most. A record for another
    // version counts as 0.
    size_t repeats = before.version == t.version ? before.count : 0;
    if (repeats > opts.reinstall_delays.size()) {
      std::string why = fmt::format(
          "This worker installed {} {} times and still runs {}, so it stopped installing it; "
          "name another release for it, or install {} on this computer by hand.",
          t.version, repeats, own, t.version);
      log.Warn("self-update given up", {{"target_version", t.version}, {"now", own}});
      SetState(live, "failed", why);
      continue;
    }
    if (repeats > 0) {
      // The index is in range because repeats is at least 1 here and the check above refused
      // values beyond the number of delays.
      base::Duration wait = opts.reinstall_delays[repeats - 1];
      log.Warn("self-update of the same release again; waiting first",
               {{"target_version", t.version}, {"in", base::FormatDuration(wait)}});
      SetState(live, "waiting",
               fmt::format("{} didn't take the last time; trying again in {}.", t.version,
                           base::FormatDuration(wait)));
      if (!ctx.Sleep(wait)) return;
    }
    HandleUpdate(ctx, live, opts, t, log);
    if (ctx.Err()) return;
  }
}

void ReportUnavailable(const base::Context& ctx, runtime::Config& live, const std::string& reason,
                       const logger::Logger& log) {
  for (;;) {
    auto sig = live.TargetChanged().Recv(ctx);
    if (!sig) return;
    runtime::Target t = live.Target();
    // A version alone is enough to answer, as nothing will be downloaded; an empty one means that
    // no release is asked for.
    if (t.version.empty()) continue;
    log.Warn("self-update requested but unavailable on this host",
             {{"target_version", t.version}, {"reason", reason}});
    SetState(live, "failed", reason);
  }
}

}  // namespace salverin::worker::selfupdate
