/*
 * Drives the projector against a catalogue database and checks the rows, cursor, recounts and
 * kicks that come out. Tests of the whole loop run it on a thread of its own and feed it through
 * the farm client from an HTTP stub of the coordinator. Tests of a rebuild call it directly with
 * an in-process farm whose hook applies live events in the middle of a listing, and the rest hand
 * decoded events to Apply or ApplyAll with no farm at all. Stream, rebuild and recount finish in
 * no set order, so the loop tests store their rows and cursor first, start the loop and then poll
 * the catalogue until the expected state appears.
 */
#include "kavrin/services/projector/projector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/data/store/refusal_testing.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::projector {
namespace {

namespace http = base::http;
using farmclient::testing::Coordinator;
using farmclient::testing::Reply;
using farmclient::testing::Seen;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits up to 20 s for pred.
template <typename F>
bool Eventually(F pred) {
  // 400 sleeps of 50 ms make the 20 s; the time pred itself takes comes on top, so a predicate
  // that queries the database stretches the limit.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the last sleep, so that a condition that came true during it still counts.
  return pred();
}

// Collects the log lines written while it lives. The sink holds a pointer to this object, so
// declare it before the projector it listens to: the projector is then destroyed first and its
// tasks have ended before the sink is taken away.
class LogLines {
 public:
  LogLines() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // With exceptions off, a line that is not JSON is stored as a discarded value, which Count
      // passes over because it is not an object.
      lines_.push_back(json::parse(line, nullptr, false));
    });
  }
  ~LogLines() { base::log::SetSink({}); }
  size_t Count(std::string_view msg) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const json& j : lines_) {
      if (j.is_object() && j.value("msg", "") == msg) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> lines_;
};

// A file the farm has listed but not probed (yet).
json UnprobedJSON(const std::string& id, const std::string& rel) {
  // The missing media_info is what marks the file as unprobed; size and mtime are there, as for
  // any listed file.
  return {{"id", id}, {"rel_path", rel}, {"size", 100}, {"mtime", "2026-01-02T03:04:05Z"}};
}
// A file the farm has probed.
json FileJSON(const std::string& id, const std::string& rel) {
  json f = UnprobedJSON(id, rel);
  f["media_info"] = {{"container", "matroska"}, {"duration_s", 30}};
  return f;
}
// A null file leaves the member out of the event instead of sending it as null.
json EventJSON(int64_t seq, const std::string& type, const std::string& library, json file) {
  json e = {{"type", type}, {"seq", seq}, {"library_id", library}};
  if (!file.is_null()) e["file"] = std::move(file);
  return e;
}

// A stand-in of the coordinator for the projector: follows, pages of each library's listing,
// and a file-event stream that replays the events after "since" and then sends new ones as
// they are added. It answers 410 to the next stream requests while gone is above 0.
class FarmStub {
 public:
  FarmStub() {
    coord_.SetAnswer([this](http::ResponseWriter& w, const Seen& s) { Serve(w, s); });
  }
  // The destructor's body runs before the members go, so open streams see the flag within about
  // one 20 ms tick and return, and coord_ can then end its requests.
  ~FarmStub() { stop_ = true; }

