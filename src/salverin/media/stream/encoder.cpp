/*
 * Describes which encoder, decoder and tone mapping a stream can use, built from a single device
 * or from a whole detection result. Both builders fall back to a software Encoder that carries
 * only the SIMD choice when the hardware isn't usable. HasEncoder and HWEncoder then pick encoder
 * names for a codec and accelerator.
 */
#include "salverin/media/stream/encoder.h"

#include <algorithm>

namespace salverin::media::stream {
namespace {

CodecSet SetOf(const std::vector<std::string>& codecs) {
  return std::make_shared<const std::set<std::string, std::less<>>>(codecs.begin(), codecs.end());
}

Encoder SoftwareWith(bool simd) {
  Encoder e;
  e.ToneMap.SIMD = simd;
  return e;
}

}  // namespace

// A null set sets no limit, while an empty one refuses each codec.
bool Encoder::CanEncode(std::string_view codec) const { return !Encode || Encode->contains(codec); }

bool Encoder::CanDecode(std::string_view codec) const { return !Decode || Decode->contains(codec); }

Encoder Encoder::Software() const { return SoftwareWith(ToneMap.SIMD); }

Encoder FromDevice(const hwaccel::Device& device, bool simd) {
  if (!device.Usable) return SoftwareWith(simd);
  Encoder e;
  e.HW = device.Accel.empty() ? "vaapi" : device.Accel;
  // Other accelerators leave Device unset here.
  if (e.HW == "vaapi") e.Device = device.Path;
  e.HEVC10 = device.HEVC10;
  e.AV1 = device.AV1;
  e.QVBR = device.QVBR;
  e.ToneMap = {.SIMD = simd, .OpenCL = device.ToneMapOpenCL};
  e.Decode = SetOf(device.Decoders);
  return e;
}

Encoder FromDetect(const hwaccel::Result& result, std::string_view accel, bool simd) {
  auto it = result.Accelerators.find(std::string(accel));
  if (it == result.Accelerators.end()) return SoftwareWith(simd);
  const hwaccel::Capabilities& caps = it->second;
  // An accelerator without h264 is turned down, as HWEncoder falls back to h264.
  if (std::find(caps.Encoders.begin(), caps.Encoders.end(), "h264") == caps.Encoders.end()) {
    return SoftwareWith(simd);
  }
  Encoder e;
  e.HW = std::string(accel);
  e.HEVC10 = caps.HEVC10;
  e.AV1 = caps.AV1;
  e.QVBR = caps.QVBR;
  e.ToneMap = {.SIMD = simd, .OpenCL = accel == "vaapi" && caps.ToneMapOpenCL};
  e.Decode = SetOf(caps.Decoders);
  e.Encode = SetOf(caps.Encoders);
  if (accel == "qsv") e.Device = result.Devices.QSV;
  if (accel == "vaapi") e.Device = result.Devices.VAAPI;
  return e;
}

bool HasEncoder(std::string_view codec, std::string_view accel) {
  if (accel.empty() || (codec != "hevc" && codec != "av1")) return false;
  // Hardware support shows when naming the accelerator changes the encoder SelectEncoder picks.
  return hwaccel::SelectEncoder(codec, accel) != hwaccel::SelectEncoder(codec, "");
}

std::string HWEncoder(std::string_view codec, std::string_view accel) {
  if (HasEncoder(codec, accel)) return hwaccel::SelectEncoder(codec, accel);
  return hwaccel::SelectEncoder("h264", accel);
}

}  // namespace salverin::media::stream
