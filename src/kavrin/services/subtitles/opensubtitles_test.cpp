/*
 * Runs the OpenSubtitles client over real HTTP against a small server on loopback. The server
 * plays back prepared answers and records what arrives, so a test can compare the returned value
 * or error text and also the requests that were, or were not, sent. The fixture gives each test
 * its own server and provider. Credentials reach the provider through a callback, which lets a
 * test change the user midway and watch how the cached token and account react.
 */
#include "kavrin/services/subtitles/opensubtitles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/net/net.h"

namespace kavrin::subtitles::opensubtitles {
namespace {

using namespace std::chrono_literals;

// One request as the server received it. The time is taken on entry to the handler, before the
// body is read and before the lock, so the pacing test measures arrival and not waiting.
struct Seen {
  std::string method, path, query, api_key, agent, authorization, body;
  std::chrono::steady_clock::time_point at;
};

// An OpenSubtitles stand-in on loopback: answers queued per path (the last one repeats), every
// request recorded.
class FakeService {
 public:
  // The thread starts in the constructor body, not in the initialiser list, because the handler
  // uses mu_, answers_ and seen_, which are declared after thread_ and would not exist yet.
  FakeService()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    // Port 0 lets the system pick a free port, so the real address is known only from the listener
    // afterwards.
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    root_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
    // A default sign-in answer, so that tests of downloads and accounts need not prepare one. Its
    // base_url names the public host, yet those tests expect the calls after sign-in to arrive at
    // this server.
    Answer("/api/v1/login", 200, R"({"token":"t1","base_url":"api.opensubtitles.com"})");
  }
  // The server is closed first so that Serve can return; joining before that would block. The join
  // has to finish before the members go, as the thread uses server_ and listener_.
  ~FakeService() {
    server_.Close();
    thread_.join();
  }
  std::string Base() const { return root_ + "/api/v1"; }
  std::string Root() const { return root_; }
  // Replaces everything prepared for the path with one answer, which then repeats until it is
  // changed.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path] = {{status, std::move(body)}};
  }
  // Adds an answer behind those already there. A 401 followed by a 200 is played as 401, 200, 200
  // and so on. After Answer, the earlier entry still comes first.
  void Queue(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path].push_back({status, std::move(body)});
  }
  // Returns copies made under the lock, in the order they were recorded, so a caller can keep them
  // while further requests arrive. An empty path selects every request.
  std::vector<Seen> Requests(const std::string& path = "") const {
    std::lock_guard l(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (path.empty() || s.path == path) out.push_back(s);
    return out;
  }

 private:
  // Runs on the server's side while the test thread reads or changes the same state, so answers_
  // and seen_ are touched under the lock. The reply itself is written after the lock is released.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s{.method = r.method,
           .path = r.url.path,
           .query = r.url.raw_query,
           .api_key = r.header.Get("Api-Key"),
           .agent = r.header.Get("User-Agent"),
           .authorization = r.header.Get("Authorization"),
           .at = std::chrono::steady_clock::now()};
    if (r.body) s.body = base::http::ReadAll(*r.body, 1 << 20).value_or("");
    // A path nobody prepared gets a 404, so an unplanned call shows up as an error in the test.
    std::pair<int, std::string> answer{404, R"({"message":"nope"})"};
    {
      std::lock_guard l(mu_);
      // Recorded before the reply goes out: once the client has its answer, the request is already
      // visible to Requests. Answers are looked up by path alone, so one answer covers any query
      // string.
      seen_.push_back(s);
      if (auto it = answers_.find(s.path); it != answers_.end() && !it->second.empty()) {
        answer = it->second.front();
        // The last answer stays in place, which is what makes it repeat.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    w.WriteHeader(answer.first);
    (void)w.Write(answer.second);
  }

  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string root_;
  std::thread thread_;
  // Guards answers_ and seen_; mutable so that the const Requests can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers_;
  std::vector<Seen> seen_;
};

