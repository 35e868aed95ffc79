/*
 * Runs the film-database client against a local fake server, and checks the picking rules and the
 * year parsing as plain functions over tables of cases. Where the fake is used, answers are
 * registered by path first, a client is built on the fake's address, and the fake's request log is
 * read back to see what was really sent. A path with no registered answer is expected to end in
 * ErrNotFound, and several tests lean on that. Connection failures come from an address whose
 * listener has just been closed. The two timing tests depend on kPace and on callers of one client
 * sharing its turns, so they build their own client and count requests.
 */
#include "kavrin/data/tmdb/tmdb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/log.h"
#include "kavrin/data/tmdb/testing.h"

namespace kavrin::tmdb {
namespace {

using namespace std::chrono_literals;
using testing::FakeTMDB;
using testing::Seen;

const base::Context kBg = base::Context::Background();
// The one key in the table below that is expected in the Authorization header; the plain keys go
// into the query.
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl";

TEST(ClientTest, KeyGoesAsBearerOrAsQuery) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, R"({"id":603,"title":"The Matrix"})");
  struct Case {
    std::string key;
    std::string want_auth;
    bool want_api_key;
  };
  for (const Case& c : {Case{kToken, "Bearer " + kToken, false}, Case{"ab", "", true},
                        Case{"short-api-key", "", true}}) {
    Client client(c.key, fake.Url());
    auto m = client.Movie(kBg, 603);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->title, "The Matrix");
    // Calls run one after another here, so the last logged request is the one just made.
    Seen s = fake.Requests().back();
    EXPECT_EQ(s.authorization, c.want_auth) << c.key;
    EXPECT_EQ(s.query.find("api_key=" + c.key) != std::string::npos, c.want_api_key) << c.key;
    // The check above only shows that this key's text is absent from the query; this one also
    // rejects an api_key parameter with another value, or an empty one, beside the bearer header.
    EXPECT_EQ(s.query.find("api_key") != std::string::npos, c.want_api_key) << c.key;
  }
}

// Whole request addresses are compared, so parameter order and escaping are part of what is fixed.
// Parameters come in name order, and year 0 must leave the year parameter out altogether rather
// than send a zero. The year is called "year" for films and "first_air_date_year" for series.
TEST(ClientTest, QueriesAreSortedAndSendOnlyWhatIsAsked) {
  FakeTMDB fake;
  fake.Answer("/search/movie", 200, R"({"results":[{"id":949,"title":"Heat"}]})");
  fake.Answer("/search/tv", 200, R"({"results":[]})");
  Client client("k", fake.Url());
  struct Case {
    std::function<base::Status()> call;
    std::string want_uri;
  };
  Case cases[] = {
      {[&]() -> base::Status {
         auto r = client.Search(kBg, "Heat", 0);
         if (!r) return r.error();
         EXPECT_EQ(r->size(), 1u);
         return base::Ok();
       },
       "/3/search/movie?api_key=k&include_adult=false&query=Heat"},
      {[&]() -> base::Status {
         // A bare "&" would end the query value early, so it must arrive as %26; the spaces become
         // "+" in a query value.
         auto r = client.Search(kBg, "Heat & Dust", 1983);
         return r ? base::Ok() : base::Status(r.error());
       },
       "/3/search/movie?api_key=k&include_adult=false&query=Heat+%26+Dust&year=1983"},
      {[&]() -> base::Status {
         auto r = client.SearchTV(kBg, "Friends", 1995);
         if (!r) return r.error();
         EXPECT_TRUE(r->empty());
         return base::Ok();
       },
       "/3/search/tv?api_key=k&first_air_date_year=1995&include_adult=false&query=Friends"},
      {[&]() -> base::Status {
         auto r = client.Movie(kBg, 603);
         // No answer is registered for this path, so ErrNotFound is as good as success: only the
         // address sent matters. Other errors still fail the case.
         return r || base::Is(r.error(), ErrNotFound) ? base::Ok() : base::Status(r.error());
       },
       "/3/movie/603?api_key=k&append_to_response=keywords%2Ccredits%2Crecommendations%2Cimages&"
       "include_image_language=en%2Cnull"},
      {[&]() -> base::Status {
         // The id becomes part of the path, where an unescaped "/" would start a new segment. It
         // has to arrive as %2F, and the space as %20 rather than the "+" used in queries.
         auto r = client.FindByIMDB(kBg, "tt 1/2");
         return r || base::Is(r.error(), ErrNotFound) ? base::Ok() : base::Status(r.error());
       },
       "/3/find/tt%201%2F2?api_key=k&external_source=imdb_id"},
  };
  for (const Case& c : cases) {
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(fake.Requests().back().request_uri, c.want_uri);
  }
}

