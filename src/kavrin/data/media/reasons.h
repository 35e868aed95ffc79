// Why a stream is converted, copied, relabelled or played as it is: a machine-readable code with
// the facts its plain English sentence needs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kavrin/data/media/info.h"

namespace kavrin::media {

struct Reason {
  std::string code;
  std::string stream;  // "video", "audio", or anything else for the whole file
  std::string from;
  std::string to;
  int height = 0;
  std::string detail;
  std::string device;  // empty means "this device"
  std::string text;    // the sentence, filled by For

  // The sentence, or "" for an unknown code.
  std::string Sentence() const;

  bool operator==(const Reason&) const = default;
};

// A copy for the named device (empty: "this device") with its sentence filled in; nothing for
// nothing.
std::optional<Reason> For(const std::optional<Reason>& reason, std::string_view device);

// The reason for converting a video stream that cannot pass through.
Reason VideoTranscodeReason(const Stream& s);
// The reason for converting an audio stream; the caller fills To.
Reason AudioTranscodeReason(const Stream& s);
// "H.264", "HEVC", "VC-1", ...
std::string VideoCodecLabel(std::string_view codec);
inline std::string VideoCodecLabel(const Stream& s) { return VideoCodecLabel(s.codec); }
// The short name of an encode target.
std::string EncodeLabel(std::string_view kind, std::string_view codec, bool ten_bit);

void to_json(nlohmann::json& j, const Reason& v);
void to_json(nlohmann::ordered_json& j, const Reason& v);
void from_json(const nlohmann::json& j, Reason& v);
void from_json(const nlohmann::ordered_json& j, Reason& v);

}  // namespace kavrin::media