// Members are destroyed in reverse order, so the fixture lets go of p_ before the creds_ and mu_
// that its callback uses, and before the server it talks to. Keep p_ last.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("v2.0.1"); }
  // The base address carries an extra slash on purpose. The server matches paths exactly, so the
  // tests pass only if the provider joins paths without doubling it. The loopback option is needed
  // because the links these tests hand out are plain http on loopback.
  void Make(std::string version) {
    p_ = std::make_shared<Provider>(
        fake_.Base() + "/", version,
        [this] {
          std::lock_guard l(mu_);
          return creds_;
        },
        Options{.allow_loopback_for_tests = true});
  }
  // Takes the lock because the provider may ask for credentials from another thread, as in the
  // pacing test.
  void SetCreds(Credentials c) {
    std::lock_guard l(mu_);
    creds_ = std::move(c);
  }
  base::Context ctx_ = base::Context::Background();
  FakeService fake_;
  std::mutex mu_;
  Credentials creds_{.username = "ada", .password = "pw", .api_key = "key"};
  std::shared_ptr<Provider> p_;
};

TEST(Names, UserAgentAndLanguages) {
  // The "v" is added only when it is missing, and an empty version becomes "dev".
  EXPECT_EQ(UserAgent("2.0.1"), "Kavrin v2.0.1");
  EXPECT_EQ(UserAgent("v2.0.1"), "Kavrin v2.0.1");
  EXPECT_EQ(UserAgent(""), "Kavrin vdev");
  // Codes are trimmed, lowercased, stripped of empties and duplicates, and joined with commas.
  EXPECT_EQ(Languages({" EN", "fr", "en", ""}), "en,fr");
  EXPECT_EQ(Languages({}), "");
  for (auto h : {"api.opensubtitles.com", "opensubtitles.com", "vip-api.opensubtitles.com"})
    EXPECT_TRUE(TrustedHost(h)) << h;
  // The domain must match whole or follow a dot, so "evilopensubtitles.com" fails although it ends
  // in the right letters. A port or a path after the name is refused too.
  for (auto h : {"evil.com", "opensubtitles.com.evil.com", "evilopensubtitles.com",
                 "api.opensubtitles.com:8443", "api.opensubtitles.com/x", "127.0.0.1", ""})
    EXPECT_FALSE(TrustedHost(h)) << h;
}

