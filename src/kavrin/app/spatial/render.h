// The spatial-audio renderer of this system: reads a Matroska stream holding one object-audio
// track on its standard input and writes 12 channels of interleaved f32le PCM at 48000 Hz on
// its standard output: the 7.1 bed (FL FR FC LFE SL SR BL BR) and four height channels (FL FR
// BL BR). It renders the track's decoded channels onto the bed, with ffmpeg's own channel
// rematrixing, and leaves the heights silent: the objects' height metadata is not decoded.
//
// On its standard error it writes "start=<seconds>", the time on its input's timeline of the
// first sample, before any PCM; "error=<text>" when it fails; other lines are diagnostics. It
// exits 0 once its input ended and all its output is written, 1 otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::spatial {

// The decoding ffmpeg's arguments.
std::vector<std::string> RenderArgs();

// The start time in one line of the decoder's frame log ("... pts_time:1.5 ..."), if it has
// one.
std::optional<double> FrameTime(std::string_view line);

// Runs the renderer with the ffmpeg program on this process's standard input and output;
// gives the exit code.
int Render(const std::string& ffmpeg);

}  // namespace kavrin::spatial
