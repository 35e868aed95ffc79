/*
 * Answers questions about the runs of library files from the database. The two run listings work
 * in two steps: a small query picks run ids through Pairs, then ReadRunsByIDs loads the runs, and
 * maps keyed by run id join the two again. The letterbox lookup instead passes a file through a
 * chain of checks on its newest finalized run and then on the sheets of the content before it; a
 * failed check gives an empty answer, a failed statement an error. The statements of one call
 * share no transaction.
 */
#include "salverin/api/store/file_runs.h"

#include <algorithm>

#include "salverin/api/store/run_list.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// Reads (key, id) pairs.
base::Result<std::vector<std::pair<std::string, std::string>>> Pairs(
    const base::Context& ctx, kdb::Pool& pool, const std::string& sql, const kdb::Args& args,
    std::string_view action, std::string_view row_action, std::string_view end_action) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), action);
  std::vector<std::pair<std::string, std::string>> out;
  while ((*rows)->Next()) {
    std::string a, b;
    if (auto st = (*rows)->Scan({&a, &b}); !st) return base::Wrap(st.error(), row_action);
    out.emplace_back(std::move(a), std::move(b));
  }
  // Asked after the loop so that a read that broke off is reported rather than passed on as a
  // short list.
  if (auto err = (*rows)->Err()) return base::Wrap(*err, end_action);
  return out;
}

// Whether an encoder argument changes the picture's size, shape or aspect: a video filter or
// filter graph, a frame size or an aspect.
bool ReshapesPicture(std::string_view arg) {
  // An option matches whole or with a ':' or '_' after it, so "-filter:v:0" and "-filter_complex"
  // match through "-filter", while "-ss" and "-sn" do not match through "-s": their next character
  // is a plain letter.
  for (std::string_view opt : {"-vf", "-filter", "-lavfi", "-aspect", "-s"}) {
    if (arg == opt || (arg.starts_with(opt) && arg.size() > opt.size() &&
                       (arg[opt.size()] == ':' || arg[opt.size()] == '_'))) {
      return true;
    }
  }
  return false;
}

// A missing key, a string or a fraction such as 1920.0 gives -1, which cannot equal a picture's
// width or height, as CarriedLetterbox lets just positive ones through.
int64_t IntOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The answer a sheet step's result holds, when it holds one of the detector version for a
// picture of width x height.
std::optional<nlohmann::json> AnswerOf(const nlohmann::json& result, int version, int64_t width,
                                       int64_t height) {
  // Text that did not parse arrives here as a discarded value, which is no object either.
  if (!result.is_object()) return std::nullopt;
  auto detected = result.find("crop_detected");
  if (detected == result.end() || !detected->is_boolean() || !detected->get<bool>()) {
    return std::nullopt;
  }
  if (IntOf(result, "crop_version") != version) return std::nullopt;
  auto frame = result.find("crop_frame");
  if (frame == result.end() || !frame->is_object() || IntOf(*frame, "width") != width ||
      IntOf(*frame, "height") != height) {
    return std::nullopt;
  }
  auto crop = result.find("crop");
  // A missing key is no answer, but a null one is: the detector looked and found no bars.
  if (crop == result.end()) return std::nullopt;
  if (!crop->is_null()) {
    if (!crop->is_object()) return std::nullopt;
    // IntOf gives -1 for what it cannot read, so one missing or negative side refuses the whole
    // rectangle.
    for (const char* k : {"w", "h", "x", "y"}) {
      if (IntOf(*crop, k) < 0) return std::nullopt;
    }
  }
  return nlohmann::json{{"crop", *crop}, {"width", width}, {"height", height}};
}

class FileRunStoreImpl : public FileRunStore {
 public:
  explicit FileRunStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<std::map<std::string, Run>> LatestRunsByFile(const base::Context& ctx,
                                                            std::string_view library_id,
                                                            base::Time now) override {
    // Cancelled runs drop out before the numbering, so they cannot take place 1 from an older run:
    // with runs at 10:00, 10:02 and a cancelled one at 10:05, the run of 10:02 gets n = 1. A file
    // with nothing but cancelled runs has no entry in the result.
    auto latest = Pairs(ctx, *pool_,
                        "SELECT file_id, id FROM (SELECT r.file_id, r.id, row_number() OVER "
                        "(PARTITION BY r.file_id ORDER BY r.created_at DESC, r.id DESC) AS n FROM "
                        "runs r JOIN files f ON f.id = r.file_id WHERE f.library_id = $1 AND "
                        "r.state <> 'cancelled') latest WHERE n = 1",
                        {library_id}, "latest runs by file", "latest run row", "latest run rows");
    if (!latest) return std::unexpected(latest.error());
    std::map<std::string, Run> out;
    if (latest->empty()) return out;
    std::vector<std::string> ids;
    std::map<std::string, std::string> file_of;
    for (auto& [file, id] : *latest) {
      ids.push_back(id);
      file_of[id] = file;
    }
    auto runs = ReadRunsByIDs(ctx, *pool_, ids);
    if (!runs) return std::unexpected(runs.error());
    auto positions = QueuePositions(ctx, library_id, now);
    if (!positions) return std::unexpected(positions.error());
    for (Run& r : *runs) {
      r.library_id = std::string(library_id);
      auto p = positions->find(r.id);
      // QueuePositions holds queued runs alone, so a running or finished one is not found and gets
      // 0.
      r.position = p == positions->end() ? 0 : p->second;
      std::string file = file_of[r.id];
      out[file] = std::move(r);
    }
    return out;
  }

