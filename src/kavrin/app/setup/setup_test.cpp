/*
 * Checks set-up at two levels. The plain tests call path resolution, listing, folder detection,
 * the token file and hardware labels directly, mostly on temporary folders. The SetupServer tests
 * run the real handler on a loopback port and talk to it over HTTP, then look at the status, the
 * JSON and the files left in the data folder. The service object belongs to the fixture, so a test
 * can change its fields between requests to reach a certain case.
 */
#include "kavrin/app/setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/testing.h"
#include "database/db/open.h"
#include "kavrin/app/setup/browse.h"
#include "kavrin/app/setup/token.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/profiles.h"
#include "media/hwaccel/hwaccel.h"

namespace kavrin::setup {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("kavrin-setup") {}
  // Writes <folder>/<rel> of size bytes, with the folders above it; its path.
  std::string Touch(const std::string& rel, size_t size = 10) {
    // rel may name folders that do not exist yet. The size matters to the detection test, which
    // adds up the bytes of the files it finds.
    fs::path p = fs::path(Path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }
  // Succeeds for a folder that is already there and returns its full path.
  std::string Mkdir(const std::string& rel) {
    fs::create_directories(fs::path(Path()) / rel);
    return (fs::path(Path()) / rel).string();
  }
};

// Each row gives the root, the requested path, the expected full path and the path relative to the
// root. "../../etc" cannot climb above "/media" and ends at "/media/etc", and a backslash
// separates folders like a slash. "/srv/mediaX/Films" shows that the root must match whole folder
// names: sharing the letters "/srv/media" is not enough, so it is taken as relative.
TEST(Resolve, StaysInsideTheRoot) {
  struct Case {
    std::string root, req, full, rel;
    bool ok = true;
  } cases[] = {
      {"/media", "", "/media", ""},
      {"/media", "../../etc", "/media/etc", "etc"},
      {"/media", "a\\b/", "/media/a/b", "a/b"},
      {"/media/", "/x/./y/../z", "/media/x/z", "x/z"},
      {"", "home", "/home", "home"},
      // A full path inside the media root is the same folder as its relative form.
      {"/srv/media", "/srv/media/Films", "/srv/media/Films", "Films"},
      {"/srv/media/", "/srv/media", "/srv/media", ""},
      {"/srv/media", "srv/media/Films", "/srv/media/srv/media/Films", "srv/media/Films"},
      {"/srv/media", "/srv/mediaX/Films", "/srv/media/srv/mediaX/Films", "srv/mediaX/Films"},
      {"/", "/srv/media/Films", "/srv/media/Films", "srv/media/Films"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.root, c.req);
    ASSERT_TRUE(r) << c.req;
    EXPECT_EQ(r->first, c.full) << c.req;
    EXPECT_EQ(r->second, c.rel) << c.req;
  }
}

// Cleaning the text of a path cannot notice a link, so ResolveReal has to look at where the path
// really leads. "escape" has no ".." in it and still ends in another folder.
TEST(Resolve, SymbolicLinkOutOfTheRootIsRefused) {
  TempDir root, outside;
  outside.Mkdir("secret");
  fs::create_directory_symlink(outside.Path() + "/secret", root.Path() + "/escape");
  auto r = ResolveReal(root.Path(), "escape");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrOutsideRoot));
  EXPECT_EQ(FolderErrorFor(r.error()).status, 400);
  // The counterpart: a link whose target stays under the root is accepted, so links are not
  // refused as such.
  root.Mkdir("inside");
  fs::create_directory_symlink(root.Path() + "/inside", root.Path() + "/alias");
  EXPECT_TRUE(ResolveReal(root.Path(), "alias"));
}