TEST(ClientTest, FindAnswers) {
  FakeTMDB fake;
  fake.Answer("/find/tt0133093", 200, R"({"movie_results":[{"id":603}],"tv_results":[]})");
  fake.Answer("/find/81189", 200, R"({"movie_results":[],"tv_results":[{"id":1396,"name":"B"}]})");
  // Two empty lists are a valid answer: the lookup below must succeed with nullopt, not fail with
  // ErrNotFound.
  fake.Answer("/find/1", 200, R"({"movie_results":[],"tv_results":[]})");
  Client client("k", fake.Url());
  auto ids = client.FindByIMDB(kBg, "tt0133093");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->movie, 603);
  // An empty tv_results list leaves the id at 0, the value that stands for none.
  EXPECT_EQ(ids->show, 0);
  auto show = client.FindTVByTVDB(kBg, 81189);
  ASSERT_TRUE(show) << show.error().Message();
  ASSERT_TRUE(show->has_value());
  EXPECT_EQ((*show)->id, 1396);
  auto none = client.FindTVByTVDB(kBg, 1);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
}

TEST(ClientTest, Failures) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 500, "oops");
  fake.Answer("/movie/604", 200, "{not json");
  // Valid JSON with a wrong type: a text where a number belongs must fail the call, not decode as
  // id 0.
  fake.Answer("/tv/5", 200, R"({"id":"five"})");
  Client client("k", fake.Url());

  auto missing = client.Movie(kBg, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  // The not-found text is the bare sentinel's, without the path that other failures carry.
  EXPECT_EQ(missing.error().Message(), "tmdb: not found");

  auto broken = client.Movie(kBg, 603);
  ASSERT_FALSE(broken);
  // The path and status make up the whole text; the body "oops" is not repeated in it.
  EXPECT_EQ(broken.error().Message(), "tmdb /movie/603: status 500");

  EXPECT_FALSE(client.Movie(kBg, 604));
  EXPECT_FALSE(client.TV(kBg, 5));
  // An unanswered ratings path is passed on as ErrNotFound, which callers can tell apart from a
  // title that has no rating.
  auto no_cert = client.MovieCertification(kBg, 9, "US");
  ASSERT_FALSE(no_cert);
  EXPECT_TRUE(base::Is(no_cert.error(), ErrNotFound));
}

TEST(ClientTest, FailuresThatMayPassAreMarked) {
  FakeTMDB fake;
  struct Case {
    int status;
    bool temporary;
  };
  // The status doubles as the film id, so each case has its own path and the expected text follows
  // from one number: 503 gives "tmdb /movie/503: status 503".
  const Case cases[] = {{500, true}, {503, true}, {429, true}, {401, false}, {400, false}};
  for (const Case& c : cases) {
    fake.Answer("/movie/" + std::to_string(c.status), c.status, "{}");
  }
  Client client("k", fake.Url());
  for (const Case& c : cases) {
    auto m = client.Movie(kBg, c.status);
    ASSERT_FALSE(m) << c.status;
    EXPECT_EQ(base::Is(m.error(), ErrTemporary), c.temporary) << c.status;
    // Being marked temporary must not alter the text, which has the same form for 401 as for 500.
    EXPECT_EQ(m.error().Message(), fmt::format("tmdb /movie/{}: status {}", c.status, c.status));
  }
  auto missing = client.Movie(kBg, 1);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), ErrTemporary));

  std::string dead;
  {
    // Port 0 lets the system choose a free port. Closing the listener then leaves a well-formed
    // address where connecting is refused.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = "http://" + (*l)->Addr() + "/3";
    ASSERT_TRUE((*l)->Close());
  }
  auto refused = Client("k", dead).Movie(kBg, 603);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTemporary)) << refused.error().Message();
}

