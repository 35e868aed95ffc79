// The "scan" step: the walk of a library folder, and the reading of an output store's manifests
// to tell the coordinator which outputs already exist for each file found.
#include "salverin/worker/steps/scan.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "media/catalogue/params.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/mediacheck.h"

namespace salverin::worker::steps {

namespace subtitle = ::salverin::media::subtitle;

namespace {

// Upper bound on the entries in one report, used both while walking and when held entries are sent
// at the end. A walk of 1201 files sends 500, 500 and then 201.
constexpr size_t kEntryBatch = 500;

// A name read from disk as the coordinator keeps it: its text form (base/names.h), composed.
std::string TextName(std::string_view name) { return job::Composed(base::EscapeName(name)); }

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The names in the folder, sorted; none when it cannot be read.
std::optional<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    // Dropping these two keeps the recursive callers from looping on a folder or climbing to its
    // parent.
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The sub-folders of dir (no links), by name.
std::vector<std::string> ReadDirs(const std::string& dir) {
  std::vector<std::string> out;
  auto names = ListNames(dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails S_ISDIR and is left out.
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
  }
  return out;
}

// Two lower-case hex digits: "0f" passes, "0F" and "abc" do not. The length is tested first, so
// the indexing stays in range.
bool IsShard(std::string_view n) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return n.size() == 2 && hex(n[0]) && hex(n[1]);
}

// Sums file sizes recursively. A link adds its own size, not its target's, and anything that
// cannot be read adds nothing, so the total may be low but the call cannot fail.
int64_t TreeBytes(const std::string& path) {
  int64_t total = 0;
  auto names = ListNames(path);
  if (!names) return 0;
  for (const std::string& n : *names) {
    const std::string p = path + "/" + n;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += TreeBytes(p);
    } else {
      total += st.st_size;
    }
  }
  return total;
}

// Builds what the coordinator is told about earlier work: identity from the manifest, outputs from
// the sub-folders of its version folder. Folders whose names do not parse to an operation with a
// positive version are passed over.
catalogue::Prior PriorOf(const Manifest& m) {
  catalogue::Prior p;
  p.id = m.id;
  p.library_id = m.source.library_id;
  p.signature = m.source.signature;
  p.content_version = m.version;
  for (const std::string& d : ReadDirs(m.dir)) {
    auto op = catalogue::ParseOpDir(d);
    if (!op || op->op.empty() || op->version <= 0) continue;
    p.outputs.push_back({op->op, op->version, TreeBytes(m.dir + "/" + d)});
  }
  return p;
}

// The sidecar listing of the folder last asked for.
class FolderSidecars {
 public:
  // Folder asks once per media file, so files of one folder share a single listing. Only one
  // folder is remembered: a sub-folder with media replaces it, and the parent is then read again.
  // The returned reference shows the new contents after the next call for another folder.
  const std::vector<subtitle::Sidecar>& In(const std::string& dir) {
    if (cached_ && dir == dir_) return found_;
    cached_ = true;
    dir_ = dir;
    found_.clear();
    auto names = ListNames(dir);
    if (!names) return found_;
    for (const std::string& n : *names) {
      if (!subtitle::IsSidecarName(n)) continue;
      struct stat st {};
      if (lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found_.push_back({TextName(n), st.st_size, st.st_mtim.tv_sec});
    }
    return found_;
  }

 private:
  bool cached_ = false;
  std::string dir_;
  std::vector<subtitle::Sidecar> found_;
};

// Walks the library depth first in name order. With hold false, entries go out in batches as they
// are found; with hold true they gather in held_ for the caller to match and send. The context,
// reporter and job are references and must outlive the walk.
class Walk {
 public:
  Walk(const base::Context& ctx, ScanReporter& reporter, const client::Job& job,
       std::set<std::string> excluded, bool hold)
      : ctx_(ctx), reporter_(reporter), job_(job), excluded_(std::move(excluded)), hold_(hold) {}

