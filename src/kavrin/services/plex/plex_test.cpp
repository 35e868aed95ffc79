/*
 * Drives the Plex client against FakePlex, which keeps the requests it gets and plays both the
 * account service and a media server, and feeds literal bodies to the decoders. The client tests
 * often look at both sides of a call: the value returned, and the path, header, query or body the
 * fake saw. A body set with Answer stays in force for its path until it is set again or Heal is
 * called, so later steps of a test depend on earlier ones. Request counts run from the start of a
 * fake, so a single step is measured by a difference.
 */
#include "kavrin/services/plex/plex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/telemetry/collector_testing.h"
#include "base/telemetry/telemetry.h"
#include "kavrin/services/plex/testing.h"

namespace kavrin::plex {
namespace {

using testing::FakePlex;
using Json = nlohmann::json;

// Carries no trace, so a request made with it directly has a span without a parent;
// RequestsAreClientSpans relies on that and wraps it where a parent is wanted.
const base::Context kCtx = base::Context::Background();

// Follows a sign-in in the order it must happen: create a pin, send the user to the address built
// from it, ask for the token until the pin is confirmed, then read the account with that token.
TEST(ClientTest, SignInAndAccountRequests) {
  FakePlex fake;
  fake.AddUser({.id = 1, .uuid = "u-1", .title = "Ada", .username = "ada", .admin = true});
  Client client("kavrin-0123456789abcdef", fake.Url() + "/", "https://sign.test");

  auto pin = client.CreatePin(kCtx);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->id, 4242);
  EXPECT_EQ(pin->code, "PLEXCODE");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // No doubled "/" from the trailing one of the base address.
  EXPECT_EQ(seen[0].path, "/api/v2/pins");
  EXPECT_EQ(seen[0].body, "strong=true");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header.Get("X-Plex-Client-Identifier"), "kavrin-0123456789abcdef");
  EXPECT_EQ(seen[0].header.Get("X-Plex-Product"), "Kavrin");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  // Before sign-in there is no token, so the header must be left out altogether, not sent empty.
  EXPECT_FALSE(seen[0].header.Has("X-Plex-Token"));

  // The parameters stand behind "#?", in the fragment, which a browser does not send to the
  // server. The return address is escaped as a whole, so its own "?plex=4242" becomes
  // "%3Fplex%3D4242" and cannot be taken for parameters of the sign-in page.
  EXPECT_EQ(client.AuthURL(*pin, "http://home.test:8080/admin/plex?plex=4242"),
            "https://sign.test/auth#?clientID=kavrin-0123456789abcdef&code=PLEXCODE&"
            "context%5Bdevice%5D%5Bproduct%5D=Kavrin&"
            "forwardUrl=http%3A%2F%2Fhome.test%3A8080%2Fadmin%2Fplex%3Fplex%3D4242");

  // A pin nobody has confirmed yet gives an error of its own kind, so a caller that polls can tell
  // "ask again later" from a real failure. The same call with the same id succeeds once the pin is
  // confirmed.
  auto pending = client.PinToken(kCtx, 4242);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(base::Is(pending.error(), ErrSignInPending));
  fake.ConfirmPin();
  auto token = client.PinToken(kCtx, 4242);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, FakePlex::kOwnerToken);

  auto account = client.Account(kCtx, *token);
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->id, 1);
  EXPECT_EQ(account->username, "ada");
  EXPECT_EQ(fake.Requests().back().header.Get("X-Plex-Token"), FakePlex::kOwnerToken);
}