  std::string API() const { return coord_.API(); }
  void List(const std::string& library, std::vector<json> files) {
    std::lock_guard l(mu_);
    listing_[library] = std::move(files);
  }
  // Events stay stored and every stream picks its own by seq, so one may be added before or during
  // a stream and is replayed to a client that reconnects with an older cursor. Add them in rising
  // seq: with 5 added before 3, both go out, last ends at 3, and 5 is sent again on the next tick.
  void Add(json event) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(event));
  }
  void Gone(int n) { gone_ = n; }
  // The raw queries of the stream requests so far.
  std::vector<std::string> StreamQueries() const {
    std::vector<std::string> out;
    for (const Seen& s : coord_.Requests()) {
      if (s.path == "/salverin/v1/clients/kavrin/files/events") out.push_back(s.raw_query);
    }
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, const Seen& s) {
    const std::string libs = "/salverin/v1/clients/kavrin/libraries/";
    if (s.path == "/salverin/v1/clients/kavrin/files/events") return Stream(w, s);
    // A PUT succeeds with an empty answer whatever its path, which is how a request to follow a
    // library is met.
    if (s.method == "PUT") return Reply(w, 204, "");
    if (s.path.starts_with(libs) && s.path.ends_with("/files")) {
      // The 6 is the length of "/files": what is left between the prefix and that ending is the
      // library id, so a path ending in "libraries/S1/files" gives "S1".
      std::string id = s.path.substr(libs.size(), s.path.size() - libs.size() - 6);
      http::Values q = http::ParseQuery(s.raw_query);
      // std::stoll throws on an empty text, so the request must carry both limit and offset.
      int64_t limit = std::stoll(q.Get("limit"));
      int64_t offset = std::stoll(q.Get("offset"));
      json page = {{"files", json::array()}, {"limit", limit}, {"offset", offset}};
      std::lock_guard l(mu_);
      // A library that was never listed gets an empty entry here, so the answer is a page with
      // total 0 and not a 404.
      const std::vector<json>& all = listing_[id];
      // With 3 files, limit 2 and offset 2 the page holds just the third file while total says 3;
      // an offset past the end gives an empty page with the same total.
      for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(all.size()); ++i) {
        page["files"].push_back(all[static_cast<size_t>(i)]);
      }
      page["total"] = all.size();
      return Reply(w, 200, page.dump());
    }
    Reply(w, 404, "{}");
  }

  void Stream(http::ResponseWriter& w, const Seen& s) {
    if (gone_ > 0) {
      --gone_;
      return Reply(w, 410, R"({"error":"events gone"})");
    }
    int64_t last = 0;
    // The 6 is the length of "since=". Without a cursor in the query last stays 0, so the stream
    // replays every event from seq 1 on.
    if (s.raw_query.starts_with("since=")) last = std::stoll(s.raw_query.substr(6));
    w.Headers().Set("Content-Type", "text/event-stream");
    // Sending the headers at once opens the stream for the client even when no event is due yet.
    w.WriteHeader(200);
    (void)w.Flush();
    for (int tick = 0; !stop_; ++tick) {
      std::vector<json> todo;
      {
        // The due events are copied under the lock and written after it is released, so a slow
        // client cannot hold up Add or a listing request.
        std::lock_guard l(mu_);
        for (const json& e : events_) {
          if (e["seq"].get<int64_t>() > last) todo.push_back(e);
        }
      }
      for (const json& e : todo) {
        last = e["seq"].get<int64_t>();
        if (!w.Write("data: " + e.dump() + "\n\n") || !w.Flush()) return;
      }
      // Every fifth tick, about every 100 ms, a comment line goes out that carries no event. Its
      // failed write is how the handler learns that the client has left while there is nothing
      // else to send.
      if (tick % 5 == 0 && (!w.Write(": ping\n\n") || !w.Flush())) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<json>> listing_;
  std::vector<json> events_;
  std::atomic<int> gone_{0};
  std::atomic<bool> stop_{false};
  Coordinator coord_;  // declared last: its requests end before the rest goes
};

// A projector's Run on a task of its own, ended and joined with the object.
class Running {
 public:
  // The projector is held by reference and must outlive this object, so declare it first. Many
  // tests keep this object in an inner block, so that the loop has ended before they read the
  // final rows.
  explicit Running(Projector& p) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([&p, ctx = ctx] { p.Run(ctx); });
  }
  ~Running() {
    // The cancel must come before the join: Run returns only when its context ends, and a join
    // without it would wait forever.
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Sets up linked libraries and earlier rows, and reads results back through the same pool the
// projector writes to, so a check sees what was committed.
class ProjectorTest : public store::testing::EngineTest {
 protected:
  // A linked film library at /media/films.
  store::Library Linked(const std::string& name, const std::string& farm_id,
                        const std::string& kind = "movies") {
    auto lib = Repo<store::Libraries>().CreateLibrary(Ctx(), name, kind, "/media/" + name, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    auto linked =
        Repo<store::Libraries>().SetLibraryLink(Ctx(), lib->id, farm_id, "/farm/" + name, false);
    EXPECT_TRUE(linked) << linked.error().Message();
    return *linked;
  }
  // A row as an earlier projection left it.
  void Projected(const store::Library& lib, const std::string& farm_id, const std::string& rel) {
    store::FileUpsert f;
    // The key is the library id, a colon and the relative path, the same form the projector gives
    // its rows. An event for the same path therefore meets this row instead of making a second
    // one.
    f.file_key = lib.id + ":" + rel;
    f.library_id = lib.id;
    f.library_name = lib.name;
    f.library_kind = lib.kind;
    f.path = lib.path + "/" + rel;
    f.size_bytes = 100;
    f.kind = "movie";
    auto r = Repo<store::Projection>().UpsertProjectedFile(Ctx(), farm_id, f);
    ASSERT_TRUE(r) << r.error().Message();
  }
  base::Time UpdatedAt(const std::string& farm_id) {
    auto row = Repo<store::Projection>().FileBySalverinID(Ctx(), farm_id);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->updated_at : base::Time{};
  }
  int64_t Cursor() {
    // A cursor that cannot be read shows as -1, a value no test waits for or expects.
    return Repo<store::Projection>().GetCursor(Ctx(), kCursorStream).value_or(-1);
  }
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    // Starts at -1 so that a failed query cannot pass for a count of 0.
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
  // Whether the farm file has a live row.
  bool Live(const std::string& farm_id) {
    // False both for a retired row and for no row at all; a test that needs to know there was
    // never a row counts without the retired_at condition.
    return Count(
               "select count(*) from media_files where salverin_file_id = $1 and retired_at is "
               "null",
               {farm_id}) == 1;
  }
  // Goes through the farm client over HTTP, so the request paths, the decoding of events and the
  // handling of a 410 are exercised too.
  std::shared_ptr<API> Client(const FarmStub& farm) {
    auto c = farmclient::Client::New(farm.API());
    EXPECT_TRUE(c && *c);
    return ClientAPI(*c);
  }
  // Short waits, so that recounts and reconnects happen well within Eventually's limit. Tests that
  // depend on a wait's length set their own value over these.
  Options Quick() {
    Options o;
    o.settle = 100ms;
    o.retry = 300ms;
    o.idle = 300ms;
    return o;
  }
};

// The library has no rows, so it is rebuilt from a listing that shows f1 while the stream's event
// 4 removes f1. Whichever gets there first, f1 must end up without a live row. The events for an
// unknown library and for a text file write nothing but must still move the cursor, or it would
// never reach 4.
TEST_P(ProjectorTest, TheStreamProjectsFilesRetiresRemovalsAndMovesTheCursor) {
  store::Library films = Linked("films", "S1");
  FarmStub farm;
  farm.List("S1", {FileJSON("f1", "A (2001)/A (2001).mkv")});
  json probed = FileJSON("f2", "B (2002)/B (2002).mkv");
  probed["media_info"] = {{"container", "matroska"}, {"duration_s", 61.5}};
  probed["sidecars"] = {{{"name", "B (2002).en.srt"}, {"size", 10}, {"mtime", 5}}};
  probed["content_version"] = 4;
  farm.Add(EventJSON(1, "FILE_NEW", "S1", probed));
  farm.Add(EventJSON(2, "FILE_NEW", "S-unknown", FileJSON("f9", "C (2003)/C (2003).mkv")));
  farm.Add(EventJSON(3, "FILE_NEW", "S1", FileJSON("f3", "notes.txt")));  // not a video
  farm.Add(EventJSON(4, "FILE_REMOVED", "S1", FileJSON("f1", "A (2001)/A (2001).mkv")));
  Projector p(&GetPool(), Client(farm), nullptr, Quick());
  std::atomic<int> kicks{0};
  p.SetKick([&] { ++kicks; });
  {
    Running run(p);
    ASSERT_TRUE(Eventually([&] { return Cursor() == 4; })) << Cursor();
    // The cursor reaches 4 before the settle time is over, so the recount and the kick need a wait
    // of their own. The count is 1 because f2 alone is left.
    ASSERT_TRUE(Eventually([&] {
      return kicks > 0 && Count("select file_count from libraries where id = $1", {films.id}) == 1;
    }));
  }
  EXPECT_FALSE(Live("f1"));
  EXPECT_TRUE(Live("f2"));
  EXPECT_FALSE(Live("f9"));
  EXPECT_EQ(Count("select count(*) from media_files where file_key like '%notes.txt'"), 0);
  auto row = Repo<store::Projection>().FileBySalverinID(Ctx(), "f2");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->file_key, films.id + ":B (2002)/B (2002).mkv");
  EXPECT_EQ(row->path, "/media/films/B (2002)/B (2002).mkv");
  EXPECT_EQ(row->content_version, 4);
  ASSERT_TRUE(row->probe.has_value());
  EXPECT_DOUBLE_EQ(row->probe->duration_s, 61.5);
  EXPECT_EQ(Count("select count(*) from external_subtitles where provider = 'local' and "
                  "file_id = $1::uuid",
                  {row->id}),
            1);
  // No cursor was stored at the start, so the first request carries no since.
  EXPECT_EQ(farm.StreamQueries().front(), "");
}

// A worker's listing is only its word: a file gets a row once the farm's probe of it succeeded,
// from an event or a listing, and a row the catalogue holds follows its file's changes.
TEST_P(ProjectorTest, AFileGetsARowOnlyOnceItsProbeSucceeded) {
  store::Library films = Linked("films", "S1");
  // With a row already there this library is not fresh, so its new state can come only from the
  // events.
  Projected(films, "k1", "Kept (2001)/Kept (2001).mkv");
  Linked("more", "S2");  // no rows yet: rebuilt from its listing
  FarmStub farm;
  farm.List("S1", {FileJSON("k1", "Kept (2001)/Kept (2001).mkv")});
  farm.List("S2", {UnprobedJSON("p0", "Phantom Dir/Listed.mkv"),
                   FileJSON("l1", "Listed (2004)/Listed (2004).mkv")});
  json changed = UnprobedJSON("k1", "Kept (2001)/Kept (2001).mkv");
  changed["size"] = 250;
  farm.Add(EventJSON(1, "FILE_NEW", "S1", UnprobedJSON("p1", "Phantom Dir/One.mkv")));
  farm.Add(EventJSON(2, "FILE_NEW", "S1", UnprobedJSON("p2", "Phantom Dir/Two.mkv")));
  farm.Add(EventJSON(3, "FILE_NEW", "S1", UnprobedJSON("r1", "Real (2003)/Real (2003).mkv")));
  farm.Add(EventJSON(4, "FILE_PROBED", "S1", FileJSON("r1", "Real (2003)/Real (2003).mkv")));
  farm.Add(EventJSON(5, "FILE_CHANGED", "S1", changed));
  Projector p(&GetPool(), Client(farm), nullptr, Quick());
  {
    Running run(p);
    // The two conditions are reached separately: the cursor by the stream, l1 by the rebuild of
    // the second library.
    ASSERT_TRUE(Eventually([&] { return Cursor() == 5 && Live("l1"); })) << Cursor();
  }
  for (const char* phantom : {"p0", "p1", "p2"}) {
    // Counts retired rows as well: these files must never have had a row, not just have lost it.
    EXPECT_EQ(Count("select count(*) from media_files where salverin_file_id = $1", {phantom}), 0)
        << phantom;
  }
  EXPECT_EQ(Count("select count(*) from media_files where path like '%Phantom Dir%'"), 0);
  EXPECT_TRUE(Live("r1"));
  EXPECT_TRUE(Live("k1"));
  EXPECT_EQ(Count("select size_bytes from media_files where salverin_file_id = 'k1'"), 250);
}

// The library already has a row and is not rebuilt at the start, so f2 and f3 can arrive only
// through the stream. Event 7 is refused, so the cursor stays at 6 and event 8 must wait too:
// applying it would store 8 and event 7 would never be sent again.
TEST_P(ProjectorTest, AFailedEventKeepsTheCursorAndIsAppliedAfterTheRestart) {
  store::Library films = Linked("films", "S1");
  Projected(films, "f1", "A (2001)/A (2001).mkv");
  ASSERT_TRUE(Repo<store::Projection>().SetCursor(Ctx(), kCursorStream, 6));
  store::testing::RefuseFileWrites(Database(), GetEngine());
  FarmStub farm;
  farm.List("S1", {FileJSON("f1", "A (2001)/A (2001).mkv")});
  farm.Add(EventJSON(7, "FILE_NEW", "S1", FileJSON("f2", "refused (2002)/refused (2002).mkv")));
  farm.Add(EventJSON(8, "FILE_NEW", "S1", FileJSON("f3", "C (2003)/C (2003).mkv")));
  LogLines log;
  Options o = Quick();
  o.retry = 3s;  // room to lift the refusal before the restart
  Projector p(&GetPool(), Client(farm), nullptr, o);
  Running run(p);
  ASSERT_TRUE(Eventually([&] { return log.Count("projection: file event stream ended") > 0; }));
  EXPECT_EQ(Cursor(), 6);
  EXPECT_FALSE(Live("f3"));  // nothing after the refused event either
  // The refusal is three triggers on SQLite and a single one on the other engine, so lifting it
  // differs too.
  if (Sqlite()) {
    for (const char* t : {"refuse_insert", "refuse_update", "refuse_delete"}) {
      ASSERT_TRUE(GetPool().Exec(Ctx(), std::string("drop trigger ") + t));
    }
  } else {
    ASSERT_TRUE(GetPool().Exec(Ctx(), "drop trigger refuse_file_write on media_files"));
  }
  ASSERT_TRUE(Eventually([&] { return Cursor() == 8; })) << Cursor();
  EXPECT_TRUE(Live("f2"));
  EXPECT_TRUE(Live("f3"));
  auto queries = farm.StreamQueries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0], "since=6");
  // The second stream asks from the same place as the first, which is what brings event 7 back.
  EXPECT_EQ(queries[1], "since=6");
}

