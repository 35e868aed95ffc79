// The storage report: the media of each library by file kind and codec, the files generated for
// them, the server's own folders and database, the file systems that hold all of these, and the
// largest files. Building it runs aggregate queries and walks folders, so it is computed in the
// background, one computation at a time under its own deadline, and served from memory; a report
// older than five minutes, or a request that asks, starts a new one while the old one is served.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/storage_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A report older than this is computed afresh at the next request.
constexpr auto kStaleAfter = std::chrono::minutes(5);
// A computation is cut off after this long.
constexpr auto kComputeLimit = std::chrono::minutes(5);
constexpr int64_t kLargest = 20;

struct Part {
  std::string kind;
  int64_t bytes = 0;
  int64_t files = 0;
};
// The to_json overloads take the ordered JSON type, so members go out in the order written here.
// nlohmann finds them by argument-dependent lookup, which needs them in the same namespace as
// their type.
void to_json(Json& j, const Part& p) {
  j = Json{{"kind", p.kind}, {"bytes", p.bytes}, {"files", p.files}};
}

// One slice of the total. The parts are filled only from generated kinds, so the media, cache,
// artwork and database categories go out without a parts member.
struct Category {
  std::string kind;
  std::string label;
  int64_t bytes = 0;
  int64_t files = 0;
  std::vector<Part> parts;
};
void to_json(Json& j, const Category& c) {
  j = Json{{"kind", c.kind}, {"label", c.label}, {"bytes", c.bytes}, {"files", c.files}};
  if (!c.parts.empty()) j["parts"] = c.parts;
}

// Serves both groupings of a library: rows by kind set kind, rows by codec set codec, and to_json
// leaves out whichever is empty. A codec row with an empty name therefore carries only bytes and
// files.
struct Group {
  std::string kind;
  std::string codec;
  int64_t bytes = 0;
  int64_t files = 0;
};
void to_json(Json& j, const Group& g) {
  j = Json::object();
  if (!g.kind.empty()) j["kind"] = g.kind;
  if (!g.codec.empty()) j["codec"] = g.codec;
  j["bytes"] = g.bytes;
  j["files"] = g.files;
}

struct Library {
  std::string id;
  std::string name;
  std::string kind;
  int64_t items = 0;
  int64_t files = 0;
  int64_t media_bytes = 0;
  int64_t generated_bytes = 0;
  std::vector<Group> by_kind;
  std::vector<Group> by_codec;
  std::vector<Part> generated;
};
void to_json(Json& j, const Library& l) {
  j = Json{{"id", l.id},
           {"name", l.name},
           {"kind", l.kind},
           {"items", l.items},
           {"files", l.files},
           {"media_bytes", l.media_bytes},
           {"generated_bytes", l.generated_bytes},
           {"by_kind", Json::array()},
           {"by_codec", Json::array()},
           {"generated", Json::array()}};
  for (const auto& g : l.by_kind) j["by_kind"].push_back(g);
  for (const auto& g : l.by_codec) j["by_codec"].push_back(g);
  for (const auto& p : l.generated) j["generated"].push_back(p);
}

struct Directory {
  std::string name;
  std::string path;
  int64_t bytes = 0;
  int64_t files = 0;
};
void to_json(Json& j, const Directory& d) {
  j = Json{{"name", d.name}, {"path", d.path}, {"bytes", d.bytes}, {"files", d.files}};
}

struct Volume {
  std::string path;
  std::string label;
  std::vector<std::string> uses;
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};
void to_json(Json& j, const Volume& v) {
  j = Json{{"path", v.path},
           {"label", v.label},
           {"uses", v.uses},
           {"free_bytes", v.free_bytes},
           {"total_bytes", v.total_bytes}};
}

