/*
 * Keeps a per-thread chain of watchers, linked through objects on the callers' side, and reads
 * files with pread while reporting to the innermost watcher of the descriptor.
 */
#include "base/net/file_reads.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace base::net {
namespace {

thread_local const WatchFileReads* t_watch = nullptr;

}  // namespace

WatchFileReads::WatchFileReads(int fd, FileReads reads)
    : fd_(fd), reads_(std::move(reads)), outer_(t_watch) {
  t_watch = this;
}

// Restores the outer watcher, so watchers must end in reverse order, on the thread that made them.
WatchFileReads::~WatchFileReads() { t_watch = outer_; }

const FileReads* WatchFileReads::Of(int fd) {
  for (const WatchFileReads* w = t_watch; w; w = w->outer_) {
    // An empty callback ends the search too, hiding outer watchers of the same descriptor.
    if (w->fd_ == fd) return w->reads_ ? &w->reads_ : nullptr;
  }
  return nullptr;
}

Result<size_t> ReadFileAt(int fd, std::span<char> buf, int64_t off) {
  const FileReads* reads = WatchFileReads::Of(fd);
  size_t got = 0;
  while (got < buf.size()) {
    auto start = reads ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read: {}", std::strerror(errno));
    // Also reports the read of 0 bytes that finds the file's end; failed reads are not reported.
    if (reads) (*reads)(r, std::chrono::steady_clock::now() - start);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace base::net
