// Installs a staged release: the request file, the checked copy, the swap with the old build kept
// beside it, the restart, the wait for the new version and the way back when it doesn't come.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "kavrin/services/update/update.h"
#include "kavrin/services/update/version.h"

namespace kavrin::update {

using updates::Result;
namespace {

using salverin::media::release::VerifySums;

// A file made with a random name beside the others ("<prefix>XXXXXX") in dir.
base::Result<std::pair<int, std::string>> TempFile(const std::string& dir,
                                                   const std::string& prefix) {
  // mkstemp overwrites the six X's in place, so tmpl holds the real path afterwards. The caller
  // owns both the open descriptor and the file, and has to close the one and remove or rename the
  // other.
  std::string tmpl = base::path::Join({dir, prefix + "XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Errorf("create a file in {}: {}", dir, std::strerror(errno));
  return std::pair{fd, tmpl};
}

// Writes data into a temporary file of dir and moves it onto name with mode 0644.
base::Status WriteReplacing(const std::string& dir, const std::string& prefix,
                            const std::string& name, std::string_view data) {
  // The temporary file lies in the same folder as its goal, so the rename stays within one file
  // system and swaps the content in one step: a reader gets the old text or the whole new one,
  // never a part.
  auto t = TempFile(dir, prefix);
  if (!t) return std::unexpected(t.error());
  auto [fd, tmp] = *t;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Kept before close and unlink, either of which may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write {}: {}", tmp, std::strerror(e));
    }
    // A write may take less than it was offered: of 10 bytes with 4 taken, the next round offers
    // the remaining 6.
    off += static_cast<size_t>(w);
  }
  // A write error can surface as late as close, so the file isn't moved into place until close has
  // succeeded.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Errorf("close {}: {}", tmp, std::strerror(errno));
  }
  (void)::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), base::path::Join({dir, name}).c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", tmp, std::strerror(e));
  }
  return base::Ok();
}

// The file's bytes up to limit; the file is opened without following a symbolic link and must
// be a regular file.
base::Result<std::string> ReadPlain(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file has its own error, by which Apply tells a request that is gone from one that
    // can't be read.
    if (errno == ENOENT) return std::unexpected(base::WithDetail(base::fs::ErrNotExist, path));
    return base::Errorf("open {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("{} isn't a plain file", base::path::Base(path));
  }
  std::string out;
  char buf[32 << 10];
  while (out.size() < limit) {
    // The last read is cut to what is left, so the result never exceeds limit. A longer file
    // yields its first limit bytes and no error.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A temporary copy ".kavrin-update-*" of src in dir with mode 0755, its digest checked against
// the expected one when given. The copy is removed on every failure.
base::Result<std::string> CopyVerified(const std::string& src, const std::string& dir,
                                       const std::string& digest) {
  // The digest is taken from the same buffer that is written, so it speaks for the copy; later
  // changes to src don't matter. Callers must go on with the returned path and not with src. On
  // success the caller owns the copy.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Errorf("open {}: {}", src, std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Errorf("{} isn't a plain file", base::path::Base(src));
  }
  auto t = TempFile(dir, ".kavrin-update-");
  if (!t) {
    ::close(in);
    return std::unexpected(t.error());
  }
  auto [out, tmp] = *t;
  // For use while both descriptors are open. The error is built as the argument, before the body
  // runs, so errno still belongs to the call that failed.
  auto fail = [&, tmp = tmp](base::Error e) -> base::Result<std::string> {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  base::Sha256Stream sha;
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::Errorf("read {}: {}", src, std::strerror(errno)));
    if (n == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::Errorf("write {}: {}", tmp, std::strerror(errno)));
      off += w;
    }
  }
  ::close(in);
  // mkstemp creates the file for its owner alone and without execute permission, but the copy is
  // going to be run. It must also be closed by then, as Linux refuses to execute a file that is
  // open for writing.
  if (::fchmod(out, 0755) != 0 || ::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("finish {}: {}", tmp, std::strerror(e));
  }
  // An empty digest turns the check off, which CopyFile relies on; InstallSteps therefore rejects
  // a release entry whose digest is empty.
  if (!digest.empty() && sha.Hex() != digest) {
    ::unlink(tmp.c_str());
    return base::Errorf("{} doesn't match its signed checksum", base::path::Base(src));
  }
  return tmp;
}