TEST(ClientTest, FailedAnswersNameStatusAndFirstLineOnly) {
  FakePlex fake;
  Client client("c", fake.Url(), "");
  // The body opens with a line feed and its second line is over 400 bytes long. The leading feed
  // must not count as the end of the first line, or the message would be left with no text; the
  // second line must not appear at all.
  fake.Answer("/api/v2/user", 503,
              "\n<html><head><title>Down for maintenance</title></head>\n<body>" +
                  std::string(400, 'x') + "</body></html>");
  auto got = client.Account(kCtx, "secret-token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "plex 503 Service Unavailable: <html><head><title>Down for maintenance</title></head>");
  EXPECT_EQ(got.error().Message().find("secret-token"), std::string::npos);

  fake.Answer("/api/v2/home/users", 200, "{\"users\": [");
  EXPECT_FALSE(client.HomeUsers(kCtx, "t"));
  fake.Answer("/api/v2/home/users", 200, "<MediaContainer><User id=\"1\"");
  EXPECT_FALSE(client.HomeUsers(kCtx, "t"));
  // A container with no users is a success with an empty list, and so is a body with nothing in
  // it, which parses as null. An answer cut off in the middle, as above, is an error in either
  // format.
  fake.Answer("/api/v2/home/users", 200, "<MediaContainer size=\"0\"/>");
  auto none = client.HomeUsers(kCtx, "t");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  fake.Answer("/api/v2/home/users", 200, "");
  auto empty = client.HomeUsers(kCtx, "t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ClientTest, ServersTryLocalAddressesFirstAndSkipRelays) {
  // Phone is dropped because it does not provide "server". For Den the list grows as [a], then [b,
  // a], c is skipped as a relay, then [d, b, a]: local addresses go to the front one by one, so
  // they end up in reverse order of the answer.
  auto servers = DecodeServers(R"([
    {"name": "Phone", "provides": "client,player"},
    {"name": "Den", "clientIdentifier": "s1", "provides": "server", "accessToken": "at",
     "owned": true, "connections": [
       {"uri": "http://a", "local": false, "relay": false},
       {"uri": "http://b", "local": true},
       {"uri": "http://c", "relay": true},
       {"uri": "http://d", "local": true}]}])");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].connections,
            (std::vector<std::string>{"http://d", "http://b", "http://a"}));
  EXPECT_TRUE((*servers)[0].owned);
}

TEST(ClientTest, ReachFindsTheFirstAddressThatAnswers) {
  FakePlex fake;
  Client client("c", fake.Url(), "");
  Server s{.name = "Den", .access_token = FakePlex::kServerToken};
  auto none = client.Reach(kCtx, s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "plex server \"Den\" is unreachable: no connection addresses");

  // Nothing is expected to listen on the first address, so the failed connection must lead on to
  // the second and not end the search.
  s.connections = {"http://127.0.0.1:9", fake.Url()};
  auto got = client.Reach(kCtx, s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, fake.Url());

  // An address that answers but refuses the token does not count as reached. The message names the
  // address and the status, which tells a bad token from a dead host.
  s.connections = {fake.Url()};
  s.access_token = "wrong";
  auto refused = client.Reach(kCtx, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "plex server \"Den\" is unreachable: " + fake.Url() + ": 401 Unauthorized");
}

