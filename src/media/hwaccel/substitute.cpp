// Rewriting a software encode command line for a hardware encoder.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

using Args = std::vector<std::string>;

// The software encoders this rewriting replaces, with the codec each makes.
std::string_view SoftwareCodec(std::string_view encoder) {
  if (encoder == "libx264") return "h264";
  if (encoder == "libx265") return "hevc";
  if (encoder == "libsvtav1") return "av1";
  return {};
}

// The position of the first occurrence of opt that has an element after it.
std::ptrdiff_t ValueAt(const Args& args, std::string_view opt) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == opt) return static_cast<std::ptrdiff_t>(i + 1);
  }
  return -1;
}

std::string ValueOf(const Args& args, std::string_view opt) {
  auto at = ValueAt(args, opt);
  return at < 0 ? std::string() : args[at];
}

// Removes every occurrence of opt with the element after it; one that ends the list stays.
void Remove(Args& args, std::string_view opt) {
  Args out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == opt && i + 1 < args.size()) {
      ++i;
      continue;
    }
    out.push_back(std::move(args[i]));
  }
  args = std::move(out);
}

// Inserts items just before the first occurrence of opt, or at the front (at_end false) or the
// end (at_end true) when there is none.
void InsertBefore(Args& args, std::string_view opt, const Args& items, bool at_end) {
  auto it = std::find(args.begin(), args.end(), opt);
  if (it == args.end()) it = at_end ? args.end() : args.begin();
  args.insert(it, items.begin(), items.end());
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The first "-vf" value read as one software scale to a height ("scale=-2:720", with or without
// options such as ":flags=lanczos"). height is 0 when there is no such scale; simple is false when
// the chain does anything else (crops, pads, several filters), which the hardware scaler cannot
// take over.
struct Chain {
  std::string text;  // the whole first "-vf" value; empty when there is none
  int height = 0;
  bool simple = true;
};

Chain ReadChain(const Args& args) {
  Chain c;
  c.text = ValueOf(args, "-vf");
  if (c.text.empty()) return c;
  constexpr std::string_view kScale = "scale=-2:";
  std::string_view v = c.text;
  size_t digits = 0;
  if (v.starts_with(kScale)) {
    while (kScale.size() + digits < v.size() &&
           std::isdigit(static_cast<unsigned char>(v[kScale.size() + digits]))) {
      ++digits;
    }
  }
  if (digits > 0) {
    c.height = std::atoi(std::string(v.substr(kScale.size(), digits)).c_str());
  }
  std::string_view rest = digits > 0 ? v.substr(kScale.size() + digits) : v;
  c.simple = digits > 0 && (rest.empty() || rest.front() == ':') &&
             rest.find_first_of(",;[") == std::string_view::npos;
  return c;
}

Args DeviceInit(const SubstituteOptions& opts) {
  if (opts.accel == "qsv") {
    return {"-init_hw_device", opts.devices.qsv.empty() ? "qsv=hw" : "qsv=hw:" + opts.devices.qsv,
            "-filter_hw_device", "hw"};
  }
  return {"-init_hw_device", "vaapi=hw:" + opts.devices.VAAPIPath(), "-filter_hw_device", "hw"};
}

// Hardware decoding arguments; none when the accelerator does not decode the source's codec.
Args HWDecodeArgs(const SubstituteOptions& opts, const Logger& log) {
  if (opts.accel.empty()) return {};
  if (!opts.source_codec.empty()) {
    auto it = opts.accelerators.find(opts.accel);
    if (it == opts.accelerators.end() || !Has(it->second.decoders, opts.source_codec)) {
      log(base::log::Level::kWarn, "hardware decoder unavailable; using software decode",
          {{"hw_accel", opts.accel},
           {"codec", opts.source_codec},
           {"available_decoders", it == opts.accelerators.end()
                                      ? std::string()
                                      : internal::JoinCodecs(it->second.decoders)}});
      return {};
    }
  }
  if (opts.accel == "qsv") {
    Args out = DeviceInit(opts);
    out.insert(out.end(), {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"});
    if (auto dec = internal::QSVDecoder(opts.source_codec); !dec.empty()) {
      out.insert(out.end(), {"-c:v", std::string(dec)});
    }
    return out;
  }
  if (opts.accel == "vaapi") {
    Args out = DeviceInit(opts);
    out.insert(out.end(), {"-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi"});
    return out;
  }
  return {};
}

// The software quality option turned into the QSV or VAAPI one.
void HWQuality(Args& args, std::string_view accel) {
  std::string q = ValueOf(args, "-crf");
  if (q.empty()) return;
  Remove(args, "-crf");
  Remove(args, "-preset");
  if (accel == "vaapi") InsertBefore(args, "-progress", {"-rc_mode", "ICQ"}, true);
  InsertBefore(args, "-progress", {"-global_quality", q}, true);
}

// The "-vf" value of a QSV or VAAPI encode; empty for none. Without hardware decoding the software
// frames go through sw_chain (when not empty) and are then uploaded.
std::string HWFilter(std::string_view accel, bool hw_decode, int height, std::string_view pix_fmt,
                     bool convert, const std::string& sw_chain) {
  std::vector<std::string> parts;
  if (hw_decode) {
    if (height > 0) {
      parts.push_back(fmt::format("w={}", accel == "qsv" ? "-1" : "-2"));
      parts.push_back(fmt::format("h={}", height));
    }
    if (convert) parts.push_back(fmt::format("format={}", pix_fmt));
    if (parts.empty()) return {};
    return fmt::format("{}={}", accel == "qsv" ? "scale_qsv" : "scale_vaapi",
                       fmt::join(parts, ":"));
  }
  if (!sw_chain.empty()) {
    parts.push_back(sw_chain);
  } else if (height > 0) {
    parts.push_back(fmt::format("scale=-2:{}:flags=lanczos", height));
  }
  parts.emplace_back(pix_fmt == "p010" ? "format=p010le" : "format=nv12");
  parts.emplace_back(accel == "qsv" ? "hwupload=extra_hw_frames=64" : "hwupload");
  return fmt::format("{}", fmt::join(parts, ","));
}

// NVENC and VideoToolbox ignore "-crf" (the encode would silently run at the encoder's default
// quality) and know other presets, so the software rate options are turned into theirs.
void OtherQuality(Args& args, std::string_view accel) {
  std::string crf = ValueOf(args, "-crf");
  std::string preset = ValueOf(args, "-preset");
  Args rate;
  if (!crf.empty()) {
    if (accel == "nvenc") {
      rate = {"-rc", "vbr", "-cq", crf, "-b:v", "0"};
    } else {
      rate = {"-q:v", std::to_string(VideoToolboxQuality(std::atoi(crf.c_str())))};
    }
  }
  if (accel == "nvenc") {
    if (std::string p = NVENCPreset(preset); !p.empty()) rate.insert(rate.end(), {"-preset", p});
  }
  // The new options take the place of the first old one.
  Args out;
  out.reserve(args.size() + rate.size());
  bool placed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-crf" || args[i] == "-preset") && i + 1 < args.size()) {
      if (!placed) out.insert(out.end(), rate.begin(), rate.end());
      placed = true;
      ++i;
      continue;
    }
    out.push_back(std::move(args[i]));
  }
  args = std::move(out);
}

}  // namespace

std::string NVENCPreset(std::string_view preset) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"ultrafast", "p1"}, {"superfast", "p1"}, {"veryfast", "p2"}, {"faster", "p3"},
      {"fast", "p3"},      {"medium", "p4"},    {"slow", "p5"},     {"slower", "p6"},
      {"veryslow", "p7"},  {"placebo", "p7"},
  };
  if (preset.size() == 2 && preset[0] == 'p' && preset[1] >= '1' && preset[1] <= '7') {
    return std::string(preset);
  }
  auto it = kTable.find(preset);
  return it == kTable.end() ? std::string() : std::string(it->second);
}