TEST_F(ClientTest, Available) {
  struct Case {
    Credentials c;
    bool ok;
    std::string reason;
  } cases[] = {
      {{.username = "a", .password = "b"},
       false,
       "No OpenSubtitles API key is set. Add one in Settings > Metadata or set "
       "OPENSUBTITLES_API_KEY."},
      {{.username = "a", .api_key = "k"},
       false,
       "Sign in to OpenSubtitles in Settings > Metadata."},
      {{.username = "a", .password = "b", .api_key = "k"}, true, ""},
  };
  for (const auto& c : cases) {
    SetCreds(c.c);
    auto [ok, reason] = p_->Available();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reason, c.reason);
  }
  // Search makes the same check itself: with only a key it fails with the not-configured error and
  // sends nothing, not even a sign-in.
  SetCreds({.api_key = "k"});
  auto r = p_->Search(ctx_, {.title = "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), provider::ErrNotConfigured));
  EXPECT_TRUE(fake_.Requests().empty());
}

// Parameters are expected in alphabetical order with lowercase values. An id replaces the title:
// the episode sends its show's id 77 and neither the title nor its own id 9, and the film sends
// 603 without title or year. Season 0 is still sent for an episode, whereas a year of 0 is left
// out.
TEST_F(ClientTest, SearchQueries) {
  fake_.Answer("/api/v1/subtitles", 200, R"({"data":[]})");
  struct Case {
    provider::Query q;
    std::string query;  // empty: no request
    std::string error;
  } cases[] = {
      {{.kind = "episode",
        .title = "Show",
        .tmdb = 9,
        .show_tmdb = 77,
        .season = 2,
        .episode = 5,
        .hash = "00000000000000ff",
        .languages = {"fr", " EN"}},
       "episode_number=5&languages=en%2Cfr&moviehash=00000000000000ff&parent_tmdb_id=77&"
       "season_number=2&type=episode"},
      {{.kind = "movie", .title = "Film", .year = 1999, .tmdb = 603}, "tmdb_id=603&type=movie"},
      {{.title = "Some Film", .year = 2001}, "query=some+film&year=2001"},
      {{.title = "Some Film"}, "query=some+film"},
      {{.kind = "episode", .title = "Show", .season = 0, .episode = 3},
       "episode_number=3&query=show&season_number=0&type=episode"},
      {{.hash = "0123456789abcdef"}, "moviehash=0123456789abcdef"},
      {{.languages = {"en"}}, "", "nothing to search for"},
  };
  for (const auto& c : cases) {
    // Requests pile up over the cases, so each case counts from here. Languages alone are no
    // search and must add no request.
    size_t before = fake_.Requests().size();
    auto r = p_->Search(ctx_, c.q);
    auto seen = fake_.Requests();
    if (c.query.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().query, c.query);
    EXPECT_EQ(seen.back().api_key, "key");
    EXPECT_EQ(seen.back().agent, "Kavrin v2.0.1");
    // A search carries the API key but no token, and the count above shows that no sign-in went
    // out with it.
    EXPECT_EQ(seen.back().authorization, "");
  }
}

// Covers how an answer becomes results. An empty release falls back to the file name, "EN" becomes
// "en", and entries with two files or none are dropped, so refs 3 and 4 do not appear.
TEST_F(ClientTest, SearchResults) {
  fake_.Answer("/api/v1/subtitles", 200, R"({"data":[
    {"attributes":{"language":"EN","release":"A","download_count":900,"files":[{"file_id":1}]}},
    {"attributes":{"language":"en","release":"","moviehash_match":true,"download_count":3,
      "hearing_impaired":true,"files":[{"file_id":2,"file_name":"b.srt"}]}},
    {"attributes":{"language":"en","release":"two","files":[{"file_id":3},{"file_id":4}]}},
    {"attributes":{"language":"en","release":"none","files":[]}},
    {"attributes":{"language":"fr","release":"C","download_count":900,"files":[{"file_id":5}]}}
  ]})");
  auto r = p_->Search(ctx_, {.title = "x"});
  ASSERT_TRUE(r) << r.error().Message();
  // The hash match leads with 3 downloads against 900; refs 1 and 5 tie at 900 and keep the order
  // of the answer. The two flags in each row are hearing_impaired, then hash_match.
  std::vector<provider::Result> want = {
      {"opensubtitles", "2", "en", "b.srt", true, true, 3, "srt"},
      {"opensubtitles", "1", "en", "A", false, false, 900, "srt"},
      {"opensubtitles", "5", "fr", "C", false, false, 900, "srt"},
  };
  EXPECT_EQ(*r, want);
}

