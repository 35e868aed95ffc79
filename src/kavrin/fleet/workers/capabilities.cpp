/*
 * Merges a worker's advertised words with its device report into one capability set. The codec
 * words "hevc10" and "av1" are held back as flags, since a report replaces them and a wanted
 * "software" without a report clears them; other words pass straight through.
 */
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::workers {

hls::Capabilities Capabilities(const std::vector<std::string>& advertised,
                               const std::optional<DeviceReport>& report, std::string_view wanted) {
  hls::Capabilities caps;
  bool hevc10 = false, av1 = false;
  for (const auto& word : advertised) {
    if (word == "hevc10") {
      hevc10 = true;
    } else if (word == "av1") {
      av1 = true;
    } else {
      caps.insert(word);
    }
  }
  if (report) {
    std::string device = SelectDevice(report->devices, report->default_device, wanted).device;
    hevc10 = av1 = false;
    // Without a usable device at the selected path, both flags stay false, whatever the worker
    // advertised.
    for (const auto& d : report->devices) {
      if (d.usable && d.path == device) {
        hevc10 = d.hevc10;
        av1 = d.av1;
        break;
      }
    }
  } else if (wanted == "software") {
    hevc10 = av1 = false;
  }
  if (hevc10) caps.insert("hevc10");
  if (av1) caps.insert("av1");
  return caps;
}

}  // namespace kavrin::workers
