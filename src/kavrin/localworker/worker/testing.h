// For tests that run a real media worker: a temporary folder with the worker's media root and the
// empty device folders its hardware probe reads, the configuration of the worker "w1" over them,
// and (FleetWorker) a fleet on loopback that reaches the worker through the real tunnel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/testing.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::worker::testing {

// <tmp>/<prefix>-XXXXXX holding the media root "media" and the device folders "dri" and "drm".
class WorkerFolder {
 protected:
  // For SetUp; a failure is fatal to the test.
  void OpenWorkerFolder(std::string_view prefix) {
    folder_.emplace(std::string(prefix));
    dir_ = folder_->Path();
    ASSERT_TRUE(std::filesystem::is_directory(dir_)) << dir_;
    root_ = dir_ / "media";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "dri");
    std::filesystem::create_directories(dir_ / "drm");
  }

  // For TearDown, once the worker has stopped.
  void CloseWorkerFolder() { folder_.reset(); }

  // The media worker "w1" over the media root, working in <folder>/work with ffmpeg and libx264.
  config::Worker WorkerConfig() const {
    config::Worker c;
    c.name = "w1";
    c.media_root = root_.string();
    c.work_dir = (dir_ / "work").string();
    c.ffmpeg_bin = "ffmpeg";
    c.ffprobe_bin = "ffprobe";
    c.video_encoder = "libx264";
    return c;
  }

  // Builds a worker from c; its hardware probe looks only at the empty device folders. Its whole
  // media root is readable from the start, unless the server's push is to name what is
  // (by_server).
  base::Result<std::unique_ptr<Server>> NewWorker(config::Worker c, NewOptions opts = {},
                                                  bool by_server = false) const {
    opts.hardware = {(dir_ / "dri").string(), (dir_ / "drm").string()};
    if (!by_server) opts.media_root_open = true;
    return New(base::Context::Background(), std::move(c), std::move(opts));
  }

  std::optional<base::testing::TempFolder> folder_;
  std::filesystem::path dir_, root_;
};

// A worker folder whose worker "w1" a fleet reaches.
class FleetWorker : public WorkerFolder {
 protected:
  // Makes the fleet when there is none yet; a failure is fatal to the test.
  void OpenFleet() {
    if (fleet_) return;
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
  }

  // Builds the worker of c with opts and adds it to the fleet (made when there is none) under c's
  // name with the capabilities it reports; a failure is fatal to the test.
  void StartWorker(const config::Worker& c, NewOptions opts = {}) {
    auto s = NewWorker(c, std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    worker_server_ = std::move(*s);
    OpenFleet();
    if (::testing::Test::HasFatalFailure()) return;
    worker_ = fleet_->Add(c.name, worker_server_->Handler(), worker_server_->Capabilities());
    ASSERT_TRUE(worker_);
  }
  // The worker of WorkerConfig.
  void StartWorker() { StartWorker(WorkerConfig()); }

  // The fleet, then the worker.
  void StopWorker() {
    fleet_.reset();
    worker_server_.reset();
  }

  // For TearDown, once what calls the fleet has gone: the fleet, the worker, then the folder.
  void CloseFleetWorker() {
    StopWorker();
    CloseWorkerFolder();
  }

  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<Server> worker_server_;
  // The fleet's handle on the worker.
  std::shared_ptr<const tunnel::Worker> worker_;
};

}  // namespace kavrin::worker::testing
