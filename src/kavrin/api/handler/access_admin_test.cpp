// Pairing codes, API keys and profile administration over loopback on a real database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::handler {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using hubtest::HubTest;
using hubtest::Reply;

class AccessAdminTest : public HubTest {
 protected:
  int64_t LimiterFree(const std::string& owner) {
    // The right password still works: no refusal was counted against the owner.
    auto r = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse"));
    return r.status;
  }
  // The access routes behind a proxy on loopback, whose forwarding headers name the client; the
  // pairing page is at web_url.
  void StartBehindProxy(std::string web_url = "") {
    HubDeps deps = Deps();
    deps.gate.trusted_proxies = *settings::ParseNetworks("127.0.0.1");
    AccessDeps access = Access();
    access.web_url = std::move(web_url);
    Serve(std::move(deps), {AccessRoutes(std::move(access))});
  }
};

std::string Cookies(const Reply& r) {
  std::string all;
  for (const auto& c : r.header.Values("Set-Cookie")) all += c + "\n";
  return all;
}

TEST_P(AccessAdminTest, PairingCodeRoundTrip) {
  std::string owner = OwnerWithPassword();
  Start();
  auto start = Do("POST", "/kavrin/v1/devices/pair", R"({"name":"Living-room TV"})");
  ASSERT_EQ(start.status, 201) << start.body;
  std::string code = start.Json()["code"], poll = start.Json()["poll"];
  EXPECT_TRUE(RE2::FullMatch(code, "[A-HJKMNP-Z2-9]{3}-[A-HJKMNP-Z2-9]{3}")) << code;
  EXPECT_EQ(poll.size(), 24u);
  EXPECT_TRUE(start.Json()["link"].get<std::string>().ends_with("/link"));

  auto waiting = Do("GET", "/kavrin/v1/devices/pair/" + poll);
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.Json()["status"], "waiting");
  EXPECT_EQ(waiting.Json()["expires_at"], start.Json()["expires_at"]);

  // A wrong password gets one answer whether the code is live or not: nothing tells which codes
  // are pending. With the right password an unknown code is named as such.
  auto approve = [&](const std::string& password, const std::string& typed) {
    return Do("POST", "/kavrin/v1/devices/pair/approve",
              nlohmann::json{{"admin", owner}, {"password", password}, {"code", typed}}.dump());
  };
  for (const std::string& typed : {code, std::string("ABC-DEF"), std::string("ABCDE")}) {
    auto r = approve("wrong", typed);
    EXPECT_EQ(r.status, 403) << typed;
    EXPECT_EQ(r.Json()["error"]["code"], "wrong_password") << typed;
  }
  auto unknown = approve("correct horse", "ABCDE");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Json()["error"]["code"], "unknown_code");

  std::string typed = " " + code.substr(0, 3) + " " + code.substr(4) + " ";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok =
      Do("POST", "/kavrin/v1/devices/pair/approve",
         nlohmann::json{{"admin", owner}, {"password", "correct horse"}, {"code", typed}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["device"]["name"], "Living-room TV");
  EXPECT_TRUE(Cookies(ok).empty());
  // An approved code can't be approved again.
  EXPECT_EQ(
      Do("POST", "/kavrin/v1/devices/pair/approve",
         nlohmann::json{{"admin", owner}, {"password", "correct horse"}, {"code", code}}.dump())
          .Json()["error"]["code"],
      "unknown_code");

  // A HEAD looks and takes nothing, however often: the device's own GET still collects.
  for (int i = 0; i < 2; ++i) {
    auto head = Do("HEAD", "/kavrin/v1/devices/pair/" + poll);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(Cookies(head).empty());
  }
  auto joined = Do("GET", "/kavrin/v1/devices/pair/" + poll);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.Json()["device"]["id"], ok.Json()["device"]["id"]);
  std::string access = joined.Json()["access_token"];
  EXPECT_FALSE(joined.Json()["refresh_token"].get<std::string>().empty());
  EXPECT_NE(Cookies(joined).find("kavrin_device="), std::string::npos);
  EXPECT_NE(Cookies(joined).find("kavrin_refresh="), std::string::npos);
  EXPECT_EQ(
      Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + access}}).status,
      200);
  auto again = Do("GET", "/kavrin/v1/devices/pair/" + poll);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Json()["error"]["code"], "code_expired");

  // Ten minutes after its start a pairing is gone.
  auto late = Do("POST", "/kavrin/v1/devices/pair");
  ASSERT_EQ(late.status, 201);
  skew_ = 599;
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/pair/" + late.Json()["poll"].get<std::string>()).status,
            202);
  skew_ = 600;
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/pair/" + late.Json()["poll"].get<std::string>()).status,
            404);
  EXPECT_EQ(Do("POST", "/kavrin/v1/devices/pair/approve",
               nlohmann::json{
                   {"admin", owner}, {"password", "correct horse"}, {"code", late.Json()["code"]}}
                   .dump())
                .Json()["error"]["code"],
            "unknown_code");
  skew_ = 0;
  EXPECT_EQ(LimiterFree(owner), 200);
}

