/*
 * Exercises encoder admission from two sides: the counting inside one process that picks a device,
 * software or a refusal, and the leases taken from a ledger folder that several processes share.
 * The table test feeds a fresh Encoders a series of requests and keeps the release functions
 * uncalled, so later steps see the load of earlier ones. The lease tests work in a folder of their
 * own, and one of them starts this same binary again as a rival holder. That second process is
 * diverted during static initialisation and never gets to the tests.
 */
#include "media/engine/admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "media/session/session.h"

namespace salverin::media::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// ---- helper process: this test binary started again with ADMISSION_TEST_HOLD set to a ledger
// folder; it takes every slot of a ledger of one software and one hardware slot at session
// priority, says "held" and waits to be killed.
[[noreturn]] void HoldAll(const char* dir) {
  slots::Ledger l{dir, 1, 1};
  auto sw = l.Acquire(base::Context::Background(), {slots::kSoftware, kSessionPriority, "other"});
  auto hw = l.Acquire(base::Context::Background(), {slots::kHardware, kSessionPriority, "other"});
  // _exit skips static destructors and exit handlers, which suits a process still inside static
  // initialisation. No "held" line is written then, so the parent's check of that line cannot
  // pass.
  if (!sw || !hw) ::_exit(1);
  std::string line = "held\n";
  (void)!::write(1, line.data(), line.size());
  // pause() returns after a handled signal, hence the loop. Staying in this frame also keeps sw
  // and hw alive, and with them both slots, until the process is killed.
  for (;;) ::pause();
}

// The initialiser matters for its side effect: with the variable set, HoldAll never returns. In an
// ordinary run the variable is unset and start-up goes on.
const bool kHelper = [] {
  if (const char* dir = std::getenv("ADMISSION_TEST_HOLD")) HoldAll(dir);
  return false;
}();

// Each device lists both codecs both ways, so the choice between devices in these tests hangs on
// path, usable and hevc10.
hwaccel::Device Dev(std::string path, bool hevc10 = false, bool usable = true) {
  hwaccel::Device d;
  d.path = std::move(path);
  d.usable = usable;
  d.hevc10 = hevc10;
  d.encoders = {"h264", "hevc"};
  d.decoders = {"h264", "hevc"};
  return d;
}

// The codec argument is the target; the source stays h264. Video("hevc") is thus an H.264 to HEVC
// transcode, and copy marks a stream that needs no encoder.
stream::VOD Video(std::string codec, bool ten_bit = false, bool copy = false) {
  stream::VOD v;
  v.path = "/media/a.mkv";
  v.boundaries = {0, 6};
  stream::Video video;
  video.codec = "h264";
  video.encode = {.copy = copy, .codec = std::move(codec), .ten_bit = ten_bit};
  v.video = video;
  return v;
}

// The video member stays unset, which makes this a request with nothing to count.
stream::VOD AudioOnly() {
  stream::VOD v;
  v.path = "/media/a.mkv";
  v.boundaries = {0, 6};
  v.audio = stream::Audio{.index = 1, .encode = {.codec = "aac"}};
  return v;
}

stream::VOD Reshape(std::string codec) {
  stream::VOD v = Video(std::move(codec));
  v.video->reshape_dolby_vision = true;
  return v;
}

// Both texts are compared whole. The Main10 one is the plain refusal followed by a colon and the
// reason.
constexpr char kBusy[] = "the worker has no room for another transcode";
constexpr char kNoMain10[] =
    "the worker has no room for another transcode: no usable HEVC Main10 encoder on this worker";

// One admission of a scenario: what it asks, and the device it gets ("" for software, "-" for
// no count at all) or the refusal's text.
struct Step {
  stream::VOD vod;
  std::string device;
  // A non-empty error means the step must be refused, and device is then not looked at.
  std::string error;
};

