#include "kavrin/app/startup/farm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::startup {
namespace {

namespace http = base::http;
using farmclient::testing::Coordinator;
using farmclient::testing::Reply;
using farmclient::testing::Seen;

class FarmTest : public store::testing::EngineTest {};

TEST_P(FarmTest, NoFarmConfiguredStartsNothing) {
  config::API api;
  EXPECT_EQ(Farm::Open(api, Farm::Deps{.db = &GetPool()}), nullptr);
  // A coordinator on another computer is not used before the server joined it.
  api.salverin_api_url = "https://farm.example.net/salverin/v1";
  EXPECT_EQ(Farm::Open(api, Farm::Deps{.db = &GetPool()}), nullptr);
}

TEST_P(FarmTest, TheOutputStoreIsTheFarmLibrarysInTheServersView) {
  Coordinator coord;
  std::atomic<int> status = 200;
  const std::string lib = R"({"id":"L1","name":"films","path":"/srv/share/films",)"
                          R"("effective_output_root":"/srv/share/.salverin/L1"})";
  // The list always answers 200, so Reconcile keeps working while status changes only the answer
  // for a single library.
  coord.SetAnswer([&status, &lib](http::ResponseWriter& w, const Seen& s) {
    if (s.path.ends_with("/libraries")) return Reply(w, 200, R"({"items":[)" + lib + "]}");
    Reply(w, status.load(), lib);
  });
  config::API api;
  api.salverin_api_url = coord.API();
  api.media_root = "/media";
  api.salverin_share = sharepath::Map{.kavrin = "/mnt/share", .salverin = "/srv/share"};
  auto farm = Farm::Open(api, Farm::Deps{.db = &GetPool()});
  ASSERT_NE(farm, nullptr);

  store::Libraries libs = Repo<store::Libraries>();
  auto linked = libs.CreateLibrary(Ctx(), "films", "movies", "/films", {}, {});
  ASSERT_TRUE(linked);
  ASSERT_TRUE(libs.SetLibraryLink(Ctx(), linked->id, "L1", "/srv/share/films", false));
  auto plain = libs.CreateLibrary(Ctx(), "home", "movies", "/home", {}, {});
  ASSERT_TRUE(plain);
  store::MediaFile in_linked;
  in_linked.library_id = linked->id;
  store::MediaFile in_plain;
  in_plain.library_id = plain->id;

  auto root = farm->OutputRoot(Ctx(), in_linked);
  ASSERT_TRUE(root) << root.error().Message();
  // The coordinator's /srv/share/.salverin/L1 has its /srv/share swapped for /mnt/share by the
  // share map.
  EXPECT_EQ(*root, "/mnt/share/.salverin/L1");
  auto none = farm->OutputRoot(Ctx(), in_plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Asked once; a link change asks again, and a coordinator that cannot answer is an error.
  ASSERT_TRUE(farm->OutputRoot(Ctx(), in_linked));
  // Three lookups make one request: the first fills the cache, the unlinked library returns before
  // asking, and the last is served from the cache.
  EXPECT_EQ(coord.Requests().size(), 1u);
  status = 500;
  // Without this the cached root would still be returned and the 500 never seen.
  ASSERT_TRUE(farm->Linker().Reconcile(Ctx()));
  EXPECT_FALSE(farm->OutputRoot(Ctx(), in_linked));
  status = 404;
  // The failed lookup cached nothing, so this one asks again; a 404 means the farm has no such
  // library, which gives an empty root and not an error.
  auto gone = farm->OutputRoot(Ctx(), in_linked);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
}

KAVRIN_STORE_ENGINES(FarmTest);

}  // namespace
}  // namespace kavrin::startup
