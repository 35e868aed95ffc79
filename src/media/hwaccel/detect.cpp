// Detection: which accelerators the local ffmpeg can really use, and on which devices.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

// Asks ffmpeg for its acceleration methods, finds the GPU devices, then runs the accelerators'
// encoder and decoder tests side by side and gathers what passed into one Result. Detect drives
// the whole path: method list, scratch folder, accepted devices, choice of tests, parallel run,
// merge. The tests share a future holding the decode samples, whose files live in a ScratchDir
// that must outlast every test. Results need no lock, because each test writes only its own slot
// or node, and the merge starts after all have ended. ProbeDevice runs the same deep probe for a
// single node, and SessionDevices turns stored results into the list a session can choose from.
constexpr std::array<std::string_view, 4> kAccelerators = {"videotoolbox", "qsv", "vaapi", "nvenc"};

constexpr std::string_view kScratchPrefix = "hwaccel-decode-probe-";
// How old a scratch folder without its owner's process id must be before it counts as left over.
constexpr auto kUnownedScratchAge = std::chrono::hours(1);

// Removes the scratch folders of this user that detection in a process now gone left behind in
// tmp (a process killed outright never removes its own). A folder names its owner's process id;
// one without (an older name) is removed once it is an hour old.
void SweepAbandoned(const std::filesystem::path& tmp) {
  namespace fs = std::filesystem;
  // Errors only end or skip the sweep and are never reported: clearing old folders must not stop
  // detection.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a symlink with a matching name is no directory here and is
    // left alone. Folders of other users are skipped too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::string_view rest = std::string_view(name).substr(kScratchPrefix.size());
    // For "hwaccel-decode-probe-1234-AbCdEf" the rest is "1234-AbCdEf", the dash is at 4 and the
    // process id is 1234. A rest with no dash, such as "AbCdEf", takes the age branch below.
    size_t dash = rest.find('-');
    bool abandoned = false;
    if (dash != std::string_view::npos) {
      pid_t pid = 0;
      auto [end, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
      // The whole part before the dash must be a positive number, otherwise the folder is left
      // alone. Zero and negative values must not reach kill, which would take them as process
      // groups.
      if (err != std::errc() || end != rest.data() + dash || pid <= 0) continue;
      // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH counts as
      // gone: EPERM means it runs under another user, so its folder stays.
      abandoned = pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    } else {
      std::error_code tec;
      auto changed = fs::last_write_time(it->path(), tec);
      // When the time cannot be read the folder is kept.
      abandoned = !tec && now - changed > kUnownedScratchAge;
    }
    if (!abandoned) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

// Removes a scratch folder and all it holds when it goes out of scope.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // With no usable temporary folder from the environment, "/tmp" is taken instead of failing.
    if (ec) tmp = "/tmp";
    SweepAbandoned(tmp);
    // The name must keep the form SweepAbandoned parses: prefix, process id, dash, then the random
    // part. mkdtemp demands that the template end in "XXXXXX".
    std::string tmpl =
        (tmp / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp writes the random letters into tmpl itself, so after success tmpl is the path of the
    // new folder.
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Errorf("mkdir {}: {}", tmpl, std::generic_category().message(errno));
    }
    return ScratchDir(tmpl);
  }
  // Emptying the source hands over ownership: its destructor sees an empty path and removes
  // nothing. A plain string move would not promise an empty source, and the folder could be
  // deleted while still in use.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  // A failed removal is ignored, as a destructor has nobody to tell. What remains can be swept by
  // a later process once this one is gone.
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Takes one method per line, trimmed, and drops blank lines and the heading. "Hardware
// acceleration methods:\nvaapi\nqsv\n" gives {"qsv", "vaapi"}; the set folds duplicates.
base::Result<std::set<std::string>> ListHWAccels(const base::Context& ctx,
                                                 const std::string& ffmpeg, const Logger& log) {
  log(base::log::Level::kDebug, "ffmpeg command", {{"bin", ffmpeg}, {"args", "-hwaccels"}});
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hwaccels"}});
  if (!out) return std::unexpected(base::Wrap(out.error(), "ffmpeg -hwaccels"));
  // A program that started but exited with a failure is an error as well, so its output is not
  // read as a short list.
  if (!out->status.Success()) {
    return std::unexpected(base::Wrap(base::Error(out->status.String()), "ffmpeg -hwaccels"));
  }
  std::set<std::string> methods;
  size_t pos = 0;
  const std::string& text = out->out;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; it then ends at the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line = base::text::TrimSpace(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line == "Hardware acceleration methods:") continue;
    methods.emplace(line);
  }
  return methods;
}