// Both libraries have rows, so neither would be rebuilt as a fresh one; that f-gone and s1 are
// retired and f2 and s2 appear shows that the 410 led to a rebuild of both.
TEST_P(ProjectorTest, GoneResetsTheCursorAndRebuildsEveryLinkedLibrary) {
  store::Library films = Linked("films", "S1");
  store::Library shows = Linked("shows", "S2", "shows");
  Projected(films, "f1", "A (2001)/A (2001).mkv");
  Projected(films, "f-gone", "Gone (1999)/Gone (1999).mkv");
  Projected(shows, "s1", "Show/Season 01/Show S01E01.mkv");
  ASSERT_TRUE(Repo<store::Projection>().SetCursor(Ctx(), kCursorStream, 40));
  FarmStub farm;
  farm.Gone(1);
  farm.List("S1",
            {FileJSON("f1", "A (2001)/A (2001).mkv"), FileJSON("f2", "B (2002)/B (2002).mkv")});
  farm.List("S2", {FileJSON("s2", "Show/Season 01/Show S01E02.mkv")});
  // Its seq lies below the old cursor of 40. The stub sends only events above since, so this one
  // arrives only if the cursor was really reset before the second request.
  farm.Add(EventJSON(1, "FILE_NEW", "S1", FileJSON("f3", "C (2003)/C (2003).mkv")));
  Projector p(&GetPool(), Client(farm), nullptr, Quick());
  {
    Running run(p);
    ASSERT_TRUE(Eventually([&] { return Cursor() == 1 && !Live("s1") && !Live("f-gone"); }))
        << Cursor();
    ASSERT_TRUE(Eventually([&] { return Live("f2") && Live("s2"); }));
  }
  EXPECT_TRUE(Live("f1"));
  EXPECT_TRUE(Live("f3"));
  auto queries = farm.StreamQueries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0], "since=40");
  EXPECT_EQ(queries[1], "");
}

