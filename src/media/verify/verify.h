// Whether a transcoded file may replace its source: it is whole (large enough, the size its
// container records agrees with the size on disk, it has video), holds the expected streams of
// each kind, lasts as long as the source within a tolerance, and decodes at its start, middle and
// end without an error.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/probe/probe.h"

namespace salverin::media::verify {

// The smallest file that can be a finished transcode.
inline constexpr int64_t kMinBytes = 65536;

// What a transcoded file must satisfy.
struct Expectations {
  double duration_s = 0;  // 0 or less: no duration check
  // The source's duration measured from its video packets; when above 0 it is the expected
  // duration and the output is measured the same way.
  double measured_source_duration_s = 0;
  std::string source_container;  // "mpegts" widens the tolerance
  std::optional<int> video_streams;
  std::optional<int> audio_streams;
  std::optional<int> subtitle_streams;

  bool operator==(const Expectations&) const = default;
};

using ProbeFunc = std::function<base::Result<probe::MediaInfo>(
    const base::Context&, const std::string& ffprobe, const std::string& path)>;
using DecodeFunc = std::function<base::Status(const base::Context&, const std::string& ffmpeg,
                                              const std::string& path, double duration_s)>;
using PacketDurationFunc = std::function<base::Result<double>(
    const base::Context&, const std::string& ffprobe, const std::string& path)>;
using VideoEndFunc =
    std::function<base::Result<double>(const base::Context&, const std::string& ffprobe,
                                       const std::string& path, const probe::MediaInfo& info)>;
// How many decode runs may go side by side now (asked when the decode begins); 1 or less, or
// none given: one run.
using AtOnceFunc = std::function<int()>;

// The programs, and replacements for the checks that run them (empty: the real ones). With the
// real decode check, a result's decode errors are compared with its source's.
struct Tools {
  std::string ffmpeg;
  std::string ffprobe;
  ProbeFunc probe;
  DecodeFunc decode;
  PacketDurationFunc packet_duration;
  VideoEndFunc video_end;
  AtOnceFunc at_once;
  // The smallest whole file; a caller that keeps the source of a small result anyway may lower it.
  int64_t min_bytes = kMinBytes;
};

struct Checked {
  int64_t size_bytes = 0;
  std::string video_codec;  // of the first video stream
  probe::MediaInfo info;
  double duration_s = 0;  // the container's
};

// Every check, in order; the first failure is the error. The decode windows stay within the
// output's pictures; pictures that end well before the container does (a subtitle or audio track
// outlasts them) pass only when the source's pictures, measured the same way, end as early. Without
// a source the windows run to the container's end.
base::Result<Checked> Check(const base::Context& ctx, const Tools& tools, const std::string& path,
                            const Expectations& want, const std::string& source = "");

struct Complete {
  probe::MediaInfo info;
  int64_t size_bytes = 0;  // on disk
};
// The file is whole: at least tools.min_bytes, its container's size within 4096 bytes of the size
// on disk, and it has a video stream.
base::Result<Complete> OutputComplete(const base::Context& ctx, const Tools& tools,
                                      const std::string& path);

// The output holds the expected number of video (attached pictures included), audio and
// subtitle streams; absent expectations are not checked.
base::Status CheckTrackCounts(const probe::MediaInfo& info, const Expectations& want);

// actual is within the larger of 2 s and fraction x expected of expected.
base::Status DurationWithinPct(double expected, double actual, double fraction);

// The expected duration and the tolerated fraction.
std::pair<double, double> ExpectedDuration(const Expectations& want);

// Decodes 5 s at the start, the middle and the end of the file; the first error stops it. A
// window that decodes no picture at all (it lies past the real end of a cut file) fails too.
base::Status DecodeCheck(const base::Context& ctx, const std::string& ffmpeg,
                         const std::string& path, double duration_s);
// The decode errors ffmpeg reports in DecodeCheck's windows, with the first one's text; a window
// that decodes no picture at all fails, as in DecodeCheck. One ffmpeg run decodes every window;
// when it finds errors, the windows are counted again one run each, so that counts of the same
// damage agree. With at_once above 1, each group of WindowGroups is decoded in a run of its own,
// up to at_once runs side by side, and the recount's runs go side by side too: each run reads
// what it would read in the shared run, and the results are taken in the windows' order, so the
// answer (the count, the first error, the failure and its text) is the one run's.
struct DecodeErrors {
  int64_t errors = 0;
  std::string first;

