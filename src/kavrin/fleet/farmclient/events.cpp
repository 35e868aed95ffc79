// Followed libraries and the file-event stream: the records the stream and the file listing
// carry, and the reader that keeps one stream connection open, hands every new event to the
// caller and reconnects with back-off.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/text.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmclient {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// A line of the stream may be this long; the reading buffer starts smaller.
constexpr size_t kMaxLine = 16 << 20;
// Asked for with each read, and reserved when a LineReader starts.
constexpr size_t kReadChunk = 64 << 10;
// A refused stream's answer is kept up to this many bytes.
constexpr size_t kEventStatusLimit = 512;
// The most file events handed to the handler at once.
constexpr size_t kMaxEventBatch = 256;

// Ends the reading of a line past kMaxLine; the stream reports it under its own name.
const base::Sentinel ErrLineTooLong{"event stream line longer than 16 MiB"};

// Marks the error that ends a connection when the handler refuses an event.
struct HandlerRefusal {};
// The payload of ErrUnreadableEvent.
struct UnreadableSeq {
  // Empty when the broken event gave no integer seq.
  std::optional<int64_t> seq;
};

// Marks the error so that FollowFiles can tell a refusal from a broken connection. The handler's
// own error is kept as the cause, and FollowFiles returns that cause, without the text added here.
base::Error HandlerError(base::Error inner) {
  std::string message = "file event handler refused an event: " + inner.Message();
  return base::Error::WithPayload(std::move(message), HandlerRefusal{}, std::move(inner));
}

// The id is escaped as one segment: "L 1" ends the path with "libraries/L%201".
std::string FollowedPath(std::string_view id) {
  return "/clients/" + std::string(kClientName) + "/libraries/" + PathSegment(id);
}

// A missing or null time leaves out as it is. A value that is no string throws nlohmann's
// exception, an unparsable one std::invalid_argument, so callers have to catch std::exception to
// cover both.
void ReadTime(const nlohmann::json& j, const char* key, std::optional<base::Time>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) throw std::invalid_argument(fmt::format("{}: {}", key, t.error().Message()));
  out = *t;
}

