#include "kavrin/fleet/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"

namespace kavrin::discovery {
namespace {

TEST(ReplyTest, Fields) {
  struct Case {
    Service in;
    std::string want;
  };
  const Case cases[] = {
      {{"Den", 8096, "http://10.0.0.2:8096", "1.4.0"},
       R"({"name":"Den","port":8096,"url":"http://10.0.0.2:8096","version":"1.4.0"})"},
      {{"  Attic \n", 34200, "", ""}, R"({"name":"Attic","port":34200})"},
      {{"", 8080, "", "dev"}, R"({"name":"Kavrin","port":8080,"version":"dev"})"},
      {{" \t ", 1, "http://h:1", ""}, R"({"name":"Kavrin","port":1,"url":"http://h:1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reply(c.in), c.want) << c.in.name;
}

TEST(ReplyTest, Question) {
  struct Case {
    std::string payload;
    bool want;
  };
  const Case cases[] = {
      {"Who is KavrinServer?", true},
      {"Who is KavrinServer?\n", true},
      {"  Who is KavrinServer?\r\n", true},
      {"who is kavrinserver?", false},
      {"Who is KavrinServer", false},
      {"Who is KavrinServer?x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQuestion(c.payload), c.want) << c.payload;
}

TEST(AdvertTest, Records) {
  Advert a = AdvertOf({" Den ", 8096, "http://10.0.0.2:8096", "1.4.0"});
  EXPECT_EQ(a.instance, "Den");
  EXPECT_EQ(a.port, 8096);
  EXPECT_EQ(a.txt, (std::vector<std::string>{"v=1", "url=http://10.0.0.2:8096", "version=1.4.0"}));
  Advert blank = AdvertOf({"", 34200, "", ""});
  EXPECT_EQ(blank.instance, "Kavrin");
  EXPECT_EQ(blank.txt, std::vector<std::string>{"v=1"});
  // A long name is cut to one DNS label, never inside a character.
  std::string long_name(62, 'a');
  long_name += "é";  // two bytes: would end at 64
  EXPECT_EQ(AdvertOf({long_name, 1, "", ""}).instance, std::string(62, 'a'));
}

// A UDP client on loopback.
class Client {
 public:
  // Sends from the loopback address from (any, when empty).
  explicit Client(const char* from = "") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (*from == 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Client() { ::close(fd_); }
  void Send(const std::string& addr, const std::string& payload) {
    auto hp = base::net::SplitHostPort(addr);
    ASSERT_TRUE(hp);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
    ::inet_pton(AF_INET, hp->first.c_str(), &to.sin_addr);
    ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  // The next datagram, or nothing within the wait.
  std::optional<std::string> Receive(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(ResponderTest, AnswersTheQuestionWithTheCurrentService) {
  std::atomic<int> asked{0};
  std::atomic<int> port{8096};
  std::string local;
  auto r = Responder::Respond("127.0.0.1:0", [&](const std::string& on) {
    ++asked;
    local = on;
    return Service{"Den", port.load(), "", ""};
  });
  ASSERT_TRUE(r) << r.error().Message();
  const std::string addr = (*r)->Addr();
  Client c;
  // Unrelated datagrams and the question in another case get no answer; a datagram longer than
  // 512 bytes is read cut to them, so trailing bytes past that do not spoil the question.
  c.Send(addr, "who is kavrinserver?");
  c.Send(addr, "hello");
  c.Send(addr, std::string(kQuestion) + "\n" + std::string(600, ' ') + "junk");
  EXPECT_EQ(c.Receive(5000), R"({"name":"Den","port":8096})");
  EXPECT_EQ(local, "127.0.0.1");  // the address the question came in on
  // The service is asked afresh for every question.
  port = 8080;
  c.Send(addr, "Who is KavrinServer?");
  EXPECT_EQ(c.Receive(5000), R"({"name":"Den","port":8080})");
  (*r)->Close();
  EXPECT_EQ(asked.load(), 2);
  // Closed: nothing answers any more.
  c.Send(addr, "Who is KavrinServer?");
  EXPECT_EQ(c.Receive(200), std::nullopt);
}

TEST(ResponderTest, AnswersASourceAFewTimesASecond) {
  auto r = Responder::Respond("127.0.0.1:0", [](const std::string&) {
    return Service{"Den", 8096, "", ""};
  });
  ASSERT_TRUE(r) << r.error().Message();
  const std::string addr = (*r)->Addr();
  // A burst from one source gets its budget of answers and no more; another source has its own.
  Client flood("127.0.0.1"), other("127.0.0.2");
  for (int i = 0; i < 20; ++i) flood.Send(addr, std::string(kQuestion));
  other.Send(addr, std::string(kQuestion));
  EXPECT_TRUE(other.Receive(5000));
  int answered = 0;
  while (flood.Receive(300)) ++answered;
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, Responder::kBurst + 1);
  // The budget comes back with time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 / Responder::kPerSecond + 50));
  flood.Send(addr, std::string(kQuestion));
  EXPECT_TRUE(flood.Receive(5000));
}

TEST(ResponderTest, PortInUse) {
  auto a = Responder::Respond("127.0.0.1:0", [](const std::string&) { return Service{}; });
  ASSERT_TRUE(a);
  auto b = Responder::Respond((*a)->Addr(), [](const std::string&) { return Service{}; });
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("listen for discovery"), std::string::npos)
      << b.error().Message();
  EXPECT_FALSE(Responder::Respond("[::1]:0", [](const std::string&) { return Service{}; }));
}

// A registrar that records what it registers and how many registrations are live.
struct FakeRegistrar {
  struct Live : Registration {
    explicit Live(int* n) : n(n) { ++*n; }
    ~Live() override { --*n; }
    int* n;
  };
  std::vector<Advert> registered;
  int live = 0;
  bool fail = false;
  Registrar Get() {
    return [this](const Advert& a) -> base::Result<std::unique_ptr<Registration>> {
      if (fail) return base::Error("bind the mDNS port 5353: address in use");
      registered.push_back(a);
      return std::make_unique<Live>(&live);
    };
  }
};

TEST(AdvertiserTest, UpdateReRegistersOnlyOnChange) {
  FakeRegistrar f;
  Advertiser adv(f.Get());
  Service den{" Den ", 8096, "http://10.0.0.2:8096/x", "1.4.0"};
  ASSERT_TRUE(adv.Register(den));
  EXPECT_EQ(adv.Current(), den);  // as passed, untrimmed
  ASSERT_TRUE(adv.Update(den));
  EXPECT_EQ(f.registered.size(), 1u);
  Service attic = den;
  attic.name = "Attic";
  ASSERT_TRUE(adv.Update(attic));
  ASSERT_EQ(f.registered.size(), 2u);
  EXPECT_EQ(f.registered[1].instance, "Attic");
  EXPECT_EQ(f.live, 1);  // the old one was withdrawn
}

TEST(AdvertiserTest, FailedUpdateLeavesNothingAndRetries) {
  FakeRegistrar f;
  Advertiser adv(f.Get());
  Service den{"Den", 8096, "", ""};
  ASSERT_TRUE(adv.Register(den));
  f.fail = true;
  Service attic{"Attic", 8096, "", ""};
  EXPECT_FALSE(adv.Update(attic));
  EXPECT_EQ(f.live, 0);
  EXPECT_EQ(adv.Current(), den);
  f.fail = false;
  ASSERT_TRUE(adv.Update(attic));
  EXPECT_EQ(f.live, 1);
  EXPECT_EQ(adv.Current(), attic);
}

TEST(AdvertiserTest, ShutdownThenUpdate) {
  FakeRegistrar f;
  Advertiser adv(f.Get());
  Service den{"Den", 8096, "", ""};
  ASSERT_TRUE(adv.Register(den));
  adv.Shutdown();
  EXPECT_EQ(f.live, 0);
  EXPECT_EQ(adv.Current(), den);
  // The same values again change nothing; other values register anew.
  ASSERT_TRUE(adv.Update(den));
  EXPECT_EQ(f.live, 0);
  ASSERT_TRUE(adv.Update({"Den", 8080, "", ""}));
  EXPECT_EQ(f.live, 1);
  EXPECT_EQ(f.registered.back().port, 8080);
}

TEST(AdvertiserTest, FailedRegisterChangesNothing) {
  FakeRegistrar f;
  f.fail = true;
  Advertiser adv(f.Get());
  auto st = adv.Register({"Den", 8096, "", ""});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("address in use"), std::string::npos);
  EXPECT_EQ(adv.Current(), Service{});
}

}  // namespace
}  // namespace kavrin::discovery
