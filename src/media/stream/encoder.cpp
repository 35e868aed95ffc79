/*
 * Turns what hardware detection found into an Encoder, a plain value that later code reads without
 * touching the hardware. Both factories take the software path when the accelerator cannot serve,
 * and then carry over only the SIMD flag. Codec sets are built once and shared through CodecSet,
 * so copying an Encoder stays cheap. The two free functions at the end choose ffmpeg encoder
 * names.
 */
#include "media/stream/encoder.h"

#include <algorithm>

namespace salverin::media::stream {
namespace {

CodecSet SetOf(const std::vector<std::string>& codecs) {
  return std::make_shared<const std::set<std::string, std::less<>>>(codecs.begin(), codecs.end());
}

Encoder SoftwareWith(bool simd) {
  Encoder e;
  e.tone_map.simd = simd;
  return e;
}

}  // namespace

bool Encoder::CanEncode(std::string_view codec) const { return !encode || encode->contains(codec); }

bool Encoder::CanDecode(std::string_view codec) const { return !decode || decode->contains(codec); }

Encoder Encoder::Software() const { return SoftwareWith(tone_map.simd); }

Encoder FromDevice(const hwaccel::Device& device, bool simd) {
  if (!device.usable) return SoftwareWith(simd);
  Encoder e;
  // An empty accelerator name is taken as VAAPI, whose render node path is then kept. The encode
  // set stays null here, so CanEncode accepts every codec.
  e.hw = device.accel.empty() ? "vaapi" : device.accel;
  if (e.hw == "vaapi") e.device = device.path;
  e.hevc10 = device.hevc10;
  e.av1 = device.av1;
  e.qvbr = device.qvbr;
  e.tone_map = {.simd = simd, .open_cl = device.tone_map_open_cl};
  e.decode = SetOf(device.decoders);
  return e;
}

Encoder FromDetect(const hwaccel::Result& result, std::string_view accel, bool simd) {
  auto it = result.accelerators.find(std::string(accel));
  if (it == result.accelerators.end()) return SoftwareWith(simd);
  const hwaccel::Capabilities& caps = it->second;
  // H.264 is the codec HWEncoder falls back to, so an accelerator without it is passed over whole,
  // even if it encodes HEVC.
  if (std::find(caps.encoders.begin(), caps.encoders.end(), "h264") == caps.encoders.end()) {
    return SoftwareWith(simd);
  }
  Encoder e;
  e.hw = std::string(accel);
  e.hevc10 = caps.hevc10;
  e.av1 = caps.av1;
  e.qvbr = caps.qvbr;
  e.tone_map = {.simd = simd, .open_cl = accel == "vaapi" && caps.tone_map_open_cl};
  e.decode = SetOf(caps.decoders);
  e.encode = SetOf(caps.encoders);
  if (accel == "qsv") e.device = result.devices.qsv;
  if (accel == "vaapi") e.device = result.devices.vaapi;
  return e;
}

bool HasEncoder(std::string_view codec, std::string_view accel) {
  if (accel.empty() || (codec != "hevc" && codec != "av1")) return false;
  // An encoder of its own shows as a name that differs from the one chosen for software.
  return hwaccel::SelectEncoder(codec, accel) != hwaccel::SelectEncoder(codec, "");
}

std::string HWEncoder(std::string_view codec, std::string_view accel) {
  if (HasEncoder(codec, accel)) return hwaccel::SelectEncoder(codec, accel);
  return hwaccel::SelectEncoder("h264", accel);
}

}  // namespace salverin::media::stream
