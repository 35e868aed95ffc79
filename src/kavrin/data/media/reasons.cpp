/*
 * Builds the plain English explanation of why a picture, sound or file is copied, converted or
 * played directly. VideoTranscodeReason and AudioTranscodeReason turn a Stream into a Reason with
 * a code and a source label, leaving the target to the caller. For then copies the Reason, names
 * the device and stores the sentence, so it has to run after the other fields are filled. The code
 * string ties these steps together: one that Sentence does not know gives an empty text. PutReason
 * and GetReason carry the result through JSON.
 */
#include "kavrin/data/media/reasons.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/text.h"

namespace kavrin::media {
namespace {

// Code and stream are written even when empty; the other members are left out when empty or zero.
// An ordered_json keeps insertion order, so the order of these statements is the order of the
// output.
template <typename J>
void PutReason(J& j, const Reason& r) {
  j = J::object();
  j["code"] = r.code;
  j["stream"] = r.stream;
  if (!r.from.empty()) j["from"] = r.from;
  if (!r.to.empty()) j["to"] = r.to;
  if (r.height != 0) j["height"] = r.height;
  if (!r.detail.empty()) j["detail"] = r.detail;
  if (!r.device.empty()) j["device"] = r.device;
  if (!r.text.empty()) j["text"] = r.text;
}

using base::ReadMember;

template <typename J>
void GetReason(const J& j, Reason& r) {
  // Starts from a blank Reason because PutReason leaves out empty fields: a reused r could
  // otherwise keep an old value for a member that the JSON lacks.
  r = Reason{};
  ReadMember(j, "code", r.code);
  ReadMember(j, "stream", r.stream);
  ReadMember(j, "from", r.from);
  ReadMember(j, "to", r.to);
  ReadMember(j, "height", r.height);
  ReadMember(j, "detail", r.detail);
  ReadMember(j, "device", r.device);
  ReadMember(j, "text", r.text);
}

}  // namespace

std::string Reason::Sentence() const {
  std::string noun = stream == "audio" ? "sound" : stream == "video" ? "picture" : "file";
  // With from "HEVC" and a video stream this gives "HEVC picture"; without from it gives "The
  // picture".
  std::string subject = UpperFirst(from.empty() ? "the " + noun : from + " " + noun);
  std::string target = to;
  // The height is added only when there is a target to describe: 2160 with "HEVC" becomes "4K
  // HEVC".
  if (height > 0 && !to.empty()) target = ResolutionLabel(0, height) + " " + to;
  std::string who = device.empty() ? "this device" : device;
  const std::string& c = code;
  if (c == "hdr")
    return fmt::format("The picture is HDR, and {} or its screen can't show HDR.", who);
  if (c == "hlg")
    return fmt::format("The picture is HLG HDR, and {} or its screen can't show it.", who);
  if (c == "copy") return fmt::format("{} kept as it is for {}.", subject, who);
  if (c == "retag") {
    return fmt::format("{} kept as it is and relabelled so {} can read it.", subject, who);
  }
  if (c == "direct") return fmt::format("{} plays as it is on {}.", subject, who);
  if (c == "lossless") {
    return fmt::format("{} decoded to {} without loss for {}.", subject, target, who);
  }
  // Here detail carries the list of formats the device does play, such as "MP4 and MKV files".
  if (c == "container") {
    return fmt::format("The file is in {} format, and {} can only play {} as they are.", from, who,
                       detail);
  }
  if (c == "too_sharp") {
    return fmt::format("The picture is {}p, sharper than {} can show.", height, who);
  }
  if (c == "no_picture") return fmt::format("This file has no picture {} can play as it is.", who);
  if (c == "dolby_vision") {
    return fmt::format(
        "The picture is Dolby Vision profile {} with no HDR10 layer, and {} can't show that "
        "profile.",
        detail, who);
  }
  if (c == "not_playable") {
    if (stream == "audio")
      return fmt::format("The sound is {}, which {} can't play as it is.", from, who);
    return fmt::format("The picture is stored as {}, which {} can't play without converting it.",
                       from, who);
  }
  if (c == "no_hdr10_base") {
    return fmt::format("{} converted to {}: it has no HDR10 layer for {} to fall back on.", subject,
                       target, who);
  }
  // Uses the bare noun, not subject, so the sentence starts "Sound in an unknown format" without
  // an article.
  if (c == "unknown_codec") {
    return fmt::format("{} in an unknown format converted to {} for {}.", UpperFirst(noun), target,
                       who);
  }
  // The device name opens this sentence, so it is upper-cased here: "chromecast" becomes
  // "Chromecast".
  if (c == "beyond_device") return fmt::format("{} can't play {} as it is.", UpperFirst(who), from);
  if (c == "lower_quality") {
    // A filled detail is the quality of the original, such as "1080p", and selects the wording
    // that compares the two.
    if (!detail.empty()) {
      return fmt::format("{} converted to {} for a lower quality than the {} original.",
                         UpperFirst(noun), target, detail);
    }
    return fmt::format("{} converted to {} for the lower quality steps.", subject, target);
  }
  if (c == "needs_conversion") {
    return fmt::format("This file has to be converted before it can play on {}.", who);
  }
  if (c == "unreadable_label") {
    return fmt::format("The picture is labelled in a way {} can't read without repackaging it.",
                       who);
  }
  // The three codes share one wording, because from already says what is wrong, as in "12-bit
  // HEVC". For sound the closing "can't play" part is dropped.
  if (c == "codec" || c == "chroma" || c == "bit_depth") {
    if (stream == "audio") return fmt::format("{} converted to {} for {}.", subject, target, who);
    return fmt::format("{} converted to {}: {} can't play {}.", subject, target, who, from);
  }
  return "";
}

std::optional<Reason> For(const std::optional<Reason>& reason, std::string_view device) {
  if (!reason) return std::nullopt;
  Reason r = *reason;
  // The device must be set before Sentence runs, since the sentence names it. The fallback is
  // stored as well, so the JSON names a device even when the caller gave none.
  r.device = device.empty() ? "this device" : std::string(device);
  r.text = r.Sentence();
  return r;
}

// The bit depth used here is the one judging pass-through uses, so a 12-bit picture whose depth
// was not recorded is explained as such.
Reason VideoTranscodeReason(const Stream& s) {
  Reason r;
  r.stream = "video";
  std::string label = VideoCodecLabel(s);
  if (s.codec.empty()) {
    r.code = "unknown_codec";
    return r;
  }
  if (s.codec == "h264" || s.codec == "hevc") {
    // Tested before the bit depth, so a 12-bit profile 5 stream is explained by its missing HDR10
    // layer. Profiles 7 and 8 go on to the depth test.
    if (s.codec == "hevc" && s.dolby_vision && s.dv_profile != 7 && s.dv_profile != 8) {
      r.code = "no_hdr10_base";
      r.from = fmt::format("Dolby Vision profile {}", s.dv_profile);
      return r;
    }
    // The highest depth that is not itself the reason: a 10-bit HEVC stream passes on to chroma, a
    // 10-bit H.264 stream stops here.
    int limit = s.codec == "hevc" ? 10 : 8;
    int depth = VideoBitDepth(s);
    if (depth > limit) {
      r.code = "bit_depth";
      r.from = fmt::format("{}-bit {}", depth, label);
      r.detail = fmt::format("{}-bit", depth);
      return r;
    }
    // Reached by elimination. The chroma format is not examined, so this answer holds only for a
    // stream already known to be unable to pass through.
    r.code = "chroma";
    r.from = label + " " + std::string(TrimSpace(s.profile));
    r.detail = s.profile;
    return r;
  }
  r.code = "codec";
  r.from = label;
  return r;
}

Reason AudioTranscodeReason(const Stream& s) {
  Reason r;
  r.stream = "audio";
  if (s.codec.empty()) {
    r.code = "unknown_codec";
    return r;
  }
  r.code = "codec";
  r.from = AudioCodecLabel(s);
  return r;
}

// Matches lower-case codec names exactly. Other names are upper-cased, so "prores" becomes
// "PRORES", and an empty name stays empty.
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
  return ToUpperASCII(codec);
}

std::string EncodeLabel(std::string_view kind, std::string_view codec, bool ten_bit) {
  if (kind == "audio") {
    // AudioCodecLabel takes a Stream, so one with only the codec set stands in for the target. The
    // ten_bit flag has no effect on audio.
    Stream s;
    s.codec = std::string(codec);
    return AudioCodecLabel(s);
  }
  std::string label = VideoCodecLabel(codec);
  return ten_bit ? "10-bit " + label : label;
}

// The JSON library finds these four by argument-dependent lookup, so they must stay in the
// namespace of Reason. One pair serves each JSON type, and both share the templates above.
void to_json(nlohmann::json& j, const Reason& v) { PutReason(j, v); }
void to_json(nlohmann::ordered_json& j, const Reason& v) { PutReason(j, v); }
void from_json(const nlohmann::json& j, Reason& v) { GetReason(j, v); }
void from_json(const nlohmann::ordered_json& j, Reason& v) { GetReason(j, v); }

}  // namespace kavrin::media
