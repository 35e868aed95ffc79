#include "kavrin/app/builtin/salverin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/path.h"
#include "salverin/api/db/db.h"

namespace kavrin::builtin {
namespace {

namespace sv = salverin::api;

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-salverin-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl itself becomes the path of the new folder.
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission bits, so the result compares directly with values such as 0700.
  return st.st_mode & 0777;
}

// A coordinator stand-in that serves h on the listener it is given until its context ends.
RunFunc Serving(base::http::Handler h) {
  return [h](const base::Context& ctx, sv::server::RunOptions opts, sv::config::Config) {
    base::http::Server server(h);
    // Serve blocks, so a second thread waits for the context and closes the server, which lets
    // Serve return. Declared after server, this thread is joined before the server it refers to is
    // destroyed.
    std::jthread stopper([&server, ctx] {
      ctx.Wait();
      server.Close();
    });
    (void)server.Serve(*opts.listener);
    return base::Ok();
  };
}

TEST(StartSalverinTest, RunsTheCoordinatorOnLoopback) {
  std::string data = TempDir();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // No options are given, so the real RunWith runs and creates the SQLite file checked below.
  auto s = StartSalverin(ctx, data, "sqlite:" + data + "/kavrin.db");
  ASSERT_TRUE(s) << s.error().Message();
  Salverin& farm = **s;
  EXPECT_TRUE(farm.Base().starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(farm.Base().ends_with("/"));
  EXPECT_EQ(farm.APIURL(), farm.Base() + "/salverin/v1");
  EXPECT_EQ(ModeOf(data + "/salverin"), 0700);
  EXPECT_EQ(ModeOf(data + "/salverin/salverin.db"), 0600);

  auto where = farm.Database();
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_EQ(where->first, "sqlite");
  EXPECT_EQ(where->second, data + "/salverin/salverin.db");

  auto not_pg = farm.Follow(ctx, "sqlite:" + data + "/kavrin.db");
  ASSERT_FALSE(not_pg);
  EXPECT_TRUE(db::IsMoveError(not_pg.error()));
  EXPECT_EQ(not_pg.error().Message(),
            "Kavrin is not using Postgres, so Salverin has nowhere to follow it");
  // A Postgres address gets past the first refusal and reaches Move, whose failure must also
  // arrive as a MoveError.
  auto refused = farm.Follow(ctx, "postgres://127.0.0.1:1/kavrin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(db::IsMoveError(refused.error())) << refused.error().Message();

  // Neither refused move may have ended the run.
  EXPECT_FALSE(farm.Done());
  cancel();
  farm.WaitDone();
  EXPECT_TRUE(farm.Done());
  std::filesystem::remove_all(data);
}

TEST(StartSalverinTest, HandsTheCoordinatorItsArguments) {
  std::string data = TempDir();
  sv::config::Config got;
  std::string listener_addr;
  SalverinOptions opts;
  opts.credentials = {{"client", "kavrin", data + "/client"}, {"admin", "kavrin", data + "/admin"}};
  auto serve = Serving([](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteText(w, 200, "ok");
  });
  opts.run = [&](const base::Context& ctx, sv::server::RunOptions o, sv::config::Config c) {
    got = c;
    // Written before serving begins, so it is set by the time the health check succeeds and
    // StartSalverin returns.
    listener_addr = o.listener->Addr();
    EXPECT_TRUE(o.skip_volume_check);
    EXPECT_TRUE(o.no_telemetry);
    EXPECT_NE(o.hosted, nullptr);
    // The host's admin signs what the worker node proxy forwards.
    EXPECT_EQ(o.worker_proxy, "kavrin");
    return serve(ctx, std::move(o), c);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    auto s = StartSalverin(ctx, data, "postgresql://u@h/kavrin?sslmode=disable", opts);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Base(), "http://" + listener_addr);
    auto early = (*s)->Database();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Message(), "Salverin has not started");
    cancel();
  }
  // The Salverin's destructor joined the run at the end of the block above, so nothing writes to
  // got any more.
  EXPECT_EQ(got.addr, listener_addr);
  EXPECT_EQ(got.data_dir, data + "/salverin");
  // The server's own address is reused, with search_path=salverin added beside the sslmode
  // parameter it already had.
  EXPECT_EQ(got.database_url, "postgresql://u@h/kavrin?search_path=salverin&sslmode=disable");
  EXPECT_TRUE(got.database_fixed);
  EXPECT_EQ(got.media_root, "/");
  EXPECT_EQ(got.min_disk_free, 2147483648);
  std::filesystem::remove_all(data);
}

// Only the server's own client may record, and only into the folder the server names.
TEST(StartSalverinTest, OnlyTheServerRecordsIntoItsRecordingsFolder) {
  std::string data = TempDir();
  SalverinOptions opts;
  // The names differ here, so granting the admin's name instead of the client's would fail the
  // checks below.
  opts.credentials = {{"client", "kavrin", data + "/client"}, {"admin", "boss", data + "/admin"}};
  std::function<std::optional<std::string>(std::string_view)> folder;
  auto serve = Serving([](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteText(w, 200, "ok");
  });
  opts.run = [&](const base::Context& ctx, sv::server::RunOptions o, sv::config::Config c) {
    // Keeps a copy of the callback, so the test can ask it directly as the coordinator would.
    folder = o.recordings_folder;
    return serve(ctx, std::move(o), c);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = StartSalverin(ctx, data, "sqlite:" + data + "/kavrin.db", opts);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(folder);
  // No function is set yet, so even the right client gets no folder.
  EXPECT_EQ(folder("kavrin"), std::nullopt);
  (*s)->Recordings().Set([] { return std::optional<std::string>("/media/TV"); });
  EXPECT_EQ(folder("kavrin"), "/media/TV");
  // The admin, a longer name that starts with the client's, and an empty name must all fail the
  // comparison.
  for (const char* other : {"boss", "kavrin2", ""}) EXPECT_EQ(folder(other), std::nullopt) << other;
  (*s)->Recordings().Set(nullptr);
  EXPECT_EQ(folder("kavrin"), std::nullopt);
  cancel();
  (*s)->WaitDone();
  std::filesystem::remove_all(data);
}

TEST(StartSalverinTest, FailsWhenTheCoordinatorDoesNotBecomeHealthy) {
  auto unhealthy = Serving([](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteText(w, 503, "starting");
  });
  // Accepts connections and never answers.
  RunFunc silent = [](const base::Context& ctx, sv::server::RunOptions opts, sv::config::Config) {
    // Holding the accepted connections open leaves the health request hanging, so its deadline is
    // what ends it.
    std::vector<base::net::ConnPtr> held;
    std::jthread closer([&opts, ctx] {
      ctx.Wait();
      (void)opts.listener->Close();
    });
    while (auto c = opts.listener->Accept()) held.push_back(std::move(*c));
    return base::Ok();
  };
  RunFunc broken = [](const base::Context&, sv::server::RunOptions, sv::config::Config) {
    return base::Status(std::unexpected(base::Error("db open: disk on fire")));
  };
  struct Case {
    const char* name;
    RunFunc run;
    std::string want;
  } cases[] = {
      {"503", unhealthy, "built-in salverin: not healthy after 1s"},
      {"silent", silent, "built-in salverin: not healthy after 1s"},
      {"failing", broken, "built-in salverin: db open: disk on fire"},
  };
  for (const Case& tc : cases) {
    std::string data = TempDir();
    SalverinOptions opts;
    opts.run = tc.run;
    // The 503 and silent cases wait out this whole second; the failing one ends once the loop sees
    // the run's error.
    opts.health_timeout = std::chrono::seconds(1);
    auto s = StartSalverin(base::Context::Background(), data, "sqlite:x", opts);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().Message(), tc.want) << tc.name;
    std::filesystem::remove_all(data);
  }

  // The run's context ending during the wait.
  std::string data = TempDir();
  // 300 ms lies well inside the default health timeout of 30 s, so the context's end is what stops
  // the wait.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  SalverinOptions opts;
  opts.run = unhealthy;
  auto s = StartSalverin(ctx, data, "sqlite:x", opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("built-in salverin: context")) << s.error().Message();
  cancel();
  std::filesystem::remove_all(data);
}

TEST(StartSalverinTest, MovedMarkerSendsTheNextStartToPostgres) {
  std::string data = TempDir();
  ASSERT_TRUE(base::fs::MkdirAll(data + "/salverin", 0700));
  // An existing SQLite file, even an empty one, keeps the coordinator on SQLite although the
  // server's address is Postgres. The marker written below is what changes the answer.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/salverin/salverin.db", ""));
  const std::string server = "postgres://h/kavrin";
  auto before = sv::db::DatabaseURL(data, server);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, "sqlite:" + data + "/salverin/salverin.db");

  ASSERT_TRUE(WriteMovedMarker(data));
  std::string marker = data + "/salverin/moved.json";
  EXPECT_EQ(ModeOf(marker), 0600);
  auto text = base::fs::ReadFile(marker);
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  ASSERT_TRUE(doc.contains("moved_at"));
  // Parsing the time back also checks the colon that LocalRFC3339 puts into the offset.
  auto when = base::ParseRFC3339(doc["moved_at"].get<std::string>());
  EXPECT_TRUE(when) << *text;
  auto after = sv::db::DatabaseURL(data, server);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "postgres://h/kavrin?search_path=salverin");
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace kavrin::builtin