// The detail after the status comes from "message", else from "errors" joined with "; ", else from
// the trimmed body. The 429 and 404 cases have texts of their own without the status.
TEST_F(ClientTest, StatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {429, "", "OpenSubtitles is rate limiting this server, try again in a moment"},
      {500, R"({"message":"broken"})", "opensubtitles: status 500: broken"},
      {503, R"({"errors":["a","b"]})", "opensubtitles: status 503: a; b"},
      {502, "  bad gateway \n", "opensubtitles: status 502: bad gateway"},
      {404, "", "subtitles: the provider has no such subtitle"},
  };
  for (const auto& c : cases) {
    fake_.Answer("/api/v1/subtitles", c.status, c.body);
    auto r = p_->Search(ctx_, {.title = "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_F(ClientTest, SearchesArePaced) {
  fake_.Answer("/api/v1/subtitles", 200, R"({"data":[]})");
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([this] { EXPECT_TRUE(p_->Search(ctx_, {.title = "x"})); });
  for (auto& t : threads) t.join();
  auto seen = fake_.Requests("/api/v1/subtitles");
  ASSERT_EQ(seen.size(), 10u);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& s : seen) at.push_back(s.at);
  // Handler threads can record out of time order, since the time is taken before the lock, so the
  // arrivals are sorted before the span is measured.
  std::sort(at.begin(), at.end());
  // Ten searches take nine spacings of 200 ms. One arrival can lag its send on a busy machine
  // and bring two arrivals closer than the spacing, so the test measures the whole span and
  // allows one spacing of slack. Without pacing the span would be a few milliseconds.
  EXPECT_GE(at.back() - at.front(), 8 * 200ms);

  // A search whose context is already cancelled must fail without sending anything.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  size_t before = fake_.Requests().size();
  EXPECT_FALSE(p_->Search(cctx, {.title = "x"}));
  EXPECT_EQ(fake_.Requests().size(), before);
}

// Follows the whole path: sign in, download refused with 401, sign in again, download accepted,
// then the file fetched from the link.
TEST_F(ClientTest, DownloadRetriesAfterUnauthorized) {
  fake_.Queue("/api/v1/download", 401, "");
  fake_.Queue("/api/v1/download", 200,
              R"({"link":")" + fake_.Root() + R"(/file/1.srt","remaining":17})");
  fake_.Answer("/file/1.srt", 200, "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  auto f = p_->Download(ctx_, {.ref = "123"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->remaining, 17);
  EXPECT_EQ(f->format, "srt");
  EXPECT_EQ(f->data, "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  auto logins = fake_.Requests("/api/v1/login");
  // One sign-in before the first attempt and one caused by the 401. Both hand out "t1", so only
  // this count shows that the token was renewed.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(logins[0].body),
            nlohmann::json({{"username", "ada"}, {"password", "pw"}}));
  EXPECT_EQ(logins[0].authorization, "");
  auto downloads = fake_.Requests("/api/v1/download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].authorization, "Bearer t1");
  // The ref is text in the result but goes out as a JSON number.
  EXPECT_EQ(nlohmann::json::parse(downloads[1].body),
            nlohmann::json({{"file_id", 123}, {"sub_format", "srt"}}));
  auto link = fake_.Requests("/file/1.srt");
  ASSERT_EQ(link.size(), 1u);
  // The link may lead to another host, so the fetch must carry neither key nor token, only the
  // user agent.
  EXPECT_EQ(link[0].api_key, "");
  EXPECT_EQ(link[0].authorization, "");
  EXPECT_EQ(link[0].agent, "Kavrin v2.0.1");

  // The token is reused; a changed password signs in again.
  ASSERT_TRUE(p_->Download(ctx_, {.ref = "123"}));
  EXPECT_EQ(fake_.Requests("/api/v1/login").size(), 2u);
  SetCreds({.username = "ada", .password = "new", .api_key = "key"});
  ASSERT_TRUE(p_->Download(ctx_, {.ref = "123"}));
  EXPECT_EQ(fake_.Requests("/api/v1/login").size(), 3u);
}

// An empty link means the quota is spent even with status 200. The provider's message is
// preferred, and the reset time serves when the message is empty or absent.
TEST_F(ClientTest, DownloadFailures) {
  struct Case {
    std::string ref;
    int status;
    std::string body;
    std::string message;
    bool quota;
  } cases[] = {
      {"12x", 200, "", R"(subtitles: the provider has no such subtitle: "12x")", false},
      {"1", 406, R"({"message":"","reset_time_utc":"2026-03-01T00:00:00Z"})",
       "the download limit resets at 2026-03-01T00:00:00Z", true},
      {"1", 200, R"({"link":"","remaining":0,"reset_time_utc":"2026-03-01T00:00:00Z"})",
       "the download limit resets at 2026-03-01T00:00:00Z", true},
      {"1", 200, R"({"link":"","message":"You used all 5 downloads"})", "You used all 5 downloads",
       true},
  };
  for (const auto& c : cases) {
    fake_.Answer("/api/v1/download", c.status, c.body);
    auto r = p_->Download(ctx_, {.ref = c.ref});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(base::Is(r.error(), provider::ErrQuota), c.quota);
    if (c.quota) {
      ASSERT_NE(base::As<provider::QuotaError>(r.error()), nullptr);
    }
  }
  // Four cases but three requests: "12x" is not a number and is turned down before the download
  // call.
  EXPECT_EQ(fake_.Requests("/api/v1/download").size(), 3u);

  // A refused sign-in, a second 401, empty and failed link fetches.
  fake_.Answer("/api/v1/download", 200, R"({"link":")" + fake_.Root() + R"(/file/e"})");
  // Content made only of white space counts as empty.
  fake_.Answer("/file/e", 200, " \n ");
  auto r = p_->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "opensubtitles download: the subtitle is empty");
  fake_.Answer("/file/e", 410, "");
  r = p_->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "opensubtitles download: status 410");

  // The answer repeats, so the retry after a new sign-in gets 401 as well; that second refusal is
  // returned instead of starting another round.
  fake_.Answer("/api/v1/download", 401, "");
  r = p_->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
  // Downloads still answer 401, so a sign-in is needed whether or not the earlier token was kept,
  // and its refusal has its own text.
  fake_.Answer("/api/v1/login", 401, "");
  r = p_->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "OpenSubtitles refused the username or password");
}

