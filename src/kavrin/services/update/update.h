// The server's self-update: the checker that reads the release index and follows a channel, the
// stager that downloads and verifies the newest release ahead of time, and the applier that
// swaps a staged build in, waits for it to answer and puts the old one back when it doesn't.
//
// The update folder holds one folder per staged release (its SHA256SUMS, SHA256SUMS.minisig,
// the program and "staged.json"), the install request "ready" and the last outcome
// "result.json". Every file read from the release server is checked against the signed
// checksums before it is kept, and again before it is installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/updates/prefs.h"
#include "kavrin/data/updates/status.h"
#include "media/release/release.h"

namespace kavrin::update {

using salverin::media::release::PublicKey;

// The built-in release key (a build setting holding the publisher's minisign public key). The
// program stops when it doesn't parse: that is a fault of the build, never of a run.
const PublicKey& ReleaseKey();

// The release index: {"releases": [...]}. Members of the wrong type fail; unknown ones are
// ignored.
base::Result<std::vector<updates::Release>> ParseIndex(std::string_view body);

// The file the stager fetches for an install method on this build's system: the menu-bar
// application's disk image for "app", else the server program ("kavrin_linux_amd64").
std::string Asset(std::string_view method);
// "kavrin_<os>_<arch>" of this build.
std::string ProgramAsset();

// Whether this kind of install downloads releases ahead of time: "app", "manual", "service".
bool Stages(std::string_view method);

// The install kind from KAVRIN_INSTALL, else KAVRIN_SERVICE, else whether /.dockerenv exists.
updates::Install DetectInstall(const std::function<std::string(const std::string&)>& getenv,
                               const std::function<bool(const std::string&)>& exists);

// Runs the program at path with the argument "version": the version it prints, one leading "v"
// removed, or why it failed (its trimmed standard error when it wrote any).
base::Result<std::string> RunVersion(const base::Context& ctx, const std::string& path);
using RunVersionFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::string& path)>;

// Runs an outside program by name (found on PATH) with the arguments and waits for it: its
// standard output and standard error together, or "<name>: <why it failed>: <that output>".
base::Result<std::string> RunCommand(const base::Context& ctx, const std::string& name,
                                     const std::vector<std::string>& args);
using CommandFunc = std::function<base::Result<std::string>(
    const base::Context&, const std::string& name, const std::vector<std::string>& args)>;

// ---- preferences ----

class PrefStore {
 public:
  virtual ~PrefStore() = default;
  virtual base::Result<updates::Prefs> Load() = 0;
  virtual base::Status Save(std::string_view channel, bool auto_install) = 0;
};

class MemoryPrefs final : public PrefStore {
 public:
  base::Result<updates::Prefs> Load() override;
  base::Status Save(std::string_view channel, bool auto_install) override;

 private:
  std::mutex mu_;
  updates::Prefs p_;
};

// ---- staging ----

struct StagerOptions {
  std::string dir;  // the update folder; empty turns staging off
  PublicKey key;
  std::string current;  // for the User-Agent
  std::string method;   // the install kind
  base::Duration backoff = std::chrono::seconds(10);
  bool allow_loopback_http = false;
  RunVersionFunc run_version;  // null: RunVersion
};

class Stager {
 public:
  explicit Stager(StagerOptions o);
  ~Stager();  // ends a download in progress and waits for it
  Stager(const Stager&) = delete;
  Stager& operator=(const Stager&) = delete;

  // Begins staging the release in a task of its own unless it is staged, downloading, or a
  // download of another release runs; returns at once.
  void Start(const updates::Release& r);
  // The progress for the version: the current record, "ready" when staged on disk, or none.
  std::optional<updates::Progress> ProgressOf(const std::string& version);
  bool ReadyOnDisk(const std::string& version) const;
  // Whether the staged files of the version still verify: the checksum file against the release
  // key, the asset against its signed digest. A staged release damaged since it was checked is
  // discarded, so that the next start fetches it again.
  base::Status CheckStaged(const std::string& version);
  // The whole download and check, in the calling thread.
  base::Status Stage(const base::Context& ctx, const updates::Release& r);
  // Waits until no download runs (tests).
  void Wait();

 private:
  base::Status FetchFile(const base::Context& ctx, const std::string& url, const std::string& path,
                         const std::string& digest);
  base::Result<std::string> FetchSmall(const base::Context& ctx, const std::string& url);
  void SetBytes(int64_t n, int64_t total);
  void Prune(const std::string& keep);
  base::Status VerifyStaged(const std::string& version) const;
  std::string Folder(const std::string& version) const;

  StagerOptions o_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<updates::Progress> p_;  // guarded by mu_
  bool running_ = false;                // guarded by mu_
  std::thread task_;                    // guarded by mu_
};

// ---- installing ----

// Writes the install request "ready" into the update folder.
// Whether an applier is installing from the update folder now (in this process or another).
bool Applying(const std::string& dir);