TEST(List, SortsAndHides) {
  TempDir root;
  // Apart from Zebra and apple, these are names the listing has to hide: dot folders and the
  // housekeeping folders of storage devices and other systems.
  for (const char* d :
       {"Zebra", "apple", ".hidden", "@eaDir", "#snap", "LOST+FOUND", "$Recycle.Bin"}) {
    root.Mkdir(std::string("m/") + d);
  }
  root.Touch("m/b.mkv");
  root.Touch("m/A.mp4");
  root.Touch("m/.DS_Store");
  // The link points to a folder but is expected among the files, so the page does not offer it as
  // a folder to enter.
  fs::create_directory_symlink(root.Path() + "/m/apple", root.Path() + "/m/link");
  auto l = List(root.Path(), "m");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, "m");
  // The order ignores case. By byte value "Zebra" would come first, since 'Z' is 0x5A and 'a' is
  // 0x61.
  EXPECT_EQ(l->dirs, (std::vector<std::string>{"apple", "Zebra"}));
  EXPECT_EQ(l->files, (std::vector<std::string>{"A.mp4", "b.mkv", "link"}));
  root.Mkdir("empty");
  auto e = List(root.Path(), "empty");
  ASSERT_TRUE(e);
  nlohmann::json j = *e;
  // An empty folder must give empty arrays and not null, so that a client can loop over them
  // without a check.
  EXPECT_EQ(j.dump(), R"({"dirs":[],"files":[],"path":"empty"})");
}

// Ten films and ten episodes make a tie, which goes to "movies". One more episode makes it 11 to
// 10 and turns the answer to "shows".
TEST(Detect, FilmsOrShows) {
  TempDir root;
  for (int i = 1; i <= 10; ++i) {
    // Gives "Film 1 (2011).mkv" up to "Film 10 (2020).mkv". They hold 100 bytes each and the
    // episodes 10, so the expected total is 1000 + 100 = 1100.
    root.Touch("mixed/Film " + std::to_string(i) + " (20" + std::to_string(10 + i) + ").mkv", 100);
  }
  for (int i = 1; i <= 10; ++i) {
    root.Touch(fmt::format("mixed/Show S01E{:02d}.mkv", i));
  }
  auto d = Detect(base::Context::Background(), root.Path(), "mixed", kDetectEntryLimit,
                  kDetectTimeLimit);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->count, 20);
  EXPECT_EQ(d->kind, "movies");
  EXPECT_EQ(d->bytes, 10 * 100 + 10 * 10);
  // Twenty files match but three names come back: the samples are a short preview, while count
  // covers them all.
  EXPECT_EQ(d->samples.size(), 3u);
  root.Touch("mixed/Show S02E01.mkv");
  d = Detect(base::Context::Background(), root.Path(), "mixed", kDetectEntryLimit,
             kDetectTimeLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "shows");
}

// A series folder named with its year holds season folders: its episodes are episodes, not
// extras of a film's folder.
TEST(Detect, ASeriesFolderWithItsYear) {
  TempDir root;
  for (int e = 1; e <= 3; ++e) {
    root.Touch(fmt::format("tv/Harbour Watch (1975)/Season 01/Harbour Watch S01E{:02d}.mkv", e));
  }
  // A fourth video in the same season folder that is an extra by its name. The count stays at 3,
  // so the episodes are kept and this one is left out.
  root.Touch("tv/Harbour Watch (1975)/Season 01/behind the scenes.mkv");
  auto d =
      Detect(base::Context::Background(), root.Path(), "tv", kDetectEntryLimit, kDetectTimeLimit);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->count, 3);
  EXPECT_EQ(d->kind, "shows");
}

