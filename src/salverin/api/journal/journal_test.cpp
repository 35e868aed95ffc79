/*
 * Checks the file event journal from the text of a single message up to eight threads recording at
 * once. The first tests need no store: they build rows and results by hand and compare the JSON
 * produced from them. The fixture then seeds clients, libraries and a scan, and puts a
 * FileEventService with a movable clock on top. Events enter either through the service, which
 * also reaches open subscriptions, or straight into the store, where a later replay finds them.
 * Tests read them back through Subscription::Take, mostly as lists of seqs, so a loss, a duplicate
 * or a wrong order shows up as a plain inequality.
 */
#include "salverin/api/journal/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::journal {
namespace {

using nlohmann::json;
using Took = Subscription::Took;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the argument has to be a valid RFC 3339 literal.
base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The row builders share this time, and the expected JSON spells it out as "2024-05-01T10:00:00Z".
// Changing it means changing those strings too.
const base::Time kT0 = At("2024-05-01T10:00:00Z");

// The log lines written while it lives.
class Logs {
 public:
  Logs() {
    base::log::SetSink([this](std::string_view line) {
      // A line may be logged on another thread than the one calling With, so both sides take the
      // lock.
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it is replaced before the lines and the mutex are
  // destroyed.
  ~Logs() { base::log::SetSink({}); }
  // The lines that hold every part.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      bool all = true;
      // Parts are plain substrings in any order. A part such as "count":2 would therefore match
      // "count":20 as well.
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A probed file of library L.
store::File Probed(const std::string& id, const std::string& path) {
  store::File f;
  f.id = id;
  f.scan_id = "S1";
  f.first_seen_scan_id = "S1";
  f.library_id = "L";
  f.rel_path = path;
  f.size = 100;
  f.mtime = kT0;
  f.created_at = kT0;
  f.container = "matroska,webm";
  f.duration_s = 60.5;
  // The spaces, the line break and the 2.50 are deliberate. The expected message drops the
  // whitespace between tokens but still says 2.50, which a round trip through a floating point
  // number would turn into 2.5.
  f.media_info_json = "{\"streams\": [1, 2.50],\n \"format\": {\"name\": \"a b\"}}";
  f.video_codec = "h264";
  f.audio_codec = "aac";
  f.width = 1920;
  f.height = 1080;
  f.sidecars = std::vector<store::Sidecar>{{"a.en.srt", 10, 1714557600}};
  return f;
}

// A walked file, not probed, with no sidecar list.
store::File Walked(const std::string& id, const std::string& path,
                   const std::string& library = "L") {
  // The probe fields and the sidecar list stay unset. In the JSON the probe keys are then absent,
  // while sidecars is written as null, which differs from an empty list.
  store::File f;
  f.id = id;
  f.scan_id = "S1";
  f.first_seen_scan_id = "S1";
  f.library_id = library;
  f.rel_path = path;
  f.size = 5;
  f.mtime = kT0;
  f.created_at = kT0;
  return f;
}

// The file id repeats the one the message tests give their files. When no file is passed, it is
// the one part of the file object that can still be filled in, as the case with seq 11 expects.
store::FileEvent Row(int64_t seq, const std::string& kind, const std::string& payload = "") {
  store::FileEvent e;
  e.seq = seq;
  e.library_id = "L";
  e.file_id = "F";
  e.kind = kind;
  e.payload = payload;
  return e;
}

// These values are mirrored literally in the expected result JSON of the message test. The result
// member is itself JSON text and has to come out as a nested object, not as a quoted string.
FileEventResult Result() {
  FileEventResult r;
  r.workflow = {"w1", "Subs", 2};
  r.step = "extract";
  r.operation = "subtitle_extract";
  r.op_version = 1;
  r.content_version = 1;
  r.task_id = "t9";
  r.state = "succeeded";
  r.result = R"({"a":1})";
  r.files = {{"subtitle", "/out/a.srt", 12}};
  return r;
}

// The %s only marks the place of media_info and is replaced by hand in ProbedFile; this is not a
// printf format. The messages are compared as text, so the order of the keys here is part of what
// is tested.
constexpr char kProbedFile[] =
    R"({"id":"F","rel_path":"Films/a.mkv","size":100,"mtime":"2024-05-01T10:00:00Z",)"
    R"("container":"matroska,webm","duration_s":60.5,"video_codec":"h264","audio_codec":"aac",)"
    R"("width":1920,"height":1080,%s"content_version":1,)"
    R"("sidecars":[{"name":"a.en.srt","size":10,"mtime":1714557600}]})";

// With the flag, the marker becomes the media_info key with a trailing comma; without it the
// marker becomes nothing, so the JSON is well formed either way.
std::string ProbedFile(bool with_info) {
  std::string out = kProbedFile;
  out.replace(out.find("%s"), 2,
              with_info ? R"("media_info":{"streams":[1,2.50],"format":{"name":"a b"}},)" : "");
  return out;
}

// Each case pairs a journal row with a file state and states the complete message. The file
// pointer may be null, which stands for a file that is gone from the store.
TEST(MessageTest, EachKindAndFileState) {
  store::File probed = Probed("F", "Films/a.mkv");
  // A file with version 0 is expected to show content_version 1, as in kProbedFile. Only the case
  // without a file shows 0.
  probed.content_version = 0;
  store::File walked = Walked("F", "b.mkv");
  walked.content_version = 3;
  walked.deleted_at = At("2024-05-02T00:00:00Z");
  // Copied after the version was set to 0, so the two files differ in their probe result alone.
  store::File broken = probed;
  broken.media_info_json = "{not json";
  struct Case {
    std::string name;
    store::FileEvent row;
    const store::File* file;
    std::string want;
  };
  const std::string walked_json =
      R"({"id":"F","rel_path":"b.mkv","size":5,"mtime":"2024-05-01T10:00:00Z",)"
      R"("deleted_at":"2024-05-02T00:00:00Z","content_version":3,"sidecars":null})";
  const std::string result_json =
      R"({"workflow":{"id":"w1","name":"Subs","version":2},"step":"extract",)"
      R"("operation":"subtitle_extract","op_version":1,"content_version":1,"task_id":"t9",)"
      R"("state":"succeeded","result":{"a":1},)"
      R"("files":[{"role":"subtitle","path":"/out/a.srt","bytes":12}]})";
  std::vector<Case> cases = {
      {"a new file carries no probe result", Row(7, "new"), &probed,
       R"({"type":"FILE_NEW","seq":7,"library_id":"L","file":)" + ProbedFile(false) + "}"},
      {"a probe carries the stored result as it is", Row(8, "probed"), &probed,
       R"({"type":"FILE_PROBED","seq":8,"library_id":"L","file":)" + ProbedFile(true) + "}"},
      {"a probe result that is not JSON is left out", Row(9, "probed"), &broken,
       R"({"type":"FILE_PROBED","seq":9,"library_id":"L","file":)" + ProbedFile(false) + "}"},
      {"a retired file without probe or sidecar list", Row(10, "removed"), &walked,
       R"({"type":"FILE_REMOVED","seq":10,"library_id":"L","file":)" + walked_json + "}"},
      {"a file the store no longer holds", Row(11, "changed"), nullptr,
       R"({"type":"FILE_CHANGED","seq":11,"library_id":"L","file":{"id":"F","rel_path":"",)"
       R"("size":0,"mtime":"0001-01-01T00:00:00Z","content_version":0,"sidecars":null}})"},
      {"a workflow result", Row(12, "workflow_result", EncodeResult(Result())), &walked,
       R"({"type":"WORKFLOW_RESULT","seq":12,"library_id":"L","file":)" + walked_json +
           R"(,"result":)" + result_json + "}"},
      {"a payload that does not decode is left out", Row(13, "workflow_failed", "[1]"), &walked,
       R"({"type":"WORKFLOW_FAILED","seq":13,"library_id":"L","file":)" + walked_json + "}"},
      {"an unknown kind is its own type", Row(14, "renamed"), &walked,
       R"({"type":"renamed","seq":14,"library_id":"L","file":)" + walked_json + "}"},
  };
  // Has to exist before the messages are built, because the complaint about the undecodable
  // payload is logged while building.
  Logs logs;
  for (const Case& c : cases) {
    MessagePtr m = BuildMessage(c.row, c.file);
    EXPECT_EQ(m->json, c.want) << c.name;
    EXPECT_EQ(m->seq, c.row.seq);
    // Guards the expectations as well: a typing slip repeated in both strings would pass the
    // comparison above but not a JSON parser.
    EXPECT_TRUE(json::accept(m->json)) << c.name;
  }
  // The payload "[1]" is valid JSON but no result object. The message still goes out without a
  // result, and exactly one log line names its seq.
  EXPECT_EQ(logs.With({"file event payload", "\"seq\":13"}).size(), 1u);
}

// A result survives encoding and decoding, and text of the wrong shape is an error instead of a
// result with default values.
TEST(MessageTest, ResultPayloadsDecode) {
  FileEventResult failed = Result();
  failed.state = "failed";
  failed.error = "upstream step t8 failed";
  failed.result = "{}";
  failed.files.clear();
  auto back = DecodeResult(EncodeResult(failed));
  ASSERT_TRUE(back) << back.error().Message();
  // Both sides are compared in encoded form, so a field that decoding dropped or altered shows up
  // as a text difference.
  EXPECT_EQ(EncodeResult(*back), EncodeResult(failed));
  json j = json::parse(EncodeResult(failed));
  EXPECT_EQ(j["error"], "upstream step t8 failed");
  EXPECT_EQ(j["files"], json::array());  // never null
  EXPECT_EQ(j["result"], json::object());

  // In turn: no JSON at all, JSON that is no object, a string where the file list belongs, and a
  // number where a text belongs.
  for (const char* bad : {"", "null", R"({"files":"x"})", R"({"step":3})"}) {
    EXPECT_FALSE(DecodeResult(bad)) << bad;
  }
}

class JournalTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the seeding below would go on with a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"kavrin", "other"}) {
      store::Client c;
      c.name = name;
      c.display_name = name;
      c.step_prefix = std::string(name) + ".";
      c.capability = std::string(name) + "-media";
      auto made = S().clients->Create(Ctx(), c);
      // The media server's client is there from the start.
      ASSERT_TRUE(made || base::Is(made.error(), store::ErrClientExists)) << made.error().Message();
    }
    for (const char* id : {"L", "L2"}) {
      store::Library l;
      l.id = id;
      l.name = std::string("Library ") + id;
      l.path = std::string("/media/") + id;
      l.created_at = l.updated_at = kT0;
      ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    }
    // The files built by Probed and Walked name S1 as their scan, so it is inserted before any of
    // them is stored.
    store::Scan scan;
    scan.id = "S1";
    scan.root = "/media/L";
    scan.library_id = "L";
    scan.created_at = scan.updated_at = kT0;
    ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
    // The clock is read anew at each call, so a test moves the service's time by assigning now_.
    svc_ =
        std::make_unique<FileEventService>(journal::TestRepos(S()), [this] { return now_.load(); });
  }

