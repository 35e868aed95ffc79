// Extraction and recognition through the media workers: an embedded text track is streamed back
// by a worker as SRT; a picture track is first copied out by a worker as a small Matroska file
// (the saved original, kept in the cache) and then read by a worker that has tesseract, which
// streams SRT back while it reads. Every answer goes to a temporary file in the track's cache
// folder and is moved into place only when it is complete.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/media/language.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/subtitles/save.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::subtitles {

namespace http = base::http;
using WorkerPtr = std::shared_ptr<const tunnel::Worker>;

namespace {

using namespace std::chrono_literals;

// 45 minutes for one whole ExtractTrack run, which for a picture track covers both saving the
// original and reading it.
constexpr auto kExtractLimit = std::chrono::seconds(2700);
// 256 MiB, the most a saved picture track may take in the cache.
constexpr int64_t kOriginalLimit = 256LL << 20;
// Only this much of a worker's error answer is read, so a long one cannot fill memory or the log.
constexpr int64_t kErrorBody = 4096;
constexpr size_t kCopyChunk = 64 << 10;
// A cue's start with its arrow, such as "00:00:01,000 -->", is 16 bytes long, so 32 kept bytes are
// enough to complete one that was split between two chunks.
constexpr size_t kTail = 32;

std::string InflightKey(std::string_view file_id, int64_t index) {
  return TrackKey(file_id, index);
}

// Puts a progress writer in front of the destination, given the worker's name.
using Wrapper = std::function<WriteFunc(WriteFunc dest, const std::string& worker)>;

// Counts the bytes written and reports them.
WriteFunc ByteWriter(WriteFunc dest, std::string stage, std::string worker, ProgressFunc report) {
  // The count is shared because a WriteFunc may be copied, and the copies must add to one total. A
  // failed write adds nothing but is still reported, with the old total.
  auto bytes = std::make_shared<int64_t>(0);
  return [=](std::string_view p) {
    base::Status st = dest(p);
    if (st) *bytes += static_cast<int64_t>(p.size());
    report(Progress{.stage = stage, .worker = worker, .bytes = *bytes});
    return st;
  };
}

// One worker request and where its answer goes.
struct DownloadRequest {
  std::string method;
  std::string target;  // route path and query
  std::unique_ptr<http::Reader> body;
  // -1 stands for a length that is not known.
  int64_t body_size = -1;
  std::string expected_type;
  std::string destination;
  // Save refuses any data beyond this, so the default of 0 rejects every non-empty answer and a
  // caller has to set a limit.
  int64_t limit = 0;
  // The trailer that must read "ok", and how its failure is told.
  std::string trailer;
  // Put before the worker's own words: "extracting" and the trailer text "disk full" give
  // "extracting: disk full".
  std::string failure;
  Wrapper wrapper;
};

// The worker's answer to one request, saved to the destination.
base::Result<int64_t> Download(const base::Context& ctx, const tunnel::Worker& worker,
                               DownloadRequest req) {
  auto url = http::ParseURL(std::string(tunnel::kWorkerURL) + req.target);
  if (!url) return url.error();
  http::Request hr;
  hr.method = req.method;
  hr.url = std::move(*url);
  // The body is moved out, so a DownloadRequest serves for one request only.
  hr.body = std::move(req.body);
  hr.content_length = req.body_size;
  auto resp = worker.Client()->Do(ctx, hr);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    std::string head(kErrorBody, '\0');
    size_t got = 0;
    // Read may return less than asked for, so the loop runs until the buffer is full or Read
    // reports the end or an error. Whatever arrived by then is used for the message.
    while (got < head.size()) {
      auto n = resp->body->Read(std::span<char>(head.data() + got, head.size() - got));
      if (!n) break;
      got += *n;
    }
    head.resize(got);
    return base::Errorf("worker: {}", WorkerMessage(head));
  }
  // Checked before Save, so an answer of another kind never reaches the cache folder. Comparing
  // only the start lets parameters such as "; charset=utf-8" follow the type.
  if (!resp->header.Get("Content-Type").starts_with(req.expected_type)) {
    return base::Errorf("worker {} is too old for this subtitle, upgrade it", worker.name);
  }
  std::shared_ptr<http::Header> trailer = resp->trailer;
  // HTTP trailers arrive after the body, so this check has a meaning only once the body was read
  // to its end, which is when Save calls it. The status 200 was sent before the work was done and
  // cannot tell whether it succeeded.
  Check check = [trailer, name = req.trailer, failure = req.failure]() -> base::Status {
    std::string result = trailer->Get(name);
    if (result == "ok") return base::Ok();
    if (result.empty()) result = "the worker stopped before finishing";
    return base::Errorf("{}: {}", failure, result);
  };
  std::function<WriteFunc(WriteFunc)> wrap;
  if (req.wrapper) {
    // Capturing by reference is enough here, as Save calls wrap before it returns and req and
    // worker outlive that call.
    wrap = [&](WriteFunc dest) { return req.wrapper(std::move(dest), worker.name); };
  }
  return Save(req.destination, *resp->body, req.limit, wrap, check);
}

