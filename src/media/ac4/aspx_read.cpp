// Reading the A-SPX syntax: configuration, framing, envelopes and noise levels.
#include <algorithm>
#include <cmath>

#include "media/ac4/aspx.h"
#include "media/ac4/bits.h"
#include "media/ac4/huffman.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

namespace {

// A Huffman code together with the offset that is subtracted from each decoded symbol, so that
// deltas can be negative: with an offset of 10, symbol 7 means -3.
struct AspxBook {
  Huffman h;
  int off = 0;
};

// [0 signal at 1.5 dB, 1 signal at 3 dB, 2 noise][0 level, 1 balance][F0, DF, DT].
using AspxBookSet = std::array<std::array<std::array<AspxBook, 3>, 2>, 3>;

template <size_t N>
AspxBook MakeAspxBook(const std::array<int32_t, N>& len, const std::array<int32_t, N>& cw,
                      int off) {
  return AspxBook{Huffman::MustNew(len, cw), off};
}

// Pastes the name into the three table constants of a book: lengths, codewords and offset.
#define ASPX_BOOK(name) \
  MakeAspxBook(tables::k##name##Len, tables::k##name##Cw, tables::k##name##Off)

const AspxBookSet& AspxBooks() {
  // A function-local static is built once, on the first call, and shared by all later readers.
  static const AspxBookSet kBooks = [] {
    AspxBookSet b;
    b[0][0] = {ASPX_BOOK(AspxHcbEnvLevel15F0), ASPX_BOOK(AspxHcbEnvLevel15Df),
               ASPX_BOOK(AspxHcbEnvLevel15Dt)};
    b[0][1] = {ASPX_BOOK(AspxHcbEnvBalance15F0), ASPX_BOOK(AspxHcbEnvBalance15Df),
               ASPX_BOOK(AspxHcbEnvBalance15Dt)};
    b[1][0] = {ASPX_BOOK(AspxHcbEnvLevel30F0), ASPX_BOOK(AspxHcbEnvLevel30Df),
               ASPX_BOOK(AspxHcbEnvLevel30Dt)};
    b[1][1] = {ASPX_BOOK(AspxHcbEnvBalance30F0), ASPX_BOOK(AspxHcbEnvBalance30Df),
               ASPX_BOOK(AspxHcbEnvBalance30Dt)};
    b[2][0] = {ASPX_BOOK(AspxHcbNoiseLevelF0), ASPX_BOOK(AspxHcbNoiseLevelDf),
               ASPX_BOOK(AspxHcbNoiseLevelDt)};
    b[2][1] = {ASPX_BOOK(AspxHcbNoiseBalanceF0), ASPX_BOOK(AspxHcbNoiseBalanceDf),
               ASPX_BOOK(AspxHcbNoiseBalanceDt)};
    return b;
  }();
  return kBooks;
}

#undef ASPX_BOOK

// The FIXFIX borders of num_aspx_timeslots n for 1, 2 or 4 envelopes; false for another n.
bool FixfixBorders(int n, int env, std::array<int, kAspxMaxEnv + 1>& out) {
  // The position of n in this list selects a group of three rows in the border table, and the
  // envelope count selects the row of five entries. For n 12 and 2 envelopes the row starts at (2
  // * 3 + 1) * 5 = 35, and entries 35 to 37 are copied.
  static constexpr int kSlots[5] = {6, 8, 12, 15, 16};
  int ts = -1;
  for (int i = 0; i < 5; i++) {
    if (kSlots[i] == n) ts = i;
  }
  const int ei = env == 1 ? 0 : env == 2 ? 1 : env == 4 ? 2 : -1;
  if (ts < 0 || ei < 0) return false;
  for (int k = 0; k <= env; k++) out[k] = tables::kAspxTabBorder[(ts * 3 + ei) * 5 + k];
  return true;
}

void ReadHuffData(BitReader& br, const std::array<AspxBook, 3>& set, int count, bool time,
                  int* out) {
  for (int j = 0; j < count; j++) {
    // Time-coded values all use the third book. Frequency coding starts with an absolute value
    // from the first book and continues with differences from the second.
    const AspxBook& cb = time ? set[2] : j == 0 ? set[0] : set[1];
    out[j] = cb.h.Decode(br) - cb.off;
  }
}

// Needs qmode, the envelope count and freq_res from ReadFraming and the directions from
// ReadDeltaDir, since they choose the book and the number of values to read.
void ReadEcSig(BitReader& br, AspxFrame& f, bool balance) {
  const auto& set = AspxBooks()[std::clamp(f.qmode, 0, 1)][balance ? 1 : 0];
  for (int e = 0; e < f.num_env; e++) {
    ReadHuffData(br, set, f.Bands(e), f.sig_delta_dir[e] == 1, f.sig_data[e].data());
  }
}

void ReadEcNoise(BitReader& br, AspxFrame& f, bool balance) {
  const auto& set = AspxBooks()[2][balance ? 1 : 0];
  for (int n = 0; n < f.num_noise; n++) {
    ReadHuffData(br, set, f.tab->NumNoise(), f.noise_dir[n] == 1, f.noise_data[n].data());
  }
}

// All signal directions come before all noise directions; for a pair, one channel is read
// completely before the other.
void ReadDeltaDir(BitReader& br, AspxFrame& f) {
  for (int e = 0; e < f.num_env; e++) f.sig_delta_dir[e] = static_cast<int>(br.Read(1));
  for (int n = 0; n < f.num_noise; n++) f.noise_dir[n] = static_cast<int>(br.Read(1));
}

void ReadTna(BitReader& br, AspxFrame& f) {
  for (int q = 0; q < f.tab->NumNoise(); q++) f.tna_mode[q] = static_cast<int>(br.Read(2));
}

// The caller reads a presence bit first and calls this only when it is set.
void ReadBandFlags(BitReader& br, const AspxFrame& f, std::array<bool, kAspxMaxBands>& out) {
  for (int i = 0; i < f.tab->NumHigh() && i < kAspxMaxBands; i++) out[i] = br.ReadFlag();
}

void ReadSlotFlags(BitReader& br, const AspxFrame& f, std::array<bool, 16>& out) {
  for (int i = 0; i < f.NumAtsg() && i < 16; i++) out[i] = br.ReadFlag();
}

void ReadHfgenIwc1ch(BitReader& br, AspxFrame& f) {
  ReadTna(br, f);
  if (br.ReadFlag()) ReadBandFlags(br, f, f.add_harmonic);
  if (br.ReadFlag()) ReadBandFlags(br, f, f.fic_used);
  if (br.ReadFlag()) ReadSlotFlags(br, f, f.tic_used);
}

void ReadHfgenIwc2ch(BitReader& br, AspxFrame& f0, AspxFrame& f1, bool balance) {
  ReadTna(br, f0);
  // Balance coding sends one set of tna modes for both channels.
  if (balance) {
    f1.tna_mode = f0.tna_mode;
  } else {
    ReadTna(br, f1);
  }
  if (br.ReadFlag()) ReadBandFlags(br, f0, f0.add_harmonic);
  if (br.ReadFlag()) ReadBandFlags(br, f1, f1.add_harmonic);
  if (br.ReadFlag()) {
    if (br.ReadFlag()) ReadBandFlags(br, f0, f0.fic_used);
    if (br.ReadFlag()) ReadBandFlags(br, f1, f1.fic_used);
  }
  if (br.ReadFlag()) {
    // With copy set, one list is read into the left channel and duplicated to the right. Otherwise
    // each channel has its own presence bit, and both bits come before either list.
    const bool copy = br.ReadFlag();
    bool left = false, right = false;
    if (!copy) {
      left = br.ReadFlag();
      right = br.ReadFlag();
    }
    if (copy || left) ReadSlotFlags(br, f0, f0.tic_used);
    if (right) ReadSlotFlags(br, f1, f1.tic_used);
    if (copy) f1.tic_used = f0.tic_used;
  }
}

void Invalid(BitReader& br) {
  // An error already set by the reader is kept, so the first cause is the one reported.
  if (!br.Failed()) br.SetError(ErrInvalidASPX.ToError());
}

}  // namespace

// Reads 15 bits in a fixed order and checks no combination of them; ReadData1ch and ReadData2ch
// report an error when no tables result from the values.
AspxConfig ReadAspxConfig(BitReader& br) {
  AspxConfig c;
  c.quant_mode_env = static_cast<int>(br.Read(1));
  c.start_freq = static_cast<int>(br.Read(3));
  c.stop_freq = static_cast<int>(br.Read(2));
  c.master_freq_scale = static_cast<int>(br.Read(1));
  c.interpolation = br.ReadFlag();
  c.preflat = br.ReadFlag();
  c.limiter = br.ReadFlag();
  c.noise_sbg = static_cast<int>(br.Read(2));
  c.num_env_bits_fix = static_cast<int>(br.Read(1));
  c.freq_res_mode = static_cast<int>(br.Read(2));
  return c;
}

// Prepares a frame from the configuration and this channel's state. It runs before the framing is
// read, because the framing depends on the slot counts set here. For 2048 samples it gives 32 QMF
// slots, 2 per A-SPX time slot, and an offset of 6.
AspxFrame AspxState::Setup(const AspxConfig& cfg, bool iframe, int xover, int frame_len) {
  AspxFrame f;
  f.interpolation = cfg.interpolation;
  f.preflat = cfg.preflat;
  f.limiter = cfg.limiter;
  f.num_qmf_ts = frame_len / 64;
  f.num_ts_in_ats = frame_len > 1024 ? 2 : 1;
  f.ts_offset = frame_len < 1536 ? 3 : 6;
  if (iframe) {
    xover_ = xover;
    const std::array<int, 3> m = {cfg.master_freq_scale, cfg.start_freq, cfg.stop_freq};
    // Set on the first I-frame and whenever one of the three master values changes; Hf then
    // restarts its noise position at 0.
    f.master_reset = !(have_master_ && master_ == m);
    master_ = m;
    have_master_ = true;
  }
  // The tables depend only on the configuration and the crossover, so they are rebuilt only when
  // one of these changes. A null result is tried again on the next frame.
  if (!tab_ || !(cfg == tab_cfg_) || xover_ != tab_xover_) {
    tab_ = NewAspxTables(cfg, xover_);
    tab_cfg_ = cfg;
    tab_xover_ = xover_;
  }
  f.tab = tab_;
  return f;
}

// Reads the interval class and envelope borders, checks them and derives noise borders and
// frequency resolutions. A false return means the frame must be dropped, as its borders may be
// only partly filled.
bool AspxState::ReadFraming(BitReader& br, const AspxConfig& cfg, bool iframe, AspxFrame& f) {
  const int n = f.NumAtsg();
  const int nb = n > 8 ? 2 : 1;
  // The class is a prefix code: 0 gives class 0, 10 gives 1, 110 gives 2 and 111 gives 3. Class 0
  // takes its borders from a table, 1 has a variable right end, 2 a variable left end, and 3 both.
  if (!br.ReadFlag()) {
    f.int_class = 0;
  } else if (!br.ReadFlag()) {
    f.int_class = 1;
  } else {
    f.int_class = br.ReadFlag() ? 3 : 2;
  }
  int var_left = 0, var_right = 0;
  std::vector<int> rel_left, rel_right;
  auto rels = [&](std::vector<int>& out) {
    const int count = static_cast<int>(br.Read(nb));
    // Distances are even and start at 2: a 2-bit field gives 2, 4, 6 or 8, a 1-bit field 2 or 4.
    for (int i = 0; i < count; i++) out.push_back(2 * static_cast<int>(br.Read(nb)) + 2);
  };
  if (f.int_class == 0) {
    const int e = static_cast<int>(br.Read(cfg.num_env_bits_fix + 1));
    f.num_env = 1 << e;
    if (cfg.freq_res_mode == 0) f.freq_res[0] = static_cast<int>(br.Read(1));
    f.tsg_ptr = -1;
    // Two bits can ask for 8 envelopes, but the border table serves at most 4.
    if (f.num_env > 4) return false;
  } else {
    if (f.int_class == 1) {
      var_right = static_cast<int>(br.Read(2));
      rels(rel_right);
    } else {
      if (iframe) var_left = static_cast<int>(br.Read(2));
      rels(rel_left);
      if (f.int_class == 3) {
        var_right = static_cast<int>(br.Read(2));
        rels(rel_right);
      }
    }
    f.num_env = static_cast<int>(rel_left.size() + rel_right.size()) + 1;
    // Each relative border adds an envelope, so the count must be checked before it indexes the
    // fixed-size arrays below.
    if (f.num_env > kAspxMaxEnv) return false;
    // The pointer needs num_env + 2 codes, for -1 (no transient) up to num_env, which places the
    // transient in the next frame. Three envelopes need 5 codes and so 3 bits.
    const int bits = static_cast<int>(std::ceil(std::log2(f.num_env + 2)));
    f.tsg_ptr = static_cast<int>(br.Read(bits)) - 1;
    if (cfg.freq_res_mode == 0) {
      for (int e = 0; e < f.num_env; e++) f.freq_res[e] = static_cast<int>(br.Read(1));
    }
  }
  f.num_noise = f.num_env >= 2 ? 2 : 1;

  if (f.int_class == 0) {
    if (!FixfixBorders(n, f.num_env, f.atsg_sig)) return false;
    std::array<int, kAspxMaxEnv + 1> nb_borders{};
    if (!FixfixBorders(n, f.num_noise, nb_borders)) return false;
    for (int k = 0; k <= f.num_noise; k++) f.atsg_nois[k] = nb_borders[k];
  } else {
    const int ne = f.num_env;
    if (f.int_class == 1) {
      f.atsg_sig[0] = 0;
    } else {
      // Outside an I-frame the start is not sent: it is where the previous decoded frame stopped,
      // counted from the start of this one.
      f.atsg_sig[0] = iframe ? var_left : stop_over_;
    }
    f.atsg_sig[ne] = f.int_class == 2 ? n : n + var_right;
    // Left borders are built forward from the start and right ones backward from the end. With n
    // 16, start 1, left {2}, end 17 and right {4, 2}, the result is 1, 3, 11, 13, 17.
    for (size_t r = 0; r < rel_left.size(); r++) f.atsg_sig[r + 1] = f.atsg_sig[r] + rel_left[r];
    for (size_t r = 0; r < rel_right.size(); r++) {
      f.atsg_sig[ne - 1 - r] = f.atsg_sig[ne - r] - rel_right[r];
    }
    f.atsg_nois[0] = f.atsg_sig[0];
    f.atsg_nois[f.num_noise] = f.atsg_sig[ne];
    if (f.num_noise == 2) {
      int m;
      if (f.int_class == 2) {
        m = f.tsg_ptr < 0 ? 1 : ne - 1;
      } else {
        // The clamp keeps the noise split on an inner signal border, where Hf looks for it to
        // switch noise envelopes.
        m = f.tsg_ptr < 0 ? ne - 1 : std::max(1, std::min(f.tsg_ptr, ne - 1));
      }
      f.atsg_nois[1] = f.atsg_sig[m];
    }
  }
  // Left and right borders are set independently and may meet or cross; requiring a strict rise
  // rejects that and empty envelopes.
  for (int e = 0; e < f.num_env; e++) {
    if (f.atsg_sig[e + 1] <= f.atsg_sig[e]) return false;
  }
  for (int k = 0; k < f.num_noise; k++) {
    if (f.atsg_nois[k + 1] <= f.atsg_nois[k]) return false;
  }
  // The start may not pass the slots the previous frame left over, nor the end pass the extended
  // buffer of this one. For 2048 samples the start is at most 3 and the end at most 19 time slots.
  if (f.atsg_sig[0] < 0 || f.atsg_sig[0] * f.num_ts_in_ats > f.ts_offset ||
      f.atsg_sig[f.num_env] * f.num_ts_in_ats > f.num_qmf_ts + f.ts_offset) {
    return false;
  }

  auto by_length = [&](int e) {
    // Long envelopes get high frequency resolution: for n 16 the limit is about 5.92, so 6 time
    // slots are enough and 5 are not.
    return f.atsg_sig[e + 1] - f.atsg_sig[e] > static_cast<double>(n) / 6 + 3.25 ? 1 : 0;
  };
  switch (cfg.freq_res_mode) {
    case 0:
      if (f.int_class == 0) {
        for (int e = 1; e < f.num_env; e++) f.freq_res[e] = f.freq_res[0];
      }
      break;
    case 1:
      for (int e = 0; e < f.num_env; e++) f.freq_res[e] = 0;
      break;
    case 3:
      for (int e = 0; e < f.num_env; e++) f.freq_res[e] = 1;
      break;
    default:
      if (f.int_class == 0) {
        f.freq_res[0] = by_length(0);
        for (int e = 1; e < f.num_env; e++) f.freq_res[e] = f.freq_res[0];
      } else {
        for (int e = 0; e < f.num_env; e++) {
          // In longer frames, envelopes ahead of the transient get high resolution whatever their
          // length.
          f.freq_res[e] = e < f.tsg_ptr && n > 8 ? 1 : by_length(e);
        }
      }
      break;
  }
  // Only pending here; DecodeDeltas makes it current, so a frame that fails later in the payload
  // does not move the next start.
  next_stop_over_ = f.atsg_sig[f.num_env] - n;
  // A single envelope in class 0 always uses the finer step, whatever the configuration says.
  f.qmode = f.int_class == 0 && f.num_env == 1 ? 0 : cfg.quant_mode_env;
  return true;
}

// Turns deltas into absolute quantised values and then updates the state the next frame refers to.
// It must run once per frame, after all reads succeeded. mult is 2 for the balance channel of a
// pair, otherwise 1.
void AspxState::DecodeDeltas(AspxFrame& f, int mult) {
  const AspxTables& t = *f.tab;
  for (int e = 0; e < f.num_env; e++) {
    const int nb = f.Bands(e);
    // The first envelope refers to the last one of the previous frame, later ones to the envelope
    // before them in this frame.
    const int* ref = e == 0 ? sig_prev_.data() : f.qscf_sig[e - 1].data();
    const int ref_res = e == 0 ? sig_prev_res_ : f.freq_res[e - 1];
    if (f.sig_delta_dir[e] == 1) {
      for (int j = 0; j < nb; j++) {
        int k = j;
        // When the resolutions differ, band j of this envelope is mapped to the matching band of
        // the reference; with equal resolutions the index stays the same.
        if (f.freq_res[e] == 1 && ref_res == 0) {
          k = j < static_cast<int>(t.high2low.size()) ? t.high2low[j] : 0;
        } else if (f.freq_res[e] == 0 && ref_res == 1) {
          k = j < static_cast<int>(t.low2high.size()) ? t.low2high[j] : 0;
        }
        f.qscf_sig[e][j] = mult * f.sig_data[e][j] + ref[std::clamp(k, 0, kAspxMaxBands - 1)];
      }
    } else {
      int sum = 0;
      for (int j = 0; j < nb; j++) {
        // Along frequency the values are running sums: deltas 10, -1, 2 give 10, 9, 11.
        sum += mult * f.sig_data[e][j];
        f.qscf_sig[e][j] = sum;
      }
    }
  }
  const int nq = t.NumNoise();
  for (int n = 0; n < f.num_noise; n++) {
    const int* ref = n == 0 ? noise_prev_.data() : f.qscf_noise[n - 1].data();
    int sum = 0;
    for (int j = 0; j < nq; j++) {
      if (f.noise_dir[n] == 1) {
        // Noise has the same bands in every envelope, so no index mapping is needed.
        f.qscf_noise[n][j] = mult * f.noise_data[n][j] + ref[j];
      } else {
        sum += mult * f.noise_data[n][j];
        f.qscf_noise[n][j] = sum;
      }
    }
  }
  sig_prev_ = f.qscf_sig[f.num_env - 1];
  sig_prev_res_ = f.freq_res[f.num_env - 1];
  noise_prev_ = f.qscf_noise[f.num_noise - 1];
  stop_over_ = next_stop_over_;
}

void Dequantize(AspxFrame& f) {
  // With qmode 0 two steps double the energy, with qmode 1 a single step does: a value of 4 gives
  // 256 or 1024. Noise levels fall as their value rises, from 64 at 0 to 1 at 6.
  const double a = f.qmode == 0 ? 2 : 1;
  for (int e = 0; e < f.num_env; e++) {
    for (int j = 0; j < f.Bands(e); j++) f.scf_sig[e][j] = 64 * std::pow(2.0, f.qscf_sig[e][j] / a);
  }
  for (int n = 0; n < f.num_noise; n++) {
    for (int j = 0; j < f.tab->NumNoise(); j++) {
      f.scf_noise[n][j] = std::pow(2.0, 6 - f.qscf_noise[n][j]);
    }
  }
}

// f0 carries the level and f1 the balance. Both are indexed by the bands of f0, which works
// because ReadData2ch copied its framing to f1.
void DequantizePair(AspxFrame& f0, AspxFrame& f1) {
  const double a = f0.qmode == 0 ? 2 : 1;
  for (int e = 0; e < f0.num_env; e++) {
    for (int j = 0; j < f0.Bands(e); j++) {
      const double q0 = f0.qscf_sig[e][j], q1 = f1.qscf_sig[e][j];
      const double en = std::pow(2.0, 1 + q0 / a);
      // The two results add up to 64 * en, and the balance only moves energy between them. With q1
      // / a at 12 each channel gets half; at 13 the first gets two thirds and the second one
      // third.
      f0.scf_sig[e][j] = 64 * en / (std::pow(2.0, 12 - q1 / a) + 1);
      f1.scf_sig[e][j] = 64 * en / (std::pow(2.0, q1 / a - 12) + 1);
    }
  }
  for (int n = 0; n < f0.num_noise; n++) {
    for (int j = 0; j < f0.tab->NumNoise(); j++) {
      const double q0 = f0.qscf_noise[n][j], q1 = f1.qscf_noise[n][j];
      const double p = std::pow(2.0, 6 - q0 + 1);
      f0.scf_noise[n][j] = p / (std::pow(2.0, 12 - q1) + 1);
      f1.scf_noise[n][j] = p / (std::pow(2.0, q1 - 12) + 1);
    }
  }
}

std::optional<AspxFrame> AspxState::ReadData1ch(BitReader& br, const AspxConfig& cfg, bool iframe,
                                                int frame_len) {
  // The crossover is sent only in I-frames; other frames reuse the stored one.
  const int xover = iframe ? static_cast<int>(br.Read(3)) : xover_;
  AspxFrame f = Setup(cfg, iframe, xover, frame_len);
  if (!f.tab || !ReadFraming(br, cfg, iframe, f)) {
    Invalid(br);
    return std::nullopt;
  }
  ReadDeltaDir(br, f);
  ReadHfgenIwc1ch(br, f);
  ReadEcSig(br, f, false);
  ReadEcNoise(br, f, false);
  // This test has to come before DecodeDeltas, so that values from a failed read never become the
  // reference for the next frame.
  if (br.Failed()) return std::nullopt;
  DecodeDeltas(f, 1);
  Dequantize(f);
  return f;
}

std::optional<std::array<AspxFrame, 2>> AspxState::ReadData2ch(BitReader& br, const AspxConfig& cfg,
                                                               AspxState& s0, AspxState& s1,
                                                               bool iframe, int frame_len) {
  const int xover = iframe ? static_cast<int>(br.Read(3)) : s0.xover_;
  std::array<AspxFrame, 2> f = {s0.Setup(cfg, iframe, xover, frame_len),
                                s1.Setup(cfg, iframe, xover, frame_len)};
  if (!f[0].tab || !f[1].tab || !s0.ReadFraming(br, cfg, iframe, f[0])) {
    Invalid(br);
    return std::nullopt;
  }
  const bool balance = br.ReadFlag();
  // The second channel has no framing of its own in balance mode. It takes every field that
  // ReadFraming would have set, including the pending stop position, as its later frames may be
  // coded separately.
  if (balance) {
    AspxFrame& a = f[0];
    AspxFrame& b = f[1];
    b.int_class = a.int_class;
    b.num_env = a.num_env;
    b.num_noise = a.num_noise;
    b.tsg_ptr = a.tsg_ptr;
    b.atsg_sig = a.atsg_sig;
    b.atsg_nois = a.atsg_nois;
    b.freq_res = a.freq_res;
    b.qmode = a.qmode;
    s1.next_stop_over_ = s0.next_stop_over_;
  } else if (!s1.ReadFraming(br, cfg, iframe, f[1])) {
    Invalid(br);
    return std::nullopt;
  }
  ReadDeltaDir(br, f[0]);
  ReadDeltaDir(br, f[1]);
  ReadHfgenIwc2ch(br, f[0], f[1], balance);
  ReadEcSig(br, f[0], false);
  // The first channel is always read as a level; only the second switches to the balance books.
  ReadEcSig(br, f[1], balance);
  ReadEcNoise(br, f[0], false);
  ReadEcNoise(br, f[1], balance);
  if (br.Failed()) return std::nullopt;
  s0.DecodeDeltas(f[0], 1);
  if (balance) {
    // Balance deltas count double, and neither channel can be dequantised before both have
    // absolute values.
    s1.DecodeDeltas(f[1], 2);
    DequantizePair(f[0], f[1]);
  } else {
    s1.DecodeDeltas(f[1], 1);
    Dequantize(f[0]);
    Dequantize(f[1]);
  }
  return f;
}

}  // namespace salverin::media::ac4
