// The ffmpeg command that renders a preview clip: excerpts of a video, each cropped to its picture
// area, scaled to fill the canvas and tone-mapped when the source is HDR, joined with crossfades,
// faded in and out, with loudness-normalised stereo sound when there is a single excerpt, encoded
// as H.264 (and on a VAAPI device optionally HEVC in the same run) in MP4 files with their index
// at the front. Only builds arguments; the caller runs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "media/crop/crop.h"

namespace salverin::media::clip {

// One stretch of the source in the clip.
struct Excerpt {
  double start_s = 0;
  double duration_s = 0;
  std::optional<crop::Rect> crop;  // the picture area to keep; none keeps the whole frame
};

struct RenderInput {
  std::string path;               // the source, opened once per excerpt as a local file
  std::vector<Excerpt> excerpts;  // in clip order; at least one
  int width = 0;                  // canvas
  int height = 0;                 // canvas
  bool hdr = false;               // tone-mapped to SDR
  std::string matrix;             // the source's colour matrix as probed; used only when known
  std::optional<int> audio;       // absolute index of the audio stream; none makes a silent clip
  // The file of the film's tone-mapping table (media/stream/tonetable.h), read in one pass as the
  // playback streams read it; empty: the filters compute the tone mapping of every pixel.
  std::string tone_table;
};

// The whole argument list (without the program name). outputs holds the H.264 path, then the
// HEVC path, which is rendered only with a render device, hevc set and both paths given. An empty
// render_device renders in software; decode_device, with a render device, decodes on VAAPI.
std::vector<std::string> RenderArgs(const std::string& render_device,
                                    const std::string& decode_device, bool hevc, bool simd,
                                    const std::vector<std::string>& outputs, const RenderInput& in);

}  // namespace salverin::media::clip
