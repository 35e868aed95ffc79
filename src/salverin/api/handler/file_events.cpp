// A client's followed libraries, their file lists and the client's file-event stream.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/handler/file_event_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// Used when limit is missing, unreadable or outside 1 to kMaxFilesLimit. A value that is too large
// is not cut to the maximum: 5000 gives 500, not 2000.
constexpr int64_t kDefaultFilesLimit = 500;
constexpr int64_t kMaxFilesLimit = 2000;
// Frames are gathered into writes of about this size while more are ready at once.
constexpr size_t kStreamWrite = 32 << 10;
constexpr char kBadSince[] = "since must be a seq this stream sent";

// A whole decimal number, optionally signed.
std::optional<int64_t> WholeDecimal(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is removed first: "+7" gives 7.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up, so "12a" is refused although 12 was parsed. A number too
  // large for int64_t sets ec and is refused as well.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The one place that turns the journal's errors into answers, shared by all five handlers. client
// is used only in the message for an unregistered name; an error with no match answers 500.
void FileEventsError(http::ResponseWriter& w, const base::Error& err, std::string_view client) {
  if (base::Is(err, store::ErrClientNotFound)) {
    return EncodeError(w, 404, "CLIENT_NOT_REGISTERED",
                       fmt::format("no client named {} is registered", base::Quote(client)));
  }
  if (base::Is(err, journal::ErrLibraryNotFound)) {
    return EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
  }
  if (base::Is(err, journal::ErrLibraryNotFollowed)) {
    return EncodeError(w, 404, "LIBRARY_NOT_FOLLOWED", journal::ErrLibraryNotFollowed.Text());
  }
  if (base::Is(err, journal::ErrCursorExpired)) {
    return EncodeError(w, 410, "FILE_EVENTS_EXPIRED", journal::ErrCursorExpired.Text());
  }
  EncodeError(w, 500, "CLIENT_FILES_FAILED", err.Message());
}

void FollowAnswered(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

class FileEventModule final : public Module {
 public:
  explicit FileEventModule(FileEventDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = FileEventModule;
    using C = RouteClass;
    std::vector<Route> t;
    // With no service the condition is false; the handlers dereference file_events without a check
    // and rely on it.
    AddRows<M>(
        t, this, deps_.file_events != nullptr,
        {{"GET", "/clients/{name}/libraries", C::kClientSelf, 0, &M::HandleListClientLibraries},
         {"PUT", "/clients/{name}/libraries/{id}", C::kClientSelf, 0,
          &M::HandleFollowClientLibrary},
         {"DELETE", "/clients/{name}/libraries/{id}", C::kClientSelf, 0,
          &M::HandleUnfollowClientLibrary},
         {"GET", "/clients/{name}/libraries/{id}/files", C::kClientSelf, 0,
          &M::HandleListClientLibraryFiles},
         {"GET", "/clients/{name}/files/events", C::kClientSelf, 0, &M::HandleClientFileEvents}});
    return t;
  }

 private:
  void HandleListClientLibraries(http::ResponseWriter& w, http::Request& r);
  void HandleFollowClientLibrary(http::ResponseWriter& w, http::Request& r);
  void HandleUnfollowClientLibrary(http::ResponseWriter& w, http::Request& r);
  void HandleListClientLibraryFiles(http::ResponseWriter& w, http::Request& r);
  void HandleClientFileEvents(http::ResponseWriter& w, http::Request& r);

  const FileEventDeps deps_;
};

}  // namespace

void FileEventModule::HandleListClientLibraries(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  auto libraries = deps_.file_events->Followed(r.Ctx(), name);
  if (!libraries) return FileEventsError(w, libraries.error(), name);
  // ordered_json keeps each library's keys in the order they were inserted, where plain json would
  // sort them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const store::Library& l : *libraries) out.push_back(l);
  Encode(w, 200, out);
}

void FileEventModule::HandleFollowClientLibrary(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  if (auto st = deps_.file_events->Follow(r.Ctx(), name, r.PathValue("id")); !st) {
    return FileEventsError(w, st.error(), name);
  }
  FollowAnswered(w);
}

void FileEventModule::HandleUnfollowClientLibrary(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  auto removed = deps_.file_events->Unfollow(r.Ctx(), name, r.PathValue("id"));
  if (!removed) return FileEventsError(w, removed.error(), name);
  // Unfollow reports "was not followed" as a false value and not as an error, so it is turned into
  // the matching error here.
  if (!*removed) return FileEventsError(w, journal::ErrLibraryNotFollowed, name);
  FollowAnswered(w);
}

void FileEventModule::HandleListClientLibraryFiles(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  auto q = r.url.Query();
  int64_t limit = kDefaultFilesLimit;
  if (auto v = WholeDecimal(q.Get("limit")); v && *v >= 1 && *v <= kMaxFilesLimit) limit = *v;
  int64_t offset = 0;
  if (auto v = WholeDecimal(q.Get("offset")); v && *v >= 0) offset = *v;
  auto page = deps_.file_events->ListFiles(r.Ctx(), name, r.PathValue("id"), limit, offset);
  if (!page) return FileEventsError(w, page.error(), name);
  // Built as text because EncodeFile already returns encoded JSON. An empty page with the defaults
  // gives {"files":[],"total":0,"limit":500,"offset":0}, if the total is 0 too. The limit and
  // offset shown are those actually used, not those asked for.
  std::string body = "{\"files\":[";
  for (size_t i = 0; i < page->files.size(); ++i) {
    if (i > 0) body.push_back(',');
    body += journal::EncodeFile(page->files[i]);
  }
  body += fmt::format("],\"total\":{},\"limit\":{},\"offset\":{}}}\n", page->total, limit, offset);
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void FileEventModule::HandleClientFileEvents(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  int64_t since = 0;
  if (std::string raw = r.url.Query().Get("since"); !raw.empty()) {
    auto v = WholeDecimal(raw);
    // Unlike a bad limit, a bad since is refused and not replaced: starting from 0 instead would
    // quietly give the client a different place in the journal.
    if (!v || *v < 0) return EncodeError(w, 400, "INVALID_REQUEST", kBadSince);
    since = *v;
  }
  const base::Context& ctx = r.Ctx();
  // Has to come before BeginEventStream: once the stream has begun, an error can no longer be
  // answered with a status of its own.
  auto opened = deps_.file_events->Subscribe(ctx, name, since);
  if (!opened) return FileEventsError(w, opened.error(), name);
  journal::SubscriptionPtr sub = std::move(*opened);
  // Unsubscribes on every way out from here on, failed writes included. It refers to sub, so it is
  // declared after it and destroyed before it.
  struct Leave {
    journal::FileEventService& svc;
    const journal::SubscriptionPtr& sub;
    ~Leave() { svc.Unsubscribe(sub); }
  } leave{*deps_.file_events, sub};

  BeginEventStream(w);
  // A line that starts with a colon is a comment in an event stream, which clients ignore.
  // Flushing it lets the client see at once that the stream is open.
  if (!w.Write(fmt::format(": since {}\n\n", since)) || !w.Flush()) return;
  const base::Duration period = deps_.keepalive;
  base::Time keepalive = base::Now() + period;
  // Frames ready one after the other leave in one write; the write goes out when no frame is
  // ready at once.
  std::string out;
  auto send = [&] {
    if (out.empty()) return true;
    bool ok = w.Write(out) && w.Flush();
    out.clear();
    return ok;
  };
  for (;;) {
    journal::MessagePtr m;
    // With nothing gathered, this waits until the next keep-alive is due; with frames in out, the
    // zero time makes it return at once. If two messages are ready, two rounds gather them, the
    // third finds none, and both leave in one write.
    auto took = sub->Take(ctx, out.empty() ? keepalive : base::Time{}, m);
    // Frames already gathered are still sent. The result doesn't matter, as the stream ends either
    // way.
    if (took == journal::Subscription::Took::kEnd || ctx.Done()) {
      (void)send();
      return;
    }
    if (took == journal::Subscription::Took::kMessage) {
      // The id is the seq a client passes as since to resume. The blank line ends the event, so
      // the JSON has to be a single line.
      out += fmt::format("id: {}\ndata: ", m->seq);
      out += m->json;
      out += "\n\n";
      // Without this limit, a steady run of ready messages would let out grow and never be
      // written.
      if (out.size() >= kStreamWrite && !send()) return;
    } else if (!send()) {
      return;
    }
    // Checked after every round, so a busy stream gets keep-alives too. Gathered frames go first,
    // which keeps the comment from overtaking them.
    if (base::Now() >= keepalive) {
      if (!send() || !WriteKeepAlive(w)) return;
      keepalive = base::Now() + period;
    }
  }
}

std::unique_ptr<Module> FileEventRoutes(FileEventDeps deps) {
  return std::make_unique<FileEventModule>(std::move(deps));
}

}  // namespace salverin::api::handler
