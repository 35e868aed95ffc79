/*
 * Explains in plain words why a file plays as it is or has to be converted. VideoTranscodeReason
 * and AudioTranscodeReason choose a code and describe the source stream, but leave the target and
 * device empty. For then fills in the device and stores the finished Sentence in the reason. The
 * JSON functions carry both the code and that text, so the text is present in the output only
 * after For or another caller has set it.
 */
#include "kavrin/media/reasons.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kavrin/media/codecs.h"
#include "kavrin/media/labels.h"
#include "kavrin/media/language.h"
#include "kavrin/media/text.h"

namespace kavrin::media {
namespace {

// One body serves both JSON types. Code and stream are always written, while the other keys are
// left out when empty or zero, so a height of 0 means none was given.
template <typename J>
void PutReason(J& j, const Reason& r) {
  j = J::object();
  j["code"] = r.Code;
  j["stream"] = r.Stream;
  if (!r.From.empty()) j["from"] = r.From;
  if (!r.To.empty()) j["to"] = r.To;
  if (r.Height != 0) j["height"] = r.Height;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  if (!r.Device.empty()) j["device"] = r.Device;
  if (!r.Text.empty()) j["text"] = r.Text;
}

using base::ReadMember;

template <typename J>
void GetReason(const J& j, Reason& r) {
  // Starts from a blank Reason so that no value of a reused object is left over.
  r = Reason{};
  ReadMember(j, "code", r.Code);
  ReadMember(j, "stream", r.Stream);
  ReadMember(j, "from", r.From);
  ReadMember(j, "to", r.To);
  ReadMember(j, "height", r.Height);
  ReadMember(j, "detail", r.Detail);
  ReadMember(j, "device", r.Device);
  ReadMember(j, "text", r.Text);
}

}  // namespace

// Builds the sentence from the code, so the meaning of From, To and Detail depends on that code.
// With From "AAC" on an audio stream the subject is "AAC sound"; with From empty it is "The
// sound". A stream that is neither audio nor video is called the file.
std::string Reason::Sentence() const {
  std::string noun = Stream == "audio" ? "sound" : Stream == "video" ? "picture" : "file";
  std::string subject = UpperFirst(From.empty() ? "the " + noun : From + " " + noun);
  std::string target = To;
  // The height is put before the target only if there is a target, so a height without one does
  // not leave a bare resolution in the sentence.
  if (Height > 0 && !To.empty()) target = ResolutionLabel(0, Height) + " " + To;
  std::string device = Device.empty() ? "this device" : Device;
  const std::string& c = Code;
  if (c == "hdr")
    return fmt::format("The picture is HDR, and {} or its screen can't show HDR.", device);
  if (c == "hlg")
    return fmt::format("The picture is HLG HDR, and {} or its screen can't show it.", device);
  if (c == "copy") return fmt::format("{} kept as it is for {}.", subject, device);
  if (c == "retag") {
    return fmt::format("{} kept as it is and relabelled so {} can read it.", subject, device);
  }
  if (c == "direct") return fmt::format("{} plays as it is on {}.", subject, device);
  if (c == "lossless") {
    return fmt::format("{} decoded to {} without loss for {}.", subject, target, device);
  }
  // Detail carries the formats the device can play, and From is printed without a fallback, so
  // both need to be set for this code.
  if (c == "container") {
    return fmt::format("The file is in {} format, and {} can only play {} as they are.", From,
                       device, Detail);
  }
  if (c == "too_sharp") {
    return fmt::format("The picture is {}p, sharper than {} can show.", Height, device);
  }
  if (c == "no_picture")
    return fmt::format("This file has no picture {} can play as it is.", device);
  if (c == "dolby_vision") {
    return fmt::format(
        "The picture is Dolby Vision profile {} with no HDR10 layer, and {} can't show that "
        "profile.",
        Detail, device);
  }
  if (c == "not_playable") {
    if (Stream == "audio")
      return fmt::format("The sound is {}, which {} can't play as it is.", From, device);
    return fmt::format("The picture is stored as {}, which {} can't play without converting it.",
                       From, device);
  }
  if (c == "no_hdr10_base") {
    return fmt::format("{} converted to {}: it has no HDR10 layer for {} to fall back on.", subject,
                       target, device);
  }
  // Uses the bare noun, because an unknown codec leaves From empty and there is no format to name:
  // "Sound in an unknown format converted to ...".
  if (c == "unknown_codec") {
    return fmt::format("{} in an unknown format converted to {} for {}.", UpperFirst(noun), target,
                       device);
  }
  if (c == "beyond_device")
    return fmt::format("{} can't play {} as it is.", UpperFirst(device), From);
  // Detail names the quality of the original here. Without it the shorter sentence about quality
  // steps is used.
  if (c == "lower_quality") {
    if (!Detail.empty()) {
      return fmt::format("{} converted to {} for a lower quality than the {} original.",
                         UpperFirst(noun), target, Detail);
    }
    return fmt::format("{} converted to {} for the lower quality steps.", subject, target);
  }
  if (c == "needs_conversion") {
    return fmt::format("This file has to be converted before it can play on {}.", device);
  }
  if (c == "unreadable_label") {
    return fmt::format("The picture is labelled in a way {} can't read without repackaging it.",
                       device);
  }
  // With From "12-bit HEVC", To "H.264" and no height or device this reads "12-bit HEVC picture
  // converted to H.264: this device can't play 12-bit HEVC." Sound gets the shorter form.
  if (c == "codec" || c == "chroma" || c == "bit_depth") {
    if (Stream == "audio")
      return fmt::format("{} converted to {} for {}.", subject, target, device);
    return fmt::format("{} converted to {}: {} can't play {}.", subject, target, device, From);
  }
  // An unknown code gives an empty sentence, and PutReason then leaves the text key out.
  return "";
}

// Works on a copy, so the same reason can be worded for several devices. Device must be set before
// Sentence runs, because the sentence reads it. No reason in means no reason out.
std::optional<Reason> For(const std::optional<Reason>& reason, std::string_view device) {
  if (!reason) return std::nullopt;
  Reason r = *reason;
  r.Device = device.empty() ? "this device" : std::string(device);
  r.Text = r.Sentence();
  return r;
}

// The bit depth used here is the one judging pass-through uses, so a 12-bit picture whose depth
// was not recorded is explained as such.
Reason VideoTranscodeReason(const Stream& s) {
  Reason r;
  r.Stream = "video";
  std::string label = VideoCodecLabel(s);
  if (s.Codec.empty()) {
    r.Code = "unknown_codec";
    return r;
  }
  if (s.Codec == "h264" || s.Codec == "hevc") {
    // Tested before the bit depth, so a profile such as 5 is explained by its missing HDR10 layer.
    // Profiles 7 and 8 go on to the checks below.
    if (s.Codec == "hevc" && s.DolbyVision && s.DVProfile != 7 && s.DVProfile != 8) {
      r.Code = "no_hdr10_base";
      r.From = fmt::format("Dolby Vision profile {}", s.DVProfile);
      return r;
    }
    // HEVC is allowed 10 bits and H.264 only 8. A 10-bit H.264 picture is therefore reported as
    // "10-bit H.264", while 10-bit HEVC passes this check.
    int limit = s.Codec == "hevc" ? 10 : 8;
    int depth = VideoBitDepth(s);
    if (depth > limit) {
      r.Code = "bit_depth";
      r.From = fmt::format("{}-bit {}", depth, label);
      r.Detail = fmt::format("{}-bit", depth);
      return r;
    }
    // Reached when neither Dolby Vision nor depth explains the conversion, so the profile is named
    // instead, as in "H.264 High 4:2:2".
    r.Code = "chroma";
    r.From = label + " " + std::string(TrimSpace(s.Profile));
    r.Detail = s.Profile;
    return r;
  }
  r.Code = "codec";
  r.From = label;
  return r;
}

// Needs no depth or profile checks: the codec label already includes what the profile adds.
Reason AudioTranscodeReason(const Stream& s) {
  Reason r;
  r.Stream = "audio";
  if (s.Codec.empty()) {
    r.Code = "unknown_codec";
    return r;
  }
  r.Code = "codec";
  r.From = AudioCodecLabel(s);
  return r;
}

std::string VideoCodecLabel(std::string_view codec) {
  if (codec.empty()) return "";
  if (codec == "h264") return "H.264";
  if (codec == "hevc") return "HEVC";
  if (codec == "av1") return "AV1";
  if (codec == "vp9") return "VP9";
  if (codec == "vp8") return "VP8";
  if (codec == "vc1") return "VC-1";
  if (codec == "mpeg4") return "MPEG-4";
  if (codec == "mpeg2video") return "MPEG-2";
  // Codecs without an entry are shown by their own name in capitals, so "prores" becomes "PRORES".
  return ToUpperASCII(codec);
}

// The audio branch wraps the codec in an otherwise empty Stream to reuse AudioCodecLabel. No
// profile is set, so the plain codec name comes back, and ten_bit has no effect on audio.
std::string EncodeLabel(std::string_view kind, std::string_view codec, bool ten_bit) {
  if (kind == "audio") {
    Stream s;
    s.Codec = std::string(codec);
    return AudioCodecLabel(s);
  }
  std::string label = VideoCodecLabel(codec);
  return ten_bit ? "10-bit " + label : label;
}

// nlohmann treats json and ordered_json as separate types, so each needs its own overload. The key
// order of PutReason survives only in the ordered one.
void to_json(nlohmann::json& j, const Reason& v) { PutReason(j, v); }
void to_json(nlohmann::ordered_json& j, const Reason& v) { PutReason(j, v); }
void from_json(const nlohmann::json& j, Reason& v) { GetReason(j, v); }
void from_json(const nlohmann::ordered_json& j, Reason& v) { GetReason(j, v); }

}  // namespace kavrin::media
