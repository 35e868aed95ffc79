/*
 * Runs the farm client against a test coordinator and checks both sides of each exchange: the
 * request as it was sent, and the value or error the client makes of the answer. Most tests take
 * the same path: set an answer, build a client on the coordinator's address, make a call, then
 * read the recorded requests. The certificate tests share one authority per suite, write
 * credential folders signed by it, and pin the client's clock where a certificate has to be due or
 * expired. Log lines are caught through the process's log sink, so a capture has to be in place
 * before the step whose lines are wanted.
 */
#include "kavrin/fleet/farmclient/farmclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "media/credential/testing.h"
#include "media/credential/token.h"

namespace kavrin::farmclient {
namespace {

namespace http = base::http;
using credential::credtest::TestAuthority;
using nlohmann::json;
using testing::Coordinator;
using testing::FarmServerTLS;
using testing::Reply;
using testing::Seen;
using namespace std::chrono_literals;

// A context that never ends by itself. The tests that need an end wrap it: one with a cancel for
// the renewal loop, one with a timeout for worker admission.
base::Context Ctx() { return base::Context::Background(); }

// The log lines written while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the capture has to stay where it is until its
  // destructor takes the sink out. There is one sink at a time: a second capture made while the
  // first lives would take over its lines, and on leaving would remove the sink for both.
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
      // throwing out of the logging call. It still counts as a line, so tests that expect silence
      // notice it.
      lines_.push_back(json::parse(line, nullptr, false));
    });
  }
  ~LogCapture() { base::log::SetSink({}); }
  std::vector<json> Lines() const {
    // Returns a copy made under the lock, so callers can walk through the lines while another
    // thread goes on logging.
    std::lock_guard l(mu_);
    return lines_;
  }
  // The first line with the message, or null.
  json Find(std::string_view msg) const {
    for (const json& j : Lines()) {
      // The type is tested first because value() throws on anything but an object, and a discarded
      // line is not one.
      if (j.is_object() && j.value("msg", "") == msg) return j;
    }
    // The null pointer turns into a JSON null, so callers test the result with is_object() or
    // compare it with nullptr.
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> lines_;
};

// Builds a client for tests that are not about construction. It uses EXPECT because ASSERT can't
// be used in a function that returns a value, so after a failure the test goes on with a null
// pointer. The second check is needed because New can succeed and still hand back null, as it does
// for an empty address.
std::shared_ptr<Client> MustNew(const std::string& base, Options opts = {}) {
  auto c = Client::New(base, std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

// ---- construction ----

TEST(NewTest, AddressesAndTheirTransport) {
  struct Case {
    std::string base;
    Options opts;
    std::string want_base;  // empty: no client
    std::string want_error;
  };
  // The one case that lets https through without a farm authority: the system's own roots are then
  // what the coordinator is verified against.
  Options system;
  system.system_roots = true;
  const Case cases[] = {
      {"", {}, "", ""},
      {"/", {}, "", ""},
      {"http://127.0.0.1:9/salverin/v1///", {}, "http://127.0.0.1:9/salverin/v1", ""},
      {"http://localhost:9/salverin/v1", {}, "http://localhost:9/salverin/v1", ""},
      {"http://[::1]:9/salverin/v1", {}, "http://[::1]:9/salverin/v1", ""},
      {"http://127.1.2.3/salverin/v1", {}, "http://127.1.2.3/salverin/v1", ""},
      // Plain http to another computer would let anyone on the way read and change the calls.
      {"http://192.168.1.5:8090/salverin/v1", {}, "", "uses plain http"},
      {"http://farm.example/salverin/v1", {}, "", "uses plain http"},
      {"http://127.0.0.1.example/salverin/v1", {}, "", "uses plain http"},
      // https needs something to verify the coordinator against.
      {"https://farm.example/salverin/v1", {}, "", "cannot be verified"},
      {"https://farm.example/salverin/v1", system, "https://farm.example/salverin/v1", ""},
      {"ftp://farm.example/salverin/v1", {}, "", "not an http or https address"},
      {"farm.example/salverin/v1", {}, "", "not an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = Client::New(c.base, c.opts);
    // An expected error is looked at first, because an empty want_base alone means something else:
    // success without a client. The error is matched by a part of its text, so the wording around
    // it may change.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // An empty address, or one that is just a slash, is no error: New succeeds and gives a null
    // pointer. Callers therefore have to test the result and then the pointer inside it. Elsewhere
    // trailing slashes are cut, so "/salverin/v1///" becomes "/salverin/v1".
    if (c.want_base.empty()) {
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->Base(), c.want_base);
    }
  }
}

// ---- external tasks ----

TEST(ExternalTasksTest, EnqueueOperationSendsSourceFirstAndDecodesTheTask) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen&) {
    Reply(w, 201,
          R"({"id":"t-7","source":"kavrin","external_id":"job-1","step_type":"thumbnail",)"
          R"("state":"queued","priority":5,"params":{"at":3},"worker_id":"w1"})");
  });
  auto client = MustNew(coord.API());
  Operation op;
  op.external_id = "job-1";
  op.op = "thumbnail";
  op.op_version = 2;
  op.src_path = "/media/a.mkv";
  op.priority = 5;
  op.title = "a";
  op.params = {{"at", 3}};
  auto task = client->EnqueueOperation(Ctx(), op);
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->id, "t-7");
  EXPECT_EQ(task->state, "queued");
  EXPECT_EQ(task->worker_id, "w1");
  EXPECT_EQ(task->params, json({{"at", 3}}));

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/salverin/v1/external-tasks");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as text, so the order of the members is part of the check. A plain nlohmann::json
  // object sorts its keys and would put external_id before source; the client has to keep its own
  // order. The operation's op travels as step_type.
  EXPECT_EQ(seen[0].body,
            R"({"source":"kavrin","external_id":"job-1","step_type":"thumbnail","op_version":2,)"
            R"("src_path":"/media/a.mkv","priority":5,"title":"a","params":{"at":3}})");
}

TEST(ExternalTasksTest, EnqueueForcesTheServerJobStep) {
  Coordinator coord;
  // Sends the request's own body back, so the task the client returns shows what it sent, after a
  // full round trip through encoding and decoding.
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) { Reply(w, 200, s.body); });
  auto client = MustNew(coord.API());
  Task in;
  in.source = "someone-else";
  in.external_id = "job-2";
  in.step_type = "ffmpeg";
  in.required_capability = "gpu";
  in.slot = "software";
  in.params = {{"k", "v"}};
  auto task = client->Enqueue(Ctx(), in);
  ASSERT_TRUE(task) << task.error().Message();
  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  json body = json::parse(seen[0].body);
  // Three members are overwritten whatever the caller set: source "someone-else" becomes "kavrin",
  // step_type "ffmpeg" becomes "kavrin.job" and required_capability "gpu" becomes "kavrin-media".
  // The external id and the slot pass through as given.
  EXPECT_EQ(body["source"], "kavrin");
  EXPECT_EQ(body["step_type"], "kavrin.job");
  EXPECT_EQ(body["required_capability"], "kavrin-media");
  EXPECT_EQ(body["external_id"], "job-2");
  EXPECT_EQ(body["slot"], "software");
  // The caller left id and state empty, and empty ones are left out of the body rather than sent
  // as empty strings.
  EXPECT_FALSE(body.contains("id"));
  EXPECT_FALSE(body.contains("state"));
  EXPECT_EQ(task->step_type, "kavrin.job");
}

