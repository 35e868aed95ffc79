/*
 * Sends library requests over HTTP and checks the status, error code and message, and JSON that
 * come back. The fixture serves a single service, the library service with media root "/media", so
 * routes that need another service answer 503. Tests set up data in two ways: Do and Create go
 * through the routes, while AddFile and S() go straight to the repositories behind them. A test
 * therefore can write a row that the routes must report, or read back what a request stored. SetUp
 * has to reach Serve before the first request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/handler/testing.h"
#include "salverin/api/libraries/testing.h"

namespace salverin::api::handler::libraries_test {
namespace {

using nlohmann::json;

// One fixed moment for the scan and file rows, so no expectation depends on the clock. The
// dereference relies on the literal parsing as RFC 3339.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

using testing::Reply;

// The library routes over loopback HTTP, called by an administrator (the route-class table test
// covers who else may call them): this is about what they answer.
class LibraryRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be checked here before S() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The other services stay unset. The 503 rows of CreateReadReplaceAndDelete depend on that.
    Services svc;
    svc.libraries =
        std::make_shared<libraries::LibraryService>(libraries::TestLibraryRepos(S()), "/media");
    Serve(std::move(svc));
  }
  // Do sends its requests as "admin", which has to be a member listed here.
  std::vector<MemberSpec> Members() const override { return {{"admin", "admin", "root"}}; }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, body, "admin");
  }

  // Returns the new library's id. A function with a return value can't use ASSERT, so a failed
  // create is recorded and the test goes on, with an empty id if the reply object has none.
  std::string Create(const std::string& name) {
    Reply r = Do("POST", "/libraries", json{{"name", name}, {"path", "/media/" + name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Json().value("id", "");
  }
  // Writes a file row directly, with no scanner involved. An ASSERT in here leaves the helper but
  // not the calling test.
  void AddFile(const std::string& library, const std::string& id, const std::string& rel,
               int64_t size, const std::string& codec) {
    // Files name their scan by id, so the library's scan row is inserted before its first file.
    // Later files of the same library find it in scanned_ and skip the insert, which would
    // otherwise repeat the id.
    if (!scanned_.contains(library)) {
      store::Scan scan;
      scan.id = "scan-" + library;
      scan.root = "/media";
      scan.library_id = library;
      scan.created_at = scan.updated_at = kT0;
      ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
      scanned_.insert(library);
    }
    store::File f;
    f.id = id;
    f.scan_id = "scan-" + library;
    f.library_id = library;
    f.rel_path = rel;
    f.size = size;
    f.mtime = f.created_at = kT0;
    f.container = "mkv";
    // An empty codec stands for a file that was not probed, as the probed_count check in
    // BrowseAndStatistics shows.
    f.video_codec = codec;
    // One width for each file puts them all in the same resolution group of the statistics.
    f.width = 1920;
    ASSERT_TRUE(S().files->Upsert(Ctx(), f));
  }

  // Libraries that already have their "scan-<library>" row.
  std::set<std::string> scanned_;
};

TEST_P(LibraryRoutesTest, CreateReadReplaceAndDelete) {
  Reply created = Do("POST", "/libraries", R"({"name":"Movies","path":"/media/Movies"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json lib = created.Json();
  EXPECT_EQ(lib["path"], "/media/Movies");
  // Excludes left out of the request come back as an empty array, not as null.
  EXPECT_EQ(lib["excludes"], json::array());
  const std::string id = lib["id"];
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // the row exists.
  auto stored = S().libraries->GetByID(Ctx(), id);
  ASSERT_TRUE(stored && *stored);
  // The store keeps the path relative to the media root: "/media/Movies" is stored as "Movies",
  // and the routes put the root back in their answers.
  EXPECT_EQ((*stored)->path, "Movies");

  struct Case {
    std::string name;
    std::string method, target, body;
    int status;
    // An empty message means the text is not compared.
    std::string code, message;
  };
  // Requests that must be refused, run in order against one server. Intervals of 59 and 30 fall
  // below the minimum of 60. A body that is not JSON and a field of the wrong type get the same
  // message as missing fields.
  const std::vector<Case> cases = {
      {"interval too short", "POST", "/libraries",
       R"({"name":"A","path":"/media/A","auto_scan_enabled":true,"scan_interval_s":59})", 400,
       "INVALID_REQUEST",
       "scan_interval_s must be at least 60 when auto_scan_enabled is true, got 59"},
      {"no path", "POST", "/libraries", R"({"name":"A"})", 400, "INVALID_REQUEST",
       "name and path are required"},
      {"not JSON", "POST", "/libraries", "{", 400, "INVALID_REQUEST", "name and path are required"},
      {"wrong type", "POST", "/libraries", R"({"name":"A","path":"/a","scan_interval_s":"x"})", 400,
       "INVALID_REQUEST", "name and path are required"},
      {"unknown", "GET", "/libraries/nope", "", 404, "LIBRARY_NOT_FOUND", "library not found"},
      {"replace unknown", "PUT", "/libraries/nope", R"({"name":"A","path":"/media/A"})", 404,
       "LIBRARY_NOT_FOUND", "library not found"},
      {"replace, interval too short", "PUT", "/libraries/" + id,
       R"({"name":"A","path":"/media/A","auto_scan_enabled":true,"scan_interval_s":30})", 400,
       "INVALID_REQUEST",
       "scan_interval_s must be at least 60 when auto_scan_enabled is true, got 30"},
      {"delete unknown", "DELETE", "/libraries/nope", "", 404, "LIBRARY_NOT_FOUND",
       "library not found"},
      {"file list", "GET", "/libraries/" + id + "/files", "", 503, "NOT_READY", ""},
      {"sweep", "POST", "/libraries/" + id + "/sweep-outputs", "", 503, "NOT_READY", ""},
      {"storage", "GET", "/storage", "", 503, "NOT_READY", ""},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
  }

  // An interval of exactly 60 is accepted, the other side of the limit that 59 failed above.
  Reply replaced = Do("PUT", "/libraries/" + id,
                      R"({"name":"Films","path":"/media/Films","excludes":["x"],)"
                      R"("auto_scan_enabled":true,"scan_interval_s":60})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Json()["path"], "/media/Films");
  EXPECT_EQ(replaced.Json()["excludes"], json::array({"x"}));

  // With this second library the total is 2, which also shows that none of the refused creates
  // left a row behind.
  Create("Shows");
  Reply list = Do("GET", "/libraries");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["total"], 2);
  EXPECT_EQ(list.Json()["items"][0]["name"], "Films");
  EXPECT_EQ(list.Json()["items"][1]["path"], "/media/Shows");

  Reply deleted = Do("DELETE", "/libraries/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(Do("GET", "/libraries/" + id).status, 404);
}

TEST_P(LibraryRoutesTest, PatchValidatesBeforeWriting) {
  const std::string id = Create("Movies");
  // Written through the store to give the library a fallback, which becomes visible once its own
  // output_root is cleared.
  ASSERT_TRUE(S().libraries->SetDefaultOutputRoot(Ctx(), id, "/default"));
  struct Case {
    std::string name;
    std::string target, body;
    int status;
    std::string message;
  };
  // The second row pairs a valid opt-out with a bad root. If fields were written one by one as
  // they were checked, the opt-out would be stored although the request is refused, and the read
  // after the loop would show true.
  const std::vector<Case> cases = {
      {"trailing slash", "/libraries/" + id, R"({"output_root":"/x/"})", 400,
       "output_root must be an absolute, clean path"},
      {"bad root beside an opt-out", "/libraries/" + id,
       R"({"client_workflows_opt_out":true,"output_root":"out"})", 400,
       "output_root must be an absolute, clean path"},
      {"unknown key", "/libraries/" + id, R"({"name":"x"})", 400,
       "invalid JSON body: unknown field \"name\""},
      {"wrong type", "/libraries/" + id, R"({"client_workflows_opt_out":"yes"})", 400,
       "invalid JSON body: client_workflows_opt_out must be a boolean"},
      {"neither key", "/libraries/" + id, "{}", 400,
       "client_workflows_opt_out or output_root is required"},
      {"unknown library", "/libraries/nope", R"({"client_workflows_opt_out":true})", 404,
       "library not found"},
  };
  for (const Case& c : cases) {
    Reply r = Do("PATCH", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.name;
  }
  json now = Do("GET", "/libraries/" + id).Json();
  EXPECT_EQ(now["client_workflows_opt_out"], false) << "a refused change stores nothing";

  Reply set = Do("PATCH", "/libraries/" + id, R"({"output_root":"/data/out"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.Json()["effective_output_root"], "/data/out");
  // An empty output_root is a valid value that removes the setting, so the effective root changes
  // from "/data/out" back to "/default". Both keys take effect in one request.
  Reply cleared =
      Do("PATCH", "/libraries/" + id, R"({"client_workflows_opt_out":true,"output_root":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.Json()["output_root"], "");
  EXPECT_EQ(cleared.Json()["effective_output_root"], "/default");
  EXPECT_EQ(cleared.Json()["client_workflows_opt_out"], true);
}

TEST_P(LibraryRoutesTest, BrowseAndStatistics) {
  const std::string id = Create("Movies");
  // Stays without files, for the check on the combined statistics.
  const std::string empty = Create("Empty");
  AddFile(id, "a", "a.mkv", 10, "h264");
  AddFile(id, "e1", "Show/S1/e1.mkv", 20, "hevc");
  // This folder and the next differ in one character, where "_" meets "X". In an SQL LIKE pattern
  // "_" matches any single character, so an unescaped prefix would confuse the two.
  AddFile(id, "u", "My_Films/u.mkv", 5, "");
  AddFile(id, "v", "MyXFilms/v.mkv", 5, "");

  Reply top = Do("GET", "/libraries/" + id + "/browse");
  ASSERT_EQ(top.status, 200) << top.body;
  json names = json::array();
  for (const json& e : top.Json())
    names.push_back(e["type"].get<std::string>() + " " + e["name"].get<std::string>());
  // Directories come before files, each group in byte order: "X" (88) sorts before "_" (95), so
  // MyXFilms precedes My_Films.
  EXPECT_EQ(names,
            json({"directory MyXFilms", "directory My_Films", "directory Show", "file a.mkv"}));
  EXPECT_FALSE(top.Json()[2].contains("id"));
  EXPECT_EQ(top.Json()[3]["id"], "a");

  Reply films = Do("GET", "/libraries/" + id + "/browse?prefix=My_Films");
  ASSERT_EQ(films.status, 200);
  // The prefix works without a trailing slash and matches literally; a wildcard match would bring
  // in v.mkv as well.
  ASSERT_EQ(films.Json().size(), 1u) << films.body;
  EXPECT_EQ(films.Json()[0]["name"], "u.mkv");
  // An unknown prefix and an unknown library both answer 200 with a JSON null, neither an empty
  // array nor a 404. The statistics route below does answer 404 for an unknown library.
  for (const std::string& target : std::vector<std::string>{
           "/libraries/" + id + "/browse?prefix=Nope/", "/libraries/nope/browse"}) {
    Reply r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "null\n") << target;
  }

  Reply stats = Do("GET", "/libraries/" + id + "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.Json()["file_count"], 4);
  // Two of the four files have a codec. All four are 1920 wide and add up to 10 + 20 + 5 + 5 = 40
  // bytes in the FHD group.
  EXPECT_EQ(stats.Json()["probed_count"], 2);
  EXPECT_EQ(stats.Json()["resolutions"], json::parse(R"([{"name":"FHD","count":4,)"
                                                     R"("total_size_bytes":40}])"));
  EXPECT_EQ(Do("GET", "/libraries/nope/stats").status, 404);

  Reply all = Do("GET", "/libraries/stats");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json()["stats"].size(), 1u) << "a library without live files is left out";
  // h264 and hevc tie at one file each, and hevc has more bytes (20 against 10), yet h264 is
  // expected. The two files without a codec don't win with their count of two.
  EXPECT_EQ(all.Json()["stats"][id]["dominant_video_codec"], "h264");
  EXPECT_FALSE(all.Json()["stats"].contains(empty));
}

SALVERIN_STORE_ENGINES(LibraryRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::libraries_test
