#include "kavrin/localworker/worker/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "kavrin/localworker/worker/server.h"
#include "salverin/media/ac4/convert/convert.h"

namespace kavrin::worker {

namespace http = base::http;
namespace ac4 = ::salverin::media::ac4;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxRequest = 65536;
constexpr size_t kChunk = 1 << 20;
// A capture that ends this close to the end time has recorded everything it was asked for.
constexpr base::Duration kEndSlack = 1s;

base::Error ErrnoError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// The stream address with its "duration" query parameter set, other parameters kept.
std::string WithDuration(const std::string& address, int64_t seconds) {
  auto u = http::ParseURL(address);
  if (!u) return address;
  auto q = u->Query();
  q.Set("duration", std::to_string(seconds));
  u->raw_query = q.Encode();
  return u->String();
}

}  // namespace

namespace {

// The tuner's answer as the converter's input.
class ReaderSource : public ac4::Source {
 public:
  ReaderSource(const base::Context& capture, http::Reader& in, const std::function<void()>& on_read)
      : capture_(capture), in_(in), on_read_(on_read) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    auto got = in_.Read(std::span<char>(reinterpret_cast<char*>(buf), n));
    if (!got) {
      // The capture's end (its deadline, a stall, a stop) ends the input, so that the converter
      // writes out what it holds rather than losing it.
      if (base::Is(got.error(), http::ErrEOF) || capture_.Done()) return size_t{0};
      return std::unexpected(got.error());
    }
    if (on_read_) on_read_();
    return *got;
  }

 private:
  const base::Context& capture_;
  http::Reader& in_;
  const std::function<void()>& on_read_;
};

}  // namespace

base::Status ConvertAC4(const base::Context& ctx, const base::Context& run, base::Time until,
                        http::Reader& in, const std::function<base::Status(std::string_view)>& out,
                        const std::function<void()>& on_read, const std::string& ffmpeg) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  // ffmpeg's output goes to the recording as it comes; after a write error the rest is read and
  // dropped, so that ffmpeg never blocks on a full pipe.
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
  ReaderSource src(ctx, in, on_read);
  // The conversion itself outlives the capture by a little, to write out its last frames.
  auto [convert_ctx, cancel] = base::WithDeadline(run, until + std::chrono::seconds(30));
  ac4::convert::Outcome outcome = ac4::convert::Run(convert_ctx, src, p[1], {.ffmpeg = ffmpeg});
  cancel();
  ::close(p[1]);
  drain.join();
  if (!outcome.status) return outcome.status;
  return copied;
}

struct Recorder::Item {
  wire::RecordRequest req;
  std::atomic<int64_t> until{0};  // nanoseconds since the Unix epoch
  std::string full;
  base::Time started{};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> shutdown{false};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Context done = base::Context::Background();  // ends when the task has ended
  base::CancelFunc close_done;

  std::mutex mu;  // guards what follows
  std::string state;
  std::string err;
  base::Time finished{};

  base::Time Until() const { return base::Time(base::Duration(until.load())); }
  std::string Partial() const { return full + ".partial"; }
  void Set(std::string_view s, std::string e) {
    std::lock_guard lock(mu);
    state = std::string(s);
    err = std::move(e);
    finished =
        s == wire::kRecordRecording || s == wire::kRecordWaiting ? base::Time{} : base::Now();
  }
  bool Active() {
    std::lock_guard lock(mu);
    return state == wire::kRecordRecording || state == wire::kRecordWaiting;
  }
  std::string LastError() {
    std::lock_guard lock(mu);
    return err;
  }
  wire::RecordStatus Status() {
    std::lock_guard lock(mu);
    return {.id = req.id,
            .state = state,
            .error = err,
            .bytes = bytes.load(),
            .started = started,
            .path = req.path};
  }
};

Recorder::Recorder(RecorderDeps deps)
    : deps_(std::move(deps)),
      http_(std::make_shared<http::Client>()),
      watches_(WatchOptions{.ffmpeg = deps_.ffmpeg,
                            .dir = deps_.work_dir.empty()
                                       ? std::string()
                                       : base::path::Join({deps_.work_dir, "recording-watch"}),
                            .idle = deps_.timers.watch_idle,
                            .start = deps_.timers.watch_start}) {}

Recorder::~Recorder() {
  StopAll();
  tasks_.Wait();
}