int VideoToolboxQuality(int crf) { return std::clamp(110 - 2 * crf, 1, 100); }

Args Substitute(const Args& args, const SubstituteOptions& opts) {
  if (opts.accel.empty() || opts.accel == "sw") return args;
  auto enc_at = ValueAt(args, "-c:v");
  if (enc_at < 0) return args;
  const std::string& sw = args[enc_at];
  if (sw.empty() || sw == "copy") return args;
  std::string_view codec = SoftwareCodec(sw);
  if (codec.empty()) return args;
  Logger log = internal::Or(opts.logger);
  std::string hw = SelectEncoder(codec, opts.accel, log);
  if (hw == sw) return args;
  auto caps = opts.accelerators.find(opts.accel);
  if (caps == opts.accelerators.end() || !Has(caps->second.encoders, codec)) {
    log(base::log::Level::kWarn, "hardware encoder unavailable; falling back to software",
        {{"hw_accel", opts.accel},
         {"codec", codec},
         {"available_encoders", caps == opts.accelerators.end()
                                    ? std::string()
                                    : internal::JoinCodecs(caps->second.encoders)}});
    return args;
  }

  Args out = args;
  out[enc_at] = hw;

  if (opts.accel != "qsv" && opts.accel != "vaapi") {
    if (Args dec = HWDecodeArgs(opts, log); !dec.empty()) InsertBefore(out, "-i", dec, false);
    OtherQuality(out, opts.accel);
    Remove(out, "-x265-params");
    return out;
  }

  std::string pix_fmt = ValueOf(out, "-pix_fmt");
  std::string hw_fmt = pix_fmt == "yuv420p10le" ? "p010" : "nv12";
  bool convert = pix_fmt == "yuv420p" || pix_fmt == "yuv420p10le";
  Chain chain = ReadChain(out);
  HWQuality(out, opts.accel);
  Remove(out, "-pix_fmt");
  Remove(out, "-x265-params");
  Remove(out, "-vf");
  Remove(out, "-reinit_filter:v");

  // A chain that does more than one scale (a crop, a pad, several filters) runs in software on
  // decoded frames before the upload; the hardware scaler would silently drop it.
  Args dec;
  if (chain.simple) {
    dec = HWDecodeArgs(opts, log);
  } else {
    log(base::log::Level::kInfo, "software filters before hardware encode; decoding in software",
        {{"hw_accel", opts.accel}, {"filters", chain.text}});
  }
  bool hw_decode = !dec.empty();
  InsertBefore(out, "-i", hw_decode ? dec : DeviceInit(opts), false);
  InsertBefore(out, "-i", {"-reinit_filter:v", "0"}, false);

  std::string filter = HWFilter(opts.accel, hw_decode, chain.height, hw_fmt, convert,
                                chain.simple ? std::string() : chain.text);
  if (filter.empty()) return out;
  InsertBefore(out, "-progress", {"-vf", filter}, true);
  return out;
}

}  // namespace salverin::media::hwaccel
