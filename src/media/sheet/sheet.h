// Sprite sheets: many small frames of a video tiled into one JPEG picture. Trick-play sheets hold
// a frame at regular intervals through the whole file, chapter-card sheets one frame a little
// after the start of each chapter. This package chooses the frame times, lays the frames out,
// cuts a sheet back into its frames, and encodes and decodes the JPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::media::sheet {

// The largest width or height a JPEG picture may have.
inline constexpr int kMaxJPEGSide = 65500;

// A picture of 8-bit pixels, packed red, green, blue (3 channels) or red, green, blue, alpha (4),
// rows top to bottom. Copies share the pixels; a view of part of a picture shares its parent's.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 4;
  int stride = 0;     // bytes from one row to the next
  size_t offset = 0;  // bytes from the start of the pixels to the picture's top-left pixel
  std::shared_ptr<const std::vector<uint8_t>> pixels;

  // A picture of that size, every pixel set to the value of fill (channels bytes).
  static Image Filled(int width, int height, int channels, const uint8_t* fill);
  // Whether the picture has pixels covering its size.
  bool Valid() const;
  const uint8_t* At(int x, int y) const {
    return pixels->data() + offset + static_cast<size_t>(y) * static_cast<size_t>(stride) +
           static_cast<size_t>(x) * static_cast<size_t>(channels);
  }
  // The part (x, y, w, h) as a view of the same pixels; none when it is not wholly inside.
  std::optional<Image> View(int x, int y, int w, int h) const;
};

// The geometry of a sheet.
struct Sprite {
  int width = 0;          // one tile, pixels
  int height = 0;         // one tile, pixels
  int columns = 0;        // tiles per row
  int count = 0;          // tiles in the sheet
  double interval_s = 0;  // seconds between trick-play frames; 0 for chapter cards
  bool operator==(const Sprite&) const = default;
};
void to_json(nlohmann::json& j, const Sprite& s);
void from_json(const nlohmann::json& j, Sprite& s);

struct Chapter {
  double start_s = 0;
  double end_s = 0;
  std::string title;
  bool generated = false;  // made up by GeneratedChapters, not read from the file
  bool operator==(const Chapter&) const = default;
};
void to_json(nlohmann::json& j, const Chapter& c);
void from_json(const nlohmann::json& j, Chapter& c);

// Frame times of a trick-play sheet: the middle of every interval, never at or past the end.
std::vector<double> TrickplayTimes(double duration_s, double interval_s);
// Chapters for a file that has none: one per five minutes, between one and twelve.
std::vector<Chapter> GeneratedChapters(double duration_s);
// One card time per chapter, a little after its start.
std::vector<double> CardTimes(const std::vector<Chapter>& chapters, double duration_s);
// The playable length from the time of the first video packet and those of the packets from the
// last keyframe to the end, one per line (CSV); 0 when unknown.
double ParsePlayableEnd(std::string_view text);

// The most rows of tiles tile_height high that a sheet may have (at least 1).
int MaxRows(int tile_height);
// The trick-play interval to use so that the sheet of a file this long fits in MaxRows rows of
// columns tiles: interval_s itself when it fits, else the smallest whole-second interval that
// does.
double FitInterval(double duration_s, double interval_s, int tile_height, int columns);

struct Sheet {
  Image image;  // 8-bit RGBA
  Sprite sprite;
};
// Lays the frames out in a grid of columns; an absent frame leaves its cell black. Fails with
// "no frames to tile".
base::Result<Sheet> Tile(const std::vector<std::optional<Image>>& frames, int columns);
// The frames of a sheet as views of its pixels, as many whole cells as it holds.
std::vector<Image> Tiles(const Image& sheet, const Sprite& sprite);

// A baseline JPEG at quality 72.
base::Result<std::string> EncodeJPEG(const Image& image);
// Decodes a JPEG into 8-bit RGBA.
base::Result<Image> DecodeJPEG(std::string_view jpeg);

}  // namespace salverin::media::sheet
