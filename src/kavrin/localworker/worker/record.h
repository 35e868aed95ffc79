// Tuner recordings on the media worker: a channel of a network tuner written into a file under
// the media root until an end time. The server's recorder starts a recording with POST
// /tv/recordings, follows it by listing /tv/recordings and stops it with DELETE
// /tv/recordings/{id}. Recordings live in memory only; the data goes to the destination with
// ".partial" appended and is renamed into place when the recording ends, so a worker that
// restarts mid-recording continues the same ".partial" file when the server posts the same id
// and path again. A lost tuner stream is asked for again after a pause until the end time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/wire/recording.h"
#include "kavrin/localworker/worker/recwatch.h"
#include "media/hdhomerun/hdhomerun.h"

namespace kavrin::worker {

class TunerTap;

inline const base::Sentinel ErrNoRecording{"no such recording"};
inline const base::Sentinel ErrRecordingRequired{"id and channel are required"};

// The recorder's timers; tests shorten them.
struct RecorderTimers {
  // The pause before a lost tuner stream is asked for again.
  base::Duration retry = std::chrono::seconds(5);
  // A stream that delivers nothing for this long is dropped and asked for again.
  base::Duration stall = std::chrono::seconds(30);
  // How long a finished recording stays listed.
  base::Duration keep = std::chrono::hours(2);
  // A watch of a recording that nobody fetched for this long is ended.
  base::Duration watch_idle = std::chrono::seconds(60);
  // How long the first request of a watch waits for its first segment.
  base::Duration watch_start = std::chrono::seconds(30);
};

struct RecorderDeps {
  // The channel of the lineup behind the tuner addresses (the configured ones when empty).
  std::function<base::Result<salverin::media::hdhomerun::Channel>(
      const base::Context&, const std::string& number, const std::vector<std::string>& tuners)>
      channel;
  // The tap that the live stream of the channel reads from while a recording of it holds the
  // tap (absent: recordings share nothing).
  std::function<std::shared_ptr<TunerTap>(const std::string& number)> share;
  // A path as the server sends it to the local path under the media root.
  std::function<base::Result<std::string>(std::string_view)> resolve;
  RecorderTimers timers;
  // The ffmpeg program and the folder where the watches of recordings write their segments.
  std::string ffmpeg = "ffmpeg";
  std::string work_dir;
};

class Recorder {
 public:
  explicit Recorder(RecorderDeps deps);
  // Stops every recording (StopAll).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Accepts a recording, or extends the active one of the same id to the new end time.
  base::Result<wire::RecordStatus> Start(const wire::RecordRequest& req);
  // Ends the recording and waits for it; its final status. ErrNoRecording for an unknown id.
  base::Result<wire::RecordStatus> Stop(std::string_view id);
  // Every recording but those finished longer ago than the keep time, which are forgotten.
  std::vector<wire::RecordStatus> List();
  // Ends every recording as the worker shuts down: their ".partial" files stay.
  void StopAll();

  // POST, GET and DELETE under "/tv/recordings", and GET "/tv/recordings/{id}/watch/{name}":
  // an HLS event playlist ("index.m3u8") and its segments of the recording from its start,
  // growing while it records, made by ffmpeg following the file.
  // Ends the watches nobody fetched lately.
  void ReapWatches();
  void AddRoutes(base::http::Router& router);

 private:
  struct Item;

  void Run(std::shared_ptr<Item> item);
  base::Status Capture(Item& item, base::Duration left);
  void Finish(Item& item);

  void HandleStart(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleList(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleStop(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWatch(base::http::ResponseWriter& w, base::http::Request& r);

  RecorderDeps deps_;
  std::mutex mu_;  // guards items_
  std::map<std::string, std::shared_ptr<Item>, std::less<>> items_;
  // The recordings' tasks; each ends when its recording has finished.
  base::Tasks tasks_;
  RecordingWatches watches_;
};

}  // namespace kavrin::worker
