/*
 * Serves a recording as HLS while it may still be growing. Get checks the requested name, Ensure
 * finds or starts the ffmpeg watch for that recording, and the answer is then read from the
 * watch's folder on disk. Each request that reaches a watch renews its last-fetch time, and Reap
 * ends the ones left idle. The map of watches is shared by callers under mu_, while asking for the
 * source and ending ffmpeg happen outside that lock.
 */
#include "kavrin/localworker/worker/recwatch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"

namespace kavrin::worker {

// One running watch: ffmpeg turning the recording into HLS segments in its folder.
struct RecordingWatches::Watch {
  std::string dir;
  std::unique_ptr<base::Process> proc;
  std::atomic<int64_t> last{0};  // nanoseconds since the Unix epoch of the last fetch
  void Touch() { last.store(base::Now().time_since_epoch().count()); }
  base::Time Last() const { return base::Time(base::Duration(last.load())); }
  // Kills ffmpeg and waits for its exit before removing the folder, since a live process could
  // still write into it. A Get that still holds this watch then finds no file to read.
  void Stop() {
    if (proc) {
      proc->Kill();
      (void)proc->Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

RecordingWatches::RecordingWatches(WatchOptions opts) : opts_(std::move(opts)) {}

RecordingWatches::~RecordingWatches() {
  std::map<std::string, std::shared_ptr<Watch>, std::less<>> watches;
  {
    // The map is emptied under the lock and the watches are ended outside it, because Stop waits
    // for a process.
    std::lock_guard lock(mu_);
    watches.swap(watches_);
  }
  for (auto& [id, w] : watches) w->Stop();
}

void RecordingWatches::Reap() {
  std::vector<std::shared_ptr<Watch>> idle;
  {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      // With idle at 60 s, a watch last fetched 61 s ago is taken out and one at exactly 60 s
      // stays.
      if (base::Now() - it->second->Last() > opts_.idle) {
        idle.push_back(it->second);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : idle) w->Stop();
}

base::Result<std::shared_ptr<RecordingWatches::Watch>> RecordingWatches::Ensure(
    const std::string& id, const std::function<base::Result<WatchSource>()>& source) {
  Reap();
  {
    std::lock_guard lock(mu_);
    if (auto it = watches_.find(id); it != watches_.end()) {
      it->second->Touch();
      return it->second;
    }
  }
  // source runs without the lock, so another request may start the same watch meanwhile. The
  // second lookup below finds it and avoids two ffmpeg processes writing into one folder.
  auto from = source();
  if (!from) return std::unexpected(from.error());
  std::lock_guard lock(mu_);
  if (auto it = watches_.find(id); it != watches_.end()) {
    it->second->Touch();
    return it->second;
  }
  if (opts_.dir.empty()) {
    return std::unexpected(base::Errorf("recordings cannot be watched here"));
  }
  if (!base::fs::Exists(from->path)) return std::unexpected(ErrNothingRecorded.ToError());
  auto w = std::make_shared<Watch>();
  std::string name;
  // The id becomes a single folder name without separators or dots: "a/b.c" turns into "a_b_c".
  for (char c : id)
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
  w->dir = base::path::Join({opts_.dir, name});
  std::error_code ec;
  // A playlist left from an earlier run would already hold "#EXTINF" and be answered as the new
  // watch's own.
  std::filesystem::remove_all(w->dir, ec);
  if (auto st = base::fs::MkdirAll(w->dir, 0755); !st) return std::unexpected(st.error());
  // While it records, ffmpeg follows the growing file and takes 20 s without new data as its
  // end; a finished recording is read as it is.
  base::Command cmd{.program = opts_.ffmpeg,
                    .args = {"-hide_banner", "-loglevel", "error", "-nostdin"}};
  if (from->growing) cmd.args.insert(cmd.args.end(), {"-follow", "1", "-rw_timeout", "20000000"});
  // Key frames are forced at 0, 4, 8 s and so on to match the 4 s segments, which can only be cut
  // at key frames. A 1920x1080 picture becomes 1280x720, and a lower one keeps its height. The "?"
  // accepts a recording without sound, and list size 0 keeps the first segments listed.
  cmd.args.insert(cmd.args.end(), {"-i",
                                   "file:" + from->path,
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "0:a:0?",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-vf",
                                   "scale=-2:'min(720,ih)'",
                                   "-force_key_frames",
                                   "expr:gte(t,n_forced*4)",
                                   "-c:a",
                                   "aac",
                                   "-ac",
                                   "2",
                                   "-b:a",
                                   "128k",
                                   "-f",
                                   "hls",
                                   "-hls_time",
                                   "4",
                                   "-hls_list_size",
                                   "0",
                                   "-hls_playlist_type",
                                   "event",
                                   "-hls_segment_filename",
                                   base::path::Join({w->dir, "seg%05d.ts"}),
                                   base::path::Join({w->dir, "index.m3u8"})});
  cmd.capture_stdout = false;
  // The watch is shared, so it must not end with the request that started it; Stop ends it
  // instead.
  auto proc = base::Process::Start(base::Context::Background(), std::move(cmd));
  if (!proc) return std::unexpected(proc.error());
  w->proc = std::move(*proc);
  // last starts at 0, which the next Reap would take for a watch idle since 1970.
  w->Touch();
  watches_[id] = w;
  return w;
}

base::Result<WatchFile> RecordingWatches::Get(
    const base::Context& ctx, const std::string& id, std::string_view name,
    const std::function<base::Result<WatchSource>()>& source) {
  bool playlist = name == "index.m3u8";
  // "seg00012.ts" is 3 + 5 + 3 = 11 characters. Checking each one also keeps path separators out
  // of the join below.
  bool segment =
      name.size() == 11 && name.starts_with("seg") && name.ends_with(".ts") &&
      std::all_of(name.begin() + 3, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
  if (!playlist && !segment) return std::unexpected(ErrNoWatchFile.ToError());
  auto watch = Ensure(id, source);
  if (!watch) return std::unexpected(watch.error());
  std::string path = base::path::Join({(*watch)->dir, std::string(name)});
  if (playlist) {
    // The first answer waits for the first segment.
    base::Time end = base::Now() + opts_.start;
    for (;;) {
      auto text = base::fs::ReadFile(path);
      if (text && text->find("#EXTINF") != std::string::npos) {
        return WatchFile{.content_type = "application/vnd.apple.mpegurl", .body = *text};
      }
      // The deadline is tested after a read, so a playlist that is already complete enough is
      // answered even with no waiting time left.
      if (base::Now() > end || ctx.Done()) return std::unexpected(ErrNotReadyToWatch.ToError());
      ctx.Sleep(std::chrono::milliseconds(200));
    }
  }
  auto data = base::fs::ReadFile(path);
  if (!data) return std::unexpected(ErrNoWatchFile.ToError());
  return WatchFile{.content_type = "video/mp2t", .body = std::move(*data)};
}

}  // namespace kavrin::worker
