// Live TV sessions: one channel of an HDHomeRun tuner relayed as an HLS ladder. A run reads the
// channel's transport stream with one ffmpeg (the tuner read) and pipes it into another that
// encodes the ladder into the run folder; the session serves that folder's playlists, tagged
// with the reader, and its segments.
//
// Layout, inside the session folder <client>/<key> of the cache:
//   run-001/index.m3u8   the master playlist
//   run-001/v<i>.m3u8    rung i's playlist of the latest kLiveWindow segments
//   run-001/v<i>_s<n>.ts the segments, 2 s each; older ones are deleted
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "media/engine/admission.h"
#include "media/ffexec/ffexec.h"
#include "media/session/session.h"
#include "media/slots/slots.h"

namespace salverin::media::engine {

// The ladder's segment length and playlist window, and the master playlist's name.
inline constexpr int kLiveSegment = 2;
inline constexpr int kLiveWindow = 10;
inline constexpr std::string_view kLiveMaster = "index.m3u8";
// How long a playlist request waits for a new stream (AC-4 channels take longer), and how
// often it looks.
inline constexpr base::Duration kLiveStartLimit = std::chrono::seconds(25);
inline constexpr base::Duration kLiveStartLimitAC4 = std::chrono::seconds(38);
inline constexpr base::Duration kLivePoll = std::chrono::milliseconds(200);
// How long the tuner read waits for the tuner's next bytes before it gives up.
inline constexpr base::Duration kLiveReadStall = std::chrono::seconds(10);
// A device frees a tuner only once it notices the connection closed: for this long after a live
// run ends, a tune it refuses as busy is tried again.
inline constexpr base::Duration kLiveTunerFreeing = std::chrono::seconds(3);
// A stream nobody fetched anything of for kLiveIdle is stopped; readers not seen for
// kLiveReaderIdle are forgotten; the housekeeping runs every kLiveReapEvery.
inline constexpr base::Duration kLiveIdle = std::chrono::seconds(40);
inline constexpr base::Duration kLiveReaderIdle = std::chrono::seconds(600);
inline constexpr base::Duration kLiveReapEvery = std::chrono::seconds(5);

// Closed once; waiters wake.
class Gate {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// One run of the ladder.
struct LiveStream {
  std::string dir;  // the run folder
  int rungs = 0;
  base::Duration start_limit{};
  base::Time started{};
  base::CancelFunc cancel;                     // kills both processes
  std::shared_ptr<Gate> done;                  // closed once both processes have ended
  std::shared_ptr<ffexec::StderrTail> stderr;  // complete once done is closed
  engine::Release release;

  // Ends the run, waits for its processes and removes its folder.
  void Stop();
  // Nothing while starting; ok once every rung's playlist lists three segments; the run's
  // failure once it has ended.
  base::Result<bool> Ready() const;
};

// One live session; `client`, `key`, `spec`, `open` and `dir` are fixed, the rest is guarded by
// `mu`.
struct LiveSession {
  std::string client;
  std::string key;
  std::string spec;
  session::Open open;  // without reader and start position, with the tuners of its first prepare
  std::string dir;
  std::mutex mu;
  base::Time expires{};
  std::map<std::string, base::Time> readers;
  base::Time last_access{};
  std::shared_ptr<LiveStream> stream;
  std::shared_ptr<Gate> starting;
  int runs = 0;
  bool gone = false;
};

// Nothing when a channel's stream address, which the device's lineup names, is one the tuner
// read may open: plain HTTP or HTTPS, never a file or another protocol of ffmpeg's.
base::Status CheckStreamURL(std::string_view url);
// The feeding side of a live ladder: for a channel whose audio is AC-4 the converter (its audio
// as float PCM in NUT), otherwise a tuner read that copies the first video and audio streams as
// MPEG-TS, from the channel's address or from `shared`, a pipe of a recording's tuner stream.
struct LiveFeed {
  std::shared_ptr<ffexec::Cmd> reader;  // the tuner read; null for the converter
  std::shared_ptr<base::Tasks> converter = std::make_shared<base::Tasks>();
  std::shared_ptr<std::string> error = std::make_shared<std::string>();  // the converter's

  // Waits for the feeding side to end (its context cancelled, its input over or the pipe shut).
  void Wait() const;
  // The tuner read's error output; empty for the converter.
  std::string ReaderTail() const;
};
// Starts the feed of the channel at url into out_fd. It takes out_fd and shared (-1: none) over:
// each is closed once the feed holds it, and when the feed fails to start. `tail` receives the
// converter's own complaints as it writes them.
base::Result<LiveFeed> StartLiveFeed(const base::Context& ctx, const std::string& ffmpeg,
                                     const std::string& url, bool ac4, int out_fd, int shared,
                                     std::function<void(std::string_view)> tail);
// The error of a run that ended before it was ready, from its error output.
base::Error LiveFailure(std::string_view tail);
// The playlist with "?r=<reader>" after every URI line that has none; unchanged without a reader.
base::Result<std::string> LivePlaylist(const std::string& path, const std::string& reader);

// What LiveFile gives: a playlist's bytes, or a segment's path.
struct LiveAnswer {
  bool playlist = false;
  std::string bytes;
  std::string path;
};

}  // namespace salverin::media::engine
