/*
 * Answers what is known about a file's subtitles by combining three sources: the streams in its
 * probe, the files in its cache folder and the rows in the store. A non-empty cache file outranks
 * the row, so the row matters only while no file is there. The background scan in CandidatesIn
 * turns the same facts into job targets, which ParseTarget splits again into file id and index.
 * The scan also leaves its cursor and the set of unreadable picture tracks behind under mu_, for
 * the next scan and for Waiting.
 */
#include "kavrin/services/subtitles/subtitles.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/language.h"
#include "kavrin/services/subtitles/vtt.h"

namespace kavrin::subtitles {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPageSize = 200;
// Tested only before a page is read, so a scan can pass it by less than one page: after 3999 files
// one more page of up to 200 is still taken.
constexpr int64_t kMaxFilesPerScan = 4000;

std::string Key(std::string_view file_id, int64_t index) {
  return fmt::format("{}:{}", file_id, index);
}

// The bound is strict: a row exactly as old as age is no longer younger. A row stamped ahead of
// the clock counts as younger.
bool Younger(const store::Subtitle& row, base::Duration age) {
  return base::Clock::now() - row.updated_at < age;
}

// A codec that neither this nor IsPicture accepts is still listed with the status "image", but
// CandidatesIn never queues it.
bool IsText(const media::Stream& s) { return media::TextSubtitle(s.codec); }
bool IsPicture(const media::Stream& s) { return media::ImageSubtitle(s.codec); }

}  // namespace

// Optional fields are left out when empty or false, so a reader must take a missing key as that
// default. The index, name, codec, text, original and status keys are written for every track.
void to_json(nlohmann::json& j, const Track& t) {
  j = nlohmann::json{{"index", t.index}, {"name", t.name}};
  if (!t.language.empty()) j["language"] = t.language;
  j["codec"] = t.codec;
  j["text"] = t.text;
  j["original"] = t.original;
  j["status"] = t.status;
  if (!t.error.empty()) j["error"] = t.error;
  if (!t.source.empty()) j["source"] = t.source;
  if (!t.id.empty()) j["id"] = t.id;
  if (!t.release.empty()) j["release"] = t.release;
  if (t.sdh) j["sdh"] = true;
}

void to_json(nlohmann::json& j, const Summary& s) {
  j = nlohmann::json{{"tracks", s.tracks}};
  if (s.forced) j["forced"] = true;
  if (s.sdh) j["sdh"] = true;
  if (!s.status.empty()) j["status"] = s.status;
  if (!s.label.empty()) j["label"] = s.label;
}

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{{"enabled", s.enabled}, {"languages", s.languages}, {"running", s.running},
                     {"ready", s.ready},     {"failed", s.failed},       {"total", s.total}};
  if (!s.note.empty()) j["note"] = s.note;
}

base::Result<std::unique_ptr<Service>> Service::New(std::string dir, Repos repos,
                                                    WorkerCheck workers,
                                                    settings::Service* settings) {
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) {
    return base::Wrap(st.error(), "create subtitle cache dir");
  }
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<Service>(
      new Service(std::move(dir), std::move(repos), std::move(workers), settings));
}

// An id "ab12" gives <dir>/ab/ab12. The id is not checked here; callers that need a certain form,
// such as ForgetFile, test it first.
std::string Service::Folder(std::string_view file_id) const {
  return base::path::Join({dir_, file_id.substr(0, 2), file_id});
}

std::string Service::Path(std::string_view file_id, int64_t index) const {
  return fmt::format("{}/s{}.srt", Folder(file_id), index);
}

std::string Service::OriginalPath(std::string_view file_id, int64_t index) const {
  return fmt::format("{}/s{}.mks", Folder(file_id), index);
}

// A failed stat and a directory both count as absent, and so does an empty file, which makes its
// track look not yet extracted.
bool Exists(const std::string& path) {
  auto info = base::fs::Stat(path);
  return info && !info->is_dir && info->size > 0;
}