TEST(ClientTest, ItemsAndHistoryArePaged) {
  FakePlex fake;
  fake.AddSection("1", "movie", "Films");
  // 1203 is two full pages of 500 and one of 203. Every third play, from 0 to 1200, belongs to
  // account 7, which makes 401 of them.
  for (int i = 0; i < 1203; ++i) {
    fake.AddItem("1", 1, {{"ratingKey", std::to_string(i)}, {"type", "movie"}});
    fake.AddHistory({{"historyKey", "/status/sessions/history/" + std::to_string(i)},
                     {"ratingKey", std::to_string(i)},
                     {"type", "movie"},
                     {"viewedAt", 1000 + i},
                     {"accountID", i % 3 == 0 ? 7 : 9}});
  }
  Client client("c", fake.Url(), "");
  auto items = client.Items(kCtx, fake.Url(), FakePlex::kServerToken, "1", 1);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1203u);
  EXPECT_EQ(items->back().rating_key, "1202");
  // Requests start at 0, 500 and 1000, and no fourth one is made to find an empty page.
  EXPECT_EQ(fake.Count("/library/sections/1/all"), 3u);
  auto q = fake.Requests().back().query;
  EXPECT_EQ(q.Get("X-Plex-Container-Start"), "1000");
  EXPECT_EQ(q.Get("X-Plex-Container-Size"), "500");
  EXPECT_EQ(q.Get("includeGuids"), "1");
  EXPECT_EQ(q.Get("type"), "1");

  // The stand-in's history pages carry no total: read until an empty page.
  auto history = client.History(kCtx, fake.Url(), FakePlex::kServerToken, 7);
  ASSERT_TRUE(history) << history.error().Message();
  // The 401 plays of account 7 fit in one page; the second request is the one that gets the empty
  // page.
  EXPECT_EQ(history->size(), 401u);
  EXPECT_EQ(fake.Count("/status/sessions/history/all"), 2u);
  // With the oldest first, new plays are added at the end and do not shift the pages still to be
  // read.
  EXPECT_EQ(fake.Requests().back().query.Get("sort"), "viewedAt:asc");

  // A page that fails fails the whole list.
  fake.Answer("/status/sessions/history/all", 500, "oops");
  EXPECT_FALSE(client.History(kCtx, fake.Url(), FakePlex::kServerToken, 7));

  // A server that ignores the start would send its first page for ever: the list ends with an
  // error at the first repeat instead of growing without end.
  fake.Answer("/status/sessions/history/all", 200,
              R"({"MediaContainer": {"size": 2, "Metadata": [
                 {"historyKey": "/status/sessions/history/1", "ratingKey": "1", "accountID": 7},
                 {"historyKey": "/status/sessions/history/2", "ratingKey": "2", "accountID": 7}]}})");
  size_t before = fake.Count("/status/sessions/history/all");
  auto endless = client.History(kCtx, fake.Url(), FakePlex::kServerToken, 7);
  ASSERT_FALSE(endless);
  // The first page holds two entries, so the next one is asked for at 2. It comes back the same,
  // and the list fails there.
  EXPECT_EQ(endless.error().Message(), "plex history: the page at 2 repeats the page before it");
  EXPECT_EQ(fake.Count("/status/sessions/history/all") - before, 2u);

  // A history of new plays on every page, for ever or longer than the bound. Of one whose length
  // the pages give, the newest plays up to the bound, reading from where they begin; of an
  // unending one, the first up to the bound; what was left out is counted when the server says.
  fake.Heal();
  client.SetHistoryLimit(5000);
  struct Case {
    int64_t total;  // what the pages announce; 0: nothing
    int64_t first;  // the number of the first play read
    // Plays left unread, or -1 when the server gives no total to count from.
    int64_t left;
    size_t requests;
  };
  // With no total, the first 5000 plays are read in ten requests of 500. With 62345, the newest
  // 5000 begin at 62345 - 5000 = 57345, which is also the number left out; one more request is
  // needed because the total is known only after a page has given it.
  for (Case c : {Case{0, 0, -1, 10}, Case{62345, 57345, 57345, 11}}) {
    fake.EndlessHistory(c.total);
    before = fake.Count("/status/sessions/history/all");
    // Zero is neither of the expected values, so the check on it passes only if History writes the
    // result.
    int64_t left = 0;
    auto bounded = client.History(kCtx, fake.Url(), FakePlex::kServerToken, 7, &left);
    ASSERT_TRUE(bounded) << bounded.error().Message();
    const size_t want = 5000;
    ASSERT_EQ(bounded->size(), want) << c.total;
    // The fake's play number n is viewed at 1000 + n, so the first and last times show which
    // stretch was read.
    EXPECT_EQ(bounded->front().viewed_at, 1000 + c.first) << c.total;
    EXPECT_EQ(bounded->back().viewed_at, 1000 + c.first + static_cast<int64_t>(want) - 1)
        << c.total;
    EXPECT_EQ(left, c.left) << c.total;
    EXPECT_EQ(fake.Count("/status/sessions/history/all") - before, c.requests) << c.total;
  }
}

