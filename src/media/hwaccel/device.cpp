// Render nodes: finding and labelling them, and probing one in depth as a VAAPI device.
#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

// Lists the render nodes in number order, builds a readable label for each from sysfs, and finds
// out by test runs what a node can do through VAAPI. RenderNodes calls DescribeNode for each entry
// and starts no program; ProbeVAAPIDevice does the costly part. That probe first needs a working
// H.264 encoder, then runs the remaining tests side by side, each writing its own field, and
// finally merges in what vainfo printed. A failed test lowers a flag or shortens a list and is not
// returned as an error.
constexpr int64_t kUnnumberedNode = int64_t{1} << 30;

// The name must start with "renderD", which RenderNodes has checked. "renderD128" gives 128;
// "renderD", "renderD12x" or a number too large for the type give kUnnumberedNode, which places
// them after the usual numbers.
int64_t NodeNumber(std::string_view name) {
  std::string_view rest = name.substr(std::string_view("renderD").size());
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() || n < 0) {
    return kUnnumberedNode;
  }
  return n;
}

// sysfs ends the value with a newline, as in "0x8086\n". Trimming and lower case make it match the
// keys of VendorWord; an unreadable file gives an empty text.
std::string ReadID(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return "";
  return base::text::ToLowerASCII(base::text::TrimSpace(*data));
}

std::string_view VendorWord(std::string_view id) {
  if (id == "0x8086") return "Intel";
  if (id == "0x1002") return "AMD";
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x1af4") return "Virtio";
  return "";
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The vainfo programs to try: the one beside ffmpeg, then the one on the search path.
std::vector<std::string> VAInfoCandidates(const std::string& ffmpeg) {
  std::vector<std::string> out;
  std::string bin = ffmpeg;
  // A bare name such as "ffmpeg" has no folder of its own, so it is first looked up on the search
  // path to learn where its neighbours are.
  if (bin.find('/') == std::string::npos) {
    auto found = base::LookPath(bin);
    bin = found ? *found : "";
  }
  if (!bin.empty()) {
    std::string beside = base::path::Join({base::path::Dir(bin), "vainfo"});
    if (base::LookPath(beside)) out.push_back(beside);
  }
  if (auto found = base::LookPath("vainfo")) {
    // When both lookups lead to the same path, it is tried only once.
    if (out.empty() || out.front() != *found) out.push_back(*found);
  }
  return out;
}

struct VAInfo {
  std::set<std::string> codecs;
  std::string driver;
};

// The first program whose output shows a decodable codec wins, and the driver text comes from that
// same output. A failed run or one without codecs moves on to the next; if none is left, both
// fields are empty.
VAInfo ReadVAInfo(const base::Context& ctx, const std::string& ffmpeg, const std::string& node) {
  for (const auto& bin : VAInfoCandidates(ffmpeg)) {
    auto out = internal::Run(ctx, bin, {"--display", "drm", "--device", node});
    if (!out) continue;
    auto codecs = internal::ParseVAInfo(*out);
    if (codecs.empty()) continue;
    return {std::move(codecs), internal::ParseVADriver(*out)};
  }
  return {};
}

// Encodes 0.2 seconds of black at 24 frames a second, about five frames, and throws the result
// away; only success counts. The extra arguments go after the input because ffmpeg applies options
// to the file that follows them, here the output.
bool VAAPIEncodes(const base::Context& ctx, const std::string& ffmpeg, const std::string& node,
                  const std::vector<std::string>& extra, const Logger& log) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-nostdin", "-vaapi_device",
      node,           "-f",        "lavfi", "-i",       "color=c=black:s=256x256:r=24:d=0.2"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", "null", "-"});
  auto out = internal::Run(ctx, ffmpeg, args);
  if (out) return true;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  log(base::log::Level::kDebug, "vaapi encode probe failed",
      {{"args", joined}, {"error", out.error()}, {"stderr", internal::OutputOf(out.error())}});
  return false;
}

bool ToneMapOpenCL(const base::Context& ctx, const std::string& ffmpeg, const std::string& node,
                   const Logger& log) {
  auto help = internal::Run(ctx, ffmpeg, {"-hide_banner", "-h", "filter=tonemap_opencl"});
  // The filter alone is not enough: its help must also mention the apply_dovi option, otherwise
  // the test run is not started.
  if (!help || help->find("apply_dovi") == std::string::npos) return false;
  auto out = internal::Run(
      ctx, ffmpeg,
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-init_hw_device", "vaapi=va:" + node,
       "-init_hw_device", "opencl=ocl@va", "-filter_hw_device", "ocl", "-f", "lavfi", "-i",
       "color=c=black:s=256x256:r=24:d=0.2", "-vf",
       "setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc,format=p010,"
       "hwupload,tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap=bt2390,hwdownload,"
       "format=nv12",
       "-f", "null", "-"});
  if (out) return true;
  log(base::log::Level::kDebug, "opencl tone map probe failed",
      {{"error", out.error()}, {"stderr", internal::OutputOf(out.error())}});
  return false;
}

}  // namespace

