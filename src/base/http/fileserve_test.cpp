/*
 * Runs real servers on loopback ports and checks what a client gets back when content is served
 * whole, in ranges, under conditions, over TLS, or from a source that ends too early. Each fixture
 * or helper starts Serve on a thread of its own and, to end, closes the server before it joins
 * that thread. Fetch goes through the Client and reads whole bodies, while the raw connections
 * send a target untouched or stop reading at a chosen moment. File contents follow a known
 * pattern, so replies are compared byte by byte. For parked replies a callback records status and
 * bytes sent under a mutex, and the tests read that record from their own thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Serves one handler from construction to destruction. Whatever the handler captures by reference
// must outlive this object, since requests run on the server's side until the destructor has
// finished.
class Served {
 public:
  // With tls, the server end of TLS on each connection.
  explicit Served(Handler h, std::shared_ptr<const net::TLSConfig> tls = nullptr)
      : server_(std::move(h)) {
    // Port 0 lets the system pick a free port, so the address has to be read back from the
    // listener. That happens before the TLS wrapper takes the listener over.
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = (tls ? "https://" : "http://") + listener_->Addr();
    if (tls) listener_ = std::make_unique<testing_tls::TLSListener>(std::move(listener_), tls);
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Served() {
    // Serve returns once the server is closed. Joining first would wait forever on a thread that
    // is still accepting.
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

// Fetch returns this with status 0 when the request itself failed, so a caller's status check
// fails as well instead of reading an absent reply.
struct Reply {
  int status = 0;
  Header header;
  std::string body;
};

// Sends one request and reads the whole body into memory. The url must parse, as the result is
// dereferenced unchecked. Failures are reported with EXPECT because ASSERT cannot be used in a
// function that returns a value; a body that breaks off is reported and comes back empty.
Reply Fetch(Client& c, const std::string& url, std::vector<std::pair<std::string, std::string>> hs,
            std::string method = "GET") {
  Request req;
  req.method = method;
  req.url = *ParseURL(url);
  for (auto& [k, v] : hs) req.header.Set(k, v);
  auto resp = c.Do(Context::Background(), req);
  EXPECT_TRUE(resp.has_value()) << url;
  if (!resp) return {};
  Reply r{resp->status, resp->header, ""};
  auto b = resp->ReadBody();
  EXPECT_TRUE(b.has_value()) << url;
  r.body = b.value_or("");
  return r;
}

// No character repeats, so a wrong offset shows in the text: offset 10 is 'a', and the last three
// bytes, 33 to 35, are "xyz".
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
// The same instant as kModText, while kEarlier is one second before it. The date conditions are
// tested on both sides of that boundary.
const Time kMod = Time{} + std::chrono::seconds(1700000000);
const std::string kModText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";

TEST(ServeContent, RangesAndConditions) {
  Served s([](ResponseWriter& w, Request& r) {
    auto src = StringSource(kData);
    // The extra 300ms checks that times are cut to whole seconds before they are compared.
    // Unfloored, 22:13:20.3 would be later than the 22:13:20 the client sends back, and
    // If-Modified-Since would give 200 instead of 304.
    ServeContent(w, r, {.name = "clip.mp4", .mod_time = kMod + 300ms, .etag = "\"v1\""}, *src);
  });
  Client c;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", {}, 200, kData, ""},
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/36"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "xyz", "bytes 33-35/36"},
      {"suffix longer than content", {{"Range", "bytes=-100"}}, 206, kData, "bytes 0-35/36"},
      {"open end", {{"Range", "bytes=30-"}}, 206, "uvwxyz", "bytes 30-35/36"},
      {"end clipped", {{"Range", "bytes=34-1000"}}, 206, "yz", "bytes 34-35/36"},
      {"past the end",
       {{"Range", "bytes=36-"}},
       416,
       "416 requested range not satisfiable\n",
       "bytes */36"},
      {"zero suffix",
       {{"Range", "bytes=-0"}},
       416,
       "416 requested range not satisfiable\n",
       "bytes */36"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "416 requested range not satisfiable\n", ""},
      {"garbage", {{"Range", "bytes=x-1"}}, 416, "416 requested range not satisfiable\n", ""},
      {"other unit ignored", {{"Range", "items=0-1"}}, 200, kData, ""},
      {"overlaps larger than content", {{"Range", "bytes=0-30,1-31"}}, 200, kData, ""},
      {"if-range same tag",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       "01",
       "bytes 0-1/36"},
      {"if-range stale tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}}, 200, kData, ""},
      {"if-range weak tag", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, 200, kData, ""},
      {"if-range same date",
       {{"Range", "bytes=0-1"}, {"If-Range", kModText}},
       206,
       "01",
       "bytes 0-1/36"},
      {"if-range older date", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 200, kData, ""},
      {"if-none-match hit", {{"If-None-Match", "\"x\", \"v1\""}}, 304, "", ""},
      {"if-none-match weak hit", {{"If-None-Match", "W/\"v1\""}}, 304, "", ""},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, "", ""},
      {"if-none-match miss", {{"If-None-Match", "\"v2\""}}, 200, kData, ""},
      {"if-modified-since same", {{"If-Modified-Since", kModText}}, 304, "", ""},
      {"if-modified-since older", {{"If-Modified-Since", kEarlier}}, 200, kData, ""},
      // If-None-Match decides alone when both are present.
      {"none-match beats modified-since",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModText}},
       200,
       kData,
       ""},
      {"if-match miss", {{"If-Match", "\"v0\""}}, 412, "", ""},
      {"if-match weak never matches", {{"If-Match", "W/\"v1\""}}, 412, "", ""},
      {"if-match hit", {{"If-Match", "\"v1\""}, {"Range", "bytes=1-1"}}, 206, "1", "bytes 1-1/36"},
      {"if-unmodified-since older", {{"If-Unmodified-Since", kEarlier}}, 412, "", ""},
      {"if-unmodified-since same", {{"If-Unmodified-Since", kModText}}, 200, kData, ""},
  };
  for (const auto& tc : cases) {
    auto r = Fetch(c, s.Url() + "/clip", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range) << tc.name;
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(r.header.Get("Content-Type"), "video/mp4") << tc.name;
      EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes") << tc.name;
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(tc.body.size())) << tc.name;
    }
    // The tag is set before the conditions are decided, so 304 and 416 replies carry it too. For
    // 412 it is not checked here.
    if (tc.status != 412) {
      EXPECT_EQ(r.header.Get("ETag"), "\"v1\"") << tc.name;
    }
  }
  // HEAD tells the length without a body.
  auto head = Fetch(c, s.Url() + "/clip", {{"Range", "bytes=0-9"}}, "HEAD");
  // A HEAD request takes the same path through the range code as GET, so the status is 206 and the
  // length is that of the range, 9 - 0 + 1 = 10, not the 36 of the content.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // The Last-Modified date is whole seconds.
  auto plain = Fetch(c, s.Url() + "/clip", {});
  EXPECT_EQ(plain.header.Get("Last-Modified"), kModText);
}

