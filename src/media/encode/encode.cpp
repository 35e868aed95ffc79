/*
 * Turns a spec and a probed source into an ffmpeg argument list. BuildArgs joins the parts in the
 * order ffmpeg needs: input options, the "-i" slot, then video, audio, subtitle and attachment
 * options. Track choice goes through Select, which numbers streams by source position and falls
 * back to the full set when a filter would leave none. ExpectedTrackCounts repeats the same
 * choices without building a command, so a change to what the audio or subtitle builders map must
 * be made there too. The spec also travels as JSON, and the parsed ffmpeg release decides one
 * input option.
 */
#include "media/encode/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/process.h"
#include "base/text.h"
#include "media/subtitle/subtitle.h"

namespace salverin::media::encode {
namespace {

using probe::MediaInfo;
using probe::Stream;

void Append(Args& out, std::initializer_list<std::string> items) {
  out.insert(out.end(), items.begin(), items.end());
}

void Append(Args& out, const Args& items) { out.insert(out.end(), items.begin(), items.end()); }

Logger Or(const Logger& logger) { return logger ? logger : ffexec::DefaultLogger(); }

// Returns pointers into info->streams in source order, valid only while that vector is unchanged.
// Null info gives an empty list, which lets the builders accept a source without a description.
std::vector<const Stream*> OfKind(const MediaInfo* info, std::string_view kind) {
  std::vector<const Stream*> out;
  if (!info) return out;
  for (const Stream& s : info->streams) {
    if (s.kind == kind) out.push_back(&s);
  }
  return out;
}

bool HasKind(const MediaInfo* info, std::string_view kind) { return !OfKind(info, kind).empty(); }

// The video streams that "0:V" maps: every one that is not an attached picture.
int MappedVideo(const MediaInfo* info) {
  int n = 0;
  for (const Stream* s : OfKind(info, "video")) {
    if (!s->attached_pic) ++n;
  }
  return n;
}

// Expects a tag that is already trimmed and in lower case, as KeepsLanguage passes it.
bool IsUntagged(std::string_view lang) { return lang.empty() || lang == "und"; }

// Compares whole tags after trimming and lower-casing both sides: " ENG " matches "eng", but "en"
// does not. An untagged stream is decided by drop_untagged alone, so putting "und" in the list
// does not rescue it.
bool KeepsLanguage(std::string_view language, const std::vector<std::string>& list,
                   bool drop_untagged) {
  std::string lang = base::text::ToLower(base::text::TrimSpace(language));
  if (IsUntagged(lang)) return !drop_untagged;
  return std::any_of(list.begin(), list.end(), [&](const std::string& want) {
    return base::text::ToLower(base::text::TrimSpace(want)) == lang;
  });
}

bool KeepsAudio(const Stream& s, const TranscodeSpec& spec) {
  // "zxx" is the ISO 639 code for no linguistic content. Such a track passes whatever languages
  // are listed, even when untagged tracks are dropped.
  if (base::text::ToLower(base::text::TrimSpace(s.language)) == "zxx") return true;
  return KeepsLanguage(s.language, spec.audio_languages, spec.drop_untagged_audio);
}

// Numbers the streams before filtering, so position stays the N of ffmpeg's "0:a:N". If only the
// third of three audio streams passes, the result holds position 2, not 0. The tracks hold copies
// of the streams.
template <typename Track>
std::vector<Track> Select(const MediaInfo* info, std::string_view kind, bool filter,
                          const std::function<bool(const Stream&)>& keeps) {
  std::vector<Track> all;
  int position = 0;
  for (const Stream* s : OfKind(info, kind)) all.push_back(Track{position++, *s});
  if (!filter) return all;
  std::vector<Track> kept;
  for (const Track& t : all) {
    if (keeps(t.stream)) kept.push_back(t);
  }
  // A language filter never removes every stream of its kind.
  return kept.empty() ? all : kept;
}

// The subtitle tracks the output really carries: in MP4 only those it can hold as mov_text.
std::vector<SubtitleTrack> WrittenSubtitles(const MediaInfo* info, const TranscodeSpec& spec) {
  // Must pick the same tracks as SubtitleArgs, or the predicted count differs from the output. The
  // codec filter runs after the language filter and has no fallback: an MP4 from a source with
  // only picture subtitles gets none.
  std::vector<SubtitleTrack> kept = SelectSubtitles(info, spec);
  if (spec.container != "mp4") return kept;
  std::erase_if(kept, [](const SubtitleTrack& t) { return !KeptInMP4(t.stream.codec); });
  return kept;
}

// Matches hardware encoders by prefix: "hevc_nvenc" passes, while "h264_nvenc" and "libx264" do
// not.
bool TenBitEncoder(std::string_view encoder) {
  return encoder == "libx265" || encoder == "libsvtav1" || encoder.starts_with("hevc_") ||
         encoder.starts_with("av1_");
}

// Leaves out values equal to the type's default, such as 0, false or an empty list. from_json
// starts from a default spec, so a missing key reads back as the same value.
template <typename T>
void Put(nlohmann::json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

// A missing or null key leaves v as it was. A value of the wrong type throws a JSON exception,
// which SpecFromParams turns into a refusal.
template <typename T>
void Get(const nlohmann::json& j, const char* key, T& v) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(v);
}

}  // namespace

void to_json(nlohmann::json& j, const TranscodeSpec& s) {
  j = nlohmann::json::object();
  Put(j, "container", s.container);
  Put(j, "video_codec", s.video_codec);
  Put(j, "video_mode", s.video_mode);
  Put(j, "quality_mode", s.quality_mode);
  Put(j, "crf", s.crf);
  Put(j, "bitrate", s.bitrate);
  Put(j, "preset", s.preset);
  Put(j, "max_height", s.max_height);
  Put(j, "bit_depth", s.bit_depth);
  Put(j, "audio_languages", s.audio_languages);
  Put(j, "drop_untagged_audio", s.drop_untagged_audio);
  Put(j, "no_downmix", s.no_downmix);
  Put(j, "subtitle_languages", s.subtitle_languages);
  Put(j, "drop_untagged_subtitles", s.drop_untagged_subtitles);
}

void from_json(const nlohmann::json& j, TranscodeSpec& s) {
  // Clears old contents first, since Get does not touch fields whose keys are absent.
  s = TranscodeSpec{};
  Get(j, "container", s.container);
  Get(j, "video_codec", s.video_codec);
  Get(j, "video_mode", s.video_mode);
  Get(j, "quality_mode", s.quality_mode);
  Get(j, "crf", s.crf);
  Get(j, "bitrate", s.bitrate);
  Get(j, "preset", s.preset);
  Get(j, "max_height", s.max_height);
  Get(j, "bit_depth", s.bit_depth);
  Get(j, "audio_languages", s.audio_languages);
  Get(j, "drop_untagged_audio", s.drop_untagged_audio);
  Get(j, "no_downmix", s.no_downmix);
  Get(j, "subtitle_languages", s.subtitle_languages);
  Get(j, "drop_untagged_subtitles", s.drop_untagged_subtitles);
}

std::string VideoEncoder(std::string_view codec) {
  if (codec == "hevc") return "libx265";
  if (codec == "av1") return "libsvtav1";
  if (codec == "copy") return "copy";
  return "libx264";
}

bool IsHDRTransfer(std::string_view transfer) {
  return transfer == "smpte2084" || transfer == "arib-std-b67";
}

// SubtitleArgs does not use this list. It asks KeptInMP4, so a picture codec not named here, such
// as "dvb_subtitle", is dropped from MP4 as well.
bool IsPictureSubtitle(std::string_view codec) {
  return codec == "dvd_subtitle" || codec == "pgssub" || codec == "hdmv_pgs_subtitle";
}

bool KeptInMP4(std::string_view codec) { return subtitle::IsTextCodec(codec); }

int OutputDepth(const MediaInfo* info, const TranscodeSpec& spec, std::string_view encoder) {
  const Stream* video = probe::FirstVideo(info);
  bool hdr = video && IsHDRTransfer(video->color_transfer);
  // The codec name is tested here and the encoder below, which matters for unknown names. HDR with
  // "vp9" first gives 10, then drops to 8 because its encoder is libx264. HDR with "h264" takes
  // bit_depth, and 0 leaves the format open.
  int depth = hdr && spec.video_codec != "h264" ? 10 : spec.bit_depth;
  // H.264 at 10 bits plays on almost nothing, so only the HEVC and AV1 encoders make it.
  if (depth == 10 && !TenBitEncoder(encoder)) return 8;
  return depth;
}

// Either field is enough: with video_mode "copy", a video_codec of "hevc" has no effect on the
// command.
bool CopiesVideo(const TranscodeSpec& spec) {
  return spec.video_mode == "copy" || spec.video_codec == "copy";
}

Args BuildArgs(const MediaInfo* info, const Logger& logger, const TranscodeSpec& spec,
               FFmpegVersion ffmpeg) {
  // "-y" lets ffmpeg replace an existing output file. An error rate of 1 keeps decoding errors
  // alone from turning the exit code into a failure.
  Args args = {"-y", "-hide_banner", "-max_error_rate", "1"};
  bool copy = CopiesVideo(spec);
  // These options act on decoded frames, so a stream copy leaves them out. They are input options
  // and must stand before "-i"; after it they would apply to the output.
  if (!copy) {
    Append(args, ffexec::MaxPixelsArgs());
    Append(args, DropChangedArgs(ffmpeg));
    // Keeps ffmpeg from rebuilding the filter graph when frame parameters change in mid-stream.
    Append(args, {"-reinit_filter:v", "0"});
  }
  // The empty string is the slot for the input path and must directly follow "-i". "0:V" skips
  // attached pictures, which is why MappedVideo leaves them out of its count.
  Append(args, {"-i", "", "-map", "0:V"});
  if (copy) {
    Append(args, {"-c:v", "copy"});
  } else {
    Append(args, {"-c:v", VideoEncoder(spec.video_codec)});
    Append(args, QualityArgs(spec));
    Append(args, FormatArgs(info, spec));
  }
  Append(args, AudioArgs(info, spec));
  Append(args, SubtitleArgs(info, logger, spec));
  // Attachments, such as fonts for styled subtitles, are mapped for "mkv" alone. The "?" makes the
  // map optional, so ffmpeg does not fail when it matches nothing.
  if (spec.container == "mkv" && HasKind(info, "attachment")) Append(args, {"-map", "0:t?"});
  Append(args, {"-progress", "pipe:1", "-nostats"});
  return args;
}

// Bitrate mode never falls back to crf: with an empty bitrate, neither option is given and the
// encoder uses its own default. A crf of 0 counts as unset, so "-crf 0" cannot be requested.
Args QualityArgs(const TranscodeSpec& spec) {
  Args args;
  if (spec.quality_mode == "bitrate") {
    if (!spec.bitrate.empty()) Append(args, {"-b:v", spec.bitrate});
  } else if (spec.crf > 0) {
    Append(args, {"-crf", std::to_string(spec.crf)});
  }
  if (!spec.preset.empty()) Append(args, {"-preset", spec.preset});
  return args;
}

Args FormatArgs(const MediaInfo* info, const TranscodeSpec& spec) {
  Args args;
  const Stream* video = probe::FirstVideo(info);
  // Only scales down: a 1080-line source with a limit of 1080 gets no filter. The -2 keeps the
  // aspect ratio with an even width, which 4:2:0 video needs: 1920x1080 limited to 480 becomes
  // 854x480, not 853.
  if (video && spec.max_height >= 1 && spec.max_height < video->height) {
    Append(args, {"-vf", fmt::format("scale=-2:{}:flags=lanczos", spec.max_height)});
  }
  bool hdr = video && IsHDRTransfer(video->color_transfer);
  // A depth other than 8 or 10 adds no "-pix_fmt", leaving the choice to ffmpeg.
  int depth = OutputDepth(info, spec, VideoEncoder(spec.video_codec));
  if (depth == 10) Append(args, {"-pix_fmt", "yuv420p10le"});
  if (depth == 8) Append(args, {"-pix_fmt", "yuv420p"});
  if (spec.video_codec == "hevc" && depth == 10) Append(args, {"-profile:v", "main10"});
  Append(args, ColorArgs(info));
  if (hdr && spec.video_codec == "hevc") {
    // x265 takes its settings as one string joined by colons, so each further value must bring its
    // own ":".
    std::string params = "hdr10=1:repeat-headers=1:hdr10-opt=1";
    if (video->hdr10) {
      if (!video->hdr10->master_display.empty()) {
        params += ":master-display=" + video->hdr10->master_display;
      }
      // One positive value is enough, and both are then written: 1000 and 0 give "max-cll=1000,0".
      if (video->hdr10->max_cll > 0 || video->hdr10->max_fall > 0) {
        params += fmt::format(":max-cll={},{}", video->hdr10->max_cll, video->hdr10->max_fall);
      }
    }
    Append(args, {"-x265-params", params});
  }
  return args;
}

Args ColorArgs(const MediaInfo* info) {
  Args args;
  const Stream* video = probe::FirstVideo(info);
  if (!video) return args;
  // A field the probe left empty gives no option, so the output is not labelled with a guess.
  if (!video->color_primaries.empty()) Append(args, {"-color_primaries", video->color_primaries});
  if (!video->color_transfer.empty()) Append(args, {"-color_trc", video->color_transfer});
  if (!video->color_space.empty()) Append(args, {"-colorspace", video->color_space});
  return args;
}

// The filter is on only when languages are listed, so drop_untagged_audio has no effect without a
// list. SelectSubtitles works the same way.
std::vector<AudioTrack> SelectAudio(const MediaInfo* info, const TranscodeSpec& spec) {
  return Select<AudioTrack>(info, "audio", !spec.audio_languages.empty(),
                            [&](const Stream& s) { return KeepsAudio(s, spec); });
}

std::vector<SubtitleTrack> SelectSubtitles(const MediaInfo* info, const TranscodeSpec& spec) {
  return Select<SubtitleTrack>(
      info, "subtitle", !spec.subtitle_languages.empty(), [&](const Stream& s) {
        return KeepsLanguage(s.language, spec.subtitle_languages, spec.drop_untagged_subtitles);
      });
}

// False as well when a filter matched nothing, because SelectAudio then returns the full set.
bool DropsAudio(const MediaInfo* info, const TranscodeSpec& spec) {
  return SelectAudio(info, spec).size() < OfKind(info, "audio").size();
}

bool DropsSubtitles(const MediaInfo* info, const TranscodeSpec& spec) {
  return SelectSubtitles(info, spec).size() < OfKind(info, "subtitle").size();
}

// Asks the filter directly, since the fallback in SelectAudio would hide the mismatch. An untagged
// or "zxx" stream that the filter keeps also counts as a match.
bool AudioLanguageMatchesNothing(const MediaInfo* info, const TranscodeSpec& spec) {
  if (spec.audio_languages.empty()) return false;
  auto audio = OfKind(info, "audio");
  for (const Stream* s : audio) {
    if (KeepsAudio(*s, spec)) return false;
  }
  return !audio.empty();
}

// Whether a stereo AAC companion is added beside the kept tracks: only to downmix a first kept
// track of more than two channels (or of a channel count the probe did not give); a mono or
// stereo track already plays everywhere a companion would.
bool AddsStereo(const std::vector<AudioTrack>& kept, const TranscodeSpec& spec) {
  if (spec.no_downmix || kept.empty()) return false;
  int channels = kept.front().stream.channels;
  return channels <= 0 || channels > 2;
}

Args AudioArgs(const MediaInfo* info, const TranscodeSpec& spec) {
  // Every mapped stream takes its source's flags (default, forced, ...), but ffmpeg, given no
  // disposition at all, marks the first stream of a kind default when none of several is (an
  // AC-3 track the household left off would play first). A disposition that changes nothing
  // stops that: the pictures keep theirs plus nothing.
  Args args = {"-disposition:v:0", "+0"};
  auto audio = OfKind(info, "audio");
  if (audio.empty()) return args;
  std::vector<AudioTrack> kept = SelectAudio(info, spec);
  // Equal sizes mean that nothing was dropped, whether by choice or by fallback, so one map covers
  // the kind.
  if (kept.size() == audio.size()) {
    Append(args, {"-map", "0:a", "-c:a", "copy"});
  } else {
    for (const AudioTrack& t : kept) Append(args, {"-map", fmt::format("0:a:{}", t.position)});
    Append(args, {"-c:a", "copy"});
    bool kept_default = std::any_of(kept.begin(), kept.end(),
                                    [](const AudioTrack& t) { return t.stream.is_default; });
    bool source_default =
        std::any_of(audio.begin(), audio.end(), [](const Stream* s) { return s->is_default; });
    // If the source's default track was dropped, the first kept one takes over. With French as
    // default and only English kept, output track a:0 becomes the default. A source without a
    // default does not gain one.
    if (!kept_default && source_default) Append(args, {"-disposition:a:0", "default"});
  }
  if (!AddsStereo(kept, spec)) return args;

  // The kept tracks fill output positions 0 to n - 1, so the companion is number n. Its "-c:a:n"
  // overrides the general "-c:a copy" and must follow it.
  size_t n = kept.size();
  // The first tagged track among those kept gives the language, even if the companion is mixed
  // from an untagged one before it.
  std::string language = "und";
  for (const AudioTrack& t : kept) {
    if (!t.stream.language.empty()) {
      language = t.stream.language;
      break;
    }
  }
  Append(args, {"-map", fmt::format("0:a:{}", kept.front().position), fmt::format("-c:a:{}", n),
                "aac", fmt::format("-ac:a:{}", n), "2", fmt::format("-b:a:{}", n), "160k",
                fmt::format("-metadata:s:a:{}", n), "title=Stereo AAC",
                fmt::format("-metadata:s:a:{}", n), "language=" + language,
                // The companion is mapped from the track it downmixes and would take its flags:
                // a second default, or a forced stereo track. It has none of its own.
                fmt::format("-disposition:a:{}", n), "0"});
  return args;
}

Args SubtitleArgs(const MediaInfo* info, const Logger& logger, const TranscodeSpec& spec) {
  Args args;
  std::vector<SubtitleTrack> kept = SelectSubtitles(info, spec);
  if (kept.empty()) return args;
  size_t total = OfKind(info, "subtitle").size();
  if (spec.container != "mp4") {
    if (kept.size() == total) {
      Append(args, {"-map", "0:s?", "-c:s", "copy"});
    } else {
      for (const SubtitleTrack& t : kept) {
        Append(args, {"-map", fmt::format("0:s:{}", t.position)});
      }
      Append(args, {"-c:s", "copy"});
    }
    // i counts output subtitles, not source positions: if source tracks 1 and 3 are kept, they are
    // 0 and 1 here. Matroska cannot hold mov_text, so those tracks become SRT, and the specific
    // codec must follow the general "copy".
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].stream.codec == "mov_text") Append(args, {fmt::format("-c:s:{}", i), "srt"});
    }
    return args;
  }

  // MP4 holds subtitles only as mov_text, which is made from text; pictures (DVD, Blu-ray, DVB)
  // cannot become text here and would make the whole run fail, so they are left out.
  Logger log = Or(logger);
  std::vector<SubtitleTrack> written;
  for (const SubtitleTrack& t : kept) {
    if (KeptInMP4(t.stream.codec)) {
      written.push_back(t);
      continue;
    }
    // The logged index is the stream's number in the whole file, unlike position, which counts
    // subtitles only.
    log(base::log::Level::kWarn, "dropping image-based subtitle for mp4 output",
        {{"index", t.stream.index}, {"codec", t.stream.codec}});
  }
  if (written.empty()) return args;
  // Compared with the source's total rather than with kept: "0:s?" would bring back tracks that a
  // language filter removed.
  if (written.size() == total) {
    Append(args, {"-map", "0:s?", "-c:s", "mov_text"});
    return args;
  }
  for (const SubtitleTrack& t : written) {
    Append(args, {"-map", fmt::format("0:s:{}", t.position)});
  }
  Append(args, {"-c:s", "mov_text"});
  return args;
}