TEST(ClientTest, TransportFailureKeepsTheKeyOut) {
  // A port nobody listens on any more.
  std::string dead;
  {
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = "http://" + (*l)->Addr() + "/3";
    ASSERT_TRUE((*l)->Close());
  }
  std::string lines;
  std::mutex mu;
  // The sink appends to a local string under a lock, since log lines may come from more than one
  // thread.
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  // The key has only letters, digits and hyphens, which need no escaping in an address, so a
  // leaked request address would contain it letter for letter and the searches below would find
  // it.
  Client client("secret-key-123", dead);
  auto m = client.Movie(kBg, 603);
  // The sink holds references to locals of this test, so it is replaced before the first assertion
  // that can return early; otherwise later log lines would write to destroyed objects.
  base::log::SetSink({});
  ASSERT_FALSE(m);
  const std::string& msg = m.error().Message();
  EXPECT_TRUE(msg.starts_with("tmdb /movie/603: ")) << msg;
  EXPECT_EQ(msg.find("api_key"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("secret-key-123"), std::string::npos) << msg;
  // Follows the first cause of each error down to one that has none, because a wrapped error could
  // hold the key even when the outer text is free of it.
  for (const base::Error* e = &m.error(); e; e = e->Causes().empty() ? nullptr : &e->Causes()[0]) {
    EXPECT_EQ(e->Message().find("secret-key-123"), std::string::npos) << e->Message();
  }
  EXPECT_EQ(lines.find("secret-key-123"), std::string::npos) << lines;
}

TEST(ClientTest, CertificationsFromTheAnswer) {
  FakeTMDB fake;
  // For "de" the country matches in either letter case, the blank first entry is passed over and "
  // 16 " is trimmed to "16". "JP" has no entry and falls back to the US "R", while an empty
  // country takes "12", the first non-empty rating in the list.
  fake.Answer("/movie/1/release_dates", 200, R"({"results":[
      {"iso_3166_1":"FR","release_dates":[{"certification":"12"}]},
      {"iso_3166_1":"DE","release_dates":[{"certification":""},{"certification":" 16 "}]},
      {"iso_3166_1":"US","release_dates":[{"certification":"R"}]}]})");
  // A rating of spaces only counts as empty once trimmed, so GB falls through to the US "TV-MA".
  fake.Answer("/tv/2/content_ratings", 200, R"({"results":[
      {"iso_3166_1":"GB","rating":"  "},{"iso_3166_1":"US","rating":"TV-MA"}]})");
  Client client("k", fake.Url());
  struct Case {
    bool show;
    std::string country, want;
  };
  for (const Case& c : {Case{false, "de", "16"}, Case{false, "JP", "R"}, Case{false, "", "12"},
                        Case{true, "GB", "TV-MA"}, Case{true, "US", "TV-MA"}}) {
    auto got = c.show ? client.TVCertification(kBg, 2, c.country)
                      : client.MovieCertification(kBg, 1, c.country);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.show << " " << c.country;
  }
}

// Twenty callers at once: each start waits its turn, so the twenty take at least nineteen turns.
TEST(ClientTest, ConcurrentCallersArePaced) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, R"({"id":603})");
  Client client("k", fake.Url());
  constexpr int kCallers = 20;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy gives each call its own thread. Without it the calls could be deferred and
    // run one by one inside get(), and nothing would compete for a turn.
    calls.push_back(
        std::async(std::launch::async, [&] { return client.Movie(kBg, 603).has_value(); }));
  }
  // Waiting for every call here makes the request log complete before it is read.
  for (auto& c : calls) EXPECT_TRUE(c.get());
  std::vector<Seen> seen = fake.Requests();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCallers));
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const Seen& s : seen) at.push_back(s.at);
  // The fake may log concurrent requests out of time order, so the times are sorted before first
  // and last are taken.
  std::sort(at.begin(), at.end());
  // With 20 callers and a 120 ms pace, the full spread is 19 turns or 2280 ms; the check asks for
  // 18 turns, 2160 ms.
  auto span = at.back() - at.front();
  // A request may reach the fake late by scheduling (the first, say, on a loaded machine); the
  // turns after it are not skipped, so the span holds at least all turns but one.
  EXPECT_GE(span, (kCallers - 2) * kPace)
      << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
  // The smallest gap is printed but not asserted: one request that arrives late can sit close to
  // the next although both started on their turns.
  auto min_gap = std::chrono::steady_clock::duration::max();
  for (size_t i = 1; i < at.size(); ++i) min_gap = std::min(min_gap, at[i] - at[i - 1]);
  std::printf(
      "20 callers: %lld ms from first to last request, smallest gap %.1f ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()),
      std::chrono::duration<double, std::milli>(min_gap).count());
}

