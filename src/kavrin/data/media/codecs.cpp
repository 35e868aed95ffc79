/*
 * Judges from probed stream fields whether picture and sound can go out unchanged, and builds
 * codec strings for streams and encode targets. The functions keep no state and compare names
 * case-sensitively. DirectPlayable joins the picture, tag and sound checks into one answer for a
 * file, and the picture checks share VideoBitDepth. AV1CodecString fills in a stream and calls
 * VideoCodecString, so probed pictures and encode targets use one level table.
 */
#include "kavrin/data/media/codecs.h"

#include <fmt/format.h>

#include "kavrin/data/media/text.h"

namespace kavrin::media {
namespace {

bool NoHighChroma(const Stream& s) {
  return !Contains(s.profile, "4:2:2") && !Contains(s.profile, "4:4:4");
}

bool IsDVProfile7Or8(const Stream& s) { return s.dv_profile == 7 || s.dv_profile == 8; }

}  // namespace

int VideoBitDepth(const Stream& s) {
  if (s.bit_depth > 0) return s.bit_depth;
  if (Contains(s.pix_fmt, "12")) return 12;
  if (Contains(s.pix_fmt, "10")) return 10;
  return 8;
}

// An unknown recorded depth falls back to the pixel format, so a 12-bit picture whose depth was
// not recorded is never passed through.
bool VideoPassthrough(const Stream& s) {
  if (s.codec == "h264") return VideoBitDepth(s) <= 8 && NoHighChroma(s);
  if (s.codec == "hevc") {
    // Dolby Vision passes only over an HDR10 base: at 10 bits profile 8 goes on to the depth
    // check, while profile 5 is refused here.
    if (s.dolby_vision && !DolbyVisionHasHDR10Base(s)) return false;
    return VideoBitDepth(s) <= 10 && NoHighChroma(s);
  }
  return false;
}

bool DolbyVisionHasHDR10Base(const Stream& s) { return s.dolby_vision && IsDVProfile7Or8(s); }

bool DolbyVisionReshape(const Stream& s) {
  // A stream that already counts as HDR is left alone: profile 5 with no transfer recorded gives
  // true, with arib-std-b67 it gives false.
  return s.dolby_vision && !IsDVProfile7Or8(s) && !s.IsHDR();
}

bool VideoCopyable(const Stream& s) {
  if (s.dolby_vision || VideoBitDepth(s) > 10) return false;
  // An unknown pixel format passes; a known one must be 4:2:0. The prefix also admits yuv420p10le,
  // while 12-bit formats already failed the depth check above when no depth was recorded.
  if (!s.pix_fmt.empty() && !s.pix_fmt.starts_with("yuv420p")) return false;
  if (s.codec == "av1") return s.profile.empty() || s.profile == "Main";
  if (s.codec == "vp9")
    return s.profile.empty() || s.profile == "Profile 0" || s.profile == "Profile 2";
  return false;
}

bool AudioPassthrough(std::string_view codec) {
  return codec == "aac" || codec == "ac3" || codec == "eac3" || codec == "alac" || codec == "flac";
}

bool AudioLossless(const Stream& s) {
  const std::string& c = s.codec;
  if (c == "alac" || c == "flac" || c == "truehd" || c == "mlp" || c == "pcm") return true;
  if (c.starts_with("pcm_")) return true;
  return Contains(s.profile, "DTS-HD MA");
}

bool NeedsHEVCRetag(const Stream& s) {
  if (s.codec != "hevc") return false;
  std::string tag = s.FourCC();
  // With no tag to judge, no rewrite is asked for, so a missing tag does not keep a file from
  // direct play.
  if (tag.empty()) return false;
  return tag != "hvc1" && tag != "dvh1";
}

bool DirectPlayable(const Info& info) {
  if (info.container != "mp4") return false;
  const Stream* video = info.Video();
  if (video == nullptr) return false;
  if (!VideoPassthrough(*video) || NeedsHEVCRetag(*video)) return false;
  const Stream* sound = info.PrimaryAudio();
  // A film without sound is still playable; only a sound track with an unsuitable codec blocks it.
  if (sound == nullptr) return true;
  return AudioPassthrough(sound->codec);
}

std::string VideoCodecString(const Stream& s) {
  if (s.codec == "h264") {
    int profile = 100;
    if (Contains(s.profile, "Baseline")) {
      profile = 66;
    } else if (Contains(s.profile, "Main")) {
      profile = 77;
    } else if (Contains(s.profile, "High 10")) {
      profile = 110;
    }
    int level = s.level > 0 ? s.level : 40;
    // Profile and level are written in hex: High at level 41 is 100 = 64 and 41 = 29, giving
    // avc1.640029. A level of 0 or below was replaced by 40.
    return fmt::format("avc1.{:02X}00{:02X}", profile, level);
  }
  if (s.codec == "hevc") {
    bool main10 = s.bit_depth == 10 || Contains(s.profile, "10");
    return HEVCCodecString(main10, s.level > 0 ? s.level : 120);
  }
  if (s.codec == "av1") {
    int profile = s.profile == "High" ? 1 : s.profile == "Professional" ? 2 : 0;
    int level = s.level;
    // A level outside 1 to 23 is estimated from the height, plus one step for fast pictures above
    // 720 lines: 2160 lines at 60 frames give 12 + 1 = 13.
    if (level < 1 || level > 23) {
      if (s.height <= 480) {
        level = 4;
      } else if (s.height <= 720) {
        level = 5;
      } else if (s.height <= 1080) {
        level = 8;
      } else if (s.height <= 2160) {
        level = 12;
      } else {
        level = 16;
      }
      if (s.height > 720 && s.frame_rate > 30) ++level;
    }
    return fmt::format("av01.{}.{:02}M.{:02}", profile, level, VideoBitDepth(s));
  }
  if (s.codec == "vp9") {
    int profile = 0;
    // The length test comes first so that reading character 8 stays in range. Any other text, such
    // as "Profile 5", leaves profile 0.
    if (s.profile.size() == 9 && s.profile.starts_with("Profile ") && s.profile[8] >= '0' &&
        s.profile[8] <= '3') {
      profile = s.profile[8] - '0';
    }
    int level = s.level;
    if (level < 10 || level > 62) {
      if (s.height <= 480) {
        level = 30;
      } else if (s.height <= 720) {
        level = 31;
      } else if (s.height <= 1080) {
        level = 40;
      } else if (s.height <= 2160) {
        level = 50;
      } else {
        level = 60;
      }
      // The step up stops at 60: 1080 lines at 60 frames go from 40 to 41, but 4320 lines at 60
      // frames stay at 60.
      if (s.height > 720 && s.frame_rate > 30 && level < 60) ++level;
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

std::string AV1CodecString(int height, double frame_rate, bool ten_bit) {
  // The level stays unset, so VideoCodecString estimates it: 1080 lines at 60 frames in 8 bits
  // give av01.0.09M.08.
  Stream s;
  s.codec = "av1";
  s.height = height;
  s.frame_rate = frame_rate;
  s.bit_depth = ten_bit ? 10 : 8;
  return VideoCodecString(s);
}

std::string AudioCodecString(const Stream& s) {
  if (s.codec == "aac") return Contains(s.profile, "HE") ? "mp4a.40.5" : "mp4a.40.2";
  if (s.codec == "ac3") return "ac-3";
  if (s.codec == "eac3") return "ec-3";
  if (s.codec == "flac") return "fLaC";
  if (s.codec == "opus") return "Opus";
  if (s.codec == "alac") return "alac";
  return "";
}

}  // namespace kavrin::media
