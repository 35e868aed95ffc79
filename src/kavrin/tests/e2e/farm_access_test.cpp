// Who may call the built-in coordinator of a running `kavrin serve`, checked from outside with
// salverin-call and the credentials the server issued: its admin, its client "kavrin" and this
// computer's farm worker. Each passes only the routes of its class. And what the server relays
// from its media worker goes out only as what it must be.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

#ifdef SALVERIN_CALL_BIN
constexpr const char* kCallBin = SALVERIN_CALL_BIN;
#else
constexpr const char* kCallBin = "salverin-call";
#endif

class FarmAccessTest : public ServeFixture {
 protected:
  // The coordinator's address: what the server hands its farm worker child as API_URL.
  std::string Coordinator() {
    for (pid_t child : base::ChildrenOf(proc_->Pid())) {
      auto environ = base::fs::ReadFile("/proc/" + std::to_string(child) + "/environ");
      if (!environ) continue;
      std::string url;
      bool farm_worker = false;
      for (size_t at = 0; at < environ->size();) {
        size_t end = environ->find('\0', at);
        if (end == std::string::npos) end = environ->size();
        std::string_view entry(environ->data() + at, end - at);
        if (entry == "WORKER_HOSTED=true") farm_worker = true;
        if (entry.starts_with("API_URL=")) url = entry.substr(8);
        at = end + 1;
      }
      if (farm_worker && !url.empty()) return url;
    }
    return "";
  }

  struct Answer {
    int code = -1;  // the tool's exit status
    std::string out, err;
  };
  Answer CallAs(const std::string& cred, std::vector<std::string> args) {
    args.insert(args.begin(), {"--cred", cred});
    auto out = base::Run(kBg, {.program = kCallBin, .args = std::move(args)});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return {};
    return {out->status.code, out->out, out->err_tail};
  }
};

TEST_F(FarmAccessTest, EachCredentialPassesOnlyItsClass) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string farm;
  ASSERT_TRUE(Eventually([&] { return !(farm = Coordinator()).empty(); }, 60s)) << Out();
  const std::string api = farm + "/salverin/v1";
  const std::string admin = data_ + "/salverin-admin";
  const std::string client = data_ + "/salverin-client";
  const std::string worker = data_ + "/work/salverin/pki";
  ASSERT_TRUE(Eventually([&] { return fs::exists(worker + "/cert.pem"); }, 60s)) << Out();

  struct Case {
    std::string name, cred;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"the admin lists the workers", admin, {api + "/workers"}, 200},
      {"the admin lists scans, the query signed too", admin, {api + "/scans?limit=1"}, 200},
      {"the client reads the configuration", client, {api + "/config"}, 200},
      {"the client may not read the scans", client, {api + "/scans"}, 403},
      {"the worker may not start a scan",
       worker,
       {"-d", R"({"library_id":"x"})", api + "/scans"},
       403},
      {"the worker may not cancel a scan", worker, {"-X", "DELETE", api + "/scans/x"}, 403},
      {"the worker may not list the join keys", worker, {api + "/join-keys"}, 403},
      {"the client may not check a database",
       client,
       {"-d", R"({"url":"postgres://127.0.0.1:1/x"})", api + "/database/check"},
       403},
      {"the worker may not name another worker's heartbeat",
       worker,
       {"-d", "{}", api + "/workers/someone-else/heartbeat"},
       403},
  };
  for (const Case& c : cases) {
    Answer a = CallAs(c.cred, c.args);
    EXPECT_EQ(a.code, c.status / 100 == 2 ? 0 : 1) << c.name << "\n" << a.err << a.out;
    EXPECT_NE(a.err.find("HTTP " + std::to_string(c.status) + "\n"), std::string::npos)
        << c.name << "\n"
        << a.err << a.out;
  }
  // Without a credential, the database routes are closed too.
  http::Client plain;
  auto anon = plain.Post(kBg, api + "/database/move", "application/json", R"({"url":"x"})");
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_EQ(anon->status, 401);

  // An admin key's join command, as the coordinator prints it, makes a credential with which
  // salverin-call signs; the key is spent by the join.
  Answer key =
      CallAs(admin, {"-d", R"({"kind":"admin","name":"ops","once":true})", api + "/join-keys"});
  ASSERT_EQ(key.code, 0) << key.err << key.out;
  auto made = nlohmann::json::parse(key.out, nullptr, false);
  ASSERT_TRUE(made.is_object()) << key.out;
  std::vector<std::string> words;
  std::istringstream command(made.value("command", ""));
  for (std::string w; command >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 2u) << key.out;
  ASSERT_EQ(words[0] + " " + words[1], "salverin-call join") << key.out;
  const std::string ops = root_ + "/ops";
  std::vector<std::string> join(words.begin() + 1, words.end());
  join.insert(join.end(), {"--cred", ops});
  auto joined = base::Run(kBg, {.program = kCallBin, .args = join});
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->status.code, 0) << joined->err_tail;
  EXPECT_NE(joined->out.find("as admin ops"), std::string::npos) << joined->out;
  EXPECT_EQ(CallAs(ops, {api + "/join-keys"}).code, 0);
  auto again = base::Run(kBg, {.program = kCallBin, .args = join});
  ASSERT_TRUE(again);
  EXPECT_NE(again->status.code, 0) << "a single-use key joins once";

  // -N copies an event stream as it arrives.
  base::Command stream{.program = kCallBin, .args = {"--cred", admin, "-N", api + "/events"}};
  auto tail = base::Process::Start(kBg, std::move(stream));
  ASSERT_TRUE(tail) << tail.error().Message();
  std::string first;
  while (auto line = (*tail)->ReadLine()) {
    if (!*line) break;
    if (!(*line)->empty()) {
      first = **line;
      break;
    }
  }
  (*tail)->Kill();
  (void)(*tail)->Wait();
  EXPECT_TRUE(first.starts_with("data: ") || first.starts_with(":")) << first;

  // A frame the media worker renders goes out as the JPEG picture it is, never sniffed.
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  auto frame = Call("GET", "/kavrin/v1/files/" + direct + "/frame?t=2");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(frame.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(frame.body.starts_with("\xFF\xD8\xFF"));

  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
