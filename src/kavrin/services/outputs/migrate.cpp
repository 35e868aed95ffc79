/*
 * Copies preview sheets from the local cache into the farm's output stores and has the farm adopt
 * them as finished work. Migrator::Run checks the workflow version, lets Impl collect candidates
 * page by page and compares the space they need with what is free; a dry run ends there. A real
 * run publishes each sheet, records it in the catalogue and only then queues it for adoption, so
 * the farm is not told of a sheet that failed to be written. Trouble with one file becomes a
 * skipped entry, while a failed adoption call ends the run. Candidates point into stores owned by
 * Impl and are valid only while it lives.
 */
#include "kavrin/services/outputs/migrate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/fleet/farmclient/records.h"
#include "media/catalogue/store.h"
#include "media/sheet/sheet.h"

namespace kavrin::outputs {

namespace {

namespace catalogue = salverin::catalogue;
namespace sheet = salverin::media::sheet;

constexpr int64_t kDefaultPage = 1000;
constexpr int64_t kFarmPage = 2000;
// Entries are sent as soon as this many are waiting: 1200 entries go out as 500, 500 and 200.
constexpr size_t kAdoptBatch = 500;
// Goes into the operation folder's name and into the catalogue record, so both have to come from
// this one constant.
constexpr int kOpVersion = 1;
constexpr std::string_view kStaging = "kavrin-migrate";
// Library kinds whose files are only counted as excluded; they get no line of their own in the
// report.
const std::vector<std::string> kLeftOutKinds = {"youtube"};

// Ties together the names one sheet goes by. job_kind and artifact are used in the catalogue, name
// is the cache folder and the step key sent to the farm, and op and file make up the place in the
// store. They can differ: the chapters sheet belongs to the operation chapter.cards.
struct SheetKind {
  std::string_view job_kind;
  int64_t min_version;
  std::string_view artifact;
  std::string_view name;
  std::string_view op;
  std::string_view file;
  std::string_view role;
};

const SheetKind kTrickplay{"thumbnails",    4,          "trickplay", "trickplay", "trickplay",
                           "trickplay.jpg", "trickplay"};
const SheetKind kChapters{
    "chapters", 4, "chapters", "chapters", "chapter.cards", "chapters.jpg", "chapter-cards"};

// One farm library's store together with the farm's file list, indexed by id and by relative path.
// Files are written through local_root, while root is what goes into the manifest.
struct OutputStore {
  std::string library_id;
  std::string root;        // the farm's view
  std::string local_root;  // this computer's view
  std::map<std::string, farmclient::File> by_id;
  std::map<std::string, farmclient::File> by_rel;
  // Set once the root markers exist, so later sheets for the same store skip that work.
  bool marked = false;
};

struct Candidate {
  store::SheetFile file;
  // Not owned. Impl keeps each store behind a unique_ptr, so the address holds while its map
  // grows.
  OutputStore* store = nullptr;
  farmclient::File record;
  int64_t version = 1;
  std::string src;
  std::string media;
  int64_t src_bytes = 0;
  int64_t need_bytes = 0;
  // False for a chapters row without a card layout. Such a file is still adopted, but nothing is
  // copied or recorded for it.
  bool has_sheet = false;
  // A sheet already lies at the destination: it is kept, and its size is what is recorded.
  std::optional<int64_t> existing;
};

// The JSON text null counts as blank too, since a column can hold it in place of an SQL null.
bool Blank(const std::optional<std::string>& s) {
  if (!s) return true;
  auto t = base::text::TrimSpace(*s);
  return t.empty() || t == "null";
}

// A farm file id as it may become a folder name: a lower-case UUID.
bool FarmID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 have to be dashes and the other 32 lower-case hex digits, so an
    // upper-case A is refused.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file's version folder in the store as this computer sees it; refused for an id or
// version the layout does not allow, and for a path that would leave the store.
base::Result<std::string> FileDir(const Candidate& c) {
  // Checked before any path is built, because the id becomes part of it.
  if (!FarmID(c.record.id)) {
    return base::Errorf("Salverin's file id {} is not a lower-case UUID", base::Quote(c.record.id));
  }
  // The upper bound keeps the cast to int below from changing the value.
  if (c.version < 1 || c.version > INT32_MAX) {
    return base::Errorf("Salverin's content version {} is not usable", c.version);
  }
  auto dir = catalogue::FileDir(c.store->local_root, c.record.id, static_cast<int>(c.version));
  if (!dir) return dir.error();
  if (!base::path::Within(c.store->local_root, *dir)) {
    return base::Errorf("{} is outside the output store {}", *dir, c.store->local_root);
  }
  return dir;
}

// For a trickplay sheet at content version 2 the path ends in v2/trickplay@1/trickplay.jpg.
// Consider, PublishSheet and Record have to agree on this place, or an existing sheet would not be
// found again.
base::Result<std::string> SheetDst(const SheetKind& kind, const Candidate& c) {
  auto dir = FileDir(c);
  if (!dir) return dir;
  return base::path::Join({*dir, catalogue::OpDir(kind.op, kOpVersion), kind.file});
}

// Fractions of a second are dropped by rounding down; a missing time gives an empty text.
std::string MTimeText(const std::optional<base::Time>& t) {
  if (!t) return "";
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// Describes the file in the farm's terms, with the farm's view of the root. The cast of the
// version relies on the range check in FileDir, which PublishSheet runs first.
catalogue::Source SourceOf(const Candidate& c) {
  catalogue::Source s;
  s.library_id = c.store->library_id;
  s.rel_path = c.record.rel_path;
  s.size = c.record.size;
  s.mtime = MTimeText(c.record.mtime);
  s.content_version = static_cast<int>(c.version);
  s.output_root = c.store->root;
  return s;
}

base::Error Errno(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

base::Status CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(in);
    return Errno("create", dst, e);
  }
  base::Status st = base::Ok();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got data, so it is simply tried again.
      if (errno == EINTR) continue;
      st = Errno("read", src, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round starts at
    // offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Errno("write", dst, errno);
        break;
      }
      off += w;
    }
    // The break above leaves only the write loop; this one ends the copy.
    if (!st) break;
  }
  // Forces the data to disk before the caller renames the folder into place, and brings out write
  // errors that were held back until now.
  if (st && ::fsync(out) != 0) st = Errno("sync", dst, errno);
  ::close(in);
  // The file is closed whatever happened before, but an earlier error is the one that is kept.
  if (::close(out) != 0 && st) st = Errno("close", dst, errno);
  return st;
}

