// Recognition of picture subtitles (Blu-ray PGS, DVD VobSub, DVB) with the tesseract program.
//
// ffmpeg converts a file's first subtitle stream to DVD subtitles in a Matroska file; the
// pictures are decoded here (dvdsub.h), cut to their text and enlarged, read by tesseract 40 at a
// time, and every cue's cleaned text goes to the caller, who writes SRT with WriteSRT. Each run
// works in a temporary folder of its own, removed on every way out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "media/ocr/dvdsub.h"

namespace salverin::media::ocr {

inline const base::Sentinel ErrNoLanguageData{"no OCR language data"};

// The page separator of batched recognition.
inline constexpr std::string_view kPageSeparator = "@@KAVRIN-PAGE@@";
// Pictures recognised by one tesseract run.
inline constexpr size_t kBatchSize = 40;
// The largest converted subtitle file that is read.
inline constexpr int64_t kMaxConvertedBytes = 256 << 20;

// Receives one cue: its start and end from the start of the video and its text (lines separated
// by "\n"). An error stops the conversion.
using CueFunc =
    std::function<base::Status(base::Duration start, base::Duration end, std::string_view text)>;

// Takes the bytes written; an error is returned by the writer's caller.
using Writer = std::function<base::Status(std::string_view)>;

// One per process, shared by all requests.
class Runner {
 public:
  Runner(std::string ffmpeg, std::string tesseract, std::string work_dir)
      : ffmpeg_(std::move(ffmpeg)),
        tesseract_(std::move(tesseract)),
        work_dir_(std::move(work_dir)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const std::string& Ffmpeg() const { return ffmpeg_; }
  const std::string& Tesseract() const { return tesseract_; }
  const std::string& WorkDir() const { return work_dir_; }

  // The installed tesseract languages. The listing runs on its own bounded context, not the
  // caller's, and only a successful listing is kept: a failed one is tried again next time.
  std::set<std::string> Languages(const base::Context& ctx);

  // The tesseract language for a track's language tag, when it is installed; otherwise an error
  // `no OCR language data for "<tag>" on this worker` (Is ErrNoLanguageData).
  base::Result<std::string> Language(const base::Context& ctx, std::string_view tag);

  // Recognises the first subtitle stream of the file at path in the tesseract language lang and
  // hands every cue to fn, in time order. A file without any text emits nothing and succeeds.
  base::Status Convert(const base::Context& ctx, std::string_view path, std::string_view lang,
                       const CueFunc& fn);

 private:
  std::string ffmpeg_;
  std::string tesseract_;
  std::string work_dir_;  // empty: the system's temporary folder

  std::mutex languages_mu_;
  std::optional<std::set<std::string>> languages_;  // guarded by languages_mu_
};

// A Runner when tesseract can be found (TESSERACT_BIN when set and not empty, else "tesseract",
// looked up like a command), else null.
std::unique_ptr<Runner> Find(std::string ffmpeg, std::string work_dir,
                             const base::Env& env = base::ProcessEnv());

// The tesseract language of a language tag: "eng" for an empty tag or "und", the table's name
// for a known tag, the tag itself (trimmed, lower case) otherwise.
std::string TesseractLanguage(std::string_view tag);

// Writes one SRT cue: number, "HH:MM:SS,mmm --> HH:MM:SS,mmm", the text and a blank line.
base::Status WriteSRT(const Writer& w, int number, base::Duration start, base::Duration end,
                      std::string_view text);

// ---- the steps of Convert, exposed for tests and benchmarks ----

// The text of a picture: cut to the smallest rectangle holding its ink (0), enlarged k times
// without smoothing, on white with a 12-pixel margin. None when the picture has no ink.
std::optional<Gray> PreparePicture(const Gray& bw, int k);

// Tidies tesseract's text: form feeds removed, typographic quotes made plain, spaces collapsed,
// empty lines dropped, and a "|" misread for a capital I corrected.
std::string CleanText(std::string_view text);

// When a decoded picture shows: from the packet's start plus the picture's start offset, until
// its stop offset, else the packet's duration, else 10 seconds; never past the next packet's
// start when that comes first, and never longer than 10 seconds. next is null for the last one.
struct CueTimes {
  base::Duration start{};
  base::Duration end{};
};
CueTimes Timing(const Packet& p, const Subpicture& s, const Packet* next);

// A picture waiting for its batch.
struct Pending {
  base::Duration start{};
  base::Duration end{};
  Gray image;
};

// The texts of the pictures, one per picture, read by as few tesseract runs as possible: the
// whole batch in one run, each picture alone when that run's output does not split into one
// part per picture. dir is the run's temporary folder.
base::Result<std::vector<std::string>> RecognizeBatch(const base::Context& ctx,
                                                      std::string_view tesseract,
                                                      std::string_view lang, const std::string& dir,
                                                      const std::vector<Pending>& batch);

}  // namespace salverin::media::ocr
