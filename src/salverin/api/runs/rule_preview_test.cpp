/*
 * Exercises the rule preview at two levels. The pure planning step is fed hand-built probe data
 * and checked track by track, while the class that finds files and history runs against a real
 * store, once per parameter of its fixture. Small builders make streams, files and rules, and a
 * flattening helper turns planned tracks into strings so whole plans compare at once. Store tests
 * share a fixture that seeds two libraries with a scan each, and a file has to be added through it
 * before anything can be listed or previewed. The last test swaps the hand-built probe data for a
 * file ffmpeg has just made.
 */
#include "salverin/api/runs/rule_preview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "salverin/api/runs/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::runs::rule_preview_test {
namespace {

namespace probe = media::probe;

// One fixed instant for the rows built through the stores, so nothing here depends on the clock;
// the raw SQL inserts below spell the same moment as text.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// The codec is h264 whatever the caller wants, so a rule that targets hevc is a real codec change.
// No bit rate is set. A transfer of smpte2084 marks the picture as HDR, which the plan answers
// with a 10-bit output.
probe::Stream Video(int index, int width, int height, std::string transfer = "") {
  probe::Stream s;
  s.index = index;
  s.kind = "video";
  s.codec = "h264";
  s.width = width;
  s.height = height;
  s.color_transfer = std::move(transfer);
  return s;
}

// Tracks are 5.1 by default so that a rule with downmixing left on has something to downmix; a
// test that needs stereo overwrites the channels and layout afterwards. The bit rate matters only
// where a size is computed: it is what a dropped track takes off the total.
probe::Stream Audio(int index, std::string lang, std::string codec, bool is_default,
                    int64_t bit_rate = 0) {
  probe::Stream s;
  s.index = index;
  s.kind = "audio";
  s.codec = std::move(codec);
  s.language = std::move(lang);
  s.is_default = is_default;
  s.channels = 6;
  s.channel_layout = "5.1";
  s.bit_rate = bit_rate;
  return s;
}

// The codec name decides the track's fate in an mp4 output: hdmv_pgs_subtitle is an image format
// and gets dropped, subrip is text and gets converted.
probe::Stream Subtitle(int index, std::string lang, std::string codec) {
  probe::Stream s;
  s.index = index;
  s.kind = "subtitle";
  s.codec = std::move(codec);
  s.language = std::move(lang);
  return s;
}

// The round default size makes the size arithmetic easy to read off in the expectations. The probe
// data goes in twice, as JSON in the row and, in the callers, as a separate argument to
// BuildFilePreview, so both have to come from the same info.
store::File FileOf(const probe::MediaInfo& info, int64_t size = 1'000'000'000) {
  store::File f;
  f.id = "f";
  f.library_id = "L";
  f.rel_path = "Films/a.mkv";
  f.container = "matroska";
  f.size = size;
  f.duration_s = info.duration_s;
  f.video_codec = "h264";
  f.role = "original";
  f.media_info_json = nlohmann::json(info).dump();
  return f;
}

// Builds a rule from its JSON text and then fills in the defaults, so a test names only the
// settings it cares about. The check is an EXPECT because gtest's fatal ASSERT cannot be used in a
// function that returns a value; a text that does not decode is recorded as a failure and the test
// goes on with a default rule.
rules::TranscodeRule Rule(std::string_view json) {
  auto r = rules::DecodeRuleText(json);
  EXPECT_TRUE(r) << r.error().Message();
  rules::TranscodeRule rule = r ? *r : rules::TranscodeRule{};
  rules::ApplyRuleDefaults(rule);
  return rule;
}

// Flattens each track to "type codec language action", with ": detail" added when there is one.
// The language is written even when empty, which leaves two spaces in a row: a copied video track
// reads "video h264  copy". Expected strings must keep that double space.
std::vector<std::string> Actions(const std::vector<PreviewTrack>& tracks) {
  std::vector<std::string> out;
  for (const PreviewTrack& t : tracks) {
    out.push_back(t.type + " " + t.codec + " " + t.language + " " + t.action +
                  (t.detail.empty() ? "" : ": " + t.detail));
  }
  return out;
}

// Checks the plan without a store: the tracks before and after, the size, the output path and the
// JSON form.
TEST(BuildFilePreviewTest, TrackPlans) {
  probe::MediaInfo two_audio;
  two_audio.duration_s = 3600;
  // Both tracks carry bit rates, and with an hour of duration they turn into whole byte counts:
  // 640000 bit/s is 80000 bytes a second, so 288,000,000 bytes for the English track.
  two_audio.streams = {Video(0, 1920, 1080), Audio(1, "eng", "aac", true, 640000),
                       Audio(2, "fre", "ac3", false, 384000)};
  probe::MediaInfo hdr;
  hdr.duration_s = 60;
  hdr.streams = {Video(0, 3840, 2160, "smpte2084"), Audio(1, "eng", "aac", true)};
  // Already stereo AAC: a companion would be the same track again.
  probe::MediaInfo stereo;
  stereo.duration_s = 3600;
  stereo.streams = {Video(0, 1920, 1080), Audio(1, "eng", "aac", true, 128000)};
  // The builder makes 5.1 tracks, so the stereo shape has to be set by hand, channels and layout
  // together.
  stereo.streams[1].channels = 2;
  stereo.streams[1].channel_layout = "stereo";
  probe::MediaInfo subs = two_audio;
  // One image and one text subtitle, so a single mp4 rule shows both outcomes. Neither has a bit
  // rate, and the expected size stays at the full file size although the image track is dropped.
  subs.streams.push_back(Subtitle(3, "eng", "hdmv_pgs_subtitle"));
  subs.streams.push_back(Subtitle(4, "eng", "subrip"));

  // The before list holds the source's tracks under their source codecs, dropped ones included;
  // the after list holds what the output contains, under the new codecs, so a dropped track is
  // missing and an added downmix appears. An empty bytes means that no size can be given. The info
  // pointers refer to locals of this test, which outlive the table.
  struct Case {
    std::string name;
    const probe::MediaInfo* info;
    std::string rule;
    std::vector<std::string> before, after;
    std::optional<int64_t> bytes;
  };
  // Where the video is copied, the size is worked out from the source: take off the dropped
  // tracks, add the new ones. In the first case 1,000,000,000 loses 288,000,000 for the English
  // track and gains 72,000,000 for the downmix, which is 160 kbit/s over 3600 seconds, giving
  // 784,000,000. Where nothing is dropped or added, the size stays as it was. The HDR case
  // re-encodes the video and so expects no size.
  const std::vector<Case> cases = {
      {"keeping fre moves the default and adds a downmix",
       &two_audio,
       R"({"transcode":{"video_codec":"copy","audio_languages":["fre"]}})",
       {"video h264  copy", "audio aac eng drop: Not in fre", "audio ac3 fre copy"},
       {"video h264  copy", "audio ac3 fre copy: Becomes the default track",
        "audio aac fre add: Stereo downmix of the fre ac3 track"},
       1'000'000'000 - 288'000'000 + 72'000'000},
      {"a stereo track gets no downmix",
       &stereo,
       R"({"transcode":{"video_codec":"copy"}})",
       {"video h264  copy", "audio aac eng copy"},
       {"video h264  copy", "audio aac eng copy"},
       1'000'000'000},
      {"no downmix",
       &two_audio,
       R"({"transcode":{"video_codec":"copy","no_downmix":true}})",
       {"video h264  copy", "audio aac eng copy", "audio ac3 fre copy"},
       {"video h264  copy", "audio aac eng copy", "audio ac3 fre copy"},
       1'000'000'000},
      {"HDR scaled down to hevc",
       &hdr,
       R"({"transcode":{"video_codec":"hevc","max_height":1080,"no_downmix":true}})",
       {"video h264  re-encode: To hevc, 1080p, 10-bit", "audio aac eng copy"},
       {"video hevc  re-encode: To hevc, 1080p, 10-bit", "audio aac eng copy"},
       std::nullopt},
      {"mp4 drops image subtitles and converts text ones",
       &subs,
       R"({"transcode":{"container":"mp4","video_codec":"copy","no_downmix":true}})",
       {"video h264  copy", "audio aac eng copy", "audio ac3 fre copy",
        "subtitle hdmv_pgs_subtitle eng drop: mp4 cannot carry image subtitles",
        "subtitle subrip eng convert"},
       {"video h264  copy", "audio aac eng copy", "audio ac3 fre copy",
        "subtitle mov_text eng convert"},
       1'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rules::TranscodeRule rule = Rule(c.rule);
    FilePreview p = BuildFilePreview(FileOf(*c.info), *c.info, "/media", rule);
    EXPECT_EQ(Actions(p.before.tracks), c.before);
    EXPECT_EQ(Actions(p.after.tracks), c.after);
    EXPECT_EQ(p.after.bytes, c.bytes);
  }

  // The re-encoded size keeps the aspect, the downmix its place; the output lies in the library.
  FilePreview p =
      BuildFilePreview(FileOf(hdr), hdr, "/media",
                       Rule(R"({"transcode":{"video_codec":"hevc","max_height":1080}})"));
  // 3840x2160 limited to a height of 1080 is halved on both sides, so the width comes out as 1920.
  EXPECT_EQ(p.after.tracks[0].width, 1920);
  EXPECT_EQ(p.after.tracks[0].height, 1080);
  // The path is given relative to the library because the output stays below its root.
  EXPECT_EQ(p.after.path, "Films/a.mkv");
  EXPECT_FALSE(p.ffmpeg_args.empty());
  // The conversion goes through to_json, so the checks below cover the field names that a client
  // sees. Index 2 is the added downmix, after the video and the 5.1 track; this rule, unlike the
  // one in the table, leaves downmixing on.
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j["after"]["tracks"][2]["title"], "Stereo AAC");
  EXPECT_EQ(j["after"]["tracks"][2]["channels"], 2);

  // A rule whose languages match no track keeps them all and says so.
  p = BuildFilePreview(FileOf(two_audio), two_audio, "/media",
                       Rule(R"({"transcode":{"video_codec":"copy","audio_languages":["ger"]}})"));
  // No track is German, and dropping both would leave a silent output, so the filter steps aside
  // and the flag reports it.
  EXPECT_TRUE(p.audio_filter_kept_all);

  // An output root outside the library is shown as it is.
  p = BuildFilePreview(
      FileOf(two_audio), two_audio, "/media",
      Rule(R"({"placement":{"mode":"out_dir","out_root":"/outputs","preserve_structure":true}})"));
  // Only the start is checked, which is enough to show that the path is absolute and not cut down
  // to the library's root.
  EXPECT_TRUE(p.after.path.starts_with("/outputs/")) << p.after.path;
}

// Store-backed fixture with two libraries, L and M, so that tests can tell a rule's library filter
// from one given in the request.
class RulePreviewTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    preview_ = std::make_unique<RuleFilePreview>(runs::testing::TestPreviewRepos(S()));
    for (const char* id : {"L", "M"}) {
      store::Library lib;
      lib.id = id;
      lib.name = std::string("lib ") + id;
      lib.path = std::string("/media/") + id;
      lib.created_at = lib.updated_at = kT0;
      ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
      store::Scan scan;
      // Scan ids are "S" plus the library id, SL and SM. AddFile builds the same id to link a file
      // to its scan, so the two must change together.
      scan.id = std::string("S") + id;
      scan.root = lib.path;
      scan.library_id = id;
      scan.state = store::kScanCompleted;
      scan.created_at = scan.updated_at = kT0;
      ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
    }
  }

  // Stores a file under a library that SetUp created. Passing no info leaves the row without probe
  // data, which PreviewFile reports as ErrNoProbeData; an empty MediaInfo still counts as probed.
  // The size is a token 1000 bytes, so tests about sizes set their own. A failed assertion in here
  // ends this helper, not the test that called it.
  void AddFile(const std::string& library, const std::string& id, const std::string& path,
               const std::optional<probe::MediaInfo>& info) {
    store::File f;
    f.id = id;
    f.scan_id = f.first_seen_scan_id = "S" + library;
    f.library_id = library;
    f.rel_path = path;
    f.size = 1000;
    f.mtime = f.created_at = kT0;
    f.container = "matroska";
    f.video_codec = "mpeg4";
    if (info) f.media_info_json = nlohmann::json(*info).dump();
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<RuleFilePreview> preview_;
};

// Covers paging, the clamping of limit and offset, and the text filter over 122 files, 120 in L
// and 2 in M.
TEST_P(RulePreviewTest, MatchingFilesPagesAndFilters) {
  // More than 50 files, so that a limit falling back to 50 can be told from one that was honoured.
  for (int i = 0; i < 120; ++i)
    AddFile("L", fmt::format("l{:03}", i), fmt::format("f{:03}.mkv", i), probe::MediaInfo{});
  AddFile("M", "season", "Show/SEASON 1/e01.mkv", probe::MediaInfo{});
  AddFile("M", "other", "Show/Season 2/e01.mkv", probe::MediaInfo{});
  // A default rule restricts nothing, so what comes back depends only on the request's own
  // library, text and paging.
  const rules::TranscodeRule any;

  auto missing = preview_->MatchingFiles(Ctx(), std::nullopt, "", "", "", 0, 0);
  ASSERT_FALSE(missing);
  // The error must be recognisable as a validation error, not merely carry the right text.
  ASSERT_NE(rules::AsValidationError(missing.error()), nullptr);
  EXPECT_EQ(missing.error().Message(), "rule is required");

  // The total counts the files that pass the library and text filters, whatever the page holds;
  // the wanted limit and offset are the values after clamping, as the page reports them.
  struct Case {
    std::string name;
    std::string library, q;
    int64_t limit, offset;
    int64_t total, items, want_limit, want_offset;
  };
  // The first case asks for 50 from offset 100 of 120 and gets the 20 left. Limits of 0 and 201
  // lie outside 1..200 and become 50, while 200 is still accepted and returns all 120; an offset
  // of -3 becomes 0. The text " Season 1 " is trimmed and matches "SEASON 1" but not "Season 2".
  const std::vector<Case> cases = {
      {"last page", "L", "", 50, 100, 120, 20, 50, 100},
      {"limit 0", "L", "", 0, 0, 120, 50, 50, 0},
      {"limit 201", "L", "", 201, -3, 120, 50, 50, 0},
      {"limit 200", "L", "", 200, 0, 120, 120, 200, 0},
      {"text filter, trimmed, any case", "", " Season 1 ", 10, 0, 1, 1, 10, 0},
      {"every library", "", "", 200, 0, 122, 122, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = preview_->MatchingFiles(Ctx(), any, "", c.library, c.q, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(static_cast<int64_t>(page->items.size()), c.items);
    EXPECT_EQ(page->limit, c.want_limit);
    EXPECT_EQ(page->offset, c.want_offset);
  }
  // Searches in lower case and expects the path back in its stored case: the folding applies to
  // the comparison, not to the result.
  auto season = preview_->MatchingFiles(Ctx(), any, "", "", "season 1", 10, 0);
  ASSERT_TRUE(season && season->items.size() == 1);
  EXPECT_EQ(season->items[0].rel_path, "Show/SEASON 1/e01.mkv");
}

// Covers both ways to a preview, a file named by the caller and one picked for the rule, and the
// errors of each.
TEST_P(RulePreviewTest, PreviewFileChoosesOrPicks) {
  probe::MediaInfo eng_only;
  eng_only.duration_s = 60;
  eng_only.streams = {Video(0, 1280, 720), Audio(1, "eng", "aac", true)};
  probe::MediaInfo both = eng_only;
  both.streams.push_back(Audio(2, "fre", "ac3", false));
  AddFile("L", "a", "a.mkv", eng_only);
  AddFile("L", "b", "b.mkv", both);
  // This file exists but was never probed, so naming it gives a different error from an unknown
  // id.
  AddFile("L", "raw", "c.mkv", std::nullopt);
  AddFile("L", "gone", "gone.mkv", eng_only);
  // A soft-deleted file is treated as not found, even when it is named by its id.
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"gone"}));

  const rules::TranscodeRule keep_fre = Rule(R"({"transcode":{"audio_languages":["fre"]}})");
  auto picked = preview_->PreviewFile(Ctx(), keep_fre, "", "", "");
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_TRUE(picked->auto_picked);
  // File a has only English, so the French filter would keep everything and change nothing there.
  // File b loses its English track, which makes it the better example although a was added first.
  EXPECT_EQ(picked->file.id, "b");  // the one whose languages the rule changes
  EXPECT_TRUE(picked->matches);

  const rules::TranscodeRule other_library = Rule(R"({"match":{"library_id":"M"}})");
  // A named file is previewed even when the rule would not take it; the answer then says so and
  // gives the reason instead of returning an error.
  auto chosen = preview_->PreviewFile(Ctx(), other_library, "", "", "a");
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_FALSE(chosen->auto_picked);
  EXPECT_FALSE(chosen->matches);
  EXPECT_EQ(chosen->not_match_reason, "It is in a library this rule does not cover.");

  struct Case {
    std::string name;
    rules::TranscodeRule rule;
    std::string library, file;
    // Points at the sentinel itself, since the check below compares the error's identity through
    // base::Is and not its text.
    const base::Sentinel* want;
  };
  // In the last case the request asks for library L while the rule covers only M, so no file
  // satisfies both and none is named to fall back on.
  const std::vector<Case> cases = {
      {"unknown file", keep_fre, "", "nope", &ErrFileNotFound},
      {"deleted file", keep_fre, "", "gone", &ErrFileNotFound},
      {"not probed", keep_fre, "", "raw", &ErrNoProbeData},
      {"library the rule does not cover", other_library, "L", "", &ErrNoFileToPreview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = preview_->PreviewFile(Ctx(), c.rule, "", c.library, c.file);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
  }
}

// A re-encode gives no size of its own: the saved rule's history scales the file's size.
TEST_P(RulePreviewTest, SizeFromTheRulesHistory) {
  probe::MediaInfo info;
  info.duration_s = 60;
  info.streams = {Video(0, 1280, 720), Audio(1, "eng", "aac", true)};
  AddFile("L", "done", "done.mkv", info);
  AddFile("L", "next", "next.mkv", info);
  // AddFile stores 1000 bytes; 2,500,000 gives the ratios below whole results.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE files SET size = 2500000 WHERE id = 'next'"));
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO workflows (id, name, config_json, created_at, updated_at) "
                          "VALUES ('W', 'w', '{}', '2024-05-01T10:00:00Z', "
                          "'2024-05-01T10:00:00Z')"));
  ASSERT_TRUE(Pool().Exec(Ctx(), "INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')"));
  // The first finished run turned 10,000,000 bytes into 4,000,000, a ratio of 0.4. It belongs to
  // file "done", so "next" can use the ratio without counting as already run.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, "
                          "source_bytes, output_bytes) VALUES ('r', 'J', 'done', '/media/L/a', "
                          "'W', 'succeeded', 10000000, 4000000)"));
  const rules::TranscodeRule rule = Rule(R"({"transcode":{"video_codec":"hevc"}})");
  auto p = preview_->PreviewFile(Ctx(), rule, "W", "", "next");
  ASSERT_TRUE(p) << p.error().Message();
  // 2,500,000 * 0.4 = 1,000,000.
  EXPECT_EQ(p->after.bytes, 1000000);
  EXPECT_TRUE(p->after.bytes_from_history);
  EXPECT_FALSE(p->already_ran);
  // Each run that finishes teaches the estimate what the rule makes, whether its result replaced
  // the original or went beside it; one that kept its original (its result size is its
  // original's) teaches nothing.
  struct Finished {
    std::string name;
    std::string outcome;
    int64_t source, output;
    int64_t want;  // the next file's estimate afterwards
  };
  // The order matters, because runs pile up in the store and each estimate builds on the earlier
  // ones. The kept original would pull the ratio up if it counted, but the estimate stays at
  // 1,000,000. The second run adds 10,000,000 to 2,000,000: together 6,000,000 of 20,000,000 is
  // 0.3, so 750,000. The third adds 10,000,000 to 6,000,000: 12,000,000 of 30,000,000 is 0.4
  // again, so 1,000,000.
  const std::vector<Finished> finished = {
      {"kept the original", "kept_original", 3000000, 3000000, 1000000},
      {"replaced a film by a much smaller one", "", 10000000, 2000000, 750000},
      {"placed a copy beside its original", "placed", 10000000, 6000000, 1000000},
  };
  int n = 0;
  for (const Finished& f : finished) {
    // The same id names the new file and its run, which is why $1 appears twice in the insert.
    const std::string id = "f" + std::to_string(++n);
    AddFile("L", id, id + ".mkv", info);
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, "
                            "source_bytes, output_bytes, outcome) VALUES ($1, 'J', $1, "
                            "'/media/L/b', 'W', 'succeeded', $2, $3, $4)",
                            {id, f.source, f.output, f.outcome}));
    p = preview_->PreviewFile(Ctx(), rule, "W", "", "next");
    ASSERT_TRUE(p) << f.name;
    EXPECT_EQ(p->after.bytes, f.want) << f.name;
    EXPECT_TRUE(p->after.bytes_from_history) << f.name;
  }
  // The same rule on the file of the first run: history under this workflow is what sets the flag.
  p = preview_->PreviewFile(Ctx(), rule, "W", "", "done");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->already_ran);
  // Without a saved rule there is no history to go by, and so no size.
  p = preview_->PreviewFile(Ctx(), rule, "", "", "next");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->after.bytes);
  EXPECT_FALSE(p->after.bytes_from_history);
}

