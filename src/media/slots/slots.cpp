/*
 * Hands out encode slots by locking files in a shared folder, so separate processes can coordinate
 * without a server. Load reads the capacities, Acquire builds a Lease, and Lease::Wait registers a
 * waiter file and polls until no live waiter is ahead and a slot file can be locked. A waiter that
 * finds every slot taken leaves a mark file beside a weaker holder's slot, and that holder's
 * watcher thread turns the mark into an Event. Supervise joins the two sides: it waits for the
 * event, stops the command, releases the slot and goes through Wait again. The locks decide who
 * holds what, while the JSON in a slot file only describes the holder.
 */
#include "media/slots/slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"

namespace salverin::media::slots {

namespace {

using json = nlohmann::json;

// The longest a waiter sleeps between two attempts, so a freed slot can stay idle for about this
// long.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How often a holder looks for its mark; a preemption is noticed up to about 250 ms after the mark
// appears.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
constexpr mode_t kFileMode = 0664;
// Reading a slot file stops once this much is in hand, so an oversized file cannot fill memory.
constexpr size_t kMaxHolderBytes = 64 * 1024;

// Lowercases the first letter because the text follows a colon: "Permission denied" becomes
// "permission denied".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, ErrnoText(err));
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A regular file owned by this process's user or by the folder's owner; anything else in the
// shared folder (a link, a pipe, another user's file) is not ours to use.
base::Status CheckFile(int fd, const std::string& dir, const std::string& path) {
  // Checks the open descriptor instead of the path, so the file examined is the same one that is
  // used afterwards, even if the name is replaced in between.
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", path);
  if (st.st_uid == ::geteuid()) return base::Ok();
  struct stat dst;
  if (::stat(dir.c_str(), &dst) == 0 && st.st_uid == dst.st_uid) return base::Ok();
  return base::Errorf("{}: owned by another user", path);
}

// Opens or creates a ledger file for reading and writing with permission 0664.
base::Result<int> OpenShared(const std::string& dir, const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a pipe planted under
  // the name from blocking it. O_CLOEXEC matters for the locks: a flock lives as long as any copy
  // of its descriptor, so a child program that inherited one would keep the slot taken after this
  // process died.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Wrap(ErrnoError("open", path, errno), "open slot file");
  if (auto st = CheckFile(fd, dir, path); !st) {
    ::close(fd);
    return base::Wrap(st.error(), "open slot file");
  }
  struct stat st;
  // The umask can narrow the mode given to open, which would shut out other users of the group. A
  // failed fchmod is ignored, since only the file's owner may change its mode and the descriptor
  // is usable either way.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kFileMode) ::fchmod(fd, kFileMode);
  return fd;
}

// Opens an existing ledger file read-only; -1 when it cannot be used.
int OpenExisting(const std::string& dir, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!CheckFile(fd, dir, path)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Never blocks. A flock belongs to the open file description, so a second open of the same file
// conflicts even within one process; that is how Usage sees slots held by its own process.
bool TryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::string SlotName(std::string_view cls, int64_t n) { return fmt::format("{}.{}", cls, n); }

// Accepts only a string that is a number from end to end: "12" gives 12, while "12x", an empty
// string and a value beyond int64 give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The holders of a class, in slot-number order.
std::vector<Holder> Holders(const Ledger& l, std::string_view cls) {
  std::vector<Holder> out;
  int64_t cap = l.Capacity(cls);
  // Slot files are named by number, so going through the capacity finds them without listing the
  // folder. With capacity 2 the names are software.0 and software.1.
  for (int64_t n = 0; n < cap; ++n) {
    std::string name = SlotName(cls, n);
    std::string path = JoinPath(l.dir, name);
    int fd = OpenExisting(l.dir, path);
    if (fd < 0) continue;
    // Getting the lock proves that nobody holds the slot, whatever the file still says about an
    // earlier holder. The lock is dropped at once so that the probe does not occupy the slot.
    if (TryLock(fd)) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      continue;
    }
    std::string data;
    char buf[4096];
    while (data.size() < kMaxHolderBytes) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    Holder h;
    // Parsing without exceptions gives a discarded value for bad or half-written text, and that is
    // not an object. The slot still counts as held, because its lock is.
    if (json j = json::parse(data, nullptr, false); j.is_object()) {
      from_json(j, h);
    } else {
      // An unreadable holder is taken to have priority 2, so only a waiter of priority 3 or more
      // can choose it as a victim.
      h.priority = 2;
    }
    // The name comes from the file that was locked, overriding whatever the text claims, because
    // MarkVictim builds the mark's path from it.
    h.slot = name;
    out.push_back(std::move(h));
  }
  return out;
}

// An unreadable time counts as the oldest possible, so among equal priorities such a holder is the
// last to be chosen.
base::Time SinceTime(const std::string& since) {
  auto t = base::ParseRFC3339(since);
  return t ? *t : base::Time::min();
}

// Marks the holder to preempt for a waiter of priority p: the lowest priority below p, the most
// recent among equals. Returns the mark's path, or "" when there is no victim.
std::string MarkVictim(const Ledger& l, std::string_view cls, Priority p) {
  std::vector<Holder> lower;
  for (Holder& h : Holders(l, cls)) {
    if (h.priority < p) lower.push_back(std::move(h));
  }
  if (lower.empty()) return "";
  // With software.0 at priority 1 and software.1 at priority 0, a waiter of priority 2 gets
  // software.1 in front and creates software.1.preempt. If both had priority 0, the later since
  // would come first.
  std::stable_sort(lower.begin(), lower.end(), [](const Holder& a, const Holder& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return SinceTime(a.since) > SinceTime(b.since);
  });
  std::string mark = JoinPath(l.dir, lower.front().slot + ".preempt");
  auto fd = OpenShared(l.dir, mark);
  if (!fd) return "";
  ::close(*fd);
  return mark;
}

// Uses lstat, so a symbolic link under the mark's name does not count as a mark.
bool MarkExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The state of one held slot: the locked descriptor and the thread watching for its mark. The
// watcher uses this object through a plain pointer, so StopWatcher must return before the object
// is destroyed.
struct Lease::Held {
  std::string path;
  int fd = -1;
  std::shared_ptr<Event> preempted = std::make_shared<Event>();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread watcher;

