// How closely a transcoded file matches its source by the VMAF metric: ffmpeg's libvmaf filter
// over a few short windows spread through the source, reported as the mean and the lowest window
// score with how many windows were scored and how many failed. An ffmpeg without libvmaf scores
// by SSIM instead, mapped onto the same 0-100 scale by EstimateFromSSIM, and says so: its scores
// are named "estimated from SSIM". An ffmpeg with neither filter gives no score at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/probe/probe.h"

namespace salverin::media::vmaf {

inline const base::Sentinel ErrNoLibVMAF{"vmaf: ffmpeg has no libvmaf filter"};

// How a score is measured: by libvmaf itself, or estimated from SSIM where ffmpeg has no libvmaf.
enum class Metric { kVMAF, kSSIM };

// The name of the method a run's details show beside its score.
std::string_view MethodName(Metric m);

// One comparison of the judged file with its reference.
struct Window {
  std::string dist_path;  // the file judged, ffmpeg's first input
  std::string ref_path;   // the reference, ffmpeg's second input
  double dist_off_s = 0;  // where the judged file's video begins on its own time line
  double ref_off_s = 0;   // the reference position matching the judged video's start
  double start_s = 0;     // from the video start
  double length_s = 0;
  // How long before a window the judged file's reading begins. A file whose seeks may land late
  // is read from 5 s before; one with an index of its pictures (Matroska, MP4) is read from the
  // window's start, which it seeks to exactly, so that a long stretch between its keyframes is
  // not decoded for nothing.
  double dist_lead_s = 5;
  // The same for the reference.
  double ref_lead_s = 5;
  // How long after the window both readings go on: the time line a reading is measured on is its
  // container's, on which the video may begin later, and a picture's length more.
  double past_s = 5;
  int decode_threads = 0;  // threads of each input's decoder; ffmpeg's own choice at 0
  int width = 0;  // the reference's frame size; the judged video is scaled to it when both > 0
  int height = 0;
  Metric metric = Metric::kVMAF;

  // The ffmpeg arguments of this window; both inputs are read as local files only.
  std::vector<std::string> Args() const;
};

using WindowFunc =
    std::function<base::Result<double>(const base::Context&, const std::string&, const Window&)>;
// Scores the windows of tmpl at these starts together: one score a start, in their order.
using BatchFunc = std::function<base::Result<std::vector<double>>(
    const base::Context&, const std::string& ffmpeg, const Window& tmpl,
    const std::vector<double>& starts)>;
using ProbeFunc = std::function<base::Result<probe::MediaInfo>(
    const base::Context&, const std::string& ffprobe, const std::string& path)>;

struct Scores {
  double mean = 0;
  double min = 0;
  int windows = 0;                 // scored
  int failed = 0;                  // failed
  std::optional<base::Error> err;  // the first failure, when any failed
  Metric metric = Metric::kVMAF;
};

// Scores the transcoded file against the source over `windows` windows (3 below 1) of
// `length_s` seconds (4 when 0 or less). Fails when the source cannot be probed or no window
// could be scored; otherwise failed windows are counted beside the scores. The windows of each
// of Batches are scored together by batch (ScoreBatch when empty), up to at_once batches side by
// side (asked once, before the first; one at a time when it is empty or says 1 or less); a window
// function given without a batch function scores every window on its own instead.
base::Result<Scores> Score(const base::Context& ctx, const std::string& ffmpeg,
                           const std::string& ffprobe, const std::string& dist,
                           const std::string& ref, int windows, double length_s,
                           const ProbeFunc& probe = {}, const WindowFunc& window = {},
                           Metric metric = Metric::kVMAF, const BatchFunc& batch = {},
                           const std::function<int()>& at_once = {});

// Where the windows of a source of duration_s start.
std::vector<double> WindowStarts(double duration_s, int windows, double length_s);

// Scores one window with ffmpeg, trying once more after a failure unless the context has ended
// or ffmpeg has no libvmaf.
base::Result<double> ScoreWindow(const base::Context& ctx, const std::string& ffmpeg,
                                 const Window& w);

// The windows (their indexes in starts, in order) that one ffmpeg run scores together: windows
// whose stretches of the two files, as Window::Args reads them for tmpl, overlap are read once
// for all of them, so that a short film is not decoded again for every window; windows apart are
// read each from its own start, so that the stretch between them is not decoded.
std::vector<std::vector<size_t>> Batches(const std::vector<double>& starts, const Window& tmpl);

// The ffmpeg arguments that score the windows of tmpl at these starts in one run: both files are
// read once over the stretch the windows need, and each window has its own comparison.
std::vector<std::string> BatchArgs(const Window& tmpl, const std::vector<double>& starts);

// Scores the windows of tmpl at these starts in one ffmpeg run (BatchArgs), trying once more
// after a failure unless the context has ended or ffmpeg has no libvmaf.
base::Result<std::vector<double>> ScoreBatch(const base::Context& ctx, const std::string& ffmpeg,
                                             const Window& tmpl, const std::vector<double>& starts);
// Scores the windows of tmpl at these starts each in an ffmpeg run of its own (ScoreBatch of one
// window), at most at_once at a time, the scores in the order of the starts. A window compares
// the same pictures as in the shared run, so its score is the same; the runs read more of both
// files in all (each its own lead-in), but end sooner where cores are idle. The first failure
// fails them all.
base::Result<std::vector<double>> ScoreApart(const base::Context& ctx, const std::string& ffmpeg,
                                             const Window& tmpl, const std::vector<double>& starts,
                                             int at_once);

// The scores of a batch's windows, in the order of their starts, from ffmpeg's error output:
// one summary a comparison, told apart by the filter's place in the graph.
base::Result<std::vector<double>> ParseBatch(std::string_view output, Metric metric, size_t n);

// The score in ffmpeg's error output ("VMAF score: 93.456789").
base::Result<double> ParseScore(std::string_view output);
// The mean SSIM of all planes in the ssim filter's summary ("SSIM Y:0.99 ... All:0.987 (18.9)").
base::Result<double> ParseSSIM(std::string_view output);

// A score on VMAF's 0-100 scale estimated from a mean SSIM (0-1). The curve is piecewise linear
// through these points and flat outside them:
//   SSIM  0.70  0.80  0.90  0.95  0.97  0.98  0.99  1.00
//   score    0    20    50    72    83    90    95   100
// It follows how the two measures rank typical lossy encodes (SSIM 0.98 is a good encode, SSIM
// below 0.90 visibly damaged); it is an estimate, never reported as VMAF itself.
double EstimateFromSSIM(double ssim);

// Whether ffmpeg lists the libvmaf filter.
bool HasLibVMAF(const base::Context& ctx, const std::string& ffmpeg);
// How this ffmpeg can score: libvmaf when it has it, else SSIM when it has the ssim filter;
// nothing when it has neither or cannot be run.
std::optional<Metric> MetricOf(const base::Context& ctx, const std::string& ffmpeg);
// The same from ffmpeg's filter list (FilterList), for a caller that reads the list once for
// several uses.
std::optional<Metric> MetricIn(std::string_view filters);
// ffmpeg's filter list as `ffmpeg -hide_banner -filters` prints it; empty when it cannot be run.
std::string FilterList(const base::Context& ctx, const std::string& ffmpeg);

}  // namespace salverin::media::vmaf
