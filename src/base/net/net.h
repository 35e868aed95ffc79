// Byte-stream connections and listeners.
//
// Conn is the one connection interface of the system: TCP, TLS, a tunnel stream and a WebSocket
// all implement it, so HTTP and everything above it works over any of them. Calls block; a
// deadline or Close from another thread wakes a blocked Read or Write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::net {

// Read returns this at the end of the stream.
inline const Sentinel ErrEOF{"EOF"};
// Operations on a connection or listener after Close.
inline const Sentinel ErrClosed{"use of closed network connection"};
// A read or write deadline passed.
inline const Sentinel ErrTimeout{"i/o timeout"};
// SendFile on a connection that cannot take bytes straight from a file (TLS, tunnels).
inline const Sentinel ErrNoSendFile{"sendfile not supported on this connection"};
inline const Sentinel ErrNoTakeNow{"the connection lends no bytes of its own"};

// What a TLS connection knows about its handshake. Certificates are DER, leaf first.
struct TLSState {
  bool handshake_complete = false;
  std::string version;      // "TLSv1.3"
  std::string server_name;  // the server name the client sent
  std::string negotiated_protocol;
  // The certificates the peer presented.
  std::vector<std::string> peer_certificates;
  // The chain verified against the configured roots; empty when the peer's certificate was not
  // verified (none given, or the side does not verify).
  std::vector<std::string> verified_chain;
};

// What a watched connection's peer did, found without taking anything off the stream.
enum class PeerState {
  kNothing,  // nothing arrived yet
  kData,     // bytes wait to be read
  kGone,     // the peer ended or reset the stream
  kUnknown,  // something arrived that only a Read can tell apart (a TLS record: data or close)
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to buf.size() bytes; at least one unless the stream ended (ErrEOF) or failed.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
  // Closes the connection; blocked Reads and Writes return. Safe to call more than once and from
  // another thread.
  virtual Status Close() = 0;
  // Half-close: no more writes (TCP FIN). Connections that cannot do it just return Ok.
  virtual Status CloseWrite() { return Ok(); }