// A device named in settings reaches ffmpeg's device syntax: only a plain path inside the device
// folder is taken.
std::string AcceptedDevice(const std::string& device, const std::string& dri_dir,
                           std::string_view what, const Logger& log) {
  if (device.empty()) return "";
  // Comparing with the cleaned form refuses detours: "/dev/dri/../sda" cleans to "/dev/sda", which
  // differs. The standard folder is accepted even when dri_dir names another one.
  if (base::path::IsAbs(device) && base::path::Clean(device) == device &&
      (base::path::Within("/dev/dri", device) || base::path::Within(dri_dir, device)) &&
      device.find_first_of(",@:") == std::string::npos) {
    return device;
  }
  log(base::log::Level::kWarn, "ignoring hardware device outside the device folder",
      {{"kind", what}, {"device", device}, {"dir", dri_dir}});
  return "";
}

// The NVIDIA driver's control node, or WSL's GPU node through which CUDA reaches the GPU.
bool NVIDIADevicePresent(const std::string& dir) {
  const std::filesystem::path d = dir.empty() ? "/dev" : dir;
  std::error_code ec;
  // An error while looking counts as absent, since exists then returns false.
  return std::filesystem::exists(d / "nvidiactl", ec) || std::filesystem::exists(d / "dxg", ec);
}

}  // namespace

// The fallback path says nothing about whether that node exists or works; check the vaapi field to
// learn whether detection chose one.
std::string Devices::VAAPIPath() const {
  return vaapi.empty() ? std::string(kDefaultVAAPIDevice) : vaapi;
}

// Only what is present is written: empty lists and false flags are left out. from_json gives the
// missing keys the same defaults, so the value survives the round trip.
void to_json(nlohmann::json& j, const Capabilities& c) {
  j = nlohmann::json::object();
  if (!c.encoders.empty()) j["encoders"] = c.encoders;
  if (!c.decoders.empty()) j["decoders"] = c.decoders;
  if (c.hevc10) j["hevc10"] = true;
  if (c.av1) j["av1"] = true;
  if (c.qvbr) j["qvbr"] = true;
  if (c.tone_map_open_cl) j["tonemap_opencl"] = true;
}

void from_json(const nlohmann::json& j, Capabilities& c) {
  // Starting from a fresh value keeps nothing of what c held before.
  c = Capabilities{};
  c.encoders = j.value("encoders", std::vector<std::string>{});
  c.decoders = j.value("decoders", std::vector<std::string>{});
  c.hevc10 = j.value("hevc10", false);
  c.av1 = j.value("av1", false);
  c.qvbr = j.value("qvbr", false);
  c.tone_map_open_cl = j.value("tonemap_opencl", false);
}

void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json::object();
  j["accelerators"] = nlohmann::json::object();
  for (const auto& [name, caps] : r.accelerators) j["accelerators"][name] = caps;
  j["devices"] = {{"vaapi", r.devices.vaapi}, {"qsv", r.devices.qsv}};
  j["render_nodes"] = r.render_nodes;
}