  FileEventService& Svc() { return *svc_; }
  void Follow(const std::string& client, const std::string& library) {
    // A failed ASSERT in a helper leaves the helper, not the test, so the test body runs on after
    // a follow that failed.
    auto st = Svc().Follow(Ctx(), client, library);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Put(const store::File& f) {
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Records the event and gives its seq.
  int64_t Record(const std::string& kind, const store::File& f) {
    Svc().Record(Ctx(), kind, &f);
    // The latest seq belongs to this event only while nothing else records. The test with many
    // threads therefore calls the service directly instead of this helper.
    auto seq = S().file_events->LatestSeq(Ctx());
    EXPECT_TRUE(seq) << seq.error().Message();
    return seq.value_or(-1);
  }
  // Journals n plain events of library L straight into the store; their seqs.
  std::vector<int64_t> Stored(int n, const std::string& library = "L") {
    // These events bypass the service, so no open subscription is told of them; they are meant for
    // replays. Their client is left empty, which makes them plain events, and their files are not
    // put into the store.
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      store::FileEvent e;
      e.library_id = library;
      e.file_id = "f" + std::to_string(i);
      e.kind = kKindNew;
      e.at = now_.load();
      auto seq = S().file_events->Append(Ctx(), e);
      EXPECT_TRUE(seq) << seq.error().Message();
      out.push_back(seq.value_or(-1));
    }
    return out;
  }
  SubscriptionPtr Open(const std::string& client, int64_t since) {
    // On failure the test is marked failed and null comes back, so callers that use the
    // subscription assert it first.
    auto sub = Svc().Subscribe(Ctx(), client, since);
    EXPECT_TRUE(sub) << sub.error().Message();
    return sub ? *sub : nullptr;
  }
  // Takes messages until n came, the subscription ended or `wait` passed.
  std::vector<json> Take(Subscription& sub, size_t n, base::Duration wait = 20s) {
    std::vector<json> out;
    // One deadline covers the whole call, not each message. With the 300ms that Ready passes, an
    // empty list means nothing arrived within that time.
    const base::Time until = base::Now() + wait;
    while (out.size() < n) {
      MessagePtr m;
      Took took = sub.Take(Ctx(), until, m);
      // A timeout and an ended subscription both stop the loop and look alike to the caller, who
      // gets fewer than n messages. Tests that care which it was call Take on the subscription or
      // ask Closed.
      if (took != Took::kMessage) break;
      out.push_back(json::parse(m->json));
    }
    return out;
  }
  // What the subscription hands over without more being recorded.
  std::vector<json> Ready(Subscription& sub) { return Take(sub, SIZE_MAX, 300ms); }
  static std::vector<int64_t> Seqs(const std::vector<json>& messages) {
    std::vector<int64_t> out;
    for (const json& m : messages) out.push_back(m["seq"]);
    return out;
  }

  // Atomic because recording threads read it through the service's clock. Declared before svc_, so
  // it is destroyed after the service that reads it.
  std::atomic<base::Time> now_{base::Now()};
  std::unique_ptr<FileEventService> svc_;
};

// A cursor is the last seq a client has seen. It is accepted as long as no event after it was
// deleted and it does not lie beyond the newest one; 0 means no cursor and starts at whatever is
// kept.
TEST_P(JournalTest, CursorsOutsideTheKeptJournalAreRefused) {
  Follow("kavrin", "L");
  for (int64_t since : {int64_t{1}, int64_t{5}}) {
    auto sub = Svc().Subscribe(Ctx(), "kavrin", since);
    ASSERT_FALSE(sub) << "empty journal, since " << since;
    EXPECT_TRUE(base::Is(sub.error(), ErrCursorExpired));
  }
  // The handle is dropped at once, yet the service goes on counting the subscription. The last
  // line of this test relies on that.
  ASSERT_TRUE(Open("kavrin", 0));
  auto ghost = Svc().Subscribe(Ctx(), "ghost", 0);
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(base::Is(ghost.error(), store::ErrClientNotFound));

  // Keep the 101st to the 300th event.
  std::vector<int64_t> seqs = Stored(300);
  // seqs[99] is the 100th event, so 200 of the 300 remain.
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM file_events WHERE seq <= $1", {seqs[99]}));
  const int64_t oldest = seqs[100];
  const int64_t latest = seqs[299];
  struct Case {
    int64_t since;
    bool refused;
    size_t replayed;
  };
  // If the events were numbered 1 to 300, oldest would be 101 and latest 300. Cursor 100 gets all
  // 200, cursor 99 is refused because event 100 is gone, cursor 150 gets 150 events, cursor 300
  // gets none and cursor 301 is refused.
  for (const Case& c : std::vector<Case>{{0, false, 200},
                                         {oldest - 1, false, 200},
                                         {oldest - 2, true, 0},
                                         {oldest + 49, false, 150},
                                         {latest, false, 0},
                                         {latest + 1, true, 0}}) {
    auto sub = Svc().Subscribe(Ctx(), "kavrin", c.since);
    if (c.refused) {
      ASSERT_FALSE(sub) << c.since;
      EXPECT_TRUE(base::Is(sub.error(), ErrCursorExpired)) << c.since;
      EXPECT_EQ(sub.error().Message(), ErrCursorExpired.Text());
      continue;
    }
    ASSERT_TRUE(sub) << c.since << ": " << sub.error().Message();
    // One message more than expected is asked for, so a surplus message is noticed. As none should
    // come, each accepted case waits out the 300ms.
    std::vector<int64_t> got = Seqs(Take(**sub, c.replayed + 1, 300ms));
    ASSERT_EQ(got.size(), c.replayed) << c.since;
    if (!got.empty()) {
      // The max covers since 0, where the first event is the oldest kept one. For oldest + 49 the
      // first is oldest + 50.
      EXPECT_EQ(got.front(), std::max(c.since, oldest - 1) + 1) << c.since;
      EXPECT_EQ(got.back(), latest);
    }
    Svc().Unsubscribe(*sub);
  }
  EXPECT_EQ(Svc().Subscribers(), 1u);  // the one opened on the empty journal
}

// The journal holds far more events than are kept in memory for one subscriber, and a replay of
// that length must not count as falling behind.
TEST_P(JournalTest, ReplayLongerThanTheBufferArrivesWholeThenLive) {
  Follow("kavrin", "L");
  std::vector<int64_t> seqs = Stored(5000);
  Stored(10, "L2");  // not followed
  SubscriptionPtr sub = Open("kavrin", 0);
  ASSERT_TRUE(sub);
  // Recorded while the replay has not been read: caught by the replay and held back as well.
  store::File f = Walked("live", "live.mkv");
  const int64_t live = Record(kKindNew, f);
  std::vector<int64_t> got = Seqs(Take(*sub, 5001));
  seqs.push_back(live);
  // Full equality shows that the live event, known both to the journal and to the subscription,
  // was delivered once and in its place after the replay.
  EXPECT_EQ(got, seqs);
  EXPECT_FALSE(sub->Closed());
  EXPECT_TRUE(Ready(*sub).empty());
  // By now the replay is used up, so this event can only come over the live path.
  const int64_t next = Record(kKindChanged, f);
  EXPECT_EQ(Seqs(Take(*sub, 1)), std::vector<int64_t>{next});
}

// The journal row says what happened, while the file part of a replayed message is built from the
// store when the replay is read.
TEST_P(JournalTest, ReplayShowsTheFileAsItIsNow) {
  Follow("kavrin", "L");
  store::File probed = Probed("F", "a.mkv");
  Put(probed);
  Record(kKindNew, probed);
  Record(kKindProbed, probed);
  store::File gone = Walked("G", "g.mkv");
  Put(gone);
  Record(kKindNew, gone);
  // A soft delete keeps the row, so the earlier "new" event is replayed with deleted_at. The hard
  // delete further down removes the row, and only the id is left to show.
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"G"}));
  store::File erased = Walked("H", "h.mkv");
  Put(erased);
  Record(kKindNew, erased);
  ASSERT_TRUE(S().files->HardDelete(Ctx(), {"H"}));

  SubscriptionPtr sub = Open("kavrin", 0);
  ASSERT_TRUE(sub);
  std::vector<json> got = Take(*sub, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["type"], "FILE_NEW");
  // The stored file has a probe result by now, but the kind of the event decides whether a message
  // carries it.
  EXPECT_FALSE(got[0]["file"].contains("media_info"));
  EXPECT_EQ(got[1]["type"], "FILE_PROBED");
  // Compared as parsed values, so 2.50 and 2.5 are equal here; the message test covers the exact
  // spelling.
  EXPECT_EQ(got[1]["file"]["media_info"]["streams"], json::parse("[1, 2.5]"));
  EXPECT_TRUE(got[2]["file"].contains("deleted_at")) << got[2];
  EXPECT_EQ(got[3]["file"], json::parse(R"({"id":"H","rel_path":"","size":0,)"
                                        R"("mtime":"0001-01-01T00:00:00Z","content_version":0,)"
                                        R"("sidecars":null})"));
}