// Requests as if from another client: the loopback proxy is trusted, so its forwarding header
// names the client.
std::vector<std::pair<std::string, std::string>> From(const std::string& address) {
  return {{"X-Forwarded-For", address}};
}

TEST_P(AccessAdminTest, PairingStartsAreBoundedPerAddress) {
  OwnerWithPassword();
  StartBehindProxy("https://tv.example/");
  auto start = [&](const std::string& address) {
    return Do("POST", "/kavrin/v1/devices/pair", "", From(address));
  };
  int created = 0;
  Reply last;
  for (int i = 0; i < 7; ++i) {
    last = start("192.0.2.1");
    if (last.status == 201) {
      ++created;
      EXPECT_EQ(last.Json()["link"], "https://tv.example/link");
    }
  }
  // Pending codes are capped per address, long before the cap of all codes.
  EXPECT_EQ(created, 5);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.Json()["error"]["code"], "too_many_pairings");
  // The refusal says the real wait: until the first of the address's codes expires.
  EXPECT_NEAR(std::stoi(last.header.Get("Retry-After")), 600, 2);
  EXPECT_NE(last.body.find("Try again in 10 minutes."), std::string::npos) << last.body;
  EXPECT_EQ(start("192.0.2.2").status, 201);
  // The codes stay pending for ten minutes, the cap with them.
  skew_ = 61;
  auto later = start("192.0.2.1");
  EXPECT_EQ(later.status, 429);
  EXPECT_NEAR(std::stoi(later.header.Get("Retry-After")), 539, 2);
  skew_ = 601;
  EXPECT_EQ(start("192.0.2.1").status, 201);

  // Starts a minute per address: collected codes no longer count as pending.
  skew_ = 2000;
  for (int i = 0; i < 10; ++i) {
    auto r = start("192.0.2.3");
    ASSERT_EQ(r.status, 201) << i;
    auto approved = Do(
        "POST", "/kavrin/v1/devices/pair/approve",
        nlohmann::json{{"admin", Home()}, {"password", "correct horse"}, {"code", r.Json()["code"]}}
            .dump(),
        From("192.0.2.200"));
    ASSERT_EQ(approved.status, 200) << approved.body;
    ASSERT_EQ(Do("GET", "/kavrin/v1/devices/pair/" + r.Json()["poll"].get<std::string>()).status,
              200);
  }
  auto fast = start("192.0.2.3");
  EXPECT_EQ(fast.status, 429);
  // The minute runs from the last start, before its approval, which hashed a password: on a busy
  // machine that takes a while.
  const int wait = std::stoi(fast.header.Get("Retry-After"));
  EXPECT_LE(wait, 61);
  EXPECT_GE(wait, 50);
  const std::string said = wait == 60 ? "a minute" : std::to_string(wait) + " seconds";
  EXPECT_NE(fast.body.find("Try again in " + said + "."), std::string::npos) << fast.body;
}

