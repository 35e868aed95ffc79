// The time stamps of a recording made of several pieces of a tuner's MPEG-TS: each new request
// of the tuner starts a stream whose clock starts wherever the tuner's does (a stand-in's or a
// restarted encoder's at zero again), so pieces appended as delivered overlap in time and a
// player or prober reads only one of them. A Timeline moves every later piece's clock (PCR, PTS
// and DTS) so that it follows the last stamp of the pieces before, with a one-second step
// between them; the bytes are otherwise those delivered, and anything that is no transport
// stream passes unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace salverin::media::capture {

class Timeline {
 public:
  using Sink = std::function<base::Status(std::string_view)>;
  // The clock's step between two pieces, in 90 kHz ticks.
  static constexpr int64_t kStep = 90000;

  // A new piece begins: its first stamp is moved to follow the pieces before, if any.
  void Begin();
  // Takes the next bytes of the piece; out gets them (stamps moved) as whole packets are found,
  // and may get them later than they came.
  base::Status Feed(std::string_view data, const Sink& out);
  // The piece has ended: out gets whatever is still held.
  base::Status End(const Sink& out);
  // Reads the stamps of bytes already in the file (its end is enough), so that the next piece
  // follows them. Changes nothing of the bytes.
  void Observe(std::string_view written);
  // Observe of the end of a file (its last 4 MiB); a file that cannot be read changes nothing.
  void ObserveFile(const std::string& path);
  // Whether a stamp has been seen, and the latest one (unwrapped, 90 kHz ticks).
  bool Seen() const { return seen_; }
  int64_t Latest() const { return max_; }

 private:
  size_t Packets(std::string& buf, bool flush, bool write);
  void Stamp(uint8_t* p, bool write);
  uint64_t Move(uint64_t t);

  std::string pending_;
  bool locked_ = false;  // the bytes are in step with 188-byte packets
  bool fresh_ = true;    // the piece's first stamp is still to come
  bool seen_ = false;
  uint64_t offset_ = 0;  // added to every stamp of this piece, modulo 2^33
  int64_t cur_ = 0;      // the last stamp, unwrapped
  int64_t max_ = 0;      // the latest stamp, unwrapped
};

}  // namespace salverin::media::capture
