/*
 * Runs the applier against a real store and a temporary folder that plays both the share and the
 * output store. The fixture seeds one file, builds the events a farm would send and supplies
 * callbacks that note each request to forget a sheet or to ask the farm again. Each test applies
 * events and then reads back the rows, the artifact records and the noted calls. Several tests
 * apply a series of events to the same file, so the order of their steps matters.
 */
#include "kavrin/services/farmresults/farmresults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmresults {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The subtitle service as the applier sees it: records every call.
class RecordingSubtitles : public Subtitles {
 public:
  // Each override succeeds, so a "fail" line in the list comes from a decision of the applier and
  // not from a failed save. The file id is not noted.
  base::Status Adopt(const base::Context&, std::string_view, int64_t index,
                     std::string_view path) override {
    calls.push_back(fmt::format("adopt {} {}", index, path));
    return base::Ok();
  }
  base::Status FailRequested(const base::Context&, std::string_view,
                             std::string_view sentence) override {
    calls.push_back(fmt::format("fail requested: {}", sentence));
    return base::Ok();
  }
  base::Status FailTrack(const base::Context&, std::string_view, int64_t index,
                         std::string_view sentence) override {
    calls.push_back(fmt::format("fail {}: {}", index, sentence));
    return base::Ok();
  }
  // Kept in call order, which lets a test check that tracks are handled before the closing
  // FailRequested.
  std::vector<std::string> calls;
};

