// The audio data of one channel-coded substream (mono, stereo, 5.0, 5.1): per channel slot a
// decoded MDCT spectrum, after the MDCT-domain joint processing (mid/side, prediction, the 3-,
// 4- and 5-channel matrices), plus what the QMF-domain tools (companding, A-SPX, A-CPL) read
// for later.
//
// Those tools' syntax is read by the tools themselves, through QmfTools; a decoder without them
// decodes the codec mode that needs none (simple) and refuses the others.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/ac4/asf.h"
#include "media/ac4/bits.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrUnsupportedChannelMode{"ac4: unsupported channel mode"};
inline const base::Sentinel ErrWaitingForIFrame{"ac4: waiting for an I-frame"};
inline const base::Sentinel ErrSpeechSpectralFrontend{
    "ac4: speech spectral frontend is not supported"};

// Channel slots, the same in every element frame.
inline constexpr int kSlotL = 0, kSlotR = 1, kSlotC = 2, kSlotLFE = 3, kSlotLs = 4, kSlotRs = 5;
inline constexpr int kSlots = 6;

// Codec modes.
inline constexpr int kCodecSimple = 0, kCodecAspx = 1, kCodecAspxAcpl1 = 2, kCodecAspxAcpl2 = 3,
                     kCodecAspxAcpl3 = 4;

// The name of a channel mode in messages ("mono", "stereo", "3.0", ... "22.2", else "mode%d").
std::string ChannelModeName(int mode);

// The parsed audio data of one frame.
struct ElementFrame {
  int codec_mode = kCodecSimple;
  std::array<bool, kSlots> present{};
  std::array<std::optional<Track>, kSlots> tracks;
  std::vector<int> comp_ch;  // the companded slots, in order
  // The QMF-domain tools' data of this frame (companding control, A-SPX and A-CPL frames), of
  // the tools' own types.
  std::shared_ptr<void> qmf;
};

// What the element parsers keep from frame to frame.
struct ElementState {
  int codec_mode = kCodecSimple;  // of the last I-frame
  bool have_cfg = false;
  // The QMF-domain tools' configurations of the last I-frame and their per-slot histories.
  std::shared_ptr<void> qmf;
};

// The QMF-domain tools: their syntax inside audio_data, and the QMF-domain half of rendering.
// Every reader records its failures in the bit reader, like the rest of the package.
class QmfTools {
 public:
  virtual ~QmfTools() = default;
  // I-frame configurations.
  virtual void ReadAspxConfig(BitReader& r, ElementState& st) = 0;
  virtual void ReadAcplConfig1ch(BitReader& r, ElementState& st, bool partial) = 0;
  virtual void ReadAcplConfig2ch(BitReader& r, ElementState& st) = 0;
  // companding_control(num_chan) for the slots f.comp_ch.
  virtual void ReadCompanding(BitReader& r, int num_chan, ElementFrame& f) = 0;
  virtual void ReadAspx1ch(BitReader& r, ElementState& st, int slot, bool iframe, int frame_len,
                           ElementFrame& f) = 0;
  virtual void ReadAspx2ch(BitReader& r, ElementState& st, int slot0, int slot1, bool iframe,
                           int frame_len, ElementFrame& f) = 0;
  // which: the first (0) or second (1) A-CPL frame.
  virtual void ReadAcpl1ch(BitReader& r, ElementState& st, int which, ElementFrame& f) = 0;
  virtual void ReadAcpl2ch(BitReader& r, ElementState& st, int which, ElementFrame& f) = 0;

  // The QMF-domain half of rendering one frame: pcm[slot] holds frame_len time samples of each
  // slot of the layout (after the alignment delay) and receives the synthesis output (before
  // the final scaling). control: the element frame the control delay gives for this call, or
  // null.
  virtual void Render(int frame_len, std::span<const int> slots,
                      std::array<std::vector<double>, kSlots>& pcm, const ElementFrame* control,
                      ElementState& st) = 0;
};

// The joint-processing parameters of one chparam_info: per group, one 2x2 matrix per band.
struct ChParam {
  using Matrix = std::array<double, 4>;  // m00, m01, m10, m11
  std::array<std::vector<Matrix>, 16> m;
  Matrix At(int g, int b) const {
    if (g < 16 && b < static_cast<int>(m[g].size())) return m[g][b];
    return {1, 0, 0, 1};
  }
};

ChParam ReadChparamInfo(BitReader& r, const SfInfo& info);

using Matrix3 = std::array<double, 9>;
Matrix3 MakeMatrix3(int chel_matsel, const ChParam::Matrix& p, const ChParam::Matrix& q);

// Parses audio_data() of a channel-coded substream; r is limited to its audio data. seed: the
// frame's sequence counter. tools may be null.
base::Result<ElementFrame> ParseAudioData(BitReader& r, int channel_mode, bool iframe,
                                          int frame_len, int seed, ElementState& st,
                                          QmfTools* tools);

}  // namespace salverin::media::ac4
