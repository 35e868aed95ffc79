// The farm hand-off: for a file whose library is linked to the transcoding farm, the service asks
// the farm to extract or recognise a track instead of a media worker, records the farm's answers
// in the track's row, and takes the farm's SRT file into its cache.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/services/subtitles/save.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::subtitles {

namespace {

using namespace std::chrono_literals;

// A track is asked for at most once in this time, unless its request failed.
constexpr base::Duration kAskSpacing = 120s;
constexpr base::Duration kAskLimit = 60s;

std::string ErrnoText(int err) { return std::strerror(err); }

base::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return base::Errorf("open {}: {}", p, ErrnoText(errno));
  }
  return std::string(buf);
}

base::Error Outside(std::string_view path) {
  return base::Errorf("the subtitle file {} is outside the library's output store",
                      base::Quote(path));
}

base::Error NotSRT(std::string_view path) {
  return base::Errorf("the subtitle file {} is not a regular .srt file", base::Quote(path));
}

// An open file as a reader; closed with the object.
class FdReader : public base::http::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Errorf("read subtitle file: {}", ErrnoText(errno));
    if (n == 0) return base::http::ErrEOF.ToError();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Opens the regular ".srt" file at path for reading when it lies inside root, symbolic links
// resolved, and holds at most limit bytes.
base::Result<int> OpenInside(const std::string& root, std::string_view path, int64_t limit) {
  if (root.empty() || !base::path::IsAbs(root)) {
    return base::Error("the library's output store is not known");
  }
  auto real_root = RealPath(root);
  if (!real_root) return real_root.error();
  auto real = RealPath(std::string(path));
  if (!real) return real.error();
  if (*real == *real_root || !base::path::Within(*real_root, *real)) return Outside(path);
  if (base::path::Ext(*real) != ".srt") return NotSRT(path);

  // The resolved path is opened again beneath the store with no link followed, so nothing
  // swapped in since the resolution leads out of it. Non-blocking, so a FIFO cannot hold us.
  std::string rel = real->substr(*real_root == "/" ? 1 : real_root->size() + 1);
  int dir = ::open(real_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::Errorf("open {}: {}", *real_root, ErrnoText(errno));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof(how)));
  int err = errno;
  ::close(dir);
  if (fd < 0 && err == ENOSYS) {
    // Kernels before 5.6: the last element is not followed, and the opened file must be the
    // resolved one.
    fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    err = errno;
    if (fd >= 0) {
      auto opened = RealPath("/proc/self/fd/" + std::to_string(fd));
      if (!opened || *opened != *real) {
        ::close(fd);
        return Outside(path);
      }
    }
  }
  if (fd < 0) {
    if (err == EXDEV || err == ELOOP) return Outside(path);
    return base::Errorf("open {}: {}", path, ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotSRT(path);
  }
  if (st.st_size > limit) {
    ::close(fd);
    return base::Errorf("the subtitle is larger than {} bytes", limit);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Passes everything on and remembers whether a cue arrow went by, also one split between two
// writes.
struct ArrowSeen {
  bool seen = false;
  std::string tail;
};

WriteFunc ArrowWriter(WriteFunc dest, std::shared_ptr<ArrowSeen> state) {
  return [dest = std::move(dest), state = std::move(state)](std::string_view p) -> base::Status {
    if (!state->seen && !p.empty()) {
      std::string edge = state->tail + std::string(p.substr(0, 2));
      state->seen = edge.find("-->") != std::string::npos || p.find("-->") != p.npos;
      std::string last = state->tail + std::string(p.substr(p.size() >= 2 ? p.size() - 2 : 0));
      state->tail = last.substr(last.size() - std::min<size_t>(last.size(), 2));
    }
    return dest(p);
  };
}

}  // namespace

bool Service::LinkedToFarm(const base::Context& ctx, const store::MediaFile& file) {
  return remote_ && remote_->Linked(ctx, file);
}

std::string Service::OCRLanguage(const media::Stream& stream) {
  if (Untagged(stream)) {
    const settings::Subtitles section = settings_->Current().subtitles;
    if (!section.languages.empty()) return section.languages.front();
  }
  return stream.language;
}

bool Service::CanOCRFor(const base::Context& ctx, const store::MediaFile& file,
                        const media::Stream& stream) {
  if (LinkedToFarm(ctx, file)) return remote_->CanOCR(ctx, OCRLanguage(stream));
  return CanOCR();
}

std::string Service::NoOCRReason(const base::Context& ctx, const store::MediaFile& file,
                                 const media::Stream& stream) {
  if (LinkedToFarm(ctx, file)) return NoOCRFor(OCRLanguage(stream));
  return std::string(kNoOCRWorker);
}

void Service::AskRemote(const store::MediaFile& file, int64_t index) {
  std::string key = TrackKey(file.id, index);
  {
    // The test and the stamp share one hold of the lock: concurrent callers send one request.
    std::lock_guard lock(mu_);
    base::Time now = Now();
    auto it = asked_.find(key);
    if (it != asked_.end() && now - it->second < kAskSpacing) return;
    asked_[key] = now;
  }
  if (tasks_ctx_.Done()) return;
  // The request outlives the caller's: only the service's end and its own time-out stop it.
  tasks_.Go([this, file, index, key = std::move(key)] {
    auto [ctx, cancel] = base::WithTimeout(tasks_ctx_, kAskLimit);
    base::Status st = remote_->RequestTrack(ctx, file, index);
    cancel();
    if (!st) {
      base::log::Warn("ask salverin for a subtitle",
                      {{"file", file.id}, {"index", index}, {"err", st.error().Message()}});
      // The next request for the track is sent at once.
      Forget(key);
    }
  });
}

void Service::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  asked_.erase(key);
}

