// The probe children: the loop a child runs, and the pool that starts, feeds and replaces them.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "media/probe/probe.h"
#include "media/probechild/probechild.h"

namespace salverin::media::probechild {

namespace {

// Requests and answers are "<word> <length>\n" and length bytes; neither part may be larger.
constexpr size_t kMaxPayload = 64 << 20;

// Loops because one call may take just part of the data. On a socket MSG_NOSIGNAL turns a peer
// that is gone into an error return, where a plain write would raise SIGPIPE and could end the
// whole process.
bool WriteAll(int fd, std::string_view data, bool socket) {
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from fd into buf until it holds `want` bytes; false at the end of the stream or on an
// error. `wait` is called before every read and tells whether to go on.
template <typename Wait>
bool Fill(int fd, std::string& buf, size_t want, Wait wait) {
  char chunk[65536];
  // A read may bring more than `want`; the surplus stays in buf for the next frame. After EINTR or
  // EAGAIN the loop passes through `wait` again, so a deadline still holds.
  while (buf.size() < want) {
    if (!wait()) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One framed message from fd: its word and payload. `buf` keeps what was read past it.
template <typename Wait>
bool ReadFrame(int fd, std::string& buf, std::string* word, std::string* payload, Wait wait) {
  size_t nl;
  while ((nl = buf.find('\n')) == std::string::npos) {
    // A header is a word and a length, so this many bytes without a newline cannot be one, and buf
    // does not grow without end on a stray stream.
    if (buf.size() > 64) return false;
    // Asking for one byte more than is held means "whatever the next read brings", after which the
    // newline is searched for again.
    if (!Fill(fd, buf, buf.size() + 1, wait)) return false;
  }
  const std::string head = buf.substr(0, nl);
  const size_t space = head.find(' ');
  if (space == std::string::npos) return false;
  *word = head.substr(0, space);
  size_t length = 0;
  // stoul throws both on text without digits and on a number out of range; either counts as a
  // broken frame.
  try {
    length = std::stoul(head.substr(space + 1));
  } catch (const std::exception&) {
    return false;
  }
  if (length > kMaxPayload) return false;
  // For "1 5\nhello" nl is 3 and length 5, so 9 bytes are needed: the header, its newline and the
  // payload.
  if (!Fill(fd, buf, nl + 1 + length, wait)) return false;
  *payload = buf.substr(nl + 1, length);
  buf.erase(0, nl + 1 + length);
  return true;
}

// The length counts bytes of the payload alone: word "0" with payload "{}" becomes "0 2\n{}".
std::string Frame(std::string_view word, std::string_view payload) {
  return fmt::format("{} {}\n", word, payload.size()) + std::string(payload);
}

}  // namespace

// Answers requests one at a time until the input ends or a frame is broken, which returns 0; an
// answer that cannot be written returns 1. In a request the word "1" asks for chapters; in an
// answer "0" marks JSON and "1" an error message. A file that cannot be described is thus an
// ordinary answer, and the loop goes on.
int ChildMain(int in_fd, int out_fd) {
  std::string buf, word, arg;
  auto always = [] { return true; };
  while (ReadFrame(in_fd, buf, &word, &arg, always)) {
    auto json = Describe(arg, word == "1");
    std::string answer = json ? Frame("0", *json) : Frame("1", json.error().Message());
    if (!WriteAll(out_fd, answer, false)) return 1;
  }
  return 0;
}

// One running child and its end of the socket pair.
class Pool::Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const Options& opts) {
    int sv[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // child's end would hide its death from the parent.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Errorf("probe child: socketpair: {}", std::strerror(errno));
    }
    // The background context is used since the child outlives the request that happens to start
    // it. One socket end serves as both its stdin and its stdout.
    auto p =
        base::Process::Start(base::Context::Background(), base::Command{.program = opts.program,
                                                                        .args = opts.args,
                                                                        .env_add = opts.env_add,
                                                                        .stderr_tail_bytes = 4096,
                                                                        .stdin_fd = sv[1],
                                                                        .stdout_fd = sv[1]});
    ::close(sv[1]);
    // The parent's copy of the child's end is closed by now in either case, so once the child
    // exits, reads on sv[0] report the end of the stream.
    if (!p) {
      ::close(sv[0]);
      return base::Wrap(p.error(), "start probe child");
    }
    auto c = std::unique_ptr<Child>(new Child());
    c->fd_ = sv[0];
    c->proc_ = std::move(*p);
    return c;
  }
  ~Child() { Stop(); }

  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }
  // True until Stop or Ended drops proc_; the process itself is not looked at.
  bool Alive() const { return proc_ != nullptr; }

