/*
 * Tests how the worker finds GPUs, applies its configuration, limits transcodes and waits for a
 * host slot. The discovery tests build a fake device tree in a temporary folder and compare the
 * labels made from it. The later tests work on a Runtime built from hand-written Hardware, so they
 * need no GPU. A transcode that is admitted stays counted until its release callback runs, so the
 * steps of the limit test depend on the ones before them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/localworker/worker/hardware.h"
#include "kavrin/localworker/worker/runtime.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
namespace hwaccel = salverin::media::hwaccel;
namespace slots = salverin::media::slots;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("worker-test") {}
};

// Makes the missing parent folders first, because an ofstream does not create them and would fail
// without raising an error. Empty `data` still leaves an empty file behind.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

TEST(HardwareTest, FindRenderNodes) {
  TempDir dir;
  std::string dri = dir / "dri", drm = dir / "drm";
  // The names are out of order, and as text "renderD1000" sorts before "renderD128". The expected
  // order 128, 129, 1000 therefore needs a sort by number. card0 must stay out of the list.
  for (auto n : {"renderD129", "renderD128", "renderD1000", "card0"}) WriteFile(dri + "/" + n, "");
  // The upper-case prefix and digits and the trailing newline must not stop the vendor from being
  // recognised: the label still says NVIDIA.
  WriteFile(drm + "/renderD128/device/vendor", "0X10DE\n");
  WriteFile(drm + "/renderD128/device/device", "0x2204\n");
  // renderD129 gets no vendor file, so its label falls back to the node name. The folder must
  // exist before the driver link can be made in it.
  fs::create_directories(drm + "/renderD129/device");
  // The link targets do not exist in the temporary folder, so the driver name has to come from the
  // link text itself, here its last part, "i915".
  fs::create_directory_symlink("../../../bus/pci/drivers/i915", drm + "/renderD128/device/driver");
  fs::create_directory_symlink("../../../bus/virtio/drivers/virtio_gpu",
                               drm + "/renderD129/device/driver");

  auto labels = [](const std::vector<Device>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes)
      out.push_back(fs::path(n.path).filename().string() + ": " + n.label);
    return out;
  };
  EXPECT_THAT(
      labels(FindRenderNodes(dri, drm, "")),
      ElementsAre("renderD128: NVIDIA GPU 0x2204 (i915)", "renderD129: GPU renderD129 (virtio_gpu)",
                  "renderD1000: GPU renderD1000"));
  // A configured device that exists but is not a listed node comes last; a missing one is not
  // added.
  EXPECT_THAT(labels(FindRenderNodes(dri, drm, dri + "/card0")).back(), "card0: GPU card0");
  EXPECT_EQ(FindRenderNodes(dri, drm, dri + "/renderD200").size(), 3u);
  // A configured path outside the device folder is never probed.
  WriteFile(dir / "elsewhere", "");
  EXPECT_EQ(FindRenderNodes(dri, drm, dir / "elsewhere").size(), 3u);
  // As text this path starts with the device folder, but ".." leads out of it, so a plain prefix
  // comparison would let it through.
  EXPECT_EQ(FindRenderNodes(dri, drm, dri + "/../elsewhere").size(), 3u);
}

TEST(HardwareTest, GPUFromProbe) {
  Device node{.path = "/dev/dri/renderD128", .label = "GPU renderD128"};
  hwaccel::Device failed{.path = node.path,
                         .va_driver = "iHD",
                         .error = "H.264 encoding failed on this device",
                         .hevc10 = true};
  // With both flags off, a failed probe keeps its error text but loses what it had found:
  // `va_driver` and `hevc10` come back unset and the encoder has no name.
  GPU unused = GPUFromProbe(false, false, node, failed);
  EXPECT_FALSE(unused.device.usable);
  EXPECT_EQ(unused.device.error, "H.264 encoding failed on this device");
  EXPECT_EQ(unused.device.va_driver, "");
  EXPECT_FALSE(unused.device.hevc10);
  EXPECT_EQ(unused.encoder.name, "");

  // A required node is used even though its probe failed, with every codec allowed.
  GPU required = GPUFromProbe(true, true, node, failed);
  EXPECT_TRUE(required.device.usable);
  EXPECT_TRUE(required.device.hevc10);
  EXPECT_EQ(required.encoder.name, "h264_vaapi");
  EXPECT_EQ(required.encoder.settings.device, node.path);
  EXPECT_TRUE(required.encoder.settings.tone_map.simd);
  EXPECT_TRUE(required.encoder.CanDecode("vc1"));

  // The decoders are given out of order and expected back sorted. A codec that is not in the list,
  // such as hevc, is refused by CanDecode.
  hwaccel::Device ok{.path = node.path, .usable = true, .decoders = {"vp9", "h264"}};
  GPU usable = GPUFromProbe(false, false, node, ok);
  EXPECT_THAT(usable.device.decode, ElementsAre("h264", "vp9"));
  EXPECT_FALSE(usable.encoder.CanDecode("hevc"));
}

TEST(HardwareTest, DetectOnThisMachine) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  config::Worker cfg{
      .ffmpeg_bin = *ffmpeg, .video_encoder = "auto", .vaapi_device = "/dev/dri/renderD128"};
  // Neither folder was created, and the configured device lies outside them, so "auto" must end at
  // software even on a machine that has a real renderD128.
  Hardware hw =
      DetectHardware(base::Context::Background(), cfg, {.dri = dir / "dri", .drm = dir / "drm"});
  EXPECT_TRUE(hw.gpus.empty());
  EXPECT_EQ(hw.default_device, "software");
  EXPECT_EQ(hw.EncoderFor(hw.default_device).name, "libx264");
  EXPECT_FALSE(hw.software.settings.tone_map.simd);
}

TEST(ConfigTest, VersionAndApply) {
  // The versions are pinned as literals, so a change in how Version is computed fails here even
  // when it agrees with itself.
  EXPECT_EQ(Config{}.Version(), "f0e02e7ef7b2aa5c");
  EXPECT_EQ(
      (Config{.device = "software", .max_gpu_transcodes = 2, .max_cpu_transcodes = 1}.Version()),
      "75f2b06192be8a62");

  Runtime rt(Hardware{.software = {.name = "libx264"}, .default_device = "software"}, "/env/hls");
  // Both values are bad at once. Status joins the two messages with "; ", work directory first,
  // while the folder and device from the constructor stay in effect.
  rt.Apply("/dev/dri/renderD200", 0, 0, "rel/dir");
  auto st = rt.Status();
  EXPECT_EQ(st["work_dir"], "/env/hls");
  EXPECT_EQ(st["device"], "software");
  EXPECT_EQ(st["config_error"],
            "work directory \"rel/dir\" must be an absolute path; /dev/dri/renderD200 is not a "
            "usable GPU on this worker, using software instead");
  // The version is that of the configuration asked for, not of the values in effect after the
  // fallbacks.
  EXPECT_EQ(st["config_version"],
            (Config{.device = "/dev/dri/renderD200", .work_dir = "rel/dir"}.Version()));

  TempDir dir;
  // A later Apply with good values must also clear the earlier error.
  rt.Apply("", 0, 0, dir / "sessions");
  st = rt.Status();
  EXPECT_EQ(st["work_dir"], dir / "sessions");
  EXPECT_FALSE(st.contains("config_error"));
}

// A worker with one usable GPU.
Runtime GPUWorker() {
  // No limits are set here; a test that needs them calls Apply on the result.
  Device d{.path = "/dev/dri/renderD128", .usable = true};
  Encoder gpu{.name = "h264_vaapi",
              .settings = salverin::media::stream::FromDevice(
                  hwaccel::Device{.path = d.path, .usable = true}, false)};
  return Runtime(Hardware{.software = {.name = "libx264"},
                          .gpus = {{.device = d, .encoder = gpu}},
                          .default_device = d.path},
                 "/env/hls");
}

// The source is H.264 in each spec, so cases differ only in the target codec and in `copy`.
hls::SessionSpec Spec(std::string codec, bool copy = false) {
  hls::SessionSpec s;
  s.video = hls::VideoSource{.codec = "h264", .encode = {.copy = copy, .codec = std::move(codec)}};
  return s;
}

TEST(AdmissionTest, Limits) {
  Runtime unlimited = GPUWorker();
  // The release callbacks are kept and not called, so the counts can only grow.
  std::vector<Release> held;
  for (int i = 0; i < 10; ++i) {
    auto a = unlimited.Admit(Spec("h264"));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->encoder.name, "h264_vaapi");
    held.push_back(a->release);
  }
  EXPECT_EQ(unlimited.Status()["gpu_transcodes"], 10);

  Runtime rt = GPUWorker();
  // Allows one GPU and two software transcodes. `first` takes the GPU place, so each row below
  // starts with the GPU full.
  rt.Apply("", 1, 2, "");
  auto first = rt.Admit(Spec("h264"));
  ASSERT_TRUE(first);
  struct Case {
    std::string name;
    hls::SessionSpec spec;
    std::string want_encoder;  // empty: busy
    int want_gpu, want_cpu;
  };
  // The rows share one Runtime and run in order, so the counts carry over: the software count goes
  // 0, 1, 1, 1, 2, 2. Moving a row changes what the later ones must expect. The copy row passes
  // although the GPU is at its limit.
  const std::vector<Case> cases = {
      {"copy is not counted", Spec("h264", true), "h264_vaapi", 1, 0},
      {"H.264 falls back to software", Spec("h264"), "libx264", 1, 1},
      {"HEVC never falls back", Spec("hevc"), "", 1, 1},
      {"AV1 never falls back", Spec("av1"), "", 1, 1},
      {"second software fallback", Spec("h264"), "libx264", 1, 2},
      {"software limit reached after the fallback", Spec("h264"), "", 1, 2},
  };
  for (const auto& c : cases) {
    auto a = rt.Admit(c.spec);
    if (c.want_encoder.empty()) {
      ASSERT_FALSE(a) << c.name;
      EXPECT_TRUE(base::Is(a.error(), ErrBusy)) << c.name;
      EXPECT_EQ(a.error().Message(),
                "the worker is already running its maximum number of transcodes");
    } else {
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->encoder.name, c.want_encoder) << c.name;
      held.push_back(a->release);
    }
    EXPECT_EQ(rt.Status()["gpu_transcodes"], c.want_gpu) << c.name;
    EXPECT_EQ(rt.Status()["cpu_transcodes"], c.want_cpu) << c.name;
  }
  first->release();
  // A second release must do nothing; counting down twice would give -1 instead of 0.
  first->release();
  EXPECT_EQ(rt.Status()["gpu_transcodes"], 0);
}

TEST(ViewerLeaseTest, BusyLedgerGivesAnEmptyLease) {
  TempDir dir;
  fs::create_directories(dir / "slots");
  // The ledger has a single software slot, and another owner takes it, so the viewer below finds
  // none free.
  slots::Ledger ledger{.dir = dir / "slots", .software = 1};
  auto holder = ledger.Acquire(base::Context::Background(),
                               {.slot_class = slots::kSoftware, .priority = 2, .owner = "other"});
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE((*holder)->Active());

  std::string logged;
  base::log::SetSink([&](std::string_view line) { logged += line; });
  Runtime rt = GPUWorker();
  rt.SetLedger(ledger);
  auto start = std::chrono::steady_clock::now();
  auto lease = rt.ViewerLease(base::Context::Background(), false, "kavrin:session:s1");
  auto waited = std::chrono::steady_clock::now() - start;
  // The sink refers to the local `logged`, so it is removed before the first ASSERT after it,
  // which could leave the test early.
  base::log::SetSink(nullptr);
  ASSERT_NE(lease, nullptr);
  // Without a free slot the caller gets an inactive lease, not a null pointer.
  EXPECT_FALSE(lease->Active());
  // Checks that the call waits for a slot before it gives up. There is only a lower bound, so a
  // slow machine cannot fail it.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_THAT(logged, HasSubstr("no free host slot for a viewer; transcoding without one"));
  EXPECT_THAT(logged, HasSubstr("kavrin:session:s1"));
  (*holder)->Release();
}

}  // namespace
}  // namespace kavrin::worker