base::Status Service::MarkRequested(const base::Context& ctx, std::string_view file_id,
                                    int64_t index) {
  return repos_.derived.SetSubtitle(ctx, file_id, index, "extracting", std::nullopt);
}

base::Status Service::FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                                std::string_view sentence) {
  base::log::Warn("subtitle extraction failed",
                  {{"file", file_id}, {"index", index}, {"err", sentence}});
  Forget(TrackKey(file_id, index));
  return repos_.derived.SetSubtitle(ctx, file_id, index, "failed", std::string(sentence));
}

base::Status Service::FailRequested(const base::Context& ctx, std::string_view file_id,
                                    std::string_view sentence) {
  auto failed = repos_.derived.FailExtractingSubtitles(ctx, file_id, sentence);
  if (!failed) return std::unexpected(failed.error());
  std::string tracks;
  for (int64_t index : *failed) {
    Forget(TrackKey(file_id, index));
    tracks += fmt::format("{}{}", tracks.empty() ? "" : ",", index);
  }
  if (!failed->empty()) {
    base::log::Warn("subtitle extraction failed",
                    {{"file", file_id}, {"tracks", tracks}, {"err", sentence}});
  }
  return base::Ok();
}

base::Status Service::Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                            std::string_view path) {
  // Files are taken only from the farm's output store of the file's own library: without a farm
  // there is none, and nothing is taken.
  if (!remote_) return base::Error("the library's output store is not known");
  auto file = repos_.files.GetFile(ctx, file_id);
  if (!file) return std::unexpected(file.error());
  auto root = remote_->OutputStore(ctx, *file);
  if (!root) return base::Wrap(root.error(), "find the library's output store");
  auto fd = OpenInside(*root, path, kSRTLimit);
  if (!fd) return std::unexpected(fd.error());
  FdReader source(*fd);

  auto arrow = std::make_shared<ArrowSeen>();
  auto bytes = Save(
      Path(file->id, index), source, kSRTLimit,
      [arrow](WriteFunc dest) { return ArrowWriter(std::move(dest), arrow); },
      // An empty file is told as such by the cache writer itself.
      [arrow, p = std::string(path)]() -> base::Status {
        if (arrow->seen || arrow->tail.empty()) return base::Ok();
        return base::Errorf("the subtitle file {} holds no subtitle cues", base::Quote(p));
      });
  if (!bytes) return std::unexpected(bytes.error());

  RecordArtifact(ctx, file->id, "subtitle");
  Forget(TrackKey(file->id, index));
  if (auto st = repos_.derived.SetSubtitle(ctx, file->id, index, "ready", std::nullopt); !st) {
    return st;
  }
  base::log::Info("subtitle extracted",
                  {{"file", file->id}, {"index", index}, {"bytes", *bytes}, {"by", "salverin"}});
  return base::Ok();
}

}  // namespace kavrin::subtitles
