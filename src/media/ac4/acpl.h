// A-CPL, AC-4's advanced coupling: channels carried as a downmix (and a residual below a QMF
// band) are rebuilt in the QMF domain from transmitted mixing parameters and decorrelated
// copies. This header holds the syntax and the three processing forms.
#pragma once

#include <array>
#include <vector>

#include "media/ac4/qmf.h"

namespace salverin::media::ac4 {

class BitReader;

struct AcplConfig {
  int bands_id = 0;
  std::array<int, 2> quant_mode{};  // 0 fine, 1 coarse
  int band = 0;
  int param_band = 0;

  int NumBands() const;
};

inline constexpr int kAcplSlots = 11;
inline constexpr int kAcplMaxBands = 15;

// One acpl_data element.
struct AcplFrame {
  AcplConfig cfg;
  bool steep = false;
  int num_sets = 1;
  std::array<int, 2> timeslot{};
  std::array<std::array<bool, 2>, kAcplSlots> diff_time{};
  std::array<std::array<std::array<int, kAcplMaxBands>, 2>, kAcplSlots> data{};
};

// The parameter band of each QMF subband for a bandsID.
int AcplParamBand(int bands_id, int sb);

AcplConfig ReadAcplConfig1ch(BitReader& br, bool partial);
AcplConfig ReadAcplConfig2ch(BitReader& br);
AcplFrame ReadAcplData1ch(BitReader& br, const AcplConfig& cfg);
AcplFrame ReadAcplData2ch(BitReader& br, const AcplConfig& cfg);

using AcplValues = std::array<std::array<double, kAcplMaxBands>, 2>;

// The A-CPL state of one decoder: time-difference history, interpolation end points,
// decorrelators and duckers.
class AcplState {
 public:
  AcplState();

  // The pair form: X0 carries the downmix (and the sum below the A-CPL band), X1 the residual
  // below it; on return X0 holds left and X1 right.
  void ProcessPair(const AcplFrame& f, QmfMatrix& x0, QmfMatrix& x1);
  // Five channels from two pairs (left with left surround, right with right surround).
  void Process5x12(const AcplFrame& f1, const AcplFrame& f2, QmfMatrix& x0, QmfMatrix& x1,
                   QmfMatrix& centre, QmfMatrix& ls, QmfMatrix& rs);
  // Five channels from two carried channels.
  void Process5x3(const AcplFrame& f, QmfMatrix& x0, QmfMatrix& x1, QmfMatrix& centre,
                  QmfMatrix& ls, QmfMatrix& rs);

  // Building blocks, public for the tests.
  std::array<std::array<int, kAcplMaxBands>, 2> DiffDecode(const AcplFrame& f, int a, int h);
  std::pair<AcplValues, AcplValues> AlphaBeta(const AcplFrame& f, int as, int bs, int ah, int bh);
  AcplValues Scaled(const AcplFrame& f, int slot, double step);
  const std::vector<std::array<double, kQmfBands>>& Interpolate(int s, const AcplFrame& f,
                                                                const AcplValues& v, size_t n);
  const QmfMatrix& Decorrelate(int r, const QmfMatrix& in, double gain);

 private:
  struct Decorr {
    std::array<std::array<std::complex<double>, 15>, kQmfBands> x{};
    std::array<std::array<std::complex<double>, 7>, kQmfBands> y{};
  };
  struct Ducker {
    std::array<double, 15> peak{}, smooth{}, diff{};
  };
  void RunDecorr(int r, const QmfMatrix& in, QmfMatrix& out, double gain);
  void RunDucker(int r, QmfMatrix& m);
  void Pair(const AcplFrame& f, int ah, int bh, int r, QmfMatrix& x0, QmfMatrix& x1);

  std::array<std::array<int, kAcplMaxBands>, kAcplSlots> q_prev_{};
  std::array<std::array<double, kQmfBands>, 17> prev_{};
  std::array<std::vector<std::array<double, kQmfBands>>, 17> curve_;
  std::array<Decorr, 3> decorr_;
  std::array<Ducker, 3> duck_;
  std::array<QmfMatrix, 3> buf_;
};

}  // namespace salverin::media::ac4