TEST(Detect, ExtrasLinksLimitsAndErrors) {
  TempDir root;
  // One film, one extra in a Featurettes folder and one text file: the count must be 1, with the
  // film as the only sample.
  root.Touch("films/Heat (1995)/Heat (1995).mkv");
  root.Touch("films/Heat (1995)/Featurettes/Making of.mkv");
  root.Touch("films/notes.txt");
  auto d = Detect(base::Context::Background(), root.Path(), "films", kDetectEntryLimit,
                  kDetectTimeLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 1);
  EXPECT_EQ(d->samples, (std::vector<std::string>{"Heat (1995).mkv"}));

  // The link leads to a folder inside the root that does hold a film. Detection started on the
  // link itself finds nothing and reports no error.
  fs::create_directory_symlink(root.Path() + "/films", root.Path() + "/link");
  d = Detect(base::Context::Background(), root.Path(), "link", kDetectEntryLimit, kDetectTimeLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 0);
  EXPECT_TRUE(d->samples.empty());

  // The tree under films has more than three entries, so a limit of 3 runs out. The result is
  // still a success, marked as truncated.
  d = Detect(base::Context::Background(), root.Path(), "films", 3, kDetectTimeLimit);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->truncated);

  // The remaining cases pin how each kind of failure reaches the user: 422 for a file, 404 for a
  // missing folder and 403 for one that may not be read.
  auto f =
      Detect(base::Context::Background(), root.Path(), "films/notes.txt", 10, kDetectTimeLimit);
  ASSERT_FALSE(f);
  EXPECT_EQ(FolderErrorFor(f.error()).status, 422);
  EXPECT_EQ(FolderErrorFor(f.error()).message, "pick a folder, not a file");
  auto m = Detect(base::Context::Background(), root.Path(), "nope", 10, kDetectTimeLimit);
  ASSERT_FALSE(m);
  EXPECT_EQ(FolderErrorFor(m.error()).status, 404);
  // Root may read a folder whatever its mode, so the permission case would fail when the tests run
  // as root.
  if (::geteuid() != 0) {
    std::string locked = root.Mkdir("locked");
    ::chmod(locked.c_str(), 0);
    auto p = Detect(base::Context::Background(), root.Path(), "locked", 10, kDetectTimeLimit);
    ASSERT_FALSE(p);
    EXPECT_EQ(FolderErrorFor(p.error()).status, 403);
    EXPECT_EQ(FolderErrorFor(p.error()).code, "permission");
  }
}