TEST(Admission, Table) {
  const hwaccel::Device a = Dev("/dev/dri/renderD128");
  const hwaccel::Device b = Dev("/dev/dri/renderD129");
  const hwaccel::Device main10 = Dev("/dev/dri/renderD130", true);
  hwaccel::Device no_open_cl = a;  // a VAAPI node without OpenCL tone mapping
  struct Case {
    std::string name;
    std::vector<hwaccel::Device> nodes;
    // Zero does not mean "none": the first case gets three hardware encodes with max_hardware 0,
    // while -1 admits no hardware.
    int max_hardware, max_software;
    std::vector<Step> steps;
    // Hardware count first, software count second, taken after the last step while all admissions
    // are still held.
    std::pair<int, int> in_use;
  };
  // In the first case the devices stand at 0 and 0, so the first one wins; then 1 against 0 picks
  // the second; then the tie at 1 and 1 goes to the first again. When hardware is out, H.264 falls
  // back to software but HEVC is refused.
  const std::vector<Case> cases = {
      {"fewest encodes, first on a tie",
       {a, b},
       0,
       0,
       {{Video("h264"), a.path, ""}, {Video("h264"), b.path, ""}, {Video("h264"), a.path, ""}},
       {3, 0}},
      {"unusable devices are skipped",
       {Dev("/dev/dri/renderD127", false, false), b},
       0,
       0,
       {{Video("h264"), b.path, ""}},
       {1, 0}},
      {"hardware limit reached: H.264 in software, HEVC refused",
       {a},
       1,
       0,
       {{Video("h264"), a.path, ""}, {Video("h264"), "", ""}, {Video("hevc"), "", kBusy}},
       {1, 1}},
      {"10-bit HEVC without a Main10 device",
       {a, b},
       0,
       0,
       {{Video("hevc", true), "", kNoMain10}},
       {0, 0}},
      {"10-bit HEVC goes to the Main10 device; full, the plain refusal",
       {a, main10},
       1,
       0,
       {{Video("hevc", true), main10.path, ""}, {Video("hevc", true), "", kBusy}},
       {1, 0}},
      {"10-bit H.264 without a Main10 device runs in software",
       {a},
       0,
       0,
       {{Video("h264", true), "", ""}},
       {0, 1}},
      {"a hardware limit of -1 admits no hardware",
       {a, main10},
       -1,
       0,
       {{Video("h264"), "", ""}, {Video("hevc"), "", kBusy}},
       {0, 1}},
      {"software limit reached; copies and audio are never counted",
       {},
       0,
       1,
       {{Video("h264"), "", ""},
        {Video("h264"), "", kBusy},
        {Video("h264", false, true), "-", ""},
        {AudioOnly(), "-", ""}},
       {0, 1}},
      {"Dolby Vision reshape on VAAPI without OpenCL stays off the device",
       {no_open_cl},
       0,
       0,
       {{Reshape("h264"), "", ""}, {Reshape("hevc"), "", kBusy}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoders enc(c.nodes, false, {});
    enc.SetLimits(c.max_hardware, c.max_software);
    // Calling a release early would free its place and change what the next step is offered.
    std::vector<Release> held;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // Taken before the request, because a refusal or an uncounted stream must leave both counts
      // as they were.
      auto before = enc.InUse();
      auto got = enc.Admit(s.vod);
      if (!s.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), s.error);
        EXPECT_EQ(session::StatusCode(got.error()), 503);
        EXPECT_EQ(enc.InUse(), before);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      // This test comes first because "-" is not empty and would otherwise be compared as a device
      // path.
      if (s.device == "-") {
        EXPECT_EQ(enc.InUse(), before);
        EXPECT_TRUE(got->encoder.hw.empty());
      } else if (s.device.empty()) {
        EXPECT_TRUE(got->encoder.hw.empty());
      } else {
        EXPECT_EQ(got->encoder.hw, "vaapi");
        EXPECT_EQ(got->encoder.device, s.device);
      }
      held.push_back(got->release);
    }
    EXPECT_EQ(enc.InUse(), c.in_use);
    // Uncounted admissions are released here too, and the totals must still end at exactly zero.
    for (auto& r : held) r();
    EXPECT_EQ(enc.InUse(), (std::pair<int, int>{0, 0}));
  }
}

// With two places taken, the double release must bring the count from 2 to 1, not 0. The third
// request then fits and the fourth is refused; if the second call counted, the fourth would get
// in.
TEST(Admission, ReleaseFreesOnePlaceOnce) {
  Encoders enc({}, false, {});
  enc.SetLimits(0, 2);
  auto first = enc.Admit(Video("h264"));
  auto second = enc.Admit(Video("h264"));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(enc.Admit(Video("h264")));
  first->release();
  first->release();
  EXPECT_EQ(enc.InUse(), (std::pair<int, int>{0, 1}));
  auto third = enc.Admit(Video("h264"));
  ASSERT_TRUE(third);
  auto fourth = enc.Admit(Video("h264"));
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(base::Is(fourth.error(), session::ErrBusy));
}