TEST(ExternalTasksTest, ListAsksInBatchesOfAHundred) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    json items = json::array();
    std::string ids = http::ParseQuery(s.raw_query).Get("ids");
    // Splits the ids at the commas. The loop runs while at <= size, and a comma that is not found
    // counts as the end, so the last id is taken too. For "j0,j1" (size 5) it takes 0 to 2, then 3
    // to 5, and then at is 6 and the loop ends.
    for (size_t at = 0; at <= ids.size();) {
      size_t comma = std::min(ids.find(',', at), ids.size());
      items.push_back({{"external_id", ids.substr(at, comma - at)}, {"state", "done"}});
      at = comma + 1;
    }
    http::WriteJSON(w, 200, {{"items", items}});
  });
  auto client = MustNew(coord.API());
  std::vector<std::string> ids;
  // 250 ids make two full batches and one of 50, so both a full batch and a partly filled last one
  // are covered.
  for (int i = 0; i < 250; ++i) ids.push_back("j" + std::to_string(i));
  auto got = client->List(Ctx(), ids);
  ASSERT_TRUE(got) << got.error().Message();
  // The three answers are merged into one map keyed by external id; "j249" can only have come from
  // the last batch.
  EXPECT_EQ(got->size(), 250u);
  EXPECT_EQ(got->at("j249").state, "done");

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // Half-open ranges of id numbers: the second batch runs from j100 to j199.
  const std::pair<int, int> batches[] = {{0, 100}, {100, 200}, {200, 250}};
  for (size_t b = 0; b < 3; ++b) {
    std::string want = "ids=";
    for (int i = batches[b].first; i < batches[b].second; ++i) {
      // The commas between the ids are escaped in the query, so the test coordinator finds them
      // again only after decoding it. The ids come before the source, which is added after this
      // loop.
      if (i > batches[b].first) want += "%2C";
      want += "j" + std::to_string(i);
    }
    want += "&source=kavrin";
    EXPECT_EQ(seen[b].method, "GET");
    EXPECT_EQ(seen[b].path, "/salverin/v1/external-tasks");
    EXPECT_EQ(seen[b].raw_query, want) << "batch " << b;
  }

  // Asking for nothing gives an empty map without a request, which is why the count stays at the
  // three from before.
  auto none = client->List(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(coord.Requests().size(), 3u);
}

TEST(ExternalTasksTest, ListStopsAtTheFirstFailingBatch) {
  Coordinator coord;
  int calls = 0;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    if (++calls == 2) return Reply(w, 503, "busy");
    http::WriteJSON(w, 200, {{"items", {{{"external_id", "a"}}}}});
  });
  auto client = MustNew(coord.API());
  // 350 ids would take four batches. The second is answered with 503, so the last two are never
  // sent and the items of the first are dropped in favour of the error. The ids are all equal yet
  // are not merged: a single id would fit in one batch, and no second request would be seen.
  std::vector<std::string> ids(350, "a");
  auto got = client->List(Ctx(), ids);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasStatus(got.error(), 503));
  EXPECT_EQ(coord.Requests().size(), 2u);
}

TEST(ExternalTasksTest, CancelEscapesTheIdAndTakesAMissingTaskAsDone) {
  struct Case {
    int status;
    bool ok;
  };
  // Cancel wants exactly 204, or 404, which means the task is gone already. Even 200 is an error
  // here, and it is reported as a status error with code 200.
  const Case cases[] = {{204, true}, {404, true}, {200, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, ""); });
    auto client = MustNew(coord.API());
    auto st = client->Cancel(Ctx(), "sub/job 1?");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(HasStatus(st.error(), c.status));
    }
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path, "/salverin/v1/external-tasks/kavrin/sub/job 1?");
    // The wire form is what keeps the id in one path segment: "/" has to go out as %2F, or it
    // would split the path, and "?" as %3F, or it would start a query. The path compared above is
    // the decoded one, where these differences can no longer be seen.
    EXPECT_EQ(seen[0].raw_uri, "/salverin/v1/external-tasks/kavrin/sub%2Fjob%201%3F");
  }
}

// ---- the request core's errors ----

TEST(RequestCoreTest, UnexpectedAnswersAndFailures) {
  // 2000 bytes, three of them leading white space. The client first cuts the body to 512 bytes and
  // then trims it for the message, which leaves 512 - 3 = 509 letters. Trimming before the cut
  // would give 512 letters and fail the comparison.
  const std::string long_body = "\n  " + std::string(1997, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    int want_code;  // 0: no StatusError
    std::string want_message;
    std::string want_error_code;
  };
  // A body with a usable error envelope is told as "refused", everything else as "answered" with
  // the trimmed body. In an envelope the message comes first; without one the code is put into
  // words, so NO_SESSION_WORKER reads "no session worker" while error_code keeps it unchanged. A
  // 202 is an error too, since enqueueing accepts just 200 and 201.
  const Case cases[] = {
      {"long error body", 500, long_body, 500,
       "Salverin answered 500: " + std::string(long_body.substr(0, 512)).substr(3)},
      {"accepted only 200 and 201", 202, " queued later ", 202,
       "Salverin answered 202: queued later"},
      {"error envelope told by its message", 409,
       R"({"error":{"code":"NO_SESSION_ENDPOINT","message":"the client has no session_endpoint"}})",
       409, "Salverin refused (409): the client has no session_endpoint", "NO_SESSION_ENDPOINT"},
      {"envelope without a message told by its code", 503,
       R"({"error":{"code":"NO_SESSION_WORKER"}})", 503,
       "Salverin refused (503): no session worker", "NO_SESSION_WORKER"},
      {"envelope of a plain text", 400, R"({"error":" paused "})", 400,
       "Salverin refused (400): paused"},
      {"empty envelope is told as the answer", 500, R"({"error":{}})", 500,
       R"(Salverin answered 500: {"error":{}})"},
      {"JSON that is no envelope", 500, R"({"message":"x"})", 500,
       R"(Salverin answered 500: {"message":"x"})"},
      {"truncated envelope", 500, R"({"error":{"message":"cut)", 500,
       R"(Salverin answered 500: {"error":{"message":"cut)"},
      {"no body", 502, "", 502, "Salverin answered 502"},
      {"accepted status, body not JSON", 201, "<html>", 0, "decode the answer: not JSON"},
      {"accepted status, wrong member type", 200, R"({"priority":"high"})", 0,
       "decode the answer:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, c.body); });
    auto client = MustNew(coord.API());
    Operation op;
    op.external_id = "x";
    auto got = client->EnqueueOperation(Ctx(), op);
    ASSERT_FALSE(got);
    const StatusError* s = StatusOf(got.error());
    // When the status was accepted but the body can't be decoded, the error carries no status at
    // all, so a caller that looks for one doesn't mistake it for a refusal. Only the start of the
    // text is compared, because details may follow it.
    if (c.want_code == 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(got.error().Message().starts_with(c.want_message)) << got.error().Message();
      continue;
    }
    ASSERT_NE(s, nullptr) << got.error().Message();
    EXPECT_EQ(s->code, c.want_code);
    EXPECT_EQ(got.error().Message(), c.want_message);
    EXPECT_EQ(s->error_code, c.want_error_code);
    // The limit holds for the stored body as well as for the message, so a large error page is not
    // carried along with the error.
    EXPECT_LE(s->body.size(), 512u);
  }
}