  base::Status Run(const std::string& root) {
    root_ = root;
    mediacheck::Beat(ctx_);
    struct stat st {};
    // stat follows links, so the library root itself may be a link to a folder, although links
    // found beneath it are ignored.
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Errorf("read library root {}: {}", root,
                          stat(root.c_str(), &st) != 0 ? std::strerror(errno) : "not a folder");
    }
    // Folder treats an unreadable folder as a note, not a failure. Without this check an
    // unreadable root would end as a successful scan with no files.
    if (!ListNames(root))
      return base::Errorf("read library root {}: {}", root, std::strerror(errno));
    return Folder(root, "");
  }

  base::Status Flush() {
    if (pending_.empty()) return base::Ok();
    nlohmann::json list = nlohmann::json::array();
    for (const WalkEntry& e : pending_) list.push_back(e);
    if (auto st = reporter_.ReportScanEntries(ctx_, job_.id, list); !st) {
      return base::Wrap(st.error(), "scan: report entries");
    }
    // Cleared only after the reporter has accepted the batch, so a failed report leaves the
    // entries in place.
    pending_.clear();
    return base::Ok();
  }

  void Progress(std::string_view dir, bool force) {
    const base::Time now = base::Now();
    // At most one unforced report per second, because Folder calls this for every sub-folder it
    // enters.
    if (!force && now - last_progress_ <= std::chrono::seconds(1)) return;
    last_progress_ = now;
    nlohmann::json p = {{"files", count_}};
    if (!dir.empty()) p["current_dir"] = dir;
    (void)reporter_.ReportProgress(ctx_, job_.id, p);
  }

  std::vector<WalkEntry>& Held() { return held_; }
  const std::vector<std::string>& Unreadable() const { return unreadable_; }
  int64_t Count() const { return count_; }

 private:
  base::Status Folder(const std::string& dir, const std::string& rel_dir) {
    auto names = ListNames(dir);
    if (!names) {
      // Not entered; the coordinator keeps the files it knows beneath it.
      unreadable_.push_back(rel_dir);
      return base::Ok();
    }
    for (const std::string& name : *names) {
      mediacheck::Beat(ctx_);
      if (ctx_.Done()) return ctx_.Err().value_or(base::Error("context cancelled"));
      const std::string path = dir + "/" + name;
      // Two spellings run side by side: path keeps the bytes on disk, which the system calls need,
      // and rel uses the text form that is reported and compared with the excludes.
      const std::string rel = rel_dir.empty() ? TextName(name) : rel_dir + "/" + TextName(name);
      struct stat st {};
      // An entry that vanished since the listing, or cannot be examined, is skipped without ending
      // the walk.
      if (lstat(path.c_str(), &st) != 0) continue;
      // Tested before the folder branch, so excluding a folder excludes its whole tree: with
      // "extras" excluded, "extras/a.mkv" is never reached.
      if (excluded_.contains(rel)) continue;
      if (S_ISDIR(st.st_mode)) {
        // Hidden folders are not entered. For files only the "._" prefix is refused, so
        // ".clip.mkv" is still reported.
        if (name.starts_with(".")) continue;
        Progress(rel, false);
        if (auto s = Folder(path, rel); !s) return s;
        continue;
      }
      if (S_ISLNK(st.st_mode) || name.starts_with("._") || !IsMediaName(name)) continue;
      WalkEntry e;
      e.rel_path = rel;
      e.size = st.st_size;
      e.mtime = st.st_mtim.tv_sec;
      e.inode = st.st_ino;
      // The name is given in text form because the sidecar listing holds its names in that form
      // too.
      e.sidecars = subtitle::SidecarsOf(TextName(name), sidecars_.In(dir));
      ++count_;
      if (hold_) {
        held_.push_back(std::move(e));
      } else {
        pending_.push_back(std::move(e));
        if (pending_.size() >= kEntryBatch) {
          if (auto s = Flush(); !s) return s;
        }
      }
    }
    return base::Ok();
  }

