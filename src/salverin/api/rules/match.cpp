// Why a file does not qualify for a rule: one sentence naming the first failed test, empty when
// the file qualifies. Every test compares values already in memory.
#include <fmt/format.h>

#include "base/text.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/files.h"

namespace salverin::api::rules {

namespace {

// The probe's codec wins; the record's serves only when there is no video stream or its codec is
// empty. The result can still be empty, which MatchMismatch reports as "unknown".
std::string FileVideoCodec(const store::File& file, const probe::Stream* video) {
  if (video != nullptr && !video->codec.empty()) return video->codec;
  return file.video_codec;
}

// The same precedence as for the codec, with a probed height of 0 falling back to the record.
int64_t FileHeight(const store::File& file, const probe::Stream* video) {
  if (video != nullptr && video->height > 0) return video->height;
  return file.height;
}

// False without a probed video stream, so an unprobed file counts as not HDR. Either sign is
// enough on its own.
bool IsHDR(const probe::Stream* video) {
  return video != nullptr && (encode::IsHDRTransfer(video->color_transfer) || video->hdr10);
}

bool OneOf(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string Joined(const std::vector<std::string>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

}  // namespace

// The video stream's own rate wins. The fallback divides the whole file's size by its length, so
// it counts audio and container overhead too: 1,000,000,000 bytes over 1000 s give 8000. A missing
// size or duration gives 0, which fails every positive minimum.
int64_t SourceBitrateKbps(const store::File& file, const probe::MediaInfo* info) {
  const probe::Stream* video = probe::FirstVideo(info);
  if (video != nullptr && video->bit_rate > 0) return video->bit_rate / 1000;
  double duration = (info != nullptr && info->duration_s > 0) ? info->duration_s : file.duration_s;
  int64_t size = file.size;
  if (size == 0 && info != nullptr) size = info->size_bytes;
  if (!(duration > 0) || size < 1) return 0;
  return static_cast<int64_t>(static_cast<double>(size) * 8 / duration / 1000);
}

std::string RoleMismatch(const store::File& file) {
  const std::string& role = file.role;
  if (role.empty() || role == "original") return "";
  if (role == "output") return "Salverin wrote it.";
  if (role == "duplicate") return "It is a duplicate of another file in this folder.";
  if (role == "in_progress") return "It is still being written.";
  return fmt::format("Its role {} is not an original.", role);
}

// The first failing test supplies the sentence, so reordering the tests changes the answer for
// files that fail several. An empty list, an empty string or a limit of 0 turns its test off.
std::string MatchMismatch(const store::File& file, const probe::MediaInfo* info,
                          const RuleMatch& m) {
  if (std::string r = RoleMismatch(file); !r.empty()) return r;
  const probe::Stream* video = probe::FirstVideo(info);
  if (!m.containers.empty() && !OneOf(m.containers, file.container)) {
    return fmt::format("Its container {} is not one of {}.",
                       file.container.empty() ? "unknown" : file.container, Joined(m.containers));
  }
  if (!m.video_codecs.empty()) {
    const std::string codec = FileVideoCodec(file, video);
    if (!OneOf(m.video_codecs, codec)) {
      return fmt::format("Its video codec {} is not one of {}.", codec.empty() ? "unknown" : codec,
                         Joined(m.video_codecs));
    }
  }
  if (!m.glob.empty() && !GlobMatch(m.glob, file.rel_path)) {
    return fmt::format("Its path does not match {}.", m.glob);
  }
  if (!m.include_globs.empty()) {
    bool any = false;
    for (const std::string& g : m.include_globs) {
      if (GlobMatch(g, file.rel_path)) {
        any = true;
        break;
      }
    }
    if (!any) return "Its path matches none of the include patterns.";
  }
  for (const std::string& g : m.exclude_globs) {
    if (GlobMatch(g, file.rel_path)) return "Its path matches an exclude pattern.";
  }
  const int64_t height = FileHeight(file, video);
  if (m.min_height > 0 && height < m.min_height) {
    return fmt::format("It is {}p, below the {}p minimum.", height, m.min_height);
  }
  // Height 0 means unknown and fails a maximum, just as it fails a minimum above.
  if (m.max_height > 0 && (height == 0 || height > m.max_height)) {
    return fmt::format("It is {}p, above the {}p maximum.", height, m.max_height);
  }
  if (m.min_bitrate_kbps > 0) {
    const int64_t kbps = SourceBitrateKbps(file, info);
    if (kbps < m.min_bitrate_kbps) {
      return fmt::format("Its video runs at {} kbit/s, below the {} kbit/s minimum.", kbps,
                         m.min_bitrate_kbps);
    }
  }
  // Every non-empty value other than "hdr" asks for a file that is not HDR.
  if (!m.dynamic_range.empty() && IsHDR(video) != (m.dynamic_range == "hdr")) {
    return fmt::format("It is not {}.", base::text::ToUpperASCII(m.dynamic_range));
  }
  return "";
}

// A rule that copies the video and names languages has work to do only if a track would be
// dropped; one audio or subtitle track is enough. RuleMismatch returns earlier for an unprobed
// file, so the null branch serves direct callers.
std::string CopyRuleMismatch(const probe::MediaInfo* info, const RuleTranscode& t) {
  const bool audio = !t.audio_languages.empty();
  const bool subtitles = !t.subtitle_languages.empty();
  if (!t.CopiesVideo() || (!audio && !subtitles)) return "";
  const encode::TranscodeSpec spec = t.Spec();
  if (audio && encode::DropsAudio(info, spec)) return "";
  if (subtitles && encode::DropsSubtitles(info, spec)) return "";
  if (info == nullptr) return "It has not been probed, so its track languages are unknown.";
  if (audio && subtitles)
    return "It has no audio or subtitle track outside the chosen languages to drop.";
  if (subtitles) return "Its subtitles have no track outside the chosen languages to drop.";
  return "Its audio has no track outside the chosen languages to drop.";
}

std::string RuleMismatch(const store::File& file, const probe::MediaInfo* info,
                         const TranscodeRule& rule) {
  // Only the role and path patterns are tested here, so a container or codec taken from the record
  // never becomes the reason. A file that passes them still gets the not-probed reason, so no rule
  // accepts it.
  if (info == nullptr) {
    RuleMatch record_only;
    record_only.glob = rule.match.glob;
    record_only.include_globs = rule.match.include_globs;
    record_only.exclude_globs = rule.match.exclude_globs;
    if (std::string r = MatchMismatch(file, nullptr, record_only); !r.empty()) return r;
    return std::string(kNotProbedReason);
  }
  if (std::string r = MatchMismatch(file, info, rule.match); !r.empty()) return r;
  if (std::string r = CopyRuleMismatch(info, rule.transcode); !r.empty()) return r;
  const RuleTranscode& t = rule.transcode;
  // A file already in the target codec still qualifies if it would be scaled down: height 2160
  // with a maximum of 1080 does, 2160 with 2160 does not. An unknown height never counts as
  // scaling down, and an empty codec never counts as the target.
  if (rule.match.skip_target_codec && !t.CopiesVideo()) {
    const probe::Stream* video = probe::FirstVideo(info);
    const std::string codec = FileVideoCodec(file, video);
    const int64_t height = FileHeight(file, video);
    const bool scales_down = t.max_height > 0 && height > 0 && t.max_height < height;
    if (!codec.empty() && codec == t.video_codec && !scales_down) {
      return fmt::format("It is already {}.", codec);
    }
  }
  return "";
}

}  // namespace salverin::api::rules