bool Device::CanEncode(std::string_view codec) const { return Contains(encoders, codec); }
bool Device::CanDecode(std::string_view codec) const { return Contains(decoders, codec); }

// The path, usable and the four capability flags are always written, even when false; empty texts
// and lists are left out and read back as empty.
void to_json(nlohmann::json& j, const Device& d) {
  j = nlohmann::json::object();
  j["path"] = d.path;
  if (!d.accel.empty()) j["accel"] = d.accel;
  if (!d.label.empty()) j["label"] = d.label;
  if (!d.driver.empty()) j["driver"] = d.driver;
  if (!d.va_driver.empty()) j["va_driver"] = d.va_driver;
  j["usable"] = d.usable;
  if (!d.error.empty()) j["error"] = d.error;
  if (!d.encoders.empty()) j["encoders"] = d.encoders;
  if (!d.decoders.empty()) j["decoders"] = d.decoders;
  j["hevc10"] = d.hevc10;
  j["av1"] = d.av1;
  j["qvbr"] = d.qvbr;
  j["tonemap_opencl"] = d.tone_map_open_cl;
}

void from_json(const nlohmann::json& j, Device& d) {
  d = Device{};
  d.path = j.value("path", "");
  d.accel = j.value("accel", "");
  d.label = j.value("label", "");
  d.driver = j.value("driver", "");
  d.va_driver = j.value("va_driver", "");
  d.usable = j.value("usable", false);
  d.error = j.value("error", "");
  d.encoders = j.value("encoders", std::vector<std::string>{});
  d.decoders = j.value("decoders", std::vector<std::string>{});
  d.hevc10 = j.value("hevc10", false);
  d.av1 = j.value("av1", false);
  d.qvbr = j.value("qvbr", false);
  d.tone_map_open_cl = j.value("tonemap_opencl", false);
}

std::vector<Device> RenderNodes(const std::string& dri_dir, const std::string& drm_dir) {
  std::vector<std::pair<int64_t, std::string>> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dri_dir, ec);
  // A folder that cannot be opened sets ec, so the loop does not run and the list is empty.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    names.emplace_back(NodeNumber(name), name);
  }
  // Sorting by number puts "renderD9" before "renderD128", which text order would reverse. Detect
  // takes the first usable node, so this order decides which GPU is chosen. The stable sort leaves
  // names without a number in the order they were read.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> out;
  out.reserve(names.size());
  for (const auto& [_, name] : names) {
    out.push_back(DescribeNode(drm_dir, base::path::Join({dri_dir, name})));
  }
  return out;
}

// Works without touching the node itself, and each missing sysfs entry just shortens the label.
// Vendor "0x8086", device "0x9a49" and driver "i915" give "Intel GPU 0x9a49 (i915)"; with nothing
// readable, "renderD128" gives "GPU renderD128".
Device DescribeNode(const std::string& drm_dir, const std::string& node) {
  std::string name = base::path::Base(node);
  std::string sys = base::path::Join({drm_dir, name, "device"});
  std::string vendor = ReadID(base::path::Join({sys, "vendor"}));
  std::string device = ReadID(base::path::Join({sys, "device"}));
  std::string driver;
  std::error_code ec;
  // The driver entry is a link into the kernel's driver folders; the last part of its target is
  // the driver's name.
  auto target = std::filesystem::read_symlink(base::path::Join({sys, "driver"}), ec);
  if (!ec) driver = target.filename().string();

  std::vector<std::string> words;
  std::string vendor_word(VendorWord(vendor));
  if (!vendor_word.empty()) {
    words.push_back(vendor_word);
  } else if (!vendor.empty()) {
    // An id without a known word is shown as it is, as in "vendor 0x1234 GPU".
    words.push_back("vendor " + vendor);
  }
  words.emplace_back("GPU");
  if (!device.empty()) {
    // One word means just "GPU": neither vendor nor device id is known, so the node's name tells
    // the entries apart.
    words.push_back(device);
  } else if (words.size() == 1) {
    words.push_back(name);
  }
  std::string label;
  for (const auto& w : words) label += (label.empty() ? "" : " ") + w;
  if (!driver.empty()) label += " (" + driver + ")";
  return Device{.path = node, .label = label, .driver = driver};
}