// An open file as a request body; closed with the object.
class FileBody : public http::Reader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  // Copying is ruled out because two objects would close the same descriptor.
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Errorf("read saved original: {}", std::strerror(errno));
    // read marks the end of the file with 0, while http::Reader marks it with ErrEOF. An empty buf
    // would also give 0, so callers must pass room for at least one byte.
    if (n == 0) return http::ErrEOF.ToError();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// The hub as the background-work gate's registry.
class GateHub : public headroom::Hub {
 public:
  explicit GateHub(tunnel::Hub& hub) : hub_(hub) {}
  base::Result<headroom::WorkerPtr> Wait(const base::Context& ctx) override {
    return hub_.Wait(ctx);
  }

 private:
  tunnel::Hub& hub_;
};

// index is compared with the stream's own index, not its place in the list. The result points into
// file.probe and is valid only as long as file is; null means no probe or no such subtitle stream.
const media::Stream* SubtitleStream(const store::MediaFile& file, int64_t index) {
  if (!file.probe) return nullptr;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind == "subtitle" && s.index == index) return &s;
  }
  return nullptr;
}

}  // namespace

// File "ab" and stream 3 give "ab:3".
std::string TrackKey(std::string_view file_id, int64_t index) {
  return fmt::format("{}:{}", file_id, index);
}

// Passes the data on and reads the progress out of it: the start time of the latest cue tells how
// far into the video the worker has come. The state is shared so that copies of the returned
// function go on from one position.
WriteFunc CueWriter(WriteFunc dest, std::string stage, std::string worker, ProgressFunc report) {
  struct State {
    int64_t bytes = 0;
    double last = 0;
    std::string tail;
  };
  auto state = std::make_shared<State>();
  return [=](std::string_view p) {
    // The arrow is part of the pattern so that only start times match; an end time has no arrow
    // after it.
    static const RE2 kTiming(R"((\d{2}):(\d{2}):(\d{2})[,.](\d{3}) -->)");
    base::Status st = dest(p);
    if (st) {
      state->bytes += static_cast<int64_t>(p.size());
      state->tail.append(p);
      re2::StringPiece in(state->tail);
      int h = 0, m = 0, s = 0, ms = 0;
      bool found = false;
      while (RE2::FindAndConsume(&in, kTiming, &h, &m, &s, &ms)) found = true;
      // "01:02:03,500 -->" gives 3600 + 120 + 3 + 0.5 = 3723.5 seconds. The last match in the
      // chunk wins, and a chunk without one leaves the position as it was.
      if (found) state->last = h * 3600 + m * 60 + s + ms / 1000.0;
      // A cue still in the kept tail is matched again with the next chunk, which does no harm, as
      // it sets the same time or is followed by a later one.
      if (state->tail.size() > kTail) state->tail.erase(0, state->tail.size() - kTail);
    }
    report(Progress{.stage = stage, .worker = worker, .bytes = state->bytes, .at_s = state->last});
    return st;
  };
}

