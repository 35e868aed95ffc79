#include "salverin/api/runs/selection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {
namespace {

TEST(SortByClaimOrderTest, PriorityThenNameKeepingListingOrder) {
  auto rule = [](std::string id, std::string name, int64_t priority) {
    store::Workflow w;
    w.id = std::move(id);
    w.name = std::move(name);
    w.priority = priority;
    return w;
  };
  std::vector<store::Workflow> list = {rule("1", "b", 1), rule("2", "a", 1), rule("3", "z", 5),
                                       rule("4", "B", 1), rule("5", "a", 1), rule("6", "x", -2)};
  SortByClaimOrder(list);
  std::vector<std::string> ids;
  for (const auto& w : list) ids.push_back(w.id);
  // "B" sorts before "a" by bytes; the two "a" records keep their listing order.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "2", "5", "1", "6"}));
}

TEST(DecodeMediaInfoTest, EachFileGetsWhatItsOwnRecordDecodesTo) {
  // Enough files for several chunks on several threads; each valid record is told apart by its
  // video width, so a decode landing on another file shows.
  const std::vector<std::string> odd = {
      "",  "not json", "[1, 2]", "{\"streams\": \"x\"}", "{\"format\": {\"duration\": \"soon\"}}",
      "{}"};
  std::vector<ScannedFile> files;
  for (int i = 0; i < 5'500; ++i) {
    ScannedFile f;
    f.file.id = "f" + std::to_string(i);
    if (i % 7 == 0) {
      f.file.media_info_json = odd[static_cast<size_t>(i / 7) % odd.size()];
    } else {
      media::probe::MediaInfo m;
      m.container = "matroska";
      media::probe::Stream v;
      v.kind = "video";
      v.codec = "h264";
      v.width = i;
      v.height = 1080;
      m.streams.push_back(v);
      f.file.media_info_json = nlohmann::json(m).dump();
    }
    f.info = media::probe::MediaInfo{};  // stale: every entry is set again
    files.push_back(std::move(f));
  }
  DecodeMediaInfo(files);
  int decoded = 0;
  for (const ScannedFile& f : files) {
    SCOPED_TRACE(f.file.id);
    EXPECT_EQ(f.info, FileMediaInfo(f.file));
    if (f.info) ++decoded;
  }
  EXPECT_GT(decoded, 4'000);
  ASSERT_TRUE(files[1].info);
  ASSERT_EQ(files[1].info->streams.size(), 1u);
  EXPECT_EQ(files[1].info->streams[0].width, 1);
  EXPECT_FALSE(files[0].info);  // an empty record
  EXPECT_FALSE(files[7].info);  // not JSON
}

TEST(NotYetRunTest, CountsSelectedFilesAndThoseWithoutRuns) {
  rules::TranscodeRule rule;
  rules::ApplyRuleDefaults(rule);
  auto file = [](std::string id, std::string role, int64_t size) {
    ScannedFile f;
    f.file.id = id;
    f.file.rel_path = id + ".avi";
    f.file.role = std::move(role);
    f.file.size = size;
    return f;
  };
  const std::vector<ScannedFile> files = {file("a", "original", 10), file("b", "output", 20),
                                          file("c", "original", 30), file("d", "", 40)};
  store::Library lib;
  lib.path = "/media/films";
  const std::set<std::string> ran = {"c", "b"};

  struct Case {
    std::string name;
    const std::set<std::string>* ran;
    std::vector<std::string> ids;
    int64_t bytes;
  };
  for (const Case& c : std::vector<Case>{{"no runs", nullptr, {"a", "c", "d"}, 80},
                                         {"some run", &ran, {"a", "d"}, 50}}) {
    NotYetRunCount n = NotYetRun(lib, "S", files, c.ran, rule);
    EXPECT_EQ(n.matches, 3) << c.name;  // the output is never selected
    EXPECT_EQ(n.file_ids, c.ids) << c.name;
    EXPECT_EQ(n.bytes, c.bytes) << c.name;
  }

  // A placement that gives no output path selects nothing.
  rule.placement.mode = "out_dir";
  rule.placement.out_root = "";
  EXPECT_FALSE(MatchesFile(files[0].file, nullptr, lib.path, rule));
}

}  // namespace
}  // namespace salverin::api::runs