// The outer test is for a store error, the inner one for a missing row; both count as not failed.
bool Service::RecentlyFailed(const base::Context& ctx, std::string_view file_id, int64_t index) {
  auto row = repos_.derived.GetSubtitle(ctx, file_id, index);
  return row && *row && (*row)->status == "failed" && Younger(**row, 1h);
}

// The 6 hour bound lets a track be queued again when its row was left at "extracting". A "ready"
// row is not settled: CandidatesIn asks only when the cache file is absent, so such a track has to
// be extracted again.
bool Service::Settled(const base::Context& ctx, std::string_view file_id, int64_t index) {
  auto row = repos_.derived.GetSubtitle(ctx, file_id, index);
  if (!row || !*row) return false;
  if ((*row)->status == "failed") return Younger(**row, 1h);
  if ((*row)->status == "extracting") return Younger(**row, 6h);
  return false;
}

// The file is looked at first, so a track with an old "failed" row and a cache file is "ready". A
// store read failure comes out as "extracting".
std::string Service::State(const base::Context& ctx, std::string_view file_id, int64_t index) {
  if (Exists(Path(file_id, index))) return "ready";
  if (RecentlyFailed(ctx, file_id, index)) return "failed";
  return "extracting";
}

base::Result<std::string> Service::VTT(std::string_view file_id, int64_t index) {
  auto srt = base::fs::ReadFile(Path(file_id, index));
  if (!srt) return srt.error();
  return SRTToVTT(*srt);
}

// Reads file.probe without a test; the caller must have made sure it is set, as Tracks does.
std::vector<Track> Service::EmbeddedTracks(const base::Context& ctx, const store::MediaFile& file) {
  std::vector<Track> out;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind != "subtitle") continue;
    // The status "image" remains for a picture track that is neither cached nor readable by a
    // worker; the branch further down replaces it for the others.
    Track t{.index = s.index,
            .name = hls::SubtitleName(s),
            .language = media::LanguageTag(s.language),
            .codec = s.codec,
            .text = IsText(s),
            .status = "image"};
    const std::string cache = Path(file.id, s.index);
    const bool cached = Exists(cache);
    bool readable = false;
    if (IsPicture(s)) {
      readable = CanOCRFor(ctx, file, s);
      t.original = Exists(OriginalPath(file.id, s.index));
      // A cached picture track needs no worker any more, so it carries no reason even when none
      // could read it.
      if (!readable && !cached) t.error = NoOCRReason(ctx, file, s);
    }
    if (t.text || (IsPicture(s) && (readable || cached))) {
      // A failed row counts here whatever its age, unlike in State. For a failure 90 minutes old
      // without a cache file, this list says "failed" with its error while State says
      // "extracting".
      if (cached) {
        t.status = "ready";
      } else if (auto row = repos_.derived.GetSubtitle(ctx, file.id, s.index);
                 row && *row && (*row)->status == "failed") {
        t.status = "failed";
        t.error = (*row)->error.value_or("");
      } else {
        t.status = "missing";
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Embedded tracks come first, then the external ones. When the external rows cannot be read, the
// embedded tracks are still returned and the error is dropped.
std::vector<Track> Service::Tracks(const base::Context& ctx, const store::MediaFile& file) {
  std::vector<Track> out;
  if (file.probe) out = EmbeddedTracks(ctx, file);
  auto rows = External(ctx, file.id);
  if (!rows) return out;
  for (const auto& r : *rows) {
    // A sidecar is ready only once it was read and holds cues; else it says what is wrong.
    std::string error;
    std::string status = r.provider == "local" ? LocalState(ctx, file, r, &error) : "ready";
    // An external track is no stream of the media file, so its index is -1 and the id, "x" and the
    // row id, is what identifies it.
    out.push_back(Track{.index = -1,
                        .name = ExternalName(r.provider, r),
                        .language = media::LanguageTag(r.language),
                        .codec = "subrip",
                        .text = true,
                        .status = status,
                        .error = error,
                        .source = r.provider,
                        .id = "x" + r.id,
                        .release = r.name,
                        .sdh = r.hearing_impaired});
  }
  return out;
}

std::optional<Summary> Service::Summary(const store::MediaFile& file) {
  if (!file.probe) return std::nullopt;
  const settings::Subtitles section = settings_->Current().subtitles;
  // The type needs its namespace because the member function Summary hides the name inside the
  // class.
  subtitles::Summary sum;
  int64_t wanted = 0, absent = 0;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind != "subtitle") continue;
    ++sum.tracks;
    sum.forced = sum.forced || s.forced;
    sum.sdh = sum.sdh || s.sdh;
    // Only text tracks decide the status; the counts and flags above cover every subtitle stream.
    // This asks section.Wants directly, without the allowance for untagged tracks that Wanted
    // makes.
    if (!IsText(s) || !section.Wants(media::LanguageTag(s.language), s.language)) continue;
    ++wanted;
    if (!Exists(Path(file.id, s.index))) ++absent;
  }
  if (sum.tracks == 0) return std::nullopt;
  // With three wanted tracks and two cached, absent is 1: the status is "preparing" if
  // pre-extraction is on and stays empty if it is off. With no wanted track it stays empty too.
  if (wanted > 0) {
    if (absent == 0) {
      sum.status = "ready";
    } else if (section.pre_extract) {
      sum.status = "preparing";
    }
  }
  const std::string base = sum.forced ? "Forced subtitles" : "Subtitles";
  if (sum.status == "ready") {
    sum.label = base + " ready";
  } else if (sum.status == "preparing") {
    sum.label = base + " preparing";
  } else if (sum.forced) {
    sum.label = "Forced subtitles";
  }
  // Two unforced tracks in unwanted languages end here: tracks is 2, but there is no status and no
  // label.
  if (sum.label.empty()) return std::nullopt;
  return sum;
}

