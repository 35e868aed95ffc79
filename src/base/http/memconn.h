// For fuzz entry points and tests of this folder: a connection whose peer sent a fixed run of
// bytes and then closed, and that takes whatever is written to it. Include only from those.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/net/net.h"

namespace base::http::testing_conn {

class MemoryConn : public net::Conn {
 public:
  // Reads hand out at most `step` bytes each, so a parser meets its input cut at every place.
  MemoryConn(std::string input, size_t step)
      : in_(std::move(input)), step_(std::max<size_t>(1, step)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return net::ErrClosed.ToError();
    if (buf.empty()) return 0;
    if (off_ >= in_.size()) return net::ErrEOF.ToError();
    size_t n = std::min({buf.size(), in_.size() - off_, step_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    if (closed_) return net::ErrClosed.ToError();
    written_ += data.size();
    return Ok();
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  void SetReadDeadline(std::optional<Time>) override {}
  void SetWriteDeadline(std::optional<Time>) override {}
  std::string LocalAddr() const override { return "127.0.0.1:80"; }
  std::string RemoteAddr() const override { return "127.0.0.1:4321"; }

  size_t Written() const { return written_; }

 private:
  std::string in_;
  size_t step_;
  size_t off_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace base::http::testing_conn
