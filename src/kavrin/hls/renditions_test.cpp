/*
 * Tests the planning of HLS audio groups, video variants and subtitle tracks from stream
 * descriptions. Small builders make a file description in memory, Plan or AudioTracks turns it
 * into tracks, and CheckRows compares those with a table of expected rows. One test instead
 * encodes a short file with ffmpeg and probes it, so that the same rules also meet real stream
 * data. The subtitle tests at the end cover display names, OCR marks, numbering of repeated names
 * and the strict form of spatial ids. Many expectations depend on stream order, because track ids
 * carry the stream index and checks address tracks by position.
 */
#include "kavrin/hls/renditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/hls/manifest.h"
#include "kavrin/hls/test_media.h"

namespace kavrin::hls {
namespace {

// The index reappears in track ids, so index 1 gives ids such as a1-copy. A bitrate of 0 stands
// for a stream that states no rate. Default stays unset here, and tests that need it set it
// themselves.
media::Stream Audio(int index, std::string codec, int channels, int64_t bitrate) {
  media::Stream s;
  s.Index = index;
  s.Kind = "audio";
  s.Codec = std::move(codec);
  s.Channels = channels;
  s.BitRate = bitrate;
  s.Language = "eng";
  return s;
}

// One video stream and three audio streams that take different paths: TrueHD with no stated rate,
// which has to be encoded, AC-3, which is copied except in the compat group, and stereo AAC, which
// is copied in each group. The row tables below rely on this order and on indexes 1 to 3.
media::Info ThreeAudio() {
  media::Info info;
  info.Container = "mkv";
  info.DurationS = 100;
  info.BitRate = 30'000'000;
  media::Stream v;
  v.Index = 0;
  v.Kind = "video";
  v.Codec = "h264";
  v.Profile = "High";
  v.Width = 1920;
  v.Height = 1080;
  v.FrameRate = 24;
  info.Streams.push_back(v);
  media::Stream truehd = Audio(1, "truehd", 8, 0);
  truehd.Profile = "Dolby TrueHD + Dolby Atmos";
  truehd.Default = true;
  info.Streams.push_back(truehd);
  info.Streams.push_back(Audio(2, "ac3", 6, 640000));
  media::Stream commentary = Audio(3, "aac", 2, 128000);
  commentary.Profile = "LC";
  commentary.Title = "Commentary";
  commentary.Disposition.Commentary = true;
  info.Streams.push_back(commentary);
  return info;
}

// The four rates show up in the expected ids: 640 for surround in the full group, 448 for surround
// in the lite group, 192 for stereo in the full and compat groups, and 128 for stereo in the lite
// group.
Options Rates() {
  Options o;
  o.Renditions = DefaultRenditions();
  o.MaxEncodeHeight = 1080;
  o.VideoCodec = "h264";
  o.Audio = AudioBitrates{640, 448, 192, 128, "eac3"};
  return o;
}

// One expected audio track. An empty reason means that the track carries none, and kbps is in
// thousands of bits, while the track's Bandwidth is in bits per second.
struct Row {
  std::string group;
  std::string id;
  std::string codec;  // encode codec, "" for a copy
  std::string reason;
  std::string codecs;
  int64_t channels;
  int64_t kbps;
};

void CheckRows(const std::vector<AudioTrack>& got, const std::vector<Row>& want) {
  // A size mismatch ends the helper here, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const AudioTrack& t = got[i];
    const Row& r = want[i];
    SCOPED_TRACE(r.group + " " + r.id);
    EXPECT_EQ(t.Group, r.group);
    EXPECT_EQ(t.ID, r.id);
    EXPECT_EQ(t.Encode.Copy, r.codec.empty());
    // A copy has no encode codec to compare, so the codec is checked only for encoded rows.
    if (!r.codec.empty()) {
      EXPECT_EQ(t.Encode.Codec, r.codec);
    }
    EXPECT_EQ(t.Encode.Reason ? t.Encode.Reason->Code : "", r.reason);
    EXPECT_EQ(t.Codecs, r.codecs);
    EXPECT_EQ(t.Channels, r.channels);
    EXPECT_EQ(t.Bandwidth, r.kbps * 1000);
  }
}

TEST(RenditionsTest, ThreeStreamFile) {
  Manifest m = Plan({}, ThreeAudio(), Rates());
  // Rows come group by group, and in stream order within a group. TrueHD becomes E-AC-3 at 640 or
  // 448, stereo AAC for compat, and FLAC in the lossless group, where 8 channels at 900 kbps each
  // give 7200. The AC-3 copy keeps its 640 even in the lite group, which matters for the variant
  // bandwidths below.
  CheckRows(m.Audio, {
                         {"audio-full", "a1-eac3-640", "eac3", "codec", "ec-3", 6, 640},
                         {"audio-full", "a2-copy", "", "", "ac-3", 6, 640},
                         {"audio-full", "a3-copy", "", "", "mp4a.40.2", 2, 128},
                         {"audio-lite", "a1-eac3-448", "eac3", "codec", "ec-3", 6, 448},
                         {"audio-lite", "a2-copy", "", "", "ac-3", 6, 640},
                         {"audio-lite", "a3-copy", "", "", "mp4a.40.2", 2, 128},
                         {"audio-compat", "a1-compat-aac-192", "aac", "codec", "mp4a.40.2", 2, 192},
                         {"audio-compat", "a2-compat-aac-192", "aac", "codec", "mp4a.40.2", 2, 192},
                         {"audio-compat", "a3-compat-copy", "", "", "mp4a.40.2", 2, 128},
                         {"audio-lossless", "a1-lossless", "flac", "lossless", "fLaC", 8, 7200},
                         {"audio-lossless", "a2-copy", "", "", "ac-3", 6, 640},
                         {"audio-lossless", "a3-copy", "", "", "mp4a.40.2", 2, 128},
                     });
  // Only the TrueHD stream is flagged as default in the source, and it leads each group, so the
  // first track must be the sole default everywhere.
  for (std::string_view g : {"audio-full", "audio-lite", "audio-compat", "audio-lossless"}) {
    auto tracks = m.Group(g);
    ASSERT_FALSE(tracks.empty());
    EXPECT_TRUE(tracks[0].Default) << g;
    for (size_t i = 1; i < tracks.size(); ++i) EXPECT_FALSE(tracks[i].Default) << g;
  }
  // Positions refer to the row table above: 6 is the TrueHD downmix for compat and 8 is the compat
  // copy of the AAC stream. The downmix names its target after an arrow, while a copy has no
  // arrow.
  EXPECT_EQ(m.Audio[6].Name, "English \u00b7 Dolby TrueHD with Atmos 7.1 \u2192 AAC Stereo");
  EXPECT_EQ(m.Audio[8].Name.find("\u2192"), std::string::npos);
  EXPECT_EQ(m.Audio[0].Encode.Reason->To, "Dolby Digital Plus");
  EXPECT_EQ(m.Audio[9].Encode.Reason->To, "FLAC");
  // The lossless and the full version of one stream share a name, so a player shows the same label
  // whichever group is active.
  EXPECT_EQ(m.Audio[9].Name, m.Audio[0].Name);

  // Variants: original on the full group, rungs on the lite group, then the compat twins of
  // each, then the lossless twin of original.
  std::vector<std::pair<std::string, std::string>> want = {
      {"original", "audio-full"}, {"720p", "audio-lite"},       {"480p", "audio-lite"},
      {"360p", "audio-lite"},     {"original", "audio-compat"}, {"720p", "audio-compat"},
      {"480p", "audio-compat"},   {"360p", "audio-compat"},     {"original", "audio-lossless"},
  };
  ASSERT_EQ(m.Variants.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.Variants[i].ID, want[i].first);
    EXPECT_EQ(m.Variants[i].AudioGroup, want[i].second);
  }
  // Variant bandwidth is the video rate plus the highest audio rate in its group. Full and lite
  // both peak at 640 kbps because of the AC-3 copy, and compat peaks at 192, so each compat twin
  // is 640 - 192 = 448 kbps lower. Its position is four after the variant it mirrors.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.Variants[i + 4].Bandwidth, m.Variants[i].Bandwidth - 448'000) << i;
    // The text from the first comma on is the audio part, so this proves that compat lists AAC
    // alone, once, although three tracks use it.
    EXPECT_EQ(m.Variants[i + 4].Codecs.substr(m.Variants[i + 4].Codecs.find(',')), ",mp4a.40.2");
  }
  EXPECT_EQ(m.Variants[1].Bandwidth, (4000 + 640) * 1000);
  // The codec string names each distinct audio codec of the group after the video codec, in track
  // order.
  EXPECT_EQ(m.Variants[1].Codecs, "avc1.640028,ec-3,ac-3,mp4a.40.2");
  // The lossless group peaks at 7200 kbps instead of 640, hence the difference of 6560 kbps.
  EXPECT_EQ(m.Variants[8].Bandwidth, m.Variants[0].Bandwidth + 6'560'000);
  EXPECT_EQ(m.Variants[8].Codecs, "avc1.640028,fLaC,ac-3,mp4a.40.2");
  EXPECT_TRUE(m.Group("audio-copy").empty());
}

