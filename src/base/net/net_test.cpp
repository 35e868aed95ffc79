/*
 * Exercises the networking layer over real loopback sockets: plain TCP, file sending, address
 * splitting, TLS, and connections that may be either TLS or plain. The TCP and TLS tests start
 * from Connected(), which yields two joined ends; the TLS tests then wrap those ends using
 * certificates generated in memory. Calls that block on each other run on a second thread, and its
 * results are read only after the join. Tests of waking and timing out use short sleeps and
 * absolute deadlines, with loose bounds on the elapsed time.
 */
#include "base/net/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace base::net {
namespace {

using namespace std::chrono_literals;

// ---- certificates made for the test ----

struct Issued {
  std::string cert_pem, key_pem;
  // Plain handles with no destructor: copying an Issued shares them, and whoever holds the last
  // copy decides when to free them. They are kept beside the PEM text because signing another
  // certificate needs the issuer's key and name.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

std::string PEMOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // p points into memory the BIO owns, so the text has to be copied out before BIO_free.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string PEMOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so loading it needs no
  // password callback.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives the extension code both certificates, for values that are derived from the
  // issuer or the subject.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Position -1 appends. X509_add_ext stores a copy, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn signed by issuer (self-signed when null).
Issued Issue(const std::string& cn, const Issued* issuer, bool ca, const char* san) {
  Issued out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(out.cert, 2);
  static long serial = 1;
  // The counter lives across calls, so each certificate gets its own serial number; the first one
  // gets 2. It is not synchronised, so Issue must not run on two threads at once.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  // Valid from one hour ago until 24 hours from now, so a small step of the clock does not make a
  // new certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600 * 24);
  // The certificate takes its own reference to the key; out.key stays owned by the result.
  X509_set_pubkey(out.cert, out.key);
  // This is the certificate's own name object, not a copy, so adding an entry edits the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, the issuer is the certificate itself, which is why the subject has to be
  // filled in before it is copied to the issuer name.
  X509* iss = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(iss));
  AddExt(out.cert, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(out.cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) AddExt(out.cert, iss, NID_subject_alt_name, san);
  // Signing comes after every field and extension is set, because the signature covers them all; a
  // later change would invalidate it.
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
  out.cert_pem = PEMOf(out.cert);
  out.key_pem = PEMOf(out.key);
  return out;
}

// ---- TCP ----

struct Pair {
  // Held so that the listener lives as long as the two ends. Members are destroyed in reverse
  // order, so the listener goes last.
  ListenerPtr l;
  ConnPtr client, server;
};

// Returns both ends of one loopback connection. If dialling or accepting yields an error, that end
// stays null, so callers assert both before using them.
Pair Connected() {
  Pair p;
  // Port 0 lets the kernel pick a free port; Addr() then reports the real one for Dial.
  auto l = Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  p.l = std::move(*l);
  std::thread t([&] {
    auto c = p.l->Accept();
    EXPECT_TRUE(c.has_value());
    if (c) p.server = std::move(*c);
  });
  auto c = Dial(Context::Background(), p.l->Addr());
  EXPECT_TRUE(c.has_value());
  if (c) p.client = std::move(*c);
  // The thread writes p.server, so the pair may only be returned after the join.
  t.join();
  return p;
}

TEST(TCP, ReadWriteAndEndOfStream) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Write("ping").has_value());
  std::string got(4, '\0');
  // TCP keeps no message boundaries and one Read may return fewer bytes, so ReadFull gathers all
  // four.
  ASSERT_TRUE(ReadFull(*p.server, got).has_value());
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  ASSERT_TRUE(p.client->CloseWrite().has_value());
  char b[4];
  auto n = p.server->Read(b);
  ASSERT_FALSE(n.has_value());
  // The end of the stream arrives as the error ErrEOF, not as a count of zero.
  EXPECT_TRUE(Is(n.error(), ErrEOF));
  // The other direction still works after the half-close.
  ASSERT_TRUE(p.server->Write("pong").has_value());
  ASSERT_TRUE(ReadFull(*p.client, got).has_value());
  EXPECT_EQ(got, "pong");
}

