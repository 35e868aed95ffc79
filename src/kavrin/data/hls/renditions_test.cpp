/*
 * Checks the audio groups and their variants, the subtitle names and the spatial ids against exact
 * expected values. Films built by hand go through Plan with the settings of Rates(), and CheckRows
 * compares the resulting tracks with a table. Single encode rules are tried on AudioTracks
 * directly, one stream per case. One test has ffmpeg write a real file and probes it, and is
 * skipped where the tools are missing. Many expected ids and bandwidths follow from the bitrates
 * in Rates(), so they change together.
 */
#include "kavrin/data/hls/renditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/test_media.h"

namespace kavrin::hls {
namespace {

// bitrate is in bit/s, and 0 stands for a stream that reports none, which sends AudioKbps to its
// fallback rates.
media::Stream MakeAudio(int index, std::string codec, int channels, int64_t bitrate) {
  media::Stream s;
  s.index = index;
  s.kind = "audio";
  s.codec = std::move(codec);
  s.channels = channels;
  s.bit_rate = bitrate;
  s.language = "eng";
  return s;
}

// A film whose three audio streams take different paths: TrueHD without a rate is encoded and also
// gets a lossless version, AC-3 is copied with its own rate, and stereo AAC is copied even into
// the compat group.
media::Info ThreeAudioFilm() {
  media::Info info;
  info.container = "mkv";
  info.duration_s = 100;
  info.bit_rate = 30'000'000;
  media::Stream v;
  v.index = 0;
  v.kind = "video";
  v.codec = "h264";
  v.profile = "High";
  v.width = 1920;
  v.height = 1080;
  v.frame_rate = 24;
  info.streams.push_back(v);
  media::Stream truehd = MakeAudio(1, "truehd", 8, 0);
  truehd.profile = "Dolby TrueHD + Dolby Atmos";
  truehd.is_default = true;
  info.streams.push_back(truehd);
  info.streams.push_back(MakeAudio(2, "ac3", 6, 640000));
  media::Stream commentary = MakeAudio(3, "aac", 2, 128000);
  commentary.profile = "LC";
  commentary.title = "Commentary";
  commentary.disposition.commentary = true;
  info.streams.push_back(commentary);
  return info;
}

Options Rates() {
  Options o;
  o.renditions = DefaultRenditions();
  o.max_encode_height = 1080;
  o.video_codec = "h264";
  // In the order surround, surround lite, stereo, stereo lite: the tests expect eac3 at 640 and
  // 448, and aac at 192 and 128.
  o.audio = AudioBitrates{640, 448, 192, 128, "eac3"};
  return o;
}

// One expected track. An empty reason means that the encode carries none.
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
  // Stops the row loop from reading past the shorter list. In a helper a failed ASSERT returns
  // from the helper alone, so the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const AudioTrack& t = got[i];
    const Row& r = want[i];
    SCOPED_TRACE(r.group + " " + r.id);
    EXPECT_EQ(t.group, r.group);
    EXPECT_EQ(t.id, r.id);
    // An empty codec in the row means a copy, and the encode codec of a copied track is then not
    // compared.
    EXPECT_EQ(t.encode.copy, r.codec.empty());
    if (!r.codec.empty()) {
      EXPECT_EQ(t.encode.codec, r.codec);
    }
    EXPECT_EQ(t.encode.reason ? t.encode.reason->code : "", r.reason);
    EXPECT_EQ(t.codecs, r.codecs);
    EXPECT_EQ(t.channels, r.channels);
    EXPECT_EQ(t.bandwidth, r.kbps * 1000);
  }
}

