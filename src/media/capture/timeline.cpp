/*
 * Shifts the 90 kHz stamps inside 188-byte transport packets so that the pieces of a recording run
 * on from one another. Feed and End push bytes through Packets, which finds the packet boundaries
 * and hands each packet to Stamp, and Stamp sends every stamp it finds through Move. Begin has to
 * come before each later piece, or the previous piece's offset stays in use. Observe takes the
 * same path over a copy without writing, so it leaves behind only the clock state that the next
 * piece follows.
 */
#include "media/capture/timeline.h"

#include <algorithm>
#include <fstream>

namespace salverin::media::capture {
namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr uint64_t kWrap = uint64_t{1} << 33;
constexpr std::streamoff kTail = 4 << 20;

// The remainder takes the sign of v, so a negative one is lifted by 2^33: -1 becomes 8589934591.
uint64_t Wrap(int64_t v) {
  int64_t m = v % static_cast<int64_t>(kWrap);
  return static_cast<uint64_t>(m < 0 ? m + static_cast<int64_t>(kWrap) : m);
}

// The signed distance from a to b on the 33-bit clock.
int64_t Distance(uint64_t a, uint64_t b) {
  int64_t d = static_cast<int64_t>(Wrap(static_cast<int64_t>(b) - static_cast<int64_t>(a)));
  // The upper half of the range counts as backwards: from 2^33 - 10 to 5 is +15, and the other way
  // is -15.
  return d >= static_cast<int64_t>(kWrap / 2) ? d - static_cast<int64_t>(kWrap) : d;
}

uint64_t ReadPTS(const uint8_t* b) {
  return (uint64_t{static_cast<uint8_t>(b[0] >> 1) & 7u} << 30) | (uint64_t{b[1]} << 22) |
         (uint64_t{static_cast<uint8_t>(b[2] >> 1)} << 15) | (uint64_t{b[3]} << 7) |
         uint64_t{static_cast<uint8_t>(b[4] >> 1)};
}

void WritePTS(uint8_t* b, uint64_t v) {
  // The masks here and below keep the four prefix bits and the marker bits already in the packet.
  b[0] = static_cast<uint8_t>((b[0] & 0xF1) | ((v >> 29) & 0x0E));
  b[1] = static_cast<uint8_t>(v >> 22);
  b[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | (b[2] & 1));
  b[3] = static_cast<uint8_t>(v >> 7);
  b[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | (b[4] & 1));
}

// Whether a PES of this stream id has the optional header that holds PTS and DTS.
bool HasHeader(uint8_t sid) {
  return sid != 0xBC && sid != 0xBE && sid != 0xBF && sid != 0xF0 && sid != 0xF1 && sid != 0xF2 &&
         sid != 0xF8 && sid != 0xFF;
}

}  // namespace

void Timeline::Begin() {
  pending_.clear();
  locked_ = false;
  fresh_ = true;
}

uint64_t Timeline::Move(uint64_t t) {
  if (fresh_) {
    fresh_ = false;
    if (seen_) {
      // With max_ at 129000 and a first stamp of 0, the offset is 219000, so a later 9000 leaves
      // as 228000.
      cur_ = max_ + kStep;
      offset_ = Wrap(cur_ - static_cast<int64_t>(t));
    } else {
      cur_ = static_cast<int64_t>(t);
      offset_ = 0;
      max_ = cur_;
    }
    seen_ = true;
  }
  uint64_t out = (t + offset_) % kWrap;
  // A DTS after a larger PTS moves cur_ back, while max_ holds the highest value. Neither wraps,
  // unlike out.
  cur_ += Distance(Wrap(cur_), out);
  max_ = std::max(max_, cur_);
  return out;
}

void Timeline::Stamp(uint8_t* p, bool write) {
  const bool start = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  size_t at = 4;
  if (control & 2) {
    const size_t len = p[4];
    // The adaptation field's PCR: a 33-bit base at 90 kHz and a 9-bit extension.
    if (len >= 7 && 5 + len <= kPacket && (p[5] & 0x10)) {
      uint8_t* c = p + 6;
      uint64_t base = (uint64_t{c[0]} << 25) | (uint64_t{c[1]} << 17) | (uint64_t{c[2]} << 9) |
                      (uint64_t{c[3]} << 1) | (c[4] >> 7);
      uint64_t moved = Move(base);
      if (write) {
        c[0] = static_cast<uint8_t>(moved >> 25);
        c[1] = static_cast<uint8_t>(moved >> 17);
        c[2] = static_cast<uint8_t>(moved >> 9);
        c[3] = static_cast<uint8_t>(moved >> 1);
        c[4] = static_cast<uint8_t>(((moved & 1) << 7) | (c[4] & 0x7F));
      }
    }
    at = 5 + len;
  }
  // A long adaptation field can put at beyond the packet, so this test must come before q is
  // formed.
  if (!(control & 1) || !start || at + 14 > kPacket) return;
  uint8_t* q = p + at;
  if (q[0] != 0 || q[1] != 0 || q[2] != 1 || !HasHeader(q[3]) || (q[6] & 0xC0) != 0x80) return;
  const int flags = q[7] >> 6;
  if (flags & 2) {
    uint64_t moved = Move(ReadPTS(q + 9));
    if (write) WritePTS(q + 9, moved);
  }
  if (flags == 3 && at + 19 <= kPacket) {
    uint64_t moved = Move(ReadPTS(q + 14));
    if (write) WritePTS(q + 14, moved);
  }
}

size_t Timeline::Packets(std::string& buf, bool flush, bool write) {
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  const size_t n = buf.size();
  size_t at = 0;
  while (n - at >= kPacket) {
    if (!locked_) {
      // In step once three packets in a row begin with the sync byte.
      if (n - at < 2 * kPacket + 1) break;
      if (p[at] == kSync && p[at + kPacket] == kSync && p[at + 2 * kPacket] == kSync) {
        locked_ = true;
      } else {
        // Skipped bytes still count as done and go out unchanged.
        ++at;
        continue;
      }
    }
    if (p[at] != kSync) {
      locked_ = false;
      // at stays put, so the search for sync resumes at this same byte.
      continue;
    }
    Stamp(p + at, write);
    at += kPacket;
  }
  return flush ? n : at;
}

base::Status Timeline::Feed(std::string_view data, const Sink& out) {
  pending_.append(data);
  size_t ready = Packets(pending_, false, true);
  if (ready == 0) return base::Ok();
  base::Status st = out(std::string_view(pending_).substr(0, ready));
  // The bytes are dropped even when out fails, so they are not offered again.
  pending_.erase(0, ready);
  return st;
}

base::Status Timeline::End(const Sink& out) {
  if (pending_.empty()) return base::Ok();
  // Whole packets still held are stamped; a piece's cut-off last packet goes out as it came.
  Packets(pending_, true, true);
  base::Status st = out(pending_);
  pending_.clear();
  return st;
}

void Timeline::Observe(std::string_view written) {
  Begin();
  std::string copy(written);
  Packets(copy, true, false);
  // The second Begin makes the next piece's first stamp set a new offset; seen_ and max_ survive
  // it.
  Begin();
}

}  // namespace salverin::media::capture

namespace salverin::media::capture {

void Timeline::ObserveFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return;
  std::streamoff size = in.tellg();
  if (size <= 0) return;
  std::streamoff from = std::max<std::streamoff>(0, size - kTail);
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // A short read must not leave zero filler at the end.
  tail.resize(static_cast<size_t>(in.gcount()));
  Observe(tail);
}

}  // namespace salverin::media::capture
