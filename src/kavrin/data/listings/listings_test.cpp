/*
 * Checks the listings client in two ways: through Client against a FakeListings server, and by
 * passing JSON texts straight to the decoders. The client tests compare both the decoded result
 * and the request the fake recorded, so a changed header, path or query parameter fails them too.
 * The decoder tests cover what a well-behaved service would not send, and compare error messages
 * word for word.
 */
#include "kavrin/data/listings/listings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/listings/testing.h"

namespace kavrin::listings {
namespace {

using testing::FakeListings;

const base::Context kCtx = base::Context::Background();

// One fake plays both the listings service and the geocoder. The images address needs no server,
// because the client only builds picture addresses as text and never fetches them.
Addresses At(const FakeListings& fake) {
  return {.listings = fake.Url(), .images = "https://img.test", .geocoder = fake.Url()};
}

TEST(ListingsTest, LineupsOfAPostalCode) {
  FakeListings fake;
  Client client(At(fake));
  // The space in the postal code is deliberate: the path checked below must hold "10001".
  auto got = client.Lineups(kCtx, "USA", "100 01");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<Lineup> want{{.id = "USA-OTA10001",
                            .headend_id = "lineupId",
                            .device = "-",
                            .name = "Local Over the Air Broadcast",
                            .type = "ota",
                            .location = "New York"},
                           {.id = "USA-NY00001-X",
                            .headend_id = "NY00001",
                            .device = "X",
                            .name = "Cable Co",
                            .type = "cable"}};
  EXPECT_EQ(*got, want);
  // This lineup has no location, so the key must be missing from the JSON. Plain json sorts its
  // keys, which fixes the order expected here.
  EXPECT_EQ(nlohmann::json((*got)[1]).dump(),
            R"({"device":"X","headend_id":"NY00001","lineup_id":"USA-NY00001-X","name":"Cable Co",)"
            R"("type":"cable"})");
  // Taken before the second Lineups call, so exactly one request is expected.
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path,
            "/gapzap_webapi/api/Providers/getPostalCodeProviders/USA/10001/gapzap/en-us");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Referer"), fake.Url() + "/grid-affiliates.html?aid=qtzuwk");
  EXPECT_TRUE(seen[0].header.Get("User-Agent").starts_with("Mozilla/5.0 (X11; Linux x86_64)"));