// Many addresses of one network share its cap, and a new address there still gets a code: the
// address holding the most gives its oldest up. Many networks meet the cap of all codes, and a
// new device still gets a code then: the network holding the most gives its oldest up.
TEST_P(AccessAdminTest, ManyAddressesCannotKeepANewDeviceFromPairing) {
  OwnerWithPassword();
  StartBehindProxy();
  auto start = [&](const std::string& address) {
    return Do("POST", "/kavrin/v1/devices/pair", "", From(address));
  };
  auto pending = [&](const Reply& r) {
    return Do("GET", "/kavrin/v1/devices/pair/" + r.Json()["poll"].get<std::string>()).status;
  };
  std::vector<Reply> held;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 5; ++i) held.push_back(start("10.0.0." + std::to_string(a)));
  }
  // The others' codes made room for the last address's, until it held as many as they do.
  int given = 0, live = 0;
  for (const auto& r : held) {
    given += r.status == 201;
    live += r.status == 201 && pending(r) == 202;
  }
  EXPECT_EQ(given, 19);
  EXPECT_EQ(live, 16);
  auto tv = start("10.0.0.99");
  ASSERT_EQ(tv.status, 201) << tv.body;
  // Starts from the others take their own codes, never the new device's.
  for (int a = 0; a < 4; ++a) (void)start("10.0.0." + std::to_string(a));
  EXPECT_EQ(pending(tv), 202);
  EXPECT_EQ(start("10.0.1.1").status, 201);

  // More networks of 16 codes each fill the table.
  int created = 17;
  for (int n = 2; created < 1024 && n < 80; ++n) {
    for (int a = 0; a < 4; ++a) {
      for (int i = 0; i < 4 && created < 1024; ++i) {
        auto r = start(fmt::format("10.{}.0.{}", n, a));
        if (r.status == 201) ++created;
      }
    }
  }
  ASSERT_EQ(created, 1024);
  tv = start("192.0.2.7");
  ASSERT_EQ(tv.status, 201) << tv.body;
  const std::string poll = tv.Json()["poll"];
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/pair/" + poll).status, 202);
  // Its network holds one code, others more: starts that need room never take its code.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(start("10.99.9." + std::to_string(i)).status, 201);
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/pair/" + poll).status, 202);
}

// Codes that are not pending count per address: codes cannot be tried in bulk, even with the
// password, and another address approves on.
TEST_P(AccessAdminTest, PairingCodeGuessesAreLimitedPerAddress) {
  std::string owner = OwnerWithPassword();
  StartBehindProxy();
  auto tv = Do("POST", "/kavrin/v1/devices/pair", "", From("192.0.2.50"));
  ASSERT_EQ(tv.status, 201);
  auto approve = [&](const std::string& code, const std::string& address) {
    return Do(
        "POST", "/kavrin/v1/devices/pair/approve",
        nlohmann::json{{"admin", owner}, {"password", "correct horse"}, {"code", code}}.dump(),
        From(address));
  };
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(approve(fmt::format("ZZZ-{:03}", 222 + i), "198.51.100.7").status);
  }
  EXPECT_EQ(got, (std::vector<int>{404, 404, 404, 404, 429, 429}));
  // Locked: even the live code waits from there.
  EXPECT_EQ(approve(tv.Json()["code"], "198.51.100.7").status, 429);
  EXPECT_EQ(approve(tv.Json()["code"], "198.51.100.8").status, 200);
}

