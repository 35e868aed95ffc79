// For tests of deleting and restoring: a temporary media root served by one media worker of a
// fleet, and files put below it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kavrin/fleet/workers/testing.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::trash::testing {

// Writes body to p, making its folders.
inline void PutFile(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A fixture's media root: <tmp>/<prefix>-<pid>-<n>/media with the device folders the worker looks
// at, and a fleet that reaches the worker StartWorker starts over it.
class MediaRoot {
 protected:
  // For SetUp; a failure is fatal to the test.
  void OpenMediaRoot(std::string_view prefix) {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    root_ = dir_ / "media";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "dri");
    std::filesystem::create_directories(dir_ / "drm");
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
  }

  // For TearDown, once what calls the fleet has gone: the fleet, the worker, then the folder.
  void CloseMediaRoot() {
    fleet_.reset();
    worker_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the media worker "w1" over the media root and adds it to the fleet.
  void StartWorker() {
    config::Worker c;
    c.name = "w1";
    c.media_root = root_.string();
    c.work_dir = (dir_ / "work").string();
    c.ffmpeg_bin = "ffmpeg";
    c.ffprobe_bin = "ffprobe";
    c.video_encoder = "libx264";
    worker::NewOptions opts;
    opts.hardware = {(dir_ / "dri").string(), (dir_ / "drm").string()};
    auto s = worker::New(base::Context::Background(), std::move(c), opts);
    ASSERT_TRUE(s) << s.error().Message();
    worker_ = std::move(*s);
    ASSERT_TRUE(fleet_->Add("w1", worker_->Handler()));
  }

  std::filesystem::path dir_, root_;
  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<worker::Server> worker_;
};

}  // namespace kavrin::trash::testing
