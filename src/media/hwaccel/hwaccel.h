// Hardware acceleration: what the local ffmpeg and the local GPUs can really do.
//
// Detection asks ffmpeg which acceleration methods it was built with, finds the Linux render
// nodes, and runs tiny test encodes and decodes for each accelerator and each node, judging each
// by its exit status alone. Every test command is bounded (30 s) and killed with its process
// group, so a hung driver never blocks a worker's start-up. What the build or the hardware lacks
// lowers the capabilities; it is never an error.
//
// Accelerators are named "videotoolbox", "qsv", "vaapi" and "nvenc"; capability lists hold
// ffmpeg codec names ("h264", "hevc", "av1", ...), never encoder names.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::hwaccel {

// The structured logger detection writes to; empty means the process's default logger.
using Logger = ffexec::Logger;

// The render node VAAPI uses when no device is named.
inline constexpr std::string_view kDefaultVAAPIDevice = "/dev/dri/renderD128";

// One hardware-acceleration device: a render node, or an accelerator pseudo-device (see
// SessionDevices) whose Path and Accel are the accelerator's name.
struct Device {
  std::string path;       // "/dev/dri/renderD128", or the accelerator of a pseudo-device
  std::string accel;      // accelerator of a pseudo-device; empty for render nodes
  std::string label;      // readable name, "Intel GPU 0x9a49 (i915)"
  std::string driver;     // kernel driver bound to the node
  std::string va_driver;  // vainfo's "Driver version:" text
  bool usable = false;    // the device encodes H.264
  std::string error;      // why it is not usable
  std::vector<std::string> encoders;
  std::vector<std::string> decoders;
  bool hevc10 = false;
  bool av1 = false;
  bool qvbr = false;
  bool tone_map_open_cl = false;

  bool CanEncode(std::string_view codec) const;
  bool CanDecode(std::string_view codec) const;
  bool operator==(const Device&) const = default;
};

void to_json(nlohmann::json& j, const Device& d);
void from_json(const nlohmann::json& j, Device& d);

// What one accelerator can do. Stored and sent as a worker's capabilities.
struct Capabilities {
  std::vector<std::string> encoders;  // in the order "h264", "hevc", "av1"
  std::vector<std::string> decoders;
  bool hevc10 = false;  // VAAPI only
  bool av1 = false;     // 10-bit AV1 encoding
  bool qvbr = false;    // VAAPI only
  bool tone_map_open_cl = false;

  bool operator==(const Capabilities&) const = default;
};

void to_json(nlohmann::json& j, const Capabilities& c);
void from_json(const nlohmann::json& j, Capabilities& c);

// The devices the accelerators run on.
struct Devices {
  std::string vaapi;  // the chosen render node; empty when none
  std::string qsv;    // the QSV device; empty for ffmpeg's default

  // The VAAPI device for command lines: VAAPI, or the default render node when it is empty.
  std::string VAAPIPath() const;
  bool operator==(const Devices&) const = default;
};

// The outcome of detection. An accelerator that neither encodes nor decodes anything is absent.
struct Result {
  std::map<std::string, Capabilities> accelerators;
  hwaccel::Devices devices;
  std::vector<Device> render_nodes;  // in node order
};

void to_json(nlohmann::json& j, const Result& r);

struct DetectOptions {
  std::string ffmpeg;        // path of the ffmpeg program
  std::string vaapi_device;  // preferred render node; empty for any
  std::string dri_dir;       // device nodes; empty means "/dev/dri"
  std::string drm_dir;       // their sysfs descriptions; empty means "/sys/class/drm"
  std::string qsv_device;    // passed through to Devices; empty for ffmpeg's default
  std::string nvidia_dir;    // where the NVIDIA driver's device nodes are; empty means "/dev"
  int parallel = 0;          // test commands run at once; 0: the cores, at most 8
  Logger log;
  // Set by tests only: called with the decode samples Detect made (codec to file) before their
  // scratch folder is removed.
  std::function<void(const std::map<std::string, std::string>&)> on_samples;
};