base::Result<Result> Detect(const base::Context& parent, const DetectOptions& opts) {
  base::Context ctx = internal::WithSlots(parent, opts.parallel);
  Logger log = internal::Or(opts.log);
  auto methods = ListHWAccels(ctx, opts.ffmpeg, log);
  if (!methods) return std::unexpected(base::Wrap(methods.error(), "list hwaccels"));
  for (const auto& m : *methods) log(base::log::Level::kDebug, "hwaccel found", {{"accel", m}});

  // Declared ahead of the tests, so the folder outlives them and is removed on each return below.
  auto scratch = ScratchDir::Make();
  if (!scratch) return std::unexpected(base::Wrap(scratch.error(), "decode probe dir"));

  std::string dri = opts.dri_dir.empty() ? "/dev/dri" : opts.dri_dir;
  std::string drm = opts.drm_dir.empty() ? "/sys/class/drm" : opts.drm_dir;
  std::string preferred = AcceptedDevice(opts.vaapi_device, dri, "vaapi", log);

  Result result;
  result.devices.qsv = AcceptedDevice(opts.qsv_device, dri, "qsv", log);
  result.render_nodes = RenderNodes(dri, drm);
  // An accepted device need not be named "renderD*": "/dev/dri/card0" passes AcceptedDevice but is
  // not in the listing. It is appended so that it gets probed, and it then also counts as a device
  // for QSV.
  if (!preferred.empty()) {
    bool listed = false;
    for (const auto& n : result.render_nodes) listed = listed || n.path == preferred;
    if (!listed) result.render_nodes.push_back(DescribeNode(drm, preferred));
  }
  if (!methods->contains("vaapi")) {
    // These nodes are never probed, as the VAAPI test is not started; the text explains why they
    // stay unusable.
    for (auto& n : result.render_nodes) n.error = "this ffmpeg has no VAAPI support";
  }

  // Which accelerators are tested: those ffmpeg lists, and "qsv" and "nvenc" though it may not
  // list them, but for one that has no device to run on here: QSV runs on a render node (or the
  // QSV device given), NVENC through the NVIDIA driver's device nodes (WSL's GPU node on
  // Windows). Their tests could only fail, each an ffmpeg start of about a tenth of a second.
  // VAAPI decodes on the render nodes alone.
  std::array<bool, kAccelerators.size()> tested{};
  bool decodes = false;
  for (size_t i = 0; i < kAccelerators.size(); ++i) {
    std::string accel(kAccelerators[i]);
    tested[i] = methods->contains(accel) || accel == "qsv" || accel == "nvenc";
    if (accel == "qsv" && tested[i] && result.render_nodes.empty() && result.devices.qsv.empty()) {
      log(base::log::Level::kDebug, "hwaccel not tested: no device",
          {{"accel", accel}, {"dir", dri}});
      tested[i] = false;
    }
    if (accel == "nvenc" && tested[i] && !NVIDIADevicePresent(opts.nvidia_dir)) {
      log(base::log::Level::kDebug, "hwaccel not tested: no device",
          {{"accel", accel}, {"dir", opts.nvidia_dir.empty() ? "/dev" : opts.nvidia_dir}});
      tested[i] = false;
    }
    // Without render nodes VAAPI has nothing to decode on, so it alone does not cause samples to
    // be made.
    decodes = decodes || (tested[i] && (accel != "vaapi" || !result.render_nodes.empty()));
  }

  // The decode samples are made beside the encoder tests, which need none, when some decoder is
  // tested; every accelerator is tested beside the others.
  std::promise<internal::Samples> made;
  // A shared future lets several decoder tests wait for the same samples; each blocks in get()
  // until they are set.
  internal::PendingSamples samples = made.get_future().share();
  std::vector<std::function<void()>> tests;
  if (decodes) {
    tests.emplace_back([&] {
      internal::Samples s = internal::MakeDecodeSamples(ctx, opts.ffmpeg, scratch->Path(), log);
      // Called before the value is moved into the promise, while s still holds the samples.
      if (opts.on_samples) opts.on_samples(s);
      made.set_value(std::move(s));
    });
  } else {
    // With no decoder to test, the promise is met at once with an empty set, so the future never
    // stays pending.
    made.set_value({});
  }
  // One slot per accelerator, in the order of kAccelerators. A slot left empty means not tested
  // or, for VAAPI, no device chosen.
  std::array<std::optional<Capabilities>, kAccelerators.size()> found;
  for (size_t i = 0; i < kAccelerators.size(); ++i) {
    std::string accel(kAccelerators[i]);
    if (!tested[i]) continue;
    if (accel == "vaapi") {
      // The tests run after this loop has ended, so i is copied, while the locals of Detect are
      // taken by reference.
      tests.emplace_back([&, i] {
        std::vector<std::function<void()>> nodes;
        for (auto& n : result.render_nodes) {
          nodes.emplace_back([&] {
            Device probed = internal::ProbeVAAPIDevice(ctx, opts.ffmpeg, n.path, samples, log);
            // The probe leaves label and driver empty, so they are carried over from the listing
            // before the node is replaced.
            probed.label = n.label;
            probed.driver = n.driver;
            // Each task replaces just its own element. The vector must not grow or shrink while
            // they run, or these references would dangle.
            n = std::move(probed);
          });
        }
        internal::Together(std::move(nodes));
        const Device* chosen = nullptr;
        // The first usable node in list order wins. With a preferred device only that one
        // qualifies: if it fails, no other node takes its place and VAAPI is left out of the
        // accelerators.
        for (const auto& n : result.render_nodes) {
          if (!n.usable) continue;
          if (!preferred.empty() && n.path != preferred) continue;
          chosen = &n;
          break;
        }
        if (chosen == nullptr) {
          log(base::log::Level::kDebug, "no working VAAPI device found", {});
          return;
        }
        result.devices.vaapi = chosen->path;
        log(base::log::Level::kInfo, "vaapi device detected", {{"device", chosen->path}});
        found[i] = Capabilities{.encoders = chosen->encoders,
                                .decoders = chosen->decoders,
                                .hevc10 = chosen->hevc10,
                                .av1 = chosen->av1,
                                .qvbr = chosen->qvbr,
                                .tone_map_open_cl = chosen->tone_map_open_cl};
      });
      continue;
    }
    tests.emplace_back([&, i, accel] {
      Capabilities caps;
      // The two tasks fill different fields of caps. The decoder task may wait for the samples
      // while the encoder task goes on.
      internal::Together({
          [&] {
            caps.encoders = internal::ProbeEncoders(ctx, opts.ffmpeg, accel, log, "");
            bool has_av1 =
                std::find(caps.encoders.begin(), caps.encoders.end(), "av1") != caps.encoders.end();
            // The flag means 10-bit: the encoder, "av1_qsv" for "qsv", must also take p010 input.
            // The extra run is skipped when AV1 encoding has already failed.
            caps.av1 = has_av1 && internal::TestEncoderFormat(ctx, opts.ffmpeg, accel,
                                                              "av1_" + accel, log, "p010", "");
          },
          [&] {
            caps.decoders =
                internal::ProbeDecoders(ctx, opts.ffmpeg, accel, samples.get(), log, "");
          },
      });
      found[i] = std::move(caps);
    });
  }
  // The tests hold references to locals declared above, so all must have ended before anything
  // here is read or destroyed.
  internal::Together(std::move(tests));

  for (size_t i = 0; i < kAccelerators.size(); ++i) {
    if (!found[i]) continue;
    Capabilities& caps = *found[i];
    // An accelerator that passed no test is dropped, so finding a name in the result means it can
    // do something.
    if (caps.encoders.empty() && caps.decoders.empty()) continue;
    std::string accel(kAccelerators[i]);
    log(base::log::Level::kInfo, "hw capabilities detected",
        {{"accel", accel},
         {"encoders", internal::JoinCodecs(caps.encoders)},
         {"decoders", internal::JoinCodecs(caps.decoders)}});
    // The log call above reads the lists, so the move has to come last.
    result.accelerators[accel] = std::move(caps);
  }
  return result;
}