// One linked library whose share the server sees at <tmp>/share and the farm at /srv/share; the
// library's output store is <tmp>/share/out. One projected file "F1AB" at content version 3.
class ApplierTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base fixture may have skipped the test or failed; there may be no store to seed then,
    // and tmp_ stays empty for TearDown.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/farmresults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // The output folder must exist before the first event, since the applier drops accepted
    // folders that do not resolve.
    fs::create_directories(tmp_ + "/share/out/f1");
    auto lib = Repo<store::Libraries>().CreateLibrary(Ctx(), "films", "movies", "/films", {}, {});
    ASSERT_TRUE(lib) << lib.error().Message();
    auto linked =
        Repo<store::Libraries>().SetLibraryLink(Ctx(), lib->id, "L1", "/srv/share/films", false);
    ASSERT_TRUE(linked) << linked.error().Message();
    store::FileUpsert f;
    f.file_key = lib->id + ":a.mkv";
    f.library_id = lib->id;
    f.library_name = lib->name;
    f.library_kind = lib->kind;
    f.path = "/films/a.mkv";
    f.size_bytes = 100;
    f.kind = "movie";
    // The version that results are measured against: 2 is older, 3 and 4 are applied.
    f.content_version = 3;
    auto up = Repo<store::Projection>().UpsertProjectedFile(Ctx(), "F1AB", f);
    ASSERT_TRUE(up) << up.error().Message();
    // The catalogue's own id, used to read rows back; events carry the farm's id F1AB instead.
    file_id_ = up->id;
  }
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // The callbacks capture the fixture, so setting root_err_ or ask_err_ in the middle of a test
  // takes effect on the next event.
  Options Opts() {
    Options o;
    o.share = [this](const base::Context&) {
      return sharepath::Map{.kavrin = tmp_ + "/share", .salverin = "/srv/share"};
    };
    o.output_root = [this](const base::Context&,
                           const store::MediaFile&) -> base::Result<std::string> {
      // Plays an output store that cannot be found for the moment, which must keep the event open
      // instead of failing the file.
      if (root_err_) return *root_err_;
      return tmp_ + "/share/out";
    };
    o.forget = [this](std::string_view id) { forgotten_.emplace_back(id); };
    o.subtitles = subs_;
    o.ask_again = [this](const base::Context&, std::string_view workflow,
                         std::string_view farm_file_id) -> base::Status {
      // Noted before the error is returned, so a test can see that the question was put even when
      // it failed.
      asked_.push_back(fmt::format("{} {}", workflow, farm_file_id));
      if (ask_err_) return *ask_err_;
      return base::Ok();
    };
    return o;
  }
  base::Status Apply(const farmclient::FileEvent& e) {
    // A new applier for each event, so whatever carries over between two events must come from the
    // store or the callbacks.
    Applier a(&GetPool(), Opts());
    return a.Apply(Ctx(), e);
  }
  // A file of n bytes under the output store; its path as the farm sees it.
  std::string Put(const std::string& rel, int n = 10) {
    // The size on disk need not match the size in the event: the applier reads the reported bytes
    // and checks just that the path is a regular file.
    std::string local = tmp_ + "/share/out/" + rel;
    fs::create_directories(fs::path(local).parent_path());
    EXPECT_TRUE(base::fs::WriteAtomic(local, std::string(n, 'x')));
    return "/srv/share/out/" + rel;
  }
  // The defaults describe a result that fits: content version 3 equals the seeded file's, and
  // without a registered workflow the version 4 is not compared with anything.
  static farmclient::FileEvent Event(const std::string& workflow, json result,
                                     std::vector<farmclient::ResultFile> files = {},
                                     int64_t content_version = 3, int64_t version = 4,
                                     const std::string& type = "WORKFLOW_RESULT") {
    farmclient::FileEvent e;
    e.type = type;
    e.seq = 1;
    e.file = farmclient::File{.id = "F1AB"};
    farmclient::WorkflowResult r;
    r.workflow = {.id = "w", .name = workflow, .version = version};
    r.op_version = 1;
    // The operation matters for subtitles alone, where it is part of the folder a track file must
    // lie in.
    if (workflow == "kavrin-subtitles") r.operation = "subtitle.extract";
    r.content_version = content_version;
    // Without an error text in the result, this state ends up in the failure sentence, as in
    // "kavrin-chapters failed".
    r.state = type == "WORKFLOW_RESULT" ? "done" : "failed";
    r.result = std::move(result);
    r.files = std::move(files);
    e.result = std::move(r);
    return e;
  }
  std::optional<store::JobStateRow> State(std::string_view kind) {
    auto r = Repo<store::Jobs>().JobStateOf(Ctx(), kind, file_id_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }
  std::optional<store::ArtifactRecord> Artifact(std::string_view kind) {
    auto r = Repo<store::Artifacts>().FileArtifact(Ctx(), file_id_, kind);
    // A missing record and a failed read both come back as none, so expecting no artifact does not
    // tell the two apart.
    if (!r) return std::nullopt;
    return *r;
  }
  std::string Text(std::string_view sql) {
    std::optional<std::string> s;
    auto st = GetPool().QueryRow(Ctx(), sql, {file_id_})->Scan({&s});
    // Tells a row that was not written, "<no row>", from one whose column is null, "<null>".
    // Several tests rest on the first to show that nothing was stored.
    if (!st) return "<no row>";
    return s.value_or("<null>");
  }
  // Plants an earlier record, so that a test can tell a record that was removed from one that was
  // never made.
  void SeedArtifact(std::string_view kind) {
    ASSERT_TRUE(
        Repo<store::Artifacts>().RecordFileArtifact(Ctx(), file_id_, kind, 5, "/x", 3, 1, ""));
  }

  std::string tmp_;
  std::optional<base::Error> root_err_;  // the output store cannot be found
  std::string file_id_;
  std::vector<std::string> forgotten_;
  std::vector<std::string> asked_;      // the workflows asked for again, with the farm file
  std::optional<base::Error> ask_err_;  // asking the farm again fails
  std::shared_ptr<RecordingSubtitles> subs_ = std::make_shared<RecordingSubtitles>();
};

const json kSprite = {
    {"width", 160}, {"height", 90}, {"columns", 10}, {"count", 42}, {"interval_s", 10}};

// Follows a good sheet through each place it should reach: the analysis, the job state, the
// artifact record, the forget callback and the crop.
TEST_P(ApplierTest, ATrickplayResultWritesTheSheetTheStateAndTheMappedArtifact) {
  std::string farm = Put("f1/v3/trickplay@1/trickplay.jpg", 1234);
  auto st = Apply(Event("kavrin-trickplay",
                        {{"sprite", kSprite},
                         {"crop", {{"w", 1920}, {"h", 800}, {"x", 0}, {"y", 140}}},
                         {"crop_detected", true}},
                        {{"trickplay", farm, 1234}}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Text("select status from analyses where file_id = $1"), "ready");
  EXPECT_EQ(json::parse(Text("select trickplay from analyses where file_id = $1"))["count"], 42);
  auto state = State("thumbnails");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->version, 4);
  auto art = Artifact("trickplay");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->bytes, 1234);
  // The applier records the resolved path, so the expected one is resolved as well; the temporary
  // folder may itself sit behind a link.
  EXPECT_EQ(art->remote_path,
            fs::canonical(tmp_).string() + "/share/out/f1/v3/trickplay@1/trickplay.jpg");
  EXPECT_EQ(art->content_version, 3);
  // Exactly one call, with the catalogue's id and not the farm's.
  EXPECT_EQ(forgotten_, std::vector<std::string>{file_id_});
  auto crop = Repo<store::MediaRecords>().FileCrop(Ctx(), file_id_);
  ASSERT_TRUE(crop);
  EXPECT_TRUE(crop->decided);
  ASSERT_TRUE(crop->crop);
  EXPECT_EQ(crop->crop->height, 800);
}

