/*
 * Copies media into the worker's scratch folder and finished files out to their target. Localize
 * fetches a job's source, while OutputLocation picks and checks a target and hands the copy to
 * CopyFileAtomic. Both directions move data through CopyChunk and accept a copy only after
 * SameLength agrees. Outgoing files are written and synced under a ".part" name and then renamed,
 * so a half-written file does not appear under the target's name.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/steps/chain.h"

namespace salverin::worker::steps {

namespace {

// Also the most that is copied between two cancellation checks.
constexpr size_t kCopyBuffer = 4 * 1024 * 1024;
// Equals 16 full buffers of 4 MiB.
constexpr int64_t kSyncEvery = 64LL * 1024 * 1024;

// Reads errno, so it must be called before anything else that could change it, such as a close.
base::Error Sys(std::string_view action) {
  return base::Wrap(base::Error(std::strerror(errno)), action);
}

// Reads up to n bytes, retrying interrupted reads; 0 at the end.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// On false, errno is set for the caller to report; a write of 0 bytes sets none itself, so EIO is
// filled in.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves up to one buffer from fd_in to fd_out at their offsets: inside the kernel while the two
// files allow it (no pass through this process's memory), else through buf. Returns the bytes
// moved, 0 at the end of the input, or -1 with errno set; *read_failed tells which side failed.
ssize_t CopyChunk(int fd_in, int fd_out, std::vector<char>& buf, bool& in_kernel,
                  bool* read_failed) {
  *read_failed = false;
  // The null offsets make the kernel use and advance the descriptors' own positions, so the
  // buffered path can take over where this one ended. in_kernel belongs to the caller, so once it
  // is cleared, later chunks go straight to the buffer.
  while (in_kernel) {
    ssize_t n = ::copy_file_range(fd_in, nullptr, fd_out, nullptr, buf.size(), 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == ETXTBSY) {
      in_kernel = false;  // these two files cannot: copy through the buffer from here on
      break;
    }
    // Other errors, such as a full disk, are not about the kernel path, so the buffer is not tried
    // and the copy ends.
    return -1;
  }
  ssize_t n = ReadSome(fd_in, buf.data(), buf.size());
  if (n < 0) {
    *read_failed = true;
    return -1;
  }
  if (n > 0 && !WriteAll(fd_out, buf.data(), static_cast<size_t>(n))) return -1;
  return n;
}

// The copy has the length the source had when it was opened and still has.
base::Status SameLength(int fd_in, int64_t start_size, int64_t copied) {
  struct stat st {};
  if (::fstat(fd_in, &st) != 0) return Sys("stat source");
  // Two cases are caught: a copy that ended at another length, and a source that changed size
  // afterwards. If 1000 bytes were expected and copied but the source now has 1200, the second
  // test refuses it.
  if (copied != start_size || st.st_size != start_size) {
    return base::Errorf("source changed during copy: read {} of {} bytes", copied, start_size);
  }
  return base::Ok();
}

}  // namespace

// Returns the local path and the byte count. A failure after the folder is made removes the folder
// with its partial copy, and a null api turns off logging and progress reports.
base::Result<nlohmann::json> Localize(const base::Context& ctx, client::Client* api,
                                      const std::string& work_dir, mediacheck::Activity* activity,
                                      const logger::Logger& log, const client::Job& job) {
  auto dir = scratch::JobDir(work_dir, job.id, job.attempts);
  if (!dir) return dir.error();
  if (auto st = base::fs::MkdirAll(*dir, 0755); !st) {
    return base::Wrap(st.error(), "create temp dir");
  }
  std::string local = base::path::Join({*dir, base::path::Base(job.src_path)});
  // A value of -1 marks a descriptor as not open, which lets fail be called at every stage below.
  int fd_in = -1, fd_out = -1;
  // Callers build the error before fail runs, so the closes in here cannot change the errno it was
  // made from.
  auto fail = [&](base::Error e) -> base::Result<nlohmann::json> {
    if (fd_in >= 0) ::close(fd_in);
    if (fd_out >= 0) ::close(fd_out);
    scratch::Remove(log, work_dir, *dir);
    return e;
  };
  fd_in = ::open(job.src_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_in < 0) return fail(Sys("open source"));
  struct stat st {};
  if (::fstat(fd_in, &st) != 0) return fail(Sys("stat source"));
  int64_t total = st.st_size;

  if (api != nullptr) {
    auto s =
        api->AppendLogs(ctx, job.id,
                        {{"info", "worker",
                          fmt::format("phase: localizing → {} ({} bytes)", job.dst_path, total)}});
    if (!s) log.Warn("failed to append log line", {{"job_id", job.id}, {"error", s.error()}});
  }
  fd_out = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_out < 0) return fail(Sys("create local copy"));

  auto begin = std::chrono::steady_clock::now();
  // Only a lost job is returned as an error and stops the copy; other reporting failures are
  // logged and ignored. The rate is the average since the start: 300000000 bytes in 3 s give
  // 100000000, and zero elapsed time gives 0 instead of a division by zero.
  auto report = [&](int64_t done, std::chrono::steady_clock::duration elapsed) -> base::Status {
    if (api == nullptr) return base::Ok();
    double secs = std::chrono::duration<double>(elapsed).count();
    int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(done) / secs) : 0;
    auto s = api->ReportProgress(ctx, job.id,
                                 {{"phase", "localizing"},
                                  {"bytes_done", done},
                                  {"bytes_total", total},
                                  {"rate_bytes_per_sec", rate}});
    if (!s) {
      if (client::OwnershipLost(s.error())) return s.error();
      log.Warn("localize progress report failed", {{"job_id", job.id}, {"error", s.error()}});
    }
    return base::Ok();
  };
  // Sent before the first chunk, so a job that is no longer owned stops before data is copied.
  if (auto s = report(0, {}); !s) return fail(s.error());

  std::vector<char> buf(kCopyBuffer);
  bool in_kernel = true;
  int64_t done = 0;
  auto last = begin;
  for (;;) {
    if (ctx.Done()) return fail(base::Wrap(*ctx.Err(), "localize cancelled"));
    bool read_failed = false;
    ssize_t n = CopyChunk(fd_in, fd_out, buf, in_kernel, &read_failed);
    if (n < 0) return fail(Sys(read_failed ? "read source" : "write local copy"));
    if (n == 0) break;
    if (activity != nullptr) activity->Used(job.src_path);
    mediacheck::Beat(ctx);
    done += n;
    auto now = std::chrono::steady_clock::now();
    // Chunks can finish many times a second, so reports are spaced at least one second apart.
    if (now - last >= std::chrono::seconds(1)) {
      if (auto s = report(done, now - begin); !s) return fail(s.error());
      last = now;
    }
  }
  if (auto s = SameLength(fd_in, total, done); !s) return fail(s.error());
  if (::close(fd_out) != 0) {
    // The descriptor must not be closed again after a failed close, since another thread may
    // already have been given the same number. Setting -1 keeps fail from doing so.
    fd_out = -1;
    return fail(Sys("close local copy"));
  }
  fd_out = -1;
  ::close(fd_in);
  fd_in = -1;
  // Sent regardless of the one-second spacing, so the last report shows the full byte count.
  // Losing the job even here discards the copy.
  if (auto s = report(done, std::chrono::steady_clock::now() - begin); !s) return fail(s.error());
  return nlohmann::json{{"local_path", local}, {"source_bytes", done}};
}

// The first root that contains the path wins: /lib/tv/a.mkv under /lib gives tv/a.mkv, while under
// /other the result starts with "../" and the root is skipped. The comparison is on text only, so
// symbolic links are not followed. If no root fits, the bare file name is returned.
std::string LibraryRelative(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::string rel = std::filesystem::path(base::path::Clean(path))
                          .lexically_relative(std::filesystem::path(base::path::Clean(root)))
                          .string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) continue;
    return rel;
  }
  return base::path::Base(path);
}

// The mark goes before the last extension, so the file type stays readable: film.2020.mkv becomes
// film.2020.staged.mkv, and a name without a dot becomes film.staged.
std::string StagedName(const std::string& path) {
  std::string dir = base::path::Dir(path);
  std::string name = base::path::Base(path);
  size_t dot = name.rfind('.');
  std::string staged = dot == std::string::npos
                           ? name + ".staged"
                           : name.substr(0, dot) + ".staged" + name.substr(dot);
  return base::path::Join({dir, staged});
}

// An explicit dst_path in the parameters comes first, then the job's own, and only then the mode.
// The original is therefore required only when the mode has to decide.
base::Result<std::string> PlacementTarget(const std::string& input, const std::string& original,
                                          const std::vector<std::string>& roots,
                                          const client::Job& job) {
  if (std::string t = ParamText(job.params, "dst_path"); !t.empty()) return t;
  if (!job.dst_path.empty()) return job.dst_path;
  if (original.empty()) return base::Error("missing original_path in params");
  std::string mode = ParamText(job.params, "mode");
  if (mode == "out_dir") {
    std::string out_root = ParamText(job.params, "out_root");
    if (out_root.empty()) return base::Error("out_root required for out_dir placement");
    // Only a JSON boolean true counts; the string "true" or a number leaves the structure flat.
    bool keep = job.params.is_object() && job.params.contains("preserve_structure") &&
                job.params["preserve_structure"].is_boolean() &&
                job.params["preserve_structure"].get<bool>();
    if (keep) {
      // The folder comes from the original and the file name from the input. With root /lib,
      // original /lib/tv/e1.mkv, input /work/x.mkv and out_root /out, the target is /out/tv/x.mkv;
      // without the structure it is /out/x.mkv.
      std::string rel_dir = base::path::Dir(LibraryRelative(original, roots));
      return base::path::Join({out_root, rel_dir, base::path::Base(input)});
    }
    return base::path::Join({out_root, base::path::Base(input)});
  }
  if (mode == "in_place") {
    return base::path::Join({base::path::Dir(original), base::path::Base(input)});
  }
  return base::Errorf("unknown mode {} and empty DstPath", base::Quote(mode));
}

// Copies from the descriptors' current positions and leaves both open for the caller. Syncing
// along the way keeps the amount of unsynced data bounded, instead of leaving it all to one long
// fsync at the end.
base::Result<SyncedCopy> CopySynced(const base::Context& ctx, int fd_out, int fd_in,
                                    const std::string& part, mediacheck::Activity* activity) {
  std::vector<char> buf(kCopyBuffer);
  bool in_kernel = true;
  SyncedCopy out;
  int64_t unsynced = 0;
  auto sync = [&]() -> base::Status {
    if (::fsync(fd_out) != 0) return Sys("sync dst");
    out.syncs++;
    if (activity != nullptr) activity->Used(part);
    unsynced = 0;
    return base::Ok();
  };
  for (;;) {
    if (ctx.Done()) return base::Wrap(*ctx.Err(), "copy");
    bool read_failed = false;
    ssize_t n = CopyChunk(fd_in, fd_out, buf, in_kernel, &read_failed);
    if (n < 0) return Sys("copy");
    if (n == 0) break;
    mediacheck::Beat(ctx);
    out.bytes += n;
    unsynced += n;
    if (unsynced >= kSyncEvery) {
      if (auto s = sync(); !s) return s.error();
    }
  }
  // Covers what came after the last sync in the loop. With full buffers, 150 MiB sync at 64 and
  // 128 MiB and once more for the last 22, so syncs is 3; an empty file is not synced at all.
  if (unsynced > 0) {
    if (auto s = sync(); !s) return s.error();
  }
  return out;
}

// Creates the target's folder if needed and replaces a file already at dst. Choosing a name that
// may be overwritten is up to the caller.
base::Result<SyncedCopy> CopyFileAtomic(const base::Context& ctx, const std::string& src,
                                        const std::string& dst, mediacheck::Activity* activity) {
  if (auto st = base::fs::MkdirAll(base::path::Dir(dst), 0755); !st) {
    return base::Wrap(st.error(), "mkdir dst");
  }
  int fd_in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_in < 0) return Sys("open input");
  struct stat st {};
  if (::fstat(fd_in, &st) != 0) {
    auto e = Sys("open input");
    ::close(fd_in);
    return e;
  }
  // Kept beside dst because rename works only within one file system. O_TRUNC below clears a
  // leftover from an earlier attempt.
  std::string part = dst + ".part";
  int fd_out = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_out < 0) {
    auto e = Sys("create dst");
    ::close(fd_in);
    return e;
  }
  auto copied = CopySynced(ctx, fd_out, fd_in, part, activity);
  // Must run while fd_in is still open. After a failed copy it is skipped and left as Ok, so the
  // copy's own error is the one returned.
  base::Status same = copied ? SameLength(fd_in, st.st_size, copied->bytes) : base::Ok();
  ::close(fd_in);
  if (!copied || !same) {
    ::close(fd_out);
    ::unlink(part.c_str());
    return copied ? same.error() : copied.error();
  }
  // Closed before the rename, so a write error that shows up only at close still keeps the file
  // from getting its final name.
  if (::close(fd_out) != 0) {
    auto e = Sys("close dst");
    ::unlink(part.c_str());
    return e;
  }
  if (::rename(part.c_str(), dst.c_str()) != 0) {
    auto e = Sys("rename into place");
    ::unlink(part.c_str());
    return e;
  }
  return copied;
}

// Nothing on disk changes before the copy; the steps ahead of it only choose and check paths. The
// returned dst_path can differ from the requested one, so callers must use the returned value.
base::Result<nlohmann::json> OutputLocation(const base::Context& ctx, const logger::Logger& log,
                                            const std::vector<std::string>& roots,
                                            mediacheck::Activity* activity,
                                            const std::string& work_dir, const client::Job& job) {
  // 1. The input.
  std::string input = ParamText(job.params, "input_path");
  // Set only when the input came from transcoded_path, and it decides whether the input's folder
  // may be removed at the end.
  bool transcoded = false;
  if (!input.empty()) {
    if (auto st = ScratchOrSafe(work_dir, roots, "input_path", input); !st) return st.error();
  } else if (input = ParamText(job.params, "transcoded_path"); !input.empty()) {
    if (auto st = ScratchOrSafe(work_dir, roots, "transcoded_path", input); !st) {
      return st.error();
    }
    transcoded = true;
  } else {
    input = job.src_path;
  }
  if (input.empty()) return base::Error("missing input_path in params");

  // 2. The original.
  std::string original = ParamText(job.params, "original_path");
  if (!original.empty()) {
    if (auto st = media::SafePath(roots, original); !st) {
      return base::Wrap(st.error(), "original_path path unsafe");
    }
  } else if (original = ParamText(job.params, "local_src"); !original.empty()) {
    if (auto st = ScratchOrSafe(work_dir, roots, "local_src", original); !st) return st.error();
  } else {
    original = job.src_path;
  }
  if (std::string out_root = ParamText(job.params, "out_root"); !out_root.empty()) {
    if (auto st = media::SafePath(roots, out_root); !st) {
      return base::Wrap(st.error(), "out_root path unsafe");
    }
  }

  // 3.-4. The target; never the original itself, and never an unrelated file already there.
  auto target = PlacementTarget(input, original, roots, job);
  if (!target) return target.error();
  std::string dst = *target;
  // Writing to the same name would replace the original, so /lib/a.mkv becomes /lib/a.staged.mkv
  // beside it.
  if (dst == original) {
    dst = base::path::Join({base::path::Dir(original), base::path::Base(StagedName(dst))});
  }
  struct stat existing {};
  // lstat does not follow links, so a dangling symbolic link also counts as something being there.
  // A name for which FinalPathFor returns true is kept and overwritten.
  if (::lstat(dst.c_str(), &existing) == 0 && !FinalPathFor(dst).second) {
    // Something else is there: the encode waits beside it as a staged file, and finalize decides
    // what happens to the name.
    dst = StagedName(dst);
    // A regular file left under the staged name is replaced by the copy; a directory, link or
    // other kind of entry is refused.
    if (::lstat(dst.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
      return base::Errorf("target exists: {}", dst);
    }
  }

  // 5.-6. Safety, then the copy.
  if (!roots.empty()) {
    // Runs after the renaming above, so the name checked is the one that will be written.
    if (auto st = media::SafePath(roots, dst); !st) {
      return base::Wrap(st.error(), "dst path unsafe");
    }
  }
  auto copied = CopyFileAtomic(ctx, input, dst, activity);
  if (!copied) return copied.error();

  // 7. The transcode's scratch folder is no longer needed.
  if (transcoded) {
    std::string in_dir = base::path::Dir(input);
    // Removes the folder only if it sits directly in the scratch root and has the expected prefix.
    // With root /work/s, an input in /work/s/transcode-7 loses its folder, while one in
    // /work/s/other or /work/s/a/transcode-7 keeps it. A failed removal is only logged, because
    // the file is already in place.
    if (base::path::Dir(in_dir) == base::path::Clean(scratch::Root(work_dir)) &&
        base::path::Base(in_dir).starts_with("transcode-")) {
      if (auto st = scratch::RemoveAll(in_dir); !st) {
        log.Warn("remove transcode scratch dir", {{"dir", in_dir}, {"error", st.error()}});
      }
    }
  }
  log.Info("placed transcode", {{"input", input}, {"dst", dst}});
  return nlohmann::json{{"dst_path", dst}};
}

}  // namespace salverin::worker::steps
