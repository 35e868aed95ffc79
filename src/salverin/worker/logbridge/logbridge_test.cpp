/*
 * Sends two records through the bridge into a temporary file and checks what arrives, including
 * the fallback for a null logger.
 */
#include "salverin/worker/logbridge/logbridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace salverin::worker::logbridge {
namespace {

TEST(LogbridgeTest, RecordsGoIntoTheWorkersLogger) {
  char tmpl[] = "/tmp/worker-bridge-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  {
    // Both l and b hold the core, so the descriptor closes when this block ends.
    logger::Logger l(logger::Options{.level = logger::Level::kWarn, .fd = fd, .close_fd = true});
    media::ffexec::Logger b = Bridge(&l);
    b(base::log::Level::kInfo, "below the level", {});
    b(base::log::Level::kError, "ffmpeg failed", {{"code", 1}});
  }
  auto data = base::fs::ReadFile(tmpl);
  ::unlink(tmpl);
  ASSERT_TRUE(data);
  // A second record would make parse throw on the trailing text.
  auto j = nlohmann::json::parse(*data);  // exactly one line
  EXPECT_EQ(j["msg"], "ffmpeg failed");
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["code"], 1);
  EXPECT_TRUE(j.contains("stacktrace"));
  EXPECT_TRUE(static_cast<bool>(Bridge(nullptr)));
}

}  // namespace
}  // namespace salverin::worker::logbridge