// Covers the ways to a failed sheet state: a sprite with count 0, bodies that do not decode, and a
// step that failed on the farm.
TEST_P(ApplierTest, BadSheetResultsFailTheJobState) {
  struct Case {
    std::string name, workflow, kind;
    json result;
    std::string type, want_error;
  };
  const Case cases[] = {
      {"no sprite",
       "kavrin-trickplay",
       "thumbnails",
       {{"sprite", {{"width", 160}, {"count", 0}}}},
       "WORKFLOW_RESULT",
       "the trickplay result has no sprite"},
      {"unreadable trickplay",
       "kavrin-trickplay",
       "thumbnails",
       {{"sprite", "nope"}},
       "WORKFLOW_RESULT",
       "unreadable trickplay result: "},
      {"unreadable chapters",
       "kavrin-chapters",
       "chapters",
       {{"chapters", 3}},
       "WORKFLOW_RESULT",
       "unreadable chapter result: "},
      {"failed step", "kavrin-chapters", "chapters", json::object(), "WORKFLOW_FAILED",
       "kavrin-chapters failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Apply(Event(c.workflow, c.result, {}, 3, 4, c.type)));
    auto state = State(c.kind);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "failed");
    ASSERT_TRUE(state->error);
    // Compares the beginning alone, because the text after it comes from the JSON decoding.
    EXPECT_TRUE(state->error->starts_with(c.want_error)) << *state->error;
  }
  // None of the four cases may leave an analysis behind, nor call forget, which would drop what an
  // older sheet still supports.
  EXPECT_EQ(Text("select status from analyses where file_id = $1"), "<no row>");
  EXPECT_TRUE(forgotten_.empty());
}

// A result with chapters but no card sheet is complete: the state is ready with 2 items, one per
// chapter.
TEST_P(ApplierTest, ChaptersWithoutCardsAreReadyWithTheirCount) {
  json chapters = json::array({{{"start_s", 0}, {"end_s", 60}, {"title", "One"}},
                               {{"start_s", 60}, {"end_s", 120}, {"title", "Two"}}});
  SeedArtifact("chapters");
  ASSERT_TRUE(Apply(Event("kavrin-chapters", {{"chapters", chapters}})));
  auto state = State("chapters");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->items, 2);
  EXPECT_EQ(json::parse(Text("select chapters from analyses where file_id = $1")).size(), 2u);
  EXPECT_FALSE(Artifact("chapters"));  // no card sheet: the old record goes
}