// Copies r into a temporary file and renames it to dest only after the data, the close, the check
// and the size have all passed. On any error the temporary file is removed and an earlier dest is
// left untouched. Returns the number of bytes written.
base::Result<int64_t> Save(const std::string& dest, http::Reader& r, int64_t limit,
                           const std::function<WriteFunc(WriteFunc)>& wrap, const Check& check) {
  std::string dir = base::path::Dir(dest);
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st.error();
  std::string ext = base::path::Ext(dest);
  std::string tmp = base::path::Join({dir, ".sXXXXXX" + ext});
  // mkstemps needs the suffix length because the extension follows the six X characters it
  // replaces.
  int fd = ::mkstemps(tmp.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::Errorf("create temporary file in {}: {}", dir, std::strerror(errno));
  // tmp is captured by reference, so this function and any wrapper around it must not be used
  // after Save returns.
  WriteFunc file = [fd, &tmp](std::string_view p) -> base::Status {
    for (size_t off = 0; off < p.size();) {
      ssize_t n = ::write(fd, p.data() + off, p.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("write {}: {}", tmp, std::strerror(errno));
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  };
  WriteFunc sink = wrap ? wrap(file) : file;
  int64_t written = 0;
  std::optional<base::Error> err;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!base::Is(n.error(), http::ErrEOF)) err = n.error();
      break;
    }
    // Tested before writing, so the file never grows past the limit; an answer of exactly limit
    // bytes is still accepted.
    if (written + static_cast<int64_t>(*n) > limit) {
      err = base::Errorf("the subtitle is larger than {} bytes", limit);
      break;
    }
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) {
      err = st.error();
      break;
    }
    written += static_cast<int64_t>(*n);
  }
  // Closed before the rename, as close can report a write that failed late.
  if (::close(fd) != 0 && !err) err = base::Errorf("close {}: {}", tmp, std::strerror(errno));
  // The worker's own word on how its answer ended explains an empty one best, so it goes first.
  if (!err && check) {
    if (auto st = check(); !st) err = st.error();
  }
  if (!err && written == 0) err = base::Error("worker returned no subtitle data");
  if (!err && ::rename(tmp.c_str(), dest.c_str()) != 0) {
    err = base::Errorf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return *err;
  }
  return written;
}

Service::Service(std::string dir, Repos repos, WorkerCheck workers, settings::Service* settings)
    : dir_(std::move(dir)),
      repos_(std::move(repos)),
      workers_(std::move(workers)),
      settings_(settings),
      tasks_ctx_(base::Context::Background()) {
  // Extractions started by Ensure run under this context and not under the caller's, so they
  // outlast the request that asked for them and Close can still stop them.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tasks_ctx_ = ctx;
  cancel_tasks_ = cancel;
}

Service::~Service() { Close(); }

void Service::Close() {
  // Cancelling comes first; otherwise the wait could last as long as the running extractions. The
  // wait itself is needed because the tasks hold a pointer to this service.
  cancel_tasks_();
  tasks_.Wait();
}

bool Service::CanOCR() const {
  // A check handed to the constructor takes the place of asking the hub.
  if (workers_) return workers_("ocr");
  if (!hub_) return false;
  for (const auto& w : hub_->All()) {
    if (w->Has("ocr")) return true;
  }
  return false;
}

base::Result<WorkerPtr> Service::OCRWorker() {
  if (gate_ != nullptr) {
    headroom::Gate::Pick p = gate_->QuietestWorker();
    // The quietest worker may lack tesseract; then the first one in the hub that has it is taken,
    // however busy it is.
    if (p.worker && p.worker->Has("ocr")) return p.worker;
  }
  if (hub_) {
    for (const auto& w : hub_->All()) {
      if (w->Has("ocr")) return w;
    }
  }
  return base::Error(std::string(kNoOCRWorker));
}

base::Result<WorkerPtr> Service::PickWorker(const base::Context& ctx) {
  if (!hub_) return tunnel::ErrNoWorker.ToError();
  GateHub hub(*hub_);
  return headroom::Pick(ctx, gate_, hub);
}

