// The media worker's video devices: the render nodes it can encode on, found and probed once at
// start-up, and the software encoder it falls back to. Fixed for the life of the process.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/config/config.h"
#include "kavrin/data/wire/records.h"
#include "media/hwaccel/hwaccel.h"
#include "media/stream/encoder.h"

namespace kavrin::worker {

// One render node as the worker reports it in its status; the record the server reads.
using Device = wire::Device;

// An ffmpeg encoder and what it may use of the hardware.
struct Encoder {
  std::string name;                           // "h264_vaapi", "libx264"; empty for none
  salverin::media::stream::Encoder settings;  // accelerator, device, abilities, codec sets

  bool Hardware() const { return !settings.hw.empty(); }
  // "libx264" keeping only the SIMD tone-mapping ability.
  Encoder Software() const;
  bool CanDecode(std::string_view codec) const { return settings.CanDecode(codec); }
  bool CanEncode(std::string_view codec) const { return settings.CanEncode(codec); }
};

struct GPU {
  worker::Device device;
  worker::Encoder encoder;  // empty Name when the node is not usable
};

struct Hardware {
  worker::Encoder software;
  std::vector<GPU> gpus;       // in node order
  std::string default_device;  // a render-node path, or "software"

  std::vector<worker::Device> Devices() const;
  // The encoder of the usable GPU at path, else the software encoder.
  worker::Encoder EncoderFor(std::string_view path) const;
};

// Where render nodes and their descriptions live; tests point them at fake trees.
struct HardwareDirs {
  std::string dri = "/dev/dri";
  std::string drm = "/sys/class/drm";
};

// Lists and probes the render nodes with the worker's ffmpeg and settles the default device.
// Never fails: without nodes (or without ffmpeg) the worker encodes in software.
Hardware DetectHardware(const base::Context& ctx, const config::Worker& cfg,
                        const HardwareDirs& dirs = {});

// The render nodes of the device folder in node order, with the configured device appended when
// it exists but is not listed; each described from the class folder.
std::vector<Device> FindRenderNodes(const std::string& dri_dir, const std::string& drm_dir,
                                    const std::string& configured);

// Turns a node and its probe into a GPU; a required node is used even when its probe failed.
GPU GPUFromProbe(bool simd, bool required, const Device& node,
                 const salverin::media::hwaccel::Device& probed);

}  // namespace kavrin::worker
