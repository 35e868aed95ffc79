// The farm's side of one real `kavrin serve` with its built-in coordinator: at start the server
// links the library of the set-up to a farm library and registers its seven workflows with the
// coordinator, and its own farm worker joins the coordinator with the worker credential issued for
// it, is enabled and scans the library, so the files' probes and trick-play sheets come back to
// the catalogue from the farm.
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

TEST_F(FarmTest, TheLocalFarmWorkerScansTheLinkedLibrary) {
  // A household's films were written long ago; the farm holds back files changed in the last
  // minutes as still being written.
  for (const auto& e : fs::directory_iterator(films_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  // Linked by the start-up's reconcile, without anyone asking.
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
  // Asking again changes nothing.
  auto again = Call("POST", "/kavrin/v1/libraries/salverin/reconcile");
  ASSERT_LT(again.status, 300) << again.body << "\n" << Out();
  EXPECT_EQ(Count(data_, "select count(*) from libraries where salverin_id <> ''"), 1);

  // The farm worker announces itself with its own certificate and the server enables it.
  ASSERT_TRUE(Eventually(
      [&] { return Out().find("local salverin worker enabled") != std::string::npos; }, 120s))
      << Out();
  // The linked library is fed by the farm alone: the probes come from the farm worker's scan.
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  // A probed film gets its trick-play sheet made on the farm.
  ASSERT_TRUE(Eventually(
      [&] {
        return Count(data_, "select count(*) from analyses where trickplay is not null") >= 1;
      },
      180s))
      << "no trick-play sheet came back from the farm\n"
      << Out();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
