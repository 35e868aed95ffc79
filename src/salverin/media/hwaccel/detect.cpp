// Detection: which accelerators the local ffmpeg can really use, and on which devices.
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "salverin/media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

// The order in which Detect probes. The names also serve as ffmpeg encoder suffixes, so "nvenc"
// leads to tests of "h264_nvenc", "hevc_nvenc" and "av1_nvenc".
constexpr std::array<std::string_view, 4> kAccelerators = {"videotoolbox", "qsv", "vaapi", "nvenc"};

// Removes a scratch folder and all it holds when it goes out of scope.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // The lookup fails when, for example, TMPDIR names a folder that does not exist; probing then
    // goes on in /tmp.
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "hwaccel-decode-probe-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X characters in tmpl itself, so afterwards
    // tmpl holds the real name.
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Errorf("mkdir {}: {}", tmpl, std::generic_category().message(errno));
    }
    return ScratchDir(tmpl);
  }
  // The moved-from object must end up with an empty path: Make hands the object out through a
  // Result, and the destructor of the emptied source would otherwise delete the folder while the
  // new owner still uses it.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error code overload keeps the destructor from throwing on a file system error; a folder
    // that can't be removed is left behind.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Asks ffmpeg for its compiled-in acceleration methods and returns them as a set. A listed method
// says nothing about the hardware present, which is why Detect tests further. A non-zero exit is
// an error just like a failed start. There is no time limit here beyond that of ctx.
base::Result<std::set<std::string>> ListHWAccels(const base::Context& ctx,
                                                 const std::string& ffmpeg, const Logger& log) {
  log(base::log::Level::kDebug, "ffmpeg command", {{"bin", ffmpeg}, {"args", "-hwaccels"}});
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hwaccels"}});
  if (!out) return std::unexpected(base::Wrap(out.error(), "ffmpeg -hwaccels"));
  if (!out->status.Success()) {
    return std::unexpected(base::Wrap(base::Error(out->status.String()), "ffmpeg -hwaccels"));
  }
  std::set<std::string> methods;
  size_t pos = 0;
  const std::string& text = out->out;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = base::text::TrimSpace(std::string_view(text).substr(pos, end - pos));
    // Without a final newline, end is the text's size and pos moves one past it, which ends the
    // loop.
    pos = end + 1;
    // Drops the heading and blank lines: "Hardware acceleration methods:\nvaapi\n\n" gives just
    // "vaapi".
    if (line.empty() || line == "Hardware acceleration methods:") continue;
    methods.emplace(line);
  }
  return methods;
}

// A device named in settings reaches ffmpeg's device syntax: only a plain path inside the device
// folder is taken.
std::string AcceptedDevice(const std::string& device, const std::string& dri_dir,
                           std::string_view what, const Logger& log) {
  // No device configured is the normal case and returns without the warning below.
  if (device.empty()) return "";
  // Comparing with the cleaned form refuses a path such as "/dev/dri/../sda" before the folder
  // check. Comma, "@" and colon separate parts of ffmpeg's device syntax, so a path holding one
  // could be read as more than a path. The real /dev/dri is accepted even when another folder is
  // configured.
  if (base::path::IsAbs(device) && base::path::Clean(device) == device &&
      (base::path::Within("/dev/dri", device) || base::path::Within(dri_dir, device)) &&
      device.find_first_of(",@:") == std::string::npos) {
    return device;
  }
  log(base::log::Level::kWarn, "ignoring hardware device outside the device folder",
      {{"kind", what}, {"device", device}, {"dir", dri_dir}});
  return "";
}

}  // namespace

std::string Devices::VAAPIPath() const {
  return VAAPI.empty() ? std::string(kDefaultVAAPIDevice) : VAAPI;
}

void to_json(nlohmann::json& j, const Capabilities& c) {
  // Empty lists and false flags are left out, so a value without capabilities becomes {}. The
  // reader below fills in the same defaults, so the two must change together.
  j = nlohmann::json::object();
  if (!c.Encoders.empty()) j["encoders"] = c.Encoders;
  if (!c.Decoders.empty()) j["decoders"] = c.Decoders;
  if (c.HEVC10) j["hevc10"] = true;
  if (c.AV1) j["av1"] = true;
  if (c.QVBR) j["qvbr"] = true;
  if (c.ToneMapOpenCL) j["tonemap_opencl"] = true;
}