TEST(ServeContent, MultipleRanges) {
  Served s([](ResponseWriter& w, Request& r) {
    auto src = StringSource(kData);
    ServeContent(w, r, {.name = "a.txt"}, *src);
  });
  Client c;
  // The space after the first comma must be trimmed, and "-2" becomes 34-35. The lengths add up to
  // 2 + 3 + 2 = 7, below 36, so the ranges are kept and sent as parts.
  auto r = Fetch(c, s.Url() + "/a", {{"Range", "bytes=0-1, 10-12,-2"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.header.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random for each reply, so the expected body can only be built from the one in
  // the header.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  std::string part_type = "Content-Type: text/plain; charset=utf-8\r\n";
  // The first delimiter has no line break before it. Each later one starts with the CRLF that ends
  // the previous part's data, and the closing one has two more dashes. A byte too many anywhere
  // would also put Content-Length out of step with the body.
  std::string want =
      "--" + boundary + "\r\n" + part_type + "Content-Range: bytes 0-1/36\r\n\r\n01\r\n--" +
      boundary + "\r\n" + part_type + "Content-Range: bytes 10-12/36\r\n\r\nabc\r\n--" + boundary +
      "\r\n" + part_type + "Content-Range: bytes 34-35/36\r\n\r\nyz\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
}

// A source that ends before the size it claims.
class ShortSource : public ContentSource {
 public:
  int64_t Size() const override { return 1 << 20; }
  // Gives 102400 bytes in all and then 0, which means the end. Through a 64 KiB buffer that is
  // 65536 bytes, then 36864, then the 0 that makes the copy abort the reply.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (off >= 100 << 10) return size_t{0};
    size_t n = std::min<size_t>(buf.size(), (100 << 10) - off);
    std::fill_n(buf.data(), n, 'x');
    return n;
  }
};

TEST(ServeContent, ContentThatShrinksIsCutShort) {
  Served s([](ResponseWriter& w, Request& r) {
    ShortSource src;
    ServeContent(w, r, {.name = "x.bin"}, src);
  });
  Client c;
  auto resp = c.Get(Context::Background(), s.Url() + "/x");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  // The status and a length of 1 MiB were sent before the source ran dry, so the failure can no
  // longer show in the status. It has to show as an error while the body is read.
  EXPECT_FALSE(resp->ReadBody().has_value());
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files. SetUp still clears the directory, in case an earlier run left one behind under the
    // same name.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavrin-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "root" / "app");
    std::filesystem::create_directories(dir_ / "root" / "empty");
    // Lies beside root, not in it, so its text in a reply proves that a path climbed out.
    Put("secret.txt", "outside");
    Put("root/hello.txt", "hello world");
    Put("root/app/index.html", "<p>app</p>");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(const std::string& rel, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // server opens it.
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }
  // Writes the target to the socket as it stands, with no URL parsing on the client's side that
  // might tidy up the dots. The read loop ends only on an error, so the request asks for the
  // connection to be closed after the reply.
  std::string Raw(const std::string& addr, const std::string& target) {
    auto c = net::Dial(Context::Background(), addr);
    EXPECT_TRUE(c.has_value());
    if (!c) return "";
    EXPECT_TRUE((*c)->Write("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .has_value());
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      out.append(buf, *n);
    }
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(FileServerTest, ServesFilesInsideRootOnly) {
  // StripPrefix turns "/static/hello.txt" into "/hello.txt" before FileServer sees it. A path
  // without the prefix, such as "/other/hello.txt", gets 404 without reaching the file system.
  Served s(StripPrefix("/static", FileServer((dir_ / "root").string())));
  Client c;
  auto hello = Fetch(c, s.Url() + "/static/hello.txt", {});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello world");
  EXPECT_EQ(hello.header.Get("Content-Type"), "text/plain; charset=utf-8");
  std::string etag = hello.header.Get("ETag");
  ASSERT_FALSE(etag.empty());
  // The tag is built from the file's modification time and size, so an untouched file gives the
  // same one on the next request.
  EXPECT_EQ(Fetch(c, s.Url() + "/static/hello.txt", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Fetch(c, s.Url() + "/static/hello.txt", {{"Range", "bytes=6-"}}).body, "world");

  // A directory is answered with its index.html, and the content type comes from that name.
  // "empty" has no such file, which gives 404 and no listing.
  auto app = Fetch(c, s.Url() + "/static/app/", {});
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "<p>app</p>");
  EXPECT_EQ(app.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Fetch(c, s.Url() + "/static/empty", {}).status, 404);
  EXPECT_EQ(Fetch(c, s.Url() + "/static/missing.txt", {}).status, 404);
  EXPECT_EQ(Fetch(c, s.Url() + "/other/hello.txt", {}).status, 404);
  EXPECT_EQ(Fetch(c, s.Url() + "/static/hello.txt", {}, "POST").status, 405);

  std::string addr = s.Url().substr(7);
  // Once the prefix is gone, "/../secret.txt" is cleaned as an absolute path to "/secret.txt",
  // which is looked up under root and does not exist there. The check is on the outside file's
  // text, not on a particular status.
  for (std::string target : {"/static/../secret.txt", "/static/../../secret.txt",
                             "/static/%2e%2e/secret.txt", "/static/app/../../secret.txt"}) {
    std::string reply = Raw(addr, target);
    EXPECT_EQ(reply.find("outside"), std::string::npos) << target << "\n" << reply;
  }
}

TEST_F(FileServerTest, LargeSparseFileRanges) {
  std::string big = (dir_ / "root" / "big.mkv").string();
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length to 1 GiB without writing the data. Only the last four bytes are written, at
  // offset 1073741820, so the suffix range "bytes=-4" has something to find.
  ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
  ASSERT_EQ(::pwrite(fd, "tail", 4, (int64_t{1} << 30) - 4), 4);
  ::close(fd);
  Served s(FileServer((dir_ / "root").string()));
  Client c;
  auto first = Fetch(c, s.Url() + "/big.mkv", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body.size(), 100u);
  EXPECT_EQ(first.header.Get("Content-Range"), "bytes 0-99/1073741824");
  EXPECT_EQ(first.header.Get("Content-Type"), "video/x-matroska");
  EXPECT_EQ(Fetch(c, s.Url() + "/big.mkv", {{"Range", "bytes=-4"}}).body, "tail");
  EXPECT_EQ(Fetch(c, s.Url() + "/big.mkv", {{"Range", "bytes=1073741824-"}}).status, 416);
  // A stale validator gets the whole file: look at the header only.
  Request req;
  req.url = *ParseURL(s.Url() + "/big.mkv");
  req.header.Set("Range", "bytes=0-99");
  req.header.Set("If-Range", "\"stale\"");
  // The 1 GiB body is left unread. Locals are destroyed in reverse order, so this reply and the
  // client are gone before the destructor of Served joins the server thread.
  auto resp = c.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Length"), "1073741824");
}

// File bytes over plain TCP (straight from the file) and over TLS (through the connection's
// buffer), on one keep-alive connection: whole files, ranges that cross the pieces the server
// sends in, HEAD, short and empty files, several ranges, and a file that shrinks after it was
// opened. Each served by a handler that writes as it goes (ServeContent) and by one whose reply
// waits parked for the client between writes (ServeContentParked).
class FileBytes : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  bool TLS() const { return std::get<0>(GetParam()); }
  bool Parked() const { return std::get<1>(GetParam()); }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kavrin-filebytes-" + std::to_string(::getpid()) + "-" + (TLS() ? "tls" : "tcp") +
            (Parked() ? "-parked" : ""));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Bytes that differ at every offset modulo a prime, so a piece from the wrong place shows.
    big_.resize((3 << 20) + 12345);
    // The period of 251 does not divide the buffer sizes: offset 0 holds 'a', but offset 65536
    // holds 'z', since 65536 % 251 is 25. The content also ends 12345 bytes past 48 buffers of 64
    // KiB, so the last piece is a short one.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 251 % 26);
    Put("big.bin", big_);
    Put("small.txt", "hello world");
    Put("empty.txt", "");
    Put("shrinks.bin", big_.substr(0, 1 << 20));

    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/shrinks.bin") {
        // Opened at its full size, cut to a quarter before the reply goes out.
        auto src = OpenFileSource((dir_ / "shrinks.bin").string());
        if (!src) return WriteError(w, src.error().Message(), 500);
        // The source took its size when it was opened, so the reply still promises 1048576 bytes
        // while 262144 are left. This works once per test: a second request would open the file at
        // its reduced size and get a complete reply. SetUp writes it anew.
        std::filesystem::resize_file(dir_ / "shrinks.bin", 1 << 18);
        if (Parked()) return ServeContentParked(w, r, {.name = "shrinks.bin"}, std::move(*src));
        ServeContent(w, r, {.name = "shrinks.bin"}, **src);
        return;
      }
      if (!Parked()) return FileServer(dir_.string())(w, r);
      // The leading slash has to go, because joining a path with an absolute one discards the left
      // side: dir_ / "/big.bin" would be "/big.bin".
      auto src = OpenFileSource((dir_ / r.url.path.substr(1)).string());
      if (!src) return WriteError(w, "404 page not found", 404);
      ServeContentParked(w, r, {.name = r.url.path}, std::move(*src));
    });
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    std::string addr = (*l)->Addr();
    net::ListenerPtr listener = std::move(*l);
    ClientOptions co;
    if (TLS()) {
      net::TLSOptions so;
      so.certificate = testing_tls::SelfSigned();
      auto cfg = net::TLSConfig::NewServer(so);
      ASSERT_TRUE(cfg.has_value());
      listener = std::make_unique<testing_tls::TLSListener>(std::move(listener), *cfg);
      net::TLSOptions o;
      // The server's certificate is self-signed, so no authority vouches for it and verification
      // would fail the handshake.
      o.insecure_skip_verify = true;
      co.tls = *net::TLSConfig::NewClient(o);
      url_ = "https://" + addr;
    } else {
      url_ = "http://" + addr;
    }
    listener_ = std::move(listener);
    client_ = std::make_unique<Client>(co);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void TearDown() override {
    client_.reset();
    // TearDown also runs after an ASSERT in SetUp has failed, when the server may not exist or its
    // thread may not have started. Hence both checks.
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }

  std::filesystem::path dir_;
  std::string big_, url_;
  std::unique_ptr<Server> server_;
  net::ListenerPtr listener_;
  std::unique_ptr<Client> client_;
  std::thread thread_;
};

