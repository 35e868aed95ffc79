// The file, trash, folder-browse and sweep routes over loopback HTTP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/libraries/testing.h"
#include "salverin/api/storage/testing.h"
#include "salverin/api/store/trash.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::handler::files_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// Serves the routes over a fresh folder on disk and the test store. The trash and sweep services
// queue their work with the same TaskService, and no test here lets a worker take a task, so
// queued work stays pending. That is what keeps a trashed item in "trashing" and a sweep task
// unowned.
class FileRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-files-XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself. tmp_ is set after it succeeded, so on
    // failure TearDown finds it empty and removes nothing.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    media_ = tmp_ + "/media";
    fs::create_directories(media_ + "/lib");
    // Comes before the services, since the trash and sweep services take its queue.
    tasks_ = std::make_shared<tasks::TaskService>(media_, tasks::TestRepos(S()));
    Services svc;
    svc.libraries =
        std::make_shared<libraries::LibraryService>(libraries::TestLibraryRepos(S()), media_);
    svc.files =
        std::make_shared<libraries::FileService>(libraries::TestFileRepos(S()), media_, nullptr);
    svc.file_rows = S().files;
    svc.trash = std::make_shared<storage::TrashService>(
        storage::TestTrashRepos(S()), store::NewTrashStore(Database().pool), tasks_->Queue());
    svc.sweeps =
        std::make_shared<storage::SweepService>(storage::TestSweepRepos(S()), tasks_->Queue());
    // The browse route gets its root from this configuration, not from the services, so it has to
    // be set ahead of Serve.
    serve_config_.media_root = media_;
    Serve(std::move(svc));
    // The libraries are created through the HTTP route, so the server has to be up first. The
    // folder of "Shows" is never made on disk, as its files exist as rows only.
    lib_ = Library("Films", media_ + "/lib");
    other_ = Library("Shows", media_ + "/shows");
  }
  void TearDown() override {
    // The base goes first, so the folder is still there while the base shuts down.
    RoutesTest::TearDown();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }
  // Do sends as "admin", and the sweep test needs "w1" as a registered worker to get past the
  // access check.
  std::vector<MemberSpec> Members() const override {
    return {{"admin", "admin", "root"}, {"w1", "worker", "w1"}};
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, body, "admin");
  }
  // Creates the library through its route and stores a scan named "scan-" plus the new id. AddFile
  // builds the same name, so it works with ids returned from here.
  std::string Library(const std::string& name, const std::string& path) {
    Reply r = Do("POST", "/libraries", json{{"name", name}, {"path", path}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    std::string id = r.Json().value("id", "");
    store::Scan scan;
    scan.id = "scan-" + id;
    scan.root = path;
    scan.library_id = id;
    EXPECT_TRUE(S().scans->Insert(Ctx(), scan));
    return id;
  }
  // Stores a row and its role but puts no file on disk; Write does that. All files land in the one
  // group "g", and the role decides whether the trash route accepts them.
  void AddFile(const std::string& library, const std::string& id, const std::string& rel,
               const std::string& role = "original") {
    store::File f;
    f.id = id;
    f.scan_id = "scan-" + library;
    f.library_id = library;
    f.rel_path = rel;
    // Matches the five bytes of "hello" that Write puts on disk.
    f.size = 5;
    ASSERT_TRUE(S().files->Upsert(Ctx(), f));
    ASSERT_TRUE(S().files->SetRoles(Ctx(), {{id, role, "g", "", "same recording"}}));
  }
  void Write(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "hello";
  }

  // media_ lies one level below tmp_, which leaves room beside it for a folder outside the media
  // root.
  std::string tmp_, media_, lib_, other_;
  std::shared_ptr<tasks::TaskService> tasks_;
};

TEST_P(FileRoutesTest, DeleteFiles) {
  AddFile(lib_, "a", "a.mkv");
  AddFile(lib_, "b", "b.mkv");
  AddFile(other_, "c", "c.mkv");
  const std::string path = "/libraries/" + lib_ + "/files/delete";
  // The checks apply in order, so each body gets past those before the one it is meant to fail. In
  // the last case a and b belong to this library and c does not, hence the count of 1 in the
  // message.
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"not JSON", "{", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"no ids", R"({"ids":[],"mode":"soft"})", 400, "INVALID_REQUEST", "ids must not be empty"},
      {"capital mode", R"({"ids":["a"],"mode":"Soft"})", 400, "INVALID_REQUEST",
       "mode must be 'soft' or 'hard'"},
      {"no mode", R"({"ids":["a"],"mode":null})", 400, "INVALID_REQUEST",
       "mode must be 'soft' or 'hard'"},
      {"one of another library", R"({"ids":["a","b","c"],"mode":"soft"})", 400,
       "FILES_NOT_IN_LIBRARY", "1 requested file(s) not found in this library"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.name;
    EXPECT_EQ(r.Message(), c.message) << c.name;
  }
  // The last refused call named a next to the foreign c. That a is still undeleted shows that such
  // a call is refused as a whole, not carried out in part.
  auto a = S().files->GetByID(Ctx(), "a");
  ASSERT_TRUE(a && *a);
  EXPECT_FALSE((*a)->deleted_at.has_value());

  Reply first = Do("POST", path, R"({"ids":["a"],"mode":"soft"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["deleted"], 1);
  EXPECT_EQ(first.Json()["mode"], "soft");
  // Deleting the same file again is no error: it answers 200 and counts 0.
  Reply second = Do("POST", path, R"({"ids":["a"],"mode":"soft"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Json()["deleted"], 0);

  // A hard delete of a file already gone from disk counts it and lists it as missing.
  Write(media_ + "/lib/b.mkv");
  AddFile(lib_, "d", "d.mkv");
  Reply hard = Do("POST", path, R"({"ids":["b","d"],"mode":"hard"})");
  ASSERT_EQ(hard.status, 200) << hard.body;
  EXPECT_EQ(hard.Json()["deleted"], 2);
  EXPECT_EQ(hard.Json()["missing"], json::array({"d"}));
  EXPECT_EQ(hard.Json()["failed"], json::array());
  EXPECT_FALSE(fs::exists(media_ + "/lib/b.mkv"));
}

TEST_P(FileRoutesTest, GetFileAndDuplicates) {
  AddFile(lib_, "a", "a.mkv", "duplicate");
  Reply got = Do("GET", "/files/a");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["rel_path"], "a.mkv");
  Reply missing = Do("GET", "/files/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Code(), "FILE_NOT_FOUND");
  Reply dups = Do("GET", "/libraries/nope/duplicates");
  ASSERT_EQ(dups.status, 200) << dups.body;
  EXPECT_EQ(dups.Json()["groups"], json::array());
}

TEST_P(FileRoutesTest, TrashAndRestore) {
  AddFile(lib_, "dup", "Films/a.mkv", "duplicate");
  AddFile(lib_, "orig", "Films/b.mkv", "original");
  const std::string path = "/libraries/" + lib_ + "/trash";
  // One file that is no duplicate refuses the whole call, and the empty list read next shows that
  // dup was not trashed either.
  Reply refused = Do("POST", path, R"({"file_ids":["dup","orig"]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.Code(), "NOT_A_DUPLICATE");
  Reply empty = Do("GET", path);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Json()["items"], json::array());
  // Broken JSON, an empty list and a missing key have to give the same message.
  for (const char* body : {"{", R"({"file_ids":[]})", "{}"}) {
    Reply bad = Do("POST", path, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.Message(), "file_ids is required") << body;
  }
  Reply unknown = Do("POST", "/libraries/nope/trash", R"({"file_ids":["dup"]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Code(), "LIBRARY_NOT_FOUND");

  Reply accepted = Do("POST", path, R"({"file_ids":["dup"]})");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  json item = accepted.Json()["items"][0];
  EXPECT_EQ(item["state"], "trashing");
  // The path in the trash keeps the file's folders: something unique to the item may stand between
  // the prefix and /Films/a.mkv, so just both ends are compared.
  EXPECT_TRUE(item["trash_rel_path"].get<std::string>().starts_with(".salverin-trash/"));
  EXPECT_TRUE(item["trash_rel_path"].get<std::string>().ends_with("/Films/a.mkv"));
  Reply listed = Do("GET", path);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Json()["items"].size(), 1u);

  // The move is queued but no worker has done it, so the item is still "trashing" and cannot be
  // restored yet.
  Reply early = Do("POST", "/trash/" + item["id"].get<std::string>() + "/restore");
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(early.Code(), "NOT_RESTORABLE");
  Reply none = Do("POST", "/trash/nope/restore");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Code(), "TRASH_ITEM_NOT_FOUND");
}

TEST_P(FileRoutesTest, BrowseStaysBelowTheMediaRoot) {
  fs::create_directories(media_ + "/lib/Films");
  fs::create_directories(media_ + "/empty");
  Write(media_ + "/lib/a.mkv");
  Write(media_ + "/lib/.hidden");
  // Lies beside the media root, so the link below it is inside by its text and outside once
  // resolved.
  fs::create_directories(tmp_ + "/outside");
  fs::create_directory_symlink(tmp_ + "/outside", media_ + "/lib/escape");
  auto q = [](const std::string& p) { return "/fs/browse?path=" + base::http::QueryEscape(p); };
  // The first path cleans to the folder above the media root. The second shares the root's text
  // but goes on with x instead of a slash. The third passes the text check and fails with links
  // resolved. A plain file is inside and exists but cannot be opened as a folder, so it gives 500,
  // not 404.
  struct Case {
    std::string name, target;
    int status;
    std::string code;
  } cases[] = {
      {"climbing out", q(media_ + "/lib/../.."), 403, "PATH_NOT_ALLOWED"},
      {"a sibling with the root's prefix", q(media_ + "x"), 403, "PATH_NOT_ALLOWED"},
      {"a link out of the root", q(media_ + "/lib/escape"), 403, "PATH_NOT_ALLOWED"},
      {"missing", q(media_ + "/nope"), 404, "PATH_NOT_FOUND"},
      {"a file", q(media_ + "/lib/a.mkv"), 500, "READ_ERROR"},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.name;
  }
  // Without a path the route lists the root, whose parent is empty.
  Reply root = Do("GET", "/fs/browse");
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.Json()["parent"], "");
  EXPECT_EQ(root.Json()["root"], media_);
  Reply lib = Do("GET", q(media_ + "/lib"));
  ASSERT_EQ(lib.status, 200) << lib.body;
  EXPECT_EQ(lib.Json()["parent"], media_);
  // Shows three rules at once: .hidden is missing, "Films" sorts before the lower-case names, and
  // the link is listed without being followed, as no folder and without a size.
  EXPECT_EQ(
      lib.Json()["items"],
      json::parse(R"([{"name":"Films","path":")" + media_ + R"(/lib/Films","is_dir":true},)" +
                  R"({"name":"a.mkv","path":")" + media_ +
                  R"(/lib/a.mkv","is_dir":false,"size":5},)" + R"({"name":"escape","path":")" +
                  media_ + R"(/lib/escape","is_dir":false}])"));
  Reply empty = Do("GET", q(media_ + "/empty"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Json()["items"], json::array());
}