  // An answer with no lineups must reach the caller as an error, not as an empty list.
  auto none = client.Lineups(kCtx, "CAN", "K1A 0B1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no TV lineups were found for that postal code");
}

TEST(ListingsTest, GridOfABlock) {
  // The number has a dash and a trailing blank, so the expected "7.1" covers both the replacement
  // and the trimming.
  FakeListings fake(std::vector<testing::FakeChannel>{{"7-1 ", "KSEV"}});
  Client client(At(fake));
  const base::Time start = base::FromUnix(1'704'448'800);  // 10:00 UTC
  auto got = client.Grid(kCtx, start,
                         {.country = "USA",
                          .postal_code = "100 01",
                          .lineup_id = "L1",
                          .headend_id = "H1",
                          .device = "-"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const Station& s = (*got)[0];
  EXPECT_EQ(s.id, "stKSEV");
  EXPECT_EQ(s.number, "7.1");
  EXPECT_EQ(s.call_sign, "KSEV");
  EXPECT_EQ(s.affiliate, "NETKSEV");
  EXPECT_EQ(s.logo, "https://logos.invalid/KSEV.png");
  // One programme an hour fills the block from 10:00 to 16:00, so index 2 is the one that starts
  // at 12:00, two hours after start.
  ASSERT_EQ(s.programs.size(), 6u);
  const Program& film = s.programs[2];  // 12:00, a film
  EXPECT_EQ(film.start, start + std::chrono::hours(2));
  EXPECT_EQ(film.end, start + std::chrono::hours(3));
  EXPECT_EQ(film.title, "Film KSEV 12");
  EXPECT_EQ(film.episode_title, "");  // "null"
  EXPECT_EQ(film.description, "About Film KSEV 12");
  EXPECT_EQ(film.season, 1);
  EXPECT_EQ(film.episode, 12);
  // The digits are the programme's start in Unix seconds: 1704448800 plus 7200 for two hours.
  EXPECT_EQ(film.program_id, "MV1704456000");
  EXPECT_EQ(film.series_id, "SHKSEV");  // the event's, the programme's being empty
  EXPECT_EQ(film.rating, "TV-PG");
  EXPECT_EQ(film.genres, (std::vector<std::string>{"Movie"}));
  // The order matters: the decoder puts the event's flags before its tags.
  EXPECT_EQ(film.tags, (std::vector<std::string>{"New", "CC"}));
  EXPECT_EQ(film.image, "https://img.test/assets/p12.jpg");
  EXPECT_EQ(film.year, 1999);
  EXPECT_EQ(s.programs[1].year, 0);

  auto seen = fake.Requests("/api/grid");
  ASSERT_EQ(seen.size(), 1u);
  // The postal code has lost its space, the comma in pref is escaped as %2C, and the empty
  // timezone is still sent.
  std::string want_query =
      "aid=qtzuwk&country=USA&device=-&headendId=H1&isOverride=true&languagecode=en-us&"
      "lineupId=L1&postalCode=10001&pref=16%2C128&time=1704448800&timespan=6&timezone=&userId=-";
  EXPECT_EQ(seen[0].query.Encode(), want_query);
}

TEST(ListingsTest, GridDecoding) {
  // Each event carries the same awkward values: a filter with nothing after its prefix, a season
  // with blanks around it, an episode that is not a number and a year given as text.
  auto event = [](std::string start, std::string end, std::string title) {
    return nlohmann::json{{"startTime", start},
                          {"endTime", end},
                          {"filter", {"filter-sports", "filter-", "talk"}},
                          {"program",
                           {{"title", title},
                            {"season", " 3 "},
                            {"episode", "x1"},
                            {"releaseYear", "2001"},
                            {"seriesId", "SHP"}}}};
  };
  // In nlohmann's braces a list becomes an object only when every element is a pair that begins
  // with a text; otherwise it is an array. Of the five events, the second has no length, the third
  // has an unreadable start and the fourth has no title, which leaves the first and the last.
  nlohmann::json body = {
      {"channels",
       {{{"channelNo", "5"},
         {"affiliateName", " null "},
         {"thumbnail", "https://l/x.png"},
         {"events",
          {event("2024-01-05T10:00:00Z", "2024-01-05T11:00:00Z", "Kept"),
           event("2024-01-05T10:00:00Z", "2024-01-05T10:00:00Z", "Ends at start"),
           event("yesterday", "2024-01-05T11:00:00Z", "Bad start"),
           event("2024-01-05T10:00:00+01:00", "2024-01-05T11:00:00Z", ""),
           event("2024-01-05T11:00:00-05:00", "2024-01-05T17:00:00Z", "Offset")}}},
        {{"channelNo", "6"}}}}};
  auto got = DecodeGrid(body.dump(), "https://img.test");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const Station& s = (*got)[0];
  EXPECT_EQ(s.affiliate, "");
  EXPECT_EQ(s.logo, "https://l/x.png");
  ASSERT_EQ(s.programs.size(), 2u);
  EXPECT_EQ(s.programs[0].title, "Kept");
  // "filter-" is dropped, and "talk" is capitalised although it has no prefix.
  EXPECT_EQ(s.programs[0].genres, (std::vector<std::string>{"Sports", "Talk"}));
  EXPECT_EQ(s.programs[0].season, 3);
  // "x1" is not a whole number, so the episode is 0, meaning unknown.
  EXPECT_EQ(s.programs[0].episode, 0);
  EXPECT_EQ(s.programs[0].year, 2001);
  EXPECT_EQ(s.programs[0].series_id, "SHP");
  EXPECT_EQ(s.programs[0].image, "");
  // 11:00 at five hours behind UTC is 16:00 UTC, so the offset must be applied before start and
  // end are compared.
  EXPECT_EQ(s.programs[1].start, base::FromUnix(1'704'470'400));  // 16:00 UTC
  // The second channel has no events at all and is still listed as a station.
  EXPECT_TRUE((*got)[1].programs.empty());
}

// Each error has to give the path to the first wrong member. When the element itself is wrong the
// key is empty, so the path ends in a dot, as in "channels[0].".
TEST(ListingsTest, BadAnswersAreErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"not JSON", "<html>", "decode answer: not JSON"},
      {"not an object", "[1]", "decode answer: not an object"},
      {"channels not a list", R"({"channels":{}})", "decode answer: channels is not a list"},
      {"channel not an object", R"({"channels":[1]})",
       "decode answer: channels[0]. is not an object"},
      {"time not a text", R"({"channels":[{"events":[{"startTime":5}]}]})",
       "decode answer: channels[0].events[0].startTime is not a text"},
      {"filter not texts", R"({"channels":[{"events":[{"filter":[1]}]}]})",
       "decode answer: channels[0].events[0].filter holds a value that is not a text"},
      {"program not an object", R"({"channels":[{"events":[{"program":"x"}]}]})",
       "decode answer: channels[0].events[0].program is not an object"},
  };
  for (const Case& c : cases) {
    auto got = DecodeGrid(c.body, "https://img.test");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // A null list counts as absent: the decoding succeeds with no stations.
  EXPECT_TRUE(DecodeGrid(R"({"channels":null})", "x"));
  // The number reads as an empty type, for which the provider is skipped, but the recorded error
  // must still fail the whole answer.
  auto lineups = DecodeLineups(R"({"Providers":[{"type":7}]})");
  ASSERT_FALSE(lineups);
  EXPECT_EQ(lineups.error().Message(), "decode answer: Providers[0].type is not a text");
}

TEST(ListingsTest, ServiceFailures) {
  FakeListings fake;
  Client client(At(fake));
  fake.Answer("/api/grid", 500, "oops");
  // An empty query is enough, because the status is checked before any of the answer is decoded.
  auto grid = client.Grid(kCtx, base::FromUnix(0), {});
  ASSERT_FALSE(grid);
  EXPECT_EQ(grid.error().Message(), "guide provider: 500 Internal Server Error");
  // Status 200 with a broken body shows that the decoder's error passes through Lineups unchanged.
  fake.Answer("/gapzap_webapi/api/Providers/getPostalCodeProviders/USA/10001/gapzap/en-us", 200,
              "{");
  auto lineups = client.Lineups(kCtx, "USA", "10001");
  ASSERT_FALSE(lineups);
  EXPECT_EQ(lineups.error().Message(), "decode answer: not JSON");
  fake.Answer("/reverse", 403, "no");
  auto place = client.Locate(kCtx, 1, 2);
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().Message(), "reverse geocode: 403 Forbidden");

  // Nothing is expected to listen on that port, so this covers a request that gets no answer at
  // all.
  Client nowhere({.listings = "http://127.0.0.1:1", .geocoder = "http://127.0.0.1:1"});
  EXPECT_FALSE(nowhere.Grid(kCtx, base::FromUnix(0), {}));
}

TEST(ListingsTest, SeriesRecord) {
  FakeListings fake;
  Client client(At(fake));
  auto got = client.Series(kCtx, "SH 1&2");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "Series");
  EXPECT_EQ(got->image, "https://img.test/assets/poster1.jpg");
  // No address may be built from a blank or "null" id; otherwise this would be a link to a picture
  // without a name.
  EXPECT_EQ(got->backdrop, "");
  EXPECT_EQ(got->genres, (std::vector<std::string>{"Drama", "Comedy"}));
  auto seen = fake.Requests("/api/program/overviewDetails");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The form encoding turns the space into "+" and the ampersand into %26; a bare ampersand would
  // split the id into two fields.
  EXPECT_EQ(seen[0].body, "programSeriesID=SH+1%262");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
}

TEST(ListingsTest, Places) {
  // The first case trims the code, cuts it at the dash and prefers the town to the county. The
  // second keeps the space of a Canadian code, upper-cases it and passes over the empty suburb.
  // The last shows that a wrong type is reported as such and not as a missing postal code.
  struct Case {
    const char* address;
    std::string want;  // country|postal code|locality, or the error
  } cases[] = {
      {R"({"postcode":" 10001-1234 ","country_code":"US","town":"T","county":"C"})", "USA|10001|T"},
      {R"({"postcode":"k1a 0b1","country_code":"ca","suburb":"","county":"Ottawa"})",
       "CAN|K1A 0B1|Ottawa"},
      {R"({"postcode":"75001","country_code":"fr"})",
       "guide data is only available in the USA and Canada"},
      {R"({"country_code":"us","city":"Nowhere"})", "no postal code was found for that location"},
      {R"({"postcode":5,"country_code":"us"})", "decode answer: address.postcode is not a text"},
  };
  for (const Case& c : cases) {
    auto got = DecodePlace(std::string(R"({"address":)") + c.address + "}");
    // Result and error are folded into one text, so a single comparison serves both kinds of case.
    std::string text =
        got ? got->country + "|" + got->postal_code + "|" + got->locality : got.error().Message();
    EXPECT_EQ(text, c.want) << c.address;
  }

  FakeListings fake;
  Client client(At(fake));
  // The longitude is below 0.0001 in size, so the query must carry it in exponent form with its
  // sign, "-5e-05".
  auto place = client.Locate(kCtx, 40.75, -0.00005);
  ASSERT_TRUE(place) << place.error().Message();
  EXPECT_EQ(nlohmann::json(*place).dump(),
            R"({"country":"USA","locality":"Manhattan","postal_code":"10001"})");
  auto seen = fake.Requests("/reverse");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query.Encode(), "addressdetails=1&format=jsonv2&lat=40.75&lon=-5e-05&zoom=16");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Kavrin media server");
  // The Referer belongs to the listings requests and must not reach the geocoder.
  EXPECT_FALSE(seen[0].header.Has("Referer"));
}

// The pair 0.0001 and 0.00005 marks the change from plain decimals to exponent form; 0 is smaller
// than both and must still be plain.
TEST(ListingsTest, Coordinates) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {90, "90"},         {-180, "-180"}, {45.123456789, "45.123456789"},
      {0.0001, "0.0001"}, {0.00005, "5e-05"}, {0.1, "0.1"}};
  for (const Case& c : cases) EXPECT_EQ(FormatCoordinate(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace kavrin::listings
