// The typed parameter records of the catalogue's entries, with the accessors that apply their
// defaults when a step runs (defaults are never written back into the parameters) and the range
// checks that ValidateSubmitted and Validate run. Also the records that appear in the entries'
// results, and the names of the files some operations write.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/catalogue/catalogue.h"
#include "media/crop/crop.h"
#include "media/sheet/sheet.h"
#include "media/verify/verify.h"

namespace salverin::catalogue {

// ---- transcode-run steps ----

// "score": how many windows of the encode to score with VMAF, and how long each is.
struct ScoreParams {
  int windows = 0;      // vmaf_windows
  double window_s = 0;  // vmaf_window_s
};
// "preview": the review clip of a placed encode.
struct PreviewParams {
  double start_sec = 0;
  double dur_sec = 0;
};
// "finalize": what happens to the original, how long a kept one stays, and what to do when the
// destination exists (the words are the coordinator's and the worker's).
struct FinalizeParams {
  std::string original_policy;
  double keep_days = 0;
  std::string collision_policy;
};

// ---- picture operations ----

// "preview.clip".
struct PreviewClipParams {
  int count = 0;
  double seconds = 0;
  int height = 0;
  bool audio = false;
  int candidates = 0;
  double reach = 0;
  int spotlight_height = 0;
  double duration_s = 0;
  std::optional<media::crop::Rect> crop;
  std::optional<bool> detect_crop;
  std::string name;

  int Clips() const;             // count, else 1
  double ClipSeconds() const;    // seconds, else 4
  int RenderHeight() const;      // height, else 540
  int CandidateWindows() const;  // candidates, else 18; at least Clips()
  bool Detects() const;          // false with a crop; else detect_crop, else true
  std::string FileName() const;  // name, else "clip.mp4"
  // The file of one rendition: "clip-hevc", "spotlight" and "spotlight-hevc" insert ".hevc",
  // ".spot" and ".spot.hevc" before a lower-case ".mp4" ending; any other role is FileName().
  std::string FileFor(std::string_view role) const;
  base::Status Check() const;
};

// The common part of the two sheet records.
struct SheetParams {
  int width = 0;
  double duration_s = 0;
  std::optional<media::crop::Rect> crop;
  std::optional<bool> detect_crop;
  std::string name;

  bool Detects() const;
  std::string FileNameOr(std::string_view fallback) const;
  base::Status CheckSheet(std::string_view default_name) const;
};

// "trickplay".
struct TrickplayParams : SheetParams {
  double interval_s = 0;

  int FrameWidth() const;        // width, else 160
  double Interval() const;       // interval_s, else 10
  std::string FileName() const;  // name, else "trickplay.jpg"
  base::Status Check() const;
};

// "chapter.cards".
struct ChapterCardsParams : SheetParams {
  int FrameWidth() const;        // width, else 320
  std::string FileName() const;  // name, else "chapters.jpg"
  base::Status Check() const;
};

// "frame.still".
struct FrameStillParams {
  double at_s = 0;
  int width = 0;
  std::string name;

  std::string FileName() const;  // name, else "still.jpg"
  base::Status Check() const;
};

// "crop.detect".
struct CropDetectParams {
  double duration_s = 0;
  int width = 0;
  int height = 0;

  // The submitter gave the length and the size, so the worker needs no probe.
  bool Probed() const;
  base::Status Check() const;
};

// The file-name rule of the picture operations: a plain file name (not empty, no "/" or "\", not
// beginning with ".", no NUL or control characters, at most 255 bytes) whose lower-cased form
// ends in `ending`.
base::Status CheckFileName(std::string_view name, std::string_view ending);

// ---- scan and sweep ----

struct Journal {
  std::string library_id;
  int64_t since = 0;  // Unix seconds
};
// "scan".
struct ScanParams {
  std::vector<std::string> excludes;
  bool reattach = false;
  std::optional<Journal> journal;
};
// "outputs.sweep".
struct OutputsSweepParams {
  int64_t grace_s = 0;
  int64_t tmp_grace_s = 0;

  int64_t Grace() const;     // grace_s, else 604800
  int64_t TmpGrace() const;  // tmp_grace_s, else 86400
  base::Status Check() const;
};

// ---- audio, marker, probe and subtitle operations ----

// "audio.fingerprint".
struct AudioFingerprintParams {
  std::optional<double> head_s;
  std::optional<double> tail_s;
  double duration_s = 0;

  double Head() const;  // head_s when given (0 means no head window), else 720
  double Tail() const;  // tail_s when given (0 means no tail window), else 360
  base::Status Check() const;
};

struct MatchEpisode {
  std::string id;
  std::string path;
  double from_s = 0;
  double duration_s = 0;
};
inline constexpr int kMaxMatchEpisodes = 200;
// "intro.match".
struct IntroMatchParams {
  std::string kind;
  double min_s = 0;
  double max_s = 0;
  double max_scan_s = 0;
  double end_slack_s = 0;
  std::vector<MatchEpisode> episodes;

  base::Status Check() const;
};

// "credits.visual".
struct CreditsVisualParams {
  media::sheet::Sprite sprite;
  double duration_s = 0;
  double min_length_s = 0;