  void Watch() {
    std::string mark = path + ".preempt";
    std::unique_lock lock(mu);
    for (;;) {
      // Returns true only when stop is set; a timeout falls through to the check for the mark. The
      // wait gives up mu while it sleeps, which lets StopWatcher set the flag and end the thread
      // without waiting out the interval.
      if (cv.wait_for(lock, kWatchInterval, [&] { return stop; })) return;
      if (MarkExists(mark)) {
        preempted->Fire();
        return;
      }
    }
  }
  void StopWatcher() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();
  }
};

void to_json(json& j, const Holder& h) {
  // The ordered overload alone lists the fields; this one goes through its text, so the two forms
  // cannot drift apart.
  nlohmann::ordered_json o;
  to_json(o, h);
  j = json::parse(o.dump());
}

void to_json(nlohmann::ordered_json& j, const Holder& h) {
  j = nlohmann::ordered_json::object();
  j["slot"] = h.slot;
  j["pid"] = h.pid;
  j["priority"] = h.priority;
  j["owner"] = h.owner;
  j["since"] = h.since;
}

void from_json(const json& j, Holder& h) {
  // Starts from defaults, so a field that is missing or of the wrong type keeps its default
  // instead of an older value in h. Only a value that is not an object throws.
  h = Holder{};
  if (!j.is_object()) throw std::invalid_argument("holder is not an object");
  if (auto it = j.find("slot"); it != j.end() && it->is_string()) h.slot = it->get<std::string>();
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) h.pid = it->get<int64_t>();
  if (auto it = j.find("priority"); it != j.end() && it->is_number_integer()) {
    h.priority = it->get<int64_t>();
  }
  if (auto it = j.find("owner"); it != j.end() && it->is_string()) h.owner = it->get<std::string>();
  if (auto it = j.find("since"); it != j.end() && it->is_string()) h.since = it->get<std::string>();
}

