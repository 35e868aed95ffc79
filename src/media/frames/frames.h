// The ffmpeg commands that read pictures and sound out of a video: a JPEG still on standard
// output with its filter chain (crop, HDR tone mapping, scaling), raw RGB frames with mono audio
// samples of a stretch, and a raw audio fingerprint. Only HasChromaprint runs a program; the rest
// build argument lists for callers to run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "media/crop/crop.h"

namespace salverin::media::frames {

struct StillRequest {
  std::string path;  // the input file (or its ffexec::InputPath form); read as a local file only
  double at_s = 0;
  std::vector<std::string> filter_chain;
  int quality = 0;              // the "-q:v" scale
  bool keyframes_only = false;  // inexact seek, keyframes decoded only
  bool one_thread = false;
  bool always_seek = false;  // "-ss" even at 0
};

struct SampleRequest {
  std::string path;
  double start_s = 0;
  double length_s = 0;
  int fps = 0;
  int width = 0;
  int height = 0;
  std::optional<int> audio_stream;  // absolute stream index; none samples no audio
  int sample_rate = 0;
  std::string audio_out;
  std::string vaapi_device;  // empty decodes in software
};

// A number of seconds with three decimals.
std::string Seconds(double s);

// One JPEG frame of the first video stream on standard output.
std::vector<std::string> StillArgs(const StillRequest& r);

// The HDR-to-SDR tone-mapping filters: the SIMD filter when ffmpeg has it, else the zscale chain.
std::vector<std::string> ToneMap(bool simd);

// A text as one option value of a filter in a filter graph: escaped for the option, then for the
// graph, so that no character of it (a path's ':' or ',') ends the value or the filter.
std::string FilterValue(std::string_view text);

// The tone mapping read from a film's table (tonetable.h) in one pass, on 16-bit RGB: `to_rgb`
// (a zscale to gbr full range, which may shrink the picture in the same pass), the table (BT.709
// colours for a display of gamma 2.4), then BT.709's matrix (the table's colours are BT.709
// already: the last pass converts no transfer or primaries).
std::vector<std::string> TableToneMap(std::string_view table, std::string_view to_rgb);

// The still's filters: the crop, HDR tone mapping (the SIMD filter when ffmpeg has it), scaling
// to width and full-range 4:2:0.
std::vector<std::string> Filters(int width, const std::optional<crop::Rect>& crop, bool tone_map,
                                 bool simd);

// Packed RGB frames on standard output and, with an audio stream, mono 16-bit samples.
std::vector<std::string> SampleArgs(const SampleRequest& r);

// A raw Chromaprint fingerprint of an audio window on standard output.
std::vector<std::string> FingerprintArgs(std::string_view path, std::string_view stream, int rate,
                                         double start_s, double length_s);

// Whether ffmpeg lists the chromaprint muxer.
bool HasChromaprint(const base::Context& ctx, const std::string& ffmpeg);
// The same over a "-muxers" listing.
bool ListsChromaprint(std::string_view muxers);

}  // namespace salverin::media::frames
