// WebSocket framing over any net::Conn, with the server's upgrade and the client's handshake.
//
// Frames are read straight into the caller's buffer (a frame of any length needs no memory of
// its own); writes hold a lock so that pongs and close frames sent while reading never interleave
// with a message being written on another thread.
#include "base/http/websocket.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/encoding.h"
#include "base/http/beast_stream.h"
#include "base/random.h"
#include "base/text.h"

namespace base::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Writes longer than this go out as several messages.
constexpr size_t kMaxFramePayload = 1 << 20;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

enum CloseCode : uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kTooBig = 1009,
};

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view s = v;
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string_view t = text::TrimSpace(s.substr(0, comma));
      if (EqualFold(t, token)) return true;
      s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    }
  }
  return false;
}

std::vector<std::string> Tokens(const Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : h.Values(name)) {
    std::string_view s = v;
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string_view t = text::TrimSpace(s.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    }
  }
  return out;
}

void XorMask(std::span<char> b, const unsigned char* key, size_t pos) {
  WebSocketMask(b.data(), b.data(), b.size(), key, pos);
}

// Puts a frame header for a payload of n bytes (with room for the key when masked) into h;
// returns its length.
size_t PutFrameHeader(char* h, uint8_t op, bool masked, uint64_t n) {
  uint8_t mask_bit = masked ? 0x80 : 0;
  size_t len = 0;
  h[len++] = static_cast<char>(0x80 | op);
  if (n < 126) {
    h[len++] = static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    h[len++] = static_cast<char>(mask_bit | 126);
    h[len++] = static_cast<char>(n >> 8);
    h[len++] = static_cast<char>(n & 0xFF);
  } else {
    h[len++] = static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) h[len++] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return len + (masked ? 4 : 0);
}

// Masking keys for messages sealed on any thread: fresh random bytes for every message, drawn
// from the system a batch per thread at a time rather than with a system call per message.
Result<std::array<unsigned char, 4>> ThreadMaskKey() {
  constexpr size_t kBatch = 4096;
  thread_local std::string keys;
  thread_local size_t off = 0;
  if (off + 4 > keys.size()) {
    auto b = RandomBytes(kBatch);
    if (!b) return b.error();
    keys = std::move(*b);
    off = 0;
  }
  std::array<unsigned char, 4> k;
  std::memcpy(k.data(), keys.data() + off, 4);
  off += 4;
  return k;
}

class WSConn : public WebSocketConn {
 public:
  WSConn(net::ConnPtr c, bool client, std::string buffered, std::string protocol)
      : c_(std::move(c)),
        client_(client),
        rbuf_(std::move(buffered)),
        rend_(rbuf_.size()),
        protocol_(std::move(protocol)) {}
  ~WSConn() override {
    if (c_) (void)c_->Close();
  }

  Result<size_t> Read(std::span<char> buf) override { return ReadData(buf, nullptr); }

  Result<size_t> ReadMasked(std::span<char> buf, WebSocketMaskState* mask) override {
    return ReadData(buf, mask);
  }

  Status Write(std::string_view data) override {
    std::lock_guard l(wmu_);
    if (closed_ || close_sent_) return net::ErrClosed.ToError();
    do {
      size_t n = std::min(data.size(), kMaxFramePayload);
      if (auto st = WriteFrame(kBinary, data.substr(0, n)); !st) return st;
      data.remove_prefix(n);
    } while (!data.empty());
    return Ok();
  }

  Status Ping(std::string_view payload) override {
    if (payload.size() > 125) return Error("websocket: ping payload too long");
    std::lock_guard l(wmu_);
    if (closed_ || close_sent_) return net::ErrClosed.ToError();
    return WriteFrame(kPing, payload);
  }

  // Half-close: the peer's reads end; ours go on until the peer closes too.
  Status CloseWrite() override {
    std::lock_guard l(wmu_);
    return SendClose(kNormal);
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    // Say goodbye when no write is in the way; never wait for a slow peer here.
    if (std::unique_lock l(wmu_, std::try_to_lock); l.owns_lock() && !close_sent_) {
      c_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
      (void)SendClose(kNormal);
    }
    return c_->Close();
  }

