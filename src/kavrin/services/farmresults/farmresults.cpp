/*
 * Turns one farm event into catalogue writes. Apply drops events that do not concern it or no
 * longer fit the file, gathers the rest into a Job and passes it to the method for its kind. That
 * method decodes the JSON body, has LocalPath resolve the reported files, and then writes
 * analyses, artifact records and state. A result that cannot be used is stored as a failure and
 * answered with success, while a passing trouble is returned as an error so that the event comes
 * again. The Job carries the share map, the accepted folders and that passing error from one file
 * to the next.
 */
#include "kavrin/services/farmresults/farmresults.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/farmclient/records.h"
#include "media/catalogue/store.h"

namespace kavrin::farmresults {

namespace {

using nlohmann::json;

// Apply passes over events of other types. The second type sets Job::failed, which makes the
// methods store a failure text without reading the body.
constexpr std::string_view kResult = "WORKFLOW_RESULT";
constexpr std::string_view kFailed = "WORKFLOW_FAILED";

// Members are read only from an object.
void RequireObject(const json& j, const char* what) {
  // The exception is caught in Decode and becomes part of the stored failure text, so the name
  // passed in must read as a subject, as in "the sprite is not an object".
  if (!j.is_object()) throw std::invalid_argument(fmt::format("{} is not an object", what));
}

// A sheet layout.
struct Sprite {
  int64_t width = 0;
  int64_t height = 0;
  int64_t columns = 0;
  // Stays 0 when the farm leaves it out, and Trickplay takes 0 as having no sprite.
  int64_t count = 0;
  double interval_s = 0;
};
// nlohmann finds this overload through the namespace of Sprite, so it has to stay beside the type
// for optional and list members to decode.
void from_json(const json& j, Sprite& s) {
  RequireObject(j, "the sprite");
  base::ReadMember(j, "width", s.width);
  base::ReadMember(j, "height", s.height);
  base::ReadMember(j, "columns", s.columns);
  base::ReadMember(j, "count", s.count);
  base::ReadMember(j, "interval_s", s.interval_s);
}
// Writes to ordered_json, which keeps the keys in the order assigned here; the plain json type
// would sort them by name.
void to_json(nlohmann::ordered_json& j, const Sprite& s) {
  j = nlohmann::ordered_json::object();
  j["width"] = s.width;
  j["height"] = s.height;
  j["columns"] = s.columns;
  j["count"] = s.count;
  j["interval_s"] = s.interval_s;
}

struct Chapter {
  double start_s = 0;
  double end_s = 0;
  std::string title;
  bool generated = false;
};
void from_json(const json& j, Chapter& c) {
  RequireObject(j, "a chapter");
  base::ReadMember(j, "start_s", c.start_s);
  base::ReadMember(j, "end_s", c.end_s);
  base::ReadMember(j, "title", c.title);
  base::ReadMember(j, "generated", c.generated);
}
// All four keys are written even if the farm omitted some: a chapter that came without "generated"
// is stored with false.
void to_json(nlohmann::ordered_json& j, const Chapter& c) {
  j = nlohmann::ordered_json::object();
  j["start_s"] = c.start_s;
  j["end_s"] = c.end_s;
  j["title"] = c.title;
  j["generated"] = c.generated;
}

template <typename T>
void ReadList(const json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// One body serves both sheet workflows: Trickplay uses the sprite, Chapters uses the chapters and
// cards, and both hand on the crop. The optionals keep an absent part apart from one that holds
// zeros.
struct SheetBody {
  std::optional<Sprite> sprite;
  std::optional<std::vector<Chapter>> chapters;
  std::optional<Sprite> cards;
  std::optional<store::Crop> crop;
  bool crop_detected = false;
};

// The clips stay raw JSON because a preview stores the list as the farm sent it; the one value
// needed from inside is the start of the first clip.
struct ClipBody {
  json clips = json::array();
  std::optional<double> first_start;
  // When not empty, this text outweighs any clips and files in the same result, and it becomes the
  // stored reason for the status "none".
  std::string skipped;
};

struct Window {
  double from_s = 0;
  double length_s = 0;
  int64_t count = 0;
};
void from_json(const json& j, Window& w) {
  RequireObject(j, "a window");
  base::ReadMember(j, "from_s", w.from_s);
  base::ReadMember(j, "length_s", w.length_s);
  base::ReadMember(j, "count", w.count);
}

// Either window may be missing on its own. Fingerprints then drops the record of that side and
// still takes the other.
struct FingerprintBody {
  double duration_s = 0;
  std::optional<Window> head;
  std::optional<Window> tail;
  std::string skipped;
};

// Decodes the body with fn; the decoding error's text, or none.
template <typename T, typename F>
std::optional<std::string> Decode(const json& raw, T& out, F fn) {
  // Checked before fn runs, since nlohmann's find on a list or a number reports no member instead
  // of an error, and such a body could pass for an empty one.
  if (!raw.is_object()) {
    return std::string(raw.is_null() ? "the result is empty" : "the result is not an object");
  }
  try {
    // An exception may leave out partly filled, so callers must not use the body once an error
    // text comes back.
    fn(raw, out);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void ReadSheet(const json& j, SheetBody& b) {
  base::ReadOptional(j, "sprite", b.sprite);
  base::ReadOptional(j, "chapters", b.chapters);
  base::ReadOptional(j, "cards", b.cards);
  base::ReadOptional(j, "crop", b.crop);
  base::ReadMember(j, "crop_detected", b.crop_detected);
}

void ReadClip(const json& j, ClipBody& b) {
  // A null list counts as absent, whereas any other value that is not an array makes the whole
  // result unreadable.
  if (auto it = j.find("clips"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("clips is not a list");
    b.clips = *it;
    if (!b.clips.empty()) {
      // A first clip without a start gives 0, while an empty list leaves first_start unset, so the
      // two cases stay apart in the clip row.
      double start = 0;
      base::ReadMember(b.clips.front(), "start_s", start);
      b.first_start = start;
    }
  }
  base::ReadMember(j, "skipped", b.skipped);
}

void ReadFingerprints(const json& j, FingerprintBody& b) {
  base::ReadMember(j, "duration_s", b.duration_s);
  base::ReadOptional(j, "head", b.head);
  base::ReadOptional(j, "tail", b.tail);
  base::ReadMember(j, "skipped", b.skipped);
}

enum class Kind { kTrickplay, kChapters, kPreviews, kHover, kEpisode, kFingerprints, kSubtitles };

// The names must match those in the farm's events exactly. An unknown name gives none, which Apply
// treats as somebody else's workflow and passes over.
std::optional<Kind> KindOf(std::string_view name) {
  static const std::map<std::string_view, Kind> kinds = {
      {"kavrin-trickplay", Kind::kTrickplay},   {"kavrin-chapters", Kind::kChapters},
      {"kavrin-previews", Kind::kPreviews},     {"kavrin-hover-clips", Kind::kHover},
      {"kavrin-episode-clips", Kind::kEpisode}, {"kavrin-fingerprints", Kind::kFingerprints},
      {"kavrin-subtitles", Kind::kSubtitles},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Result-file role to artifact kind, in a fixed order.
using RoleTable = std::vector<std::pair<std::string, std::string>>;
// The farm uses the role "clip" in both tables; the workflow decides whether it is recorded as
// "preview" here or as "hover" in HoverRoles. Clip walks the whole table, so an entry added here
// is also cleared when a result lacks it.
const RoleTable& PreviewRoles() {
  static const RoleTable t = {{"clip", "preview"}, {"clip-hevc", "preview_hevc"}};
  return t;
}
const RoleTable& HoverRoles() {
  static const RoleTable t = {{"clip", "hover"},
                              {"clip-hevc", "hover_hevc"},
                              {"spotlight", "spotlight"},
                              {"spotlight-hevc", "spotlight_hevc"}};
  return t;
}

// realpath follows every symbolic link and fails when a part of the path does not exist. It writes
// at most PATH_MAX bytes, which is why the buffer has that size.
base::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return base::Errorf("resolve {}: {}", p, std::strerror(errno));
  }
  return std::string(buf);
}

// Trailing slashes go first, so "sub/s3.srt/" and "sub/s3.srt" both give "s3.srt"; a name without
// a slash comes back whole.
std::string BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The stream index of a track file named "s<digits>.srt", or none.
std::optional<int64_t> TrackIndex(std::string_view name) {
  // Six characters is the shortest valid name: "s", one digit and the four of ".srt".
  if (name.size() < 6 || name.front() != 's' || !name.ends_with(".srt")) return std::nullopt;
  // Five characters are not digits, the "s" and ".srt". For "s12.srt" the size is 7, so two
  // characters from position 1 give "12".
  std::string_view digits = name.substr(1, name.size() - 5);
  // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the loop below cannot
  // overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    // Signs and letters are refused here, so the index is not negative. Leading zeros pass:
    // "s03.srt" gives 3.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Lives for one Apply call. It refers to the caller's context and event instead of copying them,
// so it must not be kept longer. The last three members start unset and are filled by LocalPath
// when the first file is looked up.
struct Applier::Job {
  const base::Context& ctx;
  const farmclient::FileEvent& event;
  const farmclient::WorkflowResult& result;
  store::MediaFile file;
  Kind kind;
  bool failed = false;
  std::optional<sharepath::Map> share;
  std::optional<std::vector<std::string>> roots;  // resolved acceptable folders
  std::optional<base::Error> transient;           // finding the output store failed

  // The farm's own text comes first. Without one, the workflow's name and state make a sentence
  // such as "kavrin-chapters failed".
  std::string FailureText() const {
    if (!result.error.empty()) return result.error;
    return result.workflow.name + " " + result.state;
  }
};

Applier::Applier(store::DB* db, Options opts) : repos_(db), opts_(std::move(opts)) {}

namespace {

// The folders a result file must lie in, resolved; computed once per result.
const std::vector<std::string>& Roots(const base::Context& ctx, const Options& opts,
                                      const store::MediaFile& file,
                                      const std::optional<sharepath::Map>& share,
                                      std::optional<std::vector<std::string>>& roots,
                                      std::optional<base::Error>& transient) {
  // An engaged but empty list counts as computed too, so folders that failed to resolve are not
  // tried again for the next file of the same result.
  if (roots) return *roots;
  roots.emplace();
  std::vector<std::string> candidates;
  if (opts.output_root) {
    auto root = opts.output_root(ctx, file);
    if (!root) {
      // The list was already set to empty above, so a second call returns at once with no folders.
      // The error therefore has to stay in transient, where LocalPath sees it for each later file
      // as well.
      transient = root.error();
      return *roots;
    }
    if (!root->empty()) candidates.push_back(*root);
  }
  if (share && !share->kavrin.empty()) candidates.push_back(share->kavrin);
  for (const std::string& c : candidates) {
    // A relative folder would be resolved from the process's working directory, so it is passed
    // over.
    if (!base::path::IsAbs(c)) continue;
    // The roots are resolved because Contained compares them with resolved file paths. A folder
    // that does not exist drops out, and with no folder left each file is refused.
    if (auto real = RealPath(base::path::Clean(c))) roots->push_back(*real);
  }
  return *roots;
}

}  // namespace

namespace {

base::Result<std::string> Contained(const std::vector<std::string>& roots,
                                    const std::string& mapped) {
  if (!base::path::IsAbs(mapped)) return base::Errorf("{} is not an absolute path", mapped);
  // Links are resolved before the comparison, so a link inside the store that points elsewhere is
  // judged by its target.
  auto real = RealPath(base::path::Clean(mapped));
  if (!real) return real.error();
  bool inside = false;
  for (const std::string& root : roots) {
    // Lying within one root is enough. The root itself is excluded, as a result file has to be
    // something below it.
    if (*real != root && base::path::Within(root, *real)) {
      inside = true;
      break;
    }
  }
  if (!inside) return base::Errorf("{} lies outside the output store", mapped);
  struct stat st {};
  // Being inside is not enough: a directory or a device there is refused too.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("{} is not a regular file", mapped);
  }
  // Returns the resolved path, not the mapped one, so that the path recorded is the path that was
  // checked.
  return *real;
}

}  // namespace

// The result file in the server's view, when it is a regular file inside the library's output
// store or the share's server folder; the farm's own path is never used in its place.
base::Result<std::string> Applier::LocalPath(Job& job, std::string_view farm_path) {
  const Options& opts = opts_;
  // The map is asked for once per job, so all files of a result are mapped the same way.
  if (opts.share && !job.share) job.share = opts.share(job.ctx);
  std::string mapped(farm_path);
  // With a zero map the farm's path is used as it stands, but it still has to pass the folder
  // check below.
  if (job.share && !job.share->IsZero()) {
    // With the farm's /srv/share seen here as /mnt/share, /srv/share/out/a.jpg becomes
    // /mnt/share/out/a.jpg. A path that cannot be mapped is a lasting refusal: transient stays
    // unset, so the caller records a failure.
    auto m = job.share->ToKavrin(farm_path);
    if (!m) {
      base::log::Warn("workflow result: sheet is outside the share kavrin sees",
                      {{"path", std::string(farm_path)}, {"err", m.error().Message()}});
      return m.error();
    }
    mapped = *m;
  }
  const auto& roots = Roots(job.ctx, opts, job.file, job.share, job.roots, job.transient);
  // Must come before Contained. With the output store unknown the roots are empty, and the file
  // would be refused for good instead of waiting for the event to come again.
  if (job.transient) return *job.transient;
  auto inside = Contained(roots, mapped);
  if (!inside) {
    base::log::Warn("workflow result: file refused",
                    {{"path", std::string(farm_path)}, {"err", inside.error().Message()}});
  }
  return inside;
}

// Whether the resolved local path lies inside the folder the result's own step was given: the
// operation's folder of this content version of the file in the library's output store.
bool Applier::InsideStepDir(Job& job, const std::string& local) {
  if (!opts_.output_root || !job.event.file) return false;
  auto root = opts_.output_root(job.ctx, job.file);
  if (!root || root->empty()) return false;
  // For file F1AB at content version 3, operation subtitle.extract and operation version 1, this
  // is f1/ab/f1ab/v3/subtitle.extract@1 below the root.
  auto dir = ::salverin::catalogue::OutputDir(
      *root, job.event.file->id, static_cast<int>(job.result.content_version), job.result.operation,
      static_cast<int>(job.result.op_version));
  if (!dir) return false;
  // The local path comes from LocalPath with its links resolved, so the folder has to be resolved
  // as well; a link above the store would otherwise make the two look unrelated.
  auto real = RealPath(base::path::Clean(*dir));
  return real && *real != local && base::path::Within(*real, local);
}

// The step was under way when the file changed: the farm may have been asked for the new
// version while it ran, or never. A failure to ask is only logged, so that the event stream goes
// on; the farm's own triggers and the planner's later passes stay as they are.
void Applier::AskAgain(const base::Context& ctx, const farmclient::WorkflowResult& result,
                       std::string_view farm_file_id, int64_t current) {
  if (!opts_.ask_again) return;
  const std::string workflow = result.workflow.name;
  auto st = opts_.ask_again(ctx, workflow, farm_file_id);
  // A workflow that is switched off is an expected answer, so it ends here without a warning.
  if (!st && base::Is(st.error(), farmclient::ErrWorkflowOff)) return;
  if (!st) {
    base::log::Warn("workflow result of an older content version: ask salverin again",
                    {{"workflow", workflow},
                     {"file", std::string(farm_file_id)},
                     {"content_version", current},
                     {"err", st.error().Message()}});
    return;
  }
  base::log::Info("workflow result of an older content version; asked salverin again",
                  {{"workflow", workflow},
                   {"file", std::string(farm_file_id)},
                   {"result_content_version", result.content_version},
                   {"content_version", current}});
}

base::Status Applier::Apply(const base::Context& ctx, const farmclient::FileEvent& event) {
  // Events passed over return success, because an error would make the projector replay them.
  if (!event.result || !event.file) return base::Ok();
  if (event.type != kResult && event.type != kFailed) return base::Ok();
  const farmclient::WorkflowResult& result = *event.result;
  auto kind = KindOf(result.workflow.name);
  if (!kind) return base::Ok();

  auto row = repos_.projection.FileBySalverinID(ctx, event.file->id);
  if (!row) {
    // A file the catalogue does not know is passed over; any other store error is returned, so the
    // event is tried again.
    if (base::Is(row.error(), store::ErrNotFound)) return base::Ok();
    return row.error();
  }
  if (row->retired_at) return base::Ok();
  // With the row at version 3, a result of version 2 is dropped and 3 or 4 goes on. This stands
  // before the workflow check, so the farm is asked again even if the result's workflow version is
  // old too, and also when the step failed.
  if (result.content_version < row->content_version) {
    if (*kind != Kind::kSubtitles) AskAgain(ctx, result, event.file->id, row->content_version);
    return base::Ok();
  }
  auto reg = repos_.files.SalverinWorkflow(ctx, result.workflow.name);
  if (!reg) return reg.error();
  // With version 2 registered, a result of version 1 is dropped and 2 or 3 is applied. Without a
  // registration any version applies.
  if (*reg && (*reg)->version > result.workflow.version) return base::Ok();

  // The row is moved into the job here, so read job.file from now on, not row.
  Job job{.ctx = ctx,
          .event = event,
          .result = result,
          .file = std::move(*row),
          .kind = *kind,
          .failed = event.type == kFailed,
          .share = std::nullopt,
          .roots = std::nullopt,
          .transient = std::nullopt};
  // A failed trick-play or chapter step is settled in the switch and leaves earlier sheets and
  // records alone. The other kinds receive the job with its failed flag and store the failure in
  // their own way.
  switch (*kind) {
    case Kind::kTrickplay:
      if (job.failed) {
        return repos_.jobs.SetJobState(ctx, "thumbnails", job.file.id, 4, "failed", 0,
                                       job.FailureText());
      }
      return Trickplay(job);
    case Kind::kChapters:
      if (job.failed) {
        return repos_.jobs.SetJobState(ctx, "chapters", job.file.id, 4, "failed", 0,
                                       job.FailureText());
      }
      return Chapters(job);
    case Kind::kPreviews:
    case Kind::kHover:
    case Kind::kEpisode:
      return Clip(job);
    case Kind::kFingerprints:
      return Fingerprints(job);
    case Kind::kSubtitles:
      return SubtitleTracks(job);
  }
  return base::Ok();
}

namespace {

// The last result file of the role, or null.
const farmclient::ResultFile* LastOfRole(const farmclient::WorkflowResult& r,
                                         std::string_view role) {
  // Points into the result's own list, so it is valid as long as the event is. When a role occurs
  // twice the later file wins.
  const farmclient::ResultFile* found = nullptr;
  for (const auto& f : r.files) {
    if (f.role == role) found = &f;
  }
  return found;
}

std::string CompactJSON(const auto& v) {
  // Going through ordered_json selects the to_json overloads above and keeps their key order in
  // the stored text.
  nlohmann::ordered_json j = v;
  return base::JsonCompact(j);
}

}  // namespace

base::Status Applier::Trickplay(Job& job) {
  const std::string& id = job.file.id;
  // Returns the status of the write itself: once the failure is stored, the event counts as done
  // and is not replayed.
  auto fail = [&](const std::string& text) {
    return repos_.jobs.SetJobState(job.ctx, "thumbnails", id, 4, "failed", 0, text);
  };
  SheetBody body;
  if (auto err = Decode(job.result.result, body, ReadSheet)) {
    return fail(fmt::format("unreadable trickplay result: {}", *err));
  }
  if (!body.sprite || body.sprite->count == 0) return fail("the trickplay result has no sprite");
  // The sheet file must be one the server may read before anything points at it.
  std::string path;
  // Zero bytes and an empty path remain if the farm names no sheet of any size; recording them
  // removes an earlier artifact record.
  int64_t bytes = 0;
  if (const auto* f = LastOfRole(job.result, "trickplay"); f != nullptr && f->bytes > 0) {
    auto local = LocalPath(job, f->path);
    if (!local) {
      // An unknown output store says nothing about the file, so the error goes back before
      // anything is written. A real refusal is stored as failed.
      if (job.transient) return *job.transient;
      return fail(std::string(kOutsideText));
    }
    path = *local;
    bytes = f->bytes;
  }
  if (auto st = repos_.media.SetTrickplay(job.ctx, id, CompactJSON(*body.sprite)); !st) return st;
  if (auto st = repos_.artifacts.RecordFileArtifact(job.ctx, id, "trickplay", bytes, path,
                                                    job.result.content_version,
                                                    job.result.op_version, "");
      !st) {
    return st;
  }
  // Set after the sheet and its record, so a store error in either of them returns before the
  // state says ready.
  if (auto st = repos_.jobs.SetJobState(job.ctx, "thumbnails", id, 4, "ready", 0, std::nullopt);
      !st) {
    return st;
  }
  // Runs after the new sheet is stored, so what is dropped here is not derived again from the old
  // one.
  if (opts_.forget) opts_.forget(id);
  auto adopted = repos_.media.AdoptFileCrop(job.ctx, id, body.crop, body.crop_detected);
  if (!adopted) return adopted.error();
  return base::Ok();
}

base::Status Applier::Chapters(Job& job) {
  const std::string& id = job.file.id;
  auto fail = [&](const std::string& text) {
    return repos_.jobs.SetJobState(job.ctx, "chapters", id, 4, "failed", 0, text);
  };
  SheetBody body;
  if (auto err = Decode(job.result.result, body, ReadSheet)) {
    return fail(fmt::format("unreadable chapter result: {}", *err));
  }
  std::string path;
  int64_t bytes = 0;
  if (const auto* f = LastOfRole(job.result, "chapter-cards"); f != nullptr && f->bytes > 0) {
    auto local = LocalPath(job, f->path);
    if (!local) {
      if (job.transient) return *job.transient;
      return fail(std::string(kOutsideText));
    }
    path = *local;
    bytes = f->bytes;
  }
  // A result without chapters is still a good one: it stores an empty list and ends as ready with
  // 0 items.
  std::vector<Chapter> chapters = body.chapters.value_or(std::vector<Chapter>{});
  // The missing card sheet is stored as the JSON text null, not as an empty string, so the value
  // still parses.
  std::string cards = body.cards ? CompactJSON(*body.cards) : "null";
  if (auto st = repos_.media.SetChapters(job.ctx, id, CompactJSON(chapters), cards); !st) {
    return st;
  }
  if (auto st = repos_.artifacts.RecordFileArtifact(job.ctx, id, "chapters", bytes, path,
                                                    job.result.content_version,
                                                    job.result.op_version, "");
      !st) {
    return st;
  }
  if (auto st = repos_.jobs.SetJobState(job.ctx, "chapters", id, 4, "ready",
                                        static_cast<int64_t>(chapters.size()), std::nullopt);
      !st) {
    return st;
  }
  auto adopted = repos_.media.AdoptFileCrop(job.ctx, id, body.crop, body.crop_detected);
  if (!adopted) return adopted.error();
  return base::Ok();
}

base::Status Applier::Clip(Job& job) {
  const std::string& id = job.file.id;
  const bool preview = job.kind == Kind::kPreviews;
  // Hover and episode clips share one table and one row; the episode flag in that row tells them
  // apart.
  const RoleTable& roles = preview ? PreviewRoles() : HoverRoles();
  // The clip state; the flags are the roles collected.
  auto set = [&](std::string_view status, const std::optional<std::string>& error,
                 const ClipBody* body, int64_t size,
                 const std::map<std::string, std::string>& got) -> base::Status {
    // Previews have a table of their own that keeps the whole clip list, while the hover row keeps
    // the first clip's start and one flag per extra role.
    if (preview) {
      std::optional<std::string> clips;
      if (body != nullptr && !body->clips.empty()) clips = base::JsonCompact(body->clips);
      return repos_.derived.SetPreview(job.ctx, id, status, size, error, clips);
    }
    store::ClipResult r;
    r.status = std::string(status);
    r.episode = job.kind == Kind::kEpisode;
    if (body != nullptr) r.start_s = body->first_start;
    r.size_bytes = size;
    // The flags come from the keys of the map passed in, so the failed and none calls, which pass
    // an empty map, clear all three.
    r.hevc = got.contains("clip-hevc");
    r.spotlight = got.contains("spotlight");
    r.spotlight_hevc = got.contains("spotlight-hevc");
    r.error = error;
    return repos_.media.SetClipResult(job.ctx, id, r);
  };
  // Returns before any artifact is touched, so the clips of an earlier good run keep their
  // records.
  if (job.failed) return set("failed", job.FailureText(), nullptr, 0, {});
  ClipBody body;
  if (auto err = Decode(job.result.result, body, ReadClip)) {
    return set("failed", fmt::format("unreadable clip result: {}", *err), nullptr, 0, {});
  }
  // One file per role of the table, the last one with a size.
  std::map<std::string, const farmclient::ResultFile*> collected;
  for (const auto& f : job.result.files) {
    // Skipping empty files here means that a later file of 0 bytes does not displace an earlier
    // good one of the same role.
    if (f.bytes <= 0) continue;
    for (const auto& [role, kind] : roles) {
      if (f.role == role) collected[role] = &f;
    }
  }
  auto clip = collected.find("clip");
  // All three must hold: no skip reason, a clip file with a size, and at least one listed clip. A
  // spotlight alone is not enough.
  if (body.skipped.empty() && clip != collected.end() && !body.clips.empty()) {
    // Every file is checked before any row changes.
    std::map<std::string, std::string> paths;
    for (const auto& [role, f] : collected) {
      auto local = LocalPath(job, f->path);
      if (!local) {
        if (job.transient) return *job.transient;
        return set("failed", std::string(kOutsideText), nullptr, 0, {});
      }
      paths[role] = *local;
    }
    // Walks the whole table, not just the collected files, so roles missing from this result lose
    // their old record. With clip 500 and spotlight 700, hover and spotlight are recorded and the
    // two hevc kinds are cleared.
    for (const auto& [role, kind] : roles) {
      auto it = collected.find(role);
      int64_t bytes = it == collected.end() ? 0 : it->second->bytes;
      // paths is indexed just for collected roles. The operator would insert a missing key, and
      // set would then report an hevc or spotlight file that does not exist.
      std::string path = it == collected.end() ? "" : paths[role];
      if (auto st = repos_.artifacts.RecordFileArtifact(job.ctx, id, kind, bytes, path,
                                                        job.result.content_version,
                                                        job.result.op_version, "");
          !st) {
        return st;
      }
    }
    // The size is that of the "clip" file alone; other roles have theirs in their artifact
    // records.
    return set("ready", std::nullopt, &body, clip->second->bytes, paths);
  }
  for (const auto& [role, kind] : roles) {
    if (auto st = repos_.artifacts.RecordFileArtifact(
            job.ctx, id, kind, 0, "", job.result.content_version, job.result.op_version, "");
        !st) {
      return st;
    }
  }
  // The farm worked but made nothing to show, so the status is "none" with a reason rather than
  // "failed".
  std::string why = body.skipped.empty() ? "the clip result has no clip" : body.skipped;
  return set("none", why, nullptr, 0, {});
}

base::Status Applier::Fingerprints(Job& job) {
  const std::string& id = job.file.id;
  auto fail = [&](const std::string& text) {
    return repos_.jobs.SetJobState(job.ctx, "fingerprints", id, 1, "failed", 0, text);
  };
  if (job.failed) return fail(job.FailureText());
  FingerprintBody body;
  if (auto err = Decode(job.result.result, body, ReadFingerprints)) {
    return fail(fmt::format("unreadable fingerprint result: {}", *err));
  }
  std::map<std::string, const farmclient::ResultFile*> by_role;
  // The last file of a role wins whatever its size; a last file of 0 bytes makes the loop below
  // skip that side.
  for (const auto& f : job.result.files) by_role[f.role] = &f;
  struct Side {
    const char* role;
    const char* kind;
    // Refers to the window inside body, so body must outlive the sides array.
    const std::optional<Window>& window;
  };
  const Side sides[] = {{"fingerprint-head", "fingerprint_head", body.head},
                        {"fingerprint-tail", "fingerprint_tail", body.tail}};
  // The files to record, checked before any row changes.
  std::map<std::string, std::string> paths;
  for (const Side& s : sides) {
    auto it = by_role.find(s.role);
    // A side needs a file with a size and a window that counted something. Failing that is no
    // error: the side is left out of paths and its old record is cleared below.
    if (it == by_role.end() || !s.window || s.window->count <= 0 || it->second->bytes <= 0) {
      continue;
    }
    auto local = LocalPath(job, it->second->path);
    if (!local) {
      if (job.transient) return *job.transient;
      return fail(std::string(kOutsideText));
    }
    paths[s.role] = *local;
  }
  int64_t items = 0;
  for (const Side& s : sides) {
    auto path = paths.find(s.role);
    if (path == paths.end()) {
      if (auto st = repos_.artifacts.RecordFileArtifact(
              job.ctx, id, s.kind, 0, "", job.result.content_version, job.result.op_version, "");
          !st) {
        return st;
      }
      continue;
    }
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["from_s"] = s.window->from_s;
    meta["length_s"] = s.window->length_s;
    meta["count"] = s.window->count;
    meta["duration_s"] = body.duration_s;
    // by_role has this role for certain, since paths holds just the roles found there in the loop
    // above.
    if (auto st = repos_.artifacts.RecordFileArtifact(
            job.ctx, id, s.kind, by_role[s.role]->bytes, path->second, job.result.content_version,
            job.result.op_version, base::JsonCompact(meta));
        !st) {
      return st;
    }
    ++items;
  }
  // A skip reason is stored beside the status "ready", so the step counts as done, possibly with 0
  // items.
  std::optional<std::string> error;
  if (!body.skipped.empty()) error = body.skipped;
  return repos_.jobs.SetJobState(job.ctx, "fingerprints", id, 1, "ready", items, error);
}

base::Status Applier::SubtitleTracks(Job& job) {
  if (!opts_.subtitles) return base::Ok();
  Subtitles& subs = *opts_.subtitles;
  const std::string& id = job.file.id;
  if (job.failed) return subs.FailRequested(job.ctx, id, job.FailureText());
  for (const auto& f : job.result.files) {
    if (f.role != "subtitle") continue;
    // The file name is the one source of the stream index. Other names are passed over without
    // failing a track, as there is no index to report.
    auto index = TrackIndex(BaseName(f.path));
    if (!index) continue;
    // A refused or unsaved track is reported under its own index and the loop goes on. An unknown
    // output store instead ends the whole event, so the tracks before it are offered to Adopt
    // again on the replay.
    base::Status adopted = base::Ok();
    auto local = LocalPath(job, f.path);
    if (!local) {
      if (job.transient) return *job.transient;
      adopted = base::Error(std::string(kOutsideText));
    } else if (!InsideStepDir(job, *local)) {
      base::log::Warn("workflow result: subtitle outside its step's folder",
                      {{"path", f.path}, {"file", id}});
      adopted = base::Error(std::string(kOutsideText));
    } else {
      adopted = subs.Adopt(job.ctx, id, *index, *local);
    }
    if (!adopted) {
      if (auto st = subs.FailTrack(job.ctx, id, *index,
                                   "save the subtitle: " + adopted.error().Message());
          !st) {
        return st;
      }
    }
  }
  json raw = job.result.result;
  std::string skipped;
  if (raw.is_object()) {
    try {
      // The reason is optional extra text, so a value of the wrong JSON type is dropped and the
      // general sentence is used.
      base::ReadMember(raw, "skipped", skipped);
    } catch (const json::exception&) {
      skipped.clear();
    }
  }
  // Called after the loop even when tracks were adopted, so the adopted ones have been handed over
  // before the rest are told why nothing came.
  return subs.FailRequested(job.ctx, id,
                            skipped.empty() ? "salverin found no text in this subtitle track"
                                            : "salverin skipped the file: " + skipped);
}

}  // namespace kavrin::farmresults
