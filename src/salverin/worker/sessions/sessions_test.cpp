/*
 * Tests the links against hubs on loopback and a fake engine, the tuner prober against small HTTP
 * servers, and the grant check against two test authorities. LinksTest gives each test a worker
 * credential, a folder, a log file and the options for Links; HubStub records which worker each
 * upgrade names. Links work in background tasks, so the tests poll with Eventually for what
 * happens there, but read the log at once for what Apply writes before it returns. Teardown
 * cancels the context before it waits, because the tasks end only with it.
 */
#include "salverin/worker/sessions/sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "media/credential/grant.h"
#include "media/credential/link.h"
#include "media/credential/testing.h"
#include "salverin/worker/sessions/engine.h"

namespace salverin::worker::sessions {
namespace {

using namespace std::chrono_literals;
namespace session = salverin::media::session;
namespace cred = salverin::media::credential;

// Waits up to 60 s for cond; true as soon as it holds.
bool Eventually(const std::function<bool()>& cond) {
  // The steady clock keeps the limit right even if the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// A session hub on loopback that accepts every upgrade and keeps the link open, noting the
// worker each upgrade names.
class HubStub {
 public:
  // With tls, the hub shakes hands first with that configuration (its certificate).
  explicit HubStub(std::shared_ptr<const base::net::TLSConfig> tls = nullptr) {
    // Port 0 lets the system pick a free port, so tests don't collide; Addr then tells which one
    // it was.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    url_ = (tls ? "https://" : "http://") + listener_->Addr();
    // One thread serves the connections in turn and ends when Accept fails, which the destructor
    // brings about by closing the listener.
    accept_ = std::thread([this, tls] {
      for (;;) {
        auto raw = listener_->Accept();
        if (!raw) return;
        base::Result<base::net::ConnPtr> c = std::move(raw);
        if (tls) {
          auto t = base::net::TLSServer(std::move(*c), tls);
          auto [hctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
          auto st = t->Handshake(hctx);
          cancel();
          if (!st) {
            // Counts a handshake that failed for any reason; the connection goes away with t, and
            // the loop takes the next one.
            ++refused;
            continue;
          }
          c = base::net::ConnPtr(std::move(t));
        }
        std::string req;
        char buf[1024];
        // The request head may come in several reads, so they are gathered until the blank line;
        // an error or the end of the stream stops the loop early.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        std::string worker;
        if (size_t at = req.find(std::string(salverin::media::sessionlink::kWorkerHeader) + ": ");
            at != std::string::npos) {
          // The 2 skips the colon and the space after the header name, so the text up to the
          // line's end, such as "w1", is the worker.
          size_t from = at + salverin::media::sessionlink::kWorkerHeader.size() + 2;
          worker = req.substr(from, req.find("\r\n", from) - from);
        }
        (void)(*c)->Write(salverin::media::sessionlink::kSwitching);
        std::lock_guard lock(mu_);
        // Recorded even when the header is missing, as an empty name, so the size of workers_ is
        // the number of upgrades answered.
        workers_.push_back(worker);
        // Keeping the connection here holds the link open; otherwise it would be dropped at the
        // end of this round.
        conns_.push_back(std::move(*c));
      }
    });
  }
  ~HubStub() {
    // The order matters: closing the listener ends the accept loop, the join makes sure no
    // connection is added any more, and only then are the kept ones closed.
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  const std::string& URL() const { return url_; }
  std::vector<std::string> Workers() {
    std::lock_guard lock(mu_);
    return workers_;
  }
  std::atomic<int> refused{0};  // handshakes the worker broke off

 private:
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::string> workers_;
  std::vector<base::net::ConnPtr> conns_;
};

// Stands in for the real engine: it records the limits and tuners that Links hands on and answers
// with what the test sets. Janitor only waits for ctx, so its task lasts as long as the run. The
// fields are atomic or under mu because the test's thread and the tasks of Links may use them at
// the same time.
class FakeEngine : public Engine {
 public:
  void SetLimits(int hardware, int software) override {
    hw = hardware;
    sw = software;
  }
  void SetTuners(const std::vector<std::string>& t) override {
    std::lock_guard lock(mu);
    tuners = t;
  }
  base::http::Handler Handler(const std::string&) override {
    return [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(404); };
  }
  session::Report Report() override { return {.kinds = {"vod"}}; }
  int64_t Viewers() override { return viewers.load(); }
  void Janitor(const base::Context& ctx) override { ctx.Wait(); }

  // Starting at -1 tells limits that were never set from limits set to 0.
  std::atomic<int> hw{-1}, sw{-1};
  std::atomic<int64_t> viewers{0};
  std::mutex mu;
  std::vector<std::string> tuners;
};

// Holds what a LinksTest needs around one Links object. The option callbacks capture the fixture
// and use its holder, engine and counter, so the links must be gone before those members are;
// TearDown sees to that.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = cred::credtest::TestAuthority::Make();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto member = ca_->NewMember("/OU=worker/CN=w1");
    ASSERT_TRUE(member) << member.error().Message();
    holder_.Set(member->cred);
    // The process id and the test's name keep runs at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("sessions-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_path_ = (dir_ / "log").string();
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    ASSERT_GE(log_fd_, 0);
  }
  void TearDown() override {
    if (links_) {
      // Wait returns only once the tasks have ended, and they end with the context, so cancelling
      // comes first. The log stays open until the links are gone, since they write to it to the
      // end.
      cancel_();
      links_->Wait();
      links_.reset();
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    std::filesystem::remove_all(dir_);
  }

  Options Opts() {
    Options o;
    o.worker_id = "w1";
    o.dir = (dir_ / "sessions").string();
    o.make_engine = [this]() -> base::Result<std::shared_ptr<Engine>> {
      // Counts how often an engine is asked for; each call hands out the same fake, so the test
      // can look into it through engine_.
      ++engines_made_;
      return std::static_pointer_cast<Engine>(engine_);
    };
    o.tls_for = [this](const std::string& client) { return cred::LinkTLS(holder_, client); };
    o.log = logger::Logger(logger::Options{.fd = log_fd_});
    o.signal = (dir_ / "playback").string();
    // Much shorter than the default of 5 s, so the marker tests need not wait for long rounds.
    o.publish_every = 50ms;
    return o;
  }
  void Start(Options o) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    links_ = std::make_unique<Links>(ctx, std::move(o));
  }
  std::string Log() { return base::fs::ReadFile(log_path_).value_or(""); }
  std::vector<std::string> Linked() {
    auto r = links_->Report();
    // Without an engine there is no report, and this gives an empty list; an empty result alone
    // doesn't prove that an engine exists.
    return r ? r->linked : std::vector<std::string>{};
  }

  std::unique_ptr<cred::credtest::TestAuthority> ca_;
  cred::Holder holder_;
  std::filesystem::path dir_;
  std::string log_path_;
  int log_fd_ = -1;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::atomic<int> engines_made_{0};
  std::unique_ptr<Links> links_;
  base::CancelFunc cancel_;
};

TEST_F(LinksTest, RepliesWithoutEndpointsBuildNothing) {
  Start(Opts());
  // Tuners and limits alone are no reason to build an engine; only an endpoint is.
  links_->Apply({}, {"10.0.0.9"}, 1, 2);
  EXPECT_EQ(engines_made_, 0);
  EXPECT_FALSE(links_->Report());
}

TEST_F(LinksTest, TheFirstEndpointServesSessionsAndLinksTwice) {
  HubStub hub;
  Start(Opts());
  // The entry with an empty address must be passed over without a link or a log line, which the
  // last check confirms.
  links_->Apply({{"kavrin", hub.URL()}, {"empty", ""}}, {}, 2, 3);
  EXPECT_EQ(engines_made_, 1);
  EXPECT_EQ(engine_->hw, 2);
  EXPECT_EQ(engine_->sw, 3);
  // One endpoint gives two upgrades, since the dialer keeps two links with the options used here.
  EXPECT_TRUE(Eventually([&] { return hub.Workers().size() == 2; }));
  EXPECT_EQ(hub.Workers(), (std::vector<std::string>{"w1", "w1"}));
  // Waited for separately: the hub may have noted both upgrades before the worker has counted its
  // links as open.
  EXPECT_TRUE(Eventually([&] { return Linked() == std::vector<std::string>{"kavrin"}; }));
  const std::string log = Log();
  EXPECT_NE(log.find("serving sessions"), std::string::npos) << log;
  EXPECT_NE(log.find("session link started"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"client\":\"empty\""), std::string::npos) << log;
}

TEST_F(LinksTest, AnAddressChangeRestartsTheLinkInOneReply) {
  HubStub first;
  HubStub second;
  Start(Opts());
  links_->Apply({{"kavrin", first.URL()}}, {}, 0, 0);
  ASSERT_TRUE(Eventually([&] { return first.Workers().size() == 2; }));
  // Two entries for one client: the later address holds.
  links_->Apply({{"kavrin", first.URL()}, {"kavrin", second.URL()}}, {}, 0, 0);
  // Read without waiting, because Apply writes both the stop and the start line before it returns.
  const std::string log = Log();
  const size_t stopped = log.find("session link stopped");
  ASSERT_NE(stopped, std::string::npos) << log;
  // Searching from the stop line on leaves out the start line of the first link, so only a restart
  // after the stop passes.
  EXPECT_NE(log.find("session link started", stopped), std::string::npos) << log;
  EXPECT_TRUE(Eventually([&] { return second.Workers().size() == 2; }));
  // An empty list stops the link but leaves the engine in place, so Report still has a value.
  links_->Apply({}, {}, 0, 0);
  EXPECT_TRUE(Eventually([&] { return Linked().empty(); }));
  EXPECT_TRUE(links_->Report()) << "the engine outlives its links";
}

TEST_F(LinksTest, OverTLSTheWorkerLinksOnlyToTheClientItMeant) {
  auto hub_cert = [&](const std::string& subject) {
    auto m = ca_->NewMember(subject);
    EXPECT_TRUE(m) << m.error().Message();
    // A failed member gives an empty holder, so the failure shows in the expectation above and not
    // as a bad access here.
    return std::make_unique<cred::Holder>(m ? m->cred : nullptr);
  };
  auto kavrin = hub_cert("/OU=client/CN=kavrin");
  // Signed by the same authority as kavrin's certificate, so only the name in it can make the
  // worker turn this hub down.
  auto other = hub_cert("/OU=client/CN=x");
  HubStub right(*cred::HubTLS(*kavrin));
  HubStub wrong(*cred::HubTLS(*other));
  Start(Opts());
  links_->Apply({{"kavrin", right.URL()}, {"nobody", ""}}, {}, 0, 0);
  EXPECT_TRUE(Eventually([&] { return right.Workers().size() == 2; }));
  EXPECT_EQ(right.Workers(), (std::vector<std::string>{"w1", "w1"}));
  // A hub at kavrin's address that presents client x's certificate gets no link.
  links_->Apply({{"kavrin", wrong.URL()}}, {}, 0, 0);
  // At least one, not exactly one, since the dialer may try again before the test looks.
  EXPECT_TRUE(Eventually([&] { return wrong.refused >= 1; }));
  // A refused handshake never reaches the code that reads the upgrade, so no worker may be noted.
  EXPECT_TRUE(wrong.Workers().empty());
  EXPECT_TRUE(Eventually([&] { return Linked().empty(); }));
}

TEST_F(LinksTest, NoCredentialNoLink) {
  HubStub hub;
  holder_.Set(nullptr);
  Options o = Opts();
  // Replaces the fixture's callback with one that fails, which takes Apply through its error
  // branch.
  o.tls_for = [](const std::string&) -> base::Result<std::shared_ptr<const base::net::TLSConfig>> {
    return base::Error("this worker has not joined Salverin");
  };
  Start(std::move(o));
  links_->Apply({{"kavrin", hub.URL()}}, {}, 0, 0);
  // No wait is needed: Apply asks for the TLS configuration and logs the refusal in the calling
  // thread.
  const std::string log = Log();
  EXPECT_NE(log.find("session link needs the worker's credential"), std::string::npos) << log;
  EXPECT_EQ(log.find("session link started"), std::string::npos) << log;
  EXPECT_TRUE(Linked().empty());
}

TEST_F(LinksTest, TheMarkerHoldsTheViewersWhileThereAreAny) {
  HubStub hub;
  Start(Opts());
  const std::string marker = (dir_ / "playback").string();
  // The endpoint is needed although the hub plays no part in the checks: the publisher starts only
  // once the engine is built.
  links_->Apply({{"kavrin", hub.URL()}}, {}, 0, 0);
  // Until now the count is 0 and rounds write nothing, so the first marker to appear already holds
  // 3.
  engine_->viewers = 3;
  ASSERT_TRUE(Eventually([&] { return base::fs::ReadFile(marker).value_or("") == "3\n"; }));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask keeps the permission bits only, as st_mode carries the file type as well.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  // Rewritten on every round while viewers stay.
  std::filesystem::remove(marker);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
}

TEST(TunerProberTest, OnlyTunersThatAnswerAreReachable) {
  auto serve = [](int status) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    auto srv = std::make_shared<base::http::Server>(
        [status](base::http::ResponseWriter& w, base::http::Request& r) {
          // Any other path gets 500, so a probe that asked for the wrong one would find no tuner
          // at all.
          w.WriteHeader(r.url.path == "/discover.json" ? status : 500);
        });
    std::string url = "http://" + (*l)->Addr();
    // Shared with the thread, so the listener lives until Serve has returned.
    auto listener = std::shared_ptr<base::net::Listener>(std::move(*l));
    std::thread t([srv, listener] { (void)srv->Serve(*listener); });
    return std::make_tuple(url, srv, std::move(t));
  };
  auto [ok_url, ok_srv, ok_thread] = serve(200);
  auto [missing_url, missing_srv, missing_thread] = serve(404);

  TunerProber p;
  p.Set({missing_url, ok_url});
  // Called directly instead of through Run, so the result is there when it returns and no polling
  // is needed.
  p.Probe(base::Context::Background());
  EXPECT_EQ(p.Reachable(), std::vector<std::string>{ok_url});

  // Closing the servers lets Serve return; without it the joins below would never end.
  ok_srv->Close();
  missing_srv->Close();
  ok_thread.join();
  missing_thread.join();
}

TEST(HolderGrantCheck, FollowsTheAuthorityOfTheHeldCertificate) {
  auto ca1 = cred::credtest::TestAuthority::Make("CA one");
  auto ca2 = cred::credtest::TestAuthority::Make("CA two");
  ASSERT_TRUE(ca1 && ca2);
  auto w1 = (*ca1)->NewMember("/OU=worker/CN=w1");
  // The same subject under both authorities, so the signing authority is the only difference that
  // can decide the checks below.
  auto w2 = (*ca2)->NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1 && w2);
  // Makes a grant signed with the private key of the given authority; the two grants carry the
  // same key, worker and client.
  auto signed_by = [](const cred::credtest::TestAuthority& ca) {
    auto pem = base::fs::ReadFile(ca.File("ca.key"));
    EXPECT_TRUE(pem);
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    cred::Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    // The key has been read by now, so the memory buffer over pem is no longer needed.
    BIO_free(bio);
    session::Grant g{.key = "k1", .worker = "w1", .client = "kavrin", .expires = base::Now()};
    g.signature = *cred::SignGrant(key, g.Payload());
    return g;
  };
  const session::Grant one = signed_by(**ca1);
  const session::Grant two = signed_by(**ca2);

  EXPECT_FALSE(HolderGrantCheck(nullptr, {}));  // no check: the engine accepts nothing
  auto holder = std::make_shared<cred::Holder>();
  // This one check is used to the end while only the holder's content changes, which shows that it
  // follows the holder and not the certificate it first saw.
  auto check = HolderGrantCheck(holder, {});
  ASSERT_TRUE(check);
  EXPECT_FALSE(check(one));  // not joined yet
  holder->Set(w1->cred);
  EXPECT_TRUE(check(one));
  // Asked right after a success, so it also covers the cached verifier, which must refuse a grant
  // of the other authority.
  EXPECT_FALSE(check(two));
  // Renewed under another authority: its grants now, the old one's no more.
  holder->Set(w2->cred);
  EXPECT_TRUE(check(two));
  EXPECT_FALSE(check(one));
}

}  // namespace
}  // namespace salverin::worker::sessions