// The events build on each other: the good episode clip leaves the hover record that the last,
// failed event must not remove.
TEST_P(ApplierTest, ClipResults) {
  const std::string hover_kinds[] = {"hover", "hover_hevc", "spotlight", "spotlight_hevc"};
  json clips = json::array({{{"start_s", 12.5}, {"duration_s", 30}, {"score", 0.9}}});
  std::string clip = Put("f1/v3/preview.clip@1/hover.mp4", 500);
  std::string spot = Put("f1/v3/preview.clip@1/spot.mp4", 700);

  // A 0-byte clip is no clip: nothing kept, every hover kind deleted.
  for (const auto& k : hover_kinds) SeedArtifact(k);
  // The spotlight has 700 bytes, yet without a usable "clip" file it is not taken either, and all
  // four seeded records go.
  ASSERT_TRUE(Apply(Event("kavrin-hover-clips", {{"clips", clips}},
                          {{"clip", clip, 0}, {"spotlight", spot, 700}}, 3, 1)));
  EXPECT_EQ(Text("select status from hover_clips where file_id = $1"), "none");
  EXPECT_EQ(Text("select error from hover_clips where file_id = $1"),
            "the clip result has no clip");
  for (const auto& k : hover_kinds) EXPECT_FALSE(Artifact(k)) << k;

  // A good episode clip with a spotlight.
  ASSERT_TRUE(Apply(Event("kavrin-episode-clips", {{"clips", clips}},
                          {{"clip", clip, 500}, {"spotlight", spot, 700}}, 3, 1)));
  EXPECT_EQ(Text("select status from hover_clips where file_id = $1"), "ready");
  // The engines print a boolean differently, so one character is compared: SQLite gives 1, the
  // other a word that begins with t.
  EXPECT_EQ(Text("select cast(spotlight as text) from hover_clips where file_id = $1").substr(0, 1),
            Sqlite() ? "1" : "t");
  ASSERT_TRUE(Artifact("hover"));
  EXPECT_EQ(Artifact("hover")->bytes, 500);
  ASSERT_TRUE(Artifact("spotlight"));
  // The result had no hevc file, so its kind must stay without a record while the clip and
  // spotlight have theirs.
  EXPECT_FALSE(Artifact("hover_hevc"));

  // A preview the farm skipped, clips or not.
  ASSERT_TRUE(Apply(Event("kavrin-previews", {{"clips", clips}, {"skipped", "too short"}},
                          {{"clip", clip, 500}}, 3, 1)));
  EXPECT_EQ(Text("select status from previews where file_id = $1"), "none");
  EXPECT_EQ(Text("select error from previews where file_id = $1"), "too short");
  EXPECT_FALSE(Artifact("preview"));

  // A failed step keeps the artifacts.
  ASSERT_TRUE(Apply(Event("kavrin-episode-clips", json::object(), {}, 3, 1, "WORKFLOW_FAILED")));
  EXPECT_EQ(Text("select status from hover_clips where file_id = $1"), "failed");
  EXPECT_TRUE(Artifact("hover"));
}