// Follows the token file through its life: made with 32 characters, readable by its owner alone,
// and returned unchanged by the next call.
TEST(Token, MadeKeptTrimmedAndRemoved) {
  TempDir d;
  auto t = EnsureToken(d.Path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat((d.Path() + "/setup-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*EnsureToken(d.Path()), *t);
  // A file edited by hand keeps its token without the blanks around it. One that holds nothing but
  // a line feed counts as having no token and gets a new one of 32 characters.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path() + "/setup-token", "  abc \n"));
  EXPECT_EQ(*EnsureToken(d.Path()), "abc");
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path() + "/setup-token", "\n"));
  EXPECT_EQ(EnsureToken(d.Path())->size(), 32u);
  EXPECT_TRUE(RemoveToken(d.Path()));
  // Removing a token that is already gone succeeds, so clean-up can be repeated. LoadToken, unlike
  // EnsureToken, does not make a new one.
  EXPECT_TRUE(RemoveToken(d.Path()));
  EXPECT_TRUE(base::Is(LoadToken(d.Path()).error(), base::fs::ErrNotExist));
}

// A set-up service on a loopback port.
class SetupServer : public ::testing::Test {
 protected:
  // Fills in the service before the handler starts. The detect stub keeps ffmpeg and the real
  // hardware out of the tests, and check stays empty, so the real PostgreSQL check runs unless a
  // test replaces it.
  void SetUp() override {
    media_.Mkdir("Movies");
    media_.Mkdir("Shows");
    s_.data_dir = data_.Path();
    s_.root = media_.Path();
    s_.token = "secret-token-123";
    s_.version = "test";
    s_.default_name = [] { return std::string("Den"); };
    s_.detect = [](const base::Context&) { return std::vector<std::string>{}; };
    // Port 0 lets the system pick a free port, so tests can run side by side; Addr() then tells
    // which one it was.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    base_ = "http://" + listener_->Addr();
    server_ = std::make_unique<http::Server>(s_.Handler());
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  // Runs even when an assertion stopped SetUp early, hence the two checks. The server must be
  // closed before the join, because the thread stays in Serve until then, and destroying a
  // joinable thread would end the program.
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;
    http::Header header;
  };
  // Sends one request and waits for the reply. An empty token sends no header, and an empty body
  // sends neither a body nor a Content-Type, so type has an effect only together with a body.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& type = "application/json") {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(base_ + path);
    if (!token.empty()) req.header.Set("X-Kavrin-Setup-Token", token);
    if (!body.empty()) {
      req.header.Set("Content-Type", type);
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    auto resp = client_.Do(base::Context::Background(), req);
    // A failed connection is recorded here and gives a reply with status 0, so the caller's own
    // checks fail as well instead of reading a missing value.
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    Reply r{resp->status, *resp->ReadBody(), {}, resp->header};
    // Parsing does not throw: a body that is not JSON, such as the "ok" of /healthz, gives a
    // discarded value and stays readable in body.
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
  }
  // A complete set of answers with one owner and one library. extra is placed just before the
  // closing brace, so it has to begin with a comma.
  std::string Finish(const std::string& extra = "") {
    return R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
           R"("libraries":[{"name":"Movies","kind":"movies","path":"Movies"}])" +
           extra + "}";
  }

  // Members are destroyed in reverse order. The handler inside server_ refers to s_, and s_ works
  // in these folders, so both are declared before the server.
  TempDir data_, media_;
  setup::Setup s_;
  base::net::ListenerPtr listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  http::Client client_;
  std::string base_;
};

TEST_F(SetupServer, StatusAndGuards) {
  auto r = Call("GET", "/kavrin/v1/setup");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"required\":true,\"token_valid\":false}\n");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  // The right token without its last character. A match on the beginning alone must not count as
  // valid.
  r = Call("GET", "/kavrin/v1/setup", "", "secret-token-12");
  EXPECT_EQ(r.body, "{\"required\":true,\"token_valid\":false}\n");
  r = Call("GET", "/kavrin/v1/setup", "", s_.token);
  EXPECT_EQ(r.json["token_valid"], true);
  EXPECT_EQ(r.json["name"], "Den");
  EXPECT_EQ(r.json["languages"], nlohmann::json::array({"en"}));
  // SetUp does not touch server, so this is the default of config::Server; without a key the
  // tmdb_key_set entry is missing rather than false.
  EXPECT_EQ(r.json["local_worker"], true);
  EXPECT_FALSE(r.json.contains("tmdb_key_set"));

  r = Call("GET", "/kavrin/v1/setup/browse");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json["error"]["code"], "setup_token");
  // The path exists only for GET, so even with a valid token a POST falls through to the general
  // 503 and not to a 405.
  r = Call("POST", "/kavrin/v1/setup/browse", "{}", s_.token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json["error"]["code"], "setup_required");
  r = Call("GET", "/kavrin/v1/libraries");
  EXPECT_EQ(r.status, 503);
  r = Call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  r = Call("GET", "/kavrin/v1/status");
  EXPECT_EQ(r.json["setup"], true);
  EXPECT_EQ(r.json["watching"], 0);
  EXPECT_EQ(r.json["urls"], nlohmann::json::array());
  r = Call("GET", "/kavrin/v1/setup/hardware", "", s_.token);
  EXPECT_EQ(r.body, "{\"hardware\":[]}\n");
  // ".." stops at the media root, so the reply lists the root's own two folders instead of an
  // error.
  r = Call("GET", "/kavrin/v1/setup/browse?path=..", "", s_.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["dirs"], nlohmann::json::array({"Movies", "Shows"}));
  // The text is a readable request with an unusable address, hence 422. The number 5 below is not
  // a text at all, so that request counts as malformed and gets 400.
  r = Call("POST", "/kavrin/v1/setup/database/check", R"({"url":" mysql://x "})", s_.token);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json["error"]["message"], "enter a postgres:// connection URL");
  r = Call("POST", "/kavrin/v1/setup/database/check", R"({"url":5})", s_.token);
  EXPECT_EQ(r.status, 400);
}

TEST_F(SetupServer, NULsInPathsAndNamesAreRefused) {
  for (const char* route : {"browse", "detect"}) {
    // Cleaning would turn "Movies\0/../Shows" into "Shows" and lose the NUL with the removed part.
    // The expected 400 therefore needs the check to look at the path as it was sent.
    auto r = Call("GET", std::string("/kavrin/v1/setup/") + route + "?path=Movies%00/../Shows", "",
                  s_.token);
    EXPECT_EQ(r.status, 400) << route << " " << r.body;
    EXPECT_EQ(r.json["error"]["message"], "a folder path can't contain a NUL character") << route;
  }
  auto r = Call("POST", "/kavrin/v1/setup/finish",
                R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                R"("libraries":[{"name":"Movies","kind":"movies","path":"Movies\u0000x"}]})",
                s_.token);
  EXPECT_EQ(r.status, 422) << r.body;
  r = Call("POST", "/kavrin/v1/setup/finish", Finish(R"(,"device":"TV\u0000x")"), s_.token);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json["error"]["message"], "a device name can't contain a NUL character");
  // Both requests were refused before a database was created.
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/kavrin.db"));
}

