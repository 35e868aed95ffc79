/*
 * Checks the catalogue's parameter records through the path a submitter's JSON takes and the path
 * a worker's step takes. Refusals go through Validate, which decodes strictly, runs the range
 * checks and yields the message the tables compare. Defaults go through Decode, which ignores
 * unknown members and runs no range check, so accessors can be read from records that Validate
 * would refuse. The rest compares the listed catalogue with a golden file, rewrites paths inside
 * raw parameters, and writes records to JSON and back. The tests share no mutable state, so their
 * order does not matter.
 */
#include "media/catalogue/params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "media/catalogue/store.h"

namespace salverin::catalogue {
namespace {

using nlohmann::json;

// A name missing at version 1 is reported as a failure but does not stop the test; the caller
// still gets whatever operation Lookup returned.
Operation Entry1(std::string_view name) {
  auto [op, ok] = Lookup(name, 1);
  EXPECT_TRUE(ok) << name;
  return op;
}

// The text after "invalid params: <name>@1: ", the whole refusal when it has another shape, or ""
// when the parameters pass.
std::string CheckRefusal(std::string_view name, const json& params) {
  auto st = Validate(Entry1(name), params);
  if (st) return "";
  // The error's kind is checked apart from its text, so a refusal with the right words but the
  // wrong kind still fails.
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidParams)) << st.error().Message();
  std::string prefix = fmt::format("invalid params: {}@1: ", name);
  std::string msg = st.error().Message();
  // A missing member gives a message such as: invalid params: frame.still@1 needs "at_s". It has
  // no colon after @1, so the prefix does not match and the whole text is returned; the tables
  // spell those rows out in full.
  return msg.starts_with(prefix) ? msg.substr(prefix.size()) : msg;
}

// Goes through the lenient Decode, so Check never runs: an empty object decodes as
// CreditsVisualParams although Validate refuses a duration_s of 0. Decode assigns its output only
// on success, so after a failure the returned record still holds its defaults.
template <typename T>
T Decoded(const json& params) {
  T rec;
  auto st = Decode(params, rec);
  EXPECT_TRUE(st) << st.error().Message();
  return rec;
}

TEST(OperationEntriesTest, ListedFormMatchesTheGoldenFile) {
  // ordered_json keeps members in the order they were written, so the comparison also pins member
  // order; plain json would sort them by key.
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& op : All()) all.push_back(op);
  std::ifstream in(std::string(CATALOGUE_TESTDATA) + "/catalogue.json");
  std::stringstream want;
  // If the golden file cannot be opened nothing is copied, want stays empty and the comparison
  // below fails, because the left side has at least its newline.
  want << in.rdbuf();
  EXPECT_EQ(base::JsonIndent(all) + "\n", want.str());
  // Adding or removing an entry means changing both this count and the golden file.
  EXPECT_EQ(All().size(), 26u);
}