TEST_P(JournalTest, AReaderThatStopsIsCutOffAloneAtTheMessageTooMany) {
  Follow("kavrin", "L");
  Follow("other", "L");
  SubscriptionPtr stalled = Open("kavrin", 0);
  SubscriptionPtr reading = Open("other", 0);
  ASSERT_TRUE(stalled && reading);
  // Both replays end (nothing to replay) before live messages come.
  EXPECT_TRUE(Ready(*stalled).empty());
  EXPECT_TRUE(Ready(*reading).empty());
  Logs logs;
  store::File f = Walked("F", "a.mkv");
  std::vector<int64_t> recorded;
  // Runs kBufferSize + 1 times. The first kBufferSize messages fit into the stalled buffer, and
  // the last one, with i equal to kBufferSize, is the one too many.
  for (size_t i = 0; i <= kBufferSize; ++i) {
    recorded.push_back(Record(kKindChanged, f));
    // Checked right after recording: the cut-off happens inside the call that records, not at the
    // stalled reader's next Take.
    EXPECT_EQ(stalled->Closed(), i == kBufferSize) << i;
    // The reader takes each message as it comes, and is not disturbed.
    ASSERT_EQ(Seqs(Take(*reading, 1)), std::vector<int64_t>{recorded.back()});
  }
  EXPECT_FALSE(reading->Closed());
  // The service has already dropped the stalled subscription by itself, before anyone unsubscribed
  // it.
  EXPECT_EQ(Svc().Subscribers(), 1u);
  EXPECT_EQ(logs.With({"subscriber fell behind", "kavrin"}).size(), 1u);
  // The stalled reader still gets what its buffer held, then the end.
  recorded.pop_back();
  // Asking for SIZE_MAX does not wait out the 20 seconds, because the end of the subscription
  // stops the loop. The event that overflowed was taken off the expected list, as it never entered
  // the buffer.
  EXPECT_EQ(Seqs(Take(*stalled, SIZE_MAX)), recorded);
  MessagePtr m;
  EXPECT_EQ(stalled->Take(Ctx(), base::Now() + 20s, m), Took::kEnd);
  Svc().Unsubscribe(stalled);
  Svc().Unsubscribe(stalled);  // twice is harmless
}