TEST_P(ProjectorTest, AnUnreadableEventIsSkippedOnlyThroughAFullRebuild) {
  store::Library films = Linked("films", "S1");
  Projected(films, "f1", "A (2001)/A (2001).mkv");
  // Neither listed nor named by an event, so only a rebuild of a library that already has rows can
  // retire it.
  Projected(films, "f-old", "Old (1990)/Old (1990).mkv");
  ASSERT_TRUE(Repo<store::Projection>().SetCursor(Ctx(), kCursorStream, 2));
  FarmStub farm;
  farm.List("S1",
            {FileJSON("f1", "A (2001)/A (2001).mkv"), FileJSON("f2", "B (2002)/B (2002).mkv")});
  json bad = FileJSON("f2", "B (2002)/B (2002).mkv");
  // This mtime cannot be read as a time, so event 3 cannot be decoded. What it would have said
  // about f2 has to come from the listing.
  bad["mtime"] = "yesterday";
  farm.Add(EventJSON(3, "FILE_NEW", "S1", bad));
  farm.Add(EventJSON(4, "FILE_NEW", "S1", FileJSON("f5", "E (2005)/E (2005).mkv")));
  Projector p(&GetPool(), Client(farm), nullptr, Quick());
  {
    Running run(p);
    ASSERT_TRUE(Eventually([&] { return Cursor() == 4 && !Live("f-old") && Live("f2"); }))
        << Cursor();
  }
  EXPECT_TRUE(Live("f1"));
  EXPECT_TRUE(Live("f5"));
  auto queries = farm.StreamQueries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0], "since=2");
  // The cursor now stands on the unreadable event itself, so the next stream starts with event 4
  // and does not stop at 3 again.
  EXPECT_EQ(queries[1], "since=3");
}