void from_json(const nlohmann::json& j, Capabilities& c) {
  // Resetting first means that nothing from an earlier use of c survives. A missing key gives its
  // default, but a key of the wrong type makes the JSON library throw.
  c = Capabilities{};
  c.Encoders = j.value("encoders", std::vector<std::string>{});
  c.Decoders = j.value("decoders", std::vector<std::string>{});
  c.HEVC10 = j.value("hevc10", false);
  c.AV1 = j.value("av1", false);
  c.QVBR = j.value("qvbr", false);
  c.ToneMapOpenCL = j.value("tonemap_opencl", false);
}

void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json::object();
  // Set explicitly so that a result without accelerators is written as {} and not left out.
  j["accelerators"] = nlohmann::json::object();
  for (const auto& [name, caps] : r.Accelerators) j["accelerators"][name] = caps;
  j["devices"] = {{"vaapi", r.Devices.VAAPI}, {"qsv", r.Devices.QSV}};
  j["render_nodes"] = r.RenderNodes;
}

// Lists ffmpeg's methods, encodes short sample clips, collects the render nodes and then tests
// each candidate accelerator by running real encodes and decodes. Only a failed listing or scratch
// folder is returned as an error; an accelerator that fails its tests is just missing from the
// result.
base::Result<Result> Detect(const base::Context& ctx, const DetectOptions& opts) {
  Logger log = internal::Or(opts.Log);
  auto methods = ListHWAccels(ctx, opts.FFmpeg, log);
  if (!methods) return std::unexpected(base::Wrap(methods.error(), "list hwaccels"));
  for (const auto& m : *methods) log(base::log::Level::kDebug, "hwaccel found", {{"accel", m}});

  // Must outlive the probes below: samples holds paths into this folder, and the folder goes when
  // the function returns, early returns included.
  auto scratch = ScratchDir::Make();
  if (!scratch) return std::unexpected(base::Wrap(scratch.error(), "decode probe dir"));
  internal::Samples samples = internal::MakeDecodeSamples(ctx, opts.FFmpeg, scratch->path(), log);
  internal::CallSamplesHook(samples);

  std::string dri = opts.DRIDir.empty() ? "/dev/dri" : opts.DRIDir;
  std::string drm = opts.DRMDir.empty() ? "/sys/class/drm" : opts.DRMDir;
  std::string preferred = AcceptedDevice(opts.VAAPIDevice, dri, "vaapi", log);

  Result result;
  result.Devices.QSV = AcceptedDevice(opts.QSVDevice, dri, "qsv", log);
  result.RenderNodes = RenderNodes(dri, drm);
  // A configured device that the scan did not list is added here, because the VAAPI loop below
  // probes and chooses only from RenderNodes.
  if (!preferred.empty()) {
    bool listed = false;
    for (const auto& n : result.RenderNodes) listed = listed || n.Path == preferred;
    if (!listed) result.RenderNodes.push_back(DescribeNode(drm, preferred));
  }
  // This text stays in the result because the loop below skips vaapi when the method is not
  // listed; otherwise probing would replace each node.
  if (!methods->contains("vaapi")) {
    for (auto& n : result.RenderNodes) n.Error = "this ffmpeg has no VAAPI support";
  }

  for (auto accel_view : kAccelerators) {
    std::string accel(accel_view);
    // ffmpeg lists NVIDIA's method as "cuda", so "nvenc" would not be found by name. It and qsv
    // are tested regardless, and the tests decide.
    bool tested = methods->contains(accel) || accel == "qsv" || accel == "nvenc";
    if (!tested) continue;
    Capabilities caps;
    if (accel == "vaapi") {
      const Device* chosen = nullptr;
      for (auto& n : result.RenderNodes) {
        Device probed = internal::ProbeVAAPIDevice(ctx, opts.FFmpeg, n.Path, samples, log);
        // The probe returns a new Device that replaces the node, so the label and driver found by
        // the scan have to be carried over first.
        probed.Label = n.Label;
        probed.Driver = n.Driver;
        n = std::move(probed);
      }
      for (const auto& n : result.RenderNodes) {
        if (!n.Usable) continue;
        // A configured device is binding: if renderD129 is configured and only renderD128 works,
        // nothing is chosen and vaapi is left out. Without one, the first usable node in list
        // order wins.
        if (!preferred.empty() && n.Path != preferred) continue;
        // Points into RenderNodes, which must not grow or be reordered while chosen is in use.
        chosen = &n;
        break;
      }
      if (chosen == nullptr) {
        log(base::log::Level::kDebug, "no working VAAPI device found", {});
        continue;
      }
      result.Devices.VAAPI = chosen->Path;
      log(base::log::Level::kInfo, "vaapi device detected", {{"device", chosen->Path}});
      caps = Capabilities{.Encoders = chosen->Encoders,
                          .Decoders = chosen->Decoders,
                          .HEVC10 = chosen->HEVC10,
                          .AV1 = chosen->AV1,
                          .QVBR = chosen->QVBR,
                          .ToneMapOpenCL = chosen->ToneMapOpenCL};
    } else {
      caps.Encoders = internal::ProbeEncoders(ctx, opts.FFmpeg, accel, log, "");
      caps.Decoders = internal::ProbeDecoders(ctx, opts.FFmpeg, accel, samples, log, "");
      bool has_av1 =
          std::find(caps.Encoders.begin(), caps.Encoders.end(), "av1") != caps.Encoders.end();
      // The flag means more than an AV1 encoder being present: it must also accept 10-bit p010
      // input. That test is skipped when the plain AV1 test has already failed.
      caps.AV1 = has_av1 && internal::TestEncoderFormat(ctx, opts.FFmpeg, accel, "av1_" + accel,
                                                        log, "p010", "");
    }
    if (caps.Encoders.empty() && caps.Decoders.empty()) continue;
    log(base::log::Level::kInfo, "hw capabilities detected",
        {{"accel", accel},
         {"encoders", internal::JoinCodecs(caps.Encoders)},
         {"decoders", internal::JoinCodecs(caps.Decoders)}});
    result.Accelerators[accel] = std::move(caps);
  }
  return result;
}