TEST(OperationEntriesTest, RangeChecks) {
  // A valid intro.match request that the rows below start from. It passes as it stands, so a
  // refusal in a changed copy comes from that one change.
  json shared = {{"kind", "intro"},
                 {"min_s", 20},
                 {"max_s", 30},
                 {"episodes",
                  {{{"id", "e1"}, {"path", "/s/ab/cd/abcd-1/v1/audio.fingerprint@1/head.fp"}},
                   {{"id", "e2"}, {"path", "/s/ab/cd/abcd-2/v3/audio.fingerprint@1/tail.fp"}}}}};
  // Works on a copy, so one row's change cannot leak into the next.
  auto match = [&](const std::function<void(json&)>& change) {
    json p = shared;
    change(p);
    return p;
  };
  // 201 episodes is one above kMaxMatchEpisodes. The entries are copies of a valid one, and the
  // expected refusal is the one about the count.
  json many = shared;
  many["episodes"] = json::array();
  for (int i = 0; i < 201; ++i) many["episodes"].push_back(shared["episodes"][0]);

  // Rows sit on both sides of a limit where they can. A name of 251 letters plus ".mp4" is 255
  // bytes and passes; 252 letters make 256 and fail. A trickplay width of 3840 with a 100x2000
  // crop gives frames 3840 * 2000 / 100 = 76800 pixels high, above 65500, while width 320 gives
  // 6400. Limits also use defaults: spotlight_height 540 fails with no height given because the
  // height is then 540, and head_s 0 alone passes because the tail is then 360.
  struct Case {
    std::string op;
    // nlohmann reads a brace list as an object when each element is a pair starting with a string,
    // and otherwise as an array, so {{"tracks", {3, 5, 3}}} is an object holding an array. Empty
    // parameters are written json::object() because {} would be null.
    json params;
    // As CheckRefusal returns it: empty when the parameters must pass. A zero often means "not
    // given", which is why interval_s 0 passes while 0.5 is refused.
    std::string want;
  } cases[] = {
      // preview.clip
      {"preview.clip", json::object(), ""},
      {"preview.clip", {{"count", 7}}, "count must be between 1 and 6"},
      {"preview.clip", {{"count", -1}}, "count must be between 1 and 6"},
      {"preview.clip", {{"seconds", 0.5}}, "seconds must be between 1 and 60"},
      {"preview.clip", {{"seconds", 61}}, "seconds must be between 1 and 60"},
      {"preview.clip", {{"height", 541}}, "height must be an even number between 144 and 2160"},
      {"preview.clip", {{"height", 142}}, "height must be an even number between 144 and 2160"},
      {"preview.clip", {{"height", 2162}}, "height must be an even number between 144 and 2160"},
      {"preview.clip", {{"candidates", 61}}, "candidates must be between 1 and 60"},
      {"preview.clip", {{"reach", 1.5}}, "reach must be between 0 and 1"},
      {"preview.clip",
       {{"spotlight_height", 540}},
       "spotlight_height must be above height and at most 2160"},
      {"preview.clip", {{"spotlight_height", 720}}, ""},
      {"preview.clip",
       {{"spotlight_height", 2162}},
       "spotlight_height must be above height and at most 2160"},
      {"preview.clip",
       {{"height", 720}, {"spotlight_height", 720}},
       "spotlight_height must be above height and at most 2160"},
      {"preview.clip", {{"duration_s", -1}}, "duration_s must not be negative"},
      {"preview.clip",
       {{"crop", {{"w", 0}, {"h", 100}, {"x", 0}, {"y", 0}}}},
       "crop needs a positive w and h and a non-negative x and y"},
      {"preview.clip", {{"crop", {{"w", 1920}, {"h", 800}, {"x", 0}, {"y", 140}}}}, ""},
      {"preview.clip", {{"name", "Preview.MP4"}}, ""},
      {"preview.clip", {{"name", "sub/clip.mp4"}}, "name must be a plain file name"},
      {"preview.clip", {{"name", ".clip.mp4"}}, "name must be a plain file name"},
      {"preview.clip", {{"name", "a\\clip.mp4"}}, "name must be a plain file name"},
      {"preview.clip", {{"name", std::string("a\0b.mp4", 7)}}, "name must be a plain file name"},
      {"preview.clip", {{"name", "a\nb.mp4"}}, "name must be a plain file name"},
      {"preview.clip",
       {{"name", std::string(252, 'a') + ".mp4"}},
       "name must be a plain file name"},
      {"preview.clip", {{"name", std::string(251, 'a') + ".mp4"}}, ""},
      {"preview.clip", {{"name", "clip.mov"}}, "name must end in .mp4"},
      {"preview.clip",
       {{"name", "clip.hevc.mp4"}},
       "name must not end in .hevc.mp4 or .spot.mp4; those are the other renditions"},
      {"preview.clip",
       {{"name", "x.SPOT.mp4"}},
       "name must not end in .hevc.mp4 or .spot.mp4; those are the other renditions"},
      // trickplay and chapter.cards
      {"trickplay", {{"interval_s", 0.5}}, "interval_s must be at least 1"},
      {"trickplay", {{"interval_s", 0}}, ""},
      {"trickplay", {{"width", 3841}}, "width must be between 0 and 3840"},
      {"trickplay", {{"name", "sheet.JPG"}}, ""},
      {"trickplay", {{"name", "sheet.png"}}, "name must end in .jpg"},
      {"trickplay",
       {{"width", 3840}, {"crop", {{"w", 100}, {"h", 2000}, {"x", 0}, {"y", 0}}}},
       "width and crop give frames taller than 65500 pixels, the most a sheet holds"},
      {"trickplay", {{"width", 320}, {"crop", {{"w", 100}, {"h", 2000}, {"x", 0}, {"y", 0}}}}, ""},
      {"chapter.cards", {{"width", -1}}, "width must be between 0 and 3840"},
      {"chapter.cards", {{"name", "../chapters.jpg"}}, "name must be a plain file name"},
      {"chapter.cards",
       {{"crop", {{"w", 10}, {"h", 10}, {"x", -1}, {"y", 0}}}},
       "crop needs a positive w and h and a non-negative x and y"},
      // frame.still and crop.detect
      {"frame.still", {{"at_s", -1}}, "at_s must not be negative"},
      {"frame.still", {{"at_s", 0}, {"width", 7681}}, "width must be between 0 and 7680"},
      {"frame.still", {{"at_s", 0}, {"name", "still.png"}}, "name must end in .jpg"},
      {"frame.still", json::object(), "invalid params: frame.still@1 needs \"at_s\""},
      {"crop.detect", {{"width", 1920}}, "width and height go together"},
      {"crop.detect", {{"width", -2}, {"height", 2}}, "width and height must not be negative"},
      {"crop.detect", {{"duration_s", -1}}, "duration_s must not be negative"},
      // audio.fingerprint
      {"audio.fingerprint", json::object(), ""},
      {"audio.fingerprint", {{"head_s", 0}}, ""},
      {"audio.fingerprint", {{"head_s", 0}, {"tail_s", 0}}, "head_s and tail_s cannot both be 0"},
      {"audio.fingerprint", {{"tail_s", 3600.5}}, "tail_s must be between 0 and 3600"},
      {"audio.fingerprint", {{"head_s", -1}}, "head_s must be between 0 and 3600"},
      {"audio.fingerprint", {{"duration_s", -1}}, "duration_s must not be negative"},
      // intro.match
      {"intro.match", shared, ""},
      {"intro.match", match([](json& p) { p["kind"] = "Intro"; }), "kind must be intro or credits"},
      {"intro.match", match([](json& p) { p["max_s"] = 20; }),
       "min_s must be above 0 and below max_s"},
      {"intro.match", match([](json& p) { p["end_slack_s"] = -1; }),
       "max_scan_s and end_slack_s must not be negative"},
      {"intro.match", match([](json& p) { p["episodes"].erase(1); }),
       "episodes must hold 2 to 200 entries"},
      {"intro.match", many, "episodes must hold 2 to 200 entries"},
      {"intro.match", match([](json& p) { p["episodes"][1]["id"] = ""; }),
       "episodes[1].id is required"},
      {"intro.match", match([](json& p) { p["episodes"][0]["from_s"] = -1; }),
       "episodes[0] must not have a negative from_s or duration_s"},
      {"intro.match", match([](json& p) { p.erase("kind"); }),
       "invalid params: intro.match@1 needs \"kind\""},
      // credits.visual
      {"credits.visual",
       {{"sprite", {{"width", 160}, {"height", 90}, {"columns", 10}, {"count", 50}}},
        {"duration_s", 500}},
       "sprite needs a positive width, height, columns, count and interval_s"},
      {"credits.visual",
       {{"sprite",
         {{"width", 160}, {"height", 90}, {"columns", 10}, {"count", 50}, {"interval_s", 10}}},
        {"duration_s", 0}},
       "duration_s must be above 0"},
      {"credits.visual",
       {{"sprite",
         {{"width", 160}, {"height", 90}, {"columns", 10}, {"count", 50}, {"interval_s", 10}}},
        {"duration_s", 500},
        {"min_length_s", -1}},
       "min_length_s must not be negative"},
      // probe and source.health take nothing
      {"probe", {{"source", {{"rel_path", "a.mkv"}}}}, ""},
      {"probe", {{"x", 1}}, "unknown field \"x\""},
      {"source.health", {{"x", 1}}, "unknown field \"x\""},
      // subtitles
      {"subtitle.extract", {{"tracks", {3, 5, 3}}}, "track 3 is named twice"},
      {"subtitle.extract", {{"tracks", {-1}}}, "tracks must not be negative"},
      {"subtitle.extract",
       {{"tracks", {1.5}}},
       "cannot decode number 1.5 into tracks[0] of type integer"},
      {"subtitle.extract", {{"languages", {"eng", "  "}}}, "languages must not hold an empty code"},
      {"subtitle.ocr", {{"index", 0}}, ""},
      {"subtitle.ocr", {{"index", nullptr}}, "invalid params: subtitle.ocr@1 needs \"index\""},
      {"subtitle.ocr", {{"index", -1}}, "index must be a stream index of 0 or more"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the operation and
    // parameters identify the row.
    EXPECT_EQ(CheckRefusal(c.op, c.params), c.want) << c.op << " " << c.params.dump();
  }
  // Indexes 0 to 64 are distinct and not negative, so of the track rules tested here only the
  // limit of 64 can refuse them.
  json tracks = {{"tracks", json::array()}};
  for (int i = 0; i < 65; ++i) tracks["tracks"].push_back(i);
  EXPECT_EQ(CheckRefusal("subtitle.extract", tracks), "tracks may name at most 64 streams");
}

TEST(OperationEntriesTest, FingerprintPathsMustBeStoreFingerprints) {
  json params = {{"kind", "credits"}, {"min_s", 20}, {"max_s", 30}};
  const std::string good = "/s/ab/cd/abcd-1/v1/audio.fingerprint@1/head.fp";
  // Each path breaks the store's layout somewhere: outside it, an empty segment, no leading slash,
  // climbing with "..", another file name, another operation, another version of the operation,
  // directories "ab/ce" that do not match the id's first letters "abcd", or a version "v01" with a
  // leading zero.
  for (std::string bad :
       {"/etc/passwd", "/a//b.fp", "/a/b/", "a/b.fp",
        "/s/ab/cd/abcd-1/v1/audio.fingerprint@1/../../../../../../etc/passwd",
        "/s/ab/cd/abcd-1/v1/audio.fingerprint@1/other.fp", "/s/ab/cd/abcd-1/v1/trickplay@1/head.fp",
        "/s/ab/cd/abcd-1/v1/audio.fingerprint@2/head.fp",
        "/s/ab/ce/abcd-1/v1/audio.fingerprint@1/head.fp",
        "/s/ab/cd/abcd-1/v01/audio.fingerprint@1/tail.fp"}) {
    // The first episode stays valid, so the refusal has to name index 1.
    params["episodes"] = {{{"id", "a"}, {"path", good}}, {{"id", "b"}, {"path", bad}}};
    std::string got = CheckRefusal("intro.match", params);
    EXPECT_TRUE(got.starts_with("episodes[1].path must be")) << bad << ": " << got;
  }
}

TEST(OperationEntriesTest, Accessors) {
  // Explicit zeros must give the same defaults as absent members.
  auto clip = Decoded<PreviewClipParams>(
      {{"count", 0}, {"seconds", 0}, {"height", 0}, {"candidates", 0}, {"reach", 0}});
  EXPECT_EQ(clip.Clips(), 1);
  EXPECT_EQ(clip.ClipSeconds(), 4);
  EXPECT_EQ(clip.RenderHeight(), 540);
  EXPECT_EQ(clip.CandidateWindows(), 18);
  EXPECT_TRUE(clip.Detects());
  // The candidate count is raised to the clip count: 2 candidates for 5 clips gives 5.
  EXPECT_EQ(Decoded<PreviewClipParams>({{"candidates", 2}, {"count", 5}}).CandidateWindows(), 5);
  EXPECT_FALSE(Decoded<PreviewClipParams>({{"detect_crop", false}}).Detects());
  // A given crop wins even over an explicit detect_crop of true.
  EXPECT_FALSE(Decoded<PreviewClipParams>(
                   {{"detect_crop", true}, {"crop", {{"w", 10}, {"h", 10}, {"x", 0}, {"y", 0}}}})
                   .Detects());

  // The insert goes before a lower-case ".mp4" only. "clip.mp4" becomes "clip.spot.mp4", but
  // "Preview.MP4" does not match, so it is kept whole and gains ".spot.mp4".
  struct Rendition {
    std::string name;
    std::string role;
    std::string want;
  } renditions[] = {
      {"", "clip", "clip.mp4"},
      {"", "clip-hevc", "clip.hevc.mp4"},
      {"", "spotlight", "clip.spot.mp4"},
      {"", "spotlight-hevc", "clip.spot.hevc.mp4"},
      {"Preview.MP4", "spotlight", "Preview.MP4.spot.mp4"},
      {"Preview.MP4", "clip", "Preview.MP4"},
  };
  for (const auto& r : renditions) {
    EXPECT_EQ(PreviewClipParams{.name = r.name}.FileFor(r.role), r.want) << r.name << r.role;
  }

  auto trick = Decoded<TrickplayParams>({{"interval_s", 0}});
  EXPECT_EQ(trick.Interval(), 10);
  EXPECT_EQ(trick.FrameWidth(), 160);
  EXPECT_EQ(trick.FileName(), "trickplay.jpg");
  EXPECT_EQ(ChapterCardsParams{}.FrameWidth(), 320);
  EXPECT_EQ(ChapterCardsParams{}.FileName(), "chapters.jpg");
  EXPECT_EQ(FrameStillParams{}.FileName(), "still.jpg");
  EXPECT_TRUE(
      Decoded<CropDetectParams>({{"width", 1920}, {"height", 1080}, {"duration_s", 9}}).Probed());
  // Without duration_s the size alone is not enough. The extra parentheses keep the macro from
  // splitting the initializer at its comma.
  EXPECT_FALSE((CropDetectParams{.width = 1920, .height = 1080}.Probed()));

  auto fp = Decoded<AudioFingerprintParams>(json::object());
  EXPECT_EQ(fp.Head(), 720);
  EXPECT_EQ(fp.Tail(), 360);
  // Unlike the plain numbers above, head_s is optional, so a given 0 stays 0 and means no head
  // window.
  EXPECT_EQ(Decoded<AudioFingerprintParams>({{"head_s", 0}}).Head(), 0);
  EXPECT_EQ(Decoded<CreditsVisualParams>(json::object()).MinLength(), 45);
}

TEST(OperationEntriesTest, SubtitleSelection) {
  // The wanted code is trimmed and lower-cased before comparing, so " ENG " selects "eng" but not
  // an untagged stream.
  auto langs = Decoded<SubtitleExtractParams>({{"languages", {" ENG "}}});
  EXPECT_TRUE(langs.Wants(1, "eng"));
  EXPECT_FALSE(langs.Wants(1, "fre"));
  EXPECT_FALSE(langs.Wants(1, ""));
  // "und" selects streams whose tag is empty or blank.
  auto und = Decoded<SubtitleExtractParams>({{"languages", {"und"}}});
  EXPECT_TRUE(und.Wants(1, ""));
  EXPECT_TRUE(und.Wants(1, " "));
  auto tracks = Decoded<SubtitleExtractParams>({{"tracks", {2, 4}}});
  EXPECT_FALSE(tracks.Wants(3, "eng"));
  EXPECT_TRUE(tracks.Wants(4, "eng"));
  // With neither tracks nor languages given, a stream is selected whatever its index or tag.
  EXPECT_TRUE(SubtitleExtractParams{}.Wants(9, ""));

  EXPECT_EQ(SubtitleName(7), "s7.srt");
  // Known tags map to tesseract's names, here "zho" to "chi_sim" and "ger" to "deu"; "vie" passes
  // through unchanged.
  EXPECT_EQ(OCRCapabilityFor("zho"), "ocr:chi_sim");
  EXPECT_EQ(OCRCapabilityFor(""), "ocr:eng");
  EXPECT_EQ(OCRCapabilityFor(" GER "), "ocr:deu");
  EXPECT_EQ(OCRCapabilityFor("vie"), "ocr:vie");
}

TEST(OperationEntriesTest, MapPathsRewritesEpisodePaths) {
  // Only non-empty string paths may be rewritten; the malformed elements between the two good ones
  // must neither change nor stop the walk.
  json params = {{"kind", "intro"},
                 {"episodes",
                  {{{"id", "a"}, {"path", "/api/x.fp"}},
                   {{"id", "b"}, {"path", ""}},
                   {{"id", "c"}},
                   {{"id", "d"}, {"path", 5}},
                   "not an object",
                   {{"id", "e"}, {"path", "/api/x.fp"}}}}};
  // The callback drops the four characters "/api" and puts "/mnt/w" in front. On an empty path
  // substr(4) would throw, so that element also shows the callback is not called for it.
  MapPaths(Entry1("intro.match"), params,
           [](const std::string& p) { return "/mnt/w" + p.substr(4); });
  const auto& e = params["episodes"];
  EXPECT_EQ(e[0]["path"], "/mnt/w/x.fp");
  EXPECT_EQ(e[1]["path"], "");
  EXPECT_FALSE(e[2].contains("path"));
  EXPECT_EQ(e[3]["path"], 5);
  EXPECT_EQ(e[4], "not an object");
  EXPECT_EQ(e[5]["path"], "/mnt/w/x.fp");

  json not_a_list = {{"episodes", "x"}};
  MapPaths(Entry1("intro.match"), not_a_list, [](const std::string&) { return "y"; });
  EXPECT_EQ(not_a_list["episodes"], "x");
  // Null must stay null; a non-const operator[] on it would turn it into an object.
  json null;
  MapPaths(Entry1("intro.match"), null, [](const std::string&) { return "y"; });
  EXPECT_TRUE(null.is_null());
}

TEST(OperationEntriesTest, RecordJSON) {
  // The required index is written as null when unset, and at_s below is written even at 0, while
  // optional members at their defaults are left out.
  EXPECT_EQ(json(SubtitleOCRParams{}).dump(), R"({"index":null})");
  EXPECT_EQ(json(FrameStillParams{}).dump(), R"({"at_s":0.0})");
  // detect_crop is written because it holds a value, even though that value is false.
  EXPECT_EQ(json(PreviewClipParams{.count = 2, .detect_crop = false}).dump(),
            R"({"count":2,"detect_crop":false})");
  // The fields are assigned one by one because designated initializers cannot name members of the
  // base SheetParams.
  TrickplayParams trick;
  trick.interval_s = 5;
  trick.name = "t.jpg";
  EXPECT_EQ(json(trick).dump(), R"({"interval_s":5.0,"name":"t.jpg"})");
  SubtitleTrack t{.index = 3, .codec = "subrip", .is_default = true};
  EXPECT_EQ(json(t).dump(), R"({"codec":"subrip","default":true,"index":3})");
  // Members left out of the JSON must come back as their defaults for the two to be equal.
  EXPECT_EQ(json(t).get<SubtitleTrack>(), t);
  // What a record writes decodes back strictly.
  AudioFingerprintParams fp{.head_s = 0, .duration_s = 10};
  // The strict check would refuse any member name the writer spells differently from the reader.
  EXPECT_EQ(CheckRefusal("audio.fingerprint", json(fp)), "");
  ScanParams scan{.excludes = {"Extras"}, .journal = Journal{"lib-1", 5}};
  EXPECT_EQ(CheckRefusal("scan", json(scan)), "");
}

}  // namespace
}  // namespace salverin::catalogue