TEST_F(SetupServer, JSONRoutesNeedTheJSONType) {
  for (const char* route : {"database/check", "finish"}) {
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
      // The body would be accepted by finish, so nothing but the type can be the reason for the
      // refusal. The check route gets the same body, although it has no "url", because the type is
      // looked at first.
      auto r = Call("POST", std::string("/kavrin/v1/setup/") + route, Finish(), s_.token, type);
      EXPECT_EQ(r.status, 415) << route << " " << type;
    }
  }
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/kavrin.db"));
  // A charset parameter does not spoil the type. That this request succeeds also shows that the
  // refused ones before it did not finish set-up.
  auto r = Call("POST", "/kavrin/v1/setup/finish", Finish(), s_.token,
                "application/json; charset=utf-8");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SetupServer, EmptyTokenAuthorisesNothing) {
  // The handler reads the token from s_ at each request, so the change works on the running
  // server. The request sends no token either, and two empty values must not count as a match.
  s_.token = "";
  EXPECT_EQ(Call("GET", "/kavrin/v1/setup/hardware").status, 401);
}

// These messages are shown to the user, so they are compared in full. The passwords mark the
// limit: "1234567" has 7 characters and is refused, while the other rows use 8 and get past that
// check.
TEST_F(SetupServer, RefusalsWordForWord) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"name":"Den","owner":{"name":"Ada","password":"1234567"}})",
       "a password must be at least 8 characters"},
      {R"({"name":"","owner":{"name":"Ada","password":"12345678"}})",
       "the server name must be 1 to 64 characters"},
      {R"({"name":"Den","language":"de","owner":{"name":"Ada","password":"12345678"}})",
       "that language isn't available yet"},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"libraries":[)"
       R"({"name":"Movies","kind":"movies","path":"Movies"},)"
       R"({"name":"movies ","kind":"movies","path":"Shows"}]})",
       "two libraries are called \"movies\""},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"libraries":[)"
       R"({"name":"All","kind":"movies","path":"/"}]})",
       "pick a folder inside the computer, not the whole disk"},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"libraries":[)"
       R"({"name":"All","kind":"music","path":"Movies"}]})",
       "unknown library kind \"music\""},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"libraries":[)"
       R"({"name":"X","kind":"movies","path":"Nope"}]})",
       "the folder for X can't be found"},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"local_worker":false,)"
       R"("libraries":[{"name":"X","kind":"movies","path":"Movies"}]})",
       "this computer's worker reads the folders you picked, so it can't be turned off while "
       "adding them"},
      {R"({"name":"Den","owner":{"name":"Ada","password":"12345678"},"agent":"kavrin-own"})",
       "that choice needs your TMDB key"},
  };
  // One server takes all the rows in turn, which works because a refusal leaves set-up open.
  // Otherwise a later row would get 409.
  for (const auto& c : cases) {
    auto r = Call("POST", "/kavrin/v1/setup/finish", c.body, s_.token);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.json["error"]["message"], c.message) << c.body;
  }
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/server.json"));
  // A body that cannot be parsed is 400, unlike the refusals above, which were understood and
  // turned down.
  EXPECT_EQ(Call("POST", "/kavrin/v1/setup/finish", "[1", s_.token).status, 400);
}

