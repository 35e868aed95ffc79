// What the rule editor shows before anything is queued: the files a rule, saved or not, would
// select, and a worked example on one file (whether the rule takes it, where its output goes,
// what happens to each track, the encoder arguments and the size to expect). Reads only what the
// coordinator stores.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/run_stats.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/scans.h"

namespace salverin::api::runs {

inline const base::Sentinel ErrFileNotFound{"file not found"};
inline const base::Sentinel ErrNoProbeData{"file has no probe data"};
inline const base::Sentinel ErrNoFileToPreview{"no file to preview"};

struct MatchingFile {
  std::string file_id;
  std::string library_id;
  std::string rel_path;
  int64_t size = 0;
  double duration_s = 0;
  std::string audio;  // "eng aac, fre ac3"
  bool drops_audio = false;
  bool drops_subtitles = false;
  bool already_ran = false;
};
void to_json(nlohmann::ordered_json& j, const MatchingFile& f);

struct MatchingFilesPage {
  std::vector<MatchingFile> items;
  int64_t total = 0;  // every selected file that passes the text filter
  int64_t offset = 0;
  int64_t limit = 0;
};
void to_json(nlohmann::ordered_json& j, const MatchingFilesPage& p);

struct PreviewTrack {
  std::string type;
  std::string codec;
  std::string language;
  std::string title;
  int64_t channels = 0;
  std::string channel_layout;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bit_depth = 0;
  bool is_default = false;
  std::string action;  // "copy", "re-encode", "convert", "drop", "add"
  std::string detail;
};
void to_json(nlohmann::ordered_json& j, const PreviewTrack& t);

struct PreviewSide {
  std::string container;
  std::string path;
  std::optional<int64_t> bytes;
  bool bytes_from_history = false;
  std::vector<PreviewTrack> tracks;
};
void to_json(nlohmann::ordered_json& j, const PreviewSide& s);

struct PreviewFileRef {
  std::string id;
  std::string library_id;
  std::string rel_path;
  int64_t size = 0;
  double duration_s = 0;
};

struct FilePreview {
  PreviewFileRef file;
  bool auto_picked = false;
  bool matches = false;
  std::string not_match_reason;
  bool already_ran = false;
  bool audio_filter_kept_all = false;
  PreviewSide before;
  PreviewSide after;
  std::vector<std::string> ffmpeg_args;
};
void to_json(nlohmann::ordered_json& j, const FilePreview& p);

// The worked example of a complete rule on one probed file of a library at `library_path`.
FilePreview BuildFilePreview(const store::File& file, const media::probe::MediaInfo& info,
                             std::string_view library_path, const rules::TranscodeRule& rule);

// The repositories the rule file preview reads.
struct PreviewRepos {
  std::shared_ptr<store::RunStore> runs;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::RunStatsStore> run_stats;
};

class RuleFilePreview {
 public:
  explicit RuleFilePreview(PreviewRepos st);

  // A missing rule is the validation error "rule is required"; a rule that fails validation
  // gives its validation error. Limits outside 1..200 become 50, a negative offset 0.
  base::Result<MatchingFilesPage> MatchingFiles(const base::Context& ctx,
                                                std::optional<rules::TranscodeRule> rule,
                                                std::string_view workflow_id,
                                                std::string_view library_id, std::string_view q,
                                                int64_t limit, int64_t offset);
  // The file named (or the rule's preview file), else the file the rule shows best: one it has
  // not run yet whose languages it would change, then one not run, then any it takes.
  // ErrFileNotFound, ErrNoProbeData, ErrNoFileToPreview.
  base::Result<FilePreview> PreviewFile(const base::Context& ctx,
                                        std::optional<rules::TranscodeRule> rule,
                                        std::string_view workflow_id, std::string_view library_id,
                                        std::string_view file_id);

 private:
  base::Result<std::optional<std::set<std::string>>> RanFiles(const base::Context& ctx,
                                                              std::string_view workflow_id);
  void HistoryEstimate(const base::Context& ctx, std::string_view workflow_id, FilePreview& p);

  PreviewRepos st_;
};

}  // namespace salverin::api::runs