// Each request to Plex is a client span of the trace it is made for, and Plex is sent that span
// as the request's parent; a request that finds no server is a failed span.
TEST(ClientTest, RequestsAreClientSpans) {
  FakePlex fake;
  base::telemetry::testing::Collector col;
  base::MapEnv env{{"OTEL_EXPORTER_OTLP_ENDPOINT", col.URL()}, {"OTEL_BSP_SCHEDULE_DELAY", "50"}};
  base::telemetry::Registry reg;
  // An interval of an hour keeps periodic metric exports out of the run.
  auto t = base::telemetry::Setup(kCtx, "kavrin-api", "1", env,
                                  {.registry = &reg, .metric_interval = std::chrono::hours(1)});
  ASSERT_TRUE(t) << t.error().Message();
  Client client("kavrin-0123456789abcdef", fake.Url() + "/", "https://sign.test");
  // In the traceparent below these stand between version 00 and flags 01, which mark the trace as
  // sampled: a trace id of 32 hex digits and a span id of 16.
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", caller = "00f067aa0ba902b7";
  base::Context traced =
      base::WithValue(kCtx, base::http::TraceParent{"00-" + trace + "-" + caller + "-01"});
  ASSERT_TRUE(client.Sections(traced, fake.Url(), FakePlex::kServerToken));
  // Nothing is expected to listen on port 1. The call uses the bare context, so its span has no
  // parent.
  Server gone{.name = "Gone", .connections = {"http://127.0.0.1:1"}};
  EXPECT_FALSE(client.Reach(kCtx, gone));
  // Shutdown sends the spans still waiting in the batch. Without it the collector could be read
  // before they arrive.
  ASSERT_TRUE((*t)->Shutdown(kCtx));

  auto spans = col.Spans();
  ASSERT_EQ(spans.size(), 2u);
  // The spans may arrive in either order, so the good one is found by name and the other is taken
  // as the failed one.
  const auto& ok = spans[0].name == "GET /library/sections" ? spans[0] : spans[1];
  const auto& failed = &ok == &spans[0] ? spans[1] : spans[0];
  EXPECT_EQ(ok.name, "GET /library/sections");
  EXPECT_EQ(ok.trace_id, trace);
  EXPECT_EQ(ok.parent, caller);
  // In OTLP, kind 3 is a client span.
  EXPECT_EQ(ok.span["kind"], 3);
  using base::telemetry::testing::Collector;
  EXPECT_EQ(Collector::Attribute(ok.span["attributes"], "server.address"), "127.0.0.1");
  // The quotes are part of the value: OTLP's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(Collector::Attribute(ok.span["attributes"], "http.response.status_code"), "\"200\"");
  EXPECT_FALSE(ok.span.contains("status"));
  std::string sent;
  for (const auto& seen : fake.Requests()) {
    if (seen.path == "/library/sections") sent = seen.header.Get("traceparent");
  }
  // The trace id is the caller's, but the span id is that of the request's own span, so work done
  // by the server hangs below the request and not beside it.
  EXPECT_EQ(sent, "00-" + trace + "-" + ok.span_id + "-01");
  EXPECT_EQ(failed.name, "GET /identity");
  EXPECT_EQ(failed.parent, "");
  // Code 2 is OTLP's error status. No HTTP answer arrived, so the cause is found in error.type, of
  // which only the presence is checked.
  EXPECT_EQ(failed.span["status"]["code"], 2);
  EXPECT_NE(Collector::Attribute(failed.span["attributes"], "error.type"), "");
}

