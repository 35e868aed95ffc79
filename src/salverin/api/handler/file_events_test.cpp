/*
 * Drives the routes for a client's followed libraries, their file lists and the file event stream
 * through the test server. The fixture stores two libraries and a scan, then hands the server the
 * same FileEventService that the tests record through, so a recorded event can reach an open
 * stream. Stored takes another way in: it appends rows to the store directly, and the test that
 * uses it does so before opening the stream. A client has to follow a library before it can list
 * its files, so the tests start by following L.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "salverin/api/handler/testing.h"
#include "salverin/api/journal/testing.h"

namespace salverin::api::handler::file_events_test {
namespace {

namespace http = base::http;
namespace cred = media::credential;
using nlohmann::json;
using namespace std::chrono_literals;

// A fixed instant, so stored times are the same on each run. The parse result is dereferenced
// unchecked, which the constant text allows.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

using testing::Reply;

class FileEventRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so this one has
    // to check for it before it touches the store.
    if (IsSkipped() || HasFatalFailure()) return;
    // L is the library the tests follow. L2 exists but is never followed, which gives the refusals
    // a real library to refuse.
    for (const char* id : {"L", "L2"}) {
      store::Library l;
      l.id = id;
      l.name = std::string("Library ") + id;
      l.path = std::string("/media/") + id;
      l.created_at = l.updated_at = kT0;
      ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    }
    // Files made by Probed name this scan as scan_id and first_seen_scan_id, so it has to be
    // stored before them.
    store::Scan scan;
    scan.id = "S1";
    scan.root = "/media/L";
    scan.library_id = "L";
    scan.created_at = scan.updated_at = kT0;
    ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
    // Created ahead of Serve, because the service list passed there takes this pointer.
    events_ = std::make_shared<journal::FileEventService>(journal::TestRepos(S()));

    // The services are given by position, so a new field ahead of creds_ or events_ shifts these
    // arguments. The keep-alive is cut to 200 ms so that a test can wait for one without slowing
    // the run.
    Serve(Services{nullptr, nullptr, nullptr, creds_, events_}, {.file_events_keepalive = 200ms});
  }

  // The default caller is the client named in most of the paths, so a test names a caller only
  // where access or an unregistered client is the point.
  Reply Do(const std::string& method, const std::string& target,
           const std::string& as = "client kavrin") {
    return Send(method, target, "", as);
  }

  // The next frame of s and its id, which every file event has.
  std::pair<int64_t, json> Event(testing::EventStream& s) {
    testing::Frame f = s.Frame();
    // A frame without data becomes id 0 with a null message. The replay loop further down takes id
    // 0 as its sign to stop.
    if (f.data.is_null()) return {0, json()};
    EXPECT_FALSE(f.id.empty()) << f.data.dump();
    // EXPECT_FALSE above records a failure but does not return, and std::stoll throws on an empty
    // text, hence the second check.
    return {f.id.empty() ? 0 : std::stoll(f.id), f.data};
  }

  // Appends n events and returns their seqs in the order of storing. The file ids run from f0 to
  // f(n-1) and no file rows are made for them here. A failed append fails the test and leaves -1
  // in the list, so the result still has n entries.
  std::vector<int64_t> Stored(int n, const std::string& library = "L") {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      store::FileEvent e;
      e.library_id = library;
      e.file_id = "f" + std::to_string(i);
      e.kind = journal::kKindNew;
      auto seq = S().file_events->Append(Ctx(), e);
      EXPECT_TRUE(seq) << seq.error().Message();
      out.push_back(seq.value_or(-1));
    }
    return out;
  }

  // Stores a file row that already carries a container and media info, as if it had been probed,
  // and returns the same values so that a test can pass their address to Record. No event comes
  // from this call itself.
  store::File Probed(const std::string& id, const std::string& path) {
    store::File f;
    f.id = id;
    f.scan_id = f.first_seen_scan_id = "S1";
    f.library_id = "L";
    f.rel_path = path;
    f.size = 100;
    f.mtime = f.created_at = kT0;
    f.container = "mov,mp4";
    f.media_info_json = R"({"format":{"duration":"1.5"}})";
    auto st = S().files->Upsert(Ctx(), f);
    EXPECT_TRUE(st) << st.error().Message();
    return f;
  }

  std::shared_ptr<journal::FileEventService> events_;
};

TEST_P(FileEventRoutesTest, OnlyTheClientItselfOrAnAdminPasses) {
  // The file list and the DELETE answer 404 for a library that is not followed, which would hide
  // the access result under test.
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/clients/kavrin/libraries"},         {"PUT", "/clients/kavrin/libraries/L"},
      {"GET", "/clients/kavrin/libraries/L/files"}, {"GET", "/clients/kavrin/files/events"},
      {"DELETE", "/clients/kavrin/libraries/L"},
  };
  const std::set<std::string> pass = {"client kavrin", "admin"};
  for (const auto& [method, path] : routes) {
    for (const std::string who : {"anonymous", "w1", "client other", "client kavrin", "admin"}) {
      std::string what = method + " " + path + " as " + who;
      // The stream stays open after its headers, so it goes through Open and just the status is
      // compared: 200 for kavrin and admin, 401 for anonymous, 403 for w1 and the other client.
      if (path.ends_with("/events")) {
        auto s = Open(path, who);
        ASSERT_TRUE(s) << what;
        int want = pass.contains(who) ? 200 : who == "anonymous" ? 401 : 403;
        EXPECT_EQ(s->Response().status, want) << what;
        continue;
      }
      Reply r = Do(method, path, who);
      if (pass.contains(who)) {
        // Success differs by route, 200 for the GETs and 204 for PUT and DELETE, so a status below
        // 300 is enough.
        EXPECT_LT(r.status, 300) << what << ": " << r.body;
        // Deleting twice in a row answers that nothing was followed; follow again.
        if (method == "DELETE") {
          ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
        }
      } else {
        EXPECT_EQ(r.status, who == "anonymous" ? 401 : 403) << what << ": " << r.body;
        EXPECT_EQ(r.Code(), who == "anonymous" ? "UNAUTHENTICATED" : "FORBIDDEN") << what;
      }
    }
  }
}

TEST_P(FileEventRoutesTest, FollowedLibrariesAndTheirRefusals) {
  // Compared as raw text: with nothing followed the body is an empty array and a newline, not
  // null.
  EXPECT_EQ(Do("GET", "/clients/kavrin/libraries").body, "[]\n");
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);  // again: no change
  Reply listed = Do("GET", "/clients/kavrin/libraries");
  ASSERT_EQ(listed.status, 200);
  ASSERT_TRUE(listed.Json().is_array()) << listed.body;
  ASSERT_EQ(listed.Json().size(), 1u);
  EXPECT_EQ(listed.Json()[0]["id"], "L");
  EXPECT_EQ(listed.Json()[0]["name"], "Library L");

  struct Case {
    std::string method, target, as;
    int status;
    std::string code, message;
  };
  // The rows for "ghost" are sent as admin, since another client would be stopped with 403 before
  // the name is looked up. The file list of ghost answers LIBRARY_NOT_FOLLOWED, unlike the other
  // ghost routes. For the cursor, abc and -1 are no valid seq and give 400, while 5 is well formed
  // but this test recorded no event, so it gives 410.
  const std::vector<Case> cases = {
      {"PUT", "/clients/kavrin/libraries/nope", "client kavrin", 404, "LIBRARY_NOT_FOUND",
       "library not found"},
      {"DELETE", "/clients/kavrin/libraries/L2", "client kavrin", 404, "LIBRARY_NOT_FOLLOWED",
       "the client does not follow that library"},
      {"GET", "/clients/ghost/libraries", "admin", 404, "CLIENT_NOT_REGISTERED",
       "no client named \"ghost\" is registered"},
      {"PUT", "/clients/ghost/libraries/L", "admin", 404, "CLIENT_NOT_REGISTERED",
       "no client named \"ghost\" is registered"},
      {"GET", "/clients/kavrin/libraries/L2/files", "client kavrin", 404, "LIBRARY_NOT_FOLLOWED",
       "the client does not follow that library"},
      {"GET", "/clients/ghost/libraries/L/files", "admin", 404, "LIBRARY_NOT_FOLLOWED",
       "the client does not follow that library"},
      {"GET", "/clients/ghost/files/events", "admin", 404, "CLIENT_NOT_REGISTERED",
       "no client named \"ghost\" is registered"},
      {"GET", "/clients/kavrin/files/events?since=abc", "client kavrin", 400, "INVALID_REQUEST",
       "since must be a seq this stream sent"},
      {"GET", "/clients/kavrin/files/events?since=-1", "client kavrin", 400, "INVALID_REQUEST",
       "since must be a seq this stream sent"},
      {"GET", "/clients/kavrin/files/events?since=5", "client kavrin", 410, "FILE_EVENTS_EXPIRED",
       "the cursor is older than the events still kept; list the library's files to rebuild"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.as);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.target;
    EXPECT_EQ(r.Message(), c.message) << c.target;
  }
  // L was followed twice, yet a single DELETE empties the list, so the repeated PUT added no
  // second entry.
  EXPECT_EQ(Do("DELETE", "/clients/kavrin/libraries/L").status, 204);
  EXPECT_EQ(Do("GET", "/clients/kavrin/libraries").body, "[]\n");
}

TEST_P(FileEventRoutesTest, FileListBoundsItsPaging) {
  // Ids and paths sort in opposite ways and F is stored first, so the expected order G, F can come
  // only from sorting by rel_path.
  store::File f = Probed("F", "b.mkv");
  Probed("G", "a.mkv");
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
  struct Case {
    std::string query;
    int64_t limit, offset;
    std::vector<std::string> ids;
  };
  // A limit that is 0, above 2000 or no number falls back to 500 instead of being clamped, and
  // 2000 itself is still taken. An offset that is negative or no number becomes 0. With
  // limit=1&offset=1 the page skips G and holds F, while total stays 2 whatever the page.
  for (const Case& c : std::vector<Case>{{"", 500, 0, {"G", "F"}},
                                         {"?limit=0", 500, 0, {"G", "F"}},
                                         {"?limit=2001", 500, 0, {"G", "F"}},
                                         {"?limit=x&offset=-3", 500, 0, {"G", "F"}},
                                         {"?limit=2000&offset=x", 2000, 0, {"G", "F"}},
                                         {"?limit=1&offset=1", 1, 1, {"F"}}}) {
    Reply r = Do("GET", "/clients/kavrin/libraries/L/files" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json j = r.Json();
    EXPECT_EQ(j["limit"], c.limit) << c.query;
    EXPECT_EQ(j["offset"], c.offset) << c.query;
    EXPECT_EQ(j["total"], 2) << c.query;
    std::vector<std::string> ids;
    for (const json& file : j["files"]) ids.push_back(file["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // The list carries the probe result; a stream's FILE_NEW does not.
  Reply page = Do("GET", "/clients/kavrin/libraries/L/files?limit=1&offset=1");
  // Searching the raw text shows that media_info is nested as JSON and not sent as a quoted
  // string.
  EXPECT_NE(page.body.find(R"("media_info":{"format":{"duration":"1.5"}})"), std::string::npos)
      << page.body;
  // The key order can be checked on the text only, because nlohmann::json sorts the keys when it
  // parses.
  EXPECT_TRUE(page.body.starts_with(R"({"files":[{"id":"F",)")) << page.body;
  // Both events carry the same file row, media info included, so a difference between the two
  // messages comes from the kind alone. They are recorded before the stream opens and therefore
  // arrive as a replay after seq 0.
  events_->Record(Ctx(), journal::kKindNew, &f);
  events_->Record(Ctx(), journal::kKindProbed, &f);
  auto s = Open("/clients/kavrin/files/events?since=0");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Response().status, 200);
  EXPECT_EQ(s->Next(), ": since 0");
  auto [id1, fresh] = Event(*s);
  auto [id2, probed] = Event(*s);
  EXPECT_EQ(fresh["type"], "FILE_NEW");
  EXPECT_FALSE(fresh["file"].contains("media_info"));
  EXPECT_EQ(probed["type"], "FILE_PROBED");
  EXPECT_EQ(probed["file"]["media_info"], json::parse(f.media_info_json));
  EXPECT_GT(id2, id1);
}

TEST_P(FileEventRoutesTest, StreamSaysWhereItStartsThenCarriesFramesAndKeepAlives) {
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
  auto s = Open("/clients/kavrin/files/events");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Response().status, 200);
  EXPECT_EQ(s->Response().header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->Response().header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(s->Response().header.Get("X-Accel-Buffering"), "no");
  // No since was given and nothing has been recorded yet, so the stream reports 0 as its starting
  // point.
  EXPECT_EQ(s->Next(), ": since 0");
  // With no event waiting, the next thing sent is the keep-alive, due after the 200 ms set in
  // SetUp.
  EXPECT_EQ(s->Next(), ": keepalive");

  store::File f = Probed("F", "a.mkv");
  events_->Record(Ctx(), journal::kKindNew, &f);
  auto [id, message] = Event(*s);
  EXPECT_EQ(message["type"], "FILE_NEW");
  // The seq in the message and the id of the frame have to agree, since a reader may hand back
  // either of them as since.
  EXPECT_EQ(message["seq"], id);
  EXPECT_EQ(message["library_id"], "L");
  EXPECT_EQ(message["file"]["rel_path"], "a.mkv");

  // A reader that comes back with the last id it applied gets what followed it.
  store::File g = Probed("G", "b.mkv");
  // Recorded while the first stream is open but never read from it, so the second stream has to
  // deliver it by replay from the cursor.
  events_->Record(Ctx(), journal::kKindNew, &g);
  s.reset();
  auto again = Open("/clients/kavrin/files/events?since=" + std::to_string(id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Next(), ": since " + std::to_string(id));
  auto [next, resumed] = Event(*again);
  EXPECT_GT(next, id);
  EXPECT_EQ(resumed["file"]["id"], "G");
}

TEST_P(FileEventRoutesTest, ALongReplayArrivesWholeAndInOrder) {
  ASSERT_EQ(Do("PUT", "/clients/kavrin/libraries/L").status, 204);
  // Stored before the stream opens, so these 5000 events have to come out of the replay and not
  // from live delivery.
  std::vector<int64_t> due = Stored(5000);
  Stored(20, "L2");
  auto s = Open("/clients/kavrin/files/events?since=0");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Response().status, 200);
  EXPECT_EQ(s->Next(), ": since 0");
  std::vector<int64_t> got;
  // The stream does not end after the replay, so the loop counts up to the expected number. The
  // break on id 0 keeps a broken stream from looping without end.
  while (got.size() < due.size()) {
    auto [id, message] = Event(*s);
    if (id == 0) break;
    EXPECT_EQ(message["seq"], id);
    got.push_back(id);
  }
  // Comparing the whole lists catches a gap, a repeat and a swapped pair at once.
  EXPECT_EQ(got, due);
  // The stream is still live.
  store::File f = Probed("F", "a.mkv");
  events_->Record(Ctx(), journal::kKindChanged, &f);
  EXPECT_GT(Event(*s).first, due.back());
}

SALVERIN_STORE_ENGINES(FileEventRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::file_events_test
