// GET "/jobs/salverin/events": the farm steps of the job view as server-sent events, for
// administrators. Each stream owns one subscription of the view: it writes the view's snapshot,
// then every frame the view publishes, and a keep-alive comment after a quiet spell; the
// subscription ends with the stream, however it ends.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "kavrin/api/handler/farm_jobs_routes.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr std::string_view kKeepalive = ": keepalive\n\n";

// One event: the id line when the frame has an id that fits on one line, then the data.
std::string EventText(const jobs::Frame& f) {
  std::string out;
  if (!f.id.empty() && f.id.find_first_of("\r\n") == std::string::npos) {
    out += "id: " + f.id + "\n";
  }
  out += "data: " + f.data + "\n\n";
  return out;
}

class FarmJobModule final : public Module {
 public:
  explicit FarmJobModule(FarmJobDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = FarmJobModule;
    routes.Add<M>(this,
                  {
                      {"GET", "/jobs/salverin/events", {&Gate::RequireAdmin}, &M::HandleEvents},
                  });
  }

 private:
  void HandleEvents(ResponseWriter& w, Request& r);

  FarmJobDeps deps_;
};

void FarmJobModule::HandleEvents(ResponseWriter& w, Request& r) {
  if (!deps_.view) return ReplyText(w, 404, "salverin is not configured");
  jobs::View::Subscription sub = deps_.view->Subscribe();
  // The subscription ends on every way out.
  struct Leave {
    std::function<void()> cancel;
    ~Leave() { cancel(); }
  } leave{sub.cancel};

  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  auto send = [&w](std::string_view text) { return w.Write(text) && w.Flush(); };
  if (!send(EventText(sub.snapshot))) return;

  const base::Context& ctx = r.Ctx();
  base::Time quiet_until = base::Now() + deps_.keepalive;
  for (;;) {
    if (auto f = sub.frames->RecvUntil(ctx, quiet_until)) {
      if (!send(EventText(*f))) return;
      quiet_until = base::Now() + deps_.keepalive;
      continue;
    }
    // Nothing came: the client left, the view dropped the subscription, or it was quiet.
    if (ctx.Done() || sub.frames->Closed()) return;
    if (base::Now() >= quiet_until) {
      if (!send(kKeepalive)) return;
      quiet_until = base::Now() + deps_.keepalive;
    }
  }
}

}  // namespace

ModuleFactory FarmJobRoutes(FarmJobDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<FarmJobModule>(deps);
  };
}

}  // namespace kavrin::handler
