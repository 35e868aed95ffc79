/*
 * Connects the bitstream readers of companding, A-SPX and A-CPL with the rendering that applies
 * them. The read methods put configurations into the element state, where they last across frames,
 * and a frame's own data into the element frame. Render takes that data from the control frame and
 * carries the channels through analysis, companding, A-SPX or a matching delay, A-CPL and
 * synthesis. Frames must be rendered in order, because filters and delay lines carry over.
 */
#include "media/ac4/qmf_tools.h"

#include <optional>

#include "media/ac4/acpl.h"
#include "media/ac4/aspx.h"
#include "media/ac4/companding.h"
#include "media/ac4/qmf.h"

namespace salverin::media::ac4 {

namespace {

// What the tools keep in the element state: the configurations of the last I-frame and the
// per-slot filter and A-SPX histories, and the decoder's A-CPL state.
struct ToolState {
  // Empty until a configuration has been read; the A-SPX readers set an error without it.
  std::optional<AspxConfig> aspx_cfg;
  AcplConfig acpl_cfg1;  // the 1ch configuration (its band also bounds companding)
  AcplConfig acpl_cfg2;
  std::array<AspxState, kSlots> aspx;
  AcplState acpl;
  std::array<QmfAnalysis, kSlots> ana;
  std::array<QmfSynthesis, kSlots> syn;
  // The last 3 or 6 slots of a channel without A-SPX data, waiting for the next frame.
  std::array<QmfMatrix, kSlots> delay;
};

// What the tools read into one element frame.
struct ToolFrame {
  std::optional<CompandingControl> comp;
  std::array<std::optional<AspxFrame>, kSlots> aspx;
  std::array<std::optional<AcplFrame>, 2> acpl;
};

ToolState& StateOf(ElementState& st) {
  // Created on first use. The cast below has no type check, so qmf must hold nothing but a
  // ToolState.
  if (!st.qmf) st.qmf = std::make_shared<ToolState>();
  return *static_cast<ToolState*>(st.qmf.get());
}

ToolFrame& FrameOf(ElementFrame& f) {
  if (!f.qmf) f.qmf = std::make_shared<ToolFrame>();
  return *static_cast<ToolFrame*>(f.qmf.get());
}

const ToolFrame* FrameOf(const ElementFrame* f) {
  return f && f->qmf ? static_cast<const ToolFrame*>(f->qmf.get()) : nullptr;
}

void NoConfig(BitReader& r) {
  // An error already set is kept, since it came first.
  if (!r.Failed()) r.SetError(ErrInvalidASPX.ToError());
}

class Tools : public QmfTools {
 public:
  void ReadAspxConfig(BitReader& r, ElementState& st) override {
    // The ac4:: selects the free function; without it, the member of the same name would be found.
    StateOf(st).aspx_cfg = ac4::ReadAspxConfig(r);
  }
  void ReadAcplConfig1ch(BitReader& r, ElementState& st, bool partial) override {
    StateOf(st).acpl_cfg1 = ac4::ReadAcplConfig1ch(r, partial);
  }
  void ReadAcplConfig2ch(BitReader& r, ElementState& st) override {
    StateOf(st).acpl_cfg2 = ac4::ReadAcplConfig2ch(r);
  }
  void ReadCompanding(BitReader& r, int num_chan, ElementFrame& f) override {
    FrameOf(f).comp = ReadCompandingControl(r, num_chan);
  }
  void ReadAspx1ch(BitReader& r, ElementState& st, int slot, bool iframe, int frame_len,
                   ElementFrame& f) override {
    ToolState& s = StateOf(st);
    if (!s.aspx_cfg) return NoConfig(r);
    FrameOf(f).aspx[slot] = s.aspx[slot].ReadData1ch(r, *s.aspx_cfg, iframe, frame_len);
  }
  void ReadAspx2ch(BitReader& r, ElementState& st, int slot0, int slot1, bool iframe, int frame_len,
                   ElementFrame& f) override {
    ToolState& s = StateOf(st);
    if (!s.aspx_cfg) return NoConfig(r);
    auto pair =
        AspxState::ReadData2ch(r, *s.aspx_cfg, s.aspx[slot0], s.aspx[slot1], iframe, frame_len);
    // Without a pair neither slot of the frame is written.
    if (!pair) return;
    FrameOf(f).aspx[slot0] = std::move((*pair)[0]);
    FrameOf(f).aspx[slot1] = std::move((*pair)[1]);
  }
  void ReadAcpl1ch(BitReader& r, ElementState& st, int which, ElementFrame& f) override {
    // The mask keeps the index inside the two entries; 0 and 1 pass unchanged.
    FrameOf(f).acpl[which & 1] = ReadAcplData1ch(r, StateOf(st).acpl_cfg1);
  }
  void ReadAcpl2ch(BitReader& r, ElementState& st, int which, ElementFrame& f) override {
    FrameOf(f).acpl[which & 1] = ReadAcplData2ch(r, StateOf(st).acpl_cfg2);
  }