  // Kills and reaps the child.
  void Stop() {
    // Both members are cleared, so a second call, such as the destructor's after Ended, does
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();
      proc_.reset();
    }
  }

  // An error return has two kinds: the file could not be described and the child remains usable,
  // or the child is gone. The caller tells them apart with Alive().
  base::Result<std::string> Ask(const base::Context& ctx, const std::string& arg, bool chapters,
                                std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool timed_out = false;
    // Polls in slices of at most 100 ms so that a cancelled ctx is noticed long before the
    // deadline. A hang-up also makes poll return above 0, and the read that follows then sees the
    // end of the stream.
    auto wait = [&] {
      while (true) {
        if (ctx.Done()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          timed_out = true;
          return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
      }
    };
    if (!WriteAll(fd_, Frame(chapters ? "1" : "0", arg), true)) {
      return Ended(arg);
    }
    std::string word, payload;
    if (!ReadFrame(fd_, buf_, &word, &payload, wait)) {
      // A cancelled or late child may still be writing its answer. It is stopped rather than
      // reused, or the next request would read that stale answer as its own.
      if (ctx.Done()) {
        Stop();
        return *ctx.Err();
      }
      if (timed_out) {
        Stop();
        return base::Errorf("probe of {} took longer than {} s", arg,
                            std::chrono::duration<double>(deadline).count());
      }
      return Ended(arg);
    }
    if (word == "0") return payload;
    return base::Error(payload);
  }

 private:
  Child() = default;

  // The child died on the file: how, and it is gone.
  base::Error Ended(const std::string& arg) {
    // Closing comes before waiting: a child still in its read loop then meets the end of its input
    // and can leave, where waiting first could block.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string how = "unexpectedly";
    if (proc_) {
      auto st = proc_->Wait();
      if (st) how = st->String();
      proc_.reset();
    }
    return base::Errorf("probe child ended on {}: {}", arg, how);
  }

  int fd_ = -1;
  std::unique_ptr<base::Process> proc_;
  std::string buf_;
};

Pool::Pool(Options opts) : opts_(std::move(opts)) {
  // With a limit below 1 and nothing idle, Take would wait forever.
  if (opts_.max_children < 1) opts_.max_children = 1;
}

// Probes in flight hold the pool (see InstallOwn), so only idle children are left here.
Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // The lock is released before the join, because Reap needs it to wake up and see closing_.
  reap_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(mu_);
  idle_.clear();
}

// count_ covers idle children, lent ones and slots whose child is still being started. A null
// return means such a slot is already reserved, and the caller must fill it or release it with
// Give(nullptr).
std::unique_ptr<Pool::Child> Pool::Take() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !idle_.empty() || count_ < opts_.max_children; });
  if (!idle_.empty()) {
    // Taking the child given back last leaves the longest idle ones at the front, where Reap finds
    // them.
    auto c = std::move(idle_.back().child);
    idle_.pop_back();
    return c;
  }
  ++count_;
  return nullptr;  // the caller starts one
}

void Pool::Give(std::unique_ptr<Child> c) {
  {
    std::lock_guard lock(mu_);
    // Null stands for a child that could not be started: just its slot is released.
    if (c && c->Alive()) {
      idle_.push_back({std::move(c), std::chrono::steady_clock::now()});
      if (count_ > 1 && !reaping_ && !closing_) {
        // A reaper that stopped returns without the lock once it cleared reaping_.
        if (reaper_.joinable()) reaper_.join();
        reaping_ = true;
        reaper_ = std::thread([this] { Reap(); });
      }
    } else {
      if (c) all_.erase(std::remove(all_.begin(), all_.end(), c.get()), all_.end());
      --count_;
    }
  }
  freed_.notify_one();
}