// Copies src onto dst through a checked temporary copy beside dst.
base::Status CopyFile(const std::string& src, const std::string& dst) {
  // No checksum is passed, as this copies builds that are already installed. The rename replaces
  // dst in one step, and a process still running the old dst keeps its file.
  auto tmp = CopyVerified(src, base::path::Dir(dst), "");
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return base::Errorf("rename {}: {}", *tmp, std::strerror(e));
  }
  return base::Ok();
}

// "1m30s" for 90 s.
std::string FormatDuration(base::Duration d) {
  // Fractions of a second are dropped. 3725 s gives 1 h, 62 % 60 = 2 m and 5 s, "1h2m5s"; 3600 s
  // gives "1h0m0s" and 45 s just "45s".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

// Covers both ways a probe can fail. If the program couldn't be run, its error is shown and the
// quoted answer is empty; if it ran but named another version, the error reads "<nil>" and the
// quote holds what it said.
std::string DoesNotRun(const std::string& version, const base::Result<std::string>& said) {
  return "the downloaded " + version + " doesn't run (" +
         (said ? std::string("<nil>") : said.error().Message()) + ", says " +
         base::Quote(said ? *said : "") + ")";
}

// The program swap: a checked copy beside the target, probed, the old build kept beside it as
// ".previous", and one rename within the folder.
std::string BinaryInstall(const Applier& a, const base::Context& ctx, const std::string& asset,
                          const std::string& digest, const std::string& version) {
  // Returns an empty string on success and otherwise the reason. The target isn't touched before
  // the final rename, so an earlier failure leaves the installed build as it was.
  auto copy = CopyVerified(asset, base::path::Dir(a.target), digest);
  if (!copy) return copy.error().Message();
  // Clears the copy on every early return. After the final rename the path no longer exists and
  // the unlink does nothing.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_copy{*copy};
  auto said = a.run_version(ctx, *copy);
  // The checksum proves the bytes; this proves that they run on this machine and report the
  // version asked for, while the old build is still in place.
  if (!said || *said != version) return DoesNotRun(version, said);
  // A copy and not a rename, so that the target path is never without a program. If the old build
  // can't be kept there would be no way back, so the install stops.
  if (auto st = CopyFile(a.target, a.target + ".previous"); !st) {
    return "couldn't keep the current build: " + st.error().Message();
  }
  if (::rename(copy->c_str(), a.target.c_str()) != 0) {
    return std::string("couldn't install the new build: ") + std::strerror(errno);
  }
  return "";
}

// Copies too, so the ".previous" build stays available afterwards.
base::Status BinaryRollback(const Applier& a) { return CopyFile(a.target + ".previous", a.target); }

// The bundle's neighbours: F/.N.update where the new one is assembled, F/.N.previous where the
// old one stays.
struct AppPaths {
  std::string app, name, update, previous;
};
AppPaths PathsOf(const std::string& app) {
  // For /Apps/K.app the neighbours are /Apps/.K.app.update and /Apps/.K.app.previous. Sharing the
  // folder lets the swap be done by renames, and the leading dot hides them from ordinary
  // listings.
  std::string folder = base::path::Dir(app), name = base::path::Base(app);
  return {app, name, base::path::Join({folder, "." + name + ".update"}),
          base::path::Join({folder, "." + name + ".previous"})};
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link to a folder is not accepted.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Failures are ignored, and a path that doesn't exist is none. If something does remain, a later
// rename onto it reports the trouble.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A folder can't be renamed onto one that has content, so callers clear the destination first.
base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Errorf("rename {} {}: {}", from, to, std::strerror(errno));
  }
  return base::Ok();
}