TEST_P(FileBytes, WholeRangesHeadAndShortFiles) {
  const int64_t size = static_cast<int64_t>(big_.size());
  // Both ends count, as in a Range header: part(1000000, 2200000) is 1200001 bytes.
  auto part = [&](int64_t a, int64_t b) { return big_.substr(a, b - a + 1); };
  struct Case {
    std::string name, path, method, range;
    int status;
    std::string body;
    std::string content_length;
  } cases[] = {
      {"whole big file", "/big.bin", "GET", "", 200, big_, std::to_string(size)},
      {"small file", "/small.txt", "GET", "", 200, "hello world", "11"},
      {"empty file", "/empty.txt", "GET", "", 200, "", "0"},
      {"range inside the first piece", "/big.bin", "GET", "bytes=100-199", 206, part(100, 199),
       "100"},
      {"range across pieces", "/big.bin", "GET", "bytes=1000000-2200000", 206,
       part(1000000, 2200000), "1200001"},
      {"one byte at the end", "/big.bin", "GET", "bytes=-1", 206, part(size - 1, size - 1), "1"},
      {"open-ended range", "/big.bin", "GET", "bytes=3000000-", 206, part(3000000, size - 1),
       std::to_string(size - 3000000)},
      {"range of a small file", "/small.txt", "GET", "bytes=6-", 206, "world", "5"},
      {"HEAD of the big file", "/big.bin", "HEAD", "", 200, "", std::to_string(size)},
      {"HEAD of a range", "/big.bin", "HEAD", "bytes=0-1048575", 206, "", "1048576"},
      {"range past the end", "/small.txt", "GET", "bytes=20-", 416, "", ""},
  };
  // Twice, so that every case also follows every other on the same connection.
  for (int round = 0; round < 2; ++round) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      std::vector<std::pair<std::string, std::string>> hs;
      if (!tc.range.empty()) hs.emplace_back("Range", tc.range);
      auto got = Fetch(*client_, url_ + tc.path, hs, tc.method);
      EXPECT_EQ(got.status, tc.status);
      // A 416 reply carries an error text, so neither the length nor the body in the table applies
      // to it.
      if (tc.status == 416) continue;
      EXPECT_EQ(got.header.Get("Content-Length"), tc.content_length);
      EXPECT_EQ(got.body.size(), tc.body.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
      EXPECT_TRUE(got.body == tc.body) << "the bytes differ";
    }
  }
}

