/*
 * Checks the probes against small shell scripts that print what ffmpeg or tesseract would, and
 * detection against lambdas passed as DetectFunc. The fixture's logger writes to a file in a
 * temporary folder, and Records reads it back, so a test can compare both the names added to the
 * result and the message logged. Two tests use the real ffmpeg and tesseract instead, and are
 * skipped where these are not installed.
 */
#include "salverin/worker/capability/capability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"

namespace salverin::worker::capability {
namespace {

namespace fs = std::filesystem;
namespace hwaccel = media::hwaccel;

// A scratch folder with fake programs and a log file the logger writes to.
class CapabilityTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/worker-caps-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_path_ = dir_ + "/log";
    // The logger is told to close this descriptor, so the fixture does not. Records opens the file
    // separately by its path.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log_ =
        logger::Logger(logger::Options{.level = logger::Level::kDebug, .fd = fd, .close_fd = true});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable shell script and returns its full path. The mode 0755 is needed because
  // the probes start it as a program. A second script of the same name would replace the first, so
  // tests pick distinct names.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::fs::WriteAtomic(path, "#!/bin/sh\n" + body, 0755));
    return path;
  }
  // The log records, one JSON object each.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    auto data = base::fs::ReadFile(log_path_);
    if (!data) return out;
    size_t start = 0;
    while (start < data->size()) {
      size_t nl = data->find('\n', start);
      // parse throws on a line that is not JSON, so a malformed record fails the test instead of
      // being passed over.
      out.push_back(nlohmann::json::parse(data->substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  // The names in the order of the map, which is sorted; expected lists must be written in that
  // order.
  static std::vector<std::string> Names(const hwaccel::Result& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.accelerators) out.push_back(k);
    return out;
  }

  std::string dir_;
  std::string log_path_;
  logger::Logger log_;
};

TEST_F(CapabilityTest, VMAF) {
  hwaccel::Result r;
  // An unset program must leave no trace, neither an entry nor a log record.
  AdvertiseVMAF(base::Context::Background(), r, "", log_);
  EXPECT_TRUE(r.accelerators.empty());
  EXPECT_TRUE(Records().empty());

  // The script ignores its arguments and prints one line in the form of ffmpeg's filter list.
  std::string fake =
      Script("ffmpeg-vmaf", "echo ' ... libvmaf           VV->V      Calculate the VMAF score.'\n");
  AdvertiseVMAF(base::Context::Background(), r, fake, log_);
  EXPECT_EQ(Names(r), std::vector<std::string>{"vmaf"});
  EXPECT_EQ(Records().back()["msg"], "vmaf capability enabled");

  // It prints the right name but exits with 1: the output of a failed run must not count.
  std::string failing = Script("ffmpeg-broken", "echo libvmaf; exit 1\n");
  // A fresh result, because r already holds "vmaf" from the step before.
  hwaccel::Result none;
  AdvertiseVMAF(base::Context::Background(), none, failing, log_);
  EXPECT_TRUE(none.accelerators.empty());
  EXPECT_EQ(Records().back()["msg"], "VMAF_FFMPEG_BIN has no libvmaf filter; not advertising vmaf");
  EXPECT_EQ(Records().back()["bin"], failing);
}

// Expects an ffmpeg that has the chromaprint muxer but not libvmaf. The names and both log records
// depend on that build, so with a different one on the path this test fails rather than skips.
TEST_F(CapabilityTest, DebianFFmpeg) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "no ffmpeg";
  hwaccel::Result r;
  AdvertiseVMAF(base::Context::Background(), r, *ffmpeg, log_);
  AdvertiseChromaprint(base::Context::Background(), r, *ffmpeg, log_);
  EXPECT_EQ(Names(r), std::vector<std::string>{"chromaprint"});
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "VMAF_FFMPEG_BIN has no libvmaf filter; not advertising vmaf");
  EXPECT_EQ(recs[0]["level"], "warn");
  EXPECT_EQ(recs[1]["msg"], "chromaprint capability enabled");
}

TEST_F(CapabilityTest, NoChromaprint) {
  hwaccel::Result r;
  AdvertiseChromaprint(base::Context::Background(), r,
                       Script("ffmpeg-plain", "echo '  E matroska        Matroska'\n"), log_);
  // An empty bin is reported like an ffmpeg without the muxer, hence two records, unlike the
  // silent empty case of AdvertiseVMAF.
  AdvertiseChromaprint(base::Context::Background(), r, "", log_);
  EXPECT_TRUE(r.accelerators.empty());
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["msg"],
            "ffmpeg has no chromaprint muxer; not advertising chromaprint, so audio fingerprint "
            "steps go to other workers");
}

