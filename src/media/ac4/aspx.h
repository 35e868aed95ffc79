// A-SPX, the AC-4 spectral extension: the core codes the low band and the high band is rebuilt
// in the QMF domain from the low band and transmitted envelopes. This header holds the syntax
// (configuration, framing, envelopes), the frequency tables derived from the configuration, and
// the per-channel reconstruction of the high band.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "media/ac4/qmf.h"

namespace salverin::media::ac4 {

class BitReader;

inline const base::Sentinel ErrInvalidASPX{"ac4: invalid A-SPX data"};

// aspx_config(), stored by the element parsers on every I-frame.
struct AspxConfig {
  int quant_mode_env = 0;
  int start_freq = 0;
  int stop_freq = 0;
  int master_freq_scale = 0;
  bool interpolation = false;
  bool preflat = false;
  bool limiter = false;
  int noise_sbg = 0;
  int num_env_bits_fix = 0;
  int freq_res_mode = 0;

  bool operator==(const AspxConfig&) const = default;
};

// The frequency tables of one configuration and crossover offset (QMF subband numbers).
struct AspxTables {
  std::vector<int> master;
  int sba = 0, sbz = 0, sbx = 0, num_sb = 0;
  std::vector<int> sig_high, sig_low, noise, lim;
  std::vector<int> patch_num_sb, patch_start_sb, patches;
  std::vector<int> high2low, low2high;

  int NumHigh() const { return static_cast<int>(sig_high.size()) - 1; }
  int NumLow() const { return static_cast<int>(sig_low.size()) - 1; }
  int NumNoise() const { return static_cast<int>(noise.size()) - 1; }
};

// The tables for a configuration and crossover offset, or none when it yields no usable bands.
std::shared_ptr<const AspxTables> NewAspxTables(const AspxConfig& cfg, int xover);

inline constexpr int kAspxMaxEnv = 5;
inline constexpr int kAspxMaxBands = 22;
inline constexpr int kAspxMaxNoise = 5;

// The A-SPX data of one channel in one frame.
struct AspxFrame {
  std::shared_ptr<const AspxTables> tab;
  bool master_reset = false;
  bool interpolation = false, preflat = false, limiter = false;
  int num_qmf_ts = 0, num_ts_in_ats = 1, ts_offset = 3;
  int int_class = 0;  // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
  int num_env = 1, num_noise = 1, tsg_ptr = -1;
  std::array<int, kAspxMaxEnv + 1> atsg_sig{};
  std::array<int, 3> atsg_nois{};
  std::array<int, kAspxMaxEnv> freq_res{};
  std::array<std::array<double, kAspxMaxBands>, kAspxMaxEnv> scf_sig{};
  std::array<std::array<double, kAspxMaxNoise>, 2> scf_noise{};
  std::array<int, kAspxMaxNoise> tna_mode{};
  std::array<bool, kAspxMaxBands> add_harmonic{};
  std::array<bool, kAspxMaxBands> fic_used{};
  std::array<bool, 16> tic_used{};
  int qmode = 0;
  std::array<int, kAspxMaxEnv> sig_delta_dir{};
  std::array<int, kAspxMaxEnv> noise_dir{};
  std::array<std::array<int, kAspxMaxBands>, kAspxMaxEnv> sig_data{};
  std::array<std::array<int, kAspxMaxNoise>, 2> noise_data{};
  std::array<std::array<int, kAspxMaxBands>, kAspxMaxEnv> qscf_sig{};
  std::array<std::array<int, kAspxMaxNoise>, 2> qscf_noise{};

  int NumAtsg() const { return num_qmf_ts / num_ts_in_ats; }
  // Bands of envelope e by its frequency resolution.
  int Bands(int e) const { return freq_res[e] ? tab->NumHigh() : tab->NumLow(); }
};

// The signal-processing history of one channel slot's high-band reconstruction.
struct AspxProc {
  QmfMatrix hist;
  QmfMatrix y_prev;
  std::vector<std::array<uint8_t, kQmfBands>> m_prev;
  std::array<double, kAspxMaxNoise> chirp_prev{};
  std::array<int, kAspxMaxNoise> tna_prev{};
  int tsg_ptr_prev = 0, num_env_prev = 0;
  std::array<bool, kQmfBands> sine_prev{};
  bool have_prev = false;
  int noise_idx = 0, sine_idx = 0;
  bool sine_active = false;
};

// The A-SPX state of one channel slot, for the life of the stream.
class AspxState {
 public:
  // aspx_data_1ch(): the frame, or none with the failure left in the reader.
  std::optional<AspxFrame> ReadData1ch(BitReader& br, const AspxConfig& cfg, bool iframe,
                                       int frame_len);
  // aspx_data_2ch() for a channel pair, each channel with its own state.
  static std::optional<std::array<AspxFrame, 2>> ReadData2ch(BitReader& br, const AspxConfig& cfg,
                                                             AspxState& s0, AspxState& s1,
                                                             bool iframe, int frame_len);

  // Rebuilds the high band of x (frameLen / 64 slots) in place from the frame; without a
  // usable frame the channel is only delayed like an A-SPX channel.
  void Process(const AspxFrame* frame, QmfMatrix& x);

  // Inner steps, public for the tests.
  AspxFrame Setup(const AspxConfig& cfg, bool iframe, int xover, int frame_len);
  bool ReadFraming(BitReader& br, const AspxConfig& cfg, bool iframe, AspxFrame& f);
  void DecodeDeltas(AspxFrame& f, int mult);
  void SetStopOver(int v) { next_stop_over_ = stop_over_ = v; }

  const std::shared_ptr<const AspxTables>& Tables() const { return tab_; }
  int StopOver() const { return stop_over_; }
  AspxProc& Proc() { return proc_; }

 private:
  void Hf(const AspxFrame& f, const QmfMatrix& l, QmfMatrix& y,
          std::vector<std::array<uint8_t, kQmfBands>>& m);

  std::shared_ptr<const AspxTables> tab_;
  AspxConfig tab_cfg_;
  int tab_xover_ = -1;
  int xover_ = 0;
  bool have_master_ = false;
  std::array<int, 3> master_{};
  int stop_over_ = 0;
  // The stopOver of the frame being read, kept once the frame has decoded without error.
  int next_stop_over_ = 0;
  std::array<int, kAspxMaxBands> sig_prev_{};
  int sig_prev_res_ = 0;
  std::array<int, kAspxMaxNoise> noise_prev_{};
  AspxProc proc_;
};

// aspx_config().
AspxConfig ReadAspxConfig(BitReader& br);

// Dequantisation of one channel, and of a level/balance pair.
void Dequantize(AspxFrame& f);
void DequantizePair(AspxFrame& f0, AspxFrame& f1);

// Pre-flattening gains of the first k subbands of the given slots, and the least-squares cubic
// through a list of values (exposed for the tests).
std::vector<double> PreflatGains(const QmfMatrix& l, size_t from, size_t to, int k);
std::vector<double> PolyFit3(const std::vector<double>& v);

}  // namespace salverin::media::ac4
