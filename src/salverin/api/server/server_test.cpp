#include "salverin/api/server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "base/fs.h"
#include "base/http/http.h"
#include "kavrin/foundation/db/testing.h"

namespace salverin::api::server {
namespace {

namespace kdb = kavrin::db;

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "salverin-server-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A coordinator running on its own thread until the test ends.
class Running {
 public:
  Running(config::Config cfg, HostedDatabase* hosted) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    RunOptions opts;
    opts.listener = std::move(*l);
    opts.skip_volume_check = true;
    opts.no_telemetry = true;
    opts.hosted = hosted;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return RunWith(ctx, std::move(o), cfg);
    });
  }
  ~Running() { (void)Stop(); }

  base::Status Stop() {
    cancel_();
    if (!done_.valid()) return base::Ok();
    return done_.get();
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // GET path until it answers or 10 s passed.
  base::Result<Reply> Get(const std::string& path) {
    base::http::Client client;
    for (int i = 0;; ++i) {
      auto r = client.Get(base::Context::Background(), base_ + path);
      if (!r && i < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!r) return std::unexpected(r.error());
      auto body = base::http::ReadAll(*r->body);
      if (!body) return std::unexpected(body.error());
      return Reply{r->status, *body};
    }
  }

 private:
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
};

TEST(RunWithTest, HostedOnSQLite) {
  std::string dir = TempDir();
  HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  auto before = hosted.Status();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "Salverin has not started");

  config::Config cfg;
  cfg.database_url = "sqlite:" + dir + "/sub/salverin.db";
  Running run(cfg, &hosted);
  auto health = run.Get("/healthz");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  auto missing = run.Get("/salverin/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The API is closed to callers that are not identified.
  auto config = run.Get("/salverin/v1/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 401);
  // The file-event stream is served, to its client alone.
  auto stream = run.Get("/salverin/v1/clients/kavrin/files/events");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 401);

  auto status = hosted.Status();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->kind, "sqlite");
  EXPECT_EQ(status->location, dir + "/sub/salverin.db");
  auto moved = hosted.Move(base::Context::Background(), "postgres://h/db");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(kdb::IsMoveError(moved.error()));

  EXPECT_TRUE(run.Stop());
  EXPECT_TRUE(std::filesystem::exists(dir + "/sub/salverin.db"));
  std::filesystem::remove_all(dir);
}

TEST(RunWithTest, StartFailuresAreWrapped) {
  std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/file");
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      // The database's folder is taken by a file.
      {"sqlite:" + dir + "/plain/x/salverin.db", "data dir: "},
      {"postgres://127.0.0.1:1/none?connect_timeout=1", "db open: "},
  };
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/plain", "x"));
  for (const Case& tc : cases) {
    config::Config cfg;
    cfg.database_url = tc.url;
    RunOptions opts;
    opts.skip_volume_check = true;
    auto st = RunWith(base::Context::Background(), std::move(opts), cfg);
    ASSERT_FALSE(st) << tc.url;
    EXPECT_TRUE(st.error().Message().starts_with(tc.prefix)) << st.error().Message();
  }
  std::filesystem::remove_all(dir);
}

TEST(RunWithTest, HostedOnPostgresRefusesAMove) {
  std::string url = kdb::TestPostgresURL();
  if (url.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  std::random_device rd;
  std::string schema = fmt::format("run_{:08x}", rd());
  HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  config::Config cfg;
  cfg.database_url = kdb::WithParam(url, "search_path", schema);
  cfg.data_dir = TempDir();
  {
    Running run(cfg, &hosted);
    auto health = run.Get("/healthz");
    ASSERT_TRUE(health) << health.error().Message();
    auto status = hosted.Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, "postgres");
    auto moved = hosted.Move(base::Context::Background(), url);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Message(), "this server is not using a local database");
    EXPECT_TRUE(run.Stop());
  }
  auto admin = kdb::OpenPostgres(base::Context::Background(), url);
  ASSERT_TRUE(admin);
  (void)(*admin)->Exec(base::Context::Background(),
                       fmt::format("drop schema \"{}\" cascade", schema));
}

}  // namespace
}  // namespace salverin::api::server
