// AC-4 frames out of an MPEG transport stream.
//
// The demuxer finds the AC-4 stream through the first usable PAT and PMT (marked by a
// registration descriptor "AC-4" or by the AC-4 extension descriptor), reassembles its PES
// packets and splits their payload into sync frames; the first frame of a PES carries its
// presentation time stamp. It never follows a later PAT or PMT. Every transport packet is shown
// to Tee, when set, before it is parsed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/ac4/sync.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrNoAC4Audio{"ac4: transport stream has no AC-4 audio"};

inline constexpr int kTSPacketSize = 188;

struct Frame {
  int64_t pts = -1;           // presentation time in 90 kHz ticks, -1 when none
  std::vector<uint8_t> data;  // one raw AC-4 frame
};

struct TSStream {
  int pid = 0;
  int stream_type = 0;
  bool ac4 = false;
  std::string language;  // the ISO 639 language descriptor's code, empty when none
};

class TSDemuxer {
 public:
  // language: the preferred language of the AC-4 stream (three letters), empty for none.
  explicit TSDemuxer(Source& src, std::string language = "");

  // The next frame. ErrEndOfFile once the stream and the frames of its last PES are used up;
  // ErrNoAC4Audio when the first usable PMT lists no AC-4 stream; Tee's error; or a read error.
  base::Result<Frame> Next();

  // Sees every 188-byte packet that starts with 0x47, in order, before it is parsed; the span is
  // valid during the call only. An error stops the demuxer and is returned by Next.
  std::function<base::Status(std::span<const uint8_t>)> tee;

  // The elementary streams of the PMT that chose the AC-4 stream, in PMT order.
  const std::vector<TSStream>& Streams() const { return streams_; }
  int PID() const { return pid_; }
  // The PMT's PID from the first usable PAT; -1 until known.
  int PmtPID() const { return pmt_pid_; }

 private:
  base::Status Packet();
  void ParsePAT(std::span<const uint8_t> payload);
  base::Status ParsePMT(std::span<const uint8_t> payload);
  void Flush();

  BufferedReader r_;
  std::string language_;
  int pmt_pid_ = -1;
  int pid_ = -1;
  std::vector<TSStream> streams_;
  std::vector<uint8_t> pes_;
  bool in_pes_ = false;
  std::deque<Frame> queue_;
  std::array<uint8_t, kTSPacketSize> pkt_{};
};

}  // namespace salverin::media::ac4