namespace internal {

// Reads lines such as "VAProfileH264Main : VAEntrypointVLD". The part before the colon is matched
// by prefix, so all variants of a profile count as one codec, here "h264".
std::set<std::string> ParseVAInfo(std::string_view out) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProfiles = {{
      {"VAProfileMPEG2", "mpeg2video"},
      {"VAProfileH264", "h264"},
      {"VAProfileVC1", "vc1"},
      {"VAProfileVP8", "vp8"},
      {"VAProfileHEVC", "hevc"},
      {"VAProfileVP9", "vp9"},
      {"VAProfileAV1", "av1"},
  }};
  std::set<std::string> codecs;
  size_t pos = 0;
  // The position may equal the size, which gives one last empty line that is skipped; the step to
  // end + 1 then ends the loop.
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    // VLD is the entry point for full decoding. Lines for encoding or other entry points say
    // nothing about decoders.
    if (line.find("VAEntrypointVLD") == std::string_view::npos) continue;
    std::string_view profile = base::text::TrimSpace(line.substr(0, line.find(':')));
    for (const auto& [prefix, codec] : kProfiles) {
      if (profile.starts_with(prefix)) codecs.emplace(codec);
    }
  }
  return codecs;
}

// Returns what follows the key up to the end of that line, trimmed: "vainfo: Driver version: Some
// driver 1.2" gives "Some driver 1.2". Without the key the text is empty.
std::string ParseVADriver(std::string_view out) {
  constexpr std::string_view kKey = "Driver version:";
  size_t at = out.find(kKey);
  if (at == std::string_view::npos) return "";
  size_t end = out.find('\n', at);
  if (end == std::string_view::npos) end = out.size();
  at += kKey.size();
  return std::string(base::text::TrimSpace(out.substr(at, end - at)));
}

Device ProbeVAAPIDevice(const base::Context& ctx, const std::string& ffmpeg,
                        const std::string& node, const PendingSamples& samples, const Logger& log) {
  // Only the path is filled in; label and driver are left to the caller.
  Device d{.path = node};
  d.encoders = ProbeEncoders(ctx, ffmpeg, "vaapi", log, node);
  // H.264 is the condition for everything else. Returning here saves the other runs and does not
  // wait for the decode samples; the encoders that did pass stay listed.
  if (!d.CanEncode("h264")) {
    d.error = "H.264 encoding failed on this device";
    return d;
  }
  d.usable = true;
  // What is left needs no answer of another test: it runs side by side.
  VAInfo va;
  // Each task writes a different field of d, or va, and encoders is only read from here on, so no
  // lock is needed. The codecs of vainfo are kept apart in va, as adding them here would collide
  // with the decoder task.
  Together({
      [&] { d.decoders = ProbeDecoders(ctx, ffmpeg, "vaapi", samples.get(), log, node); },
      [&] { va = ReadVAInfo(ctx, ffmpeg, node); },
      [&] {
        d.hevc10 = VAAPIEncodes(
            ctx, ffmpeg, node,
            {"-vf", "format=p010,hwupload", "-c:v", "hevc_vaapi", "-profile:v", "main10"}, log);
      },
      [&] {
        // Reads the finished encoder list, so a node without AV1 encoding costs no further ffmpeg
        // start.
        d.av1 = d.CanEncode("av1") && VAAPIEncodes(ctx, ffmpeg, node,
                                                   {"-vf", "format=p010,hwupload", "-c:v",
                                                    "av1_vaapi", "-profile:v", "main"},
                                                   log);
      },
      [&] {
        // Uses 8-bit nv12 and H.264, which has already passed, so a failure here points to the
        // rate control mode and not to the codec.
        d.qvbr = VAAPIEncodes(ctx, ffmpeg, node,
                              {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-rc_mode",
                               "QVBR", "-global_quality", "25", "-b:v", "1M", "-maxrate", "2M"},
                              log);
      },
      [&] { d.tone_map_open_cl = ToneMapOpenCL(ctx, ffmpeg, node, log); },
  });
  d.va_driver = va.driver;
  // These two are accepted on vainfo's word, without a test decode, unless the decoder tests
  // already listed them. Other codecs get no such credit: if vainfo names "hevc" but its test
  // failed, it stays out.
  for (std::string_view codec : {"vc1", "vp8"}) {
    if (va.codecs.contains(std::string(codec)) && !d.CanDecode(codec)) {
      d.decoders.emplace_back(codec);
    }
  }
  log(base::log::Level::kInfo, "vaapi device probed",
      {{"device", node},
       {"encoders", JoinCodecs(d.encoders)},
       {"decoders", JoinCodecs(d.decoders)},
       {"hevc10", d.hevc10},
       {"av1", d.av1},
       {"qvbr", d.qvbr},
       {"tonemap_opencl", d.tone_map_open_cl}});
  return d;
}

}  // namespace internal
}  // namespace salverin::media::hwaccel
