/*
 * Plans manifests for made-up films and checks what the filter leaves for players described by
 * capability strings. ThreeAudio and HEVCFilm build the media, Opts fixes the encoding options,
 * and the local For turns a string into a player before filtering. Expected lists are compared in
 * order, because the first variant also decides PrimaryAudioGroup. Some tests work through fixed
 * lists, and others cross many players with several plans to check rules that must hold for each
 * result.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/player.h"

namespace kavrin::hls {
namespace {

media::Stream Stream(int index, std::string kind, std::string codec) {
  media::Stream s;
  s.index = index;
  s.kind = std::move(kind);
  s.codec = std::move(codec);
  s.language = "eng";
  return s;
}

// A 1080p H.264 film with TrueHD 7.1 (default), AC-3 5.1 and an AAC stereo commentary.
media::Info ThreeAudio() {
  media::Info info;
  info.container = "mkv";
  info.bit_rate = 20'000'000;
  media::Stream v = Stream(0, "video", "h264");
  // High profile at level 40 is what later appears as avc1.640028: 64 hex is 100, the number of
  // the High profile, and 28 hex is 40.
  v.profile = "High";
  v.level = 40;
  v.width = 1920;
  v.height = 1080;
  v.frame_rate = 24;
  info.streams.push_back(v);
  media::Stream truehd = Stream(1, "audio", "truehd");
  truehd.channels = 8;
  truehd.is_default = true;
  info.streams.push_back(truehd);
  media::Stream ac3 = Stream(2, "audio", "ac3");
  ac3.channels = 6;
  ac3.bit_rate = 640000;
  info.streams.push_back(ac3);
  media::Stream aac = Stream(3, "audio", "aac");
  aac.channels = 2;
  aac.bit_rate = 128000;
  aac.title = "Commentary";
  info.streams.push_back(aac);
  return info;
}

Options Opts() {
  Options o;
  o.renditions = DefaultRenditions();
  o.max_encode_height = 1080;
  o.video_codec = "h264";
  o.audio = AudioBitrates{640, 448, 192, 128, "eac3"};
  return o;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Of(const Manifest& m) {
  Entries out;
  for (const auto& v : m.variants) out.emplace_back(v.id, v.audio_group);
  return out;
}

// Collapses neighbouring tracks of one group, so a group would show up twice if its tracks were
// not kept together.
std::vector<std::string> Groups(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& t : m.audio) {
    if (out.empty() || out.back() != t.group) out.push_back(t.group);
  }
  return out;
}

// A string that does not parse becomes a null player, the case in which ForPlayer strips lossless
// and copy audio without weighing single variants.
Manifest For(const Manifest& m, std::string_view caps) {
  auto p = ParsePlayer(caps);
  return m.For(p ? &*p : nullptr);
}

TEST(FilterTest, AudioGroupsOfThreeAudioFile) {
  Manifest m = Plan({}, ThreeAudio(), Opts());

  // This player names neither ac3 nor eac3, so each variant moves to the AAC group and the
  // duplicates this makes are dropped, leaving four.
  Manifest aac_only = For(m, "h264");
  EXPECT_EQ(Of(aac_only), (Entries{{"original", "audio-compat"},
                                   {"720p", "audio-compat"},
                                   {"480p", "audio-compat"},
                                   {"360p", "audio-compat"}}));
  EXPECT_EQ(Groups(aac_only), std::vector<std::string>{"audio-compat"});
  EXPECT_EQ(aac_only.audio.size(), 3u);
  for (size_t i = 0; i < 4; ++i) {
    // WithPlayableAudio takes off the difference between the two groups' highest rates, here 448
    // kbps, and swaps the audio part of the codec string while the video part stays.
    EXPECT_EQ(aac_only.variants[i].bandwidth, m.variants[i].bandwidth - 448'000);
    EXPECT_EQ(aac_only.variants[i].codecs, "avc1.640028,mp4a.40.2");
  }
  EXPECT_EQ(aac_only.PrimaryAudioGroup(), "audio-compat");

  // An id may repeat across groups: the four pictures come once with surround sound and once with
  // audio-compat.
  Manifest surround = For(m, "ac3,eac3");
  EXPECT_EQ(Of(surround), (Entries{{"original", "audio-full"},
                                   {"720p", "audio-lite"},
                                   {"480p", "audio-lite"},
                                   {"360p", "audio-lite"},
                                   {"original", "audio-compat"},
                                   {"720p", "audio-compat"},
                                   {"480p", "audio-compat"},
                                   {"360p", "audio-compat"}}));
  EXPECT_EQ(Groups(surround),
            (std::vector<std::string>{"audio-full", "audio-lite", "audio-compat"}));

  Manifest lossless = For(m, "ac3,eac3,flac");
  ASSERT_FALSE(lossless.variants.empty());
  EXPECT_EQ(lossless.variants[0].audio_group, "audio-lossless");
  // Still eight, as for the surround player: lossless replaces audio-full rather than adding to
  // it.
  EXPECT_EQ(lossless.variants.size(), 8u);

  Manifest none = For(m, "");
  EXPECT_EQ(Of(none), (Entries{{"original", "audio-full"},
                               {"720p", "audio-lite"},
                               {"480p", "audio-lite"},
                               {"360p", "audio-lite"},
                               {"original", "audio-compat"},
                               {"720p", "audio-compat"},
                               {"480p", "audio-compat"},
                               {"360p", "audio-compat"}}));
  EXPECT_EQ(Groups(none), (std::vector<std::string>{"audio-full", "audio-lite", "audio-compat"}));

  // A player that shows no variant gets the fall-back, which keeps the lossless group.
  Manifest blind = For(m, "max100");
  // The fall-back strips copy audio, twins and the special originals, so equal counts also show
  // that this plan contains none of them.
  EXPECT_EQ(blind.variants.size(), m.variants.size());
  EXPECT_FALSE(blind.Group("audio-lossless").empty());
}

TEST(FilterTest, CodecTwins) {
  media::Info info = ThreeAudio();
  // Leaves the video stream alone, and one AAC stereo track is added, so that each id is expected
  // only once.
  info.streams.resize(1);
  media::Stream aac = Stream(1, "audio", "aac");
  aac.channels = 2;
  info.streams.push_back(aac);
  Manifest m = Plan({"hevc10", "av1"}, info, Opts());

  struct Case {
    std::string caps;
    std::vector<std::string> ids;
  };
  std::vector<Case> cases = {
      // The copied H.264 original plays: no twin is worth offering.
      {"v2,fmp4,hevc,av1", {"original", "720p", "480p", "360p"}},
      // Original too tall: the AV1 twin beats the HEVC twin.
      {"v2,fmp4,hevc,av1,max720", {"720p-av1", "480p-av1", "360p-av1"}},
      {"v2,fmp4,hevc,max720", {"720p-hevc", "480p-hevc", "360p-hevc"}},
      // AV1 needs fragmented MP4.
      {"v2,hevc,av1,max720", {"720p-hevc", "480p-hevc", "360p-hevc"}},
      // A legacy player never gets codec twins.
      {"v1,fmp4,hevc,av1,max720", {"720p", "480p", "360p"}},
      {"", {"original", "720p", "480p", "360p"}},
  };
  for (const Case& c : cases) {
    Manifest f = For(m, c.caps);
    std::vector<std::string> ids;
    for (const auto& v : f.variants) ids.push_back(v.id);
    EXPECT_EQ(ids, c.ids) << c.caps;
  }
  // This player got AV1 twins above; without the GPU the same heights come back as H.264 encodes.
  auto p = ParsePlayer("v2,fmp4,hevc,av1,max720");
  Manifest no_gpu = m.WithoutGPU(&*p);
  std::vector<std::string> ids;
  for (const auto& v : no_gpu.variants) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"720p", "480p", "360p"}));
  // A manifest with no variants has no first one to ask, so audio-full is the default.
  EXPECT_EQ(Manifest{}.PrimaryAudioGroup(), "audio-full");
}

// Crosses three plans with ten players and both filters, 60 results in all. An id may appear again
// only under another audio group, and a group that a variant names must have tracks in the
// manifest.
TEST(FilterTest, NeverListsAnIDTwiceInAGroup) {
  std::vector<Manifest> plans;
  plans.push_back(Plan({}, ThreeAudio(), Opts()));
  plans.push_back(Plan({"hevc10", "av1", "dolbyvision"}, ThreeAudio(), Opts()));
  media::Info opus = ThreeAudio();
  // Stream 0 is the picture, so this turns the TrueHD track into Opus 5.1.
  opus.streams[1].codec = "opus";
  opus.streams[1].channels = 6;
  plans.push_back(Plan({"hevc10", "av1"}, opus, Opts()));
  for (const Manifest& m : plans) {
    for (std::string caps :
         {"", "h264", "ac3,eac3", "ac3,eac3,flac", "v2,fmp4,hevc,av1", "v2,fmp4,hevc,av1,max720",
          "v2,fmp4,opus,eac3,ac3,flac,truehd", "v1,hevc,max480", "max100", "v2,mkv,ch2"}) {
      auto p = ParsePlayer(caps);
      for (const Manifest& f : {m.For(p ? &*p : nullptr), m.WithoutGPU(p ? &*p : nullptr)}) {
        std::set<std::string> keys;
        for (const auto& v : f.variants) {
          EXPECT_TRUE(keys.insert(v.id + "/" + v.audio_group).second) << caps << " " << v.id;
          // An empty group name is exempt, as such a variant refers to no renditions.
          EXPECT_FALSE(f.Group(v.audio_group).empty() && !v.audio_group.empty()) << caps;
        }
        if (!p) {
          EXPECT_TRUE(f.Group("audio-lossless").empty());
          EXPECT_TRUE(f.Group("audio-copy").empty());
        }
      }
    }
  }
  // The Opus file offers the copy group to a player that plays it, in place of audio-full.
  auto p = ParsePlayer("v2,fmp4,opus,eac3,ac3,flac,truehd");
  Manifest f = plans[2].For(&*p);
  ASSERT_FALSE(f.variants.empty());
  EXPECT_EQ(f.variants[0].audio_group, "audio-copy");
}

// An HEVC film as a rule's conversion leaves it (Main 10 or Main, tagged hvc1) with AAC stereo.
media::Info HEVCFilm(int width, int height, bool ten_bit) {
  media::Info info;
  info.container = "mkv";
  info.bit_rate = 2'000'000;
  info.duration_s = 60;
  media::Stream v = Stream(0, "video", "hevc");
  v.profile = ten_bit ? "Main 10" : "Main";
  v.bit_depth = ten_bit ? 10 : 8;
  v.pix_fmt = ten_bit ? "yuv420p10le" : "yuv420p";
  v.codec_tag = "hvc1";
  v.level = 93;
  v.width = width;
  v.height = height;
  v.frame_rate = 24;
  info.streams.push_back(v);
  media::Stream aac = Stream(1, "audio", "aac");
  aac.profile = "LC";
  aac.channels = 2;
  aac.bit_rate = 128000;
  aac.is_default = true;
  info.streams.push_back(aac);
  return info;
}

// Chromium's capability string without and with its HEVC decoder.
constexpr std::string_view kChromium = "v2,h264,av1,vp9,aac,mp3,opus,flac,fmp4,webm,mp4,sub.webvtt";
constexpr std::string_view kChromiumHEVC =
    "v2,h264,hevc,hevc.main,hevc.main10,hevc.10bit,av1,vp9,aac,mp3,opus,flac,fmp4,webm,mp4,"
    "sub.webvtt";

TEST(FilterTest, CopiedPictureAPlayerCannotShowIsEncodedAtItsHeight) {
  const std::pair<int, int> sizes[] = {
      {320, 240}, {640, 360}, {854, 480}, {1280, 720}, {1920, 1080}};
  for (auto [w, h] : sizes) {
    for (bool ten_bit : {true, false}) {
      // Names the size and profile in each failure message, which the loops would otherwise hide.
      SCOPED_TRACE(::testing::Message() << w << "x" << h << (ten_bit ? " Main 10" : " Main"));
      // The worker encodes H.264 only, or HEVC too: the stand-in is H.264 either way.
      for (const Capabilities& caps : {Capabilities{}, Capabilities{"hevc10"}}) {
        Manifest m = Plan(caps, HEVCFilm(w, h, ten_bit), Opts());

        auto no_hevc = ParsePlayer(kChromium);
        Manifest f = m.For(&*no_hevc);
        ASSERT_FALSE(f.variants.empty());
        const Variant& top = f.variants.front();
        EXPECT_EQ(top.id, "original-avc");
        EXPECT_FALSE(top.video.copy);
        EXPECT_EQ(top.video.codec, "h264");
        EXPECT_EQ(top.height, h);
        EXPECT_EQ(top.codecs.substr(0, 4), "avc1");
        // No HEVC copy may slip in further down the list either.
        for (const Variant& v : f.variants) {
          EXPECT_FALSE(v.video.copy) << v.id;
          EXPECT_TRUE(PlaysVariant(*no_hevc, v)) << v.id;
        }
        // Without a GPU slot left the stand-in stays: it is H.264.
        EXPECT_EQ(m.WithoutGPU(&*no_hevc).variants.front().id, "original-avc");

        // The copied picture plays, so the step that swaps in an encode does not apply and
        // original-avc is absent.
        auto hevc = ParsePlayer(kChromiumHEVC);
        Manifest g = m.For(&*hevc);
        ASSERT_FALSE(g.variants.empty());
        EXPECT_EQ(g.variants.front().id, "original");
        EXPECT_TRUE(g.variants.front().video.copy);
        EXPECT_FALSE(g.Variant("original-avc"));

        // No player, or one that can show nothing (its box is smaller than every encode): the
        // stand-in is never offered.
        EXPECT_FALSE(m.For(nullptr).Variant("original-avc"));
        auto nothing = ParsePlayer("v2,aac,max144");
        Manifest none = m.For(&*nothing);
        EXPECT_TRUE(none.Variant("original"));
        EXPECT_FALSE(none.Variant("original-avc"));
      }
    }
  }
}

}  // namespace
}  // namespace kavrin::hls
