// Watching a recording from its start while it records: ffmpeg follows the recording's file
// (its ".partial" while it grows) and writes an HLS event playlist ("index.m3u8") and its
// segments ("seg00000.ts", ...) into a folder of its own, which grows as the recording does. One
// watch runs per recording and is shared by its viewers; a watch nobody fetched for a while is
// ended and its folder removed. The media worker serves its recordings this way, and so does the
// server for the recordings of a farm worker whose files it sees.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::worker {

inline const base::Sentinel ErrNoWatchFile{"no such file"};
inline const base::Sentinel ErrNotReadyToWatch{"the recording is not ready to watch yet"};
inline const base::Sentinel ErrNothingRecorded{"nothing is recorded yet"};

struct WatchOptions {
  std::string ffmpeg = "ffmpeg";
  // The folder the watches write into, one folder per recording; empty: nothing can be watched.
  std::string dir;
  // A watch that nobody fetched for this long is ended.
  base::Duration idle = std::chrono::seconds(60);
  // How long the first playlist request of a watch waits for its first segment.
  base::Duration start = std::chrono::seconds(30);
};

// What a watch reads: the file, and whether it still grows (the recording is running).
struct WatchSource {
  std::string path;
  bool growing = false;
};

struct WatchFile {
  std::string content_type;
  std::string body;
};

class RecordingWatches {
 public:
  explicit RecordingWatches(WatchOptions opts);
  // Ends every watch.
  ~RecordingWatches();
  RecordingWatches(const RecordingWatches&) = delete;
  RecordingWatches& operator=(const RecordingWatches&) = delete;

  // The file name ("index.m3u8" or a segment) of the watch of recording id, started from what
  // source gives when none runs. The playlist is given once it lists a segment, waiting for it
  // up to the start time (ErrNotReadyToWatch after it). ErrNoWatchFile for any other name or a
  // segment not written yet, ErrNothingRecorded when the source's file does not exist, and
  // source's own errors as they come.
  base::Result<WatchFile> Get(const base::Context& ctx, const std::string& id,
                              std::string_view name,
                              const std::function<base::Result<WatchSource>()>& source);
  // Ends the watches nobody fetched lately.
  void Reap();

 private:
  struct Watch;
  base::Result<std::shared_ptr<Watch>> Ensure(
      const std::string& id, const std::function<base::Result<WatchSource>()>& source);

  WatchOptions opts_;
  std::mutex mu_;  // guards watches_
  std::map<std::string, std::shared_ptr<Watch>, std::less<>> watches_;
};

}  // namespace kavrin::worker