void to_json(json& j, const ClassUsage& u) {
  nlohmann::ordered_json o;
  to_json(o, u);
  j = json::parse(o.dump());
}

void to_json(nlohmann::ordered_json& j, const ClassUsage& u) {
  j = nlohmann::ordered_json::object();
  j["total"] = u.total;
  j["used"] = u.used;
  auto holders = nlohmann::ordered_json::array();
  for (const Holder& h : u.holders) holders.push_back(h);
  j["holders"] = holders;
}

void Event::Fire() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the change and then go to
    // sleep after the notification. Nothing sets it back to false.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Event::Wait(const base::Context& ctx) const {
  // Cancellation has to wake the condition variable too. Taking mu_ in the callback keeps the
  // notification from falling between a waiter's check and its sleep. The registration comes
  // before this thread locks mu_, because a callback run on this thread with the mutex held would
  // lock it twice.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

base::Result<Ledger> Load(const std::string& dir, const std::string& config_path) {
  if (dir.empty() || config_path.empty()) return Ledger{};
  auto data = base::fs::ReadFile(config_path);
  if (!data) {
    struct stat st;
    // Only a file that does not exist means a disabled ledger. One that exists but cannot be read
    // is an error, so a permission problem does not silently lift the limits.
    if (::stat(config_path.c_str(), &st) != 0 && errno == ENOENT) return Ledger{};
    return base::Wrap(data.error(), "read slot config");
  }
  Ledger l;
  l.dir = dir;
  auto fail = [&](std::string_view why) {
    return base::Wrap(base::Error(std::string(why)),
                      fmt::format("parse slot config {}", config_path));
  };
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded()) return fail("malformed JSON");
  if (!j.is_object()) return fail("config is not an object");
  // An absent or null key leaves that capacity at 0, and a fraction such as 2.5 is refused. For
  // {"software":2} the result is 2 software and 0 hardware slots.
  for (auto [key, dst] : {std::pair{"software", &l.software}, std::pair{"hardware", &l.hardware}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return fail(fmt::format("{} is not an integer", key));
    *dst = it->get<int64_t>();
  }
  if (l.software < 0 || l.hardware < 0) {
    return base::Errorf("slot config {}: negative capacity", config_path);
  }
  return l;
}

int64_t Ledger::Capacity(std::string_view cls) const {
  if (cls == kSoftware) return software;
  if (cls == kHardware) return hardware;
  return 0;
}

std::map<Class, ClassUsage> Ledger::Usage() const {
  // A snapshot: the slots are probed one after another, and holders may change before the caller
  // reads the result.
  std::map<Class, ClassUsage> out;
  if (!Enabled()) return out;
  for (const char* cls : {kSoftware, kHardware}) {
    ClassUsage u;
    u.total = Capacity(cls);
    u.holders = Holders(*this, cls);
    u.used = static_cast<int64_t>(u.holders.size());
    out[cls] = std::move(u);
  }
  return out;
}

base::Result<std::unique_ptr<Lease>> Ledger::Acquire(const base::Context& ctx, Request req) const {
  // The lease gets its own copy of the ledger, so it can wait again after the caller's Ledger is
  // gone. If the wait fails, the lease is destroyed here without holding anything.
  auto lease = std::make_unique<Lease>(*this, std::move(req));
  if (!Enabled() || Capacity(lease->req_.slot_class) <= 0) return lease;
  if (auto st = lease->Wait(ctx); !st) return st.error();
  return lease;
}

Lease::Lease(Ledger ledger, Request req) : ledger_(std::move(ledger)), req_(std::move(req)) {}

Lease::~Lease() { Release(); }

bool Lease::Active() const {
  std::lock_guard lock(mu_);
  return held_ != nullptr;
}

