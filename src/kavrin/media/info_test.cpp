/*
 * Checks how probe results turn into an Info and how that Info answers questions and travels as
 * JSON. Probe data enters either as a hand-built probe::MediaInfo passed to FromProbe or as raw
 * ffprobe text passed to ParseFFprobe. The remaining tests fill Info and Stream directly, so the
 * accessors, name tables and JSON functions are checked without the conversion. The tests share no
 * state, and each builds its own input.
 */
#include "kavrin/media/info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/media/probe/probe.h"

namespace kavrin::media {
namespace {

namespace probe = salverin::media::probe;

// Sets just the three values that identify a stream. The rest stays at the probe defaults, so a
// test spells out only the fields it is about.
probe::Stream ModelStream(int index, const char* type, const char* codec) {
  probe::Stream s;
  s.Index = index;
  s.CodecType = type;
  s.CodecName = codec;
  return s;
}

// Six streams go in and three come out. The cover is dropped although its type is video, because
// it is an attached picture; the data stream and the attachment go because of their type.
TEST(FromProbe, KeepsPictureSoundAndSubtitlesOnly) {
  probe::MediaInfo m;
  m.Container = "matroska";
  m.DurationS = 12.5;
  m.StartS = 1.4;
  m.SizeBytes = 4096;
  m.BitRate = 800;
  probe::Stream cover = ModelStream(0, "video", "mjpeg");
  cover.AttachedPic = true;
  probe::Stream video = ModelStream(1, "video", "hevc");
  // The padding is deliberate: the converted tag must come out trimmed, as FourCC is compared with
  // the bare four letters below.
  video.CodecTag = " hvc1 ";
  video.ColorPrimaries = "bt2020";
  video.ColorTransfer = "smpte2084";
  video.HDR10 = probe::HDR10Static{.MaxCLL = 1000};
  video.DolbyVision = true;
  video.DVProfile = 8;
  video.BitDepth = 10;
  probe::Stream audio = ModelStream(2, "audio", "eac3");
  // This is how ffprobe prints a tag of four zero bytes. It carries no information, so the
  // conversion must yield an empty tag instead of this text.
  audio.CodecTag = "[0][0][0][0]";
  audio.Default = true;
  audio.SDH = true;
  audio.Commentary = true;
  audio.Original = true;
  audio.Language = "eng";
  m.Streams = {cover,
               video,
               audio,
               ModelStream(3, "data", "bin_data"),
               ModelStream(4, "subtitle", "subrip"),
               ModelStream(5, "attachment", "ttf")};

  Info info = FromProbe(&m);
  EXPECT_EQ(info.Container, "mkv");
  EXPECT_EQ(info.DurationS, 12.5);
  EXPECT_EQ(info.SizeBytes, 4096);
  EXPECT_EQ(info.BitRate, 800);
  // A fatal assertion, because the lines below index up to Streams[2] and would read past the end
  // of a shorter vector.
  ASSERT_EQ(info.Streams.size(), 3u);
  // Index keeps the number from the probe and is not the position in the vector: position 0 holds
  // stream 1 because the cover was stream 0.
  EXPECT_EQ(info.Streams[0].Index, 1);
  EXPECT_EQ(info.Streams[0].CodecTag, "hvc1");
  EXPECT_EQ(info.Streams[0].FourCC(), "hvc1");
  EXPECT_TRUE(info.Streams[0].DolbyVision);
  EXPECT_EQ(info.Streams[0].DVProfile, 8);
  EXPECT_FALSE(info.Streams[0].HDR10Plus);
  EXPECT_TRUE(info.Streams[0].IsHDR());
  EXPECT_EQ(info.Streams[1].CodecTag, "");
  EXPECT_TRUE(info.Streams[1].SDH);
  EXPECT_TRUE(info.Streams[1].Disposition.Commentary);
  EXPECT_TRUE(info.Streams[1].Disposition.Original);
  EXPECT_EQ(info.Streams[2].Index, 4);  // gaps where streams were dropped

  // A null probe result is valid input and gives a default Info.
  EXPECT_EQ(FromProbe(nullptr), Info{});
}

TEST(FromProbe, CoverOnlyFileHasNoPicture) {
  probe::MediaInfo m;
  m.Container = "mov";
  probe::Stream cover = ModelStream(0, "video", "png");
  cover.AttachedPic = true;
  m.Streams = {cover, ModelStream(1, "audio", "alac")};
  Info info = FromProbe(&m);
  EXPECT_EQ(info.Container, "mp4");
  // An attached picture does not count as video even when it is the sole video stream, so callers
  // of Video must be ready for null.
  EXPECT_EQ(info.Video(), nullptr);
  ASSERT_EQ(info.AudioStreams().size(), 1u);
  EXPECT_EQ(info.PrimaryAudio()->Codec, "alac");
}

// Known demuxer names map to short ones, whether alone or in a comma list. Other names are cut at
// the first comma, so "wav,x" gives "wav", but ",odd" stays whole because nothing stands before
// its comma.
TEST(Container, Names) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"matroska", "mkv"}, {"matroska,webm", "mkv"},
      {"mov", "mp4"},      {"mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
      {"avi", "avi"},      {"mpegts", "ts"},
      {"flv", "flv"},      {"wav,x", "wav"},
      {",odd", ",odd"},    {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainerName(c.in), c.want) << c.in;
}

// The extension can only narrow a container it fits: mkv to webm, and mp4 to mov. Its case is
// ignored, and ts stays ts even for a .webm path. Only the last path component counts, so the dots
// in "/m/Film.v2/video" and "/m/Film.webm/video" are not extensions.
TEST(FileFormat, RefinedByExtension) {
  struct Case {
    const char* container;
    const char* path;
    const char* want;
  } cases[] = {
      {"mkv", "/m/Film.WEBM", "webm"},      {"mkv", "/m/Film.mkv", "mkv"},
      {"mp4", "/m/Film.mp4", "mp4"},        {"mp4", "/m/Film.MOV", "mov"},
      {"mp4", "/m/clip.qt", "mov"},         {"mp4", "/m/Film.v2/video", "mp4"},
      {"mkv", "/m/Film.webm/video", "mkv"}, {"ts", "/m/Film.webm", "ts"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileFormat(c.container, c.path), c.want) << c.path;
}

TEST(Info, Accessors) {
  Info info;
  EXPECT_EQ(info.Video(), nullptr);
  EXPECT_EQ(info.PrimaryAudio(), nullptr);
  EXPECT_TRUE(info.AudioStreams().empty());
  EXPECT_TRUE(info.Subtitles().empty());

  // The video comes last and the default audio track second, so returning the first stream or the
  // first audio track would fail the checks below.
  info.Streams = {{.Index = 0, .Kind = "subtitle", .Codec = "ass"},
                  {.Index = 1, .Kind = "audio", .Codec = "aac"},
                  {.Index = 2, .Kind = "audio", .Codec = "ac3", .Default = true},
                  {.Index = 3, .Kind = "video", .Codec = "h264"}};
  EXPECT_EQ(info.Video()->Index, 3);
  EXPECT_EQ(info.PrimaryAudio()->Index, 2);
  info.Streams[2].Default = false;
  // Without a default flag the choice falls back to the first audio stream, which is stream 1.
  EXPECT_EQ(info.PrimaryAudio()->Index, 1);
  EXPECT_EQ(info.AudioStreams().size(), 2u);
  ASSERT_EQ(info.Subtitles().size(), 1u);
  EXPECT_EQ(info.Subtitles()[0].Codec, "ass");
}

TEST(Stream, HDRAndSubtitleSets) {
  Stream s;
  // These are the transfer names for PQ and HLG, and either one alone makes a stream HDR.
  for (const char* t : {"smpte2084", "arib-std-b67"}) {
    s.ColorTransfer = t;
    EXPECT_TRUE(s.IsHDR());
    EXPECT_TRUE(s.NeedsToneMap());
  }
  s.ColorTransfer = "bt709";
  EXPECT_FALSE(s.IsHDR());
  EXPECT_FALSE(s.NeedsToneMap());
  s.DolbyVision = true;
  // The transfer is still bt709 here, so Dolby Vision alone is enough to require tone mapping.
  EXPECT_TRUE(s.NeedsToneMap());

  for (const char* c : {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"}) {
    EXPECT_TRUE(TextSubtitle(c));
    EXPECT_FALSE(ImageSubtitle(c));
  }
  for (const char* c : {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle"}) {
    EXPECT_TRUE(ImageSubtitle(c));
    EXPECT_FALSE(TextSubtitle(c));
  }
  // Codec names are matched by exact case, so callers must pass them in ffprobe's lower case.
  EXPECT_FALSE(TextSubtitle("SubRip"));
}

// Validity is an exact, case-sensitive match against the list, so "Main" and the empty string
// fail. "main" is valid yet has an empty label, since an ordinary track needs no purpose in its
// name.
TEST(AudioPurpose, ValidAndLabels) {
  EXPECT_EQ(kAudioPurposes, (std::array<std::string_view, 5>{"main", "description", "commentary",
                                                             "effects", "score"}));
  for (std::string_view p : kAudioPurposes) EXPECT_TRUE(AudioPurpose(std::string(p)).Valid());
  EXPECT_FALSE(AudioPurpose("Main").Valid());
  EXPECT_FALSE(AudioPurpose("").Valid());
  EXPECT_EQ(AudioPurpose("main").Label(), "");
  EXPECT_EQ(AudioPurpose("description").Label(), "Audio Description");
  EXPECT_EQ(AudioPurpose("commentary").Label(), "Commentary");
  EXPECT_EQ(AudioPurpose("effects").Label(), "Music & Effects");
  EXPECT_EQ(AudioPurpose("score").Label(), "Isolated Score");
}

TEST(JSON, DescriptionKeysAndOmissions) {
  Info info;
  info.Container = "mp4";
  // Format and Labels are filled in here but must not show up in the JSON. They are therefore
  // cleared further down, before the original is compared with what was read back.
  info.Format = "mov";
  info.DurationS = 1.5;
  info.SizeBytes = 10;
  info.Labels = {{.StreamIndex = 1}};
  info.Streams = {
      {.Index = 0,
       .Kind = "video",
       .Codec = "h264",
       .CodecTag = "avc1",
       .Level = 41,
       .Width = 1920,
       .Height = 1080,
       .FrameRate = 24,
       .BitDepth = 8},
      {.Index = 1,
       .Kind = "audio",
       .Codec = "aac",
       .Channels = 2,
       .Language = "eng",
       .Default = true,
       .SDH = true,
       .Disposition = {.Commentary = true, .Karaoke = true}},
  };
  // ordered_json keeps keys in the order they were written, while plain json sorts them. Comparing
  // the dumped text therefore pins the key order as well as the values.
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(),
            R"({"container":"mp4","duration_s":1.5,"size_bytes":10,"bit_rate":0,"streams":[)"
            R"({"index":0,"kind":"video","codec":"h264","codec_tag":"avc1","level":41,)"
            R"("width":1920,"height":1080,"frame_rate":24.0,"bit_depth":8,"default":false},)"
            R"({"index":1,"kind":"audio","codec":"aac","channels":2,"language":"eng",)"
            R"("default":true,"sdh":true,"disposition":{"commentary":true,"karaoke":true}}]})");
  Info back = j.get<Info>();
  info.Format.clear();
  info.Labels.clear();
  EXPECT_EQ(back, info);

  // The numeric and container keys of an Info are written even when zero or empty. An empty stream
  // list is written as null, not as [], so reading must accept null and give an empty vector.
  nlohmann::ordered_json empty = Info{};
  EXPECT_EQ(empty.dump(),
            R"({"container":"","duration_s":0.0,"size_bytes":0,"bit_rate":0,"streams":null})");
  EXPECT_TRUE(empty.get<Info>().Streams.empty());

  // Keys missing from the input leave their fields at the defaults.
  Stream bare = nlohmann::json::parse(R"({"index":3,"kind":"audio","codec":"dts"})").get<Stream>();
  EXPECT_FALSE(bare.Default);
  EXPECT_EQ(bare.Disposition, Disposition{});
}

TEST(JSON, AudioLabelAndDetection) {
  // The false Original flag and the empty strings are left out of the output, while the index,
  // purpose and source appear.
  AudioLabel l{.StreamIndex = 2, .Purpose = "main", .Source = "default"};
  EXPECT_EQ(nlohmann::ordered_json(l).dump(),
            R"({"stream_index":2,"purpose":"main","source":"default"})");
  l = {.StreamIndex = 1,
       .Language = "eng",
       .Purpose = "commentary",
       .Original = true,
       .Detail = "with the director",
       .Name = "Mine",
       .Source = "manual"};
  nlohmann::ordered_json j = l;
  EXPECT_EQ(j.dump(),
            R"({"stream_index":1,"language":"eng","purpose":"commentary","original":true,)"
            R"("detail":"with the director","name":"Mine","source":"manual"})");
  EXPECT_EQ(j.get<AudioLabel>(), l);

  // Titles and KeepTitles default to true, so a missing key must not be read as false. That is
  // also why the settings are written out in full, false values included.
  AudioDetection d = nlohmann::json::parse(R"({"guess_commentary":true})").get<AudioDetection>();
  EXPECT_EQ(d, (AudioDetection{.Titles = true, .GuessCommentary = true, .KeepTitles = true}));
  EXPECT_EQ(nlohmann::ordered_json(AudioDetection{}).dump(),
            R"({"titles":true,"guess_commentary":false,"keep_titles":true})");
}

// ffprobe gives the size as a string and the frame rate as a fraction: "1234" becomes 1234, and
// 30000/1001 becomes about 29.97.
TEST(ParseFFprobe, DecodesAndWrapsErrors) {
  auto info = ParseFFprobe(
      R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","codec_tag_string":"avc1",)"
      R"("width":640,"height":360,"avg_frame_rate":"30000/1001","disposition":{"default":1}}],)"
      R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"2.002","size":"1234"}})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Container, "mp4");
  EXPECT_EQ(info->SizeBytes, 1234);
  ASSERT_NE(info->Video(), nullptr);
  EXPECT_NEAR(info->Video()->FrameRate, 29.97, 0.01);

  auto bad = ParseFFprobe("{");
  ASSERT_FALSE(bad);
  // The message carries two prefixes, one from each layer the error passes through. Just the start
  // is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("decode ffprobe output: parse ffprobe: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace kavrin::media
