// Relays that wait for the worker without a thread: the request goes out on a connection of its
// own (a stream of the worker's tunnel), and while the answer has not begun, while its body
// waits for the worker's next bytes and while the player has not taken what was written, the
// reply waits parked in the HTTP server. A pool thread goes on with it only once the connection
// turns readable, the player takes more, a limit passes or the player leaves. Nothing more is read
// from the worker while the player's socket holds unsent bytes, so a slow player slows the worker
// down through the tunnel's flow control.
#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/log.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/relay.h"

namespace kavrin::playback {

namespace http = base::http;
namespace bhttp = boost::beast::http;

namespace {

// The worker's bytes are read, and the body handed on, in pieces of this size.
constexpr size_t kPiece = 64 << 10;
constexpr uint32_t kMaxAnswerHeader = 64 << 10;

// Whether a header value can go on a request line of its own as it is.
bool PlainValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

class ParkedRelay : public std::enable_shared_from_this<ParkedRelay> {
 public:
  explicit ParkedRelay(RelayPlan plan) : plan_(std::move(plan)), start_(base::Clock::now()) {}
  ~ParkedRelay() {
    LeaveWaiting();
    if (conn_) (void)conn_->Close();
  }
  ParkedRelay(const ParkedRelay&) = delete;
  ParkedRelay& operator=(const ParkedRelay&) = delete;

  // Takes the relay as far as it goes now, then parks it (or, where the reply cannot park, waits
  // here) until it can go on.
  static void Drive(const std::shared_ptr<ParkedRelay>& self, http::ResponseWriter& w,
                    http::Request& r) {
    for (;;) {
      std::optional<http::ParkOn> on = self->Step(w, r);
      if (!on) return;
      if (w.Park(*on, [self](http::ResponseWriter& w, http::Request& r) { Drive(self, w, r); })) {
        return;
      }
      http::WillWait();
      WaitHere(*on, r.Ctx());
    }
  }

 private:
  // Where the reply cannot park: waits on this thread for what the step waits for.
  static void WaitHere(const http::ParkOn& on, const base::Context& ctx) {
    while (!ctx.Done()) {
      auto now = base::Clock::now();
      if (on.until && now >= *on.until) return;
      auto left = on.until ? *on.until - now : std::chrono::milliseconds(100);
      int ms = static_cast<int>(
          std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 100));
      if (on.fd < 0) {
        ctx.Sleep(std::chrono::milliseconds(ms));
        continue;
      }
      pollfd p{.fd = on.fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, ms) != 0) return;
    }
  }

  // One step: what the relay waits for next, or nothing once it ended.
  std::optional<http::ParkOn> Step(http::ResponseWriter& w, http::Request& r) {
    if (waiting_body_) {
      LeaveWaiting();
      waited_ += base::Clock::now() - wait_start_;
    }
    if (r.Ctx().Done()) return Fail(w, r, *r.Ctx().Err());
    if (finishing_) return Finish(w);
    for (;;) {
      if (!conn_) {
        if (auto st = Send(w); !st) {
          if (Move()) continue;
          return Fail(w, r, st.error());
        }
      }
      // Nothing more is taken from the worker while the player has bytes to take.
      if (w.Unsent() > 0) return http::ParkOn{.client_writable = true};
      if (direct_) {
        if (auto done = Direct(w, r)) return *done;
        continue;
      }
      // Bytes read before the player's socket filled are parsed before any more are read.
      if (in_from_ < in_to_) {
        size_t before = in_to_ - in_from_;
        if (auto done = Feed(w, r)) return *done;
        if (w.Unsent() > 0 || in_to_ - in_from_ < before) continue;
      }
      auto got = ReadNow();
      if (!got) {
        if (!base::Is(got.error(), base::net::ErrEOF)) return Fail(w, r, got.error());
        boost::beast::error_code ec;
        parser_->put_eof(ec);
        if (!head_sent_ && Move()) continue;
        if (ec || !parser_->is_done()) {
          return Fail(w, r,
                      base::Error(head_sent_ ? "the worker's answer ended early"
                                             : "the worker closed the stream unanswered"));
        }
        return Finish(w);
      }
      if (*got == 0) {
        if (!head_sent_ && base::Clock::now() >= answer_by_ && Move()) continue;
        return WaitForWorker(w, r);
      }
      if (auto done = Feed(w, r)) return *done;
    }
  }

