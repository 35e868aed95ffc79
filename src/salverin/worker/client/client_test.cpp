/*
 * Runs the client against a FakeCoordinator that answers as each test scripts it and records the
 * requests it gets. The tests check both sides: what the caller gets back, and the path, header
 * and body that were sent. Those about Complete put a FakeClock behind the client's clock and
 * pause, so minutes of retrying pass without waiting and can be counted exactly. The others use
 * the client's own clock, since their calls do not pause.
 */
#include "salverin/worker/client/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "media/credential/testing.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"

namespace salverin::worker::client {
namespace {

using testing::APIErrorReply;
using testing::FakeCoordinator;
using testing::Recorded;
using testing::Reply;

// A clock that moves only when the client pauses.
struct FakeClock {
  base::Time now = base::Now();
  base::Duration slept{};
  // Both functions hold a pointer to this object, so the clock must outlive the client and stay
  // where it is. The tests declare it before the client for that reason.
  Options Opts() {
    Options o;
    o.now = [this] { return now; };
    o.sleep = [this](const base::Context& ctx, base::Duration d) {
      // The check comes before the clock moves, so a cancelled pause adds nothing to slept.
      if (ctx.Done()) return false;
      now += d;
      slept += d;
      return true;
    };
    return o;
  }
};

TEST(ClientTest, CompleteRetriesWhileTheCoordinatorIsUnreachableOrAsksForLater) {
  // A coordinator that is busy, and one that keeps this certificate's calls back for a while.
  for (const Reply& refusal :
       {Reply{503, "busy"}, APIErrorReply(429, "TOO_MANY_REQUESTS"), Reply{429, "slow down"}}) {
    // The plain 503 and 429 reach the client as a StatusFailure, the 429 with a code as an
    // APIError, so both ways of recognising a refusal are run.
    FakeCoordinator fc;
    std::atomic<int> calls{0};
    // Calls 1 to 3 are refused and the fourth is accepted.
    fc.SetAnswer([&](const Recorded&) { return ++calls <= 3 ? refusal : Reply{204, ""}; });
    FakeClock clock;
    Client c(fc.Url(), "w1", "host", clock.Opts());
    auto s =
        c.Complete(base::Context::Background(), "t1", true, "", nlohmann::json::object(), false);
    ASSERT_TRUE(s) << refusal.status << ": " << s.error().Message();
    EXPECT_EQ(calls, 4) << refusal.status;
    // Four attempts have three pauses of 5 s between them.
    EXPECT_EQ(clock.slept, std::chrono::seconds(15)) << refusal.status;
    auto reqs = fc.With("/complete");
    ASSERT_EQ(reqs.size(), 4u);
    // The empty result, the false fallback and the missing logs must not appear in the body.
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
              (nlohmann::json{{"success", true}, {"error", ""}}));
    EXPECT_EQ(reqs[0].worker_id, "w1");
  }
}

TEST(ClientTest, CompleteAnswersOfTheCoordinatorAreNotRetried) {
  FakeCoordinator fc;
  struct Case {
    Reply reply;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {APIErrorReply(409, "JOB_OWNERSHIP_LOST"), 409, "JOB_OWNERSHIP_LOST"},
      {APIErrorReply(500, "INTERNAL"), 500, "INTERNAL"},
  };
  for (const auto& cs : cases) {
    // Counted anew for each case, while the coordinator and its recorded requests are shared by
    // both.
    std::atomic<int> calls{0};
    fc.SetAnswer([&](const Recorded&) {
      calls++;
      return cs.reply;
    });
    FakeClock clock;
    Client c(fc.Url(), "w1", "host", clock.Opts());
    auto s = c.Complete(base::Context::Background(), "t1", false, "bad", {{"k", 1}}, true);
    ASSERT_FALSE(s);
    const APIError* a = AsAPIError(s.error());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status, cs.status);
    EXPECT_EQ(a->code, cs.code);
    // Neither 409 nor 500 is a gateway status or a 429, so one attempt must be the end of it.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.error().Message(), fmt::format("api error {} {}: refused", cs.status, cs.code));
  }
  // Both cases send the same body, so the first recorded request stands for either.
  EXPECT_EQ(
      nlohmann::json::parse(fc.With("/complete")[0].body),
      (nlohmann::json{
          {"success", false}, {"error", "bad"}, {"result", {{"k", 1}}}, {"hw_fallback", true}}));
}