TEST(RequestCoreTest, ASessionRefusalSaysWhatWasAsked) {
  Coordinator coord;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    Reply(
        w, 409,
        R"({"error":{"code":"NO_SESSION_ENDPOINT","message":"the client has no session_endpoint"}})");
  });
  auto client = MustNew(coord.API());
  auto got = client->OpenSession(Ctx(), nlohmann::json{{"key", "k"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "open a playback session: Salverin refused (409): the client has no session_endpoint");
  // The words put in front of the message must not hide the status: StatusOf still has to find it
  // beneath them, because callers decide by the code and not by the text.
  ASSERT_NE(StatusOf(got.error()), nullptr);
  EXPECT_EQ(StatusOf(got.error())->code, 409);
}

TEST(RequestCoreTest, AnUnreachableCoordinatorIsATransportError) {
  // A port that was just free and is closed again.
  std::string addr;
  {
    // Port 0 lets the system choose. The address is copied out while the listener is open; leaving
    // this block closes it, so the client's connection finds nobody listening.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto client = MustNew("http://" + addr + "/salverin/v1");
  auto got = client->List(Ctx(), std::vector<std::string>{"a"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("salverin: ")) << got.error().Message();
  // No answer came, so there is no status either. This is how a caller tells a coordinator that
  // can't be reached from one that refused.
  EXPECT_EQ(StatusOf(got.error()), nullptr);
}

// ---- the client certificate ----

class CertificateTest : public ::testing::Test {
 protected:
  // Makes the authority once for the whole suite. A failure is not reported here; it leaves the
  // pointer null, and SetUp then skips each test.
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make("Farm CA");
    if (ca) Ca() = std::move(*ca);
  }
  // The pointer is a function's static and would otherwise live until the process exits; this lets
  // the authority go as soon as the suite is done.
  static void TearDownTestSuite() { Ca().reset(); }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use Ca() without testing
    // it for null.
    if (!Ca()) GTEST_SKIP() << "no test authority (is openssl installed?)";
  }

  // A credential folder for a new member, written by the credential package's own Save.
  std::string Folder(std::string_view subject, credential::CredentialPtr* out = nullptr) {
    auto member = Ca()->NewMember(subject);
    EXPECT_TRUE(member) << member.error().Message();
    if (!member) return "";
    // The counter belongs to the fixture, which googletest makes anew for each test. Folder names
    // are therefore distinct within one test, but the numbering starts again at cred-1 in the
    // next.
    std::string dir = Ca()->File("cred-" + std::to_string(++folders_));
    auto st = credential::Dir(dir).Save(*member->cred);
    EXPECT_TRUE(st) << st.error().Message();
    // Hands out the credential as it was issued, so a test can work out dates from it and later
    // compare its serial and certificate with the renewed ones.
    if (out) *out = member->cred;
    return dir;
  }

  // The farm authority of the suite.
  static std::unique_ptr<TestAuthority>& Ca() {
    static std::unique_ptr<TestAuthority> ca;
    return ca;
  }
  int folders_ = 0;
};

TEST_F(CertificateTest, TheClientCertificateSignsEveryCall) {
  credential::CredentialPtr cred;
  std::string dir = Folder("/OU=client/CN=kavrin", &cred);
  Coordinator coord;
  coord.Verify(Ca()->CAPEM(), nullptr);
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    // Each call accepts its own status, so the answer depends on the method: 204 for the cancel, a
    // 200 with an empty list for the lookup, 201 for the new task.
    if (s.method == "DELETE") return Reply(w, 204, "");
    if (s.method == "GET") return Reply(w, 200, R"({"items":[]})");
    Reply(w, 201, "{}");
  });
  // Set up before Open, because loading the certificate is the step that would log a complaint.
  // The test ends by checking that nothing was logged.
  LogCapture logs;
  auto client = Open(coord.API(), dir);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(*client);
  ASSERT_TRUE((*client)->CredentialHolder());

  // The three calls differ in shape: a POST with a body, a GET with a query, and a DELETE whose
  // path holds an escaped slash. The signature of each has to pass the coordinator's check.
  ASSERT_TRUE((*client)->Enqueue(Ctx(), Task{.external_id = "e1"}));
  ASSERT_TRUE((*client)->List(Ctx(), std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE((*client)->Cancel(Ctx(), "a/b"));
  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + " " + s.raw_uri);
    EXPECT_TRUE(s.authorization.starts_with("Salverin ")) << s.authorization;
    // The caller is made of the certificate's role and name: OU=client and CN=kavrin give
    // "client/kavrin".
    EXPECT_EQ(s.caller, "client/kavrin") << s.verify_error;
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(CertificateTest, AnUnusableCertificateLeavesCallsUnsigned) {
  const std::string unreadable = Folder("/OU=client/CN=kavrin");
  // Only the key is spoilt; the two certificate files stay as Save wrote them. The folder
  // therefore exists and looks complete, and the fault shows only when the key is parsed.
  ASSERT_TRUE(base::fs::WriteAtomic(base::path::Join({unreadable, "key.pem"}), "garbage", 0600));
  credential::CredentialPtr expired_cred;
  const std::string expired = Folder("/OU=worker/CN=w1", &expired_cred);
  // One second past the end of validity. The time is given to the client as its clock, so nothing
  // has to wait for a real expiry.
  const base::Time after_expiry = expired_cred->Identity().expires + 1s;

  struct Case {
    std::string name;
    std::string dir;
    std::optional<base::Time> now;
    std::string want_log;  // empty: nothing logged
    json want_attrs;
  };
  // No folder, or one that was never made, is the ordinary state before joining and logs nothing.
  // A folder with something unusable in it logs one error. The last case uses a worker's
  // certificate, which would also fail the identity check; that the expiry is reported shows it is
  // looked at first. Role and name both have to fit: "client/other" and "admin/kavrin" are turned
  // down alike.
  const Case cases[] = {
      {"no folder name", "", {}, "", {}},
      {"no folder yet", Ca()->File("never-joined"), {}, "", {}},
      {"key does not parse",
       unreadable,
       {},
       "Salverin certificate unreadable; calls to Salverin are unsigned",
       {{"dir", unreadable}}},
      {"worker certificate",
       Folder("/OU=worker/CN=kavrin"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "worker"}, {"name", "kavrin"}}},
      {"another client",
       Folder("/OU=client/CN=other"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "client"}, {"name", "other"}}},
      {"admin certificate",
       Folder("/OU=admin/CN=kavrin"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "admin"}, {"name", "kavrin"}}},
      {"expired, whatever its identity",
       expired,
       after_expiry,
       "Salverin certificate has expired; calls to Salverin are unsigned until it is replaced",
       {{"dir", expired}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([](http::ResponseWriter& w, const Seen&) { Reply(w, 204, ""); });
    LogCapture logs;
    Options opts;
    // The time is copied out of the optional into the lambda, so the clock stands still for the
    // whole case. Without a time the client keeps its default clock.
    if (c.now) opts.now = [t = *c.now] { return t; };
    auto client = Open(coord.API(), c.dir, opts);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(*client);
    // An unusable certificate doesn't stop Open. It gives a working client without a credential
    // holder, and its calls go out with no authorization header.
    EXPECT_FALSE((*client)->CredentialHolder());
    ASSERT_TRUE((*client)->Cancel(Ctx(), "x"));
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "");

    auto lines = logs.Lines();
    if (c.want_log.empty()) {
      EXPECT_TRUE(lines.empty()) << json(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << json(lines);
    EXPECT_EQ(lines[0]["msg"], c.want_log);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    // Only the attributes named in the case are compared; the line may hold more.
    for (auto& [k, v] : c.want_attrs.items()) EXPECT_EQ(lines[0][k], v) << k;
  }
}

// ---- renewal ----

// A renewal answer of the stand-in: a certificate of the authority for the request's key,
// under the subject given.
Coordinator::Answer IssueFor(TestAuthority& ca, std::string subject) {
  // The answer keeps a reference to the authority but its own copy of the subject, so the
  // authority has to outlive the coordinator that uses the answer.
  return [&ca, subject](http::ResponseWriter& w, const Seen& s) {
    // Parsed without exceptions because calls other than the renewal pass through here too, and a
    // cancel has no JSON body. The path is tested before the result is used.
    auto body = json::parse(s.body, nullptr, false);
    if (!s.path.ends_with("/certificates/renew")) return Reply(w, 204, "");
    if (!body.is_object() || !body.contains("csr")) return Reply(w, 400, "bad");
    // Signs the key inside the request, so the certificate fits the private key the client holds
    // for this renewal. A certificate for a different key is refused by the client, as a later
    // test shows.
    auto cert = ca.SignCSR(body["csr"].get<std::string>(), subject);
    if (!cert) return Reply(w, 500, cert.error().Message());
    http::WriteJSON(w, 200, {{"cert_pem", *cert}, {"ca_pem", ca.CAPEM()}});
  };
}

struct FolderFiles {
  std::map<std::string, std::string> data;
  std::map<std::string, unsigned> mode;
};
// Takes a snapshot of the three credential files, so a test can compare the folder before and
// after a renewal.
FolderFiles ReadFolder(const std::string& dir) {
  FolderFiles f;
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    std::string path = base::path::Join({dir, name});
    auto data = base::fs::ReadFile(path);
    // A text no credential file would hold, so an absent file can't pass for an empty one in a
    // comparison.
    f.data[name] = data ? *data : "<missing>";
    struct stat st {};
    // The mask drops the file type, so a regular file's 0100600 is compared as 0600. An absent
    // file gets mode 0 and fails the check for 0600.
    f.mode[name] = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  return f;
}

TEST_F(CertificateTest, ADueCertificateIsRenewedAtTheCoordinatorsRoot) {
  struct Case {
    std::string suffix;     // after the stand-in's address, as configured
    std::string want_path;  // of the renewal
  };
  // The renewal's path is built from the root, not simply added to the configured address. An
  // address that ends in "/salverin/v1", with or without a slash after it, must not get that part
  // twice, while "/farm" gets all of it.
  const Case cases[] = {
      {"/salverin/v1", "/salverin/v1/certificates/renew"},
      {"/salverin/v1/", "/salverin/v1/certificates/renew"},
      {"/farm", "/farm/salverin/v1/certificates/renew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    credential::CredentialPtr old;
    std::string dir = Folder("/OU=client/CN=kavrin", &old);
    // A 30-day certificate, 21 days old: due since its 20th day.
    const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
    Coordinator coord;
    // The coordinator checks with the same pinned time the client runs on. That time lies 21 days
    // after the certificate's start, far from the real clock.
    coord.Verify(Ca()->CAPEM(), [now] { return now; });
    coord.SetAnswer(IssueFor(*Ca(), "/OU=client/CN=kavrin"));
    Options opts;
    opts.now = [now] { return now; };
    auto client = Open(coord.Root() + c.suffix, dir, opts);
    ASSERT_TRUE(client && *client);
    // Started after Open, so it holds just the lines written from the renewal on.
    LogCapture logs;

    (*client)->RenewIfDue(Ctx(), dir);

    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.want_path);
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The renewal itself is signed with the old certificate, which therefore still has to be valid
    // at that moment.
    EXPECT_EQ(seen[0].caller, "client/kavrin") << seen[0].verify_error;

    // The client swaps the credential in its holder, so the holder has to be asked again after a
    // renewal. The test's old pointer goes on showing the former certificate, which makes the
    // serials comparable.
    credential::CredentialPtr renewed = (*client)->CredentialHolder()->Get();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->Identity().serial, old->Identity().serial);
    FolderFiles files = ReadFolder(dir);
    EXPECT_EQ(files.data["cert.pem"], renewed->CertPEM());
    EXPECT_EQ(files.data["ca.pem"], Ca()->CAPEM());
    // The key in the folder has to change together with the certificate. One new file beside one
    // old file would be a pair that doesn't match and couldn't be loaded again.
    EXPECT_EQ(files.data["key.pem"], *credential::EncodeKey(renewed->PrivateKey()));
    for (auto& [name, mode] : files.mode) EXPECT_EQ(mode, 0600u) << name;
    json line = logs.Find("Salverin certificate renewed");
    ASSERT_TRUE(line.is_object()) << json(logs.Lines());
    EXPECT_EQ(line["serial"], renewed->Identity().serial);

    // The next call signs with the renewed certificate.
    ASSERT_TRUE((*client)->Cancel(Ctx(), "x"));
    seen = coord.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].caller, "client/kavrin") << seen[1].verify_error;
    auto token = credential::FromHeader(seen[1].authorization);
    ASSERT_TRUE(token);
    // Loads the folder afresh, as a restarted process would, and has to arrive at the same
    // certificate as the running client.
    EXPECT_EQ(Client::LoadCredential(dir, now)->CertPEM(), renewed->CertPEM());
  }
}

