/*
 * Reads bytes from memory or a descriptor and cuts them into raw AC-4 frames. SyncReader peeks at
 * a header through BufferedReader, steps over it and copies the frame out; ParseSyncFrame works on
 * bytes already in memory and returns a view into them. A span from Peek points into the reader's
 * buffer, so it must not be used after a later Peek or ReadFull.
 */
#include "media/ac4/sync.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace salverin::media::ac4 {

base::Result<size_t> BytesSource::Read(uint8_t* buf, size_t n) {
  const size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(buf, data_.data(), k);
  data_ = data_.subspan(k);
  return k;
}

base::Result<size_t> FdSource::Read(uint8_t* buf, size_t n) {
  for (;;) {
    const ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return base::Errorf("ac4: read input: {}", std::strerror(errno));
  }
}

BufferedReader::BufferedReader(Source& src) : src_(src), buf_(new uint8_t[kSize]) {}

base::Status BufferedReader::Fill(size_t n) {
  if (end_ - start_ >= n || eof_) return base::Ok();
  // Moving the rest to the front makes room for n bytes and keeps the length passed to Read above
  // zero; a read of length zero would look like the end of the input.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < n && !eof_) {
    auto k = src_.Read(buf_.get() + end_, kSize - end_);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) eof_ = true;
    end_ += *k;
  }
  return base::Ok();
}

base::Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  if (n > kSize) n = kSize;
  if (auto st = Fill(n); !st) return std::unexpected(st.error());
  return std::span<const uint8_t>(buf_.get() + start_, std::min(n, end_ - start_));
}

// Does not read, so it can skip at most what is already buffered.
void BufferedReader::Discard(size_t n) { start_ += std::min(n, end_ - start_); }

base::Status BufferedReader::ReadFull(uint8_t* dst, size_t n) {
  size_t done = 0;
  // Copies piece by piece, so n may exceed the buffer: 70000 bytes take at least two rounds.
  while (done < n) {
    if (start_ == end_) {
      if (auto st = Fill(1); !st) return st;
      if (start_ == end_) return done == 0 ? ErrEndOfFile : ErrUnexpectedEndOfFile;
    }
    const size_t k = std::min(n - done, end_ - start_);
    std::memcpy(dst + done, buf_.get() + start_, k);
    start_ += k;
    done += k;
  }
  return base::Ok();
}

namespace {

bool IsSyncWord(const uint8_t* p) { return p[0] == 0xAC && (p[1] == 0x40 || p[1] == 0x41); }

}  // namespace

base::Result<std::vector<uint8_t>> SyncReader::Next() {
  for (;;) {
    auto head = r_.Peek(4);
    if (!head) return std::unexpected(head.error());
    if (head->size() < 4) {
      if (head->empty()) return ErrEndOfFile;
      return ErrUnexpectedEndOfFile;
    }
    if (!IsSyncWord(head->data())) {
      // Moves by one byte only, because a sync word may start at the very next one.
      r_.Discard(1);
      continue;
    }
    // Taken before the 7-byte Peek, which may move the bytes that head points to.
    const bool crc = (*head)[1] == 0x41;
    size_t size = (size_t{(*head)[2]} << 8) | (*head)[3];
    size_t header = 4;
    if (size == 0xFFFF) {
      auto h7 = r_.Peek(7);
      if (!h7) return std::unexpected(h7.error());
      if (h7->size() < 7) return ErrUnexpectedEndOfFile;
      // A size of 70000 arrives as FF FF 01 11 70.
      size = (size_t{(*h7)[4]} << 16) | (size_t{(*h7)[5]} << 8) | (*h7)[6];
      header = 7;
    }
    r_.Discard(header);
    std::vector<uint8_t> frame(size);
    if (auto st = r_.ReadFull(frame.data(), size); !st) {
      // The header is already consumed, so even an end before the frame's first byte cuts a frame
      // short.
      if (base::Is(st.error(), ErrEndOfFile)) return ErrUnexpectedEndOfFile;
      return std::unexpected(st.error());
    }
    if (crc) {
      // Read to step past it, so that the next search starts right behind this sync frame.
      uint8_t word[2];
      if (auto st = r_.ReadFull(word, 2); !st) {
        if (base::Is(st.error(), ErrEndOfFile)) return ErrUnexpectedEndOfFile;
        return std::unexpected(st.error());
      }
    }
    return frame;
  }
}

int ParseSyncFrame(std::span<const uint8_t> data, SyncFrame* out) {
  // Two bytes are enough to recognise a sync word; a lone 0xAC still counts as no header.
  if (data.size() < 4) return data.size() >= 2 && IsSyncWord(data.data()) ? -1 : 0;
  if (!IsSyncWord(data.data())) return 0;
  size_t size = (size_t{data[2]} << 8) | data[3];
  size_t header = 4;
  if (size == 0xFFFF) {
    if (data.size() < 7) return -1;
    size = (size_t{data[4]} << 16) | (size_t{data[5]} << 8) | data[6];
    header = 7;
  }
  // A header of AC 41 00 05 gives 4 + 5 + 2 = 11.
  const size_t total = header + size + (data[1] == 0x41 ? 2 : 0);
  if (data.size() < total) return -1;
  out->frame = data.subspan(header, size);
  out->consumed = total;
  return 1;
}

}  // namespace salverin::media::ac4
