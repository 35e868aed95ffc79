// Test helpers of the trick-play writers: sprite sheets made by ffmpeg and pictures made in
// memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/data/iframes/image.h"
#include "media/testfilms/kept.h"

namespace kavrin::iframes::testing {

inline bool HaveFFmpeg() {
  return base::LookPath("ffmpeg").has_value() && base::LookPath("ffprobe").has_value();
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("iframes-test") {}
};

// Runs a program quietly; its standard output, or the error.
inline base::Result<std::string> Tool(const std::string& program, std::vector<std::string> args) {
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = program, .args = std::move(args)});
  if (!out) return std::unexpected(out.error());
  if (auto st = base::CheckExit(*out); !st) return std::unexpected(st.error());
  return out->out;
}

// A trick-play sheet as the farm makes one: a test pattern of tiles seconds, one frame every 10 s
// scaled to tile_w × tile_h and tiled in columns × rows, written as a JPEG to path.
inline base::Status MakeSheet(const std::string& path, int tile_w, int tile_h, int columns,
                              int rows) {
  const int seconds = columns * rows * 10;
  return ::salverin::media::testfilms::RunKept(
      base::Context::Background(),
      {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(tile_w) + "x" + std::to_string(tile_h) +
           ":rate=1:duration=" + std::to_string(seconds),
       "-vf",
       "fps=1/10,scale=" + std::to_string(tile_w) + ":" + std::to_string(tile_h) +
           ",tile=" + std::to_string(columns) + "x" + std::to_string(rows),
       "-frames:v", "1", "-q:v", "3"},
      path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A planar YCbCr 4:2:0 picture whose pixel (x, y) has the luma luma(x, y) and whose chroma
// sample (cx, cy) has the values chroma(cx, cy).
inline Image YCbCr420(int width, int height, const std::function<uint8_t(int, int)>& luma,
                      const std::function<std::pair<uint8_t, uint8_t>(int, int)>& chroma) {
  Image img;
  img.model = Image::Model::kYCbCr;
  img.width = width;
  img.height = height;
  img.h_sub = 2;
  img.v_sub = 2;
  img.luma_stride = width;
  img.chroma_stride = (width + 1) / 2;
  img.luma.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  const size_t ch = static_cast<size_t>((height + 1) / 2);
  img.cb.resize(static_cast<size_t>(img.chroma_stride) * ch);
  img.cr.resize(img.cb.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      img.luma[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          luma(x, y);
    }
  }
  for (size_t cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < img.chroma_stride; ++cx) {
      auto [b, r] = chroma(cx, static_cast<int>(cy));
      img.cb[cy * static_cast<size_t>(img.chroma_stride) + static_cast<size_t>(cx)] = b;
      img.cr[cy * static_cast<size_t>(img.chroma_stride) + static_cast<size_t>(cx)] = r;
    }
  }
  return img;
}

}  // namespace kavrin::iframes::testing