TEST(ClientTest, CancelledWhileWaitingSendsNothing) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, R"({"id":603})");
  Client client("k", fake.Url());
  // Read before the call, so the time measured afterwards can only overstate how much of the turn
  // is used up. At most 30 ms of 120 may be gone, which leaves about 90 ms for a cancel that comes
  // after 5 ms.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Movie(kBg, 603));  // takes the current turn
  // The next call waits only while the turn lasts: a first request slower than a quarter of it
  // (a loaded machine) may leave too little of the wait for the cancel to land in.
  if (std::chrono::steady_clock::now() - first > kPace / 4) {
    GTEST_SKIP() << "the first request took most of its turn";
  }
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  auto m = client.Movie(ctx, 603);
  // Joined before the assertions, since an early return with the thread still joinable would end
  // the whole program.
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled)) << m.error().Message();
  // The one request is the first call's; the cancelled call gave up while waiting and sent
  // nothing.
  EXPECT_EQ(fake.Requests().size(), 1u);

  // A context that is already cancelled must stop the call before sending, whether or not a turn
  // is free, so this half needs no timing.
  auto [done, cancel_done] = base::WithCancel(kBg);
  cancel_done();
  auto early = client.Movie(done, 603);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), base::ErrCanceled));
  EXPECT_EQ(fake.Requests().size(), 1u);
}

Image Img(std::string path, std::optional<std::string> lang, double avg, int64_t count = 0) {
  return Image{std::move(path), std::move(lang), avg, count};
}

TEST(PickersTest, Logo) {
  const std::vector<std::string> en = {"en"};
  struct Case {
    std::string name;
    std::vector<Image> logos;
    std::string want;
  };
  // Language ranks above votes: "/en.png" with 1 beats the untagged logo with 9. Votes decide only
  // within one language, and on a tie the earlier logo stays, so "/b.png" wins over "/c.png" at 2
  // each. The suffix must be ".png" in lower case with its dot, which rules out "/a.PNG" and
  // "png".
  Case cases[] = {
      {"english beats higher-voted untagged",
       {Img("/none.png", std::nullopt, 9), Img("/en.png", "en", 1)},
       "/en.png"},
      {"untagged beats nothing", {Img("/none.png", std::nullopt, 1)}, "/none.png"},
      {"other language never", {Img("/fr.png", "fr", 9)}, ""},
      {"only .png exactly",
       {Img("/a.PNG", "en", 9), Img("/b.svg", "en", 9), Img("png", "en", 9)},
       ""},
      {"higher vote within one language",
       {Img("/a.png", "en", 1), Img("/b.png", "en", 2), Img("/c.png", "en", 2)},
       "/b.png"},
  };
  for (const Case& c : cases) {
    Images im{.logos = c.logos};
    EXPECT_EQ(im.Logo(en), c.want) << c.name;
  }
}