bool Service::LocalTextTrack(const store::MediaFile& file, int64_t index) {
  if (!hub_ || hub_->All().empty() || !file.probe) return false;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind == "subtitle" && s.index == index) return media::TextSubtitle(s.codec);
  }
  return false;
}

// Answers at once and never waits for an extraction: the result is a ready track, a recent
// failure, or "extracting" while the work goes on elsewhere. A caller asks again to learn the
// outcome.
base::Result<store::Subtitle> Service::Ensure(const base::Context& ctx, int64_t index,
                                              const store::MediaFile& file) {
  store::Subtitle ready{.file_id = file.id, .stream_index = index, .status = "ready"};
  if (Exists(Path(file.id, index))) return ready;
  auto row = repos_.derived.GetSubtitle(ctx, file.id, index);
  if (!row) return row.error();
  // A failure holds for an hour, so that repeated requests do not start the same failing work over
  // and over. A track that failed at 12:00 is still answered "failed" at 12:40 and is tried again
  // at 13:05.
  if (*row && (*row)->status == "failed" && base::Clock::now() - (*row)->updated_at < 1h) {
    return **row;
  }
  if (LinkedToFarm(ctx, file)) {
    AskRemote(file, index);
    // Someone waits for the track now, and the farm holds back files changed in the last
    // minutes: a connected media worker extracts a text track at once as well, and whichever
    // copy arrives first is served.
    if (!LocalTextTrack(file, index)) {
      return store::Subtitle{.file_id = file.id, .stream_index = index, .status = "extracting"};
    }
  }
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // This only spares a needless task. Two callers may both find no entry and both start one;
    // ExtractTrack then lets a single task work and the other wait.
    start = !inflight_.contains(InflightKey(file.id, index));
  }
  if (start && !tasks_ctx_.Done()) {
    // file is captured by value because the caller's reference may be gone before the task runs.
    tasks_.Go([this, index, file] { (void)ExtractTrack(tasks_ctx_, index, nullptr, file); });
  }
  return store::Subtitle{.file_id = file.id, .stream_index = index, .status = "extracting"};
}

// Lets one run at a time work on a track. The first caller enters its channel in inflight_ and
// does the work; later ones wait for that channel to close and then look at the outcome. report is
// used only by the caller that does the work, so a waiting one gets no progress.
base::Status Service::ExtractTrack(const base::Context& ctx, int64_t index,
                                   const ProgressFunc& report, const store::MediaFile& file) {
  const std::string key = InflightKey(file.id, index);
  for (;;) {
    std::shared_ptr<base::Chan<bool>> running;
    auto mine = std::make_shared<base::Chan<bool>>();
    {
      std::lock_guard lock(mu_);
      auto it = inflight_.find(key);
      if (it != inflight_.end()) {
        running = it->second;
      } else {
        inflight_[key] = mine;
      }
    }
    if (running) {
      (void)running->Recv(ctx);
      // Recv also returns when the waiter's own context ends, so that is told apart from a
      // finished run first.
      if (auto err = ctx.Err()) return *err;
      if (Exists(Path(file.id, index))) return base::Ok();
      if (RecentlyFailed(ctx, file.id, index)) return base::Error("extraction failed");
      // The other run ended with neither a file nor a recorded failure, as a cancelled one does,
      // so this caller goes round again and may take the work over itself.
      continue;
    }

    auto [limited, cancel] = base::WithTimeout(ctx, kExtractLimit);
    // Status rows are written under a context of their own, so that a cancelled or timed-out run
    // can still record what it has to.
    const base::Context background = base::Context::Background();
    (void)repos_.derived.SetSubtitle(background, file.id, index, "extracting", std::nullopt);
    auto start = std::chrono::steady_clock::now();
    // Gives Produce and the writers below it something to call, so they need no test for an empty
    // function.
    ProgressFunc quiet = [](const Progress&) {};
    auto bytes = Produce(limited, index, report ? report : quiet, file);
    RecordArtifact(background, file.id, "subtitle");
    base::Status result = base::Ok();
    if (!bytes) {
      result = bytes.error();
      // A run that was cancelled or ran out of time is not marked as failed. The row stays at
      // "extracting", which does not hold Ensure back from starting again.
      if (!limited.Done()) {
        base::log::Warn("subtitle extraction failed",
                        {{"file", file.id}, {"index", index}, {"err", bytes.error().Message()}});
        (void)repos_.derived.SetSubtitle(background, file.id, index, "failed",
                                         bytes.error().Message());
      }
    } else {
      (void)repos_.derived.SetSubtitle(background, file.id, index, "ready", std::nullopt);
      // The added half second rounds to the nearest second: 2.6 s becomes 3.1 and is cut to 3,
      // while 2.4 s becomes 2.9 and is cut to 2.
      auto took = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - start + 500ms);
      base::log::Info("subtitle extracted", {{"file", file.id},
                                             {"index", index},
                                             {"bytes", *bytes},
                                             {"took", fmt::format("{}s", took.count())}});
    }
    cancel();
    {
      std::lock_guard lock(mu_);
      // The entry goes before the channel is closed. In the other order a woken waiter could find
      // the closed channel still listed and go round without waiting. File and status are in place
      // by now, so waiters see the outcome.
      inflight_.erase(key);
    }
    mine->Close();
    return result;
  }
}

