/*
 * Shows what a draft rule would do before it is saved or run: which library files it takes, and
 * for one file the tracks, path, size and ffmpeg arguments before and after. Both entry points
 * first fill in and validate the draft, then look up which files the rule has already run on.
 * MatchingFiles walks the library scans and returns one page, while PreviewFile takes a named file
 * or picks the most telling one and passes it to BuildFilePreview. The size after comes from the
 * track plan when video is copied, and otherwise from the rule's past conversions. These calls
 * only read from the store.
 */
#include "salverin/api/runs/rule_preview.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "media/encode/encode.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/runs/selection.h"

namespace salverin::api::runs {

namespace {

using OJ = nlohmann::ordered_json;
namespace encode = media::encode;
namespace probe = media::probe;

// Defaults applied to a copy, then validation.
base::Result<rules::TranscodeRule> PreviewRule(const std::optional<rules::TranscodeRule>& rule) {
  // The defaults go in before validation, so a draft that leaves fields out is judged as the
  // completed rule. The caller's draft is not changed.
  if (!rule) return rules::MakeValidationError("rule is required");
  rules::TranscodeRule r = *rule;
  rules::ApplyRuleDefaults(r);
  if (auto st = rules::ValidateRule(r); !st) return std::unexpected(st.error());
  return r;
}

// Lists the audio streams in file order, with "und" for one that has no language: an English ac3
// track and an unlabelled aac track give "eng ac3, und aac". Without probe data the summary is
// empty.
std::string AudioSummary(const probe::MediaInfo* info) {
  if (info == nullptr) return "";
  std::vector<std::string> parts;
  for (const probe::Stream& s : info->streams) {
    if (s.kind != "audio") continue;
    parts.push_back(fmt::format("{} {}", s.language.empty() ? "und" : s.language, s.codec));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string TrackName(const probe::Stream& s) {
  return s.language.empty() ? s.codec : fmt::format("{} {}", s.language, s.codec);
}

// Copies what the probe knows of the stream and leaves detail empty; callers then overwrite the
// fields that the conversion changes.
PreviewTrack TrackOf(const probe::Stream& s, std::string action) {
  PreviewTrack t;
  t.type = s.kind;
  t.codec = s.codec;
  t.language = s.language;
  t.title = s.title;
  t.channels = s.channels;
  t.channel_layout = s.channel_layout;
  t.width = s.width;
  t.height = s.height;
  t.bit_depth = s.bit_depth;
  t.is_default = s.is_default;
  t.action = std::move(action);
  return t;
}

// Builds text such as "To hevc, 1080p, 10-bit". A height or bit depth of 0 is not known or not
// set, and its part is left out.
std::string VideoDetail(const PreviewTrack& t, std::string_view codec) {
  std::vector<std::string> parts = {fmt::format("To {}", codec)};
  if (t.height > 0) parts.push_back(fmt::format("{}p", t.height));
  if (t.bit_depth > 0) parts.push_back(fmt::format("{}-bit", t.bit_depth));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string PreviewSourcePath(std::string_view folder, std::string_view rel) {
  if (folder.empty()) return std::string(rel);
  if (folder.back() == '/') return fmt::format("{}{}", folder, rel);
  return fmt::format("{}/{}", folder, rel);
}

// The path relative to the library folder, or empty when the path lies outside it.
std::string RelativeTo(std::string_view folder, std::string_view path) {
  std::string base(folder);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A library at the root gives no relative path, and BuildFilePreview then shows the full one.
  if (base.empty() || base == "/") return "";
  // The slash is part of the test so that "/media/films2/a.mkv" does not count as lying inside
  // "/media/films". The cut below skips that slash too.
  if (!path.starts_with(base + "/")) return "";
  return std::string(path.substr(base.size() + 1));
}

bool IsImageSubtitle(std::string_view codec) {
  return codec == "dvd_subtitle" || codec == "pgssub" || codec == "hdmv_pgs_subtitle";
}

// Fills the track lists of both sides and, for copied video, the size after. Audio and video rows
// keep their stream order, subtitles follow, and an added stereo track comes last. A dropped track
// appears only on the before side; attached pictures get no row. p.before.bytes must be set by
// now, because the estimate starts from it.
void PlanTracks(const probe::MediaInfo& info, const rules::TranscodeRule& rule, FilePreview& p) {
  const rules::RuleTranscode& t = rule.transcode;
  const encode::TranscodeSpec spec = t.Spec();
  const std::vector<encode::AudioTrack> kept_audio = encode::SelectAudio(&info, spec);
  const std::vector<encode::SubtitleTrack> kept_subs = encode::SelectSubtitles(&info, spec);
  // Audio is matched by its place among the audio streams, counted from 0, but subtitles by their
  // stream index. In a file with video, audio, audio, the second audio track has position 1
  // although it is the third stream.
  auto audio_kept = [&](int position) {
    return std::any_of(kept_audio.begin(), kept_audio.end(),
                       [&](const encode::AudioTrack& a) { return a.position == position; });
  };
  auto sub_kept = [&](int index) {
    return std::any_of(kept_subs.begin(), kept_subs.end(),
                       [&](const encode::SubtitleTrack& s) { return s.stream.index == index; });
  };
  const bool kept_default =
      std::any_of(kept_audio.begin(), kept_audio.end(),
                  [](const encode::AudioTrack& a) { return a.stream.is_default; });
  const bool source_default =
      std::any_of(info.streams.begin(), info.streams.end(),
                  [](const probe::Stream& s) { return s.kind == "audio" && s.is_default; });
  // True when the source marks a default audio track but the language filter drops it. The first
  // kept track then takes over the flag; a source without a default stays without one.
  const bool default_moves = !kept_default && source_default;

  const probe::Stream* first_video = nullptr;
  for (const probe::Stream& s : info.streams) {
    if (s.kind == "video" && !s.attached_pic) {
      first_video = &s;
      break;
    }
  }
  // The first real video stream decides the scaling and HDR handling for the whole file. A target
  // of 0 means the height is kept: with a maximum of 1080, a 2160 source gives 1080 and a 720
  // source gives 0, so it is not enlarged.
  const int64_t first_height = first_video ? first_video->height : 0;
  const int64_t target_height =
      (t.max_height > 0 && t.max_height < first_height) ? t.max_height : 0;
  const bool hdr = first_video && encode::IsHDRTransfer(first_video->color_transfer);

  const std::string audio_langs = fmt::format("{}", fmt::join(t.audio_languages, ", "));
  const std::string sub_langs = fmt::format("{}", fmt::join(t.subtitle_languages, ", "));
  bool after_has_audio = false;
  int audio_position = 0;
  for (const probe::Stream& s : info.streams) {
    if (s.kind == "audio") {
      // Advances for dropped tracks as well, or the later ones would be compared with the wrong
      // position.
      const int position = audio_position++;
      if (audio_kept(position)) {
        p.before.tracks.push_back(TrackOf(s, "copy"));
        PreviewTrack after = TrackOf(s, "copy");
        if (default_moves && !after_has_audio) {
          after.is_default = true;
          after.detail = "Becomes the default track";
        }
        p.after.tracks.push_back(std::move(after));
        after_has_audio = true;
      } else {
        PreviewTrack before = TrackOf(s, "drop");
        before.detail = "Not in " + audio_langs;
        p.before.tracks.push_back(std::move(before));
      }
    } else if (s.kind == "video" && !s.attached_pic) {
      if (t.CopiesVideo()) {
        p.before.tracks.push_back(TrackOf(s, "copy"));
        p.after.tracks.push_back(TrackOf(s, "copy"));
        continue;
      }
      PreviewTrack after = TrackOf(s, "re-encode");
      after.codec = t.video_codec;
      if (target_height > 0 && s.height > 0) {
        after.height = target_height;
        // Keeps the aspect ratio and rounds down to an even width: 1920x1040 at a target height of
        // 720 gives 1329, then 1328. An unknown width stays 0, and the JSON leaves it out.
        after.width = s.width > 0 ? (int64_t{s.width} * target_height / s.height) / 2 * 2 : 0;
      }
      // An HDR source is shown as 10-bit whatever the rule says, unless the codec is h264;
      // otherwise the rule's own depth is used.
      after.bit_depth = (hdr && t.video_codec != "h264") ? 10 : t.bit_depth;
      after.detail = VideoDetail(after, t.video_codec);
      PreviewTrack before = TrackOf(s, "re-encode");
      before.detail = after.detail;
      p.before.tracks.push_back(std::move(before));
      p.after.tracks.push_back(std::move(after));
    }
  }
  for (const probe::Stream& s : info.streams) {
    if (s.kind != "subtitle") continue;
    // The language filter is tested before the container, so an image subtitle in an unwanted
    // language is reported as dropped for its language, not for mp4.
    if (!sub_kept(s.index)) {
      PreviewTrack before = TrackOf(s, "drop");
      before.detail = "Not in " + sub_langs;
      p.before.tracks.push_back(std::move(before));
    } else if (t.container == "mp4" && IsImageSubtitle(s.codec)) {
      PreviewTrack before = TrackOf(s, "drop");
      before.detail = "mp4 cannot carry image subtitles";
      p.before.tracks.push_back(std::move(before));
    } else if (t.container == "mp4") {
      p.before.tracks.push_back(TrackOf(s, "convert"));
      PreviewTrack after = TrackOf(s, "convert");
      after.codec = "mov_text";
      p.after.tracks.push_back(std::move(after));
    } else if (s.codec == "mov_text") {
      p.before.tracks.push_back(TrackOf(s, "convert"));
      PreviewTrack after = TrackOf(s, "convert");
      after.codec = "srt";
      p.after.tracks.push_back(std::move(after));
    } else {
      p.before.tracks.push_back(TrackOf(s, "copy"));
      p.after.tracks.push_back(TrackOf(s, "copy"));
    }
  }

  const bool adds_stereo = encode::AddsStereo(kept_audio, spec);
  if (adds_stereo) {
    PreviewTrack add;
    add.type = "audio";
    add.codec = "aac";
    add.title = "Stereo AAC";
    add.channels = 2;
    add.channel_layout = "stereo";
    add.action = "add";
    add.language = "und";
    // Takes the first language that a kept track names; "und" remains only when none does.
    for (const encode::AudioTrack& a : kept_audio) {
      if (!a.stream.language.empty()) {
        add.language = a.stream.language;
        break;
      }
    }
    // Reads the first kept track, so this branch depends on AddsStereo being true only when at
    // least one track is kept.
    add.detail = fmt::format("Stereo downmix of the {} track", TrackName(kept_audio[0].stream));
    p.after.tracks.push_back(std::move(add));
  }

  // A re-encode's size is not worked out from the rule: only the rule's history gives one.
  if (!t.CopiesVideo()) return;
  // Copied video: the source size less the dropped audio plus the added stereo track.
  if (info.duration_s <= 0) return;
  int64_t bytes = p.before.bytes.value_or(0);
  int position = 0;
  for (const probe::Stream& s : info.streams) {
    if (s.kind != "audio") continue;
    // The position has to advance for each audio stream, kept or not, to stay in step with the
    // numbering used in the track loop above.
    if (audio_kept(position++)) continue;
    // Leaving p.after.bytes unset here lets HistoryEstimate try the rule's past runs instead.
    if (s.bit_rate < 1) return;  // an unknown rate gives no estimate
    // Bits per second times seconds, divided by 8: a dropped track of 640000 bit/s over 7200 s
    // takes off 576000000 bytes.
    bytes -= static_cast<int64_t>(static_cast<double>(s.bit_rate) * info.duration_s * 0.125);
  }
  // The added track is counted at 160000 bit/s, or 144000000 bytes for 7200 s.
  if (adds_stereo) bytes += static_cast<int64_t>(160000.0 * info.duration_s * 0.125);
  // Rates that add up to more than the file itself would leave zero or less, which is not shown as
  // a size.
  if (bytes > 0) p.after.bytes = bytes;
}

}  // namespace

void to_json(OJ& j, const MatchingFile& f) {
  j = OJ{{"file_id", f.file_id},         {"library_id", f.library_id},
         {"rel_path", f.rel_path},       {"size", f.size},
         {"duration_s", f.duration_s},   {"audio", f.audio},
         {"drops_audio", f.drops_audio}, {"drops_subtitles", f.drops_subtitles},
         {"already_ran", f.already_ran}};
}

void to_json(OJ& j, const MatchingFilesPage& p) {
  j = OJ::object();
  // The list must be filled before the next key is added: ordered_json keeps its members in a
  // vector, so a new key can move them and leave this reference dangling.
  auto& items = j["items"] = OJ::array();
  for (const MatchingFile& f : p.items) items.push_back(f);
  j["total"] = p.total;
  j["offset"] = p.offset;
  j["limit"] = p.limit;
}

// Zero numbers and empty texts are left out, so a missing key means the value is not known or does
// not apply. "default" appears only when true.
void to_json(OJ& j, const PreviewTrack& t) {
  j = OJ::object();
  j["type"] = t.type;
  j["codec"] = t.codec;
  if (!t.language.empty()) j["language"] = t.language;
  if (!t.title.empty()) j["title"] = t.title;
  if (t.channels != 0) j["channels"] = t.channels;
  if (!t.channel_layout.empty()) j["channel_layout"] = t.channel_layout;
  if (t.width != 0) j["width"] = t.width;
  if (t.height != 0) j["height"] = t.height;
  if (t.bit_depth != 0) j["bit_depth"] = t.bit_depth;
  if (t.is_default) j["default"] = true;
  j["action"] = t.action;
  if (!t.detail.empty()) j["detail"] = t.detail;
}

void to_json(OJ& j, const PreviewSide& s) {
  j = OJ::object();
  j["container"] = s.container;
  j["path"] = s.path;
  // Without an estimate the key is absent, which a reader can tell apart from a size of 0.
  if (s.bytes) j["bytes"] = *s.bytes;
  if (s.bytes_from_history) j["bytes_from_history"] = true;
  auto& tracks = j["tracks"] = OJ::array();
  for (const PreviewTrack& t : s.tracks) tracks.push_back(t);
}

void to_json(OJ& j, const FilePreview& p) {
  j = OJ::object();
  j["file"] = OJ{{"id", p.file.id},
                 {"library_id", p.file.library_id},
                 {"rel_path", p.file.rel_path},
                 {"size", p.file.size},
                 {"duration_s", p.file.duration_s}};
  j["auto_picked"] = p.auto_picked;
  j["matches"] = p.matches;
  if (!p.not_match_reason.empty()) j["not_match_reason"] = p.not_match_reason;
  j["already_ran"] = p.already_ran;
  if (p.audio_filter_kept_all) j["audio_filter_kept_all"] = true;
  j["before"] = p.before;
  j["after"] = p.after;
  j["ffmpeg_args"] = p.ffmpeg_args;
}

// Works for a file the rule does not take as well: the mismatch is recorded in matches and
// not_match_reason, and the plan is still drawn up. The caller sets already_ran, auto_picked and
// any estimate from history.
FilePreview BuildFilePreview(const store::File& file, const probe::MediaInfo& info,
                             std::string_view library_path, const rules::TranscodeRule& rule) {
  FilePreview p;
  p.file = {file.id, file.library_id, file.rel_path, file.size, file.duration_s};
  p.before.container = file.container;
  p.before.path = file.rel_path;
  p.before.bytes = file.size;
  p.after.container = rule.transcode.container;
  // An empty reason means the rule takes the file, so matches follows directly from it.
  p.not_match_reason = rules::RuleMismatch(file, &info, rule);
  p.matches = p.not_match_reason.empty();
  const encode::TranscodeSpec spec = rule.transcode.Spec();
  p.audio_filter_kept_all = encode::AudioLanguageMatchesNothing(&info, spec);
  const std::string source = PreviewSourcePath(library_path, file.rel_path);
  auto final_path =
      rules::FinalPath(source, file.rel_path, rule.transcode.container, rule.placement);
  if (!final_path) {
    // An earlier reason is kept; the path error is reported only for a file that would otherwise
    // match. Either way the path after stays empty.
    if (p.matches) {
      p.matches = false;
      p.not_match_reason = "Its output path cannot be worked out: " + final_path.error().Message();
    }
  } else {
    std::string rel = RelativeTo(library_path, *final_path);
    p.after.path = rel.empty() ? *final_path : rel;
  }
  p.ffmpeg_args = BuildTranscodeArgs(&info, rule.transcode);
  PlanTracks(info, rule, p);
  return p;
}

RuleFilePreview::RuleFilePreview(PreviewRepos st) : st_(std::move(st)) {}

// No value means there is no saved rule to look up, while an empty set means the rule has not run
// on a file yet. Callers show already_ran as false in both cases.
base::Result<std::optional<std::set<std::string>>> RuleFilePreview::RanFiles(
    const base::Context& ctx, std::string_view workflow_id) {
  if (workflow_id.empty()) return std::nullopt;
  auto all = st_.run_stats->RunFilesByWorkflow(ctx);
  if (!all) return std::unexpected(all.error());
  auto it = all->find(std::string(workflow_id));
  if (it == all->end()) return std::set<std::string>{};
  return std::move(it->second);
}

void RuleFilePreview::HistoryEstimate(const base::Context& ctx, std::string_view workflow_id,
                                      FilePreview& p) {
  // An estimate from the track plan takes precedence and is not replaced.
  if (p.after.bytes || workflow_id.empty() || p.file.size < 1) return;
  // Learnt from the files the rule converted so far, each run that finishes adding to it; a run
  // that kept its original says nothing of what a conversion makes.
  auto savings = st_.runs->WorkflowReplacements(ctx, workflow_id);
  // A failed read only costs the estimate, not the preview. The check on source_bytes also
  // prevents a division by zero below.
  if (!savings || savings->runs == 0 || savings->source_bytes < 1) return;
  // Scales the file by the rule's overall ratio: with 10000 bytes turned into 2500 so far, a file
  // of 4000 is put at 1000. Doubles are used because the product of two byte counts can exceed 64
  // bits.
  p.after.bytes = static_cast<int64_t>(static_cast<double>(p.file.size) *
                                       static_cast<double>(savings->output_bytes) /
                                       static_cast<double>(savings->source_bytes));
  p.after.bytes_from_history = true;
}

base::Result<MatchingFilesPage> RuleFilePreview::MatchingFiles(
    const base::Context& ctx, std::optional<rules::TranscodeRule> draft,
    std::string_view workflow_id, std::string_view library_id, std::string_view q, int64_t limit,
    int64_t offset) {
  auto rule = PreviewRule(draft);
  if (!rule) return std::unexpected(rule.error());
  auto ran = RanFiles(ctx, workflow_id);
  if (!ran) return std::unexpected(ran.error());
  const std::string& own_library = rule->match.library_id;
  // Without a requested library the rule's own one is loaded. If the request names a different
  // library than the rule, the loop below skips it and the page comes back empty.
  auto scans =
      LoadLibraryScans(ctx, {.libraries = st_.libraries, .scans = st_.scans, .files = st_.files},
                       library_id.empty() ? own_library : library_id);
  if (!scans) return std::unexpected(scans.error());
  const std::string filter = base::text::ToLower(base::text::TrimSpace(q));
  MatchingFilesPage page;
  page.offset = offset >= 0 ? offset : 0;
  // A limit outside 1 to 200 falls back to 50 rather than to the nearest bound, so 500 gives 50.
  page.limit = (limit >= 1 && limit <= 200) ? limit : 50;
  const encode::TranscodeSpec spec = rule->transcode.Spec();
  for (const LibraryScan& ls : *scans) {
    if (!own_library.empty() && ls.library.id != own_library) continue;
    for (const ScannedFile& sf : ls.files) {
      // The search is a plain substring test on the relative path, with both sides in lower case.
      if (!filter.empty() &&
          base::text::ToLower(sf.file.rel_path).find(filter) == std::string::npos) {
        continue;
      }
      const probe::MediaInfo* info = sf.info ? &*sf.info : nullptr;
      if (!MatchesFile(sf.file, info, ls.library.path, *rule)) continue;
      ++page.total;
      // The total already includes this file, so with offset 10 the eleventh match is the first
      // one listed. The walk goes on after the page is full because the total must count every
      // match.
      if (page.total <= page.offset || static_cast<int64_t>(page.items.size()) >= page.limit) {
        continue;
      }
      page.items.push_back(MatchingFile{
          .file_id = sf.file.id,
          .library_id = ls.library.id,
          .rel_path = sf.file.rel_path,
          .size = sf.file.size,
          .duration_s = sf.file.duration_s,
          .audio = AudioSummary(info),
          .drops_audio = encode::DropsAudio(info, spec),
          .drops_subtitles = encode::DropsSubtitles(info, spec),
          .already_ran = *ran && (*ran)->contains(sf.file.id),
      });
    }
  }
  return page;
}

base::Result<FilePreview> RuleFilePreview::PreviewFile(const base::Context& ctx,
                                                       std::optional<rules::TranscodeRule> draft,
                                                       std::string_view workflow_id,
                                                       std::string_view library_id,
                                                       std::string_view file_id) {
  auto rule = PreviewRule(draft);
  if (!rule) return std::unexpected(rule.error());
  auto ran = RanFiles(ctx, workflow_id);
  if (!ran) return std::unexpected(ran.error());
  auto was_run = [&](const std::string& id) { return *ran && (*ran)->contains(id); };
  // A file named in the request goes before the one stored in the rule; only when both are empty
  // is a file picked.
  const std::string chosen = file_id.empty() ? rule->preview_file_id : std::string(file_id);

  if (!chosen.empty()) {
    auto file = st_.files->GetByID(ctx, chosen);
    if (!file) return base::Wrap(file.error(), "load file");
    // A deleted file, or one whose library is gone, is reported the same way as an unknown id.
    if (!*file || (*file)->deleted_at) return std::unexpected(ErrFileNotFound.ToError());
    auto library = st_.libraries->GetByID(ctx, (*file)->library_id);
    if (!library) return base::Wrap(library.error(), "load library");
    if (!*library) return std::unexpected(ErrFileNotFound.ToError());
    std::optional<probe::MediaInfo> info = FileMediaInfo(**file);
    if (!info) return std::unexpected(ErrNoProbeData.ToError());
    FilePreview p = BuildFilePreview(**file, *info, (*library)->path, *rule);
    p.already_ran = was_run((*file)->id);
    // Checked after the build so that it replaces any other reason. The preview is still returned,
    // only marked as not matching.
    if (!rule->match.library_id.empty() && rule->match.library_id != (*file)->library_id) {
      p.matches = false;
      p.not_match_reason = "It is in a library this rule does not cover.";
    }
    // Has to follow BuildFilePreview, because it reads the file's size and whether the plan
    // already gave an estimate.
    HistoryEstimate(ctx, workflow_id, p);
    return p;
  }

  const std::string& own_library = rule->match.library_id;
  auto scans =
      LoadLibraryScans(ctx, {.libraries = st_.libraries, .scans = st_.scans, .files = st_.files},
                       library_id.empty() ? own_library : library_id);
  if (!scans) return std::unexpected(scans.error());
  const encode::TranscodeSpec spec = rule->transcode.Spec();
  const bool filtering = !spec.audio_languages.empty() || !spec.subtitle_languages.empty();
  // Points into scans, which therefore has to stay alive and unchanged until the preview is built.
  const ScannedFile* best = nullptr;
  std::string best_path;
  int best_score = -1;
  for (const LibraryScan& ls : *scans) {
    if (!own_library.empty() && ls.library.id != own_library) continue;
    for (const ScannedFile& sf : ls.files) {
      // Files without probe data are passed over, so the chosen one has the media info that is
      // dereferenced below.
      if (!sf.info || !MatchesFile(sf.file, &*sf.info, ls.library.path, *rule)) continue;
      // A file the rule has not run on gets 2, and one that loses tracks to a language filter gets
      // 1 more. A new file that loses nothing (2) thus beats an already run file that does (1).
      int score = was_run(sf.file.id) ? 0 : 2;
      if (filtering &&
          (encode::DropsAudio(&*sf.info, spec) || encode::DropsSubtitles(&*sf.info, spec))) {
        ++score;
      }
      // The strict comparison keeps the first file among equals, so scan order breaks ties.
      if (score > best_score) {
        best = &sf;
        best_path = ls.library.path;
        best_score = score;
      }
    }
    // 3 is the best score with a language filter and 2 without one, so further libraries cannot
    // improve on it. The test comes after each whole library, not after each file.
    if (best_score == 3 || (!filtering && best_score == 2)) break;
  }
  if (best == nullptr) return std::unexpected(ErrNoFileToPreview.ToError());
  FilePreview p = BuildFilePreview(best->file, *best->info, best_path, *rule);
  p.auto_picked = true;
  p.already_ran = was_run(best->file.id);
  HistoryEstimate(ctx, workflow_id, p);
  return p;
}

}  // namespace salverin::api::runs