TEST_P(JournalTest, LiveMessagesHeldBackDuringTheReplayAreBounded) {
  Follow("kavrin", "L");
  Stored(600);  // two pages: the second is read when the reader gets there
  SubscriptionPtr sub = Open("kavrin", 0);
  ASSERT_TRUE(sub);
  store::File f = Walked("F", "a.mkv");
  // Nothing has been taken yet, so the replay is still running and these live events have to wait
  // behind it. Exactly kBufferSize of them are allowed.
  for (size_t i = 0; i < kBufferSize; ++i) Record(kKindChanged, f);
  EXPECT_FALSE(sub->Closed());
  Record(kKindChanged, f);
  EXPECT_TRUE(sub->Closed());
  MessagePtr m;
  // The first Take already reports the end, although 600 replay events were due. This differs from
  // a cut-off after the replay, where the buffered messages are still handed out.
  EXPECT_EQ(sub->Take(Ctx(), base::Now() + 20s, m), Took::kEnd);
  // Reopened from where it stopped, it gets everything.
  SubscriptionPtr again = Open("kavrin", 0);
  ASSERT_TRUE(again);
  // Being cut off loses nothing, since the journal holds the 600 stored events and all kBufferSize
  // + 1 recorded ones. Nothing was taken before, so the cursor is still 0.
  std::vector<int64_t> seqs = Seqs(Take(*again, 600 + kBufferSize + 1));
  ASSERT_EQ(seqs.size(), 600 + kBufferSize + 1);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  // Sorted and without equal neighbours together mean strictly rising seqs, hence no duplicates.
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
}