TEST(RenditionsTest, ThreeStreamFile) {
  Manifest m = Plan({}, ThreeAudioFilm(), Rates());
  // The AC-3 stream is lossy, so it is copied at 640 in the lite group as well, which makes 640
  // rather than 448 the peak of that group. The FLAC rate is 8 channels at 900.
  CheckRows(m.audio, {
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
  for (std::string_view g : {"audio-full", "audio-lite", "audio-compat", "audio-lossless"}) {
    auto tracks = m.Group(g);
    ASSERT_FALSE(tracks.empty());
    EXPECT_TRUE(tracks[0].is_default) << g;
    for (size_t i = 1; i < tracks.size(); ++i) EXPECT_FALSE(tracks[i].is_default) << g;
  }
  // Full and lite take indexes 0 to 5, so 6 is the encoded TrueHD of the compat group, 8 its
  // copied AAC and 9 the FLAC track.
  EXPECT_EQ(m.audio[6].name, "English \u00b7 Dolby TrueHD with Atmos 7.1 \u2192 AAC Stereo");
  EXPECT_EQ(m.audio[8].name.find("\u2192"), std::string::npos);
  EXPECT_EQ(m.audio[0].encode.reason->to, "Dolby Digital Plus");
  EXPECT_EQ(m.audio[9].encode.reason->to, "FLAC");
  EXPECT_EQ(m.audio[9].name, m.audio[0].name);

  // Variants: original on the full group, rungs on the lite group, then the compat twins of
  // each, then the lossless twin of original.
  std::vector<std::pair<std::string, std::string>> want = {
      {"original", "audio-full"}, {"720p", "audio-lite"},       {"480p", "audio-lite"},
      {"360p", "audio-lite"},     {"original", "audio-compat"}, {"720p", "audio-compat"},
      {"480p", "audio-compat"},   {"360p", "audio-compat"},     {"original", "audio-lossless"},
  };
  ASSERT_EQ(m.variants.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.variants[i].id, want[i].first);
    EXPECT_EQ(m.variants[i].audio_group, want[i].second);
  }
  for (size_t i = 0; i < 4; ++i) {
    // Full and lite both peak at 640 and compat at 192, hence the same 448,000 less for all four
    // twins.
    EXPECT_EQ(m.variants[i + 4].bandwidth, m.variants[i].bandwidth - 448'000) << i;
    // Compares from the first comma on, which leaves out the video codec; the three compat tracks
    // share one codec string.
    EXPECT_EQ(m.variants[i + 4].codecs.substr(m.variants[i + 4].codecs.find(',')), ",mp4a.40.2");
  }
  EXPECT_EQ(m.variants[1].bandwidth, (4000 + 640) * 1000);
  EXPECT_EQ(m.variants[1].codecs, "avc1.640028,ec-3,ac-3,mp4a.40.2");
  // 7200 for the FLAC track less 640 for the full group's peak.
  EXPECT_EQ(m.variants[8].bandwidth, m.variants[0].bandwidth + 6'560'000);
  EXPECT_EQ(m.variants[8].codecs, "avc1.640028,fLaC,ac-3,mp4a.40.2");
  EXPECT_TRUE(m.Group("audio-copy").empty());
}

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
  // The 900,000 bit/s are not used: FLAC counts as 2 channels at 900, so 1800 is expected.
  media::Stream flac = MakeAudio(1, "flac", 2, 900000);
  media::Stream alac = MakeAudio(1, "alac", 2, 0);
  media::Stream silent = MakeAudio(1, "mp3", 0, 0);
  media::Stream pcm16 = MakeAudio(1, "pcm_s24le", 16, 0);
  media::Stream dts = MakeAudio(1, "dts", 6, 1'509'000);
  media::Stream nocodec = MakeAudio(1, "", 2, 0);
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
    // Each case brings its own surround codec, which matters just for streams with more than two
    // channels. The upper-case case shows that the match is exact.
    rates.surround_codec = c.surround_codec;
    auto tracks = AudioTracks({c.stream}, {}, c.lite ? "audio-lite" : "audio-full", c.lite, rates);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, c.id);
    EXPECT_EQ(tracks[0].codecs, c.codecs);
    EXPECT_EQ(tracks[0].channels, c.channels);
    EXPECT_EQ(tracks[0].bandwidth, c.kbps * 1000);
    EXPECT_EQ(tracks[0].encode.reason ? tracks[0].encode.reason->code : "", c.reason);
    // None of these streams is flagged, so this rests on the fallback to the first track.
    EXPECT_TRUE(tracks[0].is_default);
  }
}

TEST(RenditionsTest, DefaultsNamesAndGroups) {
  // Two default streams: only the first is default; repeated names are numbered per group.
  media::Info info = ThreeAudioFilm();
  info.streams.erase(info.streams.begin() + 1, info.streams.end());
  media::Stream a = MakeAudio(1, "aac", 2, 128000);
  a.is_default = true;
  // Copied from a, so language, codec and channels match and the three names collide; only the
  // index differs.
  media::Stream b = a;
  b.index = 2;
  media::Stream c = a;
  c.index = 3;
  info.streams.insert(info.streams.end(), {a, b, c});
  Manifest m = Plan({}, info, Rates());
  ASSERT_EQ(m.audio.size(), 3u);  // only AAC: no lite, no compat
  EXPECT_TRUE(m.audio[0].is_default);
  EXPECT_FALSE(m.audio[1].is_default);
  EXPECT_EQ(m.audio[1].name, m.audio[0].name + " 2");
  EXPECT_EQ(m.audio[2].name, m.audio[0].name + " 3");
  // The full group is all mp4a here, so no variant needs a compat twin.
  for (const auto& v : m.variants) EXPECT_EQ(v.audio_group, "audio-full");

  // No audio at all: no groups, no twins.
  info.streams.resize(1);
  Manifest silent = Plan({"hevc10"}, info, Rates());
  EXPECT_TRUE(silent.audio.empty());
  for (const auto& v : silent.variants) EXPECT_EQ(v.audio_group, "");
  EXPECT_EQ(silent.variants.size(), 4u + 3u);  // original, three rungs, three HEVC twins
}