  // Opens the connection and sends the request.
  base::Status Send(http::ResponseWriter& w) {
    auto c = plan_.open();
    if (!c) return c.error();
    conn_ = std::move(*c);
    // To a plain player, the stream's large payloads wait in pipes from the first one on: a
    // short answer (a range) is often all there before its head is relayed. Bytes of a pipe
    // the body cannot take from there are read out of it as they would be from memory.
    splice_asked_ = false;
    spliced_early_ = w.MayWriteFromPipe() && conn_->EnableSplice();
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", plan_.target, plan_.host);
    for (const auto& [k, v] : plan_.header.Entries()) {
      if (PlainValue(k) && PlainValue(v)) req += k + ": " + v + "\r\n";
    }
    // A stream of its own for each relay: the worker ends it with the answer.
    req += "Connection: close\r\n\r\n";
    conn_->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(30));
    if (auto st = conn_->Write(req); !st) return st;
    conn_->SetWriteDeadline(std::nullopt);
    sent_at_ = base::Clock::now();
    answer_by_ = sent_at_ + (CanMove() ? std::min(plan_.move_after, plan_.limits.answer)
                                       : plan_.limits.answer);
    parser_ = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    parser_->header_limit(kMaxAnswerHeader);
    parser_->body_limit(boost::none);
    parser_->eager(true);
    // Read into before anything is taken from it: no need to fill it first (a relay of a few
    // bytes would spend more on that than on its bytes).
    if (in_.size() != kPiece) in_.resize_and_overwrite(kPiece, [](char*, size_t n) { return n; });
    in_from_ = in_to_ = 0;
    return base::Ok();
  }

  bool CanMove() const { return plan_.move && !moved_ && !head_sent_; }

  // Takes the request to another worker where the plan can (see RelayPlan::move): the old
  // stream is closed and the next Step sends it anew. Without another worker the relay waits
  // for the first one, or ends where its stream is gone.
  bool Move() {
    if (!CanMove()) return false;
    moved_ = true;
    if (!plan_.move(plan_)) {
      answer_by_ = sent_at_ + plan_.limits.answer;
      return false;
    }
    if (conn_) (void)conn_->Close();
    conn_.reset();
    parser_.reset();
    in_from_ = in_to_ = 0;
    return true;
  }

  // Reads what the worker sent without waiting: the bytes read (0: none yet), ErrEOF at its end.
  base::Result<size_t> ReadNow() {
    if (in_from_ > 0) {
      std::memmove(in_.data(), in_.data() + in_from_, in_to_ - in_from_);
      in_to_ -= in_from_;
      in_from_ = 0;
    }
    if (in_to_ == in_.size()) return base::Error("the worker's answer has too long a header");
    // A deadline already passed: the read returns what is there, or times out at once.
    conn_->SetReadDeadline(base::Clock::now() - std::chrono::seconds(1));
    auto n = conn_->Read(std::span<char>(in_.data() + in_to_, in_.size() - in_to_));
    conn_->SetReadDeadline(std::nullopt);
    if (!n) {
      if (base::Is(n.error(), base::net::ErrTimeout)) return size_t{0};
      return n.error();
    }
    in_to_ += *n;
    return *n;
  }

  // Parks until the worker sends more, within what is left of the relay's waiting time.
  std::optional<http::ParkOn> WaitForWorker(http::ResponseWriter& w, http::Request& r) {
    auto now = base::Clock::now();
    int fd = conn_->WatchFd();
    if (!head_sent_) {
      if (now >= answer_by_) {
        return Fail(w, r,
                    base::WithDetail(
                        ErrWorkerStalled,
                        fmt::format("no answer within {:.0f} s",
                                    std::chrono::duration<double>(plan_.limits.answer).count())));
      }
      return http::ParkOn{.fd = fd, .until = answer_by_};
    }
    auto allowed = std::chrono::duration_cast<base::Duration>(
        plan_.limits.stall + std::chrono::duration<double>(static_cast<double>(received_) /
                                                           std::max(plan_.limits.min_rate, 1.0)));
    if (waited_ >= allowed) {
      return Fail(w, r,
                  base::WithDetail(ErrWorkerStalled,
                                   fmt::format("{} bytes in {:.1f} s of waiting", received_,
                                               std::chrono::duration<double>(waited_).count())));
    }
    // What came so far goes to the player before the relay waits for more.
    if (auto st = w.Flush(); !st) return Fail(w, r, st.error());
    if (w.Unsent() > 0) return http::ParkOn{.client_writable = true};
    // It counts among the relays waiting on the worker while it waits for its next bytes.
    if (plan_.limits.waiting) plan_.limits.waiting->Enter();
    waiting_body_ = true;
    wait_start_ = now;
    return http::ParkOn{.fd = fd, .until = now + (allowed - waited_)};
  }

  // Parses what was read: the answer's head goes out once it is here, its body as it comes.
  // Nothing when the relay goes on reading; otherwise what Step returns.
  std::optional<std::optional<http::ParkOn>> Feed(http::ResponseWriter& w, http::Request& r) {
    if (out_.empty()) out_.resize_and_overwrite(kPiece, [](char*, size_t n) { return n; });
    while (in_from_ < in_to_ || (parser_->is_header_done() && !parser_->is_done())) {
      auto& body = parser_->get().body();
      body.data = out_.data();
      body.size = out_.size();
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(in_.data() + in_from_, in_to_ - in_from_), ec);
      in_from_ += used;
      size_t produced = out_.size() - parser_->get().body().size;
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        return Fail(w, r,
                    base::Error(fmt::format("the worker's answer is malformed: {}", ec.message())));
      }
      if (!head_sent_ && parser_->is_header_done()) {
        if (auto done = Head(w, r)) return *done;
        if (!conn_) return std::nullopt;  // asked again
      }
      if (produced > 0) {
        Answered();
        received_ += static_cast<int64_t>(produced);
        if (auto st = w.Write(std::string_view(out_.data(), produced)); !st) {
          return Fail(w, r, st.error());
        }
        relayed_ += static_cast<int64_t>(produced);
      }
      if (parser_->is_done()) return Finish(w);
      if (head_sent_ && !parser_->chunked() && parser_->content_length_remaining()) {
        // A body of known length goes on without the parser: the stream lends its bytes,
        // which go from its frames straight to the player's socket.
        direct_ = true;
        body_left_ = *parser_->content_length_remaining();
        return std::nullopt;
      }
      if (w.Unsent() > 0) return std::nullopt;
      if (used == 0 && produced == 0) break;
    }
    return std::nullopt;
  }

  // One move of a body of known length: what is left of the bytes read goes first, then what the
  // stream lends, as much as the player's socket takes. Nothing when the relay goes on;
  // otherwise what Step returns.
  std::optional<std::optional<http::ParkOn>> Direct(http::ResponseWriter& w, http::Request& r) {
    if (body_left_ == 0) return Finish(w);
    if (in_from_ < in_to_) {
      auto k = static_cast<size_t>(std::min<uint64_t>(in_to_ - in_from_, body_left_));
      auto n = w.WriteSome(std::string_view(in_.data() + in_from_, k));
      if (!n) return Fail(w, r, n.error());
      Relayed(*n);
      in_from_ += *n;
      if (in_from_ == in_to_ || body_left_ == 0) in_from_ = in_to_ = 0;
      if (*n < k) return std::optional<http::ParkOn>(http::ParkOn{.client_writable = true});
      return std::nullopt;
    }
    base::Result<size_t> got = size_t{0};
    if (!splice_asked_) {
      // To a plain player, the stream's large payloads go from the tunnel's socket through a
      // pipe to the player's socket, never through user space: asked once the head went out.
      if (auto st = w.Flush(); !st) return Fail(w, r, st.error());
      if (w.Unsent() > 0) return std::optional<http::ParkOn>(http::ParkOn{.client_writable = true});
      splice_asked_ = true;
      splices_ = w.CanWriteFromPipe() && (spliced_early_ || conn_->EnableSplice());
    }
    bool piped = false;
    if (lends_ && splices_) {
      got = conn_->SpliceNow(static_cast<size_t>(body_left_),
                             [&w](int fd, size_t n) { return w.WriteFromPipe(fd, n); });
      piped = got || !base::Is(got.error(), base::net::ErrNoTakeNow);
    }
    if (piped) {
      // Moved from the pipe (or failed there).
    } else if (lends_) {
      got = conn_->TakeNow(static_cast<size_t>(body_left_),
                           [&w](std::string_view b) { return w.WriteSome(b); });
      if (!got && base::Is(got.error(), base::net::ErrNoTakeNow)) {
        // A connection that lends nothing is read into the relay's own buffer instead.
        lends_ = false;
        return std::nullopt;
      }
    } else {
      got = ReadNow();
      if (got && *got > 0) return std::nullopt;
    }
    if (!got) {
      if (!base::Is(got.error(), base::net::ErrEOF)) return Fail(w, r, got.error());
      return Fail(w, r, base::Error("the worker's answer ended early"));
    }
    if (lends_) Relayed(*got);
    if (body_left_ == 0) return Finish(w);
    if (w.Unsent() > 0) return std::optional<http::ParkOn>(http::ParkOn{.client_writable = true});
    if (*got == 0) return WaitForWorker(w, r);
    return std::nullopt;
  }

  // The worker is answering: relays waiting on it beyond the cap are not refused for it.
  void Answered() {
    if (plan_.limits.waiting) plan_.limits.waiting->Answered();
  }

  void Relayed(size_t n) {
    if (n > 0) Answered();
    body_left_ -= n;
    received_ += static_cast<int64_t>(n);
    relayed_ += static_cast<int64_t>(n);
  }

  // The answer's head: relayed, or dropped to ask again. Nothing when the body follows.
  std::optional<std::optional<http::ParkOn>> Head(http::ResponseWriter& w, http::Request& r) {
    const auto& msg = parser_->get();
    int status = static_cast<int>(msg.result_int());
    base::Result<bool> again = false;
    if (!asked_again_ && plan_.again) again = plan_.again(status, plan_.target);
    if (!again) return Fail(w, r, again.error());
    if (*again) {
      asked_again_ = true;
      (void)conn_->Close();
      conn_.reset();
      parser_.reset();
      return std::nullopt;
    }
    status_ = status;
    ttfb_ = base::Clock::now() - start_;
    Answered();
    plan_.place.reset();
    static constexpr std::array<std::string_view, 6> kHeaders = {"Content-Length", "Content-Range",
                                                                 "Accept-Ranges",  "Last-Modified",
                                                                 "ETag",           "Cache-Control"};
    // The reply is served from the server's own origin: only media types pass, and the browser
    // must not guess another.
    std::string type;
    if (auto it = msg.find(bhttp::field::content_type); it != msg.end()) type = it->value();
    w.Headers().Set("Content-Type", RelayContentType(type));
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    for (std::string_view h : kHeaders) {
      auto it = msg.find(h);
      if (it != msg.end() && !it->value().empty()) w.Headers().Set(h, it->value());
    }
    w.WriteHeader(status);
    head_sent_ = true;
    // A HEAD request has its answer: the body would be dropped.
    if (r.method == "HEAD") return Finish(w);
    return std::nullopt;
  }

  std::optional<http::ParkOn> Fail(http::ResponseWriter& w, http::Request& r,
                                   const base::Error& err) {
    if (conn_) (void)conn_->Close();
    if (head_sent_) {
      base::log::Debug("relay interrupted", {{"err", err.Message()}});
      w.Abort();
    } else {
      WriteForwardError(w, r, err);
    }
    return End();
  }

  // The answer was relayed: the relay ends once the player took all of it, so that no thread
  // waits for a slow player at the end either.
  std::optional<http::ParkOn> Finish(http::ResponseWriter& w) {
    if (conn_) {
      (void)conn_->Close();
      conn_.reset();
    }
    finishing_ = true;
    if (w.Unsent() > 0) return http::ParkOn{.client_writable = true};
    return End();
  }

  std::optional<http::ParkOn> End() {
    LeaveWaiting();
    plan_.place.reset();
    if (plan_.done && !ended_) {
      ended_ = true;
      plan_.done(status_, relayed_, ttfb_);
    }
    return std::nullopt;
  }

  void LeaveWaiting() {
    if (!waiting_body_) return;
    waiting_body_ = false;
    if (plan_.limits.waiting) plan_.limits.waiting->Leave();
  }

  RelayPlan plan_;
  base::Time start_;
  base::net::ConnPtr conn_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::string in_;
  size_t in_from_ = 0, in_to_ = 0;
  std::string out_;
  base::Time answer_by_{};
  base::Time sent_at_{};
  bool moved_ = false;
  bool asked_again_ = false;
  bool head_sent_ = false;
  bool ended_ = false;
  bool finishing_ = false;  // the answer is all relayed
  // The body has a known length and goes without the parser: body_left_ bytes of it are still
  // to be relayed.
  bool direct_ = false;
  uint64_t body_left_ = 0;
  bool lends_ = true;  // the connection lends its bytes (TakeNow)
  // Whether the body goes through a pipe where it can (asked once, when it begins).
  bool splice_asked_ = false;
  bool splices_ = false;
  bool spliced_early_ = false;  // asked for when the request went out
  int status_ = 0;
  base::Duration ttfb_{};
  // Body bytes received from the worker and relayed, and the time spent waiting for them.
  int64_t received_ = 0;
  int64_t relayed_ = 0;
  base::Duration waited_{};
  bool waiting_body_ = false;
  base::Time wait_start_{};
};

}  // namespace

void RelayParked(http::ResponseWriter& w, http::Request& r, RelayPlan plan) {
  w.WriteWithoutWaiting();
  ParkedRelay::Drive(std::make_shared<ParkedRelay>(std::move(plan)), w, r);
}

}  // namespace kavrin::playback