// Media servers and older account answers come as XML; they read into the same records.
TEST(RecordsTest, XMLAnswers) {
  auto pin = DecodePin(R"(<?xml version="1.0" encoding="UTF-8"?>
<pin id="4242" code="K7QX"/>)");
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->id, 4242);
  EXPECT_EQ(pin->code, "K7QX");

  // A token as an attribute, as a text element, or absent.
  struct TokenCase {
    std::string body;
    std::string want;
  };
  // An attribute and a text element both end up as the text member "authToken". The element with
  // nil="true" has no text, so it is read as an object in an array, which is not text: the token
  // comes out empty, without an error. A root other than "MediaContainer" is itself the top
  // object, which is why "user" works as well as "pin".
  const std::vector<TokenCase> tokens = {
      {R"(<pin id="1" authToken="tok-a"/>)", "tok-a"},
      {"<pin>\n <id type=\"integer\">1</id>\n <auth-token>tok-b</auth-token>\n</pin>", "tok-b"},
      {R"(<pin><id>1</id><auth-token nil="true"/></pin>)", ""},
      {R"(<user authToken="tok-c" title="Kim"/>)", "tok-c"},
  };
  for (const TokenCase& c : tokens) {
    auto got = DecodeAuthToken(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }

  auto account = DecodeAccount(
      R"(<user id="9" uuid="u9" username="ada" email="ada@example.test" title="Ada"/>)");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, 9);
  EXPECT_EQ(account->username, "ada");
  EXPECT_EQ(account->email, "ada@example.test");

  auto users = DecodeHomeUsers(R"(<MediaContainer size="2">
  <User id="1" uuid="u-ada" title="Ada" username="ada" admin="1" protected="0"/>
  <User id="22" uuid="u-kim" title="Kim" admin="0" protected="1" restricted="1"/>
</MediaContainer>)");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_TRUE((*users)[0].admin);
  EXPECT_FALSE((*users)[1].admin);
  EXPECT_TRUE((*users)[1].is_protected);
  EXPECT_TRUE((*users)[1].restricted);

  auto servers = DecodeServers(R"(<MediaContainer size="2">
  <Device name="TV" clientIdentifier="tv" provides="player"/>
  <Device name="Attic" clientIdentifier="attic" provides="server" accessToken="srv" owned="1">
    <Connection uri="http://a.invalid" local="0" relay="0"/>
    <Connection uri="http://b.invalid" local="1" relay="0"/>
    <Connection uri="http://relay.invalid" local="0" relay="1"/>
  </Device>
</MediaContainer>)");
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].access_token, "srv");
  EXPECT_TRUE((*servers)[0].owned);
  EXPECT_EQ((*servers)[0].connections,
            (std::vector<std::string>{"http://b.invalid", "http://a.invalid"}));

  auto sections = DecodeSections(R"(<MediaContainer size="2">
  <Directory key="1" type="movie" title="Films"><Location path="D:\Films"/></Directory>
  <Directory key="2" type="show" title="TV"/>
</MediaContainer>)");
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[1].key, "2");
  EXPECT_EQ((*sections)[1].type, "show");

  auto accounts = DecodeAccounts(
      R"(<MediaContainer size="1"><Account id="5022" name="kim"/></MediaContainer>)");
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].id, 5022);

  // Films are "Video" elements, series "Directory" ones; both are items of the page.
  auto items = DecodeItems(R"(<MediaContainer size="2" totalSize="7">
  <Video ratingKey="101" type="movie" title="Night &amp; Day" year="2016" viewCount="1"
         viewOffset="9000" duration="20000" guid="com.plexapp.agents.imdb://tt0000042?lang=en">
    <Media><Part file="D:\Films\Night &amp; Day\Night &amp; Day.mkv"/></Media>
    <Media><Part file=""/><Part file="E:\copy.mkv"/></Media>
    <Guid id="tmdb://9102"/>
  </Video>
  <Directory ratingKey="200" type="show" title="Harbour Days"><Guid id="tvdb://81"/></Directory>
</MediaContainer>)");
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_TRUE(items->has_total);
  EXPECT_EQ(items->size, 2);
  EXPECT_EQ(items->total_size, 7);
  ASSERT_EQ(items->entries.size(), 2u);
  const Item& film = items->entries[0];
  EXPECT_EQ(film.title, "Night & Day");
  EXPECT_EQ(film.view_offset, 9000);
  EXPECT_EQ(film.year, 2016);
  EXPECT_EQ(film.files, (std::vector<std::string>{R"(D:\Films\Night & Day\Night & Day.mkv)",
                                                  R"(E:\copy.mkv)"}));
  // The "guid" attribute and the "Guid" elements are separate members. The tmdb id comes from the
  // element, the imdb one from the legacy attribute with "?lang=en" cut off.
  EXPECT_EQ(film.IDs(), (IDs{.tmdb = 9102, .imdb = "tt0000042"}));
  EXPECT_EQ(items->entries[1].IDs(), (IDs{.tvdb = 81}));

  auto history = DecodeHistory(R"(<MediaContainer size="1">
  <Video historyKey="/status/sessions/history/812" ratingKey="201" type="episode"
         title="Low Tide" grandparentTitle="Harbour Days" grandparentKey="/library/metadata/200"
         parentIndex="1" index="2" viewedAt="1700000000" accountID="5022"/>
</MediaContainer>)");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  const HistoryEntry& e = history->entries[0];
  EXPECT_EQ(e.ID(), "812");
  EXPECT_EQ(e.index, 2);
  EXPECT_EQ(e.viewed_at, 1700000000);
  EXPECT_EQ(e.account_id, 5022);
  EXPECT_EQ(e.grandparent_key, "/library/metadata/200");

  // Broken XML fails with the place it broke; so does an HTML page that is not well formed.
  for (std::string_view bad : {R"(<MediaContainer size="1"><Video ratingKey="1">)",
                               "<html><body><p>Moved</body></html>", "<"}) {
    auto got = DecodeItems(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("decode plex answer: not XML: ")) << bad;
  }
  // Elements nested far deeper than any answer are read no deeper than a few levels.
  std::string deep = "<MediaContainer size=\"1\">";
  for (int i = 0; i < 200000; ++i) deep += "<Video ratingKey=\"1\">";
  auto nested = DecodeItems(deep);
  EXPECT_FALSE(nested);  // never closed
  for (int i = 0; i < 200000; ++i) deep += "</Video>";
  deep += "</MediaContainer>";
  nested = DecodeItems(deep);
  ASSERT_TRUE(nested) << nested.error().Message();
  // Each nested Video is gathered into its own parent, so the container has just the outermost.
  EXPECT_EQ(nested->entries.size(), 1u);
}

