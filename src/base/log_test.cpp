/*
 * Checks the logger in two ways: exact lines from FormatRecord, which touches no global state, and
 * whole Log calls through a fixture that captures the output. The fixture swaps in its own sink
 * and a fixed clock, and puts the defaults back afterwards, because the logger's settings are
 * shared by the whole process. The last test logs from several threads at once to show that
 * records stay whole.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/env.h"

namespace base::log {
namespace {

const Time kT = FromUnix(1709294400, 123456789);  // 2024-03-01T12:00:00.123456789Z

// Passes one attribute or more for each type a Value can hold. The uint64_t maximum shows that
// large integers keep all their digits instead of going through a double.
TEST(Log, JsonRecord) {
  base::Error err = Wrap(base::Error("disk full"), "write segment");
  std::string line = FormatRecord(Format::kJson, kT, Level::kWarn, "serve <stale> metadata",
                                  {{"key", "a\"b"},
                                   {"n", 42},
                                   {"big", uint64_t{18446744073709551615ULL}},
                                   {"ratio", 0.25},
                                   {"ok", true},
                                   {"took", std::chrono::milliseconds{1500}},
                                   {"at", FromUnix(0)},
                                   {"err", err},
                                   {"sv", std::string_view("v")},
                                   {"s", std::string("w")}});
  // The 1500 ms come out as 1500 * 1000000 = 1500000000 ns, the wrapped error as outer text before
  // inner, and "<" and ">" unescaped.
  EXPECT_EQ(line,
            "{\"time\":\"2024-03-01T12:00:00.123456789Z\",\"level\":\"WARN\","
            "\"msg\":\"serve <stale> metadata\",\"key\":\"a\\\"b\",\"n\":42,"
            "\"big\":18446744073709551615,\"ratio\":0.25,\"ok\":true,\"took\":1500000000,"
            "\"at\":\"1970-01-01T00:00:00Z\",\"err\":\"write segment: disk full\","
            "\"sv\":\"v\",\"s\":\"w\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// Mixes values that need quotes with ones that don't: a space, "=", a newline, an empty value and
// a no-break space bring quotes, while "é" and the "µ" of a duration stay bare.
TEST(Log, TextRecord) {
  std::string line = FormatRecord(Format::kText, kT, Level::kInfo, "scan done",
                                  {{"files", 12},
                                   {"dir", "/media/TV Shows"},
                                   {"empty", ""},
                                   {"eq", "a=b"},
                                   {"took", std::chrono::seconds{90}},
                                   {"f", 1e6},
                                   {"g", 0.5},
                                   {"line", "a\nb"},
                                   {"name", "caf\xc3\xa9"},
                                   {"nbsp",
                                    "a\xc2\xa0"
                                    "b"},
                                   {"us", std::chrono::microseconds{2}}});
  EXPECT_EQ(line,
            "time=2024-03-01T12:00:00.123Z level=INFO msg=\"scan done\" files=12 "
            "dir=\"/media/TV Shows\" empty=\"\" eq=\"a=b\" took=1m30s f=1e+06 g=0.5 "
            "line=\"a\\nb\" name=caf\xc3\xa9 nbsp=\"a\xc2\xa0"
            "b\" us=2\xc2\xb5s\n");
  // Without attributes nothing follows msg, not even a space, and a whole second still shows
  // ".000".
  EXPECT_EQ(FormatRecord(Format::kText, FromUnix(0), Level::kError, "x", {}),
            "time=1970-01-01T00:00:00.000Z level=ERROR msg=x\n");
}

// Names are matched in any case, "warning" is a second name for kWarn, and an unknown word such as
// "verbose" falls back to kInfo.
TEST(Log, Levels) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"info", Level::kInfo},
               {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"error", Level::kError},
               {"", Level::kInfo},       {"verbose", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  MapEnv env({{"LOG_LEVEL", "debug"}});
  EXPECT_EQ(LevelFromEnv(env), Level::kDebug);
  EXPECT_EQ(LevelFromEnv(MapEnv()), Level::kInfo);
}

// Captures what Log delivers. Tests that change the level or the format can rely on TearDown to
// undo it.
class LogSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copies each line, since the view points into a string that ends with the Log call.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    SetClock([] { return kT; });
  }
  void TearDown() override {
    // The sink holds this fixture's address, so it has to go before the fixture is destroyed.
    SetSink(nullptr);
    SetClock(nullptr);
    SetLevel(Level::kInfo);
    SetFormat(Format::kJson);
  }
  std::vector<std::string> lines_;  // written by the sink under the logger's lock
};

// Five calls give three lines: Debug (-4) is below kInfo (0), and Warn (4) is below kError (8).
// Level and format are changed between calls to show that each applies from the next record on.
TEST_F(LogSinkTest, FiltersByLevelAndFormats) {
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown", {{"k", 1}});
  SetLevel(Level::kDebug);
  Debug("now shown");
  SetFormat(Format::kText);
  SetLevel(Level::kError);
  Warn("hidden too");
  Error("failed", {{"err", base::Error("boom")}});
  // Stops the test here on a wrong count, as the checks below index into the vector.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "{\"time\":\"2024-03-01T12:00:00.123456789Z\",\"level\":\"INFO\",\"msg\":\"shown\","
            "\"k\":1}\n");
  EXPECT_NE(lines_[1].find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_EQ(lines_[2], "time=2024-03-01T12:00:00.123Z level=ERROR msg=failed err=boom\n");
}

// Four threads with 200 records each must give 800 lines.
TEST_F(LogSinkTest, OneWritePerRecordAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Takes t by value: the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // After the joins no thread writes to lines_ any more, so it can be read without the logger's
  // lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& l : lines_) {
    ASSERT_EQ(l.back(), '\n');
    // The first newline is also the last character, so no two records share a captured line.
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_TRUE(nlohmann::json::accept(l));
  }
}

}  // namespace
}  // namespace base::log