base::Result<int64_t> Service::Produce(const base::Context& ctx, int64_t index,
                                       const ProgressFunc& report, const store::MediaFile& file) {
  const media::Stream* stream = SubtitleStream(file, index);
  // A picture track needs text recognition. A stream the probe does not list falls through to the
  // plain request below, where the worker decides.
  if (stream != nullptr && media::ImageSubtitle(stream->codec)) {
    return Recognize(ctx, report, file, *stream);
  }
  auto worker = PickWorker(ctx);
  if (!worker) return worker.error();
  report(Progress{.stage = "extracting", .worker = (*worker)->name});
  // The file's other missing wanted text tracks come along in one read; when that does not
  // deliver this track, it is asked for on its own.
  if (stream != nullptr && media::TextSubtitle(stream->codec)) {
    // An error from the batch is dropped on purpose, as the single request below tries the same
    // track again and gives the error that counts.
    if (auto bytes = ProduceBatch(ctx, **worker, index, report, file)) return *bytes;
  }
  http::Values q;
  q.Set("path", file.path);
  q.Set("index", std::to_string(index));
  q.Set("format", "srt");
  return Download(ctx, **worker,
                  DownloadRequest{.method = "GET",
                                  .target = "/subtitles?" + q.Encode(),
                                  .expected_type = "application/x-subrip",
                                  .destination = Path(file.id, index),
                                  .limit = kSRTLimit,
                                  .trailer = "X-Kavrin-Subtitle-Result",
                                  .failure = "extracting",
                                  .wrapper = [report](WriteFunc dest, const std::string& name) {
                                    return CueWriter(std::move(dest), "extracting", name, report);
                                  }});
}

