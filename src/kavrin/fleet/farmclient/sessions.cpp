// The server as a registered client of the coordinator: the client event stream, which reports
// the client's record and every step it submitted, and the playback sessions the coordinator
// places on its workers.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmclient {

namespace http = base::http;

namespace {

constexpr std::string_view kSnapshot = "CLIENT_SNAPSHOT";

// "/clients/kavrin" followed by rest.
std::string OwnPath(std::string_view rest = "") {
  return "/clients/" + std::string(kClientName) + std::string(rest);
}

// The key is escaped as one path segment, so a slash inside it cannot add a level: "k/1" gives
// "/clients/kavrin/sessions/k%2F1".
std::string SessionPath(std::string_view key) { return OwnPath("/sessions/") + PathSegment(key); }

// A missing or null member leaves out as it was. A member that is not a string, or not an RFC 3339
// time, throws, and FollowEventsOnce then skips the whole event.
void ReadStamp(const nlohmann::json& j, const char* key, std::optional<base::Time>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) throw std::invalid_argument(fmt::format("{}: {}", key, t.error().Message()));
  out = *t;
}

// For times that are not optional: an absent stamp keeps the value out already has, which is the
// default time because the from_json functions reset their target first.
void ReadStamp(const nlohmann::json& j, const char* key, base::Time& out) {
  std::optional<base::Time> t;
  ReadStamp(j, key, t);
  if (t) out = *t;
}

// The answer of a session call: a placement is a JSON object.
base::Result<nlohmann::json> PlacementAnswer(base::Status st, nlohmann::json answer) {
  if (!st) return st.error();
  // A 200 with a list such as "[]" is an error. Nothing inside the object is checked, so members
  // this client does not know reach the caller.
  if (!answer.is_object()) return base::Error("decode the answer: not a JSON object");
  return answer;
}

}  // namespace

