// The library status, the on-demand passes and the library scan.
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/linker/testing.h"

namespace kavrin::handler::hubtest {
namespace {

// Drives the status and scan routes through HTTP requests against a real catalogue store, with
// lambdas standing in for the services behind them. ServeStatus fills in the files and the clock,
// so a test names just the callbacks it cares about and leaves the rest absent. The lambdas count
// or record their calls, which lets a test check the side effect of a request as well as its
// answer. ScanFolder is also tested directly, without a server or a store.
class LibraryStatusTest : public HubTest {
 protected:
  // The status routes over the catalogue's files and the fixture's clock.
  void ServeStatus(LibraryStatusDeps deps) {
    // Set here after the caller's initializer, so a value given for files or now is overwritten.
    deps.files = store_->files;
    deps.now = Clock();
    Serve({LibraryStatusRoutes(std::move(deps))}, false);
  }
};

TEST_P(LibraryStatusTest, StatusBeforeAnyRunAndWithoutWorkers) {
  ServeStatus({.subtitles =
                   [] {
                     return nlohmann::json{{"enabled", false}};
                   },
               .indexing = [] { return true; }});
  auto r = Do("GET", "/kavrin/v1/library/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The store has no index run yet, which must read as null and not as an error.
  EXPECT_TRUE(j["last_run"].is_null());
  EXPECT_EQ(j["workers"], nlohmann::json::array());
  EXPECT_EQ(j["worker_online"], false);
  EXPECT_EQ(j["indexing"], true);
  // No matching callback was given, so this checks the fallback to false, while indexing above
  // comes from its lambda.
  EXPECT_EQ(j["matching"], false);
  EXPECT_EQ(j["counts"]["files"], 0);
  EXPECT_EQ(j["subtitles"]["enabled"], false);
  for (const char* key :
       {"artwork", "previews", "intros", "metadata", "server_time", "tmdb_enabled"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The exact count catches a key added or dropped by accident: the thirteen are those checked
  // above, and scan_held is not among them because nothing holds the scans. A new key in the
  // status must be counted here too.
  EXPECT_EQ(j.size(), 13u) << r.body;

  // A finished run shows as the last one.
  Scalar("insert into index_runs (status, files_seen) values ('ok', 3) returning id::text");
  auto after = Do("GET", "/kavrin/v1/library/status").Json();
  EXPECT_EQ(after["last_run"]["files_seen"], 3) << after.dump();
}

TEST_P(LibraryStatusTest, SaysWhyTheFarmScansNothing) {
  linker::testing::Farm farm;
  // The worker is enabled but unavailable for disk pressure, and its 300000000 free bytes are what
  // the expected sentence gives as 0.3 GB.
  farm.SetWorkers(nlohmann::json::array(
      {{{"id", "w1"},
        {"enabled", true},
        {"disk_free_bytes", 300000000},
        {"availability", {{"status", "unavailable"}, {"reasons", {"disk_pressure"}}}}}}));
  auto client = farmclient::Client::New(farm.API());
  ASSERT_TRUE(client) << client.error().Message();
  linker::Options lo;
  lo.api = *client;
  lo.media_root = "/";
  auto links = std::make_shared<linker::Linker>(store_->libraries, std::move(lo));
  ServeStatus({.scan_held = ScanHeld(links)});
  auto j = Do("GET", "/kavrin/v1/library/status").Json();
  // The empty default turns a missing key into a readable mismatch, with the whole body printed
  // after it.
  EXPECT_EQ(j.value("scan_held", ""),
            "No library is scanned now: the data disk of the farm's worker is nearly full (0.3 GB "
            "free). Free some space there and scanning starts again.")
      << j.dump();
  // Space again: nothing to say.
  farm.SetWorkers(nlohmann::json::array({{{"id", "w1"}, {"enabled", true}}}));
  // The same server and linker are asked again, so the reason has to follow the farm's present
  // state, and the key must vanish instead of turning empty.
  EXPECT_FALSE(Do("GET", "/kavrin/v1/library/status").Json().contains("scan_held"));
}

TEST_P(LibraryStatusTest, AFailingPartFailsTheStatus) {
  ServeStatus({.previews = [](const base::Context&) -> base::Result<nlohmann::json> {
    return std::unexpected(base::Error("read previews: disk on fire"));
  }});
  auto r = Do("GET", "/kavrin/v1/library/status");
  EXPECT_EQ(r.status, 500);
  // The part's message reaches the client unchanged, and a plain error is answered with 500.
  EXPECT_EQ(r.Json()["error"]["message"], "read previews: disk on fire");
}

TEST_P(LibraryStatusTest, PassesAnswerAcceptedAndWake) {
  int indexed = 0, kicked = 0;
  // Giving rerender is also what mounts its route, so the request further down depends on it.
  ServeStatus({.index_all = [&] { ++indexed; },
               .kick = [&] { ++kicked; },
               .rerender = [](const base::Context&) -> base::Result<int64_t> { return 4; }});
  EXPECT_EQ(Do("POST", "/kavrin/v1/library/index").status, 202);
  EXPECT_EQ(indexed, 1);
  EXPECT_EQ(Do("POST", "/kavrin/v1/library/match").status, 202);
  // Still one after both requests, so the index pass does not kick.
  EXPECT_EQ(kicked, 1);
  auto rerender = Do("POST", "/kavrin/v1/library/previews/rerender");
  EXPECT_EQ(rerender.status, 202);
  EXPECT_EQ(rerender.Json(), nlohmann::json::parse(R"({"queued":4})"));
  auto unmatched = Do("GET", "/kavrin/v1/library/unmatched");
  ASSERT_EQ(unmatched.status, 200);
  // With no files in the store the list is an empty array, not null, and the total is zero.
  EXPECT_EQ(unmatched.Json(), nlohmann::json::parse(R"({"items":[],"total":0})"));
}

TEST(ScanFolder, CleansOrRefuses) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // none: refused
  };
  // The first three inputs all mean the whole library. "a//b/./c/" loses its doubled slash, its
  // dot and its trailing slash, and "a/../../x" is refused because one step up cancels "a" and the
  // other leaves the library.
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {".", ""},
      {"Season 1/../Extras", "Extras"},
      {"a//b/./c/", "a/b/c"},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ScanFolder(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "bad request: the folder must be inside the library");
      // A refused case holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.in;
  }
}

TEST_P(LibraryStatusTest, ScanGoesToTheFarmForAFarmFedLibrary) {
  std::string farm_fed = Library("Films");
  std::string local = Library("Home videos", "videos");
  std::vector<std::string> rescans, triggered;
  // Captured by reference in rescan, so setting it later makes the farm fail without serving
  // again.
  std::optional<base::Error> farm_error;
  Serve({LibraryRoutes(
            {.scan_library = LibraryScan({
                 .libraries = store_->libraries,
                 .projected = [&](const store::Library& l) { return l.id == farm_fed; },
                 .rescan = [&](const base::Context&, const store::Library& l,
                               std::string_view folder) -> base::Status {
                   // Recorded before the error is returned, as the library's name, a colon and the
                   // folder; "Films:" therefore means the whole library.
                   rescans.push_back(l.name + ":" + std::string(folder));
                   if (farm_error) return std::unexpected(*farm_error);
                   return base::Ok();
                 },
                 .trigger_library = [&](std::string_view id) { triggered.emplace_back(id); },
             })})},
        false);
  auto scan = [&](const std::string& id, const std::string& query) {
    return Do("POST", "/kavrin/v1/libraries/" + id + "/scan" + query);
  };
  struct Case {
    std::string name, id, query;
    int status;
    std::string rescan;  // what the farm was asked; "" none
  };
  // The encoded folder arrives as "Season 1/../Extras" and reaches the farm as "Extras". The two
  // refused folders must give 400 before the farm is asked, while the local library accepts the
  // same "../x" because its folder is not read.
  const Case cases[] = {
      {"whole library", farm_fed, "", 202, "Films:"},
      {"a folder", farm_fed, "?folder=Season%201/../Extras", 202, "Films:Extras"},
      {"the top", farm_fed, "?folder=.", 202, "Films:"},
      {"leaves the library", farm_fed, "?folder=../x", 400, ""},
      {"absolute", farm_fed, "?folder=/x", 400, ""},
      {"local ignores the folder", local, "?folder=../x", 202, ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, whereas triggered gathers over the whole table.
    rescans.clear();
    auto r = scan(c.id, c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(rescans,
              c.rescan.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.rescan})
        << c.name;
  }
  // One entry for the single local case proves that no farm-fed request, accepted or refused, also
  // reached the indexer.
  EXPECT_EQ(triggered, std::vector<std::string>{local});
  EXPECT_EQ(scan(farm_fed, "?folder=../x").Json()["error"]["message"],
            "bad request: the folder must be inside the library");

  // The status travels in the payload, and the farm's own text is replaced by a fixed sentence in
  // the answer.
  farm_error = base::Error::WithPayload("salverin: 409 busy", farmclient::StatusError{409, ""});
  auto busy = scan(farm_fed, "");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Json()["error"]["message"],
            "already exists: salverin is already scanning another part of this library");
  // Without a status payload the error counts as the farm being unreachable: 503, with its message
  // kept.
  farm_error = base::Error("connection refused");
  auto down = scan(farm_fed, "");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.Json()["error"]["message"], "salverin: connection refused");
  // The farm error is still set, so a 404 shows that the library is looked up before the farm is
  // asked.
  EXPECT_EQ(scan("00000000-0000-4000-8000-000000000009", "").status, 404);
}

// Instantiates the TEST_P cases above, which need a parameter to run; the plain ScanFolder test
// does not depend on it.
KAVRIN_STORE_ENGINES(LibraryStatusTest);

}  // namespace
}  // namespace kavrin::handler::hubtest