  base::Result<std::vector<Run>> ListByFile(const base::Context& ctx,
                                            std::string_view file_id) override {
    auto ids = Pairs(ctx, *pool_,
                     "SELECT id, file_id FROM runs WHERE file_id = $1 ORDER BY created_at DESC, "
                     "id DESC",
                     {file_id}, "list runs by file", "run by file row", "list runs by file");
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return std::vector<Run>{};
    std::vector<std::string> order;
    for (auto& [id, file] : *ids) order.push_back(id);
    auto runs = ReadRunsByIDs(ctx, *pool_, order);
    if (!runs) return std::unexpected(runs.error());
    // Points into *runs, which must not grow or shrink until the loop below has moved the runs
    // out. The map restores the order of the first query whatever order ReadRunsByIDs returns.
    std::map<std::string, Run*> by_id;
    for (Run& r : *runs) by_id[r.id] = &r;
    std::vector<Run> out;
    for (const std::string& id : order) {
      auto it = by_id.find(id);
      // An id for which no run was loaded is left out without an error.
      if (it != by_id.end()) out.push_back(std::move(*it->second));
    }
    return out;
  }

  base::Result<std::optional<nlohmann::json>> CarriedLetterbox(const base::Context& ctx,
                                                               const File& file,
                                                               int detector_version) override {
    std::optional<nlohmann::json> none;
    // Version 1 has no content before it to carry from, and without a known width and height there
    // is nothing to compare the answer's picture with.
    if (file.id.empty() || file.content_version <= 1 || file.width <= 0 || file.height <= 0) {
      return none;
    }
    // The newest run that replaced the file, with its encode's command.
    std::string finalized, args;
    // The outcome is not part of the query: if the newest finalized run kept the original, the
    // check below ends with none instead of falling back to an older run that did replace the
    // file. A run without a transcode task is dropped by the join.
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT f.params_json, t.ffmpeg_args_json FROM runs r JOIN tasks f ON "
                             "f.run_id = r.id AND f.node_id = 'finalize' AND f.state = "
                             "'succeeded' JOIN tasks t ON t.run_id = r.id AND t.node_id = "
                             "'transcode' WHERE r.file_id = $1 ORDER BY f.updated_at DESC, "
                             "r.created_at DESC, r.id DESC LIMIT 1",
                             {file.id})
                  ->Scan({&finalized, &args});
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return none;
      return base::Wrap(st.error(), "replacing run of the file");
    }
    auto result = nlohmann::json::parse(finalized, nullptr, false);
    // The slash before rel_path makes a whole path part match: "/m/a/film.mkv" fits "film.mkv" but
    // "/m/a/myfilm.mkv" does not. The size tells a file that changed after the run placed it.
    if (!result.is_object() || TextOf(result, "outcome") != "replaced" ||
        IntOf(result, "size_bytes") != file.size ||
        !TextOf(result, "final_path").ends_with("/" + file.rel_path)) {
      return none;
    }
    auto command = nlohmann::json::parse(args, nullptr, false);
    if (!command.is_array()) return none;
    for (const auto& a : command) {
      if (!a.is_string() || ReshapesPicture(a.get<std::string>())) return none;
    }
    // The source's answer: the sheets of the content version the run replaced (steps asked for
    // a file's first content before it was numbered carry 0).
    auto rows =
        pool_->Query(ctx,
                     "SELECT params_json FROM tasks WHERE file_id = $1 AND (content_version "
                     "= $2 OR ($2 = 1 AND content_version = 0)) AND state = 'succeeded' "
                     "AND step_type IN ('trickplay', 'chapter.cards') ORDER BY updated_at "
                     "DESC, id DESC",
                     {file.id, file.content_version - 1});
    if (!rows) return base::Wrap(rows.error(), "sheets of the replaced content");
    // Goes from the newest sheet to the oldest and takes the first usable answer, so a newer sheet
    // without one does not hide an older one that has it.
    while ((*rows)->Next()) {
      std::string params;
      if (auto sc = (*rows)->Scan({&params}); !sc) {
        return base::Wrap(sc.error(), "sheet of the replaced content");
      }
      auto answer = AnswerOf(nlohmann::json::parse(params, nullptr, false), detector_version,
                             file.width, file.height);
      if (answer) return answer;
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "sheets of the replaced content");
    return none;
  }

 private:
  // The places in the queue of the library's waiting runs, numbered over the whole queue.
  base::Result<std::map<std::string, int64_t>> QueuePositions(const base::Context& ctx,
                                                              std::string_view library_id,
                                                              base::Time now) {
    RunListFilter filter;
    filter.now = now;
    filter.failed_since = now;
    filter.done_since = now;
    filter.library_ids = {std::string(library_id)};
    RunListHead head = RunListCTE(filter);
    // The statement adds no placeholders of its own, so head.args fits the numbering inside
    // head.sql as it stands.
    auto rows = pool_->Query(
        ctx, head.sql + " SELECT id, position FROM filtered WHERE status = 'queued'", head.args);
    if (!rows) return base::Wrap(rows.error(), "queue positions");
    std::map<std::string, int64_t> out;
    while ((*rows)->Next()) {
      std::string id;
      int64_t position = 0;
      if (auto st = (*rows)->Scan({&id, &position}); !st) {
        return base::Wrap(st.error(), "queue position row");
      }
      out[id] = position;
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "queue positions");
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<FileRunStore> NewFileRunStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<FileRunStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
