/*
 * Converts the media worker's records to and from JSON and picks the device to encode on. Each
 * reader resets its target before it reads the members, so nothing of an earlier value survives in
 * a reused record. Device has one template per direction, which gives both JSON types the same
 * member list.
 */
#include "kavrin/data/wire/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kavrin/data/wire/config.h"

namespace kavrin::wire {

using nlohmann::json;

// Zero and empty members are left out, and from_json restores them as defaults. The closing line
// of a scan that found no files is just {"end":true} and reads back with count 0.
void to_json(json& j, const Entry& e) {
  j = json::object();
  if (!e.path.empty()) j["path"] = e.path;
  if (e.size != 0) j["size"] = e.size;
  if (e.mtime) j["mtime"] = base::FormatRFC3339(*e.mtime);
  if (e.end) j["end"] = true;
  if (e.count != 0) j["count"] = e.count;
  if (!e.error.empty()) j["error"] = e.error;
}

void from_json(const json& j, Entry& e) {
  e = Entry{};
  base::ReadMember(j, "path", e.path);
  base::ReadMember(j, "size", e.size);
  std::string mtime;
  base::ReadMember(j, "mtime", mtime);
  if (!mtime.empty()) {
    auto t = base::ParseRFC3339(mtime);
    // Thrown as an exception of the JSON library, so a caller that catches json::exception for
    // malformed input gets a bad time the same way.
    if (!t) throw json::other_error::create(501, "mtime: " + t.error().Message(), &j);
    e.mtime = *t;
  }
  base::ReadMember(j, "end", e.end);
  base::ReadMember(j, "count", e.count);
  base::ReadMember(j, "error", e.error);
}

void to_json(json& j, const Listing& l) {
  j = json{{"path", l.path}, {"dirs", l.dirs}, {"files", l.files}};
}

void from_json(const json& j, Listing& l) {
  l = Listing{};
  base::ReadMember(j, "path", l.path);
  base::ReadMember(j, "dirs", l.dirs);
  base::ReadMember(j, "files", l.files);
}

namespace {

// The flags are written even when false, while empty driver names, decode list and error are left
// out.
template <typename J>
void DeviceJSON(J& j, const Device& d) {
  j = J::object();
  j["path"] = d.path;
  j["label"] = d.label;
  if (!d.driver.empty()) j["driver"] = d.driver;
  if (!d.va_driver.empty()) j["va_driver"] = d.va_driver;
  j["usable"] = d.usable;
  j["hevc10"] = d.hevc10;
  j["av1"] = d.av1;
  j["qvbr"] = d.qvbr;
  j["opencl"] = d.opencl;
  if (!d.decode.empty()) j["decode"] = d.decode;
  if (!d.error.empty()) j["error"] = d.error;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Device& d) { DeviceJSON(j, d); }
void to_json(json& j, const Device& d) { DeviceJSON(j, d); }

namespace {

// Reads the keys that DeviceJSON writes; a member added to one must be added to the other, or it
// is lost on the way.
template <typename J>
void DeviceFromJSON(const J& j, Device& d) {
  d = Device{};
  base::ReadMember(j, "path", d.path);
  base::ReadMember(j, "label", d.label);
  base::ReadMember(j, "driver", d.driver);
  base::ReadMember(j, "va_driver", d.va_driver);
  base::ReadMember(j, "usable", d.usable);
  base::ReadMember(j, "hevc10", d.hevc10);
  base::ReadMember(j, "av1", d.av1);
  base::ReadMember(j, "qvbr", d.qvbr);
  base::ReadMember(j, "opencl", d.opencl);
  base::ReadMember(j, "decode", d.decode);
  base::ReadMember(j, "error", d.error);
}

}  // namespace

void from_json(const json& j, Device& d) { DeviceFromJSON(j, d); }
void from_json(const nlohmann::ordered_json& j, Device& d) { DeviceFromJSON(j, d); }

void from_json(const json& j, Config& c) {
  // Checked before the reset, so input that is not an object throws and leaves c untouched. A
  // roots of the wrong type throws later, when c is already overwritten.
  if (!j.is_object()) throw json::type_error::create(302, "settings must be a JSON object", &j);
  c = Config{};
  base::ReadMember(j, "device", c.device);
  base::ReadMember(j, "max_gpu_transcodes", c.max_gpu_transcodes);
  base::ReadMember(j, "max_cpu_transcodes", c.max_cpu_transcodes);
  base::ReadMember(j, "work_dir", c.work_dir);
  // Absent or null leaves roots unset, which differs from []: an empty list is kept, and
  // Config::JSON() then writes "roots":[], which also changes the text that the version is
  // computed from.
  if (auto it = j.find("roots"); it != j.end() && !it->is_null()) {
    c.roots = it->get<std::vector<std::string>>();
  }
}

void from_json(const json& j, DeviceReport& r) {
  r = DeviceReport{};
  base::ReadMember(j, "device", r.active);
  base::ReadMember(j, "default_device", r.default_device);
  base::ReadMember(j, "devices", r.devices);
}

DeviceChoice SelectDevice(const std::vector<Device>& devices, std::string_view default_device,
                          std::string_view wanted) {
  if (wanted.empty()) return {std::string(default_device), std::nullopt};
  if (wanted == "software") return {"software", std::nullopt};
  for (const auto& d : devices) {
    // A listed node that is not usable is passed over and ends at the fallback, just like an
    // unlisted one. With "/dev/dri/renderD129" wanted but not usable and "software" as the
    // default, the result is "software" with a note naming both.
    if (d.usable && d.path == wanted) return {std::string(wanted), std::nullopt};
  }
  return {std::string(default_device),
          base::Errorf("{} is not a usable GPU on this worker, using {} instead", wanted,
                       default_device)};
}

}  // namespace kavrin::wire