TEST(ClientTest, PagesWithoutTotals) {
  // An item page without a total is the only page; a history page keeps only the account asked
  // for and account 0.
  auto items = DecodeItems(R"({"MediaContainer": {"size": 1, "Metadata": [{"ratingKey": "5"}]}})");
  ASSERT_TRUE(items);
  EXPECT_FALSE(items->has_total);
  FakePlex fake;
  fake.Answer("/library/sections/1/all", 200,
              R"({"MediaContainer": {"size": 1, "Metadata": [{"ratingKey": "5"}]}})");
  Client client("c", fake.Url(), "");
  auto got = client.Items(kCtx, fake.Url(), "t", "1", 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  // This answer is the same for any start, so a second request would bring the same item again.
  EXPECT_EQ(fake.Count("/library/sections/1/all"), 1u);
}

TEST(ClientTest, MetadataNotFound) {
  FakePlex fake;
  fake.AddHidden({{"ratingKey", "a/b"}, {"type", "movie"}, {"title", "Slash"}});
  Client client("c", fake.Url(), "");
  auto got = client.Metadata(kCtx, fake.Url(), FakePlex::kServerToken, "a/b");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "Slash");
  auto missing = client.Metadata(kCtx, fake.Url(), FakePlex::kServerToken, "404-me");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrItemNotFound));
  // A good status with an empty container also means there is no such item.
  fake.Answer("/library/metadata/7", 200, R"({"MediaContainer": {"size": 0}})");
  EXPECT_TRUE(base::Is(client.Metadata(kCtx, fake.Url(), "t", "7").error(), ErrItemNotFound));
  fake.Answer("/library/metadata/8", 500, "boom");
  // A server failure must not pass for a missing item, or a caller could take something as gone
  // that is still there.
  EXPECT_FALSE(base::Is(client.Metadata(kCtx, fake.Url(), "t", "8").error(), ErrItemNotFound));
}

TEST(ClientTest, SwitchUserSendsThePinOnlyWhenGiven) {
  FakePlex fake;
  fake.AddUser({.id = 1, .uuid = "u-1", .admin = true});
  fake.AddUser({.id = 2, .uuid = "u-2", .pin = "1234", .token = "kid-token"});
  fake.AddUser({.id = 3, .uuid = "u-3", .token = ""});
  Client client("c", fake.Url(), "");
  auto got = client.SwitchUser(kCtx, FakePlex::kOwnerToken, "u-2", "1234");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "kid-token");
  EXPECT_EQ(fake.Requests().back().body, "pin=1234");
  auto wrong = client.SwitchUser(kCtx, FakePlex::kOwnerToken, "u-2", "");
  ASSERT_FALSE(wrong);
  // An empty pin leaves the body empty; there is no bare "pin=" in it.
  EXPECT_EQ(fake.Requests().back().body, "");
  auto none = client.SwitchUser(kCtx, FakePlex::kOwnerToken, "u-3", "");
  ASSERT_FALSE(none);
  // An answer without a token has to be an error, since an empty text would otherwise be handed on
  // as if it were one.
  EXPECT_EQ(none.error().Message(), "Plex returned no token for the user");
}