  const base::Context& ctx_;
  ScanReporter& reporter_;
  const client::Job& job_;
  const std::set<std::string> excluded_;
  const bool hold_;
  std::string root_;
  std::vector<WalkEntry> pending_;
  std::vector<WalkEntry> held_;
  std::vector<std::string> unreadable_;
  FolderSidecars sidecars_;
  int64_t count_ = 0;
  base::Time last_progress_{};
};

}  // namespace

void to_json(nlohmann::json& j, const WalkEntry& e) {
  j = nlohmann::json{{"rel_path", e.rel_path}, {"size", e.size}, {"mtime", e.mtime}};
  // Inode 0 stands for unknown and is left out, as is a missing prior; sidecars is written even
  // when the list is empty.
  if (e.inode != 0) j["inode"] = e.inode;
  if (e.prior) j["prior"] = *e.prior;
  j["sidecars"] = e.sidecars;
}

bool IsMediaName(std::string_view name) {
  static const std::set<std::string, std::less<>> kExt = {".mp4",  ".mkv", ".mov", ".avi",
                                                          ".webm", ".m4v", ".ts",  ".flac",
                                                          ".mp3",  ".wav", ".m4a", ".aac"};
  // Only the last extension counts, in any case: "Film.Part.MKV" is media, "film.mkv.part" is not.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kExt.contains(base::text::ToLower(name.substr(dot)));
}

void ManifestIndex::Add(Manifest m) {
  // The maps store positions, not pointers, so they stay valid when the vector grows. Manifests
  // that share a key are kept in the order they were added, which is the order Match tries them.
  const size_t at = all.size();
  if (m.source.inode != 0) by_inode[m.source.inode].push_back(at);
  by_path[m.source.rel_path].push_back(at);
  all.push_back(std::move(m));
}

// Pairs entries with manifests in three passes, strongest evidence first. Each pass covers all
// entries before the next begins, so a weak match cannot take a manifest that a stronger one would
// claim. The claimed flag gives a manifest to one entry at most, and an entry with a prior is left
// alone. Returns the number of pairs made.
int64_t ManifestIndex::Match(const base::Context& ctx, std::vector<WalkEntry>& entries) {
  std::set<std::string> libraries;
  int64_t matched = 0;
  auto claim = [&](WalkEntry& e, size_t at) {
    Manifest& m = all[at];
    m.claimed = true;
    libraries.insert(m.source.library_id);
    e.prior = PriorOf(m);
    mediacheck::Beat(ctx);
    ++matched;
  };
  // Same inode and size finds a file that was renamed or moved: inode 42 with 700 bytes matches at
  // any path. The size guards against an inode number reused for another file.
  for (WalkEntry& e : entries) {
    if (e.prior || e.inode == 0) continue;
    auto it = by_inode.find(e.inode);
    if (it == by_inode.end()) continue;
    for (size_t at : it->second) {
      if (!all[at].claimed && all[at].source.size == e.size) {
        claim(e, at);
        break;
      }
    }
  }
  // Same path and size covers files whose inode changed, for example after a copy to another disk.
  for (WalkEntry& e : entries) {
    if (e.prior) continue;
    auto it = by_path.find(e.rel_path);
    if (it == by_path.end()) continue;
    for (size_t at : it->second) {
      if (!all[at].claimed && all[at].source.size == e.size) {
        claim(e, at);
        break;
      }
    }
  }
  // Same path alone covers a file replaced in place, say 650 bytes then and 700 now. As that is
  // weak evidence, the manifest's library must already have had a match in the passes above;
  // otherwise a common path could tie the file to another library's outputs.
  for (WalkEntry& e : entries) {
    if (e.prior) continue;
    auto it = by_path.find(e.rel_path);
    if (it == by_path.end()) continue;
    for (size_t at : it->second) {
      if (!all[at].claimed && libraries.contains(all[at].source.library_id)) {
        claim(e, at);
        break;
      }
    }
  }
  return matched;
}

