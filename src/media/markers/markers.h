// Where the opening titles and the end credits of episodes lie. The audio detector compares the
// fingerprints of the episodes of a season: a stretch that recurs in neighbouring episodes is the
// intro (heads fingerprinted) or the credits (tails). The visual detector reads the frames of a
// file's trick-play sheet: end credits are mostly dark with small bright text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "media/sheet/sheet.h"

namespace salverin::media::markers {

// Fingerprint items per second.
inline constexpr double kItemsPerSecond = 8.06;

// A raw audio fingerprint: one item every 1 / kItemsPerSecond seconds.
using Fingerprint = std::vector<uint32_t>;

// One detected stretch.
struct Marker {
  int index = 0;  // the episode's position in the list given to Detect; 0 for a visual marker
  double start_s = 0;
  double end_s = 0;
  double confidence = 0;  // 0 to 1
  bool operator==(const Marker&) const = default;
};

// One matched stretch of one episode.
struct Span {
  double start_s = 0;
  double end_s = 0;
  bool operator==(const Span&) const = default;
};

// Where a fingerprint lies in its file.
struct Window {
  double from_s = 0;      // file time at which the fingerprinted audio starts
  double duration_s = 0;  // the file's duration
};

// The measures of one sprite frame.
struct FrameStats {
  double dark = 0;         // share of sampled pixels darker than 40
  double bright = 0;       // share brighter than 170
  double mean = 0;         // mean brightness
  double chroma = 0;       // mean of max(R, G, B) - min(R, G, B)
  double dark_chroma = 0;  // mean chroma of the dark pixels
  double edges = 0;        // share whose right-hand neighbour differs by more than 25
  bool operator==(const FrameStats&) const = default;
};

// The result of matching two fingerprints; times in seconds from the start of each.
struct MatchResult {
  bool matched = false;
  double a_start_s = 0;
  double a_end_s = 0;
  double b_start_s = 0;
  double b_end_s = 0;
  bool operator==(const MatchResult&) const = default;
};

// The longest stretch, at least min_s long and cut to max_s, on which a and b agree at any
// alignment.
MatchResult Match(const Fingerprint& a, const Fingerprint& b, double min_s, double max_s);

// Called by every comparison before it starts; must be safe to call from several threads.
using YieldFunc = std::function<base::Status()>;

// Compares every episode with the next four, concurrently, and gives each episode the consensus
// of its matched stretches: at most one marker per episode, in episode order, times relative to
// its fingerprint. An absent fingerprint keeps its position.
std::vector<Marker> Detect(const std::vector<std::optional<Fingerprint>>& fingerprints,
                           const YieldFunc& yield, double min_s, double max_s);

// The markers in file times; an end less than slack_s before the end of its file runs to the
// end. A marker whose position has no window is left out.
std::vector<Marker> InFileTime(const std::vector<Marker>& markers,
                               const std::vector<Window>& windows, double slack_s);

// The measures of a sprite frame, sampling every second pixel in both directions.
FrameStats Stats(const sheet::Image& image);

// The end credits among a file's sprite frames (times and their measures), at least
// min_length_s long; none when there are none.
std::optional<Marker> DetectVisualCredits(const std::vector<double>& times,
                                          const std::vector<FrameStats>& stats, double duration_s,
                                          double min_length_s);

}  // namespace salverin::media::markers
