// Test helpers: real media made on the fly with ffmpeg and described with ffprobe.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "kavrin/data/media/info.h"

namespace kavrin::hls::testing {

inline bool HaveFFmpeg() {
  return base::LookPath("ffmpeg").has_value() && base::LookPath("ffprobe").has_value();
}

// A fresh folder under the system's temp folder, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hls-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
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