// The signing team of a bundle, from codesign's description of its signature.
base::Result<std::string> Team(const Applier& a, const base::Context& ctx,
                               const std::string& bundle) {
  // codesign prints this description on its error stream; it is found here because RunCommand
  // returns both streams. A replacement for command has to do the same.
  auto out = a.command(ctx, "codesign", {"-dv", "--verbose=2", bundle});
  if (!out) return std::unexpected(out.error());
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::text::TrimSpace(rest.substr(0, nl));
    // Without a further newline the rest becomes empty, which ends the loop after the last line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("TeamIdentifier=")) continue;
    std::string_view team = line.substr(std::string_view("TeamIdentifier=").size());
    // "not set" is what codesign prints for a signature without a team, so it counts as none;
    // otherwise two such bundles would compare as equal.
    if (!team.empty() && team != "not set") return std::string(team);
  }
  return base::Error("it isn't signed by a team");
}

// The application swap: the disk image copied and checked, mounted, its bundle copied beside the
// installed one, its signature verified and its team compared with the installed bundle's, its
// program probed, and two renames within the folder.
std::string AppInstall(const Applier& a, const base::Context& ctx, const std::string& image,
                       const std::string& digest, const std::string& version) {
  AppPaths p = PathsOf(a.app);
  // An empty TMPDIR is treated like an unset one.
  const char* sys_tmp = std::getenv("TMPDIR");
  std::string tmpl =
      base::path::Join({sys_tmp && *sys_tmp ? sys_tmp : "/tmp", "kavrin-update-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return "couldn't open the disk image: create a folder in " + base::path::Dir(tmpl) + ": " +
           std::strerror(errno);
  }
  // The guards in this function run in reverse order of declaration: the unfinished bundle is
  // removed, the image detached, and this folder deleted last. It contains the mount point, so it
  // must outlive the mount.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { RemoveTree(path); }
  } remove_temp{tmpl};
  // The copy in the private folder is what gets mounted, so the image opened is the one whose
  // digest was checked.
  auto copy = CopyVerified(image, tmpl, digest);
  if (!copy) return copy.error().Message();
  std::string mount = base::path::Join({tmpl, "mount"});
  if (::mkdir(mount.c_str(), 0700) != 0) {
    return "couldn't open the disk image: mkdir " + mount + ": " + std::strerror(errno);
  }
  if (auto st = a.command(
          ctx, "hdiutil",
          {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, *copy});
      !st) {
    return "couldn't open the disk image: " + st.error().Message();
  }
  // Declared after a successful attach. It uses a background context, so the image is detached
  // even when ctx has been cancelled.
  struct Detach {
    const Applier& a;
    std::string mount;
    ~Detach() {
      (void)a.command(base::Context::Background(), "hdiutil", {"detach", "-force", mount});
    }
  } detach{a, mount};
  // The image must carry a bundle of the same name as the installed one.
  std::string mounted = base::path::Join({mount, p.name});
  if (!IsFolder(mounted)) return "the disk image has no " + p.name;

  // An interrupted install may have left this tree behind, and ditto merges into an existing
  // folder, which would mix old files into the new bundle.
  RemoveTree(p.update);
  if (auto st = a.command(ctx, "ditto", {mounted, p.update}); !st) {
    return "couldn't copy the new app: " + st.error().Message();
  }
  struct RemoveUpdate {
    std::string path;
    bool committed = false;
    ~RemoveUpdate() {
      if (!committed) RemoveTree(path);
    }
  } remove_update{p.update};
  // Verified on the copy that will be installed, not on the mounted original.
  if (auto st = a.command(ctx, "codesign", {"--verify", "--deep", "--strict", p.update}); !st) {
    return "the new app's signature doesn't hold: " + st.error().Message();
  }
  // The installed bundle sets the standard: a valid signature by some other team isn't enough, and
  // without a readable team here there is nothing to compare with, so the install stops.
  auto installed_team = Team(a, ctx, p.app);
  if (!installed_team) {
    return "couldn't read the installed app's signature: " + installed_team.error().Message();
  }
  auto new_team = Team(a, ctx, p.update);
  if (!new_team || *new_team != *installed_team) {
    return "the new app is signed by team " + base::Quote(new_team ? *new_team : "") + ", not " +
           base::Quote(*installed_team) + " like the installed one";
  }
  auto said = a.run_version(ctx, base::path::Join({p.update, "Contents", "MacOS", "kavrin"}));
  if (!said || *said != version) return DoesNotRun(version, said);
  // Cleared so that the next rename can succeed. Until this point the installed app and the build
  // kept from the last update are both untouched.
  RemoveTree(p.previous);
  if (auto st = Rename(p.app, p.previous); !st) {
    return "couldn't keep the current app: " + st.error().Message();
  }
  // Between the two renames there is no app at its path, so a failure here moves the old bundle
  // back at once.
  if (auto st = Rename(p.update, p.app); !st) {
    (void)Rename(p.previous, p.app);
    return "couldn't install the new app: " + st.error().Message();
  }
  remove_update.committed = true;
  return "";
}