TEST_P(JournalTest, WorkflowEventsReachOnlyTheirClient) {
  Follow("kavrin", "L");
  Follow("other", "L");
  SubscriptionPtr kavrin = Open("kavrin", 0);
  SubscriptionPtr other = Open("other", 0);
  ASSERT_TRUE(kavrin && other);
  store::File f = Walked("F", "a.mkv");
  Put(f);
  store::FileEvent row;
  row.library_id = "L";
  row.file_id = "F";
  row.kind = kKindWorkflowResult;
  // Naming a client restricts the event to that client's streams, even though others follow the
  // same library.
  row.client = "kavrin";
  row.payload = EncodeResult(Result());
  // Publish also writes the assigned seq into the row, which the comparisons below use.
  ASSERT_TRUE(Svc().Publish(Ctx(), row, &f));
  const int64_t plain = Record(kKindChanged, f);

  std::vector<json> mine = Take(*kavrin, 2);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["type"], "WORKFLOW_RESULT");
  EXPECT_EQ(mine[0]["seq"], row.seq);
  EXPECT_EQ(mine[0]["result"]["task_id"], "t9");
  // The other client sees a gap where the workflow event lies, so a jump in seq is no sign of a
  // lost message.
  EXPECT_EQ(Seqs(Take(*other, 1)), std::vector<int64_t>{plain});
  EXPECT_TRUE(Ready(*other).empty());

  // Replayed the same way.
  SubscriptionPtr replayed = Open("other", 0);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(Seqs(Ready(*replayed)), std::vector<int64_t>{plain});
  replayed = Open("kavrin", 0);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(Seqs(Ready(*replayed)), (std::vector<int64_t>{row.seq, plain}));
}

