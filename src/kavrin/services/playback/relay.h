// The bounds of a call relayed to a media worker, and what of its reply reaches the player.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/time.h"

namespace kavrin::playback {

// A worker that stops answering ends the call with this (status 502).
inline const base::Sentinel ErrWorkerStalled{"the worker stopped answering"};

// A relay refused because its worker already has as many relays waiting on it as it may
// (status 503): the worker has stopped answering, or is far behind.
inline const base::Sentinel ErrWorkerBusy{"the media worker is not answering"};

// The relays that wait on one worker now: each counts while it waits for the worker's answer to
// start and while its body waits for the worker's next bytes, not while the player reads. Every
// waiting relay holds its buffers (and, where its reply cannot park, a thread of the server), so
// new relays are admitted only below a cap: a worker that stops answering holds at most that
// many while the others are served. A worker that goes on answering is not stalled, however
// many relays wait on it a moment (a player seeking asks many ranges at once): past the cap, a
// relay is still admitted while the worker answered since the count last reached the cap, up to
// kBusyFactor times the cap.
class WaitingRelays {
 public:
  static constexpr int kBusyFactor = 16;
  explicit WaitingRelays(int cap) : cap_(cap) {}
  // Counts one more waiting relay, unless cap of them wait already (and the worker has not
  // answered since).
  bool TryEnter() {
    int n = n_.load();
    for (;;) {
      if (n >= cap_ && (n >= cap_ * kBusyFactor || answered_.load() < full_.load())) return false;
      if (n_.compare_exchange_weak(n, n + 1)) break;
    }
    if (n + 1 == cap_) full_.store(seq_.fetch_add(1) + 1);
    return true;
  }
  // TryEnter, and when it refuses, waits for the worker's next answer within grace: the count
  // may have reached the cap a moment before the answers it waits for (a burst of requests to a
  // busy worker, a player seeking). Those waiting are admitted together at the worker's next
  // answer, the first come first while kBusyFactor times the cap bounds them (a worker that
  // was idle a while is no stalled one). A stalled worker's newcomers are refused after grace,
  // and, once one of them was, at once while cap of them already wait, until it answers again.
  bool TryEnterWithin(base::Duration grace) {
    if (TryEnter()) return true;
    auto now = std::chrono::steady_clock::now();
    Looker me;
    std::unique_lock l(mu_);
    size_t waiting = lookers_.size();
    bool stalled = stalled_.load() > answered_.load();
    if (waiting >= static_cast<size_t>(cap_ * kBusyFactor) ||
        (stalled && waiting >= static_cast<size_t>(cap_))) {
      return false;
    }
    lookers_.push_back(&me);
    looking_.fetch_add(1);
    // An answer between TryEnter and joining the line is not missed: TryEnter looks again.
    if (TryEnter()) {
      Forget(&me);
      return true;
    }
    me.cv.wait_until(l, now + grace, [&] { return me.admitted; });
    if (!me.admitted) {
      Forget(&me);
      stalled_.store(seq_.fetch_add(1) + 1);
    }
    return me.admitted;
  }
  // Counts one more, whatever the cap: a relay already admitted waits for its next bytes.
  void Enter() {
    if (n_.fetch_add(1) + 1 == cap_) full_.store(seq_.fetch_add(1) + 1);
  }
  void Leave() { n_.fetch_sub(1); }
  // The worker answered: an answer began, or body bytes came.
  void Answered() {
    answered_.store(seq_.fetch_add(1) + 1);
    if (looking_.load() > 0) AdmitLookers();
  }

 private:
  // A newcomer waiting in TryEnterWithin for the worker's next answer.
  struct Looker {
    std::condition_variable cv;
    bool admitted = false;
  };
  // Admits those waiting, first come first, up to kBusyFactor times the cap.
  void AdmitLookers() {
    std::lock_guard l(mu_);
    while (!lookers_.empty()) {
      int n = n_.load();
      if (n >= cap_ * kBusyFactor || !n_.compare_exchange_weak(n, n + 1)) {
        if (n >= cap_ * kBusyFactor) break;
        continue;
      }
      Looker* first = lookers_.front();
      lookers_.pop_front();
      looking_.fetch_sub(1);
      first->admitted = true;
      first->cv.notify_one();
    }
  }
  // Takes a looker off the line (mu_ held).
  void Forget(Looker* me) {
    auto it = std::find(lookers_.begin(), lookers_.end(), me);
    if (it == lookers_.end()) return;
    lookers_.erase(it);
    looking_.fetch_sub(1);
  }