base::Result<wire::RecordStatus> Recorder::Start(const wire::RecordRequest& req) {
  if (req.id.empty() || req.channel.empty()) return std::unexpected(ErrRecordingRequired.ToError());
  auto full = deps_.resolve(req.path);
  if (!full) return std::unexpected(full.error());
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(req.id); it != items_.end() && it->second->Active()) {
      it->second->until.store(req.until.time_since_epoch().count());
      return it->second->Status();
    }
    auto dir = base::path::Dir(*full);
    if (auto st = base::fs::MkdirAll(dir, 0777); !st) return std::unexpected(st.error());
    item = std::make_shared<Item>();
    item->req = req;
    item->full = *full;
    item->started = base::Now();
    item->until.store(req.until.time_since_epoch().count());
    item->state = std::string(wire::kRecordWaiting);
    struct stat sb {};
    if (::stat(item->Partial().c_str(), &sb) == 0) item->bytes.store(sb.st_size);
    std::tie(item->ctx, item->cancel) = base::WithCancel(base::Context::Background());
    std::tie(item->done, item->close_done) = base::WithCancel(base::Context::Background());
    items_[req.id] = item;
  }
  auto status = item->Status();
  tasks_.Go([this, item] { Run(item); });
  return status;
}

void Recorder::Run(std::shared_ptr<Item> item) {
  for (;;) {
    base::Duration left = item->Until() - base::Now();
    if (left <= base::Duration::zero() || item->ctx.Done()) break;
    base::Status st = Capture(*item, left);
    if (!st) item->Set(wire::kRecordWaiting, st.error().Message());
    if (item->ctx.Done() || item->Until() - base::Now() <= kEndSlack) break;
    if (st) item->Set(wire::kRecordWaiting, "tuner stream ended early");
    base::log::Warn(
        "recording interrupted",
        {{"id", item->req.id}, {"channel", item->req.channel}, {"err", item->LastError()}});
    item->ctx.Sleep(deps_.timers.retry);
  }
  Finish(*item);
  item->close_done();
}

base::Status Recorder::Capture(Item& item, base::Duration left) {
  auto channel = deps_.channel(item.ctx, item.req.channel, item.req.tuners);
  if (!channel) return std::unexpected(channel.error());
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
  std::string address = WithDuration(channel->stream_url, seconds);
  base::Time deadline = item.Until();
  auto [ctx, cancel] = base::WithDeadline(item.ctx, deadline);
  struct Cancel {
    base::CancelFunc& c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  auto url = http::ParseURL(address);
  if (!url) return std::unexpected(url.error());
  http::Request req;
  req.method = "GET";
  req.url = *url;
  auto resp = http_->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 503) return std::unexpected(base::Errorf("all tuners are busy"));
  if (resp->status != 200) {
    return std::unexpected(base::Errorf("tuner: {} {}", resp->status, resp->status_text));
  }
  int fd = ::open(item.Partial().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open", item.Partial()));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  item.Set(wire::kRecordRecording, "");
  bool ac4 = base::text::EqualFoldASCII(channel->audio_codec, "AC4");
  base::log::Info("recording", {{"id", item.req.id},
                                {"channel", item.req.channel},
                                {"until", base::FormatRFC3339(deadline)},
                                {"ac4", ac4}});

  // The watchdog: a stream that delivers nothing for the stall time ends the capture.
  std::atomic<int64_t> last_read{base::Now().time_since_epoch().count()};
  auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
  std::thread watchdog([&, watch_ctx = watch_ctx, cancel = cancel] {
    base::Duration tick = std::min<base::Duration>(deps_.timers.stall / 4, 1s);
    while (watch_ctx.Sleep(tick)) {
      base::Time last{base::Duration(last_read.load())};
      if (base::Now() - last > deps_.timers.stall) {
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

  auto ended_in_time = [&] { return ctx.Done() && item.Until() - base::Now() <= kEndSlack; };
  auto write = [&](std::string_view data) -> base::Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError("write", item.Partial()));
      }
      data.remove_prefix(static_cast<size_t>(n));
      item.bytes.fetch_add(n);
    }
    return base::Ok();
  };
  if (ac4) {
    base::Status st = ConvertAC4(
        ctx, item.ctx, deadline, *resp->body, write,
        [&] { last_read.store(base::Now().time_since_epoch().count()); }, deps_.ffmpeg);
    if (!st && ended_in_time()) return base::Ok();
    return st;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    last_read.store(base::Now().time_since_epoch().count());
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF)) return base::Ok();
      if (ended_in_time()) return base::Ok();
      if (ctx.Done() && !item.ctx.Done()) {
        return std::unexpected(base::Errorf("tuner stream stalled: {}", n.error().Message()));
      }
      return std::unexpected(n.error());
    }
    if (auto st = write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

void Recorder::Finish(Item& item) {
  if (item.shutdown.load()) {
    item.Set(wire::kRecordFailed, "worker shut down");
    return;
  }
  if (item.bytes.load() > 0) {
    if (::rename(item.Partial().c_str(), item.full.c_str()) != 0 && errno != ENOENT) {
      item.Set(wire::kRecordFailed, ErrnoError("rename", item.Partial()).Message());
      return;
    }
    item.Set(wire::kRecordDone, "");
    base::log::Info("recording finished", {{"id", item.req.id},
                                           {"channel", item.req.channel},
                                           {"path", item.req.path},
                                           {"bytes", item.bytes.load()}});
    return;
  }
  ::unlink(item.Partial().c_str());
  std::string last = item.LastError();
  item.Set(wire::kRecordFailed, last.empty() ? "nothing was recorded" : last);
}

base::Result<wire::RecordStatus> Recorder::Stop(std::string_view id) {
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::unexpected(ErrNoRecording.ToError());
    item = it->second;
  }
  item->cancel();
  item->done.Wait();
  return item->Status();
}

