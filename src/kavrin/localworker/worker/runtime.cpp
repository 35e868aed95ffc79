/*
 * Keeps the transcoding settings in force and counts the transcodes that run under them. Apply
 * checks a pushed configuration, falls back where a part is unusable and swaps in the result under
 * one lock. Admit and AdmitOn choose between hardware and software, take a count through Acquire
 * and hand back the Release that returns it. The changing state is guarded by mu_, while the
 * detected hardware is constant and read without it.
 */
#include "kavrin/localworker/worker/runtime.h"

#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace kavrin::worker {
namespace {

namespace slots = salverin::media::slots;

// A work folder must be absolute, exist (it is made) and take a file.
base::Status UsableDir(const std::string& dir) {
  if (!dir.starts_with('/')) {
    return base::Errorf("work directory {} must be an absolute path", base::Quote(dir));
  }
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return base::Wrap(st.error(), "work directory");
  // Permission bits alone do not prove that a file can be made, so one is created and removed.
  // mkstemp writes the final name into probe, which unlink then needs.
  std::string probe = base::path::Join({dir, ".kavrin-probe-XXXXXX"});
  int fd = mkstemp(probe.data());
  if (fd < 0) {
    return base::Wrap(base::Errorf("create {}: {}", probe, std::generic_category().message(errno)),
                      "work directory is not writable");
  }
  close(fd);
  unlink(probe.c_str());
  return base::Ok();
}

// A release that gives back one count of *count under mu, once.
Release CountRelease(std::mutex& mu, int64_t& count) {
  // A std::function can be copied, so the flag is shared: however many copies are called, the
  // count drops once. The closure refers to the Runtime's mutex and counter, so it must not
  // outlive the Runtime or be called with that mutex held.
  auto done = std::make_shared<std::once_flag>();
  return [&mu, &count, done] {
    std::call_once(*done, [&] {
      std::lock_guard lock(mu);
      --count;
    });
  };
}

}  // namespace

bool UsesHardware(const hls::SessionSpec& spec, const Encoder& enc) {
  if (!spec.video || !enc.Hardware() || spec.video->encode.copy) return false;
  // Without Dolby Vision reshaping a hardware encoder is enough. With it, VAAPI also needs OpenCL
  // tone mapping and hardware decoding of the source codec; otherwise the run counts as software.
  if (!spec.video->reshape_dolby_vision) return true;
  if (enc.settings.hw != "vaapi") return true;
  if (!enc.settings.tone_map.open_cl) return false;
  return enc.CanDecode(spec.video->codec);
}

// The later initializers read the members hw_ and env_dir_, not the parameters, which have been
// moved from by then.
Runtime::Runtime(Hardware hw, std::string env_dir)
    : hw_(std::move(hw)),
      env_dir_(std::move(env_dir)),
      work_dir_(env_dir_),
      device_(hw_.default_device) {}

void Runtime::Apply(const std::string& device, int64_t max_gpu, int64_t max_cpu,
                    const std::string& work_dir,
                    const std::optional<std::vector<std::string>>& roots) {
  // Folder and device are checked before the lock is taken, so disk access does not hold up
  // readers. A refused folder leaves the environment's one in use, and the push still takes
  // effect.
  std::vector<std::string> problems;
  std::string dir = env_dir_;
  if (!work_dir.empty()) {
    if (auto st = UsableDir(work_dir); st) {
      dir = work_dir;
    } else {
      problems.push_back(st.error().Message());
    }
  }
  DeviceChoice choice = SelectDevice(hw_.Devices(), hw_.default_device, device);
  if (choice.note) problems.push_back(choice.note->Message());
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;

  std::lock_guard lock(mu_);
  cfg_ = Config{.device = device,
                .max_gpu_transcodes = max_gpu,
                .max_cpu_transcodes = max_cpu,
                .work_dir = work_dir,
                .roots = roots};
  // Kept apart from roots_known_, because OpenRoots sets only the latter and Status must not
  // report a configuration version then.
  applied_ = true;
  roots_known_ = true;
  roots_cv_.notify_all();
  work_dir_ = dir;
  cfg_err_ = joined;
  device_ = choice.device;
}

Encoder Runtime::Encoder() const { return hw_.EncoderFor(Device()); }

std::string Runtime::Device() const {
  std::lock_guard lock(mu_);
  return device_;
}