// The answer as it is cached. Two members are set on the copy that is served and not by Calculate:
// refreshing, by Get, and salverin, by HandleStorage.
struct Report {
  base::Time calculated_at{};
  int64_t duration_ms = 0;
  bool refreshing = false;
  int64_t media_bytes = 0;
  int64_t generated_bytes = 0;
  int64_t total_bytes = 0;
  std::vector<Volume> volumes;
  std::vector<Category> categories;
  std::vector<Library> libraries;
  std::vector<Directory> directories;
  std::vector<config::StorePath> paths;
  std::optional<Json> salverin;
  std::vector<store::LargeFile> largest;
};

Json ToJSON(const Report& r) {
  Json j{{"calculated_at", base::FormatRFC3339(r.calculated_at)},
         {"duration_ms", r.duration_ms},
         {"refreshing", r.refreshing},
         {"media_bytes", r.media_bytes},
         {"generated_bytes", r.generated_bytes},
         {"total_bytes", r.total_bytes},
         {"volumes", Json::array()},
         {"categories", Json::array()},
         {"libraries", Json::array()},
         {"directories", Json::array()},
         {"paths", Json::array()}};
  for (const auto& v : r.volumes) j["volumes"].push_back(v);
  for (const auto& c : r.categories) j["categories"].push_back(c);
  for (const auto& l : r.libraries) j["libraries"].push_back(l);
  for (const auto& d : r.directories) j["directories"].push_back(d);
  for (const auto& p : r.paths) j["paths"].push_back(p);
  if (r.salverin) j["salverin"] = *r.salverin;
  j["largest"] = Json::array();
  for (const auto& f : r.largest) j["largest"].push_back(f);
  return j;
}

// The categories of the report, in the order the answer lists them, with the generated kinds
// each one counts; a kind named nowhere counts as "other".
struct CategoryDef {
  std::string_view kind;
  std::string_view label;
  std::vector<std::string_view> generated;
};
const std::vector<CategoryDef>& Categories() {
  static const std::vector<CategoryDef> defs = {
      {"media", "Media files", {}},
      {"previews",
       "Previews & clips",
       {"preview", "hover", "spotlight", "preview_hevc", "hover_hevc", "spotlight_hevc"}},
      {"trickplay", "Trickplay & chapters", {"trickplay", "chapters"}},
      {"iframes", "I-frames & BIF", {"iframes", "bif"}},
      {"cache", "Sheet cache", {}},
      {"subtitles", "Subtitles", {"subtitle", "external_subtitle"}},
      {"artwork", "Artwork", {}},
      {"database", "Database", {}},
      {"other", "Other", {}},
  };
  return defs;
}

// Gives an index into Categories(), which Calculate uses on its own list, so both must keep the
// same order. hover_hevc gives 1, bif gives 3, and an unlisted kind gives 8, the last of nine
// entries; "other" must stay last for that.
size_t CategoryOf(std::string_view generated_kind) {
  const auto& defs = Categories();
  for (size_t i = 0; i < defs.size(); i++) {
    for (auto k : defs[i].generated) {
      if (k == generated_kind) return i;
    }
  }
  return defs.size() - 1;  // "other"
}

std::string DirectoryLabel(std::string_view name) {
  if (name == "logs") return "Logs";
  if (name == "cache") return "Sheet cache";
  if (name == "images") return "Artwork";
  if (name == "previews") return "Previews";
  if (name == "subtitles") return "Subtitles";
  // An empty name must leave here, since substr(1) on it would throw. Any other name not listed
  // gets a capital first letter: thumbs becomes Thumbs.
  if (name.empty()) return "";
  return base::text::ToUpperASCII(name.substr(0, 1)) + std::string(name.substr(1));
}

struct Sizes {
  int64_t bytes = 0;
  int64_t files = 0;
};