TEST_F(CertificateTest, AFailedRenewalKeepsTheCurrentCertificate) {
  struct Case {
    int status;
    std::string body;
    std::string want_err;
  };
  // An envelope's message is put before the status, "disk full (HTTP 500)". Without a message just
  // the status is told: for the 401 the code UNAUTHENTICATED doesn't appear in the text.
  const Case cases[] = {
      {500, R"({"error":{"code":"CREDENTIAL_FAILED","message":"disk full"}})",
       "renew: disk full (HTTP 500)"},
      {502, "Bad Gateway", "renew: HTTP 502"},
      {401, R"({"error":{"code":"UNAUTHENTICATED"}})", "renew: HTTP 401"},
      // A certificate that is not for the key the request was made with.
      {200, "", "certificate is not for this key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_err);
    credential::CredentialPtr old;
    std::string dir = Folder("/OU=client/CN=kavrin", &old);
    const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
      if (c.status != 200) return Reply(w, c.status, c.body);
      // Answers with the certificate the client already has. It is valid and from the right
      // authority, but it belongs to the old key and not to the one in the request, so the client
      // has to refuse it in spite of the 200.
      http::WriteJSON(w, 200, {{"cert_pem", old->CertPEM()}, {"ca_pem", old->CAPEM()}});
    });
    Options opts;
    opts.now = [now] { return now; };
    auto client = Open(coord.API(), dir, opts);
    ASSERT_TRUE(client && *client);
    // Taken after Open and before the renewal. The comparison below covers all three files, so a
    // key written before the answer was accepted would be noticed.
    const FolderFiles before = ReadFolder(dir);
    LogCapture logs;

    (*client)->RenewIfDue(Ctx(), dir);

    // One request: a failed renewal is not tried again within the same call, but left to a later
    // check.
    EXPECT_EQ(coord.Requests().size(), 1u);
    EXPECT_EQ((*client)->CredentialHolder()->Get()->CertPEM(), old->CertPEM());
    EXPECT_EQ(ReadFolder(dir).data, before.data);
    json line = logs.Find("Salverin certificate renewal failed; will retry");
    ASSERT_TRUE(line.is_object()) << json(logs.Lines());
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["err"], c.want_err);
    EXPECT_EQ(logs.Find("Salverin certificate renewed"), nullptr);
  }
}