  double MinLength() const;  // min_length_s, else 45
  base::Status Check() const;
};

// "probe" and "source.health" take no parameters.
struct ProbeParams {};
struct SourceHealthParams {};

inline constexpr int kMaxExtractTracks = 64;
// "subtitle.extract".
struct SubtitleExtractParams {
  std::vector<int> tracks;
  std::vector<std::string> languages;

  // Whether the stream with this index and language tag is selected.
  bool Wants(int index, std::string_view language) const;
  base::Status Check() const;
};

// "subtitle.ocr".
struct SubtitleOCRParams {
  std::optional<int> index;
  std::string language;

  base::Status Check() const;
};

// The head and tail results of "audio.fingerprint".
struct FingerprintWindow {
  double from_s = 0;
  double length_s = 0;
  int count = 0;
  bool operator==(const FingerprintWindow&) const = default;
};
// One entry of the chapters result of "probe".
struct Chapter {
  double start_s = 0;
  double end_s = 0;
  std::string title;
  bool operator==(const Chapter&) const = default;
};
// One entry of the tracks and images results of "subtitle.extract".
struct SubtitleTrack {
  int index = 0;
  std::string codec;
  std::string language;
  std::string title;
  bool forced = false;
  bool is_default = false;  // JSON "default"
  int64_t bytes = 0;
  int cues = 0;
  bool operator==(const SubtitleTrack&) const = default;
};

// "s<index>.srt": the file of one stream's subtitles.
std::string SubtitleName(int index);
// "ocr:<tesseract language>": the worker capability that reads subtitles in that language.
std::string OCRCapabilityFor(std::string_view language);
// The tesseract language of a language tag: "eng" for an empty tag or "und", the name of a
// known tag, else the tag itself (trimmed, lower case).
std::string TesseractLanguage(std::string_view tag);

// ---- JSON ----

void to_json(nlohmann::json& j, const ScoreParams& p);
void to_json(nlohmann::json& j, const PreviewParams& p);
void to_json(nlohmann::json& j, const FinalizeParams& p);
void to_json(nlohmann::json& j, const PreviewClipParams& p);
void to_json(nlohmann::json& j, const TrickplayParams& p);
void to_json(nlohmann::json& j, const ChapterCardsParams& p);
void to_json(nlohmann::json& j, const FrameStillParams& p);
void to_json(nlohmann::json& j, const CropDetectParams& p);
void to_json(nlohmann::json& j, const Journal& p);
void to_json(nlohmann::json& j, const ScanParams& p);
void to_json(nlohmann::json& j, const OutputsSweepParams& p);
void to_json(nlohmann::json& j, const AudioFingerprintParams& p);
void to_json(nlohmann::json& j, const MatchEpisode& p);
void to_json(nlohmann::json& j, const IntroMatchParams& p);
void to_json(nlohmann::json& j, const CreditsVisualParams& p);
void to_json(nlohmann::json& j, const ProbeParams& p);
void to_json(nlohmann::json& j, const SourceHealthParams& p);
void to_json(nlohmann::json& j, const SubtitleExtractParams& p);
void to_json(nlohmann::json& j, const SubtitleOCRParams& p);
void to_json(nlohmann::json& j, const FingerprintWindow& w);
void from_json(const nlohmann::json& j, FingerprintWindow& w);
void to_json(nlohmann::json& j, const Chapter& c);
void from_json(const nlohmann::json& j, Chapter& c);
void to_json(nlohmann::json& j, const SubtitleTrack& t);
void from_json(const nlohmann::json& j, SubtitleTrack& t);

// ---- decoding ----

// How each record reads its members (Decode and the registry's checks use these).
void Read(Reader& r, media::verify::Expectations& p);
void Read(Reader& r, ScoreParams& p);
void Read(Reader& r, PreviewParams& p);
void Read(Reader& r, FinalizeParams& p);
void Read(Reader& r, PreviewClipParams& p);
void Read(Reader& r, TrickplayParams& p);
void Read(Reader& r, ChapterCardsParams& p);
void Read(Reader& r, FrameStillParams& p);
void Read(Reader& r, CropDetectParams& p);
void Read(Reader& r, ScanParams& p);
void Read(Reader& r, OutputsSweepParams& p);
void Read(Reader& r, AudioFingerprintParams& p);
void Read(Reader& r, IntroMatchParams& p);
void Read(Reader& r, CreditsVisualParams& p);
void Read(Reader& r, ProbeParams& p);
void Read(Reader& r, SourceHealthParams& p);
void Read(Reader& r, SubtitleExtractParams& p);
void Read(Reader& r, SubtitleOCRParams& p);

// Decodes a claimed step's parameters leniently: members the record does not have ("source"
// among them) are ignored; a wrong JSON type or a fractional integer is refused. The record is
// filled from a fresh value.
template <typename T>
base::Status Decode(const nlohmann::json& params, T& out) {
  T rec{};
  if (auto st = DecodeWith(params, false, [&](Reader& r) { Read(r, rec); }); !st) return st;
  out = std::move(rec);
  return base::Ok();
}

}  // namespace salverin::catalogue