// Puts the kept bundle back; the failed one is moved aside first and removed once the old one
// is in place.
base::Status AppRollback(const Applier& a) {
  AppPaths p = PathsOf(a.app);
  std::string failed = p.app + ".failed";
  // Left over from an earlier rollback, it would block the rename that follows.
  RemoveTree(failed);
  if (auto st = Rename(p.app, failed); !st) return st;
  // If the kept bundle can't be moved in, the failed one returns to the path, so that some app
  // remains there.
  if (auto st = Rename(p.previous, p.app); !st) {
    (void)Rename(failed, p.app);
    return st;
  }
  std::error_code ec;
  std::filesystem::remove_all(failed, ec);
  if (ec) return base::Errorf("remove {}: {}", failed, ec.message());
  return base::Ok();
}

nlohmann::ordered_json ResultJSON(const Result& r) { return nlohmann::ordered_json(r); }

}  // namespace

// The default for Applier's command. Standard output comes first and the tail of the error stream
// after it, so lines don't appear in the order they were printed. A non-zero exit is an error that
// carries the same output.
base::Result<std::string> RunCommand(const base::Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args) {
  auto run = base::Run(ctx, {.program = name, .args = args});
  if (!run) return base::Errorf("{}: {}", name, run.error().Message());
  std::string output = run->out + run->err_tail;
  if (!run->status.Success()) {
    return base::Errorf("{}: {}: {}", name, run->status.String(), base::text::TrimSpace(output));
  }
  return output;
}

base::Status RequestInstall(const std::string& dir, std::string_view version,
                            std::string_view from) {
  // A request that is still waiting is replaced. Apply acts on the version alone; the installed
  // version it compares with is its own current, not from.
  nlohmann::ordered_json j{
      {"version", version}, {"from", from}, {"requested_at", base::FormatRFC3339(base::Now())}};
  return WriteReplacing(dir, ".ready-", "ready", j.dump());
}

std::optional<Result> LastResult(const std::string& dir) {
  // A missing or unreadable file, text that isn't a JSON object, and an object without a version
  // all count as no result. Other fields of the wrong type fall back to empty, false or the
  // default time.
  auto text = ReadPlain(base::path::Join({dir, "result.json"}), 1 << 20);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the object test below turns away.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Result r;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.version = str("version");
  if (r.version.empty()) return std::nullopt;
  r.from = str("from");
  r.message = str("message");
  auto ok = j.find("ok");
  r.ok = ok != j.end() && ok->is_boolean() && ok->get<bool>();
  if (auto at = base::ParseRFC3339(str("at"))) r.at = *at;
  return r;
}

