// The farm link report, linking and the generated-output folders, over the library linker and a
// stand-in farm.
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/linker/testing.h"

namespace kavrin::handler::hubtest {
namespace {

using linker::testing::Farm;
using linker::testing::Remote;
using nlohmann::json;

class LibraryLinkTest : public HubTest {
 protected:
  // Writes straight to the store, not through the library routes, so the library starts without a
  // link. The path is relative to the media root. After a failed creation it returns an empty id
  // and the test runs on.
  std::string Lib(const std::string& name, const std::string& path) {
    auto l = store_->libraries.CreateLibrary(Ctx(), name, "movies", path, {}, {});
    EXPECT_TRUE(l) << l.error().Message();
    return l ? l->id : "";
  }
  // The hub with a linker toward the farm (none when null) sharing /srv/media as /mnt/share;
  // hosted, the server and the farm see one disk from its root with no map.
  void Serve(Farm* farm, bool hosted = false) {
    // Without a farm lo.api stays unset, which gives a linker that exists but is not configured,
    // unlike a null links pointer.
    linker::Options lo;
    if (farm != nullptr) {
      auto client = farmclient::Client::New(farm->API());
      // A fatal assertion here leaves Serve but not the calling test.
      ASSERT_TRUE(client) << client.error().Message();
      lo.api = *client;
    }
    lo.media_root = hosted ? "/" : "/srv/media";
    // The map turns local paths into the farm's and back: /srv/media/.generated here is
    // /mnt/share/.generated there.
    if (!hosted) lo.override_map = sharepath::Map{"/srv/media", "/mnt/share"};
    auto links = std::make_shared<linker::Linker>(store_->libraries, std::move(lo));
    const LibraryDeps library{.libraries = store_->libraries, .settings = settings_.get()};
    HubTest::Serve(
        {LibraryRoutes(library),
         LibraryLinkRoutes({.library = library, .links = std::move(links), .now = Clock()})},
        false);
  }
  std::string Message(const Reply& r) { return r.Json()["error"]["message"]; }
};

TEST_P(LibraryLinkTest, WithoutAFarmEverythingIsUnlinkedAndLinkingIsRefused) {
  std::string films = Lib("Films", "Films");
  Serve(nullptr);
  auto report = Do("GET", "/kavrin/v1/libraries/salverin");
  ASSERT_EQ(report.status, 200) << report.body;
  auto j = report.Json();
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["reachable"], false);
  ASSERT_EQ(j["libraries"].size(), 1u);
  EXPECT_EQ(j["libraries"][0]["state"], "unlinked");
  EXPECT_EQ(j["unlinked_salverin"], json::array());

  struct Case {
    std::string method, path, body;
    std::string message;
  };
  // The folder routes answer "not linked" rather than "no Salverin", as they do not ask whether a
  // farm is configured. The last case shows that a malformed body is refused before the missing
  // farm is noticed.
  const Case cases[] = {
      {"POST", "/libraries/salverin/reconcile", "", "bad request: this server has no Salverin"},
      {"POST", "/libraries/" + films + "/link", "", "bad request: this server has no Salverin"},
      {"GET", "/libraries/" + films + "/generated-folder", "",
       "bad request: this library is not linked to Salverin, so it has no folder for generated "
       "files"},
      {"PUT", "/libraries/" + films + "/generated-folder", R"({"folder":"/srv/media/x"})",
       "bad request: this library is not linked to Salverin, so it has no folder for generated "
       "files"},
      {"POST", "/libraries/" + films + "/link", "{nope", "bad request: invalid body"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, "/kavrin/v1" + c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(Message(r), c.message) << c.path;
  }
  // The library is looked up before anything else, so an unknown id gives 404 even with no farm.
  EXPECT_EQ(Do("POST", "/kavrin/v1/libraries/00000000-0000-4000-8000-000000000009/link").status,
            404);
}

TEST_P(LibraryLinkTest, LinkReportAndOutputFolders) {
  Farm farm;
  farm.Add(Remote("f-films", "Films", "/mnt/share/Films"));
  // Sits at the folder of the local library TV under another name, which is what later makes the
  // report say "mismatch".
  json tv = Remote("f-tv", "Series", "/mnt/share/TV");
  tv["default_output_root"] = "/mnt/share/.generated";
  farm.Add(tv);
  std::string films = Lib("Films", "Films");
  std::string shows = Lib("TV", "TV");
  Serve(&farm);

  // An empty body links to the farm library at the same folder.
  auto linked = Do("POST", "/kavrin/v1/libraries/" + films + "/link");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.Json()["salverin_id"], "f-films");
  EXPECT_EQ(linked.Json()["name"], "Films");
  // The same farm library for another library is refused.
  auto taken =
      Do("POST", "/kavrin/v1/libraries/" + shows + "/link", R"({"salverin_id":"f-films"})");
  EXPECT_EQ(taken.status, 400) << taken.body;
  EXPECT_EQ(Message(taken),
            "bad request: the Salverin library is already linked to another library");
  ASSERT_EQ(
      Do("POST", "/kavrin/v1/libraries/" + shows + "/link", R"({"salverin_id":"f-tv"})").status,
      200);

  auto report = Do("GET", "/kavrin/v1/libraries/salverin").Json();
  EXPECT_EQ(report["configured"], true);
  EXPECT_EQ(report["reachable"], true);
  EXPECT_EQ(report["libraries"][0]["state"], "linked") << report.dump();
  // A link whose names differ still holds; the report marks the difference and quotes the farm's
  // name.
  EXPECT_EQ(report["libraries"][1]["state"], "mismatch");
  EXPECT_EQ(report["libraries"][1]["detail"], "Salverin calls it \"Series\"");
  auto again = Do("POST", "/kavrin/v1/libraries/salverin/reconcile");
  EXPECT_EQ(again.status, 200) << again.body;
  // Reconciling leaves the differing name as it is, so the list is equal to the one before.
  EXPECT_EQ(again.Json()["libraries"], report["libraries"]);