// Runs single streams through AudioTracks to pin down when a stream is copied, what it is encoded
// to otherwise, and which reason is reported.
TEST(RenditionsTest, EncodeRules) {
  AudioBitrates rates{640, 448, 192, 128, "eac3"};
  struct Case {
    std::string name;
    media::Stream stream;
    bool lite;
    std::string surround_codec;
    std::string id;
    std::string codecs;
    int64_t channels;
    int64_t kbps;
    std::string reason;
  };
  media::Stream flac = Audio(1, "flac", 2, 900000);
  media::Stream alac = Audio(1, "alac", 2, 0);
  media::Stream silent = Audio(1, "mp3", 0, 0);
  media::Stream pcm16 = Audio(1, "pcm_s24le", 16, 0);
  media::Stream dts = Audio(1, "dts", 6, 1'509'000);
  media::Stream nocodec = Audio(1, "", 2, 0);
  // Lossless copies are budgeted at 900 kbps a channel, so stereo gives 1800 whether or not the
  // stream states a rate. A channel count of 0 is planned as 1, and 16 channels are reduced to 6.
  // The surround codec is matched by exact case: "aac" is honoured, while "AAC" ends up as E-AC-3.
  std::vector<Case> cases = {
      {"flac full copy at 900 a channel", flac, false, "eac3", "a1-copy", "fLaC", 2, 1800, ""},
      {"flac lite encoded", flac, true, "eac3", "a1-aac-128", "mp4a.40.2", 2, 128, "lower_quality"},
      {"alac without rate", alac, false, "eac3", "a1-copy", "alac", 2, 1800, ""},
      {"no channels", silent, false, "eac3", "a1-aac-192", "mp4a.40.2", 1, 192, "codec"},
      {"16 channels", pcm16, false, "eac3", "a1-eac3-640", "ec-3", 6, 640, "codec"},
      {"surround as aac", dts, false, "aac", "a1-aac-640", "mp4a.40.2", 6, 640, "codec"},
      {"surround codec AAC upper case", dts, false, "AAC", "a1-eac3-640", "ec-3", 6, 640, "codec"},
      {"no codec", nocodec, false, "eac3", "a1-aac-192", "mp4a.40.2", 2, 192, "unknown_codec"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so no codec choice carries over from the case before.
    rates.SurroundCodec = c.surround_codec;
    auto tracks = AudioTracks({c.stream}, {}, c.lite ? "audio-lite" : "audio-full", c.lite, rates);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].ID, c.id);
    EXPECT_EQ(tracks[0].Codecs, c.codecs);
    EXPECT_EQ(tracks[0].Channels, c.channels);
    EXPECT_EQ(tracks[0].Bandwidth, c.kbps * 1000);
    EXPECT_EQ(tracks[0].Encode.Reason ? tracks[0].Encode.Reason->Code : "", c.reason);
    // None of these streams is flagged as default, yet the only track of a group must still become
    // its default.
    EXPECT_TRUE(tracks[0].Default);
  }
}