TEST_F(CertificateTest, RenewalWaitsUntilAThirdOfTheValidityRemains) {
  credential::CredentialPtr old;
  std::string dir = Folder("/OU=client/CN=kavrin", &old);
  // On day 19 of 30 there are 11 days left, more than the third of 10 days at which renewal
  // begins. No answer is set because no request may be made.
  const base::Time now = old->Certificate().NotBefore() + 19 * 24h;
  Coordinator coord;
  Options opts;
  opts.now = [now] { return now; };
  auto client = Open(coord.API(), dir, opts);
  ASSERT_TRUE(client && *client);
  (*client)->RenewIfDue(Ctx(), dir);
  EXPECT_TRUE(coord.Requests().empty());
  EXPECT_EQ((*client)->CredentialHolder()->Get()->CertPEM(), old->CertPEM());
}

TEST_F(CertificateTest, KeepRenewedChecksAtOnceAndStopsWithItsContext) {
  credential::CredentialPtr old;
  std::string dir = Folder("/OU=client/CN=kavrin", &old);
  const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
  Coordinator coord;
  coord.SetAnswer(IssueFor(*Ca(), "/OU=client/CN=kavrin"));
  Options opts;
  opts.now = [now] { return now; };
  auto client = Open(coord.API(), dir, opts);
  ASSERT_TRUE(client && *client);
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // The thread gets its own copy of the context but uses the client and the folder name by
  // reference, so it has to be joined before they go.
  std::jthread loop([&, ctx = ctx] { (*client)->KeepRenewed(ctx, dir); });
  auto current = [&] { return (*client)->CredentialHolder()->Get()->CertPEM(); };
  // Waits up to 1000 times 10 ms, about 10 seconds, and stops as soon as the certificate changes.
  // If it never does, the loop still ends and the check below fails instead of the test hanging.
  for (int i = 0; i < 1000 && current() == old->CertPEM(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The cancel has to come before the join. The loop runs until its context ends, so joining first
  // would wait for it without end.
  cancel();
  loop.join();
  EXPECT_NE(current(), old->CertPEM());
  // The first check sent the renewal, and the loop asked for no other before it was cancelled.
  EXPECT_EQ(coord.Requests().size(), 1u);
}

// ---- https ----

TEST_F(CertificateTest, AnHttpsCoordinatorIsVerifiedAgainstTheFarmAuthority) {
  std::string dir = Folder("/OU=client/CN=kavrin");
  auto farm_tls = FarmServerTLS(*Ca());
  ASSERT_TRUE(farm_tls) << farm_tls.error().Message();
  // A self-signed certificate has no link to the farm authority, so the client must turn this
  // server down.
  auto foreign = base::net::TLSConfig::NewServer(
      base::net::TLSOptions{.certificate = http::testing_tls::SelfSigned()});
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name;
    std::shared_ptr<const base::net::TLSConfig> server;
    bool want_ok;
  };
  const Case cases[] = {
      {"certificate of the farm authority", *farm_tls, true},
      {"certificate of someone else", *foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord(c.server);
    coord.Verify(Ca()->CAPEM(), nullptr);
    coord.SetAnswer([](http::ResponseWriter& w, const Seen&) { Reply(w, 204, ""); });
    // No roots are given in the options, so what the server is verified against has to come from
    // the credential folder. Without the folder an https address would be refused when the client
    // is made.
    auto client = Open(coord.API(), dir);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(*client);
    auto st = (*client)->Cancel(Ctx(), "x");
    EXPECT_EQ(st.has_value(), c.want_ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_NE(st.error().Message().find("verify failed"), std::string::npos)
          << st.error().Message();
    }
    auto seen = coord.Requests();
    if (c.want_ok) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].caller, "client/kavrin") << seen[0].verify_error;
    } else {
      // Verification fails during the handshake, before the request is written, so neither the
      // call nor its signature reaches the wrong server.
      EXPECT_TRUE(seen.empty());
    }
  }
}

// ---- libraries, storage and workers ----

