/*
 * Pins down the rules of Validate and the behaviour of LimitService on a real store. The Validate
 * table needs no store and compares whole messages, so both the wording and the order of the
 * checks are fixed by it. The service tests build their data through the store and through Put,
 * then read it back with List.
 */
#include "salverin/api/limits/limits.h"

#include <gtest/gtest.h>

#include "salverin/api/limits/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/workers/testing.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::limits {
namespace {

// Rows that break several rules at once prove the order: " bad" with 0 and a relative path must
// report the name, and "share:films" with 0 and a trailing slash must report max_running. The rows
// with 64 and 65 letters mark the two sides of the length limit.
TEST(ValidateTest, RefusesWithTheFirstFailingRule) {
  const std::string name_msg =
      "invalid limit: name must be 1 to 64 characters without , { } \" or \\";
  struct Case {
    std::string name;
    int64_t max_running;
    std::string path;
    std::string want;  // empty: accepted
  } cases[] = {
      {"encode", 2, "", ""},
      {std::string(64, 'a'), 1, "", ""},
      {std::string(65, 'a'), 1, "", name_msg},
      {"", 1, "", name_msg},
      {" encode", 1, "", name_msg},
      {"encode\t", 1, "", name_msg},
      {"a{b", 1, "", name_msg},
      {"a,b", 1, "", name_msg},
      {"a\"b", 1, "", name_msg},
      {"a\\b", 1, "", name_msg},
      {" bad", 0, "relative", name_msg},  // the name is checked first
      {"encode", 0, "", "invalid limit: max_running must be at least 1"},
      {"share:films", 0, "/media/films/", "invalid limit: max_running must be at least 1"},
      {"share:films", 2, "/media/films", ""},
      {"share:films", 2, "", ""},
      {"share:films", 2, "/media/films/",
       "invalid limit: path \"/media/films/\" is not a clean absolute path"},
      {"share:films", 2, "media/films",
       "invalid limit: path \"media/films\" is not a clean absolute path"},
      {"share:films", 2, "/media//films",
       "invalid limit: path \"/media//films\" is not a clean absolute path"},
      {"share:films", 2, "/media/../films",
       "invalid limit: path \"/media/../films\" is not a clean absolute path"},
      {"encode", 2, "/media/films",
       "invalid limit: a limit with a path is a share, and its name starts with \"share:\""},
  };
  for (const Case& c : cases) {
    auto st = Validate(c.name, c.max_running, c.path);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << " " << st.error().Message();
      continue;
    }
    // This must be an ASSERT: the next lines read the error, which exists only if the status
    // failed.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidLimit)) << c.name;
  }
}

class LimitServiceTest : public store::testing::EngineTest {
 protected:
  // The path is inserted as given, with no service in between, so a test decides whether the
  // stored form is relative or absolute.
  void AddLibrary(const std::string& id, const std::string& name, const std::string& path) {
    store::Library l;
    l.id = id;
    l.name = name;
    l.path = path;
    l.created_at = l.updated_at = base::Now();
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
  }
  // The media root "/media" turns the stored "films" into "/media/films", the path of the share
  // limit used below.
  LimitService Service() { return LimitService(limits::TestRepos(S()), "/media"); }
};

TEST_P(LimitServiceTest, ListFillsTheLibrariesOfEachShareAndWritesNothing) {
  AddLibrary("L1", "Films", "films");
  AddLibrary("L2", "Shows", "/srv/tv/shows");
  LimitService svc = Service();
  auto put = svc.Put(Ctx(), "encode", 3, "");
  ASSERT_TRUE(put) << put.error().Message();
  ASSERT_TRUE(svc.Put(Ctx(), "share:films", 2, "/media/films"));

  // Only the limits that exist are listed: nothing is created by reading.
  auto list = svc.List(Ctx());
  ASSERT_TRUE(list) << list.error().Message();
  // Shows has no share limit at this point, so a third entry would mean that List had created one.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "encode");
  EXPECT_TRUE((*list)[0].libraries.empty());
  EXPECT_EQ((*list)[1].name, "share:films");
  EXPECT_EQ((*list)[1].libraries, std::vector<std::string>{"Films"});

  // The shares made at start cover every library; a deleted one comes back then.
  ASSERT_TRUE(workers::EnsureLibraryShares(Ctx(), workers::TestShareRepos(S()), "/media"));
  list = svc.List(Ctx());
  ASSERT_TRUE(list);
  std::vector<std::string> covered;
  for (const auto& l : *list) {
    for (const auto& name : l.libraries) covered.push_back(l.name + "=" + name);
  }
  // Two entries for two libraries: each is covered once. Only the share of Films is checked by
  // name.
  EXPECT_EQ(covered.size(), 2u);
  EXPECT_NE(std::find(covered.begin(), covered.end(), "share:films=Films"), covered.end());
}

TEST_P(LimitServiceTest, PutReplacesAndDeleteKnowsUnknownNames) {
  LimitService svc = Service();
  ASSERT_TRUE(svc.Put(Ctx(), "encode", 3, ""));
  auto put = svc.Put(Ctx(), "encode", 5, "");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->max_running, 5);
  auto list = svc.List(Ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].max_running, 5);

  // A refused Put must leave the earlier limit of 5 in place, which the next listing confirms.
  auto refused = svc.Put(Ctx(), "encode", 0, "");
  ASSERT_FALSE(refused);
  list = svc.List(Ctx());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].max_running, 5);

  ASSERT_TRUE(svc.Delete(Ctx(), "encode"));
  // The second delete finds nothing, which must be an error and not a silent success.
  auto again = svc.Delete(Ctx(), "encode");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrStepLimitNotFound));
}

SALVERIN_STORE_ENGINES(LimitServiceTest);

}  // namespace
}  // namespace salverin::api::limits