// The settings are read before mu_ is taken, so the lock covers only the copy of status_. The
// enabled flag and the languages come from the current settings and overwrite whatever status_
// holds.
subtitles::Status Service::Status() {
  const settings::Subtitles section = settings_->Current().subtitles;
  std::lock_guard lock(mu_);
  subtitles::Status s = status_;
  s.enabled = section.pre_extract;
  s.languages = section.languages;
  return s;
}

void Service::ServeSaved(base::http::ResponseWriter& w, base::http::Request& r,
                         std::string_view name, const store::MediaFile& file) {
  // The path is rebuilt from the parsed number and one of two extensions, so the requested name
  // itself never reaches the file system. A name "s007.srt" therefore serves s7.srt, and digits
  // too large for int64_t fail in from_chars and get the 404.
  static const RE2 kSaved(R"(^s(\d+)\.(srt|mks)$)");
  std::string digits, ext;
  int64_t index = 0;
  if (!RE2::FullMatch(name, kSaved, &digits, &ext) ||
      std::from_chars(digits.data(), digits.data() + digits.size(), index).ec != std::errc()) {
    base::http::WriteError(w, "unknown subtitle file", 404);
    return;
  }
  const bool srt = ext == "srt";
  const std::string path = srt ? Path(file.id, index) : OriginalPath(file.id, index);
  if (!Exists(path)) {
    base::http::WriteError(w, "this subtitle has not been saved yet", 404);
    return;
  }
  // For "Film.mkv" and an English track tagged "eng" the download is named "Film.eng.srt". The tag
  // is used as the stream gives it, and left out when the stream has none.
  std::string base_name = base::path::Base(file.path);
  base_name.resize(base_name.size() - base::path::Ext(base_name).size());
  if (file.probe) {
    for (const media::Stream& s : file.probe->streams) {
      if (s.kind == "subtitle" && s.index == index && !s.language.empty()) {
        base_name += "." + s.language;
        break;
      }
    }
  }
  base_name += "." + ext;
  w.Headers().Set("Content-Type", srt ? "application/x-subrip; charset=utf-8" : "video/x-matroska");
  // The name comes from the library's files: quoted with escapes, so that no character of it
  // can end the header or the parameter.
  w.Headers().Set("Content-Disposition", "attachment; filename=" + base::Quote(base_name));
  base::http::ServeFile(w, r, path);
}

