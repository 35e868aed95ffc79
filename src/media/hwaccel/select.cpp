// The encoder table: which ffmpeg encoder makes an output codec on an accelerator.
#include <map>

#include "media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

using Row = std::map<std::string_view, std::string_view>;

// Every row needs an "sw" entry, because SelectEncoder reads it with at(), which throws when the
// key is missing. A missing accelerator is fine and means fallback: "av1" has no "videotoolbox"
// entry.
const std::map<std::string_view, Row>& EncoderTable() {
  static const std::map<std::string_view, Row> kTable = {
      {"h264",
       {{"sw", "libx264"},
        {"videotoolbox", "h264_videotoolbox"},
        {"qsv", "h264_qsv"},
        {"vaapi", "h264_vaapi"},
        {"nvenc", "h264_nvenc"}}},
      {"hevc",
       {{"sw", "libx265"},
        {"videotoolbox", "hevc_videotoolbox"},
        {"qsv", "hevc_qsv"},
        {"vaapi", "hevc_vaapi"},
        {"nvenc", "hevc_nvenc"}}},
      {"av1",
       {{"sw", "libsvtav1"}, {"qsv", "av1_qsv"}, {"vaapi", "av1_vaapi"}, {"nvenc", "av1_nvenc"}}},
      {"copy",
       {{"sw", "copy"},
        {"videotoolbox", "copy"},
        {"qsv", "copy"},
        {"vaapi", "copy"},
        {"nvenc", "copy"}}},
  };
  return kTable;
}

}  // namespace

// Always returns a usable name. Substitute relies on the software fallback: for "av1" on
// "videotoolbox" it gets "libsvtav1" back, sees that nothing changed and leaves the command line
// alone.
std::string SelectEncoder(std::string_view codec, std::string_view accel, const Logger& log) {
  const auto& table = EncoderTable();
  auto row = table.find(codec);
  if (row == table.end()) {
    internal::Or(log)(base::log::Level::kWarn, "unknown codec, falling back to copy",
                      {{"codec", codec}});
    return "copy";
  }
  // An empty accel means software, so it finds the "sw" entry directly and logs no warning.
  std::string_view key = accel.empty() ? "sw" : accel;
  if (auto it = row->second.find(key); it != row->second.end()) return std::string(it->second);
  std::string sw(row->second.at("sw"));
  internal::Or(log)(base::log::Level::kWarn,
                    "hw encoder not supported for codec, falling back to sw",
                    {{"codec", codec}, {"hw", key}, {"sw_encoder", sw}});
  return sw;
}

}  // namespace salverin::media::hwaccel