TEST(LibrariesTest, CreateAndUpdateSendOnlyTheFiveMembers) {
  Coordinator coord;
  // The answer differs from what is sent: it has an id, "excludes" as null and the output roots.
  // The client has to return the coordinator's library and not its own, and read the null as an
  // empty list.
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    Reply(w, s.method == "POST" ? 201 : 200,
          R"({"id":"L1","name":"Films","path":"/srv/Films","excludes":null,)"
          R"("auto_scan_enabled":true,"scan_interval_s":21600,"output_root":"/out",)"
          R"("default_output_root":"/def","effective_output_root":"/out",)"
          R"("client_workflows_opt_out":true})");
  });
  auto client = MustNew(coord.API());
  Library lib;
  lib.id = "ignored-by-create";
  lib.name = "Films";
  lib.path = "/srv/Films";
  lib.auto_scan_enabled = true;
  lib.scan_interval_s = 21600;
  // This member, the opt-out and the id are set here but must stay out of both bodies. The output
  // root and the opt-out have calls of their own, and the id belongs in the update's path.
  lib.output_root = "/somewhere";
  lib.client_workflows_opt_out = true;
  auto created = client->CreateLibrary(Ctx(), lib);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->id, "L1");
  EXPECT_TRUE(created->excludes.empty());
  EXPECT_EQ(created->effective_output_root, "/out");
  EXPECT_EQ(created->default_output_root, "/def");
  EXPECT_TRUE(created->client_workflows_opt_out);

  lib.id = "a/b";
  lib.excludes = {"*.part", "Extras/"};
  ASSERT_TRUE(client->UpdateLibrary(Ctx(), lib));

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].raw_uri, "/salverin/v1/libraries");
  // An empty exclude list goes out as [] and not as null, and is not left out.
  EXPECT_EQ(seen[0].body,
            R"({"name":"Films","path":"/srv/Films","excludes":[],"auto_scan_enabled":true,)"
            R"("scan_interval_s":21600})");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].raw_uri, "/salverin/v1/libraries/a%2Fb");
  EXPECT_EQ(seen[1].body, R"({"name":"Films","path":"/srv/Films","excludes":["*.part","Extras/"],)"
                          R"("auto_scan_enabled":true,"scan_interval_s":21600})");
}

TEST(LibrariesTest, RequestsAndSpecialAnswers) {
  // Each call against a coordinator answering status; want_error is a sentinel's text, the
  // text of a status error, or empty for success.
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    int status;
    std::string want_method, want_uri, want_body;
    // A sentinel and a status can hold for the same error: a refused output root is ErrRefused and
    // still carries its 400. Whenever a sentinel is expected, its text has to be the whole
    // message.
    const base::Sentinel* want_sentinel;
    int want_status;  // a StatusError with this code; 0: none
  };
  // The calls return different types. These wrappers drop the value and keep the error, so one
  // table can hold them all.
  auto list = [](Client& c) -> base::Status {
    auto r = c.ListLibraries(Ctx());
    if (!r) return r.error();
    return base::Ok();
  };
  auto get = [](Client& c) -> base::Status {
    auto r = c.GetLibrary(Ctx(), "L 1");
    if (!r) return r.error();
    return base::Ok();
  };
  auto update = [](Client& c) -> base::Status {
    Library l;
    l.id = "L1";
    auto r = c.UpdateLibrary(Ctx(), l);
    if (!r) return r.error();
    return base::Ok();
  };
  auto opt_out = [](Client& c) { return c.SetLibraryOptOut(Ctx(), "L1", true); };
  auto output_root = [](Client& c) -> base::Status {
    // The empty root is a value and not an omission: it has to go out as "output_root":"".
    auto r = c.SetLibraryOutputRoot(Ctx(), "L1", "");
    if (!r) return r.error();
    return base::Ok();
  };
  auto del = [](Client& c) { return c.DeleteLibrary(Ctx(), "L1"); };
  auto rescan_all = [](Client& c) { return c.RescanLibrary(Ctx(), "L1", ""); };
  auto rescan_one = [](Client& c) { return c.RescanLibrary(Ctx(), "L1", "Films/A"); };
  auto del_worker = [](Client& c) { return c.DeleteWorker(Ctx(), "w/1"); };
  auto enable = [](Client& c) { return c.EnableWorker(Ctx(), "w1"); };
  auto name = [](Client& c) { return c.NameWorker(Ctx(), "w1", "Den"); };
  const std::string lib_uri = "/salverin/v1/libraries/L1";
  // The same status means different things to different calls. A 404 is ErrNotFound when reading
  // or changing a library, but success when deleting one, since it is gone either way. For the
  // output root 400 is ErrRefused, while 409 stays a plain status error. Where want_body is empty,
  // the body is not compared.
  const Case cases[] = {
      {"list", list, 200, "GET", "/salverin/v1/libraries?limit=1000", "", nullptr, 0},
      {"list refused", list, 500, "GET", "/salverin/v1/libraries?limit=1000", "", nullptr, 500},
      {"get", get, 200, "GET", "/salverin/v1/libraries/L%201", "", nullptr, 0},
      {"get unknown", get, 404, "GET", "/salverin/v1/libraries/L%201", "", &ErrNotFound, 0},
      {"update unknown", update, 404, "PUT", lib_uri, "", &ErrNotFound, 0},
      {"opt out", opt_out, 200, "PATCH", lib_uri, R"({"client_workflows_opt_out":true})", nullptr,
       0},
      {"opt out unknown", opt_out, 404, "PATCH", lib_uri, "", &ErrNotFound, 0},
      {"output root", output_root, 200, "PATCH", lib_uri, R"({"output_root":""})", nullptr, 0},
      {"output root refused", output_root, 400, "PATCH", lib_uri, "", &ErrRefused, 400},
      {"output root unknown", output_root, 404, "PATCH", lib_uri, "", &ErrNotFound, 0},
      {"output root conflict", output_root, 409, "PATCH", lib_uri, "", nullptr, 409},
      {"delete", del, 204, "DELETE", lib_uri, "", nullptr, 0},
      {"delete gone", del, 404, "DELETE", lib_uri, "", nullptr, 0},
      {"delete failed", del, 500, "DELETE", lib_uri, "", nullptr, 500},
      {"rescan whole", rescan_all, 202, "POST", "/salverin/v1/scans", R"({"library_id":"L1"})",
       nullptr, 0},
      {"rescan folder", rescan_one, 201, "POST", "/salverin/v1/scans",
       R"({"library_id":"L1","folder":"Films/A"})", nullptr, 0},
      {"rescan busy", rescan_all, 409, "POST", "/salverin/v1/scans", "", nullptr, 409},
      {"delete worker gone", del_worker, 404, "DELETE", "/salverin/v1/workers/w%2F1", "", nullptr,
       0},
      {"delete worker", del_worker, 204, "DELETE", "/salverin/v1/workers/w%2F1", "", nullptr, 0},
      {"enable", enable, 204, "POST", "/salverin/v1/workers/w1/enable", "", nullptr, 0},
      {"name", name, 200, "PATCH", "/salverin/v1/workers/w1", R"({"display_name":"Den"})", nullptr,
       0},
      {"name refused", name, 403, "PATCH", "/salverin/v1/workers/w1", "", nullptr, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([&c](http::ResponseWriter& w, const Seen&) {
      // A 204 can't have a body. The other answers share one that fits all calls: the list finds
      // no items, and a single library is decoded with its members at their defaults.
      Reply(w, c.status, c.status == 204 ? "" : R"({"items":[]})");
    });
    auto client = MustNew(coord.API());
    auto st = c.call(*client);
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].raw_uri, c.want_uri);
    if (!c.want_body.empty()) {
      EXPECT_EQ(seen[0].body, c.want_body);
    }
    if (c.want_sentinel == nullptr && c.want_status == 0) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    if (c.want_sentinel != nullptr) {
      EXPECT_TRUE(base::Is(st.error(), *c.want_sentinel)) << st.error().Message();
      EXPECT_EQ(st.error().Message(), c.want_sentinel->Text());
    } else {
      // An error without an expected sentinel must match neither of them, or callers would take a
      // server failure for an unknown library.
      EXPECT_FALSE(base::Is(st.error(), ErrRefused));
      EXPECT_FALSE(base::Is(st.error(), ErrNotFound));
    }
    if (c.want_status != 0) {
      EXPECT_TRUE(HasStatus(st.error(), c.want_status)) << st.error().Message();
    }
  }
}

