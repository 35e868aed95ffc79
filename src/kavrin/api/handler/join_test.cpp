// The node routes over a real one-port listener (TLS and plain HTTP) on both engines.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/process.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/fleet/pki/pki.h"
#include "kavrin/fleet/tlsmux/tlsmux.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/update/testing.h"
#include "media/credential/transport.h"
#include "salverin/api/db/db.h"
#include "salverin/api/server/server.h"
#include "salverin/api/store/store.h"

namespace kavrin::handler {
namespace {

using namespace hubtest;
namespace fs = std::filesystem;
namespace net = base::net;

// The worker registry handed to the routes when a test brings no hub of its own. A request that
// gets through the device check is counted in reached and answered 401, so the counter, not the
// status, proves that it arrived. Server threads call it while the test reads, so workers and
// dropped are used under mu.
class FakeTunnel : public WorkerHub {
 public:
  std::vector<WorkerInfo> Workers() override {
    std::lock_guard l(mu);
    return workers;
  }
  void ServeHTTP(ResponseWriter& w, Request&) override {
    reached++;
    ReplyText(w, 401, "unauthorized");
  }
  // Atomic because the endpoint raises it on a server thread without taking mu.
  std::atomic<int> reached{0};
  std::mutex mu;
  std::vector<WorkerInfo> workers;
  std::vector<std::string> dropped;
};

// Farm client that succeeds at every call and keeps the ids it was given. Admission and removal
// have no effect beyond these lists, so a test with a real coordinator must enable the worker
// itself.
class FakeFarm : public FarmWorkers {
 public:
  base::Result<std::vector<FarmWorker>> Workers(const base::Context&) override {
    std::lock_guard l(mu);
    return workers;
  }
  base::Status DeleteWorker(const base::Context&, std::string_view id) override {
    std::lock_guard l(mu);
    deleted.emplace_back(id);
    return base::Ok();
  }
  base::Status AdmitWorker(const base::Context&, std::string_view id, std::string_view) override {
    std::lock_guard l(mu);
    admitted.emplace_back(id);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<FarmWorker> workers;
  // Ids in call order, repeats kept: a node that joins twice appears twice in admitted. Admission
  // runs off the join request, so a test has to wait for it and not read the list right after the
  // reply.
  std::vector<std::string> admitted, deleted;
};

// Runs a shell command; the exit status.
int Shell(const std::string& cmd) {
  // std::system gives a wait status, not an exit code. A command ended by a signal, or one that
  // could not be started, gives -1, which differs from every exit status, so a comparison with 0
  // still fails.
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The whole file as text; a file that cannot be opened gives an empty string, so a missing file
// shows up as a failed comparison and not as an error.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class JoinTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or a fatal failure in the base set-up returns only from that function. Going on here
    // would use a store and settings that may not have been made.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = key_dir_ / "join";
    fs::create_directories(dir_);
    auto a = pki::Load((dir_ / "pki").string());
    ASSERT_TRUE(a) << a.error().Message();
    authority_ = std::make_shared<pki::Authority>(std::move(*a));
    control_ = std::make_shared<JoinControl>();
    control_->authority = authority_;
    // The offset is read at each call, so a test can set skew_ while the server runs and the
    // routes see the time jump at their next look at the clock.
    control_->now = [this] { return base::Now() + std::chrono::seconds(skew_.load()); };
    // The farm client is made only when a coordinator address is set, so some address has to stand
    // here for farm_ to be used. Tests with a listening coordinator replace it before StartJoin.
    control_->salverin = "http://127.0.0.1:1";
    control_->farm = [this](const std::string&) { return farm_; };
  }

  // The hub on one port for TLS and plain HTTP, every device admitted as the administrator
  // unless devices are required; the workers' registry is the fake tunnel unless given.
  void StartJoin(bool require_devices = false, std::shared_ptr<WorkerHub> workers = nullptr) {
    // Tests change control_ before calling this. It may run a second time in one test, but only
    // after the first server is closed and its thread joined, since assigning to a running
    // std::thread ends the process.
    if (!workers) workers = tunnel_;
    HubDeps deps{.gate = {.accounts = StoreAccounts(store_->profiles),
                          .settings = settings_.get(),
                          .token = "worker-secret",
                          .require_devices = require_devices},
                 .version = "0.1.70",
                 .access_log = [this](const base::http::AccessEntry& e) {
                   // The log callback runs on server threads, while Requested reads the same list
                   // from the test's thread.
                   std::lock_guard l(log_mu_);
                   paths_.push_back(e.method + " " + e.path);
                 }};
    std::vector<ModuleFactory> modules;
    modules.push_back(WorkerRoutes({.hub = workers}));
    modules.push_back(JoinRoutes({.control = control_,
                                  .profiles = store_->profiles,
                                  .settings = settings_.get(),
                                  .hub = workers,
                                  .drop =
                                      [this](std::string_view name) {
                                        // Dropped names go to the fake tunnel even when another
                                        // hub was passed in, so a drop in such a test is recorded
                                        // but closes nothing in that hub.
                                        std::lock_guard l(tunnel_->mu);
                                        tunnel_->dropped.emplace_back(name);
                                      },
                                  .version = "0.1.70"}));
    hub_ = New(std::move(deps), std::move(modules));
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    // Port 0 lets the system choose a free port, so the address has to be read back from the
    // listener. That happens before the listener is moved into the TLS and plain HTTP splitter,
    // which owns it from then on.
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = (*l)->Addr();
    port_ = addr_.substr(addr_.rfind(':') + 1);
    auto tls = authority_->ServerTLSFor(std::nullopt);
    ASSERT_TRUE(tls);
    listener_ = tlsmux::Listener::New(std::move(*l), *tls);
    url_ = "http://" + addr_;
    // Serve holds this thread until the server is closed, so the order at the end is Close first
    // and join after it.
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  // A client over TLS by the name "kavrin", with a node certificate when given.
  std::unique_ptr<base::http::Client> TLSClient(std::optional<net::Certificate> cert = {}) {
    base::http::ClientOptions o;
    o.tls = *pki::ClientTLS(authority_->ca_pem, cert);
    std::string addr = addr_;
    // The address asked for is ignored and the test listener is dialled. This way "kavrin" needs
    // no name lookup, while the TLS check still runs against that name. The address is captured by
    // value, so the client keeps it if the fixture's changes.
    o.dial = [addr](const base::Context& ctx, std::string_view) {
      return net::Dial(ctx, addr, std::chrono::seconds(5));
    };
    return std::make_unique<base::http::Client>(o);
  }

  // One request over TLS. The host in the URL is the name in the server's certificate, with the
  // listener's port. A body is sent as JSON with its exact length. A failed connection is recorded
  // as a test failure and gives an empty reply, so the caller carries on to its own checks.
  Reply DoTLS(base::http::Client& c, std::string method, std::string path, std::string body = "") {
    Request req;
    req.method = method;
    req.url = *base::http::ParseURL("https://kavrin:" + port_ + path);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    auto resp = c.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return Reply{resp->status, resp->header, resp->ReadBody(1 << 30).value_or("")};
  }

  // A plain request with its own Host header.
  Reply DoHost(std::string method, std::string path, std::string host, std::string body = "") {
    // The connection goes to url_ while the Host header carries the caller's text, so a test can
    // offer names that do not resolve or that hold shell characters.
    Request req;
    req.method = method;
    req.url = *base::http::ParseURL(url_ + path);
    req.host = host;
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    return Reply{resp->status, resp->header, resp->ReadBody().value_or("")};
  }

  // A single-use key is asked for with a body and a reusable one with no body, which relies on
  // keys being reusable by default. The token returned is the 6-character key id, a dot and the
  // 16-character secret.
  std::string NewKey(bool once) {
    auto r = Do("POST", "/kavrin/v1/join-keys", once ? R"({"once":true})" : "");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Json().value("token", "");
  }

  // A key and certificate request made by the openssl program, as a joining computer has.
  struct CSRFiles {
    std::string key_pem, csr;
  };
  // Makes a P-256 key and a request signed with it, both as PEM. The name goes unquoted into a
  // shell command and into file names, so it must be one plain word. Using a name again in one
  // test overwrites its earlier files.
  CSRFiles OpensslCSR(const std::string& name) {
    fs::path k = dir_ / (name + ".key"), c = dir_ / (name + ".csr");
    int st = Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                   k.string() + " -subj /CN=" + name + " -out " + c.string() + " 2>/dev/null");
    EXPECT_EQ(st, 0);
    return {ReadText(k), ReadText(c)};
  }