TEST_F(ClientTest, LinksMustBePublicHTTPS) {
  // Built without the loopback option, so the rules for links apply in full. The base address is
  // still plain http on loopback: the checks here concern the link, not the API address.
  auto real = std::make_shared<Provider>(fake_.Base(), "1", [] {
    return Credentials{.username = "a", .password = "b", .api_key = "k"};
  });
  // The plain-http loopback link is refused before anything is fetched.
  fake_.Answer("/api/v1/download", 200, R"({"link":")" + fake_.Root() + R"(/file/x"})");
  auto r = real->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "opensubtitles download: the link is not https");
  // This link passes the https check and fails on its address instead. Only part of the text is
  // compared.
  fake_.Answer("/api/v1/download", 200, R"({"link":"https://127.0.0.1:1/x"})");
  r = real->Download(ctx_, {.ref = "1"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not a public address"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(fake_.Requests("/file/x").empty());
}

TEST_F(ClientTest, Account) {
  fake_.Answer(
      "/api/v1/infos/user", 200,
      R"({"data":{"allowed_downloads":20,"remaining_downloads":15,"level":"Sub leecher"}})");
  // Nothing is known until the first request for the account.
  EXPECT_FALSE(p_->LastAccount());
  auto a = p_->Account(ctx_);
  ASSERT_TRUE(a) << a.error().Message();
  // The answer holds no name, so this one comes from the credentials.
  EXPECT_EQ(a->name, "ada");
  EXPECT_EQ(a->level, "Sub leecher");
  EXPECT_EQ(a->allowed, 20);
  EXPECT_EQ(a->remaining, 15);
  // The second call is served from the cache, which the single request below confirms.
  ASSERT_TRUE(p_->Account(ctx_));
  EXPECT_EQ(fake_.Requests("/api/v1/infos/user").size(), 1u);
  EXPECT_EQ(fake_.Requests("/api/v1/infos/user")[0].authorization, "Bearer t1");

  // A download updates the remaining count of the cached account.
  fake_.Answer("/api/v1/download", 200,
               R"({"link":")" + fake_.Root() + R"(/file/1.srt","remaining":9})");
  fake_.Answer("/file/1.srt", 200, "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  ASSERT_TRUE(p_->Download(ctx_, {.ref = "1"}));
  ASSERT_TRUE(p_->LastAccount());
  EXPECT_EQ(p_->LastAccount()->remaining, 9);

  // Another user: nothing cached shows, and the next check asks again.
  SetCreds({.username = "bob", .password = "pw", .api_key = "key"});
  EXPECT_FALSE(p_->LastAccount());
  a = p_->Account(ctx_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "bob");
  EXPECT_EQ(fake_.Requests("/api/v1/infos/user").size(), 2u);
}

}  // namespace
}  // namespace kavrin::subtitles::opensubtitles