// The regular files below the folder, without following symbolic links; entries that cannot be
// read are passed over, and so is the content of a folder that cannot be listed. Bytes -1 when
// the folder itself cannot be examined. An ended context stops the walk with the sums so far.
Sizes DirSize(const base::Context& ctx, const std::string& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  // fs::status follows links, so a top folder that is itself a link to a folder is walked; only
  // links found below it are passed over.
  if (ec) return {-1, 0};
  Sizes out;
  // Folders wait in a list of their own rather than in a recursive iterator, so one that cannot be
  // opened costs only its own content and the walk goes on with the next.
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // increment(ec) reports an error without throwing and leaves the iterator equal to the end, so
    // the rest of this folder is skipped.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ctx.Done()) return out;
      const fs::directory_entry& e = *it;
      std::error_code entry_ec;
      // The status of the entry itself, not of what it points to; following links could count a
      // file twice or walk in circles.
      fs::file_status st = e.symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(st)) {
        pending.push_back(e.path());
      } else if (fs::is_regular_file(st)) {
        uintmax_t size = e.file_size(entry_ec);
        if (entry_ec) continue;
        out.bytes += static_cast<int64_t>(size);
        out.files++;
      }
    }
  }
  return out;
}

// The file system that holds the path: its device and its free and total bytes; none when the
// path cannot be examined.
struct VolumeInfo {
  std::string device;
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};
std::optional<VolumeInfo> VolumeOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged processes, so free is what an ordinary
  // process can use. Both counts are in units of f_frsize: with 4096-byte units, 1,000,000
  // available blocks give 4,096,000,000 bytes.
  return VolumeInfo{.device = std::to_string(static_cast<uint64_t>(st.st_dev)),
                    .free_bytes = static_cast<int64_t>(vfs.f_frsize * vfs.f_bavail),
                    .total_bytes = static_cast<int64_t>(vfs.f_frsize * vfs.f_blocks)};
}

// The report cache: at most one computation runs; the last good report is kept.
class StorageModule final : public Module {
 public:
  explicit StorageModule(StorageDeps deps) : deps_(std::move(deps)) {
    if (!deps_.now) deps_.now = base::Now;
    std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  }
  // Ending the life first matters: Wait alone could last until the computation's own deadline, up
  // to five minutes.
  ~StorageModule() override {
    end_life_();
    tasks_.Wait();
  }

  void Mount(Routes& routes) override {
    using M = StorageModule;
    routes.Add<M>(this, {
                            {"GET", "/server/storage", {&Gate::RequireAdmin}, &M::HandleStorage},
                        });
  }

 private:
  void HandleStorage(ResponseWriter& w, Request& r);
  base::Result<Report> Get(const base::Context& ctx, bool refresh);
  // Starts a computation unless one runs; gives the running one's done signal. Called under mu_.
  base::Context Start();
  base::Result<Report> Calculate(const base::Context& ctx);
  std::vector<std::pair<std::string, std::string>> Directories() const;
  std::optional<Sizes> DatabaseSize(const base::Context& ctx);
  std::optional<std::string> SQLitePath() const;
  std::vector<Volume> Volumes(const std::vector<store::Library>& libraries) const;

  StorageDeps deps_;
  base::Context life_ =
      base::Context::Background();  // ended when the module goes, which ends a running computation
  base::CancelFunc end_life_;

  std::mutex mu_;  // guards what follows
  std::optional<Report> report_;
  bool refreshing_ = false;
  std::optional<base::Error> err_;
  base::Context done_ = base::Context::Background();  // ended when the running computation ends
  base::CancelFunc close_done_;

  base::Tasks tasks_;  // the computation; joined before the members above go
};

void StorageModule::HandleStorage(ResponseWriter& w, Request& r) {
  auto values = r.url.Query();
  auto refresh = values.Get("refresh");
  // Any non-empty value asks for a new report, so refresh=0 does too.
  auto report = Get(r.Ctx(), !refresh.empty());
  if (!report) return WriteError(w, report.error());
  // Asked for on each request and put on the copy, so this part is current even when the report is
  // minutes old, and it never enters the cache.
  if (deps_.salverin_outputs) report->salverin = deps_.salverin_outputs(r.Ctx());
  ReplyJSON(w, 200, ToJSON(*report));
}