  // All five fields are present even when empty. An empty name makes the server take the name from
  // the hostname, and the hardware address is passed as given because tidying it is the server's
  // work.
  std::string JoinBody(const std::string& token, const std::string& csr, const std::string& mac,
                       const std::string& name = "", const std::string& hostname = "") {
    return nlohmann::json{
        {"token", token}, {"csr", csr}, {"name", name}, {"hostname", hostname}, {"mac", mac}}
        .dump();
  }

  // Joins a computer; its certificate and key.
  net::Certificate Joined(const std::string& mac, const std::string& name) {
    // The private key stays with the caller and only the request travels. The certificate in the
    // reply and this key form the pair that later identifies the node. Each call makes its own
    // single-use key, so joins in one test do not depend on each other.
    auto csr = OpensslCSR(name);
    auto c = TLSClient();
    auto r = DoTLS(*c, "POST", "/join", JoinBody(NewKey(true), csr.csr, mac, name));
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.Json().value("cert", ""), csr.key_pem};
  }

  // Whether the access log holds exactly this method and path. The whole line is compared, so "GET
  // /join" does not match a logged "GET /join/ca.pem".
  bool Requested(const std::string& line) {
    std::lock_guard l(log_mu_);
    return std::find(paths_.begin(), paths_.end(), line) != paths_.end();
  }

  fs::path dir_;
  std::shared_ptr<pki::Authority> authority_;
  std::shared_ptr<JoinControl> control_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeFarm> farm_ = std::make_shared<FakeFarm>();
  std::string addr_, port_;
  std::mutex log_mu_;
  std::vector<std::string> paths_;
};

TEST_P(JoinTest, CreateKeyGivesTokenAndCommand) {
  StartJoin();
  auto r = Do("POST", "/kavrin/v1/join-keys", R"({"once":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = r.Json();
  std::string token = j["token"];
  // 6 characters of key id, one dot and 16 of secret make 23, so the dot is at index 6 and the
  // secret starts at index 7.
  ASSERT_EQ(token.size(), 23u);
  EXPECT_EQ(token[6], '.');
  EXPECT_EQ(j["once"], true);
  EXPECT_EQ(j["uses"], 0);
  EXPECT_FALSE(j.contains("secret_hash"));
  // The administrator who made it, by id and name.
  EXPECT_EQ(j["created_by"], Home());
  EXPECT_EQ(j["creator_name"], store_->profiles.GetUser(Ctx(), Home()).value()->name);
  std::string cmd = j["command"];
  // Two line breaks mean the command has three lines; the last one carries the authority's hash,
  // which ties the command to this server.
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), '\n'), 2) << cmd;
  EXPECT_TRUE(cmd.ends_with("  --ca-hash " + pki::Hash(authority_->ca_pem))) << cmd;
  // A request to this computer by its loopback address names it so in the command (there is
  // no LAN address here).
  EXPECT_NE(cmd.find("kavrin-join 'http://127.0.0.1:" + port_ + "'"), std::string::npos) << cmd;
  auto row = store_->profiles.GetJoinKey(Ctx(), token.substr(0, 6));
  ASSERT_TRUE(row && *row);
  // Only the digest of the part after the dot is stored. The id in front of it is the row's key,
  // so the secret cannot be read back later from the store or the list.
  EXPECT_EQ((*row)->secret_hash, base::Sha256Hex(token.substr(7)));

  // The creation's reply is the only one with the token.
  auto got = Do("GET", "/kavrin/v1/join-keys/" + token.substr(0, 6));
  ASSERT_EQ(got.status, 200);
  EXPECT_FALSE(got.Json().contains("token"));
  EXPECT_FALSE(got.Json().contains("command"));
  auto list = Do("GET", "/kavrin/v1/join-keys").Json();
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["ca_hash"], pki::Hash(authority_->ca_pem));
  EXPECT_EQ(list["unavailable"], "");
}

// Which address the command names: a public URL from the settings comes first, then the Host the
// administrator used, except that a loopback Host is replaced by the LAN address because another
// computer could not reach it.
TEST_P(JoinTest, CommandAddress) {
  control_->lan_url = [] { return std::string("http://192.168.1.20:8096"); };
  StartJoin();
  struct Case {
    std::string host, public_url, want;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost:8096", "", "'http://192.168.1.20:8096'"},
           {"127.0.0.1:8096", "", "'http://192.168.1.20:8096'"},
           {"10.0.0.7:8096", "", "'http://10.0.0.7:8096'"},
           {"10.0.0.7:8096", "https://media.example.com", "'https://media.example.com'"},
       }) {
    auto doc = settings_->Current();
    doc.server.public_url = c.public_url;
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
    auto r = DoHost("POST", "/kavrin/v1/join-keys", c.host);
    ASSERT_EQ(r.status, 201) << c.host << ": " << r.body;
    EXPECT_NE(r.Json()["command"].get<std::string>().find("kavrin-join " + c.want),
              std::string::npos)
        << c.host << " " << c.public_url << ": " << r.Json()["command"];
  }
  // An address that could not be put into the command makes no key.
  auto doc = settings_->Current();
  doc.server.public_url = "";
  ASSERT_TRUE(settings_->Update(Ctx(), doc));
  // The command is pasted into a shell, where $(id) would run even though it came in as a host
  // name. The public URL is cleared first, since it would otherwise be chosen and this Host never
  // looked at.
  auto r = DoHost("POST", "/kavrin/v1/join-keys", "a$(id):1");
  EXPECT_EQ(r.status, 400) << r.body;
  // Four keys from the four cases above; the refused creation has left no row behind.
  EXPECT_EQ(Do("GET", "/kavrin/v1/join-keys").Json()["items"].size(), 4u);
}