base::Status RequestInstall(const std::string& dir, std::string_view version,
                            std::string_view from);

// The recorded outcome of the last install, or none (missing, unreadable, not JSON, no version).
std::optional<updates::Result> LastResult(const std::string& dir);

struct Applier {
  std::string dir;      // the update folder
  std::string current;  // the installed version
  std::string target;   // the installed program, symbolic links resolved
  PublicKey key;
  std::function<base::Status()> restart;
  // Asks the running server for its version; null: no health wait.
  std::function<base::Result<std::string>(const base::Context&)> running;
  base::Duration wait{};       // 0: 90 s
  base::Duration settle{};     // 0: 15 s
  RunVersionFunc run_version;  // null: RunVersion
  std::function<void(std::string_view msg, std::vector<std::pair<std::string, std::string>>)> log;
  // The installed menu-bar application bundle (".../Kavrin Server.app"): the release's disk image
  // replaces it whole. Empty for a program install.
  std::string app;
  // Runs hdiutil, ditto and codesign for the application's swap; null: RunCommand.
  CommandFunc command;

  // Takes the request, installs, restarts, waits, rolls back when needed and records the
  // outcome; none when there was no request.
  std::optional<updates::Result> Apply(const base::Context& ctx) const;

 private:
  // The message of the install steps; ok tells whether the new build is in and running.
  std::string InstallSteps(const base::Context& ctx, const std::string& version, bool* ok) const;
  // Empty when the new version answers and stays up; else what was seen.
  std::string WaitFor(const base::Context& ctx, const std::string& version) const;
};

// How a staged release gets installed for this kind of install.
class Installer {
 public:
  virtual ~Installer() = default;
  // Hands the staged release in its folder over to be installed.
  virtual base::Status Install(const base::Context& ctx, const std::string& version,
                               const std::string& folder) = 0;
  // Whether this copy can install updates itself, and if not, what to do.
  virtual std::pair<bool, std::string> Ready() = 0;
};

// ---- the checker ----

struct Options {
  std::string current;               // the running version
  std::string url;                   // the index; empty: the default address
  std::function<bool()> enabled;     // null: always on
  updates::Install install;          // the install kind
  std::shared_ptr<PrefStore> prefs;  // null: a MemoryPrefs
  std::string dir;                   // the update folder
  std::optional<PublicKey> key;      // none: ReleaseKey
  std::shared_ptr<Installer> installer;
  std::function<base::Status(const base::Context&)> prepare;
  std::function<bool(const base::Context&)> busy;
  bool allow_loopback_http = false;  // tests: plain http to loopback
  base::Duration backoff = std::chrono::seconds(10);
  base::NowFunc now;           // null: the system clock
  RunVersionFunc run_version;  // null: RunVersion
};

inline constexpr std::string_view kDefaultIndex =
    "https://releases.kavrin.invalid/kavrin/releases.json";

class Checker {
 public:
  explicit Checker(Options o);

  // The checking loop and the automatic installer; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Reads the index now and starts staging the newest release; gives the status.
  updates::Status Check(const base::Context& ctx);
  // The status from what is known, without network access.
  updates::Status Status();
  bool Available() { return Status().available; }
  updates::Prefs Prefs();
  base::Result<updates::Prefs> SetPrefs(std::string_view channel, bool auto_install);
  // Starts installing the staged newest release (refusals wrap ErrNotReady).
  base::Status Install(const base::Context& ctx);
  // One tick of the automatic installer (the loop calls it every 20 s).
  void AutoInstallTick(const base::Context& ctx);
  Stager& Staging() { return *stager_; }

 private:
  base::Result<std::vector<updates::Release>> Fetch(const base::Context& ctx,
                                                    const std::string& channel);
  base::Result<std::vector<updates::Release>> FetchIndex(const base::Context& ctx,
                                                         const std::string& url, bool optional);
  std::vector<updates::Release> Newer(const std::vector<updates::Release>& all,
                                      const std::string& channel) const;
  base::Duration Interval();
  base::Time Now() const { return o_.now ? o_.now() : base::Now(); }
  // Whether an install is under way (held under mu_): an applier installs from the update folder,
  // or one handed over less than 5 minutes ago has recorded no outcome since.
  bool InstallingLocked(const std::optional<updates::Result>& last) const;

  Options o_;
  std::unique_ptr<Stager> stager_;
  std::mutex mu_;
  std::string latest_;                      // guarded by mu_
  std::vector<updates::Release> releases_;  // guarded by mu_
  std::optional<base::Time> checked_at_;    // guarded by mu_
  std::string err_;                         // guarded by mu_
  base::Time installing_{};                 // guarded by mu_
  std::optional<base::Time> idle_since_;    // the automatic installer's
  std::atomic<bool> wake_{false};
};

// The user agent of every request: "Kavrin/<version> (<os>/<arch>)".
std::string UserAgent(std::string_view version);

}  // namespace kavrin::update
