// What a transcode rule selects among the files the coordinator already knows: the files of each
// library's latest completed scan with their stored probe data, whether a rule takes a file, how
// many of a library's files a rule has not run yet, and the order in which rules claim work.
// Nothing here touches the media.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/probe/probe.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/workflows_repo.h"

namespace salverin::api::runs {

// The page size of a scan's file listing.
inline constexpr int64_t kScanFilesPage = 500;

// A file of a scan and its stored probe data (none when the record holds none or it does not
// decode).
struct ScannedFile {
  store::File file;
  std::optional<media::probe::MediaInfo> info;
};

// A library, its latest completed scan and that scan's files by path (those of its view).
struct LibraryScan {
  store::Library library;
  std::string scan_id;
  store::ScanView view;
  std::vector<ScannedFile> files;
};

// Which fields of the stored probe data a decode keeps: all, or only those a rule's selection
// (MatchesFile) reads, which decodes several times faster.
enum class ProbeFields : uint8_t { kAll, kSelection };

// The fields of a decoded record that a rule's selection reads (the duration, the size, and each
// stream's kind, codec, height, bit rate, language, transfer and whether it has HDR data), the
// others left at their defaults.
media::probe::MediaInfo SelectionFields(const media::probe::MediaInfo& info);

// SelectionFields of what the file's stored probe data decodes to (FileMediaInfo), read from the
// record's text without building its document; none exactly when FileMediaInfo gives none.
std::optional<media::probe::MediaInfo> SelectionMediaInfo(const store::File& file);

// Sets each file's info to what its stored probe data decodes to (SelectionMediaInfo for the
// selection's fields), the files taken in chunks by a few threads (the usable cores, at most 8);
// a small scan is decoded on the calling thread.
void DecodeMediaInfo(std::vector<ScannedFile>& files, ProbeFields fields = ProbeFields::kAll);

// Rules in the order they claim work: highest priority first, then by name (byte order); equal
// records keep the listing order.
void SortByClaimOrder(std::vector<store::Workflow>& workflows);

// The libraries (by name) with a completed scan, each with its latest completed scan's files in
// path order; only the given library when library_id is not empty.
// The repositories LoadLibraryScans reads.
struct LibraryScanRepos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
};
base::Result<std::vector<LibraryScan>> LoadLibraryScans(const base::Context& ctx,
                                                        const LibraryScanRepos& st,
                                                        std::string_view library_id,
                                                        ProbeFields fields = ProbeFields::kAll);

// Whether the rule takes the file: no mismatch, and an output path can be worked out from the
// library folder. The rule's own library restriction is left to the caller.
bool MatchesFile(const store::File& file, const media::probe::MediaInfo* info,
                 std::string_view library_path, const rules::TranscodeRule& rule);

// How many of a scan's files the rule takes, and which of those it has not run yet (ran: the
// files the rule has a run on that is not cancelled; null when none) with their total size.
// Files the rule would consider but that have no stored probe yet are left out of both, and
// counted in not_probed; those it would take but that are still being written (changed since
// the last scan) are left out too, and counted in settling (those it has run already aside).
struct NotYetRunCount {
  int64_t matches = 0;
  std::vector<std::string> file_ids;
  int64_t bytes = 0;
  int64_t not_probed = 0;
  int64_t settling = 0;
};
NotYetRunCount NotYetRun(const store::Library& library, std::string_view scan_id,
                         const std::vector<ScannedFile>& files, const std::set<std::string>* ran,
                         const rules::TranscodeRule& rule);

}  // namespace salverin::api::runs
