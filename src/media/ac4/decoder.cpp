/*
 * Turns AC-4 frames into PCM of one fixed layout and frame length. Decode finds the first audio
 * substream through the table of contents, configures itself from the first usable frame, parses
 * the audio data and passes it to Render. Render runs the inverse transform, the alignment delay
 * and the QMF-domain tools, and Played then silences impossible frames and bounds the rest. Once
 * set up, Decode and Conceal return one frame of PCM per call even on errors, so the output keeps
 * its timing. The transforms, delay lines and control queue carry over between calls, so frames
 * must come in order.
 */
#include "media/ac4/decoder.h"

#include <algorithm>
#include <cmath>

#include "media/ac4/bits.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {
namespace {

// These three tables are indexed by frame_rate_index: frames per second as a fraction, alignment
// delay in samples, and control delay in frames.
constexpr std::pair<int, int> kFrameRates[16] = {
    {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001},  {30, 1},  {48000, 1001}, {48, 1}, {50, 1},
    {60000, 1001}, {60, 1}, {100, 1}, {120000, 1001}, {120, 1}, {46875, 2000}, {0, 1},  {0, 1}};
constexpr int kAlignDelays[16] = {288, 288, 352,  96,  96,  960, 960, 1056,
                                  672, 672, 1312, 864, 864, 352, 0,   0};
constexpr int kControlDelays[16] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 4, 4, 4, 1, 0, 0};

constexpr const char* kCodecModeNames[] = {"simple", "aspx", "aspx_acpl_1", "aspx_acpl_2",
                                           "aspx_acpl_3"};

// The PCM scaling of the synthesis output.
constexpr double kPcmScale = 1.0 / 32768;
// A frame whose samples reach beyond this (6 dB over full scale), or whose power is that of a
// full-scale square wave, is no sound that was coded: data read with the wrong layout, or
// damaged on the way. It is concealed and said, never played.
constexpr double kNonsensePeak = 2.0;
// The mean power is tested as well as the peak: a constant 1.5 stays under the peak limit, but its
// power of 2.25 is over 1.
constexpr double kNonsenseRms = 1.0;

// Whether a frame's samples are out of any range coded sound has.
bool Nonsense(const Pcm& pcm) {
  for (const auto& ch : pcm) {
    double power = 0;
    for (double v : ch) {
      // The finite check is needed because a NaN compares false with both limits.
      if (!std::isfinite(v) || std::abs(v) > kNonsensePeak) return true;
      power += v * v;
    }
    if (!ch.empty() && power / static_cast<double>(ch.size()) >= kNonsenseRms * kNonsenseRms) {
      return true;
    }
  }
  return false;
}

// Bounds every sample to full scale.
void Bound(Pcm& pcm) {
  for (auto& ch : pcm) {
    for (double& v : ch) v = std::clamp(v, -1.0, 1.0);
  }
}

base::Result<Layout> LayoutFor(int mode) {
  switch (mode) {
    case 0:
      return Layout{"mono", {kSlotC}};
    case 1:
      return Layout{"stereo", {kSlotL, kSlotR}};
    case 3:
      return Layout{"5.0", {kSlotL, kSlotR, kSlotC, kSlotLs, kSlotRs}};
    case 4:
      // The slot order here is the channel order of the PCM that Render returns.
      return Layout{"5.1", {kSlotL, kSlotR, kSlotC, kSlotLFE, kSlotLs, kSlotRs}};
    default:
      return base::WithDetail(ErrUnsupportedChannelMode, ChannelModeName(mode));
  }
}

struct Chosen {
  // Points into the TOC given to AudioSubstream, which must outlive it.
  const SubstreamInfo* info;
  int64_t offset;
};

