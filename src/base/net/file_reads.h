// Who hears of the reads of an open file made while a reply sends it. A handler that meters its
// file's reads watches the file's descriptor for as long as it sends it; whatever reads that
// descriptor for the reply on the same thread (the reply's own copy, a tunnel stream filling its
// frames from it) tells the watcher of each read. Where the reads cannot be seen (the kernel's
// sendfile), a watched file is not taken that way.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/time.h"

namespace base::net {

// Told of one read: the bytes it gave and how long it took.
using FileReads = std::function<void(int64_t bytes, Duration took)>;

// Watches fd's reads on this thread while it lives (the innermost watcher of a thread wins).
class WatchFileReads {
 public:
  WatchFileReads(int fd, FileReads reads);
  ~WatchFileReads();
  WatchFileReads(const WatchFileReads&) = delete;
  WatchFileReads& operator=(const WatchFileReads&) = delete;

  // The watcher of fd's reads on this thread, or null.
  static const FileReads* Of(int fd);

 private:
  int fd_;
  FileReads reads_;
  const WatchFileReads* outer_;
};

// Fills buf from the open file fd at off as far as the file goes, telling fd's watcher of each
// read. Returns the bytes read: fewer than buf.size() only when the file ended first.
Result<size_t> ReadFileAt(int fd, std::span<char> buf, int64_t off);

}  // namespace base::net
