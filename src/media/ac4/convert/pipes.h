// The converter's ffmpeg side: the command line, the transport stream with its AC-4 streams
// taken out, and the writers that feed ffmpeg's two input pipes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace salverin::media::ac4::convert {

// The ffmpeg invocation.
struct Command {
  std::string log_level = "error";
  std::string codec = "eac3";
  std::string format = "mpegts";
  std::string bitrate;
  std::string layout;
  std::string language;
  bool ts = false;
  double offset = 0;
  std::string output;  // empty: standard output

  std::vector<std::string> Args() const;
};

// The channel layout ffmpeg is told for the decoder's layout name ("mono", "stereo", "5.0",
// "5.1"), and the default bit rate by channel count.
std::string FFmpegLayout(std::string_view layout);
std::string DefaultBitrate(size_t channels);

// The MPEG-2 CRC-32 (most significant bit first, register starting at all ones, no final
// inversion).
uint32_t Crc32(std::span<const uint8_t> data);

using Packet = std::array<uint8_t, 188>;

// The PMT packet without the entries of the given PIDs, with its section length and CRC
// rewritten; none when the packet holds no complete PMT section or lists none of them.
std::optional<Packet> RewritePMT(std::span<const uint8_t> pkt, const std::set<int>& drop);

// Passes a transport stream on without the packets of the AC-4 streams and with a PMT that no
// longer lists them.
class Stripper {
 public:
  // pmt_pid -1: taken from the first PAT that passes.
  Stripper(int pmt_pid, std::set<int> ac4_pids)
      : pmt_pid_(pmt_pid), ac4_pids_(std::move(ac4_pids)) {}
  // The packet to send on, or an empty span to drop it. The span stays valid until the next call.
  std::span<const uint8_t> Strip(std::span<const uint8_t> pkt);

 private:
  int pmt_pid_;
  std::set<int> ac4_pids_;
  Packet out_{};
};

// Feeds one pipe from its own thread, so that ffmpeg may read its inputs in any order without
// stalling the other. Write queues a copy and blocks only above 32 MiB queued.
class AsyncWriter {
 public:
  // Takes ownership of the descriptor.
  explicit AsyncWriter(int fd);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  base::Status Write(std::span<const char> data);
  // Marks the writer closed: what is queued is still written, then the pipe is closed.
  void Finish();
  // Waits until the thread has ended.
  void Wait();

  static constexpr size_t kMaxQueued = 32 << 20;

 private:
  void Loop();

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t queued_ = 0;
  bool closed_ = false;
  std::optional<base::Error> err_;
  std::thread thread_;
};

// Finishes every writer, then waits for each.
void CloseAll(std::initializer_list<AsyncWriter*> writers);

}  // namespace salverin::media::ac4::convert