TEST(LibrariesTest, ListReadsTheOnePageAndDecodesStorageAndWorkers) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    // Chooses the answer by path; what is left over at the end is the worker list.
    if (s.path == "/salverin/v1/libraries") {
      // The answer speaks of a next page and 5000 libraries in all, but the client takes the one
      // page and does not follow next_offset. The count of four requests at the end proves it.
      return Reply(w, 200,
                   R"({"items":[{"id":"a","name":"A","path":"/m/A","excludes":["x"]},)"
                   R"({"id":"b","name":"B","path":"/m/B"}],"next_offset":2,"total":5000})");
    }
    if (s.path == "/salverin/v1/storage") {
      return Reply(w, 200,
                   R"({"min_free_bytes":1073741824,"roots":[{"root":"/out","libraries":["a"],)"
                   R"("free_bytes":5000000000000,"output_bytes":12,"outputs":3,)"
                   R"("hold":{"need_bytes":7,"free_bytes":1}},{"root":"/o2","libraries":[],)"
                   R"("output_bytes":0,"outputs":0}],"libraries":[{"library_id":"a",)"
                   R"("effective_output_root":"/out","output_bytes":12,"outputs":3}]})");
    }
    if (s.path == "/salverin/v1/config") return Reply(w, 200, R"({"media_root":"/srv/media"})");
    Reply(w, 200,
          R"({"items":[{"id":"w1","hostname":"den","display_name":"Den","enabled":true,)"
          R"("concurrency":2,"hw_accel":"vaapi","capabilities":{"vaapi":{"h264":true},)"
          R"("ocr":true},"last_seen_at":"2026-12-17T10:00:00.5Z"},{"id":"w2"}]})");
  });
  auto client = MustNew(coord.API());
  auto libs = client->ListLibraries(Ctx());
  ASSERT_TRUE(libs) << libs.error().Message();
  ASSERT_EQ(libs->size(), 2u);
  EXPECT_EQ((*libs)[0].excludes, std::vector<std::string>{"x"});
  EXPECT_EQ((*libs)[1].path, "/m/B");

  auto storage = client->GetStorage(Ctx());
  ASSERT_TRUE(storage) << storage.error().Message();
  EXPECT_EQ(storage->min_free_bytes, 1073741824);
  ASSERT_EQ(storage->roots.size(), 2u);
  EXPECT_EQ(storage->roots[0].free_bytes, 5000000000000);
  // A figure the answer doesn't have stays empty and does not become 0, so an unknown size can't
  // be mistaken for a full disk. The same goes for the second root's free space.
  EXPECT_FALSE(storage->roots[0].total_bytes);
  ASSERT_TRUE(storage->roots[0].hold);
  EXPECT_EQ(storage->roots[0].hold->need_bytes, 7);
  EXPECT_FALSE(storage->roots[1].free_bytes);
  EXPECT_FALSE(storage->roots[1].hold);
  ASSERT_EQ(storage->libraries.size(), 1u);
  EXPECT_EQ(storage->libraries[0].outputs, 3);

  EXPECT_EQ(*client->MediaRoot(Ctx()), "/srv/media");

  auto workers = client->Workers(Ctx());
  ASSERT_TRUE(workers) << workers.error().Message();
  ASSERT_EQ(workers->size(), 2u);
  const Worker& w = (*workers)[0];
  EXPECT_EQ(w.display_name, "Den");
  EXPECT_EQ(w.concurrency, 2);
  // Capabilities are kept as raw JSON because their values differ in kind: here one is an object
  // and another a plain true.
  EXPECT_EQ(w.capabilities["vaapi"].dump(), R"({"h264":true})");
  ASSERT_TRUE(w.last_seen_at);
  EXPECT_EQ(base::FormatRFC3339(*w.last_seen_at), "2026-12-17T10:00:00.5Z");
  // The second worker came with nothing but its id. Members that are absent are no decode error.
  EXPECT_FALSE((*workers)[1].last_seen_at);

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].raw_uri, "/salverin/v1/libraries?limit=1000");
  EXPECT_EQ(AccelLabels().at("qsv"), "Intel Quick Sync");
}

TEST(LibrariesTest, CertificatesAreReadAsTheCoordinatorRecordsThem) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen&) {
    Reply(w, 200,
          R"({"items":[{"serial":"1a2b","role":"worker","name":"w1","join_key":"k1",)"
          R"("issued_at":"2026-12-01T10:00:00Z","expires_at":"2027-03-01T10:00:00Z",)"
          R"("revoked_at":null},{"serial":"3c","role":"client","name":"kavrin","join_key":"",)"
          R"("issued_at":"2026-12-01T10:00:00Z","expires_at":"2027-03-01T10:00:00Z",)"
          R"("revoked_at":"2026-12-02T10:00:00Z"},{"serial":"4d","role":"worker","name":"w2",)"
          R"("expires_at":"soon","revoked_at":"later"}]})");
  });
  auto client = MustNew(coord.API());
  auto certs = client->Certificates(Ctx());
  ASSERT_TRUE(certs) << certs.error().Message();
  // The third certificate has two times that can't be read. It still has to be in the list, and
  // must not spoil the other two.
  ASSERT_EQ(certs->size(), 3u);
  EXPECT_EQ((*certs)[0].serial, "1a2b");
  EXPECT_EQ((*certs)[0].role, "worker");
  EXPECT_EQ((*certs)[0].name, "w1");
  EXPECT_EQ(base::FormatRFC3339((*certs)[0].expires_at), "2027-03-01T10:00:00Z");
  // A null revoked_at gives an empty optional, which means the certificate is not revoked.
  EXPECT_FALSE((*certs)[0].revoked_at);
  ASSERT_TRUE((*certs)[1].revoked_at);
  EXPECT_EQ(base::FormatRFC3339(*(*certs)[1].revoked_at), "2026-12-02T10:00:00Z");
  // Times that cannot be read count against the certificate: long expired, long revoked.
  EXPECT_EQ((*certs)[2].expires_at, base::Time{});
  // It has to be set here, since an empty value would show the certificate as still in force.
  ASSERT_TRUE((*certs)[2].revoked_at);
  EXPECT_EQ(*(*certs)[2].revoked_at, base::Time{});
  EXPECT_EQ(coord.Requests().at(0).raw_uri, "/salverin/v1/certificates");
}