  const int cap_;
  std::atomic<int> n_{0};
  std::mutex mu_;
  std::deque<Looker*> lookers_;  // under mu_, the first come first
  std::atomic<int> looking_{0};  // lookers_.size(), read without mu_
  // When a newcomer last waited its whole grace for an answer in vain (see seq_).
  std::atomic<uint64_t> stalled_{0};
  // Events in order: when the count last reached the cap, and when the worker last answered.
  std::atomic<uint64_t> seq_{0}, full_{0}, answered_{0};
};

// How long a relay refused at the cap looks again for a worker that is answering.
inline constexpr base::Duration kBusyGrace = std::chrono::milliseconds(500);

// An admitted relay's count among the waiting while it waits for the worker's answer to start:
// taken if there is room, given back by Leave or at the latest when it goes.
class WaitingPlace {
 public:
  explicit WaitingPlace(std::shared_ptr<WaitingRelays> relays)
      : relays_(relays && relays->TryEnter() ? std::move(relays) : nullptr) {}
  // Looks again within grace where the worker is answering (see TryEnterWithin).
  WaitingPlace(std::shared_ptr<WaitingRelays> relays, base::Duration grace)
      : relays_(relays && relays->TryEnterWithin(grace) ? std::move(relays) : nullptr) {}
  ~WaitingPlace() { Leave(); }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  // Whether the relay was admitted.
  explicit operator bool() const { return relays_ != nullptr; }
  void Leave() {
    if (relays_) relays_->Leave();
    relays_.reset();
  }

 private:
  std::shared_ptr<WaitingRelays> relays_;
};

// Bounds that the worker's pace cannot stretch: the reply's header must come within `answer`
// (a worker waits up to 90 s for a segment to be made); after that the time spent waiting on the
// worker's bytes, summed over the whole body, may reach `stall` plus one second for every
// `min_rate` bytes received. Time the player takes to read does not count.
struct RelayLimits {
  base::Duration answer = std::chrono::seconds(120);
  base::Duration stall = std::chrono::seconds(30);
  double min_rate = 64 << 10;  // bytes per second
  // Where the reply's body counts itself while it waits for the worker's bytes; may be null.
  std::shared_ptr<WaitingRelays> waiting;
};

// Sends out through client with ctx and the limits; the reply's body fails with
// ErrWorkerStalled once the worker used up its waiting time. Past the header, ending ctx also
// ends the call.
base::Result<base::http::Response> ForwardWithin(const base::Context& ctx,
                                                 base::http::Client& client,
                                                 base::http::Request& out,
                                                 const RelayLimits& limits = {});

// One request to relay to a worker with RelayParked.
struct RelayPlan {
  // Opens the connection the request goes out on (a stream of the worker's tunnel).
  std::function<base::Result<base::net::ConnPtr>()> open;
  // The request: GET target ("/file?..."), with Host and the header fields given.
  std::string host;
  std::string target;
  base::http::Header header;
  RelayLimits limits;
  // The relay's place among those waiting on the worker, held until the answer begins.
  std::unique_ptr<WaitingPlace> place;
  // Sees the status of the worker's answer before anything of it is relayed: true drops it and
  // sends the request again, once, to the target it leaves (a segment whose session the worker
  // lost; a file that moved); an error ends the relay with it. It may block.
  std::function<base::Result<bool>(int status, std::string& target)> again;
  // Told how the relay ended: the status relayed (0: none, it failed first), the body bytes
  // relayed and how long the answer took to begin.
  std::function<void(int status, int64_t bytes, base::Duration ttfb)> done;
  // Moves the request to another worker, once, before anything of an answer came: when the
  // stream does not open, closes unanswered, or no answer began within move_after. It points
  // open (and place and limits.waiting) at the other worker and gives true; false when there is
  // none, and the relay goes on waiting for the first one within limits.answer.
  std::function<bool(RelayPlan& plan)> move;
  base::Duration move_after = std::chrono::seconds(10);
};

// Relays the worker's answer to the plan's request as the reply to r, streaming its body, with
// the Content-Type and caching fields Relay passes. While it waits for the worker (the answer to
// begin, the body's next bytes) and for the player to take what was written, the reply waits
// parked in the server and holds no thread. A worker past the limits ends it with
// ErrWorkerStalled (502 before anything was relayed; a cut reply after); a player that leaves
// ends it too, and the worker's stream with it.
void RelayParked(base::http::ResponseWriter& w, base::http::Request& r, RelayPlan plan);

// The Content-Type a relayed reply carries for the worker's: the media types a reply of the
// byte path may have (video, audio, playlists, subtitles, plain text and JSON for errors), with
// their parameters; anything else, or none, becomes application/octet-stream.
std::string RelayContentType(std::string_view upstream);

}  // namespace kavrin::playback