TEST(RenditionsTest, DefaultsNamesAndGroups) {
  // Two default streams: only the first is default; repeated names are numbered per group.
  media::Info info = ThreeAudio();
  // Keeps just the video stream at position 0, which the later resize to one stream also relies
  // on.
  info.Streams.erase(info.Streams.begin() + 1, info.Streams.end());
  media::Stream a = Audio(1, "aac", 2, 128000);
  a.Default = true;
  media::Stream b = a;
  b.Index = 2;
  media::Stream c = a;
  c.Index = 3;
  info.Streams.insert(info.Streams.end(), {a, b, c});
  Manifest m = Plan({}, info, Rates());
  ASSERT_EQ(m.Audio.size(), 3u);  // only AAC: no lite, no compat
  EXPECT_TRUE(m.Audio[0].Default);
  EXPECT_FALSE(m.Audio[1].Default);
  // The first use of a name stays bare and numbering starts at 2.
  EXPECT_EQ(m.Audio[1].Name, m.Audio[0].Name + " 2");
  EXPECT_EQ(m.Audio[2].Name, m.Audio[0].Name + " 3");
  for (const auto& v : m.Variants) EXPECT_EQ(v.AudioGroup, "audio-full");

  // No audio at all: no groups, no twins.
  info.Streams.resize(1);
  // The first argument lists what the client can play beyond the base set. Passing "hevc10" adds
  // the HEVC twins counted below.
  Manifest silent = Plan({"hevc10"}, info, Rates());
  EXPECT_TRUE(silent.Audio.empty());
  for (const auto& v : silent.Variants) EXPECT_EQ(v.AudioGroup, "");
  EXPECT_EQ(silent.Variants.size(), 4u + 3u);  // original, three rungs, three HEVC twins
}