TEST(TCP, DeadlinesAndCloseWakeBlockedCalls) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  char b[8];
  // A deadline in the past fails at once; one in the future fails when it passes.
  p.server->SetReadDeadline(Clock::now() - 1s);
  auto n = p.server->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrTimeout));
  auto start = Clock::now();
  // Replaces the expired deadline, which also shows that an earlier timeout does not stick to the
  // connection.
  p.server->SetReadDeadline(Clock::now() + 100ms);
  n = p.server->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrTimeout));
  EXPECT_GE(Clock::now() - start, 90ms);
  // A deadline moved earlier by another thread wakes a blocked Read.
  p.server->SetReadDeadline(std::nullopt);
  // The sleep gives the main thread time to block in Read. Should the deadline move first, Read
  // finds it already passed and the expected result is the same.
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    p.server->SetReadDeadline(Clock::now());
  });
  n = p.server->Read(b);
  mover.join();
  EXPECT_TRUE(!n && Is(n.error(), ErrTimeout));
  // Cleared deadlines let data through again.
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.client->Write("x").has_value());
  // Takes the single byte sent, leaving nothing buffered, so the next Read has to block until
  // Close ends it.
  n = p.server->Read(b);
  ASSERT_TRUE(n.has_value());
  // Close from another thread wakes a blocked Read; later calls fail with ErrClosed.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.server->Close();
  });
  start = Clock::now();
  n = p.server->Read(b);
  closer.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrClosed)) << n.error().Message();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(Is(p.server->Write("y").error(), ErrClosed));
  // The peer sees the end.
  n = p.client->Read(b);
  // Only failure is required here; which error the peer gets is left open.
  EXPECT_FALSE(n.has_value());
}

TEST(TCP, WriteDeadlineWhenThePeerDoesNotRead) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  // The deadline is a point in time, so its 200ms cover the whole loop below and not each Write.
  p.client->SetWriteDeadline(Clock::now() + 200ms);
  std::string chunk(1 << 20, 'x');
  Status st;
  // Up to 256 chunks of 1 MiB, meant to overfill the socket buffers so that a Write has to wait.
  // The loop relies on a default Status counting as success, and stops at the first failure.
  for (int i = 0; i < 256 && st; ++i) st = p.client->Write(chunk);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrTimeout));
}

TEST(TCP, ListenerCloseWakesAccept) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*l)->Close();
  });
  // Nobody dials this listener, so only the Close from the other thread can end the call.
  auto c = (*l)->Accept();
  closer.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrClosed));
}

// A read that emptied the socket makes the next one wait before reading; with its deadline
// already passed it must still return what has arrived rather than time out.
TEST(TCP, ReadAfterADrainingReadStillTakesWhatArrived) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  char b[64];
  ASSERT_TRUE(p.client->Write("one").has_value());
  auto n = p.server->Read(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(b, *n), "one");
  ASSERT_TRUE(p.client->Write("two").has_value());
  // Gives "two" time to reach the server's socket before the deadline is put in the past.
  std::this_thread::sleep_for(50ms);
  p.server->SetReadDeadline(Clock::now() - 1s);
  n = p.server->Read(b);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::string(b, *n), "two");
  // Nothing there and the deadline passed: a timeout at once.
  n = p.server->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrTimeout));
  // A wait after a draining read ends with the bytes that come during it.
  p.server->SetReadDeadline(Clock::now() + 5s);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.client->Write("three");
  });
  n = p.server->Read(b);
  later.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(b, *n), "three");
}