// Changes one property of a good hover event at a time, so each dropped case has a single reason.
TEST_P(ApplierTest, ResultsThatNoLongerFitAreDropped) {
  std::string clip = Put("f1/clip.mp4", 500);
  json clips = json::array({{{"start_s", 1}}});
  auto hover = [&](int64_t content_version, int64_t version) {
    return Event("kavrin-hover-clips", {{"clips", clips}}, {{"clip", clip, 500}}, content_version,
                 version);
  };
  // Registers version 2, so a result of version 1 is out of date and one of version 2 is not.
  ASSERT_TRUE(Repo<store::Files>().UpsertSalverinWorkflow(Ctx(), "kavrin-hover-clips", "w", 2));
  struct Case {
    std::string name;
    farmclient::FileEvent event;
    bool applied;
  };
  farmclient::FileEvent unknown_file = hover(3, 2);
  unknown_file.file->id = "F9";
  farmclient::FileEvent other_type = hover(3, 2);
  other_type.type = "FILE_PROBED";
  farmclient::FileEvent other_name = hover(3, 2);
  other_name.result->workflow.name = "someone-else";
  // The applied case has to stay last: the cases share one file, and those before it expect that
  // no row exists yet.
  const Case cases[] = {
      {"older content", hover(2, 2), false}, {"older definition", hover(3, 1), false},
      {"unknown file", unknown_file, false}, {"other event", other_type, false},
      {"other workflow", other_name, false}, {"newer content", hover(4, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Apply(c.event));
    EXPECT_EQ(Text("select status from hover_clips where file_id = $1"),
              c.applied ? "ready" : "<no row>");
  }
  // With no registration every version applies.
  ASSERT_TRUE(Apply(Event("kavrin-previews", {{"clips", clips}}, {{"clip", clip, 500}}, 3, 1)));
  EXPECT_EQ(Text("select status from previews where file_id = $1"), "ready");
}

// Every kind but subtitles must ask once for the file's current version, even after a failed step,
// and must store nothing of the old result.
TEST_P(ApplierTest, AResultOfAnOlderContentVersionAsksForTheCurrentOne) {
  // The file is at content version 3; these steps were under way when it changed.
  std::string sheet = Put("f1/v2/trickplay@1/trickplay.jpg", 100);
  struct Case {
    std::string name;
    farmclient::FileEvent event;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"an older sheet",
       Event("kavrin-trickplay", {{"sprite", kSprite}}, {{"trickplay", sheet, 100}}, 2),
       {"kavrin-trickplay F1AB"}},
      {"an older failure",
       Event("kavrin-chapters", json::object(), {}, 1, 4, "WORKFLOW_FAILED"),
       {"kavrin-chapters F1AB"}},
      {"an older clip",
       Event("kavrin-previews", {{"clips", json::array()}}, {}, 2, 1),
       {"kavrin-previews F1AB"}},
      {"older subtitle tracks, asked for one by one",
       Event("kavrin-subtitles", json::object(), {}, 2, 1),
       {}},
      {"the current version", Event("kavrin-fingerprints", {{"duration_s", 10}}, {}, 3, 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a question left from the case before is not counted.
    asked_.clear();
    ASSERT_TRUE(Apply(c.event));
    EXPECT_EQ(asked_, c.asked);
  }
  // Nothing of the older versions was taken.
  EXPECT_FALSE(State("thumbnails"));
  EXPECT_FALSE(State("chapters"));
  EXPECT_FALSE(Artifact("trickplay"));
  EXPECT_EQ(Text("select status from previews where file_id = $1"), "<no row>");
  EXPECT_TRUE(subs_->calls.empty());

  // A farm that cannot be asked does not hold up the event stream.
  asked_.clear();
  ask_err_ = base::Error("salverin: connection refused");
  // Success is expected although asking fails, because an error would make the projector replay
  // the event. The question was still put once.
  EXPECT_TRUE(Apply(Event("kavrin-trickplay", {{"sprite", kSprite}}, {}, 2)));
  EXPECT_EQ(asked_, std::vector<std::string>{"kavrin-trickplay F1AB"});
  EXPECT_FALSE(State("thumbnails"));
}

// The head has a file of 50 bytes but a window with count 0, so its seeded record is removed; the
// tail counts 90 and is the single item.
TEST_P(ApplierTest, FingerprintsRecordOnlyGoodWindows) {
  std::string head = Put("f1/head.fp", 50);
  std::string tail = Put("f1/tail.fp", 60);
  SeedArtifact("fingerprint_head");
  ASSERT_TRUE(Apply(Event("kavrin-fingerprints",
                          {{"duration_s", 1500},
                           {"head", {{"from_s", 0}, {"length_s", 300}, {"count", 0}}},
                           {"tail", {{"from_s", 1200}, {"length_s", 300}, {"count", 90}}}},
                          {{"fingerprint-head", head, 50}, {"fingerprint-tail", tail, 60}}, 3, 1)));
  auto state = State("fingerprints");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->items, 1);
  EXPECT_FALSE(Artifact("fingerprint_head"));
  auto t = Artifact("fingerprint_tail");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes, 60);
  ASSERT_TRUE(t->meta);
  // Compared as parsed JSON, so the key order does not matter. The duration comes from the body
  // and is added to the window's three values.
  EXPECT_EQ(json::parse(*t->meta),
            json({{"from_s", 1200}, {"length_s", 300}, {"count", 90}, {"duration_s", 1500}}));
}

// The folder of the subtitle step of content version 3 of the file, below the output store.
constexpr std::string_view kSubtitleStep = "f1/ab/f1ab/v3/subtitle.extract@1";

// Six files test two rules in turn: first the role and the name, then the folder. Files failing
// the first leave no call at all, those failing the second fail their own track.
TEST_P(ApplierTest, SubtitleFilesAreAdoptedByTheirStreamName) {
  const std::string step(kSubtitleStep);
  std::string s3 = Put(step + "/s3.srt");
  // s3.vtt has the wrong ending and xs3.srt the wrong first letter, so neither yields a stream
  // index.
  std::string vtt = Put(step + "/s3.vtt");
  std::string xs3 = Put(step + "/xs3.srt");
  // Inside the store, but in another step's folder or another content version's.
  std::string s4 = Put("f1/sub/s4.srt");
  // Right operation and name, but the folder of content version 2 while the result says 3, so
  // track 5 fails.
  std::string s5 = Put("f1/ab/f1ab/v2/subtitle.extract@1/s5.srt");
  ASSERT_TRUE(Apply(Event("kavrin-subtitles", json::object(),
                          {{"subtitle", s3, 10},
                           {"subtitle", vtt, 10},
                           {"subtitle", xs3, 10},
                           {"other", s3, 10},
                           {"subtitle", s4, 10},
                           {"subtitle", s5, 10}},
                          3, 1)));
  std::string real = fs::canonical(tmp_).string() + "/share/out/" + step + "/s3.srt";
  // The list is exact, so it also shows that the file with the role "other" did not cause a second
  // adoption of s3.srt. The closing sentence comes even though a track was adopted.
  EXPECT_EQ(subs_->calls,
            (std::vector<std::string>{
                "adopt 3 " + real, "fail 4: save the subtitle: " + std::string(kOutsideText),
                "fail 5: save the subtitle: " + std::string(kOutsideText),
                "fail requested: salverin found no text in this subtitle track"}));
  subs_->calls.clear();
  // A failed step reaches the service as one call with the failure text, without looking at files.
  ASSERT_TRUE(Apply(Event("kavrin-subtitles", json::object(), {}, 3, 1, "WORKFLOW_FAILED")));
  EXPECT_EQ(subs_->calls, std::vector<std::string>{"fail requested: kavrin-subtitles failed"});
}