base::Result<int64_t> Service::Recognize(const base::Context& ctx, const ProgressFunc& report,
                                         const store::MediaFile& file,
                                         const media::Stream& stream) {
  // The reader is looked for first, so that no large original is copied out when nobody could read
  // it.
  auto reader = OCRWorker();
  if (!reader) return reader.error();
  const std::string original = OriginalPath(file.id, stream.index);
  // The original stays in the cache, so a retry after a failed reading skips this step and does
  // not touch the video again.
  if (!Exists(original)) {
    auto saver = PickWorker(ctx);
    if (!saver) return saver.error();
    report(Progress{.stage = "saving", .worker = (*saver)->name});
    http::Values q;
    q.Set("path", file.path);
    q.Set("index", std::to_string(stream.index));
    q.Set("format", "mks");
    auto saved =
        Download(ctx, **saver,
                 DownloadRequest{.method = "GET",
                                 .target = "/subtitles?" + q.Encode(),
                                 .expected_type = "video/x-matroska",
                                 .destination = original,
                                 .limit = kOriginalLimit,
                                 .trailer = "X-Kavrin-Subtitle-Result",
                                 .failure = "saving the image subtitles",
                                 .wrapper = [report](WriteFunc dest, const std::string& name) {
                                   return ByteWriter(std::move(dest), "saving", name, report);
                                 }});
    if (!saved) return saved.error();
  }
  int fd = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", original, std::strerror(errno));
  // The body owns the descriptor from here on, so it is closed on every way out, including a
  // request that fails.
  auto body = std::make_unique<FileBody>(fd);
  struct stat st {};
  // If the size cannot be had, -1 sends the body without a known length instead of giving up.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  report(Progress{.stage = "reading", .worker = (*reader)->name});
  http::Values q;
  // A known code, whatever the file's tag says.
  q.Set("lang", media::LanguageTag(stream.language));
  return Download(ctx, **reader,
                  DownloadRequest{.method = "POST",
                                  .target = "/subtitles/ocr?" + q.Encode(),
                                  .body = std::move(body),
                                  .body_size = size,
                                  .expected_type = "application/x-subrip",
                                  .destination = Path(file.id, stream.index),
                                  .limit = kSRTLimit,
                                  .trailer = "X-Kavrin-Ocr-Result",
                                  .failure = "reading text",
                                  .wrapper = [report](WriteFunc dest, const std::string& name) {
                                    return CueWriter(std::move(dest), "reading", name, report);
                                  }});
}

// Runs an extraction as a job and waits for it, unlike Ensure. A subtitle already in the cache
// ends the job at once, without any progress report.
base::Status Service::Extract(const base::Context& ctx, std::string_view target,
                              const JobProgressFunc& report) {
  auto parsed = ParseTarget(target);
  if (!parsed) return parsed.error();
  auto file = repos_.files.GetFile(ctx, parsed->first);
  if (!file) return file.error();
  if (Exists(Path(file->id, parsed->second))) return base::Ok();
  // Both done and total are seconds of video, not bytes. Without a probe total is 0, and while the
  // original is being saved done stays at 0, because only cues move at_s.
  int64_t total = file->probe ? static_cast<int64_t>(file->probe->duration_s) : 0;
  // report is captured by reference, which holds because ExtractTrack finishes its work before it
  // returns.
  ProgressFunc fn = [&report, total](const Progress& p) {
    if (!report) return;
    report(JobProgress{.stage = p.stage,
                       .done = static_cast<int64_t>(p.at_s),
                       .total = total,
                       .detail = ProgressDetail(p)});
  };
  return ExtractTrack(ctx, parsed->second, fn, *file);
}

std::string WorkerMessage(std::string_view body) {
  // With exceptions turned off, text that is not JSON, or JSON cut off at the read limit, gives a
  // value that is no object, and the trimmed body is returned instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string() &&
      !j["error"].get<std::string>().empty()) {
    return j["error"].get<std::string>();
  }
  return std::string(base::text::TrimSpace(body));
}

// Units are steps of 1024: 1572864 gives "1.5 MB", 3000 gives "3 KB" and 1023 gives "1023 B".
std::string HumanBytes(int64_t n) {
  if (n >= 1 << 20) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024);
}

// Fractions are cut off and the hours are not padded: 3723.9 gives "1:02:03".
std::string Clock(double seconds) {
  auto s = static_cast<int64_t>(seconds);
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
}

std::string ProgressDetail(const Progress& p) {
  if (p.stage == "saving") {
    if (p.bytes > 0) {
      return fmt::format("Saved {} of image subtitles from {}", HumanBytes(p.bytes), p.worker);
    }
    return "Saving the image subtitles on " + p.worker;
  }
  if (p.stage == "reading") {
    // Until the first cue with a start above zero arrives there is no position to show, so the
    // text without a time is used.
    if (p.at_s > 0) return fmt::format("Reading text on {}, at {}", p.worker, Clock(p.at_s));
    return "Reading text from the images on " + p.worker;
  }
  // Any stage other than the two above ends here. No bytes yet means the worker is still reading
  // through the video.
  if (p.bytes <= 0) return "Reading the file on " + p.worker;
  return fmt::format("{} of subtitles from {}", HumanBytes(p.bytes), p.worker);
}

}  // namespace kavrin::subtitles