class SendFileTest : public ::testing::Test {
 protected:
  // Writes a 300000-byte file, named after the process id so that parallel runs do not collide,
  // and opens it for reading.
  void SetUp() override {
    path_ =
        std::filesystem::temp_directory_path() / ("kavrin-sendfile-" + std::to_string(::getpid()));
    data_.resize(300000);
    // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so
    // misplaced data shows. Offset 0 holds 'a', while offset 4096 gives 4096 % 251 = 80 and 80 %
    // 26 = 2, a 'c'.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + i % 251 % 26);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is opened again.
    std::ofstream(path_, std::ios::binary) << data_;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when fd_ may still be -1.
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  std::string data_;
  int fd_ = -1;
};

TEST_F(SendFileTest, SendsTheBytesAskedForAndStopsAtTheEndOfTheFile) {
  const int64_t size = static_cast<int64_t>(data_.size());
  // want is the count SendFile should report. In "past the end", off is 299990 and n is 100, but
  // only 10 bytes remain in the file.
  struct Case {
    std::string name;
    int64_t off, n, want;
  } cases[] = {
      {"whole file", 0, size, size},
      {"middle", 12345, 100000, 100000},
      {"past the end", size - 10, 100, 10},
      {"nothing", 5, 0, 0},
  };
  // The cases share one connection, so surplus bytes from one would shift the data that the next
  // non-empty case reads.
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got(static_cast<size_t>(tc.want), '\0');
    // Reads while SendFile runs, since 300000 bytes may not fit in the socket buffers and the
    // sender would then wait for room.
    std::thread reader([&] { EXPECT_TRUE(ReadFull(*p.client, got).has_value()); });
    p.server->SetWriteDeadline(Clock::now() + 5s);
    auto sent = p.server->SendFile(fd_, tc.off, tc.n);
    reader.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_EQ(*sent, tc.want);
    EXPECT_TRUE(got == data_.substr(static_cast<size_t>(tc.off), static_cast<size_t>(tc.want)));
  }
}

// Sending to a socket whose peer is gone raises SIGPIPE by default, which would end the process.
// Reaching the final check shows that it surfaced as an error instead.
TEST_F(SendFileTest, APeerThatLeftFailsTheCallAndNotTheProcess) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  (void)p.client->Close();
  p.client.reset();
  p.server->SetWriteDeadline(Clock::now() + 5s);
  // The first pieces may still be taken by the kernel; later ones meet the reset.
  Status last = Ok();
  for (int i = 0; i < 50 && last; ++i) {
    auto sent = p.server->SendFile(fd_, 0, static_cast<int64_t>(data_.size()));
    if (!sent) last = sent.error();
  }
  EXPECT_FALSE(last.has_value());
}

TEST_F(SendFileTest, TimesOutWhenThePeerTakesNothing) {
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  // One deadline for all rounds: up to 200 sends of 300000 bytes, 60 MB in total, while the client
  // never reads.
  p.server->SetWriteDeadline(Clock::now() + 300ms);
  Status last = Ok();
  for (int i = 0; i < 200 && last; ++i) {
    auto sent = p.server->SendFile(fd_, 0, static_cast<int64_t>(data_.size()));
    if (!sent) last = sent.error();
  }
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(Is(last.error(), ErrTimeout)) << last.error().Message();
}

TEST(TCP, Addresses) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:8443", "::1", "8443", true},
      {":0", "", "0", true},
      {"example", "", "", false},
      {"::1:80", "", "", false},
  };
  // Each accepted address must also survive a round trip. "[::1]:8443" splits into "::1" without
  // brackets and "8443", and joining has to put the brackets back. An IPv6 host without brackets
  // is refused, since its last colon is ambiguous.
  for (const auto& tc : cases) {
    auto hp = SplitHostPort(tc.in);
    ASSERT_EQ(hp.has_value(), tc.ok) << tc.in;
    if (!tc.ok) continue;
    EXPECT_EQ(hp->first, tc.host);
    EXPECT_EQ(hp->second, tc.port);
    EXPECT_EQ(JoinHostPort(hp->first, hp->second), tc.in);
  }
}

// ---- TLS ----

class TLSTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these certificates and must not change them.
  static void SetUpTestSuite() {
    ca = new Issued(Issue("Test Authority", nullptr, true, nullptr));
    server = new Issued(Issue("kavrin", ca, false, "DNS:kavrin,IP:127.0.0.1"));
    client = new Issued(Issue("worker-1", ca, false, nullptr));
    auto other_ca = Issue("Other Authority", nullptr, true, nullptr);
    stranger = new Issued(Issue("worker-x", &other_ca, false, nullptr));
    // The stranger's signature and PEM text are complete by now and do not refer to this
    // authority's objects, so both can be freed.
    X509_free(other_ca.cert);
    EVP_PKEY_free(other_ca.key);
  }

  // The views are copies, because the connections they come from are destroyed when Exchange
  // returns. After a failed handshake that side's view keeps its default value.
  struct Result2 {
    Status client_status;
    Status server_status;
    TLSState server_view;
    TLSState client_view;
  };

  // One handshake plus a byte each way between a client and a server with these options.
  Result2 Exchange(TLSOptions server_opts, TLSOptions client_opts) {
    Result2 out;
    auto scfg = TLSConfig::NewServer(server_opts);
    EXPECT_TRUE(scfg.has_value()) << scfg.error().Message();
    auto ccfg = TLSConfig::NewClient(client_opts);
    EXPECT_TRUE(ccfg.has_value()) << ccfg.error().Message();
    if (!scfg || !ccfg) return out;
    auto p = Connected();
    auto s = TLSServer(std::move(p.server), *scfg);
    auto c = TLSClient(std::move(p.client), *ccfg);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // Each side of a handshake waits for messages from the other, so the server runs on its own
    // thread. It writes only the server fields of out, and the client fields are written here.
    std::thread st([&] {
      out.server_status = s->Handshake(ctx);
      if (out.server_status) {
        char b[1];
        auto n = s->Read(b);
        if (n)
          out.server_status = s->Write(std::string_view(b, *n));
        else
          out.server_status = n.error();
        out.server_view = *s->TLS();
      } else {
        (void)s->Close();
      }
    });
    out.client_status = c->Handshake(ctx);
    // In TLS 1.3 the client can finish its handshake before the server has judged the client
    // certificate. A refusal may thus show only in this write or the read after it, which is why a
    // byte goes each way.
    if (out.client_status) out.client_status = c->Write("x");
    if (out.client_status) {
      char b[1];
      auto n = c->Read(b);
      if (!n) out.client_status = n.error();
      out.client_view = *c->TLS();
    }
    st.join();
    return out;
  }

  TLSOptions ServerOpts(ClientAuth auth) {
    TLSOptions o;
    o.certificate = Certificate{server->cert_pem, server->key_pem};
    // On the server, these roots are what client certificates are checked against.
    o.roots_pem = ca->cert_pem;
    o.client_auth = auth;
    return o;
  }
  TLSOptions ClientOpts(const Issued* cert) {
    TLSOptions o;
    o.roots_pem = ca->cert_pem;
    // Has to match the DNS name in the server certificate's alternative names.
    o.server_name = "kavrin";
    if (cert) o.certificate = Certificate{cert->cert_pem, cert->key_pem};
    return o;
  }

  static Issued *ca, *server, *client, *stranger;
};
Issued *TLSTest::ca, *TLSTest::server, *TLSTest::client, *TLSTest::stranger;

TEST_F(TLSTest, ClientCertificateVerifiedAndExposed) {
  auto r = Exchange(ServerOpts(ClientAuth::kVerifyIfGiven), ClientOpts(client));
  ASSERT_TRUE(r.client_status.has_value()) << r.client_status.error().Message();
  ASSERT_TRUE(r.server_status.has_value()) << r.server_status.error().Message();
  EXPECT_TRUE(r.server_view.handshake_complete);
  // Checked with ASSERT because front() on an empty chain is undefined.
  ASSERT_FALSE(r.server_view.verified_chain.empty());
  auto leaf = ParseCertDER(r.server_view.verified_chain.front());
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->common_name, "worker-1");
  EXPECT_EQ(r.server_view.server_name, "kavrin");
  EXPECT_TRUE(r.server_view.version == "TLSv1.3" || r.server_view.version == "TLSv1.2");
  ASSERT_FALSE(r.client_view.verified_chain.empty());
  EXPECT_EQ(ParseCertDER(r.client_view.verified_chain.front())->common_name, "kavrin");
}

TEST_F(TLSTest, WhoIsAcceptedAsVerified) {
  // Optional means that a certificate may be absent, not that a bad one passes: the stranger is
  // refused in both verifying modes. With kNone the handshake succeeds but the chain stays empty,
  // even though the client has a signed certificate.
  struct Case {
    std::string name;
    ClientAuth auth;
    const Issued* cert;
    bool handshake_ok;
    bool verified;
  } cases[] = {
      {"no certificate, optional", ClientAuth::kVerifyIfGiven, nullptr, true, false},
      {"stranger, optional", ClientAuth::kVerifyIfGiven, stranger, false, false},
      {"no certificate, required", ClientAuth::kRequireAndVerify, nullptr, false, false},
      {"stranger, required", ClientAuth::kRequireAndVerify, stranger, false, false},
      {"signed, required", ClientAuth::kRequireAndVerify, client, true, true},
      {"signed, not asked", ClientAuth::kNone, client, true, false},
  };
  for (const auto& tc : cases) {
    auto r = Exchange(ServerOpts(tc.auth), ClientOpts(tc.cert));
    // Both sides must succeed, since the client's handshake alone does not prove that the server
    // accepted it.
    bool ok = r.server_status.has_value() && r.client_status.has_value();
    EXPECT_EQ(ok, tc.handshake_ok) << tc.name;
    if (ok) {
      EXPECT_EQ(!r.server_view.verified_chain.empty(), tc.verified) << tc.name;
    }
  }
}