TEST_F(CapabilityTest, OCR) {
  // An empty want also means that AdvertiseOCR must return "" instead of the program's path, and
  // languages is compared only when it is set.
  struct Case {
    std::string name;
    std::string script;  // empty: a path that does not exist
    std::vector<std::string> want;
    std::string msg;
    std::string languages;
  };
  // The first case covers several rules at once: the list arrives on standard error, its heading
  // is dropped for its spaces, osd is left out, and eng before deu comes back sorted.
  const Case cases[] = {
      {"two languages in reverse order, list on stderr",
       "echo 'List of available languages in \"/x/tessdata/\" (3):' >&2\n"
       "printf 'eng\\nosd\\ndeu\\n' >&2\n",
       {"ocr", "ocr:deu", "ocr:eng"},
       "ocr capability enabled",
       "deu,eng"},
      {"only osd", "echo osd\n", {}, "tesseract lists no languages; not advertising ocr", ""},
      {"failing run",
       "echo eng; exit 1\n",
       {},
       "tesseract lists no languages; not advertising ocr",
       ""},
      {"missing", "", {}, "no tesseract; not advertising ocr", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each script its own file. The case without a script points at a path that
    // was never created, so looking up the program fails before any run.
    std::string bin = c.script.empty() ? dir_ + "/missing-tesseract"
                                       : Script("tesseract" + std::to_string(n++), c.script);
    hwaccel::Result r;
    std::string got = AdvertiseOCR(base::Context::Background(), r, bin, log_);
    EXPECT_EQ(Names(r), c.want) << c.name;
    EXPECT_EQ(got, c.want.empty() ? "" : bin) << c.name;
    // Each case logs exactly one record, so the last one belongs to the case at hand.
    auto rec = Records().back();
    EXPECT_EQ(rec["msg"], c.msg) << c.name;
    if (!c.languages.empty()) {
      EXPECT_EQ(rec["languages"], c.languages) << c.name;
    }
  }
  hwaccel::Result r;
  EXPECT_EQ(AdvertiseOCR(base::Context::Background(), r, "", log_), "");
}

TEST_F(CapabilityTest, DebianTesseract) {
  auto tesseract = base::LookPath("tesseract");
  if (!tesseract) GTEST_SKIP() << "no tesseract";
  hwaccel::Result r;
  // Given the bare name, the function must return the full path that LookPath finds.
  EXPECT_EQ(AdvertiseOCR(base::Context::Background(), r, "tesseract", log_), *tesseract);
  EXPECT_TRUE(r.accelerators.contains("ocr"));
  EXPECT_TRUE(r.accelerators.contains("ocr:eng"));
  EXPECT_FALSE(r.accelerators.contains("ocr:osd"));
  // German is checked only where its data file lies in one of these two folders, since it may not
  // be installed; English is expected in any case.
  if (fs::exists("/usr/share/tesseract-ocr/5/tessdata/deu.traineddata") ||
      fs::exists("/usr/share/tesseract-ocr/4.00/tessdata/deu.traineddata")) {
    EXPECT_TRUE(r.accelerators.contains("ocr:deu"));
  }
}

TEST_F(CapabilityTest, DetectorKeepsTheDeviceItFound) {
  std::vector<std::string> asked;
  // The fake notes which device it was asked to test, then reports a fixed one. The first call
  // must see the configured empty string and the second the device found by the first.
  DetectFunc fake = [&](const base::Context&, const hwaccel::DetectOptions& o) {
    asked.push_back(o.vaapi_device);
    hwaccel::Result r;
    r.devices.vaapi = "/dev/dri/renderD129";
    return base::Result<hwaccel::Result>(r);
  };
  Detector d("ffmpeg", "", "", log_, fake);
  ASSERT_TRUE(d.Detect(base::Context::Background()));
  ASSERT_TRUE(d.Detect(base::Context::Background()));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "/dev/dri/renderD129"}));
}

TEST_F(CapabilityTest, DescribeHardware) {
  std::string seen_ffmpeg;
  DetectFunc fake = [&](const base::Context&, const hwaccel::DetectOptions& o) {
    seen_ffmpeg = o.ffmpeg;
    hwaccel::Result r;
    // Inserted as vaapi, then nvenc, but expected as nvenc, vaapi: the output follows the map's
    // order, not that of insertion.
    r.accelerators["vaapi"] = {};
    r.accelerators["nvenc"] = {};
    r.render_nodes.push_back({.path = "/dev/dri/renderD128", .label = "Intel GPU", .usable = true});
    // This node has no label and leaves usable at its default, so it must appear as "renderD129"
    // with usable false and its error.
    r.render_nodes.push_back({.path = "/dev/dri/renderD129", .error = "no h264 encoder"});
    return base::Result<hwaccel::Result>(r);
  };
  // The empty environment has no FFMPEG_BIN, so detection must be given plain "ffmpeg".
  Hardware h = DescribeHardware(base::Context::Background(), base::MapEnv(), fake);
  EXPECT_EQ(seen_ffmpeg, "ffmpeg");
  EXPECT_EQ(h.accelerators, (std::vector<std::string>{"nvenc", "vaapi"}));
  ASSERT_EQ(h.gpus.size(), 2u);
  // The JSON library writes keys in alphabetical order, which puts "error" first in the second
  // text. A GPU without an error has no such key at all.
  EXPECT_EQ(nlohmann::json(h.gpus[0]).dump(), R"({"label":"Intel GPU","usable":true})");
  EXPECT_EQ(nlohmann::json(h.gpus[1]).dump(),
            R"({"error":"no h264 encoder","label":"renderD129","usable":false})");
  EXPECT_FALSE(h.error);

  DetectFunc failing = [](const base::Context&, const hwaccel::DetectOptions&) {
    return base::Result<hwaccel::Result>(base::Errorf("list hwaccels: exit status 1"));
  };
  // The detection error travels inside the returned Hardware, with its message unchanged.
  Hardware bad = DescribeHardware(base::Context::Background(),
                                  base::MapEnv({{"FFMPEG_BIN", "/opt/ffmpeg"}}), failing);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "list hwaccels: exit status 1");
}

}  // namespace
}  // namespace salverin::worker::capability
