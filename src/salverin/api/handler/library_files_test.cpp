/*
 * Checks the file list, file history and rule preview routes over HTTP against a small film
 * library. SetUp serves three services on one store and then adds four files that are not yet
 * probed, at two folder depths below the top and at the top itself. The list and history tests
 * read those rows as they are. The preview test first relies on the files being unprobed, then
 * writes three of them again as probed, so its two halves can't change places.
 */
#include "salverin/api/runs/library_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/handler/testing.h"
#include "salverin/api/libraries/testing.h"
#include "salverin/api/runs/testing.h"

namespace salverin::api::handler::library_files_test {
namespace {

using nlohmann::json;
using testing::Reply;

// The file browser's routes over loopback HTTP; their class check is the route table test's.
class FileBrowserRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Services svc;
    svc.libraries =
        std::make_shared<libraries::LibraryService>(libraries::TestLibraryRepos(S()), "/media");
    svc.library_files = std::make_shared<runs::LibraryFileService>(
        runs::testing::TestLibraryFileRepos(S()), store::NewWorkflowStore(Database().pool));
    svc.rule_preview =
        std::make_shared<runs::RuleFilePreview>(runs::testing::TestPreviewRepos(S()));
    Serve(std::move(svc));

    runs::testing::AddFilmsLibrary(Ctx(), S());
    // The helper's fatal failures only end the helper, so without this check files would be added
    // to a library that may not exist.
    if (HasFatalFailure()) return;
    // The sizes and codecs are chosen for the queries below: f1 and f2 tie at 500 bytes, and two
    // files share "x265" for the search.
    AddFile("f1", "Movies/a.mkv", 500, "hevc");
    AddFile("f2", "Movies/b.mkv", 500, "x265");
    AddFile("f3", "Movies/Deep/c.mkv", 900, "x265");
    AddFile("f4", "top.mkv", 10, "h264");
  }
  std::vector<MemberSpec> Members() const override { return {{"admin", "admin", "root"}}; }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, body, "admin");
  }

  // Writes by id, so calling it again with the same id replaces the row. Unless probed is set, the
  // media info is cleared, which makes the file count as not probed.
  void AddFile(const std::string& id, const std::string& rel, int64_t size,
               const std::string& codec, bool probed = false) {
    store::File f = runs::testing::FilmsFile(id, rel, size);
    f.video_codec = codec;
    if (!probed) f.media_info_json.clear();
    ASSERT_TRUE(S().files->Upsert(Ctx(), f));
  }
};

// The paths of a page in the order served, so that one comparison covers both the selection and
// the sorting.
std::vector<std::string> Paths(const json& page) {
  std::vector<std::string> out;
  for (const json& f : page["items"]) out.push_back(f["rel_path"]);
  return out;
}