  bool operator==(const DecodeErrors&) const = default;
};
// threads above 0 is how many threads each decoder of a run may use (ffmpeg's own choice at 0):
// a check decoding beside busy encodes takes little of the processor in any case, and with few
// threads it spends less of it on sharing the work out.
base::Result<DecodeErrors> CountDecodeErrors(const base::Context& ctx, const std::string& ffmpeg,
                                             const std::string& path, double duration_s,
                                             int at_once = 1, int threads = 0);
// A result may have decode errors only where its source has as many: more errors in the result
// than in the source (or any, when the source could not be decoded for comparison) fail.
base::Status CompareDecodeErrors(const DecodeErrors& result,
                                 const std::optional<DecodeErrors>& source);
// Whether the result lasts as long as its source promised: a source whose container lasts longer
// than its pictures (by more than the tolerance), with a result whose container ends with those
// pictures, is a cut-off source, not a subtitle or audio track outlasting the pictures.
base::Status CheckSourceWhole(const Expectations& want, double result_container_s);
// The windows (their indexes in starts, in order) read as one stretch of the file: each window
// joins the one before it when it starts within 5 s of that one's end, so that a short film is
// decoded once rather than again from a keyframe before each window.
std::vector<std::vector<size_t>> WindowGroups(const std::vector<double>& starts);
// The ffmpeg arguments that decode every window (of 5 s from each start) of the file in one run,
// each group of WindowGroups an input of its own and each window its own output, logged at level
// "verbose" with each line's level named, so that the run's closing figures give each window's
// pictures. The decoders skip the loop filters, which find no error (CountArgs too).
std::vector<std::string> WindowsArgs(const std::string& path, const std::vector<double>& starts,
                                     int threads = 0);
// The decoder threads of a check's runs while no encode slot of the worker is idle: one, which
// spends nothing on sharing the work out, since beside busy encodes a check ends no sooner for
// more threads.
inline constexpr int kBusyDecodeThreads = 1;
// The video frames of each output file in such a run's log, by output number.
std::vector<int64_t> WindowFrames(std::string_view log);
// The decode errors in such a log: its lines of level "error" and worse.
DecodeErrors LevelErrorLines(std::string_view log);
// The ffmpeg arguments that decode every picture of a source's first video stream, the loop
// filters skipped, logged with each line's level named and the first picture decoded named by
// the showinfo filter; threads above 0 caps the decoder's.
std::vector<std::string> SourceCheckArgs(const std::string& path, int threads = 0);
// The decode errors in such a run's log: its lines of level "error" and worse after the first
// picture. What the decoder says before it has a picture is a stream joined between keyframes
// (a recording begun in the middle of a broadcast's group of pictures), not damage; a run that
// decodes no picture at all has every error counted.
DecodeErrors SourceErrorLines(std::string_view log);
// The ffmpeg arguments of one counted decode window: DecodeArgs without stopping at an error,
// decoded without the loop filters.
std::vector<std::string> CountArgs(const std::string& path, double start_s);
// The decode errors in ffmpeg's error output at level "error": one a line, but for the lines
// that say nothing of the pictures (SaysNothingOfThePictures).
DecodeErrors ErrorLines(std::string_view output);
// Whether a line of a decode's error output comes from the decode's own output side (the null
// muxer, the encoder that hands it the pictures, the filters, the output's reports) or is a
// timestamp note of a muxer: such a line tells nothing of whether the file decodes. The
// demuxer's and the decoders' lines, and ffmpeg's own lines about decoding, do.
bool SaysNothingOfThePictures(std::string_view line);
// Where DecodeCheck's windows start.
std::vector<double> DecodeWindows(double duration_s);
// Where the pictures of the first video stream (attached pictures aside) end, in seconds from the
// start of the file: the end of its last packet, read from the tail of the file, further back
// each time the tail holds no picture, the whole file at last.
base::Result<double> VideoEnd(const base::Context& ctx, const std::string& ffprobe,
                              const std::string& path, const probe::MediaInfo& info);
// The ffprobe arguments that list the video packets from from_s on (the whole file at 0 or less).
std::vector<std::string> VideoEndArgs(const std::string& path, double from_s);
// The latest packet end (its time plus its duration) in such a list; nothing when it has none.
std::optional<double> LastPacketEnd(std::string_view list);
// The ffmpeg arguments of one decode window.
std::vector<std::string> DecodeArgs(const std::string& path, double start_s);
// The video frames a decode window's progress report counts (its last "frame=").
int64_t DecodedFrames(std::string_view progress);

// The expectations inside a step's parameters, and read back (never fails).
nlohmann::json Params(const Expectations& want);
Expectations FromParams(const nlohmann::json& params);

}  // namespace salverin::media::verify