TEST(RenditionsMediaTest, RealMKVWithFlacOpusAAC) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  std::string mkv = dir.File("three.mkv");
  // The -map order fixes the stream indexes: video is 0, then FLAC, Opus and AAC are 1, 2 and 3,
  // which gives the ids a1, a2 and a3. Mapping family 1 is what Opus uses for surround layouts
  // such as the six channels here. An empty result string means that ffmpeg succeeded.
  ASSERT_EQ(testing::FFmpeg({"-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=640x360:rate=25:duration=1",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:duration=1",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=550:duration=1",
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
                             "-map",
                             "3:a",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-c:a:0",
                             "flac",
                             "-ac:a:0",
                             "2",
                             "-c:a:1",
                             "libopus",
                             "-ac:a:1",
                             "6",
                             "-mapping_family:a:1",
                             "1",
                             "-c:a:2",
                             "aac",
                             "-ac:a:2",
                             "2",
                             mkv}),
            "");
  auto info = testing::Probe(mkv);
  ASSERT_TRUE(info) << info.error().Message();
  Manifest m = Plan({}, *info, Rates());
  // The AAC rate depends on the encoder, so its row takes the bandwidth from the track itself. The
  // comparison then only requires a whole number of kbps.
  CheckRows(m.Group("audio-full"),
            {
                {"audio-full", "a1-copy", "", "", "fLaC", 2, 1800},
                {"audio-full", "a2-eac3-640", "eac3", "codec", "ec-3", 6, 640},
                {"audio-full", "a3-copy", "", "", "mp4a.40.2", 2,
                 m.Group("audio-full")[2].Bandwidth / 1000},
            });
  auto lite = m.Group("audio-lite");
  ASSERT_EQ(lite.size(), 3u);
  EXPECT_EQ(lite[0].ID, "a1-aac-128");
  EXPECT_EQ(lite[0].Encode.Reason->Code, "lower_quality");
  EXPECT_EQ(lite[1].ID, "a2-eac3-448");
  auto compat = m.Group("audio-compat");
  ASSERT_EQ(compat.size(), 3u);
  EXPECT_EQ(compat[0].ID, "a1-compat-aac-192");
  EXPECT_EQ(compat[1].ID, "a2-compat-aac-192");
  // Compat folds the six Opus channels down to stereo.
  EXPECT_EQ(compat[1].Channels, 2);
  EXPECT_EQ(compat[2].ID, "a3-compat-copy");
  EXPECT_TRUE(m.Group("audio-lossless").empty());  // FLAC is copied, nothing to re-encode
  // The full group encodes Opus to E-AC-3, while this group offers the same stream untouched.
  auto copy = m.Group("audio-copy");
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1].ID, "a2-copy");
  EXPECT_EQ(copy[1].Codecs, "Opus");
  EXPECT_TRUE(copy[1].Encode.Copy);
  EXPECT_EQ(copy[1].Channels, 6);
  EXPECT_EQ(copy[0].ID, "a1-copy");
  // The variant that uses the copy group comes last in the list.
  const Variant& twin = m.Variants.back();
  EXPECT_EQ(twin.ID, "original");
  EXPECT_EQ(twin.AudioGroup, "audio-copy");
}

