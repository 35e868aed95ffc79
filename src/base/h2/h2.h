// HTTP/2 without TLS, by prior knowledge, over any net::Conn.
//
// Used where one connection, opened by whichever end could open it, carries many concurrent
// requests: the server end serves a Handler on a connection it was handed, the client end sends
// requests over a connection it was handed and never dials again. Both ends bound what a peer
// can make them hold (concurrent streams, header list size, flow-control windows) and keep the
// connection alive with pings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/tasks.h"

namespace base::h2 {

// The connection stopped answering pings.
inline const Sentinel ErrPingTimeout{"http2: ping timeout"};
// The peer reset the stream, or the connection ended before the stream did.
inline const Sentinel ErrStreamReset{"http2: stream reset"};

struct Options {
  // Streams a peer may have open on this end at once.
  uint32_t max_concurrent_streams = 250;
  // Bytes of one header list (names, values and 32 bytes each) this end accepts.
  uint32_t max_header_list_bytes = 64 << 10;
  // Receive windows: what the peer may send before this end's reader takes it.
  int32_t stream_window = 1 << 20;
  int32_t conn_window = 16 << 20;
  // A ping goes out after this long without a frame from the peer; the connection is closed
  // when its answer has not come after ping_timeout more.
  Duration ping_after = std::chrono::seconds(20);
  Duration ping_timeout = std::chrono::seconds(15);
};

// A connection whose reads return prefix first, then what conn reads; writes go to conn.
net::ConnPtr WithPrefix(net::ConnPtr conn, std::string prefix);

// Serves the handler on conn until the connection ends, ctx is cancelled (which closes it) or
// a ping goes unanswered, then waits for every handler to return. The reason it ended: ErrEOF
// or ErrClosed when either end closed it, else the failure.
Status ServeConn(const Context& ctx, net::ConnPtr conn, const http::Handler& handler,
                 const Options& opts = {});

// The client end of one connection.
class ClientConn {
 public:
  // Starts the connection (its preface and settings go out at once). Its reader and writer run
  // on threads, whose owner waits for them once it closed the connection; they end soon after
  // it fails or is closed. on_failed runs once, on one of those threads, when the connection
  // fails or is closed; it may drop the last reference to this object.
  static std::shared_ptr<ClientConn> Start(net::ConnPtr conn, const Options& opts, Tasks& threads,
                                           std::function<void()> on_failed = nullptr);
  ~ClientConn();  // Close
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Sends the request and returns the response once its header arrived. The body (when the
  // request has one) is sent from the calling thread. ctx bounds the exchange, the reading of
  // the response's body included.
  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req);
  // Requests sent and not finished yet (their response bodies included).
  int InFlight() const;
  // True once the connection failed or was closed.
  bool Failed() const;
  void Close();

  struct Core;

 private:
  explicit ClientConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace base::h2
