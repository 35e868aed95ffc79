// Sprite sheets and the trick-play files built from them: the trick-play and chapter-card
// sheets served as they are, the BIF built within the request that finds it older than its
// sheet, and the I-frame track built in the background when a master playlist asks for its line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/bif/bif.h"
#include "kavrin/data/iframes/iframes.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/preview/preview.h"

namespace kavrin::preview {
namespace {

namespace http = base::http;
namespace sheet = salverin::media::sheet;

// One day in seconds (24 * 3600). The sheets, the BIF and the I-frame files share it, so a cache
// may reuse its copy for that long without asking again.
constexpr std::string_view kSheetLifetime = "public, max-age=86400";
constexpr double kDefaultInterval = 10;
// The URI the stored stream line holds in place of the playlist's address.
constexpr std::string_view kPlaceholder = "%s";

// The first two characters of the id name the subdirectory, so "ab12" lies in "ab". An id shorter
// than that is returned whole, since substr from 0 does not throw.
std::string ShardOf(std::string_view file_id) { return std::string(file_id.substr(0, 2)); }

void PageNotFound(http::ResponseWriter& w) { http::WriteError(w, "404 page not found", 404); }

// The error wraps ErrNotExist so that WriteSheetError answers it with 404 and not with a retry.
base::Error NoSheet(std::string_view kind, std::string_view file_id) {
  return base::Error(fmt::format("no {} sheet for {}", kind, base::Quote(file_id)),
                     base::fs::ErrNotExist);
}

// Writes the bytes to a new temporary file beside path (".iframes-" and a unique suffix) and
// renames it onto path, so that readers see the old file or the new one, never a part.
base::Status WriteAtomic(const std::string& path, std::string_view data) {
  // The temporary file has to lie in the target's own directory, because rename replaces a file in
  // one step only within a file system.
  std::string tmp = base::path::Join({base::path::Dir(path), ".iframes-XXXXXX"});
  // mkstemp writes the unique suffix into tmp itself, so tmp holds the real name from here on. It
  // creates the file readable by its owner alone, which is why the mode is widened before the
  // rename.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("create a temporary file for {}: {}", path, std::strerror(errno));
  auto fail = [&](std::string_view action) {
    // The message is formed before the unlink, which may overwrite errno.
    base::Error err = base::Errorf("{} {}: {}", action, tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  };
  // write may take fewer bytes than it was given, so the loop goes on from the first byte not yet
  // written. Empty data skips the loop and leaves an empty file.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error err = fail("write");
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // Some file systems report a failed write only at close, so the result is checked before the
  // file may replace the old one.
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = base::Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return base::Ok();
}

// Whether the file at path exists and was modified no earlier than the sheet.
bool NotOlder(const std::string& path, const std::string& sheet_path) {
  // A missing file on either side counts as not fresh, while equal times count as fresh: built at
  // 12:00:05 for a sheet of 12:00:05 passes, built at 12:00:04 does not.
  auto built = base::fs::Stat(path);
  auto sheet = base::fs::Stat(sheet_path);
  return built && sheet && !(built->mod_time < sheet->mod_time);
}

base::Result<iframes::Image> DecodeSheet(const std::string& path) {
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto img = iframes::DecodeJPEG(*bytes);
  if (!img) return std::unexpected(base::Wrap(img.error(), "decode sheet " + path));
  return img;
}

// The interval goes through TrickplayInterval, so a stored 0 reaches the encoders as 10 seconds.
iframes::Sheet SheetOf(const sheet::Sprite& s) {
  return iframes::Sheet{.width = s.width,
                        .height = s.height,
                        .columns = s.columns,
                        .count = s.count,
                        .interval_s = TrickplayInterval(s)};
}

// A column of the analysis row decoded into out; a bad document leaves out as it is.
template <typename T>
void DecodeColumn(const std::optional<std::string>& column, std::optional<T>& out) {
  if (!column || column->empty()) return;
  // With the last argument false, parse returns a discarded value for malformed text instead of
  // throwing.
  auto j = nlohmann::json::parse(*column, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Valid JSON can still lack a field or hold a wrong type, and get throws then. The assignment
  // comes after get has succeeded, so out keeps its old value.
  try {
    out = j.get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

// The chapters of the row; decoding stops at the first entry that is not a chapter.
std::vector<sheet::Chapter> DecodeChapters(const std::optional<std::string>& column) {
  std::vector<sheet::Chapter> out;
  if (!column || column->empty()) return out;
  auto j = nlohmann::json::parse(*column, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  // Chapters read before the bad entry are kept: of a good entry, the number 5 and another good
  // entry, the first alone is returned.
  for (const auto& c : j) {
    if (!c.is_object()) break;
    try {
      out.push_back(c.get<sheet::Chapter>());
    } catch (const nlohmann::json::exception&) {
      break;
    }
  }
  return out;
}

}  // namespace

// The JSON library finds this function by argument lookup. A missing sprite leaves its key out
// instead of writing null, while chapters is written even when it is empty.
void to_json(nlohmann::json& j, const StoredAnalysis& a) {
  j = nlohmann::json::object();
  j["chapters"] = a.chapters;
  if (a.trickplay) j["trickplay"] = *a.trickplay;
  if (a.cards) j["cards"] = *a.cards;
}

// Zero, negative and NaN intervals fail the comparison and give the default of 10 seconds.
double TrickplayInterval(const sheet::Sprite& s) {
  return s.interval_s > 0 ? s.interval_s : kDefaultInterval;
}

// The BIF and the three I-frame files of one id differ only in ext and share a directory. The id
// is not checked here; the handlers below come to this path after SheetPath has accepted it.
std::string Service::IFramesPath(std::string_view file_id, std::string_view ext) const {
  return base::path::Join(
      {dir_, kIFrames, ShardOf(file_id), std::string(file_id) + std::string(ext)});
}

// A recorded remote path goes first, by way of the cache, and the local file second. Once the
// cache has been asked, its answer is final, errors included, and a local sheet of the same id is
// not tried.
base::Result<std::string> Service::SheetPath(const base::Context& ctx, std::string_view file_id,
                                             std::string_view kind) {
  // Both values become parts of a path, so the kind must be one of the two known directories and
  // the id well formed before either is used.
  if ((kind != kTrickplay && kind != kChapters) || !IsFileID(file_id)) {
    return std::unexpected(NoSheet(kind, file_id));
  }
  if (repos_) {
    auto rec = repos_->artifacts.FileArtifact(ctx, file_id, kind);
    // A failed lookup, a record without a remote path or a record that yields no key falls through
    // to the local file.
    if (rec && !rec->remote_path.empty()) {
      if (auto key = SheetKey(file_id, kind, *rec)) return cache_->Get(ctx, *key, rec->remote_path);
    }
  }
  const std::string local =
      base::path::Join({dir_, kind, ShardOf(file_id), std::string(file_id) + ".jpg"});
  if (auto info = base::fs::Stat(local); !info) return std::unexpected(info.error());
  return local;
}

bool Service::HasImage(std::string_view kind, std::string_view file_id) const {
  if ((kind != kTrickplay && kind != kChapters) || !IsFileID(file_id)) return false;
  return base::fs::Stat(
             base::path::Join({dir_, kind, ShardOf(file_id), std::string(file_id) + ".jpg"}))
      .has_value();
}

// A recorded size is enough, and the file behind it is not looked at. Without one, the local file
// decides.
bool Service::HasSheet(const base::Context& ctx, std::string_view kind, std::string_view file_id) {
  if (repos_) {
    auto rec = repos_->artifacts.FileArtifact(ctx, file_id, kind);
    if (rec && rec->bytes > 0) return true;
  }
  return HasImage(kind, file_id);
}

void Service::WriteSheetError(http::ResponseWriter& w, const base::Error& err) {
  // A sheet that is not there, also a share file that went missing or lies outside the share,
  // will not come by waiting.
  if (base::Is(err, base::fs::ErrNotExist) || base::Is(err, store::ErrNotFound) ||
      base::Is(err, ErrSourceRefused)) {
    return PageNotFound(w);
  }
  // What remains is taken as passing, such as a copy from the share that outlasted its deadline,
  // so the client is told to ask again in two seconds.
  w.Headers().Set("Retry-After", "2");
  http::WriteError(w, "the sheet is not available yet", 503);
}

std::optional<StoredAnalysis> Service::Analysis(const base::Context& ctx,
                                                std::string_view file_id) {
  if (!repos_ || !repos_->titles) return std::nullopt;
  auto row = repos_->titles->GetAnalysis(ctx, file_id);
  // A failed query, a missing row and an analysis not yet ready all look the same to the caller.
  if (!row || !*row || (*row)->status != "ready") return std::nullopt;
  StoredAnalysis a;
  a.chapters = DecodeChapters((*row)->chapters);
  DecodeColumn((*row)->trickplay, a.trickplay);
  DecodeColumn((*row)->cards, a.cards);
  // Geometry is offered only with a sheet to go with it, so that a client is not sent to an image
  // that does not exist. The chapters stay either way.
  if (a.trickplay && !HasSheet(ctx, kTrickplay, file_id)) a.trickplay.reset();
  if (a.cards && !HasSheet(ctx, kChapters, file_id)) a.cards.reset();
  return a;
}

void Service::ServeImage(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                         std::string_view kind) {
  auto path = SheetPath(r.Ctx(), file_id, kind);
  if (!path) return WriteSheetError(w, path.error());
  // Set after the error return above, so that a 404 or 503 for a sheet does not carry the day-long
  // lifetime.
  w.Headers().Set("Cache-Control", kSheetLifetime);
  w.Headers().Set("Content-Type", "image/jpeg");
  http::ServeFile(w, r, *path);
}

bool Service::BIFFresh(const std::string& file_id, const std::string& sheet) const {
  return NotOlder(IFramesPath(file_id, ".bif"), sheet);
}

bool Service::IFramesFresh(const std::string& file_id, const std::string& sheet) const {
  return NotOlder(IFramesPath(file_id, ".inf"), sheet);
}

base::Status Service::BuildBIF(const std::string& file_id, const std::string& sheet_path,
                               const sheet::Sprite& geometry) {
  auto img = DecodeSheet(sheet_path);
  if (!img) return img.error();
  auto file = bif::Encode(*img, SheetOf(geometry));
  if (!file) return file.error();
  const std::string path = IFramesPath(file_id, ".bif");
  // The shard directory may not exist before the first build for its ids, and mkstemp does not
  // create it.
  if (auto st = base::fs::MkdirAll(base::path::Dir(path), 0755); !st) return st;
  return WriteAtomic(path, *file);
}

void Service::ServeBIF(http::ResponseWriter& w, http::Request& r, std::string_view file_id) {
  auto sheet_path = SheetPath(r.Ctx(), file_id, kTrickplay);
  if (!sheet_path) return WriteSheetError(w, sheet_path.error());
  const std::string id(file_id);
  // The analysis is read only when a build is needed, so a fresh BIF is served even if the row has
  // changed or gone. Requests that arrive together may both build; each writes its own temporary
  // file and the last rename stands.
  if (!BIFFresh(id, *sheet_path)) {
    auto a = Analysis(r.Ctx(), file_id);
    if (!a || !a->trickplay) return PageNotFound(w);
    if (auto st = BuildBIF(id, *sheet_path, *a->trickplay); !st) {
      base::log::Warn("build trickplay bif", {{"file", id}, {"err", st.error()}});
      return http::WriteError(w, "trick play unavailable", 500);
    }
    // Recorded after the build, when the new file is in place.
    RecordArtifact(r.Ctx(), file_id, kBIF);
  }
  w.Headers().Set("Cache-Control", kSheetLifetime);
  w.Headers().Set("Content-Type", "application/octet-stream");
  http::ServeFile(w, r, IFramesPath(id, ".bif"));
}

// Gives the master playlist its line, or an empty string when there is none yet. The caller does
// not wait for a build: this call starts one, and a later playlist gets the line.
std::string Service::IFrameStream(const base::Context& ctx, std::string_view file_id,
                                  std::string_view uri) {
  auto sheet_path = SheetPath(ctx, file_id, kTrickplay);
  if (!sheet_path) return "";
  const std::string id(file_id);
  if (IFramesFresh(id, *sheet_path)) {
    if (auto line = base::fs::ReadFile(IFramesPath(id, ".inf"))) {
      // Only the address is filled in per call, so one stored line serves whatever URI the caller
      // uses: URI="%s" becomes URI="/some/iframes.m3u8".
      if (auto at = line->find(kPlaceholder); at != std::string::npos) {
        line->replace(at, kPlaceholder.size(), uri);
      }
      return *line;
    }
  }
  if (auto a = Analysis(ctx, file_id); a && a->trickplay) {
    BuildIFramesAsync(id, *sheet_path, *a->trickplay);
  }
  return "";
}

void Service::BuildIFramesAsync(const std::string& file_id, const std::string& sheet_path,
                                const sheet::Sprite& geometry) {
  if (stopping_) return;
  {
    std::lock_guard lock(build_mu_);
    // building_ holds the ids with a build under way. insert reports false for an id already
    // there, so repeated playlists do not queue the same work.
    if (!building_.insert(file_id).second) return;
  }
  // The strings and the geometry are captured by value because the caller's go out of scope before
  // the build ends. The service is captured by pointer and has to outlive the build.
  builds_.Go([this, file_id, sheet_path, geometry] {
    if (auto st = BuildIFrames(file_id, sheet_path, geometry); !st) {
      base::log::Warn("build trickplay i-frames", {{"file", file_id}, {"err", st.error()}});
    } else {
      // The request that started the build may be over by now, so its context cannot be used.
      RecordArtifact(base::Context::Background(), file_id, kIFrames);
    }
    // The id is released after success and failure alike, so a failed build can be tried again by
    // the next playlist. It comes after the recording, so no second build of the id overlaps it.
    std::lock_guard lock(build_mu_);
    building_.erase(file_id);
  });
}

base::Status Service::BuildIFrames(const std::string& file_id, const std::string& sheet_path,
                                   const sheet::Sprite& geometry) {
  auto img = DecodeSheet(sheet_path);
  if (!img) return img.error();
  auto track = iframes::Encode(*img, SheetOf(geometry));
  if (!track) return track.error();
  const std::string mp4 = IFramesPath(file_id, ".mp4");
  if (auto st = base::fs::MkdirAll(base::path::Dir(mp4), 0755); !st) return st;
  // The template comes last: a set whose template is missing or older than the sheet is never
  // announced or served.
  if (auto st = WriteAtomic(mp4, track->data); !st) return st;
  // The playlist names the track as ServeIFrames knows it, relative to its own address, and not by
  // its name on disk, which is the file id with ".mp4".
  if (auto st = WriteAtomic(IFramesPath(file_id, ".m3u8"), track->Playlist("iframes.mp4")); !st) {
    return st;
  }
  return WriteAtomic(IFramesPath(file_id, ".inf"), iframes::StreamInf(*track, kPlaceholder));
}

void Service::ServeIFrames(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                           std::string_view name) {
  auto sheet_path = SheetPath(r.Ctx(), file_id, kTrickplay);
  const std::string id(file_id);
  // Unlike ServeBIF, this builds nothing and answers 404 for a sheet that is merely late, since
  // players learn these addresses from a line that exists only for a fresh set.
  if (!sheet_path || !IFramesFresh(id, *sheet_path)) return PageNotFound(w);
  w.Headers().Set("Cache-Control", kSheetLifetime);
  if (name == "iframes.mp4") {
    w.Headers().Set("Content-Type", "video/mp4");
    return http::ServeFile(w, r, IFramesPath(id, ".mp4"));
  }
  if (name == "iframes.m3u8") {
    w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
    return http::ServeFile(w, r, IFramesPath(id, ".m3u8"));
  }
  PageNotFound(w);
}

// Returns once the background builds have ended; it does not itself keep new ones from starting.
void Service::WaitBuilds() { builds_.Wait(); }

}  // namespace kavrin::preview