TEST_F(SetupServer, FinishWritesEverythingOnce) {
  // Puts a token file in the data folder so that its removal can be seen below. Its content plays
  // no part in the request, which is checked against s_.token.
  ASSERT_TRUE(EnsureToken(data_.Path()));
  auto r = Call("POST", "/kavrin/v1/setup/finish", Finish(R"(,"tmdb_key":" k1 ")"), s_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json["access_token"].get<std::string>().empty());
  EXPECT_FALSE(r.json["refresh_token"].get<std::string>().empty());
  // The browser gets two cookies besides the tokens in the JSON body, so the page is signed in at
  // once.
  EXPECT_EQ(r.header.Values("Set-Cookie").size(), 2u);
  EXPECT_TRUE(s_.Done().Done());
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/setup-token"));
  struct stat st;
  ASSERT_EQ(::stat((data_.Path() + "/server.json").c_str(), &st), 0);
  // The mode leaves server.json readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((data_.Path() + "/kavrin.db").c_str(), &st), 0);

  // Nothing in the fixture reacts to Done(), so the server still answers. The second finish must
  // be turned away, and the single user and library found below show that it added nothing.
  auto again = Call("POST", "/kavrin/v1/setup/finish", Finish(), s_.token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["error"]["message"], "setup is already finished");

  // Opens the database on its own connection, so the checks see what was really stored and not
  // what the service remembers.
  auto pool = db::Open(base::Context::Background(), "sqlite:" + data_.Path() + "/kavrin.db");
  ASSERT_TRUE(pool);
  auto users = store::Profiles(pool->get()).ListUsers(base::Context::Background());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].name, "Ada");
  EXPECT_TRUE((*users)[0].owner);
  EXPECT_EQ((*users)[0].id, r.json["profile_id"]);
  auto libs = store::Libraries(pool->get()).ListLibraries(base::Context::Background());
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  EXPECT_EQ((*libs)[0].path, "Movies");
  // The device that finished set-up must count as verified for administration, so the new owner
  // can go on without proving the password again.
  auto admin =
      store::Profiles(pool->get())
          .AdminVerified(base::Context::Background(), r.json["device_id"].get<std::string>(),
                         r.json["profile_id"].get<std::string>());
  // The first check is that the query worked, the second is its answer; testing admin alone would
  // pass even for a false.
  ASSERT_TRUE(admin);
  EXPECT_TRUE(*admin);
  (*pool)->Close();
}

// The agent the finished set-up stored in the settings document.
std::string StoredAgent(const std::string& data_dir) {
  auto pool = db::Open(base::Context::Background(), "sqlite:" + data_dir + "/kavrin.db");
  if (!pool) return "no database: " + pool.error().Message();
  std::string data;
  auto st =
      (*pool)->QueryRow(base::Context::Background(), "select data from settings")->Scan({&data});
  (*pool)->Close();
  if (!st) return "no settings: " + st.error().Message();
  // A missing agent gives an empty text, which matches neither expected name. The pool is already
  // closed here, since data holds its own copy.
  return nlohmann::json::parse(data)["metadata"].value("agent", "");
}

