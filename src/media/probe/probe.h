// Running ffprobe and reading its output into the media model (model.h), and the fixed ffprobe
// argument lists other packages run.
//
// Every file name handed to ffprobe goes through InputPath, so a name from outside is never read
// as an option or a protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/probe/model.h"

namespace salverin::media::probe {

// The argument that names a file for ffprobe or ffmpeg: "file:" and the absolute, cleaned path.
std::string InputPath(std::string_view path);

// Where Probe and ProbeWithChapters read a file's description, in place of an ffprobe run: the
// same JSON text ffprobe writes with "-show_streams -show_format" (and "-show_chapters" when
// asked) for the file argument (InputPath's form), or none when the source cannot serve now
// (ffprobe runs then).
using JSONSource = std::function<std::optional<base::Result<std::string>>(
    const base::Context& ctx, const std::string& arg, bool chapters)>;
// Installs the source for the whole process (null: run ffprobe again).
void SetJSONSource(JSONSource fn);
// The installed source's text for the file at path; none when no source is installed or it
// cannot serve now.
std::optional<base::Result<std::string>> SourceJSON(const base::Context& ctx, std::string_view path,
                                                    bool chapters);

// Runs ffprobe once on the file and parses its output. Cancelling ctx kills ffprobe.
base::Result<MediaInfo> Probe(const base::Context& ctx, const std::string& ffprobe,
                              std::string_view path);

// One ffprobe run that also lists the file's chapters ("-show_chapters"): the model and the JSON
// ffprobe wrote, for the callers that read the chapters from it. One run instead of two: most
// of a run's cost is starting ffprobe.
struct WithChapters {
  MediaInfo info;
  std::string output;
};
base::Result<WithChapters> ProbeWithChapters(const base::Context& ctx, const std::string& ffprobe,
                                             std::string_view path);

// ffprobe's JSON output ("-show_format" and "-show_streams") to the model.
base::Result<MediaInfo> Parse(std::string_view output);

// Argument lists for other packages' ffprobe runs; the file comes last.
std::vector<std::string> JSONArgs(std::string_view path);
std::vector<std::string> ChaptersArgs(std::string_view path);
std::vector<std::string> PlayableEndArgs(std::string_view path);
std::vector<std::string> HDR10PlusArgs(std::string_view path, int stream_index);

// Whether the output of an HDR10PlusArgs run shows HDR10+ dynamic metadata.
base::Result<bool> ParseHDR10Plus(std::string_view output);
// The side data of the first frame of a stream, as ffprobe's JSON.
std::vector<std::string> FirstFrameSideDataArgs(std::string_view path, int stream_index);
// The HDR10 static metadata of the first frame in the output of a FirstFrameSideDataArgs run;
// none when it carries none or the output is not ffprobe's.
std::optional<HDR10Static> ParseFrameHDR10(std::string_view output);
// Gives each PQ video stream without HDR10 metadata in its container the metadata of its first
// frame: an encoder's SEI, which a file made without the container's copy has only there (the
// tone mapper reads it from the frames). A failed run leaves the stream as it was.
// The same from the first frames an output carries already ("frames", each with its
// "stream_index" and "side_data_list", as the probe child writes them for a probe with chapters).
// False, leaving the streams as they were, when some stream needs its first frame and the output
// holds no frames: ffprobe's own.
bool AddFirstFrames(std::string_view output, MediaInfo& info);
void AddFrameHDR10(const base::Context& ctx, const std::string& ffprobe, std::string_view path,
                   MediaInfo& info);

// The error of a failed ffprobe run: the last line ffprobe wrote to its error output (without
// the file argument in front of it, at most 300 bytes) and the run's error, which stays wrapped.
// `arg` is the exact file argument that was passed to ffprobe.
base::Error RunError(std::string_view path, std::string_view arg, const base::Error& run_err,
                     std::string_view stderr_text);

}  // namespace salverin::media::probe