  void SetReadDeadline(std::optional<Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  const net::TLSState* TLS() const override { return c_->TLS(); }
  std::string Subprotocol() const override { return protocol_; }
  void SetReadLimit(uint64_t limit) override { limit_ = limit; }

  Result<size_t> Seal(std::span<char> msg) const override {
    if (msg.size() < kSealRoom) return Error("websocket: no room for the frame header");
    uint64_t n = msg.size() - kSealRoom;
    char h[kSealRoom];
    size_t hlen = PutFrameHeader(h, kBinary, client_, n);
    size_t at = kSealRoom - hlen;
    if (client_) {
      auto key = ThreadMaskKey();
      if (!key) return key.error();
      std::memcpy(h + hlen - 4, key->data(), 4);
      WebSocketMask(msg.data() + kSealRoom, msg.data() + kSealRoom, n, key->data(), 0);
    }
    std::memcpy(msg.data() + at, h, hlen);
    return at;
  }

  net::ConnPtr Detach(std::string* buffered) override {
    std::lock_guard l(wmu_);
    if (closed_ || close_sent_ || in_message_ || left_ > 0 || eof_ || failed_) return nullptr;
    buffered->assign(rbuf_, roff_, rend_ - roff_);
    closed_ = true;
    return std::move(c_);
  }

  Status WriteSealed(std::span<const std::string_view> msgs) override {
    std::lock_guard l(wmu_);
    if (closed_ || close_sent_) return net::ErrClosed.ToError();
    for (size_t i = 0; i < msgs.size(); ++i) {
      auto st = i + 1 < msgs.size() ? c_->WriteMore(msgs[i]) : c_->Write(msgs[i]);
      if (!st) return st;
    }
    return Ok();
  }

 private:
  // Reads payload bytes of the data messages; unmasks them unless mask is given, in which case
  // it gets how to.
  Result<size_t> ReadData(std::span<char> buf, WebSocketMaskState* mask) {
    if (buf.empty()) return 0;
    for (;;) {
      if (failed_) return *failed_;
      if (eof_) return net::ErrEOF.ToError();
      if (left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
        // Short reads go through the buffer, so small messages cost no system call each; long
        // ones go straight into the reader's buffer.
        if (roff_ >= rend_ && want < kDirectRead) {
          if (auto st = FillBuffer(); !st) return Fail(st.error());
        }
        auto n = ReadRaw(buf.first(want));
        if (!n) return Fail(n.error());
        if (mask) {
          mask->on = masked_;
          std::memcpy(mask->key, mask_, 4);
          mask->pos = mask_pos_ & 3;
          mask_pos_ += *n;
        } else {
          Unmask(buf.first(*n));
        }
        left_ -= *n;
        return *n;
      }
      if (auto st = NextFrame(); !st) return st.error();
    }
  }

  Result<size_t> ReadRaw(std::span<char> buf) {
    if (roff_ < rend_) {
      size_t n = std::min(buf.size(), rend_ - roff_);
      std::memcpy(buf.data(), rbuf_.data() + roff_, n);
      roff_ += n;
      return n;
    }
    if (closed_) return net::ErrClosed.ToError();
    return c_->Read(buf);
  }

  // Refills the emptied read buffer with what the connection has (at least one byte).
  Status FillBuffer() {
    if (closed_) return net::ErrClosed.ToError();
    if (rbuf_.size() < kReadBuffer) {
      rbuf_.resize_and_overwrite(kReadBuffer, [](char*, size_t n) { return n; });
    }
    roff_ = rend_ = 0;
    auto n = c_->Read(rbuf_);
    if (!n) return n.error();
    rend_ = *n;
    return Ok();
  }

  Status ReadFullRaw(std::span<char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = ReadRaw(buf.subspan(got));
      if (!n) {
        if (Is(n.error(), net::ErrEOF) && got > 0) return Error("unexpected EOF");
        return n.error();
      }
      got += *n;
    }
    return Ok();
  }

  void Unmask(std::span<char> b) {
    if (!masked_) return;
    XorMask(b, mask_, mask_pos_);
    mask_pos_ += b.size();
  }

  Error Fail(Error e) {
    failed_ = e;
    return e;
  }

  Error ProtocolError(std::string_view what, uint16_t code = kProtocolError) {
    return Failed(WithDetail(ErrWebSocketProtocol, what), code);
  }

  // Says goodbye with code, closes the connection and remembers err for every later Read.
  Error Failed(Error err, uint16_t code) {
    {
      std::unique_lock l(wmu_, std::try_to_lock);
      if (l.owns_lock()) {
        c_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
        (void)SendClose(code);
      }
    }
    (void)c_->Close();
    return Fail(std::move(err));
  }

