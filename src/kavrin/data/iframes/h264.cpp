/*
 * Builds H.264 parameter sets and intra slices bit by bit, and cuts the padded 4:2:0 pictures
 * those slices carry. The functions that write NAL units fill a BitWriter, close it with RBSP and
 * pass the result through NALUnit for escaping. Sample produces the planes that IntraSlice then
 * copies out one macroblock at a time. The parameter sets decide which fields a slice header has
 * and how wide they are, so SequenceParameterSet, PictureParameterSet and IntraSlice must change
 * together.
 */
#include "kavrin/data/iframes/h264.h"

#include <algorithm>

namespace kavrin::iframes {
namespace {

constexpr uint8_t kSPSHeader = 0x67;  // nal_ref_idc 3, nal_unit_type 7
constexpr uint8_t kPPSHeader = 0x68;  // nal_ref_idc 3, nal_unit_type 8
constexpr uint8_t kIDRHeader = 0x65;  // nal_ref_idc 3, nal_unit_type 5
constexpr uint32_t kIPCM = 25;        // mb_type of an I_PCM macroblock in an I slice

// Rounds up to whole macroblocks: 180 pixels give 12, which cover 192.
int MacroblocksOf(int pixels) { return (pixels + 15) / 16; }

// Keeps zero out of the sample bytes, so NALUnit has nothing to escape among them and the slice
// size depends only on the macroblock count.
uint8_t Limit(int v) { return static_cast<uint8_t>(std::clamp(v, 1, 254)); }

}  // namespace

void BitWriter::Bit(uint32_t value) {
  // Masking to one bit lets callers pass a shifted value without clearing its upper bits.
  partial_ = (partial_ << 1) | (value & 1);
  if (++held_ == 8) {
    buf_.push_back(static_cast<char>(partial_ & 0xff));
    partial_ = 0;
    held_ = 0;
  }
}

void BitWriter::Bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) Bit(value >> i);
}

// Writes value + 1 in binary, preceded by one 0 bit for each bit after its leading 1. For 25, x is
// 26 (11010) and n is 4, giving 0000 11010. The 64-bit x keeps the largest 32-bit value from
// wrapping to 0.
void BitWriter::UE(uint32_t value) {
  const uint64_t x = uint64_t{value} + 1;
  int n = 0;
  while ((x >> (n + 1)) != 0) ++n;
  for (int i = 0; i < n; ++i) Bit(0);
  for (int i = n; i >= 0; --i) Bit(static_cast<uint32_t>(x >> i));
}

// Maps signed values to unsigned codes in the order 0, 1, -1, 2, -2: positives take odd codes, the
// rest even ones.
void BitWriter::SE(int32_t value) {
  if (value > 0) {
    UE(static_cast<uint32_t>(2 * int64_t{value} - 1));
  } else {
    UE(static_cast<uint32_t>(-2 * int64_t{value}));
  }
}

void BitWriter::AlignZero() {
  while (held_ != 0) Bit(0);
}

// Goes straight to the buffer, so bits still held in partial_ would end up after these bytes.
void BitWriter::Bytes(const uint8_t* data, size_t n) {
  buf_.append(reinterpret_cast<const char*>(data), n);
}

// The stop bit is written even at a byte boundary, where it adds a whole 0x80 byte. The buffer is
// moved out, so this is the last call on a writer.
std::string BitWriter::RBSP() {
  Bit(1);
  AlignZero();
  return std::move(buf_);
}

