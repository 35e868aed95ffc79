/*
 * Checks how probe results become the stored description, from stream filtering and container
 * naming to the JSON text and back. Probe models are built by hand and passed to FromProbe, while
 * ParseFFprobe gets raw JSON text; both must end in the same short container names. The remaining
 * cases build descriptions, streams and labels directly and ask their accessors, codec sets and
 * JSON functions. The JSON cases compare whole dumps of ordered_json, so a change in key order or
 * in which members are left out fails them too.
 */
#include "kavrin/data/media/info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/probe/probe.h"

namespace kavrin::media {
namespace {

namespace probe = salverin::media::probe;

// Other members keep their defaults, so a case sets only what it is about.
probe::Stream ModelStream(int index, const char* type, const char* codec) {
  probe::Stream s;
  s.index = index;
  s.kind = type;
  s.codec = codec;
  return s;
}

TEST(FromProbe, KeepsPictureSoundAndSubtitlesOnly) {
  probe::MediaInfo m;
  m.container = "matroska";
  m.duration_s = 12.5;
  m.start_s = 1.4;
  m.size_bytes = 4096;
  m.bit_rate = 800;
  // A cover is a video stream to the probe and stands first here, so it would become the picture
  // if only the kind were looked at.
  probe::Stream cover = ModelStream(0, "video", "mjpeg");
  cover.attached_pic = true;
  probe::Stream video = ModelStream(1, "video", "hevc");
  // The padding must be trimmed, or the FourCC comparison below would not match.
  video.codec_tag = " hvc1 ";
  video.color_primaries = "bt2020";
  video.color_transfer = "smpte2084";
  video.hdr10 = probe::HDR10Static{.max_cll = 1000};
  video.dolby_vision = true;
  video.dv_profile = 8;
  video.bit_depth = 10;
  probe::Stream audio = ModelStream(2, "audio", "eac3");
  // This is ffprobe's way of printing a tag of four zero bytes. It carries no codec name, so the
  // description holds an empty tag instead.
  audio.codec_tag = "[0][0][0][0]";
  audio.is_default = true;
  audio.sdh = true;
  audio.disposition.commentary = true;
  audio.disposition.original = true;
  audio.language = "eng";
  m.streams = {cover,
               video,
               audio,
               ModelStream(3, "data", "bin_data"),
               ModelStream(4, "subtitle", "subrip"),
               ModelStream(5, "attachment", "ttf")};

  Info info = FromProbe(&m);
  EXPECT_EQ(info.container, "mkv");
  EXPECT_EQ(info.duration_s, 12.5);
  EXPECT_EQ(info.size_bytes, 4096);
  EXPECT_EQ(info.bit_rate, 800);
  // Six streams go in and three remain: the cover, the data stream and the attachment are dropped.
  // This is an ASSERT because the lines below index the list.
  ASSERT_EQ(info.streams.size(), 3u);
  EXPECT_EQ(info.streams[0].index, 1);
  EXPECT_EQ(info.streams[0].codec_tag, "hvc1");
  EXPECT_EQ(info.streams[0].FourCC(), "hvc1");
  EXPECT_TRUE(info.streams[0].dolby_vision);
  EXPECT_EQ(info.streams[0].dv_profile, 8);
  EXPECT_FALSE(info.streams[0].hdr10_plus);
  EXPECT_TRUE(info.streams[0].IsHDR());
  // Kept for the tone mapping of its HDR10 light levels.
  EXPECT_EQ(info.streams[0].HDR10Peak(), 10);
  EXPECT_EQ(info.streams[1].codec_tag, "");
  EXPECT_TRUE(info.streams[1].sdh);
  EXPECT_TRUE(info.streams[1].disposition.commentary);
  EXPECT_TRUE(info.streams[1].disposition.original);
  EXPECT_EQ(info.streams[2].index, 4);  // gaps where streams were dropped
  // The farm's colour and start members are not part of the stored form, so the description
  // reads back from it as it was made.
  EXPECT_EQ(nlohmann::json(info).get<Info>(), info);

  // A null model is valid input and gives the default description, with no streams.
  EXPECT_EQ(FromProbe(nullptr), Info{});
}

// Once the cover is dropped no video stream is left, so Video() is null and the file counts as
// sound only. The audio stream is not flagged as default, yet it is still the primary one.
TEST(FromProbe, CoverOnlyFileHasNoPicture) {
  probe::MediaInfo m;
  m.container = "mov";
  probe::Stream cover = ModelStream(0, "video", "png");
  cover.attached_pic = true;
  m.streams = {cover, ModelStream(1, "audio", "alac")};
  Info info = FromProbe(&m);
  EXPECT_EQ(info.container, "mp4");
  EXPECT_EQ(info.Video(), nullptr);
  ASSERT_EQ(info.AudioStreams().size(), 1u);
  EXPECT_EQ(info.PrimaryAudio()->codec, "alac");
}

// Only the part before the first comma counts, so "matroska,webm" and "matroska" both give "mkv",
// and "wav,x" gives "wav". A name without a mapping passes through. With nothing before the comma,
// as in ",odd", the text comes back whole.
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

// The extension is compared without regard to case and refines only within its family: mkv to
// webm, and mp4 to mov. A ts file named .webm stays ts. Only the last path element is looked at,
// so the dots in the directories "Film.v2" and "Film.webm" change nothing.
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

// On an empty description the single-stream accessors return null and the list accessors return
// empty lists, so callers must test the pointer before using it.
TEST(Info, Accessors) {
  Info info;
  EXPECT_EQ(info.Video(), nullptr);
  EXPECT_EQ(info.PrimaryAudio(), nullptr);
  EXPECT_TRUE(info.AudioStreams().empty());
  EXPECT_TRUE(info.Subtitles().empty());

  info.streams = {{.index = 0, .kind = "subtitle", .codec = "ass"},
                  {.index = 1, .kind = "audio", .codec = "aac"},
                  {.index = 2, .kind = "audio", .codec = "ac3", .is_default = true},
                  {.index = 3, .kind = "video", .codec = "h264"}};
  // The picture is found by kind, not by position: it is the last of the four streams.
  EXPECT_EQ(info.Video()->index, 3);
  // The default flag beats order, so index 2 wins over the earlier index 1. With the flag cleared
  // below, the first audio stream is taken.
  EXPECT_EQ(info.PrimaryAudio()->index, 2);
  info.streams[2].is_default = false;
  EXPECT_EQ(info.PrimaryAudio()->index, 1);
  EXPECT_EQ(info.AudioStreams().size(), 2u);
  ASSERT_EQ(info.Subtitles().size(), 1u);
  EXPECT_EQ(info.Subtitles()[0].codec, "ass");
}

TEST(Stream, HDRAndSubtitleSets) {
  Stream s;
  // These are the names of the PQ and HLG transfer curves; either one alone marks the stream as
  // HDR.
  for (const char* t : {"smpte2084", "arib-std-b67"}) {
    s.color_transfer = t;
    EXPECT_TRUE(s.IsHDR());
    EXPECT_TRUE(s.NeedsToneMap());
  }
  s.color_transfer = "bt709";
  EXPECT_FALSE(s.IsHDR());
  EXPECT_FALSE(s.NeedsToneMap());
  // The transfer is still bt709 here, so Dolby Vision by itself is enough to require tone mapping.
  s.dolby_vision = true;
  EXPECT_TRUE(s.NeedsToneMap());

  // The two sets must not overlap, so a codec in one is also checked against the other.
  for (const char* c : {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"}) {
    EXPECT_TRUE(TextSubtitle(c));
    EXPECT_FALSE(ImageSubtitle(c));
  }
  for (const char* c : {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle"}) {
    EXPECT_TRUE(ImageSubtitle(c));
    EXPECT_FALSE(TextSubtitle(c));
  }
  // The match is case-sensitive: callers have to pass the codec name in lower case.
  EXPECT_FALSE(TextSubtitle("SubRip"));
}

TEST(AudioPurpose, ValidAndLabels) {
  EXPECT_EQ(kAudioPurposes, (std::array<std::string_view, 5>{"main", "description", "commentary",
                                                             "effects", "score"}));
  // AudioPurpose takes a std::string or a C string, so the view is copied into a string first.
  for (std::string_view p : kAudioPurposes) EXPECT_TRUE(AudioPurpose(std::string(p)).Valid());
  // Validity is exact: a different case or an empty string is not a purpose.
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
  info.container = "mp4";
  // The format and the labels are filled in to show that neither reaches the JSON.
  info.format = "mov";
  info.duration_s = 1.5;
  info.size_bytes = 10;
  info.labels = {{.stream_index = 1}};
  info.streams = {
      {.index = 0,
       .kind = "video",
       .codec = "h264",
       .codec_tag = "avc1",
       .level = 41,
       .width = 1920,
       .height = 1080,
       .frame_rate = 24,
       .bit_depth = 8},
      {.index = 1,
       .kind = "audio",
       .codec = "aac",
       .channels = 2,
       .language = "eng",
       .is_default = true,
       .sdh = true,
       .disposition = {.commentary = true, .karaoke = true}},
  };
  nlohmann::ordered_json j = info;
  // A zero bit_rate is written at the top level, while streams leave out members that are empty,
  // zero or false. The exception seen here is "default", which the video stream writes as false.
  // The commentary and karaoke flags appear under "disposition"; the video stream has no flags set
  // and so no such key.
  EXPECT_EQ(j.dump(),
            R"({"container":"mp4","duration_s":1.5,"size_bytes":10,"bit_rate":0,"streams":[)"
            R"({"index":0,"kind":"video","codec":"h264","codec_tag":"avc1","level":41,)"
            R"("width":1920,"height":1080,"frame_rate":24.0,"bit_depth":8,"default":false},)"
            R"({"index":1,"kind":"audio","codec":"aac","channels":2,"language":"eng",)"
            R"("default":true,"sdh":true,"disposition":{"commentary":true,"karaoke":true}}]})");
  Info back = j.get<Info>();
  // The two members that are not stored are cleared first, otherwise the comparison would fail on
  // them.
  info.format.clear();
  info.labels.clear();
  EXPECT_EQ(back, info);

  // An empty stream list is written as null, not as [], and reading has to turn that null back
  // into an empty list.
  nlohmann::ordered_json empty = Info{};
  EXPECT_EQ(empty.dump(),
            R"({"container":"","duration_s":0.0,"size_bytes":0,"bit_rate":0,"streams":null})");
  EXPECT_TRUE(empty.get<Info>().streams.empty());

  // Keys missing from a stream read as defaults, "default" and "disposition" included.
  Info one = nlohmann::json::parse(R"({"streams":[{"index":3,"kind":"audio","codec":"dts"}]})")
                 .get<Info>();
  const Stream& bare = one.streams.at(0);
  EXPECT_FALSE(bare.is_default);
  EXPECT_EQ(bare.disposition, Disposition{});
}

TEST(JSON, AudioLabelAndDetection) {
  // Empty strings and a false "original" are left out of a label; the index, purpose and source
  // remain.
  AudioLabel l{.stream_index = 2, .purpose = "main", .source = "default"};
  EXPECT_EQ(nlohmann::ordered_json(l).dump(),
            R"({"stream_index":2,"purpose":"main","source":"default"})");
  l = {.stream_index = 1,
       .language = "eng",
       .purpose = "commentary",
       .original = true,
       .detail = "with the director",
       .name = "Mine",
       .source = "manual"};
  nlohmann::ordered_json j = l;
  EXPECT_EQ(j.dump(),
            R"({"stream_index":1,"language":"eng","purpose":"commentary","original":true,)"
            R"("detail":"with the director","name":"Mine","source":"manual"})");
  EXPECT_EQ(j.get<AudioLabel>(), l);

  // The target starts from the struct's defaults, so the two missing switches stay true.
  AudioDetection d = nlohmann::json::parse(R"({"guess_commentary":true})").get<AudioDetection>();
  EXPECT_EQ(d, (AudioDetection{.titles = true, .guess_commentary = true, .keep_titles = true}));
  // Switches are written even when false, unlike the optional members of a label.
  EXPECT_EQ(nlohmann::ordered_json(AudioDetection{}).dump(),
            R"({"titles":true,"guess_commentary":false,"keep_titles":true})");
}

TEST(ParseFFprobe, DecodesAndWrapsErrors) {
  // ffprobe gives the duration and size as strings and the frame rate as a fraction: 30000/1001 is
  // about 29.97, hence the tolerance below.
  auto info = ParseFFprobe(
      R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","codec_tag_string":"avc1",)"
      R"("width":640,"height":360,"avg_frame_rate":"30000/1001","disposition":{"default":1}}],)"
      R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"2.002","size":"1234"}})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->container, "mp4");
  EXPECT_EQ(info->size_bytes, 1234);
  ASSERT_NE(info->Video(), nullptr);
  EXPECT_NEAR(info->Video()->frame_rate, 29.97, 0.01);

  auto bad = ParseFFprobe("{");
  ASSERT_FALSE(bad);
  // The message has two prefixes, the outer step and then the parse step. Only these are fixed;
  // the JSON library's own words after them may vary.
  EXPECT_TRUE(bad.error().Message().starts_with("decode ffprobe output: parse ffprobe: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace kavrin::media
