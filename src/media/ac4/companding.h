// Companding: the expansion of the decoded low band in the QMF domain before A-SPX, driven by
// the companding_control() element.
#pragma once

#include <array>
#include <vector>

#include "media/ac4/aspx.h"
#include "media/ac4/qmf.h"

namespace salverin::media::ac4 {

class BitReader;

struct CompandingControl {
  int num_chan = 0;
  bool sync = false;
  std::array<bool, 5> on{};
  bool avg = false;
  bool needs_avg = false;
};

// companding_control(num_chan); read errors stay in the reader.
CompandingControl ReadCompandingControl(BitReader& br, int num_chan);

// Expands the matrices in place. The i-th matrix and frame belong to the i-th companded channel;
// a frame may be null. first is the lowest QMF subband touched.
void ApplyCompanding(const CompandingControl& c, const std::vector<QmfMatrix*>& matrices,
                     const std::vector<const AspxFrame*>& frames, int first);

}  // namespace salverin::media::ac4