// Writes the manifest unless the version folder already has one.
base::Status WriteSourceOnce(const std::string& dir, const catalogue::Source& s) {
  std::string path = base::path::Join({dir, catalogue::kSourceName});
  struct stat st {};
  // lstat does not follow links, so even a link with no target counts as a manifest that is
  // already there.
  if (::lstat(path.c_str(), &st) == 0) return base::Ok();
  return catalogue::WriteSource(dir, s);
}

// O_EXCL leaves a marker that already exists untouched. marked is set only after the whole list
// went through, so after a failure the next sheet for this store tries again.
base::Status EnsureRootMarkers(OutputStore& s) {
  if (s.marked) return base::Ok();
  for (const auto& name : catalogue::kRootMarkers) {
    std::string p = base::path::Join({s.local_root, name});
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Errno("create", p, errno);
    }
    ::close(fd);
  }
  s.marked = true;
  return base::Ok();
}

// A path that does not exist is no error, so callers can clear a place without looking first.
base::Status RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return base::Errorf("remove {}: {}", p, ec.message());
  return base::Ok();
}

// Stages the sheet beside its operation folder and swaps it in.
base::Status PublishSheet(const SheetKind& kind, Candidate& c) {
  auto dir = FileDir(c);
  if (!dir) return dir.error();
  auto tmp_name = catalogue::TempDir(kStaging);
  if (!tmp_name) return tmp_name.error();
  // The staging folder lies in the version folder itself, next to its target, because rename
  // cannot move a folder across file systems.
  std::string tmp = base::path::Join({*dir, *tmp_name});
  if (auto st = RemoveAll(tmp); !st) return st;
  if (auto st = base::fs::MkdirAll(tmp, 0755); !st) return st;
  // Clears the staging folder on the way out and hands back the first error, not one from the
  // clearing.
  auto fail = [&](base::Error e) -> base::Status {
    (void)RemoveAll(tmp);
    return e;
  };
  if (auto st = CopyFile(c.src, base::path::Join({tmp, kind.file})); !st) return fail(st.error());
  if (auto st = WriteSourceOnce(*dir, SourceOf(c)); !st) return fail(st.error());
  std::string op = base::path::Join({*dir, catalogue::OpDir(kind.op, kOpVersion)});
  // rename cannot replace a folder that has files in it, so the old operation folder has to go
  // first. It goes only after the new sheet is fully staged.
  if (auto st = RemoveAll(op); !st) return fail(st.error());
  if (::rename(tmp.c_str(), op.c_str()) != 0) return fail(Errno("rename", tmp, errno));
  return EnsureRootMarkers(*c.store);
}