TEST(RecordsTest, OutsideIDs) {
  struct Case {
    std::string name;
    Json item;
    IDs want;
    IDs legacy_show;
  };
  // In the malformed case, "nm123" does not begin with "tt", "abc" is not a number, 12 is taken,
  // 13 comes too late and "noscheme" has no "://". In the episode case "81/1/2" gives the show's
  // id 81, which is kept out of the episode's own ids.
  const std::vector<Case> cases = {
      {"guid entries win over the legacy agent",
       {{"type", "movie"},
        {"guid", "com.plexapp.agents.themoviedb://999?lang=en"},
        {"Guid", {{{"id", "imdb://tt0133093"}}, {{"id", "tmdb://603"}}}}},
       {.tmdb = 603, .imdb = "tt0133093"},
       {}},
      {"the legacy IMDb agent without its query",
       {{"type", "movie"}, {"guid", "com.plexapp.agents.imdb://tt0111161?lang=en"}},
       {.imdb = "tt0111161"},
       {}},
      {"an episode takes no ids from its legacy identifier",
       {{"type", "episode"},
        {"guid", "com.plexapp.agents.thetvdb://81/1/2?lang=en"},
        {"Guid", {{{"id", "tvdb://349232"}}}}},
       {.tvdb = 349232},
       {.tvdb = 81}},
      {"malformed values are ignored, the first of a kind wins",
       {{"type", "movie"},
        {"Guid",
         {{{"id", "imdb://nm123"}},
          {{"id", "tmdb://abc"}},
          {{"id", "tmdb://12"}},
          {{"id", "tmdb://13"}},
          {{"id", "noscheme"}}}}},
       {.tmdb = 12},
       {}},
      {"an unknown or id-less agent",
       {{"type", "movie"}, {"guid", "com.plexapp.agents.none://5"}},
       {},
       {}},
      {"another prefix", {{"type", "movie"}, {"guid", "org.example.agents.imdb://tt1"}}, {}, {}},
  };
  for (const Case& c : cases) {
    Json page{{"MediaContainer", {{"size", 1}, {"Metadata", Json::array({c.item})}}}};
    auto got = DecodeItems(page.dump());
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->entries.size(), 1u) << c.name;
    EXPECT_EQ(got->entries[0].IDs(), c.want) << c.name;
    EXPECT_EQ(got->entries[0].LegacyShow(), c.legacy_show) << c.name;
  }
  EXPECT_EQ((IDs{.tmdb = 603, .imdb = "tt0133093"}).String(), "tmdb 603, imdb tt0133093");
  EXPECT_EQ((IDs{.tvdb = 81}).String(), "tvdb 81");
  EXPECT_EQ(IDs{}.String(), "");
}

TEST(RecordsTest, HistoryEntryKeys) {
  struct Case {
    HistoryEntry entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.history_key = "/status/sessions/history/812"}, "812"},
      {{.rating_key = "55", .viewed_at = 900}, "55-900"},
      {{.history_key = "other/812"}, "other/812"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry.ID(), c.want);
}

TEST(RecordsTest, ItemFilesAndMembersOfOtherTypes) {
  // The members have mixed types: a number is read as the text "17", the text "3" as a number, 1.0
  // as 1, and true is no number, so it counts 0. A Part that is not a list gives no files.
  auto got = DecodeItems(R"({"MediaContainer": {"size": "1", "totalSize": 1, "Metadata": [
      {"ratingKey": 17, "type": "episode", "index": "3", "parentIndex": 1.0, "viewCount": true,
       "Media": [{"Part": [{"file": "/a.mkv"}, {"file": ""}]}, {"Part": [{"file": "/b.mkv"}]},
                 {"Part": "x"}]}]}})");
  ASSERT_TRUE(got) << got.error().Message();
  const Item& it = got->entries.at(0);
  EXPECT_EQ(it.rating_key, "17");
  EXPECT_EQ(it.index, 3);
  EXPECT_EQ(it.parent_index, 1);
  EXPECT_EQ(it.view_count, 0);
  EXPECT_EQ(it.Files(), (std::vector<std::string>{"/a.mkv", "/b.mkv"}));
}

}  // namespace
}  // namespace kavrin::plex
