// The Plex endpoints over loopback: sign-in with a PIN against the Plex stand-in, the server and
// user lists without tokens, an import started and read back, and the refusals.
#include "kavrin/api/handler/plex_routes.h"

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/services/plex/importer.h"
#include "kavrin/services/plex/plex.h"
#include "kavrin/services/plex/testing.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using plex::testing::FakePlex;

class PlexRoutesTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // GTEST_SKIP or a fatal failure in the base SetUp only returns from that function, so it has
    // to be tested here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fake_.AddUser({.id = 1, .uuid = "u-ada", .title = "Ada", .username = "ada", .admin = true});
    fake_.AddUser({.id = 22,
                   .uuid = "u-kim",
                   .title = "Kim",
                   .username = "kim",
                   .token = "kim-account",
                   .server_token = "kim-server"});
    fake_.AddSection("1", "movie", "Films");
    client_ = std::make_unique<plex::Client>("kavrin-test", fake_.Url(), "https://sign.test");
    // The importer holds a plain pointer to the client. client_ is declared before importer_, so
    // it is destroyed after it.
    importer_ = std::make_unique<plex::Importer>(client_.get(),
                                                 plex::Repos{.files = store_->files,
                                                             .titles = store_->titles,
                                                             .lookups = store_->lookups,
                                                             .progress = store_->progress,
                                                             .viewing = store_->viewing,
                                                             .profiles = store_->profiles},
                                                 nullptr);
    // The module reads the time from the test's clock, which lets a test age a sign-in without
    // waiting.
    Serve({AccessRoutes(Access()), PlexRoutes({.client = client_.get(),
                                               .importer = importer_.get(),
                                               .profiles = store_->profiles,
                                               .now = Clock()})},
          false);
  }
  void TearDown() override {
    // A background import may still be using the store, so it is waited for before the base class
    // takes things down. The importer itself goes last, because the served routes point to it. It
    // is null when SetUp returned early.
    if (importer_) importer_->Wait();
    HubTest::TearDown();
    importer_.reset();
  }

  FakePlex fake_;
  std::unique_ptr<plex::Client> client_;
  std::unique_ptr<plex::Importer> importer_;
};

TEST_P(PlexRoutesTest, SignInListAndImport) {
  // Before any sign-in: not connected, an empty import status.
  auto r = Do("GET", "/kavrin/v1/plex");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["connected"], false);
  EXPECT_EQ(r.Json()["import"].dump(), R"({"running":false,"users":[]})");
  // The body is a valid one, so the request gets past the 400 check and the 409 comes from the
  // missing account.
  EXPECT_EQ(Do("POST", "/kavrin/v1/plex/import",
               R"({"server_id":"server-one","users":[{"plex_id":"1"}]})")
                .status,
            409);

  // The address already carries plex=1, to show that the start replaces it and does not add a
  // second one.
  r = Do("POST", "/kavrin/v1/plex/auth/start",
         R"({"forward_url":"http://den.test/admin/plex?tab=import&plex=1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["pin_id"], 4242);
  std::string url = r.Json()["url"];
  EXPECT_TRUE(url.starts_with("https://sign.test/auth#?clientID=kavrin-test&code=PLEXCODE&"))
      << url;
  // The forward address is itself a parameter, so it is percent-encoded as a whole:
  // "%3Fplex%3D4242%26tab%3Dimport" reads "?plex=4242&tab=import". The PIN has replaced the 1 and
  // the parameters come out sorted by name.
  EXPECT_NE(
      url.find("forwardUrl=http%3A%2F%2Fden.test%2Fadmin%2Fplex%3Fplex%3D4242%26tab%3Dimport"),
      std::string::npos)
      << url;

  // Pending until the user confirms on Plex's page.
  r = Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})");
  // Plex still says pending, which must leave the sign-in usable: the same PIN is finished a few
  // lines below.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.header.Get("Retry-After"), "2");
  fake_.ConfirmPin();
  r = Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["account"]["username"], "ada");
  ASSERT_EQ(j["servers"].size(), 1u);
  EXPECT_EQ(j["servers"][0]["clientIdentifier"], "server-one");
  // The field is still there but emptied. The two searches of the raw body below also catch a
  // token that slipped out under another key.
  EXPECT_EQ(j["servers"][0]["accessToken"], "");
  ASSERT_EQ(j["users"].size(), 2u);
  EXPECT_EQ(j["users"][1]["title"], "Kim");
  EXPECT_EQ(r.body.find(FakePlex::kOwnerToken), std::string::npos);
  EXPECT_EQ(r.body.find(FakePlex::kServerToken), std::string::npos);
  // The other tab (the one Plex sent back, or the one that started) finishing the same sign-in
  // sees it succeed too, without asking Plex again.
  const size_t asked = fake_.Count("/api/v2/pins/4242");
  // The count of PIN requests was taken just before, so an equal count afterwards proves that the
  // reply came from the remembered sign-in.
  r = Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["connected"], true);
  EXPECT_EQ(fake_.Count("/api/v2/pins/4242"), asked);
  // The token is stored sealed, never in the clear.
  EXPECT_EQ(Scalar("select count(*)::text from plex_accounts where token = $1",
                   {std::string(FakePlex::kOwnerToken)}),
            "0");

  r = Do("POST", "/kavrin/v1/plex/import",
         R"({"server_id":"server-one","users":[{"plex_id":"1"},{"plex_id":"22"}]})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Json()["running"], true);
  EXPECT_EQ(r.Json()["stage"], "connecting");
  // The import runs in the background; without this wait the stage read next would depend on
  // timing.
  importer_->Wait();
  r = Do("GET", "/kavrin/v1/plex/import");
  ASSERT_EQ(r.status, 200);
  j = r.Json();
  EXPECT_EQ(j["stage"], "done") << r.body;
  ASSERT_EQ(j["users"].size(), 2u);
  EXPECT_EQ(j["users"][1]["name"], "Kim");
  // The request named Kim only by her Plex id, so the user_id was filled in by the import.
  EXPECT_TRUE(j["users"][1].contains("user_id"));

  EXPECT_EQ(Do("DELETE", "/kavrin/v1/plex").status, 204);
  EXPECT_EQ(Do("GET", "/kavrin/v1/plex").Json()["connected"], false);
}

