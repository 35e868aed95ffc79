/*
 * Checks the command builders in two ways. The first tests build stream descriptions by hand, with
 * Video, Of and Info, and compare the argument lists and predicted counts, so they need no ffmpeg.
 * The RealRun tests generate small sources with the installed ffmpeg, run the built command
 * through ffexec::Run, and probe the result to see whether the predictions hold. They are skipped
 * when ffmpeg or ffprobe is not found. Joined and Capture turn arguments and warnings into values
 * that can be compared.
 */
#include "media/encode/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"

namespace salverin::media::encode {
namespace {

namespace fs = std::filesystem;
using probe::MediaInfo;
using probe::Stream;
using ::testing::HasSubstr;
using ::testing::Not;

// "|a|b|c|": element boundaries stay visible, so HasSubstr("|-crf|20|") matches whole elements.
std::string Joined(const Args& args) {
  std::string out = "|";
  for (const auto& a : args) out += a + "|";
  return out;
}

// Leaves hdr10 unset, so a test that wants HDR10 metadata must add it to the stream itself.
Stream Video(int height, std::string transfer = "") {
  Stream s;
  s.kind = "video";
  s.codec = "h264";
  s.height = height;
  s.color_transfer = std::move(transfer);
  return s;
}

// Sets no channel count. AddsStereo then sees an unknown layout, so a test must expect a stereo
// companion or set no_downmix.
Stream Of(std::string kind, std::string codec, std::string lang, bool is_default = false) {
  Stream s;
  s.kind = std::move(kind);
  s.codec = std::move(codec);
  s.language = std::move(lang);
  s.is_default = is_default;
  return s;
}

// Numbers the streams across all kinds, as ffprobe does. The subtitle tests rely on this, because
// warnings carry this index and not the position within the kind.
MediaInfo Info(std::vector<Stream> streams) {
  MediaInfo m;
  for (size_t i = 0; i < streams.size(); ++i) streams[i].index = static_cast<int>(i);
  m.streams = std::move(streams);
  return m;
}

struct LogLine {
  std::string msg;
  int64_t index = -1;
  std::string codec;
};

// The logger keeps a reference to lines, which must outlive it. Lines below or above the warning
// level are ignored. std::get throws if an attribute has another type, so the tests also pin index
// as an int64_t and codec as a string.
Logger Capture(std::vector<LogLine>& lines) {
  return [&lines](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    if (level != base::log::Level::kWarn) return;
    LogLine l{std::string(msg)};
    for (const auto& a : attrs) {
      if (a.key == "index") l.index = std::get<int64_t>(a.value.Get());
      if (a.key == "codec") l.codec = std::get<std::string>(a.value.Get());
    }
    lines.push_back(l);
  };
}

// An HDR source of five streams: the picture, a default English and a French audio track, and two
// English subtitles. It has no HDR10 metadata, so the x265 parameters end after their fixed part.
MediaInfo WorkedSource() {
  Stream v = Video(2160, "smpte2084");
  v.codec = "hevc";
  v.color_primaries = "bt2020";
  v.color_space = "bt2020nc";
  return Info({v, Of("audio", "eac3", "eng", true), Of("audio", "ac3", "fre"),
               Of("subtitle", "subrip", "eng"), Of("subtitle", "subrip", "eng")});
}

// Asks for English only, which drops one audio track but neither subtitle. That exercises mapping
// by position and mapping by kind in one command. bit_depth is left at 0, so the 10-bit format
// must come from the HDR source.
TranscodeSpec WorkedSpec() {
  TranscodeSpec s;
  s.container = "mkv";
  s.video_codec = "hevc";
  s.crf = 20;
  s.preset = "slow";
  s.max_height = 1080;
  s.audio_languages = {"eng"};
  s.subtitle_languages = {"eng"};
  return s;
}

TEST(BuildArgs, WorkedExample) {
  // The part of the command that does not depend on the release. "0:a:0" is mapped twice: first as
  // the copied track, then as the source of the AAC companion, which is output track 1. No
  // "-disposition:a:0" appears, because the kept English track is already the default.
  const Args tail = {"-i",
                     "",
                     "-map",
                     "0:V",
                     "-c:v",
                     "libx265",
                     "-crf",
                     "20",
                     "-preset",
                     "slow",
                     "-vf",
                     "scale=-2:1080:flags=lanczos",
                     "-pix_fmt",
                     "yuv420p10le",
                     "-profile:v",
                     "main10",
                     "-color_primaries",
                     "bt2020",
                     "-color_trc",
                     "smpte2084",
                     "-colorspace",
                     "bt2020nc",
                     "-x265-params",
                     "hdr10=1:repeat-headers=1:hdr10-opt=1",
                     "-disposition:v:0",
                     "+0",
                     "-map",
                     "0:a:0",
                     "-c:a",
                     "copy",
                     "-map",
                     "0:a:0",
                     "-c:a:1",
                     "aac",
                     "-ac:a:1",
                     "2",
                     "-b:a:1",
                     "160k",
                     "-metadata:s:a:1",
                     "title=Stereo AAC",
                     "-metadata:s:a:1",
                     "language=eng",
                     "-disposition:a:1",
                     "0",
                     "-map",
                     "0:s?",
                     "-c:s",
                     "copy",
                     "-progress",
                     "pipe:1",
                     "-nostats"};
  struct Case {
    FFmpegVersion version;
    Args drop_changed;
  };
  // One release on each side of the switch at 7, and the unknown release, which must get the older
  // form.
  const Case cases[] = {
      {{5, 1}, {"-flags:v", "+drop_changed"}},
      {{0, 0}, {"-flags:v", "+drop_changed"}},  // never detected
      {{7, 1}, {"-drop_changed:v", "1"}},
  };
  MediaInfo info = WorkedSource();
  for (const Case& c : cases) {
    // Rebuilt for each release, because the changing option sits in the middle: after the pixel
    // limit from ffexec::MaxPixelsArgs and before the filter option. Comparing whole lists checks
    // the order as well as the contents.
    Args want = {"-y", "-hide_banner", "-max_error_rate", "1", "-max_pixels", "35389440"};
    want.insert(want.end(), c.drop_changed.begin(), c.drop_changed.end());
    want.insert(want.end(), {"-reinit_filter:v", "0"});
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(BuildArgs(&info, {}, WorkedSpec(), c.version), want) << c.version.major;
  }
  // One picture, the kept English track with its companion, and two subtitles. French is not
  // counted.
  EXPECT_EQ(ExpectedTrackCounts(&info, WorkedSpec()), (TrackCounts{1, 2, 2}));
}

TEST(BuildArgs, VideoSettings) {
  MediaInfo hdr = Info({Video(2160, "smpte2084"), Of("audio", "aac", "eng")});
  // The metadata is present but empty. This checks that FormatArgs looks at the values, not just
  // at whether hdr10 is set.
  hdr.streams[0].hdr10 = probe::HDR10Static{};
  MediaInfo hdr_meta = hdr;
  // The same source with all values filled in, so each must appear in the x265 string.
  hdr_meta.streams[0].hdr10 = probe::HDR10Static{"G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)", 1000, 400};
  MediaInfo sdr = Info({Video(1080), Of("audio", "aac", "eng")});
  // has and lacks are searched for in the joined command. An entry with bars on both ends matches
  // whole elements, while a bare one such as "drop_changed" catches both forms of that option.
  struct Case {
    std::string name;
    const MediaInfo* info;
    TranscodeSpec spec;
    std::vector<std::string> has, lacks;
  };
  // Fields not named in a spec keep their defaults, so a case shows only what it depends on. The
  // case without a source description also proves that no audio or subtitle map is added:
  // "-progress" must follow directly after the video disposition.
  const Case cases[] = {
      {"copy keeps audio and subtitles but no video work",
       &hdr,
       {.video_codec = "hevc", .video_mode = "copy", .crf = 20, .max_height = 720},
       {"|-c:v|copy|", "|-map|0:a|-c:a|copy|"},
       {"-max_pixels", "drop_changed", "-reinit_filter:v", "-crf", "-vf", "-pix_fmt",
        "-color_trc"}},
      {"unknown codec encodes H.264", &sdr, {.video_codec = "vp9"}, {"|-c:v|libx264|"}, {}},
      {"empty codec encodes H.264", &sdr, {}, {"|-c:v|libx264|"}, {}},
      {"HDR to HEVC is 10-bit whatever the depth asked",
       &hdr,
       {.video_codec = "hevc", .bit_depth = 8},
       {"|-pix_fmt|yuv420p10le|-profile:v|main10|",
        "|-x265-params|hdr10=1:repeat-headers=1:hdr10-opt=1|"},
       {"max-cll", "master-display"}},
      {"HDR10 metadata reaches x265",
       &hdr_meta,
       {.video_codec = "hevc"},
       {"|hdr10=1:repeat-headers=1:hdr10-opt=1:master-display=G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10):"
        "max-cll=1000,400|"},
       {}},
      {"HDR to H.264 follows the depth asked", &hdr, {.video_codec = "h264"}, {}, {"-pix_fmt"}},
      {"H.264 never gets 10 bits",
       &sdr,
       {.video_codec = "h264", .bit_depth = 10},
       {"|-pix_fmt|yuv420p|"},
       {"yuv420p10le", "main10"}},
      {"HDR with an unknown codec encodes H.264 at 8 bits",
       &hdr,
       {.video_codec = "vp9"},
       {"|-c:v|libx264|", "|-pix_fmt|yuv420p|"},
       {"yuv420p10le"}},
      {"SDR HEVC at 10 bits has no HDR parameters",
       &sdr,
       {.video_codec = "hevc", .bit_depth = 10},
       {"|-pix_fmt|yuv420p10le|-profile:v|main10|"},
       {"-x265-params"}},
      {"AV1 at 10 bits", &sdr, {.video_codec = "av1", .bit_depth = 10}, {"|-c:v|libsvtav1|"}, {}},
      {"scaled only when taller", &sdr, {.max_height = 1080}, {}, {"-vf"}},
      {"scaled down", &hdr, {.max_height = 720}, {"|-vf|scale=-2:720:flags=lanczos|"}, {}},
      {"bitrate mode without bitrate gives no rate",
       &sdr,
       {.quality_mode = "bitrate", .crf = 20},
       {},
       {"-crf", "-b:v"}},
      {"bitrate mode", &sdr, {.quality_mode = "bitrate", .bitrate = "4M"}, {"|-b:v|4M|"}, {}},
      {"no source description",
       nullptr,
       {.crf = 23},
       {"|-c:v|libx264|-crf|23|-disposition:v:0|+0|-progress|"},
       {}},
  };
  for (const Case& c : cases) {
    // The release is fixed at 5.1, as these cases do not depend on it.
    std::string got = Joined(BuildArgs(c.info, {}, c.spec, {5, 1}));
    for (const auto& s : c.has) EXPECT_THAT(got, HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(got, Not(HasSubstr(s))) << c.name;
  }
  // The AV1 case above must not lose its depth.
  EXPECT_THAT(Joined(FormatArgs(&sdr, {.video_codec = "av1", .bit_depth = 10})),
              HasSubstr("|-pix_fmt|yuv420p10le|"));
}

TEST(Audio, Selection) {
  // The default flag is on the French track, so a filter for English has to move it.
  MediaInfo fr_en = Info({Video(1080), Of("audio", "ac3", "fre", true), Of("audio", "aac", "eng")});
  // "ZXX " has capitals and a trailing space, to show that the tag is normalised before it is
  // compared. The untagged track tests the drop flag and the German one the list itself.
  MediaInfo tagged = Info({Video(1080), Of("audio", "aac", "eng"), Of("audio", "aac", ""),
                           Of("audio", "aac", "ZXX "), Of("audio", "aac", "ger")});
  MediaInfo silent = Info({Video(1080)});
  // args is compared in full, so an extra or misplaced option fails the case. The other fields
  // check that the count and the two query functions agree with that command.
  struct Case {
    std::string name;
    const MediaInfo* info;
    TranscodeSpec spec;
    std::string args;  // AudioArgs joined
    int expected_audio;
    bool drops, matches_nothing;
  };
  // In the first case only source track 1 is kept. It is mapped as "0:a:1" but is output track 0,
  // hence "-disposition:a:0", and its companion is output track 1. The language is given as " ENG
  // " to cover trimming and case. In the second case "jpn" matches nothing, so both tracks stay,
  // drops is false and matches_nothing is true.
  const Case cases[] = {
      {"default moves to the first kept stream",
       &fr_en,
       {.audio_languages = {" ENG "}},
       "|-disposition:v:0|+0|-map|0:a:1|-c:a|copy|-disposition:a:0|default|-map|0:a:1|-c:a:1|"
       "aac|-ac:a:1|2|-b:a:1|160k|-metadata:s:a:1|title=Stereo AAC|-metadata:s:a:1|"
       "language=eng|-disposition:a:1|0|",
       2,
       true,
       false},
      {"no match keeps everything",
       &fr_en,
       {.audio_languages = {"jpn"}, .no_downmix = true},
       "|-disposition:v:0|+0|-map|0:a|-c:a|copy|",
       2,
       false,
       true},
      {"untagged and zxx kept beside a match",
       &tagged,
       {.audio_languages = {"eng"}, .no_downmix = true},
       "|-disposition:v:0|+0|-map|0:a:0|-map|0:a:1|-map|0:a:2|-c:a|copy|",
       3,
       true,
       false},
      {"untagged dropped on request, zxx still kept",
       &tagged,
       {.audio_languages = {"eng"}, .drop_untagged_audio = true, .no_downmix = true},
       "|-disposition:v:0|+0|-map|0:a:0|-map|0:a:2|-c:a|copy|",
       2,
       true,
       false},
      {"no audio, no maps",
       &silent,
       {.audio_languages = {"eng"}},
       "|-disposition:v:0|+0|",
       0,
       false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Joined(AudioArgs(c.info, c.spec)), c.args) << c.name;
    EXPECT_EQ(ExpectedTrackCounts(c.info, c.spec).audio, c.expected_audio) << c.name;
    EXPECT_EQ(DropsAudio(c.info, c.spec), c.drops) << c.name;
    EXPECT_EQ(AudioLanguageMatchesNothing(c.info, c.spec), c.matches_nothing) << c.name;
  }
  // A stereo companion only downmixes a first kept track of more than two channels, or of a
  // channel count the probe did not give.
  struct Layout {
    int channels;
    int expected_audio;
  };
  // Mono and stereo give one audio stream, while 6, 8 and unknown (0) give two.
  for (const Layout& l : {Layout{1, 1}, Layout{2, 1}, Layout{6, 2}, Layout{8, 2}, Layout{0, 2}}) {
    Stream a = Of("audio", "ac3", "eng", true);
    a.channels = l.channels;
    MediaInfo one = Info({Video(1080), a});
    EXPECT_EQ(ExpectedTrackCounts(&one, {}).audio, l.expected_audio) << l.channels;
    // Looks for the companion in the command by its title, so the prediction and the real
    // arguments are checked against each other.
    EXPECT_EQ(Joined(AudioArgs(&one, {})).find("title=Stereo AAC") != std::string::npos,
              l.expected_audio == 2)
        << l.channels;
  }
  // The stereo track takes the first language found among the kept tracks.
  MediaInfo untagged_first = Info({Of("audio", "aac", ""), Of("audio", "aac", "eng")});
  // The companion is still mixed from the untagged first track; just its language tag comes from
  // the second.
  EXPECT_THAT(Joined(AudioArgs(&untagged_first, {})), HasSubstr("|language=eng|"));
  MediaInfo none_tagged = Info({Of("audio", "aac", "")});
  // With no tag to borrow, the language must be "und" and not an empty value.
  EXPECT_THAT(Joined(AudioArgs(&none_tagged, {})), HasSubstr("|language=und|"));
}

TEST(Subtitles, ContainersAndSelection) {
  // The PGS track is stream 1 but subtitle 0, and the SRT track is stream 2 but subtitle 1. A
  // mix-up of the two numberings would show in either args or warned.
  MediaInfo pgs_srt = Info(
      {Video(1080), Of("subtitle", "hdmv_pgs_subtitle", "eng"), Of("subtitle", "subrip", "eng")});
  // "dvb_subtitle" is not in IsPictureSubtitle's list, so this source shows that MP4 output drops
  // whatever is not text, not just the named picture codecs.
  MediaInfo mixed = Info({Video(1080), Of("subtitle", "dvd_subtitle", "eng"),
                          Of("subtitle", "dvb_subtitle", "eng"), Of("subtitle", "subrip", "eng")});
  // Has mov_text as its second subtitle, which MP4 keeps with the rest and Matroska must convert.
  MediaInfo texts = Info({Video(1080), Of("subtitle", "subrip", "eng"),
                          Of("subtitle", "mov_text", "eng"), Of("subtitle", "ass", "fre")});
  struct Case {
    std::string name;
    const MediaInfo* info;
    TranscodeSpec spec;
    std::string args;
    std::vector<int64_t> warned;  // stream indexes
    int expected;
  };
  // When nothing is dropped the kind is mapped as "0:s?", otherwise track by track. The mkv cases
  // give "-c:s:1 srt" after the general copy, because the mov_text track is output subtitle 1. In
  // the last case "jpn" matches none of the three tagged tracks, so the fallback keeps them all.
  const Case cases[] = {
      {"mp4 drops PGS", &pgs_srt, {.container = "mp4"}, "|-map|0:s:1|-c:s|mov_text|", {1}, 1},
      {"mp4 drops every picture subtitle",
       &mixed,
       {.container = "mp4"},
       "|-map|0:s:2|-c:s|mov_text|",
       {1, 2},
       1},
      {"mp4 keeps all text", &texts, {.container = "mp4"}, "|-map|0:s?|-c:s|mov_text|", {}, 3},
      {"mp4 with only pictures",
       &pgs_srt,
       {.container = "mp4", .subtitle_languages = {"eng"}},
       "|-map|0:s:1|-c:s|mov_text|",
       {1},
       1},
      {"mkv turns mov_text into SRT",
       &texts,
       {.container = "mkv", .subtitle_languages = {"eng"}},
       "|-map|0:s:0|-map|0:s:1|-c:s|copy|-c:s:1|srt|",
       {},
       2},
      {"mkv keeps pictures", &mixed, {.container = "mkv"}, "|-map|0:s?|-c:s|copy|", {}, 3},
      {"untagged dropped on request falls back to all",
       &texts,
       {.container = "mkv", .subtitle_languages = {"jpn"}, .drop_untagged_subtitles = true},
       "|-map|0:s?|-c:s|copy|-c:s:1|srt|",
       {},
       3},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so warnings do not carry over from the one before.
    std::vector<LogLine> lines;
    EXPECT_EQ(Joined(SubtitleArgs(c.info, Capture(lines), c.spec)), c.args) << c.name;
    std::vector<int64_t> warned;
    for (const auto& l : lines) {
      EXPECT_EQ(l.msg, "dropping image-based subtitle for mp4 output") << c.name;
      warned.push_back(l.index);
    }
    // An exact comparison: a case that expects no warnings fails if one is logged.
    EXPECT_EQ(warned, c.warned) << c.name;
    EXPECT_EQ(ExpectedTrackCounts(c.info, c.spec).subtitle, c.expected) << c.name;
  }
  // "fre" keeps one track of three, so something is dropped. "jpn" matches none, the fallback
  // keeps all three, and nothing counts as dropped.
  EXPECT_TRUE(DropsSubtitles(&texts, {.subtitle_languages = {"fre"}}));
  EXPECT_FALSE(DropsSubtitles(&texts, {.subtitle_languages = {"jpn"}}));
}

TEST(BuildArgs, AttachmentsOnlyForMatroska) {
  MediaInfo fonts = Info({Video(1080), Of("attachment", "ttf", ""), Of("attachment", "ttf", "")});
  MediaInfo plain = Info({Video(1080)});
  std::string mkv = Joined(BuildArgs(&fonts, {}, {.container = "mkv"}, {}));
  EXPECT_THAT(mkv, HasSubstr("|-map|0:t?|-progress|"));
  // Two fonts still need just one map, since "0:t?" covers the whole kind. The first and last
  // place it is found must be the same.
  EXPECT_EQ(mkv.find("0:t?"), mkv.rfind("0:t?"));
  EXPECT_THAT(Joined(BuildArgs(&fonts, {}, {.container = "mp4"}, {})), Not(HasSubstr("0:t?")));
  // Without an attachment in the description, not even the optional map is added.
  EXPECT_THAT(Joined(BuildArgs(&plain, {}, {.container = "mkv"}, {})), Not(HasSubstr("0:t?")));
}

TEST(Params, RoundTripAndRefusals) {
  TranscodeSpec spec = WorkedSpec();
  spec.drop_untagged_audio = true;
  spec.bitrate = "6M";
  nlohmann::json params = Params(spec);
  // nlohmann::json sorts object keys, so the text is stable and can be compared. Fields at their
  // defaults, such as bit_depth and no_downmix, must be absent.
  EXPECT_EQ(params["transcode_spec"].dump(),
            R"({"audio_languages":["eng"],"bitrate":"6M","container":"mkv","crf":20,)"
            R"("drop_untagged_audio":true,"max_height":1080,"preset":"slow",)"
            R"("subtitle_languages":["eng"],"video_codec":"hevc"})");
  // Goes through text, as parameters do when they are stored or sent, and must give an equal spec.
  auto [back, ok] = SpecFromParams(nlohmann::json::parse(params.dump()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, spec);

  // A key this code does not know is ignored instead of making the spec unreadable.
  auto [with_unknown, ok2] =
      SpecFromParams(nlohmann::json::parse(R"({"transcode_spec":{"crf":18,"colour":"blue"}})"));
  EXPECT_TRUE(ok2);
  EXPECT_EQ(with_unknown, TranscodeSpec{.crf = 18});

  // In order: no key, null, a string in place of an object, a field of the wrong type, and
  // parameters that are not an object. Each must give false together with a default spec, never a
  // partly read one.
  for (const char* bad : {R"({})", R"({"transcode_spec":null})", R"({"transcode_spec":"mkv"})",
                          R"({"transcode_spec":{"crf":"high"}})", R"([1])"}) {
    auto [got, ok3] = SpecFromParams(nlohmann::json::parse(bad));
    EXPECT_FALSE(ok3) << bad;
    EXPECT_EQ(got, TranscodeSpec{}) << bad;
  }
}

TEST(Version, Parse) {
  struct Case {
    std::string text;
    FFmpegVersion want;
    bool ok;
  };
  // Covers a distribution suffix, the "n" of a source build's tag, a minor version of 0, a
  // development build without a release number, and text from another program.
  const Case cases[] = {
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026", {5, 1}, true},
      {"ffmpeg version n7.1 Copyright", {7, 1}, true},
      {"ffmpeg version 6.0 Copyright", {6, 0}, true},
      {"ffmpeg version N-112233-gabcdef Copyright", {FFmpegVersion::kDevelopment, 0}, true},
      {"avconv something", {}, false},
  };
  for (const Case& c : cases) {
    auto got = ParseVersion(c.text);
    // Has to be an ASSERT: the next check reads *got, which is valid only if parsing succeeded as
    // expected.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// ---- real ffmpeg ----

class RealRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = base::LookPath("ffmpeg");
    auto ffprobe = base::LookPath("ffprobe");
    // Skipping in SetUp also keeps the test body from running. dir_ is still empty at that point,
    // which TearDown relies on.
    if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    ffmpeg_ = *ffmpeg;
    ffprobe_ = *ffprobe;
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("encode-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto v = ProbeFFmpegVersion(base::Context::Background(), ffmpeg_);
    // The commands depend on the release, so a failed probe ends the test here and does not fall
    // back to {0, 0}.
    ASSERT_TRUE(v) << v.error().Message();
    version_ = *v;
  }
  void TearDown() override {
    // googletest calls this after a skipped or failed SetUp too, when there may be no directory to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before ffmpeg opens it.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  // Makes source files. "-y" matters where a loop writes src.mkv again for each case, and "-v
  // error" keeps the captured output down to messages that explain a failure. The checks are
  // ASSERTs, so this helper must return void.
  void FFmpeg(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = base::Run(base::Context::Background(), {.program = ffmpeg_, .args = all});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err_tail;
  }

  // Uses EXPECT because googletest's ASSERT macros need a void function. After a failure it
  // returns an empty description, so the caller's own checks fail without reading a missing value.
  MediaInfo Probe(const std::string& path) const {
    auto info = probe::Probe(base::Context::Background(), ffprobe_, path);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : MediaInfo{};
  }

  TrackCounts Counts(const MediaInfo& info) const {
    return {probe::CountStreams(&info, "video"), probe::CountStreams(&info, "audio"),
            probe::CountStreams(&info, "subtitle")};
  }

  // A VobSub pair (index and MPEG program stream) with two tiny pictures, at 0.5 s and 1 s.
  void WriteVobSub(const std::string& stem) const {
    // Two bytes, high byte first: 2048 becomes 08 00. Sizes and offsets in both the subpicture
    // unit and the MPEG packets are written this way.
    auto be16 = [](size_t v) {
      return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
    };
    // Subpicture unit: a 2x2 picture of colour 1 at (0, 0), one field per row.
    std::string fields("\x00\x01\x00\x01", 4);
    // Explicit lengths are needed wherever the bytes contain zeros, or the string would end at the
    // first one. The two offsets give the start of each row: the rows follow the 4-byte header, so
    // they lie at 4 and 6.
    std::string cmds = std::string("\x01\x03\x00\x10\x04\x00\xF0\x05\x00\x00\x01\x00\x00\x01", 14) +
                       "\x06" + be16(4) + be16(6) + "\xFF";
    // The control part starts after the header and the rows: 4 + 4 = 8. That number is used twice,
    // in the unit's header and as the sequence's link to itself, which marks it as the last one.
    size_t ctrl = 4 + fields.size();
    std::string seq = be16(0) + be16(ctrl) + cmds;
    // The size field counts the whole unit, including itself: 8 bytes before the control part and
    // 24 in it make 32.
    std::string spu = be16(ctrl + seq.size()) + be16(ctrl) + fields + seq;
    // Spreads a 33-bit MPEG timestamp over five bytes, with marker bits set in the first, third
    // and fifth. 45000 becomes 21 00 03 5F 91.
    auto pts = [](uint64_t p) {
      return std::string{
          static_cast<char>(0x21 | ((p >> 29) & 0x0E)), static_cast<char>((p >> 22) & 0xFF),
          static_cast<char>(0x01 | ((p >> 14) & 0xFE)), static_cast<char>((p >> 7) & 0xFF),
          static_cast<char>(0x01 | ((p << 1) & 0xFE))};
    };
    // Builds one 2048-byte sector: a pack header, a packet holding the subpicture, and a padding
    // packet that fills the rest. The index file points to sectors by byte offset, so the size
    // must be exact.
    auto sector = [&](uint64_t p) {
      std::string body = std::string("\x81\x80\x05", 3) + pts(p) + "\x20" + spu;
      std::string s = std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14) +
                      std::string("\x00\x00\x01\xBD", 4) + be16(body.size()) + body;
      // The first two parts take 61 bytes here, which leaves 1987. The padding packet's own header
      // is 6 of those, so 1981 filler bytes follow. A larger picture would have to leave at least
      // 6 bytes free.
      size_t pad = 2048 - s.size();
      return s + std::string("\x00\x00\x01\xBE", 4) + be16(pad - 6) + std::string(pad - 6, '\xFF');
    };
    // MPEG timestamps count 90000 ticks a second, so these are 0.5 s and 1 s. They must agree with
    // the two times in the index file.
    Write(stem + ".sub", sector(45000) + sector(90000));
    std::string palette = "palette: 000000, ffffff, 808080";
    // A VobSub palette has 16 colours: three are given above and thirteen are added here.
    for (int i = 3; i < 16; ++i) palette += ", 000000";
    // filepos is hexadecimal: 800 is 2048, the start of the second sector. A change in sector size
    // would have to be repeated here.
    Write(stem + ".idx", "# VobSub index file, v7 (do not modify this line!)\nsize: 160x90\n" +
                             palette +
                             "\nid: en, index: 0\ntimestamp: 00:00:00:500, filepos: 000000000\n"
                             "timestamp: 00:00:01:000, filepos: 000000800\n");
  }

  // Joins the two halves under test: the command is built for the detected release, then run by
  // ffexec::Run, which supplies both paths.
  base::Status Transcode(const MediaInfo& info, const Logger& logger, const TranscodeSpec& spec,
                         const std::string& in, const std::string& out) const {
    return ffexec::Run(base::Context::Background(), ffmpeg_, in, out, nullptr,
                       BuildArgs(&info, logger, spec, version_));
  }

  std::string ffmpeg_, ffprobe_;
  FFmpegVersion version_;
  fs::path dir_;
};

TEST_F(RealRun, MatroskaKeepsSelectedTracksAndFonts) {
  // The subtitle and font files are tiny stand-alone inputs. The fonts need no valid contents,
  // because attachments are carried over as plain bytes.
  Write("a.srt", "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n");
  Write("b.srt", "1\n00:00:00,500 --> 00:00:01,500\nAgain\n\n");
  Write("one.ttf", "not really a font");
  Write("two.ttf", "not a font either");
  // Makes one picture, two mono audio tracks (English as default, and French), two English
  // subtitles and two attachments. The mimetype is given by hand because the Matroska writer
  // refuses an attachment without one.
  FFmpeg({"-f",
          "lavfi",
          "-i",
          "testsrc=size=160x90:rate=10:d=2",
          "-f",
          "lavfi",
          "-i",
          "sine=f=440:d=2",
          "-f",
          "lavfi",
          "-i",
          "sine=f=660:d=2",
          "-i",
          Path("a.srt"),
          "-i",
          Path("b.srt"),
          "-map",
          "0",
          "-map",
          "1",
          "-map",
          "2",
          "-map",
          "3",
          "-map",
          "4",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-c:a",
          "aac",
          "-c:s",
          "srt",
          "-metadata:s:a:0",
          "language=eng",
          "-metadata:s:a:1",
          "language=fre",
          "-disposition:a:0",
          "default",
          "-metadata:s:s:0",
          "language=eng",
          "-metadata:s:s:1",
          "language=eng",
          "-attach",
          Path("one.ttf"),
          "-attach",
          Path("two.ttf"),
          "-metadata:s:t",
          "mimetype=application/x-truetype-font",
          Path("src.mkv")});
  MediaInfo src = Probe(Path("src.mkv"));
  // Confirms that the source really has the fonts; otherwise the check on the output would say
  // nothing about mapping them.
  ASSERT_EQ(probe::CountStreams(&src, "attachment"), 2);

  // The limit of 72 is below the source's 90 lines, so the scale filter is used: 160x90 becomes
  // 128x72.
  TranscodeSpec spec{.container = "mkv",
                     .video_codec = "h264",
                     .crf = 30,
                     .preset = "ultrafast",
                     .max_height = 72,
                     .audio_languages = {"eng"},
                     .subtitle_languages = {"eng"}};
  ASSERT_TRUE(Transcode(src, {}, spec, Path("src.mkv"), Path("out.mkv")));
  MediaInfo out = Probe(Path("out.mkv"));
  // Compares the probed file with the prediction; the next check then pins the prediction to fixed
  // numbers, so the two cannot be wrong in the same way unnoticed.
  EXPECT_EQ(Counts(out), ExpectedTrackCounts(&src, spec));
  // The mono source gets no stereo companion.
  EXPECT_EQ(ExpectedTrackCounts(&src, spec), (TrackCounts{1, 1, 2}));
  EXPECT_EQ(probe::CountStreams(&out, "attachment"), 2);
  EXPECT_EQ(probe::FirstVideo(&out)->height, 72);
}

// Each kept track leaves with the flags, language and title it came with, whichever track is
// the default (or none is), and the stereo companion made beside a 5.1 first track has no flag
// of its own: ffmpeg left alone marks the first of several tracks default when none is, and
// the companion would take the flags of the track it downmixes.
TEST_F(RealRun, EveryTrackKeepsItsFlags) {
  Write("en.srt", "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n");
  Write("signs.srt", "1\n00:00:00,500 --> 00:00:01,500\nSign\n\n");
  // The dispositions are in ffmpeg's own notation, where "0" clears all flags and "+" joins
  // several.
  struct Case {
    std::string name;
    std::string ac3, aac, sub_en, sub_signs;  // the source's dispositions
  };
  const Case cases[] = {
      {"no track default", "0", "0", "0", "forced"},
      {"the 5.1 track default and forced", "default+forced", "0", "default", "forced"},
      {"the stereo track default", "0", "default", "0", "default+forced"},
  };
  // What a viewer chooses from: every track but the picture, with its flags and tags.
  auto shape = [](const MediaInfo& info) {
    std::vector<std::string> out;
    // Gives one line a stream, such as "audio ac3 6 eng Surround 5.1 default=0 forced=0". The
    // index is left out because an added companion shifts the streams after it. Comparing the
    // lists also checks the order.
    for (const Stream& s : info.streams) {
      out.push_back(s.kind + " " + s.codec + " " + std::to_string(s.channels) + " " + s.language +
                    " " + s.title + " default=" + std::to_string(s.is_default) +
                    " forced=" + std::to_string(s.forced));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first sine is written as six-channel AC-3, so the spec without no_downmix must add a
    // companion. The second is stereo AAC. The picture's flags are cleared, so that in the first
    // case no stream of the source is marked default.
    FFmpeg({"-f",
            "lavfi",
            "-i",
            "testsrc=size=160x90:rate=10:d=2",
            "-f",
            "lavfi",
            "-i",
            "sine=f=440:d=2:sample_rate=48000",
            "-f",
            "lavfi",
            "-i",
            "sine=f=660:d=2:sample_rate=48000",
            "-i",
            Path("en.srt"),
            "-i",
            Path("signs.srt"),
            "-map",
            "0",
            "-map",
            "1",
            "-map",
            "2",
            "-map",
            "3",
            "-map",
            "4",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-c:a:0",
            "ac3",
            "-ac:a:0",
            "6",
            "-c:a:1",
            "aac",
            "-ac:a:1",
            "2",
            "-c:s",
            "srt",
            "-metadata:s:a:0",
            "language=eng",
            "-metadata:s:a:0",
            "title=Surround 5.1",
            "-metadata:s:a:1",
            "language=fre",
            "-metadata:s:a:1",
            "title=Stereo",
            "-metadata:s:s:0",
            "language=eng",
            "-metadata:s:s:1",
            "language=eng",
            "-metadata:s:s:1",
            "title=Signs",
            "-disposition:v:0",
            "0",
            "-disposition:a:0",
            c.ac3,
            "-disposition:a:1",
            c.aac,
            "-disposition:s:0",
            c.sub_en,
            "-disposition:s:1",
            c.sub_signs,
            Path("src.mkv")});
    MediaInfo src = Probe(Path("src.mkv"));
    const std::vector<std::string> before = shape(src);
    // The picture, two audio tracks and two subtitles. The positions used further down depend on
    // this layout.
    ASSERT_EQ(before.size(), 5u);
    // The same source is run twice, with and without the companion, to show that adding it does
    // not change the flags of the tracks beside it.
    for (const TranscodeSpec& spec :
         {TranscodeSpec{
              .container = "mkv", .video_codec = "hevc", .crf = 35, .preset = "ultrafast"},
          TranscodeSpec{.container = "mkv",
          .video_codec = "hevc",
          .crf = 35,
          .preset = "ultrafast",
          .no_downmix = true}}) {
      SCOPED_TRACE(spec.no_downmix ? "without a companion" : "with a stereo companion");
      ASSERT_TRUE(Transcode(src, {}, spec, Path("src.mkv"), Path("out.mkv")));
      MediaInfo out = Probe(Path("out.mkv"));
      std::vector<std::string> after = shape(out);
      ASSERT_EQ(after.size(), spec.no_downmix ? 5u : 6u);
      // Starts from the source's own list, so anything not changed on purpose below must come out
      // the same.
      std::vector<std::string> want = before;
      // The picture is the one stream that is encoded again, so only its codec name may differ.
      want[0].replace(want[0].find("h264"), 4, "hevc");
      if (!spec.no_downmix) {
        // Position 3 follows the picture and the two copied audio tracks, and comes before the
        // subtitles, which BuildArgs maps after the audio. The language comes from the first kept
        // track, while both flags must be 0 even when that track has them set.
        want.insert(want.begin() + 3, "audio aac 2 eng Stereo AAC default=0 forced=0");
      }
      EXPECT_EQ(after, want);
    }
  }
}

TEST_F(RealRun, MP4DropsPictureSubtitles) {
  WriteVobSub("pic");
  Write("t.srt", "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n");
  // The same VobSub pair is read twice, once copied and once encoded as DVB, which gives two
  // picture codecs from one fixture. The third subtitle is text and is the one that should
  // survive.
  FFmpeg({"-f",           "lavfi",
          "-i",           "testsrc=size=160x90:rate=10:d=2",
          "-f",           "lavfi",
          "-i",           "sine=d=2",
          "-i",           Path("pic.idx"),
          "-i",           Path("pic.idx"),
          "-i",           Path("t.srt"),
          "-map",         "0",
          "-map",         "1",
          "-map",         "2",
          "-map",         "3",
          "-map",         "4",
          "-c:v",         "libx264",
          "-preset",      "ultrafast",
          "-c:a",         "aac",
          "-c:s:0",       "copy",
          "-c:s:1",       "dvbsub",
          "-c:s:2",       "srt",
          Path("src.mkv")});
  MediaInfo src = Probe(Path("src.mkv"));
  ASSERT_EQ(probe::CountStreams(&src, "subtitle"), 3);
  // Pins the codec names as ffprobe reports them. If they differed, the warnings checked below
  // would not prove what they seem to.
  ASSERT_EQ(src.streams[2].codec, "dvd_subtitle");
  ASSERT_EQ(src.streams[3].codec, "dvb_subtitle");

  std::vector<LogLine> lines;
  // video_codec is left empty, so this run also relies on the H.264 fallback of VideoEncoder.
  TranscodeSpec spec{.container = "mp4", .crf = 30, .preset = "ultrafast"};
  ASSERT_TRUE(Transcode(src, Capture(lines), spec, Path("src.mkv"), Path("out.mp4")));
  // One warning for each dropped track, in source order. The ASSERT protects the two indexed reads
  // that follow.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, "dropping image-based subtitle for mp4 output");
  EXPECT_EQ(lines[0].codec, "dvd_subtitle");
  EXPECT_EQ(lines[1].codec, "dvb_subtitle");
  MediaInfo out = Probe(Path("out.mp4"));
  EXPECT_EQ(Counts(out), ExpectedTrackCounts(&src, spec));
  // Fixed numbers beside the predicted ones: the mono sound gets no companion, and one subtitle of
  // three is left.
  EXPECT_EQ(Counts(out), (TrackCounts{1, 1, 1}));
  // Subtitles are mapped last, so the final stream is the text track, now converted to mov_text.
  // An output without video compares an empty string and fails.
  EXPECT_EQ(probe::FirstVideo(&out) ? out.streams.back().codec : "", "mov_text");
}

TEST_F(RealRun, DetectedVersionPicksAWorkingDropOption) {
  // Whatever release is installed, the command built for it must be accepted.
  FFmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset",
          "ultrafast", Path("src.mkv")});
  MediaInfo src = Probe(Path("src.mkv"));
  // The container is left empty, which takes the same path as any output that is not MP4, without
  // attachments.
  TranscodeSpec spec{.video_codec = "h264", .crf = 35, .preset = "ultrafast"};
  // ffmpeg refuses to start when it meets an option it does not know, so a wrong choice in
  // DropChangedArgs comes back as an error here.
  auto st = Transcode(src, {}, spec, Path("src.mkv"), Path("out.mkv"));
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace salverin::media::encode