// Uses the same helpers as the builders. HDR video, one kept English track of unknown channel
// count and two English subtitles give {1, 2, 2}, the second audio stream being the companion.
TrackCounts ExpectedTrackCounts(const MediaInfo* info, const TranscodeSpec& spec) {
  TrackCounts c;
  c.video = MappedVideo(info);
  std::vector<AudioTrack> kept = SelectAudio(info, spec);
  c.audio = static_cast<int>(kept.size());
  if (AddsStereo(kept, spec)) ++c.audio;
  c.subtitle = static_cast<int>(WrittenSubtitles(info, spec).size());
  return c;
}

nlohmann::json Params(const TranscodeSpec& spec) {
  // Passing through text gives the numbers the types a parser would: a crf of 20 becomes unsigned
  // instead of signed. Text that is not valid UTF-8 throws here, in dump.
  return nlohmann::json{{"transcode_spec", nlohmann::json::parse(nlohmann::json(spec).dump())}};
}

std::pair<TranscodeSpec, bool> SpecFromParams(const nlohmann::json& params) {
  if (!params.is_object()) return {TranscodeSpec{}, false};
  auto it = params.find("transcode_spec");
  if (it == params.end() || it->is_null() || !it->is_object()) return {TranscodeSpec{}, false};
  // Unknown keys are ignored. One field of the wrong type rejects the whole spec, and a default
  // spec is returned in place of a half-filled one.
  try {
    return {it->get<TranscodeSpec>(), true};
  } catch (const nlohmann::json::exception&) {
    return {TranscodeSpec{}, false};
  }
}

