// Subtitles that are not inside the video: downloads kept in the cache folder and sidecar files
// beside the video, whose text a media worker reads on first use and the cache then keeps.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/store/local_subtitles.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "kavrin/services/subtitles/vtt.h"

namespace kavrin::subtitles {

namespace http = base::http;

namespace {

// The most bytes ReadLocal accepts for one sidecar, taken from the store's own limit so that the
// number is kept in one place.
constexpr int64_t kMaxSubtitle = store::kMaxSubtitleBytes;

// The last path element of a name, so that a name built from it stays in its folder.
std::string_view LastElement(std::string_view s) {
  // Both separators count, so "a/b\c" gives "c". A string without one comes back whole, and one
  // that ends in a separator gives an empty view.
  auto slash = s.find_last_of("/\\");
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

bool BareName(std::string_view name) {
  // The length 3 is passed because a plain literal would end at the NUL, and a name holding a NUL
  // byte has to be refused as well.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// Writes data beside path under a name of its own and moves it into place, so a reader sees a
// whole copy or none even while another request writes the same one.
base::Status SaveCopy(const std::string& path, std::string_view data) {
  std::string dir = base::path::Dir(path);
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st.error();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  std::string tmp = base::path::Join({dir, ".xXXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("create temporary file in {}: {}", dir, std::strerror(errno));
  std::optional<base::Error> err;
  // write may take fewer bytes than it is given, so the loop goes on from off until all are out,
  // and a call broken off by a signal is repeated. Empty data skips the loop and leaves an empty
  // file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("write {}: {}", tmp, std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file for its owner alone, so the mode is widened before the rename makes
  // the copy visible. From here on an earlier error is kept, since the first one names the cause.
  if (::fchmod(fd, 0644) != 0 && !err)
    err = base::Errorf("chmod {}: {}", tmp, std::strerror(errno));
  // The descriptor is closed after an error too. close can itself report a failed write, and that
  // must stop the rename.
  if (::close(fd) != 0 && !err) err = base::Errorf("close {}: {}", tmp, std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return *err;
  }
  return base::Ok();
}

// A local row whose language name is English, with the name "Director" and the forced flag,
// becomes "English · Director (Forced)". A downloaded row shows its provider instead of a name,
// and its forced flag does not appear in the label.
std::string ExternalName(std::string_view provider_name, const store::ExternalSubtitle& s) {
  std::string lang = media::LanguageName(s.language);
  if (lang.empty()) lang = base::text::ToUpper(s.language);
  if (s.provider == "local") {
    std::string out = lang.empty() ? "Unknown language" : lang;
    if (!s.name.empty()) out += " · " + s.name;
    if (s.forced) out += " (Forced)";
    if (s.hearing_impaired) out += " (SDH)";
    return out;
  }
  std::string out = lang + " · " + std::string(provider_name);
  if (s.hearing_impaired) out += " (SDH)";
  return out;
}

// Turns the text into UTF-8 without a byte order mark and refuses it when "-->" occurs nowhere.
// The arrow is only a first sieve; whether real cues follow is settled by SRTToVTT.
base::Result<std::string> NormalizeSRT(std::string data) {
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  bool valid = true;
  for (size_t i = 0; i < data.size();) {
    base::text::Rune r = base::text::DecodeRune(std::string_view(data).substr(i));
    // A bad byte decodes to the replacement character with width 1, while a genuine U+FFFD takes
    // three bytes in UTF-8, so the width tells the two apart.
    if (r.value == base::text::kReplacementChar && r.width == 1) {
      valid = false;
      break;
    }
    i += r.width;
  }
  if (!valid) {
    std::string out;
    out.reserve(data.size() + data.size() / 8);
    // One bad byte makes the whole text count as Latin-1, where a byte's value is its code point:
    // 0xE9 becomes U+00E9, stored as the two bytes C3 A9.
    for (unsigned char c : data) base::text::AppendRune(out, c);
    data = std::move(out);
  }
  if (data.find("-->") == std::string::npos) return ErrNotSubtitle.ToError();
  return data;
}

namespace {

// What keeps a sidecar's text from being shown, or nothing.
std::optional<std::string> SidecarFault(const store::ExternalSubtitle& row, std::string_view text) {
  if (row.format == "vtt") {
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!text.starts_with("WEBVTT")) return "not a WebVTT file: it does not begin with WEBVTT";
    if (text.find('\0') != std::string_view::npos) return "not a WebVTT file: it holds NUL bytes";
    return std::nullopt;
  }
  int cues = 0;
  // The conversion is run only for its cue count. Its output is dropped because the cache keeps
  // the SRT, which ExternalVTT converts on each request.
  if (!text.empty()) (void)SRTToVTT(text, &cues);
  if (cues == 0) {
    return "not a subtitle file: no cue has a time line such as "
           "00:00:01,000 --> 00:00:02,000";
  }
  return std::nullopt;
}

}  // namespace

// The modification time is part of the key, so an edited sidecar gets a fresh try: a fault noted
// under "7@100" does not match "7@200".
std::string Service::LocalKey(const store::ExternalSubtitle& row) const {
  return fmt::format("{}@{}", row.id, row.source_mtime);
}

std::string Service::ExternalPath(std::string_view file_id, std::string_view sub_id) const {
  return base::path::Join({Folder(file_id), "x" + std::string(LastElement(sub_id)) + ".srt"});
}

// Id 7, modification time 100 and format "srt" give "x7-100.srt". After an edit the name differs,
// so the old copy is not found and the sidecar is read again.
std::string Service::LocalPath(const store::ExternalSubtitle& row) const {
  return base::path::Join(
      {Folder(row.file_id),
       fmt::format("x{}-{}.{}", LastElement(row.id), row.source_mtime, LastElement(row.format))});
}

base::Result<std::vector<store::ExternalSubtitle>> Service::External(const base::Context& ctx,
                                                                     std::string_view file_id) {
  store::MediaRecords records(&repos_.files.Db());
  auto rows = records.ExternalSubtitles(ctx, file_id);
  if (!rows) return rows.error();
  std::vector<store::ExternalSubtitle> out;
  for (auto& r : *rows) {
    // A downloaded row whose cache file is gone is left out, since ExternalVTT could not serve it.
    // A local row stays, because its text can still be read through a worker.
    if (r.provider == "local" || Exists(ExternalPath(file_id, r.id))) out.push_back(std::move(r));
  }
  return out;
}

std::vector<hls::SubtitleTrack> Service::ExternalTracks(const base::Context& ctx,
                                                        std::string_view file_id) {
  auto rows = External(ctx, file_id);
  if (!rows) {
    // A failed listing costs only these tracks: the caller gets an empty list and no error.
    base::log::Warn("listing downloaded subtitles", {{"file", file_id}, {"err", rows.error()}});
    return {};
  }
  std::vector<hls::SubtitleTrack> out;
  // A sidecar is offered only once it was read and holds cues, as the track list says: one not
  // read yet is read now, so that a file without cues is never offered and then refused.
  std::optional<store::MediaFile> file;
  // The file is looked up at most once, and only when some sidecar still has to be read. If the
  // lookup fails, file stays empty and those sidecars are skipped.
  bool looked_up = false;
  for (const auto& r : *rows) {
    if (r.provider == "local" && !Exists(LocalPath(r))) {
      {
        // The lock ends with this block because LocalState below takes mu_ itself and may wait on
        // a worker.
        std::lock_guard l(mu_);
        if (bad_local_.contains(LocalKey(r))) continue;
      }
      if (!looked_up) {
        looked_up = true;
        if (auto f = repos_.files.GetFile(ctx, file_id)) file = std::move(*f);
      }
      std::string error;
      // Both "failed" and "missing" leave the track out, but only "failed" is remembered, so the
      // next listing tries a "missing" one again.
      if (!file || LocalState(ctx, *file, r, &error) != "ready") continue;
    }
    // The leading "x" is what ExternalVTT looks for and strips to get the row's id back.
    out.push_back(hls::SubtitleTrack{.id = "x" + r.id,
                                     .name = ExternalName(ProviderName(r.provider), r),
                                     .language = media::LanguageTag(r.language),
                                     .forced = r.forced,
                                     .sdh = r.hearing_impaired,
                                     .stream_index = -1,
                                     .codec = "subrip"});
  }
  return out;
}

base::Result<std::string> Service::ExternalVTT(const base::Context& ctx, std::string_view track_id,
                                               const store::MediaFile& file) {
  if (!track_id.starts_with("x")) return base::fs::ErrNotExist.ToError();
  std::string_view sub_id = track_id.substr(1);
  store::MediaRecords records(&repos_.files.Db());
  auto row = records.GetExternalSubtitle(ctx, file.id, sub_id);
  if (!row) return row.error();
  if (!*row) return base::fs::ErrNotExist.ToError();
  std::string path = ExternalPath(file.id, (*row)->id);
  if ((*row)->provider == "local") {
    path = LocalPath(**row);
    if (!Exists(path)) {
      if (auto st = FetchLocal(ctx, path, file, **row); !st) return st.error();
    }
  }
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  // What goes out as WebVTT is WebVTT: a file that holds no cue is refused, never passed on.
  if ((*row)->format == "vtt") {
    std::string_view vtt = *text;
    // The byte order mark is skipped for this check only; the text goes out as it is stored.
    if (vtt.size() > 2 && vtt.starts_with("\xEF\xBB\xBF")) vtt.remove_prefix(3);
    if (!vtt.starts_with("WEBVTT") || vtt.find('\0') != std::string_view::npos) {
      return base::Wrap(ErrNotSubtitle.ToError(), (*row)->ref);
    }
    return *text;
  }
  int cues = 0;
  std::string vtt = SRTToVTT(*text, &cues);
  if (cues == 0) return base::Wrap(ErrNotSubtitle.ToError(), (*row)->ref);
  return vtt;
}

// "ready" means a copy is on disk, "failed" that the sidecar itself is unfit, and "missing" that
// it could not be fetched or saved this time. error is written only with "failed" and must not be
// null.
std::string Service::LocalState(const base::Context& ctx, const store::MediaFile& file,
                                const store::ExternalSubtitle& row, std::string* error) {
  std::string path = LocalPath(row);
  if (Exists(path)) return "ready";
  {
    std::lock_guard l(mu_);
    if (auto it = bad_local_.find(LocalKey(row)); it != bad_local_.end()) {
      *error = it->second;
      return "failed";
    }
  }
  auto st = FetchLocal(ctx, path, file, row);
  if (st) return "ready";
  if (base::Is(st.error(), ErrBadSidecar)) {
    *error = st.error().Message();
    return "failed";
  }
  return "missing";
}

base::Status Service::FetchLocal(const base::Context& ctx, const std::string& path,
                                 const store::MediaFile& file, const store::ExternalSubtitle& row) {
  auto st = ReadLocal(ctx, path, file, row);
  // Only a fault of the sidecar itself is remembered. An absent worker or an error status says
  // nothing about the file, and noting it would stop LocalState from trying again under the same
  // key.
  if (!st && base::Is(st.error(), ErrBadSidecar)) {
    std::lock_guard l(mu_);
    bad_local_[LocalKey(row)] = st.error().Message();
  }
  return st;
}

base::Status Service::ReadLocal(const base::Context& ctx, const std::string& path,
                                const store::MediaFile& file, const store::ExternalSubtitle& row) {
  // The name comes from a folder listing; anything but a bare name would read another file.
  if (!BareName(row.ref)) {
    return base::Error(fmt::format("{} is not a subtitle file name", row.ref), ErrBadSidecar);
  }
  auto worker = PickWorker(ctx);
  if (!worker) return worker.error();
  std::string source = base::path::Dir(file.path) + "/" + row.ref;
  // The path is escaped because characters such as "&" or "#" in a file name would otherwise cut
  // the query short.
  auto url =
      http::ParseURL(std::string(tunnel::kWorkerURL) + "/file?path=" + http::QueryEscape(source));
  if (!url) return url.error();
  http::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  auto resp = (*worker)->Client()->Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return base::Errorf("worker {} answered {} reading {}", (*worker)->name, resp->status, row.ref);
  }
  auto body = http::ReadAll(*resp->body, kMaxSubtitle);
  if (!body) {
    // Being too large is a property of the file, so it becomes ErrBadSidecar and is remembered;
    // other read errors pass through and may be retried.
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return base::Error(fmt::format("{} is larger than a subtitle should be", row.ref),
                         ErrBadSidecar);
    }
    return body.error();
  }
  auto text = NormalizeSRT(std::move(*body));
  // When NormalizeSRT fails, SidecarFault is called with empty text. That has neither a WEBVTT
  // header nor a cue, so it yields a message and the failure ends up as ErrBadSidecar.
  if (auto bad = text ? SidecarFault(row, *text) : SidecarFault({}, "")) {
    return base::Error(fmt::format("{}: {}", row.ref, *bad), ErrBadSidecar);
  }
  // A changed sidecar gets a copy of its own name; the older ones go.
  std::error_code ec;
  // The closing dash keeps ids apart: "x1-" matches the copies of id 1 but not "x12-100.srt".
  std::string prefix = "x" + std::string(LastElement(row.id)) + "-";
  // This runs before SaveCopy, as the new copy bears the same prefix and would be removed too. A
  // folder that does not exist yet only sets ec and gives no entries.
  for (const auto& e : std::filesystem::directory_iterator(Folder(row.file_id), ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
  }
  return SaveCopy(path, *text);
}

}  // namespace kavrin::subtitles
