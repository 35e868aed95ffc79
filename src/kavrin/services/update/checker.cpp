// Reads the release index at intervals, keeps the newer releases of the chosen channel, has the
// newest staged and installs it on request or, when allowed, while the server is idle.
#include <algorithm>
#include <random>
#include <set>

#include "base/http/http.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/services/update/update.h"
#include "kavrin/services/update/version.h"

namespace kavrin::update {

using updates::ErrInvalid;
using updates::ErrNotReady;
using updates::Install;
using updates::Prefs;
using updates::Release;
using updates::Status;
using updates::ValidChannel;
namespace {

// Drives updates from two threads inside Run: the calling one checks the index when its timer or
// wake_ says so, and a second one tries an unattended install every 20 seconds. Check stores its
// outcome in members guarded by mu_ and hands the first release to the stager, whose progress
// Status reads to decide whether an install can start. Install, whether requested or automatic,
// begins from a fresh Status and sets installing_ under mu_, so two callers can't both go ahead.
// The index is fetched without mu_, so Status doesn't wait for the network.
constexpr auto kInstallWindow = std::chrono::minutes(5);
constexpr std::string_view kManifest = "release.json";

// Swaps the manifest name at the end of the address for the asset name, so both must lie side by
// side: with method manual on Linux amd64, 1.2.0/release.json becomes 1.2.0/kavrin_linux_amd64. An
// empty result means there is no file to offer.
std::string DownloadOf(const std::string& method, const Release& r) {
  if (!r.manifest.ends_with(kManifest) || method == "docker" || method == "ansible") return "";
  return r.manifest.substr(0, r.manifest.size() - kManifest.size()) + Asset(method);
}

}  // namespace

Checker::Checker(Options o) : o_(std::move(o)) {
  o_.current = std::string(WithoutV(o_.current));
  if (o_.url.empty()) o_.url = std::string(kDefaultIndex);
  if (!o_.enabled) o_.enabled = [] { return true; };
  if (!o_.prefs) o_.prefs = std::make_shared<MemoryPrefs>();
  // Built last, because it copies the values settled above, such as current without its leading v.
  // ReleaseKey is called only when the options bring no key, so a bad built-in key doesn't matter
  // to a caller with its own.
  stager_ = std::make_unique<Stager>(StagerOptions{.dir = o_.dir,
                                                   .key = o_.key ? *o_.key : ReleaseKey(),
                                                   .current = o_.current,
                                                   .method = o_.install.method,
                                                   .backoff = o_.backoff,
                                                   .allow_loopback_http = o_.allow_loopback_http,
                                                   .run_version = o_.run_version});
}

updates::Prefs Checker::Prefs() {
  auto loaded = o_.prefs->Load();
  // A failed load counts as default preferences instead of an error. The channel is then checked
  // in either case, so callers can rely on a valid one.
  updates::Prefs p = loaded ? *loaded : updates::Prefs{};
  if (!ValidChannel(p.channel)) p.channel = DefaultChannel(o_.current);
  return p;
}

base::Result<std::vector<Release>> Checker::FetchIndex(const base::Context& ctx,
                                                       const std::string& url, bool optional) {
  if (auto st = base::http::RequireHTTPS(url, o_.allow_loopback_http); !st) {
    return base::Errorf("couldn't reach the release index: {}", st.error().Message());
  }
  base::http::Client client({.timeout = std::chrono::seconds(15)});
  base::http::Request req;
  req.method = "GET";
  req.url = *base::http::ParseURL(url);
  req.header.Set("User-Agent", UserAgent(o_.current));
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Errorf("couldn't reach the release index: {}", resp.error().Message());
  // Must come before the general status test: a missing optional index means no extra releases,
  // while the same 404 for the main index is an error.
  if (resp->status == 404 && optional) return std::vector<Release>{};
  if (resp->status != 200) {
    return base::Errorf("the release index answered {} {}", resp->status, resp->status_text);
  }
  auto body = resp->ReadBody(1 << 20);
  if (!body) return base::Errorf("couldn't reach the release index: {}", body.error().Message());
  auto list = ParseIndex(*body);
  if (!list) return base::Errorf("the release index isn't valid: {}", list.error().Message());
  return list;
}

base::Result<std::vector<Release>> Checker::Fetch(const base::Context& ctx,
                                                  const std::string& channel) {
  auto main = FetchIndex(ctx, o_.url, false);
  if (!main) return main;
  constexpr std::string_view kMain = "releases.json";
  // The nightly index is looked for beside the main one, so a custom address that doesn't end in
  // releases.json is used alone. A nightly index that fails with anything but 404 fails the whole
  // fetch, even though the main list was read.
  if (channel == "nightly" && o_.url.ends_with(kMain)) {
    std::string nightly = o_.url.substr(0, o_.url.size() - kMain.size()) + "nightly.json";
    auto more = FetchIndex(ctx, nightly, true);
    if (!more) return more;
    main->insert(main->end(), more->begin(), more->end());
  }
  return main;
}

std::vector<Release> Checker::Newer(const std::vector<Release>& all,
                                    const std::string& channel) const {
  std::vector<Release> out;
  std::set<std::string> taken;
  for (const Release& r : all) {
    // The first entry of a version wins. Fetch puts the main index ahead of the nightly one, so a
    // release listed in both keeps its main entry. With 1.2.0 running, entries for 1.2.0 and 1.1.9
    // are dropped and 1.3.0 stays.
    if (!ValidVersion(r.version) || taken.contains(r.version) ||
        CompareVersions(r.version, o_.current) <= 0) {
      continue;
    }
    if (!InChannel(channel, r.version)) continue;
    taken.insert(r.version);
    out.push_back(r);
  }
  // Newest first: the rest of the class takes front() as the release to stage and install.
  std::stable_sort(out.begin(), out.end(), [](const Release& a, const Release& b) {
    return CompareVersions(a.version, b.version) > 0;
  });
  return out;
}

updates::Status Checker::Check(const base::Context& ctx) {
  if (!ValidVersion(o_.current) || !o_.enabled()) return Status();
  std::string channel = Prefs().channel;
  auto got = Fetch(ctx, channel);
  std::optional<Release> first;
  {
    std::lock_guard l(mu_);
    if (!got) {
      // A failed check replaces only the error. The releases of the last good check stay, and so
      // does checked_at_, which therefore tells when the index was last read successfully.
      err_ = got.error().Message();
    } else {
      checked_at_ = Now();
      releases_ = Newer(*got, channel);
      err_.clear();
      latest_ = releases_.empty() ? o_.current : releases_.front().version;
    }
    if (!releases_.empty()) first = releases_.front();
  }
  // Called after mu_ is released, since Start may hash a whole staged file before it returns. It
  // also runs after a failed check, which gives a failed download another try while the index
  // can't be reached.
  if (first) stager_->Start(*first);
  return Status();
}

// Builds a snapshot: the members are copied under mu_, and the slower questions to the disk, the
// stager, the installer and busy are asked after the lock is released. Callers must not hold mu_,
// because it is taken twice in here.
updates::Status Checker::Status() {
  updates::Prefs p = Prefs();
  updates::Status s;
  {
    std::lock_guard l(mu_);
    s.enabled = o_.enabled();
    s.current = o_.current;
    s.latest = latest_;
    s.checked_at = checked_at_;
    s.error = err_;
    s.releases = releases_;
  }
  s.install = o_.install;
  s.install.download.clear();
  s.channel = p.channel;
  s.auto_install = p.auto_install;
  s.channel_fixed = p.channel_fixed;
  s.auto_install_fixed = p.auto_install_fixed;
  if (!s.enabled) {
    // While updates are disabled, releases found earlier are hidden but stay in releases_, so they
    // show again once enabled returns true.
    s.releases.clear();
    return s;
  }
  if (!o_.dir.empty()) s.last_result = LastResult(o_.dir);
  s.available = !s.releases.empty();
  if (s.available) {
    const Release& first = s.releases.front();
    s.install.download = DownloadOf(s.install.method, first);
    s.download = stager_->ProgressOf(first.version);
    if (!o_.installer) {
      s.can_install = false;
    } else if (auto [ready, why] = o_.installer->Ready(); !ready) {
      s.can_install = false;
      s.install_blocked = why;
    } else {
      // A release that is still downloading, has failed or was never staged can't be installed,
      // even when the installer is ready.
      s.can_install = s.download && s.download->state == "ready";
    }
    // Only where an install could start: the page warns before it interrupts anyone.
    if (s.can_install && o_.busy) s.in_use = o_.busy(base::Context::Background());
    std::lock_guard l(mu_);
    s.installing = InstallingLocked(s.last_result);
  }
  return s;
}

// The caller must hold mu_, which guards installing_.
bool Checker::InstallingLocked(const std::optional<updates::Result>& last) const {
  // An install of another process (the update unit's, or one a restart took over) is under way.
  if (!o_.dir.empty() && Applying(o_.dir)) return true;
  // An install that leaves no outcome stops counting after kInstallWindow. Handed over at 12:00 it
  // blocks others until 12:05, unless a result dated 12:00 or later is read first; a result from
  // 11:00 belongs to an earlier install and changes nothing.
  if (installing_ == base::Time{} || Now() - installing_ >= kInstallWindow) return false;
  // The install handed over has ended once its outcome is recorded.
  return !(last && last->at >= installing_);
}

base::Result<updates::Prefs> Checker::SetPrefs(std::string_view channel, bool auto_install) {
  if (!ValidChannel(channel)) {
    return std::unexpected(
        base::WithDetail(ErrInvalid, "unknown update channel " + base::Quote(channel)));
  }
  updates::Prefs p = Prefs();
  // A fixed setting refuses only a different value. Sending the current one back is accepted, so a
  // caller can change the free setting while passing the fixed one along.
  if (!p.channel_fixed.empty() && channel != p.channel) {
    return std::unexpected(
        base::WithDetail(ErrInvalid, "the update channel is set by " + p.channel_fixed));
  }
  if (!p.auto_install_fixed.empty() && auto_install != p.auto_install) {
    return std::unexpected(
        base::WithDetail(ErrInvalid, "installing automatically is set by " + p.auto_install_fixed));
  }
  if (auto st = o_.prefs->Save(channel, auto_install); !st) return std::unexpected(st.error());
  // Run sees this within about half a second and checks at once, so a new channel doesn't wait for
  // the next interval.
  wake_.store(true);
  return Prefs();
}

base::Status Checker::Install(const base::Context& ctx) {
  updates::Status s = Status();
  if (!s.can_install) {
    if (s.install_blocked.empty()) return ErrNotReady;
    return base::WithDetail(ErrNotReady, s.install_blocked);
  }
  {
    std::lock_guard l(mu_);
    // Asked again because Status gave up mu_ before returning: two callers may both have seen
    // can_install. Testing and setting installing_ under one lock lets just one of them through.
    if (InstallingLocked(s.last_result)) {
      return base::WithDetail(ErrNotReady, "an update is already installing");
    }
    installing_ = Now();
  }
  const std::string& version = s.releases.front().version;
  // The staged files are checked again: a download damaged since it was staged is fetched anew.
  if (auto st = stager_->CheckStaged(version); !st) {
    {
      std::lock_guard l(mu_);
      // Without this reset, the install that never began would block further tries for the whole
      // window.
      installing_ = base::Time{};
    }
    stager_->Start(s.releases.front());
    return base::WithDetail(ErrNotReady, st.error().Message() + "; Kavrin is downloading it again");
  }
  base::Status st = o_.prepare ? o_.prepare(ctx) : base::Ok();
  if (st) st = o_.installer->Install(ctx, version, base::path::Join({o_.dir, version}));
  // Only a failure clears the mark. After a successful handover installing_ stays set, and
  // InstallingLocked decides when the install has ended.
  if (!st) {
    std::lock_guard l(mu_);
    installing_ = base::Time{};
  }
  return st;
}

void Checker::AutoInstallTick(const base::Context& ctx) {
  if (o_.busy && o_.busy(ctx)) {
    // Any busy tick starts the idle time over. With ticks 20 seconds apart, a server first seen
    // idle at 0:00 can be updated from about 2:00, provided no tick between found it busy.
    idle_since_.reset();
    return;
  }
  if (!idle_since_) idle_since_ = Now();
  if (Now() - *idle_since_ < std::chrono::minutes(2) || !Prefs().auto_install) return;
  updates::Status s = Status();
  if (!s.can_install || s.installing) return;
  const std::string& version = s.releases.front().version;
  // A version whose last recorded install failed isn't tried again unattended, which would
  // otherwise repeat the interruption on every idle tick. A request through Install still works,
  // and a newer release is tried as usual.
  if (s.last_result && !s.last_result->ok && s.last_result->version == version) return;
  if (auto st = Install(ctx); !st) {
    std::lock_guard l(mu_);
    err_ = "couldn't install " + version + ": " + st.error().Message();
  }
}

// Gives 30 to 35 minutes for nightly and 12 to 13 hours for other channels. The random part
// spreads out servers that started together.
base::Duration Checker::Interval() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  if (Prefs().channel == "nightly") {
    return std::chrono::minutes(30) +
           std::chrono::seconds(std::uniform_int_distribution<int>(0, 300)(rng));
  }
  return std::chrono::hours(12) +
         std::chrono::seconds(std::uniform_int_distribution<int>(0, 3600)(rng));
}

void Checker::Run(const base::Context& ctx) {
  if (!ValidVersion(o_.current)) return;
  // The thread holds ctx by reference, so Run must not return before the join below. Sleep
  // returning false, once ctx is done, ends its loop.
  std::thread autoinstall([this, &ctx] {
    while (ctx.Sleep(std::chrono::seconds(20))) AutoInstallTick(ctx);
  });
  // The first check comes a minute after the start, or at once when woken.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ctx.Done()) {
    if (std::chrono::steady_clock::now() < next && !wake_.load()) {
      if (!ctx.Sleep(std::chrono::milliseconds(500))) break;
      continue;
    }
    // Cleared before the check, not after it: a SetPrefs call that arrives during the check sets
    // it again and gets a check of its own.
    wake_.store(false);
    if (o_.enabled()) (void)Check(ctx);
    next = std::chrono::steady_clock::now() + Interval();
  }
  autoinstall.join();
}

}  // namespace kavrin::update
