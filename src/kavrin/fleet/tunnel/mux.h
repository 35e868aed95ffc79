// The stream multiplexer of the worker tunnel: many independent byte streams over one
// connection, each with its own flow-control window, plus keep-alive pings.
//
// Every frame starts with a 12-byte header:
//
//   version (1) | type (1) | flags (2) | stream id (4) | length (4)      (big-endian)
//
// type 0 carries `length` bytes of data for a stream; type 1 grants the peer `length` more bytes
// of window on a stream; type 2 is a ping whose `length` is its number. Flags: SYN opens a
// stream (or asks for a ping's answer), ACK accepts a stream (or answers a ping), FIN ends the
// sender's half of a stream, RST drops a stream at once. The side that opens streams uses odd
// ids, the side that accepts them even ones (unused here: only one side opens).
//
// A session runs three threads: a reader that parses frames, a writer that sends what the
// streams and the reader queued (so a reader never blocks on the peer), and a timer for pings
// and stream time-outs. A stream that writes while nothing waits for the connection sends its
// frame itself, sparing the hand-off to the writer. Over a WebSocket, each stream's thread builds
// its frames as complete messages (masked where this side masks), and the reading side leaves a
// payload's unmasking to the stream's reader: no per-byte work is left on the threads every byte
// crosses. Streams are net::Conn, so HTTP runs over them unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/net.h"

namespace kavrin::tunnel::mux {

// The session is gone: its streams fail with this (wrapping the reason).
inline const base::Sentinel ErrSessionShutdown{"tunnel session shut down"};
// The peer dropped the stream.
inline const base::Sentinel ErrStreamReset{"tunnel stream reset"};

struct Config {
  // Streams the peer opened that nobody accepted yet; more are refused with a reset. 0 for a
  // side that never accepts: every stream the peer opens is reset at once.
  size_t accept_backlog = 256;
  // A ping every keepalive_interval; no answer within write_timeout ends the session.
  bool keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(20);
  // Bound on every write to the connection.
  base::Duration write_timeout = std::chrono::seconds(30);
  // The most unread bytes a stream takes from the peer.
  uint32_t max_window = 4 << 20;
  // Unread bytes all streams of this session, and of every session of the process, may hold.
  // Data past either budget resets the stream it is for, so a reader that stops reading costs
  // at most its window, and many of them together no more than these.
  uint64_t session_buffer = uint64_t{128} << 20;
  uint64_t process_buffer = uint64_t{512} << 20;
  // Bytes written to streams and not yet handed to the connection: per stream, per session and
  // for the whole process. A writer past any of them waits for the connection to take its
  // queue (its write deadline still holds).
  uint64_t stream_queue = uint64_t{1} << 20;
  uint64_t session_queue = uint64_t{16} << 20;
  uint64_t process_queue = uint64_t{256} << 20;
  // A stream the peer does not accept within this is reset.
  base::Duration open_timeout = std::chrono::seconds(75);
  // A closed stream whose peer does not close its half within this is reset and forgotten.
  base::Duration close_timeout = std::chrono::seconds(300);
};

class Session {
 public:
  // The side that opens streams (`client`) or the side that accepts them. The session owns conn;
  // already_read holds bytes read from it before (they come first). On a plain socket (neither
  // a WebSocket nor TLS), files go out by sendfile and a reader that asks for it (EnableSplice)
  // gets large payloads through a pipe.
  static std::unique_ptr<Session> New(base::net::ConnPtr conn, bool client, Config cfg = {},
                                      std::string already_read = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream to the peer. The peer learns of it at once; writes may start before it accepted.
  base::Result<base::net::ConnPtr> Open();
  // The next stream the peer opened; ErrSessionShutdown once the session is gone.
  base::Result<base::net::ConnPtr> Accept();

  // Ends the session: the connection is closed and every stream fails.
  void Close();
  bool IsClosed() const;
  // Blocks until the session is gone.
  void Wait() const;
  // Why the session ended (nothing while it lives).
  std::optional<base::Error> Err() const;
  // Streams known to the session (open, or closed by one side only).
  size_t NumStreams() const;
  // Unread bytes the session's streams hold, and bytes written to them that the connection has
  // not taken yet.
  uint64_t Buffered() const;
  uint64_t Queued() const;
  // The memory of the emptied frame buffers the session keeps for its next frames (at most
  // 32 MiB).
  uint64_t Kept() const;

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavrin::tunnel::mux
