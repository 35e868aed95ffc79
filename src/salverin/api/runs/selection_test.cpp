#include "salverin/api/runs/selection.h"

#include <gtest/gtest.h>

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