TEST(PickersTest, TextlessPoster) {
  struct Case {
    std::string name;
    std::vector<Image> posters;
    std::string want;
  };
  // A poster tagged "en" is not used even as a last resort. "xx" competes on equal terms with a
  // missing language, so its 2 beats 1. Equal averages go to the vote count, 3 over 1, and a full
  // tie keeps the earlier poster.
  Case cases[] = {
      {"english poster never", {Img("/en.jpg", "en", 9)}, ""},
      {"xx counts as no language",
       {Img("/a.jpg", std::nullopt, 1), Img("/xx.jpg", "xx", 2)},
       "/xx.jpg"},
      {"more votes on equal averages",
       {Img("/a.jpg", std::nullopt, 5, 1), Img("/b.jpg", std::nullopt, 5, 3)},
       "/b.jpg"},
      {"first on a full tie",
       {Img("/a.jpg", std::nullopt, 5, 1), Img("/b.jpg", std::nullopt, 5, 1)},
       "/a.jpg"},
  };
  for (const Case& c : cases) {
    Images im{.posters = c.posters};
    EXPECT_EQ(im.TextlessPoster(), c.want) << c.name;
  }
}

// The defaults describe a video that passes the type and site rules, so a row spells those out
// only when it means to break one of them.
Video Vid(std::string key, std::optional<std::string> lang, bool official, std::string at,
          std::string type = "Trailer", std::string site = "YouTube") {
  return Video{std::move(key), std::move(site), std::move(type), "",
               official,       std::move(lang), std::move(at)};
}

TEST(PickersTest, Trailer) {
  const std::vector<std::string> en = {"en"};
  struct Case {
    std::string name;
    std::vector<Video> videos;
    std::string want;
  };
  // Being official outranks the date, so the 2020 video beats the one from 2024; between two
  // unofficial ones the later date wins. Type and site are strict filters, which is why an
  // untagged, unofficial trailer beats an official English teaser. An empty key cannot be picked,
  // as an empty result already means that there is no trailer.
  Case cases[] = {
      {"official beats newer unofficial",
       {Vid("new", "en", false, "2024-01-01"), Vid("off", "en", true, "2020-01-01")},
       "off"},
      {"later of two unofficial",
       {Vid("old", "en", false, "2020-01-01"), Vid("new", "en", false, "2021-01-01")},
       "new"},
      {"teaser and other sites never",
       {Vid("t", "en", true, "", "Teaser"), Vid("v", "en", true, "", "Trailer", "Vimeo")},
       ""},
      {"untagged trailer beats an english teaser",
       {Vid("t", "en", true, "", "Teaser"), Vid("u", std::nullopt, false, "")},
       "u"},
      {"french only", {Vid("fr", "fr", true, "")}, ""},
      {"empty key never", {Vid("", "en", true, "")}, ""},
  };
  for (const Case& c : cases) {
    Videos v{.results = c.videos};
    EXPECT_EQ(v.Trailer(en), c.want) << c.name;
  }
}

TEST(PickersTest, Certification) {
  // DE appears twice to show that an empty rating does not end the search within a country: the
  // scan goes on to "16". For "JP" the US entry wins although FR stands earlier in the list.
  std::vector<Rating> ratings = {{"FR", "12"}, {"DE", ""}, {"DE", "16"}, {"US", "PG-13"}};
  struct Case {
    std::string country, want;
  };
  for (const Case& c : {Case{"de", "16"}, Case{"DE", "16"}, Case{"JP", "PG-13"}, Case{"", "12"}}) {
    EXPECT_EQ(PickCertification(ratings, c.country), c.want) << c.country;
  }
  // With no US entry the last step applies: the first non-empty rating of whichever country, here
  // "12" after the empty GB one.
  std::vector<Rating> no_us = {{"GB", ""}, {"FR", "12"}};
  EXPECT_EQ(PickCertification(no_us, "JP"), "12");
  EXPECT_EQ(PickCertification({}, "US"), "");
}

TEST(YearTest, FirstFourDigits) {
  struct Case {
    std::string date;
    int want;
  };
  // Four characters are enough and leading zeros are allowed, so "0999" gives 999. " 123" and
  // "-123" are there because common number parsers accept a leading space or sign; all four
  // characters must be digits, or the year is 0.
  for (const Case& c : {Case{"1999-03-31", 1999}, Case{"0999", 999}, Case{"", 0}, Case{"199", 0},
                        Case{"abcd-01-01", 0}, Case{"19x5-01-01", 0}, Case{"12ab", 0},
                        Case{" 123", 0}, Case{"-123", 0}}) {
    EXPECT_EQ(YearOf(c.date), c.want) << c.date;
  }
}

}  // namespace
}  // namespace kavrin::tmdb
