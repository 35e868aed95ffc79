// TLS over any Conn with OpenSSL. The SSL object talks to two memory BIOs; bytes move between
// them and the underlying connection outside the SSL lock, so one thread can block reading while
// another writes.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include "base/net/net.h"
#include "base/text.h"

namespace base::net {
namespace {

// Carries application bytes over a Conn as TLS records and builds the OpenSSL contexts that
// connections share. A TLSConfig owns one SSL_CTX, and a TLSConnImpl keeps its config alive
// because callbacks on the context point into it. Read and Write first finish the handshake, then
// go through Drive, which runs an OpenSSL call, flushes what it produced and, if it wants input,
// reads the wire and tries again. WriteNow encrypts directly and keeps unsent records in a backlog
// that must leave before later ones. The remaining helpers turn PEM and DER certificates into
// context settings, peer state and CertInfo.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads s in place without copying it, so the text behind s must outlive the BIO.
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The first certificate in cert_pem must be the leaf; those after it are sent as its chain. The
// key is loaded last so that it can be checked against the leaf already in the context.
Status LoadCertificate(SSL_CTX* ctx, const Certificate& cert) {
  auto bio = MemBio(cert.cert_pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!leaf) return Error(OpenSSLError("tls: no certificate in certificate PEM"));
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  // The context took its own reference, so this one is dropped whether or not the call succeeded.
  X509_free(leaf);
  if (ok != 1) return Error(OpenSSLError("tls: use certificate"));
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // add0 hands the reference over to the context, so extra must not be freed here, unlike leaf
    // above.
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // The loop ends by failing to find another PEM block, which leaves an error in this thread's
  // queue. Left there, it would show up in the message of a later, unrelated failure.
  ERR_clear_error();
  auto kbio = MemBio(cert.key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (!key) return Error(OpenSSLError("tls: no private key in key PEM"));
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error(OpenSSLError("tls: private key does not match public key"));
  }
  return Ok();
}

Status LoadRoots(SSL_CTX* ctx, std::string_view pem, bool server) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto bio = MemBio(pem);
  int n = 0;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, c);
    // A server also lists the root's name in its certificate request, so that a client can pick a
    // certificate issued under it.
    if (server) SSL_CTX_add_client_CA(ctx, c);
    X509_free(c);
    ++n;
  }
  ERR_clear_error();
  if (n == 0) return Error("tls: no certificate in roots");
  return Ok();
}

