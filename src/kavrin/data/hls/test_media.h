// Test helpers: real media made on the fly with ffmpeg and described with ffprobe.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/data/media/info.h"

namespace kavrin::hls::testing {

inline bool HaveFFmpeg() {
  return base::LookPath("ffmpeg").has_value() && base::LookPath("ffprobe").has_value();
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("hls-test") {}
};

// Runs ffmpeg quietly with the given arguments; the error tail when it fails.
inline std::string FFmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto out =
      base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = all});
  if (!out) return out.error().Message();
  if (!out->status.Success()) return out->err_tail.empty() ? "ffmpeg failed" : out->err_tail;
  return "";
}

// The media description of a file as ffprobe reports it.
inline base::Result<media::Info> Probe(const std::string& path) {
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = "ffprobe",
                                     .args = {"-v", "error", "-print_format", "json",
                                              "-show_format", "-show_streams", path}});
  if (!out) return std::unexpected(out.error());
  if (auto st = base::CheckExit(*out); !st) return std::unexpected(st.error());
  return media::ParseFFprobe(out->out);
}

}  // namespace kavrin::hls::testing
