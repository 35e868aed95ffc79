/*
 * Pins the text form of a session record and the steps that build one from a file, its ladder and
 * the settings. The codec tests compare whole strings, so member order, omitted members and
 * escapes are all part of what they fix. The middle tests cover the helpers that turn settings
 * into transcode options and times into segment boundaries. The BuildTest cases then run
 * BuildSessionSpec over one shared fixture, changing its members before a build and checking which
 * source, boundaries and segment length the rendition id selects.
 */
#include "kavrin/hls/session_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/hls/timing.h"

namespace kavrin::hls {
namespace {

// SegmentSeconds stays 0 and the three sources stay unset, so none of them appears in the text.
// The transcode object is the exception: it is written as {} even with nothing in it.
TEST(SessionSpecJSONTest, OmitsEmptyMembers) {
  SessionSpec s;
  s.ID = "f1-a1";
  s.Path = "Movies/A.mkv";
  s.Boundaries = {0, 3, 6};
  s.DurationS = 7.5;
  s.Container = "mkv";
  EXPECT_EQ(EncodeSessionSpec(s),
            R"({"id":"f1-a1","path":"Movies/A.mkv","boundaries":[0,3,6],"duration_s":7.5,)"
            R"("container":"mkv","transcode":{}})");
  auto back = DecodeSessionSpec(EncodeSessionSpec(s));
  // The result has to be checked before it is dereferenced below, and the decoder's message is the
  // useful part of a failure.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->Video || back->Audio || back->Spatial);
}

TEST(SessionSpecJSONTest, FullRecordRoundTrips) {
  SessionSpec s;
  s.ID = "f1-720p-x";
  s.Path = "Movies/Ünïcode <&>.mkv";
  // Mixes whole and fractional seconds: 3 must be written without a decimal point and 6.006
  // without rounding noise.
  s.Boundaries = {0, 1, 3, 6.006, 12.5};
  s.SegmentSeconds = 1;
  s.DurationS = 20.02;
  s.Container = "mp4";
  s.Video = VideoSource{.Index = 0,
                        .Codec = "hevc",
                        .Height = 2160,
                        .IsHDR = true,
                        .StripDolbyVision = false,
                        .ReshapeDolbyVision = true,
                        .KeepDolbyVision = true,
                        .DolbyVisionProfile = 5,
                        .Encode = {.Codec = "h264", .Height = 720, .BitrateKbps = 4000}};
  // With Copy set and nothing else, the encode object holds the copy member alone.
  s.Audio = AudioSource{.Index = 2, .Encode = {.Copy = true}};
  s.Spatial = SpatialSource{.AudioIndex = 3};
  s.Transcode = {.TargetVMAF = 93, .ToneMap = "bt2390", .SkipToneMap = true, .ThrottleSeconds = 45};
  std::string text = EncodeSessionSpec(s);
  EXPECT_EQ(text,
            R"({"id":"f1-720p-x","path":"Movies/Ünïcode \u003c\u0026\u003e.mkv",)"
            R"("boundaries":[0,1,3,6.006,12.5],"segment_seconds":1,"duration_s":20.02,)"
            R"("container":"mp4","video":{"index":0,"codec":"hevc","height":2160,"is_hdr":true,)"
            R"("strip_dolby_vision":false,"reshape_dolby_vision":true,"keep_dolby_vision":true,)"
            R"("dolby_vision_profile":5,"encode":{"copy":false,"codec":"h264","height":720,)"
            R"("bitrate_kbps":4000}},"audio":{"index":2,"encode":{"copy":true}},)"
            R"("spatial":{"audio_index":3},"transcode":{"target_vmaf":93,"tone_map":"bt2390",)"
            R"("skip_tone_map":true,"throttle_seconds":45}})");
  auto back = DecodeSessionSpec(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  // Encoding the decoded record again must give the same bytes, which equality of the two structs
  // would not show.
  EXPECT_EQ(EncodeSessionSpec(*back), text);
}

// The first text has its members shuffled, an unknown "extra" member and a null audio; the second
// is the same record in the encoder's own order. Both must decode to records that encode alike.
TEST(SessionSpecJSONTest, MemberOrderAndUnknownMembersDoNotMatter) {
  std::string a =
      R"({"transcode":{"throttle_seconds":10},"container":"mkv","duration_s":9,)"
      R"("boundaries":[0,4],"path":"x.mkv","id":"f-1080p","extra":{"a":[1]},)"
      R"("video":{"encode":{"bitrate_kbps":8000,"codec":"h264","copy":false},"codec":"h264",)"
      R"("index":0,"is_hdr":false,"strip_dolby_vision":false},"audio":null})";
  std::string b =
      R"({"id":"f-1080p","path":"x.mkv","boundaries":[0,4],"duration_s":9,"container":"mkv",)"
      R"("video":{"index":0,"codec":"h264","is_hdr":false,"strip_dolby_vision":false,)"
      R"("encode":{"copy":false,"codec":"h264","bitrate_kbps":8000}},)"
      R"("transcode":{"throttle_seconds":10}})";
  auto da = DecodeSessionSpec(a);
  auto db = DecodeSessionSpec(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(EncodeSessionSpec(*da), EncodeSessionSpec(*db));
  // The second text is also the exact output, which shows which empty values are kept: copy,
  // is_hdr and strip_dolby_vision are written when false, while a zero height or a false
  // reshape_dolby_vision is left out.
  EXPECT_EQ(EncodeSessionSpec(*db), b);
  // A null member counts as absent, so no empty audio source is made from it.
  EXPECT_FALSE(da->Audio);
  EXPECT_EQ(da->SegmentSeconds, 0);
}

TEST(SessionSpecJSONTest, RefusesMalformedRecords) {
  // One text per kind of mistake: cut-off JSON, a top level that is no object, a string where
  // numbers belong, a fraction or string for an integer, an array for an object, and a string or
  // number for a flag. The large throttle value is 2^64 - 1, more than a signed 64-bit integer
  // holds.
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
           R"({"audio":{"encode":{"copy":"yes"}}})",
           R"({"transcode":{"skip_tone_map":1}})",
           R"({"transcode":{"throttle_seconds":18446744073709551615}})",
           R"({"transcode":[]})",
       }) {
    EXPECT_FALSE(DecodeSessionSpec(bad)) << bad;
  }
  // A record without boundaries decodes; refusing it is the worker's call.
  auto empty = DecodeSessionSpec(R"({"id":"x","boundaries":null})");
  // Null boundaries read as an empty list, not as a type error like the string in the cases above.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Boundaries.empty());
}

TEST(TranscodeForTest, FromSettings) {
  TranscoderSettings s;
  s.TargetVMAF = 95;
  s.ToneMapAlgorithm = "auto";
  s.ToneMapping = true;
  s.ThrottleSeconds = 20;
  // The target of 95 is dropped because ConstantQuality has not been switched on, "auto" leaves
  // the tone map name empty, and ToneMapping being on means nothing is skipped. That leaves the
  // throttle alone.
  EXPECT_EQ(TranscodeFor(s), (Transcode{.ThrottleSeconds = 20}));
  s.ConstantQuality = true;
  s.ToneMapAlgorithm = "hable";
  s.ToneMapping = false;
  // These values are positional, so they depend on the member order of Transcode: target, tone
  // map, skip flag, throttle. ToneMapping false turns into a skip flag of true.
  EXPECT_EQ(TranscodeFor(s), (Transcode{95, "hable", true, 20}));
}

// Extra cuts go 1 s and 3 s after the first boundary, each kept if at least 1 s remains before the
// next boundary or, with a single boundary, before the end of the file.
TEST(QuickStartTest, Table) {
  struct Case {
    std::vector<double> in;
    double duration;
    std::vector<double> want;
  };
  // In the second row the cut at 3 falls out, being 0.5 s before 3.5, while in the third the cut
  // at 1 stays, exactly 1 s before 2. With one boundary and 3.9 s of film, 3 is 0.9 s from the end
  // and is dropped. A start of 0.4 shifts the cuts to 1.4 and 3.4, and an empty list stays empty.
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

// A boundary is the start of a segment, so a length of exactly 6 gives 0 and 3 but no 6. A zero or
// negative length still gives the single boundary 0.
TEST(AudioBoundariesTest, EveryThreeSeconds) {
  EXPECT_EQ(AudioBoundaries(7.5), (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(AudioBoundaries(6), (std::vector<double>{0, 3}));
  EXPECT_EQ(AudioBoundaries(0), (std::vector<double>{0}));
  EXPECT_EQ(AudioBoundaries(-1), (std::vector<double>{0}));
}

// A 20 s file with a 4K HDR picture, a TrueHD Atmos track and a stereo track, and its ladder.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.ID = "f42";
    file_.Path = "Movies/Film (2020)/Film.mkv";
    file_.Info.Container = "mkv";
    file_.Info.DurationS = 20;
    file_.Info.SizeBytes = 40'000'000;
    media::Stream v;
    v.Index = 0;
    v.Kind = "video";
    v.Codec = "hevc";
    v.Height = 2160;
    // This transfer is what makes the built source HDR; EncodedVideoStartsQuickly expects IsHDR
    // from it.
    v.ColorTransfer = "smpte2084";
    file_.Info.Streams.push_back(v);
    media::Stream atmos;
    atmos.Index = 1;
    atmos.Kind = "audio";
    atmos.Codec = "truehd";
    // The profile text names the object audio that a spatial rendition needs; the stereo track
    // below has none and is refused for it.
    atmos.Profile = "Dolby TrueHD + Dolby Atmos";
    atmos.Channels = 8;
    file_.Info.Streams.push_back(atmos);
    media::Stream stereo;
    stereo.Index = 2;
    stereo.Kind = "audio";
    stereo.Codec = "aac";
    stereo.Channels = 2;
    file_.Info.Streams.push_back(stereo);

    Variant original;
    original.ID = "original";
    // The spatial rendition takes its picture from this variant and requires it to be a copy,
    // which UnknownRenditionsAreRefused checks by clearing the flag.
    original.Video = {.Copy = true};
    Variant p720;
    p720.ID = "720p";
    p720.Video = {.Codec = "h264", .Height = 720, .BitrateKbps = 4000};
    // The tests address the variants by position: 0 is the original, 1 the 720p encode.
    ladder_.Variants = {original, p720};
    AudioTrack a;
    a.ID = "a2-aac";
    a.StreamIndex = 2;
    a.Encode = {.Codec = "aac", .Channels = 2, .BitrateKbps = 192};
    ladder_.Audio = {a};
    settings_.SpatialAudio = true;
    settings_.ToneMapAlgorithm = "auto";
  }

  // The callback reads keyframes_ when it is called, so a test may change the list between two
  // builds. It also counts its calls, which lets a test prove that keyframes were not asked for.
  base::Result<SessionSpec> Build(std::string_view id, std::string_view fresh = "") {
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
  // A 6 s first gap leaves room for both early cuts, as in the first row of the QuickStartTest
  // table.
  keyframes_ = {0, 6, 12};
  auto s = Build("720p");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "f42-720p");
  EXPECT_EQ(s->Path, file_.Path);
  EXPECT_EQ(s->Container, "mkv");
  EXPECT_EQ(s->DurationS, 20);
  EXPECT_EQ(s->Boundaries, (std::vector<double>{0, 1, 3, 6, 12}));
  EXPECT_EQ(s->SegmentSeconds, 1.0);
  ASSERT_TRUE(s->Video);
  EXPECT_EQ(*s->Video, (VideoSource{.Index = 0,
                                    .Codec = "hevc",
                                    .Height = 2160,
                                    .IsHDR = true,
                                    .Encode = ladder_.Variants[1].Video}));
  EXPECT_FALSE(s->Audio || s->Spatial);

  // A second build in the same test must follow the new list, with the cut at 3 dropped for lying
  // too close to 3.5.
  keyframes_ = {0, 3.5, 7};
  EXPECT_EQ(Build("720p")->Boundaries, (std::vector<double>{0, 1, 3.5, 7}));
}

TEST_F(BuildTest, CopiedVideoCutsAtEveryKeyframe) {
  // A non-empty last argument is appended to the id after another dash.
  auto s = Build("original", "r7");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "f42-original-r7");
  // Copied video can begin a segment only at a keyframe, so the list is used as it is, without the
  // early cuts at 1 and 3.
  EXPECT_EQ(s->Boundaries, keyframes_);
  EXPECT_EQ(s->SegmentSeconds, 0.01);
  EXPECT_TRUE(s->Video->Encode.Copy);
}

TEST_F(BuildTest, AudioNeedsNoKeyframes) {
  file_.Info.DurationS = 7.5;
  auto s = Build("a2-aac");
  ASSERT_TRUE(s) << s.error().Message();
  // Audio boundaries come from the duration alone, so the keyframe callback must not run: 7.5 s
  // gives 0, 3 and 6.
  EXPECT_EQ(keyframe_calls_, 0);
  EXPECT_EQ(s->Boundaries, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(s->SegmentSeconds, 3);
  EXPECT_EQ(s->Audio, (AudioSource{.Index = 2, .Encode = ladder_.Audio[0].Encode}));
  EXPECT_FALSE(s->Video || s->Spatial);
}

TEST_F(BuildTest, SpatialRendition) {
  auto s = Build("a1-spatial");
  ASSERT_TRUE(s) << s.error().Message();
  // The number in the rendition id is the stream index of the audio track, not its place among the
  // audio tracks.
  EXPECT_EQ(s->Spatial, SpatialSource{1});
  EXPECT_EQ(s->Boundaries, keyframes_);
  EXPECT_EQ(s->SegmentSeconds, 0.01);
  ASSERT_TRUE(s->Video);
  // The spatial rendition carries the original's copied picture along, hence the keyframe
  // boundaries above; its sound is in Spatial and Audio stays unset.
  EXPECT_TRUE(s->Video->Encode.Copy);
  EXPECT_FALSE(s->Audio);
}

TEST_F(BuildTest, UnknownRenditionsAreRefused) {
  struct Case {
    std::string name;
    std::string id;
    // May be null, which makes an empty function; the loop tests it before calling.
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"no such id", "480p", nullptr},
      {"empty id", "", nullptr},
      {"spatial audio off", "a1-spatial", [this] { settings_.SpatialAudio = false; }},
      {"stream without objects", "a2-spatial", nullptr},
      {"no such stream", "a9-spatial", nullptr},
      {"video stream index", "a0-spatial", nullptr},
      {"original re-encoded", "a1-spatial", [this] { ladder_.Variants[0].Video.Copy = false; }},
      {"no original", "a1-spatial", [this] { ladder_.Variants.erase(ladder_.Variants.begin()); }},
  };
  for (const Case& c : cases) {
    // Sets the ladder and the spatial audio switch back after the change made by the case before.
    SetUp();
    if (c.change) c.change();
    auto s = Build(c.id);
    ASSERT_FALSE(s) << c.name;
    // All the refusals share one error identity and quote the id as it was asked for, the empty
    // one included.
    EXPECT_TRUE(base::Is(s.error(), ErrUnknownQuality)) << c.name;
    EXPECT_EQ(s.error().Message(), "unknown quality: \"" + c.id + "\"") << c.name;
  }
}

TEST_F(BuildTest, KeyframeFailureIsReturned) {
  static const base::Sentinel kNoWorker{"no worker connected"};
  auto s = BuildSessionSpec(file_, ladder_, settings_, "720p", "", [] {
    return base::Result<std::vector<double>>(std::unexpected(base::Error(kNoWorker)));
  });
  ASSERT_FALSE(s);
  // The callback's error must keep its identity on the way out, not turn into an unknown quality.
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
  // The variant's DolbyVision flag decides first: when it is set, the profile is passed on and
  // nothing is stripped or reshaped. Otherwise profiles 7 and 8 are stripped, and profile 5 is
  // reshaped unless it has the HLG transfer, which needs neither.
  std::vector<Case> cases = {
      {"profile 8 stripped", 8, "smpte2084", false, true, false, 0},
      {"profile 7 stripped", 7, "smpte2084", false, true, false, 0},
      {"profile 5 reshaped", 5, "", false, false, true, 0},
      {"profile 5 with HLG", 5, "arib-std-b67", false, false, false, 0},
      {"kept", 8, "smpte2084", true, false, false, 8},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so each sets all four inputs again.
    file_.Info.Streams[0].DolbyVision = true;
    file_.Info.Streams[0].DVProfile = c.profile;
    file_.Info.Streams[0].ColorTransfer = c.transfer;
    ladder_.Variants[1].Video.DolbyVision = c.keep;
    auto s = Build("720p");
    ASSERT_TRUE(s && s->Video) << c.name;
    EXPECT_EQ(s->Video->StripDolbyVision, c.strip) << c.name;
    EXPECT_EQ(s->Video->ReshapeDolbyVision, c.reshape) << c.name;
    EXPECT_EQ(s->Video->KeepDolbyVision, c.keep) << c.name;
    EXPECT_EQ(s->Video->DolbyVisionProfile, c.kept_profile) << c.name;
  }
}

}  // namespace
}  // namespace kavrin::hls