TEST_P(ProjectorTest, ALibraryTheFarmListsNothingOfIsMarkedWaitingAndKeepsItsRows) {
  store::Library films = Linked("films", "S1");
  // Rows the server's own walk wrote before the library was linked.
  store::FileUpsert local;
  local.file_key = films.id + ":A (2001)/A (2001).mkv";
  local.library_id = films.id;
  local.library_name = films.name;
  local.library_kind = films.kind;
  local.path = "/media/films/A (2001)/A (2001).mkv";
  local.kind = "movie";
  ASSERT_TRUE(Repo<store::Files>().UpsertFile(Ctx(), local));
  // The stored count of 7 differs on purpose from the one row there is: a recount would turn it
  // into 1, so the last check shows that none took place.
  ASSERT_TRUE(Repo<store::Libraries>().SetLibraryScan(Ctx(), films.id, 7, std::nullopt));
  FarmStub farm;
  json deleted = FileJSON("f1", "A (2001)/A (2001).mkv");
  // The farm's only entry is a deleted file, so the listing is not empty but still counts as
  // listing nothing.
  deleted["deleted_at"] = "2026-01-03T00:00:00Z";
  farm.List("S1", {deleted});
  Projector p(&GetPool(), Client(farm), nullptr, Quick());
  {
    Running run(p);
    ASSERT_TRUE(Eventually([&] {
      return Count("select count(*) from libraries where scan_error = $1",
                   {std::string(kWaitingError)}) == 1;
    }));
  }
  EXPECT_EQ(Count("select count(*) from media_files where retired_at is null"), 1);
  EXPECT_EQ(Count("select file_count from libraries where id = $1", {films.id}), 7);
}

TEST_P(ProjectorTest, AWakeUpEndsTheWaitForALinkedLibrary) {
  FarmStub farm;
  farm.List("S1", {FileJSON("f1", "A (2001)/A (2001).mkv")});
  Options o = Quick();
  // Both waits are longer than the 20 s Eventually allows, so f1 can appear in time only because
  // the wake-up ended the wait.
  o.idle = 60s;
  o.retry = 60s;
  Projector p(&GetPool(), Client(farm), nullptr, o);
  Running run(p);
  std::this_thread::sleep_for(200ms);  // the loop finds nothing linked and waits
  Linked("films", "S1");
  p.Refollow();
  ASSERT_TRUE(Eventually([&] { return Live("f1"); }));
}

// Goes through the JSON conversion instead of filling the struct, so that a member left out and a
// member sent as null reach the projector as they would from the farm.
farmclient::FileEvent Decode(const json& j) { return j.get<farmclient::FileEvent>(); }

TEST_P(ProjectorTest, SidecarListsReplaceOnlyWhenSent) {
  struct Case {
    std::string name;
    std::optional<json> sidecars;  // nothing: the member is left out
    int64_t want;
  };
  const json one = json::array({{{"name", "A (2001).en.srt"}, {"size", 3}, {"mtime", 1}}});
  const json two = json::array({{{"name", "A (2001).en.srt"}, {"size", 3}, {"mtime", 1}},
                                {{"name", "A (2001).fr.forced.srt"}, {"size", 3}, {"mtime", 1}}});
  const Case cases[] = {
      {"absent", std::nullopt, 1},
      {"null", json(nullptr), 1},
      {"empty", json::array(), 0},
      {"two", two, 2},
  };
  Linked("films", "S1");
  // No API is needed: the test calls Apply alone, and only the loop and a rebuild talk to the
  // farm.
  Projector p(&GetPool(), nullptr, nullptr, Quick());
  int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json first = FileJSON("f1", "A (2001)/A (2001).mkv");
    first["sidecars"] = one;
    // Each case starts by sending a list of one sidecar, which undoes what the case before it
    // left. The second event then shows the effect: still 1 when the list is absent or null, 0
    // when empty, 2 when it holds two.
    ASSERT_TRUE(p.Apply(Decode(EventJSON(++seq, "FILE_NEW", "S1", first))));
    json changed = FileJSON("f1", "A (2001)/A (2001).mkv");
    if (c.sidecars) changed["sidecars"] = *c.sidecars;
    ASSERT_TRUE(p.Apply(Decode(EventJSON(++seq, "FILE_CHANGED", "S1", changed))));
    EXPECT_EQ(Count("select count(*) from external_subtitles where provider = 'local'"), c.want);
  }
}