// Entries already in out count towards limit. A limit below 1 or disabled pre-extraction returns
// at once and leaves the cursor and the unreadable set alone.
base::Status Service::CandidatesIn(const base::Context& ctx, std::string_view scope,
                                   const std::set<std::string>& skip_libraries, int64_t limit,
                                   std::vector<store::JobCandidate>* out) {
  const settings::Subtitles section = settings_->Current().subtitles;
  if (!section.pre_extract || limit < 1) return base::Ok();
  std::string cursor(kZeroUUID);
  {
    // The lock is held only to copy the cursor, so the page reads, file checks and worker
    // questions below do not block other users of mu_.
    std::lock_guard lock(mu_);
    if (auto it = cursor_.find(scope); it != cursor_.end()) cursor = it->second;
  }
  std::set<std::string> taken, readable, unreadable;
  int64_t read = 0;
  bool wrapped = false;
  // The limit is tested between pages only. The cursor moves past a whole page at once, so
  // stopping inside one would pass over its remaining files until the scan came round again. As a
  // result out can grow beyond limit by what the last page yields.
  while (static_cast<int64_t>(out->size()) < limit && read < kMaxFilesPerScan && !ctx.Done()) {
    auto page = repos_.files.ProbedFilesAfter(ctx, cursor, kPageSize);
    // Returning here skips the update at the end, so the next scan of this scope starts from the
    // same cursor.
    if (!page) return page.error();
    // An empty page is the end of the files. If the scan began further along, it restarts once
    // from the zero id; if it began there or has already restarted, everything has been seen and
    // it stops.
    if (page->empty()) {
      if (cursor == kZeroUUID || wrapped) break;
      cursor = kZeroUUID;
      wrapped = true;
      continue;
    }
    cursor = page->back().id;
    read += static_cast<int64_t>(page->size());
    for (const store::MediaFile& f : *page) {
      if (skip_libraries.contains(f.library_id) || !f.probe) continue;
      for (const media::Stream& s : f.probe->streams) {
        if (s.kind != "subtitle" || !Wanted(section, s)) continue;
        const std::string key = Key(f.id, s.index);
        const bool cached = Exists(Path(f.id, s.index));
        if (IsPicture(s)) {
          // Asked for cached tracks as well, but a cached one counts as readable either way, since
          // it waits for nobody.
          const bool can = CanOCRFor(ctx, f, s);
          (can || cached ? readable : unreadable).insert(key);
          if (!can) continue;
        } else if (!IsText(s)) {
          continue;
        }
        // The file check comes first, which spares a store read for each cached track.
        if (cached || Settled(ctx, f.id, s.index)) continue;
        // After wrapping round, the scan can reach files it already read before the wrap; the set
        // keeps such a track from being queued twice.
        if (!taken.insert(key).second) continue;
        out->push_back(store::JobCandidate{
            .target = key,
            .library_id = f.library_id,
            .title = base::path::Base(f.path) + " · " + SubtitleLabel(s.language, s.index)});
      }
    }
  }
  // The sets are merged into unread_ rather than replacing it, because one scan may cover only
  // part of the files. Erasing comes last, so a track met twice with different answers ends as
  // readable.
  std::lock_guard lock(mu_);
  cursor_[std::string(scope)] = cursor;
  for (const std::string& k : unreadable) unread_.insert(k);
  for (const std::string& k : readable) unread_.erase(k);
  return base::Ok();
}

std::string Service::Waiting() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = unread_.size();
  }
  // CanOCR is called after mu_ is released. Once it answers yes the note disappears, even if
  // unread_ still holds tracks.
  if (n == 0 || CanOCR()) return "";
  if (n == 1) {
    return "1 picture-based subtitle track waits for a worker that can read it (install "
           "tesseract on a worker)";
  }
  return fmt::format(
      "{} picture-based subtitle tracks wait for a worker that can read them (install tesseract "
      "on a worker)",
      n);
}