// One stream stays open while the client's follows change, and each step checks what reaches it
// from then on.
TEST_P(JournalTest, FollowsDecideWhatAStreamCarries) {
  store::File f = Walked("F", "a.mkv");
  store::File g = Walked("G", "g.mkv", "L2");
  Record(kKindNew, f);
  // A client following nothing gets no replay and no live events.
  SubscriptionPtr sub = Open("kavrin", 0);
  ASSERT_TRUE(sub);
  Record(kKindChanged, f);
  EXPECT_TRUE(Ready(*sub).empty());

  // Following reaches the open stream from then on; the past is not replayed into it.
  Follow("kavrin", "L");
  Follow("kavrin", "L");  // twice is no error
  const int64_t after = Record(kKindChanged, f);
  Record(kKindNew, g);
  // The two events recorded before the follow stay out, and so does the one of g, whose library L2
  // is not followed yet.
  EXPECT_EQ(Seqs(Ready(*sub)), std::vector<int64_t>{after});

  Follow("kavrin", "L2");
  auto removed = Svc().Unfollow(Ctx(), "kavrin", "L");
  ASSERT_TRUE(removed);
  // The value tells whether a follow was there to remove. Repeating the call succeeds but gives
  // false.
  EXPECT_TRUE(*removed);
  removed = Svc().Unfollow(Ctx(), "kavrin", "L");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  Record(kKindChanged, f);
  const int64_t elsewhere = Record(kKindChanged, g);
  EXPECT_EQ(Seqs(Ready(*sub)), std::vector<int64_t>{elsewhere});

  // Another client's follows change nothing here.
  Follow("other", "L");
  Record(kKindChanged, f);
  EXPECT_TRUE(Ready(*sub).empty());

  struct Refusal {
    std::string what;
    base::Status st;
    const base::Sentinel& want;
  };
  std::vector<Refusal> refusals;
  refusals.push_back(
      {"follow, unknown client", Svc().Follow(Ctx(), "ghost", "L"), store::ErrClientNotFound});
  refusals.push_back(
      {"follow, unknown library", Svc().Follow(Ctx(), "kavrin", "nope"), ErrLibraryNotFound});
  auto unfollow = Svc().Unfollow(Ctx(), "ghost", "L");
  // Unfollow and Followed return a value or an error. Only the error is carried over into a
  // Status, so one loop can check all refusals.
  refusals.push_back({"unfollow, unknown client",
                      unfollow ? base::Ok() : base::Status(std::unexpected(unfollow.error())),
                      store::ErrClientNotFound});
  auto followed = Svc().Followed(Ctx(), "ghost");
  refusals.push_back({"followed, unknown client",
                      followed ? base::Ok() : base::Status(std::unexpected(followed.error())),
                      store::ErrClientNotFound});
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.st) << r.what;
    EXPECT_TRUE(base::Is(r.st.error(), r.want)) << r.what << ": " << r.st.error().Message();
  }
}