TEST(Admission, Live) {
  Encoders enc({Dev("/dev/dri/renderD128"), Dev("/dev/dri/renderD129")}, true, {});
  enc.SetLimits(1, 1);
  auto hw = enc.AdmitLive();
  ASSERT_TRUE(hw);
  EXPECT_TRUE(hw->hardware);
  EXPECT_EQ(hw->encoder.device, "/dev/dri/renderD128");
  // The limit of 1 spans both devices: renderD129 is idle, yet the second stream goes to software.
  auto sw = enc.AdmitLive();
  ASSERT_TRUE(sw);
  EXPECT_FALSE(sw->hardware);
  EXPECT_TRUE(sw->encoder.tone_map.simd);
  auto refused = enc.AdmitLive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kBusy);
  EXPECT_EQ(enc.InUse(), (std::pair<int, int>{1, 1}));
}

class LeaseTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (stdfs::temp_directory_path() /
            ("admission-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // A folder left by an earlier process with the same id would bring old slots into the test.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    if (helper_) {
      // The helper never ends by itself. It is killed and waited for before the folder it uses is
      // removed.
      helper_->Kill();
      (void)helper_->Wait();
    }
    stdfs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<base::Process> helper_;
};

TEST_F(LeaseTest, EverySlotHeldElsewhereRunsWithoutOne) {
  base::Command cmd{.program = "/proc/self/exe"};
  cmd.env_add = {"ADMISSION_TEST_HOLD=" + dir_};
  auto p = base::Process::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(p) << p.error().Message();
  helper_ = std::move(*p);
  auto line = helper_->ReadLine();
  // Reading the line blocks until the helper holds both slots, so the leases below cannot win a
  // race for them.
  ASSERT_TRUE(line && *line);
  ASSERT_EQ(**line, "held");

  Encoders enc({Dev("/dev/dri/renderD128")}, false, slots::Ledger{dir_, 1, 1});
  // The helper holds both kinds, so both rounds wait in full and the test takes at least 3.8 s.
  for (bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware" : "software");
    auto start = std::chrono::steady_clock::now();
    auto lease = enc.Lease(hardware, SessionOwner("srv", "k1"));
    auto waited = std::chrono::steady_clock::now() - start;
    // A lease without a slot is still an object, not null, and releasing it twice must be
    // harmless.
    ASSERT_NE(lease, nullptr);
    EXPECT_FALSE(lease->Active());
    EXPECT_GE(waited, 1900ms);  // never before the wait is over; the upper side is load-bound
    EXPECT_LT(waited, 15s);
    lease->Release();
    lease->Release();
  }
  // The run is admitted all the same.
  EXPECT_TRUE(enc.Admit(Video("h264")));
}

TEST_F(LeaseTest, FreeSlotAndUnusableLedger) {
  Encoders enc({}, false, slots::Ledger{dir_, 1, 0});
  auto lease = enc.Lease(false, SessionOwner("srv", "k1"));
  ASSERT_TRUE(lease->Active());
  // A second Ledger on the same folder sees the holder, since the slots live in the folder and not
  // in the object.
  auto usage = slots::Ledger{dir_, 1, 0}.Usage();
  ASSERT_EQ(usage["software"].holders.size(), 1u);
  EXPECT_EQ(usage["software"].holders[0].owner, "salverin:session:srv/k1");
  EXPECT_EQ(usage["software"].holders[0].priority, 2);
  // There is a single software slot, so it has to be free before the recording asks for one.
  lease->Release();

  auto rec = enc.RecordLease(RecordOwner("rec1"));
  ASSERT_TRUE(rec->Active());
  usage = slots::Ledger{dir_, 1, 0}.Usage();
  EXPECT_EQ(usage["software"].holders.at(0).owner, "salverin:record:rec1");
  EXPECT_EQ(usage["software"].holders.at(0).priority, 1);
  rec->Release();

  // A ledger folder that is a file: a lease that holds nothing, at once.
  std::string file = dir_ + "/not-a-folder";
  std::ofstream(file) << "x";
  Encoders broken({}, false, slots::Ledger{file, 1, 1});
  auto none = broken.Lease(true, LiveOwner("srv", "k2"));
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Active());
}

}  // namespace
}  // namespace salverin::media::engine
