// The players' session routes: heartbeats and the end of a play session; and the activity view
// of the playback sessions and workers, once or as a stream of snapshots.
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/session_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using namespace std::chrono_literals;

namespace {

// In bytes; a body that ReadAll refuses is answered 400.
constexpr int64_t kHeartbeatLimit = 65536;

// Who reports on a session: the calling profile and the paired device.
struct Caller {
  std::string user_id;
  std::string device_id;
  bool admin = false;
};

Caller CallerOf(const Request& r) {
  Caller c{.device_id = Gate::DeviceFrom(r)};
  // Without a profile on the request, user_id stays empty and admin stays false, leaving the
  // device id as the only identification.
  if (auto p = Gate::ProfileFrom(r)) {
    c.user_id = p->id;
    c.admin = p->role == "admin";
  }
  return c;
}

// Holds no state of its own besides the tracker. The handlers use deps_.live without a null check,
// so it must be set.
class SessionModule final : public Module {
 public:
  explicit SessionModule(SessionDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = SessionModule;
    using G = Gate;
    routes.Add<M>(this,
                  {
                      {"POST", "/sessions/{id}/heartbeat", {&G::WithProfile}, &M::HandleHeartbeat},
                      {"POST", "/sessions/{id}/end", {&G::WithProfile}, &M::HandleEndSession},
                      {"GET", "/activity", {&G::RequireAdmin}, &M::HandleActivity},
                      {"GET", "/activity/stream", {&G::RequireAdmin}, &M::HandleActivityStream},
                  });
  }

 private:
  void HandleHeartbeat(ResponseWriter& w, Request& r);
  void HandleEndSession(ResponseWriter& w, Request& r);
  void HandleActivity(ResponseWriter& w, Request& r);
  void HandleActivityStream(ResponseWriter& w, Request& r);

  SessionDeps deps_;
};

}  // namespace

ModuleFactory SessionRoutes(SessionDeps deps) {
  // The factory keeps its own deps and copies them into each module it makes, so modules from one
  // factory share one tracker. The gate passed in isn't needed, because Mount names its guards as
  // Gate members.
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<SessionModule>(deps);
  };
}

void SessionModule::HandleHeartbeat(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  std::string body;
  // A request without a body is passed on as an empty string, and the tracker decides whether that
  // is a valid heartbeat.
  if (r.body) {
    auto got = base::http::ReadAll(*r.body, kHeartbeatLimit);
    if (!got) return ReplyText(w, 400, "invalid heartbeat");
    body = std::move(*got);
  }
  Caller c = CallerOf(r);
  // Checked before the heartbeat is applied, so a foreign caller can't change the session. Only
  // kForbidden stops here; other results go on.
  if (deps_.live->SessionAccess(id, c.user_id, c.device_id, c.admin) ==
      SessionTracker::Access::kForbidden) {
    return ReplyText(w, 403, "session belongs to another device or profile");
  }
  auto applied = deps_.live->Heartbeat(r.Ctx(), id, body);
  // Two levels of result: an error means that the heartbeat was not accepted (400), while a false
  // value means that no such session is known (404).
  if (!applied) return ReplyText(w, 400, "invalid heartbeat");
  if (!*applied) return ReplyText(w, 404, "unknown session");
  w.WriteHeader(204);
}

void SessionModule::HandleEndSession(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  Caller c = CallerOf(r);
  if (deps_.live->SessionAccess(id, c.user_id, c.device_id, c.admin) ==
      SessionTracker::Access::kForbidden) {
    return ReplyText(w, 403, "session belongs to another device or profile");
  }
  // No result is looked at, so a caller that passed the access check gets 204 whether or not there
  // was still a session to end.
  deps_.live->End(r.Ctx(), id);
  w.WriteHeader(204);
}

void SessionModule::HandleActivity(ResponseWriter& w, Request&) {
  // The tracker returns finished JSON text, which is sent as it is.
  std::string body = deps_.live->Activity();
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// One snapshot at once and one every 2 s, until the client leaves or a write fails.
void SessionModule::HandleActivityStream(ResponseWriter& w, Request& r) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  // Asks reverse proxies that honour this header not to buffer the stream, which would hold
  // snapshots back.
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  const base::Context& ctx = r.Ctx();
  do {
    // The blank line ends the event. The snapshot must be a single line, because in an event
    // stream each further line would need its own "data:" prefix.
    std::string event = "event: snapshot\ndata: " + deps_.live->Activity() + "\n\n";
    // Flush sends each snapshot out at once instead of leaving it in a buffer until more data
    // follows.
    if (!w.Write(event) || !w.Flush()) return;
  } while (ctx.Sleep(2s));
}

}  // namespace kavrin::handler