Device ProbeDevice(const base::Context& ctx, const std::string& node, const DetectOptions& opts) {
  Logger log = internal::Or(opts.Log);
  internal::Samples samples;
  auto scratch = ScratchDir::Make();
  // Unlike in Detect, a failed scratch folder is not fatal: the probe goes on with an empty sample
  // map.
  if (scratch) samples = internal::MakeDecodeSamples(ctx, opts.FFmpeg, scratch->path(), log);
  return internal::ProbeVAAPIDevice(ctx, opts.FFmpeg, node, samples, log);
}

// Keeps the nodes as they are and appends videotoolbox and nvenc, which have no render node, as
// devices whose Path is the accelerator's name and not a file. Either is added only if it can
// encode h264; one with hevc alone is left out.
std::vector<Device> SessionDevices(const std::vector<Device>& nodes,
                                   const std::map<std::string, Capabilities>& accelerators) {
  std::vector<Device> out = nodes;
  for (std::string_view accel : {"videotoolbox", "nvenc"}) {
    auto it = accelerators.find(std::string(accel));
    if (it == accelerators.end()) continue;
    const Capabilities& c = it->second;
    if (std::find(c.Encoders.begin(), c.Encoders.end(), "h264") == c.Encoders.end()) continue;
    out.push_back(Device{.Path = std::string(accel),
                         .Accel = std::string(accel),
                         .Usable = true,
                         .Encoders = c.Encoders,
                         .Decoders = c.Decoders,
                         .HEVC10 = c.HEVC10,
                         .AV1 = c.AV1,
                         .QVBR = c.QVBR,
                         .ToneMapOpenCL = c.ToneMapOpenCL});
  }
  return out;
}

}  // namespace salverin::media::hwaccel
