// The session API of one client, served over that client's session link: preparing sessions,
// moving and closing readers, segments of on-demand sessions and the bytes of file sessions.
#include <nlohmann/json.hpp>

#include "media/engine/engine.h"
#include "media/engine/reply.h"

namespace salverin::media::engine {
namespace {

namespace http = base::http;
using base::log::Level;

// One JSON value of the expected type from the body, at most kMaxBody bytes.
template <typename T>
base::Result<T> DecodeBody(http::Request& r) {
  // A failed read and a failed decode both become ErrInvalid, so a body over the limit answers 400
  // just like broken JSON.
  auto body = http::ReadAll(*r.body, kMaxBody);
  if (!body) return base::WithDetail(ErrInvalid, body.error().Message());
  auto v = session::Decode<T>(*body, "request body");
  if (!v) return base::WithDetail(ErrInvalid, v.error().Message());
  return v;
}

// Serves all routes of one client. The client's name is fixed at construction and passed with the
// calls that concern a session, so nothing in a request can select another client's sessions.
class API {
 public:
  API(Manager& m, std::string client) : m_(m), client_(std::move(client)) {}

  void Prepare(http::ResponseWriter& w, http::Request& r) {
    auto p = DecodeBody<session::Prepare>(r);
    if (!p) return Fail(w, p.error());
    // The key arrives twice, in the path and in the body. They are compared before the manager is
    // called, so a mismatch changes nothing.
    if (p->open.key != r.PathValue("key")) {
      return Fail(w, base::WithDetail(ErrInvalid, "the open's key is not the path's"));
    }
    if (auto st = m_.Prepare(client_, *p); !st) return Fail(w, st.error());
    w.WriteHeader(204);
  }

  void MoveReader(http::ResponseWriter& w, http::Request& r) {
    auto mv = DecodeBody<session::Move>(r);
    if (!mv) return Fail(w, mv.error());
    // Zero is a valid start; only values below it are refused here.
    if (mv->start_s < 0) return Fail(w, base::WithDetail(ErrInvalid, "start_s is negative"));
    if (auto st = m_.MoveReader(client_, r.PathValue("key"), r.PathValue("reader"), mv->start_s);
        !st) {
      return Fail(w, st.error());
    }
    w.WriteHeader(204);
  }

  void CloseReader(http::ResponseWriter& w, http::Request& r) {
    if (auto st = m_.CloseReader(client_, r.PathValue("key"), r.PathValue("reader")); !st) {
      return Fail(w, st.error());
    }
    w.WriteHeader(204);
  }

  // Live and on-demand files share this route. An on-demand request ends up as a path on disk,
  // which ServeFile sends, ranges included.
  void Segment(http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    std::string track = r.PathValue("track");
    std::string name = r.PathValue("name");
    std::string reader = r.url.Query().Get("r");
    // The live branch comes before the reader check because a live request may have no reader. If
    // the key has no live session, a track called "live" is looked up like any other.
    if (track == "live" && m_.GetLive(client_, key)) return Live(w, r, key, name, reader);
    if (!session::IsName(reader)) return Fail(w, BadReader(reader));
    // The wait ends with the request's own context or after kSegmentWait, whichever is first. It
    // covers finding the file, not sending it, so it is cancelled before the answer starts.
    auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kSegmentWait);
    // Starts as "not found", so a name that is neither init.mp4 nor a well-formed segment name,
    // such as seg03.m4s, falls through to 404.
    base::Result<std::string> path = session::ErrNotFound.ToError();
    if (name == "init.mp4") {
      path = m_.Init(ctx, client_, key, track, reader);
    } else if (auto index = session::ParseSegmentName(name)) {
      path = m_.Segment(ctx, client_, key, track, *index, reader);
    }
    cancel();
    if (!path) return Fail(w, path.error());
    w.Headers().Set("Content-Type", "video/mp4");
    w.Headers().Set("Cache-Control", "private, max-age=3600");
    http::ServeFile(w, r, *path);
  }