base::Result<Chosen> AudioSubstream(const TOC& toc) {
  if (toc.presentations.empty()) return base::Error("ac4: no presentations");
  const Presentation& p = toc.presentations[0];
  const std::vector<SubstreamInfo>* list = &p.substreams;
  if (list->empty()) {
    // A presentation without substreams of its own refers to groups; the first valid group that
    // has any is used.
    for (int g : p.group_indexes) {
      if (g >= 0 && g < static_cast<int>(toc.groups.size()) && !toc.groups[g].substreams.empty()) {
        list = &toc.groups[g].substreams;
        break;
      }
    }
  }
  if (list->empty()) {
    return base::WithDetail(ErrUnsupportedStreamFeature,
                            "presentation has no channel-coded substream");
  }
  const SubstreamInfo& s = list->front();
  if (s.index < 0 || s.index >= static_cast<int>(toc.substream_sizes.size())) {
    return base::Error("ac4: substream index out of range");
  }
  int64_t offset = toc.size + toc.payload_base;
  // Substreams lie one behind another after the TOC: with a TOC of 20 bytes, no payload base and
  // sizes 300 and 500, index 1 starts at 320. Negative sizes count as zero.
  for (int i = 0; i < s.index; i++) offset += std::max<int64_t>(0, toc.substream_sizes[i]);
  return Chosen{&s, offset};
}

}  // namespace

int FrameLengthOf(int frame_rate_index) {
  if (frame_rate_index < 0 || frame_rate_index > 15) return 0;
  return tables::kFrameLength48khz[frame_rate_index];
}

Decoder::Decoder(std::shared_ptr<QmfTools> tools) : tools_(std::move(tools)) {}

std::pair<int, int> Decoder::FrameRate() const { return kFrameRates[rate_idx_]; }

int Decoder::LatencyFrames() const { return kControlDelays[rate_idx_]; }

std::string Decoder::CodecModeName() const {
  if (st_.have_cfg && st_.codec_mode >= 0 && st_.codec_mode <= 4) {
    return kCodecModeNames[st_.codec_mode];
  }
  return "unknown";
}

base::Status Decoder::Setup(const TOC& toc, int channel_mode) {
  if (toc.fs_index != 1) return base::WithDetail(ErrUnsupportedStreamFeature, "44.1 kHz");
  const int len = FrameLengthOf(toc.frame_rate_index);
  if (len == 0) return base::WithDetail(ErrUnsupportedStreamFeature, "reserved frame rate");
  auto layout = LayoutFor(channel_mode);
  if (!layout) return std::unexpected(layout.error());
  // Set only after every check has passed, so a refused frame leaves the decoder unconfigured and
  // the next one tries again.
  init_ = true;
  frame_len_ = len;
  rate_idx_ = toc.frame_rate_index;
  ch_mode_ = channel_mode;
  layout_ = std::move(*layout);
  imdct_.clear();
  for (int i = 0; i < kSlots; i++) {
    imdct_.emplace_back(len);
    // The line starts with the delay's worth of zeros, and Render keeps it at that length between
    // frames.
    align_[i].assign(kAlignDelays[rate_idx_], 0.0);
  }
  ctrl_.assign(kControlDelays[rate_idx_], nullptr);
  zeros_.assign(len, 0.0);
  return base::Ok();
}

// Reports the error together with a concealed frame; before setup there is no layout or length to
// render, so the PCM stays empty.
Decoded Decoder::Fail(base::Error err) {
  Decoded d;
  if (init_) d.pcm = Played(Render(nullptr));
  d.status = std::unexpected(std::move(err));
  return d;
}

// Clears the signal history but keeps the configuration and st_.
void Decoder::ResetRendering() {
  for (int i = 0; i < kSlots; i++) {
    imdct_[i] = Imdct(frame_len_);
    align_[i].assign(kAlignDelays[rate_idx_], 0.0);
  }
  ctrl_.assign(kControlDelays[rate_idx_], nullptr);
}

Pcm Decoder::Played(Pcm pcm, bool* nonsense) {
  // This test has to come before Bound, which would cut the peaks it looks for down to full scale.
  if (Nonsense(pcm)) {
    // What the rendering holds came from that frame or leads to it: it starts again from
    // silence, and the frame is silence.
    nonsense_frames_++;
    ResetRendering();
    for (auto& ch : pcm) std::fill(ch.begin(), ch.end(), 0.0);
    if (nonsense != nullptr) *nonsense = true;
    return pcm;
  }
  Bound(pcm);
  return pcm;
}