// Wrong passwords are counted per profile and address: guesses from many addresses lock those
// addresses, never the owner on another. Past the profile's ceiling a guess holds the network it
// came from and the profile checks passwords from unknown devices seconds apart, whatever their
// networks; a right password from a network that is not held, in its turn, and from a device the
// server knows at any time, is taken.
TEST_P(AccessAdminTest, GuessingHoldsTheGuessersNetworksNeverTheOwner) {
  std::string owner = OwnerWithPassword();
  StartBehindProxy();
  auto join = [&](const std::string& password, const std::string& address) {
    return Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, password), From(address)).status;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(join("wrong", "198.51.100.1"), 403) << i;
  EXPECT_EQ(join("wrong", "198.51.100.1"), 429);
  EXPECT_EQ(join("correct horse", "198.51.100.1"), 429);
  auto home =
      Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse"), From("10.7.0.2"));
  ASSERT_EQ(home.status, 200) << home.body;
  auto on_home = From("10.7.0.2");
  on_home.emplace_back("Authorization", "Bearer " + home.Json()["access_token"].get<std::string>());

  // Eight networks guess, five addresses each, once per address: the first 30 wrong passwords of
  // the minute (the earlier five count too) only count; the next one, checked, holds its network
  // (10.6.0.0/24), and the others wait for the profile's next turn unchecked.
  std::vector<int> got;
  for (int n = 1; n <= 8; ++n) {
    for (int a = 1; a <= 5; ++a) {
      got.push_back(join("wrong", fmt::format("10.{}.0.{}", n, a)));
    }
  }
  std::vector<int> want(25, 403);
  want.resize(40, 429);
  EXPECT_EQ(got, want);
  auto in_held = From("10.6.0.50");
  in_held.insert(in_held.end(), on_home.begin() + 1, on_home.end());

  // Past the ceiling the profile checks one password from an unknown device every 5 s, whatever
  // network it comes from. Each case comes `later` seconds after the one before.
  constexpr int kHeld = -1;  // a 429 for the network's hold, of about 15 minutes
  struct Case {
    std::string what, password;
    std::vector<std::pair<std::string, std::string>> from;
    int want;
    int retry_after = 0;  // of a 429: kHeld, or at most this for the profile's next turn
    int later = 5;        // seconds after the case before
  };
  const Case cases[] = {
      {"the owner on a new device elsewhere", "correct horse", From("192.0.2.10"), 200},
      {"a fresh network at once after that check", "wrong", From("192.0.2.30"), 429, 5, 0},
      {"the known device at once too", "correct horse", on_home, 200, 0, 0},
      {"a network that guessed under the ceiling", "correct horse", From("10.2.0.99"), 200},
      {"the held network", "correct horse", From("10.6.0.99"), 429, kHeld},
      {"a network whose guesses waited for the turn", "correct horse", From("10.7.0.3"), 200},
      {"a known device in the held network", "correct horse", in_held, 200},
      {"a wrong password from a fresh network", "wrong", From("192.0.2.20"), 429, kHeld},
      {"that network, with the right password", "correct horse", From("192.0.2.21"), 429, kHeld, 2},
      {"another fresh network 3 s after that check", "correct horse", From("203.0.113.40"), 429, 2,
       1},
      {"the same in its turn", "correct horse", From("203.0.113.40"), 200, 0, 2},
  };
  for (const Case& c : cases) {
    skew_ += c.later;
    auto r = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, c.password), c.from);
    EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body;
    if (c.want != 429 || r.status != 429) continue;
    const int ra = std::stoi(r.header.Get("Retry-After"));
    if (c.retry_after == kHeld) {
      EXPECT_GT(ra, 800) << c.what;
      EXPECT_LE(ra, 900) << c.what;
    } else {
      EXPECT_GE(ra, 1) << c.what;
      EXPECT_LE(ra, c.retry_after) << c.what;
    }
  }
  // A hold ends with its time.
  skew_ = 15 * 60 + 1;
  EXPECT_EQ(join("correct horse", "10.6.0.99"), 200);
}

