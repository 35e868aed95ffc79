// The farm recorder: with the farm playback engine on, each due recording is a farm session of
// kind "record" ("rec-" and the recording id) that a farm worker reaching the tuners records
// into the shared media folder, at the same path a media worker would use.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/services/recording/recorder.h"

namespace kavrin::recording {

namespace session = salverin::media::session;
using namespace std::chrono_literals;

namespace {

// How long after its planned end a running recording may stay out of reach before Lost gives up on
// it.
constexpr base::Duration kFarmGoneAfter = 10min;

constexpr int64_t kMaxStatus = 1 << 20;

// Kept as a sentinel of its own so that WatchOwn can recognise it and answer 503.
const base::Sentinel ErrWatchUnreachable{
    "the recording's file is on storage this server cannot reach"};

// The key depends on the recording id alone, so each pass, and a server that has restarted,
// reaches the same session.
std::string FarmKey(const store::Recording& r) { return "rec-" + r.id; }

// The text a farm error leaves on a recording: a refusal of the coordinator by the message of
// its error envelope rather than the raw answer.
std::string Reason(const base::Error& err) {
  const farmclient::StatusError* st = farmclient::StatusOf(err);
  if (st == nullptr) return err.Message();
  // Parsing does not throw here: a body that is no JSON yields a value that is not an object, and
  // the error's own message is used. Both {"error": "busy"} and {"error": {"message": "busy"}}
  // give "salverin: busy".
  nlohmann::json j = nlohmann::json::parse(st->body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    if (e.is_string()) return "salverin: " + e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) {
      return "salverin: " + e["message"].get<std::string>();
    }
  }
  return err.Message();
}

// Adapts the farm client to the few operations the recorder needs. Placements are reduced to the
// name of the worker, and replies are decoded here, so the recorder sees neither HTTP nor JSON.
class ClientRecordSessions final : public RecordSessions {
 public:
  explicit ClientRecordSessions(std::shared_ptr<farmsession::Client> c) : c_(std::move(c)) {}
  base::Result<std::string> Ensure(const base::Context& ctx, const session::Open& open) override {
    auto p = c_->Ensure(ctx, open);
    if (!p) return std::unexpected(p.error());
    return p->worker;
  }
  base::Result<std::string> Open(const base::Context& ctx, const session::Open& open) override {
    auto p = c_->Open(ctx, open);
    if (!p) return std::unexpected(p.error());
    return p->worker;
  }
  void Forget(std::string_view key) override { c_->Forget(key); }
  std::optional<std::string> Placement(std::string_view key) const override {
    auto p = c_->Placement(key);
    if (!p) return std::nullopt;
    return p->worker;
  }
  base::Result<session::Status> Status(const base::Context& ctx, std::string_view key) override {
    auto resp = c_->Get(ctx, key, "/sessions/v1/status", {});
    if (!resp) return std::unexpected(resp.error());
    // The read is capped at 1 MiB, so a runaway reply cannot fill the memory.
    auto body = resp->ReadBody(kMaxStatus);
    if (!body) return std::unexpected(base::Wrap(body.error(), "worker status"));
    auto st = session::Decode<session::Status>(*body, "session status");
    if (!st) return std::unexpected(base::Wrap(st.error(), "worker status"));
    return *st;
  }
  base::Result<session::RecordStatus> Stop(const base::Context& ctx,
                                           std::string_view key) override {
    auto resp = c_->Stop(ctx, key);
    if (!resp) {
      const auto* we = farmsession::WorkerErrorOf(resp.error());
      // A worker that no longer knows the session becomes ErrNotFound, which StopOnSalverin takes
      // as already stopped.
      if (we && we->status == 404) return std::unexpected(session::ErrNotFound.ToError());
      return std::unexpected(resp.error());
    }
    auto body = resp->ReadBody(kMaxStatus);
    if (!body) return std::unexpected(base::Wrap(body.error(), "stopped recording status"));
    auto j = nlohmann::json::parse(*body, nullptr, false);
    session::RecordStatus st;
    try {
      // Malformed JSON is no object either, so it ends in the same catch as a field of the wrong
      // type and comes back as an error instead of an exception.
      if (!j.is_object()) throw std::invalid_argument("not a JSON object");
      st = j.get<session::RecordStatus>();
    } catch (const std::exception& e) {
      return std::unexpected(base::Errorf("stopped recording status: {}", e.what()));
    }
    return st;
  }

 private:
  std::shared_ptr<farmsession::Client> c_;
};

}  // namespace

std::shared_ptr<RecordSessions> FarmRecordSessions(std::shared_ptr<farmsession::Client> client) {
  return std::make_shared<ClientRecordSessions>(std::move(client));
}

void Recorder::UseSalverin(std::shared_ptr<RecordSessions> sessions, ToFarmPath to_farm) {
  // The new Farm is built outside the lock and only swapped in under it. SalverinRecorder hands
  // out a shared pointer, so a pass already running keeps its old Farm alive after a swap.
  auto farm = std::make_shared<Farm>(Farm{std::move(sessions), std::move(to_farm)});
  std::lock_guard lock(mu_);
  farm_ = std::move(farm);
}

