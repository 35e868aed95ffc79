/*
 * Parses the audio data of one frame into spectra per channel slot and undoes the joint coding
 * between channels. ParseAudioData picks the element by channel mode; ElemParser then reads codec
 * mode, I-frame configuration, companding, spectra and tool data strictly in stream order, since
 * each read starts where the last one ended. Joint coding is described by matrices per group and
 * band, which are applied in place to the decoded spectra. Failures are recorded in the shared
 * BitReader and checked between steps and once more at the end. ElementState carries the codec
 * mode and tool configurations from an I-frame to the frames after it.
 */
#include "media/ac4/elements.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "media/ac4/huffman.h"
#include "media/ac4/tables.h"
#include "media/ac4/toc.h"

namespace salverin::media::ac4 {

std::string ChannelModeName(int mode) {
  static constexpr const char* kNames[] = {
      "mono",     "stereo",     "3.0",        "5.0",   "5.1",   "7.0",   "7.1",   "7.0(5/2)",
      "7.1(5/2)", "7.0(3/2/2)", "7.1(3/2/2)", "7.0.4", "7.1.4", "9.0.4", "9.1.4", "22.2"};
  // A mode outside the table still gets a usable name for messages: 16 gives "mode16".
  if (mode >= 0 && mode < 16) return kNames[mode];
  return fmt::format("mode{}", mode);
}

// Reads a 2-bit mode and turns it into one matrix per band: 0 leaves the bands alone, 1 flags
// single bands for mid/side, 2 uses mid/side everywhere, 3 codes a prediction factor for pairs of
// bands. On a failed factor the result has no matrices, and ChParam::At then yields the identity.
ChParam ReadChparamInfo(BitReader& r, const SfInfo& info) {
  ChParam cp;
  const int sap_mode = static_cast<int>(r.Read(2));
  // The arrays here and in ChParam have 16 entries, so further groups are not read.
  const int groups = std::min(info.num_groups, 16);
  std::array<std::vector<uint8_t>, 16> used;
  for (int g = 0; g < groups; g++) used[g].assign(info.ProcessMaxSfb(g), 0);
  bool delta_time = false;
  std::array<std::vector<int>, 16> alpha;
  if (sap_mode == 1) {
    for (int g = 0; g < groups; g++) {
      for (auto& u : used[g]) u = static_cast<uint8_t>(r.ReadBit());
    }
  } else if (sap_mode == 3) {
    const bool all = r.ReadFlag();
    for (int g = 0; g < groups; g++) {
      const int bands = static_cast<int>(used[g].size());
      // One flag covers two neighbouring bands, and an odd last band stands alone: 5 bands take
      // flags at 0, 2 and 4.
      for (int k = 0; k < bands; k += 2) {
        const uint8_t u = all ? 1 : static_cast<uint8_t>(r.ReadBit());
        used[g][k] = u;
        if (k + 1 < bands) used[g][k + 1] = u;
      }
    }
    // With a single group there is no earlier one to refer to, so the bit is not in the stream.
    if (groups > 1) delta_time = r.ReadFlag();
    const auto& books = Asf();
    for (int g = 0; g < groups; g++) {
      const int bands = static_cast<int>(used[g].size());
      alpha[g].assign(bands, 0);
      for (int k = 0; k < bands; k += 2) {
        if (!used[g][k]) continue;
        const int dpcm = books.scalefac.Decode(r);
        if (r.Failed()) return cp;
        int ref = 0;
        // The reference is the same band in the previous group, but only if both groups have
        // equally many bands; otherwise it is the previous pair in this group. Without a used
        // previous pair it stays 0. An unused band in the previous group also counts as 0, as
        // alpha was filled with zeros.
        if (delta_time && g > 0 && static_cast<int>(used[g - 1].size()) == bands) {
          ref = alpha[g - 1][k];
        } else if (k >= 2 && used[g][k - 2]) {
          ref = alpha[g][k - 2];
        }
        // The decoded index is offset so that differences can be negative: 2 above the offset with
        // a reference of 3 gives alpha 5.
        alpha[g][k] = dpcm - tables::kAsfHcbScalefacOff + ref;
        if (k + 1 < bands) alpha[g][k + 1] = alpha[g][k];
      }
    }
  }
  for (int g = 0; g < groups; g++) {
    const int bands = static_cast<int>(used[g].size());
    // Identity first, so bands without joint coding pass unchanged.
    cp.m[g].assign(bands, {1, 0, 0, 1});
    for (int b = 0; b < bands; b++) {
      if (sap_mode == 2 || (sap_mode == 1 && used[g][b])) {
        // Sum and difference: 3 and 1 become 4 and 2.
        cp.m[g][b] = {1, 1, 1, -1};
      } else if (sap_mode == 3 && used[g][b]) {
        // Alpha counts in steps of 0.1: 5 gives {1.5, 1, 0.5, -1}, which turns 2 and 1 into 4 and
        // 0. The two outputs add up to twice the first input.
        const double a = 0.1 * alpha[g][b];
        cp.m[g][b] = {1 + a, 1, 1 - a, -1};
      }
    }
  }
  return cp;
}

// Chains two 2x2 steps into one row-major 3x3 matrix: p mixes two of the inputs, then q mixes one
// of the results with the third input. The other result of p goes straight out, in the row that
// holds the 0. sel decides which inputs and outputs take these places. If p and q are both the
// identity, every sel gives the identity, so bands without parameters stay as they are.
Matrix3 MakeMatrix3(int sel, const ChParam::Matrix& p, const ChParam::Matrix& q) {
  const double a = p[0], b = p[1], c = p[2], d = p[3];
  const double e = q[0], f = q[1], g = q[2], h = q[3];
  switch (sel) {
    case 0:
      // With p = {1, 1, 1, -1} and q the identity this is {1, 1, 0, 1, -1, 0, 0, 0, 1}: mid/side
      // on the first two channels, the third untouched.
      return {e * a, e * b, f, c, d, 0, g * a, g * b, h};
    case 1:
      return {d, c, 0, e * b, e * a, f, g * b, g * a, h};
    case 2:
      return {e * a, f, e * b, g * a, h, g * b, c, 0, d};
    case 3:
      return {e, f * c, f * d, 0, a, b, g, h * c, h * d};
    case 4:
      return {a, 0, b, f * c, e, f * d, h * c, g, h * d};
    case 5:
      return {e, f * d, f * c, g, h * d, h * c, 0, b, a};
    case 6:
      return {h * d, h * c, g, b, a, 0, f * d, f * c, e};
    case 7:
      return {a, b, 0, h * c, h * d, g, f * c, f * d, e};
    case 8:
      return {h * d, g, h * c, f * d, e, f * c, b, 0, a};
    case 9:
      return {h, g * b, g * a, 0, d, c, f, e * b, e * a};
    case 10:
      return {d, 0, c, g * b, h, g * a, e * b, f, e * a};
    case 11:
      return {h, g * a, g * b, f, e * a, e * b, 0, c, d};
    // sel has 4 bits, so 12 to 15 end here and leave the channels unmixed.
    default:
      return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  }
}

namespace {

// Calls fn(group, band, first, end) for every band of every window of every group, with the
// spectral positions of that band in that window.
template <typename Fn>
void Tiles(const SfInfo& info, Fn fn) {
  int window = 0, start = 0;
  for (int g = 0; g < info.num_groups; g++) {
    const auto off = SfbOffsets(info.GroupTL(g));
    const int bands = info.ProcessMaxSfb(g);
    for (int m = 0; m < info.win_in_group[g]; m++, window++) {
      // A band needs its end offset as well, so the loop stops one short of the table's size even
      // if more bands are signalled.
      for (int b = 0; b < bands && b + 1 < static_cast<int>(off.size()); b++) {
        fn(g, b, start + off[b], start + off[b + 1]);
      }
      start += info.WinTL(window);
    }
  }
}

void ApplyPair(const SfInfo& info, const ChParam& cp, std::vector<double>& x,
               std::vector<double>& y) {
  const int n = static_cast<int>(std::min(x.size(), y.size()));
  Tiles(info, [&](int g, int b, int lo, int hi) {
    const auto m = cp.At(g, b);
    for (int i = lo; i < hi && i < n; i++) {
      // Both outputs need both old values, so these are saved before x is overwritten.
      const double a = x[i], c = y[i];
      x[i] = m[0] * a + m[1] * c;
      y[i] = m[2] * a + m[3] * c;
    }
  });
}

void ApplyThree(const SfInfo& info, int sel, const ChParam& p0, const ChParam& p1,
                std::vector<double>& l, std::vector<double>& r, std::vector<double>& c) {
  Tiles(info, [&](int g, int b, int lo, int hi) {
    const Matrix3 m = MakeMatrix3(sel, p0.At(g, b), p1.At(g, b));
    // Only the length of l is checked; r and c must be at least as long. The caller decodes all
    // three with the same frame length.
    for (int i = lo; i < hi && i < static_cast<int>(l.size()); i++) {
      const double x0 = l[i], x1 = r[i], x2 = c[i];
      l[i] = m[0] * x0 + m[1] * x1 + m[2] * x2;
      r[i] = m[3] * x0 + m[4] * x1 + m[5] * x2;
      c[i] = m[6] * x0 + m[7] * x1 + m[8] * x2;
    }
  });
}

struct Pair {
  double a, b;
};
Pair Apply(const ChParam::Matrix& m, double x, double y) {
  return {m[0] * x + m[1] * y, m[2] * x + m[3] * y};
}

// Lives for one frame: one public method is called once and leaves its result in frame, while the
// reader and the state belong to the caller. tools_ may be null, so it may be used only after
// CodecMode has let a mode other than simple through.
class ElemParser {
 public:
  ElemParser(BitReader& r, int frame_len, int seed, ElementState& st, QmfTools* tools)
      : r_(r), frame_len_(frame_len), seed_(seed), st_(st), tools_(tools) {}