// Builds the ALPN wire form, one length byte before each name: {"h2", "http/1.1"} becomes 2 h2 8
// http/1.1, which is 3 + 9 = 12 bytes.
std::string EncodeALPN(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

// The outer loop walks the server's own list, so its order decides, not the client's. With h2,
// http/1.1 configured and a client offering http/1.1, h2, the scan for h2 skips from i = 0 to i =
// 9, matches there, and sets out to in + 10 with outlen 2.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* cfg = static_cast<const TLSConfig*>(arg);
  for (const auto& want : cfg->Options().alpn) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length byte that points past the end of the list stops the scan before anything outside
      // in is read.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // With no protocol in common the handshake goes on without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// The slot in an SSL object where its TLSConnImpl is stored. The static makes one index for the
// whole process, reserved on first use even if several threads arrive together.
int AppDataIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

bool IsIPAddress(std::string_view s) {
  std::string h(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Given a null pointer, i2d_X509 allocates the output itself, which is why p is released with
// OPENSSL_free. A failed encoding gives an empty string.
std::string DER(X509* c) {
  unsigned char* p = nullptr;
  int len = i2d_X509(c, &p);
  if (len <= 0) return "";
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(len));
  OPENSSL_free(p);
  return s;
}

Time ASN1ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  // Certificate times are in UTC, so timegm is used; mktime would shift them by the local time
  // zone.
  return Clock::from_time_t(timegm(&tm));
}

class TLSConnImpl;
int ServerNameCallback(SSL* ssl, int*, void*);

class TLSConnImpl : public TLSConn {
 public:
  TLSConnImpl(ConnPtr raw, std::shared_ptr<const TLSConfig> cfg, std::string_view server_name)
      : raw_(std::move(raw)), cfg_(std::move(cfg)) {
    ssl_ = SSL_new(static_cast<SSL_CTX*>(cfg_->Native()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty rbio_ must read as "try again", which SSL_get_error reports as WANT_READ and Drive
    // answers by reading the wire. Read as end of stream, it would end the connection whenever
    // input ran out.
    BIO_set_mem_eof_return(rbio_, -1);
    // The SSL object now owns both BIOs, and SSL_free in the destructor releases them. rbio_ and
    // wbio_ are only for moving bytes and must not be freed separately.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_ex_data(ssl_, AppDataIndex(), this);
    if (cfg_->IsServer()) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      std::string name(server_name.empty() ? cfg_->Options().server_name : server_name);
      if (!name.empty()) {
        // The server-name extension carries host names only, so an address is not sent in it. It
        // is matched against the certificate's IP entries instead of its DNS names.
        if (IsIPAddress(name)) {
          if (!cfg_->Options().insecure_skip_verify) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
          }
        } else {
          SSL_set_tlsext_host_name(ssl_, name.c_str());
          if (!cfg_->Options().insecure_skip_verify) SSL_set1_host(ssl_, name.c_str());
        }
      }
    }
  }
  ~TLSConnImpl() override { SSL_free(ssl_); }

  // Runs the handshake once; later callers, including every Read and Write, get the stored result.
  // A failure is stored too, so a connection whose handshake failed keeps returning that error and
  // never tries again. Concurrent callers wait on handshake_mu_ for the first to finish.
  Status Handshake(const Context& ctx) override {
    std::lock_guard hl(handshake_mu_);
    if (handshake_done_) return handshake_status_;
    // Cancelling ctx closes the raw connection, which wakes a handshake blocked on the wire. The
    // error seen then is merely that of a closed connection, so the one from ctx is reported in
    // its place below.
    auto reg = ctx.OnCancel([this] { raw_->Close(); });
    if (auto d = ctx.Deadline()) raw_->SetDeadline(d);
    auto r = Drive([this] { return SSL_do_handshake(ssl_); });
    // The deadline belonged to the handshake alone; left in place it would time out later reads
    // and writes. Deadlines for those have to be set after a handshake whose ctx has one.
    if (ctx.Deadline()) raw_->SetDeadline(std::nullopt);
    handshake_done_ = true;
    if (!r) {
      handshake_status_ = Wrap(ctx.Err() ? *ctx.Err() : r.error(), "tls handshake");
      return handshake_status_;
    }
    FillState();
    return handshake_status_;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (auto st = Handshake(Context::Background()); !st) return st.error();
    // Checked after the handshake, so an empty Read still completes it. SSL_read with a length of
    // 0 could not report progress.
    if (buf.empty()) return 0;
    int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    auto r = Drive([&] { return SSL_read(ssl_, buf.data(), len); });
    if (!r) return r.error();
    return static_cast<size_t>(*r);
  }

  Status Write(std::string_view data) override {
    if (auto st = Handshake(Context::Background()); !st) return st.error();
    std::lock_guard wl(app_write_mu_);
    // FlushLocked drains the backlog only when there are new records to send. Draining here makes
    // even a Write of empty data wait until the records left by WriteNow are out.
    if (auto st = DrainBacklog(); !st) return st;
    return WriteAll(data);
  }

  bool CanWriteNow() const override { return raw_->CanWriteNow(); }

  // Encrypts data at once and sends what the socket takes; the records it does not take wait in
  // the backlog and go before anything else. While some wait, it takes nothing more.
  Result<size_t> WriteNow(std::string_view data) override {
    if (auto st = Handshake(Context::Background()); !st) return st.error();
    std::lock_guard wl(app_write_mu_);
    {
      std::lock_guard ww(wire_write_mu_);
      if (!backlog_.empty()) {
        auto n = raw_->WriteNow(backlog_);
        if (!n) return n.error();
        backlog_.erase(0, *n);
        backlog_size_.store(backlog_.size());
        // Returning 0 for data that is not empty means none of it was encrypted, so the caller has
        // to offer the same bytes again. Calling with empty data just pushes the backlog.
        if (!backlog_.empty()) return size_t{0};
      }
    }
    if (data.empty()) return size_t{0};
    std::unique_lock l(ssl_mu_);
    size_t taken = 0;
    while (taken < data.size()) {
      ERR_clear_error();
      int len = static_cast<int>(std::min<size_t>(data.size() - taken, 64 << 10));
      int r = SSL_write(ssl_, data.data() + taken, len);
      // wbio_ is memory and grows as needed, so a full socket does not stop SSL_write here. It
      // stops when it needs input from the peer or has failed; the WriteAll below repeats the call
      // and finds out which.
      if (r <= 0) break;
      taken += static_cast<size_t>(r);
    }
    std::string out(BIO_ctrl_pending(wbio_), '\0');
    int got = out.empty() ? 0 : BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    {
      // wire_write_mu_ is taken before ssl_mu_ is released. Otherwise another thread could encrypt
      // a later record and send it first, and the peer would reject records out of sequence.
      std::lock_guard ww(wire_write_mu_);
      l.unlock();
      auto n = raw_->WriteNow(out);
      if (!n) return n.error();
      // Keeps the tail the socket refused: of 1000 bytes with 600 taken, the last 400 stay.
      // Nothing is overwritten, because the backlog was empty above and only WriteNow adds to it,
      // under app_write_mu_.
      backlog_.assign(out, *n);
      backlog_size_.store(backlog_.size());
    }
    if (taken < data.size()) {
      // The TLS layer cannot take the rest without the wire (it waits for the peer): the rest
      // goes out the waiting way.
      if (auto st = DrainBacklog(); !st) return st.error();
      // OpenSSL wants an interrupted SSL_write repeated with the same buffer and length. WriteAll
      // starts at the same byte and cuts pieces with the same 64 KiB limit, so its first call is
      // that repeat.
      if (auto st = WriteAll(data.substr(taken)); !st) return st.error();
    }
    // Counts plaintext accepted, not bytes sent; some of its records may still be in the backlog,
    // as Backlog() shows.
    return data.size();
  }

  // Read from an atomic rather than under wire_write_mu_, which may be held for as long as a write
  // blocks.
  size_t Backlog() const override { return backlog_size_.load(); }

  Status Close() override { return raw_->Close(); }

  // The close alert has to be flushed before the raw side is shut for writing, or the peer would
  // see the stream end without it. Reading stays possible.
  Status CloseWrite() override {
    {
      std::unique_lock l(ssl_mu_);
      SSL_shutdown(ssl_);
      if (auto st = FlushLocked(l); !st) return st;
    }
    return raw_->CloseWrite();
  }

  void SetReadDeadline(std::optional<Time> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  const TLSState* TLS() const override { return &state_; }

  // Returns -1 when waiting on the descriptor could miss data. If one wire read brought two
  // records, the first Read may leave the second in rbio_; the socket can stay silent although
  // there is more to read.
  int WatchFd() const override {
    {
      std::lock_guard l(ssl_mu_);
      if (!SSL_is_init_finished(ssl_)) return -1;
      // Records already taken off the wire would be read without the socket turning readable.
      if (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0) return -1;
    }
    return raw_->WatchFd();
  }
  int SocketFd() const override { return raw_->SocketFd(); }
  void MarkReadable() override { raw_->MarkReadable(); }
  PeerState PeekPeer() override {
    // Bytes on the wire are records: application data or a close alert, told apart only by
    // decrypting them. An ended or reset stream is certain without that.
    auto p = raw_->PeekPeer();
    return p == PeerState::kData ? PeerState::kUnknown : p;
  }

  // Called from the server-name callback during the handshake.
  void SwitchTo(std::shared_ptr<const TLSConfig> other) {
    switched_ = std::move(other);
    SSL_CTX* ctx = static_cast<SSL_CTX*>(switched_->Native());
    SSL_set_SSL_CTX(ssl_, ctx);
    // SSL_set_SSL_CTX changes the certificate but not the verify settings, so the
    // client-certificate policy of the new config is copied by hand.
    SSL_set_verify(ssl_, SSL_CTX_get_verify_mode(ctx), nullptr);
    SSL_set_verify_depth(ssl_, SSL_CTX_get_verify_depth(ctx));
  }

 private:
  // Runs op under the SSL lock until it makes progress, moving bytes to and from the wire.
  template <typename Op>
  Result<int> Drive(Op op) {
    for (;;) {
      std::unique_lock l(ssl_mu_);
      // SSL_get_error also looks at this thread's error queue, so an old entry would make a plain
      // WANT_READ look like a failure.
      ERR_clear_error();
      int r = op();
      int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string detail;
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) detail = OpenSSLError("tls");
      // Flushed even when op did not succeed: the peer may be waiting for the handshake bytes just
      // produced before it answers, and an alert explaining a failure has to go out too.
      auto flushed = FlushLocked(l);
      if (err == SSL_ERROR_NONE) {
        if (!flushed) return flushed.error();
        return r;
      }
      // The peer sent its close alert, so this is an orderly end and not an error of the TLS
      // layer.
      if (err == SSL_ERROR_ZERO_RETURN) return ErrEOF.ToError();
      if (err == SSL_ERROR_WANT_READ) {
        if (!flushed) return flushed.error();
        if (auto st = FillFromWire(); !st) return st.error();
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (!flushed) return flushed.error();
      return Error(detail.empty() ? std::string("tls: protocol error") : detail);
    }
  }

  // Sends what the SSL object wrote, in order (after the backlog); releases the SSL lock.
  Status FlushLocked(std::unique_lock<std::mutex>& l) {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) {
      l.unlock();
      return Ok();
    }
    std::string out(pending, '\0');
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::lock_guard wl(wire_write_mu_);
    l.unlock();
    if (auto st = DrainBacklogLocked(); !st) return st;
    return raw_->Write(out);
  }

  // Writes all of data, waiting for the socket (app_write_mu_ held).
  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      // A piece is at most 64 KiB: 100000 bytes go as 65536 and then 34464. Between pieces the SSL
      // lock is free, so a reader can get in during a long write.
      int len = static_cast<int>(std::min<size_t>(data.size(), 64 << 10));
      auto r = Drive([&] { return SSL_write(ssl_, data.data(), len); });
      if (!r) return r.error();
      data.remove_prefix(static_cast<size_t>(*r));
    }
    return Ok();
  }

  // Sends the records WriteNow left, waiting for the socket.
  Status DrainBacklog() {
    std::lock_guard ww(wire_write_mu_);
    return DrainBacklogLocked();
  }
  // Needs wire_write_mu_ held; FlushLocked calls it with that lock already taken. The backlog is
  // emptied before the write, so records are not sent a second time if the write fails.
  Status DrainBacklogLocked() {
    if (backlog_.empty()) return Ok();
    std::string out = std::move(backlog_);
    backlog_.clear();
    backlog_size_.store(0);
    return raw_->Write(out);
  }

  Status FillFromWire() {
    std::lock_guard rl(wire_read_mu_);
    {
      // Another reader may have filled it meanwhile.
      std::lock_guard l(ssl_mu_);
      if (BIO_ctrl_pending(rbio_) > 0) return Ok();
    }
    char buf[16 << 10];
    // Blocks without ssl_mu_, so writers can go on encrypting meanwhile. wire_read_mu_ stays held
    // until the chunk is in rbio_, which keeps chunks in the order they arrived.
    auto n = raw_->Read(buf);
    if (!n) return n.error();
    std::lock_guard l(ssl_mu_);
    BIO_write(rbio_, buf, static_cast<int>(*n));
    return Ok();
  }

  void FillState() {
    state_.handshake_complete = true;
    state_.version = SSL_get_version(ssl_);
    if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
      state_.server_name = sn;
    }
    const unsigned char* proto = nullptr;
    unsigned int plen = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &plen);
    if (proto) state_.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), plen);
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer) return;
    state_.peer_certificates.push_back(DER(peer));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        // OpenSSL includes the leaf in this chain on the client side but not on the server side.
        // Skipping it gives both sides the same list, with the leaf once and first.
        if (X509_cmp(c, peer) == 0) continue;
        state_.peer_certificates.push_back(DER(c));
      }
    }
    if (SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE && SSL_get_verify_result(ssl_) == X509_V_OK) {
      if (STACK_OF(X509)* v = SSL_get0_verified_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(v); ++i) {
          state_.verified_chain.push_back(DER(sk_X509_value(v, i)));
        }
      }
    }
  }

  ConnPtr raw_;
  std::shared_ptr<const TLSConfig> cfg_;
  std::shared_ptr<const TLSConfig> switched_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Lock order: handshake_mu_ is outermost and released before app_write_mu_ is taken. After
  // app_write_mu_ comes either ssl_mu_ and then wire_write_mu_, or wire_read_mu_ and then ssl_mu_.
  // Neither wire_read_mu_ nor app_write_mu_ may be taken while holding ssl_mu_.
  std::mutex handshake_mu_;
  bool handshake_done_ = false;
  Status handshake_status_;
  mutable std::mutex ssl_mu_;  // guards ssl_ and the BIOs
  std::mutex wire_write_mu_;   // keeps flushed records in order
  // Records WriteNow made that the socket did not take yet (under wire_write_mu_), and their size.
  std::string backlog_;
  std::atomic<size_t> backlog_size_{0};
  std::mutex wire_read_mu_;  // one reader of the wire at a time
  std::mutex app_write_mu_;  // one Write at a time
  // Filled once by a successful handshake without a lock of its own, so it is to be read after
  // Handshake has returned.
  TLSState state_;
};