// With a report in memory the caller gets it at once, even if a new computation was just started.
// Only while there is none, as after start-up or when every computation so far has failed, does a
// request wait.
base::Result<Report> StorageModule::Get(const base::Context& ctx, bool refresh) {
  std::unique_lock lock(mu_);
  if (report_) {
    // Start comes before refreshing_ is copied, so the answer already says that a new report is on
    // its way. The age must exceed the limit: a report from 12:00:00 is still fresh at 12:05:00
    // and stale a second later.
    if (refresh || deps_.now() - report_->calculated_at > kStaleAfter) Start();
    Report copy = *report_;
    copy.refreshing = refreshing_;
    return copy;
  }
  base::Context done = Start();
  // The computation needs mu_ to store its result, so waiting with the lock held would block it
  // from finishing.
  lock.unlock();
  // Wait for the computation or the end of the request, whichever comes first; the computation
  // goes on either way and its report is kept.
  auto [either, end_wait] = base::WithCancel(ctx);
  auto on_done = done.OnCancel([end = end_wait] { end(); });
  either.Wait();
  // The computation is tested rather than the request, so a request that ended at the same moment
  // still gets the report.
  if (!done.Done()) return std::unexpected(ctx.Err().value_or(base::ErrCanceled.ToError()));
  lock.lock();
  // The error goes to those who waited for this computation. It does not block later requests:
  // with no report stored, the next one starts again.
  if (!report_) return std::unexpected(err_.value_or(base::Error("storage report failed")));
  Report copy = *report_;
  copy.refreshing = refreshing_;
  return copy;
}

base::Context StorageModule::Start() {
  // Callers that arrive meanwhile share the running computation, even when they asked for a
  // refresh.
  if (refreshing_) return done_;
  refreshing_ = true;
  // An ended context stays ended, so each computation needs a new one.
  std::tie(done_, close_done_) = base::WithCancel(base::Context::Background());
  tasks_.Go([this, close = close_done_] {
    auto [ctx, cancel] = base::WithTimeout(life_, kComputeLimit);
    auto report = Calculate(ctx);
    if (!report) base::log::Warn("storage report failed", {{"err", report.error()}});
    {
      std::lock_guard lock(mu_);
      if (report) {
        err_.reset();
        report_ = std::move(*report);
      } else {
        // The old report, if any, stays and keeps its date, so the next request after it has gone
        // stale tries again.
        err_ = report.error();
      }
      refreshing_ = false;
    }
    // Only after the result is stored: a waiter woken earlier could find neither report nor error.
    close();
    cancel();
  });
  return done_;
}

