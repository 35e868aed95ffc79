// The AC-4 decoder: one raw frame in, planar PCM of the output layout out.
//
// It decodes the first presentation's first channel-coded substream of a 48 kHz stream in the
// channel modes mono, stereo, 5.0 and 5.1, and refuses anything else. The first frame that gets
// through the table of contents, the substream choice and the set-up configures it for good;
// from then on every call yields one frame of samples, concealment (the decoder's state played
// out without new data) when the frame failed, together with the error. Every sample is
// bounded to full scale; a frame that decodes far beyond it is played as silence, with an
// error that says so.
//
// Rendering runs the inverse MDCT of every channel, an alignment delay, then the QMF-domain
// half (analysis, companding, A-SPX, A-CPL, synthesis) of the QmfTools the decoder was given,
// with a control delay of one to four frames; without tools that half is left out, which only
// the simple codec mode can do without.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/ac4/elements.h"
#include "media/ac4/imdct.h"
#include "media/ac4/toc.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrStreamConfigurationChanged{"ac4: stream configuration changed"};
// A frame decoded to samples out of any range coded sound has; it is played as silence.
inline const base::Sentinel ErrNonsenseFrame{"ac4: frame decodes out of range: concealed"};

struct Layout {
  std::string name;
  std::vector<int> channels;  // channel slots, in output order
};

// One frame of PCM: one list of frame-length samples per layout channel, in layout order.
using Pcm = std::vector<std::vector<double>>;

struct Decoded {
  Pcm pcm;              // empty when the decoder is not configured
  base::Status status;  // the frame's error, if it failed
};

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<QmfTools> tools = nullptr);

  Decoded Decode(std::span<const uint8_t> frame);
  // One frame without new data; empty before configuration.
  Pcm Conceal();

  bool Configured() const { return init_; }
  const Layout& OutputLayout() const { return layout_; }
  int FrameLength() const { return frame_len_; }
  // The frame rate as numerator and denominator.
  std::pair<int, int> FrameRate() const;
  // Frames by which the output lags the input.
  int LatencyFrames() const;
  std::string CodecModeName() const;
  // Frames played as silence because they decoded to nonsense.
  int64_t NonsenseFrames() const { return nonsense_frames_; }

 private:
  base::Status Setup(const TOC& toc, int channel_mode);
  Pcm Render(std::shared_ptr<ElementFrame> frame);
  Decoded Fail(base::Error err);
  // What is played of a rendered frame: bounded to full scale, or silence with the rendering
  // started again when it is nonsense (and *nonsense set).
  Pcm Played(Pcm pcm, bool* nonsense = nullptr);
  void ResetRendering();

  std::shared_ptr<QmfTools> tools_;
  bool init_ = false;
  int frame_len_ = 0;
  int rate_idx_ = 0;
  int ch_mode_ = 0;
  Layout layout_;
  ElementState st_;
  std::vector<Imdct> imdct_;
  std::array<std::vector<double>, kSlots> align_;
  std::deque<std::shared_ptr<ElementFrame>> ctrl_;
  std::vector<double> zeros_;
  int64_t nonsense_frames_ = 0;
};

// The frame length of a frame_rate_index at 48 kHz (0 for the reserved ones).
int FrameLengthOf(int frame_rate_index);

}  // namespace salverin::media::ac4