TEST_P(AccessAdminTest, APIKeys) {
  Start(false, false, {LibraryRoutes({.scan_library = [](ResponseWriter& w, Request& r) {
          ReplyText(w, 202, "scanning " + r.PathValue("id"));
        }})});
  // A key without "scopes" gets the default grant.
  auto created = Do("POST", "/kavrin/v1/api-keys", R"({"name":" cron "})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header.Get("Cache-Control"), "no-store");
  std::string key = created.Json()["key"];
  std::string id = created.Json()["id"];
  EXPECT_TRUE(RE2::FullMatch(key, "kvn_[A-Za-z0-9_-]{43}")) << key;
  EXPECT_EQ(created.Json()["scopes"], nlohmann::json::array({"library:scan"}));
  EXPECT_EQ(created.Json()["name"], "cron");
  EXPECT_EQ(created.Json()["prefix"], key.substr(0, 12));

  auto list = Do("GET", "/kavrin/v1/api-keys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["items"].size(), 1u);
  EXPECT_EQ(list.Json()["scopes"], nlohmann::json::array({"library:scan"}));
  EXPECT_EQ(list.body.find(key), std::string::npos);
  EXPECT_EQ(list.body.find("hash"), std::string::npos);
  EXPECT_FALSE(list.Json()["items"][0].contains("key"));

  struct Refused {
    std::string body, message;
  } refused[] = {
      {R"({"name":"   "})", "bad request: a key needs a name of up to 60 characters"},
      {nlohmann::json{{"name", std::string(61, 'n')}}.dump(),
       "bad request: a key needs a name of up to 60 characters"},
      {R"({"name":"x","scopes":["library:scan","library:delete"]})",
       "bad request: unknown scope \"library:delete\""},
      // An empty list asks for a key that can do nothing: never read as every scope.
      {R"({"name":"x","scopes":[]})", "bad request: a key needs at least one scope"},
      {R"({"name":)", "bad request: invalid body"},
      {nlohmann::json{{"name", std::string(5000, 'n')}}.dump(), "bad request: invalid body"},
  };
  for (const auto& c : refused) {
    auto r = Do("POST", "/kavrin/v1/api-keys", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.Json()["error"]["message"], c.message);
  }
  EXPECT_EQ(Do("POST", "/kavrin/v1/api-keys",
               nlohmann::json{{"name", std::string(60, 'n')},
                              {"scopes", {"library:scan", "library:scan"}}}
                   .dump())
                .Json()["scopes"],
            nlohmann::json::array({"library:scan"}));

  auto bearer = [&](const std::string& k) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "bearer   " + k}};
  };
  auto last_used = [&] {
    std::optional<base::Time> t;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(), "select last_used_at from api_keys where id = $1", {id})
                    ->Scan({&t}));
    return t;
  };
  auto scan = Do("POST", "/kavrin/v1/libraries/L/scan", "", bearer(key));
  EXPECT_EQ(scan.status, 202);
  EXPECT_EQ(scan.body, "scanning L\n");
  auto first = last_used();
  ASSERT_TRUE(first);
  auto forbidden = Do("GET", "/kavrin/v1/libraries", "", bearer(key));
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.Json()["error"]["code"], "insufficient_scope");
  EXPECT_EQ(forbidden.header.Get("WWW-Authenticate"),
            R"(Bearer realm="kavrin", error="insufficient_scope")");
  auto unknown = Do("POST", "/kavrin/v1/libraries/L/scan", "", bearer("kvn_nope"));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.Json()["error"]["code"], "invalid_api_key");

  skew_ = 30;
  Do("POST", "/kavrin/v1/libraries/L/scan", "", bearer(key));
  EXPECT_EQ(last_used(), first);
  skew_ = 61;
  Do("POST", "/kavrin/v1/libraries/L/scan", "", bearer(key));
  EXPECT_GT(*last_used(), *first);
  skew_ = 0;

  EXPECT_EQ(Do("DELETE", "/kavrin/v1/api-keys/" + id).status, 204);
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/api-keys/" + id).status, 404);
  EXPECT_EQ(Do("POST", "/kavrin/v1/libraries/L/scan", "", bearer(key)).status, 401);
}

