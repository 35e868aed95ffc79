/*
 * Finds the GPUs a worker can encode with and picks the default encoder. DetectHardware gets the
 * render nodes from FindRenderNodes, probes each one, and has GPUFromProbe turn the result into a
 * device description with encoder settings. EncoderFor later maps a device path back to those
 * settings, or to the software encoder.
 */
#include "kavrin/worker/hardware.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"

namespace kavrin::worker {
namespace {

namespace hwaccel = salverin::media::hwaccel;
namespace stream = salverin::media::stream;

Encoder SoftwareEncoder(bool simd) {
  return Encoder{.Name = "libx264", .Settings = stream::FromDevice(hwaccel::Device{}, simd)};
}

}  // namespace

// Carries over the SIMD tone-mapping flag alone; the rest comes from an empty device.
Encoder Encoder::Software() const { return SoftwareEncoder(Settings.ToneMap.SIMD); }

std::vector<Device> Hardware::Devices() const {
  std::vector<Device> out;
  out.reserve(GPUs.size());
  for (const auto& g : GPUs) out.push_back(g.Device);
  return out;
}

// A path that is unknown or belongs to an unusable GPU gives the software encoder, so the result
// can be used without a check.
Encoder Hardware::EncoderFor(std::string_view path) const {
  for (const auto& g : GPUs) {
    if (g.Device.path == path && g.Device.usable) return g.Encoder;
  }
  return Software;
}

std::vector<Device> FindRenderNodes(const std::string& dri_dir, const std::string& drm_dir,
                                    const std::string& configured) {
  // Listing, ordering and naming are shared with detection; only the configured device is added
  // here, and only when it exists.
  std::vector<hwaccel::Device> nodes = hwaccel::RenderNodes(dri_dir, drm_dir);
  if (!configured.empty()) {
    bool listed = std::any_of(nodes.begin(), nodes.end(),
                              [&](const auto& n) { return n.Path == configured; });
    // The configured device reaches ffmpeg's device syntax: only a plain path inside the device
    // folder is taken.
    bool inside =
        base::path::Clean(configured) == configured &&
        (base::path::Within("/dev/dri", configured) || base::path::Within(dri_dir, configured)) &&
        configured.find_first_of(",@:") == std::string::npos;
    // With an error_code, a failed lookup counts as "does not exist" instead of throwing.
    std::error_code ec;
    if (!listed && inside && std::filesystem::exists(configured, ec)) {
      hwaccel::Device extra = hwaccel::DescribeNode(drm_dir, configured);
      nodes.push_back(extra);
    }
  }
  std::vector<Device> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back({.path = n.Path, .label = n.Label, .driver = n.Driver});
  return out;
}

GPU GPUFromProbe(bool simd, bool required, const Device& node, const hwaccel::Device& probed) {
  GPU gpu{.Device = node};
  // A failed probe keeps the node in the list with its error, but leaves its encoder unset.
  if (!probed.Usable && !required) {
    gpu.Device.usable = false;
    gpu.Device.error = probed.Error;
    return gpu;
  }
  stream::Encoder settings = stream::FromDevice(probed, simd);
  // A required device stays usable even when its probe failed, so its settings are filled in by
  // hand from whatever the probe did report.
  if (!probed.Usable) {
    settings = stream::Encoder{};
    settings.HW = "vaapi";
    settings.Device = node.path;
    settings.HEVC10 = probed.HEVC10;
    settings.AV1 = probed.AV1;
    settings.QVBR = probed.QVBR;
    settings.ToneMap = {.SIMD = simd, .OpenCL = probed.ToneMapOpenCL};
  }
  gpu.Device.usable = true;
  gpu.Device.va_driver = probed.VADriver;
  gpu.Device.hevc10 = settings.HEVC10;
  gpu.Device.av1 = settings.AV1;
  gpu.Device.qvbr = settings.QVBR;
  gpu.Device.opencl = settings.ToneMap.OpenCL;
  gpu.Device.decode = probed.Decoders;
  std::sort(gpu.Device.decode.begin(), gpu.Device.decode.end());
  gpu.Encoder = Encoder{.Name = "h264_vaapi", .Settings = std::move(settings)};
  return gpu;
}

Hardware DetectHardware(const base::Context& ctx, const config::Worker& cfg,
                        const HardwareDirs& dirs) {
  bool simd = hwaccel::ToneMapSIMD(ctx, cfg.FFmpegBin);
  Hardware hw{.Software = SoftwareEncoder(simd)};
  for (const auto& node : FindRenderNodes(dirs.DRI, dirs.DRM, cfg.VAAPIDevice)) {
    // Required means that the configuration both asks for vaapi and names this very node; being
    // the configured device is not enough.
    bool required = cfg.VideoEncoder == "vaapi" && node.path == cfg.VAAPIDevice;
    hwaccel::Device probed = hwaccel::ProbeDevice(ctx, node.path, {.FFmpeg = cfg.FFmpegBin});
    hw.GPUs.push_back(GPUFromProbe(simd, required, node, probed));
  }
  hw.Default = "software";
  if (cfg.VideoEncoder != "software") {
    for (const auto& g : hw.GPUs) {
      // Another usable GPU is never promoted: if the configured device is missing or unusable, the
      // default stays "software".
      if (g.Device.path == cfg.VAAPIDevice && g.Device.usable) hw.Default = cfg.VAAPIDevice;
    }
  }
  return hw;
}

}  // namespace kavrin::worker
