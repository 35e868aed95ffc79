/*
 * Checks both layouts, level parsing and thresholds, and sampling by logging into a temporary file
 * and reading it back. The fixture creates the file, and the logger from Make takes over its
 * descriptor and closes it when the last copy goes. That is why the tests log inside an inner
 * block and read the lines after it. The fixture's clock stands still unless a test moves it,
 * which makes timestamps and sampling repeatable.
 */
#include "salverin/worker/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"

namespace salverin::worker::logger {
namespace {

// A logger writing to a fresh file, with a clock the test sets.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/worker-logger-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    fd_ = fd;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Call it once per test: the returned logger owns fd_, and a second one would close the same
  // descriptor again. The clock reads now_ through this, so a later change to now_ reaches a
  // logger that already exists.
  Logger Make(Layout layout, Level level = Level::kInfo) {
    return Logger(
        Options{.level = level, .layout = layout, .fd = fd_, .close_fd = true, .now = [this] {
                  return now_;
                }});
  }
  std::vector<std::string> Lines() {
    auto data = base::fs::ReadFile(path_);
    std::vector<std::string> out;
    size_t start = 0;
    // A file that cannot be read yields no lines, which the callers' size checks or at(0) then
    // report. A last line without a newline is still returned.
    while (data && start < data->size()) {
      size_t nl = data->find('\n', start);
      if (nl == std::string::npos) nl = data->size();
      out.push_back(data->substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::string path_;
  int fd_ = -1;
  base::Time now_ = base::FromUnix(1765960000, 250'000'000);
};

TEST_F(LoggerTest, JsonLayout) {
  {
    Logger l = Make(Layout::kJson);
    l.Named("sessions").Info("worker identity resolved", {{"worker_id", "8e1a2b3c4d5e"}, {"n", 3}});
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys as written; plain json would sort them and the order check below
  // would say nothing about the output.
  auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ts", "level", "logger", "caller", "msg", "worker_id", "n"}));
  // The fixture's 250,000,000 nanoseconds become the fraction .25, which a double holds exactly.
  EXPECT_DOUBLE_EQ(j["ts"].get<double>(), 1765960000.25);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["logger"], "sessions");
  EXPECT_TRUE(j["caller"].get<std::string>().starts_with("logger/logger_test.cpp:")) << j["caller"];
  EXPECT_EQ(j["msg"], "worker identity resolved");
  EXPECT_EQ(j["n"], 3);
}

TEST_F(LoggerTest, ErrorsCarryAStackTrace) {
  {
    Logger l = Make(Layout::kJson);
    l.Error("claim jobs failed", {{"error", base::Errorf("claim: refused")}});
  }
  auto j = nlohmann::json::parse(Lines().at(0));
  EXPECT_EQ(j["error"], "claim: refused");
  EXPECT_FALSE(j["stacktrace"].get<std::string>().empty());
  // Without a name the key is left out, not written as an empty string.
  EXPECT_FALSE(j.contains("logger"));
}

TEST_F(LoggerTest, ConsoleLayout) {
  {
    Logger l = Make(Layout::kConsole);
    l.Warn("hw detection failed, capabilities empty", {{"error", "list hwaccels: exit status 1"}});
    l.Info("self-update disabled");
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> cols;
  size_t start = 0;
  // Splits at tabs; the piece after the last tab is added once the loop ends.
  for (size_t tab; (tab = lines[0].find('\t', start)) != std::string::npos; start = tab + 1) {
    cols.push_back(lines[0].substr(start, tab - start));
  }
  cols.push_back(lines[0].substr(start));
  // Time, level, caller, message and fields make five columns; an unnamed logger adds no name
  // column.
  ASSERT_EQ(cols.size(), 5u) << lines[0];
  EXPECT_EQ(cols[0], "2025-12-17T08:26:40.250Z");
  EXPECT_EQ(cols[1], "warn");
  EXPECT_TRUE(cols[2].starts_with("logger/logger_test.cpp:"));
  EXPECT_EQ(cols[3], "hw detection failed, capabilities empty");
  EXPECT_EQ(nlohmann::json::parse(cols[4])["error"], "list hwaccels: exit status 1");
  // With no fields the line ends at the message, with no trailing tab or empty object.
  EXPECT_TRUE(lines[1].ends_with("\tself-update disabled")) << lines[1];
}

TEST(LoggerLevelTest, Thresholds) {
  struct Case {
    std::string name;
    Level level;
  };
  const Case cases[] = {
      {"debug", Level::kDebug}, {"INFO", Level::kInfo},   {"Warning", Level::kWarn},
      {"warn", Level::kWarn},   {"error", Level::kError}, {"dpanic", Level::kDPanic},
      {"FATAL", Level::kFatal}, {"", Level::kInfo},       {"verbose", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;

  // Only Enabled is asked here, so the invalid descriptor is not written to.
  Logger fatal(Options{.level = Level::kFatal, .fd = -1});
  EXPECT_FALSE(fatal.Enabled(Level::kError));
  Logger debug(Options{.level = Level::kDebug, .fd = -1});
  EXPECT_TRUE(debug.Enabled(Level::kDebug));
  EXPECT_FALSE(Logger().Enabled(Level::kError));
}

TEST_F(LoggerTest, SamplingKeepsTheFirstHundredThenEveryHundredth) {
  {
    Logger l = Make(Layout::kJson);
    // Of these 1000 records the first 100 pass, then counts 200, 300 and so on up to 1000, which
    // is 9 more.
    for (int i = 0; i < 1000; i++) l.Info("claim failed", {{"i", i}});
    // Another message and another level are counted on their own.
    l.Warn("claim failed");
    l.Info("heartbeat failed");
    // A new second starts a new count.
    now_ += std::chrono::seconds(1);
    l.Info("claim failed", {{"i", 1000}});
  }
  auto lines = Lines();
  // The 2 are the warning and the other message, and the 1 is the record from the next second.
  ASSERT_EQ(lines.size(), 100u + 9u + 2u + 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[99])["i"], 99);
  // i starts at 0 and the count at 1, so the 200th record carries i 199.
  EXPECT_EQ(nlohmann::json::parse(lines[100])["i"], 199);
  EXPECT_EQ(nlohmann::json::parse(lines[108])["i"], 999);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["i"], 1000);
}

}  // namespace
}  // namespace salverin::worker::logger