TEST_P(FileRoutesTest, ManualSweepAndSweepAnswers) {
  // The library has no output root yet, so there is nothing to sweep and no task is queued.
  Reply none = Do("POST", "/libraries/" + lib_ + "/sweep-outputs");
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(none.Code(), "OUTPUT_ROOT_MISSING");
  // Set in the store directly, as the test is about the sweep and not about the route that changes
  // a library.
  ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), lib_, "/out"));
  Reply queued = Do("POST", "/libraries/" + lib_ + "/sweep-outputs");
  ASSERT_EQ(queued.status, 202) << queued.body;
  // The id joins the sweep id of the output root with "/manual/" and a tail that is not compared.
  EXPECT_TRUE(queued.Json()["external_id"].get<std::string>().starts_with(
      storage::OutputSweepID("/out") + "/manual/"));
  const std::string task = queued.Json()["task_id"];

  EXPECT_EQ(Send("POST", "/tasks/" + task + "/outputs", R"({"entries":[]})", "anonymous").status,
            401);
  // w1 is a registered worker, so it passes the access check and the refusal comes from the
  // service. 409 and not 404 also shows that the task was found.
  Reply held =
      Send("POST", "/tasks/" + task + "/outputs", R"({"entries":[{"id":"abcd1234"}]})", "w1");
  EXPECT_EQ(held.status, 409) << held.body;  // pending, not held by w1
}

SALVERIN_STORE_ENGINES(FileRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::files_test
