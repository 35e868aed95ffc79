// Direct play of a film of a few MiB through the running server and its local worker: the
// worker opens and checks the file and hands it to the server, which sends it to a plain player
// straight from the file (a TLS player's through memory); every way gives the file's own bytes,
// a player that leaves in the middle of its body frees what it held, and a file the worker's
// checks refuse is not served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/net/net.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

class DirectPlayTest : public ServeFixture {
 protected:
  // A film of nearly lossless picture: a few MiB for a few seconds.
  void SetUpFilm() {
    ASSERT_NO_FATAL_FAILURE(MakeFilm(films_ + "/The Matrix (1999).mp4", 8, "640x480",
                                     {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "2",
                                      "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac"}));
    auto bytes = base::fs::ReadFile(films_ + "/The Matrix (1999).mp4");
    ASSERT_TRUE(bytes);
    film_ = std::move(*bytes);
    ASSERT_GT(film_.size(), size_t{3} << 20);
    ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
    std::string direct_id, hls_id;
    ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
    auto info = Call("GET", "/kavrin/v1/files/" + direct_id + "/playback?caps=h264,aac");
    ASSERT_EQ(info.status, 200) << info.body;
    ASSERT_EQ(info.json["mode"], "direct") << info.body;
    direct_url_ = info.json["direct_url"];
  }

  // The server's open descriptors.
  int OpenFds() {
    int n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(proc_->Pid()) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
  }

  std::string film_;
  std::string direct_url_;
};

TEST_F(DirectPlayTest, WholeFilmAndRangesArriveIntactToPlainAndTLSPlayers) {
  ASSERT_NO_FATAL_FAILURE(SetUpFilm());
  const size_t size = film_.size();
  // Frames carry at most a MiB: these ranges begin and end on either side of their boundaries.
  struct Case {
    const char* name;
    std::string range;  // empty: the whole film
    size_t from, len;
  } cases[] = {
      {"whole", "", 0, size},
      {"first MiB and a bit", "bytes=0-1048600", 0, 1048601},
      {"across frames", "bytes=1048000-3200000", 1048000, 3200000 - 1048000 + 1},
      {"suffix", "bytes=-777777", size - 777777, 777777},
      {"open end", "bytes=2097100-", 2097100, size - 2097100},
      {"one byte", "bytes=1048564-1048564", 1048564, 1},
  };
  auto tls = base::net::TLSConfig::NewClient({.insecure_skip_verify = true});
  ASSERT_TRUE(tls);
  http::Client plain({.timeout = 60s});
  http::Client secure({.tls = *tls, .timeout = 60s});
  struct Player {
    const char* name;
    http::Client* client;
    std::string base;
  } players[] = {
      {"plain", &plain, Base()},
      {"TLS", &secure, "https://127.0.0.1:" + std::to_string(port_)},
  };
  for (const auto& p : players) {
    // Several players at once, each reading every case.
    std::vector<std::string> errors(std::size(cases) * 3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < errors.size(); ++i) {
      threads.emplace_back([&, i] {
        const Case& c = cases[i % std::size(cases)];
        http::Request req;
        req.method = "GET";
        req.url = *http::ParseURL(p.base + direct_url_);
        if (!c.range.empty()) req.header.Set("Range", c.range);
        auto resp = p.client->Do(kBg, req);
        if (!resp) {
          errors[i] = resp.error().Message();
          return;
        }
        int want = c.range.empty() ? 200 : 206;
        auto body = resp->ReadBody();
        if (resp->status != want) {
          errors[i] = "status " + std::to_string(resp->status);
        } else if (!body) {
          errors[i] = body.error().Message();
        } else if (*body != std::string_view(film_).substr(c.from, c.len)) {
          errors[i] =
              "wrong bytes (" + std::to_string(body->size()) + " of " + std::to_string(c.len) + ")";
        }
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i], "") << p.name << " " << cases[i % std::size(cases)].name;
    }
  }
  // The bytes came from the file the worker handed over, not through the tunnel.
  EXPECT_NE(Out().find("local worker hands over its files"), std::string::npos) << Out();
}

TEST_F(DirectPlayTest, AFileTheWorkersChecksRefuseIsNotServed) {
  ASSERT_NO_FATAL_FAILURE(SetUpFilm());
  const std::string film = films_ + "/The Matrix (1999).mp4";
  ASSERT_EQ(Call("GET", direct_url_, "", {{"Range", "bytes=0-99"}}).body, film_.substr(0, 100));
  // The film's name now leads outside the library folders.
  const std::string secret = root_ + "/secret.txt";
  ASSERT_TRUE(base::fs::WriteAtomic(secret, "not for players"));
  ASSERT_EQ(::symlink(secret.c_str(), (film + ".link").c_str()), 0);
  ASSERT_EQ(::rename((film + ".link").c_str(), film.c_str()), 0);
  // A new play is refused; the play that opened the film reads the film it opened.
  auto id = ProbedFile("/The Matrix (1999).mp4");
  auto info = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string next = info.json["direct_url"];
  ASSERT_NE(next, direct_url_);
  auto outside = Call("GET", next);
  EXPECT_EQ(outside.status, 404) << outside.body;
  EXPECT_EQ(outside.body.find("not for players"), std::string::npos);
  auto opened = Call("GET", direct_url_, "", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(opened.status, 206);
  EXPECT_EQ(opened.body, film_.substr(100, 100));
  // Gone altogether.
  ASSERT_EQ(::unlink(film.c_str()), 0);
  auto gone = Call("GET", next, "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(gone.status, 404) << gone.body;
}

TEST_F(DirectPlayTest, PlayersLeavingMidBodyFreeTheirStreams) {
  ASSERT_NO_FATAL_FAILURE(SetUpFilm());
  // A whole play first, so that whatever the server keeps after one is open already.
  auto first = Call("GET", direct_url_);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body.size(), film_.size());
  std::this_thread::sleep_for(1s);
  int before = OpenFds();
  ASSERT_GT(before, 0);
  constexpr int kPlayers = 16;
  std::vector<std::thread> players;
  std::atomic<int> read_some{0};
  for (int i = 0; i < kPlayers; ++i) {
    players.emplace_back([&, i] {
      auto c = base::net::Dial(kBg, "127.0.0.1:" + std::to_string(port_));
      if (!c) return;
      std::string range = "bytes=" + std::to_string(i * 4096) + "-";
      if (!(*c)->Write("GET " + direct_url_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                       "\r\n\r\n")) {
        return;
      }
      // Some of the body, then the player goes without reading the rest.
      std::string buf(64 << 10, '\0');
      size_t got = 0;
      (*c)->SetReadDeadline(base::Clock::now() + 30s);
      while (got < (256 << 10)) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        got += *n;
      }
      if (got >= (256 << 10)) ++read_some;
      (void)(*c)->Close();
    });
  }
  for (auto& t : players) t.join();
  EXPECT_EQ(read_some.load(), kPlayers);
  // Each stream that went through a pipe held two descriptors, and its player one.
  int now = before;
  EXPECT_TRUE(Eventually(
      [&] {
        now = OpenFds();
        return now <= before + 4;
      },
      20s))
      << "descriptors: " << before << " before, " << now << " after";
  // The server goes on playing.
  auto again = Call("GET", direct_url_, "", {{"Range", "bytes=100-2000099"}});
  ASSERT_EQ(again.status, 206);
  EXPECT_EQ(again.body, film_.substr(100, 2000000));
}

}  // namespace
}  // namespace kavrin::e2e
