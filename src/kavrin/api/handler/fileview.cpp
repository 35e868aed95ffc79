/*
 * Turns a stored media file and its probe result into the JSON object that clients see. The name,
 * kind and size come from the stored row and are there before a probe; the container, bitrate,
 * video, audio and subtitle parts are added once one exists. The small helpers build the display
 * texts, and ToFileView joins them with the labels from the media functions and the current
 * settings. Optional keys are left out when they have no value, while playback and badges are
 * always written.
 */
#include "kavrin/api/handler/fileview.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/files.h"
#include "kavrin/services/match/service.h"

namespace kavrin::handler {
namespace {

constexpr std::string_view kDot = " \u00b7 ";

// The loop compares the original codec, not the changed name, and an unlisted codec falls through
// to its own name: "eac3" gives "DOLBY DIGITAL PLUS", "mpeg2video" gives "MPEG2VIDEO".
std::string CodecName(std::string_view codec) {
  struct Name {
    std::string_view codec;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {"h264", "H.264"},
      {"hevc", "HEVC"},
      {"vp9", "VP9"},
      {"av1", "AV1"},
      {"aac", "AAC"},
      {"ac3", "Dolby Digital"},
      {"eac3", "Dolby Digital Plus"},
      {"truehd", "Dolby TrueHD"},
      {"dts", "DTS"},
      {"alac", "ALAC"},
      {"opus", "Opus"},
      {"flac", "FLAC"},
  };
  std::string name(codec);
  // The PCM variants share a prefix, so "pcm_s16le" and "pcm_s24le" both become "PCM".
  if (codec.starts_with("pcm_")) name = "PCM";
  for (const auto& n : kNames) {
    if (n.codec == codec) name = n.name;
  }
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The two HDR transfer curves: smpte2084 is PQ and arib-std-b67 is HLG.
bool HDRTransfer(const media::Stream& s) {
  return s.color_transfer == "smpte2084" || s.color_transfer == "arib-std-b67";
}

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves one character at least, so "//" ends as "/" and is answered here, while
  // "/a/b/" goes on as "/a/b" and gives "b".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string VideoDetail(const media::Stream& s) {
  std::string out = media::ResolutionLabel(s.width, s.height);
  out += kDot;
  out += CodecName(s.codec);
  // One HDR label at most, the most specific first: a Dolby Vision stream that also carries HDR10+
  // shows only "Dolby Vision".
  if (s.dolby_vision) {
    out += std::string(kDot) + "Dolby Vision";
  } else if (s.hdr10_plus) {
    out += std::string(kDot) + "HDR10+";
  } else if (HDRTransfer(s)) {
    out += std::string(kDot) + "HDR";
  }
  return out;
}

// Reads the optional parts of the row only after testing them, so a file that was never probed
// still gives a valid object.
nlohmann::json CatalogueModule::ToFileView(const base::Context& ctx, const store::MediaFile& f) {
  nlohmann::json j;
  j["id"] = f.id;
  j["name"] = BaseName(f.path);
  j["kind"] = f.kind;
  if (f.kind == "extra") {
    if (std::string title = match::ExtraTitle(f.path); !title.empty()) j["title"] = title;
    if (f.extra_category && !f.extra_category->empty()) j["extra_category"] = *f.extra_category;
  }
  j["size_bytes"] = f.size_bytes;
  // Stays "pending" until a probe has run and turns "unavailable" when it failed; a stored probe
  // result replaces either value further down.
  std::string playback = "pending";
  if (f.probe_error) playback = "unavailable";
  nlohmann::json badges = nlohmann::json::array();
  if (f.probe) {
    const media::Info& info = *f.probe;
    if (!info.container.empty()) j["container"] = info.container;
    if (info.duration_s > 0) j["duration_s"] = info.duration_s;
    int64_t bitrate = 0;
    // The probed rate wins. Without one it is the average over the whole file: 4,500,000,000 bytes
    // over 3600 seconds give 10,000,000 bits per second. The test on the duration prevents a
    // division by zero.
    if (info.bit_rate >= 1) {
      bitrate = info.bit_rate;
    } else if (f.size_bytes >= 1 && info.duration_s > 0) {
      bitrate = static_cast<int64_t>(static_cast<double>(f.size_bytes) * 8 / info.duration_s);
    }
    if (bitrate != 0) j["bitrate"] = bitrate;

    std::string resolution;
    if (const media::Stream* v = info.Video()) {
      nlohmann::json video = {{"codec", v->codec}, {"detail", VideoDetail(*v)}};
      // The flag follows the transfer curve alone, not the label in detail.
      if (HDRTransfer(*v)) video["hdr"] = true;
      j["video"] = std::move(video);
      resolution = media::ResolutionLabel(v->width, v->height);
    }
    if (!resolution.empty()) j["resolution"] = resolution;
    if (auto b = media::Badges(f.path, info); !b.empty()) badges = b;
    if (deps_.subtitle_summary) {
      if (auto summary = deps_.subtitle_summary(ctx, f)) j["subtitles"] = *summary;
    }
    if (const media::Stream* a = info.PrimaryAudio()) {
      media::AudioDetection detection;
      // Without a settings service the detection keeps its default values.
      if (deps_.settings) detection = deps_.settings->Current().library.audio_names;
      auto labels = media::ResolveAudioLabels(info.streams, detection, f.audio_labels);
      std::string detail = media::AudioFormat(*a);
      for (const auto& l : labels) {
        // Labels are paired with the stream by its index, not by their place in the list. When
        // none fits, the plain format text stays.
        if (l.stream_index == a->index) {
          detail = media::AudioName(*a, l);
          break;
        }
      }
      nlohmann::json audio = {{"codec", a->codec}, {"detail", detail}};
      if (media::AudioLossless(*a)) audio["lossless"] = true;
      j["audio"] = std::move(audio);
    }
    playback = media::DirectPlayable(info) ? "direct" : "hls";
  }
  j["playback"] = playback;
  if (f.edition && !f.edition->empty()) j["edition"] = *f.edition;
  j["badges"] = std::move(badges);
  return j;
}

}  // namespace kavrin::handler