// Each row is a request with the exact status and text it must get. The rows run in order on one
// server where nobody has signed in, so the last one passes the body check and fails for lack of a
// linked account.
TEST_P(PlexRoutesTest, Refusals) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", "/kavrin/v1/plex/auth/start", R"({"forward_url":"ftp://x/y"})", 400,
       "forward_url must be an absolute http(s) URL\n"},
      {"POST", "/kavrin/v1/plex/auth/start", "", 400,
       "forward_url must be an absolute http(s) URL\n"},
      {"POST", "/kavrin/v1/plex/auth/finish", "[", 400, "invalid body\n"},
      {"POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":77})", 404,
       "unknown or expired sign-in; start again\n"},
      {"POST", "/kavrin/v1/plex/import", R"({"server_id":" ","users":[{"plex_id":"1"}]})", 400,
       "server_id and at least one user are required\n"},
      {"POST", "/kavrin/v1/plex/import", R"({"server_id":"s","users":[]})", 400,
       "server_id and at least one user are required\n"},
      {"POST", "/kavrin/v1/me/plex/import", R"({"overwrite":true})", 400,
       "server_id is required\n"},
      {"POST", "/kavrin/v1/me/plex/import", R"({"server_id":"s"})", 409,
       "connect your Plex account first\n"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.path << " " << c.body;
  }
  // The bad forward addresses were refused before a PIN was created, so Plex was never asked for
  // one.
  EXPECT_EQ(fake_.Count("/api/v2/pins"), 0u);
  auto status = Do("GET", "/kavrin/v1/me/plex/import");
  EXPECT_EQ(status.body, "{\"running\":false,\"users\":[]}\n");
}

TEST_P(PlexRoutesTest, ExpiredSignInsAreRefused) {
  auto r = Do("POST", "/kavrin/v1/plex/auth/start", R"({"forward_url":"https://den.test/"})");
  ASSERT_EQ(r.status, 200);
  // Confirmed on purpose: Plex would now hand out the token, so the 404 can come only from the age
  // of the sign-in.
  fake_.ConfirmPin();
  // 16 * 60 is 960 seconds, one minute past the 15 minutes (900 seconds) that a sign-in lasts.
  skew_ = 16 * 60;
  r = Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown or expired sign-in; start again\n");
}

TEST_P(PlexRoutesTest, ASignInIsFinishedOnlyByTheProfileThatStartedIt) {
  const std::string kid = *store_->profiles.CreateUser(Ctx(), "Kid");
  // This header chooses the profile a request acts as; requests without it act as the owner.
  const std::vector<std::pair<std::string, std::string>> as_kid = {{"X-Kavrin-User", kid}};
  auto r = Do("POST", "/kavrin/v1/plex/auth/start", R"({"forward_url":"https://den.test/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  fake_.ConfirmPin();
  // Another profile, and the owner through the profile's own route, are refused the owner's
  // sign-in, confirmed or not; the owner still finishes it afterwards.
  r = Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", as_kid);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown or expired sign-in; start again\n");
  // Here the device and profile match the start and only the kind of route differs, so this covers
  // the server flag alone.
  EXPECT_EQ(Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})").status, 404);
  // The PIN is already confirmed, so a single question to Plex would have given out the token. A
  // count of 0 shows that the refusals came first.
  EXPECT_EQ(fake_.Count("/api/v2/pins/4242"), 0u);
  EXPECT_EQ(Do("GET", "/kavrin/v1/me/plex", "", as_kid).Json()["connected"], false);
  // coalesce turns a null plex_id into an empty string, so the comparison holds for a user who was
  // never linked.
  EXPECT_EQ(Scalar("select coalesce(plex_id, '') from users where id = $1", {kid}), "");
  r = Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Once finished it stays the owner's: Kid gets no share of it.
  r = Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", as_kid);
  EXPECT_EQ(r.status, 404);

  // Kid's own sign-in is Kid's: the owner cannot finish it into the owner's profile.
  r = Do("POST", "/kavrin/v1/me/plex/auth/start", R"({"forward_url":"https://den.test/"})", as_kid);
  ASSERT_EQ(r.status, 200) << r.body;
  // The owner uses the right kind of route this time and is refused because the profile differs.
  // The refusal leaves the entry alone, so Kid can finish it next.
  EXPECT_EQ(Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})").status, 404);
  EXPECT_EQ(Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", as_kid).status, 200);
}

TEST_P(PlexRoutesTest, ASignInIsFinishedOnlyOnTheDeviceThatStartedIt) {
  const std::string owner = OwnerWithPassword();
  const std::string kid = *store_->profiles.CreateUser(Ctx(), "Kid");
  // Both devices are joined through the same owner and used with the same profile, so the device
  // is the one thing that differs between the requests.
  const std::string laptop = JoinedDevice(owner), phone = JoinedDevice(owner);
  // Builds the headers for a request as Kid from the given device.
  auto on = [&](const std::string& device) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Kavrin-User", kid},
                                                            {"Authorization", "Bearer " + device}};
  };
  auto r = Do("POST", "/kavrin/v1/me/plex/auth/start", R"({"forward_url":"https://den.test/"})",
              on(laptop));
  ASSERT_EQ(r.status, 200) << r.body;
  fake_.ConfirmPin();
  // The same profile on another device, or with no device at all, is refused.
  EXPECT_EQ(Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", on(phone)).status,
            404);
  // Without the Authorization header the request carries no device, which does not match the
  // laptop recorded at the start.
  EXPECT_EQ(
      Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", {{"X-Kavrin-User", kid}})
          .status,
      404);
  r = Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})", on(laptop));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["connected"], true);
}