// The event is shared, so a caller can go on waiting on it after Release has destroyed the Held it
// came from.
std::shared_ptr<const Event> Lease::Preempted() const {
  std::lock_guard lock(mu_);
  if (held_) return held_->preempted;
  return never_;
}

int64_t Lease::Arrival() const {
  std::lock_guard lock(mu_);
  return req_.arrival;
}

void Lease::Release() {
  std::unique_ptr<Held> h;
  {
    std::lock_guard lock(mu_);
    // Moving the state out under the mutex lets exactly one of several concurrent calls do the
    // cleanup, and the watcher is joined without blocking other users of the lease. The mark is
    // deleted before the unlock: once the slot is free another process may take it, and a mark
    // found then could be meant for that new holder.
    h = std::move(held_);
  }
  if (!h) return;
  h->StopWatcher();
  ::unlink((h->path + ".preempt").c_str());
  ::flock(h->fd, LOCK_UN);
  ::close(h->fd);
}

base::Status Lease::Wait(const base::Context& ctx) {
  const Ledger& l = ledger_;
  const std::string& cls = req_.slot_class;
  const Priority prio = req_.priority;

  // Register: the file is locked before it gets its name, so nobody can see it unlocked and
  // take it for a dead waiter's.
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // Stamped on the first wait only. A preempted lease that waits again keeps its old number and
    // so its place before later arrivals.
    if (req_.arrival <= 0) {
      req_.arrival = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         base::Clock::now().time_since_epoch())
                         .count();
    }
    seq = req_.arrival;
  }
  // The temporary name does not begin with "wait.", so scanning waiters skip the file until the
  // rename.
  std::string pending = JoinPath(l.dir, ".pending-XXXXXX");
  int wfd = ::mkostemp(pending.data(), O_CLOEXEC);
  if (wfd < 0) {
    return base::Wrap(ErrnoError("create", pending, errno), "register slot waiter");
  }
  if (::flock(wfd, LOCK_EX) != 0) {
    int err = errno;
    ::close(wfd);
    ::unlink(pending.c_str());
    return ErrnoError("lock", pending, err);
  }
  ::fchmod(wfd, kFileMode);
  // The name carries all that other waiters need for ordering. For example,
  // wait.software.2.1700.41 is priority 2, arrival 1700, process 41.
  const std::string own_name = fmt::format("wait.{}.{}.{}.{}", cls, prio, seq, ::getpid());
  const std::string wpath = JoinPath(l.dir, own_name);
  if (::rename(pending.c_str(), wpath.c_str()) != 0) {
    int err = errno;
    ::close(wfd);
    ::unlink(pending.c_str());
    return ErrnoError("rename", pending, err);
  }
  // Runs on every way out below, success included. The name goes before the descriptor is closed,
  // so the file is never visible without its lock.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      ::unlink(path.c_str());
      ::close(fd);
    }
  } cleanup{wpath, wfd};

  // A live waiter of the same class that comes before this one; dead ones are cleaned away.
  auto outranked = [&]() -> bool {
    DIR* d = ::opendir(l.dir.c_str());
    if (d == nullptr) return false;
    const std::string prefix = "wait." + cls + ".";
    bool result = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || name == own_name) continue;
      std::string_view rest = name.substr(prefix.size());
      size_t dot1 = rest.find('.');
      if (dot1 == std::string_view::npos) continue;
      size_t dot2 = rest.find('.', dot1 + 1);
      auto p = ParseInt(rest.substr(0, dot1));
      auto s = ParseInt(rest.substr(
          dot1 + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot1 - 1));
      if (!p || !s) continue;
      // Higher priority goes first, then the smaller arrival. For a waiter of priority 1 and
      // arrival 200, the names 2.300 and 1.100 come before it, while 1.250 does not.
      bool before = *p > prio || (*p == prio && *s < seq);
      if (!before) continue;
      std::string path = JoinPath(l.dir, name);
      int fd = OpenExisting(l.dir, path);
      if (fd < 0) continue;
      // A locked file means its waiter is alive, and one such waiter settles the answer. Otherwise
      // this process now holds the lock itself, and the leftover file is deleted under it.
      if (!TryLock(fd)) {
        ::close(fd);
        result = true;
        break;
      }
      ::unlink(path.c_str());
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    ::closedir(d);
    return result;
  };

  // Takes the first free slot in number order; false means that all are locked. A mark still lying
  // beside the slot was meant for an earlier holder and is removed before the watcher starts, or
  // the new holder would be preempted at once.
  auto take = [&]() -> base::Result<bool> {
    const int64_t cap = l.Capacity(cls);
    for (int64_t n = 0; n < cap; ++n) {
      std::string name = SlotName(cls, n);
      std::string path = JoinPath(l.dir, name);
      auto fd = OpenShared(l.dir, path);
      if (!fd) return fd.error();
      if (!TryLock(*fd)) {
        ::close(*fd);
        continue;
      }
      ::unlink((path + ".preempt").c_str());
      Holder h{name, ::getpid(), prio, req_.owner, base::FormatRFC3339(base::Clock::now())};
      nlohmann::ordered_json j = h;
      std::string body = j.dump();
      // Emptying the file first keeps the tail of a longer earlier text from spoiling the JSON.
      // Failure to write is tolerated, because the lock is what holds the slot.
      if (::ftruncate(*fd, 0) == 0) {
        (void)!::pwrite(*fd, body.data(), body.size(), 0);
      }
      auto held = std::make_unique<Held>();
      held->path = path;
      held->fd = *fd;
      // The watcher keeps the object's address, which stays the same when ownership moves into
      // held_.
      Held* raw = held.get();
      raw->watcher = std::thread([raw] { raw->Watch(); });
      std::lock_guard lock(mu_);
      held_ = std::move(held);
      return true;
    }
    return false;
  };

  std::string own_mark;
  for (;;) {
    if (!outranked()) {
      auto took = take();
      if (!took) return took.error();
      if (*took) return base::Ok();
      // While its mark exists the waiter adds no other, so it asks one holder at a time to leave.
      // A mark that has vanished without this waiter getting a slot means the request was used up,
      // and a victim is chosen afresh.
      if (!own_mark.empty() && !MarkExists(own_mark)) own_mark.clear();
      if (own_mark.empty()) own_mark = MarkVictim(l, cls, prio);
    }
    if (!ctx.Sleep(kPollInterval)) {
      // A waiter that gives up withdraws its request, so a holder that has not noticed the mark
      // yet keeps its slot.
      if (!own_mark.empty()) ::unlink(own_mark.c_str());
      return *ctx.Err();
    }
  }
}

