/*
 * Checks the describe functions against literal inputs, without files, network or a running
 * player. The label, name and delivery-class tests run tables of cases, with the input printed on
 * a mismatch so that the failing row can be found. The summary test feeds in stored rows and
 * checks order, counts and JSON text. The last two tests share one planned session, which the
 * describe calls change in place, so the order of those calls is part of what they check.
 */
#include "kavrin/services/live/describe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::live {
namespace {

// Carries Chrome and Safari tokens besides its own, so "Edge on Windows" comes out only if the Edg
// token outranks both.
constexpr std::string_view kEdgeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
// Names both Linux and Android, and both Chrome and Safari; the more specific name of each pair is
// the one expected.
constexpr std::string_view kChromeAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36";
// Safari is the answer here because no Chrome or Edg token is present.
constexpr std::string_view kSafariMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15";
// The device stands only inside the parentheses and without a space, yet must give "Apple TV"; the
// client name is the product before the slash.
constexpr std::string_view kTVPlayer = "KavrinPlayer/2.1 (AppleTV14,1; tvOS 17.2)";

TEST(Labels, Kbps) {
  // The cases sit on the edges: 999 stays in kbps and 1000 changes unit. 19999 is 19.999 megabits,
  // which rounds to 20.0 and then loses its ".0".
  struct {
    int64_t kbps;
    std::string want;
  } cases[] = {{0, ""},          {-5, ""},           {640, "640 kbps"}, {999, "999 kbps"},
               {1000, "1 Mbps"}, {1500, "1.5 Mbps"}, {8000, "8 Mbps"},  {19999, "20 Mbps"}};
  for (const auto& c : cases) EXPECT_EQ(KbpsLabel(c.kbps), c.want) << c.kbps;
}

TEST(Labels, VideoSourceAndTarget) {
  // A depth of 8 is left out of the label, while the 10 of the next stream is shown.
  media::Stream h264{.kind = "video", .codec = "h264", .height = 1080, .bit_depth = 8};
  media::Stream hdr{.kind = "video",
                    .codec = "hevc",
                    .height = 2160,
                    .bit_depth = 10,
                    .color_transfer = "smpte2084"};
  // Keeps the HDR transfer of its source, so the expected label shows that Dolby Vision replaces
  // "HDR" and is not added to it.
  media::Stream dv = hdr;
  dv.dolby_vision = true;
  // The second transfer name that counts as HDR; the label does not tell the two apart.
  media::Stream hlg = hdr;
  hlg.color_transfer = "arib-std-b67";
  EXPECT_EQ(VideoSource(h264), "H.264 1080p");
  EXPECT_EQ(VideoSource(hdr), "HEVC 10-bit 4K HDR");
  EXPECT_EQ(VideoSource(dv), "HEVC 10-bit 4K Dolby Vision");
  EXPECT_EQ(VideoSource(hlg), "HEVC 10-bit 4K HDR");
  // With no codec, height or depth to show, the label is still not empty.
  EXPECT_EQ(VideoSource(media::Stream{.kind = "video"}), "video");

  // The copy flag decides alone: codec and height are set here and still give no target.
  EXPECT_EQ(VideoTarget(hls::Encode{.copy = true, .codec = "hevc", .height = 2160}), "");
  EXPECT_EQ(VideoTarget(hls::Encode{.codec = "h264", .height = 1080, .bitrate_kbps = 8000}),
            "H.264 1080p 8 Mbps");
  EXPECT_EQ(AudioTarget(hls::Encode{.copy = true, .codec = "aac"}), "");
  // Only the bitrate part is checked, which leaves the wording of the channels free to change.
  EXPECT_NE(
      AudioTarget(hls::Encode{.codec = "aac", .channels = 2, .bitrate_kbps = 192}).find("192 kbps"),
      std::string::npos);
}

TEST(Names, ClientsAndDevices) {
  // The three answers use separate vocabularies: the same text gives "Apple TV" as a kind and
  // "apple_tv" as a playback device. VLC names a client but no device, so its last two are empty.
  struct {
    std::string_view ua;
    std::string client, kind, playback;
  } cases[] = {
      {kEdgeWindows, "Edge on Windows", "browser", "browser"},
      {kChromeAndroid, "Chrome on Android", "browser", "browser"},
      {kSafariMac, "Safari on Mac", "browser", "browser"},
      {kTVPlayer, "KavrinPlayer", "Apple TV", "apple_tv"},
      {"VLC/3.0.20 LibVLC/3.0.20", "VLC", "", ""},
      {"Roku/DVP-12.5 (12.5.0.4178)", "Roku", "Roku", "roku"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientName(c.ua), c.client) << c.ua;
    EXPECT_EQ(DeviceKind(c.ua), c.kind) << c.ua;
    EXPECT_EQ(PlaybackDevice({c.ua}), c.playback) << c.ua;
  }
  // The first text that names a kind decides; a device phrase can.
  EXPECT_EQ(PlaybackDevice({"curl/8", "this Apple TV"}), "apple_tv");
  // The same second text as above, but now the first one already names a kind, so the order of the
  // arguments changes the result.
  EXPECT_EQ(PlaybackDevice({kSafariMac, "this Apple TV"}), "browser");
}

TEST(Names, DevicePhrase) {
  // A generic device name is matched without regard to case or outer blanks and becomes "this
  // ...". A name of its own, "Kitchen iPad", is kept even though the User-Agent says Apple TV. The
  // User-Agent is what answers when the device is empty.
  struct {
    std::string device;
    std::string_view ua;
    std::string want;
  } cases[] = {
      {"Apple TV", "", "this Apple TV"},  {"  web browser ", "", "this browser"},
      {"ROKU", "", "this Roku"},          {"Kitchen iPad", kTVPlayer, "Kitchen iPad"},
      {"", "Roku/DVP-12.5", "this Roku"}, {"", "curl/8.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePhrase(c.device, c.ua), c.want) << c.device;
}

TEST(Delivery, Class) {
  // A converted picture outranks converted sound, so two transcodes give "picture_converted". One
  // known copy is enough for "repackaged", but with both modes empty an hls play has no class.
  struct {
    std::string mode, video, audio, want;
  } cases[] = {
      {"direct", "", "", "as_is"},
      {"hls", "transcode", "transcode", "picture_converted"},
      {"hls", "copy", "transcode", "sound_converted"},
      {"hls", "copy", "copy", "repackaged"},
      {"hls", "", "copy", "repackaged"},
      {"hls", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeliveryClass(c.mode, c.video, c.audio), c.want) << c.video << "/" << c.audio;
  }
}

TEST(Delivery, SummaryOrdersLibrariesAndDevices) {
  // Each row weighs as many plays as it states. The rows reach their class and device by different
  // routes: from the modes or a stored delivery, and from a User-Agent or a stored kind. The three
  // libraries all total 3, but only while the row of 50 stays out; counted, it would lift "Series"
  // to 53 and to the front.
  std::vector<store::DeliveryRow> rows = {
      {.library_id = "b",
       .library_name = "Films",
       .mode = "direct",
       .user_agent = std::string(kSafariMac),
       .plays = 2},
      {.library_id = "b",
       .library_name = "Films",
       .mode = "hls",
       .video_mode = "copy",
       .audio_mode = "transcode",
       .device_kind = "apple_tv",
       .plays = 1},
      {.library_id = "a",
       .library_name = "Series",
       .delivery = "picture_converted",
       .device_kind = "gamepad",
       .plays = 3},
      // Nothing to classify it by: not counted at all.
      {.library_id = "a", .library_name = "Series", .mode = "hls", .plays = 50},
      {.library_id = "c",
       .library_name = "Clips",
       .mode = "direct",
       .user_agent = "curl/8",
       .plays = 3},
  };
  auto got = SummarizeDeliveries(rows);
  ASSERT_EQ(got.size(), 3u);
  // Equal totals go by name.
  EXPECT_EQ(got[0].name, "Clips");
  EXPECT_EQ(got[1].name, "Films");
  EXPECT_EQ(got[2].name, "Series");
  // A User-Agent that names no device is still listed, under "unknown".
  EXPECT_EQ(got[0].devices, (std::vector<DeviceDeliveries>{{"unknown", {.plays = 3, .as_is = 3}}}));
  EXPECT_EQ(got[1].total, (DeliveryCounts{.plays = 3, .as_is = 2, .sound_converted = 1}));
  // The device with one play comes before the one with two, so devices are not sorted by plays as
  // libraries are.
  EXPECT_EQ(got[1].devices,
            (std::vector<DeviceDeliveries>{{"apple_tv", {.plays = 1, .sound_converted = 1}},
                                           {"browser", {.plays = 2, .as_is = 2}}}));
  // A kind outside the summary's list counts in the total only.
  EXPECT_EQ(got[2].total, (DeliveryCounts{.plays = 3, .picture_converted = 3}));
  EXPECT_TRUE(got[2].devices.empty());
  nlohmann::ordered_json j = got[2];
  // Zero counts are written, and a library nests its counts under "total".
  EXPECT_EQ(j.dump(), R"({"id":"a","name":"Series","total":{"plays":3,"as_is":0,"repackaged":0,)"
                      R"("sound_converted":0,"picture_converted":3},"devices":[]})");
  // A device has its counts beside "kind", not nested.
  nlohmann::ordered_json d = got[1].devices[0];
  EXPECT_EQ(d.dump(),
            R"({"kind":"apple_tv","plays":1,"as_is":0,"repackaged":0,"sound_converted":1,)"
            R"("picture_converted":0})");
}

// A file with HEVC 10-bit HDR video and two audio streams, planned as two variants in two audio
// groups.
SessionRecord Planned() {
  // Each source stream has one track in each audio group: stream 1 is a1 and c1, stream 2 is a2
  // and c2. That pairing is what lets a switch of variant find the matching track. The default
  // stream is deliberately not the first audio stream.
  SessionRecord s;
  media::Info info;
  info.container = "matroska";
  info.streams = {
      {.index = 0,
       .kind = "video",
       .codec = "hevc",
       .height = 2160,
       .bit_depth = 10,
       .color_transfer = "smpte2084"},
      {.index = 1, .kind = "audio", .codec = "eac3", .channels = 6},
      {.index = 2, .kind = "audio", .codec = "aac", .channels = 2, .is_default = true},
  };
  s.file.probe = info;
  hls::Manifest& m = s.manifest;
  m.variants = {
      {.id = "2160p",
       .label = "4K",
       .bandwidth = 20000000,
       .video = {.copy = true, .codec = "hevc", .height = 2160},
       .audio_group = "audio-full"},
      {.id = "1080p",
       .label = "1080p",
       .bandwidth = 8000000,
       .video = {.codec = "h264", .height = 1080, .bitrate_kbps = 8000},
       .audio_group = "audio-compat"},
  };
  m.audio = {
      {.id = "a1", .group = "audio-full", .stream_index = 1, .encode = {.copy = true}},
      {.id = "a2",
       .group = "audio-full",
       .is_default = true,
       .stream_index = 2,
       .encode = {.copy = true}},
      {.id = "c1",
       .group = "audio-compat",
       .stream_index = 1,
       .encode = {.codec = "aac", .channels = 2, .bitrate_kbps = 192}},
      {.id = "c2", .group = "audio-compat", .stream_index = 2, .encode = {.copy = true}},
  };
  return s;
}

TEST(Describe, DirectPlayShowsTheOriginal) {
  SessionRecord s = Planned();
  DescribeDirect(s);
  EXPECT_EQ(s.view.variant, "original");
  EXPECT_EQ(s.view.variant_label, "Original");
  EXPECT_EQ(s.view.video.mode, "copy");
  EXPECT_EQ(s.view.video.source, "HEVC 10-bit 4K HDR");
  EXPECT_TRUE(s.view.video.target.empty());
  // The default audio stream is the one shown.
  EXPECT_EQ(s.view.audio.mode, "copy");
  // The first audio stream is eac3, so taking it instead of the default would fail here.
  EXPECT_NE(s.view.audio.source.find("AAC"), std::string::npos) << s.view.audio.source;
}

TEST(Describe, VariantSwitchesCarryTheSoundAcrossGroups) {
  SessionRecord s = Planned();
  // The variant is set before the track, and a1 is not the group's default, so the later switch
  // has a real choice to carry over.
  DescribeVariant(s, "2160p");
  DescribeAudio(s, "a1");
  EXPECT_EQ(s.view.video.mode, "copy");
  EXPECT_EQ(s.view.audio.mode, "copy");
  EXPECT_EQ(s.view.bandwidth, 20000000);

  // Another group: the same source stream's track of that group is shown.
  DescribeVariant(s, "1080p");
  EXPECT_EQ(s.view.variant_label, "1080p");
  EXPECT_EQ(s.view.video.mode, "transcode");
  EXPECT_EQ(s.view.video.target, "H.264 1080p 8 Mbps");
  // a1 plays source stream 1, and in "audio-compat" that stream is c1. Falling back to the default
  // stream would have given c2, a copy, and failed the next checks too.
  EXPECT_EQ(s.view.audio_track, "c1");
  EXPECT_EQ(s.view.audio.mode, "transcode");
  EXPECT_NE(s.view.audio.target.find("192 kbps"), std::string::npos);

  // Unknown ids change nothing.
  Session before = s.view;
  DescribeVariant(s, "nope");
  DescribeAudio(s, "nope");
  // Comparing as JSON covers the whole written view at once, but a field that to_json leaves out
  // would not be noticed.
  EXPECT_EQ(nlohmann::ordered_json(s.view), nlohmann::ordered_json(before));
}

}  // namespace
}  // namespace kavrin::live