TEST(LibrariesTest, AWrongAnswerIsADecodeError) {
  Coordinator coord;
  // The id is a number where a text is wanted. The client reports that instead of converting it,
  // and the worker list has to refuse the same answer.
  coord.SetAnswer(
      [](http::ResponseWriter& w, const Seen&) { Reply(w, 200, R"({"items":[{"id":7}]})"); });
  auto client = MustNew(coord.API());
  auto libs = client->ListLibraries(Ctx());
  ASSERT_FALSE(libs);
  EXPECT_NE(libs.error().Message().find("decode the answer"), std::string::npos);
  EXPECT_FALSE(client->Workers(Ctx()));
}

// A coordinator that learns the worker on its fourth lookup; the earlier ones answer "unknown"
// or fail, both of which AdmitWorker waits through.
TEST(WorkersTest, AdmitWaitsForTheWorkerThenNamesAndEnablesIt) {
  Coordinator coord;
  std::atomic<int> lookups{0};
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen& s) {
    if (s.method != "GET") return Reply(w, 204, "");
    // Numbers the lookups from 1: the first and third get 404, the second 500, the fourth finds
    // the worker. Changes were answered above with 204 and don't count.
    int n = ++lookups;
    if (n == 2) return Reply(w, 500, R"({"error":"busy"})");
    if (n < 4) return Reply(w, 404, R"({"error":"not found"})");
    Reply(w, 200, R"({"id":"w1","display_name":"w1","enabled":false})");
  });
  auto client = MustNew(coord.API());
  auto start = std::chrono::steady_clock::now();
  auto st = client->AdmitWorker(Ctx(), "w1", "Den");
  ASSERT_TRUE(st) << st.error().Message();
  // Three waits of 2 s lie between the four lookups (checked with most of a wait as slack).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  auto seen = coord.Requests();
  std::vector<std::string> calls;
  for (const Seen& s : seen) calls.push_back(s.method + " " + s.raw_uri + " " + s.body);
  // The order matters as well as the set: the worker gets its name first and is enabled last. The
  // lookups and the enabling have no body, so their entries end with a space.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET /salverin/v1/workers/w1 ",
                       "GET /salverin/v1/workers/w1 ",
                       "GET /salverin/v1/workers/w1 ",
                       "GET /salverin/v1/workers/w1 ",
                       R"(PATCH /salverin/v1/workers/w1 {"display_name":"Den"})",
                       "POST /salverin/v1/workers/w1/enable ",
                   }));
}

TEST(WorkersTest, AdmitCallsOnlyWhatIsNeeded) {
  struct Case {
    std::string name;
    std::string worker;  // the coordinator's answer to the lookup
    std::string display_name;
    int patch_status;
    std::vector<std::string> want_calls;
    bool want_ok;
  };
  // The rename is sent when a name is given and differs from the present one; the enabling when
  // the worker is disabled. When the rename fails, admission ends there and the worker stays
  // disabled, so no POST follows.
  const Case cases[] = {
      {"named and enabled",
       R"({"id":"w1","display_name":"Den","enabled":true})",
       "Den",
       200,
       {"GET"},
       true},
      {"no name given", R"({"id":"w1","display_name":"x","enabled":true})", "", 200, {"GET"}, true},
      {"no name given, disabled",
       R"({"id":"w1","display_name":"x","enabled":false})",
       "",
       200,
       {"GET", "POST"},
       true},
      {"renamed only",
       R"({"id":"w1","display_name":"x","enabled":true})",
       "Den",
       204,
       {"GET", "PATCH"},
       true},
      {"rename refused",
       R"({"id":"w1","display_name":"x","enabled":false})",
       "Den",
       500,
       {"GET", "PATCH"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([&c](http::ResponseWriter& w, const Seen& s) {
      if (s.method == "GET") return Reply(w, 200, c.worker);
      if (s.method == "PATCH") return Reply(w, c.patch_status, "{}");
      Reply(w, 200, "{}");
    });
    auto client = MustNew(coord.API());
    auto st = client->AdmitWorker(Ctx(), "w1", c.display_name);
    EXPECT_EQ(st.has_value(), c.want_ok);
    std::vector<std::string> calls;
    for (const Seen& s : coord.Requests()) calls.push_back(s.method);
    EXPECT_EQ(calls, c.want_calls);
  }
}

TEST(WorkersTest, AdmitEndsWithItsContext) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen&) { Reply(w, 404, "{}"); });
  auto client = MustNew(coord.API());
  // Three seconds is longer than one 2-second wait and shorter than two, so the time runs out
  // while the client waits after its second lookup.
  auto [ctx, cancel] = base::WithTimeout(Ctx(), 3s);
  auto st = client->AdmitWorker(ctx, "w1", "Den");
  cancel();
  ASSERT_FALSE(st);
  // The error has to be the context's own and not the last 404, so the caller learns that time ran
  // out.
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
  for (const Seen& s : coord.Requests()) EXPECT_EQ(s.method, "GET");
}

TEST(ShareFreeSpaceTest, AgreesWithDf) {
  auto df = base::LookPath("df");
  if (!df) GTEST_SKIP() << "df is not installed";
  // mkdtemp replaces the X's in place, so this has to be a string that can be written to;
  // afterwards it holds the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-space-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string* dir = &tmpl;
  // Removes the folder on each way out, including the early return of a failed ASSERT. It is set
  // up only after mkdtemp has succeeded, so it never acts on the bare template.
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{tmpl};
  // df's two figures, in bytes.
  auto df_space = [&]() -> std::pair<int64_t, int64_t> {
    // Asks for bytes (-B1) and just the two columns, available and size, in that order. The first
    // line of the output is the heading and is cut off below, leaving two numbers to split.
    auto out = base::Run(
        Ctx(), base::Command{.program = *df, .args = {"-B1", "--output=avail,size", *dir}});
    EXPECT_TRUE(out && out->status.Success());
    if (!out) return {0, 0};
    auto lines = out->out.substr(out->out.find('\n') + 1);
    auto fields = base::text::Fields(lines);
    EXPECT_EQ(fields.size(), 2u) << out->out;
    if (fields.size() != 2) return {0, 0};
    return {std::stoll(std::string(fields[0])), std::stoll(std::string(fields[1]))};
  };
  auto before = df_space();
  auto got = ShareFreeSpace(*dir);
  auto after = df_space();
  ASSERT_TRUE(got) << got.error().Message();
  // The size of the file system must agree exactly, as writes by other programs don't change it.
  EXPECT_EQ(got->total_bytes, before.second);
  // Other programs write to the same disk meanwhile: the free space lies between what df saw
  // before and after, with room for a little more change.
  constexpr int64_t kSlack = int64_t{256} << 20;
  EXPECT_GE(got->free_bytes, std::min(before.first, after.first) - kSlack);
  EXPECT_LE(got->free_bytes, std::max(before.first, after.first) + kSlack);

  // A folder that doesn't exist has to give the system's error, not a result with no space.
  auto missing = ShareFreeSpace(*dir + "/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace kavrin::farmclient
