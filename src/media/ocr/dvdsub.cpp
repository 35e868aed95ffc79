/*
 * Extracts packets and codec private data from a Matroska file, parses the frame size and palette
 * from ".idx" text, and decodes a subpicture unit with a palette into a black-on-white picture.
 * Reader walks the element tree recursively and keeps the time scale and cluster time as it goes,
 * so a block gets its time from elements read before it. Nesting, packets, control sequences and
 * picture sides have upper limits, and lengths are checked before the bytes are read.
 */
#include "media/ocr/dvdsub.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "base/text.h"

namespace salverin::media::ocr {
namespace {

// The IDs include their length marker bits, which ReadHeader keeps too; without them no case in
// Walk would match.
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kClusterTimecode = 0xE7;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlockDuration = 0x9B;
constexpr uint32_t kBlock = 0xA1;

// Containers nested deeper than this are skipped, so hostile nesting cannot exhaust the stack.
constexpr int kMaxDepth = 16;
// A line of the ".idx" text longer than this ends the reading.
constexpr size_t kMaxIdxLine = 64 * 1024;
// Control sequences read from one subpicture unit.
constexpr int kMaxSequences = 64;

uint8_t Byte(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

// Big-endian unsigned; longer bodies keep their last 8 bytes.
uint64_t Uint(std::string_view d) {
  uint64_t v = 0;
  for (char c : d) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

struct Header {
  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown = false;
  size_t body = 0;  // offset of the body
};

// Reads an element ID and size at pos, within [pos, end).
bool ReadHeader(std::string_view d, size_t pos, size_t end, Header* h) {
  if (pos >= end) return false;
  uint8_t b = Byte(d, pos);
  // Leading zero bits give the length. Below 0x10 there are at least four, meaning an ID of more
  // than 4 bytes, too long for the 32-bit id.
  if (b < 0x10) return false;
  size_t n = static_cast<size_t>(std::countl_zero(b)) + 1;
  if (n > end - pos) return false;
  uint32_t id = 0;
  for (size_t i = 0; i < n; ++i) id = (id << 8) | Byte(d, pos + i);
  pos += n;
  if (pos >= end) return false;
  b = Byte(d, pos);
  if (b == 0) return false;
  n = static_cast<size_t>(std::countl_zero(b)) + 1;
  if (n > end - pos) return false;
  // The mask removes the length marker: for 0x40 0x02, n is 2, 0x40 & 0x3F is 0, and the size is
  // 2.
  uint64_t size = b & (0xFF >> n);
  for (size_t i = 1; i < n; ++i) size = (size << 8) | Byte(d, pos + i);
  h->id = id;
  h->size = size;
  // All value bits set means an unknown size: 0xFF is 127 in one byte, 0x7F 0xFF is 16383 in two.
  h->unknown = size == (uint64_t{1} << (7 * n)) - 1;
  h->body = pos + n;
  return true;
}

// A size-style number (the track number of a block): its length, or 0 when it is bad.
size_t VintLength(std::string_view d) {
  if (d.empty() || Byte(d, 0) == 0) return 0;
  size_t n = static_cast<size_t>(std::countl_zero(Byte(d, 0))) + 1;
  return n <= d.size() ? n : 0;
}

class Reader {
 public:
  explicit Reader(std::string_view file) : file_(file) {}

  // Handles the elements in [pos, end), with the members carrying state across levels. A bad
  // header or a size past the parent's end stops the whole reading, and ReadMatroska then returns
  // the error without the packets found so far.
  base::Status Walk(size_t pos, size_t end, int depth) {
    while (pos < end) {
      Header h;
      if (!ReadHeader(file_, pos, end, &h)) return ErrMatroskaTruncated;
      // An element of unknown size takes the rest of its parent, so what follows such a container
      // is walked as its content.
      size_t body_end = end;
      if (!h.unknown) {
        // h.body is at most end, so this subtraction cannot wrap, while h.body + h.size could for
        // a huge size.
        if (h.size > end - h.body) return ErrMatroskaTruncated;
        body_end = h.body + h.size;
      }
      std::string_view body = file_.substr(h.body, body_end - h.body);
      switch (h.id) {
        case kSegment:
        case kInfo:
        case kTracks:
        case kTrackEntry:
        case kCluster:
          if (depth < kMaxDepth) {
            if (auto st = Walk(h.body, body_end, depth + 1); !st) return st;
          }
          break;
        case kTimecodeScale:
          scale_ = Uint(body);
          break;
        case kClusterTimecode:
          cluster_ = Uint(body);
          break;
        case kCodecPrivate:
          if (!have_private_) {
            out_.codec_private = body;
            have_private_ = true;
          }
          break;
        case kSimpleBlock:
          if (auto st = AddBlock(body, 0); !st) return st;
          break;
        case kBlockGroup:
          if (auto st = Group(body); !st) return st;
          break;
        default:
          break;
      }
      pos = body_end;
    }
    return base::Ok();
  }

  Matroska Take() { return std::move(out_); }

 private:
  // A damaged group is dropped silently.
  base::Status Group(std::string_view g) {
    uint64_t duration = 0;
    // The duration may follow the block, so the block is added only after the whole group has been
    // read. Of several blocks the last counts.
    std::optional<std::string_view> block;
    size_t pos = 0;
    while (pos < g.size()) {
      Header h;
      if (!ReadHeader(g, pos, g.size(), &h) || h.unknown || h.size > g.size() - h.body) {
        // This also drops a block already read from the group; the walk then goes on behind it.
        return base::Ok();
      }
      std::string_view body = g.substr(h.body, h.size);
      if (h.id == kBlockDuration) duration = Uint(body);
      if (h.id == kBlock) block = body;
      pos = h.body + h.size;
    }
    if (block) return AddBlock(*block, duration);
    return base::Ok();
  }

  base::Status AddBlock(std::string_view b, uint64_t duration) {
    size_t n = VintLength(b);
    // Two bytes of relative time and one of flags follow the track number. That number is measured
    // but not compared, so blocks of different tracks land in one list.
    if (n == 0 || b.size() - n < 3) return base::Ok();
    // The relative time is signed: with cluster_ at 5000, 0xFF 0xEC is -20 and gives 4980 ticks,
    // or 4.98 s at the default scale of 1,000,000 ns.
    auto rel = static_cast<int16_t>((Byte(b, n) << 8) | Byte(b, n + 1));
    if (out_.packets.size() >= kMaxPackets) return ErrTooManyPackets;
    // Unsigned arithmetic: outside values wrap instead of overflowing.
    uint64_t ticks = cluster_ + static_cast<uint64_t>(static_cast<int64_t>(rel));
    out_.packets.push_back(Packet{
        .start = base::Duration(static_cast<int64_t>(ticks * scale_)),
        .duration = base::Duration(static_cast<int64_t>(duration * scale_)),
        .data = b.substr(n + 3),
    });
    return base::Ok();
  }

  std::string_view file_;
  uint64_t scale_ = 1'000'000;
  uint64_t cluster_ = 0;
  bool have_private_ = false;
  Matroska out_;
};

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars accepts a minus but no plus. The number must reach the end of s, so "576 lines" is
  // refused; callers reject zero and negative values.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> ParseHex32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint16_t BE16(std::string_view d, size_t i) {
  return static_cast<uint16_t>((Byte(d, i) << 8) | Byte(d, i + 1));
}

// Run-length decoding of one field into rows first, first + 2, ...
void DecodeField(std::string_view d, size_t offset, int first, int width, int height,
                 std::vector<uint8_t>& pix) {
  // Positions count half bytes. pix must be zeroed beforehand: when the data end early, pixels not
  // reached keep value 0.
  const size_t total = d.size() * 2;
  size_t nib = offset * 2;
  auto unit = [&](uint32_t* code) {
    if (nib >= total) return false;
    uint8_t b = Byte(d, nib / 2);
    *code = (*code << 4) | ((nib % 2 == 0) ? (b >> 4) : (b & 15));
    ++nib;
    return true;
  };
  for (int row = first; row < height; row += 2) {
    int x = 0;
    while (x < width) {
      // A code has 1 to 4 half bytes; reading stops once it reaches 4, 16 or 64, or after the
      // fourth. The low two bits are the pixel value, the rest the run: 0xD is a run of 3 with
      // value 1, and 0x1 0x5 a run of 5 with value 1.
      uint32_t code = 0;
      if (!unit(&code)) return;
      if (code < 4) {
        if (!unit(&code)) return;
        if (code < 16) {
          if (!unit(&code)) return;
          if (code < 64 && !unit(&code)) return;
        }
      }
      int run = static_cast<int>(code >> 2);
      // Run 0, as in the code 0x0002, fills the row to its end. A longer run is cut there, so the
      // fill stays inside pix.
      if (run == 0 || run > width - x) run = width - x;
      std::fill_n(pix.begin() + static_cast<size_t>(row) * width + x, run,
                  static_cast<uint8_t>(code & 3));
      x += run;
    }
    // Each row starts on a whole byte: position 7 moves to 8, and 8 stays.
    nib = (nib + 1) & ~size_t{1};
  }
}

}  // namespace

base::Result<Matroska> ReadMatroska(std::string_view file) {
  Reader r(file);
  if (auto st = r.Walk(0, file.size(), 0); !st) return st.error();
  return r.Take();
}

IdxInfo ParseIdx(std::string_view text) {
  IdxInfo info;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxIdxLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = base::text::ToLowerASCII(base::text::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::text::TrimSpace(line.substr(colon + 1));
    if (key == "size") {
      size_t x = value.find('x');
      if (x == std::string_view::npos) continue;
      auto w = ParseDecimal(base::text::TrimSpace(value.substr(0, x)));
      auto h = ParseDecimal(base::text::TrimSpace(value.substr(x + 1)));
      if (w && *w > 0 && *w <= INT32_MAX) info.width = static_cast<int>(*w);
      if (h && *h > 0 && *h <= INT32_MAX) info.height = static_cast<int>(*h);
    } else if (key == "palette") {
      size_t i = 0;
      // An unreadable entry keeps its default but uses up its place, so later colours stay at
      // their index. "ff8000" becomes {255, 128, 0, 255}.
      while (i < 16) {
        size_t comma = value.find(',');
        if (auto c = ParseHex32(base::text::TrimSpace(value.substr(0, comma)))) {
          info.palette[i] = {static_cast<uint8_t>(*c >> 16), static_cast<uint8_t>(*c >> 8),
                             static_cast<uint8_t>(*c), 255};
        }
        ++i;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  return info;
}

base::Result<Subpicture> DecodeSPU(std::string_view d, const Palette& palette) {
  if (d.size() < 4) return ErrMalformedSubpicture;
  Subpicture out;
  std::array<uint8_t, 4> colour{}, alpha{};
  bool area = false;
  int x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  size_t top = 0, bottom = 0;
  // Bytes 2 and 3 give the offset of the first control sequence. Later sequences overwrite what
  // earlier ones set, so the last values count.
  size_t cur = BE16(d, 2);
  for (int seq = 0; seq < kMaxSequences; ++seq) {
    if (cur > d.size() || d.size() - cur < 4) return ErrMalformedSubpicture;
    int64_t delay = BE16(d, cur);
    size_t next = BE16(d, cur + 2);
    // The unit is 1024 ticks of a 90 kHz clock: a delay of 90 is 1.024 s. Multiplying first keeps
    // precision, and even 65535 stays far within int64_t.
    base::Duration t(delay * 1'024'000'000 / 90);
    size_t p = cur + 4;
    bool end = false;
    while (!end && p < d.size()) {
      uint8_t cmd = Byte(d, p++);
      auto need = [&](size_t n) { return d.size() - p >= n; };
      switch (cmd) {
        case 0x00:
          break;
        case 0x01:
          out.start = t;
          break;
        case 0x02:
          out.stop = t;
          out.has_stop = true;
          break;
        case 0x03:
        case 0x04: {
          if (!need(2)) return ErrMalformedSubpicture;
          uint8_t b1 = Byte(d, p), b2 = Byte(d, p + 1);
          auto& dst = cmd == 0x03 ? colour : alpha;
          // The half bytes run from value 3 down to value 0: 0x32 0x10 gives {0, 1, 2, 3}.
          dst = {static_cast<uint8_t>(b2 & 15), static_cast<uint8_t>(b2 >> 4),
                 static_cast<uint8_t>(b1 & 15), static_cast<uint8_t>(b1 >> 4)};
          p += 2;
          break;
        }
        case 0x05: {
          if (!need(6)) return ErrMalformedSubpicture;
          int b[6];
          for (int i = 0; i < 6; ++i) b[i] = Byte(d, p + i);
          // Each three bytes hold two 12-bit numbers, both ends included: 0x00 0x02 0xCF is 0 and
          // 719, a width of 720.
          x1 = b[0] * 16 + (b[1] >> 4);
          x2 = (b[1] & 15) * 256 + b[2];
          y1 = b[3] * 16 + (b[4] >> 4);
          y2 = (b[4] & 15) * 256 + b[5];
          area = true;
          p += 6;
          break;
        }
        case 0x06:
          if (!need(4)) return ErrMalformedSubpicture;
          top = BE16(d, p);
          bottom = BE16(d, p + 2);
          p += 4;
          break;
        default:
          end = true;
          break;
      }
    }
    // A sequence that points to itself or backwards is the last, so the chain cannot loop.
    if (next <= cur || next >= d.size()) break;
    cur = next;
  }

  int width = x2 - x1 + 1, height = y2 - y1 + 1;
  // A missing or out-of-range area is no error: the times are returned without a picture.
  if (!area || width < 1 || width > kMaxArea || height < 1 || height > kMaxArea) return out;
  std::vector<uint8_t> values(static_cast<size_t>(width) * height, 0);
  // The fields are interlaced: top fills the even rows, bottom the odd ones.
  DecodeField(d, top, 0, width, height, values);
  DecodeField(d, bottom, 1, width, height, values);

  // The brighter visible colours are the letters, the darker ones their outline; when all
  // visible colours are alike, all of them are text.
  std::array<int, 4> brightness{};
  int lo = 256, hi = -1;
  for (int v = 0; v < 4; ++v) {
    if (alpha[v] == 0) continue;
    const Colour& c = palette[colour[v]];
    brightness[v] = (299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000;
    lo = std::min(lo, brightness[v]);
    hi = std::max(hi, brightness[v]);
  }
  std::array<uint8_t, 4> shade{255, 255, 255, 255};
  for (int v = 0; v < 4; ++v) {
    // Letters at 235 with an outline at 16 have their middle at 125: the letters turn black, the
    // outline white like the background. Visible colours less than 48 apart all turn black, and
    // invisible ones stay white.
    if (alpha[v] != 0 && (hi - lo < 48 || brightness[v] > (lo + hi) / 2)) shade[v] = 0;
  }
  Gray g{width, height, std::move(values)};
  for (uint8_t& px : g.pix) px = shade[px];
  out.picture = std::move(g);
  return out;
}

}  // namespace salverin::media::ocr