// A refused path is no error: Apply succeeds and the cursor moves on, so such a file cannot hold
// up the stream. The third path shows why looking at the start is not enough: from /media/films,
// "A (2001)/../../etc" leads to /media/etc.
TEST_P(ProjectorTest, PathsThatLeaveTheLibraryAreRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A (2001)/A (2001).mkv", true},
      {"../A (2001)/A (2001).mkv", false},
      {"A (2001)/../../etc/A (2001).mkv", false},
      {"/etc/A (2001)/A (2001).mkv", false},
      {"A (2001)/./A (2001).mkv", true},
  };
  store::Library films = Linked("films", "S1");
  Projector p(&GetPool(), nullptr, nullptr, Quick());
  int64_t seq = 0;
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    std::string id = "f" + std::to_string(++seq);
    ASSERT_TRUE(p.Apply(Decode(EventJSON(seq, "FILE_NEW", "S1", FileJSON(id, rel)))));
    EXPECT_EQ(Live(id), want);
    EXPECT_EQ(Cursor(), seq);
    EXPECT_EQ(Count("select count(*) from media_files where path not like '/media/films/%'"), 0);
  }
}

// The settle time runs from the first touch. The second library is touched about 1 s into the 2 s,
// so both are recounted at its end and one kick follows.
TEST_P(ProjectorTest, TouchesWithinTheSettleTimeMakeOneRecountAndOneKick) {
  store::Library films = Linked("films", "S1");
  store::Library shows = Linked("shows", "S2", "shows");
  Options o = Quick();
  o.settle = 2s;
  Projector p(&GetPool(), nullptr, nullptr, o);
  std::atomic<int> kicks{0};
  p.SetKick([&] { ++kicks; });
  ASSERT_TRUE(
      p.Apply(Decode(EventJSON(1, "FILE_NEW", "S1", FileJSON("f1", "A (2001)/A (2001).mkv")))));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(p.Apply(
      Decode(EventJSON(2, "FILE_NEW", "S2", FileJSON("s1", "Show/Season 01/Show S01E01.mkv")))));
  bool one_window = kicks == 0;  // a slow machine may have flushed the first touch already
  ASSERT_TRUE(Eventually([&] {
    return Count(
               "select count(*) from libraries where file_count = 1 and scanned_at is not "
               "null") == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return kicks > 0; }));
  // The exact number of kicks is checked only if the second touch was seen to fall into the first
  // window; otherwise two kicks are right as well.
  if (one_window) {
    std::this_thread::sleep_for(3s);  // a second kick would have come by now
    EXPECT_EQ(kicks, 1);
  }
}

// An in-process farm whose listing hook lets a test apply live events between two pages.
class PagedFarm : public API {
 public:
  std::vector<farmclient::File> files;
  std::function<void(int64_t offset)> before_page;
  base::Status FollowLibrary(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<farmclient::FilePage> LibraryFiles(const base::Context&, std::string_view,
                                                  int64_t limit, int64_t offset) override {
    // The hook runs before the page is cut, so a change it makes to files already shows in this
    // page and its total.
    if (before_page) before_page(offset);
    farmclient::FilePage page;
    for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(files.size()); ++i) {
      page.files.push_back(files[static_cast<size_t>(i)]);
    }
    page.total = static_cast<int64_t>(files.size());
    return page;
  }
  base::Status FollowFiles(const base::Context& ctx, int64_t,
                           const farmclient::FileEventsHandler&) override {
    // Sends no events and holds the stream open until the context ends.
    ctx.Wait();
    return base::Ok();
  }
};