TEST(ClientTest, CompleteGivesUpAfterItsWaitWhenConnectionsAreRefused) {
  std::string url;
  {
    // The inner block destroys the coordinator, and its url is kept for the client to fail on.
    FakeCoordinator gone;  // a port that then refuses connections
    url = gone.Url();
  }
  FakeClock clock;
  Client c(url, "w1", "host", clock.Opts());
  auto s = c.Complete(base::Context::Background(), "t1", true, "", {}, false);
  ASSERT_FALSE(s);
  // This prefix comes from the transport branch of Post, which shows that no HTTP answer was
  // involved.
  EXPECT_TRUE(s.error().Message().starts_with("do request: ")) << s.error().Message();
  // One attempt, then one after each pause of 5 s.
  EXPECT_EQ(clock.slept / std::chrono::seconds(5) + 1, 48);

  // A cancellation during a pause returns at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before Complete starts. Its first attempt fails, the pause answers
  // false, and that failure comes back with no time slept.
  cancel();
  FakeClock c2;
  Client cc(url, "w1", "host", c2.Opts());
  EXPECT_FALSE(cc.Complete(ctx, "t1", true, "", {}, false));
  EXPECT_EQ(c2.slept, base::Duration{});
}

TEST(ClientTest, ErrorReplies) {
  FakeCoordinator fc;
  struct Case {
    Reply reply;
    std::string want;
    bool unreachable;
  };
  // Longer than the 4096 bytes the client reads of an error, so the message must end after that
  // many.
  std::string big(10000, 'x');
  // The two 502 cases show that the status decides on unreachable, with or without an error
  // object. In the last case the code is empty, so the whole body is quoted instead of the message
  // "m".
  std::vector<Case> cases = {
      {Reply{500, big}, "api /salverin/v1/tasks/t1/release returned 500: " + big.substr(0, 4096),
       false},
      {Reply{502, "<html>bad gateway</html>"},
       "api /salverin/v1/tasks/t1/release returned 502: <html>bad gateway</html>", true},
      {APIErrorReply(502, "UPSTREAM"), "api error 502 UPSTREAM: refused", true},
      {Reply{400, R"({"error":{"code":"","message":"m"}})"},
       R"(api /salverin/v1/tasks/t1/release returned 400: {"error":{"code":"","message":"m"}})",
       false},
  };
  Client c(fc.Url(), "w1", "host");
  for (const auto& cs : cases) {
    fc.SetAnswer([&](const Recorded&) { return cs.reply; });
    // Release makes a single attempt, so even the unreachable cases return without a pause.
    auto s = c.Release(base::Context::Background(), "t1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), cs.want);
    EXPECT_EQ(Unreachable(s.error()), cs.unreachable);
  }
}

TEST(ClientTest, RequestShapes) {
  FakeCoordinator fc;
  fc.SetAnswer([](const Recorded& r) {
    if (r.path.ends_with("/claim")) {
      // Job "b" has only an id and "total" is a member the client does not read; neither may make
      // the claim fail.
      return Reply{200, R"({"items":[{"id":"a","step_type":"probe","attempts":2,
        "params":{"x":1}},{"id":"b"}],"roots":["/m"],"output_roots":["/o"],"total":9})"};
    }
    if (r.path.ends_with("/outputs")) return Reply{200, R"({"delete":["ab/cd"]})"};
    return Reply{204, ""};
  });
  Client c(fc.Url(), "w1", "host");
  auto ctx = base::Context::Background();
  auto claim = c.ClaimJobs(ctx, std::nullopt);
  ASSERT_TRUE(claim) << claim.error().Message();
  ASSERT_EQ(claim->jobs.size(), 2u);
  EXPECT_EQ(claim->jobs[0].attempts, 2);
  EXPECT_EQ(claim->jobs[0].params["x"], 1);
  EXPECT_EQ(claim->roots, std::vector<std::string>{"/m"});
  // The probe count keeps its default of -1, so "free" must have three members and the capacity is
  // 3 + 0 + 1 = 4.
  ASSERT_TRUE(c.ClaimJobs(ctx, FreeSlots{1, 2, 3}));
  ASSERT_TRUE(c.Heartbeat(ctx, "t/1 x"));
  ASSERT_TRUE(c.AppendLogs(ctx, "t1", {{"info", "worker", "hello"}}));
  ASSERT_TRUE(c.ReleaseForSoftware(ctx, "t1"));
  auto del = c.ReportSweepEntries(ctx, "t1", nlohmann::json::array());
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, std::vector<std::string>{"ab/cd"});

  auto reqs = fc.Requests();
  // The checks below go by position: two claims, then heartbeat, logs, release and outputs. A call
  // added in between shifts them.
  ASSERT_EQ(reqs.size(), 6u);
  auto c0 = nlohmann::json::parse(reqs[0].body);
  // The process's first answered claim says it has just started: it holds nothing yet.
  EXPECT_EQ(c0,
            (nlohmann::json{
                {"capacity", 1}, {"worker_id", "w1"}, {"hostname", "host"}, {"started", true}}));
  // A claim carries no X-Worker-ID header; the worker is named in the body.
  EXPECT_EQ(reqs[0].worker_id, "");
  // The first claim was answered, which used up the mark.
  EXPECT_FALSE(nlohmann::json::parse(reqs[1].body).contains("started"));
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["free"],
            (nlohmann::json{{"software", 1}, {"hardware", 2}, {"light", 3}}));
  // A step per free light slot and one for the software and hardware slots together.
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["capacity"], 4);
  // The raw path is compared because a decoded one would hide whether the slash in the id was
  // escaped.
  EXPECT_EQ(reqs[2].raw_path, "/salverin/v1/tasks/t%2F1%20x/heartbeat");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].content_type, "");
  // An exact text can be compared because nlohmann::json sorts object keys by default: "message"
  // precedes "source" although to_json lists it last.
  EXPECT_EQ(reqs[3].body, R"([{"level":"info","message":"hello","source":"worker"}])");
  EXPECT_EQ(reqs[4].body, R"({"software_only":true})");
  EXPECT_EQ(reqs[4].worker_id, "w1");
}

