/*
 * Calls RunWorker inside the test process and checks its exit status, its log and what a tunnel
 * hub on a loopback port learns of it. The fixture supplies a scratch directory, a hand-filled
 * environment and, on request, the hub. RunWorker blocks until its context ends, so the tests that
 * get past configuration run it through std::async and cancel it. The log sink is shared by the
 * whole process, so a capture has to be set up before the run it watches and outlive it.
 */
#include "kavrin/app/cli/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the log lines of one test.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetFormat(base::log::Format::kText);
    // Lines can arrive on the worker's threads while the test reads, so both sides take the lock.
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // The sink holds a pointer to this object and has to be replaced before the members go.
  ~LogCapture() { base::log::SetSink({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class WorkerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "worker-cmd-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the named, writable string.
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "media");
  }
  void TearDown() override {
    // Tests that never call StartHub leave these members empty, hence the checks. The server is
    // closed before the join, which waits for Serve to return.
    if (hub_) hub_->Close();
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Fill(base::MapEnv& env, const std::string& api_url) {
    env.Set("WORKER_TOKEN", "T");
    env.Set("WORKER_NAME", "w9");
    env.Set("MEDIA_ROOT", (dir_ / "media").string());
    env.Set("WORK_DIR", (dir_ / "work").string());
    env.Set("PLAYBACK_SIGNAL", "");
    env.Set("SLOTS_DIR", "");
    // A path the fixture never creates, so no device of the test machine is named.
    env.Set("VAAPI_DEVICE", (dir_ / "none").string());
    env.Set("API_URL", api_url);
  }

  // The hub's token equals the WORKER_TOKEN that Fill sets. Port 0 lets the system pick a free
  // port, which Addr then reports; the loopback address also lets the plain http URL through
  // RunWorker's URL check. Listening starts before the thread does, so the URL is usable as soon
  // as it is returned.
  std::string StartHub() {
    hub_ = std::make_shared<tunnel::Hub>(tunnel::HubOptions{.token = "T"});
    server_ = std::make_unique<base::http::Server>(
        [hub = hub_](base::http::ResponseWriter& w, base::http::Request& r) {
          hub->ServeHTTP(w, r);
        });
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
    return "http://" + listener_->Addr();
  }

  fs::path dir_;
  std::shared_ptr<tunnel::Hub> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
};

TEST_F(WorkerCommand, ConfigurationErrorsExitOne) {
  struct Case {
    const char* name;
    std::function<void(base::MapEnv&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no server address", [](base::MapEnv& e) { e.Unset("API_URL"); }, "API_URL is required"},
      {"no token", [](base::MapEnv& e) { e.Unset("WORKER_TOKEN"); }, "WORKER_TOKEN is required"},
      {"token in the clear to another computer",
       [](base::MapEnv& e) { e.Set("API_URL", "http://192.0.2.1:8080"); },
       "API_URL must use https unless the server is on this computer"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    base::MapEnv env;
    // Each case spoils one setting of an otherwise complete environment. The call runs on the
    // test's own thread with a context that never ends, so a case that got as far as the tunnel
    // would hang here.
    Fill(env, "http://127.0.0.1:1");
    c.change(env);
    EXPECT_EQ(RunWorker(base::Context::Background(), env, "1.0"), 1) << c.name;
    std::string text = log.Text();
    EXPECT_THAT(text, ::testing::HasSubstr("worker config")) << c.name;
    EXPECT_THAT(text, ::testing::HasSubstr(c.message)) << c.name;
  }
}

TEST_F(WorkerCommand, ConnectsWithItsIdentityAndExitsZeroWhenStopped) {
  LogCapture log;
  std::string url = StartHub();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::MapEnv env;
  Fill(env, url);
  auto exit =
      std::async(std::launch::async, [&, ctx = ctx] { return RunWorker(ctx, env, "4.5.6"); });

  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto w = hub_->Wait(wctx);
  wcancel();
  // A failing ASSERT leaves the test at once, and the destructor of a std::async future waits for
  // its task. Without this cancel RunWorker would never end and the failure would show as a hang.
  if (!w) cancel();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->name, "w9");
  EXPECT_EQ((*w)->version, "4.5.6");
  EXPECT_THAT((*w)->capabilities, ::testing::IsSupersetOf({"h264", "dolbyvision", "livetv"}));
  EXPECT_THAT((*w)->capabilities, ::testing::Contains("dvr"));
  cancel();
  ASSERT_EQ(exit.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("kavrin worker"));
}

TEST_F(WorkerCommand, UnreachableServerKeepsRetryingUntilStopped) {
  // A port that was just free: nothing listens there.
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "http://" + (*l)->Addr();
  (*l)->Close();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::MapEnv env;
  Fill(env, url);
  auto exit = std::async(std::launch::async, [&, ctx = ctx] { return RunWorker(ctx, env, "1.0"); });
  // Still running after 1.5 s means that a refused connection did not end the run; being stopped
  // without ever connecting still counts as success, status 0.
  EXPECT_EQ(exit.wait_for(1500ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(exit.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
}

}  // namespace
}  // namespace kavrin::cli