// Goes through the sheet, clip and subtitle paths, as each asks for the local path on its own and
// reports a refusal differently.
TEST_P(ApplierTest, FilesOutsideTheStoreAreNeverTaken) {
  // Outside the share altogether, and inside the store but leading out through a link.
  fs::create_directories(tmp_ + "/secret");
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ + "/secret/s2.srt", "1\n00:00 --> 00:01\nx\n"));
  fs::create_directories(tmp_ + "/share/out/f1/sub");
  fs::create_symlink(tmp_ + "/secret/s2.srt", tmp_ + "/share/out/f1/sub/s2.srt");
  // The link has an ordinary name inside the store; just its target lies outside, so a check of
  // the unresolved path would let it through.
  fs::create_symlink(tmp_ + "/secret/s2.srt", tmp_ + "/share/out/f1/sheet.jpg");
  const std::string outside = "/elsewhere/trickplay.jpg";
  const std::string linked = "/srv/share/out/f1/sheet.jpg";
  for (const std::string& path : {outside, linked}) {
    SCOPED_TRACE(path);
    // The sprite is good, so the failure can come from the file alone, and no analysis may be
    // written before that check.
    ASSERT_TRUE(Apply(Event("kavrin-trickplay", {{"sprite", kSprite}}, {{"trickplay", path, 9}})));
    auto state = State("thumbnails");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "failed");
    EXPECT_EQ(state->error, std::string(kOutsideText));
    EXPECT_FALSE(Artifact("trickplay"));
    EXPECT_EQ(Text("select status from analyses where file_id = $1"), "<no row>");
  }
  ASSERT_TRUE(Apply(Event("kavrin-previews", {{"clips", json::array({{{"start_s", 1}}})}},
                          {{"clip", linked, 9}}, 3, 1)));
  EXPECT_EQ(Text("select status from previews where file_id = $1"), "failed");
  EXPECT_FALSE(Artifact("preview"));

  // The name s2.srt gives a valid index, so the refusal is reported for track 2 instead of the
  // file being passed over.
  ASSERT_TRUE(Apply(Event("kavrin-subtitles", json::object(),
                          {{"subtitle", "/srv/share/out/f1/sub/s2.srt", 10}}, 3, 1)));
  ASSERT_FALSE(subs_->calls.empty());
  EXPECT_EQ(subs_->calls[0], "fail 2: save the subtitle: " + std::string(kOutsideText));
  for (const auto& c : subs_->calls) EXPECT_FALSE(c.starts_with("adopt")) << c;
}

// A store that cannot be found must look different from a refused file: Apply returns an error and
// writes no state, so the event can come again.
TEST_P(ApplierTest, AnOutputStoreThatCannotBeFoundLeavesTheEventForLater) {
  std::string farm = Put("f1/trickplay.jpg", 100);
  root_err_ = base::Error("salverin: connection refused");
  auto st = Apply(Event("kavrin-trickplay", {{"sprite", kSprite}}, {{"trickplay", farm, 100}}));
  EXPECT_FALSE(st);
  EXPECT_FALSE(State("thumbnails"));
  EXPECT_FALSE(Artifact("trickplay"));
  // Applied again once the store is known.
  root_err_.reset();
  // The same event now succeeds, which shows that the first try left nothing behind to hinder it.
  ASSERT_TRUE(Apply(Event("kavrin-trickplay", {{"sprite", kSprite}}, {{"trickplay", farm, 100}})));
  EXPECT_EQ(State("thumbnails")->status, "ready");
}

KAVRIN_STORE_ENGINES(ApplierTest);

}  // namespace
}  // namespace kavrin::farmresults
