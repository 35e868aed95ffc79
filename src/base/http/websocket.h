// WebSocket connections as byte streams.
//
// A WebSocketConn is a net::Conn: each Write goes out as binary messages, and Read returns the
// payload of the data messages that arrive (binary or text) one after another, so the message
// boundaries do not matter to the reader. Pings are answered while reading. Read and Write may
// run on different threads at once; Close from any thread wakes both.
#pragma once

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
#include "base/http/http.h"
#include "base/net/net.h"

namespace base::http {

// The peer broke the WebSocket protocol.
inline const Sentinel ErrWebSocketProtocol{"websocket: protocol error"};
// The upgrade handshake failed.
inline const Sentinel ErrBadHandshake{"websocket: bad handshake"};
// A data message passed the read limit.
inline const Sentinel ErrWebSocketMessageTooBig{"websocket: message too big"};

// How bytes read as they came are unmasked: WebSocketMask with key, the first byte at key position
// pos. Off for an unmasked message.
struct WebSocketMaskState {
  bool on = false;
  unsigned char key[4] = {};
  size_t pos = 0;
};

class WebSocketConn : public net::Conn {
 public:
  // The subprotocol both sides agreed on, or empty.
  virtual std::string Subprotocol() const = 0;
  // Sends a ping; the peer's pong is consumed by Read.
  virtual Status Ping(std::string_view payload = {}) = 0;
  // Refuses data messages longer than limit bytes (0: no limit): a longer one fails the
  // connection with ErrWebSocketMessageTooBig and close code 1009.
  virtual void SetReadLimit(uint64_t limit) = 0;
  // Like Read, but the bytes stay as they came: *mask says how to unmask them, so that the work
  // can be done later, on another thread, on the bytes' way to where they go.
  virtual Result<size_t> ReadMasked(std::span<char> buf, WebSocketMaskState* mask) = 0;

  // Room a sealed message needs before its payload: the longest frame header.
  static constexpr size_t kSealRoom = 14;
  // Makes msg, whose first kSealRoom bytes are free and whose rest is a message's payload, into
  // one complete binary message (masked where this side masks), in place and on any thread, so
  // that the per-byte work of many writers runs on their own threads. Returns where the message
  // starts in msg; the bytes from there on go to WriteSealed as they are.
  virtual Result<size_t> Seal(std::span<char> msg) const = 0;
  // Sends sealed messages in order, with nothing between them, handing them to the connection
  // together where it can.
  virtual Status WriteSealed(std::span<const std::string_view> msgs) = 0;

  // Gives up the connection beneath, for a protocol that both sides agreed (by subprotocol) to
  // speak on it directly from the end of the handshake: the connection, and in *buffered the
  // bytes read from it that no message took yet. Null (and the WebSocket stays as it is) once a
  // message was read or the connection closed.
  virtual net::ConnPtr Detach(std::string* buffered) = 0;
};

struct WebSocketOptions {
  // Server: the subprotocols accepted, the preferred first. Client: the subprotocols offered.
  std::vector<std::string> protocols;
  // Server: whether a request that carries an Origin header may connect. Null allows only an
  // Origin whose host is the request's Host (requests without Origin are not from a browser
  // page and are allowed).
  std::function<bool(const Request& r)> check_origin;
};

// Answers a WebSocket upgrade request on the server and returns the connection; the server no
// longer owns it. On failure a reply (400, 403, 426) was written and the error says why.
Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(ResponseWriter& w, Request& r,
                                                        const WebSocketOptions& opts = {});

struct WebSocketDialOptions {
  // How to reach "host:port"; null dials TCP.
  net::DialFunc dial;
  // TLS for "wss" URLs (null: the system's roots, the URL's host as the server name).
  std::shared_ptr<const net::TLSConfig> tls;
  // More request header fields (Authorization, Origin, ...).
  Header header;
  std::vector<std::string> protocols;
  // Bound on dialing and the handshake.
  Duration handshake_timeout = std::chrono::seconds(30);
};

// Connects to a "ws://" or "wss://" URL ("http://" and "https://" work too).
Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const Context& ctx, std::string_view url,
                                                     const WebSocketDialOptions& opts = {});

// The Sec-WebSocket-Accept value for a client's key.
std::string WebSocketAccept(std::string_view key);

// Writes src XORed with the 4-byte masking key to dst (which may be src), the first byte taking
// key byte pos % 4.
void WebSocketMask(char* dst, const char* src, size_t n, const unsigned char key[4], size_t pos);

}  // namespace base::http