TEST_F(TLSTest, ClientRefusesAServerItCannotVerify) {
  // Wrong name.
  auto opts = ClientOpts(nullptr);
  opts.server_name = "elsewhere";
  auto r = Exchange(ServerOpts(ClientAuth::kNone), opts);
  EXPECT_FALSE(r.client_status.has_value());
  // Unknown authority.
  opts = ClientOpts(nullptr);
  // Now the name is right, but the only root given did not sign the server's certificate.
  opts.roots_pem = stranger->cert_pem;
  r = Exchange(ServerOpts(ClientAuth::kNone), opts);
  EXPECT_FALSE(r.client_status.has_value());
}

// ---- TLS or plain on one connection ----

TEST_F(TLSTest, SniffedConnectionsTellTLSFromPlainAndKeepTheFirstBytes) {
  auto scfg = TLSConfig::NewServer(ServerOpts(ClientAuth::kNone));
  auto ccfg = TLSConfig::NewClient(ClientOpts(nullptr));
  ASSERT_TRUE(scfg.has_value() && ccfg.has_value());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto p = Connected();
    ASSERT_TRUE(p.client && p.server);
    auto s = SniffTLS(std::move(p.server), *scfg, 5s);
    // Nothing arrived yet: undecided, without waiting.
    auto start = Clock::now();
    // The client has not written yet, so the probe's read times out. That must leave the
    // connection undecided with its deadline cleared, or the Handshake below could not classify
    // it.
    EXPECT_FALSE(s->IsTLSNow().has_value());
    EXPECT_LT(Clock::now() - start, 1s);
    ConnPtr c = std::move(p.client);
    if (tls) c = TLSClient(std::move(c), *ccfg);
    // The client never calls Handshake itself, so in the TLS round the first Write has to carry it
    // out.
    std::thread client([&] {
      EXPECT_TRUE(c->Write("GET / HTTP/1.1\r\n").has_value());
      char b[8];
      auto n = c->Read(b);
      EXPECT_TRUE(n.has_value());
      if (n) {
        EXPECT_EQ(std::string(b, *n), "ok");
      }
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // Waits for the first bytes and decides. The plain round starts with 'G' (0x47), not the 0x16
    // of a TLS handshake record, so Handshake returns without any TLS exchange.
    ASSERT_TRUE(s->Handshake(ctx).has_value());
    EXPECT_EQ(s->IsTLSNow(), std::optional<bool>(tls));
    EXPECT_EQ(s->TLS() != nullptr, tls);
    std::string got(16, '\0');
    // In the plain round, classification already took bytes off the socket; they have to be
    // replayed from its buffer for all 16 to arrive here.
    ASSERT_TRUE(ReadFull(*s, got).has_value());
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(s->Write("ok").has_value());
    client.join();
  }
}

TEST_F(TLSTest, SniffedConnectionThatStaysSilentTimesOut) {
  auto scfg = TLSConfig::NewServer(ServerOpts(ClientAuth::kNone));
  ASSERT_TRUE(scfg.has_value());
  auto p = Connected();
  ASSERT_TRUE(p.client && p.server);
  auto s = SniffTLS(std::move(p.server), *scfg, 200ms);
  auto start = Clock::now();
  // The background context brings no deadline, so the 200ms given to SniffTLS is the limit that
  // applies.
  auto st = s->Handshake(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().Message();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Net, IsLoopbackHost) {
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.10.0.3", true},
                                         {"localhost", true},
                                         {"LocalHost", true},
                                         {"::ffff:127.0.0.1", false},
                                         {"[::1]", true},
                                         {"::1", true},
                                         {"127.0.0.1.example", false},
                                         {"kavrin.lan", false},
                                         {"10.0.0.1", false},
                                         {"::ffff:10.0.0.1", false}}) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace base::net