TEST_P(FileBytes, SeveralRangesInOneReply) {
  auto got = Fetch(*client_, url_ + "/big.bin", {{"Range", "bytes=0-9,2000000-2100000"}});
  EXPECT_EQ(got.status, 206);
  // The file holds nothing but lowercase letters, so a blank line or a header name found in the
  // body belongs to the multipart framing, never to the content.
  auto first = got.body.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(got.body.substr(first + 4, 10), big_.substr(0, 10));
  auto second = got.body.find("Content-Range: bytes 2000000-2100000/");
  ASSERT_NE(second, std::string::npos);
  auto start = got.body.find("\r\n\r\n", second) + 4;
  EXPECT_TRUE(got.body.substr(start, 100001) == big_.substr(2000000, 100001));
  // The server adds up part heads, ranges and closing delimiter before it sends any of them. A
  // mistake in that sum would break the next request on the connection.
  EXPECT_EQ(std::stoll(got.header.Get("Content-Length")), static_cast<int64_t>(got.body.size()));
}

TEST_P(FileBytes, AFileThatShrinksIsCutShortAndTheServerGoesOn) {
  auto resp = client_->Get(Context::Background(), url_ + "/shrinks.bin");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Length"), std::to_string(1 << 20));
  EXPECT_FALSE(resp->ReadBody().has_value()) << "a short body passed for complete";
  EXPECT_EQ(Fetch(*client_, url_ + "/small.txt", {}).body, "hello world");
}