// Without a key anywhere the film database cannot be asked, so the automatic choice reads the
// files' names and NFO files; with a key it is the film database.
TEST_F(SetupServer, TheAutomaticAgentWithoutAKeyReadsTheFiles) {
  ASSERT_TRUE(EnsureToken(data_.Path()));
  // The answers name no agent and no key, so the service has to choose.
  auto r = Call("POST", "/kavrin/v1/setup/finish", Finish(), s_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(StoredAgent(data_.Path()), "local");
}

TEST_F(SetupServer, TheAutomaticAgentWithAKeyIsTheFilmDatabase) {
  ASSERT_TRUE(EnsureToken(data_.Path()));
  // Again no agent is named; the key is the one difference from the test above.
  auto r = Call("POST", "/kavrin/v1/setup/finish", Finish(R"(,"tmdb_key":"k1")"), s_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(StoredAgent(data_.Path()), "kavrin-own");
}

TEST_F(SetupServer, AFolderChosenByItsFullPathIsStoredUnderTheMediaRoot) {
  // The media root is the worker's MEDIA_ROOT; the library keeps the path the worker resolves.
  ASSERT_TRUE(EnsureToken(data_.Path()));
  // dump() adds the quotes and escapes the path, so an unusual temporary folder name cannot break
  // the JSON.
  std::string body = R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                     R"("libraries":[{"name":"Movies","kind":"movies","path":)" +
                     nlohmann::json(media_.Path() + "/Movies").dump() + "}]}";
  auto r = Call("POST", "/kavrin/v1/setup/finish", body, s_.token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto pool = db::Open(base::Context::Background(), "sqlite:" + data_.Path() + "/kavrin.db");
  ASSERT_TRUE(pool);
  auto libs = store::Libraries(pool->get()).ListLibraries(base::Context::Background());
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  // The full path that was sent is stored relative to the media root, just as if "Movies" had been
  // chosen.
  EXPECT_EQ((*libs)[0].path, "Movies");
  (*pool)->Close();
}

TEST_F(SetupServer, FailedCompletionLeavesNothingAndRestoresServerFile) {
  // Settings from before the attempt. After the failure they must read back exactly, so that a
  // failed set-up does not cost the user the port.
  ASSERT_TRUE(base::fs::WriteAtomic(data_.Path() + "/server.json", "{\"port\": 4000}", 0600));
  // A database file in the way that is no SQLite database makes the migration fail.
  ASSERT_TRUE(base::fs::WriteAtomic(data_.Path() + "/kavrin.db", "not a database"));
  auto r = Call("POST", "/kavrin/v1/setup/finish", Finish(), s_.token);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(*base::fs::ReadFile(data_.Path() + "/server.json"), "{\"port\": 4000}");
  EXPECT_TRUE(base::fs::Exists(data_.Path() + "/kavrin.db"));  // it was there before
  // Done() has not ended, so set-up can be tried again; the second attempt below reaches Finish()
  // and is not answered with 409.
  EXPECT_FALSE(s_.Done().Done());

  ::unlink((data_.Path() + "/kavrin.db").c_str());
  ::unlink((data_.Path() + "/server.json").c_str());
  // Replaces the check on the running service with one that accepts every address, so the failure
  // comes later, when the database is used.
  s_.check = [](const base::Context&, std::string_view) -> base::Result<Target> {
    return Target{"16", true};
  };
  // An unreachable PostgreSQL address passes the (replaced) check and then fails to migrate.
  r = Call("POST", "/kavrin/v1/setup/finish",
           Finish(R"(,"database_url":"postgres://nobody@127.0.0.1:1/none?connect_timeout=1")"),
           s_.token);
  EXPECT_EQ(r.status, 500) << r.body;
  // The first attempt had an older server.json to put back. Here there was none, so the file must
  // be gone again, together with the stored database address.
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/database.json"));
  EXPECT_FALSE(base::fs::Exists(data_.Path() + "/server.json"));
}

}  // namespace
}  // namespace kavrin::setup

// Stands outside the kavrin::setup namespace, hence the full names. The table feeds made-up
// detection results to HardwareLabels, so no real hardware is needed.
TEST(Hardware, LabelsAndFallback) {
  namespace hwaccel = salverin::media::hwaccel;
  struct Case {
    std::string name;
    hwaccel::Result in;
    std::vector<std::string> want;
  };
  // The rows cover both sources of a label. A node whose usable flag is not set adds nothing, and
  // VAAPI reported by an accelerator and by a node appears once. The labels are sorted, so
  // "NVIDIA" comes first although vaapi is listed before nvenc.
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"accelerators", {.accelerators = {{"vaapi", {}}, {"nvenc", {}}}}, {"NVIDIA", "VAAPI"}},
      {"usable node only",
       {.render_nodes = {{.path = "/dev/dri/renderD128", .usable = true}}},
       {"VAAPI"}},
      {"unusable node", {.render_nodes = {{.path = "/dev/dri/renderD128"}}}, {}},
      {"no duplicate",
       {.accelerators = {{"vaapi", {}}},
        .render_nodes = {{.path = "/dev/dri/renderD128", .usable = true}}},
       {"VAAPI"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kavrin::setup::HardwareLabels(c.in), c.want) << c.name;

  // Without ffmpeg the answer is the device files' one.
  EXPECT_EQ(
      kavrin::setup::DetectHardware(base::Context::Background(), {.ffmpeg = "/nonexistent/ffmpeg"}),
      kavrin::setup::DeviceFileHardware());
}
