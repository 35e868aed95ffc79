// Small media helpers shared by the worker's tests: real ffmpeg on files the test makes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "kavrin/data/hls/test_media.h"

namespace kavrin::worker::media_testing {

// Whether ffmpeg and ffprobe are on the path.
inline bool HaveFFmpeg() { return base::LookPath("ffmpeg") && base::LookPath("ffprobe"); }

// Runs ffmpeg quietly with args; gives "" on success, else the end of its error output.
inline std::string RunFFmpeg(std::vector<std::string> args) {
  return hls::testing::FFmpeg(std::move(args));
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace kavrin::worker::media_testing