  // Reads the next frame header, handling control frames whole; data frames leave left_ set.
  Status NextFrame() {
    // The header in one read where it arrived whole (its parts would take up to three), with
    // what follows it up to the buffer's size: small messages come many to a read, and most of
    // a long payload is still read straight into the reader's buffer.
    if (roff_ >= rend_) {
      if (auto st = FillBuffer(); !st) {
        if (Is(st.error(), net::ErrEOF) && !in_message_) {
          eof_ = true;
          return st;
        }
        return Fail(st.error());
      }
    }
    char h[2];
    if (auto st = ReadFullRaw(h); !st) {
      // The peer went away without a close frame: to the reader that is the end of the stream,
      // unless it happened part way through a message.
      if (Is(st.error(), net::ErrEOF) && !in_message_) {
        eof_ = true;
        return st;
      }
      return Fail(st.error());
    }
    auto b0 = static_cast<uint8_t>(h[0]), b1 = static_cast<uint8_t>(h[1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0F;
    if (b0 & 0x70) return ProtocolError("reserved bits set");
    bool masked = b1 & 0x80;
    if (masked == client_) {
      return ProtocolError(client_ ? "masked frame from server" : "unmasked frame from client");
    }
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      unsigned char e[2];
      if (auto st = ReadFullRaw({reinterpret_cast<char*>(e), 2}); !st) return Fail(st.error());
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (auto st = ReadFullRaw({reinterpret_cast<char*>(e), 8}); !st) return Fail(st.error());
      len = 0;
      for (unsigned char x : e) len = (len << 8) | x;
      if (len >> 63) return ProtocolError("frame length out of range");
    }
    masked_ = masked;
    mask_pos_ = 0;
    if (masked) {
      if (auto st = ReadFullRaw({reinterpret_cast<char*>(mask_), 4}); !st) {
        return Fail(st.error());
      }
    }
    if (op >= 0x8) {
      if (!fin || len > 125) return ProtocolError("bad control frame");
      char payload[125];
      std::span<char> p(payload, static_cast<size_t>(len));
      if (auto st = ReadFullRaw(p); !st) return Fail(st.error());
      Unmask(p);
      switch (op) {
        case kPing: {
          std::lock_guard l(wmu_);
          if (!close_sent_ && !closed_) {
            if (auto st = WriteFrame(kPong, {payload, p.size()}); !st) return Fail(st.error());
          }
          return Ok();
        }
        case kPong:
          return Ok();
        case kClose: {
          uint16_t code = kNormal;
          if (len == 1) return ProtocolError("bad close frame");
          if (len >= 2) {
            code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                         static_cast<uint8_t>(payload[1]));
          }
          {
            std::lock_guard l(wmu_);
            bool echo = code >= 1000 && code < 5000 && code != 1005 && code != 1006 && code != 1015;
            (void)SendClose(echo ? code : static_cast<uint16_t>(kNormal));
          }
          eof_ = true;
          return Ok();
        }
        default:
          return ProtocolError("unknown control opcode");
      }
    }
    switch (op) {
      case kContinuation:
        if (!in_message_) return ProtocolError("continuation without a message");
        break;
      case kText:
      case kBinary:
        if (in_message_) return ProtocolError("new message inside a fragmented one");
        break;
      default:
        return ProtocolError("unknown data opcode");
    }
    message_len_ = op == kContinuation ? message_len_ + len : len;
    if (limit_ > 0 && (message_len_ > limit_ || message_len_ < len)) {
      return Failed(ErrWebSocketMessageTooBig.ToError(), kTooBig);
    }
    in_message_ = !fin;
    left_ = len;
    return Ok();
  }

