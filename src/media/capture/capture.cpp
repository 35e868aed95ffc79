#include "media/capture/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "media/ac4/convert/convert.h"

namespace salverin::media::capture {
namespace {

namespace http = base::http;
namespace ac4 = salverin::media::ac4;
using namespace std::chrono_literals;

base::Error ErrnoError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

int64_t Nanos(base::Time t) { return t.time_since_epoch().count(); }

// The tuner's body behind the stall watchdog: each read notes when it began and clears the note
// when it returns, and the watchdog ends the capture when a read has waited longer than the
// stall time. Only the time spent waiting for the tuner counts, not the time the writer or the
// converter takes between reads.
class WatchedBody {
 public:
  explicit WatchedBody(http::Reader& in) : in_(in) {}
  base::Result<size_t> Read(std::span<char> buf) {
    reading_since_.store(Nanos(base::Now()));
    auto got = in_.Read(buf);
    reading_since_.store(0);
    return got;
  }
  // True when a read has been waiting longer than the limit.
  bool Stalled(base::Duration limit) const {
    int64_t since = reading_since_.load();
    return since != 0 && base::Now() - base::Time(base::Duration(since)) > limit;
  }

 private:
  http::Reader& in_;
  std::atomic<int64_t> reading_since_{0};
};

// The watched body as the converter's input: the capture's end (its deadline, a stall, a stop)
// ends the input, so that ffmpeg writes out what it holds instead of losing it.
class ConverterInput : public ac4::Source {
 public:
  ConverterInput(const base::Context& capture, WatchedBody& in) : capture_(capture), in_(in) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    auto got = in_.Read(std::span<char>(reinterpret_cast<char*>(buf), n));
    if (!got) {
      if (base::Is(got.error(), http::ErrEOF) || capture_.Done()) return size_t{0};
      return std::unexpected(got.error());
    }
    return *got;
  }

 private:
  const base::Context& capture_;
  WatchedBody& in_;
};

// Runs the converter from in into out. It runs under a context that is never cancelled: the
// capture's end ends its input, and ffmpeg then finishes the file normally instead of being
// killed. ffmpeg's output is copied as it comes; after a write error the rest is read and
// dropped, so that ffmpeg never blocks on a full pipe.
base::Status Convert(const base::Context& capture, WatchedBody& in,
                     const std::function<base::Status(std::string_view)>& out,
                     const Options& opts) {
  std::shared_ptr<void> held = opts.hold ? opts.hold() : nullptr;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  base::Status copied = base::Ok();
  std::thread drain([&] {
    std::vector<char> buf(kChunk);
    for (;;) {
      ssize_t n = ::read(p[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copied = std::unexpected(base::Errorf("read converter output: {}", std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      if (copied) copied = out(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(p[0]);
  });
  ConverterInput src(capture, in);
  ac4::convert::Outcome outcome =
      ac4::convert::Run(base::Context::Background(), src, p[1],
                        {.ffmpeg = opts.ffmpeg.empty() ? "ffmpeg" : opts.ffmpeg,
                         .codec = "eac3",
                         .format = "mpegts"});
  ::close(p[1]);
  drain.join();
  if (!outcome.status) return outcome.status;
  return copied;
}

}  // namespace

base::Result<std::string> WithDuration(const std::string& address, base::Duration left) {
  auto u = http::ParseURL(address);
  if (!u) return std::unexpected(u.error());
  auto q = u->Query();
  q.Set("duration",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1));
  u->raw_query = q.Encode();
  return u->String();
}

base::Status Capture(const base::Context& recording, const Target& target, const Options& opts) {
  auto url = http::ParseURL(target.url);
  if (!url) return std::unexpected(url.error());
  auto [ctx, cancel] = base::WithDeadline(recording, target.until());
  struct Cancel {
    base::CancelFunc& c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  http::Request req;
  req.method = "GET";
  req.url = *url;
  http::Client client;
  auto resp = client.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 503) return std::unexpected(base::Error(opts.busy));
  if (resp->status != 200) {
    return std::unexpected(base::Errorf("tuner: {} {}", resp->status, resp->status_text));
  }

  int fd = ::open(target.partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open", target.partial));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  if (opts.opened) opts.opened();

  WatchedBody body(*resp->body);
  auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
  std::thread watchdog([&, watch_ctx = watch_ctx, cancel = cancel] {
    base::Duration tick = std::min<base::Duration>(opts.stall / 4, 1s);
    while (watch_ctx.Sleep(tick)) {
      if (body.Stalled(opts.stall)) {
        cancel();
        return;
      }
    }
  });
  struct Join {
    base::CancelFunc& stop;
    std::thread& t;
    ~Join() {
      stop();
      t.join();
    }
  } join{stop_watch, watchdog};

  // Cut off by the end time (the end may have moved since the capture began).
  auto ended_in_time = [&] { return ctx.Done() && target.until() - base::Now() <= kEndSlack; };
  auto write = [&](std::string_view data) -> base::Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError("write", target.partial));
      }
      data.remove_prefix(static_cast<size_t>(n));
      if (target.bytes) target.bytes->fetch_add(n);
      if (target.last_write) target.last_write->store(Nanos(base::Now()));
    }
    return base::Ok();
  };
  // Through the recording's clock when it keeps one: this piece follows the ones before.
  if (target.timeline) target.timeline->Begin();
  auto append = [&](std::string_view data) -> base::Status {
    return target.timeline ? target.timeline->Feed(data, write) : write(data);
  };
  auto done = [&](base::Status st) -> base::Status {
    if (!target.timeline) return st;
    base::Status rest = target.timeline->End(write);
    return !st ? st : rest;
  };
  if (target.ac4) {
    base::Status st = done(Convert(ctx, body, append, opts));
    if (!st && ended_in_time()) return base::Ok();
    return st;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF) || ended_in_time()) return done(base::Ok());
      if (ctx.Done() && !recording.Done()) {
        return done(std::unexpected(base::Errorf("tuner stream stalled: {}", n.error().Message())));
      }
      return done(std::unexpected(n.error()));
    }
    if (auto st = append(std::string_view(buf.data(), *n)); !st) return done(st);
    if (opts.tee) opts.tee(std::string_view(buf.data(), *n));
  }
}

}  // namespace salverin::media::capture
