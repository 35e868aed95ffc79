// salverin-call as a person runs it against a stand-in coordinator on loopback, which checks the
// signed token the way the farm does: for the method, path, query and body it came with, from a
// member of the farm's authority.
#include "salverin/tools/call/call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/testing.h"
#include "media/credential/testing.h"
#include "media/credential/token.h"

namespace salverin::tools::call {
namespace {

namespace credential = media::credential;

TEST(ParseRequest, ReadsTheFlagsAndRefusesWrongOnes) {
  base::testing::TempFolder tmp("salverin-call");
  ASSERT_TRUE(base::fs::WriteAtomic(tmp / "body.json", R"({"from":"file"})"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // An empty error means that parsing must succeed; otherwise method and body are not looked at.
    std::string method, body, error;  // error: the start of the refusal
    std::vector<std::pair<std::string, std::string>> headers;
    bool stream = false;
  };
  // Only the beginning of the usage text, so that rewording its later part does not break the rows
  // for a wrong number of addresses.
  const std::string usage = "usage: salverin-call --cred DIR";
  // Rows may leave out headers and stream, which then are empty and false. The missing file's row
  // expects only "read" and the path, because the reason after them comes from the file system.
  const Case cases[] = {
      {"a plain call", {"--cred", "c", "http://h/x"}, "GET", "", ""},
      {"a body makes it a POST", {"--cred=c", "-d", "{}", "http://h/x"}, "POST", "{}", ""},
      {"the body of a file, another method",
       {"--cred", "c", "-X", "PUT", "-d", "@" + (tmp / "body.json"), "http://h/x"},
       "PUT",
       R"({"from":"file"})",
       ""},
      {"headers trimmed, a stream",
       {"--cred", "c", "-H", " X-Trace :  7 ", "-N", "http://h/x"},
       "GET",
       "",
       "",
       {{"X-Trace", "7"}},
       true},
      {"a missing body file",
       {"--cred", "c", "-d", "@" + (tmp / "none"), "http://h/x"},
       "",
       "",
       "read " + (tmp / "none")},
      {"a header without a name",
       {"--cred", "c", "-H", ": 1", "http://h/x"},
       "",
       "",
       "a header is \"Name: value\", not \": 1\""},
      {"no address", {"--cred", "c"}, "", "", usage},
      {"two addresses", {"--cred", "c", "http://h/a", "http://h/b"}, "", "", usage},
      {"no credential", {"http://h/x"}, "", "", "--cred names the credential folder to sign with"},
      {"an unknown flag",
       {"--cred", "c", "-Z", "http://h/x"},
       "",
       "",
       "flag provided but not defined: -Z"},
      {"a flag without its value",
       {"http://h/x", "--cred"},
       "",
       "",
       "flag needs an argument: -cred"},
      {"a switch with a value",
       {"--cred", "c", "-N=1", "http://h/x"},
       "",
       "",
       "flag takes no argument: -N"},
  };
  for (const Case& c : cases) {
    auto r = ParseRequest(c.args);
    if (!c.error.empty()) {
      // Has to stop the test on failure, as the next check reads an error that would not be there.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.name << ": " << r.error().Message();
      continue;
    }
    // Likewise fatal, since the checks below dereference the result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->headers, c.headers) << c.name;
    EXPECT_EQ(r->stream, c.stream) << c.name;
    EXPECT_EQ(r->url, "http://h/x") << c.name;
  }
}

// Runs the real program code against a real HTTP server on its own thread. The credential is saved
// in a folder first, so a call loads it from disk just as it would outside a test.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = credential::credtest::TestAuthority::Make("Farm CA");
    // Skips instead of failing when no authority can be made. TearDown still runs then, with no
    // thread started.
    if (!ca) GTEST_SKIP() << ca.error().Message();
    ca_ = std::move(*ca);
    // The CN of this subject is the name that the expected greetings carry.
    auto member = ca_->NewMember("/OU=admin/CN=ada");
    ASSERT_TRUE(member) << member.error().Message();
    ASSERT_TRUE(credential::Dir(tmp_ / "cred").Save(*member->cred));
    // Built from the same authority that issued the member's credential, so the server can verify
    // tokens signed with it.
    auto pool = credential::Pool(ca_->CAPEM());
    ASSERT_TRUE(pool);
    pool_ = *pool;
    // Port 0 lets the system choose a free port, so runs do not collide; URL reads the chosen one
    // back from the listener.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    // Started last, because the serving thread uses the pool and the listener set up above.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  void TearDown() override {
    // False when SetUp stopped early. Otherwise the server must be closed first, or join would
    // wait on a Serve that is still running, and a thread left unjoined would end the process when
    // destroyed.
    if (thread_.joinable()) {
      server_.Close();
      thread_.join();
    }
  }
  std::string URL(const std::string& path) { return "http://" + listener_->Addr() + path; }
  // Runs the program: its exit status, standard output and standard error.
  struct Ran {
    int status;
    std::string out, err;
  };
  // Main writes to plain descriptors, so files take the place of the terminal. Several calls in
  // one test reuse the same two files, hence the truncation, and both are closed before being read
  // back.
  Ran Call(const std::vector<std::string>& args) {
    int out = ::open((tmp_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((tmp_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int status = Main(args, out, err);
    ::close(out);
    ::close(err);
    return {status, *base::fs::ReadFile(tmp_ / "out"), *base::fs::ReadFile(tmp_ / "err")};
  }

  // The stand-in coordinator: a valid token for this very call gets "hello <name>", with 403 for
  // the path /forbidden; anything else 401 with why.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    // Read before the token is checked, because the token is verified against the body too.
    std::string body = r.body ? base::http::ReadAll(*r.body).value_or("") : "";
    auto token = credential::FromHeader(r.header.Get("Authorization"));
    // A missing or malformed header passes its error on, so it ends in the same 401 as a token
    // that fails verification.
    base::Result<credential::Verified> who =
        token ? credential::VerifyToken(*token, pool_,
                                        {r.method, r.url.path, r.url.raw_query, body}, base::Now())
              : base::Result<credential::Verified>(std::unexpected(token.error()));
    if (!who) {
      w.WriteHeader(401);
      (void)w.Write(who.error().Message());
      return;
    }
    // Reached only with a valid token, so a 403 shows that a recognised member was refused, not
    // that signing failed. The greeting is sent in both cases.
    w.WriteHeader(r.url.path == "/forbidden" ? 403 : 200);
    (void)w.Write("hello " + who->identity.name + " " + r.header.Get("Content-Type") + " " + body);
  }

  base::testing::TempFolder tmp_{"salverin-call"};
  std::unique_ptr<credential::credtest::TestAuthority> ca_;
  credential::CertPool pool_;
  // The handler runs on the serving thread and reads pool_ without a lock, which holds as long as
  // pool_ is not changed after SetUp.
  base::http::Server server_{
      [this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }};
  base::net::ListenerPtr listener_;
  std::thread thread_;
};

TEST_F(CallTest, SignsEachCallSoTheCoordinatorKnowsTheMember) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: its start
  };
  std::string cred = tmp_ / "cred";
  // The greeting is name, content type and body joined by spaces, so a call without a body gives
  // "hello ada" and two trailing spaces. Rows with status 2 expect no output, as they stop before
  // an answer arrives. The row where nobody answers relies on port 1 of loopback having no
  // listener.
  const Case cases[] = {
      {"a GET with a query",
       {"--cred", cred, URL("/farm/v1/workers?state=idle")},
       0,
       "hello ada  ",
       "HTTP 200\n"},
      {"a body signed with the call",
       {"--cred", cred, "-d", R"({"n":1})", URL("/farm/v1/jobs")},
       0,
       R"(hello ada application/json {"n":1})",
       "HTTP 200\n"},
      {"a refusal", {"--cred", cred, URL("/forbidden")}, 1, "hello ada  ", "HTTP 403\n"},
      {"no credential there",
       {"--cred", tmp_ / "none", URL("/x")},
       2,
       "",
       "credential " + (tmp_ / "none") + ": "},
      {"not an address",
       {"--cred", cred, "ftp://h/x"},
       2,
       "",
       "\"ftp://h/x\" is not an http or https address\n"},
      {"nobody answers",
       {"--cred", cred, "http://127.0.0.1:1/x"},
       2,
       "",
       "GET http://127.0.0.1:1/x: "},
  };
  for (const Case& c : cases) {
    Ran r = Call(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err << r.out;
    // Output is compared whole, while the error text is compared by its start, since the reason
    // that follows comes from lower layers.
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace salverin::tools::call
