// The tunnel's frames as a worker sends them, read by the server's side of a session: the server
// has opened three streams (ids 1, 3 and 5) and written to one; then the input arrives as the
// bytes of the connection, cut into reads of the size the first byte picks, and ends. Whatever
// the streams received is read back.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kavrin/fleet/tunnel/mux.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace {

namespace mux = kavrin::tunnel::mux;

// A connection whose peer sends a fixed run of bytes, once let go, and then closes; what is
// written to it is dropped. The session's reader and writer use it at once.
class FrameConn : public base::net::Conn {
 public:
  FrameConn(std::string input, size_t step) : in_(std::move(input)), step_(step) {}

  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || closed_; });
    if (closed_) return base::net::ErrClosed.ToError();
    if (buf.empty()) return 0;
    if (off_ >= in_.size()) return base::net::ErrEOF.ToError();
    size_t n = std::min({buf.size(), in_.size() - off_, step_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Status Write(std::string_view) override {
    std::lock_guard l(mu_);
    if (closed_) return base::net::ErrClosed.ToError();
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  void SetReadDeadline(std::optional<base::Time>) override {}
  void SetWriteDeadline(std::optional<base::Time>) override {}
  std::string LocalAddr() const override { return "127.0.0.1:80"; }
  std::string RemoteAddr() const override { return "127.0.0.1:4321"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  size_t step_;
  size_t off_ = 0;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The server's settings, with small buffer budgets so that inputs reach their limits.
  mux::Config cfg = kavrin::tunnel::MuxConfig();
  cfg.accept_backlog = 0;
  cfg.keepalive = false;
  cfg.session_buffer = 64 << 10;
  cfg.stream_queue = 4 << 10;
  cfg.session_queue = 16 << 10;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto owned = std::make_unique<FrameConn>(std::move(input), size_t{data[0]} * 64 + 1);
  FrameConn* conn = owned.get();
  auto session = mux::Session::New(std::move(owned), true, cfg);
  std::vector<base::net::ConnPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = session->Open();
    if (s) streams.push_back(std::move(*s));
  }
  if (!streams.empty()) (void)streams.front()->Write("GET / HTTP/1.1\r\n\r\n");
  conn->Open();
  // The input's end closes the session; what the streams hold is read out.
  session->Wait();
  char buf[4096];
  for (auto& s : streams) {
    while (s->Read(buf)) {
    }
  }
  streams.clear();
  session.reset();
  return 0;
}
