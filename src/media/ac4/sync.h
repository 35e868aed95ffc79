// AC-4 frames out of a raw elementary stream of sync frames.
//
// A sync frame is the sync word 0xAC40 (or 0xAC41 when a CRC word follows the frame), a 16-bit
// frame size (0xFFFF announcing a 24-bit size after it) and the raw frame. The reader skips
// anything that is not a sync header byte by byte, and hands out the raw frames alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrEndOfFile{"end of file"};
inline const base::Sentinel ErrUnexpectedEndOfFile{"unexpected end of file"};

// Where the readers take their bytes from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 only at the end of the input.
  virtual base::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

// A Source over bytes in memory (which must outlive it).
class BytesSource : public Source {
 public:
  explicit BytesSource(std::span<const uint8_t> data) : data_(data) {}
  explicit BytesSource(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  std::span<const uint8_t> data_;
};

// A Source over a file descriptor (a pipe, a socket or a file), which the caller owns.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  int fd_;
};

// A 64 KiB read buffer over a Source.
class BufferedReader {
 public:
  static constexpr size_t kSize = 64 * 1024;
  explicit BufferedReader(Source& src);

  // The next n bytes (n at most kSize) without consuming them; fewer only at the end of the
  // input. A read error of the source is returned.
  base::Result<std::span<const uint8_t>> Peek(size_t n);
  void Discard(size_t n);
  // Exactly n bytes; ErrUnexpectedEndOfFile when the input ends first (ErrEndOfFile when it
  // ends before the first byte).
  base::Status ReadFull(uint8_t* dst, size_t n);

 private:
  base::Status Fill(size_t n);

  Source& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Splits the raw frames out of a stream of sync frames.
class SyncReader {
 public:
  explicit SyncReader(Source& src) : r_(src) {}

  // The next raw frame. ErrEndOfFile at a clean end of the input; ErrUnexpectedEndOfFile when
  // the input ends inside a frame, or when 1 to 3 bytes remain that never form a sync header.
  base::Result<std::vector<uint8_t>> Next();

 private:
  BufferedReader r_;
};

// The raw frame of the sync frame at the start of data, when data holds a complete one: the
// frame's span and the number of bytes the whole sync frame takes. Used where the frames lie in
// memory already (the demuxer's PES payloads).
struct SyncFrame {
  std::span<const uint8_t> frame;
  size_t consumed = 0;
};
// 0 when data does not start with a sync header; -1 when it does but the frame is incomplete;
// else 1 with *out filled.
int ParseSyncFrame(std::span<const uint8_t> data, SyncFrame* out);

}  // namespace salverin::media::ac4