TEST(ClientTest, DecodeFailuresOnlyWhereAReplyIsRead) {
  FakeCoordinator fc;
  fc.SetAnswer([](const Recorded&) { return Reply{200, "not json"}; });
  Client c(fc.Url(), "w1", "host");
  auto claim = c.ClaimJobs(base::Context::Background(), std::nullopt);
  ASSERT_FALSE(claim);
  // The outer prefix is added by ClaimJobs, the inner one by Post.
  EXPECT_TRUE(claim.error().Message().starts_with("claim jobs: decode response: "));
  // The same unreadable 200 is a success here, as Heartbeat asks for no reply and the body is not
  // parsed.
  EXPECT_TRUE(c.Heartbeat(base::Context::Background(), "t1"));
}

TEST(ClientTest, SignedCallsCarryTheCredential) {
  auto ca = media::credential::credtest::TestAuthority::Make();
  // Skipped, not failed, where the test authority cannot be made.
  if (!ca) GTEST_SKIP() << "no test authority: " << ca.error().Message();
  auto member = (*ca)->NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(member) << member.error().Message();
  FakeCoordinator fc;
  Options o;
  // Only the credential is set, so the header checked below comes from the signing transport.
  o.credential = std::make_shared<media::credential::Holder>(member->cred);
  Client c(fc.Url(), "w1", "host", o);
  ASSERT_TRUE(c.Heartbeat(base::Context::Background(), "t1"));
  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Checks that the scheme is there, not that the signature verifies.
  EXPECT_TRUE(reqs[0].authorization.starts_with("Salverin ")) << reqs[0].authorization;
}

}  // namespace
}  // namespace salverin::worker::client
