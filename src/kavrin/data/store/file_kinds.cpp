// Whether a file is a video or an image, by its extension.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "kavrin/data/store/local_meta.h"

namespace kavrin::store {

namespace {

// The extension of the last element, lower-cased; "" when it has none.
std::string LowerExt(std::string_view p) {
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::text::ToLowerASCII(p.substr(dot));
}

}  // namespace

bool IsVideoPath(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kExts = {".mkv", ".mp4",  ".m4v", ".mov", ".avi",
                                                            ".ts",  ".m2ts", ".wmv", ".webm"};
  std::string ext = LowerExt(path);
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

bool IsImagePath(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kExts = {".jpg", ".jpeg", ".png", ".webp"};
  std::string ext = LowerExt(path);
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

}  // namespace kavrin::store
