/*
 * Turns durations into frame times and grabbed frames into sheets. TrickplayTimes and CardTimes
 * give the seconds at which to grab frames, Tile copies the frames into one new RGBA buffer, and
 * Tiles goes back the other way with views that share the sheet's buffer. FitInterval belongs
 * before TrickplayTimes, because the interval it returns decides how many tiles there will be.
 * Nothing is remembered between calls.
 */
#include "media/sheet/sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace salverin::media::sheet {

namespace {

// Times are kept to the millisecond: 1000 / 3 becomes 333.333.
double Round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

Image Image::Filled(int width, int height, int channels, const uint8_t* fill) {
  Image img{.width = width, .height = height, .channels = channels, .stride = width * channels};
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(img.stride) *
                                                   static_cast<size_t>(height));
  for (size_t i = 0; i < px->size(); i += static_cast<size_t>(channels)) {
    std::copy(fill, fill + channels, px->data() + i);
  }
  // The buffer is filled before this point because Image holds it as const and copies of the
  // picture share it.
  img.pixels = std::move(px);
  return img;
}

bool Image::Valid() const {
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || !pixels) return false;
  if (stride < width * channels) return false;
  // The last row counts only its own width, not a whole stride. The right half of a 4 x 2 RGBA
  // picture has offset 8 and stride 16, so it needs 8 + 16 + 8 = 32 bytes, just what the buffer
  // holds.
  size_t need = offset + static_cast<size_t>(height - 1) * static_cast<size_t>(stride) +
                static_cast<size_t>(width) * static_cast<size_t>(channels);
  return need <= pixels->size();
}

std::optional<Image> Image::View(int x, int y, int w, int h) const {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height) return std::nullopt;
  Image v = *this;
  v.width = w;
  v.height = h;
  // The stride stays the parent's and the new offset adds to the old one, so a view of a view
  // works too.
  v.offset = offset + static_cast<size_t>(y) * static_cast<size_t>(stride) +
             static_cast<size_t>(x) * static_cast<size_t>(channels);
  return v;
}

void to_json(nlohmann::json& j, const Sprite& s) {
  j = nlohmann::json{
      {"width", s.width}, {"height", s.height}, {"columns", s.columns}, {"count", s.count}};
  if (s.interval_s != 0) j["interval_s"] = s.interval_s;
}

void from_json(const nlohmann::json& j, Sprite& s) {
  // Resetting first clears whatever s held; absent keys then read as zero, which matches to_json
  // leaving out a zero interval.
  s = Sprite{};
  s.width = j.value("width", 0);
  s.height = j.value("height", 0);
  s.columns = j.value("columns", 0);
  s.count = j.value("count", 0);
  s.interval_s = j.value("interval_s", 0.0);
}

void to_json(nlohmann::json& j, const Chapter& c) {
  j = nlohmann::json{{"start_s", c.start_s}, {"end_s", c.end_s}};
  if (!c.title.empty()) j["title"] = c.title;
  if (c.generated) j["generated"] = true;
}

void from_json(const nlohmann::json& j, Chapter& c) {
  c = Chapter{};
  c.start_s = j.value("start_s", 0.0);
  c.end_s = j.value("end_s", 0.0);
  c.title = j.value("title", std::string());
  c.generated = j.value("generated", false);
}

std::vector<double> TrickplayTimes(double duration_s, double interval_s) {
  std::vector<double> out;
  if (interval_s <= 0 || duration_s <= 0) return out;
  // Rounding up gives a partial last interval its own frame: 101 s every 10 s makes 11.
  auto n = static_cast<size_t>(std::ceil(duration_s / interval_s));
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    double t = static_cast<double>(j) * interval_s + interval_s / 2;
    // The middle of a short last interval can lie past the end: for 101 s the 11th would be 105,
    // so it becomes 100. A 0.5 s file gets 0.
    if (t >= duration_s) t = std::max(0.0, duration_s - 1);
    out.push_back(Round3(t));
  }
  return out;
}

std::vector<Chapter> GeneratedChapters(double duration_s) {
  std::vector<Chapter> out;
  if (duration_s <= 0) return out;
  // 299 s rounds down to 0 and is raised to one chapter; 7200 s would give 24 and is held at 12
  // chapters of 600 s.
  int n = std::clamp(static_cast<int>(std::floor(duration_s / 300)), 1, 12);
  double len = duration_s / n;
  for (int i = 0; i < n; ++i) {
    out.push_back({.start_s = Round3(len * i),
                   .end_s = Round3(std::min(duration_s, len * (i + 1))),
                   .generated = true});
  }
  return out;
}

std::vector<double> CardTimes(const std::vector<Chapter>& chapters, double duration_s) {
  std::vector<double> out;
  out.reserve(chapters.size());
  for (const auto& c : chapters) {
    // A third of the way in, at most 5 s: a 9 s chapter gives 3 s, a 60 s one 5 s.
    double t = c.start_s + std::min(5.0, (c.end_s - c.start_s) / 3);
    // A duration of zero or less skips this limit.
    if (duration_s > 0) t = std::min(t, std::max(0.0, duration_s - 1));
    out.push_back(Round3(t));
  }
  return out;
}

