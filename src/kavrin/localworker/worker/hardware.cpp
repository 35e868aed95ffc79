/*
 * Turns the render nodes of a machine into a list of GPUs with their encoders, plus one software
 * encoder that stands in when no GPU fits. DetectHardware drives it: FindRenderNodes lists the
 * nodes, each is probed with ffmpeg, and GPUFromProbe joins node and probe into a status record
 * and a matching encoder. A node that fails its probe stays in the list as unusable, so it can be
 * reported but is not picked.
 */
#include "kavrin/localworker/worker/hardware.h"

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/path.h"

namespace kavrin::worker {
namespace {

namespace hwaccel = salverin::media::hwaccel;
namespace stream = salverin::media::stream;

Encoder SoftwareEncoder(bool simd) {
  return Encoder{.name = "libx264", .settings = stream::FromDevice(hwaccel::Device{}, simd)};
}

}  // namespace

Encoder Encoder::Software() const { return SoftwareEncoder(settings.tone_map.simd); }

std::vector<Device> Hardware::Devices() const {
  std::vector<Device> out;
  out.reserve(gpus.size());
  for (const auto& g : gpus) out.push_back(g.device);
  return out;
}

Encoder Hardware::EncoderFor(std::string_view path) const {
  for (const auto& g : gpus) {
    // An unusable node does not hand out its own empty encoder: the match fails and the software
    // encoder is returned.
    if (g.device.path == path && g.device.usable) return g.encoder;
  }
  return software;
}

std::vector<Device> FindRenderNodes(const std::string& dri_dir, const std::string& drm_dir,
                                    const std::string& configured) {
  // Listing, ordering and naming are shared with detection; only the configured device is added
  // here, and only when it exists.
  std::vector<hwaccel::Device> nodes = hwaccel::RenderNodes(dri_dir, drm_dir);
  if (!configured.empty()) {
    bool listed = std::any_of(nodes.begin(), nodes.end(),
                              [&](const auto& n) { return n.path == configured; });
    // The configured device reaches ffmpeg's device syntax: only a plain path inside the device
    // folder is taken.
    bool inside =
        base::path::Clean(configured) == configured &&
        (base::path::Within("/dev/dri", configured) || base::path::Within(dri_dir, configured)) &&
        configured.find_first_of(",@:") == std::string::npos;
    // With an error code given, exists answers false on a failed lookup instead of throwing.
    std::error_code ec;
    if (!listed && inside && std::filesystem::exists(configured, ec)) {
      hwaccel::Device extra = hwaccel::DescribeNode(drm_dir, configured);
      nodes.push_back(extra);
    }
  }
  std::vector<Device> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back({.path = n.path, .label = n.label, .driver = n.driver});
  return out;
}

GPU GPUFromProbe(bool simd, bool required, const Device& node, const hwaccel::Device& probed) {
  GPU gpu{.device = node};
  if (!probed.usable && !required) {
    gpu.device.usable = false;
    gpu.device.error = probed.error;
    return gpu;
  }
  stream::Encoder settings = stream::FromDevice(probed, simd);
  // Reached only for a required node: the settings are built by hand so that hw is set and
  // Hardware() holds although the probe failed. What the probe did find out about codecs and tone
  // mapping is kept.
  if (!probed.usable) {
    settings = stream::Encoder{};
    settings.hw = "vaapi";
    settings.device = node.path;
    settings.hevc10 = probed.hevc10;
    settings.av1 = probed.av1;
    settings.qvbr = probed.qvbr;
    settings.tone_map = {.simd = simd, .open_cl = probed.tone_map_open_cl};
  }
  gpu.device.usable = true;
  gpu.device.va_driver = probed.va_driver;
  // Taken from the settings, not the probe, so the report names what the encoder will use. They
  // must be read before the move below.
  gpu.device.hevc10 = settings.hevc10;
  gpu.device.av1 = settings.av1;
  gpu.device.qvbr = settings.qvbr;
  gpu.device.opencl = settings.tone_map.open_cl;
  gpu.device.decode = probed.decoders;
  std::sort(gpu.device.decode.begin(), gpu.device.decode.end());
  gpu.encoder = Encoder{.name = "h264_vaapi", .settings = std::move(settings)};
  return gpu;
}

Hardware DetectHardware(const base::Context& ctx, const config::Worker& cfg,
                        const HardwareDirs& dirs) {
  bool simd = hwaccel::ToneMapSIMD(ctx, cfg.ffmpeg_bin);
  Hardware hw{.software = SoftwareEncoder(simd)};
  for (const auto& node : FindRenderNodes(dirs.dri, dirs.drm, cfg.vaapi_device)) {
    // Both must hold: naming a device does not by itself force a node whose probe failed.
    bool required = cfg.video_encoder == "vaapi" && node.path == cfg.vaapi_device;
    hwaccel::Device probed = hwaccel::ProbeDevice(ctx, node.path, {.ffmpeg = cfg.ffmpeg_bin});
    hw.gpus.push_back(GPUFromProbe(simd, required, node, probed));
  }
  hw.default_device = "software";
  if (cfg.video_encoder != "software") {
    for (const auto& g : hw.gpus) {
      if (g.device.path == cfg.vaapi_device && g.device.usable)
        hw.default_device = cfg.vaapi_device;
    }
  }
  return hw;
}

}  // namespace kavrin::worker