std::map<std::string, int64_t> Service::ArtifactSizes(std::string_view file_id) {
  std::map<std::string, int64_t> sizes;
  if (file_id.size() < 2) return sizes;
  std::error_code ec;
  std::filesystem::directory_iterator it(Folder(file_id), ec);
  // A folder that does not exist or cannot be opened gives an empty map, which RecordArtifact
  // turns into 0 bytes.
  if (ec) return sizes;
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    // Both s3.srt and s3.mks count as "subtitle", so 40000 and 9000000 bytes add up to 9040000.
    // Temporary files begin with "." and are passed over.
    const char* kind = name.starts_with('x')   ? "external_subtitle"
                       : name.starts_with('s') ? "subtitle"
                                               : nullptr;
    if (kind == nullptr) continue;
    auto size = entry.file_size(ec);
    if (ec) continue;
    sizes[kind] += static_cast<int64_t>(size);
  }
  return sizes;
}

// Measures the folder anew instead of adding to the old figure, so repeated calls do not inflate
// it and a kind with no files left is recorded as 0.
void Service::RecordArtifact(const base::Context& ctx, std::string_view file_id,
                             std::string_view kind) {
  auto sizes = ArtifactSizes(file_id);
  auto it = sizes.find(std::string(kind));
  store::ArtifactRecord rec{.bytes = it == sizes.end() ? 0 : it->second};
  if (auto st = store::RecordFileArtifact(ctx, repos_.derived.Db(), file_id, kind, rec); !st) {
    base::log::Warn("record artifact size",
                    {{"file", file_id}, {"kind", kind}, {"err", st.error().Message()}});
  }
}

void Service::ForgetFile(std::string_view file_id) {
  // The id names a folder that is removed whole: only a plain name is taken.
  if (file_id.size() < 2 || file_id.find('/') != std::string_view::npos ||
      file_id.starts_with('.')) {
    return;
  }
  // The error code keeps remove_all from throwing. The records are deleted whatever it says, under
  // a background context that no request can cancel.
  std::error_code ec;
  std::filesystem::remove_all(Folder(file_id), ec);
  if (auto st =
          store::DeleteFileArtifacts(base::Context::Background(), repos_.derived.Db(), file_id);
      !st) {
    base::log::Warn("forget artifact sizes", {{"file", file_id}, {"err", st.error().Message()}});
  }
}

// "ab12:3" gives "ab12" and 3. The split is at the first colon, so "ab12:1:2" is refused, as are
// ":3" and "ab12:".
base::Result<std::pair<std::string, int64_t>> ParseTarget(std::string_view target) {
  auto bad = [&] { return base::Errorf("bad subtitle target {}", base::Quote(target)); };
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view num = target.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so one is removed to let "ab12:+3" mean 3.
  if (num.starts_with('+')) num.remove_prefix(1);
  int64_t index = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), index);
  // from_chars stops at the first character that is no digit and still reports success; comparing
  // p with the end is what refuses "ab12:3x".
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return bad();
  return std::pair{std::string(target.substr(0, colon)), index};
}

std::string SubtitleLabel(std::string_view language, int64_t index) {
  if (language.empty()) return fmt::format("track {}", index);
  return fmt::format("{} track {}", language, index);
}

// Case and surrounding spaces do not matter: " UND " is untagged too.
bool Untagged(const media::Stream& s) {
  std::string lang = base::text::ToLowerASCII(base::text::TrimSpace(s.language));
  return lang.empty() || lang == "und";
}

// With "en" as the only wanted language, a track tagged "und" is wanted as well, since it might be
// English. With an empty list only section.Wants decides.
bool Wanted(const settings::Subtitles& section, const media::Stream& s) {
  if (section.Wants(media::LanguageTag(s.language), s.language)) return true;
  return Untagged(s) && !section.languages.empty();
}

std::string NoOCRFor(std::string_view language) {
  std::string name = media::LanguageName(language);
  // A language the table does not know goes by its tag; a track without one gets a sentence of
  // its own.
  if (name.empty()) name = base::text::TrimSpace(language);
  // Compared without regard to case, so "und" is caught whether it came from the language table or
  // from the track's own tag.
  if (name.empty() || base::text::ToLowerASCII(name) == "und") {
    return "no worker can read these subtitles, install tesseract's data for their language on a "
           "worker";
  }
  return fmt::format(
      "no worker can read {} subtitles, install tesseract's {} language data on a worker", name,
      name);
}

}  // namespace kavrin::subtitles