Decoded Decoder::Decode(std::span<const uint8_t> frame) {
  auto toc = ParseTOC(frame);
  if (!toc) return Fail(toc.error());
  auto chosen = AudioSubstream(*toc);
  if (!chosen) return Fail(chosen.error());
  const int mode = chosen->info->channel_mode;
  if (!init_) {
    if (auto st = Setup(*toc, mode); !st) return Decoded{{}, st};
  } else if (toc->frame_rate_index != rate_idx_ || mode != ch_mode_) {
    // The first configuration stays for the decoder's lifetime; a frame with another rate or
    // channel mode is concealed in the old layout.
    return Fail(ErrStreamConfigurationChanged);
  }
  const int64_t offset = chosen->offset;
  if (offset < 0 || offset >= static_cast<int64_t>(frame.size())) {
    return Fail(base::Error("ac4: substream outside frame"));
  }
  const auto rest = frame.subspan(offset);
  BitReader hr(rest);
  int64_t audio_size = hr.Read(15);
  // The flag announces more size bits above the first 15: a base of 100 and an extension of 1 give
  // 100 + 32768 = 32868. The cap keeps the shifted value within 64 bits, and the check below
  // rejects sizes beyond the frame.
  if (hr.ReadBit())
    audio_size += static_cast<int64_t>(std::min<uint64_t>(hr.VariableBits(7), 1 << 24)) << 15;
  hr.Align();
  const int64_t header = hr.Pos() / 8;
  if (hr.Failed() || static_cast<int64_t>(rest.size()) < header + audio_size) {
    return Fail(base::Error("ac4: audio_size exceeds frame"));
  }
  // The reader's span ends with the audio data but still begins at the substream, so the header is
  // skipped by position, in bits.
  BitReader r(rest.first(header + audio_size));
  r.SetPos(header * 8);
  // A substream without I-frame flags counts as not being an I-frame.
  const bool iframe = !chosen->info->iframe.empty() && chosen->info->iframe[0];
  auto parsed =
      ParseAudioData(r, mode, iframe, frame_len_, toc->sequence_counter, st_, tools_.get());
  Decoded d;
  if (parsed) {
    bool nonsense = false;
    d.pcm = Played(Render(std::make_shared<ElementFrame>(std::move(*parsed))), &nonsense);
    if (nonsense) d.status = std::unexpected(ErrNonsenseFrame.ToError());
  } else {
    // A null frame still moves the transforms and delay lines on by one frame, which keeps later
    // frames in step.
    d.pcm = Played(Render(nullptr));
    d.status = std::unexpected(parsed.error());
  }
  return d;
}

Pcm Decoder::Conceal() {
  if (!init_) return {};
  return Played(Render(nullptr));
}

Pcm Decoder::Render(std::shared_ptr<ElementFrame> frame) {
  std::array<std::vector<double>, kSlots> pcm;
  std::vector<double> scratch(frame_len_);
  for (int slot : layout_.channels) {
    const Track* t = frame && frame->tracks[slot] ? &*frame->tracks[slot] : nullptr;
    std::fill(scratch.begin(), scratch.end(), 0.0);
    if (t != nullptr) {
      imdct_[slot].Frame(&t->info, t->spec, scratch);
    } else {
      imdct_[slot].Frame(nullptr, zeros_, scratch);
    }
    // Alignment delay: the new samples go behind the line's content, the first frame_len come
    // out.
    auto& line = align_[slot];
    // With a delay of 1056 and frames of 960 samples, the first call returns only zeros, the
    // second 96 zeros and then the first 864 new samples.
    line.insert(line.end(), scratch.begin(), scratch.end());
    pcm[slot].assign(line.begin(), line.begin() + frame_len_);
    line.erase(line.begin(), line.begin() + frame_len_);
  }
  // Control delay: the QMF-domain tools work on the frame received that many calls ago.
  std::shared_ptr<ElementFrame> control;
  if (!ctrl_.empty()) {
    // With two entries in the queue, the first two calls get null control data and the third gets
    // the first call's frame. The move must follow the channel loop, which still reads the frame's
    // tracks.
    control = std::move(ctrl_.front());
    ctrl_.pop_front();
    ctrl_.push_back(std::move(frame));
  }
  if (tools_) tools_->Render(frame_len_, layout_.channels, pcm, control.get(), st_);
  Pcm out;
  out.reserve(layout_.channels.size());
  for (int slot : layout_.channels) {
    auto& v = pcm[slot];
    // Holds each channel to one frame of samples whatever length the tools left.
    v.resize(frame_len_);
    for (double& x : v) x *= kPcmScale;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace salverin::media::ac4