// Follows links and gives nothing for a missing path or a folder. An empty file gives 0, which
// callers have to tell apart from nothing.
std::optional<int64_t> RegularSize(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// A store's root may not exist yet, but free space can be asked only of a path that does. With
// /mnt/a present and /mnt/a/out/x missing, the answer is /mnt/a. The climb stops where a path is
// its own parent.
std::string ExistingAncestor(std::string p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::string parent = base::path::Dir(p);
    if (parent == p) return p;
    p = parent;
  }
}

std::string LibraryName(std::string_view name) {
  return name.empty() ? "(no library)" : std::string(name);
}

// Reads a layout, as the farm's sheet steps write it.
base::Result<sheet::Sprite> ReadSprite(const std::optional<std::string>& text,
                                       std::string_view what) {
  try {
    // A missing text is parsed as an empty one, which throws, so it ends as an error and not as an
    // empty layout.
    return nlohmann::json::parse(text.value_or("")).get<sheet::Sprite>();
  } catch (const std::exception& e) {
    return base::Errorf("read {}: {}", what, e.what());
  }
}

}  // namespace

// Builds the JSON that stands in for the result of the farm's own step. For trickplay a readable
// layout is required; for chapters the card layout is read only if there is a sheet. bytes has to
// be the size of the sheet in the store, which may differ from the cached one.
base::Result<nlohmann::json> SheetResult(std::string_view kind,
                                         const std::optional<store::Crop>& crop, bool crop_checked,
                                         bool has_sheet, int64_t bytes,
                                         const store::SheetFile& row) {
  auto file_entry = [&](std::string_view role, std::string_view rel) {
    nlohmann::json f = catalogue::File{std::string(role), std::string(rel), "", bytes};
    return f;
  };
  nlohmann::json out = nlohmann::json::object();
  // Stays an explicit null when there is no crop. Read with crop_detected it separates a file that
  // was checked and has none from one that was not checked.
  nlohmann::json crop_json = nullptr;
  if (crop) crop_json = *crop;
  if (kind == "chapters") {
    nlohmann::json chapters = nlohmann::json::array();
    // No chapters is a valid state and gives an empty array; text that cannot be parsed is an
    // error.
    if (!Blank(row.chapters)) {
      try {
        for (const auto& c :
             nlohmann::json::parse(*row.chapters).get<std::vector<sheet::Chapter>>()) {
          chapters.push_back(c);
        }
      } catch (const std::exception& e) {
        return base::Errorf("read chapters: {}", e.what());
      }
    }
    out["cards"] = nullptr;
    out["chapters"] = std::move(chapters);
    out["crop"] = crop_json;
    out["crop_detected"] = crop_checked;
    out["files"] = nlohmann::json::array();
    if (has_sheet) {
      auto cards = ReadSprite(row.cards, "card layout");
      if (!cards) return cards.error();
      out["cards"] = *cards;
      out["files"].push_back(file_entry(kChapters.role, kChapters.file));
    }
    return out;
  }
  if (kind == "trickplay") {
    auto sprite = ReadSprite(row.trickplay, "trickplay layout");
    if (!sprite) return sprite.error();
    // An interval of 0 is sent as 10; a layout that says 5 keeps its 5.
    if (sprite->interval_s == 0) sprite->interval_s = 10;
    out["sprite"] = *sprite;
    out["crop"] = crop_json;
    out["crop_detected"] = crop_checked;
    out["files"] = nlohmann::json::array({file_entry(kTrickplay.role, kTrickplay.file)});
    return out;
  }
  return base::Errorf("unknown sheet kind {}", base::Quote(kind));
}

