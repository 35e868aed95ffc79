// Internal to base/http: a Beast synchronous stream over a net::Conn. Include only from .cpp
// files of this folder.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <optional>

#include "base/net/net.h"

namespace base::http::internal {

class ConnStream {
 public:
  explicit ConnStream(net::Conn* c) : c_(c) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->Read({static_cast<char*>(b.data()), b.size()});
      more_ = n && *n == b.size();
      if (!n) {
        last_error_ = n.error();
        if (Is(n.error(), net::ErrEOF)) {
          ec = boost::asio::error::eof;
        } else if (Is(n.error(), net::ErrTimeout)) {
          ec = boost::asio::error::timed_out;
        } else {
          ec = boost::asio::error::connection_reset;
        }
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (auto st = c_->Write({static_cast<const char*>(b.data()), b.size()}); !st) {
        last_error_ = st.error();
        ec = boost::asio::error::connection_reset;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  net::Conn* Conn() const { return c_; }
  void SetConn(net::Conn* c) { c_ = c; }
  // Whether the last read filled all the room it had, so that more bytes may wait on the
  // connection, and a read without waiting of n bytes into room for `room`.
  bool MayHaveMore() const { return more_; }
  void NoteRead(size_t n, size_t room) { more_ = n == room; }
  // The connection's own failure behind the last error code.
  const std::optional<Error>& LastError() const { return last_error_; }

 private:
  net::Conn* c_;
  std::optional<Error> last_error_;
  bool more_ = false;
};

}  // namespace base::http::internal