INSTANTIATE_TEST_SUITE_P(Transport, FileBytes,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "TLS" : "TCP") +
                                  (std::get<1>(info.param) ? "Parked" : "");
                         });

// A file far larger than what the sockets between server and client hold, served with
// ServeContentParked.
// Over plain TCP (straight from the file) and over TLS (through memory).
class ParkedFile : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int64_t kSize = 32 << 20;
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("kavrin-parked-" + std::to_string(::getpid()) + ".bin"))
                .string();
    bytes_.resize(kSize);
    for (int64_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<char>('a' + i % 251 % 26);
    std::ofstream(path_, std::ios::binary) << bytes_;
    std::shared_ptr<const net::TLSConfig> tls;
    if (GetParam()) {
      net::TLSOptions so;
      so.certificate = testing_tls::SelfSigned();
      tls = *net::TLSConfig::NewServer(so);
      client_tls_ = *net::TLSConfig::NewClient({.insecure_skip_verify = true});
    }
    // With a null config the server speaks plain TCP, so the same handler covers both transports.
    served_ = std::make_unique<Served>(
        [this](ResponseWriter& w, Request& r) {
          if (r.url.path == "/small") return WriteText(w, 200, "small");
          auto src = OpenFileSource(path_);
          if (!src) return WriteError(w, "404 page not found", 404);
          ContentInfo info{.name = "f.bin",
                           .mod_time = Time{} + std::chrono::seconds(1'000'000'000)};
          ServeContentParked(w, r, info, std::move(*src), [this](int status, int64_t sent) {
            // The callback runs on the server's side while the test thread may be calling Ended,
            // so both take the lock.
            std::lock_guard l(mu_);
            ended_.emplace_back(status, sent);
          });
        },
        tls);
  }
  void TearDown() override {
    // The server has to stop before the file and the other members go. mu_ and ended_ are declared
    // after served_ and would be destroyed before it, although the handler's callback uses them.
    served_.reset();
    std::filesystem::remove(path_);
  }
  std::string Addr() const { return served_->Url().substr(served_->Url().find("//") + 2); }
  ClientOptions Options() const { return {.tls = client_tls_}; }
  // A player's own connection to the server.
  net::ConnPtr Dial() const {
    auto c = net::Dial(Context::Background(), Addr());
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    if (!client_tls_) return std::move(*c);
    return net::TLSClient(std::move(*c), client_tls_, "127.0.0.1");
  }
  // How the replies ended: their status and the body bytes they sent.
  std::vector<std::pair<int, int64_t>> Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

  std::string path_, bytes_;
  std::shared_ptr<const net::TLSConfig> client_tls_;
  std::unique_ptr<Served> served_;
  std::mutex mu_;
  // Guarded by mu_, in the order the replies ended. Requests for "/small" are not recorded, so
  // they do not disturb the counts.
  std::vector<std::pair<int, int64_t>> ended_;
};

// Polls every 5ms. The condition is tested before the clock, so it is tried at least once even
// with no time allowed.
bool Eventually(const std::function<bool()>& ok, Duration within = 10s) {
  Time until = Clock::now() + within;
  while (!ok()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads a reply's head off a raw connection; what came of the body after it stays in body.
bool ReadHead(net::Conn& c, std::string& body) {
  // A read may return the head together with the first body bytes. Those must be kept, since the
  // server will not send them again. The string has to be empty at the start, or old bytes would
  // be taken for part of the head.
  std::string buf(64 << 10, '\0');
  while (body.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(buf);
    if (!n) return false;
    body.append(buf.data(), *n);
  }
  body.erase(0, body.find("\r\n\r\n") + 4);
  return true;
}

TEST_P(ParkedFile, PlayersThatStopReadingHoldNoThreadAndThenGetEveryByte) {
  Client client(Options());
  // Comes before the count so that whatever threads a first request starts are already in the
  // baseline.
  ASSERT_EQ(Fetch(client, served_->Url() + "/small", {}).body, "small");
  const int threads_before = testing_tls::ThreadCount();
  constexpr int kPlayers = 16;
  std::vector<net::ConnPtr> players;
  std::vector<std::string> got(kPlayers);
  for (int i = 0; i < kPlayers; ++i) {
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    ASSERT_TRUE(ReadHead(*c, got[i]));
    players.push_back(std::move(c));
  }
  // The replies fill the sockets and wait for their players, parked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Fetch(client, served_->Url() + "/small", {}).body, "small");
  // One thread per waiting reply would add 16, and the limit is fewer than 8.
  EXPECT_LT(testing_tls::ThreadCount() - threads_before, kPlayers / 2)
      << "replies waiting for their players hold threads";
  // If a reply had ended by now, the sockets would have swallowed it whole and the thread count
  // above would prove nothing.
  EXPECT_TRUE(Ended().empty());
  // Now they read, slowly at first.
  std::vector<std::thread> readers;
  for (int i = 0; i < kPlayers; ++i) {
    readers.emplace_back([&, i] {
      std::string buf(64 << 10, '\0');
      players[i]->SetReadDeadline(Clock::now() + 60s);
      // Stops by size, as the connection stays open after the reply and a further read would wait
      // for the deadline. The bytes ReadHead left over count too. Each thread touches only its own
      // connection and string, so no lock is needed.
      while (static_cast<int64_t>(got[i].size()) < kSize) {
        auto n = players[i]->Read(buf);
        if (!n) break;
        got[i].append(buf.data(), *n);
        if (got[i].size() < (1 << 20)) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kPlayers; ++i) {
    EXPECT_EQ(got[i].size(), bytes_.size()) << "player " << i;
    EXPECT_TRUE(got[i] == bytes_) << "player " << i << " got other bytes";
  }
  // A player can hold its last byte before the server has run the callback, so the record is
  // waited for.
  EXPECT_TRUE(Eventually([&] { return Ended().size() == kPlayers; }));
  for (auto [status, sent] : Ended()) EXPECT_EQ(sent, kSize);
}

TEST_P(ParkedFile, TellsHowEachReplyEnded) {
  Client client(Options());
  EXPECT_EQ(Fetch(client, served_->Url() + "/f.bin", {{"Range", "bytes=10-1048585"}}).status, 206);
  EXPECT_EQ(Fetch(client, served_->Url() + "/f.bin", {}, "HEAD").status, 200);
  EXPECT_EQ(Fetch(client, served_->Url() + "/f.bin", {{"Range", "bytes=99999999-"}}).status, 416);
  EXPECT_EQ(Fetch(client, served_->Url() + "/f.bin",
                  {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}})
                .status,
            304);
  auto ended = Ended();
  ASSERT_EQ(ended.size(), 4u);
  // The range 10-1048585 includes both ends, so it is 1048576 bytes. The count covers content
  // alone, without the reply's head.
  EXPECT_EQ(ended[0], std::make_pair(206, int64_t{1048576}));
  // HEAD, 416 and 304 replies have no content to send, so the callback is called at once with 0
  // bytes and nothing is parked.
  EXPECT_EQ(ended[1], std::make_pair(200, int64_t{0}));
  EXPECT_EQ(ended[2].first, 416);
  EXPECT_EQ(ended[3], std::make_pair(304, int64_t{0}));
}

TEST_P(ParkedFile, AFileTruncatedWhileServedIsCutShortAndTheServerGoesOn) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=100-\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(ReadHead(*c, got));
  // Gives the reply time to fill the sockets and park, so that the truncation meets it halfway.
  std::this_thread::sleep_for(200ms);
  std::filesystem::resize_file(path_, 2 << 20);
  std::string buf(64 << 10, '\0');
  c->SetReadDeadline(Clock::now() + 30s);
  for (;;) {
    auto n = c->Read(buf);
    // The cut must reach the client as the end of the connection. A timeout would mean it was left
    // waiting for bytes that never come.
    if (!n) {
      // A plain connection is closed; a TLS one may end without its closing record.
      EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "the cut reply did not end";
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_LT(static_cast<int64_t>(got.size()), kSize - 100) << "a cut body passed for whole";
  // How much arrives depends on the socket buffers, so only its content is fixed: it has to match
  // the file from offset 100 on.
  EXPECT_TRUE(got == std::string_view(bytes_).substr(100, got.size()));
  Client client(Options());
  EXPECT_EQ(Fetch(client, served_->Url() + "/small", {}).body, "small");
}

INSTANTIATE_TEST_SUITE_P(Transport, ParkedFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

TEST(HTTPDate, ParsesTheThreeForms) {
  Time want = Time{} + std::chrono::seconds(784111777);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  // The two-digit year 94 is read as 1994. In the third form the day is padded with a space, not a
  // zero. Formatting gives the first form again.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace base::http
