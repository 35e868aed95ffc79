/*
 * Turns a sprite sheet into a fragmented MP4 track with one intra picture per tile, and writes the
 * HLS text that points into it. Encode validates the sheet, writes the init segment, then samples,
 * codes and wraps each tile, recording the byte range of every fragment as it is appended.
 * Playlist and StreamInf work from those ranges and the track's size and interval. Boxes does the
 * MP4 serialization, patching sizes as nested boxes close.
 */
#include "kavrin/data/iframes/iframes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kavrin/data/iframes/h264.h"

namespace kavrin::iframes {
namespace {

// Ticks are milliseconds; ValidSheet and Encode multiply the interval by 1000 to match, so all
// three change together.
constexpr uint32_t kTimescale = 1000;
// The constraint and level bytes the sequence parameter set carries.
constexpr int kProfile = 0x42, kCompatibility = 0xC0, kLevel = 0x1E;
constexpr uint32_t kSyncSample = 0x02000000;  // depends on no other sample

// A number as the shortest decimal that reads back the same, in exponent form below 1e-4 and
// from 1e6 on ("10", "0.0025", "1e+06").
std::string ShortFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto e = text.find('e');
  std::string_view digits = text.substr(e + 1);
  // std::from_chars does not accept a leading plus sign, which the scientific form has, as in
  // 1e+01.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  // The text is copied here because it is a view into buf, which the fixed form below overwrites.
  // 0.0025 has exponent -3 and goes on to the fixed form; 1000000 has 6 and stays 1e+06.
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Big-endian box writing with sizes filled in when a box closes.
class Boxes {
 public:
  explicit Boxes(size_t reserve = 0) { out_.reserve(reserve); }
  // Keeps the low 8 bits. The wider writers split their value down to this one, high part first,
  // so 0x55C4 comes out as 55 C4.
  void U8(uint32_t v) { out_.push_back(static_cast<char>(v & 0xff)); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void U24(uint32_t v) {
    U8(v >> 16);
    U16(v);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Zeros(size_t n) { out_.append(n, '\0'); }
  void Raw(std::string_view s) { out_.append(s); }
  // Remembers where the box starts and writes a zero size that Close replaces. Boxes opened before
  // this one is closed become its children.
  void Open(std::string_view type) {
    open_.push_back(out_.size());
    U32(0);
    Raw(type.substr(0, 4));
  }
  void OpenFull(std::string_view type, uint8_t version, uint32_t flags) {
    Open(type);
    U8(version);
    U24(flags);
  }
  // Closes the innermost open box, so each Open or OpenFull needs exactly one Close, and one must
  // still be open here. The size counts the 8-byte header and all children.
  void Close() {
    const size_t at = open_.back();
    open_.pop_back();
    const auto size = static_cast<uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i)
      out_[at + static_cast<size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
  }
  // The identity transformation matrix of mvhd and tkhd.
  void Matrix() {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) U32(v);
  }
  // Moves the buffer out; call it last, once every box is closed, or the open ones keep a size of
  // 0.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::vector<size_t> open_;
};

// Describes a fragment of one sample. Every field has a fixed width, so the result is 100 bytes
// whatever the arguments: 8 moof, 16 mfhd, 8 traf, 16 tfhd, 20 tfdt and 32 trun.
std::string Moof(uint32_t sequence, uint64_t decode_time, uint32_t duration, uint32_t size,
                 uint32_t data_offset) {
  Boxes b(100);
  b.Open("moof");
  b.OpenFull("mfhd", 0, 0);
  b.U32(sequence);
  b.Close();
  b.Open("traf");
  b.OpenFull("tfhd", 0, 0x020000);  // default base is moof
  // Must match the track id in tkhd and trex.
  b.U32(1);                         // track id
  b.Close();
  // Version 1 makes the decode time 64 bits wide, so long tracks do not wrap.
  b.OpenFull("tfdt", 1, 0);
  b.U64(decode_time);
  b.Close();
  // data offset, sample duration, sample size and sample flags present
  b.OpenFull("trun", 0, 0x000701);
  b.U32(1);  // sample count
  b.U32(data_offset);
  b.U32(duration);
  b.U32(size);
  b.U32(kSyncSample);
  b.Close();
  b.Close();
  b.Close();
  return b.Take();
}

}  // namespace

std::string SheetText(const Sheet& s) {
  return fmt::format("{{Width:{} Height:{} Columns:{} Count:{} IntervalS:{}}}", s.width, s.height,
                     s.columns, s.count, ShortFloat(s.interval_s));
}

bool ValidSheet(const Sheet& s) {
  // Encode rounds tile sizes down to even, so a size of 1 would become 0.
  if (s.width < 2 || s.height < 2 || s.columns < 1 || s.count < 1) return false;
  // Milliseconds are stored in 32 bits; NaN fails both comparisons.
  const double ms = 1000 * s.interval_s;
  return ms >= 1 && ms <= static_cast<double>(std::numeric_limits<uint32_t>::max());
}

// Rows are rounded up: 7 tiles in 3 columns need 3 rows. A sheet with fewer tiles than columns
// needs only the width of its tiles. Columns must not be 0, so ValidSheet comes first; 64-bit
// products avoid overflow.
bool ImageFits(const Image& image, const Sheet& s) {
  const int64_t rows = (int64_t{s.count} + s.columns - 1) / s.columns;
  const int64_t across = std::min(s.count, s.columns);
  return int64_t{image.width} >= int64_t{s.width} * across &&
         int64_t{image.height} >= rows * int64_t{s.height};
}

std::string SizeText(const Image& image) {
  return fmt::format("({},{})", image.width, image.height);
}

std::string InitSegment(int width, int height, std::string_view sps, std::string_view pps,
                        uint32_t timescale) {
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  Boxes b(640 + sps.size());
  b.Open("ftyp");
  b.Raw("iso6");
  b.U32(0);
  b.Raw("iso6");
  b.Raw("cmfc");
  b.Raw("avc1");
  b.Close();

  b.Open("moov");
  b.OpenFull("mvhd", 0, 0);
  b.U32(0);  // creation time
  b.U32(0);  // modification time
  b.U32(timescale);
  // Durations stay 0 in this segment because timing comes with the fragments.
  b.U32(0);           // duration
  b.U32(0x00010000);  // rate 1.0
  b.U16(0x0100);      // volume 1.0
  b.Zeros(10);
  b.Matrix();
  b.Zeros(24);
  b.U32(2);  // next track id
  b.Close();

  b.Open("trak");
  b.OpenFull("tkhd", 0, 3);  // enabled, in movie
  b.U32(0);                  // creation time
  b.U32(0);                  // modification time
  b.U32(1);                  // track id
  b.U32(0);                  // reserved
  b.U32(0);                  // duration
  b.Zeros(8);
  b.U16(0);  // layer
  b.U16(0);  // alternate group
  b.U16(0);  // volume
  b.U16(0);  // reserved
  b.Matrix();
  // Track size is 16.16 fixed point, so 320 is stored as 0x01400000; the avc1 entry below takes
  // plain pixels.
  b.U32(w << 16);
  b.U32(h << 16);
  b.Close();

  b.Open("mdia");
  b.OpenFull("mdhd", 0, 0);
  b.U32(0);
  b.U32(0);
  b.U32(timescale);
  b.U32(0);
  b.U16(0x55C4);  // language "und"
  b.U16(0);
  b.Close();
  b.OpenFull("hdlr", 0, 0);
  b.U32(0);
  b.Raw("vide");
  b.Zeros(12);
  // The explicit length of 10 keeps the terminating NUL, which a view made from the bare literal
  // would drop.
  b.Raw(std::string_view("Trickplay\0", 10));
  b.Close();

  b.Open("minf");
  b.OpenFull("vmhd", 0, 1);
  b.Zeros(8);
  b.Close();
  b.Open("dinf");
  b.OpenFull("dref", 0, 0);
  b.U32(1);
  b.OpenFull("url ", 0, 1);  // media in the same file
  b.Close();
  b.Close();
  b.Close();

  b.Open("stbl");
  b.OpenFull("stsd", 0, 0);
  b.U32(1);
  b.Open("avc1");
  b.Zeros(6);
  b.U16(1);  // data reference index
  b.Zeros(16);
  b.U16(w);
  b.U16(h);
  b.U32(0x00480000);  // 72 dpi
  b.U32(0x00480000);
  b.U32(0);
  b.U16(1);  // frame count
  b.Zeros(32);
  b.U16(0x0018);  // depth
  b.U16(0xFFFF);
  b.Open("avcC");
  b.U8(1);  // configuration version
  // These three bytes repeat the ones that follow the NAL header in the sequence parameter set,
  // and StreamInf prints them as the codec string.
  b.U8(kProfile);
  b.U8(kCompatibility);
  b.U8(kLevel);
  // The low two bits hold the length size minus one, here 3, and must agree with the 4-byte prefix
  // Encode puts before each slice.
  b.U8(0xFF);  // 4-byte NAL lengths
  b.U8(0xE1);  // one sequence parameter set
  b.U16(static_cast<uint32_t>(sps.size()));
  b.Raw(sps);
  b.U8(1);  // one picture parameter set
  b.U16(static_cast<uint32_t>(pps.size()));
  b.Raw(pps);
  b.Close();  // avcC
  b.Close();  // avc1
  b.Close();  // stsd
  // The sample tables are required boxes but stay empty, since each fragment describes its own
  // sample.
  for (std::string_view empty : {"stts", "stsc", "stco"}) {
    b.OpenFull(empty, 0, 0);
    b.U32(0);
    b.Close();
  }
  b.OpenFull("stsz", 0, 0);
  b.U32(0);  // sample size
  b.U32(0);  // sample count
  b.Close();
  b.Close();  // stbl
  b.Close();  // minf
  b.Close();  // mdia
  b.Close();  // trak

  // Announces that movie fragments follow. The zero defaults for duration, size and flags are
  // overridden by each trun.
  b.Open("mvex");
  b.OpenFull("trex", 0, 0);
  b.U32(1);  // track id
  b.U32(1);  // default sample description index
  b.U32(0);
  b.U32(0);
  b.U32(0);
  b.Close();
  b.Close();
  b.Close();  // moov
  return b.Take();
}

std::string Fragment(uint32_t sequence, uint64_t decode_time, uint32_t duration,
                     std::string_view sample) {
  const auto size = static_cast<uint32_t>(sample.size());
  // The data offset points from the moof's first byte past the mdat header; the moof's size does
  // not depend on the offset's value, so a first build measures it.
  const auto offset =
      static_cast<uint32_t>(Moof(sequence, decode_time, duration, size, 0).size() + 8);
  std::string out = Moof(sequence, decode_time, duration, size, offset);
  out.reserve(out.size() + 8 + sample.size());
  Boxes mdat;
  // The size is written by hand because the sample is appended directly to the output, not copied
  // through Boxes.
  mdat.U32(8 + size);
  mdat.Raw("mdat");
  out += mdat.Take();
  out.append(sample);
  return out;
}

base::Result<Track> Encode(const Image& image, const Sheet& sheet) {
  if (!ValidSheet(sheet)) {
    return std::unexpected(base::Error("iframes: invalid sheet " + SheetText(sheet)));
  }
  if (!ImageFits(image, sheet)) {
    return std::unexpected(base::Errorf("iframes: image {} is smaller than {} tiles of {}x{}",
                                        SizeText(image), sheet.count, sheet.width, sheet.height));
  }
  // Cropping and 4:2:0 chroma work in steps of 2 pixels, so odd sizes lose their last column or
  // row: 321 becomes 320.
  const int w = sheet.width & ~1, h = sheet.height & ~1;
  const std::string sps = SequenceParameterSet(w, h);
  const std::string pps = PictureParameterSet();
  Track t;
  t.width = w;
  t.height = h;
  t.interval_s = sheet.interval_s;
  const size_t mbs = static_cast<size_t>((w + 15) / 16) * static_cast<size_t>((h + 15) / 16);
  t.data = InitSegment(w, h, sps, pps, kTimescale);
  // 116 is 100 for the moof, 8 for the mdat header, 4 for the NAL length and 4 for the slice bytes
  // beyond 386 per macroblock.
  t.data.reserve(t.data.size() + static_cast<size_t>(sheet.count) * (116 + 386 * mbs));
  // Taken before the first fragment is appended, while the data is only the init segment.
  t.init_size = static_cast<int64_t>(t.data.size());
  t.fragments.reserve(static_cast<size_t>(sheet.count));
  // Drops any fraction of a millisecond; ValidSheet has ensured that the result is at least 1 and
  // fits 32 bits.
  const auto d = static_cast<uint32_t>(1000 * sheet.interval_s);
  for (int i = 0; i < sheet.count; ++i) {
    // Steps by the full sheet tile size, not the even one, so odd tiles do not drift. With 5
    // columns, tile 7 is at column 2, row 1.
    const int x0 = image.x + (i % sheet.columns) * sheet.width;
    const int y0 = image.y + (i / sheet.columns) * sheet.height;
    Picture p = Sample(image, x0, y0, x0 + w, y0 + h, w, h);
    // Alternating 0 and 1 gives neighbouring IDR pictures different ids. The padded size is
    // passed, not the visible one.
    std::string nal = IntraSlice(static_cast<uint32_t>(i % 2), p.width, p.height, p.y, p.cb, p.cr);
    std::string sample;
    sample.reserve(4 + nal.size());
    const auto n = static_cast<uint32_t>(nal.size());
    for (int s = 24; s >= 0; s -= 8) sample.push_back(static_cast<char>((n >> s) & 0xff));
    sample += nal;
    std::string frag = Fragment(static_cast<uint32_t>(i + 1), uint64_t(i) * d, d, sample);
    // The offset is the data size before the append, so the range must be recorded first.
    t.fragments.push_back(Range{.offset = static_cast<int64_t>(t.data.size()),
                                .length = static_cast<int64_t>(frag.size())});
    t.data += frag;
  }
  return t;
}

std::string Track::Playlist(std::string_view uri) const {
  const std::string quoted = base::Quote(uri);
  // Adding 0.999 and truncating rounds the target duration up for intervals in whole milliseconds:
  // 2.5 gives 3 and 10 stays 10.
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-I-FRAMES-ONLY\n",
      static_cast<int64_t>(interval_s + 0.999));
  out += fmt::format("#EXT-X-MAP:URI={},BYTERANGE=\"{}@0\"\n", quoted, init_size);
  const std::string extinf = fmt::format("#EXTINF:{:.3f},\n", interval_s);
  for (const Range& f : fragments) {
    out += extinf;
    out += fmt::format("#EXT-X-BYTERANGE:{}@{}\n{}\n", f.length, f.offset, uri);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// Takes the peak rate from the largest fragment, in bits per second. A 320x180 tile makes a
// 92,756-byte fragment, so at 10 s the bandwidth is 74204. A track without fragments, or with an
// interval that is not positive, gives 0.
std::string StreamInf(const Track& track, std::string_view uri) {
  int64_t largest = 0;
  for (const Range& f : track.fragments) largest = std::max(largest, f.length);
  const auto bandwidth =
      track.interval_s > 0
          ? static_cast<int64_t>(8 * static_cast<double>(largest) / track.interval_s)
          : 0;
  return fmt::format(
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},CODECS={},VIDEO-RANGE=SDR,URI={}\n",
      bandwidth, track.width, track.height,
      base::Quote(fmt::format("avc1.{:02x}{:02x}{:02x}", kProfile, kCompatibility, kLevel)),
      base::Quote(uri));
}

}  // namespace kavrin::iframes