// 3145728 bytes: div starts at 1024 and q at 3072, one round makes div 1048576 and q 3, and the
// result is 3.0 MiB. Below 1024 the number is printed as plain bytes, so 1023 gives 1023 B.
std::string BytesText(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int exp = 0;
  // The limit on exp keeps the index inside the six unit letters.
  for (int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

std::string ReportText(const MigrateReport& r, bool dry_run) {
  std::string out = fmt::format("Workflow {}, version {}.\n", r.workflow, r.version);
  // Pointers into the report, sorted by name without copying the counts. The sort is stable, so
  // libraries with the same name keep the order they had.
  std::vector<const LibraryCount*> libs;
  for (const auto& [id, lc] : r.libraries) libs.push_back(&lc);
  std::stable_sort(libs.begin(), libs.end(),
                   [](const LibraryCount* a, const LibraryCount* b) { return a->name < b->name; });
  for (const LibraryCount* lc : libs) {
    std::string name = LibraryName(lc->name);
    // A skipped library has no candidates and no reasons for single files, only the number of
    // files waiting.
    if (!lc->skipped.empty()) {
      out += fmt::format("  {}: skipped, {} files left as they are: {}\n", name, lc->waiting,
                         lc->skipped);
      continue;
    }
    int64_t left = 0;
    for (const auto& [reason, n] : lc->backfill) left += n;
    out += fmt::format(
        "  {}: {} to move ({}) into the Salverin store under {}, {} left for Salverin to make\n",
        name, lc->candidates, BytesText(lc->bytes), lc->root, left);
    for (const auto& [reason, n] : lc->backfill) out += fmt::format("      {} {}\n", n, reason);
  }
  if (r.excluded > 0) {
    std::string kinds;
    for (const auto& k : kLeftOutKinds) kinds += (kinds.empty() ? "" : " and ") + k;
    out += fmt::format("Left out {} files in {} libraries.\n", r.excluded, kinds);
  }
  // The two sizes differ when the stores already hold some of the sheets: the first is the cached
  // total, the second the expected growth.
  out += fmt::format("In all: {} to move ({}); writing adds {} to the stores.\n", r.candidates,
                     BytesText(r.bytes), BytesText(r.need_bytes));
  for (const auto& s : r.stores) {
    out += fmt::format("  {}: adds {}, has {} free of {}\n", s.root, BytesText(s.need_bytes),
                       BytesText(s.free_bytes), BytesText(s.total));
  }
  // Ends here because the counts that follow come from steps a dry run does not reach.
  if (dry_run) {
    out += "Dry run: nothing was written, registered or adopted.\n";
    return out;
  }
  if (r.registered) out += fmt::format("Registered {} in Salverin, switched off.\n", r.workflow);
  out += fmt::format("Wrote {} into the store. Salverin adopted {}, {} were already done.\n",
                     r.written, r.adopted, r.exists);
  if (!r.skipped.empty()) {
    out += fmt::format("Skipped {}; Salverin will make these:\n", r.skipped.size());
    for (const auto& s : r.skipped) out += fmt::format("  {}: {}\n", s.path, s.reason);
  }
  return out;
}

// Keeps the two pointers without taking ownership, so both have to outlive the Migrator. A page
// size of 0 or less would never move the paging on, so it becomes the default.
Migrator::Migrator(SheetStore* sheets, WorkflowAPI* api, FreeSpaceFunc free_space,
                   int64_t page_size)
    : sheets_(sheets),
      api_(api),
      free_space_(std::move(free_space)),
      page_size_(page_size <= 0 ? kDefaultPage : page_size) {}

// The state of a single run. It holds references to the arguments and locals of Run, so it cannot
// outlive that call.
struct Migrator::Impl {
  Migrator& m;
  const base::Context& ctx;
  const MigrateOptions& opts;
  const SheetKind& kind;
  MigrateReport& report;
  // Per server library id: the store, or the reason the library is left out.
  std::map<std::string, std::unique_ptr<OutputStore>> stores;
  std::map<std::string, std::string> left_out;

  // Finds the library's store once; a left-out library gets its reason.
  base::Status FindStore(const std::string& id, const store::Library* lib) {
    // Either answer is kept, so the farm is asked about a library, and its file list read, once in
    // a run, however many rows belong to it.
    if (stores.contains(id) || left_out.contains(id)) return base::Ok();
    std::string name = LibraryName(lib ? lib->name : "");
    if (!lib || !lib->Linked()) {
      left_out[id] = fmt::format("{} is not linked to a Salverin library", name);
      return base::Ok();
    }
    const std::string& farm_id = *lib->salverin_id;
    auto farm = m.api_->GetLibrary(ctx, farm_id);
    if (!farm) {
      // A library the farm has dropped is left out with a reason and the others go on. Any other
      // error ends the run, as nothing reliable is known then.
      if (base::Is(farm.error(), farmclient::ErrNotFound)) {
        left_out[id] = fmt::format("Salverin no longer has library {}", farm_id);
        return base::Ok();
      }
      return base::Wrapf(farm.error(), "read library {} from Salverin", farm_id);
    }
    if (farm->effective_output_root.empty()) {
      left_out[id] = fmt::format(
          "Salverin has no output store for {} yet; a worker has to report its mount first", name);
      return base::Ok();
    }
    std::string local = farm->effective_output_root;
    // Without a share mapping both computers are taken to see the store under the same path.
    if (!opts.share.IsZero()) {
      auto mapped = opts.share.ToKavrin(farm->effective_output_root);
      if (!mapped) {
        left_out[id] = fmt::format("the output store {} is outside the share this computer sees",
                                   farm->effective_output_root);
        return base::Ok();
      }
      local = *mapped;
    }
    auto s = std::make_unique<OutputStore>();
    s->library_id = farm->id.empty() ? farm_id : farm->id;
    s->root = farm->effective_output_root;
    s->local_root = base::path::Clean(local);
    for (int64_t offset = 0;;) {
      auto page = m.api_->LibraryFiles(ctx, farm_id, kFarmPage, offset);
      if (!page) return base::Wrapf(page.error(), "list Salverin's files for {}", name);
      if (page->files.empty()) break;
      for (auto& f : page->files) {
        // Copied here first, because the next line moves the record away.
        s->by_rel[f.rel_path] = f;
        s->by_id[f.id] = std::move(f);
      }
      // Moves on by the number received, not the number asked for, so a farm that gives shorter
      // pages loses no files. With 4500 files and full pages the offsets are 0, 2000 and 4000.
      offset += static_cast<int64_t>(page->files.size());
      if (offset >= page->total) break;
    }
    stores[id] = std::move(s);
    return base::Ok();
  }

  const farmclient::File* FarmRecord(const OutputStore& s, const store::SheetFile& row,
                                     const store::Library* lib) {
    // The linked id wins, as it still fits after a rename. If it is absent or no longer in the
    // farm's list, the path decides.
    if (row.salverin_file_id) {
      if (auto it = s.by_id.find(*row.salverin_file_id); it != s.by_id.end()) return &it->second;
    }
    // Reduces the library path to bare form: /films/ becomes films, and films/a.mkv is then looked
    // up as a.mkv. The slash added in the comparison keeps films2/a.mkv from matching.
    std::string prefix = lib ? base::path::Clean("/" + lib->path) : "/";
    while (prefix.starts_with('/')) prefix.erase(0, 1);
    while (prefix.ends_with('/')) prefix.pop_back();
    std::string rel = row.path;
    if (!prefix.empty()) {
      if (!rel.starts_with(prefix + "/")) return nullptr;
      rel = rel.substr(prefix.size() + 1);
    }
    auto it = s.by_rel.find(rel);
    return it == s.by_rel.end() ? nullptr : &it->second;
  }

  // A candidate, or the reason the file is left for the farm.
  std::variant<Candidate, std::string> Consider(OutputStore& s, const store::SheetFile& row,
                                                const store::Library* lib) {
    // The checks run in order and the first that fails names the reason, which is also the key the
    // report counts under. Changed wording therefore shows up as a separate line there.
    if (!row.job_status) return std::string("never made");
    if (*row.job_status != "ready") return "not ready (" + *row.job_status + ")";
    if (!row.job_version || *row.job_version < kind.min_version) {
      return fmt::format("made before version {}", kind.min_version);
    }
    if (!row.analysis_status || *row.analysis_status != "ready") {
      return std::string("no ready analysis");
    }
    if (kind.name == "trickplay" && Blank(row.trickplay)) return std::string("no trickplay layout");
    Candidate c;
    c.file = row;
    c.store = &s;
    // A trickplay row without a layout was refused above, so one that gets here has a sheet. A
    // chapters row without cards stays a candidate.
    c.has_sheet = kind.name == "trickplay" || !Blank(row.cards);
    std::string local = base::path::Join({opts.media_root, base::path::Clean("/" + row.path)});
    if (opts.share.IsZero()) {
      c.media = local;
    } else {
      auto mapped = opts.share.ToSalverin(local);
      if (!mapped) return std::string("outside the share Salverin sees");
      c.media = *mapped;
    }
    const farmclient::File* rec = FarmRecord(s, row, lib);
    if (!rec) return std::string("not in Salverin's file list");
    c.record = *rec;
    // A farm record without a usable version counts as version 1, so its folder is v1.
    c.version = rec->content_version > 0 ? rec->content_version : 1;
    // With no sheet there is nothing to look for in the cache, and its byte counts stay 0.
    if (!c.has_sheet) return c;
    if (row.file_id.size() < 2) return std::string("no sheet in the cache");
    // For the trickplay file id ab12 this is trickplay/ab/ab12.jpg under preview_dir. The length
    // check above makes sure that there are two characters to take.
    std::string src = base::path::Join(
        {opts.preview_dir, kind.name, row.file_id.substr(0, 2), row.file_id + ".jpg"});
    auto size = RegularSize(src);
    if (!size || *size == 0) return std::string("no sheet in the cache");
    c.src = src;
    c.src_bytes = c.need_bytes = *size;
    // An error is passed over here on purpose of the flow: the file remains a candidate, and
    // PublishSheet meets the same error in a real run and reports it as skipped.
    if (auto dst = SheetDst(kind, c); dst) {
      if (auto have = RegularSize(*dst)) {
        c.existing = *have;
        // A larger sheet at the destination counts as 0; a negative number would hide space that
        // other files need.
        c.need_bytes = std::max<int64_t>(0, c.src_bytes - *have);
      }
    }
    return c;
  }

  base::Result<std::vector<Candidate>> Candidates(const std::vector<store::Library>& libs) {
    std::map<std::string, const store::Library*> by_id;
    for (const auto& l : libs) by_id[l.id] = &l;
    std::vector<Candidate> out;
    std::string cursor;
    for (;;) {
      auto page = m.sheets_->SheetFiles(ctx, kind.job_kind, kind.artifact, opts.library, cursor,
                                        m.page_size_);
      if (!page) return base::Wrap(page.error(), "list files");
      for (const auto& row : *page) {
        // Comes before the library entry is made, so these files appear only in the excluded
        // total.
        if (std::find(kLeftOutKinds.begin(), kLeftOutKinds.end(), row.library_kind) !=
            kLeftOutKinds.end()) {
          ++report.excluded;
          continue;
        }
        std::string id = row.library_id.value_or("");
        auto [it, fresh] = report.libraries.try_emplace(id);
        LibraryCount& lc = it->second;
        if (fresh) lc.name = row.library_name.value_or("");
        const store::Library* lib = by_id.contains(id) ? by_id[id] : nullptr;
        // Has to run before the two lookups that follow: afterwards the id is in left_out or in
        // stores, so the access to stores below finds a real entry.
        if (auto st = FindStore(id, lib); !st) return st.error();
        if (auto lo = left_out.find(id); lo != left_out.end()) {
          lc.skipped = lo->second;
          ++lc.waiting;
          continue;
        }
        OutputStore& s = *stores[id];
        lc.root = s.local_root;
        auto got = Consider(s, row, lib);
        if (auto* reason = std::get_if<std::string>(&got)) {
          ++lc.backfill[*reason];
          continue;
        }
        auto& c = std::get<Candidate>(got);
        ++lc.candidates;
        ++report.candidates;
        lc.bytes += c.src_bytes;
        report.bytes += c.src_bytes;
        out.push_back(std::move(c));
      }
      // A short page is the last one. After a full page another is read, which may be empty; it
      // ends the loop here, before back() could be called on it.
      if (static_cast<int64_t>(page->size()) < m.page_size_) break;
      // The next page starts after the last id seen, so this relies on SheetFiles giving its rows
      // in id order.
      cursor = page->back().file_id;
    }
    return out;
  }

  base::Status CheckSpace(const std::vector<Candidate>& cands) {
    std::vector<std::pair<std::string, int64_t>> roots;
    for (const auto& c : cands) {
      // Sums by root and not by library, since two libraries can share one store and have to fit
      // into it together.
      auto it = std::find_if(roots.begin(), roots.end(),
                             [&](const auto& r) { return r.first == c.store->local_root; });
      if (it == roots.end()) {
        roots.emplace_back(c.store->local_root, c.need_bytes);
      } else {
        it->second += c.need_bytes;
      }
      report.need_bytes += c.need_bytes;
    }
    // Without a way to ask for free space the need is still added up, but nothing is refused.
    if (!m.free_space_) return base::Ok();
    // Only the first shortage is returned, but the loop goes on so that the report lists the other
    // stores too.
    std::optional<base::Error> first;
    for (const auto& [root, need] : roots) {
      auto space = m.free_space_(ExistingAncestor(root));
      if (!space) return base::Wrapf(space.error(), "check free space for {}", root);
      report.stores.push_back({root, need, space->free_bytes, space->total_bytes});
      int64_t left = space->free_bytes - need;
      // At least 5% of the volume has to stay free. With 1000 in total and 100 free, a need of 60
      // leaves 40, under the limit of 50, and is refused; a need of 40 leaves 60 and passes.
      if (0.05 * static_cast<double>(space->total_bytes) > static_cast<double>(left) && !first) {
        first = base::Error(
            fmt::format("{}: writing {} bytes under {} would leave {} of {} free, under {:.0f}%",
                        ErrNoSpace.Text(), need, root, left, space->total_bytes, 5.0),
            ErrNoSpace);
      }
    }
    if (first) return *first;
    return base::Ok();
  }

  base::Status Record(const Candidate& c) {
    auto dst = SheetDst(kind, c);
    if (!dst) return dst.error();
    store::ArtifactRecord rec;
    // A sheet that was already in the store is kept, so its own size is recorded and not that of
    // the cached copy.
    rec.bytes = c.existing.value_or(c.src_bytes);
    rec.remote_path = *dst;
    rec.content_version = c.version;
    rec.op_version = kOpVersion;
    return m.sheets_->RecordFileArtifact(ctx, c.file.file_id, kind.artifact, rec);
  }

  base::Result<farmclient::AdoptFile> Entry(const Candidate& c) {
    // The folder itself is not used. The check matters for files without a sheet, which skip
    // PublishSheet and Record and would otherwise be adopted with an id or version that the layout
    // refuses.
    if (auto dir = FileDir(c); !dir) return dir.error();
    auto crop = m.sheets_->FileCrop(ctx, c.file.file_id);
    if (!crop) return base::Wrap(crop.error(), "read crop");
    auto result = SheetResult(kind.name, crop->crop, crop->decided, c.has_sheet,
                              c.existing.value_or(c.src_bytes), c.file);
    if (!result) return result.error();
    farmclient::AdoptFile f;
    f.path = c.media;
    f.steps[std::string(kind.name)] = nlohmann::json{{"result", std::move(*result)}};
    return f;
  }

  base::Status Send(std::vector<farmclient::AdoptFile>& batch) {
    // The last call from Run may find nothing left to send, and then the farm is not called.
    if (batch.empty()) return base::Ok();
    auto got = m.api_->Adopt(ctx, report.workflow, report.version, batch);
    if (!got) return base::Wrapf(got.error(), "adopt {} files", batch.size());
    for (const auto& o : *got) {
      if (o.status == "exists") {
        ++report.exists;
      } else if (o.status == "adopted") {
        ++report.adopted;
      } else {
        // A status other than the two known ones counts as a refusal of that one file; the rest of
        // the batch stands.
        report.skipped.push_back({o.path, "Salverin: " + o.reason});
      }
    }
    // Run goes on filling the same vector, so entries left in it would be sent twice.
    batch.clear();
    return base::Ok();
  }
};

MigrateOutcome Migrator::Run(const base::Context& ctx, const MigrateOptions& opts) {
  const SheetKind* kind = opts.kind == "trickplay"  ? &kTrickplay
                          : opts.kind == "chapters" ? &kChapters
                                                    : nullptr;
  if (!kind) {
    return {std::nullopt, base::Errorf("unknown sheet kind {}: use {} or {}",
                                       base::Quote(opts.kind), "trickplay", "chapters")};
  }
  auto [wf, ok] = farmclient::SheetWorkflow(kind->name);
  if (!ok) return {std::nullopt, base::Errorf("no sheet workflow for {}", kind->name)};
  MigrateReport report;
  report.workflow = wf.name;
  report.version = wf.version;

  auto libs = sheets_->ListLibraries(ctx);
  if (!libs) return {std::nullopt, base::Wrap(libs.error(), "list libraries")};
  auto registered = api_->GetWorkflow(ctx, wf.name);
  // Two levels: an error means the farm could not be asked, while an empty value means that the
  // workflow is not registered yet.
  if (!registered) {
    return {std::nullopt,
            base::Wrapf(registered.error(), "read workflow {} from Salverin", wf.name)};
  }
  // Refused before anything is written, since the sheets would be adopted under a version that did
  // not make them.
  if (*registered && (*registered)->version != wf.version) {
    return {std::nullopt,
            base::Errorf("Salverin has {} at version {}, but Kavrin's sheets are version {}; they "
                         "would be recorded as the wrong version",
                         wf.name, (*registered)->version, wf.version)};
  }

  Impl run{*this, ctx, opts, *kind, report, {}, {}};
  auto cands = run.Candidates(*libs);
  // Up to here a failure comes without a report; from here on the report goes back along with the
  // error.
  if (!cands) return {std::nullopt, cands.error()};
  // Cut after counting, so the report still names the full number of candidates, while the space
  // check and the writing cover only the first ones.
  if (opts.limit > 0 && opts.limit < static_cast<int64_t>(cands->size())) {
    cands->resize(static_cast<size_t>(opts.limit));
  }
  if (auto st = run.CheckSpace(*cands); !st) return {std::move(report), st};
  if (opts.dry_run) return {std::move(report), base::Ok()};

  if (!*registered) {
    if (auto st = api_->RegisterWorkflow(ctx, wf, false); !st) {
      return {std::move(report), base::Wrapf(st.error(), "register {} switched off", wf.name)};
    }
    report.registered = true;
  }

  std::vector<farmclient::AdoptFile> batch;
  for (auto& c : *cands) {
    // Looked at between files, so a sheet in progress is finished first. Entries still in the
    // batch are not sent, but a later run finds their sheets in place and offers them again.
    if (auto err = ctx.Err()) return {std::move(report), *err};
    if (c.has_sheet) {
      // A sheet that is already there is not copied again, but it is still recorded and adopted,
      // which lets a repeated run complete an earlier one.
      if (!c.existing) {
        if (auto st = PublishSheet(*kind, c); !st) {
          report.skipped.push_back({c.media, "write: " + st.error().Message()});
          continue;
        }
      }
      if (auto st = run.Record(c); !st) {
        report.skipped.push_back({c.media, "record: " + st.error().Message()});
        continue;
      }
      // Counted only after the record succeeded, so a sheet that was copied but not recorded
      // appears under skipped alone.
      if (!c.existing) ++report.written;
    }
    auto entry = run.Entry(c);
    if (!entry) {
      report.skipped.push_back({c.media, entry.error().Message()});
      continue;
    }
    batch.push_back(std::move(*entry));
    if (batch.size() >= kAdoptBatch) {
      if (auto st = run.Send(batch); !st) return {std::move(report), st};
    }
  }
  // Sends the rest that did not fill a batch. It is a statement of its own because Send still
  // writes to the report, which the return moves away.
  auto st = run.Send(batch);
  return {std::move(report), st};
}

// --- Adapters.

namespace {

// Joins four repositories over one database into the single interface that Migrator needs; each
// call is passed straight on.
class Catalogue : public SheetStore {
 public:
  explicit Catalogue(store::DB* db) : libs_(db), lookups_(db), media_(db), artifacts_(db) {}

  base::Result<store::FileCropState> FileCrop(const base::Context& ctx,
                                              std::string_view file_id) override {
    return media_.FileCrop(ctx, file_id);
  }
  base::Result<std::vector<store::Library>> ListLibraries(const base::Context& ctx) override {
    return libs_.ListLibraries(ctx);
  }
  base::Status RecordFileArtifact(const base::Context& ctx, std::string_view file_id,
                                  std::string_view kind,
                                  const store::ArtifactRecord& rec) override {
    // Spreads the record over separate arguments; a missing meta is passed as an empty text.
    return artifacts_.RecordFileArtifact(ctx, file_id, kind, rec.bytes, rec.remote_path,
                                         rec.content_version, rec.op_version,
                                         rec.meta.value_or(""));
  }
  base::Result<std::vector<store::SheetFile>> SheetFiles(
      const base::Context& ctx, std::string_view job_kind, std::string_view artifact_kind,
      std::string_view library_id, std::string_view after_id, int64_t limit) override {
    return lookups_.SheetFiles(ctx, job_kind, artifact_kind, library_id, after_id, limit);
  }

 private:
  store::Libraries libs_;
  store::Lookups lookups_;
  store::MediaRecords media_;
  store::Artifacts artifacts_;
};

// Passes the calls on to the farm client and shares ownership of it, so the client lives at least
// as long as this adapter.
class ClientAPI : public WorkflowAPI {
 public:
  explicit ClientAPI(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<farmclient::AdoptOutcome>> Adopt(
      const base::Context& ctx, std::string_view name, int64_t version,
      const std::vector<farmclient::AdoptFile>& files) override {
    return c_->Adopt(ctx, name, version, files);
  }
  base::Result<farmclient::Library> GetLibrary(const base::Context& ctx,
                                               std::string_view id) override {
    return c_->GetLibrary(ctx, id);
  }
  base::Result<std::optional<farmclient::RegisteredWorkflow>> GetWorkflow(
      const base::Context& ctx, std::string_view name) override {
    return c_->GetWorkflow(ctx, name);
  }
  base::Result<farmclient::FilePage> LibraryFiles(const base::Context& ctx, std::string_view id,
                                                  int64_t limit, int64_t offset) override {
    return c_->LibraryFiles(ctx, id, limit, offset);
  }
  base::Status RegisterWorkflow(const base::Context& ctx, const farmclient::Workflow& wf,
                                bool enabled) override {
    // The client returns the registration, but Migrator needs only to know whether it worked, so
    // the value is dropped.
    auto got = c_->RegisterWorkflow(ctx, wf, enabled);
    if (!got) return got.error();
    return base::Ok();
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

}  // namespace

std::unique_ptr<SheetStore> CatalogueSheets(store::DB* db) {
  return std::make_unique<Catalogue>(db);
}

std::unique_ptr<WorkflowAPI> ClientWorkflows(std::shared_ptr<farmclient::Client> client) {
  return std::make_unique<ClientAPI>(std::move(client));
}

}  // namespace kavrin::outputs