// Cancels the connection once no line has arrived for the idle time; Reset starts it again.
class IdleTimer {
 public:
  // The time runs from construction on, so connecting and waiting for the answer's head count as
  // idle time too.
  IdleTimer(base::Duration idle, std::function<void()> fire)
      : idle_(idle), fire_(std::move(fire)), deadline_(Clock::now() + Clock::duration(idle)) {
    // Started in the body, when the mutex, the condition variable and the flags already exist,
    // because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }
  // Joins the thread, so fire_ cannot run once the timer is gone. For the same reason fire must
  // not destroy or stop the timer: the thread would wait for itself.
  ~IdleTimer() { Stop(); }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  void Reset() {
    std::lock_guard l(mu_);
    // Run is not woken. It sleeps until the old deadline, finds it moved and waits again: with 45
    // s idle and a Reset after 10 s it wakes at 45 s and goes on to 55 s. This keeps Reset cheap
    // enough to call for each line.
    deadline_ = Clock::now() + Clock::duration(idle_);
  }
  void Stop() {
    {
      // Set under the lock, so Run cannot miss the notification between testing the flag and
      // starting to wait.
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // The check lets Stop be called again after the thread has been joined.
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() {
    std::lock_guard l(mu_);
    return fired_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    std::unique_lock l(mu_);
    while (!stopped_) {
      if (Clock::now() >= deadline_) {
        // Set before fire_ runs: the reader that the cancellation wakes asks Fired to learn why
        // its connection ended, and must already see true.
        fired_ = true;
        // Released so that fire_ runs without the lock and a call to Fired in the meantime does
        // not block.
        l.unlock();
        fire_();
        // The timer fires once; a Reset after that has no effect.
        return;
      }
      cv_.wait_until(l, deadline_);
    }
  }

  base::Duration idle_;
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Splits a body into lines: a line ends at "\n", a "\r" before it is dropped.
class LineReader {
 public:
  // Keeps a reference, so the reader passed in must outlive this object.
  explicit LineReader(http::Reader& r) : r_(r) { buf_.reserve(kReadChunk); }

  // Whether a whole line is buffered: Next returns it without reading.
  bool Ready() const { return buf_.find('\n', scanned_) != std::string::npos; }

  // The next line; ErrEOF at the end (a last line without "\n" is dropped with it).
  base::Result<std::string> Next() {
    for (;;) {
      // The search resumes behind the bytes already searched. A long line that arrives in many
      // chunks is thus not searched from its start each time.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The rest of the buffer may hold more line ends, so it is searched from the beginning
        // again.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Tested only while no line end is buffered and before the next read, so the buffer can pass
      // the limit by up to one chunk.
      if (buf_.size() > kMaxLine) return ErrLineTooLong.ToError();
      size_t old = buf_.size();
      // The buffer is grown for a full chunk and then cut back to the bytes that came. After a
      // failed read it gets its old size back, so no filler bytes are taken for text.
      buf_.resize(old + kReadChunk);
      auto n = r_.Read(std::span<char>(buf_.data() + old, kReadChunk));
      if (!n) {
        buf_.resize(old);
        return n.error();
      }
      buf_.resize(old + *n);
    }
  }

 private:
  http::Reader& r_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
};

// The seq member of a message that did not decode as a file event, when it has a usable one.
std::optional<int64_t> RawSeq(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("seq");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

void from_json(const nlohmann::json& j, FileSidecar& v) {
  v = FileSidecar{};
  base::ReadMember(j, "name", v.name);
  base::ReadMember(j, "size", v.size);
  base::ReadMember(j, "mtime", v.mtime);
}

void from_json(const nlohmann::json& j, File& v) {
  v = File{};
  base::ReadMember(j, "id", v.id);
  base::ReadMember(j, "rel_path", v.rel_path);
  base::ReadMember(j, "size", v.size);
  ReadTime(j, "mtime", v.mtime);
  base::ReadMember(j, "content_version", v.content_version);
  ReadTime(j, "deleted_at", v.deleted_at);
  base::ReadMember(j, "container", v.container);
  base::ReadMember(j, "duration_s", v.duration_s);
  base::ReadMember(j, "video_codec", v.video_codec);
  base::ReadMember(j, "audio_codec", v.audio_codec);
  base::ReadMember(j, "width", v.width);
  base::ReadMember(j, "height", v.height);
  if (auto it = j.find("media_info"); it != j.end() && !it->is_null()) {
    v.media_info = it->get<salverin::media::probe::MediaInfo>();
  }
  // Missing or null leaves sidecars unset, while an empty list gives a set but empty vector.
  // Callers can tell "not told" from "none".
  if (auto it = j.find("sidecars"); it != j.end() && !it->is_null()) {
    v.sidecars = it->get<std::vector<FileSidecar>>();
  }
}

void from_json(const nlohmann::json& j, WorkflowRef& v) {
  v = WorkflowRef{};
  base::ReadMember(j, "id", v.id);
  base::ReadMember(j, "name", v.name);
  base::ReadMember(j, "version", v.version);
}

void from_json(const nlohmann::json& j, ResultFile& v) {
  v = ResultFile{};
  base::ReadMember(j, "role", v.role);
  base::ReadMember(j, "path", v.path);
  base::ReadMember(j, "bytes", v.bytes);
}

void from_json(const nlohmann::json& j, WorkflowResult& v) {
  v = WorkflowResult{};
  base::ReadMember(j, "workflow", v.workflow);
  base::ReadMember(j, "step", v.step);
  base::ReadMember(j, "operation", v.operation);
  base::ReadMember(j, "op_version", v.op_version);
  base::ReadMember(j, "content_version", v.content_version);
  base::ReadMember(j, "task_id", v.task_id);
  base::ReadMember(j, "state", v.state);
  base::ReadMember(j, "error", v.error);
  // Kept as raw JSON, whatever its type, since its shape is not checked here.
  if (auto it = j.find("result"); it != j.end()) v.result = *it;
  base::ReadMember(j, "files", v.files);
}

void from_json(const nlohmann::json& j, FileEvent& v) {
  v = FileEvent{};
  // FollowOnce catches this and reports the event as unreadable.
  if (!j.is_object()) throw std::invalid_argument("a file event is a JSON object");
  base::ReadMember(j, "type", v.type);
  base::ReadMember(j, "seq", v.seq);
  base::ReadMember(j, "library_id", v.library_id);
  if (auto it = j.find("file"); it != j.end() && !it->is_null()) v.file = it->get<File>();
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    v.result = it->get<WorkflowResult>();
  }
}

void from_json(const nlohmann::json& j, FilePage& v) {
  v = FilePage{};
  if (!j.is_object()) throw std::invalid_argument("a page of files is a JSON object");
  base::ReadMember(j, "files", v.files);
  base::ReadMember(j, "total", v.total);
  base::ReadMember(j, "limit", v.limit);
  base::ReadMember(j, "offset", v.offset);
}

// Empty in two cases: err is not about an unreadable event, or the event had no usable seq. Test
// for ErrUnreadableEvent first to tell them apart.
std::optional<int64_t> UnreadableSeqOf(const base::Error& err) {
  const UnreadableSeq* u = base::As<UnreadableSeq>(err);
  return u == nullptr ? std::nullopt : u->seq;
}

// A 404 stays an error here, unlike in UnfollowLibrary.
base::Status Client::FollowLibrary(const base::Context& ctx, std::string_view id) {
  return Do(Via::kCall, ctx, "PUT", FollowedPath(id), std::nullopt, nullptr, {204, 200});
}

base::Status Client::UnfollowLibrary(const base::Context& ctx, std::string_view id) {
  auto st = Do(Via::kCall, ctx, "DELETE", FollowedPath(id), std::nullopt, nullptr, {204, 200});
  // A 404 means there is nothing left to unfollow, so it counts as done.
  if (!st && HasStatus(st.error(), 404)) return base::Ok();
  return st;
}

// Returns one page; limit and offset go out unchanged, and moving on through the listing is up to
// the caller.
base::Result<FilePage> Client::LibraryFiles(const base::Context& ctx, std::string_view id,
                                            int64_t limit, int64_t offset) {
  std::string path = fmt::format("{}/files?limit={}&offset={}", FollowedPath(id), limit, offset);
  nlohmann::json answer;
  if (auto st = Do(Via::kCall, ctx, "GET", path, std::nullopt, &answer, {200}); !st) {
    return st.error();
  }
  // DecodeJSON would not do here: the records' decoders also throw std::invalid_argument, for
  // example on a bad time.
  try {
    return answer.get<FilePage>();
  } catch (const std::exception& e) {
    return base::Errorf("decode the answer: {}", e.what());
  }
}

// Runs one connection and returns only with an error, even when the coordinator ends the stream in
// good order. Each finished event's text goes to on_message. on_idle is called before a read that
// may block. A failure from either ends the connection and is returned as it is.
base::Status Client::ReadStream(const base::Context& ctx, const std::string& address,
                                std::string_view name,
                                const std::function<base::Status(std::string text)>& on_message,
                                const std::function<base::Status()>& on_idle) {
  // The timer cancels this derived context and not the caller's. The caller's ctx therefore stays
  // live after an idle cut, and the stream can be opened again.
  auto [conn, cancel] = base::WithCancel(ctx);
  IdleTimer idle(opts_.stream.idle, [cancel = cancel] { cancel(); });
  // The connection's ending: the idle limit when the timer cut it and the caller did not.
  auto ending = [&](base::Error err) -> base::Error {
    if (idle.Fired() && !ctx.Done()) return base::Errorf("{}: no data for too long", name);
    return err;
  };

  auto url = http::ParseURL(address);
  if (!url) return url.error();
  http::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  req.header.Set("Accept", "text/event-stream");
  auto resp = stream_->RoundTrip(conn, req);
  if (!resp) return ending(base::Wrap(resp.error(), "salverin"));
  if (resp->status != 200) {
    std::string text;
    std::array<char, 512> buf{};
    while (text.size() < kEventStatusLimit) {
      // buf is exactly as large as kEventStatusLimit, so the span asked for fits. Raising the
      // limit needs a larger buffer.
      auto n = resp->body->Read(std::span<char>(buf.data(), kEventStatusLimit - text.size()));
      if (!n) break;
      text.append(buf.data(), *n);
    }
    return RefusalError(resp->status, std::string(base::text::TrimSpace(text)));
  }

  LineReader lines(*resp->body);
  std::vector<std::string> data;
  for (;;) {
    // Without a whole line in the buffer the next call may wait for the network. What has been
    // collected is handed over now and not held back during that wait.
    if (on_idle && !lines.Ready()) {
      if (auto st = on_idle(); !st) return st;
    }
    auto line = lines.Next();
    if (!line) {
      if (base::Is(line.error(), base::net::ErrEOF) && !idle.Fired()) {
        return base::Errorf("{}: the coordinator ended the stream", name);
      }
      if (base::Is(line.error(), ErrLineTooLong)) {
        return base::Errorf("{}: line longer than 16 MiB", name);
      }
      return ending(line.error());
    }
    // Any line counts as life, including blank ones and keep-alive comments.
    idle.Reset();
    if (!line->empty()) {
      std::string_view l = *line;
      std::string_view field = l;
      std::string_view value;
      // Splits "field: value" and drops one blank after the colon, so "data:x" and "data: x" are
      // the same. A comment line starts with the colon, which makes its field name empty, and it
      // is skipped below.
      if (auto colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      }
      // Other fields such as "id" and "event" are ignored; the position in the stream comes from
      // the seq inside the JSON.
      if (field == "data") data.emplace_back(value);
      continue;
    }
    // A blank line ends an event. Without data before it, as after a keep-alive comment, there is
    // nothing to deliver.
    if (data.empty()) continue;
    std::string text;
    for (const std::string& d : data) {
      // The address test adds the line break even when the first data line was empty: "" and "a"
      // join to a line break followed by "a".
      if (!text.empty() || &d != &data.front()) text.push_back('\n');
      text += d;
    }
    data.clear();
    if (auto st = on_message(std::move(text)); !st) return st;
  }
}

// Runs one connection from cursor on. The cursor moves only past events the handler has applied,
// so a new connection from it repeats lost events and skips none. progress tells whether that
// happened at least once.
base::Status Client::FollowOnce(const base::Context& ctx, int64_t& cursor, bool& progress,
                                const FileEventsHandler& handler) {
  progress = false;
  std::string address = base_ + "/clients/" + std::string(kClientName) + "/files/events";
  // A cursor of zero or below is not sent, which asks for the stream without a starting point.
  if (cursor > 0) address += fmt::format("?since={}", cursor);
  // The events read and not yet handed over: they go to the handler together once nothing more
  // is buffered, or once there are kMaxEventBatch of them.
  std::vector<FileEvent> pending;
  // Whether the handler refused an event: the connection ends with its error.
  bool refused = false;
  auto hand_over = [&]() -> base::Status {
    if (pending.empty()) return base::Ok();
    size_t applied = 0;
    auto st = handler(pending, applied);
    // Success means the whole batch was applied, whatever the handler left in applied. On a
    // refusal its count is taken, so the events before the refused one still move the cursor.
    if (st) applied = pending.size();
    if (applied > 0) {
      cursor = pending[applied - 1].seq;
      progress = true;
    }
    if (!st) {
      // Names the first event not applied: of three events with two applied, the third. The
      // minimum keeps the index in range if the handler fails after counting all of them.
      const int64_t seq = pending[std::min(applied, pending.size() - 1)].seq;
      pending.clear();
      refused = true;
      return HandlerError(base::Wrapf(st.error(), "seq {}", seq));
    }
    pending.clear();
    return base::Ok();
  };
  auto st = ReadStream(
      ctx, address, "salverin file event stream",
      [&](std::string text) -> base::Status {
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        FileEvent ev;
        std::optional<std::string> bad;
        if (j.is_discarded()) {
          bad = "not JSON";
        } else {
          try {
            j.get_to(ev);
          } catch (const std::exception& e) {
            bad = e.what();
          }
        }
        if (bad) {
          // The events before it are applied; skipping it would let the cursor move past an
          // event nobody applied.
          if (auto sent = hand_over(); !sent) return sent;
          // Tells the caller which event broke, where the JSON allows it.
          std::optional<int64_t> seq = j.is_discarded() ? std::nullopt : RawSeq(j);
          base::log::Warn("salverin file event stream: unreadable event",
                          {{"err", *bad}, {"seq", seq ? fmt::format("{}", *seq) : "unknown"}});
          return base::Error::WithPayload(std::string(ErrUnreadableEvent.Text()) + ": " + *bad,
                                          UnreadableSeq{seq}, ErrUnreadableEvent.ToError());
        }
        // Drops replayed events. While events are pending, the last of them is the mark and not
        // the cursor: with 42 pending and the cursor at 40, a second 41 is dropped.
        if (ev.seq <= (pending.empty() ? cursor : pending.back().seq)) return base::Ok();
        pending.push_back(std::move(ev));
        if (pending.size() < kMaxEventBatch) return base::Ok();
        return hand_over();
      },
      hand_over);
  if (refused) return st;
  // The events read before the connection ended are applied before it is reported.
  if (auto sent = hand_over(); !sent) return sent;
  return st;
}

// Reconnects until ctx ends, which counts as success. Three endings reach the caller as errors: a
// 410, an unreadable event and a handler's refusal. After other endings it waits and tries again
// from the cursor.
base::Status Client::FollowFiles(const base::Context& ctx, int64_t since,
                                 const FileEventsHandler& handler) {
  int64_t cursor = since;
  base::Duration delay = opts_.stream.min_backoff;
  while (!ctx.Done()) {
    bool progress = false;
    auto st = FollowOnce(ctx, cursor, progress, handler);
    // Asked before the error is looked at, because cancelling ctx also makes the read fail.
    if (ctx.Done()) return base::Ok();
    base::Error err = st ? base::Error("salverin file event stream ended") : st.error();
    if (HasStatus(err, 410)) return ErrEventsGone.ToError();
    // The cursor still stands before this event, so a retry would ask for it again.
    if (base::Is(err, ErrUnreadableEvent)) return err;
    if (base::As<HandlerRefusal>(err) != nullptr) return err.Causes().front();
    if (progress) delay = opts_.stream.min_backoff;
    base::log::Warn("salverin file event stream closed",
                    {{"err", err}, {"retry_in", delay}, {"since", cursor}});
    // Sleep ends early with false when ctx is done.
    if (!ctx.Sleep(delay)) return base::Ok();
    // The wait doubles only after a connection that delivered nothing: from 1 s it goes to 2 s,
    // then 4 s, up to max_backoff. After progress it stays at the minimum for the next failure.
    if (!progress) delay = std::min(delay * 2, opts_.stream.max_backoff);
  }
  return base::Ok();
}

}  // namespace kavrin::farmclient