bool ClientStep::Terminal() const {
  // Any other text, including the empty default and a state this code does not know, counts as not
  // finished.
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

void from_json(const nlohmann::json& j, ClientInfo& v) {
  // Start from defaults, so an object that is reused keeps nothing from an earlier record when
  // members are absent.
  v = ClientInfo{};
  base::ReadMember(j, "name", v.name);
  base::ReadMember(j, "display_name", v.display_name);
  base::ReadMember(j, "step_prefix", v.step_prefix);
  base::ReadMember(j, "capability", v.capability);
  base::ReadMember(j, "builtin", v.builtin);
  base::ReadMember(j, "paused", v.paused);
  ReadStamp(j, "paused_at", v.paused_at);
  ReadStamp(j, "created_at", v.created_at);
}

void from_json(const nlohmann::json& j, StepProgress& v) {
  v = StepProgress{};
  base::ReadMember(j, "stage", v.stage);
  base::ReadMember(j, "done", v.done);
  base::ReadMember(j, "total", v.total);
  base::ReadMember(j, "pct", v.pct);
  base::ReadMember(j, "fps", v.fps);
  base::ReadMember(j, "speed", v.speed);
  base::ReadMember(j, "detail", v.detail);
  base::ReadMember(j, "paused", v.paused);
}

void from_json(const nlohmann::json& j, StepWorker& v) {
  v = StepWorker{};
  base::ReadMember(j, "id", v.id);
  base::ReadMember(j, "hostname", v.hostname);
}

void from_json(const nlohmann::json& j, ClientStep& v) {
  v = ClientStep{};
  base::ReadMember(j, "id", v.id);
  base::ReadMember(j, "external_id", v.external_id);
  base::ReadMember(j, "step_type", v.step_type);
  base::ReadMember(j, "title", v.title);
  base::ReadMember(j, "state", v.state);
  base::ReadMember(j, "error", v.error);
  // Absent and null both leave the optional empty, which keeps "no progress reported" apart from a
  // progress of zeros.
  if (auto it = j.find("progress"); it != j.end() && !it->is_null()) {
    v.progress = it->get<StepProgress>();
  }
  base::ReadMember(j, "held", v.held);
  if (auto it = j.find("worker"); it != j.end() && !it->is_null()) {
    v.worker = it->get<StepWorker>();
  }
  base::ReadMember(j, "slot", v.slot);
  base::ReadMember(j, "priority", v.priority);
  ReadStamp(j, "created_at", v.created_at);
  ReadStamp(j, "started_at", v.started_at);
  ReadStamp(j, "updated_at", v.updated_at);
}

void from_json(const nlohmann::json& j, Event& v) {
  v = Event{};
  // Needed because find() on a JSON array returns end() instead of failing, so the lookups below
  // would not reject a list by themselves.
  if (!j.is_object()) throw std::invalid_argument("a client event is a JSON object");
  base::ReadMember(j, "type", v.type);
  if (auto it = j.find("client"); it != j.end() && !it->is_null()) {
    v.client = it->get<ClientInfo>();
  }
  base::ReadMember(j, "steps", v.steps);
  if (auto it = j.find("step"); it != j.end() && !it->is_null()) v.step = it->get<ClientStep>();
  base::ReadMember(j, "cursor", v.cursor);
}

// Runs one connection from the request to the end of its stream. snapshot tells Follow whether
// this connection delivered a snapshot, which decides the next retry wait.
base::Status Client::FollowEventsOnce(const base::Context& ctx, bool& snapshot,
                                      const EventHandler& handler) {
  snapshot = false;
  std::string address = base_ + OwnPath("/events");
  {
    // The lock covers only the read of the cursor. It must be released before the stream starts,
    // since on_message takes the same mutex.
    std::lock_guard l(cursor_mu_);
    if (!cursor_.empty()) address += "?since=" + http::QueryEscape(cursor_);
  }
  // Taken once, before the request goes out, so the events of one connection share a stamp that is
  // not later than their arrival.
  const base::Time opened = opts_.now ? opts_.now() : base::Now();
  auto on_message = [&](std::string text) -> base::Status {
    Event ev;
    try {
      ev = nlohmann::json::parse(text).get<Event>();
    } catch (const std::exception& e) {
      base::log::Warn("salverin event stream: unreadable event", {{"err", e.what()}});
      // Returning Ok keeps the stream open, so one bad message costs only itself. The cursor does
      // not move for it.
      return base::Ok();
    }
    ev.opened = opened;
    // An event without a cursor must not erase the last one, or the next connection would lose its
    // place and ask without "since".
    if (!ev.cursor.empty()) {
      std::lock_guard l(cursor_mu_);
      cursor_ = ev.cursor;
    }
    if (ev.type == kSnapshot) {
      // Set before the handler runs, so a handler that receives the snapshot already sees the
      // client as connected.
      connected_.store(true);
      snapshot = true;
    }
    handler(ev);
    return base::Ok();
  };
  return ReadStream(ctx, address, "salverin event stream", on_message);
}

// Blocks until ctx ends, reconnecting after failures and after orderly ends alike. The handler is
// called from within this call, so what it uses must live until Follow returns.
void Client::Follow(const base::Context& ctx, const EventHandler& handler) {
  base::Duration delay = opts_.stream.min_backoff;
  while (!ctx.Done()) {
    bool snapshot = false;
    auto st = FollowEventsOnce(ctx, snapshot, handler);
    // Cleared before the retry wait, not after it. Otherwise the client would still count as
    // connected while it sleeps, up to max_backoff.
    connected_.store(false);
    if (ctx.Done()) return;
    if (snapshot) delay = opts_.stream.min_backoff;
    // A stream that ends in good order is also retried, and this error gives the log line its
    // text.
    base::Error err = st ? base::Error("salverin event stream ended") : st.error();
    if (HasStatus(err, 404)) {
      base::log::Warn("salverin does not know kavrin as a client",
                      {{"err", err}, {"retry_in", delay}});
    } else {
      base::log::Warn("salverin event stream closed", {{"err", err}, {"retry_in", delay}});
    }
    if (!ctx.Sleep(delay)) return;
    // Doubling comes after the sleep and only without a snapshot. With a minimum of 100 ms, a
    // snapshot connection followed by four without one gives waits of 100, 100, 200, 400 and 800
    // ms.
    if (!snapshot) delay = std::min(delay * 2, opts_.stream.max_backoff);
  }
}

base::Status Client::RegisterSessions(const base::Context& ctx, std::string_view endpoint,
                                      std::span<const std::string> tuners) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["session_endpoint"] = endpoint;
  // Created as an array up front, so an empty list of tuners is sent as [] and not left out.
  body["tuners"] = nlohmann::ordered_json::array();
  for (const std::string& t : tuners) body["tuners"].push_back(t);
  return Do(Via::kCall, ctx, "PATCH", OwnPath(), base::JsonCompact(body), nullptr, {200});
}

base::Result<nlohmann::json> Client::OpenSession(const base::Context& ctx,
                                                 const nlohmann::json& open) {
  nlohmann::json answer;
  auto st =
      Do(Via::kCall, ctx, "POST", OwnPath("/sessions"), base::JsonCompact(open), &answer, {200});
  if (!st) return base::Wrap(st.error(), "open a playback session");
  return PlacementAnswer(std::move(st), std::move(answer));
}

base::Result<nlohmann::json> Client::ReplaceSession(const base::Context& ctx, std::string_view key,
                                                    std::string_view failed_worker) {
  // The inner pair starts with a string, so the braces build an object with one member, not an
  // array.
  nlohmann::ordered_json body = {{"failed_worker", failed_worker}};
  nlohmann::json answer;
  auto st = Do(Via::kCall, ctx, "POST", SessionPath(key) + "/replace", base::JsonCompact(body),
               &answer, {200});
  if (!st) return base::Wrap(st.error(), "move a playback session to another worker");
  return PlacementAnswer(std::move(st), std::move(answer));
}

base::Status Client::CloseSessionReader(const base::Context& ctx, std::string_view key,
                                        std::string_view reader) {
  auto st = Do(Via::kCall, ctx, "DELETE", SessionPath(key) + "/readers/" + PathSegment(reader),
               std::nullopt, nullptr, {204});
  // An unknown session or reader is what closing was meant to reach, so a repeated close succeeds.
  // Other failures are still returned.
  if (!st && HasStatus(st.error(), 404)) return base::Ok();
  return st;
}

}  // namespace kavrin::farmclient