// Tests every accelerator and render node: those ffmpeg lists, and QSV and NVENC whenever there
// is a device for them (a render node or the QSV device given; the NVIDIA driver's "nvidiactl",
// or WSL's "dxg", in NVIDIADir). The decode samples are made only when a decoder is tested.
// Fails only with "list hwaccels: ..." (ffmpeg cannot
// list its methods) and "decode probe dir: ..." (no scratch folder). The scratch folder
// ("hwaccel-decode-probe-*" in the temporary folder) is removed on every way out. The context
// cancels every test that is running or waiting.
//
// Tests that need no answer of another run side by side, at most Parallel at once: the
// accelerators, the render nodes, the encoder and decoder tests of each, and the decode samples
// (beside the encoder tests). The result and the log lines are those of a run one test at a time;
// only the log lines' order may differ.
//
// A preferred VAAPI or QSV device that is not a path inside the device folder ("/dev/dri" unless
// DRIDir says otherwise) is ignored with a warning: it comes from settings and reaches ffmpeg's
// device syntax.
base::Result<Result> Detect(const base::Context& ctx, const DetectOptions& opts);

// Probes one render node as a VAAPI device. Never fails: a node that does not work comes back
// with Usable false. Only FFmpeg, Parallel and Log of the options are used; Label, Driver and Accel
// are left empty.
Device ProbeDevice(const base::Context& ctx, const std::string& node, const DetectOptions& opts);

// The devices a streaming session may run on: the render nodes, then a pseudo-device for each of
// "videotoolbox" and "nvenc" whose capabilities encode "h264".
std::vector<Device> SessionDevices(const std::vector<Device>& nodes,
                                   const std::map<std::string, Capabilities>& accelerators);

// The render nodes ("renderD*") of the device folder in node-number order, each with Path, Label
// and Driver from the sysfs folder. Empty when there is none or the folder cannot be read.
std::vector<Device> RenderNodes(const std::string& dri_dir, const std::string& drm_dir);

// One node described from the sysfs folder: Path, Label ("Intel GPU 0x9a49 (i915)") and Driver.
Device DescribeNode(const std::string& drm_dir, const std::string& node);

// The ffmpeg encoder for an output codec on an accelerator (empty or "sw" for software): the
// accelerator's own encoder, the software encoder when it has none (with a warning), or "copy"
// for an unknown codec (with a warning). Keys are compared exactly.
std::string SelectEncoder(std::string_view codec, std::string_view accel, const Logger& log = {});

// What Substitute needs to know of the worker.
struct SubstituteOptions {
  std::string accel;         // "videotoolbox", "qsv", "vaapi", "nvenc"; empty or "sw": software
  std::string source_codec;  // the codec of the input's video stream; empty when unknown
  std::map<std::string, Capabilities> accelerators;  // of the detection result
  hwaccel::Devices devices;                          // of the detection result
  Logger logger;                                     // empty: the process's default
};

// A software encode command line (libx264, libx265 or libsvtav1 after the first "-c:v") rewritten
// for the accelerator: its encoder in place of the software one and, for QSV and VAAPI, the
// hardware quality option, hardware decoding or a device in front of the input and a hardware
// scale or upload chain. On NVENC the rate factor becomes "-rc vbr -cq N -b:v 0" and the preset
// one of "p1" to "p7"; on VideoToolbox it becomes "-q:v". A filter chain that is more than one
// scale is kept and run in software before the upload. The list comes back unchanged (the
// software fallback) whenever the accelerator cannot do the encode; never fails.
std::vector<std::string> Substitute(const std::vector<std::string>& args,
                                    const SubstituteOptions& opts);

// The NVENC preset ("p1" fastest to "p7" slowest) for a software preset name or an NVENC one;
// empty for a name it does not know, which leaves the encoder's default.
std::string NVENCPreset(std::string_view preset);
// The VideoToolbox quality (1 to 100, higher is better) standing for a constant rate factor.
int VideoToolboxQuality(int crf);

// True when ffmpeg's filter list offers the vectorised tone-mapping filter "tonemapx".
bool ToneMapSIMD(const base::Context& ctx, const std::string& ffmpeg);
// The same from the filter list `ffmpeg -hide_banner -filters` printed.
bool ToneMapSIMDIn(std::string_view filters);

}  // namespace salverin::media::hwaccel