TEST_P(FileBrowserRoutesTest, FileListQueries) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> paths;
    size_t folders;
  };
  // Without view=flat a listing shows one level: the top has top.mkv and one folder. A search goes
  // through every depth even so, and ignores case and outer spaces. In path order "Movies/Deep"
  // precedes "Movies/a.mkv" because "D" sorts before "a"; the size order 900, 500, 500, 10 happens
  // to give the same sequence.
  const std::vector<Case> cases = {
      {"folder view of the top", "", {"top.mkv"}, 1},
      {"size descending, ties by path",
       "?view=flat&sort=size.desc",
       {"Movies/Deep/c.mkv", "Movies/a.mkv", "Movies/b.mkv", "top.mkv"},
       0},
      {"unknown sort key",
       "?view=flat&sort=bogus",
       {"Movies/Deep/c.mkv", "Movies/a.mkv", "Movies/b.mkv", "top.mkv"},
       0},
      {"search lists every depth without folders",
       "?q=%20X265%20",
       {"Movies/Deep/c.mkv", "Movies/b.mkv"},
       0},
      {"prefix without its slash", "?prefix=Movies", {"Movies/a.mkv", "Movies/b.mkv"}, 1},
      {"codec lists, repeated and comma separated",
       "?view=flat&codec=h264,%20&codec=hevc",
       {"Movies/a.mkv", "top.mkv"},
       0},
      {"states, both forms", "?view=flat&state=converted,failed&state=queued", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("GET", "/libraries/L/files" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json page = r.Json();
    EXPECT_EQ(Paths(page), c.paths);
    EXPECT_EQ(page["folders"].size(), c.folders);
    // A page without matches, as in the row of states, must still hold an array and not null.
    EXPECT_TRUE(page["items"].is_array());
    EXPECT_EQ(page["limit"], 50);
  }

  // "queued" is a valid state, so the message names just the entry that failed.
  Reply bad = Do("GET", "/libraries/L/files?state=queued,bogus");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"]["code"], "INVALID_STATE");
  EXPECT_EQ(bad.Json()["error"]["message"], "unknown file state bogus");

  Reply missing = Do("GET", "/libraries/nope/files");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"]["code"], "LIBRARY_NOT_FOUND");
}

TEST_P(FileBrowserRoutesTest, FileHistory) {
  Reply r = Do("GET", "/files/f3/history");
  ASSERT_EQ(r.status, 200) << r.body;
  json h = r.Json();
  EXPECT_EQ(h["file"]["id"], "f3");
  // The folder path keeps its trailing slash. A file that no rule has touched gets empty arrays
  // for runs and rules.
  EXPECT_EQ(h["folder_path"], "Movies/Deep/");
  EXPECT_EQ(h["runs"], json::array());
  EXPECT_EQ(h["rules"], json::array());
  EXPECT_EQ(h["first_scan"]["id"], "S1");

  Reply missing = Do("GET", "/files/nope/history");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"]["code"], "FILE_NOT_FOUND");
}

TEST_P(FileBrowserRoutesTest, RulePreviews) {
  struct Case {
    std::string name;
    std::string target, body;
    int status;
    std::string code, message;
  };
  // These rows need the files still unprobed: f1 is refused with 422 when named, and with no file
  // named there is nothing to pick. An empty message is not compared.
  const std::vector<Case> cases = {
      {"not JSON", "/workflows/preview-file", "{", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"no rule", "/workflows/preview-matches/files", "{}", 400, "WORKFLOW_RULE_INVALID",
       "rule is required"},
      {"invalid rule", "/workflows/preview-matches/files",
       R"({"rule":{"transcode":{"container":"avi"}}})", 400, "WORKFLOW_RULE_INVALID", ""},
      {"unknown file", "/workflows/preview-file", R"({"rule":{},"file_id":"nope"})", 404,
       "FILE_NOT_FOUND", "file not found"},
      {"not probed", "/workflows/preview-file", R"({"rule":{},"file_id":"f1"})", 422,
       "FILE_NOT_PROBED", "the file has not been probed yet"},
      {"nothing to pick", "/workflows/preview-file", R"({"rule":{}})", 404, "NO_PREVIEW_FILE",
       "no scanned file matches this rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message);
    }
  }

  // A rule takes only probed files.
  AddFile("f1", "Movies/a.mkv", 500, "hevc", true);
  // Takes the place of the unprobed row with the same id; top.mkv stays unprobed.
  AddFile("f2", "Movies/b.mkv", 500, "x265", true);
  AddFile("f3", "Movies/Deep/c.mkv", 900, "x265", true);
  // The search matches the three files under Movies whatever the case. A limit of 500 comes back
  // as 50, and the total counts matches before paging. Offset 1 skips "Movies/Deep/c.mkv" and
  // leaves a.mkv and b.mkv.
  Reply page = Do("POST", "/workflows/preview-matches/files",
                  R"({"rule":{},"q":"movies","limit":500,"offset":1})");
  ASSERT_EQ(page.status, 200) << page.body;
  json p = page.Json();
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(p["limit"], 50);
  EXPECT_EQ(p["offset"], 1);
  ASSERT_EQ(p["items"].size(), 2u);
  EXPECT_EQ(p["items"][0]["rel_path"], "Movies/a.mkv");
}

SALVERIN_STORE_ENGINES(FileBrowserRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::library_files_test
