// The device transcode: a whole-file transcode whose video is encoded on the worker's hardware
// accelerator, with the audio, subtitle, colour and attachment handling of the software command
// (encode::BuildArgs), which is also its fallback.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "media/encode/encode.h"
#include "media/probe/probe.h"
#include "media/stream/encoder.h"

namespace salverin::media::stream {

// True when the accelerator of enc can encode the spec's video: it is not a copy, the
// accelerator has an encoder of its own for the codec ("h264" for codecs it does not know) and
// enc may use it, and a 10-bit HEVC output on VAAPI has the device's HEVC 10-bit support.
bool TranscodesOnHardware(const probe::MediaInfo* info, const encode::TranscodeSpec& spec,
                          const Encoder& enc);

// The complete argument list, without the output path and with an empty element after "-i" for
// ffexec::Run. On Quick Sync and VAAPI the source is decoded and scaled on the device when the
// device decodes its codec, and uploaded otherwise; on NVENC and VideoToolbox the filters run on
// the processor. When TranscodesOnHardware fails: encode::BuildArgs of the same inputs. The
// command suits the ffmpeg release ffmpeg.
std::vector<std::string> TranscodeArgs(const probe::MediaInfo* info, const encode::Logger& logger,
                                       const encode::TranscodeSpec& spec, const Encoder& enc,
                                       encode::FFmpegVersion ffmpeg);

// The input arguments of a Quick Sync or VAAPI device, and whether decoding runs on it.
std::pair<std::vector<std::string>, bool> DeviceInputArgs(const probe::MediaInfo* info,
                                                          std::string_view accel,
                                                          const std::string& device,
                                                          const CodecSet& decode);
// The "-vf" value of a Quick Sync or VAAPI transcode; empty for none. height 0 means no scaling.
std::string DeviceFilter(std::string_view accel, bool on_device, int height, int depth);

}  // namespace salverin::media::stream