  // Caller holds wmu_.
  Status SendClose(uint16_t code) {
    if (close_sent_) return Ok();
    close_sent_ = true;
    char p[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return WriteFrame(kClose, {p, 2});
  }

  // The next frame's masking key (caller holds wmu_): fresh random bytes for every frame, drawn
  // from the system a batch at a time rather than with a system call per frame.
  Result<const char*> MaskKey() {
    if (keys_off_ + 4 > keys_.size()) {
      auto b = RandomBytes(kMaskKeyBatch);
      if (!b) return b.error();
      keys_ = std::move(*b);
      keys_off_ = 0;
    }
    const char* k = keys_.data() + keys_off_;
    keys_off_ += 4;
    return k;
  }

  // Caller holds wmu_.
  Status WriteFrame(uint8_t op, std::string_view payload) {
    // The frame is built in a buffer kept between writes: a large frame allocated afresh each
    // time costs more in page faults than its copy.
    std::string& f = wbuf_;
    f.clear();
    f.reserve(14 + (client_ || payload.size() <= (64 << 10) ? payload.size() : 0));
    size_t n = payload.size();
    char h[kMaxHeader];
    size_t hlen = PutFrameHeader(h, op, client_, n);
    f.append(h, client_ ? hlen - 4 : hlen);
    if (client_) {
      auto key = MaskKey();
      if (!key) return key.error();
      f.append(*key, 4);
      // The payload is masked on its way into the frame: one pass over it, not a copy and a
      // second pass.
      size_t off = f.size();
      f.resize_and_overwrite(off + n, [&](char* p, size_t) {
        WebSocketMask(p + off, payload.data(), n, reinterpret_cast<const unsigned char*>(*key), 0);
        return off + n;
      });
      return c_->Write(f);
    }
    if (n <= (64 << 10)) {
      f.append(payload);
      return c_->Write(f);
    }
    if (auto st = c_->Write(f); !st) return st;
    return c_->Write(payload);
  }

  // The longest frame header: 2 bytes, 8 of length, 4 of mask.
  static constexpr size_t kMaxHeader = 14;

  net::ConnPtr c_;
  const bool client_;
  // Bytes read from the connection and not taken yet: rbuf_[roff_, rend_).
  static constexpr size_t kReadBuffer = 64 << 10;
  static constexpr size_t kDirectRead = 16 << 10;
  std::string rbuf_;
  size_t rend_ = 0;
  size_t roff_ = 0;
  std::string protocol_;

  // Reader state (one reader at a time).
  uint64_t left_ = 0;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  size_t mask_pos_ = 0;
  bool in_message_ = false;
  uint64_t message_len_ = 0;  // of the data message being read, so far
  std::atomic<uint64_t> limit_{0};
  bool eof_ = false;
  std::optional<Error> failed_;

  std::mutex wmu_;
  std::string wbuf_;  // under wmu_: the frame being written
  static constexpr size_t kMaskKeyBatch = 256;
  std::string keys_;  // under wmu_: masking keys not used yet, from keys_off_ on
  size_t keys_off_ = 0;
  bool close_sent_ = false;  // guarded by wmu_
  std::atomic<bool> closed_{false};
};

bool SameOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = ParseURL(origin);
  return u && !u->host.empty() && EqualFold(u->host, r.host);
}

}  // namespace

void WebSocketMask(char* dst, const char* src, size_t n, const unsigned char key[4], size_t pos) {
  // The key laid out from this byte's phase on, repeated: every step below starts at a multiple
  // of 4 bytes into the run, so it always lines up.
  alignas(16) unsigned char k[16];
  for (size_t i = 0; i < 16; ++i) k[i] = key[(pos + i) & 3];
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i kv = _mm_load_si128(reinterpret_cast<const __m128i*>(k));
  for (; i + 64 <= n; i += 64) {
    auto* s = reinterpret_cast<const __m128i*>(src + i);
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, _mm_xor_si128(a, kv));
    _mm_storeu_si128(d + 1, _mm_xor_si128(b, kv));
    _mm_storeu_si128(d + 2, _mm_xor_si128(c, kv));
    _mm_storeu_si128(d + 3, _mm_xor_si128(e, kv));
  }
  for (; i + 16 <= n; i += 16) {
    auto* s = reinterpret_cast<const __m128i*>(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(_mm_loadu_si128(s), kv));
  }
#endif
  uint64_t word;
  std::memcpy(&word, k, 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i & 3]);
}

