// A polyphase resampler for planar PCM by a rational ratio, used to bring the decoder's native
// rate (46080 Hz, 51200 Hz, 1000/1001 of 46080 Hz, ...) to exactly 48 kHz. It keeps its filter
// history between calls, so that a stream resampled block by block is continuous.
#pragma once

#include <cstdint>
#include <vector>

namespace salverin::media::ac4 {

class Resampler {
 public:
  // Output rate = input rate x up / down. Both must be at least 1 and channels at least 1.
  Resampler(int up, int down, int channels);

  // One list of samples per channel (equal lengths, the construction's channel order); gives one
  // list of output samples per channel. Outputs stop 24 input samples before the end of what has
  // been given, which wait for the next call.
  std::vector<std::vector<double>> Process(const std::vector<std::vector<double>>& in);

  int Up() const { return up_; }
  int Down() const { return down_; }
  // The taps of one phase (48 values).
  const std::vector<double>& Taps(int phase) const { return coef_[phase]; }

  static constexpr int kHalf = 24;

 private:
  int up_;
  int down_;
  std::vector<std::vector<double>> coef_;
  std::vector<std::vector<double>> buf_;
  int64_t next_;
};

}  // namespace salverin::media::ac4
