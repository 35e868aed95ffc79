/*
 * Turns a transport stream into AC-4 frames on demand: Next pulls packets until the queue holds a
 * frame. Packet checks alignment, strips the headers and routes the payload by PID, first to
 * ParsePAT, then to ParsePMT, and once pid_ is set to the PES buffer pes_. Flush cuts a finished
 * PES into queued frames. The PIDs start at -1 and are learned in that order, so audio packets
 * that come before the PMT are dropped.
 */
#include "media/ac4/demux.h"

#include <cstring>
#include <utility>

namespace salverin::media::ac4 {

TSDemuxer::TSDemuxer(Source& src, std::string language) : r_(src), language_(std::move(language)) {}

base::Result<Frame> TSDemuxer::Next() {
  while (queue_.empty()) {
    auto st = Packet();
    if (st) continue;
    // A PES still open at the end of the stream has no later packet to close it, so it is flushed
    // here. Flush clears in_pes_, so the next end of file gets through and the loop ends.
    if (base::Is(st.error(), ErrEndOfFile) && in_pes_) {
      Flush();
      continue;
    }
    return std::unexpected(st.error());
  }
  Frame f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

base::Status TSDemuxer::Packet() {
  auto block = r_.Peek(kTSPacketSize);
  if (!block) return std::unexpected(block.error());
  if (block->size() < kTSPacketSize) {
    r_.Discard(block->size());
    return ErrEndOfFile;
  }
  if ((*block)[0] != 0x47) {
    // Lost sync: the block goes, then everything up to the next 0x47, which starts the next
    // packet.
    r_.Discard(kTSPacketSize);
    for (;;) {
      auto b = r_.Peek(1);
      if (!b) return std::unexpected(b.error());
      if (b->empty()) return ErrEndOfFile;
      if ((*b)[0] == 0x47) return base::Ok();
      r_.Discard(1);
    }
  }
  std::memcpy(pkt_.data(), block->data(), kTSPacketSize);
  r_.Discard(kTSPacketSize);
  const std::span<const uint8_t> pkt(pkt_);
  if (tee) {
    if (auto st = tee(pkt); !st) return st;
  }
  const bool pusi = (pkt[1] & 0x40) != 0;
  const int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
  const int afc = (pkt[3] >> 4) & 3;
  if ((afc & 1) == 0) return base::Ok();
  size_t start = 4;
  // An adaptation field comes before the payload: its length byte plus that many bytes. A length
  // of 183 gives start 188, which leaves no payload.
  if (afc & 2) start = 5 + size_t{pkt[4]};
  if (start >= kTSPacketSize) return base::Ok();
  const auto payload = pkt.subspan(start);
  if (pid == 0 && pusi) {
    if (pmt_pid_ < 0) ParsePAT(payload);
    return base::Ok();
  }
  if (pid == pmt_pid_ && pusi) {
    if (pid_ < 0) return ParsePMT(payload);
    return base::Ok();
  }
  if (pid_ < 0 || pid != pid_) return base::Ok();
  if (pusi) {
    // A PES with declared length 0 is closed only by the start of the next one or by the end of
    // the stream.
    if (in_pes_) Flush();
    pes_.assign(payload.begin(), payload.end());
    in_pes_ = true;
  } else if (in_pes_) {
    pes_.insert(pes_.end(), payload.begin(), payload.end());
  } else {
    return base::Ok();
  }
  if (pes_.size() >= 6) {
    // The length counts the bytes after the first six: 0x0100 completes the PES at 262 bytes, and
    // anything beyond is cut off. Continuation packets are then ignored until the next start.
    const size_t len = (size_t{pes_[4]} << 8) | pes_[5];
    if (len != 0 && pes_.size() >= len + 6) {
      pes_.resize(len + 6);
      Flush();
    }
  }
  return base::Ok();
}

namespace {

// The section after the pointer field, when it is whole inside the payload and its
// section_length is at least min_length.
std::span<const uint8_t> PsiSection(std::span<const uint8_t> payload, size_t min_length) {
  if (payload.empty()) return {};
  const size_t skip = 1 + size_t{payload[0]};
  if (skip > payload.size()) return {};
  const auto sec = payload.subspan(skip);
  if (sec.size() < 3) return {};
  const size_t length = ((size_t{sec[1]} & 0x0F) << 8) | sec[2];
  if (length < min_length || 3 + length > sec.size()) return {};
  return sec.first(3 + length);
}

}  // namespace

void TSDemuxer::ParsePAT(std::span<const uint8_t> payload) {
  // Nine is the five header bytes after section_length plus the four CRC bytes, so the subtraction
  // below can't wrap.
  const auto sec = PsiSection(payload, 9);
  if (sec.empty()) return;
  const size_t end = sec.size() - 4;
  for (size_t i = 8; i + 4 <= end; i += 4) {
    const int program = (sec[i] << 8) | sec[i + 1];
    // Program 0 names the network PID, not a PMT; the first other entry wins.
    if (program != 0) {
      pmt_pid_ = ((sec[i + 2] & 0x1F) << 8) | sec[i + 3];
      return;
    }
  }
}

base::Status TSDemuxer::ParsePMT(std::span<const uint8_t> payload) {
  const auto sec = PsiSection(payload, 13);
  if (sec.empty()) return base::Ok();
  const size_t end = sec.size() - 4;
  const size_t info = ((size_t{sec[10]} & 0x0F) << 8) | sec[11];
  std::vector<TSStream> streams;
  for (size_t i = 12 + info; i + 5 <= end;) {
    TSStream s;
    s.stream_type = sec[i];
    s.pid = ((sec[i + 1] & 0x1F) << 8) | sec[i + 2];
    const size_t es_len = ((size_t{sec[i + 3]} & 0x0F) << 8) | sec[i + 4];
    const size_t d_end = std::min(i + 5 + es_len, end);
    for (size_t d = i + 5; d + 2 <= d_end;) {
      const uint8_t tag = sec[d];
      const size_t body = d + 2;
      // Lengths from the stream are clamped before bytes are read, while d advances by the
      // declared length, so an overlong descriptor ends the loop.
      const size_t body_end = std::min(body + sec[d + 1], d_end);
      const size_t n = body_end - body;
      if (tag == 0x05 && n == 4 && std::memcmp(&sec[body], "AC-4", 4) == 0) s.ac4 = true;
      if (tag == 0x7F && n >= 1 && sec[body] == 0x15) s.ac4 = true;
      if (tag == 0x0A && n >= 3) s.language.assign(reinterpret_cast<const char*>(&sec[body]), 3);
      d = body + sec[d + 1];
    }
    streams.push_back(std::move(s));
    i += 5 + es_len;
  }
  streams_ = std::move(streams);
  for (const TSStream& s : streams_) {
    if (!s.ac4) continue;
    // The first AC-4 stream is the fallback; a later one replaces it only on a language match, and
    // the last match stays.
    if (pid_ < 0 || (!language_.empty() && s.language == language_)) pid_ = s.pid;
  }
  if (pid_ < 0) return ErrNoAC4Audio;
  return base::Ok();
}

void TSDemuxer::Flush() {
  std::vector<uint8_t> pes = std::move(pes_);
  pes_.clear();
  in_pes_ = false;
  if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
  int64_t pts = -1;
  if ((pes[7] & 0x80) && pes.size() >= 14) {
    // The 33 bits lie in five bytes with marker bits between them: 21 00 05 BF 21 gives 65536 +
    // 24448 + 16 = 90000, one second.
    pts = (int64_t{(pes[9] >> 1) & 7} << 30) | (int64_t{pes[10]} << 22) |
          (int64_t{pes[11] >> 1} << 15) | (int64_t{pes[12]} << 7) | (pes[13] >> 1);
  }
  const size_t start = 9 + size_t{pes[8]};
  if (pes.size() < start) return;
  std::span<const uint8_t> rest(pes.data() + start, pes.size() - start);
  bool first = true;
  while (rest.size() >= 4) {
    SyncFrame sf;
    const int got = ParseSyncFrame(rest, &sf);
    if (got < 0) break;
    // Zero moves the search on by one byte; a negative result drops the rest of this PES.
    if (got == 0) {
      rest = rest.subspan(1);
      continue;
    }
    queue_.push_back(Frame{first ? pts : -1, {sf.frame.begin(), sf.frame.end()}});
    first = false;
    rest = rest.subspan(sf.consumed);
  }
}

}  // namespace salverin::media::ac4