// The queries run first, and a failure in one of them ends the computation. What follows is more
// lenient: a folder that cannot be examined is left out, and a database size that cannot be read
// stays at zero.
base::Result<Report> StorageModule::Calculate(const base::Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  auto totals = deps_.storage.LibraryMediaTotals(ctx);
  if (!totals) return std::unexpected(totals.error());
  auto by_kind = deps_.storage.LibraryMediaByKind(ctx);
  if (!by_kind) return std::unexpected(by_kind.error());
  auto by_codec = deps_.storage.LibraryMediaByCodec(ctx);
  if (!by_codec) return std::unexpected(by_codec.error());
  auto generated = deps_.artifacts.LibraryArtifactTotals(ctx);
  if (!generated) return std::unexpected(generated.error());
  auto kinds = deps_.artifacts.ArtifactTotals(ctx);
  if (!kinds) return std::unexpected(kinds.error());
  auto largest = deps_.storage.LargestFiles(ctx, kLargest);
  if (!largest) return std::unexpected(largest.error());
  auto libraries = deps_.libraries.ListLibraries(ctx);
  if (!libraries) return std::unexpected(libraries.error());

  Report rep;
  // Libraries in display order, then any id met only in the file rows, in order of appearance.
  std::map<std::string, size_t> index;
  // Finds or adds the library. The reference points into rep.libraries and may dangle once another
  // id is added, so each use below is finished before the next call.
  auto library = [&](const std::string& id) -> Library& {
    auto [it, added] = index.try_emplace(id, rep.libraries.size());
    if (added) rep.libraries.push_back(Library{.id = id});
    return rep.libraries[it->second];
  };
  for (const auto& l : *libraries) {
    Library& lib = library(l.id);
    lib.name = l.name;
    lib.kind = l.kind;
  }
  int64_t media_files = 0;
  for (const auto& t : *totals) {
    Library& lib = library(t.library_id);
    // An id that ListLibraries did not give has no name yet; the row's own name and kind then
    // serve.
    if (lib.name.empty()) {
      lib.name = t.library_name;
      lib.kind = t.library_kind;
    }
    lib.items = t.items;
    lib.files = t.files;
    lib.media_bytes = t.bytes;
    rep.media_bytes += t.bytes;
    media_files += t.files;
  }
  for (const auto& g : *by_kind) {
    library(g.library_id).by_kind.push_back({.kind = g.group, .bytes = g.bytes, .files = g.files});
  }
  for (const auto& g : *by_codec) {
    library(g.library_id)
        .by_codec.push_back({.codec = g.group, .bytes = g.bytes, .files = g.files});
  }
  for (const auto& g : *generated) {
    Library& lib = library(g.library_id);
    lib.generated.push_back({.kind = g.kind, .bytes = g.bytes, .files = g.files});
    lib.generated_bytes += g.bytes;
  }

  std::vector<Category> cats;
  for (const auto& def : Categories()) {
    cats.push_back({.kind = std::string(def.kind), .label = std::string(def.label)});
  }
  auto category = [&](std::string_view kind) -> Category& {
    for (auto& c : cats) {
      if (c.kind == kind) return c;
    }
    return cats.back();
  };
  category("media").bytes = rep.media_bytes;
  category("media").files = media_files;
  for (const auto& k : *kinds) {
    Category& c = cats[CategoryOf(k.kind)];
    c.bytes += k.bytes;
    c.files += k.files;
    c.parts.push_back({.kind = k.kind, .bytes = k.bytes, .files = k.files});
    rep.generated_bytes += k.bytes;
  }

  for (const auto& [name, path] : Directories()) {
    Sizes s = DirSize(ctx, path);
    if (s.bytes < 0) continue;
    rep.directories.push_back({.name = name, .path = path, .bytes = s.bytes, .files = s.files});
    // Only the artwork folder adds to a category. Previews and subtitles are counted from the
    // artifact rows and the sheet cache from its own figures, so adding their folders could count
    // files twice. The logs show up under directories but not in total_bytes.
    if (name == "images") {
      category("artwork").bytes += s.bytes;
      category("artwork").files += s.files;
    }
  }
  if (auto db = DatabaseSize(ctx)) {
    category("database").bytes = db->bytes;
    category("database").files = db->files;
  }
  if (deps_.sheet_cache) {
    SheetCacheStats stats = deps_.sheet_cache();
    category("cache").bytes = stats.bytes;
    category("cache").files = stats.entries;
  }
  for (auto& c : cats) {
    // Only "other" is dropped when it has no bytes; the remaining categories are listed even at
    // zero.
    if (c.kind == "other" && c.bytes == 0) continue;
    rep.total_bytes += c.bytes;
    rep.categories.push_back(std::move(c));
  }

  rep.volumes = Volumes(*libraries);
  rep.paths = deps_.env.store_paths;
  rep.largest = std::move(*largest);
  // Dated at the end, so the report's age counts from completion. The duration uses the steady
  // clock instead, which a change of the system time does not shift.
  rep.calculated_at = deps_.now();
  rep.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  return rep;
}