// A re-encode's size depends on the picture far more than on the rule's settings: whatever they
// are, a rule that has converted nothing yet gives no size, and its answer has no "bytes".
TEST_P(RulePreviewTest, AReencodeWithoutHistoryHasNoSize) {
  probe::MediaInfo info;
  info.duration_s = 60;
  info.streams = {Video(0, 1280, 720), Audio(1, "eng", "aac", true, 640000)};
  AddFile("L", "f", "f.mkv", info);
  AddFile("L", "g", "g.mkv", info);
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO workflows (id, name, config_json, created_at, updated_at) "
                          "VALUES ('W', 'w', '{}', '2024-05-01T10:00:00Z', "
                          "'2024-05-01T10:00:00Z')"));
  ASSERT_TRUE(Pool().Exec(Ctx(), "INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')"));
  // A run that kept its original, and one that failed, teach nothing either.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, "
                          "source_bytes, output_bytes, outcome) VALUES ('k', 'J', 'f', "
                          "'/media/L/f.mkv', 'W', 'succeeded', 3000000, 3000000, 'kept_original'), "
                          "('x', 'J', 'g', '/media/L/g.mkv', 'W', 'failed', 3000000, 0, '')"));
  // Quality-based, scaled and fixed-bitrate rules are all tried. Even 2M over 60 seconds, which
  // could be multiplied out to about 15,000,000 bytes, must not be offered as a size.
  for (const char* transcode :
       {R"({"video_codec":"hevc"})", R"({"video_codec":"hevc","crf":34})",
        R"({"video_codec":"h264","crf":23,"max_height":480})",
        R"({"video_codec":"hevc","quality_mode":"bitrate","bitrate":"2M"})"}) {
    // An empty id stands for a rule not saved yet; W is saved but has only the two runs above,
    // neither of which counts.
    for (const char* workflow : {"", "W"}) {
      SCOPED_TRACE(std::string(transcode) + " workflow " + workflow);
      // The table holds only the inner settings, so they are wrapped into a complete rule here.
      auto p = preview_->PreviewFile(Ctx(), Rule(R"({"transcode":)" + std::string(transcode) + "}"),
                                     workflow, "", "f");
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_FALSE(p->after.bytes);
      const nlohmann::ordered_json j = *p;
      // The key has to be absent, not null or zero, so that a client cannot take it for a size.
      // The history flag goes with it.
      EXPECT_FALSE(j["after"].contains("bytes")) << j.dump();
      EXPECT_FALSE(j["after"].contains("bytes_from_history")) << j.dump();
    }
  }
}

