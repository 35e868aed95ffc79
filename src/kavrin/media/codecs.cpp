/*
 * Decides from a probed Stream whether its video or sound can be delivered as it is, and builds
 * the codec strings that describe it. DirectPlayable combines the container, video, tag and audio
 * checks into one answer. VideoBitDepth supplies the depth for the passthrough and copy checks and
 * for the AV1 and VP9 strings. Codec names are compared exactly, in lower case.
 */
#include "kavrin/media/codecs.h"

#include <fmt/format.h>

#include "kavrin/media/text.h"

namespace kavrin::media {
namespace {

bool NoHighChroma(const Stream& s) {
  return !Contains(s.Profile, "4:2:2") && !Contains(s.Profile, "4:4:4");
}

bool IsDVProfile7Or8(const Stream& s) { return s.DVProfile == 7 || s.DVProfile == 8; }

}  // namespace

// A recorded depth wins. Without one, yuv420p12le gives 12 and yuv420p10le gives 10; an empty
// format counts as 8.
int VideoBitDepth(const Stream& s) {
  if (s.BitDepth > 0) return s.BitDepth;
  if (Contains(s.PixFmt, "12")) return 12;
  if (Contains(s.PixFmt, "10")) return 10;
  return 8;
}

// An unknown recorded depth falls back to the pixel format, so a 12-bit picture whose depth was
// not recorded is never passed through.
bool VideoPassthrough(const Stream& s) {
  if (s.Codec == "h264") return VideoBitDepth(s) <= 8 && NoHighChroma(s);
  if (s.Codec == "hevc") {
    // Profile 5 stops here, while 7 and 8 go on to the depth and chroma checks.
    if (s.DolbyVision && !DolbyVisionHasHDR10Base(s)) return false;
    return VideoBitDepth(s) <= 10 && NoHighChroma(s);
  }
  return false;
}

bool DolbyVisionHasHDR10Base(const Stream& s) { return s.DolbyVision && IsDVProfile7Or8(s); }

bool DolbyVisionReshape(const Stream& s) {
  return s.DolbyVision && !IsDVProfile7Or8(s) && !s.IsHDR();
}

// Accepts only AV1 and VP9; H.264 and HEVC are judged by VideoPassthrough.
bool VideoCopyable(const Stream& s) {
  if (s.DolbyVision || VideoBitDepth(s) > 10) return false;
  // The prefix also admits yuv420p10le. An empty format counts as unknown and passes.
  if (!s.PixFmt.empty() && !s.PixFmt.starts_with("yuv420p")) return false;
  if (s.Codec == "av1") return s.Profile.empty() || s.Profile == "Main";
  if (s.Codec == "vp9")
    return s.Profile.empty() || s.Profile == "Profile 0" || s.Profile == "Profile 2";
  return false;
}

bool AudioPassthrough(std::string_view codec) {
  return codec == "aac" || codec == "ac3" || codec == "eac3" || codec == "alac" || codec == "flac";
}

bool AudioLossless(const Stream& s) {
  const std::string& c = s.Codec;
  if (c == "alac" || c == "flac" || c == "truehd" || c == "mlp" || c == "pcm") return true;
  if (c.starts_with("pcm_")) return true;
  // Lossy and lossless DTS share the codec name "dts", so only the profile tells them apart.
  return Contains(s.Profile, "DTS-HD MA");
}

bool NeedsHEVCRetag(const Stream& s) {
  if (s.Codec != "hevc") return false;
  std::string tag = s.FourCC();
  // An unknown tag gives no reason to retag.
  if (tag.empty()) return false;
  return tag != "hvc1" && tag != "dvh1";
}

bool DirectPlayable(const Info& info) {
  if (info.Container != "mp4") return false;
  const Stream* video = info.Video();
  if (video == nullptr) return false;
  if (!VideoPassthrough(*video) || NeedsHEVCRetag(*video)) return false;
  // Only the default track, or else the first, decides; other audio tracks are not looked at.
  const Stream* sound = info.PrimaryAudio();
  if (sound == nullptr) return true;
  return AudioPassthrough(sound->Codec);
}

std::string VideoCodecString(const Stream& s) {
  if (s.Codec == "h264") {
    // High is the default. High at level 41 gives hex 64 and 29, so "avc1.640029".
    int profile = 100;
    if (Contains(s.Profile, "Baseline")) {
      profile = 66;
    } else if (Contains(s.Profile, "Main")) {
      profile = 77;
    } else if (Contains(s.Profile, "High 10")) {
      profile = 110;
    }
    int level = s.Level > 0 ? s.Level : 40;
    return fmt::format("avc1.{:02X}00{:02X}", profile, level);
  }
  if (s.Codec == "hevc") {
    bool main10 = s.BitDepth == 10 || Contains(s.Profile, "10");
    return HEVCCodecString(main10, s.Level > 0 ? s.Level : 120);
  }
  if (s.Codec == "av1") {
    int profile = s.Profile == "High" ? 1 : s.Profile == "Professional" ? 2 : 0;
    int level = s.Level;
    // A level outside 1 to 23 is replaced by an estimate: 2160 lines at 60 frames give 12 + 1 =
    // 13.
    if (level < 1 || level > 23) {
      if (s.Height <= 480) {
        level = 4;
      } else if (s.Height <= 720) {
        level = 5;
      } else if (s.Height <= 1080) {
        level = 8;
      } else if (s.Height <= 2160) {
        level = 12;
      } else {
        level = 16;
      }
      if (s.Height > 720 && s.FrameRate > 30) ++level;
    }
    return fmt::format("av01.{}.{:02}M.{:02}", profile, level, VideoBitDepth(s));
  }
  if (s.Codec == "vp9") {
    int profile = 0;
    // The size check must come first, since it guarantees that index 8 exists.
    if (s.Profile.size() == 9 && s.Profile.starts_with("Profile ") && s.Profile[8] >= '0' &&
        s.Profile[8] <= '3') {
      profile = s.Profile[8] - '0';
    }
    int level = s.Level;
    if (level < 10 || level > 62) {
      if (s.Height <= 480) {
        level = 30;
      } else if (s.Height <= 720) {
        level = 31;
      } else if (s.Height <= 1080) {
        level = 40;
      } else if (s.Height <= 2160) {
        level = 50;
      } else {
        level = 60;
      }
      // 60 is the highest estimate, so 4320 lines at 60 frames stay at 60, while 2160 lines give
      // 51.
      if (s.Height > 720 && s.FrameRate > 30 && level < 60) ++level;
    }
    return fmt::format("vp09.{:02}.{:02}.{:02}", profile, level, VideoBitDepth(s));
  }
  return "";
}

std::string HEVCCodecString(bool main10, int level) {
  return fmt::format("hvc1.{}.{}.L{}.B0", main10 ? 2 : 1, main10 ? 4 : 6, level);
}

int HEVCLevelForHeight(int height) {
  if (height <= 480) return 93;
  if (height <= 720) return 120;
  if (height <= 1080) return 123;
  return 153;
}

// Leaves the level unset so that VideoCodecString estimates it from height and frame rate.
std::string AV1CodecString(int height, double frame_rate, bool ten_bit) {
  Stream s;
  s.Codec = "av1";
  s.Height = height;
  s.FrameRate = frame_rate;
  s.BitDepth = ten_bit ? 10 : 8;
  return VideoCodecString(s);
}

// "HE" is matched in upper case only. A codec without a string gives "".
std::string AudioCodecString(const Stream& s) {
  if (s.Codec == "aac") return Contains(s.Profile, "HE") ? "mp4a.40.5" : "mp4a.40.2";
  if (s.Codec == "ac3") return "ac-3";
  if (s.Codec == "eac3") return "ec-3";
  if (s.Codec == "flac") return "fLaC";
  if (s.Codec == "opus") return "Opus";
  if (s.Codec == "alac") return "alac";
  return "";
}

}  // namespace kavrin::media