// A restart or a scan with nothing changed sends every file again, by event or by listing: a row
// that already holds the file and its probe is not written, nothing is recounted and the
// catalogue's change counter stays; a real change is still written.
TEST_P(ProjectorTest, AFileSentAgainUnchangedWritesNothing) {
  store::Library films = Linked("films", "S1");
  Options o = Quick();
  o.settle = 50ms;
  Projector p(&GetPool(), nullptr, nullptr, o);
  std::atomic<int> kicks{0};
  p.SetKick([&] { ++kicks; });
  json file = FileJSON("f1", "A (2001)/A (2001).mkv");
  // Nine digits of fraction: a stored time that keeps fewer of them must not make the file look
  // changed when it is sent again.
  file["mtime"] = "2026-01-02T03:04:05.123456789Z";
  file["media_info"] = {{"container", "matroska"}, {"duration_s", 61.5}};
  file["content_version"] = 2;
  int64_t seq = 0;
  ASSERT_TRUE(p.Apply(Decode(EventJSON(++seq, "FILE_PROBED", "S1", file))));
  ASSERT_TRUE(Eventually([&] { return kicks == 1; }));

  struct Case {
    std::string name;
    std::function<json()> sent;
    bool written;
  };
  std::vector<Case> cases = {
      {"the same file", [&] { return file; }, false},
      {"a new probe",
       [&] {
         json f = file;
         f["media_info"]["duration_s"] = 62;
         return f;
       },
       true},
      {"a new size",
       [&] {
         json f = file;
         f["size"] = 101;
         return f;
       },
       true},
  };
  PagedFarm farm;
  for (const Case& c : cases) {
    // Each case is sent once as an event and once through a rebuild's listing, and both ways must
    // agree on whether the row is written.
    for (const bool listed : {false, true}) {
      SCOPED_TRACE(c.name + (listed ? " (listed)" : " (event)"));
      // Every case starts again from the first file as stored.
      ASSERT_TRUE(p.Apply(Decode(EventJSON(++seq, "FILE_PROBED", "S1", file))));
      std::this_thread::sleep_for(200ms);  // the settle time of that write
      base::Time stamp = UpdatedAt("f1");
      // Taken only after the settle time of the write that restores the first file; otherwise its
      // kick would be counted for the case itself.
      int before = kicks;
      int64_t generation = Count("select generation from catalogue_changes");
      farmclient::FileEvent ev = Decode(EventJSON(++seq, "FILE_PROBED", "S1", c.sent()));
      if (listed) {
        farm.files = {*ev.file};
        // A second projector, because p has no API to list from. The farm lives on the stack, so
        // the shared pointer gets a deleter that does nothing.
        Projector rebuild(&GetPool(), std::shared_ptr<API>(&farm, [](API*) {}), nullptr, o);
        rebuild.SetKick([&] { ++kicks; });
        rebuild.Rebuild(Ctx(), films);
        // The wait has to end before this projector is destroyed, since its destructor drops a
        // pending recount and the kick would never come.
        std::this_thread::sleep_for(200ms);
      } else {
        ASSERT_TRUE(p.Apply(ev));
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_EQ(UpdatedAt("f1") != stamp, c.written);
      EXPECT_EQ(kicks > before, c.written);
      if (!c.written) {
        EXPECT_EQ(Count("select generation from catalogue_changes"), generation);
      }
    }
  }
}

// The catalogue, running a hook on the calling thread before the first statement that starts
// with a text once the hook is armed.
class HookedDB : public db::Querier {
 public:
  explicit HookedDB(db::Querier& in) : in_(in) {}
  void Arm(std::string prefix, std::function<void()> hook) {
    std::lock_guard l(mu_);
    prefix_ = std::move(prefix);
    hook_ = std::move(hook);
  }
  base::Result<db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    Fire(sql);
    return in_.Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<db::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                const db::Args& args) override {
    Fire(sql);
    return in_.Query(ctx, sql, args);
  }
  std::unique_ptr<db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    Fire(sql);
    return in_.QueryRow(ctx, sql, args);
  }
  std::unique_ptr<db::BatchResults> SendBatch(const base::Context& ctx,
                                              const db::Batch& batch) override {
    // Batches and transactions pass straight through: statements run inside them never set off the
    // hook.
    return in_.SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<db::Tx>> Begin(const base::Context& ctx) override {
    return in_.Begin(ctx);
  }

 private:
  void Fire(std::string_view sql) {
    // The hook is taken out under the lock and run after its release, so statements it runs
    // itself, or that another thread runs meanwhile, can pass through here without waiting on mu_.
    // Clearing it makes it fire only once.
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      if (!hook_ || !sql.starts_with(prefix_)) return;
      hook = std::move(hook_);
      hook_ = nullptr;
    }
    hook();
  }

  db::Querier& in_;
  std::mutex mu_;
  std::string prefix_;
  std::function<void()> hook_;
};

// A library the farm lists nothing of yet while its first probes come in: the rebuild keeps the
// file a live event projected during the listing, and also the one an event projects as the
// rebuild reads the rows it may retire.
TEST_P(ProjectorTest, AFileAnEventProjectsWhileARebuildRetiresStaysLive) {
  store::Library films = Linked("films", "S1");
  // Declared before the projector, which keeps a pointer to it.
  HookedDB hooked(GetPool());
  PagedFarm farm;  // lists nothing
  Projector p(&hooked, std::shared_ptr<API>(&farm, [](API*) {}), nullptr, Quick());
  int64_t seq = 0;
  auto probed = [&](const std::string& id) {
    return Decode(
        EventJSON(++seq, "FILE_PROBED", "S1", FileJSON(id, id + " (2001)/" + id + " (2001).mkv")));
  };
  // Both events are built up front, which gives fa seq 1 and fb seq 2 and keeps the second thread
  // away from the counter.
  const farmclient::FileEvent during = probed("fa");
  const farmclient::FileEvent after = probed("fb");
  std::promise<base::Status> applied;
  std::future<base::Status> done = applied.get_future();
  std::jthread late;
  farm.before_page = [&](int64_t) {
    EXPECT_TRUE(p.Apply(during));
    // Armed only after the first event is applied, so that none of that event's statements can set
    // it off; the next statement with this beginning is the rebuild reading the rows it may
    // retire.
    hooked.Arm("select file_key, coalesce(salverin_file_id", [&] {
      // Needs its own thread: the hook runs on the rebuild's thread while that holds apply_mu_,
      // and Apply there would wait for itself. The limit of 500 ms then lets the rebuild go on and
      // release the mutex.
      late = std::jthread([&] { applied.set_value(p.Apply(after)); });
      // The event may have to wait for the rebuild, which goes on after a while.
      (void)done.wait_for(500ms);
    });
  };
  p.Rebuild(Ctx(), films);
  // Also shows that the hook ran, since join throws on a thread that was never started.
  late.join();
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Live("fa"));
  EXPECT_TRUE(Live("fb"));
}