std::string Runtime::WorkDir() const {
  std::lock_guard lock(mu_);
  return work_dir_;
}

void Runtime::SetLedger(slots::Ledger ledger) {
  std::lock_guard lock(mu_);
  ledger_ = std::move(ledger);
}

slots::Ledger Runtime::Ledger() const {
  std::lock_guard lock(mu_);
  return ledger_;
}

std::unique_ptr<slots::Lease> Runtime::ViewerLease(const base::Context& ctx, bool gpu,
                                                   const std::string& owner,
                                                   std::chrono::milliseconds wait) const {
  slots::Request req{
      .slot_class = gpu ? slots::kHardware : slots::kSoftware, .priority = 2, .owner = owner};
  // The ledger is copied out first, so waiting for a slot does not block the rest of the Runtime.
  slots::Ledger ledger = Ledger();
  auto [bounded, cancel] = base::WithTimeout(ctx, wait);
  auto lease = ledger.Acquire(bounded, req);
  cancel();
  if (lease) return std::move(*lease);
  base::log::Info("no free host slot for a viewer; transcoding without one",
                  {{"owner", owner}, {"class", req.slot_class}, {"err", lease.error()}});
  return std::make_unique<slots::Lease>(slots::Ledger{}, req);
}

base::Result<Release> Runtime::Acquire(bool gpu) {
  std::lock_guard lock(mu_);
  int64_t limit = gpu ? cfg_.max_gpu_transcodes : cfg_.max_cpu_transcodes;
  int64_t& count = gpu ? gpu_ : cpu_;
  // A limit of 0 or less means no limit. With a limit of 2, counts 0 and 1 are let in and 2 is
  // refused. Lowering a limit stops nothing that runs; new transcodes wait until the count has
  // dropped below it.
  if (limit > 0 && count >= limit) return std::unexpected(ErrBusy.ToError());
  ++count;
  return CountRelease(mu_, count);
}

base::Result<Admission> Runtime::Admit(const hls::SessionSpec& spec) {
  return AdmitOn(Encoder(), spec);
}

base::Result<Admission> Runtime::AdmitOn(const worker::Encoder& enc, const hls::SessionSpec& spec) {
  // Copied or absent video takes no count, but still gets a Release that can be called like the
  // others.
  if (!spec.video || spec.video->encode.copy) return Admission{enc, [] {}};
  bool gpu = UsesHardware(spec, enc);
  auto release = Acquire(gpu);
  if (release) return Admission{enc, *release};
  const std::string& codec = spec.video->encode.codec;
  // Only a full hardware limit leads to the software fallback, and not for HEVC or AV1 output,
  // which is refused as busy. With one GPU transcode allowed and running, an H.264 session is
  // counted as a CPU one and must use the encoder in the Admission.
  if (!gpu || !base::Is(release.error(), ErrBusy) || codec == "hevc" || codec == "av1") {
    return std::unexpected(release.error());
  }
  worker::Encoder sw = enc.Software();
  auto sw_release = Acquire(false);
  if (!sw_release) return std::unexpected(sw_release.error());
  return Admission{sw, *sw_release};
}

std::optional<std::vector<std::string>> Runtime::Roots() const {
  std::lock_guard lock(mu_);
  return cfg_.roots;
}

bool Runtime::WaitRoots(base::Duration within) const {
  std::unique_lock lock(mu_);
  // roots_known_ is never reset, so after the first push or OpenRoots this returns at once.
  return roots_cv_.wait_for(lock, within, [this] { return roots_known_; });
}

void Runtime::OpenRoots() {
  std::lock_guard lock(mu_);
  roots_known_ = true;
  roots_cv_.notify_all();
}

nlohmann::ordered_json Runtime::Status() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["work_dir"] = work_dir_;
  j["gpu_transcodes"] = gpu_;
  j["cpu_transcodes"] = cpu_;
  j["software"] = device_ == "software";
  j["device"] = device_;
  j["default_device"] = hw_.default_device;
  j["devices"] = nlohmann::ordered_json::array();
  for (const auto& g : hw_.gpus) j["devices"].push_back(g.device);
  if (applied_) j["config_version"] = cfg_.Version();
  if (!cfg_err_.empty()) j["config_error"] = cfg_err_;
  return j;
}

}  // namespace kavrin::worker