namespace {

// Shared by Applying and Apply. The file stays behind after an install; the lock on it carries the
// meaning, not its existence.
constexpr char kApplyingLock[] = ".applying";

// Decodes an install request's version (empty when it names none); the decoder's own error when
// the request isn't one.
std::string DecodeRequest(const std::string& text, std::string* version) {
  // Parses with exceptions, since their text is the answer wanted here. A version that isn't a
  // string throws as well and is reported the same way; the request [1] gives "an install request
  // is an object, not array".
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return std::string("an install request is an object, not ") + j.type_name();
    if (j.contains("version")) *version = j["version"].get<std::string>();
    return "";
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at …": the text after the error's name.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }
}

}  // namespace

bool Applying(const std::string& dir) {
  int fd =
      ::open(base::path::Join({dir, kApplyingLock}).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Apply holds the lock exclusively, so a shared attempt that would block means an install is
  // under way. Shared locks don't exclude each other, so several callers can ask at once. A lock
  // gained here is dropped by the close.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::optional<Result> Applier::Apply(const base::Context& ctx) const {
  // The method is const, so the defaults are filled into a copy, and the steps below have to be
  // called on a. A zero duration means the default. An unset running stays unset and later means
  // that nobody waits for the new version.
  Applier a = *this;
  if (a.wait == base::Duration{}) a.wait = std::chrono::seconds(90);
  if (a.settle == base::Duration{}) a.settle = std::chrono::seconds(15);
  if (!a.run_version) a.run_version = RunVersion;
  if (!a.log) a.log = [](std::string_view, std::vector<std::pair<std::string, std::string>>) {};
  if (!a.command) a.command = RunCommand;

  std::string ready = base::path::Join({a.dir, "ready"});
  // Without a request this returns before the lock file is created or waited for.
  if (!base::fs::Exists(ready)) return std::nullopt;
  // Held until this install has its outcome: the server refuses another install meanwhile.
  // Closed with the process (a restart by exec included), the lock goes with it.
  int lock = ::open(base::path::Join({a.dir, kApplyingLock}).c_str(),
                    O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Blocks while another process is installing. If the lock file can't be opened, the install goes
  // on without it.
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  auto req = ReadPlain(ready, 64 << 10);
  // The request may have been taken by the install this one waited for. One that is present is
  // removed before any step runs, even if unreadable, so a restart in the middle doesn't meet it
  // again and repeat the install.
  if (!req && base::Is(req.error(), base::fs::ErrNotExist)) return std::nullopt;
  ::unlink(ready.c_str());

  Result res;
  res.from = a.current;
  std::string problem;
  if (req) {
    problem = DecodeRequest(*req, &res.version);
  } else {
    // An unreadable request is still recorded as a failed result.
    problem = req.error().Message();
  }
  if (!problem.empty()) {
    res.ok = false;
    res.message = "the update request couldn't be read: " + problem;
  } else {
    res.message = a.InstallSteps(ctx, res.version, &res.ok);
  }
  res.at = base::Now();
  // Failing to record the outcome is logged and doesn't alter it; the caller gets the result
  // either way.
  if (auto st = WriteReplacing(a.dir, ".result-", "result.json", ResultJSON(res).dump(2) + "\n");
      !st) {
    a.log("couldn't record the update result", {{"err", st.error().Message()}});
  }
  return res;
}

// Returns an empty string once the version is up and stays up, otherwise the reason. Needs running
// to be set.
std::string Applier::WaitFor(const base::Context& ctx, const std::string& version) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Remembers the latest answer for the timeout message, such as "it didn't come up within 1m30s
  // (it still reports 1.2.0)".
  std::string seen = "it never answered";
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = running(ctx);
    if (!got) {
      seen = "it never answered: " + got.error().Message();
    } else if (*got != version) {
      seen = "it still reports " + *got;
    } else {
      // One right answer isn't enough: a build that starts and then crashes would pass. It must
      // give the same answer after settle. This pause may pass the deadline: seen at 89 s, the
      // default 15 s end at 104 s.
      if (!ctx.Sleep(settle)) return ctx.Err()->Message();
      auto again = running(ctx);
      if (again && *again == version) return "";
      return "it stopped right after starting";
    }
    // Sleep reports false when ctx ends; that too comes back as a problem, and InstallSteps then
    // rolls back.
    if (!ctx.Sleep(std::chrono::seconds(1))) return ctx.Err()->Message();
  }
  return "it didn't come up within " + FormatDuration(wait) + " (" + seen + ")";
}

