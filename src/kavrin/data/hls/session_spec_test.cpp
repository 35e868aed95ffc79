/*
 * Checks session records in two ways: as JSON text, and as built from a file and its ladder. The
 * JSON tests compare the encoder's output character for character, so a change of member order,
 * escaping or number format fails them. Table tests then cover the helpers that turn settings into
 * knobs and times into boundaries. The tests on the BuildTest fixture share one file, ladder and
 * settings; a test changes those members first and then calls Build, which reads them at that
 * moment and counts how often keyframes are asked for.
 */
#include "kavrin/data/hls/session_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/data/hls/timing.h"

namespace kavrin::hls {
namespace {

TEST(SessionSpecJSONTest, OmitsEmptyMembers) {
  SessionSpec s;
  s.id = "f1-a1";
  s.path = "Movies/A.mkv";
  s.boundaries = {0, 3, 6};
  s.duration_s = 7.5;
  s.container = "mkv";
  // Whole seconds print without a decimal point although the fields are doubles, so 3 and not 3.0.
  // A zero segment_seconds and the unset sources vanish, but transcode stays as an empty object
  // even with all its knobs at their defaults.
  EXPECT_EQ(EncodeSessionSpec(s),
            R"({"id":"f1-a1","path":"Movies/A.mkv","boundaries":[0,3,6],"duration_s":7.5,)"
            R"("container":"mkv","transcode":{}})");
  auto back = DecodeSessionSpec(EncodeSessionSpec(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->video || back->audio || back->spatial);
}

TEST(SessionSpecJSONTest, FullRecordRoundTrips) {
  SessionSpec s;
  s.id = "f1-720p-x";
  s.path = "Movies/Ünïcode <&>.mkv";
  s.boundaries = {0, 1, 3, 6.006, 12.5};
  s.segment_seconds = 1;
  s.duration_s = 20.02;
  s.container = "mp4";
  s.video = VideoSource{.index = 0,
                        .codec = "hevc",
                        .height = 2160,
                        .is_hdr = true,
                        .tone_map_peak = 10,
                        .strip_dolby_vision = false,
                        .reshape_dolby_vision = true,
                        .keep_dolby_vision = true,
                        .dolby_vision_profile = 5,
                        .encode = {.codec = "h264", .height = 720, .bitrate_kbps = 4000}};
  s.audio = AudioSource{.index = 2, .encode = {.copy = true}};
  s.spatial = SpatialSource{.audio_index = 3};
  s.transcode = {
      .target_vmaf = 93, .tone_map = "bt2390", .skip_tone_map = true, .throttle_seconds = 45};
  std::string text = EncodeSessionSpec(s);
  EXPECT_EQ(text,
            R"({"id":"f1-720p-x","path":"Movies/Ünïcode \u003c\u0026\u003e.mkv",)"
            R"("boundaries":[0,1,3,6.006,12.5],"segment_seconds":1,"duration_s":20.02,)"
            R"("container":"mp4","video":{"index":0,"codec":"hevc","height":2160,"is_hdr":true,)"
            R"("tone_map_peak":10,"strip_dolby_vision":false,"reshape_dolby_vision":true,)"
            R"("keep_dolby_vision":true,)"
            R"("dolby_vision_profile":5,"encode":{"copy":false,"codec":"h264","height":720,)"
            R"("bitrate_kbps":4000}},"audio":{"index":2,"encode":{"copy":true}},)"
            R"("spatial":{"audio_index":3},"transcode":{"target_vmaf":93,"tone_map":"bt2390",)"
            R"("skip_tone_map":true,"throttle_seconds":45}})");
  auto back = DecodeSessionSpec(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  // Encoding the decoded record again must give the same text, so fractions such as 6.006 have to
  // survive the trip through a double unchanged.
  EXPECT_EQ(EncodeSessionSpec(*back), text);
}

TEST(SessionSpecJSONTest, MemberOrderAndUnknownMembersDoNotMatter) {
  std::string a =
      R"({"transcode":{"throttle_seconds":10},"container":"mkv","duration_s":9,)"
      R"("boundaries":[0,4],"path":"x.mkv","id":"f-1080p","extra":{"a":[1]},)"
      R"("video":{"encode":{"bitrate_kbps":8000,"codec":"h264","copy":false},"codec":"h264",)"
      R"("index":0,"is_hdr":false,"strip_dolby_vision":false},"audio":null})";
  // This text is already in the encoder's own form. is_hdr, strip_dolby_vision and the encode's
  // copy are written even when false, while height, tone_map_peak and the reshape and keep flags
  // are left out at zero or false.
  std::string b =
      R"({"id":"f-1080p","path":"x.mkv","boundaries":[0,4],"duration_s":9,"container":"mkv",)"
      R"("video":{"index":0,"codec":"h264","is_hdr":false,"strip_dolby_vision":false,)"
      R"("encode":{"copy":false,"codec":"h264","bitrate_kbps":8000}},)"
      R"("transcode":{"throttle_seconds":10}})";
  auto da = DecodeSessionSpec(a);
  auto db = DecodeSessionSpec(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(EncodeSessionSpec(*da), EncodeSessionSpec(*db));
  // Comparing the two encodings with each other would still pass if both records lost the same
  // member; matching the input text rules that out.
  EXPECT_EQ(EncodeSessionSpec(*db), b);
  EXPECT_FALSE(da->audio);
  EXPECT_EQ(da->segment_seconds, 0);
}

TEST(SessionSpecJSONTest, RefusesMalformedRecords) {
  // The large numbers test ranges, not types. Cut to 32 bits, 4294967296 would turn into index 0
  // and -2147483649 into height 2147483647; as a signed 64-bit value, 18446744073709551615 would
  // turn into a throttle of -1. Each must be refused instead of wrapping.
  for (std::string bad : {
           R"({"id":"x",)",
           R"([1,2])",
           R"("text")",
           R"({"boundaries":"0,3"})",
           R"({"boundaries":[0,"3"]})",
           R"({"duration_s":"10"})",
           R"({"video":{"index":1.5}})",
           R"({"video":{"index":"1"}})",
           R"({"video":[]})",
           R"({"video":{"index":4294967296}})",
           R"({"video":{"height":-2147483649}})",
           R"({"audio":{"encode":{"copy":"yes"}}})",
           R"({"transcode":{"skip_tone_map":1}})",
           R"({"transcode":{"throttle_seconds":18446744073709551615}})",
           R"({"transcode":[]})",
       }) {
    EXPECT_FALSE(DecodeSessionSpec(bad)) << bad;
  }
  // The refusal names the member, however deep it sits.
  auto nested = DecodeSessionSpec(R"({"audio":{"encode":{"copy":"yes"}}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "decode session: member \"copy\" is not a boolean");
  // A record without boundaries decodes; refusing it is the worker's call.
  auto empty = DecodeSessionSpec(R"({"id":"x","boundaries":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->boundaries.empty());
}

TEST(TranscodeForTest, FromSettings) {
  TranscoderSettings s;
  s.target_vmaf = 95;
  s.tone_map_algorithm = "auto";
  s.tone_mapping = true;
  s.throttle_seconds = 20;
  // Without constant_quality the target of 95 is dropped and stays 0, and "auto" becomes an empty
  // tone_map, so only the throttle is left in the record.
  EXPECT_EQ(TranscodeFor(s), (Transcode{.throttle_seconds = 20}));
  s.constant_quality = true;
  s.tone_map_algorithm = "hable";
  s.tone_mapping = false;
  // The values follow the declaration order of Transcode: target, algorithm, skip flag, throttle.
  // The skip flag is the inverse of the tone_mapping setting.
  EXPECT_EQ(TranscodeFor(s), (Transcode{95, "hable", true, 20}));
}

TEST(QuickStartTest, Table) {
  struct Case {
    std::vector<double> in;
    double duration;
    std::vector<double> want;
  };
  // Each cut is judged on its own against the next boundary. In {0, 3.5, 7} the cut at 1 stays,
  // but 3 lies only 0.5 s before 3.5 and goes; with the single boundary 0 and a length of 3.9, 3
  // goes because the end is 0.9 s away. Cuts count from the first boundary, not from zero, so a
  // start of 0.4 gives 1.4 and 3.4.
  std::vector<Case> cases = {
      {{0, 6, 12}, 20, {0, 1, 3, 6, 12}},
      {{0, 3.5, 7}, 10, {0, 1, 3.5, 7}},
      {{0, 2, 4}, 10, {0, 1, 2, 4}},
      {{0, 1.5}, 10, {0, 1.5}},
      {{0}, 10, {0, 1, 3}},
      {{0}, 3.9, {0, 1}},
      {{0.4, 6}, 10, {0.4, 1.4, 3.4, 6}},
      {{}, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuickStartBoundaries(c.in, c.duration), c.want);
  }
}

TEST(AudioBoundariesTest, EveryThreeSeconds) {
  struct Case {
    double duration;
    std::vector<double> want;
  };
  // The limit is inclusive: at 7 s the boundary at 6 has exactly 1 s left and stays, at 6.99 it
  // has 0.99 s and goes, which leaves a last segment of 3.99 s from 3. The boundary at 0 is
  // exempt, so even a very short, zero or negative duration yields one segment.
  const Case cases[] = {
      {7.5, {0, 3, 6}},
      {6, {0, 3}},
      {7, {0, 3, 6}},
      // A recording whose sound ended a tenth of a second before its picture: no last segment
      // of the picture's tail alone.
      {12.12, {0, 3, 6, 9}},
      {6.99, {0, 3}},
      {0.5, {0}},
      {0, {0}},
      {-1, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioBoundaries(c.duration), c.want) << c.duration;
  }
}

// A 20 s file with a 4K HDR picture, a TrueHD Atmos track and a stereo track, and its ladder.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.id = "f42";
    file_.path = "Movies/Film (2020)/Film.mkv";
    file_.info.container = "mkv";
    file_.info.duration_s = 20;
    file_.info.size_bytes = 40'000'000;
    media::Stream v;
    v.index = 0;
    v.kind = "video";
    v.codec = "hevc";
    v.height = 2160;
    v.color_transfer = "smpte2084";
    file_.info.streams.push_back(v);
    media::Stream atmos;
    atmos.index = 1;
    atmos.kind = "audio";
    atmos.codec = "truehd";
    atmos.profile = "Dolby TrueHD + Dolby Atmos";
    atmos.channels = 8;
    file_.info.streams.push_back(atmos);
    media::Stream stereo;
    stereo.index = 2;
    stereo.kind = "audio";
    stereo.codec = "aac";
    stereo.channels = 2;
    file_.info.streams.push_back(stereo);

    Variant original;
    original.id = "original";
    original.video = {.copy = true};
    Variant p720;
    p720.id = "720p";
    p720.video = {.codec = "h264", .height = 720, .bitrate_kbps = 4000};
    ladder_.variants = {original, p720};
    // The ladder lists only the stereo track. The spatial rendition of stream 1 has no entry here,
    // so its id must be resolved from the file's streams, the spatial_audio setting and the copied
    // original.
    AudioTrack a;
    a.id = "a2-aac";
    a.stream_index = 2;
    a.encode = {.codec = "aac", .channels = 2, .bitrate_kbps = 192};
    ladder_.audio = {a};
    settings_.spatial_audio = true;
    settings_.tone_map_algorithm = "auto";
  }

  base::Result<SessionSpec> Build(std::string_view id, std::string_view fresh = "") {
    // The callback reads keyframes_ when it is called, so a test can replace the list between two
    // builds. The counter shows whether a rendition asked for keyframes at all.
    return BuildSessionSpec(file_, ladder_, settings_, id, fresh, [this] {
      ++keyframe_calls_;
      return base::Result<std::vector<double>>(keyframes_);
    });
  }

  SpecFile file_;
  Manifest ladder_;
  TranscoderSettings settings_;
  std::vector<double> keyframes_ = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
  int keyframe_calls_ = 0;
};

TEST_F(BuildTest, EncodedVideoStartsQuickly) {
  // The default keyframes are 2 s apart, which leaves room only for the cut at 1. A first segment
  // of 6 s takes both cuts, at 1 and 3.
  keyframes_ = {0, 6, 12};
  auto s = Build("720p");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->id, "f42-720p");
  EXPECT_EQ(s->path, file_.path);
  EXPECT_EQ(s->container, "mkv");
  EXPECT_EQ(s->duration_s, 20);
  EXPECT_EQ(s->boundaries, (std::vector<double>{0, 1, 3, 6, 12}));
  EXPECT_EQ(s->segment_seconds, 1.0);
  ASSERT_TRUE(s->video);
  EXPECT_EQ(*s->video, (VideoSource{.index = 0,
                                    .codec = "hevc",
                                    .height = 2160,
                                    .is_hdr = true,
                                    .encode = ladder_.variants[1].video}));
  EXPECT_FALSE(s->audio || s->spatial);
  // A PQ film's HDR10 metadata gives the tone mapper's peak.
  file_.info.streams[0].hdr10 = salverin::media::probe::HDR10Static{.max_cll = 4000};
  EXPECT_EQ(Build("720p")->video->tone_map_peak, 40);

  keyframes_ = {0, 3.5, 7};
  EXPECT_EQ(Build("720p")->boundaries, (std::vector<double>{0, 1, 3.5, 7}));
}

TEST_F(BuildTest, CopiedVideoCutsAtEveryKeyframe) {
  auto s = Build("original", "r7");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->id, "f42-original-r7");
  // A copied stream can only be cut where a keyframe starts, so the quick-start cuts must not
  // appear: one at 1 would fall between the keyframes at 0 and 2.
  EXPECT_EQ(s->boundaries, keyframes_);
  EXPECT_EQ(s->segment_seconds, 0.01);
  EXPECT_TRUE(s->video->encode.copy);
}

TEST_F(BuildTest, AudioNeedsNoKeyframes) {
  file_.info.duration_s = 7.5;
  auto s = Build("a2-aac");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(keyframe_calls_, 0);
  EXPECT_EQ(s->boundaries, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(s->segment_seconds, 3);
  EXPECT_EQ(s->audio, (AudioSource{.index = 2, .encode = ladder_.audio[0].encode}));
  EXPECT_FALSE(s->video || s->spatial);
}

TEST_F(BuildTest, SpatialRendition) {
  auto s = Build("a1-spatial");
  ASSERT_TRUE(s) << s.error().Message();
  // The 1 in the id is the stream index of the Atmos track. That track is recorded under spatial
  // and not under audio, while the picture is copied from the original and so keeps the plain
  // keyframe boundaries.
  EXPECT_EQ(s->spatial, SpatialSource{1});
  EXPECT_EQ(s->boundaries, keyframes_);
  EXPECT_EQ(s->segment_seconds, 0.01);
  ASSERT_TRUE(s->video);
  EXPECT_TRUE(s->video->encode.copy);
  EXPECT_FALSE(s->audio);
}

TEST_F(BuildTest, UnknownRenditionsAreRefused) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"no such id", "480p", nullptr},
      {"empty id", "", nullptr},
      {"spatial audio off", "a1-spatial", [this] { settings_.spatial_audio = false; }},
      {"stream without objects", "a2-spatial", nullptr},
      {"no such stream", "a9-spatial", nullptr},
      {"video stream index", "a0-spatial", nullptr},
      {"original re-encoded", "a1-spatial", [this] { ladder_.variants[0].video.copy = false; }},
      {"no original", "a1-spatial", [this] { ladder_.variants.erase(ladder_.variants.begin()); }},
  };
  for (const Case& c : cases) {
    // Runs before each change to put back the spatial_audio setting and the ladder's variants;
    // otherwise the case that turns spatial audio off would make the later spatial cases fail for
    // the wrong reason.
    SetUp();
    if (c.change) c.change();
    auto s = Build(c.id);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(base::Is(s.error(), ErrUnknownQuality)) << c.name;
    EXPECT_EQ(s.error().Message(), "unknown quality: \"" + c.id + "\"") << c.name;
  }
}

