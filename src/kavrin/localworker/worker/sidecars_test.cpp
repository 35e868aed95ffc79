/*
 * Drives the worker's sidecars route from end to end. Each test lays out files under root_, starts
 * the worker, fetches a listing through the worker's own client and compares the status and the
 * JSON. The trees are complete before StartWorker runs, and TearDown stops the worker before it
 * touches them again. One helper reduces a reply to the listed names and another to the names
 * whose text came along, so order and inlining are checked apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;
using nlohmann::json;

class SidecarsTest : public ::testing::Test, protected testing::FleetWorker {
 protected:
  void SetUp() override {
    OpenWorkerFolder("sidecars-test");
    // A fatal assertion inside OpenWorkerFolder only returns from that function, so without this
    // check the setup would carry on.
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "f");
  }
  void TearDown() override {
    StopWorker();
    std::error_code ec;
    // Gives back the access RefusedFolders takes from f, without which an ordinary user could not
    // list or delete what f holds. The error_code keeps a failure here from throwing.
    fs::permissions(root_ / "f", fs::perms::owner_all, ec);
    CloseWorkerFolder();
  }

  void Write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // when Write returns.
    std::ofstream(p, std::ios::binary) << body;
  }

  // The path goes into the query as it stands, so a caller escapes it where needed. Status 0 means
  // that no reply came.
  std::pair<int, json> Get(const std::string& path) {
    http::Request req;
    req.method = "GET";
    auto u = http::ParseURL(std::string(tunnel::kWorkerURL) + "/sidecars?path=" + path);
    EXPECT_TRUE(u);
    req.url = *u;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto resp = worker_->Client()->Do(ctx, req);
    if (!resp) {
      cancel();
      ADD_FAILURE() << resp.error().Message();
      return {0, {}};
    }
    auto body = resp->ReadBody();
    cancel();
    EXPECT_TRUE(body) << body.error().Message();
    // With exceptions off, a body that is not JSON becomes a discarded value, which fails the
    // caller's comparison instead of throwing.
    return {resp->status, json::parse(body.value_or(""), nullptr, false)};
  }

  static std::vector<std::string> Names(const json& j) {
    std::vector<std::string> out;
    for (const auto& f : j["files"]) out.push_back(f["name"]);
    return out;
  }
  static std::vector<std::string> Inlined(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j["contents"].items()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SidecarsTest, ListsFilesAndInlinesMetadata) {
  Write(root_ / "f" / "b.srt", "1");
  // Differs from b.srt in case only, so the test needs a file system that tells the two apart.
  Write(root_ / "f" / "B.SRT", "2");
  Write(root_ / "f" / "A.nfo", "<movie/>");
  Write(root_ / "f" / "poster.jpg", "jpg");
  Write(root_ / "f" / "sub" / "x.nfo", "no");
  Write(root_ / "g" / "Movie.NFO", "m");
  Write(root_ / "g" / ".plexmatch", "title: x");
  Write(root_ / "g" / "plexmatch", "title: y");
  Write(root_ / "top.nfo", "t");
  StartWorker();

  auto [status, j] = Get("/f/");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["path"], "f");
  // By name ignoring case; names equal so in their byte order.
  EXPECT_EQ(Names(j), (std::vector<std::string>{"A.nfo", "B.SRT", "b.srt", "poster.jpg"}));
  EXPECT_EQ(j["files"][0]["size"], 8);
  EXPECT_EQ(j["contents"], json({{"A.nfo", "<movie/>"}}));

  auto [gs, g] = Get("g");
  ASSERT_EQ(gs, 200);
  EXPECT_EQ(Inlined(g), (std::vector<std::string>{".plexmatch", "Movie.NFO"}));

  auto [rs, top] = Get("/");
  ASSERT_EQ(rs, 200);
  EXPECT_EQ(top["path"], "");
  EXPECT_EQ(Names(top), std::vector<std::string>{"top.nfo"});

  auto [es, empty] = Get("f/sub/none");
  EXPECT_EQ(es, 404);
  EXPECT_EQ(empty, json({{"error", "folder not found"}}));
}

TEST_F(SidecarsTest, InlineLimits) {
  const std::string mib(1 << 20, 'x');
  // Four files of 1 MiB use up the total of 4 MiB exactly, so e.nfo is left out, while the empty
  // z.nfo still fits. big.nfo is one byte over the limit for a single file.
  for (const char* n : {"a.nfo", "b.nfo", "c.nfo", "d.nfo", "e.nfo"}) Write(root_ / "f" / n, mib);
  Write(root_ / "f" / "big.nfo", mib + "y");
  Write(root_ / "f" / "z.nfo", "");
  StartWorker();
  auto [status, j] = Get("f");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(Inlined(j), (std::vector<std::string>{"a.nfo", "b.nfo", "c.nfo", "d.nfo", "z.nfo"}));
  size_t total = 0;
  for (const auto& [k, v] : j["contents"].items()) total += v.get<std::string>().size();
  EXPECT_LE(total, 4194304u);
  EXPECT_EQ(j["files"][2]["name"], "big.nfo");
  EXPECT_EQ(j["files"][2]["size"], (1 << 20) + 1);
}

TEST_F(SidecarsTest, LinksAndSpecialFilesAreNotRead) {
  Write(dir_ / "outside.txt", "secret");
  fs::create_symlink(dir_ / "outside.txt", root_ / "f" / "x.nfo");
  ASSERT_EQ(::mkfifo((root_ / "f" / "y.nfo").c_str(), 0600), 0);
  StartWorker();
  auto t0 = std::chrono::steady_clock::now();
  auto [status, j] = Get("f");
  ASSERT_EQ(status, 200);
  // A FIFO opened for reading would wait for a writer; the route must not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(Names(j), (std::vector<std::string>{"x.nfo", "y.nfo"}));
  EXPECT_EQ(j["contents"], json::object());
}

TEST_F(SidecarsTest, RefusedFolders) {
  fs::create_symlink(dir_, root_ / "out");
  Write(root_ / "f" / "a.nfo", "x");
  fs::permissions(root_ / "f", fs::perms::none);
  StartWorker();
  // Root ignores permission bits, so the closed folder is only checked as another user.
  if (::geteuid() != 0) {
    auto [status, j] = Get("f");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(j, json({{"error", "folder not found"}}));
  }
  EXPECT_EQ(Get("out").first, 404);
  // Decodes to ../../etc, a path that climbs above the media root.
  EXPECT_EQ(Get("%2e%2e/%2e%2e/etc").first, 404);
}

}  // namespace
}  // namespace kavrin::worker
