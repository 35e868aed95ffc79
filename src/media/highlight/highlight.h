// The moments of a film or episode that make the best short preview clips: stretches where the
// picture moves, is well lit, contrasty, colourful and detailed, the sound is loud, and there are
// few cuts. Candidate windows are spread over the middle of the file, measured from sampled
// frames and sound, scored against each other, and the best are chosen spread over the file.
// Everything here is computation on values in memory.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace salverin::media::highlight {

// Every frame given to Analyze: packed 8-bit RGB of this size.
inline constexpr int kFrameWidth = 160;
inline constexpr int kFrameHeight = 90;
inline constexpr size_t kFrameBytes = size_t{kFrameWidth} * kFrameHeight * 3;
// The rate at which frames are sampled.
inline constexpr int kFramesPerSecond = 6;

// Frames start up to but not including end.
struct Span {
  int start = 0;
  int end = 0;
  bool operator==(const Span&) const = default;
};

struct Metrics {
  double luma = 0;      // mean brightness, 0 to 255
  double contrast = 0;  // mean standard deviation of brightness
  double colour = 0;    // mean colourfulness
  double edges = 0;     // mean brightness gradient
  double motion = 0;    // mean difference between consecutive frames, cuts left out
  int cuts = 0;
  double dark_fraction = 0;  // share of frames darker than 16
  int frames = 0;
  Span best_span;       // the longest run of frames without a cut
  double audio_db = 0;  // loudness, dB relative to full scale, floor -60
  bool has_audio = false;
};

// One candidate stretch of the file.
struct Window {
  double start = 0;   // seconds
  double length = 0;  // seconds
  Metrics metrics;
  double score = 0;
};

// One chosen clip moment.
struct Pick {
  double start_s = 0;
  double duration_s = 0;
  double score = 0;
  bool operator==(const Pick&) const = default;
};
void to_json(nlohmann::json& j, const Pick& p);
void from_json(const nlohmann::json& j, Pick& p);

// count windows of seconds + 2 spread over the middle of the file; reach (0 for the default) is
// the furthest share of the file a window may end at.
std::vector<Window> Candidates(int count, double duration_s, double seconds, double reach);
// Measures a window's frames (kFrameBytes each, in time order; any other size is left out) and
// its mono samples (empty when the clip has no sound).
Metrics Analyze(const std::vector<std::string>& frames, const std::vector<int16_t>& samples);
// Scores every window against the others.
void Score(std::vector<Window>& windows, double seconds);
// At most count clip moments of seconds, spread over the file, never two neighbouring windows,
// in time order.
std::vector<Pick> Choose(const std::vector<Window>& windows, int count, double seconds);
// The clip's frame size for a height: 16:9, even width; a height below 1 is 540.
std::pair<int, int> Canvas(int height);

}  // namespace salverin::media::highlight