  // Deadlines for future and blocked calls; nullopt clears.
  virtual void SetReadDeadline(std::optional<Time> t) = 0;
  virtual void SetWriteDeadline(std::optional<Time> t) = 0;
  void SetDeadline(std::optional<Time> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The TLS state, or null for connections without TLS.
  virtual const TLSState* TLS() const { return nullptr; }

  // For watching many idle connections from one thread (poll or epoll) while nobody reads them:
  // the descriptor that turns readable when the peer sends bytes or ends the stream. -1 when
  // there is none, or when bytes this connection already took off the wire wait unread (a Read
  // would return them although the descriptor never turns readable).
  virtual int WatchFd() const { return -1; }
  // The descriptor of the network socket the connection runs on, whose peer RemoteAddr names;
  // -1 when it has none of its own (a stream inside another connection, bytes in memory).
  virtual int SocketFd() const { return -1; }
  // Once that descriptor turned readable: what the peer did, without consuming anything.
  virtual PeerState PeekPeer() { return PeerState::kUnknown; }
  // Tells the connection that its watch descriptor turned readable, so the next Read tries the
  // descriptor at once instead of waiting for it first.
  virtual void MarkReadable() {}

  // Whether ReadNow works on this connection now: true only where every byte a Read would
  // return is either taken by ReadNow or shows on the watch descriptor.
  virtual bool CanReadNow() const { return false; }
  // Reads what has arrived, without waiting: 0 when nothing has yet, ErrEOF at the end of the
  // stream. Only where CanReadNow says so; elsewhere it returns 0 and reads nothing.
  virtual Result<size_t> ReadNow(std::span<char> buf) {
    (void)buf;
    return size_t{0};
  }

  // Lends bytes the connection already took off the wire, in place, without waiting: take sees
  // the next run of them (at most max bytes) and returns how many it used, and those are gone;
  // the rest wait for the next call. The bytes used (0 when none are there now, or take used
  // none); ErrEOF at the end of the stream; take's error as it is. ErrNoTakeNow, with nothing
  // taken, where the connection holds no bytes of its own (read it with Read). take must not
  // call back into the connection.
  virtual Result<size_t> TakeNow(size_t max,
                                 const std::function<Result<size_t>(std::string_view)>& take) {
    (void)max;
    (void)take;
    return ErrNoTakeNow.ToError();
  }

  // Asks the connection to keep the long runs of bytes it receives in a pipe, for SpliceNow,
  // instead of in memory. False where it cannot; it then lends and reads as before.
  virtual bool EnableSplice() { return false; }
  // Like TakeNow, for bytes that wait in a pipe: take moves up to n of them out of the pipe's
  // descriptor (by splice) and returns how many it moved, and those are gone. ErrNoTakeNow, with
  // nothing taken, where the next bytes are not in a pipe (TakeNow lends them).
  virtual Result<size_t> SpliceNow(size_t max,
                                   const std::function<Result<size_t>(int fd, size_t n)>& take) {
    (void)max;
    (void)take;
    return ErrNoTakeNow.ToError();
  }

  // Writes all of data like Write, where more bytes follow at once (a reply's header before its
  // body): the connection may hold them back to send them with those.
  virtual Status WriteMore(std::string_view data) { return Write(data); }
  // Whether WriteNow works on this connection now.
  virtual bool CanWriteNow() const { return false; }
  // Writes what the connection takes without waiting and returns how much that was (0 when it
  // takes nothing now; its socket then turns writable once it takes more). A connection may take
  // bytes it has yet to send (TLS records: see Backlog); an empty data sends what of those the
  // socket takes. Only where CanWriteNow says so; elsewhere it writes all of data like Write.
  virtual Result<size_t> WriteNow(std::string_view data) {
    if (auto st = Write(data); !st) return st.error();
    return data.size();
  }
  // The bytes WriteNow took and the socket has not taken yet; they go before any others.
  virtual size_t Backlog() const { return 0; }

  // Writes n bytes of the open file fd, starting at offset off, without taking them through
  // user space, under the write deadline. Returns the bytes written: fewer than n only when the
  // file ended first. ErrNoSendFile, with nothing written, where the connection cannot do it.
  virtual Result<int64_t> SendFile(int fd, int64_t off, int64_t n) {
    (void)fd;
    (void)off;
    (void)n;
    return ErrNoSendFile.ToError();
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly buf.size() bytes (ErrEOF when the stream ended before any, "unexpected EOF" when
// it ended part way).
Status ReadFull(Conn& c, std::span<char> buf);

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrClosed after Close.
  virtual Result<ConnPtr> Accept() = 0;
  // Stops accepting; a blocked Accept returns ErrClosed.
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
  // The listening socket, for a caller that waits for connections with epoll and takes them
  // with TryAccept; -1 when the listener has none of its own (its connections need more than an
  // accept).
  virtual int Fd() const { return -1; }
  // The next waiting connection without waiting for one: null when none is waiting.
  virtual Result<ConnPtr> TryAccept() { return Error("net: this listener cannot accept now"); }
};

using ListenerPtr = std::unique_ptr<Listener>;

// A TCP listener on "host:port" (":0" or "127.0.0.1:0" picks a free port).
Result<ListenerPtr> Listen(std::string_view address);

// A TCP connection to "host:port". The context and timeout bound the connect only.
Result<ConnPtr> Dial(const Context& ctx, std::string_view address,
                     std::optional<Duration> timeout = std::nullopt);

// A caller-supplied way to reach an address (TCP, a tunnel, a test pipe).
using DialFunc = std::function<Result<ConnPtr>(const Context& ctx, std::string_view address)>;

// Splits "host:port" and "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// True for "localhost" (any letter case) and the addresses of the loopback ranges 127.0.0.0/8
// and ::1, an IPv6 address also in brackets. A name other than localhost is not looked up.
bool IsLoopbackHost(std::string_view host);
std::string JoinHostPort(std::string_view host, std::string_view port);

// True for accept failures that pass (out of descriptors, aborted connection).
bool IsTemporary(const Error& err);

// Raises the soft limit on open files to the hard limit, so that a server is bounded by its own
// connection cap rather than by a low default. Returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();
// The soft limit on open files now in force (0 when it cannot be read, or when there is none).
uint64_t OpenFileLimit();

// ---- TLS ----

// A certificate chain (PEM, leaf first) with its private key (PEM).
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

enum class ClientAuth {
  kNone,              // do not ask for a client certificate
  kVerifyIfGiven,     // ask; a given one must verify against client_cas
  kRequireAndVerify,  // a verified client certificate is required
};

enum class TLSVersion { k12, k13 };

class TLSConfig;

struct TLSOptions {
  // Server: the certificate presented. Client: the client certificate (optional).
  std::optional<Certificate> certificate;
  // Client: roots that verify the server (empty: the system's roots). Server: roots that
  // verify client certificates.
  std::string roots_pem;
  // Client: the name sent and checked against the server's certificate.
  std::string server_name;
  bool insecure_skip_verify = false;
  ClientAuth client_auth = ClientAuth::kNone;
  TLSVersion min_version = TLSVersion::k12;
  // Protocols offered (client) or accepted (server) by ALPN; empty offers none.
  std::vector<std::string> alpn;
  // Server: chooses another configuration by the client's server name (null keeps this one).
  std::function<std::shared_ptr<const TLSConfig>(std::string_view server_name)> config_for_name;
};

// A built, immutable TLS configuration, shared by every connection that uses it.
class TLSConfig {
 public:
  static Result<std::shared_ptr<const TLSConfig>> NewServer(TLSOptions opts);
  static Result<std::shared_ptr<const TLSConfig>> NewClient(TLSOptions opts);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  const TLSOptions& Options() const { return opts_; }
  bool IsServer() const { return server_; }
  void* Native() const { return ctx_; }  // SSL_CTX*

 private:
  TLSConfig() = default;
  TLSOptions opts_;
  bool server_ = false;
  void* ctx_ = nullptr;
};

// Wraps a connection as the server or client end of TLS. The handshake runs on first Read or
// Write, or by Handshake.
class TLSConn : public Conn {
 public:
  virtual Status Handshake(const Context& ctx) = 0;
};

std::unique_ptr<TLSConn> TLSServer(ConnPtr conn, std::shared_ptr<const TLSConfig> config);
// server_name overrides the config's name for this connection (sent unless it is an address,
// and checked against the certificate).
std::unique_ptr<TLSConn> TLSClient(ConnPtr conn, std::shared_ptr<const TLSConfig> config,
                                   std::string_view server_name = {});

// A server connection that speaks TLS or plain bytes, by what the client sends first: a TLS
// handshake record makes it the server end of TLS with config, anything else leaves it plain.
// The first bytes are awaited (first_byte_timeout at most) by Handshake or by the first Read or
// Write, on the thread that serves the connection; they are read again afterwards. TLS() is null
// for a plain one.
class SniffedConn : public TLSConn {
 public:
  // Whether the client chose TLS, from what has arrived already without waiting: nullopt when
  // nothing came yet.
  virtual std::optional<bool> IsTLSNow() = 0;
  // How long the first bytes are awaited.
  virtual Duration FirstByteTimeout() const = 0;
};

std::unique_ptr<SniffedConn> SniffTLS(ConnPtr conn, std::shared_ptr<const TLSConfig> config,
                                      Duration first_byte_timeout);

// Dials TCP and completes a TLS handshake. When the config names no server, the host of the
// address is used.
Result<ConnPtr> DialTLS(const Context& ctx, std::string_view address,
                        std::shared_ptr<const TLSConfig> config,
                        std::optional<Duration> timeout = std::nullopt);

// What callers usually want to know about a certificate.
struct CertInfo {
  std::string common_name;
  std::string serial_hex;  // lower case, no leading zeros
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  Time not_before;
  Time not_after;
  bool is_ca = false;
};
Result<CertInfo> ParseCertDER(std::string_view der);
// Every certificate in a PEM text, as DER.
std::vector<std::string> CertsFromPEM(std::string_view pem);

}  // namespace base::net
