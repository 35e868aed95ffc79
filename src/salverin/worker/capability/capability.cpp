/*
 * Fills the accelerator map of a hwaccel::Result with what this computer can do. A Detector
 * produces the result from hardware detection; the Advertise functions then probe programs and add
 * names to that same result. A failed probe costs only its own entry, as none of these functions
 * returns an error. DescribeHardware takes the short way: it runs detection alone and flattens the
 * result into names and GPUs.
 */
#include "salverin/worker/capability/capability.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "media/frames/frames.h"
#include "media/vmaf/vmaf.h"
#include "salverin/worker/logbridge/logbridge.h"

namespace salverin::worker::capability {

namespace hwaccel = media::hwaccel;

Detector::Detector(std::string ffmpeg_bin, std::string vaapi, std::string qsv, logger::Logger log,
                   DetectFunc detect)
    : ffmpeg_bin_(std::move(ffmpeg_bin)),
      vaapi_(std::move(vaapi)),
      qsv_(std::move(qsv)),
      log_(std::move(log)),
      detect_(std::move(detect)) {
  // Calling an empty std::function throws, so the default is filled in once here and Detect need
  // not check.
  if (!detect_) detect_ = hwaccel::Detect;
}

// The bridge handed to detection points at this detector's own log_, so the detector must outlive
// whatever uses these options.
base::Result<hwaccel::Result> Detector::Detect(const base::Context& ctx) {
  hwaccel::DetectOptions opts{.ffmpeg = ffmpeg_bin_,
                              .vaapi_device = vaapi_,
                              .qsv_device = qsv_,
                              .log = logbridge::Bridge(&log_)};
  auto r = detect_(ctx, opts);
  // Feeds the found device into the next call: with "" configured and /dev/dri/renderD129 found,
  // the next detection is given /dev/dri/renderD129. An empty answer or an error keeps the earlier
  // value.
  if (r && !r->devices.vaapi.empty()) vaapi_ = r->devices.vaapi;
  return r;
}

void AdvertiseVMAF(const base::Context& ctx, hwaccel::Result& r, const std::string& bin,
                   const logger::Logger& log) {
  if (bin.empty()) return;
  if (media::vmaf::HasLibVMAF(ctx, bin)) {
    // The key alone is the advertisement; its capabilities stay empty.
    r.accelerators["vmaf"] = hwaccel::Capabilities{};
    log.Info("vmaf capability enabled", {{"bin", bin}});
    return;
  }
  log.Warn("VMAF_FFMPEG_BIN has no libvmaf filter; not advertising vmaf", {{"bin", bin}});
}

namespace {

// The scoring of ffmpeg_bin by what its filter list offers.
Scoring ScoreBy(hwaccel::Result& r, const std::string& ffmpeg_bin,
                std::optional<media::vmaf::Metric> metric, const logger::Logger& log) {
  // Without a metric the result is left as it was, and the empty bin tells the caller that nothing
  // can score.
  if (!metric) return {};
  // Both metrics advertise the same name; only the estimated flag returned below tells them apart.
  r.accelerators["vmaf"] = hwaccel::Capabilities{};
  if (*metric == media::vmaf::Metric::kVMAF) {
    log.Info("vmaf capability enabled", {{"bin", ffmpeg_bin}});
    return {ffmpeg_bin, false};
  }
  log.Info("no libvmaf: transcodes are scored by an estimate from SSIM", {{"bin", ffmpeg_bin}});
  return {ffmpeg_bin, true};
}

}  // namespace

Scoring AdvertiseScoring(const base::Context& ctx, hwaccel::Result& r, const std::string& vmaf_bin,
                         const std::string& ffmpeg_bin, const logger::Logger& log) {
  AdvertiseVMAF(ctx, r, vmaf_bin, log);
  // The map itself shows whether vmaf_bin passed its probe. So r must not hold "vmaf" on entry, or
  // vmaf_bin would be returned without having passed.
  if (r.accelerators.contains("vmaf")) return {vmaf_bin, false};
  return ScoreBy(r, ffmpeg_bin, media::vmaf::MetricOf(ctx, ffmpeg_bin), log);
}

Scoring AdvertiseScoring(const base::Context& ctx, hwaccel::Result& r, const std::string& vmaf_bin,
                         const std::string& ffmpeg_bin, std::string_view ffmpeg_filters,
                         const logger::Logger& log) {
  AdvertiseVMAF(ctx, r, vmaf_bin, log);
  if (r.accelerators.contains("vmaf")) return {vmaf_bin, false};
  // ffmpeg_filters must be the list of this same ffmpeg_bin, since the choice of metric rests on
  // it alone.
  return ScoreBy(r, ffmpeg_bin, media::vmaf::MetricIn(ffmpeg_filters), log);
}

void AdvertiseChromaprint(const base::Context& ctx, hwaccel::Result& r, const std::string& bin,
                          const logger::Logger& log) {
  // An empty bin is not left out silently as in AdvertiseVMAF; it ends in the warning below.
  if (media::frames::HasChromaprint(ctx, bin)) {
    r.accelerators["chromaprint"] = hwaccel::Capabilities{};
    log.Info("chromaprint capability enabled", {{"bin", bin}});
    return;
  }
  log.Warn(
      "ffmpeg has no chromaprint muxer; not advertising chromaprint, so audio fingerprint steps "
      "go to other workers",
      {{"bin", bin}});
}

std::vector<std::string> TesseractLanguages(const base::Context& ctx, const std::string& bin) {
  auto out = base::Run(ctx, base::Command{.program = bin, .args = {"--list-langs"}});
  if (!out || !out->status.Success()) return {};
  // The newline between the two outputs keeps the last word of one from joining the first word of
  // the other.
  std::string text = out->out + "\n" + out->err_tail;
  std::vector<std::string> langs;
  size_t start = 0;
  // With <=, the last round may see an empty line at the very end, which is skipped; start then
  // becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = base::text::TrimSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line == "osd") continue;
    // Drops headings such as "List of available languages in ... (3):", which contain spaces.
    if (line.find_first_of(" \t") != std::string_view::npos) continue;
    langs.emplace_back(line);
  }
  // unique removes only neighbours that are equal, so the sort must come first. A language printed
  // on both outputs then counts once.
  std::sort(langs.begin(), langs.end());
  langs.erase(std::unique(langs.begin(), langs.end()), langs.end());
  return langs;
}