TEST_P(AccessAdminTest, ProfileAdministration) {
  std::string owner = OwnerWithPassword();
  Start(false);
  std::vector<std::pair<std::string, std::string>> as;  // who acts: the default profile first
  auto u = [&](const std::string& m, const std::string& p, const std::string& b = "") {
    return Do(m, "/kavrin/v1/users" + p, b, as);
  };
  auto role = u("PUT", "/" + owner + "/role", R"({"role":"member"})");
  EXPECT_EQ(role.status, 409);
  EXPECT_EQ(role.Json()["error"]["code"], "owner_is_admin");
  auto del = u("DELETE", "/" + owner);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.Json()["error"]["code"], "owner_is_admin");

  auto long_name = u("POST", "", nlohmann::json{{"name", std::string(41, 'a')}}.dump());
  EXPECT_EQ(long_name.status, 422);
  EXPECT_EQ(long_name.body, "a profile name of 1 to 40 characters is required\n");
  auto kid = u("POST", "", nlohmann::json{{"name", std::string(40, 'k')}}.dump());
  ASSERT_EQ(kid.status, 201) << kid.body;
  std::string kid_id = kid.Json()["id"];
  EXPECT_EQ(kid.Json()["role"], "member");
  EXPECT_EQ(u("PUT", "/" + kid_id, R"({"name":"Kid"})").status, 204);

  // The kid becomes an admin, then the owner stops being an owner so the kid is the last admin
  // but one; demoting both is refused at the last.
  EXPECT_EQ(u("PUT", "/" + kid_id + "/role", R"({"role":"admin"})").status, 200);
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update users set owner = false"));
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update users set role = 'member' where id = $1", {owner}));
  as = {{"X-Kavrin-User", kid_id}};
  std::string before = *store_->profiles.UserPasswordHash(Ctx(), kid_id);
  auto last = u("PUT", "/" + kid_id + "/role", R"({"role":"member","password":"long enough"})");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.Json()["error"]["message"], "there has to be at least one admin");
  // The refusal stored no password.
  EXPECT_EQ(*store_->profiles.UserPasswordHash(Ctx(), kid_id), before);
  EXPECT_EQ(u("DELETE", "/" + kid_id).status, 409);

  struct Pref {
    std::string body;
    int status;
    std::string text;
  } prefs[] = {
      {R"({"up_next":{"autoplay":true,"countdown_s":61}})", 422,
       "the up next countdown must be between 0 and 60 seconds\n"},
      {R"({"up_next":{"autoplay":true,"countdown_s":-1}})", 422,
       "the up next countdown must be between 0 and 60 seconds\n"},
      {R"({"up_next":{"autoplay":false,"countdown_s":60}})", 200, ""},
      {R"(not json)", 400, "invalid body\n"},
  };
  for (const auto& p : prefs) {
    auto r = u("PUT", "/" + kid_id + "/preferences", p.body);
    EXPECT_EQ(r.status, p.status) << p.body;
    if (!p.text.empty()) {
      EXPECT_EQ(r.body, p.text);
    }
  }
  auto got = u("GET", "/" + kid_id + "/preferences").Json();
  EXPECT_EQ(got["values"]["up_next"], (nlohmann::json{{"autoplay", false}, {"countdown_s", 60}}));
  EXPECT_EQ(got["defaults"]["up_next"]["countdown_s"], 10);
  EXPECT_EQ(u("PUT", "/" + kid_id + "/preferences", "{}").status, 200);
  EXPECT_TRUE(u("GET", "/" + kid_id + "/preferences").Json()["values"]["up_next"].is_null());

  auto pin = u("PUT", "/" + kid_id + "/pin", R"({"pin":"1234"})");
  ASSERT_EQ(pin.status, 200) << pin.body;
  EXPECT_FALSE(pin.Json()["token"].get<std::string>().empty());
  as.push_back({"X-Kavrin-Profile-Token", pin.Json()["token"]});
  EXPECT_EQ(u("PUT", "/" + kid_id + "/pin", R"({"pin":"12345"})").status, 422);
}

// A profile without a PIN is open to every device, but only that profile or an admin gives it one.
TEST_P(AccessAdminTest, OnlyTheProfileOrAnAdminSetsItsPIN) {
  OwnerWithPassword();
  Start(false);
  auto make = [&](const std::string& name) {
    auto r = Do("POST", "/kavrin/v1/users", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Json()["id"].get<std::string>();
  };
  std::string kid = make("Kid"), gran = make("Gran");
  auto set = [&](const std::string& actor, const std::string& target) {
    std::vector<std::pair<std::string, std::string>> as;
    if (!actor.empty()) as = {{"X-Kavrin-User", actor}};
    return Do("PUT", "/kavrin/v1/users/" + target + "/pin", R"({"pin":"1234"})", as);
  };
  auto refused = set(kid, gran);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_FALSE(store_->profiles.GetUser(Ctx(), gran).value()->has_pin);
  EXPECT_EQ(set(gran, gran).status, 200);
  // The default profile here is the owner, an admin.
  EXPECT_EQ(set("", kid).status, 200);
  EXPECT_TRUE(store_->profiles.GetUser(Ctx(), kid).value()->has_pin);
}

TEST_P(AccessAdminTest, AdminChangingOwnPasswordGivesTheCurrentOne) {
  std::string owner = OwnerWithPassword();
  Start(false);
  std::string before = *store_->profiles.UserPasswordHash(Ctx(), owner);
  auto path = "/kavrin/v1/users/" + owner + "/password";
  auto r = Do("PUT", path, R"({"password":"a new password"})");
  EXPECT_EQ(r.status, 403) << r.body;
  r = Do("PUT", path, R"({"password":"a new password","current_password":"wrong one"})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(*store_->profiles.UserPasswordHash(Ctx(), owner), before);
  r = Do("PUT", path, R"({"password":"a new password","current_password":"correct horse"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(*store_->profiles.UserPasswordHash(Ctx(), owner), before);
  EXPECT_EQ(Do("PUT", path, R"({"password":"short","current_password":"a new password"})")
                .Json()["error"]["code"],
            "invalid_password");
}

KAVRIN_STORE_ENGINES(AccessAdminTest);

}  // namespace
}  // namespace kavrin::handler
