// The records the media worker's routes answer with, as the worker writes them and the server
// reads them: scan lines, folder listings, video devices and their report, crop rectangles and
// keyframe times, and the device choice both sides make from the transcoder settings.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavrin::wire {

// One line of a folder scan. File lines carry path, size and mtime; the closing line carries
// end and count, or error.
struct Entry {
  std::string path;  // relative to the scanned folder, "/"-separated
  int64_t size = 0;
  std::optional<base::Time> mtime;
  bool end = false;
  int64_t count = 0;
  std::string error;
};
void to_json(nlohmann::json& j, const Entry& e);
void from_json(const nlohmann::json& j, Entry& e);

// One folder's listing.
struct Listing {
  std::string path;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};
void to_json(nlohmann::json& j, const Listing& l);
void from_json(const nlohmann::json& j, Listing& l);

// One video device (render node) of a worker.
struct Device {
  std::string path;
  std::string label;
  std::string driver;
  std::string va_driver;
  bool usable = false;
  bool hevc10 = false;
  bool av1 = false;
  bool qvbr = false;
  bool opencl = false;
  std::vector<std::string> decode;
  std::string error;
  bool operator==(const Device&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::json& j, const Device& d);
void from_json(const nlohmann::json& j, Device& d);
void from_json(const nlohmann::ordered_json& j, Device& d);

// The devices part of a worker's transcoder status.
struct DeviceReport {
  std::string active;  // "device"
  std::string default_device;
  std::vector<Device> devices;
};
void from_json(const nlohmann::json& j, DeviceReport& r);

// A crop rectangle in pixels.
struct Rect {
  int64_t w = 0, h = 0, x = 0, y = 0;
  bool operator==(const Rect&) const = default;
};

// The keyframe times of a file and how they were found ("mkv-cues", "mp4-stss", "ffprobe").
struct KeyframeResult {
  std::vector<double> keyframes;
  std::string source;
};

struct DeviceChoice {
  std::string device;
  std::optional<base::Error> note;  // informative only: the device is always usable
};
// The device to encode on: empty wanted gives the default, "software" gives "software", a usable
// node gives itself, anything else the default with a note naming both.
DeviceChoice SelectDevice(const std::vector<Device>& devices, std::string_view default_device,
                          std::string_view wanted);

}  // namespace kavrin::wire