TEST(RenditionsMediaTest, RealMKVWithFlacOpusAAC) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  std::string mkv = dir / "three.mkv";
  // Stream indexes follow the order of -map: video 0, FLAC 1, Opus 2, AAC 3. Opus gets 6 channels
  // so that it takes the surround encode, and mapping family 1 is the one for surround layouts.
  // The helper is expected to return an empty string when the file was written.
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
  // The AAC rate depends on the encoder, so its row is filled from the manifest itself and that
  // one number is not really checked.
  CheckRows(m.Group("audio-full"),
            {
                {"audio-full", "a1-copy", "", "", "fLaC", 2, 1800},
                {"audio-full", "a2-eac3-640", "eac3", "codec", "ec-3", 6, 640},
                {"audio-full", "a3-copy", "", "", "mp4a.40.2", 2,
                 m.Group("audio-full")[2].bandwidth / 1000},
            });
  // FLAC is lossless, so lite encodes it even though it could be copied, and the reason names the
  // lower quality instead of the codec.
  auto lite = m.Group("audio-lite");
  ASSERT_EQ(lite.size(), 3u);
  EXPECT_EQ(lite[0].id, "a1-aac-128");
  EXPECT_EQ(lite[0].encode.reason->code, "lower_quality");
  EXPECT_EQ(lite[1].id, "a2-eac3-448");
  auto compat = m.Group("audio-compat");
  ASSERT_EQ(compat.size(), 3u);
  EXPECT_EQ(compat[0].id, "a1-compat-aac-192");
  EXPECT_EQ(compat[1].id, "a2-compat-aac-192");
  EXPECT_EQ(compat[1].channels, 2);
  EXPECT_EQ(compat[2].id, "a3-compat-copy");
  EXPECT_TRUE(m.Group("audio-lossless").empty());  // FLAC is copied, nothing to re-encode
  auto copy = m.Group("audio-copy");
  // Opus alone changes, yet the group has three tracks: an HLS variant names a single audio group,
  // so the other two are carried over to stay selectable.
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1].id, "a2-copy");
  EXPECT_EQ(copy[1].codecs, "Opus");
  EXPECT_TRUE(copy[1].encode.copy);
  EXPECT_EQ(copy[1].channels, 6);
  EXPECT_EQ(copy[0].id, "a1-copy");
  const Variant& twin = m.variants.back();
  EXPECT_EQ(twin.id, "original");
  EXPECT_EQ(twin.audio_group, "audio-copy");
}

TEST(SubtitleTest, Names) {
  struct Case {
    std::string language, title, codec;
    bool forced, sdh;
    std::string want;
  };
  // A flag is added in brackets unless the name already has the word, so the title "Forced" isn't
  // followed by a second one. The release-style title is expected to vanish, leaving the language,
  // and "xyz" yields no language name, so the fallback is used.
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
    s.kind = "subtitle";
    s.codec = c.codec;
    s.language = c.language;
    s.title = c.title;
    s.forced = c.forced;
    s.sdh = c.sdh;
    EXPECT_EQ(SubtitleName(s), c.want) << c.language << "/" << c.title;
  }
}

TEST(SubtitleTest, TracksOCRTwinsAndDuplicates) {
  auto sub = [](int index, std::string codec) {
    media::Stream s;
    s.index = index;
    s.kind = "subtitle";
    s.codec = std::move(codec);
    s.language = "eng";
    return s;
  };
  // Four streams go in and three come out: eia_608 counts as neither text nor picture. The ids
  // keep the stream index, so s5 is simply absent.
  auto tracks = SubtitleTracks({sub(3, "hdmv_pgs_subtitle"), sub(4, "subrip"), sub(5, "eia_608"),
                                sub(6, "hdmv_pgs_subtitle")});
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].id, "s3");
  EXPECT_EQ(tracks[0].name, "English (OCR)");
  EXPECT_EQ(tracks[1].name, "English");
  EXPECT_EQ(tracks[2].id, "s6");
  EXPECT_EQ(tracks[2].name, "English (OCR) 2");
  EXPECT_EQ(tracks[1].language, "en");
  EXPECT_EQ(tracks[1].codec, "subrip");

  // Without a text track of the same name the OCR mark is left off and the pictures are just
  // numbered.
  auto pictures = SubtitleTracks({sub(2, "hdmv_pgs_subtitle"), sub(3, "dvd_subtitle")});
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].name, "English");
  EXPECT_EQ(pictures[1].name, "English 2");
}

TEST(SubtitleTest, SpatialIDs) {
  EXPECT_EQ(ParseSpatialID("a3-spatial"), 3);
  EXPECT_EQ(ParseSpatialID("a0-spatial"), 0);
  EXPECT_EQ(ParseSpatialID("a12-spatial"), 12);
  // These fail at different steps: "a3-copy" and the one with a trailing space at the suffix;
  // "a-spatial", "a+3-spatial" and "aa3-spatial" at the number; the long one by overflow;
  // "a-1-spatial" as negative; "3-spatial" and "a03-spatial" because they would be written
  // differently.
  for (std::string_view bad :
       {"3-spatial", "a03-spatial", "a+3-spatial", "a-1-spatial", "a3-copy", "a-spatial",
        "aa3-spatial", "a3-spatial ", "", "a99999999999999999999-spatial"}) {
    EXPECT_FALSE(ParseSpatialID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavrin::hls
