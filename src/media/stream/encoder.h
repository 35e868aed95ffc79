// What a segment run, ladder or device transcode may use of the hardware.
//
// The command builders of this package never look at the hardware themselves: they are given an
// Encoder, made once from a render node or accelerator pseudo-device (FromDevice) or from a
// detection result (FromDetect). An Encoder whose HW is empty describes software encoding.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "media/hwaccel/hwaccel.h"

namespace salverin::media::stream {

// The worker's tone-mapping abilities.
struct ToneMapSupport {
  bool simd = false;     // ffmpeg offers the vectorised filter "tonemapx"
  bool open_cl = false;  // OpenCL tone mapping works on the VAAPI device

  bool operator==(const ToneMapSupport&) const = default;
};

// A set of codec names shared read-only by copies; null means "every codec".
using CodecSet = std::shared_ptr<const std::set<std::string, std::less<>>>;

struct Encoder {
  std::string hw;      // "videotoolbox", "qsv", "vaapi", "nvenc"; empty for software
  std::string device;  // render node for "vaapi", QSV device for "qsv"; else empty
  bool hevc10 = false;
  bool av1 = false;
  bool qvbr = false;
  ToneMapSupport tone_map;
  CodecSet decode;  // codecs the device decodes; null for every codec
  CodecSet encode;  // codecs the device encodes; null for every codec

  bool CanEncode(std::string_view codec) const;
  bool CanDecode(std::string_view codec) const;
  // The software form: everything cleared but SIMD tone mapping.
  Encoder Software() const;
};

// The Encoder of a render node or accelerator pseudo-device; software when it is not usable.
Encoder FromDevice(const hwaccel::Device& device, bool simd);
// The Encoder of one accelerator of a detection result; software when it does not encode H.264.
Encoder FromDetect(const hwaccel::Result& result, std::string_view accel, bool simd);

// True when the accelerator has an encoder of its own for "hevc" or "av1" (never for "h264",
// which every accelerator reaches through HWEncoder's fallback).
bool HasEncoder(std::string_view codec, std::string_view accel);
// The accelerator's encoder for the codec, or its H.264 encoder when it has none.
std::string HWEncoder(std::string_view codec, std::string_view accel);

}  // namespace salverin::media::stream
