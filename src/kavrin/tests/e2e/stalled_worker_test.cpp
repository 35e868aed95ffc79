// A media worker holding the worker token that answers its health checks but never a file
// (stalled, or hostile) takes the first place in the choice when the server's own worker
// restarts after it died: the first direct play waits for it and goes to the server's worker;
// the next plays, also after its health checks had their turn, pass it over at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace stalled_worker {
namespace {

using StalledWorkerTest = ServeFixture;

// The arguments of a process, NUL-separated as /proc gives them.
std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(StalledWorkerTest, AWorkerThatDoesNotAnswerAPlayIsPassedOverFromItsFirstMiss) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string direct_id, hls_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
  auto info = Call("GET", "/kavrin/v1/files/" + direct_id + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_EQ(info.json["mode"], "direct") << info.body;
  const std::string direct_url = info.json["direct_url"];
  auto film = base::fs::ReadFile(films_ + "/The Matrix (1999).mp4");
  ASSERT_TRUE(film);

  // The stand-in: it answers its health checks and its settings, and lets every file wait.
  auto token = base::fs::ReadFile(data_ + "/worker-token");
  ASSERT_TRUE(token);
  std::atomic<int> files{0};
  std::mutex mu;
  std::vector<std::string> other;  // what else it was asked, for the failure message
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread fake([&, ctx = ctx] {
    tunnel::Serve(
        ctx, Base(), base::text::TrimSpace(*token),
        [&](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/healthz" || r.method == "PUT") return http::WriteText(w, 200, "{}");
          if (r.url.path == "/file") {
            ++files;
          } else {
            std::lock_guard l(mu);
            other.push_back(r.method + " " + r.url.path);
          }
          while (r.Ctx().Sleep(100ms)) {
          }
        },
        tunnel::Options{.name = "stalled"});
  });
  struct Join {
    base::CancelFunc cancel;
    std::thread& t;
    ~Join() {
      cancel();
      t.join();
    }
  } join{cancel, fake};
  ASSERT_TRUE(Eventually(
      [&] {
        return Out().find(R"("msg":"worker connected","worker":"stalled")") != std::string::npos;
      },
      30s))
      << Out();

  // The server's own media worker dies; the server starts it again, after the stand-in.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const std::string own = std::string(R"("msg":"worker connected","worker":")") + host + "\"";
  const size_t connects = Count(Out(), own);
  pid_t media = 0;
  for (pid_t child : base::ChildrenOf(proc_->Pid())) {
    if (CommandLine(child).find(std::string("\0worker\0", 8)) != std::string::npos) media = child;
  }
  ASSERT_GT(media, 0);
  ASSERT_EQ(::kill(-media, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Count(Out(), own) > connects; }, 60s)) << Out();

  auto play = [&] {
    auto r = Call("GET", direct_url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), film->size());
  };
  play();  // waits for the stand-in, then goes to the server's worker
  EXPECT_EQ(files.load(), 1);
  // Its health checks had their turn (every few seconds) and it answered them.
  std::this_thread::sleep_for(7s);
  for (int i = 0; i < 4; ++i) play();
  std::lock_guard l(mu);
  std::string asked;
  for (const std::string& o : other) asked += o + "; ";
  EXPECT_EQ(files.load(), 1) << "plays after the first waited for the stalled worker again; "
                             << "it was also asked: " << asked;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace stalled_worker
}  // namespace kavrin::e2e
