// The worker's end of session links against a stand-in session hub on loopback: the hub reads
// the upgrade request, answers as a hub does and then, as the client end of HTTP/2, sends its
// requests over the link to the worker's handler.
#include "media/sessionlink/sessionlink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/h2/h2.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/tasks.h"

namespace salverin::media::sessionlink {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// A stand-in hub: answers each connection's upgrade with answer, then follows it with after.
class Hub {
 public:
  explicit Hub(std::string answer, std::string after = "")
      : answer_(std::move(answer)), after_(std::move(after)) {
    listener_ = std::move(*base::net::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        base::net::ConnPtr conn = std::move(*c);
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = conn->Read(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        (void)conn->Write(answer_ + after_);
        std::lock_guard l(mu_);
        requests_.push_back(req);
        conns_.push_back(std::move(conn));
      }
    });
  }
  ~Hub() {
    (void)listener_->Close();
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  std::string Addr() const { return listener_->Addr(); }
  std::string URL() const { return "http://" + Addr() + "/salverin/link"; }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The connections upgraded so far, handed over to the test.
  std::vector<base::net::ConnPtr> Take() {
    std::lock_guard l(mu_);
    return std::move(conns_);
  }

 private:
  std::string answer_, after_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;      // guarded by mu_
  std::vector<base::net::ConnPtr> conns_;  // guarded by mu_
};

template <typename F>
bool Eventually(F ok) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (ok()) return true;
  }
  return false;
}

// Two links are kept; the hub's requests reach the worker's handler over each of them.
TEST(Dialer, KeepsItsLinksAndServesTheHubsRequestsOnThem) {
  Hub hub{std::string(kSwitching)};
  Dialer d({.url = hub.URL(),
            .name = "den-worker",
            .links = 2,
            .handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
              w.WriteHeader(200);
              (void)w.Write("served " + r.url.path);
            }});
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread run([&, ctx = ctx] { d.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return d.Open() == 2 && hub.Requests().size() == 2; }));
  for (const auto& req : hub.Requests()) {
    EXPECT_EQ(req, "GET /salverin/link HTTP/1.1\r\nHost: " + hub.Addr() +
                       "\r\nConnection: Upgrade\r\nUpgrade: salverin-link/1\r\nX-Salverin-Worker: "
                       "den-worker\r\n\r\n");
  }
  base::Tasks threads;
  for (auto& conn : hub.Take()) {
    auto client = base::h2::ClientConn::Start(std::move(conn), {}, threads);
    base::http::Request req;
    req.method = "GET";
    req.url = *base::http::ParseURL("http://worker/segments/1.ts");
    auto resp = client->RoundTrip(kBg, req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(*resp->ReadBody(), "served /segments/1.ts");
    client->Close();
  }
  cancel();
  run.join();
  EXPECT_EQ(d.Open(), 0);
}

// What the hub sends right after its answer is the start of the link, not lost.
TEST(Dialer, KeepsTheBytesThatFollowTheAnswer) {
  Hub hub{std::string(kSwitching), "early"};
  Dialer d({.url = hub.URL(), .name = "w"});
  auto conn = d.Connect(kBg);
  ASSERT_TRUE(conn) << conn.error().Message();
  char buf[5];
  std::string got;
  while (got.size() < 5) {
    auto n = (*conn)->Read(std::span<char>(buf, 5 - got.size()));
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "early");
  (void)(*conn)->Close();
}

TEST(Dialer, RefusesWhatItMustNotDialAndAHubThatSaysNo) {
  Hub refusing{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
  Hub endless{"HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(5000, 'a')};
  struct Case {
    std::string name, url, worker, error;
  };
  const Case cases[] = {
      {"another scheme", "ftp://127.0.0.1:1/link", "w",
       "session link URL \"ftp://127.0.0.1:1/link\" must be http or https"},
      {"plain http off this machine", "http://192.0.2.7:8080/link", "w",
       "session link URL \"http://192.0.2.7:8080/link\" must be https unless it is on this "
       "machine"},
      {"a name that breaks the header", refusing.URL(), "w\r\nX-Admin: 1",
       "worker name \"w\\r\\nX-Admin: 1\" cannot be sent in a header"},
      {"refused", refusing.URL(), "w", "client refused the link: 403 Forbidden"},
      {"an answer without an end", endless.URL(), "w",
       "read the upgrade answer: longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    Dialer d({.url = c.url, .name = c.worker});
    auto conn = d.Connect(kBg);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Message(), c.error) << c.name;
  }
}

// A link that fails is dialled again after 1 s, then twice as long each time up to 30 s; one that
// lasted longer than 30 s starts again from 1 s.
TEST(Dialer, WaitsLongerAfterEachFailureAndAfreshAfterALongLink) {
  Hub refusing{"HTTP/1.1 503 Service Unavailable\r\n\r\n"};
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::vector<base::Duration> waits;
  int calls = 0;
  base::Time t0 = base::Clock::now();
  Dialer d({.url = refusing.URL(),
            .name = "w",
            .links = 1,
            // The seventh attempt seems to have lasted 31 s.
            .now =
                [&] {
                  ++calls;
                  return t0 + (calls == 14 ? 31s : 0s);
                },
            .sleep =
                [&, cancel = cancel](const base::Context&, base::Duration wait) mutable {
                  waits.push_back(wait);
                  if (waits.size() == 9) cancel();
                  return waits.size() < 9;
                }});
  d.Run(ctx);
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                seconds(16), seconds(30), seconds(1), seconds(2),
                                                seconds(4)}));
}

}  // namespace
}  // namespace salverin::media::sessionlink
