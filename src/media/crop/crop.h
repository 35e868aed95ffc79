// Letterbox and pillarbox detection: ffmpeg's cropdetect runs on short windows spread through a
// video, each window settles on one rectangle (or on "no bars"), and the windows are combined
// into one crop. Rect is the crop rectangle that every picture operation shares.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::crop {

inline const base::Sentinel ErrTooFewFrames{"crop: too few usable frames to tell"};

// The detector's version: an answer of another version is detected again.
inline constexpr int kVersion = 3;

// The kept area of a frame: its size and its top-left corner, in pixels.
struct Rect {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;

  // "W:H:X:Y".
  std::string String() const;
  // The ffmpeg crop filter, "crop=W:H:X:Y".
  std::string Filter() const;
  bool operator==(const Rect&) const = default;
};

void to_json(nlohmann::json& j, const Rect& r);
void to_json(nlohmann::ordered_json& j, const Rect& r);
void from_json(const nlohmann::json& j, Rect& r);

// A rectangle written "W:H:X:Y": four non-negative decimal integers, W and H not 0.
std::optional<Rect> Parse(std::string_view text);

// The verdict on one rectangle in a W x H frame: a real crop (rect, true), the full frame within a
// pixel (none, true), or not a plausible picture area (none, false).
struct Verdict {
  std::optional<Rect> rect;
  bool ok = false;
  bool operator==(const Verdict&) const = default;
};
Verdict Classify(const Rect& r, int width, int height);

// The result of one window.
struct Sample {
  std::optional<Rect> rect;
  bool ok = false;
};

// Runs a prepared ffmpeg to its end and returns its failure.
using RunFunc = std::function<base::Status(ffexec::Cmd& cmd)>;
// Derives a context with a time limit, with its release function.
using DeadlineFunc = std::function<std::pair<base::Context, base::CancelFunc>(
    const base::Context& ctx, base::Duration limit)>;

// Starts the command and waits for it; a failed exit is an error.
base::Status RunToEnd(ffexec::Cmd& cmd);
// base::WithTimeout.
std::pair<base::Context, base::CancelFunc> WithLimit(const base::Context& ctx,
                                                     base::Duration limit);

// The arguments of one cropdetect window over the file, read as a local file only.
std::vector<std::string> WindowArgs(std::string_view path, double start_s, double length_s);

// Settles one window's cropdetect log to a verdict.
Verdict Settle(std::string_view output, int width, int height);

// Runs one window with run and settles its log; a failed run is (none, false).
Verdict Window(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
               int width, int height, const RunFunc& run, double start_s, double length_s);

// Where the windows of a video of this duration start.
std::vector<double> WindowStarts(double duration_s);

// Whether the windows (of length_s from each start, in order) are read as one stretch: each starts
// within 5 s of the end of the one before, so that separate seeks would decode some pictures
// again from the keyframes before them.
bool Joined(const std::vector<double>& starts, double length_s);
// The arguments of one run over such windows: the stretch from the first start to the last end,
// read as a local file only, each window its own cropdetect and output.
std::vector<std::string> JoinedArgs(std::string_view path, const std::vector<double>& starts,
                                    double length_s);
// The lines of such a run's log that come from the given window's cropdetect.
std::vector<std::string> WindowLines(std::string_view output, size_t window);
// Runs the joined windows with run and settles each window's lines; nothing when the run failed.
std::optional<std::vector<Verdict>> JoinedWindows(
    const base::Context& ctx, const std::string& ffmpeg, const std::string& path, int width,
    int height, const RunFunc& run, const std::vector<double>& starts, double length_s);

// Combines the windows' samples into one crop, or none when the picture has no bars.
std::optional<Rect> Combine(const std::vector<Sample>& samples, int width, int height);

// Samples the video within 180 s and returns its crop, or none when it needs none; windows that
// are Joined are read in one run (window by window again when it fails). Fails with
// "crop: unknown frame size", ErrTooFewFrames, or the context's error.
base::Result<std::optional<Rect>> DetectWithin(const base::Context& ctx, const std::string& ffmpeg,
                                               const std::string& path, int width, int height,
                                               const RunFunc& run, double duration_s,
                                               const DeadlineFunc& deadline);

}  // namespace salverin::media::crop