std::vector<std::pair<std::string, std::string>> StorageModule::Directories() const {
  std::vector<std::pair<std::string, std::string>> out;
  // The configured folder wins over artwork_dir. Entries with an empty path are dropped below, so
  // the report and the volumes name only folders that are set.
  std::string images = deps_.env.image_cache_dir;
  if (images.empty()) images = deps_.artwork_dir;
  std::string cache = deps_.sheet_cache ? deps_.sheet_cache().dir : "";
  const std::pair<std::string, std::string> all[] = {
      {"images", images},
      {"previews", deps_.env.preview_cache_dir},
      {"cache", cache},
      {"subtitles", deps_.env.subtitle_cache_dir},
      {"logs", deps_.env.log_dir},
  };
  for (const auto& d : all) {
    if (!d.second.empty()) out.push_back(d);
  }
  return out;
}

std::optional<std::string> StorageModule::SQLitePath() const {
  if (!deps_.database) return std::nullopt;
  DatabaseInfo db = deps_.database();
  if (db.kind != "sqlite") return std::nullopt;
  return db.location;
}

// For SQLite the size is the sum of the main file and its -wal and -shm companions, where they
// exist: 100 MB with a 20 MB -wal and no -shm gives 120 MB in 2 files. Any other database is asked
// for its size and counts as one file.
std::optional<Sizes> StorageModule::DatabaseSize(const base::Context& ctx) {
  if (auto path = SQLitePath()) {
    Sizes s;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      uintmax_t size = fs::file_size(*path + suffix, ec);
      if (ec) continue;
      s.bytes += static_cast<int64_t>(size);
      s.files++;
    }
    if (s.files == 0) return std::nullopt;
    return s;
  }
  if (!deps_.database) return std::nullopt;
  auto bytes = deps_.storage.DatabaseBytes(ctx);
  if (!bytes) {
    base::log::Warn("database size", {{"err", bytes.error()}});
    return std::nullopt;
  }
  return Sizes{.bytes = *bytes, .files = 1};
}

// Gathers the uses by device so that a file system is listed once, with its labels joined. With
// the database and artwork on one disk and a library Films on another, the result is two volumes,
// labelled "Database, Artwork" and "Films". The first use found on a device gives the path and the
// figures, and the database is looked at first.
std::vector<Volume> StorageModule::Volumes(const std::vector<store::Library>& libraries) const {
  struct Use {
    std::string name, label, path;
  };
  std::vector<Use> uses;
  if (auto db = SQLitePath()) {
    uses.push_back({"database", "Database", fs::path(*db).parent_path().string()});
  }
  for (const auto& [name, path] : Directories()) {
    uses.push_back({name, DirectoryLabel(name), path});
  }
  // The prefix keeps a library id from being mistaken for a folder name such as images.
  for (const auto& l : libraries) uses.push_back({"library:" + l.id, l.name, l.path});

  std::vector<Volume> out;
  std::map<std::string, size_t> by_device;
  for (const auto& u : uses) {
    auto v = VolumeOf(u.path);
    if (!v) continue;
    auto it = by_device.find(v->device);
    if (it != by_device.end()) {
      Volume& seen = out[it->second];
      seen.uses.push_back(u.name);
      seen.label += ", " + u.label;
      continue;
    }
    by_device.emplace(v->device, out.size());
    out.push_back({.path = u.path,
                   .label = u.label,
                   .uses = {u.name},
                   .free_bytes = v->free_bytes,
                   .total_bytes = v->total_bytes});
  }
  return out;
}

}  // namespace

ModuleFactory StorageRoutes(StorageDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    // The module gets a copy, and its constructor fills in a missing clock there without touching
    // the factory's own dependencies.
    return std::make_unique<StorageModule>(deps);
  };
}

}  // namespace kavrin::handler
