/*
 * Tests HomePrefs against a real database: the filter limit, unknown profiles, parallel adds, and
 * filters stored together with their layout. Each test creates its own profile, makes its changes
 * through HomePrefs and reads the outcome back through Browsing and ProfileState, so it checks
 * what was stored and not just what the calls returned.
 */
#include "kavrin/data/store/home_prefs.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class HomePrefsTest : public testing::EngineTest {
 protected:
  // Inserts a new profile and returns its id as text. The check is an EXPECT because the fatal
  // ASSERT macros work only in functions returning void.
  std::string User() {
    std::string id;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into users (name, role, pin_hash) values ('Ann', 'member', "
                            "'pin') returning id::text")
                  ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }
  // Filters differ only in their id, and the fixed name F is what the update test expects to find
  // after a refused change.
  static SavedFilter Filter(std::string id) {
    return SavedFilter{.id = std::move(id),
                       .name = "F",
                       .page = "movies",
                       .browse = {.sort = "title", .order = "asc"}};
  }
};

TEST_P(HomePrefsTest, LimitAndUnknownProfile) {
  HomePrefs prefs(&GetPool());
  Browsing browsing(&GetPool());
  std::string u = User();
  // Fills the profile with f0 to f49, so the next add is the 51st and the first to be refused.
  for (size_t i = 0; i < kMaxSavedFilters; ++i) {
    ASSERT_TRUE(prefs.AddSavedFilter(Ctx(), u, Filter("f" + std::to_string(i))));
  }
  auto st = prefs.AddSavedFilter(Ctx(), u, Filter("over"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrSavedFilterLimit));
  EXPECT_EQ(browsing.SavedFilters(Ctx(), u)->size(), kMaxSavedFilters);

  // The text not-an-id passes through NormalID unchanged and can be refused by the database
  // itself; the caller still has to see ErrNotFound, as for a missing row.
  for (std::string who : {"00000000-0000-0000-0000-000000000000", "not-an-id"}) {
    auto add = prefs.AddSavedFilter(Ctx(), who, Filter("x"));
    ASSERT_FALSE(add);
    EXPECT_TRUE(base::Is(add.error(), ErrNotFound)) << who;
  }
}

TEST_P(HomePrefsTest, ParallelAddsKeepEveryFilter) {
  HomePrefs prefs(&GetPool());
  std::string u = User();
  std::vector<std::future<base::Status>> adds;
  for (int i = 0; i < 20; ++i) {
    // The async policy gives each add a thread of its own. Without the row lock two adds could
    // read the same list, and the later write would drop the other's filter. The number i is
    // captured by value because the loop goes on changing it.
    adds.push_back(std::async(std::launch::async, [&, i] {
      return prefs.AddSavedFilter(Ctx(), u, Filter("f" + std::to_string(i)));
    }));
  }
  for (auto& a : adds) {
    auto st = a.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
  auto stored = Browsing(&GetPool()).SavedFilters(Ctx(), u);
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  for (const SavedFilter& f : *stored) ids.insert(f.id);
  // The set counts distinct ids, so 20 means that no add was lost; 20 also stays below the limit
  // of 50.
  EXPECT_EQ(ids.size(), 20u);
}

TEST_P(HomePrefsTest, LayoutIsStoredWithTheFilterOrNotAtAll) {
  HomePrefs prefs(&GetPool());
  ProfileState state(&GetPool());
  Browsing browsing(&GetPool());
  std::string u = User();
  // Gives the profile a layout beforehand, so the test can tell that the callback receives the
  // stored sections.
  ASSERT_TRUE(state.SaveHomeLayout(Ctx(), u, std::vector<HomeSection>{{"picks", true}}));

  auto failed = prefs.AddSavedFilter(
      Ctx(), u, Filter("a"),
      [](const std::vector<SavedFilter>&,
         const std::vector<HomeSection>&) -> base::Result<std::vector<HomeSection>> {
        return std::unexpected(base::Error("layout: broken"));
      });
  ASSERT_FALSE(failed);
  // The filter was already in the list passed to the callback, yet the callback's error kept it
  // from being stored.
  EXPECT_TRUE(browsing.SavedFilters(Ctx(), u)->empty());

  ASSERT_TRUE(prefs.AddSavedFilter(
      Ctx(), u, Filter("a"),
      [](const std::vector<SavedFilter>& filters,
         const std::vector<HomeSection>& stored) -> base::Result<std::vector<HomeSection>> {
        // One filter, not two: the new one is included, and the failed add before it left nothing
        // behind.
        EXPECT_EQ(filters.size(), 1u);
        std::vector<HomeSection> out = stored;
        out.push_back({"filter:" + filters.back().id, false});
        return out;
      }));
  EXPECT_EQ(browsing.SavedFilters(Ctx(), u)->size(), 1u);
  EXPECT_EQ(*state.HomeLayout(Ctx(), u),
            (std::vector<HomeSection>{{"picks", true}, {"filter:a", false}}));
}

TEST_P(HomePrefsTest, UpdateAndDelete) {
  HomePrefs prefs(&GetPool());
  ProfileState state(&GetPool());
  Browsing browsing(&GetPool());
  std::string u = User();
  ASSERT_TRUE(prefs.AddSavedFilter(Ctx(), u, Filter("a")));
  ASSERT_TRUE(prefs.AddSavedFilter(Ctx(), u, Filter("b")));

  // The callback renames the filter before it fails, which shows that a refused change does not
  // reach the stored list.
  auto refused = prefs.UpdateSavedFilter(Ctx(), u, "a", [](SavedFilter& f) -> base::Status {
    f.name = "changed";
    return std::unexpected(base::Error("bad"));
  });
  ASSERT_FALSE(refused);
  // Adds append, so a is at index 0 and b at index 1.
  EXPECT_EQ((*browsing.SavedFilters(Ctx(), u))[0].name, "F");
  auto changed = prefs.UpdateSavedFilter(Ctx(), u, "b", [](SavedFilter& f) -> base::Status {
    f.name = "B";
    return base::Ok();
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "B");
  EXPECT_EQ((*browsing.SavedFilters(Ctx(), u))[1].name, "B");
  auto missing = prefs.UpdateSavedFilter(Ctx(), u, "zz", [](SavedFilter&) { return base::Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // The only section of the layout stays; a section among others goes.
  ASSERT_TRUE(state.SaveHomeLayout(Ctx(), u, std::vector<HomeSection>{{"filter:a", false}}));
  ASSERT_TRUE(prefs.DeleteSavedFilter(Ctx(), u, "a"));
  // Removing the section would have emptied the layout, so filter:a stays in it although the
  // filter itself is gone.
  EXPECT_EQ(*state.HomeLayout(Ctx(), u), (std::vector<HomeSection>{{"filter:a", false}}));
  ASSERT_TRUE(state.SaveHomeLayout(Ctx(), u,
                                   std::vector<HomeSection>{{"filter:b", false}, {"picks", true}}));
  ASSERT_TRUE(prefs.DeleteSavedFilter(Ctx(), u, "b"));
  EXPECT_EQ(*state.HomeLayout(Ctx(), u), (std::vector<HomeSection>{{"picks", true}}));
  EXPECT_TRUE(browsing.SavedFilters(Ctx(), u)->empty());
  // The filter is already gone, so a second delete reports ErrNotFound instead of succeeding
  // without effect.
  auto again = prefs.DeleteSavedFilter(Ctx(), u, "b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
}

KAVRIN_STORE_ENGINES(HomePrefsTest);

}  // namespace
}  // namespace kavrin::store