TEST(SubtitleTest, Names) {
  struct Case {
    std::string language, title, codec;
    bool forced, sdh;
    std::string want;
  };
  // The cases cover how a name is joined: language, then title, then flags in brackets. A flag or
  // language that the title already mentions is not repeated, so "English SDH" stands alone. A
  // title that looks like a release file name is dropped, and an unknown language without a title
  // falls back to "Subtitles".
  std::vector<Case> cases = {
      {"eng", "", "subrip", true, false, "English (Forced)"},
      {"eng", "", "subrip", true, true, "English (Forced, SDH)"},
      {"fre", "Director's notes", "subrip", false, true, "French \u00b7 Director's notes (SDH)"},
      {"eng", "Forced", "subrip", true, false, "English \u00b7 Forced"},
      {"eng", "English SDH", "subrip", false, true, "English SDH"},
      {"eng", "Movie.2010.1080p.BluRay.x264", "subrip", false, false, "English"},
      {"", "", "subrip", false, false, "Subtitles"},
      {"", "Signs", "ass", false, false, "Signs"},
      {"xyz", "", "subrip", false, false, "Subtitles"},
  };
  for (const Case& c : cases) {
    media::Stream s;
    s.Kind = "subtitle";
    s.Codec = c.codec;
    s.Language = c.language;
    s.Title = c.title;
    s.Forced = c.forced;
    s.SDH = c.sdh;
    EXPECT_EQ(SubtitleName(s), c.want) << c.language << "/" << c.title;
  }
}

TEST(SubtitleTest, TracksOCRTwinsAndDuplicates) {
  auto sub = [](int index, std::string codec) {
    media::Stream s;
    s.Index = index;
    s.Kind = "subtitle";
    s.Codec = std::move(codec);
    s.Language = "eng";
    return s;
  };
  // Four streams give three tracks, because eia_608 is left out. Ids keep the source stream index,
  // so the last track is s6 and not s5.
  auto tracks = SubtitleTracks({sub(3, "hdmv_pgs_subtitle"), sub(4, "subrip"), sub(5, "eia_608"),
                                sub(6, "hdmv_pgs_subtitle")});
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].ID, "s3");
  EXPECT_EQ(tracks[0].Name, "English (OCR)");
  EXPECT_EQ(tracks[1].Name, "English");
  EXPECT_EQ(tracks[2].ID, "s6");
  // The number is added after the OCR mark, so the text track named "English" does not count
  // towards it.
  EXPECT_EQ(tracks[2].Name, "English (OCR) 2");
  EXPECT_EQ(tracks[1].Language, "en");
  EXPECT_EQ(tracks[1].Codec, "subrip");

  // With only picture formats and no text track beside them, the names carry no OCR mark.
  auto pictures = SubtitleTracks({sub(2, "hdmv_pgs_subtitle"), sub(3, "dvd_subtitle")});
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].Name, "English");
  EXPECT_EQ(pictures[1].Name, "English 2");
}

TEST(SubtitleTest, SpatialIDs) {
  EXPECT_EQ(ParseSpatialID("a3-spatial"), 3);
  // Index 0 is valid, so callers have to test whether a value is present and not whether it is
  // nonzero.
  EXPECT_EQ(ParseSpatialID("a0-spatial"), 0);
  EXPECT_EQ(ParseSpatialID("a12-spatial"), 12);
  // Only the exact form that the planner writes is accepted: no sign, no leading zero, no extra
  // characters and no number too large for the integer type. One stream therefore has just one
  // spatial id.
  for (std::string_view bad :
       {"3-spatial", "a03-spatial", "a+3-spatial", "a-1-spatial", "a3-copy", "a-spatial",
        "aa3-spatial", "a3-spatial ", "", "a99999999999999999999-spatial"}) {
    EXPECT_FALSE(ParseSpatialID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavrin::hls