// A real file made by ffmpeg and read by ffprobe: an English default track and a French 5.1 AC-3
// one, under a rule that keeps French only.
TEST_P(RulePreviewTest, PreviewOfAProbedFile) {
  // mkdtemp writes the generated name over the trailing X's, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/rule-preview-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // Removes the directory from a destructor because a failed ASSERT returns from the test at once
  // and would skip any cleanup written at the end.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const std::string path = dir + "/two-audio.mkv";
  // The three maps fix the stream order: video, then English AAC, then French AC-3. Six channels
  // on the second audio track give it something to downmix, and clearing its default flag makes
  // becoming the default a visible change.
  const std::vector<std::string> args = {"-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=160x120:rate=10:duration=1",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:duration=1",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=660:duration=1",
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "1:a",
                                         "-map",
                                         "2:a",
                                         "-c:v",
                                         "mpeg4",
                                         "-c:a:0",
                                         "aac",
                                         "-c:a:1",
                                         "ac3",
                                         "-ac:a:1",
                                         "6",
                                         "-metadata:s:a:0",
                                         "language=eng",
                                         "-metadata:s:a:1",
                                         "language=fre",
                                         "-disposition:a:0",
                                         "default",
                                         "-disposition:a:1",
                                         "0",
                                         path};
  auto run = base::Run(Ctx(), base::Command{.program = "ffmpeg", .args = args});
  // When the program could not be run there is only an error to show; when it ran and exited
  // badly, the tail of its error output says why.
  ASSERT_TRUE(run && base::CheckExit(*run)) << (run ? run->err_tail : run.error().Message());
  auto info = probe::Probe(Ctx(), "ffprobe", path);
  ASSERT_TRUE(info) << info.error().Message();
  // The row places the file under /media/L while it really lies in the temporary directory. The
  // preview still works because it reads the stored probe data, not the file.
  AddFile("L", "real", "two-audio.mkv", *info);

  auto p = preview_->PreviewFile(Ctx(), Rule(R"({"transcode":{"audio_languages":["fre"]}})"), "",
                                 "", "real");
  ASSERT_TRUE(p) << p.error().Message();
  // The rule names no video codec, so the h264 comes from the defaults. The source is 120 lines
  // high, and the plan keeps that height.
  EXPECT_EQ(Actions(p->before.tracks),
            (std::vector<std::string>{"video mpeg4  re-encode: To h264, 120p, 8-bit",
                                      "audio aac eng drop: Not in fre", "audio ac3 fre copy"}));
  EXPECT_EQ(Actions(p->after.tracks),
            (std::vector<std::string>{"video h264  re-encode: To h264, 120p, 8-bit",
                                      "audio ac3 fre copy: Becomes the default track",
                                      "audio aac fre add: Stereo downmix of the fre ac3 track"}));
  // The French track was written without the default flag and has to gain it, since the English
  // default is dropped.
  EXPECT_TRUE(p->after.tracks[1].is_default);
  EXPECT_EQ(p->after.tracks[2].title, "Stereo AAC");
}

// TEST_P cases run only through an instantiation of their suite, which this line supplies for the
// fixture; the plain TEST above needs none.
SALVERIN_STORE_ENGINES(RulePreviewTest);

}  // namespace
}  // namespace salverin::api::runs::rule_preview_test