  // A live session's playlist or segment; the reader may be empty.
  void Live(http::ResponseWriter& w, http::Request& r, const std::string& key,
            const std::string& name, const std::string& reader) {
    if (!reader.empty() && !session::IsName(reader)) return Fail(w, BadReader(reader));
    auto got = m_.LiveFile(r.Ctx(), client_, key, name, reader);
    if (!got) return Fail(w, got.error());
    // A playlist comes as bytes in memory and must be fetched afresh as it grows; a segment comes
    // as a path and may be cached for a minute.
    if (got->playlist) {
      w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
      w.Headers().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      (void)w.Write(got->bytes);
      return;
    }
    w.Headers().Set("Content-Type", "video/mp2t");
    w.Headers().Set("Cache-Control", "max-age=60");
    http::ServeFile(w, r, got->path);
  }

  // The whole worker's sessions and recordings.
  void Status(http::ResponseWriter& w, http::Request&) { AnswerJSON(w, 200, m_.Status()); }

  // Stops the recording under the key and answers its final status.
  void StopRecording(http::ResponseWriter& w, http::Request& r) {
    auto st = m_.StopRecording(client_, r.PathValue("key"));
    if (!st) return Fail(w, st.error());
    AnswerJSON(w, 200, *st);
  }

  void ServeFile(http::ResponseWriter& w, http::Request& r) {
    std::string reader = r.url.Query().Get("r");
    if (!session::IsName(reader)) return Fail(w, BadReader(reader));
    auto f = m_.OpenFile(client_, r.PathValue("key"), reader);
    if (!f) return Fail(w, f.error());
    w.Headers().Set("Content-Type", ContentType((*f)->Name()));
    w.Headers().Set("Accept-Ranges", "bytes");
    // The modification time passed here is what conditional requests are compared with.
    http::ServeContent(w, r, {.name = (*f)->Name(), .mod_time = (*f)->ModTime()}, **f);
  }

 private:
  static base::Error BadReader(const std::string& reader) {
    return base::WithDetail(ErrInvalid, "reader " + base::Quote(reader));
  }

  void Fail(http::ResponseWriter& w, const base::Error& err) { AnswerError(m_, client_, w, err); }

  // Held by reference, so the manager must outlive every copy of the handler.
  Manager& m_;
  std::string client_;
};

}  // namespace

void AnswerJSON(http::ResponseWriter& w, int status, const nlohmann::json& v) {
  std::string text;
  for (char c : v.dump()) {
    switch (c) {
      case '<':
        text += "\\u003c";
        break;
      case '>':
        text += "\\u003e";
        break;
      case '&':
        text += "\\u0026";
        break;
      default:
        text += c;
    }
  }
  text += '\n';
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}

// ErrInvalid is tested first and gives 400; other errors take the session's status code. Only
// server-side failures are logged: a 502 from an encoder is, a 503 for a full worker is not, as
// that is a normal state.
void AnswerError(const Manager& m, const std::string& client, http::ResponseWriter& w,
                 const base::Error& err) {
  int status = base::Is(err, ErrInvalid) ? 400 : session::StatusCode(err);
  if (status >= 500 && !base::Is(err, session::ErrBusy)) {
    m.Log(Level::kWarn, "session request failed", {{"client", client}, {"error", err}});
  }
  AnswerJSON(w, status, {{"error", err.Message()}});
}

// The bound routes share ownership of the API object, and the returned function shares ownership
// of the router, so both live as long as the handler does.
http::Handler Manager::Handler(const std::string& client) {
  auto api = std::make_shared<API>(*this, client);
  auto router = std::make_shared<http::Router>();
  auto bind = [api](void (API::*fn)(http::ResponseWriter&, http::Request&)) {
    return [api, fn](http::ResponseWriter& w, http::Request& r) { ((*api).*fn)(w, r); };
  };
  router->Get("/sessions/v1/status", bind(&API::Status));
  router->Put("/sessions/v1/{key}", bind(&API::Prepare));
  router->Delete("/sessions/v1/{key}", bind(&API::StopRecording));
  router->Put("/sessions/v1/{key}/readers/{reader}", bind(&API::MoveReader));
  router->Delete("/sessions/v1/{key}/readers/{reader}", bind(&API::CloseReader));
  // Takes a GET with three parts after v1. The file route has two, so they cannot clash.
  router->Get("/sessions/v1/{key}/{track}/{name}", bind(&API::Segment));
  router->Get("/sessions/v1/{key}/file", bind(&API::ServeFile));
  AddTunerRoutes(*this, client, *router);
  return [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
}

}  // namespace salverin::media::engine