std::optional<Manifest> LatestManifest(const std::string& dir, const std::string& id) {
  std::vector<int> versions;
  for (const std::string& d : ReadDirs(dir)) {
    if (auto n = catalogue::ParseVersionDir(d)) versions.push_back(*n);
  }
  // Reverse iterators sort from high to low. If v3 has no usable manifest, v2 is tried next, and
  // nothing is returned only when no version yields one.
  std::sort(versions.rbegin(), versions.rend());
  for (int n : versions) {
    const std::string vdir = fmt::format("{}/v{}", dir, n);
    std::ifstream in(vdir + "/" + std::string(catalogue::kSourceName));
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions gives a discarded value on bad text, which is not an object and
    // so falls to the next version. The conversion below can still throw on a missing or mistyped
    // field, hence the catch.
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) continue;
    Manifest m{.id = id, .version = n, .dir = vdir};
    try {
      m.source = j.get<catalogue::Source>();
    } catch (const std::exception&) {
      continue;
    }
    if (m.source.rel_path.empty()) continue;
    return m;
  }
  return std::nullopt;
}

// Walks the whole store, laid out as two shard levels and then the id. Only an unreadable root is
// an error; an unreadable folder further down just yields no manifests.
base::Result<ManifestIndex> ReadManifests(const base::Context& ctx, const std::string& root,
                                          const std::vector<std::string>& output_roots) {
  if (auto st = media::SafePath(output_roots, root); !st) return std::unexpected(st.error());
  if (!ListNames(root)) {
    return base::Errorf("read output store {}: {}", root, std::strerror(errno));
  }
  ManifestIndex index;
  for (const std::string& s1 : ReadDirs(root)) {
    if (!IsShard(s1)) continue;
    for (const std::string& s2 : ReadDirs(root + "/" + s1)) {
      if (!IsShard(s2)) continue;
      const std::string shard = root + "/" + s1 + "/" + s2;
      for (const std::string& id : ReadDirs(shard)) {
        // The id must repeat its shard folders: under ab/cd, "abcd12" is accepted and "abce12" is
        // not.
        if (id.size() < 4 || !id.starts_with(s1 + s2)) continue;
        mediacheck::Beat(ctx);
        if (auto m = LatestManifest(shard + "/" + id, id)) index.Add(std::move(*m));
      }
    }
  }
  return index;
}

// Reads only the ids marked after since, in Unix seconds, which avoids walking the whole store.
// The pair holds the manifests found and the number of distinct ids considered.
base::Result<std::pair<ManifestIndex, int64_t>> ReadJournal(
    const base::Context& ctx, const std::string& root, const std::string& library_id, int64_t since,
    const std::vector<std::string>& output_roots) {
  // The id becomes a path component below, so it must be a single plain name that cannot lead out
  // of the journal folder.
  if (library_id.empty() || base::path::Base(library_id) != library_id || library_id == "." ||
      library_id == "..") {
    return base::Errorf("journal: bad library id {}", base::Quote(library_id));
  }
  if (auto st = media::SafePath(output_roots, root); !st) return std::unexpected(st.error());
  const std::string dir = root + "/" + std::string(catalogue::kJournalDir) + "/" + library_id;
  std::pair<ManifestIndex, int64_t> out;
  auto months = ListNames(dir);
  if (!months) {
    // A library with no journal folder has nothing recorded, which is an empty result and not an
    // error.
    if (errno == ENOENT) return out;
    return base::Errorf("read journal {}: {}", dir, std::strerror(errno));
  }
  const std::string from = catalogue::JournalMonth(base::FromUnix(since));
  std::set<std::string> seen;
  for (const std::string& month : ReadDirs(dir)) {
    // Months are compared as text. The month containing since is still read, because it may hold
    // later markers; the seconds test below drops the older ones.
    if (month < from) continue;
    auto names = ListNames(dir + "/" + month);
    if (!names) continue;
    for (const std::string& n : *names) {
      auto mark = catalogue::ParseJournalMarker(n);
      // Ids need at least four characters, since the first two pairs name the shard folders.
      if (!mark || mark->seconds <= since || mark->file_id.size() <= 3) continue;
      if (!seen.insert(mark->file_id).second) continue;
      mediacheck::Beat(ctx);
      const std::string& id = mark->file_id;
      const std::string idir = root + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
      auto m = LatestManifest(idir, id);
      if (m && m->source.library_id == library_id) out.first.Add(std::move(*m));
    }
  }
  // Counts ids, not manifests: five markers naming three ids, one of them from another library,
  // give 3 here and at most two manifests.
  out.second = static_cast<int64_t>(seen.size());
  return out;
}