ffexec::SupervisorHook Lease::Supervise(std::function<void(bool)> on_pause) {
  // The thread uses both this lease and cmd by reference, so both must outlive the call to the
  // returned stop function.
  return [this, on_pause = std::move(on_pause)](ffexec::Cmd& cmd) -> ffexec::StopFunc {
    if (!Active()) return [] {};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto task = std::make_shared<std::thread>([this, &cmd, ctx, on_pause] {
      for (;;) {
        if (!Preempted()->Wait(ctx)) return;
        // The group is stopped before the slot is released, so it does not go on encoding beside
        // the slot's next holder.
        if (!ffexec::Signal(cmd, SIGSTOP)) return;
        if (on_pause) on_pause(true);
        Release();
        // The group is resumed before the result is looked at, so a wait ended by cancellation
        // does not leave it stopped for good.
        auto st = Wait(ctx);
        (void)ffexec::Signal(cmd, SIGCONT);
        if (!st) return;
        if (on_pause) on_pause(false);
      }
    });
    // A std::function must be copyable, which a thread and a once_flag are not, so the copies
    // share them. However often stop is called, the thread is cancelled and joined once; the
    // cancel wakes it both from the event and from polling for a slot.
    auto once = std::make_shared<std::once_flag>();
    return [once, task, cancel] {
      std::call_once(*once, [&] {
        cancel();
        if (task->joinable()) task->join();
      });
    };
  };
}

}  // namespace salverin::media::slots
