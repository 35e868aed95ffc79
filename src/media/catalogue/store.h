// The layout of an output store: the folder tree (one per library output root) where farm
// workers leave what operations make from a library's files. The coordinator, the workers and the
// media server all compute its paths with these functions and never negotiate them at run time:
//
//   <root>/.journal/<library id>/<YYYY-MM>/<created unix seconds>-<file id>   (empty markers)
//   <root>/<id[0:2]>/<id[2:4]>/<id>/v<content version>/source.json
//   <root>/<id[0:2]>/<id[2:4]>/<id>/v<content version>/.tmp-<worker id>.<random>/  (while
//   publishing) <root>/<id[0:2]>/<id[2:4]>/<id>/v<content version>/<operation>@<version>/ (a step's
//   dst_path)
//
// Ids become path elements only in checked form, so no id can lead out of its folder.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace salverin::catalogue {

// The manifest of the file the outputs were made from; the coordinator adds it to a step's
// parameters under "source" and a worker writes it as "source.json" in the version folder.
struct Source {
  std::string library_id;
  std::string rel_path;  // relative to the library root
  int64_t size = 0;
  std::string mtime;  // RFC 3339, UTC, whole seconds
  uint64_t inode = 0;
  std::string signature;
  int content_version = 0;  // at least 1
  std::string output_root;
  std::string created;  // RFC 3339, UTC; empty when unrecorded
  bool operator==(const Source&) const = default;
};
void to_json(nlohmann::json& j, const Source& s);
void to_json(nlohmann::ordered_json& j, const Source& s);
void from_json(const nlohmann::json& j, Source& s);

// One output file in a step's result, under "files".
struct File {
  std::string role;
  std::string rel;   // relative to the step's dst_path
  std::string path;  // the full path as the coordinator's API sees it
  int64_t bytes = 0;
  bool operator==(const File&) const = default;
};
void to_json(nlohmann::json& j, const File& f);
void from_json(const nlohmann::json& j, File& f);

// The outputs of one operation folder found by a reattaching scan.
struct PriorOutput {
  std::string op;
  int v = 0;
  int64_t bytes = 0;  // of the regular files beneath the folder
  bool operator==(const PriorOutput&) const = default;
};
void to_json(nlohmann::json& j, const PriorOutput& p);
void from_json(const nlohmann::json& j, PriorOutput& p);

// Earlier outputs found for one file folder: those of its newest version folder with a readable
// manifest.
struct Prior {
  std::string id;
  std::string library_id;
  int content_version = 0;
  std::string signature;
  std::vector<PriorOutput> outputs;
  bool operator==(const Prior&) const = default;
};
void to_json(nlohmann::json& j, const Prior& p);
void from_json(const nlohmann::json& j, Prior& p);

// The name of the manifest in a version folder, and the empty marker files of a store's root.
inline constexpr std::string_view kSourceName = "source.json";
inline const std::vector<std::string> kRootMarkers = {".plexignore", ".ignore", ".nomedia"};
inline constexpr std::string_view kJournalDir = ".journal";
inline constexpr std::string_view kTempPrefix = ".tmp-";

// The version folder of one content version of a file: root/ab/cd/abcd.../v<cv>. The id is
// lower-cased and must then be at least 4 characters of a-z, 0-9 and "-"; the content version
// must be at least 1.
base::Result<std::string> FileDir(std::string_view root, std::string_view file_id,
                                  int content_version);
// "<lower-cased name>@<version>".
std::string OpDir(std::string_view name, int version);
// FileDir joined with OpDir: the dst_path of a step that writes into a store. The operation name
// must be lower-case letters, digits, "." and "_" (not beginning with ".") and its version at
// least 1.
base::Result<std::string> OutputDir(std::string_view root, std::string_view file_id,
                                    int content_version, std::string_view op, int op_version);
// ".tmp-<lower-cased worker id>": the start of a worker's staging folders inside a version folder
// (each publication adds a random part of its own). The id must not be empty or hold a separator
// or a control character.
base::Result<std::string> TempDir(std::string_view worker_id);
// The UTC year and month of t, "YYYY-MM".
std::string JournalMonth(base::Time t);
// root/.journal/<library id>/<month of created>/<unix seconds of created>-<lower-cased file id>.
base::Result<std::string> JournalMarker(std::string_view root, std::string_view library_id,
                                        std::string_view file_id, base::Time created);

struct JournalMark {
  int64_t seconds = 0;
  std::string file_id;
  bool operator==(const JournalMark&) const = default;
};
// A marker's file name read back: seconds above 0, "-", an id of at least 4 characters of
// 0-9, a-f and "-". None for any other name.
std::optional<JournalMark> ParseJournalMarker(std::string_view name);

// Whether a folder name is canonical: "v" and a number of at least 1 without a leading zero
// (returns the number), and "<name>@<version>" exactly as OpDir writes it.
std::optional<int> ParseVersionDir(std::string_view name);
struct OpFolder {
  std::string op;
  int version = 0;
};
std::optional<OpFolder> ParseOpDir(std::string_view name);
// The parts of an operation folder of a store. A path is one exactly when OutputDir of its own
// parts gives it back unchanged.
struct OutputFolder {
  std::string root;
  std::string file_id;
  int content_version = 0;
  std::string op;
  int op_version = 0;
  bool operator==(const OutputFolder&) const = default;
};
std::optional<OutputFolder> ParseOutputDir(std::string_view dst_path);

// Writes the manifest into a version folder as "source.json": JSON indented by two spaces and
// one final newline, written to a part file of its own ("source.json.part-<random>") and renamed
// over the manifest, so writers at the same time never share one. A failed write leaves no part
// file behind.
base::Status WriteSource(const std::string& version_dir, const Source& s);
// The manifest of a version folder when it is readable: it parses and its rel_path is not empty.
std::optional<Source> ReadSource(const std::string& version_dir);
// The newest readable manifest of a file folder, trying its canonical version folders from the
// highest number down; with that version's number.
std::optional<std::pair<int, Source>> NewestSource(const std::string& file_dir);

// One file the journal names for a library after a time, with its newest readable manifest.
struct JournalFile {
  std::string id;
  int content_version = 0;
  Source source;
};
// The files of one library whose journal markers are later than since (each id once, by id),
// keeping those whose newest readable manifest belongs to that library. A library without a
// journal folder has none; an empty library id or one that is not a single path element is
// refused with "journal: bad library id %q".
base::Result<std::vector<JournalFile>> JournalSince(const std::string& root,
                                                    std::string_view library_id, base::Time since);

}  // namespace salverin::catalogue