  void Render(int frame_len, std::span<const int> slots,
              std::array<std::vector<double>, kSlots>& pcm, const ElementFrame* control,
              ElementState& st) override {
    ToolState& s = StateOf(st);
    const size_t n = static_cast<size_t>(frame_len / 64);
    std::array<QmfMatrix, kSlots> m;
    for (int slot : slots) {
      m[slot] = NewQmfMatrix(n);
      // A short channel is filled up with zeros, so that the analysis finds all n blocks, 30 for a
      // frame of 1920.
      pcm[slot].resize(static_cast<size_t>(frame_len));
      s.ana[slot].Process(pcm[slot], m[slot]);
    }
    const ToolFrame* tf = FrameOf(control);
    // Companding of the delayed control frame's channels.
    if (tf && tf->comp) {
      std::vector<QmfMatrix*> mats;
      std::vector<const AspxFrame*> frames;
      for (int slot : control->comp_ch) {
        if (slot < 0 || slot >= kSlots) continue;
        mats.push_back(&m[slot]);
        // Pushed in step with mats, so one index fits both lists; null marks a channel without
        // A-SPX data.
        frames.push_back(tf->aspx[slot] ? &*tf->aspx[slot] : nullptr);
      }
      const int first = control->codec_mode == kCodecAspxAcpl1 ? s.acpl_cfg1.band : 0;
      ApplyCompanding(*tf->comp, mats, frames, first);
    }
    // A-SPX, or the same delay for the channels without A-SPX data.
    if (st.have_cfg && st.codec_mode != kCodecSimple) {
      const size_t delay = frame_len < 1536 ? 3 : 6;
      for (int slot : slots) {
        if (tf && tf->aspx[slot]) {
          s.aspx[slot].Process(&*tf->aspx[slot], m[slot]);
          continue;
        }
        QmfMatrix& line = s.delay[slot];
        // Starts the line as silence on first use and again when the delay changes; otherwise it
        // is back at exactly delay slots after each frame.
        if (line.size() != delay) line = NewQmfMatrix(delay);
        line.insert(line.end(), m[slot].begin(), m[slot].end());
        // With n = 30 and a delay of 6, the output is the 6 held slots and the first 24 new ones;
        // the last 6 stay in the line.
        m[slot].assign(line.begin(), line.begin() + static_cast<long>(n));
        line.erase(line.begin(), line.begin() + static_cast<long>(n));
      }
    }
    // A-CPL by the control frame's codec mode.
    if (tf && control) {
      const bool stereo = slots.size() == 2;
      const auto& a0 = tf->acpl[0];
      const auto& a1 = tf->acpl[1];
      switch (control->codec_mode) {
        case kCodecAspxAcpl3:
          if (a0) s.acpl.Process5x3(*a0, m[kSlotL], m[kSlotR], m[kSlotC], m[kSlotLs], m[kSlotRs]);
          break;
        case kCodecAspxAcpl1:
        case kCodecAspxAcpl2:
          // A pair needs the first data set alone, the five-channel call both; when one is
          // missing, the channels go on without A-CPL.
          if (stereo) {
            if (a0) s.acpl.ProcessPair(*a0, m[kSlotL], m[kSlotR]);
          } else if (a0 && a1) {
            s.acpl.Process5x12(*a0, *a1, m[kSlotL], m[kSlotR], m[kSlotC], m[kSlotLs], m[kSlotRs]);
          }
          break;
        default:
          break;
      }
    }
    for (int slot : slots) {
      // A matrix of another size is replaced by silence, so that synthesis writes n full blocks
      // and its history moves on by a whole frame.
      if (m[slot].size() != n) m[slot] = NewQmfMatrix(n);
      s.syn[slot].Process(m[slot], pcm[slot]);
    }
  }
};

}  // namespace

std::shared_ptr<QmfTools> NewQmfTools() { return std::make_shared<Tools>(); }

}  // namespace salverin::media::ac4