std::vector<wire::RecordStatus> Recorder::List() {
  std::lock_guard lock(mu_);
  std::vector<wire::RecordStatus> out;
  base::Time now = base::Now();
  for (auto it = items_.begin(); it != items_.end();) {
    base::Time finished;
    {
      std::lock_guard item_lock(it->second->mu);
      finished = it->second->finished;
    }
    if (finished != base::Time{} && now - finished > deps_.timers.keep) {
      it = items_.erase(it);
      continue;
    }
    out.push_back(it->second->Status());
    ++it;
  }
  return out;
}

void Recorder::StopAll() {
  std::vector<std::shared_ptr<Item>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, item] : items_) all.push_back(item);
  }
  for (auto& item : all) {
    item->shutdown.store(true);
    item->cancel();
    item->done.Wait();
  }
}

void Recorder::AddRoutes(http::Router& router) {
  auto bind = [this](void (Recorder::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  router.Post("/tv/recordings", bind(&Recorder::HandleStart));
  router.Get("/tv/recordings", bind(&Recorder::HandleList));
  router.Handle("DELETE", "/tv/recordings/{id}", bind(&Recorder::HandleStop));
  router.Get("/tv/recordings/{id}/watch/{name}", bind(&Recorder::HandleWatch));
}

void Recorder::ReapWatches() { watches_.Reap(); }

void Recorder::HandleWatch(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  auto file = watches_.Get(r.Ctx(), id, r.PathValue("name"), [&]() -> base::Result<WatchSource> {
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return std::unexpected(ErrNoRecording.ToError());
      item = it->second;
    }
    bool growing = item->Active() && base::fs::Exists(item->Partial());
    return WatchSource{.path = growing ? item->Partial() : item->full, .growing = growing};
  });
  if (!file) {
    const base::Error& err = file.error();
    int status = base::Is(err, ErrNoRecording) || base::Is(err, ErrNoWatchFile) ? 404
                 : base::Is(err, ErrNotReadyToWatch)                            ? 504
                                                                                : 409;
    return WriteError(w, status, err);
  }
  w.Headers().Set("Content-Type", file->content_type);
  if (file->content_type.ends_with("mpegurl")) {
    w.Headers().Set("Cache-Control", "no-cache");
  } else {
    w.Headers().Set("Content-Length", std::to_string(file->body.size()));
  }
  w.WriteHeader(200);
  (void)w.Write(file->body);
}

void Recorder::HandleStart(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, kMaxRequest);
  if (!body) return WriteError(w, 400, body.error());
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return WriteError(w, 400, "recording request: the body is not JSON");
  auto req = wire::DecodeRecordRequest(j);
  if (!req) return WriteError(w, 400, req.error());
  auto status = Start(*req);
  if (!status) return WriteError(w, 400, status.error());
  WriteJSON(w, 200, ordered_json(*status));
}

void Recorder::HandleList(http::ResponseWriter& w, http::Request&) {
  ordered_json list = ordered_json::array();
  for (const auto& s : List()) list.push_back(s);
  WriteJSON(w, 200, ordered_json{{"recordings", list}});
}

void Recorder::HandleStop(http::ResponseWriter& w, http::Request& r) {
  auto status = Stop(r.PathValue("id"));
  if (!status) return WriteError(w, 404, status.error());
  WriteJSON(w, 200, ordered_json(*status));
}

}  // namespace kavrin::worker
