// The farm's side of one real `kavrin serve` with its built-in coordinator: once the library of
// the set-up is linked to a farm library, the server's seven workflows are registered with the
// coordinator and recorded in the catalogue.
#include <gtest/gtest.h>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using FarmTest = ServeFixture;

// The count the query gives on the server's catalogue; -1 when it cannot be read.
int64_t Count(const std::string& data, const std::string& sql) {
  auto pool = db::Open(kBg, "sqlite:" + data + "/kavrin.db");
  if (!pool) return -1;
  int64_t n = -1;
  auto row = (*pool)->QueryRow(kBg, sql);
  if (!row->Scan({&n})) n = -1;
  (*pool)->Close();
  return n;
}

TEST_F(FarmTest, LinkingALibraryRegistersTheWorkflows) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  EXPECT_EQ(Count(data_, "select count(*) from salverin_workflows"), 0);
  auto linked = Call("POST", "/kavrin/v1/libraries/salverin/reconcile");
  ASSERT_LT(linked.status, 300) << linked.body << "\n" << Out();
  ASSERT_TRUE(Eventually(
      [&] {
        return Count(data_,
                     "select count(*) from libraries where salverin_id is not null and "
                     "salverin_id <> ''") == 1 &&
               Count(data_, "select count(*) from salverin_workflows") == 7;
      },
      120s))
      << Out();
  EXPECT_EQ(Count(data_,
                  "select count(*) from salverin_workflows where version = 4 and name in "
                  "('kavrin-trickplay', 'kavrin-chapters')"),
            2);
  EXPECT_EQ(Count(data_, "select count(*) from salverin_workflows where version = 1"), 5);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