std::string NALUnit(uint8_t header, std::string_view rbsp) {
  std::string out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  out.push_back(static_cast<char>(header));
  int zeros = 0;
  for (char ch : rbsp) {
    const auto b = static_cast<uint8_t>(ch);
    // Two zeros followed by a byte of 0 to 3 could be read as a start code or an escape, so 0x03
    // goes in between. The count restarts after it: 00 00 00 00 becomes 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(ch);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::string SequenceParameterSet(int width, int height) {
  const int mbs_w = MacroblocksOf(width), mbs_h = MacroblocksOf(height);
  BitWriter w;
  w.Bits(66, 8);    // profile_idc: Baseline
  w.Bits(0xC0, 8);  // constraint_set0_flag and constraint_set1_flag
  w.Bits(30, 8);    // level_idc 3.0
  w.UE(0);          // seq_parameter_set_id
  // Makes frame_num 4 bits wide, the width IntraSlice writes.
  w.UE(0);          // log2_max_frame_num_minus4
  // Type 2 derives output order from decoding order, so slice headers carry no picture order
  // count.
  w.UE(2);          // pic_order_cnt_type
  w.UE(0);          // max_num_ref_frames
  w.Bit(0);         // gaps_in_frame_num_value_allowed_flag
  w.UE(static_cast<uint32_t>(std::max(mbs_w - 1, 0)));
  w.UE(static_cast<uint32_t>(std::max(mbs_h - 1, 0)));
  w.Bit(1);  // frame_mbs_only_flag
  w.Bit(1);  // direct_8x8_inference_flag
  const int pad_w = 16 * mbs_w - width, pad_h = 16 * mbs_h - height;
  if (pad_w > 0 || pad_h > 0) {
    w.Bit(1);  // frame_cropping_flag; the offsets count chroma units of 2 pixels
    w.UE(0);
    // Right crop, then bottom crop below. For 320x180 the height is padded by 12 rows, written as
    // 6.
    w.UE(static_cast<uint32_t>(pad_w / 2));
    w.UE(0);
    w.UE(static_cast<uint32_t>(pad_h / 2));
  } else {
    w.Bit(0);
  }
  w.Bit(0);  // vui_parameters_present_flag
  return NALUnit(kSPSHeader, w.RBSP());
}

std::string PictureParameterSet() {
  BitWriter w;
  w.UE(0);       // pic_parameter_set_id
  w.UE(0);       // seq_parameter_set_id
  w.Bit(0);      // entropy_coding_mode_flag: CAVLC
  w.Bit(0);      // bottom_field_pic_order_in_frame_present_flag
  w.UE(0);       // num_slice_groups_minus1
  w.UE(0);       // num_ref_idx_l0_default_active_minus1
  w.UE(0);       // num_ref_idx_l1_default_active_minus1
  w.Bit(0);      // weighted_pred_flag
  w.Bits(0, 2);  // weighted_bipred_idc
  w.SE(0);       // pic_init_qp_minus26
  w.SE(0);       // pic_init_qs_minus26
  w.SE(0);       // chroma_qp_index_offset
  // With this flag at 0, the slice header has no deblocking fields after slice_qp_delta.
  w.Bit(0);      // deblocking_filter_control_present_flag
  w.Bit(0);      // constrained_intra_pred_flag
  w.Bit(0);      // redundant_pic_cnt_present_flag
  return NALUnit(kPPSHeader, w.RBSP());
}

Picture Sample(const Image& image, int x0, int y0, int x1, int y1, int width, int height) {
  Picture p;
  p.width = 16 * MacroblocksOf(width);
  p.height = 16 * MacroblocksOf(height);
  const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
  p.y.resize(w * h);
  p.cb.resize(w * h / 4);
  p.cr.resize(w * h / 4);
  if (w == 0 || h == 0 || x1 <= x0 || y1 <= y0) return p;
  // Full-resolution chroma of the padded picture, before any limiting.
  std::vector<uint8_t> cb(w * h), cr(w * h);
  // Offsets of the rectangle's last column and row; clamping to them repeats the edge. An 18-pixel
  // width padded to 32 reads column 17 again for columns 18 to 31.
  const int last_x = x1 - x0 - 1, last_y = y1 - y0 - 1;
  for (size_t py = 0; py < h; ++py) {
    const int sy = y0 + std::min(static_cast<int>(py), last_y);
    for (size_t px = 0; px < w; ++px) {
      const int sx = x0 + std::min(static_cast<int>(px), last_x);
      uint8_t yy = 0;
      const size_t at = py * w + px;
      image.YCbCrAt(sx, sy, yy, cb[at], cr[at]);
      p.y[at] = Limit(yy);
    }
  }
  const size_t cw = w / 2;
  for (size_t cy = 0; cy < h / 2; ++cy) {
    const size_t top = 2 * cy * w, bottom = top + w;
    for (size_t cx = 0; cx < cw; ++cx) {
      const size_t l = 2 * cx, r = l + 1;
      const int sum_b = cb[top + l] + cb[top + r] + cb[bottom + l] + cb[bottom + r];
      const int sum_r = cr[top + l] + cr[top + r] + cr[bottom + l] + cr[bottom + r];
      // Adding 2 before dividing rounds to nearest, and limiting comes after averaging so that it
      // does not shift the mean.
      p.cb[cy * cw + cx] = Limit((sum_b + 2) / 4);
      p.cr[cy * cw + cx] = Limit((sum_r + 2) / 4);
    }
  }
  return p;
}

std::string IntraSlice(uint32_t idr_pic_id, int width, int height, const std::vector<uint8_t>& y,
                       const std::vector<uint8_t>& cb, const std::vector<uint8_t>& cr) {
  const int mbs_w = width / 16, mbs_h = height / 16;
  const size_t w = static_cast<size_t>(width), cw = w / 2;
  BitWriter bw;
  // Each macroblock takes 384 samples plus at most 2 bytes for mb_type and alignment; the 8 extra
  // cover the slice header and trailing bits.
  bw.Reserve(386 * static_cast<size_t>(mbs_w) * static_cast<size_t>(mbs_h) + 8);
  bw.UE(0);           // first_mb_in_slice
  bw.UE(7);           // slice_type: I, and every slice of the picture is I
  bw.UE(0);           // pic_parameter_set_id
  bw.Bits(0, 4);      // frame_num
  // Consecutive IDR pictures must carry different ids, so the caller has to vary this value.
  bw.UE(idr_pic_id);  // idr_pic_id
  bw.Bit(0);          // no_output_of_prior_pics_flag
  bw.Bit(0);          // long_term_reference_flag
  bw.SE(0);           // slice_qp_delta
  for (int r = 0; r < mbs_h; ++r) {
    for (int c = 0; c < mbs_w; ++c) {
      bw.UE(kIPCM);
      bw.AlignZero();  // pcm_alignment_zero_bit
      for (size_t k = 0; k < 16; ++k) {
        // Row k of the 16x16 block at column c, row r. The planes must have the padded size, with
        // width and height multiples of 16.
        bw.Bytes(&y[(16 * static_cast<size_t>(r) + k) * w + 16 * static_cast<size_t>(c)], 16);
      }
      for (const auto* plane : {&cb, &cr}) {
        for (size_t l = 0; l < 8; ++l) {
          bw.Bytes(&(*plane)[(8 * static_cast<size_t>(r) + l) * cw + 8 * static_cast<size_t>(c)],
                   8);
        }
      }
    }
  }
  return NALUnit(kIDRHeader, bw.RBSP());
}

}  // namespace kavrin::iframes