base::Result<nlohmann::json> ScanStep(const base::Context& ctx, ScanReporter& reporter,
                                      const std::vector<std::string>& output_roots,
                                      const client::Job& job) {
  if (job.src_path.empty()) return base::Errorf("scan: no src_path");
  catalogue::ScanParams params;
  if (auto st = catalogue::Decode(job.params, params); !st) {
    return base::Wrap(st.error(), "scan: params");
  }
  const std::string root = base::path::Clean(job.src_path);
  const std::string store = job.dst_path.empty() ? "" : base::path::Clean(job.dst_path);
  nlohmann::json result = nlohmann::json::object();

  std::optional<ManifestIndex> journal_index;
  // A full reattach takes precedence over the journal. Trouble with the store is recorded in the
  // result and the scan goes on, so files are still reported without their earlier outputs.
  if (params.journal && !params.reattach) {
    if (store.empty()) {
      result["reattach_error"] = "no output store to read";
    } else if (auto read = ReadJournal(ctx, store, params.journal->library_id,
                                       params.journal->since, output_roots);
               !read) {
      result["reattach_error"] = read.error().Message();
    } else {
      result["journal_candidates"] = read->second;
      // An empty journal leaves journal_index unset, so the walk can stream its entries instead of
      // holding them.
      if (!read->first.all.empty()) {
        result["manifests"] = read->first.all.size();
        journal_index = std::move(read->first);
      }
    }
  }
  // Entries must be held when manifests are to be matched, since a prior has to be set before its
  // entry is sent and Match needs the full list for its passes.
  const bool hold = params.reattach || journal_index.has_value();
  std::set<std::string> excluded;
  for (const std::string& ex : params.excludes)
    excluded.insert(job::Composed(base::path::Clean(ex)));
  excluded.erase(".");

  Walk walk(ctx, reporter, job, std::move(excluded), hold);
  if (auto st = walk.Run(root); !st) {
    // A message that already starts with the step's prefix, such as a failed batch report, is
    // passed on as it is to avoid doubling the prefix.
    if (st.error().Message().starts_with("scan: ")) return std::unexpected(st.error());
    return base::Wrap(st.error(), "scan");
  }
  result["file_count"] = walk.Count();
  if (!walk.Unreadable().empty()) result["unreadable"] = walk.Unreadable();
  if (journal_index) {
    // Match writes priors into the held entries in place; those left unmatched are sent below
    // without one.
    result["reattached"] = journal_index->Match(ctx, walk.Held());
  } else if (params.reattach) {
    walk.Progress(".salverin", true);
    if (store.empty()) {
      result["reattach_error"] = "no output store to read";
    } else if (auto index = ReadManifests(ctx, store, output_roots); !index) {
      result["reattach_error"] = index.error().Message();
    } else {
      result["manifests"] = index->all.size();
      result["reattached"] = index->Match(ctx, walk.Held());
    }
  }
  if (hold) {
    std::vector<WalkEntry>& held = walk.Held();
    for (size_t at = 0; at < held.size(); at += kEntryBatch) {
      nlohmann::json list = nlohmann::json::array();
      for (size_t i = at; i < std::min(held.size(), at + kEntryBatch); ++i) list.push_back(held[i]);
      if (auto st = reporter.ReportScanEntries(ctx, job.id, list); !st) {
        return base::Wrap(st.error(), "scan: report entries");
      }
    }
  }
  // Sends the last partial batch of a streaming walk. When entries were held nothing is pending,
  // and this does nothing.
  if (auto st = walk.Flush(); !st) return std::unexpected(st.error());
  walk.Progress("", true);
  return result;
}

}  // namespace salverin::worker::steps