void Pool::Reap() {
  std::unique_lock lock(mu_);
  // Stops at one child, so that one stays ready: of three left idle, two are ended in turn and the
  // thread finishes. Give starts it again when there is more than one.
  while (!closing_ && count_ > 1) {
    // The idle children in the order they were given back: the one idle longest first.
    if (idle_.empty()) {
      reap_.wait_for(lock, opts_.idle_stop);
      continue;
    }
    const auto due = idle_.front().since + opts_.idle_stop;
    // Checked afresh after each wait, since the front child may have been taken meanwhile.
    if (std::chrono::steady_clock::now() < due) {
      reap_.wait_until(lock, due);
      continue;
    }
    // Killed and reaped under the lock, which Children() reads it with; that takes moments.
    std::unique_ptr<Child> c = std::move(idle_.front().child);
    idle_.erase(idle_.begin());
    all_.erase(std::remove(all_.begin(), all_.end(), c.get()), all_.end());
    --count_;
    c.reset();
    freed_.notify_one();
  }
  reaping_ = false;
}

base::Result<std::string> Pool::Probe(const base::Context& ctx, const std::string& arg,
                                      bool chapters, bool* unstarted) {
  if (unstarted != nullptr) *unstarted = false;
  auto c = Take();
  if (!c) {
    auto started = Child::Start(opts_);
    if (!started) {
      // Releases the slot Take reserved; without this the pool would lose one place for each
      // failed start.
      Give(nullptr);
      if (unstarted != nullptr) *unstarted = true;
      return started.error();
    }
    c = std::move(*started);
    // Taken after the start, so other callers are not held up while a process is launched.
    std::lock_guard lock(mu_);
    all_.push_back(c.get());
  }
  auto deadline = opts_.deadline;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *d - std::chrono::system_clock::now());
    // The sooner limit wins: with 60 s configured and 5 s left in ctx, the child gets 5 s. A ctx
    // deadline already past gives 1 ms, not a negative time.
    deadline = std::max(std::chrono::milliseconds(1), std::min(deadline, left));
  }
  auto out = c->Ask(ctx, arg, chapters, deadline);
  if (!c->Alive()) {
    std::lock_guard lock(mu_);
    // The raw pointer leaves all_ before the child is destroyed, so Children() cannot meet a
    // dangling one.
    all_.erase(std::remove(all_.begin(), all_.end(), c.get()), all_.end());
    --count_;
    c.reset();
    freed_.notify_one();
    return out;
  }
  Give(std::move(c));
  return out;
}

std::vector<pid_t> Pool::Children() {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (Child* c : all_) out.push_back(c->Pid());
  return out;
}

base::Result<Options> OwnOptions() {
  // Checked up front, so an unusable /proc is reported here and not at the first probe.
  if (::access("/proc/self/exe", X_OK) != 0) {
    return base::Errorf("own executable: {}", std::strerror(errno));
  }
  Options o;
  o.program = "/proc/self/exe";
  o.args = {"probe-child"};
  return o;
}

// The source shares ownership of the pool, which lives as long as a copy of the source does. Only
// a failed start yields nullopt; an error about the file, a timeout or a child that died is
// returned as the answer.
probe::JSONSource SourceOf(std::shared_ptr<Pool> pool) {
  return [pool](const base::Context& ctx, const std::string& arg,
                bool chapters) -> std::optional<base::Result<std::string>> {
    bool unstarted = false;
    auto out = pool->Probe(ctx, arg, chapters, &unstarted);
    if (unstarted) {
      base::log::Warn("probe child did not start; running ffprobe",
                      {{"err", out.error().Message()}});
      return std::nullopt;
    }
    return out;
  };
}

base::Status InstallOwn() {
  auto opts = OwnOptions();
  if (!opts) return opts.error();
  // Starts no process yet; the first probe does that through Take.
  probe::SetJSONSource(SourceOf(std::make_shared<Pool>(std::move(*opts))));
  return base::Ok();
}

}  // namespace salverin::media::probechild