TEST_P(PlexRoutesTest, AnImportIsStoppedFromTheRoute) {
  // With nothing running, the stop is a 409 with the importer's own message.
  auto r = Do("DELETE", "/kavrin/v1/plex/import");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "no import is running\n");
  Do("POST", "/kavrin/v1/plex/auth/start", R"({"forward_url":"https://den.test/"})");
  fake_.ConfirmPin();
  ASSERT_EQ(Do("POST", "/kavrin/v1/plex/auth/finish", R"({"pin_id":4242})").status, 200);
  // Keeps the import busy. With a short history it could end before the DELETE arrives, and the
  // stop would be answered with a 409.
  fake_.EndlessHistory();
  r = Do("POST", "/kavrin/v1/plex/import",
         R"({"server_id":"server-one","users":[{"plex_id":"1"}]})");
  ASSERT_EQ(r.status, 202) << r.body;
  r = Do("DELETE", "/kavrin/v1/plex/import");
  ASSERT_EQ(r.status, 202) << r.body;
  // The 202 only says that the stop was accepted; the final stage can be read once the import has
  // ended.
  importer_->Wait();
  auto j = Do("GET", "/kavrin/v1/plex/import").Json();
  EXPECT_EQ(j["stage"], "stopped");
  EXPECT_EQ(j["error"], "stopped by an administrator");
  // The stopped import must leave no plays behind in the store.
  EXPECT_EQ(Scalar("select count(*)::text from plays"), "0");
}

// The same path as the administrator's, but through the /me routes: the link belongs to the
// profile, and the import takes no list of users.
TEST_P(PlexRoutesTest, AProfileLinksItsOwnAccount) {
  auto r = Do("POST", "/kavrin/v1/me/plex/auth/start", R"({"forward_url":"https://den.test/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  fake_.ConfirmPin();
  r = Do("POST", "/kavrin/v1/me/plex/auth/finish", R"({"pin_id":4242})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["connected"], true);
  // The numeric account id 1 comes back as text, the form in which it is stored.
  EXPECT_EQ(j["account"]["plex_id"], "1");
  EXPECT_FALSE(j.contains("users"));
  EXPECT_EQ(j["servers"][0]["accessToken"], "");
  // Checks the second save of the finish, the Plex id on the profile's user row, which the reply
  // alone would not show.
  EXPECT_EQ(Scalar("select plex_id from users where id = $1", {Home()}), "1");
  r = Do("POST", "/kavrin/v1/me/plex/import", R"({"server_id":"server-one"})");
  ASSERT_EQ(r.status, 202) << r.body;
  importer_->Wait();
  r = Do("GET", "/kavrin/v1/me/plex/import");
  EXPECT_EQ(r.Json()["stage"], "done") << r.body;
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/me/plex").status, 204);
  EXPECT_EQ(Do("GET", "/kavrin/v1/me/plex").Json()["connected"], false);
}

// Runs the TEST_P cases above against the store engines; they need this instantiation to run at
// all.
KAVRIN_STORE_ENGINES(PlexRoutesTest);

}  // namespace
}  // namespace kavrin::handler