int ServerNameCallback(SSL* ssl, int*, void* arg) {
  auto* cfg = static_cast<const TLSConfig*>(arg);
  const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto other = cfg->Options().config_for_name(sn ? sn : "");
  // No config, or the same one, means the handshake goes on with the current certificate. A client
  // that sent no name is looked up as "".
  if (!other || other.get() == cfg) return SSL_TLSEXT_ERR_OK;
  auto* conn = static_cast<TLSConnImpl*>(SSL_get_ex_data(ssl, AppDataIndex()));
  if (conn) conn->SwitchTo(std::move(other));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TLSConfig::~TLSConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::shared_ptr<const TLSConfig>> TLSConfig::NewServer(TLSOptions opts) {
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->opts_ = std::move(opts);
  cfg->server_ = true;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Error(OpenSSLError("tls: new context"));
  // From here the config owns the context, so each early return below frees it through ~TLSConfig.
  cfg->ctx_ = ctx;
  const TLSOptions& o = cfg->opts_;
  SSL_CTX_set_min_proto_version(ctx,
                                o.min_version == TLSVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Session tickets take two settings: the count of 0 stops those of TLS 1.3, and SSL_OP_NO_TICKET
  // the stateless ones of TLS 1.2.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (!o.certificate) return Error("tls: server configuration without a certificate");
  if (auto st = LoadCertificate(ctx, *o.certificate); !st) return st.error();
  if (o.client_auth != ClientAuth::kNone) {
    if (auto st = LoadRoots(ctx, o.roots_pem, true); !st) return st.error();
    // SSL_VERIFY_PEER alone asks for a certificate and checks one that is sent, but accepts a
    // client without any. The added flag makes its absence fail the handshake.
    int mode = SSL_VERIFY_PEER;
    if (o.client_auth == ClientAuth::kRequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  }
  if (!o.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, cfg.get());
  if (o.config_for_name) {
    SSL_CTX_set_tlsext_servername_callback(ctx, ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(ctx, cfg.get());
  }
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

Result<std::shared_ptr<const TLSConfig>> TLSConfig::NewClient(TLSOptions opts) {
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->opts_ = std::move(opts);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error(OpenSSLError("tls: new context"));
  cfg->ctx_ = ctx;
  const TLSOptions& o = cfg->opts_;
  SSL_CTX_set_min_proto_version(ctx,
                                o.min_version == TLSVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (o.certificate) {
    if (auto st = LoadCertificate(ctx, *o.certificate); !st) return st.error();
  }
  if (o.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    if (o.roots_pem.empty()) {
      SSL_CTX_set_default_verify_paths(ctx);
    } else if (auto st = LoadRoots(ctx, o.roots_pem, false); !st) {
      return st.error();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!o.alpn.empty()) {
    // OpenSSL copies the encoded list, so wire may go out of scope.
    std::string wire = EncodeALPN(o.alpn);
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

std::unique_ptr<TLSConn> TLSServer(ConnPtr conn, std::shared_ptr<const TLSConfig> config) {
  return std::make_unique<TLSConnImpl>(std::move(conn), std::move(config), "");
}

std::unique_ptr<TLSConn> TLSClient(ConnPtr conn, std::shared_ptr<const TLSConfig> config,
                                   std::string_view server_name) {
  return std::make_unique<TLSConnImpl>(std::move(conn), std::move(config), server_name);
}

Result<ConnPtr> DialTLS(const Context& ctx, std::string_view address,
                        std::shared_ptr<const TLSConfig> config, std::optional<Duration> timeout) {
  auto raw = Dial(ctx, address, timeout);
  if (!raw) return raw.error();
  // Copied before config is moved away. Without a configured name the host of the address is used:
  // "[::1]:443" gives "::1", which the connection then checks as an IP address.
  std::string name = config->Options().server_name;
  if (name.empty()) {
    auto hp = SplitHostPort(address);
    if (hp) name = hp->first;
  }
  auto tls = TLSClient(std::move(*raw), std::move(config), name);
  Context hctx = ctx;
  CancelFunc cancel;
  // The timeout starts again for the handshake: with 5 s, connecting may take up to 5 s and the
  // handshake another 5.
  if (timeout) std::tie(hctx, cancel) = WithTimeout(ctx, *timeout);
  auto st = tls->Handshake(hctx);
  cancel();
  if (!st) return st.error();
  return ConnPtr(std::move(tls));
}

Result<CertInfo> ParseCertDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return Error(OpenSSLError("parse certificate"));
  CertInfo info;
  X509_NAME* subj = X509_get_subject_name(c);
  int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len >= 0) {
      info.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  if (bn) {
    char* hex = BN_bn2hex(bn);
    std::string h = text::ToLowerASCII(hex ? hex : "0");
    OPENSSL_free(hex);
    BN_free(bn);
    // BN_bn2hex writes whole bytes, so the serial 0xa3f comes out as "0A3F" and ends as "a3f". A
    // serial of zero has no other digit and stays "0".
    size_t nz = h.find_first_not_of('0');
    info.serial_hex = nz == std::string::npos ? "0" : h.substr(nz);
  }
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        info.dns_names.emplace_back(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
            ASN1_STRING_length(g->d.dNSName));
      } else if (g->type == GEN_IPADD) {
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
        if (len == 4) inet_ntop(AF_INET, d, buf, sizeof buf);
        if (len == 16) inet_ntop(AF_INET6, d, buf, sizeof buf);
        // An entry that is neither 4 nor 16 bytes long leaves buf empty and is passed over.
        if (buf[0]) info.ip_addresses.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(names);
  }
  info.not_before = ASN1ToTime(X509_get0_notBefore(c));
  info.not_after = ASN1ToTime(X509_get0_notAfter(c));
  // X509_check_ca has several nonzero answers, also for old certificates that lack the basic
  // constraints extension; all of them count as a CA here.
  info.is_ca = X509_check_ca(c) != 0;
  X509_free(c);
  ERR_clear_error();
  return info;
}

// Returns the certificates in PEM order as DER, the form ParseCertDER takes. Text without a
// certificate gives an empty list, not an error.
std::vector<std::string> CertsFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  auto bio = MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(DER(c));
    X509_free(c);
  }
  ERR_clear_error();
  return out;
}

}  // namespace base::net