double ParsePlayableEnd(std::string_view text) {
  std::vector<double> kept;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::text::TrimSpace(text.substr(pos, nl - pos));
    // Without a comma find gives npos, and substr keeps the whole line.
    line = line.substr(0, line.find(','));
    double v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The number must fill the whole field, so "5x" is dropped. from_chars also accepts "nan" and
    // "inf", hence the isfinite test.
    if (!line.empty() && ec == std::errc() && end == line.data() + line.size() &&
        std::isfinite(v) && v >= 0) {
      kept.push_back(v);
    }
    pos = nl + 1;
  }
  if (kept.empty()) return 0;
  // The packets after the first come in decoding order: the latest time among them is the end.
  double first = kept.front();
  double last = kept.size() > 1 ? *std::max_element(kept.begin() + 1, kept.end()) : first;
  // A single time, or a first time not below the latest, is not subtracted: "9" then "4" gives 4.
  return first < last ? last - first : last;
}

int MaxRows(int tile_height) {
  return tile_height <= 0 ? 1 : std::max(1, kMaxJPEGSide / tile_height);
}

double FitInterval(double duration_s, double interval_s, int tile_height, int columns) {
  if (duration_s <= 0 || interval_s <= 0 || columns <= 0) return interval_s;
  double cap = static_cast<double>(MaxRows(tile_height)) * columns;
  if (std::ceil(duration_s / interval_s) <= cap) return interval_s;
  // 86400 s in 363 rows of 10 is 86400 / 3630 = 23.8, so 24 s.
  return std::max(interval_s, std::ceil(duration_s / cap));
}

base::Result<Sheet> Tile(const std::vector<std::optional<Image>>& frames, int columns) {
  const Image* first = nullptr;
  for (const auto& f : frames) {
    if (f) {
      // The first frame present sets the cell size for the whole sheet.
      first = &*f;
      break;
    }
  }
  if (!first || first->width <= 0 || first->height <= 0) {
    return std::unexpected(base::Error("no frames to tile"));
  }
  int tw = first->width, th = first->height;
  int n = static_cast<int>(frames.size());
  // The lower bound of 1 keeps the divisions below from dividing by zero; the upper one avoids
  // empty columns when frames are few.
  int cols = std::max(1, std::min(n, columns));
  int rows = (n + cols - 1) / cols;
  const uint8_t black[4] = {0, 0, 0, 255};
  Image img{.width = tw * cols, .height = th * rows, .channels = 4, .stride = tw * cols * 4};
  auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(img.stride) *
                                                       static_cast<size_t>(img.height));
  auto& px = *pixels;
  // A new vector is all zeros, which would be transparent; this makes empty cells opaque black.
  for (size_t i = 0; i < px.size(); i += 4) std::copy(black, black + 4, px.data() + i);
  for (int j = 0; j < n; ++j) {
    const auto& f = frames[static_cast<size_t>(j)];
    // Skipping leaves the cell black without shifting later frames, so a tile's index still
    // matches its frame's.
    if (!f || !f->Valid()) continue;
    int x0 = (j % cols) * tw, y0 = (j / cols) * th;
    // Frames are never scaled: a larger one is cropped to the cell, a smaller one sits at its
    // top-left corner.
    int w = std::min(tw, f->width), h = std::min(th, f->height);
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = px.data() + static_cast<size_t>(y0 + y) * static_cast<size_t>(img.stride) +
                     static_cast<size_t>(x0) * 4;
      for (int x = 0; x < w; ++x) {
        const uint8_t* s = f->At(x, y);
        dst[0] = s[0];
        dst[1] = s[1];
        dst[2] = s[2];
        dst[3] = f->channels == 4 ? s[3] : 255;
        dst += 4;
      }
    }
  }
  img.pixels = std::move(pixels);
  return Sheet{.image = std::move(img),
               .sprite = {.width = tw, .height = th, .columns = cols, .count = n}};
}

std::vector<Image> Tiles(const Image& sheet, const Sprite& sprite) {
  std::vector<Image> out;
  if (sprite.width <= 0 || sprite.height <= 0 || sprite.columns <= 0 || !sheet.Valid()) return out;
  for (int i = 0; i < sprite.count; ++i) {
    // 64-bit products keep a sprite with very large numbers from overflowing before the bounds
    // test.
    int64_t x = static_cast<int64_t>(i % sprite.columns) * sprite.width;
    int64_t y = static_cast<int64_t>(i / sprite.columns) * sprite.height;
    // The first cell not wholly inside ends the list, so the result is an unbroken run from tile
    // 0.
    if (x + sprite.width > sheet.width || y + sprite.height > sheet.height) break;
    auto v = sheet.View(static_cast<int>(x), static_cast<int>(y), sprite.width, sprite.height);
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace salverin::media::sheet