Device ProbeDevice(const base::Context& parent, const std::string& node,
                   const DetectOptions& opts) {
  base::Context ctx = internal::WithSlots(parent, opts.parallel);
  Logger log = internal::Or(opts.log);
  auto scratch = ScratchDir::Make();
  // Without a folder the node is still probed, with an empty sample set, which keeps the promise
  // that this call never fails.
  if (!scratch) return internal::ProbeVAAPIDevice(ctx, opts.ffmpeg, node, internal::Ready({}), log);
  // The samples are made beside the node's encoder tests.
  std::promise<internal::Samples> made;
  internal::PendingSamples samples = made.get_future().share();
  Device d;
  // A node that cannot encode H.264 returns without reading the samples. Otherwise its decoder
  // tests wait for the first task.
  internal::Together({
      [&] { made.set_value(internal::MakeDecodeSamples(ctx, opts.ffmpeg, scratch->Path(), log)); },
      [&] { d = internal::ProbeVAAPIDevice(ctx, opts.ffmpeg, node, samples, log); },
  });
  return d;
}

std::vector<Device> SessionDevices(const std::vector<Device>& nodes,
                                   const std::map<std::string, Capabilities>& accelerators) {
  std::vector<Device> out = nodes;
  // VAAPI and QSV get no entry of their own here; only the nodes passed in stand for them.
  for (std::string_view accel : {"videotoolbox", "nvenc"}) {
    auto it = accelerators.find(std::string(accel));
    if (it == accelerators.end()) continue;
    const Capabilities& c = it->second;
    if (std::find(c.encoders.begin(), c.encoders.end(), "h264") == c.encoders.end()) continue;
    // The path is the accelerator's name, not a file. It is marked usable because H.264 is among
    // its encoders, the same condition a render node has to meet.
    out.push_back(Device{.path = std::string(accel),
                         .accel = std::string(accel),
                         .usable = true,
                         .encoders = c.encoders,
                         .decoders = c.decoders,
                         .hevc10 = c.hevc10,
                         .av1 = c.av1,
                         .qvbr = c.qvbr,
                         .tone_map_open_cl = c.tone_map_open_cl});
  }
  return out;
}

}  // namespace salverin::media::hwaccel