std::string Applier::InstallSteps(const base::Context& ctx, const std::string& version,
                                  bool* ok) const {
  *ok = false;
  // The version becomes a folder name below dir, so it must be one plain path component; a request
  // that names none ends here as well.
  if (!ValidVersion(version) || base::path::Base(version) != version ||
      version.find('/') != std::string::npos) {
    return base::Quote(version) + " isn't a Kavrin version";
  }
  // Equal versions are refused too, so a request can neither reinstall nor downgrade.
  if (CompareVersions(version, current) <= 0) {
    return version + " isn't newer than the installed " + current;
  }
  std::string folder = base::path::Join({dir, version});
  auto sums = ReadPlain(base::path::Join({folder, "SHA256SUMS"}), 1 << 20);
  if (!sums) return "the download is incomplete: " + sums.error().Message();
  auto sig = ReadPlain(base::path::Join({folder, "SHA256SUMS.minisig"}), 1 << 20);
  if (!sig) return "the download is incomplete: " + sig.error().Message();
  // The digests are used only after the signature over them has been verified for this version;
  // what comes out maps asset names to digests.
  auto map = VerifySums("kavrin", version, *sums, *sig, key);
  if (!map) return map.error().Message();
  std::string asset = Asset(app.empty() ? "service" : "app");
  auto entry = map->find(asset);
  // An empty digest counts as a missing asset, because CopyVerified would skip its check for it.
  if (entry == map->end() || entry->second.empty())
    return "release " + version + " has no " + asset;

  std::string asset_path = base::path::Join({folder, asset});
  // An empty app selects the single program at target, otherwise the bundle is swapped. The same
  // test picks the matching rollback below.
  std::string problem = app.empty() ? BinaryInstall(*this, ctx, asset_path, entry->second, version)
                                    : AppInstall(*this, ctx, asset_path, entry->second, version);
  // Nothing has to be undone up to here, as both installers leave the old build in place when they
  // fail.
  if (!problem.empty()) return problem;

  log("installed; restarting", {{"version", version}, {"from", current}});
  // From here the new build is in place, so a failed restart or wait leads to the rollback.
  // Without running, a successful restart alone counts as success.
  if (auto st = restart(); !st) {
    problem = "the server didn't restart: " + st.error().Message();
  } else if (running) {
    problem = WaitFor(ctx, version);
  }
  if (problem.empty()) {
    *ok = true;
    return "Updated from " + current + " to " + version + ".";
  }
  log("the new build didn't come up; putting the old one back", {{"problem", problem}});
  // If the old build can't be put back, no further restart is tried and the message names both
  // failures.
  if (auto st = app.empty() ? BinaryRollback(*this) : AppRollback(*this); !st) {
    return version + " " + problem + ", and putting " + current +
           " back failed: " + st.error().Message();
  }
  // Starts the old build again from its usual path; its coming up isn't waited for. The outcome
  // remains a failure, with ok still false.
  if (auto st = restart(); !st) {
    return version + ": " + problem + ". " + current +
           " is back but didn't restart: " + st.error().Message();
  }
  return version + ": " + problem + ". Kavrin went back to " + current + ".";
}

}  // namespace kavrin::update