std::string WebSocketAccept(std::string_view key) {
  std::string in(key);
  in += kGUID;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode({reinterpret_cast<char*>(md), len});
}

Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(ResponseWriter& w, Request& r,
                                                        const WebSocketOptions& opts) {
  auto refuse = [&](int status, std::string_view why) -> Error {
    WriteError(w, fmt::format("{} {}", status, why), status);
    return WithDetail(ErrBadHandshake, why);
  };
  if (r.method != "GET") return refuse(405, "websocket: method not GET");
  if (!HasToken(r.header, "Connection", "upgrade") || !HasToken(r.header, "Upgrade", "websocket")) {
    w.Headers().Set("Upgrade", "websocket");
    return refuse(426, "websocket: not a websocket upgrade request");
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    w.Headers().Set("Sec-WebSocket-Version", "13");
    return refuse(426, "websocket: unsupported version");
  }
  std::string key = r.header.Get("Sec-WebSocket-Key");
  auto raw = Base64Decode(key);
  if (!raw || raw->size() != 16) return refuse(400, "websocket: bad Sec-WebSocket-Key");
  bool origin_ok = opts.check_origin ? opts.check_origin(r) : SameOrigin(r);
  if (!origin_ok) return refuse(403, "websocket: origin not allowed");

  std::string protocol;
  auto offered = Tokens(r.header, "Sec-WebSocket-Protocol");
  for (const auto& p : opts.protocols) {
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) {
      protocol = p;
      break;
    }
  }
  std::string buffered;
  net::ConnPtr c = w.Hijack(&buffered);
  if (!c) return refuse(500, "websocket: connection cannot be taken over");
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAccept(key) + "\r\n";
  if (!protocol.empty()) reply += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  reply += "\r\n";
  c->SetDeadline(std::nullopt);
  if (auto st = c->Write(reply); !st) {
    (void)c->Close();
    return Wrap(st.error(), "websocket: write handshake");
  }
  return std::unique_ptr<WebSocketConn>(
      new WSConn(std::move(c), false, std::move(buffered), protocol));
}

Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& parent, std::string_view url,
                                                     const WebSocketDialOptions& opts) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  bool secure;
  if (u->scheme == "ws" || u->scheme == "http") {
    secure = false;
  } else if (u->scheme == "wss" || u->scheme == "https") {
    secure = true;
  } else {
    return Errorf("websocket: unsupported scheme {}", Quote(u->scheme));
  }
  std::string what = fmt::format("websocket: dial {}", Quote(std::string(url)));
  auto [ctx, cancel] = WithTimeout(parent, opts.handshake_timeout);
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  std::string addr = u->host;
  if (!net::SplitHostPort(addr)) addr = net::JoinHostPort(addr, secure ? "443" : "80");
  auto raw = opts.dial ? opts.dial(ctx, addr) : net::Dial(ctx, addr);
  if (!raw) return Wrap(ctx.Err() ? *ctx.Err() : raw.error(), what);
  net::ConnPtr c = std::move(*raw);
  if (secure) {
    auto cfg = opts.tls;
    if (!cfg) {
      auto def = net::TLSConfig::NewClient({});
      if (!def) return def.error();
      cfg = *def;
    }
    std::string name = cfg->Options().server_name;
    if (name.empty()) name = net::SplitHostPort(addr)->first;
    auto tls = net::TLSClient(std::move(c), cfg, name);
    if (auto st = tls->Handshake(ctx); !st) return Wrap(st.error(), what);
    c = std::move(tls);
  }
  net::Conn* cp = c.get();
  auto reg = ctx.OnCancel([cp] { (void)cp->Close(); });
  if (auto d = ctx.Deadline()) c->SetDeadline(*d);

  auto key_raw = RandomBytes(16);
  if (!key_raw) return key_raw.error();
  std::string key = Base64Encode(*key_raw);
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      u->RequestURI(), u->host, key);
  if (!opts.protocols.empty()) {
    std::string list;
    for (const auto& p : opts.protocols) list += (list.empty() ? "" : ", ") + p;
    req += "Sec-WebSocket-Protocol: " + list + "\r\n";
  }
  for (const auto& [k, v] : opts.header.Entries()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Upgrade") || EqualFold(k, "Connection") ||
        EqualFold(k, "Sec-WebSocket-Key") || EqualFold(k, "Sec-WebSocket-Version") ||
        EqualFold(k, "Sec-WebSocket-Protocol") || EqualFold(k, "Sec-WebSocket-Extensions")) {
      continue;
    }
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  auto failed = [&](Error e) { return Wrap(ctx.Err() ? *ctx.Err() : e, what); };
  if (auto st = c->Write(req); !st) return failed(st.error());

  internal::ConnStream stream(c.get());
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(64 << 10);
  beast::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec) {
    return failed(stream.LastError() ? *stream.LastError() : Error(ec.message()));
  }
  const auto& msg = parser.get();
  Header h;
  for (const auto& f : msg) h.Add(f.name_string(), f.value());
  int status = static_cast<int>(msg.result_int());
  if (status != 101) {
    return Error::WithPayload(
        fmt::format("{}: {} (status {})", what, ErrBadHandshake.Text(), status), status,
        ErrBadHandshake.ToError());
  }
  if (!HasToken(h, "Upgrade", "websocket") || !HasToken(h, "Connection", "upgrade") ||
      h.Get("Sec-WebSocket-Accept") != WebSocketAccept(key)) {
    return Wrap(WithDetail(ErrBadHandshake, "upgrade headers do not match"), what);
  }
  std::string protocol = h.Get("Sec-WebSocket-Protocol");
  if (!protocol.empty() &&
      std::find(opts.protocols.begin(), opts.protocols.end(), protocol) == opts.protocols.end()) {
    return Wrap(WithDetail(ErrBadHandshake, "server chose a subprotocol not offered"), what);
  }
  reg.Release();
  c->SetDeadline(std::nullopt);
  std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
  return std::unique_ptr<WebSocketConn>(new WSConn(std::move(c), true, std::move(rest), protocol));
}

}  // namespace base::http