// The follows, with one reading held up on the thread that reads them: it goes on once the
// test lets it (or after a bound, when the test's own call waits for the held reading).
class HeldFollows : public store::ClientLibraryStore {
 public:
  explicit HeldFollows(std::shared_ptr<store::ClientLibraryStore> in) : in_(std::move(in)) {}
  base::Status Follow(const base::Context& ctx, std::string_view client,
                      std::string_view library_id) override {
    return in_->Follow(ctx, client, library_id);
  }
  base::Result<bool> Unfollow(const base::Context& ctx, std::string_view client,
                              std::string_view library_id) override {
    return in_->Unfollow(ctx, client, library_id);
  }
  base::Result<std::vector<std::string>> ListFollowed(const base::Context& ctx,
                                                      std::string_view client) override {
    // The list is read before the thread is held, so whatever changes during the hold is missing
    // from the list it returns. That stale list is what the test needs.
    auto out = in_->ListFollowed(ctx, client);
    std::unique_lock l(mu_);
    if (hold_) {
      // Cleared at once, so one reading is held and later ones pass. held_ and released_ are not
      // reset, which is why each case below makes a new object.
      hold_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 500ms, [this] { return released_; });
    }
    return out;
  }
  void HoldNextReading() {
    // To be called after any follow that prepares the test and before Subscribe; otherwise a
    // different reading might be the one held.
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void WaitHeld() {
    std::unique_lock l(mu_);
    // Waits without a time limit, so a thread that goes on to read the follows has to be running.
    cv_.wait(l, [this] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<store::ClientLibraryStore> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Covers the gap between reading the follows and going live: a change in that gap must still count
// for the stream being opened.
TEST_P(JournalTest, AFollowChangedWhileAStreamOpensReachesThatStream) {
  store::File f = Walked("F", "a.mkv");
  Put(f);
  struct Case {
    const char* what;
    bool follow;  // false: unfollow the followed library
  };
  for (const Case& c : {Case{"follow", true}, Case{"unfollow", false}}) {
    SCOPED_TRACE(c.what);
    Repos repos = TestRepos(S());
    auto held = std::make_shared<HeldFollows>(repos.client_libraries);
    repos.client_libraries = held;
    // A service of its own, because the fixture's service reads the follows without the hold.
    FileEventService svc(repos, [this] { return now_.load(); });
    if (!c.follow) {
      ASSERT_TRUE(svc.Follow(Ctx(), "kavrin", "L"));
    }
    held->HoldNextReading();
    // A starting value for the opener thread to overwrite. The test reads it only after joining
    // that thread.
    base::Result<SubscriptionPtr> opened = std::unexpected(base::Error("not opened"));
    std::thread opener([&] { opened = svc.Subscribe(Ctx(), "kavrin", 0); });
    // The stream has read the follows and is not live yet when the follows change.
    held->WaitHeld();
    if (c.follow) {
      EXPECT_TRUE(svc.Follow(Ctx(), "kavrin", "L"));
    } else {
      auto removed = svc.Unfollow(Ctx(), "kavrin", "L");
      EXPECT_TRUE(removed && *removed);
    }
    held->Release();
    opener.join();
    ASSERT_TRUE(opened) << opened.error().Message();
    (void)Ready(**opened);  // what was journalled before
    svc.Record(Ctx(), kKindChanged, &f);
    // Had the stale list stayed in force, the numbers would be the other way round: 0 after the
    // follow and 1 after the unfollow.
    EXPECT_EQ(Ready(**opened).size(), c.follow ? 1u : 0u);
    svc.Unsubscribe(*opened);
  }
}

TEST_P(JournalTest, FollowedListsLibrariesThatStillExistInFollowOrder) {
  store::Library extra;
  extra.id = "L3";
  extra.name = "Library L3";
  extra.path = "/media/L3";
  extra.created_at = extra.updated_at = kT0;
  ASSERT_TRUE(S().libraries->Insert(Ctx(), extra));
  for (const char* id : {"L", "L2", "L3"}) Follow("kavrin", id);
  // Followed first: L3, then L2, then L.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "UPDATE client_libraries SET created_at = CASE library_id WHEN 'L3' "
                          "THEN '2024-01-01T00:00:00Z' WHEN 'L2' THEN '2024-01-02T00:00:00Z' "
                          "ELSE '2024-01-03T00:00:00Z' END"));
  // The client still followed L when the library was deleted, so its absence from the list comes
  // from the deletion, not from an unfollow.
  ASSERT_TRUE(S().libraries->Delete(Ctx(), "L"));
  auto got = Svc().Followed(Ctx(), "kavrin");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const store::Library& l : *got) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"L3", "L2"}));
  auto none = Svc().Followed(Ctx(), "other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(JournalTest, FileListPagesAFollowedLibraryWithProbeResults) {
  Put(Probed("F", "Films/a.mkv"));
  Put(Walked("G", "Alpha.mkv"));
  Put(Walked("H", "Zulu.mkv"));
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"H"}));
  // An unknown client gets the same error as a known one that does not follow the library.
  for (const char* client : {"kavrin", "ghost"}) {
    auto refused = Svc().ListFiles(Ctx(), client, "L", 10, 0);
    ASSERT_FALSE(refused) << client;
    EXPECT_TRUE(base::Is(refused.error(), ErrLibraryNotFollowed)) << client;
  }
  Follow("kavrin", "L");
  // A page of one file after skipping one. By path, "Alpha.mkv" comes first, so "Films/a.mkv" is
  // on this page.
  auto page = Svc().ListFiles(Ctx(), "kavrin", "L", 1, 1);
  ASSERT_TRUE(page) << page.error().Message();
  // The total counts the library's files, not the page's, and leaves out the soft-deleted H.
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->files.size(), 1u);
  EXPECT_EQ(EncodeFile(page->files[0]), ProbedFile(true));
}