std::string AdvertiseOCR(const base::Context& ctx, hwaccel::Result& r, const std::string& bin,
                         const logger::Logger& log) {
  if (bin.empty()) return "";
  auto path = base::LookPath(bin);
  if (!path) {
    log.Info("no tesseract; not advertising ocr", {{"bin", bin}});
    return "";
  }
  std::vector<std::string> langs = TesseractLanguages(ctx, *path);
  if (langs.empty()) {
    log.Warn("tesseract lists no languages; not advertising ocr", {{"bin", *path}});
    return "";
  }
  r.accelerators["ocr"] = hwaccel::Capabilities{};
  std::string joined;
  for (const auto& l : langs) {
    // For deu and eng the map gains "ocr", "ocr:deu" and "ocr:eng", and the log shows "deu,eng".
    r.accelerators["ocr:" + l] = hwaccel::Capabilities{};
    if (!joined.empty()) joined += ",";
    joined += l;
  }
  log.Info("ocr capability enabled", {{"bin", *path}, {"languages", joined}});
  return *path;
}

void to_json(nlohmann::json& j, const GPU& g) {
  j = nlohmann::json{{"label", g.label}, {"usable", g.usable}};
  if (!g.error.empty()) j["error"] = g.error;
}

Hardware DescribeHardware(const base::Context& ctx, const base::Env& env, DetectFunc detect) {
  std::string ffmpeg = env.Get("FFMPEG_BIN");
  if (ffmpeg.empty()) ffmpeg = "ffmpeg";
  Detector d(ffmpeg, env.Get("VAAPI_DEVICE"), env.Get("QSV_DEVICE"), logger::Logger(),
             std::move(detect));
  auto r = d.Detect(ctx);
  Hardware out;
  if (!r) {
    // On a detection error both lists stay empty and only the error is set.
    out.error = r.error();
    return out;
  }
  for (const auto& [name, caps] : r->accelerators) out.accelerators.push_back(name);
  for (const auto& node : r->render_nodes) {
    GPU g{.label = node.label, .usable = node.usable, .error = node.error};
    // A node without a label is named by the last part of its path: /dev/dri/renderD129 becomes
    // renderD129. A path without a slash is used whole.
    if (g.label.empty()) {
      size_t slash = node.path.rfind('/');
      g.label = slash == std::string::npos ? node.path : node.path.substr(slash + 1);
    }
    out.gpus.push_back(std::move(g));
  }
  return out;
}

}  // namespace salverin::worker::capability