TEST_P(JoinTest, JoiningSwitchedOff) {
  control_->unavailable = "Salverin runs on another computer; add workers there";
  StartJoin();
  // The administrator's API answers 422 with a JSON code, while the joining computer gets 409 and
  // plain text it can print. Both carry the reason from control_ word for word.
  auto r = Do("POST", "/kavrin/v1/join-keys", R"({"once":true})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.Json()["error"]["code"], "join_unavailable");
  EXPECT_EQ(r.Json()["error"]["message"], control_->unavailable);
  EXPECT_EQ(Do("GET", "/kavrin/v1/join-keys").Json()["unavailable"], control_->unavailable);
  auto c = TLSClient();
  auto j =
      DoTLS(*c, "POST", "/join", JoinBody("abcdef.0123456789abcdef", "x", "00:11:22:33:44:55"));
  EXPECT_EQ(j.status, 409);
  EXPECT_EQ(j.body, control_->unavailable + "\n");
}

TEST_P(JoinTest, PlainHTTPRoutes) {
  StartJoin();
  auto r = Do("GET", "/join");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/x-shellscript; charset=utf-8");
  // The script is made per request with the caller's Host inside single quotes. Characters that
  // could end the quotes or start a command would change the script, so each host below gets 400
  // and no script.
  EXPECT_NE(r.body.find("server='http://" + addr_ + "'"), std::string::npos);
  for (const char* host : {"a$(id):80", "a;b", "x`y`", "h'q"}) {
    auto bad = DoHost("GET", "/join", host);
    EXPECT_EQ(bad.status, 400) << host << ": " << bad.body;
  }
  // The authority certificate may travel over plain HTTP, because a computer that has no trust yet
  // needs it first and compares it with the hash in its command.
  r = Do("GET", "/join/ca.pem");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(r.body, authority_->ca_pem);
  r = Do("GET", "/join/kavrin/linux/amd64");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "this address only answers over TLS\n");
  // This route does not answer that TLS is needed: without a node certificate the caller is not a
  // joined computer, and a plain connection can carry none.
  r = Do("GET", "/join/settings");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "this computer isn't joined to this server; join it again from Workers → Add a "
            "computer\n");

  // A join over plain HTTP is refused before its body is read: the announced body never comes.
  auto conn = net::Dial(Ctx(), addr_, std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  // The header announces 100000 bytes but only 8 are sent. A server that read the body before
  // refusing would wait for the rest, and the 403 would not arrive. A client so refused has not
  // sent its whole key in the clear.
  ASSERT_TRUE(
      (*conn)->Write("POST /join HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100000\r\n\r\n{\"token\""));
  std::string got;
  char buf[1024];
  // A reply can arrive in several pieces, so the loop gathers them until the expected text is
  // there or the connection ends.
  while (got.find("only answers over TLS\n") == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
  EXPECT_NE(got.find("this address only answers over TLS\n"), std::string::npos) << got;
}

TEST_P(JoinTest, EnrolmentOverTLS) {
  StartJoin();
  auto csr = OpensslCSR("laptop");
  auto anon = TLSClient();
  std::string key = NewKey(false);

  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // The first 7 characters keep the real key id and its dot, so the row is found and only the
  // secret fails. The reply does not tell a wrong secret from an expired or cancelled key.
  std::string wrong = key.substr(0, 7) + std::string(16, 'z');
  for (const auto& c : std::vector<Case>{
           {"not json", "{", 400, "invalid join request\n"},
           {"mac of 13 digits", JoinBody(key, csr.csr, "00112233445566"), 422,
            "this computer has no network hardware address to identify it by\n"},
           {"bad request", JoinBody(key, "-----BEGIN CERTIFICATE REQUEST-----", "001122334455"),
            400, ""},
           {"wrong key", JoinBody(wrong, csr.csr, "001122334455"), 403,
            "the join key is wrong, expired or cancelled. Make a new key in Workers → Add a "
            "computer.\n"},
       }) {
    auto r = DoTLS(*anon, "POST", "/join", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty text marks the case where the reply goes on with a detail about the request; only
    // the fixed beginning is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    } else {
      EXPECT_TRUE(r.body.starts_with("invalid certificate request: ")) << c.name << ": " << r.body;
    }
  }
  // None of the refused joins may leave a node. The key is reusable and still admits the next
  // computer.
  EXPECT_TRUE(store_->profiles.ListNodes(Ctx())->empty());

  // Spaces, colons and capitals are removed from the hardware address, which gives the id
  // 001a2b3c4d5e. The name is empty, so it comes from the hostname up to the first dot:
  // "den-box.local" becomes "den-box".
  auto r = DoTLS(*anon, "POST", "/join",
                 JoinBody(key, csr.csr, " 00:1A:2B:3C:4D:5E ", "", "den-box.local"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["id"], "001a2b3c4d5e");
  EXPECT_EQ(j["name"], "den-box");
  EXPECT_EQ(j["server_url"], "");
  // The certificate verifies against the authority the script pins.
  base::fs::WriteAtomic((dir_ / "ca.pem").string(), authority_->ca_pem, 0600);
  base::fs::WriteAtomic((dir_ / "cert.pem").string(), j["cert"].get<std::string>(), 0600);
  // The openssl program checks the chain on its own, so a mistake shared by the server's signing
  // and checking code would not go unseen.
  EXPECT_EQ(Shell("openssl verify -CAfile " + (dir_ / "ca.pem").string() + " " +
                  (dir_ / "cert.pem").string() + " >/dev/null"),
            0);
  auto nodes = store_->profiles.ListNodes(Ctx());
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].name, "den-box");
  EXPECT_EQ((*nodes)[0].ip, "127.0.0.1");
  EXPECT_EQ((*nodes)[0].key_id, key.substr(0, 6));
  {
    std::lock_guard l(tunnel_->mu);
    // Every successful join closes a tunnel registered under the node's id, even on the first
    // join, so a connection opened with an earlier certificate does not live on.
    EXPECT_EQ(tunnel_->dropped, std::vector<std::string>{"001a2b3c4d5e"});
  }

  net::Certificate first{j["cert"].get<std::string>(), csr.key_pem};
  auto node = TLSClient(first);
  r = DoTLS(*node, "GET", "/join/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(),
            (nlohmann::json{{"id", "001a2b3c4d5e"}, {"name", "den-box"}, {"server_url", ""}}));
  // The sighting is recorded.
  EXPECT_TRUE((*store_->profiles.ListNodes(Ctx()))[0].last_seen.has_value());

  // The same address again without the node's certificate is refused; with it the node joins
  // again, keeps one row, and its old certificate stops working.
  auto other = OpensslCSR("laptop2");
  // The dashes and lower case give the same id as before. Knowing the key and the hardware address
  // is not enough to take over an existing node: the caller must also present that node's current
  // certificate.
  r = DoTLS(*anon, "POST", "/join", JoinBody(key, other.csr, "00-1a-2b-3c-4d-5e", "Intruder"));
  EXPECT_EQ(r.status, 409) << r.body;
  r = DoTLS(*node, "POST", "/join", JoinBody(key, other.csr, "00-1a-2b-3c-4d-5e", "Den"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store_->profiles.ListNodes(Ctx())->size(), 1u);
  auto fresh = TLSClient(net::Certificate{r.Json()["cert"].get<std::string>(), other.key_pem});
  EXPECT_EQ(DoTLS(*fresh, "GET", "/join/settings").Json()["name"], "Den");
  // A new client means a new connection and handshake with the first certificate. It still chains
  // to the authority, but the node's row now holds the newer one, so the server answers 403.
  node = TLSClient(first);
  EXPECT_EQ(DoTLS(*node, "GET", "/join/settings").status, 403);

  // The farm is asked to admit the worker, off the request.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(farm_->mu);
      if (farm_->admitted.size() == 2) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::lock_guard l(farm_->mu);
  EXPECT_EQ(farm_->admitted, (std::vector<std::string>{"001a2b3c4d5e", "001a2b3c4d5e"}));
}

// A computer with the server's own machine id (a node beside the server, or a copy of its disk)
// never works under the server's farm worker id: it gets one of its own, is told so, and keeps it
// when it joins again with its certificate; a second such computer gets another.
TEST_P(JoinTest, ComputerWithTheServersMachineIDGetsAnIDOfItsOwn) {
  control_->local = true;
  control_->local_id = "0a1b2c3d4e5f";
  StartJoin();
  auto anon = TLSClient();
  std::string key = NewKey(false);
  auto csr = OpensslCSR("beside");
  auto r = DoTLS(*anon, "POST", "/join", JoinBody(key, csr.csr, "0a:1b:2c:3d:4e:5f", "Beside"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The id is taken from the reply because it cannot be worked out from the hardware address. It
  // keeps the usual length of 12 characters, so it fits wherever a normal node id does.
  const std::string id = r.Json()["id"];
  EXPECT_NE(id, "0a1b2c3d4e5f");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(
      r.Json()["warning"],
      "this computer has the same machine id as the server; it joins as worker " + id + " instead");
  auto node = TLSClient(net::Certificate{r.Json()["cert"].get<std::string>(), csr.key_pem});
  EXPECT_EQ(DoTLS(*node, "GET", "/join/settings").Json()["id"], id);

  auto again = OpensslCSR("beside-again");
  // The hardware address sent is still the server's own, so only the certificate can tell that
  // this computer already has an id.
  r = DoTLS(*node, "POST", "/join", JoinBody(key, again.csr, "0a1b2c3d4e5f", "Beside"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["id"], id);

  auto copy = OpensslCSR("copy");
  // Same address but no certificate. For an ordinary node this would be refused with 409; here
  // several computers may share the server's address, so the caller is taken as a new one and gets
  // a further id.
  r = DoTLS(*anon, "POST", "/join", JoinBody(key, copy.csr, "0a1b2c3d4e5f", "Copy"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Json()["id"], id);
  EXPECT_NE(r.Json()["id"], "0a1b2c3d4e5f");
  EXPECT_EQ(store_->profiles.ListNodes(Ctx())->size(), 2u);
}

// Twenty computers use one single-use key at the same moment. Checking the key and using it up
// must be one step in the store, or two of them could both find it unused.
TEST_P(JoinTest, SingleUseKeyAdmitsOneOfManyAtOnce) {
  StartJoin();
  std::string key = NewKey(true);
  auto csr = OpensslCSR("crowd");
  constexpr int kN = 20;
  std::vector<int> status(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto c = TLSClient();
      // Twelve digits and the ending zero byte. The counter fills the last two digits, so i = 19
      // gives 000000000013. Different addresses rule out a refusal for an existing node, which
      // leaves the key as the only thing to fight over.
      char mac[13];
      std::snprintf(mac, sizeof mac, "0000000000%02x", i);
      // Each thread writes its own element and the vector never grows, so no lock is needed; the
      // values are read only after all threads are joined.
      status[i] = DoTLS(*c, "POST", "/join", JoinBody(key, csr.csr, mac)).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  // A used-up key gets the same 403 as a wrong one, and it has also left the administrator's list,
  // as checked below.
  EXPECT_EQ(std::count(status.begin(), status.end(), 403), kN - 1);
  EXPECT_EQ(store_->profiles.ListNodes(Ctx())->size(), 1u);
  EXPECT_TRUE(Do("GET", "/kavrin/v1/join-keys").Json()["items"].empty());
}

// The SHA-256 of a stream, read a piece at a time.
std::string StreamSha256(base::http::Reader& in) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (true) {
    auto n = in.Read(buf);
    if (!n) break;
    EVP_DigestUpdate(md, buf.data(), *n);
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

TEST_P(JoinTest, ProgramDownload) {
  StartJoin();
  auto c = TLSClient();
  // The running program, compared by digest without holding it in memory.
  Request req;
  req.url = *base::http::ParseURL("https://kavrin:" + port_ + "/join/kavrin/linux/amd64");
  auto resp = c->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/octet-stream");
  std::string got = StreamSha256(*resp->body);
  std::ifstream self_file("/proc/self/exe", std::ios::binary);
  struct FileReader : base::http::Reader {
    std::ifstream& f;
    explicit FileReader(std::ifstream& in) : f(in) {}
    // std::ifstream marks a short last read as failed although it delivered bytes. The count
    // decides instead: with 100 bytes left the call returns 100, and the next one finds 0 and
    // reports the end.
    base::Result<size_t> Read(std::span<char> buf) override {
      f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (f.gcount() == 0) return std::unexpected(base::Error("end"));
      return static_cast<size_t>(f.gcount());
    }
  } self(self_file);
  EXPECT_EQ(got, StreamSha256(self));

  Reply r;
  // Two different refusals: no build exists for Windows at all, while darwin/arm64 is a known
  // platform for which this server has no release to fetch from.
  r = DoTLS(*c, "GET", "/join/kavrin/windows/amd64");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Kavrin isn't built for windows/amd64\n");
  r = DoTLS(*c, "GET", "/join/kavrin/darwin/arm64");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.starts_with("this server runs on linux/amd64 and has no darwin/arm64 build"))
      << r.body;
}

// With the release of the server's version known, a build for another platform is fetched from
// it and handed out once its signed checksum file and the download agree.
TEST_P(JoinTest, ProgramForAnotherPlatformComesFromTheVerifiedRelease) {
  std::unique_ptr<update::testing::ReleaseServer> rs;
  try {
    // The constructor throws when no signer can be set up; the test is then skipped, since nothing
    // could be verified.
    rs = std::make_unique<update::testing::ReleaseServer>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no release signer: " << e.what();
  }
  // This build is part of the signed release. The linux/arm64 file below is only placed on the
  // server, so it can be downloaded but the signed checksum file does not list it.
  rs->Release("1.4.1", "kavrin_darwin_arm64", "mac build");
  rs->Put("/kavrin/1.4.1/kavrin_linux_arm64", {200, "not the signed build"});
  control_->release =
      joinrelease::Source{.base = rs->Base() + "/kavrin/1.4.1",
                          .version = "1.4.1",
                          .key = *salverin::media::release::ParsePublicKey(rs->PublicKeyText()),
                          .allow_loopback_http = true};
  StartJoin();
  auto c = TLSClient();
  Reply r = DoTLS(*c, "GET", "/join/kavrin/darwin/arm64");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "mac build");
  r = DoTLS(*c, "GET", "/join/kavrin/linux/arm64");
  // 502 and not 404, because the platform is known and it is the fetch from the release that
  // failed. The unlisted file's content is not passed on.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "download linux/arm64: kavrin_linux_arm64 is not in the release\n");
  // Tampered after signing: refused.
  rs->Put("/kavrin/1.4.1/kavrin_darwin_arm64", {200, "changed"});
  r = DoTLS(*c, "GET", "/join/kavrin/darwin/arm64");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "download darwin/arm64: kavrin_darwin_arm64 doesn't match its checksum\n");
}

TEST_P(JoinTest, NodeList) {
  control_->local = true;
  control_->local_id = "local-worker";
  StartJoin();
  base::Time now = base::Now();
  struct Seed {
    std::string id, name;
    std::optional<base::Duration> seen_ago;
  };
  // The first two lie on either side of a two-minute limit: seen 119 s ago is online, 121 s is
  // not. The third was never seen and is online only through its tunnel. The fourth was seen an
  // hour ago, but the farm saw its worker 5 s ago.
  for (const auto& s : std::vector<Seed>{{"aaaaaaaaaaa1", "recent", 119s},
                                         {"aaaaaaaaaaa2", "stale", 121s},
                                         {"aaaaaaaaaaa3", "tunnelled", std::nullopt},
                                         {"aaaaaaaaaaa4", "farm-seen", 1h}}) {
    // The store is filled directly, without joins, so each row needs a certificate serial of its
    // own; the id with a letter in front gives one.
    ASSERT_TRUE(store_->profiles.UpsertNode(
        Ctx(), {.id = s.id, .name = s.name, .cert_serial = "c" + s.id, .joined_at = now}));
    if (s.seen_ago) {
      ASSERT_TRUE(store_->profiles.TouchNode(Ctx(), s.id, "10.0.0.9", now - *s.seen_ago));
    }
  }
  // A node's tunnel is named by its node id.
  tunnel_->workers = {{.name = "aaaaaaaaaaa3", .version = "0.1.9"}};
  // The farm's entries are matched to nodes by id. The one for "local-worker" belongs to the
  // server's own computer and supplies that row's hardware.
  farm_->workers = {{.id = "aaaaaaaaaaa4",
                     .hw_accel = "nvenc",
                     .capabilities = {"qsv", "nvenc", "unknown"},
                     .concurrency = 2,
                     .last_seen = now - 5s},
                    {.id = "local-worker", .capabilities = {"vaapi"}}};
  auto r = Do("GET", "/kavrin/v1/nodes");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = r.Json()["items"];
  // Four stored nodes and the local computer, which has no row in the store and comes first. That
  // is why the loop below looks at i + 1.
  ASSERT_EQ(items.size(), 5u) << r.body;
  EXPECT_EQ(items[0]["id"], "local-worker");
  EXPECT_EQ(items[0]["name"], "Den");
  EXPECT_EQ(items[0]["local"], true);
  EXPECT_EQ(items[0]["online"], true);
  EXPECT_EQ(items[0]["version"], "0.1.70");
  EXPECT_EQ(items[0]["hardware"], nlohmann::json({"VAAPI"}));
  struct Want {
    std::string name;
    bool online;
    bool outdated;
  };
  // Only the tunnelled node reports a version, 0.1.9, which is older than 0.1.70. A node whose
  // version is not known is not called outdated.
  std::vector<Want> want = {{"recent", true, false},
                            {"stale", false, false},
                            {"tunnelled", true, true},
                            {"farm-seen", true, false}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = items[i + 1];
    EXPECT_EQ(e["name"], want[i].name);
    EXPECT_EQ(e["online"], want[i].online) << want[i].name << ": " << e;
    EXPECT_EQ(e.value("outdated", false), want[i].outdated) << want[i].name;
    EXPECT_EQ(e["local"], false);
  }
  // The farm's names become labels in the order given, and "unknown", which has no label, is left
  // out. A node without farm facts gets an empty array and not null, so a reader can loop over it.
  EXPECT_EQ(items[4]["hardware"], nlohmann::json({"Intel Quick Sync", "NVIDIA"}));
  EXPECT_EQ(items[4]["hw_accel"], "nvenc");
  EXPECT_EQ(items[4]["concurrency"], 2);
  EXPECT_EQ(items[2]["hardware"], nlohmann::json::array());
}

TEST_P(JoinTest, RemovedNodeIsRefused) {
  StartJoin();
  auto cert = Joined("0a0b0c0d0e0f", "attic");
  auto node = TLSClient(cert);
  ASSERT_EQ(DoTLS(*node, "GET", "/join/settings").status, 200);
  auto r = Do("DELETE", "/kavrin/v1/nodes/0a0b0c0d0e0f");
  EXPECT_EQ(r.status, 204) << r.body;
  // The certificate is unexpired and correctly signed, but its node's row is gone, so removal
  // takes effect at the next request.
  EXPECT_EQ(DoTLS(*node, "GET", "/join/settings").status, 403);
  {
    std::lock_guard l(farm_->mu);
    // Removing a node also removes its farm worker, whose id is the node id.
    EXPECT_EQ(farm_->deleted, std::vector<std::string>{"0a0b0c0d0e0f"});
  }
  // A second removal is an error for the caller, unlike the farm's own "not found", which counts
  // as done.
  r = Do("DELETE", "/kavrin/v1/nodes/0a0b0c0d0e0f");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json()["error"]["message"], "not found");
  r = Do("DELETE", "/kavrin/v1/join-keys/zzzzzz");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Do("GET", "/kavrin/v1/join-keys/zzzzzz").body, "404 page not found\n");
}

// A computer's name is its own: another computer cannot join under the name of a node or of the
// server, in any letter case; the node itself may keep its name when it joins again.
TEST_P(JoinTest, NamesAreUniqueAtJoin) {
  control_->local = true;
  control_->local_id = "local-worker";
  StartJoin();
  auto cert = Joined("0a0b0c0d0e0f", "attic");
  struct Case {
    std::string name, mac, wanted;
  };
  // Every case has a fresh hardware address and a fresh key, so the name is the only thing that
  // can be refused. "ATTIC" and "den" differ from the names in use only by letter case.
  for (const auto& c : std::vector<Case>{{"another node's name", "0a0b0c0d0e10", "attic"},
                                         {"in other letters", "0a0b0c0d0e11", "ATTIC"},
                                         {"the server's name", "0a0b0c0d0e12", "den"}}) {
    auto anon = TLSClient();
    auto r = DoTLS(*anon, "POST", "/join",
                   JoinBody(NewKey(false), OpensslCSR("other").csr, c.mac, c.wanted));
    EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
    // The message repeats the name as it was typed, not as it is stored, and tells the user which
    // option to change.
    EXPECT_EQ(r.body, "a computer named \"" + c.wanted +
                          "\" is part of this server already; join with another name (--name)\n")
        << c.name;
  }
  EXPECT_EQ(store_->profiles.ListNodes(Ctx())->size(), 1u);
  // The certificate shows that the caller is the node holding the name, so the name does not clash
  // with itself.
  auto node = TLSClient(cert);
  auto again = DoTLS(*node, "POST", "/join",
                     JoinBody(NewKey(false), OpensslCSR("attic2").csr, "0a0b0c0d0e0f", "attic"));
  EXPECT_EQ(again.status, 200) << again.body;
}

// A node that joined under the local media worker's name and opens its tunnel with its
// certificate gets a tunnel of its own, named by its node id: the local worker's tunnel stays
// live and keeps the work.
TEST_P(JoinTest, ANodeCannotTakeOverTheLocalWorkersTunnel) {
  std::shared_ptr<tunnel::Hub> hub;
  tunnel::HubOptions ho{.token = "worker-secret", .authority_der = authority_->ca_der};
  // Given a certificate's serial, the hub asks the store which node it belongs to. That lookup is
  // what lets a tunnel be named by the node id and not by the name the worker sends.
  ho.nodes = [profiles = store_->profiles](const base::Context& c,
                                           std::string_view serial) mutable {
    return profiles.NodeBySerial(c, serial);
  };
  hub = std::make_shared<tunnel::Hub>(std::move(ho));
  StartJoin(false, hub);
  auto answer = [](std::string text) {
    return [text](ResponseWriter& w, Request&) { ReplyText(w, 200, text); };
  };
  std::vector<std::jthread> workers;
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  // Whatever happens, the tunnels end before their threads are joined.
  struct Ending {
    base::CancelFunc stop;
    std::shared_ptr<tunnel::Hub> hub;
    ~Ending() {
      stop();
      hub->Close();
    }
  } ending{stop, hub};
  workers.emplace_back([&, ctx = ctx] {
    tunnel::Serve(ctx, url_, "worker-secret", answer("local"), {.name = "vm"});
  });
  // The local worker must be connected before the node joins: the test is about a newcomer asking
  // for a name already in use. The wait ends after 15 s.
  auto [picked_ctx, cancel_wait] = base::WithTimeout(base::Context::Background(), 15s);
  auto local = hub->Wait(picked_ctx);
  cancel_wait();
  ASSERT_TRUE(local) << local.error().Message();
  ASSERT_EQ((*local)->name, "vm");

  // No node or server has the name "vm", so the join is allowed; a tunnel's name is not a
  // computer's name. The clash can come only when the tunnel opens.
  auto cert = Joined("0a0b0c0d0e0f", "vm");
  auto tls = pki::ClientTLS(authority_->ca_pem, cert);
  ASSERT_TRUE(tls) << tls.error().Message();
  // No worker secret is passed: the certificate is this tunnel's only proof. It also asks for the
  // name "vm".
  workers.emplace_back([&, ctx = ctx, tls = *tls] {
    tunnel::Serve(ctx, "https://127.0.0.1:" + port_, "", answer("node"),
                  {.name = "vm", .tls = tls});
  });
  bool both = false;
  // Up to 150 waits of 100 ms, that is 15 s. Had the newcomer replaced the local tunnel, the count
  // would stay at one and the loop would run out.
  for (int i = 0; i < 150 && !both; ++i) {
    both = hub->All().size() == 2;
    if (!both) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(both) << "the node's tunnel did not come up";
  EXPECT_TRUE((*local)->Live());
  std::set<std::string> names;
  for (const auto& w : hub->All()) names.insert(w->name);
  EXPECT_EQ(names, (std::set<std::string>{"vm", "0a0b0c0d0e0f"}));
  // With both tunnels up, the hub still gives work to the local worker.
  auto first = hub->Pick();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->name, "vm");
}

// With devices required, a joined node's media worker reaches the tunnel endpoint by its
// certificate alone; a computer without one, or a removed node, is stopped at the device check.
TEST_P(JoinTest, NodeCertificateOpensOnlyTheTunnelEndpoint) {
  // The node has to join before devices are required, because making its key needs an
  // administrator and this store has no owner.
  StartJoin();
  auto cert = Joined("0a0b0c0d0e02", "attic");
  // The same store and authority behind a hub that requires devices, with no trusted network.
  server_->Close();
  thread_.join();
  server_.reset();
  hub_.reset();
  auto doc = settings_->Current();
  // The test calls from loopback; with no trusted network, the address alone cannot let a request
  // in.
  doc.server.trusted_networks = "";
  ASSERT_TRUE(settings_->Update(Ctx(), doc));
  StartJoin(true);
  auto node = TLSClient(cert);
  auto anon = TLSClient();
  // The store has no owner yet, so the device check refuses with 403 "no_owner".

  auto r = DoTLS(*anon, "GET", "/kavrin/v1/worker/connect");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(tunnel_->reached, 0);
  r = DoTLS(*node, "GET", "/kavrin/v1/worker/connect");
  // Past the device check, the fake tunnel answers 401, so the status would look like a refusal;
  // the counter shows that the request arrived.
  EXPECT_EQ(tunnel_->reached, 1) << r.status << " " << r.body;
  // Only the tunnel endpoint: the rest of the API still wants a device.
  EXPECT_EQ(DoTLS(*node, "GET", "/kavrin/v1/libraries").status, 403);

  // The row is removed directly in the store, with no route told about it. The same client is then
  // stopped, so the device check must look the node up afresh and not remember it.
  ASSERT_TRUE(store_->profiles.DeleteNode(Ctx(), "0a0b0c0d0e02"));
  r = DoTLS(*node, "GET", "/kavrin/v1/worker/connect");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(tunnel_->reached, 1);
}

// A node's calls record a sighting at most every 30 s, however often it calls.
TEST_P(JoinTest, SightingsAreThrottled) {
  StartJoin();
  auto node = TLSClient(Joined("0a0b0c0d0e01", "porch"));
  auto seen = [&] { return (*store_->profiles.ListNodes(Ctx()))[0].last_seen; };
  ASSERT_EQ(DoTLS(*node, "GET", "/join/settings").status, 200);
  auto first = seen();
  ASSERT_TRUE(first);
  // 20 s after the first sighting is inside the 30 s pause, so the stored time must stay exactly
  // the same. At 40 s the pause is over and a new time is written, at least 40 s after the first.
  skew_ = 20;
  ASSERT_EQ(DoTLS(*node, "GET", "/join/settings").status, 200);
  EXPECT_EQ(seen(), first);
  skew_ = 40;
  ASSERT_EQ(DoTLS(*node, "GET", "/join/settings").status, 200);
  ASSERT_TRUE(seen());
  EXPECT_GT(*seen(), *first + 30s);
}

// The printed command on this computer's shell against the server: the script and the program
// are fetched only from the server that made the key.
TEST_P(JoinTest, PrintedCommandRuns) {
  // The command fetches with curl, so the test is skipped where curl is missing.
  if (Shell("command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "curl is not installed";
  }
  fs::path home = dir_ / "home", bin = dir_ / "bin", out = dir_ / "joined.txt";
  fs::create_directories(home);
  fs::create_directories(bin);
  // The program handed out records how it was started; "id" says the user is not the
  // super-user, so the script installs into the home folder.
  base::fs::WriteAtomic((bin / "id").string(), "#!/bin/sh\necho 1000\n", 0755);
  // This small script takes the program's place: it writes its arguments and then the token
  // variable, one per line. It joins nothing, so the single-use key is still unused after the run.
  base::fs::WriteAtomic(
      (dir_ / "stub").string(),
      "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$KAVRIN_JOIN_TOKEN\" > " + out.string() + "\n", 0755);
  control_->executable = [this]() -> base::Result<std::string> { return (dir_ / "stub").string(); };
  StartJoin();
  auto r = Do("POST", "/kavrin/v1/join-keys", R"({"once":true})");
  ASSERT_EQ(r.status, 201);
  std::string cmd = r.Json()["command"], token = r.Json()["token"];
  std::string hash = pki::Hash(authority_->ca_pem);
  // The command is stored in a file and run by sh, so its quotes and line breaks reach the shell
  // unchanged. The bin folder comes first in PATH, which puts the id script there ahead of the
  // system's own.
  auto run = [&](const std::string& command) {
    base::fs::WriteAtomic((dir_ / "cmd.sh").string(), command + "\n", 0600);
    return Shell("env HOME=" + home.string() + " PATH=" + bin.string() + ":$PATH sh " +
                 (dir_ / "cmd.sh").string() + " >" + (dir_ / "stdout").string() + " 2>" +
                 (dir_ / "stderr").string());
  };

  // The command ends with the 64 hex digits of the authority's hash; replacing just those leaves
  // the address and the key correct.
  std::string wrong = cmd.substr(0, cmd.size() - 64) + std::string(64, '0');
  EXPECT_NE(run(wrong), 0);
  EXPECT_NE(ReadText(dir_ / "stderr").find("is not the server that made this key"),
            std::string::npos)
      << ReadText(dir_ / "stderr");
  // The authority is fetched and compared first. On a mismatch the script is not even asked for,
  // so nothing from the wrong server is run and no program is started.
  EXPECT_TRUE(Requested("GET /join/ca.pem"));
  EXPECT_FALSE(Requested("GET /join"));
  EXPECT_FALSE(fs::exists(out));

  // The real command works with the same single-use key, so the stopped attempt did not use it up.
  ASSERT_EQ(run(cmd), 0) << ReadText(dir_ / "stderr");
  EXPECT_TRUE(Requested("GET /join"));
  EXPECT_TRUE(Requested("GET /join/kavrin/linux/amd64"));
  EXPECT_TRUE(fs::exists(home / ".local/bin/kavrin"));
  // The token is the last line because it comes from the environment. It is absent from the
  // arguments, where other users of the computer could see it in the process list.
  EXPECT_EQ(ReadText(out), "join\n--server\nhttp://127.0.0.1:" + port_ + "\n--ca-hash\n" + hash +
                               "\n" + token + "\n");
}

// A joined node reaches the built-in coordinator through the proxy, as itself only; a request
// without its certificate, or from a node that was removed, never gets there.
TEST_P(JoinTest, NodeProxyForwardsOnlyAJoinedNodesCalls) {
  // Declared before the upstream server, whose handler uses both by reference, so they outlive it.
  std::mutex mu;
  std::vector<std::string> seen;
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  struct Upstream {
    base::http::Server server;
    std::thread thread;
    // Closing first lets Serve return; joining the thread first would wait without end.
    ~Upstream() {
      server.Close();
      if (thread.joinable()) thread.join();
    }
  } upstream{base::http::Server([&](ResponseWriter& w, Request& r) {
               std::lock_guard lock(mu);
               seen.push_back(r.url.path + " " + base::http::ReadAll(*r.body).value_or("?"));
               // An answer that does not forbid sniffing itself.
               w.Headers().Set("Content-Type", "text/html");
               w.WriteHeader(200);
               (void)w.Write("<p>ok</p>");
             }),
             {}};
  upstream.thread = std::thread([&] { (void)upstream.server.Serve(**l); });
  control_->salverin = "http://" + (*l)->Addr();
  StartJoin();
  auto node = TLSClient(Joined("0a0b0c0d0e02", "shed"));
  // The caller claims to be worker "x". The proxy replaces that with the id from the certificate,
  // as the recorded body at the end shows.
  auto r = DoTLS(*node, "POST", "/salverin/v1/tasks/claim", R"({"worker_id":"x"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The upstream calls its answer HTML and sets no such header, so the proxy must add it itself,
  // or a browser could treat a relayed answer as it likes.
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  // Only certain coordinator calls are passed on; the worker list is answered 404 even for a
  // joined node.
  EXPECT_EQ(DoTLS(*node, "GET", "/salverin/v1/workers").status, 404);
  auto stranger = TLSClient();
  EXPECT_EQ(DoTLS(*stranger, "POST", "/salverin/v1/tasks/claim", "{}").status, 403);
  EXPECT_EQ(Do("POST", "/salverin/v1/tasks/claim", "{}").status, 403);
  ASSERT_EQ(Do("DELETE", "/kavrin/v1/nodes/0a0b0c0d0e02").status, 204);
  EXPECT_EQ(DoTLS(*node, "POST", "/salverin/v1/tasks/claim", "{}").status, 403);
  std::lock_guard lock(mu);
  // One entry for five calls: the unlisted path, the stranger, the plain request and the removed
  // node were all stopped before the upstream.
  EXPECT_EQ(seen,
            std::vector<std::string>{R"(/salverin/v1/tasks/claim {"worker_id":"0a0b0c0d0e02"})"});
}

// A built-in coordinator on loopback with the host's admin and client credentials, whose admin
// may act for a worker; stops with the object.
class HostedFarm {
 public:
  // Starts the coordinator on a free loopback port in a thread of its own. A constructor cannot
  // use the ASSERT macros, so a failed listen is recorded and leaves an object without a running
  // server, which the destructor allows for.
  explicit HostedFarm(const fs::path& dir)
      : db_url_("sqlite:" + (dir / "salverin.db").string()),
        admin_dir_((dir / "salverin-admin").string()),
        client_dir_((dir / "salverin-client").string()) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    base_ = "http://" + (*l)->Addr();
    salverin::api::server::RunOptions opts;
    opts.listener = std::move(*l);
    opts.skip_volume_check = true;
    opts.no_telemetry = true;
    // Each credential is placed in its own folder, which AsClient and the test load from. The
    // proxy name below equals the admin credential's name, so calls signed with it may speak for a
    // worker.
    opts.credentials = {{"client", "kavrin", client_dir_}, {"admin", "kavrin", admin_dir_}};
    opts.worker_proxy = "kavrin";
    opts.hosted = &hosted_;
    salverin::api::config::Config cfg;
    cfg.database_url = db_url_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return salverin::api::server::RunWith(ctx, std::move(o), cfg);
    });
    // Waits up to 200 times 50 ms, that is 10 s, for the admin key to appear. A start that takes
    // longer is not reported here; it shows when the caller fails to load the credential.
    for (int i = 0; i < 200 && !fs::exists(admin_dir_ + "/key.pem"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HostedFarm() {
    // The future is empty when the listen failed. Otherwise the run is cancelled first and then
    // waited for, since it still uses hosted_ and the database file.
    if (!done_.valid()) return;
    cancel_();
    (void)done_.get();
  }
  const std::string& Base() const { return base_; }
  const std::string& DBURL() const { return db_url_; }
  const std::string& AdminDir() const { return admin_dir_; }

  // One call signed with the host's client credential; the status and the body.
  std::pair<int, nlohmann::json> AsClient(const std::string& method, const std::string& path,
                                          const std::optional<nlohmann::json>& body = {}) const {
    namespace cred = salverin::media::credential;
    // Loaded anew for each call. A missing credential or a failed connection gives status 0, which
    // is no HTTP status.
    auto c = cred::Dir(client_dir_).Load();
    if (!c) return {0, {}};
    cred::Transport rt(
        std::make_shared<cred::Holder>(*c),
        std::make_shared<cred::ClientTransport>(std::make_shared<base::http::Client>()));
    Request req;
    req.method = method;
    req.url = *base::http::ParseURL(base_ + path);
    req.content_length = 0;
    if (body) {
      std::string data = body->dump();
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(data.size());
      req.body = std::make_unique<base::http::StringReader>(std::move(data));
    }
    auto resp = rt.RoundTrip(base::Context::Background(), req);
    if (!resp) return {0, {}};
    auto data = resp->ReadBody();
    // Parsing without exceptions turns an empty or broken body into a discarded value, so callers
    // check for an object before they read fields.
    return {resp->status, nlohmann::json::parse(data.value_or(""), nullptr, false)};
  }

 private:
  salverin::api::server::HostedDatabase hosted_{[](const std::string&) { return base::Ok(); }};
  std::string db_url_, admin_dir_, client_dir_, base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
};

// Checks the condition about every 100 ms and once more after the limit, so a change during the
// last sleep still counts. The steady clock keeps a change of the system time from stretching or
// cutting the wait.
template <typename F>
bool Within(std::chrono::seconds limit, F cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// A joined computer's farm worker holds only the node's certificate: it registers, heartbeats,
// claims and finishes a step through the proxy, which signs for it as the node.
TEST_P(JoinTest, ANodesFarmWorkerWorksThroughTheProxy) {
  // The server's store only finds the node here, as in the other node tests on both engines; the
  // worker's start-up takes most of the time, so the run on one engine is enough.
  if (GetParam() != db::Engine::kSqlite) GTEST_SKIP() << "runs on SQLite only";
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path farm_dir = dir_ / "farm";
  const fs::path media = dir_ / "media";
  const fs::path node_dir = dir_ / "node";
  fs::create_directories(farm_dir);
  fs::create_directories(media);
  fs::create_directories(node_dir);
  const std::string clip = (media / "clip.mkv").string();
  // Five frames of 160 by 90 pixels: a real media file that the probe can read, and quick to make.
  auto made = base::Run(base::Context::Background(),
                        {.program = *ffmpeg,
                         .args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x90:rate=5:duration=1", "-c:v", "libx264",
                                  "-preset", "ultrafast", clip}});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());

  HostedFarm farm(farm_dir);
  auto admin = salverin::media::credential::Dir(farm.AdminDir()).Load();
  ASSERT_TRUE(admin) << admin.error().Message();
  control_->salverin = farm.Base();
  // The node's worker has no farm credential, so the proxy signs in its place with the admin one,
  // read from the folder the coordinator wrote.
  control_->proxy_credential = std::make_shared<const salverin::media::credential::Holder>(*admin);
  StartJoin();
  const std::string node_id = "0a0b0c0d0e03";
  net::Certificate cert = Joined(node_id, "shed");
  ASSERT_FALSE(cert.cert_pem.empty());
  ASSERT_TRUE(base::fs::WriteAtomic((node_dir / "ca.pem").string(), authority_->ca_pem, 0600));
  ASSERT_TRUE(base::fs::WriteAtomic((node_dir / "cert.pem").string(), cert.cert_pem, 0600));
  ASSERT_TRUE(base::fs::WriteAtomic((node_dir / "key.pem").string(), cert.key_pem, 0600));

  // A second connection to the coordinator's own database, used to add the library and to read
  // worker and task rows as they are stored, without going through the proxy under test.
  auto database = salverin::api::db::Open(base::Context::Background(), farm.DBURL());
  ASSERT_TRUE(database) << database.error().Message();
  salverin::api::store::Store st = salverin::api::store::New(database->pool);
  salverin::api::store::Library lib;
  lib.id = "lib1";
  lib.name = "Films";
  // The clip lies inside this folder, which places the task's source in a library that the client
  // then follows.
  lib.path = media.string();
  lib.output_root = (media / ".outputs").string();
  ASSERT_TRUE(st.libraries->Insert(base::Context::Background(), lib));
  auto follow = farm.AsClient("PUT", "/salverin/v1/clients/kavrin/libraries/lib1");
  ASSERT_LT(follow.first, 300) << follow.second.dump();

  // The worker as the node starts it: the node's certificate and no farm credential. Its step
  // is a probe (ffprobe): an ffmpeg without accelerators keeps its start's hardware detection
  // quick; detection has tests of its own.
  const std::string no_accelerators = (dir_ / "ffmpeg").string();
  ASSERT_TRUE(base::fs::WriteAtomic(no_accelerators,
                                    "#!/bin/sh\necho 'Hardware acceleration methods:'\n", 0755));
  auto worker = base::Process::Start(
      base::Context::Background(),
      {.program = AGENT_TESTBIN,
       .args = {"salverin-worker"},
       .env_add = {"AGENT_TEST_REAL=1", "API_URL=https://127.0.0.1:" + port_,
                   "TLS_CA_FILE=" + (node_dir / "ca.pem").string(),
                   "TLS_CERT_FILE=" + (node_dir / "cert.pem").string(),
                   "TLS_KEY_FILE=" + (node_dir / "key.pem").string(), "TLS_SERVER_NAME=kavrin",
                   "WORKER_HOSTED=true", "PKI_DIR=" + (node_dir / "pki").string(),
                   "WORK_DIR=" + (node_dir / "work").string(),
                   "LOG_FILE=" + (node_dir / "worker.log").string(), "SLOTS_DIR=", "TESSERACT_BIN=",
                   "VMAF_FFMPEG_BIN=", "SELFUPDATE_DISABLED=true", "FFMPEG_BIN=" + no_accelerators},
       .capture_stdout = false});
  ASSERT_TRUE(worker) << worker.error().Message();
  auto log = [&] { return ReadText(node_dir / "worker.log"); };

  // Registered under the node's id by its heartbeat, never under the proxy's own name.
  ASSERT_TRUE(Within(std::chrono::seconds(120), [&] {
    auto w = st.workers->GetByID(base::Context::Background(), node_id);
    return w && *w;
  })) << log();
  // The proxy signs as "kavrin". Had the coordinator taken the signer for the worker, a row with
  // that id would exist.
  auto proxy_row = st.workers->GetByID(base::Context::Background(), "kavrin");
  ASSERT_TRUE(proxy_row);
  EXPECT_FALSE(*proxy_row);
  // The farm client in control_ only records admissions, so the worker is enabled here by hand
  // before it is given work.
  ASSERT_TRUE(st.workers->SetEnabled(base::Context::Background(), node_id, true));

  auto probe = farm.AsClient("POST", "/salverin/v1/external-tasks",
                             nlohmann::json{{"source", "kavrin"},
                                            {"external_id", "probe-1"},
                                            {"step_type", "probe"},
                                            {"op_version", 1},
                                            {"src_path", clip}});
  ASSERT_LT(probe.first, 300) << probe.second.dump();
  // The task as the client sees it, or null when the call fails or the task is not listed; the
  // wait below takes null as not finished yet.
  auto task = [&]() -> nlohmann::json {
    auto [status, body] =
        farm.AsClient("GET", "/salverin/v1/external-tasks?source=kavrin&ids=probe-1");
    if (status != 200 || !body.is_object() || !body["items"].is_array()) return {};
    for (const auto& t : body["items"]) {
      if (t.value("external_id", "") == "probe-1") return t;
    }
    return {};
  };
  ASSERT_TRUE(Within(std::chrono::seconds(120),
                     [&] {
                       auto t = task();
                       // A failed task ends the wait too, so the next check reports it with the
                       // log at once and does not sit out the 120 s.
                       return t.is_object() && (t.value("state", "") == "succeeded" ||
                                                t.value("state", "") == "failed");
                     }))
      << task().dump() << "\n"
      << log();
  EXPECT_EQ(task().value("state", ""), "succeeded") << task().dump() << "\n" << log();
  auto done = st.tasks->GetByID(base::Context::Background(), task().value("id", ""));
  ASSERT_TRUE(done && *done);
  // The finished step is credited to the node's id, so the claim and the completion both ran as
  // the node and not as the proxy.
  EXPECT_EQ((*done)->worker_id, node_id);
  EXPECT_EQ(log().find("makes no calls"), std::string::npos) << log();

  // An ordinary stop must end with exit status 0. Waiting for it here also ends the worker before
  // the server and coordinator it calls are taken down.
  ASSERT_TRUE((*worker)->Signal(SIGTERM));
  auto status = (*worker)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String();
}

KAVRIN_STORE_ENGINES(JoinTest);

TEST(OlderThan, Versions) {
  struct Case {
    std::string worker, server;
    bool older;
  };
  // The parts compare as numbers: 9 is less than 70, though "0.1.9" would sort after "0.1.70" as
  // text. A pre-release comes before its release. "dev" and an empty version are no versions: for
  // the worker that means outdated, for the server it means no worker is.
  for (const auto& c : std::vector<Case>{{"0.1.9", "0.1.70", true},
                                         {"0.1.70", "0.1.70", false},
                                         {"0.2.0", "0.1.70", false},
                                         {"0.1.70-rc.1", "0.1.70", true},
                                         {"dev", "0.1.70", true},
                                         {"", "0.1.70", true},
                                         {"0.1.9", "dev", false}}) {
    EXPECT_EQ(OlderThan(c.worker, c.server), c.older) << c.worker << " vs " << c.server;
  }
}

}  // namespace
}  // namespace kavrin::handler
