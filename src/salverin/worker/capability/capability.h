// What this worker can do, as its heartbeat advertises it: the hardware accelerators that
// detection finds, plus "vmaf" (a VMAF-capable ffmpeg), "chromaprint" (ffmpeg's audio
// fingerprint muxer) and "ocr" with one "ocr:<language>" per installed tesseract language.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "media/hwaccel/hwaccel.h"
#include "salverin/worker/logger/logger.h"

namespace salverin::worker::capability {

using DetectFunc = std::function<base::Result<media::hwaccel::Result>(
    const base::Context&, const media::hwaccel::DetectOptions&)>;

// The worker's hardware detector. Used by one task at a time.
class Detector {
 public:
  // detect: the detection to run; empty runs the media toolkit's.
  Detector(std::string ffmpeg_bin, std::string vaapi, std::string qsv, logger::Logger log,
           DetectFunc detect = {});

  // Runs detection. A VA-API device that detection settles on is tested by every later
  // detection of this detector.
  base::Result<media::hwaccel::Result> Detect(const base::Context& ctx);
  const std::string& VAAPI() const { return vaapi_; }

 private:
  std::string ffmpeg_bin_;
  std::string vaapi_;
  std::string qsv_;
  logger::Logger log_;
  DetectFunc detect_;
};

// Adds "vmaf" when bin is set and lists a libvmaf filter; an empty bin does nothing.
void AdvertiseVMAF(const base::Context& ctx, media::hwaccel::Result& r, const std::string& bin,
                   const logger::Logger& log);
// The program that scores transcodes, and whether its scores are estimated from SSIM.
struct Scoring {
  std::string bin;  // empty: this worker cannot score
  bool estimated = false;
};
// Adds "vmaf" when this worker can score: by libvmaf in vmaf_bin or ffmpeg_bin, else by the SSIM
// estimate of ffmpeg_bin, which stands in for VMAF where no libvmaf is installed.
Scoring AdvertiseScoring(const base::Context& ctx, media::hwaccel::Result& r,
                         const std::string& vmaf_bin, const std::string& ffmpeg_bin,
                         const logger::Logger& log);
// The same with the filter list of ffmpeg_bin read before (media::vmaf::FilterList).
Scoring AdvertiseScoring(const base::Context& ctx, media::hwaccel::Result& r,
                         const std::string& vmaf_bin, const std::string& ffmpeg_bin,
                         std::string_view ffmpeg_filters, const logger::Logger& log);
// Adds "chromaprint" when bin lists a chromaprint muxer.
void AdvertiseChromaprint(const base::Context& ctx, media::hwaccel::Result& r,
                          const std::string& bin, const logger::Logger& log);
// Adds "ocr" and "ocr:<code>" per language when the tesseract bin is found and lists at least
// one language; returns its resolved path then, else "".
std::string AdvertiseOCR(const base::Context& ctx, media::hwaccel::Result& r,
                         const std::string& bin, const logger::Logger& log);

// The language codes tesseract lists for "--list-langs" (standard output and error together):
// every trimmed line that is not empty, holds no space and is not "osd", sorted. A failing run
// gives none.
std::vector<std::string> TesseractLanguages(const base::Context& ctx, const std::string& bin);

struct GPU {
  std::string label;
  bool usable = false;
  std::string error;
};
void to_json(nlohmann::json& j, const GPU& g);

struct Hardware {
  std::vector<std::string> accelerators;  // sorted
  std::vector<GPU> gpus;                  // one per render node, in node order
  std::optional<base::Error> error;       // the detection error
};

// The computer's accelerators for the server's set-up, without running a worker: FFMPEG_BIN
// ("ffmpeg" when empty), VAAPI_DEVICE and QSV_DEVICE from env, nothing logged, no probes.
Hardware DescribeHardware(const base::Context& ctx, const base::Env& env, DetectFunc detect = {});

}  // namespace salverin::worker::capability
