// Hover and spotlight clips: served from the local copy cache, the share or the preview folder,
// or, with a clip mirror, published into the preview folder and fetched by players from the
// mirror.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/services/preview/preview.h"

namespace kavrin::preview {

namespace {

namespace http = base::http;

// The pause runs from the end of one pass to the start of the next.
constexpr auto kMirrorEvery = std::chrono::seconds(60);

// The artifact record kind of a clip variant.
std::string_view ClipArtifact(std::string_view codec, std::string_view kind) {
  // Any codec other than "hevc", the empty one included, selects the plain variant, and any kind
  // other than "spotlight" selects hover.
  const bool hevc = codec == "hevc";
  if (kind == "spotlight") return hevc ? kSpotlightHEVC : kSpotlight;
  return hevc ? kHoverHEVC : kHover;
}

base::Error Errno(std::string_view action) {
  return base::Errorf("{}: {}", action, std::strerror(errno));
}

// Copies source into a new temporary file next to dest (mode 0644) and renames it onto dest, so
// that dest only ever holds a whole copy and two publishers of one clip never share a file.
base::Status CopyInto(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(Errno("open the clip"));
  std::string tmp = dest + ".XXXXXX.part";
  // The 5 is the length of ".part", which mkstemps must skip to find the XXXXXX it fills in.
  int out = ::mkstemps(tmp.data(), 5);
  if (out < 0) {
    ::close(in);
    return std::unexpected(Errno("create the copy"));
  }
  auto fail = [&](std::string_view action) -> base::Status {
    // Taken first, because close and unlink can overwrite errno.
    base::Error err = Errno(action);
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // mkstemps creates the file readable by its owner alone, so the mode has to be widened before
  // the rename makes it visible.
  if (::fchmod(out, 0644) != 0) return fail("set the copy's mode");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read the clip");
    }
    // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536 from that offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (m < 0) {
        if (errno == EINTR) continue;
        return fail("write the copy");
      }
      off += m;
    }
  }
  ::close(in);
  in = -1;
  // Some file systems report a failed write only at close, so the result decides whether the copy
  // may replace dest.
  int closed = ::close(out);
  out = -1;
  if (closed != 0) {
    base::Error err = Errno("write the copy");
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    base::Error err = Errno("put the copy in place");
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return base::Ok();
}

}  // namespace

bool Service::ServeClip(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                        std::string_view codec, std::string_view kind) {
  // Checked before the id becomes part of a path or a redirect; it also guarantees the two
  // characters taken below.
  if (!IsFileID(file_id)) return false;
  const std::string mirror = Mirror();
  // With a mirror the clip is published on demand before the redirect. PublishClip also returns
  // false for a copy that is already current, so its result does not steer the redirect.
  if (!mirror.empty()) {
    (void)PublishClip(r.Ctx(), file_id, codec, kind);
    const std::string path = ClipPath(file_id, codec, kind);
    const std::string name = path.substr(path.rfind('/') + 1);
    http::Redirect(w, r, mirror + "/clips/" + std::string(file_id.substr(0, 2)) + "/" + name, 302);
    return true;
  }
  // Without a mirror the recorded remote clip is tried first, then the one in the preview folder.
  if (auto remote = RemoteVideo(r.Ctx(), file_id, ClipArtifact(codec, kind));
      remote && ServeVideo(w, r, *remote)) {
    return true;
  }
  return ServeVideo(w, r, ClipPath(file_id, codec, kind));
}

// The mirror setting is checked once, at the start. The first pass runs at once and the loop ends
// when Sleep returns false.
void Service::RunMirror(const base::Context& ctx) {
  if (Mirror().empty() || !repos_) return;
  do {
    PublishClips(ctx);
  } while (ctx.Sleep(kMirrorEvery));
}

int64_t Service::PublishClips(const base::Context& ctx) {
  if (!repos_) return 0;
  auto index = repos_->media_records.Clips(ctx);
  if (!index) {
    base::log::Warn("list clips to publish for the mirror", {{"err", index.error()}});
    return 0;
  }
  int64_t copied = 0;
  for (const auto* clips : {&index->movies, &index->shows, &index->episodes}) {
    for (const auto& [owner, clip] : *clips) {
      // Leaves only the inner loop; the remaining groups then stop at their own first clip.
      if (ctx.Done()) break;
      const std::string& id = clip.file_id;
      // The plain hover clip is tried for every entry, the other variants only where the index
      // flags them.
      copied += PublishClip(ctx, id, "", "") ? 1 : 0;
      if (clip.hevc) copied += PublishClip(ctx, id, "hevc", "") ? 1 : 0;
      if (clip.spotlight) copied += PublishClip(ctx, id, "", "spotlight") ? 1 : 0;
      if (clip.spotlight_hevc) copied += PublishClip(ctx, id, "hevc", "spotlight") ? 1 : 0;
    }
  }
  if (copied > 0) ForgetClips();
  return copied;
}

// True only when a new copy was put in place; a missing record, a refused source, a current copy
// and a failure all give false.
bool Service::PublishClip(const base::Context& ctx, std::string_view file_id,
                          std::string_view codec, std::string_view kind) {
  if (!repos_ || !IsFileID(file_id)) return false;
  auto rec = repos_->artifacts.FileArtifact(ctx, file_id, ClipArtifact(codec, kind));
  if (!rec || rec->remote_path.empty() || rec->bytes <= 0) return false;
  // Only a regular file under the media share or a library's output folder, links resolved.
  auto source = ResolveSource(rec->remote_path, Roots());
  if (!source) return false;
  auto remote = base::fs::Stat(*source);
  if (!remote || remote->is_dir) return false;
  const std::string dest = ClipPath(file_id, codec, kind);
  // A copy is current when the sizes match and it is no older than its source. If the source is
  // replaced by one of equal size at 12:10, a copy written at 12:05 is made again.
  if (auto local = base::fs::Stat(dest);
      local && local->size == remote->size && local->mod_time >= remote->mod_time) {
    return false;
  }
  auto warn = [&](const base::Error& err) {
    base::log::Warn("publish a clip for the mirror", {{"file", file_id}, {"err", err}});
    return false;
  };
  // The folder must exist first, since CopyInto creates its temporary file beside dest.
  if (auto st = base::fs::MkdirAll(base::path::Dir(dest), 0755); !st) return warn(st.error());
  if (auto st = CopyInto(*source, dest); !st) return warn(st.error());
  return true;
}

}  // namespace kavrin::preview