TEST_P(ProjectorTest, ARemovalBetweenTwoPagesNeitherRetiresALiveFileNorRevivesTheRemovedOne) {
  store::Library films = Linked("films", "S1");
  const std::vector<std::string> ids = {"fa", "fb", "fc", "fd"};
  auto file = [&](const std::string& id) {
    return FileJSON(id, id + " (2001)/" + id + " (2001).mkv").get<farmclient::File>();
  };
  for (const std::string& id : ids) Projected(films, id, id + " (2001)/" + id + " (2001).mkv");
  auto farm = std::make_shared<PagedFarm>();
  for (const std::string& id : ids) farm->files.push_back(file(id));
  Options o = Quick();
  // Two files a page: offset 0 gives fa and fb, offset 2 gives fc and fd.
  o.page = 2;
  Projector p(&GetPool(), farm, nullptr, o);
  int64_t seq = 0;
  auto remove = [&](const std::string& id) {
    auto ev = Decode(
        EventJSON(++seq, "FILE_REMOVED", "S1", FileJSON(id, id + " (2001)/" + id + " (2001).mkv")));
    ASSERT_TRUE(p.Apply(ev));
  };
  // The hook acts only during the first reading, so if the listing is read again from the start it
  // finds fb, fc and fd and no longer shifts.
  bool first_pass = true;
  farm->before_page = [&](int64_t offset) {
    if (!first_pass) return;
    if (offset == 0) remove("fb");  // the farm's listing still shows it for a while
    if (offset == 2) {
      // fa goes from the farm: the listing shifts and fc moves onto the page already read.
      remove("fa");
      // The listing becomes fb, fc, fd, so offset 2 now gives fd alone and fc is on neither page.
      // Retiring whatever the pages did not show would take fc's row although the farm still has
      // the file.
      std::erase_if(farm->files, [](const farmclient::File& f) { return f.id == "fa"; });
      first_pass = false;
    }
  };
  p.Rebuild(Ctx(), films);
  EXPECT_FALSE(Live("fa"));
  EXPECT_FALSE(Live("fb"));
  EXPECT_TRUE(Live("fc"));
  EXPECT_TRUE(Live("fd"));
}

// The file events that came together are written in one transaction with the cursor; when one
// of them is refused, those before it are still applied, one by one, and the cursor stops just
// before it.
TEST_P(ProjectorTest, EventsThatCameTogetherCommitWithTheCursorUpToARefusedOne) {
  struct Case {
    std::string name;
    std::string second;  // the second file's folder
    bool ok;
    size_t want_applied;
    int64_t want_cursor;
    bool want_third;
    size_t want_one_by_one;
  };
  // In the refused case the transaction of 7 to 9 fails as a whole; one by one, 7 is applied, 8
  // fails and 9 is not tried, which leaves applied at 1 and the cursor at 7. This case comes last,
  // as nothing here lifts the refusal again.
  const Case cases[] = {
      {"all written", "B (2002)", true, 3, 9, true, 0},
      {"the second refused", "refused (2002)", false, 1, 7, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from media_files"));
    // A library of its own for each case (its folder names no refused path).
    const std::string farm_lib = c.ok ? "S-1" : "S-2";
    Linked("films-" + farm_lib, farm_lib);
    // Puts the cursor back from the 9 the first case leaves, so both cases start just before event
    // 7.
    ASSERT_TRUE(Repo<store::Projection>().SetCursor(Ctx(), kCursorStream, 6));
    if (!c.ok) store::testing::RefuseFileWrites(Database(), GetEngine());
    LogLines log;
    Projector p(&GetPool(), nullptr, nullptr, Quick());
    const std::string second = c.second + "/" + c.second + ".mkv";
    const std::vector<farmclient::FileEvent> events = {
        Decode(EventJSON(7, "FILE_NEW", farm_lib, FileJSON("f1", "A (2001)/A (2001).mkv"))),
        Decode(EventJSON(8, "FILE_PROBED", farm_lib, FileJSON("f2", second))),
        Decode(EventJSON(9, "FILE_NEW", farm_lib, FileJSON("f3", "C (2003)/C (2003).mkv"))),
    };
    // A value no case expects, so the check shows that ApplyAll really sets it.
    size_t applied = 99;
    auto st = p.ApplyAll(events, applied);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(applied, c.want_applied);
    EXPECT_EQ(Cursor(), c.want_cursor);
    EXPECT_TRUE(Live("f1"));
    EXPECT_EQ(Live("f2"), c.ok);
    EXPECT_EQ(Live("f3"), c.want_third);
    // A listed file holds its probe.
    EXPECT_EQ(Count("select count(*) from media_files where probe is null"), 0);
    EXPECT_EQ(log.Count("projection: file events together failed; applying them one by one"),
              c.want_one_by_one);
  }
}

// Runs the tests above on the store engines; a TEST_P does not run until its suite is
// instantiated.
KAVRIN_STORE_ENGINES(ProjectorTest);

}  // namespace
}  // namespace kavrin::projector
