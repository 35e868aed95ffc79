// The activity view of the playback sessions and workers, once or as a stream of snapshots.
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using namespace std::chrono_literals;

void Server::HandleActivity(ResponseWriter& w, Request&) {
  std::string body = opts_.live->Activity();
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// One snapshot at once and one every 2 s, until the client leaves or a write fails.
void Server::HandleActivityStream(ResponseWriter& w, Request& r) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  const base::Context& ctx = r.Ctx();
  do {
    std::string event = "event: snapshot\ndata: " + opts_.live->Activity() + "\n\n";
    if (!w.Write(event) || !w.Flush()) return;
  } while (ctx.Sleep(2s));
}

}  // namespace kavrin::handler