std::shared_ptr<const Recorder::Farm> Recorder::SalverinRecorder() {
  std::lock_guard lock(mu_);
  return farm_;
}

base::Result<std::pair<std::string, std::string>> Recorder::Target(const base::Context& ctx,
                                                                   const store::Recording& r) {
  // A recording that already has a place keeps it, so later passes go on with the same file.
  // Destination is asked only when the library or the path is missing.
  if (r.library_id && r.path) return std::pair{*r.library_id, *r.path};
  return Destination(ctx, r);
}

base::Result<session::Open> Recorder::RecordOpen(const base::Context& ctx, const Farm& farm,
                                                 std::string_view path, base::Time until,
                                                 const store::Recording& r) {
  auto farm_path = farm.to_farm(ctx, path);
  if (!farm_path) return std::unexpected(farm_path.error());
  // Without a tuners callback the list is empty, and the recording is refused here before any
  // session is asked for.
  std::vector<std::string> tuners = opts_.tuners ? opts_.tuners(ctx) : std::vector<std::string>{};
  if (tuners.empty()) return std::unexpected(base::Errorf("{}", kNoTuner));
  session::Open o;
  o.kind = std::string(session::kKindRecord);
  o.key = FarmKey(r);
  o.tuners = std::move(tuners);
  // The session gets the path as the farm sees it, while the store keeps the untranslated one that
  // WatchOwn joins to the media root.
  o.record = session::Record{.id = r.id, .channel = r.channel, .path = *farm_path, .until = until};
  return o;
}

// Makes one pass over a due recording and is meant to be repeated: it ensures the session, asks
// its worker for the status and carries the result into the store. The outcome depends on the
// state the worker reports and on whether until has passed.
void Recorder::RecordOnSalverin(const base::Context& ctx, const Farm& farm, base::Time until,
                                const store::Recording& r) {
  auto target = Target(ctx, r);
  if (!target) return Note(ctx, r, target.error().Message());
  const auto& [library_id, path] = *target;
  auto open = RecordOpen(ctx, farm, path, until, r);
  if (!open) return Note(ctx, r, Reason(open.error()));
  // A failure here may be brief, so an early retry is arranged before Lost decides whether to note
  // the reason or to give up.
  if (auto placed = farm.sessions->Ensure(ctx, *open); !placed) {
    RetrySoon(until);
    return Lost(ctx, farm, until, Reason(placed.error()), r);
  }
  auto status = farm.sessions->Status(ctx, open->key);
  if (!status) {
    RetrySoon(until);
    return Lost(ctx, farm, until, Reason(status.error()), r);
  }
  const session::RecordStatus* found = nullptr;
  for (const auto& rec : status->recordings) {
    if (rec.id == r.id) {
      found = &rec;
      break;
    }
  }
  base::Time now = Now();
  // The worker answers but does not list this recording. Before the end the session is opened
  // again and the next pass looks at the result; after the end there is nothing left to record, so
  // it counts as lost.
  if (!found) {
    if (now < until) {
      if (auto again = farm.sessions->Open(ctx, *open); !again) {
        RetrySoon(until);
        Note(ctx, r, Reason(again.error()));
      }
      return;
    }
    return Lost(ctx, farm, until, kWorkerLostIt, r);
  }
  const session::RecordStatus s = *found;
  std::string worker = farm.sessions->Placement(open->key).value_or("");
  if (s.state == "done") {
    // The placement is dropped once the recording is over, here and on a final failure below,
    // because no later pass needs the session.
    farm.sessions->Forget(open->key);
    return Complete(ctx, r, s.bytes, "");
  }
  if (s.state == "failed") {
    // A failure before the end is not final: the session is opened again so that the rest can
    // still be recorded.
    if (now < until) {
      if (auto again = farm.sessions->Open(ctx, *open); !again) {
        RetrySoon(until);
        Note(ctx, r, Reason(again.error()));
      }
      return;
    }
    farm.sessions->Forget(open->key);
    // A partial recording is worth keeping: with any bytes it is completed with the worker's error
    // attached, and only an empty one is marked failed.
    if (s.bytes > 0) return Complete(ctx, r, s.bytes, s.error);
    Mark(ctx, r, store::kRecordingFailed, std::nullopt, 0,
         s.error.empty() ? std::string(kNothingRecorded) : s.error);
    return;
  }
  std::optional<std::string> error;
  // Only a waiting recording passes its error on, as the reason why it has not begun; in the other
  // states reaching this point none is passed.
  if (s.state == "waiting" && !s.error.empty()) error = s.error;
  auto st = store_.MarkRecording(ctx, r.id,
                                 {.status = std::string(store::kRecordingRecording),
                                  .worker = worker,
                                  .library_id = library_id,
                                  .path = path,
                                  .bytes = s.bytes,
                                  .error = error});
  if (!st) {
    base::log::Warn("marking recording failed", {{"id", r.id}, {"err", st.error()}});
    return;
  }
  // The copy r still holds the status from before this pass, so the start is logged on the change
  // from scheduled and not on every later pass.
  if (r.status == store::kRecordingScheduled) {
    base::log::Info("recording started", {{"id", r.id},
                                          {"title", r.title},
                                          {"channel", r.channel},
                                          {"worker", worker},
                                          {"path", path}});
  }
}