base::Result<FFmpegVersion> ParseVersion(std::string_view output) {
  constexpr std::string_view kMarker = "ffmpeg version ";
  auto at = output.find(kMarker);
  if (at == std::string_view::npos) {
    return base::Error("ffmpeg version: no version line in the output");
  }
  std::string_view rest = output.substr(at + kMarker.size());
  if (rest.starts_with('n')) rest.remove_prefix(1);  // release tags of source builds: "n7.1"
  FFmpegVersion v;
  const char* end = rest.data() + rest.size();
  // Reads digits up to the first other character, so "5.1.9-0+deb12u1" gives 5 and then 1, and the
  // rest is ignored. "N-112233" has no leading digit, since only a small "n" was removed, and
  // becomes kDevelopment. Without a readable minor number, minor stays 0.
  auto [p, ec] = std::from_chars(rest.data(), end, v.major);
  if (ec != std::errc{} || p == rest.data()) return FFmpegVersion{FFmpegVersion::kDevelopment, 0};
  if (p != end && *p == '.') std::from_chars(p + 1, end, v.minor);
  return v;
}

base::Result<FFmpegVersion> ProbeFFmpegVersion(const base::Context& ctx,
                                               const std::string& ffmpeg) {
  base::Command cmd{.program = ffmpeg, .args = {"-hide_banner", "-version"}};
  auto out = base::Run(ctx, std::move(cmd));
  // A program that could not be run and one that ran but failed are told apart here and below;
  // both errors carry the same prefix.
  if (!out) return base::Wrap(out.error(), "ffmpeg version");
  if (auto st = base::CheckExit(*out); !st) return base::Wrap(st.error(), "ffmpeg version");
  return ParseVersion(out->out);
}

Args DropChangedArgs(FFmpegVersion ffmpeg) {
  if (ffmpeg.major >= 7) return {"-drop_changed:v", "1"};
  return {"-flags:v", "+drop_changed"};
}

}  // namespace salverin::media::encode
