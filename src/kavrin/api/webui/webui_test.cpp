/*
 * Puts the browser interface's handler behind a real HTTP server on a loopback port and checks the
 * status, headers and body a client receives. Each WebTest case starts its own server over a small
 * fixed file set, sends requests through Fetch and compares the replies. The tests at the end need
 * no server: they call NewHandler directly and inspect the files embedded in the program, so they
 * depend on the actual build of the interface.
 */
#include "kavrin/api/webui/webui.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrin::webui {
namespace {

namespace http = base::http;

// Runs a server for as long as the object lives. The thread keeps a pointer to the object, so it
// must stay where it was built; WebTest holds it through a unique_ptr.
class Served {
 public:
  explicit Served(http::Handler h) : server_(std::move(h)) {
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // address is known only after this call, which is why the URL is built from Addr().
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Started last, because the thread uses server_ and listener_ at once.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Served() {
    // Close has to come before join: Serve returns only once the server is closed, and join would
    // otherwise wait for ever.
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

// A reply copied out of the response, so a test can look at it after the response is gone.
struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
};

// A small built application: the handler's rules do not depend on what the real build holds.
const FileSet& Fixture() {
  // Static because the handler keeps a reference to the set and does not copy it. The config.json
  // here deliberately holds another address than the one SetUp passes, so a test can tell the
  // generated answer from the stored file.
  static const FileSet kFiles = {
      {"index.html", "<!doctype html><p>app</p>"},
      {"config.json", R"({"apiBaseUrl":"/embedded"})"},
      {"assets/index-5b2d8e41.js", "console.log('kavrin');\n"},
      {"favicon.svg", "<svg/>"},
      {"icons/icon.svg", "<svg/>"},
      {"manifest.webmanifest", "{}"},
      {"sw.js", "self;"},
  };
  return kFiles;
}

class WebTest : public testing::Test {
 protected:
  void SetUp() override {
    auto h = NewHandler(Fixture(), "/kavrin/v1");
    // ASSERT leaves SetUp at once, so the empty optional is not dereferenced on the next line.
    ASSERT_TRUE(h);
    served_ = std::make_unique<Served>(*h);
  }
  Reply Fetch(std::string_view path, std::string method = "GET",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(served_->Url() + std::string(path));
    for (auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << path;
    // A failed request has been recorded by the EXPECT above; the caller gets a Reply with status
    // 0, so its own checks fail too without reading a missing response.
    if (!resp) return {};
    Reply r{resp->status, resp->header, resp->ReadBody().value_or("")};
    return r;
  }

  http::Client client_;
  std::unique_ptr<Served> served_;
};

std::string Index() { return std::string(Fixture().at("index.html")); }

TEST_F(WebTest, EntryPageForRootAndClientRoutes) {
  // None of these names a servable file: "/icons" is a folder, the last one cleans to "a/movies",
  // and index.html is left out of the file branch so that it gets the same headers as "/".
  for (const char* path : {"/", "/index.html", "/movies/42", "/icons", "/a/./b/../movies"}) {
    Reply r = Fetch(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.body, Index()) << path;
  }
}

TEST_F(WebTest, GeneratedConfiguration) {
  Reply r = Fetch("/config.json");
  EXPECT_EQ(r.status, 200);
  // The fixture's stored file says "/embedded", so this value shows that the generated
  // configuration is answered before the file set is searched.
  EXPECT_EQ(r.body, R"({"apiBaseUrl":"/kavrin/v1"})");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

TEST_F(WebTest, FilesAndTheirCaching) {
  const std::string js(Fixture().at("assets/index-5b2d8e41.js"));
  Reply a = Fetch("/assets/index-5b2d8e41.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, js);
  // The year of caching (31536000 seconds is 365 days) depends only on the "assets/" prefix; sw.js
  // and the manifest below sit outside it and have to be checked again on each use.
  EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/javascript; charset=utf-8");

  // Both ends of a byte range are inclusive, so 0-4 is five bytes, "conso", out of the script's
  // 23, and Content-Range reads "bytes 0-4/23".
  Reply part = Fetch("/assets/index-5b2d8e41.js", "GET", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, js.substr(0, 5));
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-4/" + std::to_string(js.size()));

  Reply sw = Fetch("/sw.js");
  EXPECT_EQ(sw.status, 200);
  EXPECT_EQ(sw.header.Get("Cache-Control"), "no-cache");
  Reply m = Fetch("/manifest.webmanifest");
  EXPECT_EQ(m.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(m.header.Get("Content-Type"), "application/manifest+json");

  Reply head = Fetch("/favicon.svg", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(WebTest, MissingFilesAndOtherMethods) {
  // The text after the last dot, "png" or "js", holds something other than digits, so the path
  // counts as a missing file and does not get the entry page.
  for (const char* path : {"/movies/42.png", "/assets/gone.js"}) {
    Reply r = Fetch(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // A channel's page, which a reload or a link opens directly.
  for (const char* path : {"/live/5.1", "/live/10.12"}) {
    Reply r = Fetch(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, Index()) << path;
  }
  // The method is tested before the path, so even "/" is refused.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    Reply r = Fetch("/", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

TEST_F(WebTest, PathsNeverLeaveTheEmbeddedSet) {
  // The third path has its dots percent-encoded, which checks that they are decoded before the
  // path is cleaned.
  for (const char* path :
       {"/../../etc/passwd", "/assets/../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    // Cleaned to "etc/passwd", which is no file of the set: a client route.
    Reply r = Fetch(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, Index()) << path;
  }
  // The same climb with a file extension: "openssl.cnf" counts as a missing file, so the answer is
  // 404 and not the entry page.
  Reply r = Fetch("/../../etc/ssl/openssl.cnf");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// Every answer carries the page protections: no framing, no type sniffing, no referrer to other
// sites, and a policy that loads only what the application itself serves.
TEST_F(WebTest, SecurityHeadersOnEveryAnswer) {
  // One row or more for each way the handler can answer: entry page, generated configuration,
  // file, missing file and refused method. A new branch in the handler needs a row here.
  struct Case {
    const char* path;
    const char* method;
    int status;
  } cases[] = {
      {"/", "GET", 200},
      {"/link", "GET", 200},
      {"/config.json", "GET", 200},
      {"/assets/index-5b2d8e41.js", "GET", 200},
      {"/favicon.svg", "HEAD", 200},
      {"/assets/gone.js", "GET", 404},
      {"/", "POST", 405},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.path;
    std::string csp = r.header.Get("Content-Security-Policy");
    // The semicolon after script-src and style-src pins 'self' as the entire list: with another
    // source added after it, the text "script-src 'self';" would no longer be found.
    for (const char* part :
         {"default-src 'self'", "script-src 'self';", "style-src 'self';", "media-src 'self' blob:",
          "worker-src 'self' blob:", "object-src 'none'", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << c.path << ": " << part;
    }
    // Covers 'unsafe-inline' and 'unsafe-eval' in any directive.
    EXPECT_EQ(csp.find("unsafe-"), std::string::npos) << c.path;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin") << c.path;
  }
}

TEST(NewHandler, NeedsAnEntryPage) {
  FileSet none = {{"assets/a.js", "x"}};
  EXPECT_FALSE(NewHandler(none, "/kavrin/v1"));
  FileSet files = {{"index.html", "<p>hi</p>"}, {"icons/a.svg", "<svg/>"}};
  EXPECT_TRUE(NewHandler(files, "/api"));
  EXPECT_TRUE(IsFile(files, "icons/a.svg"));
  // The folder exists only as a prefix of a key, and IsFile looks for whole keys.
  EXPECT_FALSE(IsFile(files, "icons"));
}

// The embedded build is whole: its entry page loads only bundles that were embedded with it.
TEST(Dist, EntryPageBundlesAreEmbedded) {
  // ASSERT, because at() on the next line throws when the page is missing.
  ASSERT_TRUE(IsFile(Dist(), "index.html"));
  std::string index(Dist().at("index.html"));
  size_t bundles = 0;
  for (size_t at = index.find("/assets/"); at != std::string::npos;
       at = index.find("/assets/", at + 1)) {
    size_t end = index.find('"', at);
    ASSERT_NE(end, std::string::npos);
    // Drops the leading slash, since the set's keys are relative. For "/assets/a.js" found at 10
    // with its closing quote at 22, this takes 11 characters from 11: "assets/a.js".
    std::string path = index.substr(at + 1, end - at - 1);
    EXPECT_TRUE(IsFile(Dist(), path)) << path;
    ++bundles;
  }
  // Without a minimum count, a page that names no bundle would pass the loop above unchecked.
  EXPECT_GE(bundles, 2u) << "a script and a stylesheet";
  // The policy allows no inline code: every script is a file, and no markup carries styles or
  // event handlers.
  for (size_t at = index.find("<script"); at != std::string::npos;
       at = index.find("<script", at + 1)) {
    // The opening tag up to its closing bracket. An inline script has no src attribute and fails
    // the check below.
    std::string tag = index.substr(at, index.find('>', at) - at);
    EXPECT_NE(tag.find(" src=\"/"), std::string::npos) << tag;
  }
  // The leading space makes the attribute names match only where an attribute begins, not at the
  // end of a longer word.
  for (const char* inline_code : {"<style", " style=", " onload=", " onerror=", "javascript:"}) {
    EXPECT_EQ(index.find(inline_code), std::string::npos) << inline_code;
  }
  EXPECT_TRUE(IsFile(Dist(), "config.json"));
}

}  // namespace
}  // namespace kavrin::webui