  std::string folder = "/kavrin/v1/libraries/" + shows + "/generated-folder";
  auto read = Do("GET", folder);
  ASSERT_EQ(read.status, 200) << read.body;
  // No folder of its own is set yet, so "folder" is empty. The farm's default
  // /mnt/share/.generated comes back through the map as /srv/media/.generated.
  EXPECT_EQ(read.Json(), json::parse(R"({"folder":"","default_folder":"/srv/media/.generated"})"));

  struct Case {
    std::string body;
    int status;
    std::string message;   // of a refusal
    std::string farm_saw;  // the farm's output root afterwards
  };
  // In the third case the blanks, the double slash and the last slash go, leaving
  // /srv/media/gen/out, which the farm sees as /mnt/share/gen/out. The number in the last case is
  // refused by TextOf before the linker is asked.
  const Case cases[] = {
      {R"({"folder":"media/generated"})", 400,
       "bad request: enter the folder as a full path, such as /media/generated", ""},
      {R"({"folder":"/elsewhere/generated"})", 400,
       "bad request: Salverin cannot see that folder. Choose one inside the media folder Kavrin "
       "and Salverin share",
       ""},
      {R"({"folder":" /srv/media/gen//out/ "})", 200, "", "/mnt/share/gen/out"},
      {R"({"folder":""})", 200, "", ""},
      {R"({"folder":5})", 400, "bad request: invalid body", ""},
  };
  // The order matters: the cases share one library, and the empty folder shows that clearing works
  // because the case before it has set one.
  for (const Case& c : cases) {
    auto r = Do("PUT", folder, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Message(r), c.message) << c.body;
      // A refused case checks the status and message; farm_saw is not compared.
      continue;
    }
    // Stays null if the farm has no f-tv, and value() then throws instead of passing quietly.
    json tv_now;
    for (const auto& l : farm.Libraries()) {
      if (l["id"] == "f-tv") tv_now = l;
    }
    EXPECT_EQ(tv_now.value("output_root", ""), c.farm_saw) << c.body;
    // One accepted case has a folder, so its local form is written out here; a further accepted
    // folder would need its own expected text.
    std::string shown = c.farm_saw.empty() ? "" : "/srv/media/gen/out";
    EXPECT_EQ(r.Json()["folder"], shown) << c.body;
  }

  // From here on the farm does not answer. Reading a folder and reconciling need it and fail with
  // 503, while the report still comes back.
  farm.SetDown(true);
  auto down = Do("GET", folder);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(Message(down).starts_with("salverin: ")) << down.body;
  auto reconcile = Do("POST", "/kavrin/v1/libraries/salverin/reconcile");
  EXPECT_EQ(reconcile.status, 503) << reconcile.body;
  auto unreachable = Do("GET", "/kavrin/v1/libraries/salverin").Json();
  EXPECT_EQ(unreachable["reachable"], false);
  // TV was "mismatch" while the farm answered; now there is no farm name to compare and the stored
  // link shows as "linked".
  EXPECT_EQ(unreachable["libraries"][1]["state"], "linked");
}

// With "/" as the media root, a test against that root alone would let every full path through, so
// the folders of the libraries set the bounds instead.
TEST_P(LibraryLinkTest, HostedOnTheWholeDiskTheLibraryFoldersAreTheMediaRoot) {
  Farm farm;
  farm.Add(Remote("f-films", "Films", "/srv/media/Films"));
  farm.Add(Remote("f-tv", "TV", "/srv/tv"));
  // Relative to the root "/", so this is /srv/media/Films, the same path the farm has, with no map
  // between them.
  std::string films = Lib("Films", "srv/media/Films");
  Lib("TV", "srv/tv");
  Serve(&farm, true);
  // TV is left without a link, yet its folder still counts as allowed ground below.
  ASSERT_EQ(Do("POST", "/kavrin/v1/libraries/" + films + "/link").status, 200);
  const std::string folder = "/kavrin/v1/libraries/" + films + "/generated-folder";
  // Parents of a library folder, such as /srv/media, are refused as well. The path with three ".."
  // steps climbs from Films to / and ends at /etc. /srv/mediaX merely begins with the same letters
  // as /srv/media, so whole path parts must match.
  struct Case {
    std::string folder;
    int status;
  } cases[] = {
      {"/etc", 400},
      {"/", 400},
      {"/srv", 400},
      {"/srv/media", 400},
      {"/srv/media/Films/../../../etc", 400},
      {"/srv/mediaX/gen", 400},
      {"/srv/media/Films/.generated", 200},
      // Another library's folder is as much the household's as this one's.
      {"/srv/tv/.generated", 200},
  };
  for (const Case& c : cases) {
    // The inner pair makes this an object with one member, and dump does the quoting of the path.
    auto r = Do("PUT", folder, json{{"folder", c.folder}}.dump());
    EXPECT_EQ(r.status, c.status) << c.folder << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Message(r), "bad request: that folder is outside the media root") << c.folder;
    }
  }
}

// TEST_P bodies run once their suite is instantiated with parameters, so a further suite in this
// file would need such a line of its own.
KAVRIN_STORE_ENGINES(LibraryLinkTest);

}  // namespace
}  // namespace kavrin::handler::hubtest