void Recorder::Lost(const base::Context& ctx, const Farm& farm, base::Time until,
                    std::string_view error, const store::Recording& r) {
  // Gives up only on a recording that had begun, and only ten minutes after its end. With an end
  // at 21:00, a failure at 21:05 is just noted, while one at 21:10 closes the recording. One still
  // scheduled is only noted.
  if (r.status == store::kRecordingRecording && Now() - until >= kFarmGoneAfter) {
    farm.sessions->Forget(FarmKey(r));
    // The worker cannot be asked any more, so the byte count from the last stored status decides
    // between failed and completed.
    if (r.bytes <= 0) {
      Mark(ctx, r, store::kRecordingFailed, std::nullopt, 0, kWorkerWentAway);
    } else {
      Complete(ctx, r, r.bytes, kWorkerWentAwayEarly);
    }
    return;
  }
  Note(ctx, r, error);
}

base::Status Recorder::StopOnSalverin(const base::Context& ctx, const Farm& farm,
                                      const store::Recording& r) {
  std::string key = FarmKey(r);
  if (!farm.sessions->Placement(key)) {
    // After a restart the client knows no placement: attach to the session again first.
    auto target = Target(ctx, r);
    if (!target) return std::unexpected(target.error());
    // Attaching needs a complete request, so the path and tuners are worked out again, with the
    // recording's own end as the limit. A failure in any of these steps is returned and nothing is
    // stopped.
    auto open = RecordOpen(ctx, farm, target->second, r.end, r);
    if (!open) return std::unexpected(open.error());
    if (auto placed = farm.sessions->Ensure(ctx, *open); !placed) {
      return std::unexpected(placed.error());
    }
  }
  auto st = farm.sessions->Stop(ctx, key);
  if (!st) {
    // A session that is already gone is what the caller wanted, so this counts as success.
    if (base::Is(st.error(), session::ErrNotFound)) return base::Ok();
    return std::unexpected(st.error());
  }
  // Only a recording that has bytes and a library is marked completed, with the note that it was
  // stopped early. The scan then lets the library pick up the file.
  if (st->bytes > 0 && r.library_id && opts_.scan) {
    (void)store_.MarkRecording(ctx, r.id,
                               {.status = std::string(store::kRecordingCompleted),
                                .bytes = st->bytes,
                                .error = std::string(kStoppedEarly)});
    opts_.scan(*r.library_id, r.path.value_or(""));
  }
  return base::Ok();
}

// Answers one request for a file of the recording's stream, picked by name. The source function
// says which file on disk to read, and watches_ turns it into the content to send or an error,
// which is mapped to a status below.
void Recorder::WatchOwn(base::http::ResponseWriter& w, base::http::Request& r,
                        const store::Recording& rec, std::string_view name) {
  auto source = [&]() -> base::Result<worker::WatchSource> {
    if (!rec.path || rec.path->empty())
      return std::unexpected(worker::ErrNothingRecorded.ToError());
    const std::string file = base::path::Join({opts_.media_root, *rec.path});
    const std::string partial = file + ".partial";
    // The ".partial" file is used only while the recording runs, and is flagged as growing because
    // more will be written to it. In any other state only the final file counts.
    if (rec.status == store::kRecordingRecording && base::fs::Exists(partial)) {
      return worker::WatchSource{.path = partial, .growing = true};
    }
    if (base::fs::Exists(file)) return worker::WatchSource{.path = file};
    // The farm worker writes into the shared media folder: a file that has bytes but that the
    // server cannot see lies on storage only that worker reaches.
    if (rec.bytes > 0) return std::unexpected(ErrWatchUnreachable.ToError());
    return std::unexpected(worker::ErrNothingRecorded.ToError());
  };
  auto file = watches_->Get(r.Ctx(), rec.id, name, source);
  if (!file) {
    const base::Error& err = file.error();
    // An unknown name gives 404, content that is not ready in time 504 and unreachable storage
    // 503. Everything else, such as a recording with nothing in it yet, gives 409.
    int status = base::Is(err, worker::ErrNoWatchFile)       ? 404
                 : base::Is(err, worker::ErrNotReadyToWatch) ? 504
                 : base::Is(err, ErrWatchUnreachable)        ? 503
                                                             : 409;
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(nlohmann::json{{"error", {{"message", err.Message()}}}}.dump());
    return;
  }
  w.Headers().Set("Content-Type", file->content_type);
  // A playlist can change while the recording grows, so it must be fetched anew each time; other
  // content is sent with its length.
  if (file->content_type.ends_with("mpegurl")) {
    w.Headers().Set("Cache-Control", "no-cache");
  } else {
    w.Headers().Set("Content-Length", std::to_string(file->body.size()));
  }
  w.WriteHeader(200);
  (void)w.Write(file->body);
}

}  // namespace kavrin::recording
