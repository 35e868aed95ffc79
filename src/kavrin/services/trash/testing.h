// For tests of deleting and restoring: a temporary media root served by one media worker of a
// fleet, and files put below it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kavrin/localworker/worker/testing.h"

namespace kavrin::trash::testing {

// Writes body to p, making its folders.
inline void PutFile(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A fixture's media root: <tmp>/<prefix>-XXXXXX/media with the device folders the worker looks
// at, and a fleet that reaches the worker StartWorker starts over it.
class MediaRoot : public worker::testing::FleetWorker {
 protected:
  // For SetUp; a failure is fatal to the test.
  void OpenMediaRoot(std::string_view prefix) {
    OpenWorkerFolder(prefix);
    if (::testing::Test::HasFatalFailure()) return;
    OpenFleet();
  }

  // For TearDown, once what calls the fleet has gone: the fleet, the worker, then the folder.
  void CloseMediaRoot() { CloseFleetWorker(); }
};

}  // namespace kavrin::trash::testing