TEST_F(BuildTest, KeyframeFailureIsReturned) {
  // Being static, the sentinel can be used in the lambda below without a capture, and it outlives
  // the error made from it.
  static const base::Sentinel kNoWorker{"no worker connected"};
  auto s = BuildSessionSpec(file_, ladder_, settings_, "720p", "", [] {
    return base::Result<std::vector<double>>(std::unexpected(base::Error(kNoWorker)));
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kNoWorker));
}

TEST_F(BuildTest, DolbyVisionFlags) {
  struct Case {
    std::string name;
    int profile;
    std::string transfer;
    bool keep;
    bool strip, reshape;
    int64_t kept_profile;
  };
  // The source's profile and transfer choose the treatment when the variant does not keep Dolby
  // Vision: profiles 7 and 8 over PQ are stripped, profile 5 with no transfer given is reshaped,
  // and profile 5 marked as HLG gets neither. When the variant keeps it, both flags stay off and
  // the profile number is recorded, which is otherwise 0.
  std::vector<Case> cases = {
      {"profile 8 stripped", 8, "smpte2084", false, true, false, 0},
      {"profile 7 stripped", 7, "smpte2084", false, true, false, 0},
      {"profile 5 reshaped", 5, "", false, false, true, 0},
      {"profile 5 with HLG", 5, "arib-std-b67", false, false, false, 0},
      {"kept", 8, "smpte2084", true, false, false, 8},
  };
  for (const Case& c : cases) {
    // Every input that the table varies is assigned on each pass, so no case inherits a value from
    // the one before it.
    file_.info.streams[0].dolby_vision = true;
    file_.info.streams[0].dv_profile = c.profile;
    file_.info.streams[0].color_transfer = c.transfer;
    ladder_.variants[1].video.dolby_vision = c.keep;
    auto s = Build("720p");
    ASSERT_TRUE(s && s->video) << c.name;
    EXPECT_EQ(s->video->strip_dolby_vision, c.strip) << c.name;
    EXPECT_EQ(s->video->reshape_dolby_vision, c.reshape) << c.name;
    EXPECT_EQ(s->video->keep_dolby_vision, c.keep) << c.name;
    EXPECT_EQ(s->video->dolby_vision_profile, c.kept_profile) << c.name;
  }
}

}  // namespace
}  // namespace kavrin::hls