TEST_P(JournalTest, PruningKeepsThirtyDaysAndNumbersKeepGrowing) {
  Follow("kavrin", "L");
  store::File f = Walked("F", "a.mkv");
  const base::Time start = now_.load();
  const int64_t first = Record(kKindNew, f);
  Record(kKindChanged, f);
  // Two events now date from day 0, and the next one is recorded on day 20.
  now_ = start + std::chrono::hours(24 * 20);
  const int64_t kept = Record(kKindChanged, f);

  Logs logs;
  Svc().Prune(Ctx(), start + std::chrono::hours(24 * 29));
  EXPECT_TRUE(logs.With({"pruned file events"}).empty());
  // On day 31 the two events of day 0 are past thirty days and go, while the one of day 20 is 11
  // days old and stays. On day 29 nothing was old enough, and nothing was logged.
  Svc().Prune(Ctx(), start + std::chrono::hours(24 * 31));
  EXPECT_EQ(logs.With({"pruned file events", "\"count\":2"}).size(), 1u);

  // A client that had seen only the first event is refused; one that saw the second is not.
  auto refused = Svc().Subscribe(Ctx(), "kavrin", first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCursorExpired));
  // kept - 1 is the second event, itself deleted. The cursor is still good because everything
  // after it is there.
  SubscriptionPtr sub = Open("kavrin", kept - 1);
  ASSERT_TRUE(sub);
  EXPECT_EQ(Seqs(Ready(*sub)), std::vector<int64_t>{kept});

  Svc().Prune(Ctx(), start + std::chrono::hours(24 * 60));
  EXPECT_EQ(*S().file_events->LatestSeq(Ctx()), 0);
  // Even with the journal empty the numbering does not start again. A reused seq would let an old
  // cursor silently skip new events.
  EXPECT_GT(Record(kKindChanged, f), kept);
}

// Reads the client's stream until `want` messages came or two minutes passed, opening it again
// after the last seq it got whenever the service cut it off.
std::vector<int64_t> ReadStream(FileEventService& svc, const std::string& client, size_t want,
                                int* reopened) {
  const base::Context ctx = base::Context::Background();
  const base::Time until = base::Now() + 120s;
  std::vector<int64_t> seen;
  while (seen.size() < want && base::Now() < until) {
    // The last seq received is the cursor, so a cut-off costs a new replay but neither a gap nor a
    // repeat. An empty list gives 0, the start of the journal.
    auto sub = svc.Subscribe(ctx, client, seen.empty() ? 0 : seen.back());
    if (!sub) {
      // This runs on reader threads, so the failure is recorded without aborting and the loop ends
      // with what was read so far.
      ADD_FAILURE() << sub.error().Message();
      break;
    }
    while (seen.size() < want) {
      MessagePtr m;
      Took took = (*sub)->Take(ctx, until, m);
      if (took != Took::kMessage) break;
      seen.push_back(m->seq);
    }
    // Being short of `want` here means the service ended the stream or the two minutes ran out.
    // The count is used only to explain a failed comparison.
    if (seen.size() < want) ++*reopened;
    svc.Unsubscribe(*sub);
  }
  return seen;
}

TEST_P(JournalTest, ConcurrentRecordersReachEverySubscriberOnceInOrder) {
  Follow("kavrin", "L");
  Follow("other", "L");
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Every fourth recorder records results of "other"'s workflows, the rest plain events of L
  // and L2 in turn: kavrin is due the plain events of L.
  const size_t want = (kThreads - kThreads / 4) * kEach / 2;
  int reopened_early = 0;
  int reopened_late = 0;
  std::vector<int64_t> early, late;
  std::thread reader_early([&] { early = ReadStream(Svc(), "kavrin", want, &reopened_early); });
  std::atomic<int> recorded{0};
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store::File f = Walked("f" + std::to_string(t) + "-" + std::to_string(i), "x.mkv",
                               i % 2 == 0 ? "L" : "L2");
        if (t % 4 == 0) {
          store::FileEvent row;
          row.library_id = "L";
          row.file_id = f.id;
          row.kind = kKindWorkflowFailed;
          row.client = "other";
          EXPECT_TRUE(Svc().Publish(Ctx(), row, &f));
        } else {
          Svc().Record(Ctx(), kKindNew, &f);
        }
        ++recorded;
      }
    });
  }
  // A second reader joins with a replay while the recorders are busy.
  while (recorded.load() < kThreads * kEach / 4) std::this_thread::sleep_for(1ms);
  std::thread reader_late([&] { late = ReadStream(Svc(), "kavrin", want, &reopened_late); });
  for (auto& r : recorders) r.join();
  reader_early.join();
  reader_late.join();

  std::vector<int64_t> due;
  // The expected order is taken from the journal itself, since the threads interleave differently
  // in each run. The client filter drops the workflow events, which also belong to L.
  auto rows = Pool().Query(
      Ctx(), "SELECT seq FROM file_events WHERE library_id = 'L' AND client = '' ORDER BY seq");
  ASSERT_TRUE(rows) << rows.error().Message();
  while ((*rows)->Next()) {
    int64_t seq = 0;
    ASSERT_TRUE((*rows)->Scan({&seq}));
    due.push_back(seq);
  }
  ASSERT_EQ(due.size(), want);
  // Equality with the journal rules out lost, doubled and reordered messages at once, including
  // across any reopening.
  EXPECT_EQ(early, due) << "reopened " << reopened_early;
  EXPECT_EQ(late, due) << "reopened " << reopened_late;
}

// GoogleTest runs TEST_P cases only for an instantiated suite, so the fixture's tests depend on
// this line.
SALVERIN_STORE_ENGINES(JournalTest);

}  // namespace
}  // namespace salverin::api::journal