  void SingleChannel(bool iframe);
  void ChannelPair(bool iframe);
  void FiveX(bool iframe, bool lfe);

  ElementFrame frame;

 private:
  bool CodecMode(int mode, bool iframe);
  bool NeedTools();
  void SpecFrontend();
  std::optional<Track> DecodeTrack(const SfInfo& info, bool side);
  std::optional<Track> MonoData(bool lfe);
  std::array<std::optional<Track>, 2> StereoData(bool frontend_bits);
  void ThreeChannelData(int s0, int s1, int s2, int* max_tl);
  void FourChannelData();
  void FiveChannelData();
  void Put(int slot, std::optional<Track> t) {
    // An empty track still marks the slot as present: the channel belongs to the layout but has no
    // spectrum of its own.
    frame.present[slot] = true;
    frame.tracks[slot] = std::move(t);
  }
  void Companding(std::vector<int> slots) {
    // The slots must be stored before the call, because ReadCompanding receives only their number
    // and finds the slots in frame.
    frame.comp_ch = std::move(slots);
    tools_->ReadCompanding(r_, static_cast<int>(frame.comp_ch.size()), frame);
  }

  BitReader& r_;
  int frame_len_;
  int seed_;
  ElementState& st_;
  QmfTools* tools_;
};

bool ElemParser::NeedTools() {
  if (tools_ != nullptr) return true;
  r_.SetError(base::WithDetail(ErrUnsupportedStreamFeature, "A-SPX"));
  return false;
}

// The I-frame rule: a frame that is not an I-frame must continue the last I-frame's codec mode.
bool ElemParser::CodecMode(int mode, bool iframe) {
  frame.codec_mode = mode;
  if (r_.Failed()) return false;
  // An I-frame skips this test since it brings its own configuration. After an I-frame with mode
  // 1, a dependent frame with mode 2 is refused, as is any dependent frame before the first
  // I-frame.
  if (!iframe && (!st_.have_cfg || st_.codec_mode != mode)) {
    r_.SetError(ErrWaitingForIFrame);
    return false;
  }
  if (mode != kCodecSimple && !NeedTools()) return false;
  return true;
}

void ElemParser::SpecFrontend() {
  // The failure test keeps a bit from a failed read from being reported as a speech frontend.
  if (r_.ReadBit() && !r_.Failed()) r_.SetError(ErrSpeechSpectralFrontend);
}

// Always returns a track, with a spectrum of frame_len_ zeros when reading failed. Callers rely on
// this when they dereference the result without a test.
std::optional<Track> ElemParser::DecodeTrack(const SfInfo& info, bool side) {
  const SfData d = ReadSfData(r_, info, side);
  Track t{info, std::vector<double>(frame_len_)};
  if (!r_.Failed()) d.Decode(t.spec, seed_);
  return t;
}

// Unlike DecodeTrack this gives an empty result on failure. The LFE has its own info syntax and no
// frontend bit.
std::optional<Track> ElemParser::MonoData(bool lfe) {
  SfInfo info;
  if (lfe) {
    info = ReadSfInfoLFE(r_, frame_len_);
  } else {
    SpecFrontend();
    info = ReadSfInfo(r_, frame_len_, false, false);
  }
  if (r_.Failed()) return std::nullopt;
  auto t = DecodeTrack(info, false);
  if (r_.Failed()) return std::nullopt;
  return t;
}

std::array<std::optional<Track>, 2> ElemParser::StereoData(bool frontend_bits) {
  std::array<std::optional<Track>, 2> out;
  // A set flag means one info for both channels, followed by their matrices. Otherwise each
  // channel has its own info and nothing is mixed.
  if (r_.ReadFlag()) {
    const SfInfo info = ReadSfInfo(r_, frame_len_, false, false);
    if (r_.Failed()) return out;
    const ChParam cp = ReadChparamInfo(r_, info);
    if (r_.Failed()) return out;
    out[0] = DecodeTrack(info, false);
    out[1] = DecodeTrack(info, false);
    if (!r_.Failed()) ApplyPair(info, cp, out[0]->spec, out[1]->spec);
    return out;
  }
  SfInfo info[2];
  // Both infos come before both spectra in the stream, so this loop cannot be merged with the
  // decoding below.
  for (int c = 0; c < 2; c++) {
    if (frontend_bits) SpecFrontend();
    info[c] = ReadSfInfo(r_, frame_len_, false, false);
  }
  if (r_.Failed()) return out;
  out[0] = DecodeTrack(info[0], false);
  out[1] = DecodeTrack(info[1], false);
  return out;
}

void ElemParser::ThreeChannelData(int s0, int s1, int s2, int* max_tl) {
  const SfInfo info = ReadSfInfo(r_, frame_len_, false, false);
  const int sel = static_cast<int>(r_.Read(4));
  const ChParam p0 = ReadChparamInfo(r_, info);
  const ChParam p1 = ReadChparamInfo(r_, info);
  // Set before the failure test, so the caller gets a value in either case.
  if (max_tl) *max_tl = info.MaxTL();
  if (r_.Failed()) return;
  // Declarators are initialised from left to right, which keeps the three reads in stream order.
  auto a = DecodeTrack(info, false), b = DecodeTrack(info, false), c = DecodeTrack(info, false);
  if (!r_.Failed()) ApplyThree(info, sel, p0, p1, a->spec, b->spec, c->spec);
  Put(s0, std::move(a));
  Put(s1, std::move(b));
  Put(s2, std::move(c));
}

// Four channels share one info and are mixed in two stages: first L with R and Ls with Rs, then
// the first results with each other and the second results with each other. If all four matrices
// are mid/side and only L holds a value, 4, every channel ends up as 4.
void ElemParser::FourChannelData() {
  const SfInfo info = ReadSfInfo(r_, frame_len_, false, false);
  ChParam p[4];
  for (auto& x : p) x = ReadChparamInfo(r_, info);
  if (r_.Failed()) return;
  std::optional<Track> t[4];
  for (auto& x : t) x = DecodeTrack(info, false);
  if (!r_.Failed()) {
    auto &l = t[0]->spec, &r = t[1]->spec, &ls = t[2]->spec, &rs = t[3]->spec;
    Tiles(info, [&](int g, int b, int lo, int hi) {
      const auto m0 = p[0].At(g, b), m1 = p[1].At(g, b), m2 = p[2].At(g, b), m3 = p[3].At(g, b);
      for (int i = lo; i < hi && i < frame_len_; i++) {
        const Pair u = Apply(m0, l[i], r[i]);
        const Pair s = Apply(m1, ls[i], rs[i]);
        // Both first stage pairs must be complete here, since each second stage pair takes one
        // value from either of them.
        const Pair left = Apply(m2, u.a, s.a);
        const Pair right = Apply(m3, u.b, s.b);
        l[i] = left.a;
        ls[i] = left.b;
        r[i] = right.a;
        rs[i] = right.b;
      }
    });
  }
  Put(kSlotL, std::move(t[0]));
  Put(kSlotR, std::move(t[1]));
  Put(kSlotLs, std::move(t[2]));
  Put(kSlotRs, std::move(t[3]));
}

// The first three channels go through the 3x3 matrix built from p[0] and p[1], the surrounds
// through p[2]. Then p[3] mixes the new L with the first surround result and p[4] the new R with
// the second.
void ElemParser::FiveChannelData() {
  const SfInfo info = ReadSfInfo(r_, frame_len_, false, false);
  const int sel = static_cast<int>(r_.Read(4));
  ChParam p[5];
  for (auto& x : p) x = ReadChparamInfo(r_, info);
  if (r_.Failed()) return;
  std::optional<Track> t[5];
  for (auto& x : t) x = DecodeTrack(info, false);
  if (!r_.Failed()) {
    auto &l = t[0]->spec, &r = t[1]->spec, &c = t[2]->spec, &ls = t[3]->spec, &rs = t[4]->spec;
    Tiles(info, [&](int g, int b, int lo, int hi) {
      const Matrix3 m = MakeMatrix3(sel, p[0].At(g, b), p[1].At(g, b));
      const auto m2 = p[2].At(g, b), m3 = p[3].At(g, b), m4 = p[4].At(g, b);
      for (int i = lo; i < hi && i < frame_len_; i++) {
        const double x0 = l[i], x1 = r[i], x2 = c[i];
        const double u0 = m[0] * x0 + m[1] * x1 + m[2] * x2;
        const double u1 = m[3] * x0 + m[4] * x1 + m[5] * x2;
        // The centre is final here; only L and R take part in the second stage.
        c[i] = m[6] * x0 + m[7] * x1 + m[8] * x2;
        const Pair s = Apply(m2, ls[i], rs[i]);
        const Pair left = Apply(m3, u0, s.a);
        const Pair right = Apply(m4, u1, s.b);
        l[i] = left.a;
        ls[i] = left.b;
        r[i] = right.a;
        rs[i] = right.b;
      }
    });
  }
  Put(kSlotL, std::move(t[0]));
  Put(kSlotR, std::move(t[1]));
  Put(kSlotC, std::move(t[2]));
  Put(kSlotLs, std::move(t[3]));
  Put(kSlotRs, std::move(t[4]));
}

void ElemParser::SingleChannel(bool iframe) {
  const int mode = static_cast<int>(r_.Read(1));
  if (!CodecMode(mode, iframe)) return;
  // A configuration is only present in I-frames. Storing the mode is what lets later frames pass
  // CodecMode.
  if (iframe) {
    if (mode == kCodecAspx) tools_->ReadAspxConfig(r_, st_);
    st_.codec_mode = mode;
    st_.have_cfg = true;
  }
  if (mode == kCodecAspx) Companding({kSlotC});
  Put(kSlotC, MonoData(false));
  if (mode == kCodecAspx) tools_->ReadAspx1ch(r_, st_, kSlotC, iframe, frame_len_, frame);
}

void ElemParser::ChannelPair(bool iframe) {
  const int mode = static_cast<int>(r_.Read(2));
  if (!CodecMode(mode, iframe)) return;
  if (iframe) {
    if (mode != kCodecSimple) tools_->ReadAspxConfig(r_, st_);
    if (mode == kCodecAspxAcpl1) tools_->ReadAcplConfig1ch(r_, st_, true);
    if (mode == kCodecAspxAcpl2) tools_->ReadAcplConfig1ch(r_, st_, false);
    st_.codec_mode = mode;
    st_.have_cfg = true;
  }
  if (mode == kCodecAspx) Companding({kSlotL, kSlotR});
  // With A-CPL companding covers the L slot alone, though a second spectrum may follow for R.
  if (mode == kCodecAspxAcpl1 || mode == kCodecAspxAcpl2) Companding({kSlotL});
  if (r_.Failed()) return;
  if (mode == kCodecSimple || mode == kCodecAspx) {
    auto t = StereoData(true);
    Put(kSlotL, std::move(t[0]));
    Put(kSlotR, std::move(t[1]));
  } else if (mode == kCodecAspxAcpl1) {
    if (r_.ReadFlag()) {
      // One info serves both tracks here, and the second is marked as side when its data is read.
      // In the other branch the mark goes to its own ReadSfInfo call instead.
      const SfInfo info = ReadSfInfo(r_, frame_len_, true, false);
      if (r_.Failed()) return;
      const ChParam cp = ReadChparamInfo(r_, info);
      if (r_.Failed()) return;
      auto l = DecodeTrack(info, false), r = DecodeTrack(info, true);
      if (!r_.Failed()) ApplyPair(info, cp, l->spec, r->spec);
      Put(kSlotL, std::move(l));
      Put(kSlotR, std::move(r));
    } else {
      SpecFrontend();
      const SfInfo li = ReadSfInfo(r_, frame_len_, false, false);
      SpecFrontend();
      const SfInfo ri = ReadSfInfo(r_, frame_len_, false, true);
      if (r_.Failed()) return;
      Put(kSlotL, DecodeTrack(li, false));
      Put(kSlotR, DecodeTrack(ri, false));
    }
  } else {
    Put(kSlotL, MonoData(false));
    // This mode codes one channel; R is present without a spectrum.
    Put(kSlotR, std::nullopt);
  }
  if (mode == kCodecAspx) tools_->ReadAspx2ch(r_, st_, kSlotL, kSlotR, iframe, frame_len_, frame);
  if (mode == kCodecAspxAcpl1 || mode == kCodecAspxAcpl2) {
    tools_->ReadAspx1ch(r_, st_, kSlotL, iframe, frame_len_, frame);
    tools_->ReadAcpl1ch(r_, st_, 0, frame);
  }
}

void ElemParser::FiveX(bool iframe, bool lfe) {
  const int mode = static_cast<int>(r_.Read(3));
  // Values 5 to 7 of the 3-bit field have no mode, so they are refused before any state is
  // compared or stored.
  if (mode > 4) {
    r_.SetError(base::Errorf("ac4: reserved 5_X_codec_mode {}", mode));
    return;
  }
  if (!CodecMode(mode, iframe)) return;
  if (iframe) {
    if (mode != kCodecSimple) tools_->ReadAspxConfig(r_, st_);
    if (mode == kCodecAspxAcpl1) tools_->ReadAcplConfig1ch(r_, st_, true);
    if (mode == kCodecAspxAcpl2) tools_->ReadAcplConfig1ch(r_, st_, false);
    if (mode == kCodecAspxAcpl3) tools_->ReadAcplConfig2ch(r_, st_);
    st_.codec_mode = mode;
    st_.have_cfg = true;
  }
  // The LFE precedes the companding data and the other channels in every mode.
  if (lfe) Put(kSlotLFE, MonoData(true));
  switch (mode) {
    case kCodecAspx:
      Companding({kSlotL, kSlotR, kSlotC, kSlotLs, kSlotRs});
      break;
    case kCodecAspxAcpl1:
    case kCodecAspxAcpl2:
      Companding({kSlotL, kSlotR, kSlotC});
      break;
    case kCodecAspxAcpl3:
      Companding({kSlotL, kSlotR});
      break;
    default:
      break;
  }
  if (r_.Failed()) return;
  if (mode == kCodecSimple || mode == kCodecAspx) {
    // The 2-bit value tells how the five channels are grouped: 2 + 2 + 1, 3 + 2, 4 + 1 or all 5
    // together.
    switch (r_.Read(2)) {
      case 0: {
        const bool crossed = r_.ReadFlag();
        // The flag changes the pairing: without it (L, R) and (Ls, Rs) are coded together, with it
        // (L, Ls) and (R, Rs).
        const int a1 = kSlotL, b1 = crossed ? kSlotLs : kSlotR;
        const int a2 = crossed ? kSlotR : kSlotLs, b2 = kSlotRs;
        auto p = StereoData(false);
        Put(a1, std::move(p[0]));
        Put(b1, std::move(p[1]));
        auto q = StereoData(false);
        Put(a2, std::move(q[0]));
        Put(b2, std::move(q[1]));
        Put(kSlotC, MonoData(false));
        break;
      }
      case 1: {
        ThreeChannelData(kSlotL, kSlotR, kSlotC, nullptr);
        auto p = StereoData(false);
        Put(kSlotLs, std::move(p[0]));
        Put(kSlotRs, std::move(p[1]));
        break;
      }
      case 2:
        FourChannelData();
        Put(kSlotC, MonoData(false));
        break;
      default:
        FiveChannelData();
        break;
    }
    if (mode == kCodecAspx) {
      // The tool data follows all spectra and has a fixed order, front pair, surround pair,
      // centre, however the spectra were grouped.
      tools_->ReadAspx2ch(r_, st_, kSlotL, kSlotR, iframe, frame_len_, frame);
      tools_->ReadAspx2ch(r_, st_, kSlotLs, kSlotRs, iframe, frame_len_, frame);
      tools_->ReadAspx1ch(r_, st_, kSlotC, iframe, frame_len_, frame);
    }
    return;
  }
  if (mode == kCodecAspxAcpl3) {
    auto p = StereoData(true);
    Put(kSlotL, std::move(p[0]));
    Put(kSlotR, std::move(p[1]));
    // Only two spectra are coded in this mode; the remaining slots are marked present and stay
    // empty.
    Put(kSlotC, std::nullopt);
    Put(kSlotLs, std::nullopt);
    Put(kSlotRs, std::nullopt);
    tools_->ReadAspx2ch(r_, st_, kSlotL, kSlotR, iframe, frame_len_, frame);
    tools_->ReadAcpl2ch(r_, st_, 0, frame);
    return;
  }
  // A-CPL 1 and 2: the front part, then (A-CPL 1) the surround pair through max_sfb_master.
  const bool three = r_.ReadFlag();
  // The longest transform length of the front part; it sets the width of the field read below.
  int f = 0;
  const SfInfo* l_info = nullptr;
  if (three) {
    ThreeChannelData(kSlotL, kSlotR, kSlotC, &f);
  } else {
    auto p = StereoData(false);
    for (auto& t : p) {
      if (t) f = std::max(f, t->info.MaxTL());
    }
    Put(kSlotL, std::move(p[0]));
    Put(kSlotR, std::move(p[1]));
  }
  // Points into frame.tracks, so the L slot must not be replaced while it is in use. It stays null
  // if the front part could not be read.
  if (frame.tracks[kSlotL]) l_info = &frame.tracks[kSlotL]->info;
  if (mode == kCodecAspxAcpl1) {
    // Longer transforms need a wider field: 512 gives 5 bits, 256 gives 4 and 128 gives 3.
    const int n = f >= 480 ? 5 : f >= 240 ? 4 : 3;
    const int master = static_cast<int>(r_.Read(n));
    if (r_.Failed() || l_info == nullptr) return;
    // The surround pair has no info in the stream; it takes that of L with its band limit
    // replaced.
    const SfInfo info = l_info->WithMaxSfbMaster(master, f);
    const ChParam p0 = ReadChparamInfo(r_, info);
    const ChParam p1 = ReadChparamInfo(r_, info);
    if (r_.Failed()) return;
    auto ls = DecodeTrack(info, false), rs = DecodeTrack(info, false);
    if (!r_.Failed()) {
      // Runs after the front channels have been unmixed among themselves, and changes L and R once
      // more along with the surrounds.
      ApplyPair(info, p0, frame.tracks[kSlotL]->spec, ls->spec);
      if (frame.tracks[kSlotR]) ApplyPair(info, p1, frame.tracks[kSlotR]->spec, rs->spec);
    }
    Put(kSlotLs, std::move(ls));
    Put(kSlotRs, std::move(rs));
  } else {
    Put(kSlotLs, std::nullopt);
    Put(kSlotRs, std::nullopt);
  }
  // In the three-channel form the centre has already been read with L and R; here it comes after
  // the surrounds.
  if (!three) Put(kSlotC, MonoData(false));
  tools_->ReadAspx2ch(r_, st_, kSlotL, kSlotR, iframe, frame_len_, frame);
  tools_->ReadAspx1ch(r_, st_, kSlotC, iframe, frame_len_, frame);
  // Two A-CPL frames follow, numbered 0 and 1, where a channel pair has just one.
  tools_->ReadAcpl1ch(r_, st_, 0, frame);
  tools_->ReadAcpl1ch(r_, st_, 1, frame);
}

}  // namespace

// Handles mono, stereo, 5.0 and 5.1; any other mode is refused before a bit is read, so mode 2
// gives an error naming "3.0". On failure no partial frame is returned, but st may already hold
// the mode of a new I-frame.
base::Result<ElementFrame> ParseAudioData(BitReader& r, int channel_mode, bool iframe,
                                          int frame_len, int seed, ElementState& st,
                                          QmfTools* tools) {
  ElemParser p(r, frame_len, seed, st, tools);
  switch (channel_mode) {
    case 0:
      p.SingleChannel(iframe);
      break;
    case 1:
      p.ChannelPair(iframe);
      break;
    case 3:
      p.FiveX(iframe, false);
      break;
    case 4:
      p.FiveX(iframe, true);
      break;
    default:
      return base::WithDetail(ErrUnsupportedChannelMode, ChannelModeName(channel_mode));
  }
  // The element methods return nothing, so this test is where their failures reach the caller.
  if (r.Failed()) return std::unexpected(r.Err());
  return std::move(p.frame);
}

}  // namespace salverin::media::ac4
