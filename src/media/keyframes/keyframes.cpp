/*
 * Finds the times, in seconds, at which a video can be entered, preferring the index stored in the
 * container over a scan of its packets. Read opens the path and passes it to ReadContainer, which
 * picks the Matroska or the MP4 reader by the first four bytes. If that reader fails for whatever
 * reason, ScanPackets runs ffprobe over the path and collects the packets flagged as key. Both
 * container readers work through ReaderAt with absolute offsets, so they share no file position.
 * Lengths and counts taken from the input are checked or saturated before they are used to move or
 * allocate.
 */
#include "media/keyframes/keyframes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::keyframes {

namespace {

using json = nlohmann::json;

// Element ids are written with their length marker bits left in, which is the form ReadID returns:
// 0xAE is a one-byte id, 0x4DBB a two-byte one.
constexpr uint32_t kEBMLMagic = 0x1A45DFA3;
constexpr uint32_t kIDSegment = 0x18538067;
constexpr uint32_t kIDSeekHead = 0x114D9B74;
constexpr uint32_t kIDSeek = 0x4DBB;
constexpr uint32_t kIDSeekID = 0x53AB;
constexpr uint32_t kIDSeekPosition = 0x53AC;
constexpr uint32_t kIDInfo = 0x1549A966;
constexpr uint32_t kIDTimecodeScale = 0x2AD7B1;
constexpr uint32_t kIDTracks = 0x1654AE6B;
constexpr uint32_t kIDTrackEntry = 0xAE;
constexpr uint32_t kIDTrackType = 0x83;
constexpr uint32_t kIDTrackNumber = 0xD7;
constexpr uint32_t kIDCues = 0x1C53BB6B;
constexpr uint32_t kIDCluster = 0x1F43B675;
constexpr uint32_t kIDCuePoint = 0xBB;
constexpr uint32_t kIDCueTime = 0xB3;
constexpr uint32_t kIDCueTrackPositions = 0xB7;
constexpr uint32_t kIDCueTrack = 0xF7;

constexpr size_t kBufferSize = 64 * 1024;
// 45 minutes for one whole ffprobe run, since it has to go through all packets of the stream.
constexpr auto kScanTimeout = std::chrono::seconds(2700);

// ErrNotVideo makes ReadMP4 go on to the next track; the other two end the container reading,
// after which Read falls back to ffprobe.
const base::Sentinel ErrNoCues{"mkv: no cues found"};
const base::Sentinel ErrNotVideo{"mp4: not a video track"};
const base::Sentinel ErrNoSyncTable{"mp4: no video sync sample table"};

// Lowers the first letter so that the text fits after a prefix: "No such file or directory"
// becomes "open x: no such file or directory".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Borrows the descriptor and does not close it; Read does that. pread takes its own offset, so it
// does not matter that Read has moved the file position to the end.
class FileReader : public ReaderAt {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(off + done));
      // A signal can interrupt the call before any byte is read; that is no error, and the same
      // range is asked for again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Errorf("read: {}", ErrnoText(errno));
      // End of file gives a short count rather than an error; ReadFull decides what a short count
      // means.
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Reads exactly n bytes at off: EOF when nothing was there, unexpected EOF when only a part was.
base::Status ReadFull(ReaderAt& r, char* buf, size_t n, uint64_t off) {
  auto got = r.ReadAt(buf, n, off);
  if (!got) return got.error();
  if (*got == n) return base::Ok();
  if (*got == 0) return ErrEOF;
  return ErrUnexpectedEOF;
}

// ---- Matroska ----

struct Size {
  // value means something only when unknown is false; EBML marks an unknown size by setting all
  // the value bits.
  uint64_t value = 0;
  bool unknown = false;
};

// A buffered EBML reader that tracks its byte position from the start of the file.
class Ebml {
 public:
  explicit Ebml(ReaderAt& r) : r_(r), buf_(kBufferSize) {}

  uint64_t Pos() const { return pos_; }
  uint64_t FileSize() const { return r_.Size(); }
  // Drops the buffer, so the next Byte call refills it from the new position. Going past the end
  // is allowed here and shows up as ErrEOF on that call.
  void Seek(uint64_t pos) {
    pos_ = pos;
    buf_start_ = 0;
    buf_len_ = 0;
  }

  base::Result<uint8_t> Byte() {
    // The buffer holds the bytes from buf_start_ up to, not including, buf_start_ + buf_len_.
    // After a Seek the length is 0, so this test is true and forces a read.
    if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) {
      if (pos_ >= r_.Size()) return ErrEOF;
      auto got = r_.ReadAt(buf_.data(), buf_.size(), pos_);
      if (!got) return got.error();
      if (*got == 0) return ErrEOF;
      buf_start_ = pos_;
      buf_len_ = *got;
    }
    uint8_t b = static_cast<uint8_t>(buf_[pos_ - buf_start_]);
    ++pos_;
    return b;
  }

  // Length of a variable-size integer from its first byte: leading zero bits plus 1 (0 for a
  // zero byte).
  static int VintLength(uint8_t first) {
    if (first == 0) return 0;
    return std::countl_zero(first) + 1;
  }

  // The marker bits stay in the result. A first byte of 0x1A has three leading zero bits, so the
  // id is four bytes long and 1A 45 DF A3 comes out as 0x1A45DFA3.
  base::Result<uint32_t> ReadID() {
    uint64_t at = pos_;
    auto first = Byte();
    if (!first) return first.error();
    int len = VintLength(*first);
    if (len < 1 || len > 4) return base::Errorf("mkv: invalid element id at {}", at);
    uint32_t id = *first;
    for (int i = 1; i < len; ++i) {
      auto b = Byte();
      // The end of input is a clean ErrEOF only before the first byte; inside an id it means the
      // element was cut off.
      if (!b) return b.error().AsSentinel() == &ErrEOF ? base::Error(ErrUnexpectedEOF) : b.error();
      id = (id << 8) | *b;
    }
    return id;
  }

  base::Result<Size> ReadSize() {
    uint64_t at = pos_;
    auto first = Byte();
    if (!first) return first.error();
    int len = VintLength(*first);
    if (len < 1 || len > 8) return base::Errorf("mkv: invalid size at {}", at);
    // The mask removes the length marker. For 40 02 the length is 2, the mask 0x3F leaves 0, and
    // the next byte makes the value 2. A single FF leaves 0x7F, which is all ones and so an
    // unknown size. At length 8 the mask is 0, and the seven bytes that follow decide.
    uint64_t value = *first & (0xFFu >> len);
    bool all_ones = value == (0xFFu >> len);
    for (int i = 1; i < len; ++i) {
      auto b = Byte();
      if (!b) return b.error().AsSentinel() == &ErrEOF ? base::Error(ErrUnexpectedEOF) : b.error();
      value = (value << 8) | *b;
      all_ones = all_ones && *b == 0xFF;
    }
    return Size{value, all_ones};
  }

  // Big-endian, without marker bits. A size of 0 reads nothing and gives 0; above 8 bytes the
  // value would not fit.
  base::Result<uint64_t> ReadUint(const Size& size) {
    if (size.unknown || size.value > 8) return base::Error("mkv: invalid integer size");
    uint64_t v = 0;
    for (uint64_t i = 0; i < size.value; ++i) {
      auto b = Byte();
      if (!b) return b.error();
      v = (v << 8) | *b;
    }
    return v;
  }

  // Works from the current position, so it must be called right after ReadSize, before any of the
  // data is read.
  base::Status Skip(const Size& size) {
    if (size.unknown) return base::Error("mkv: cannot skip element of unknown size");
    Seek(End(size));
    return base::Ok();
  }

  // The position just past an element's data that starts here (saturating).
  uint64_t End(const Size& size) const {
    // An unknown size is taken to reach the end of the file, and never lies before the current
    // position.
    if (size.unknown) return std::max<uint64_t>(r_.Size(), pos_);
    if (size.value > UINT64_MAX - pos_) return UINT64_MAX;
    return pos_ + size.value;
  }

 private:
  ReaderAt& r_;
  std::vector<char> buf_;
  uint64_t pos_ = 0;
  uint64_t buf_start_ = 0;
  size_t buf_len_ = 0;
};

// Calls fn(id, size) for each child of the element whose data ends at end; fn must leave the
// reader anywhere at or past the child's data start, and the loop moves on to the child's end.
template <typename Fn>
base::Status EachChild(Ebml& e, uint64_t end, Fn fn) {
  while (e.Pos() < end) {
    auto id = e.ReadID();
    if (!id) return id.error();
    auto size = e.ReadSize();
    if (!size) return size.error();
    if (size->unknown) return base::Error("mkv: cannot skip element of unknown size");
    // Taken before fn runs, because End counts from the current position and fn moves it.
    uint64_t child_end = e.End(*size);
    if (auto st = fn(*id, *size); !st) return st;
    e.Seek(child_end);
  }
  return base::Ok();
}

// Expects the reader at the start of the Cues data and gives sorted times without duplicates. A
// cue point counts if one of its track positions names video_track.
base::Result<std::vector<double>> ReadCues(Ebml& e, const Size& cues_size, uint64_t video_track,
                                           uint64_t timecode_scale) {
  std::vector<double> times;
  auto st = EachChild(e, e.End(cues_size), [&](uint32_t id, const Size& size) -> base::Status {
    if (id != kIDCuePoint) return base::Ok();
    std::optional<uint64_t> cue_time;
    // Track 0 stands for "no video track seen so far"; then each cue point counts, whatever its
    // track.
    bool counts = video_track == 0;
    auto pst = EachChild(e, e.End(size), [&](uint32_t cid, const Size& csize) -> base::Status {
      if (cid == kIDCueTime) {
        auto v = e.ReadUint(csize);
        if (!v) return v.error();
        cue_time = *v;
      } else if (cid == kIDCueTrackPositions) {
        return EachChild(e, e.End(csize), [&](uint32_t tid, const Size& tsize) -> base::Status {
          if (tid != kIDCueTrack) return base::Ok();
          auto v = e.ReadUint(tsize);
          if (!v) return v.error();
          if (*v == video_track) counts = true;
          return base::Ok();
        });
      }
      return base::Ok();
    });
    if (!pst) return pst;
    // Decided only after all children are read, so the time and the track positions may come in
    // either order.
    if (counts) {
      // The scale is in nanoseconds per tick: cue time 5000 at the default scale of 1000000 is 5 *
      // 10^9 ns, or 5.0 seconds. A cue point without a time counts as 0.
      times.push_back(static_cast<double>(cue_time.value_or(0)) *
                      static_cast<double>(timecode_scale) / 1e9);
    }
    return base::Ok();
  });
  if (!st) return st.error();
  if (times.empty()) return ErrNoCues;
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

// Checks the EBML header and the segment, then walks the segment's children in file order,
// gathering the time scale and the video track until it meets the Cues. If a Cluster comes first,
// it jumps to the Cues position given by the SeekHead, so that the media data need not be walked.
base::Result<std::vector<double>> ReadMKV(ReaderAt& r) {
  Ebml e(r);
  auto id = e.ReadID();
  if (!id || *id != kEBMLMagic) return base::Error("mkv: missing EBML header");
  auto size = e.ReadSize();
  if (!size) return size.error();
  if (auto st = e.Skip(*size); !st) return st.error();

  id = e.ReadID();
  if (!id || *id != kIDSegment) return base::Error("mkv: missing segment");
  size = e.ReadSize();
  if (!size) return size.error();

  // Positions in the SeekHead count from here, the start of the segment's data, not from the start
  // of the file.
  const uint64_t segment_start = e.Pos();
  uint64_t cues_pos = 0;
  // The Matroska default of 1 ms per tick, used when Info names no other.
  uint64_t timecode_scale = 1000000;
  uint64_t video_track = 0;
  bool jumped = false;  // the SeekHead's Cues position is followed once only

  for (;;) {
    auto cid = e.ReadID();
    // Running off the end of the file lands here too, so a file without Cues ends the loop with
    // ErrNoCues.
    if (!cid) return ErrNoCues;
    auto csize = e.ReadSize();
    if (!csize) return csize.error();
    // Where the element's data ends; meaningful for known sizes only.
    const uint64_t end = e.End(*csize);
    switch (*cid) {
      case kIDSeekHead: {
        // Without a size there is no end to seek to. The loop goes on right behind the header, and
        // the children are read as if they belonged to the segment.
        if (csize->unknown) continue;
        auto st = EachChild(e, end, [&](uint32_t sid, const Size& ssize) -> base::Status {
          if (sid != kIDSeek) return base::Ok();
          std::optional<uint64_t> seek_id, seek_pos;
          auto est =
              EachChild(e, e.End(ssize), [&](uint32_t fid, const Size& fsize) -> base::Status {
                if (fid != kIDSeekID && fid != kIDSeekPosition) return base::Ok();
                // The id is stored as raw bytes, and reading them as a big-endian number gives the
                // same form as the constants: 1C 53 BB 6B equals kIDCues.
                auto v = e.ReadUint(fsize);
                if (!v) return v.error();
                (fid == kIDSeekID ? seek_id : seek_pos) = *v;
                return base::Ok();
              });
          if (!est) return est;
          if (seek_id == kIDCues && seek_pos) cues_pos = *seek_pos;
          return base::Ok();
        });
        if (!st) return st.error();
        // The last child may claim to reach beyond its parent; this puts the reader back at the
        // parent's own end.
        e.Seek(end);
        break;
      }
      case kIDInfo: {
        if (csize->unknown) continue;
        auto st = EachChild(e, end, [&](uint32_t iid, const Size& isize) -> base::Status {
          if (iid != kIDTimecodeScale) return base::Ok();
          auto v = e.ReadUint(isize);
          if (!v) return v.error();
          timecode_scale = *v;
          return base::Ok();
        });
        if (!st) return st.error();
        e.Seek(end);
        break;
      }
      case kIDTracks: {
        if (csize->unknown) continue;
        auto st = EachChild(e, end, [&](uint32_t tid, const Size& tsize) -> base::Status {
          if (tid != kIDTrackEntry) return base::Ok();
          uint64_t type = 0, number = 0;
          auto est =
              EachChild(e, e.End(tsize), [&](uint32_t fid, const Size& fsize) -> base::Status {
                if (fid != kIDTrackType && fid != kIDTrackNumber) return base::Ok();
                auto v = e.ReadUint(fsize);
                if (!v) return v.error();
                (fid == kIDTrackType ? type : number) = *v;
                return base::Ok();
              });
          if (!est) return est;
          // Type 1 is video in Matroska. The first such track wins, and later ones do not replace
          // it.
          if (type == 1 && video_track == 0) video_track = number;
          return base::Ok();
        });
        if (!st) return st.error();
        e.Seek(end);
        break;
      }
      case kIDCues:
        return ReadCues(e, *csize, video_track, timecode_scale);
      case kIDCluster:
        // The jump waits for the first Cluster so that an Info and Tracks ahead of it have been
        // read by then. The last test keeps the sum below from wrapping around.
        if (cues_pos > 0 && !jumped && cues_pos <= UINT64_MAX - segment_start) {
          // Without this flag, a position that leads back to a Cluster would send the loop round
          // for ever.
          jumped = true;
          e.Seek(segment_start + cues_pos);
          break;
        }
        // A Cluster of unknown size cannot be stepped over, so the index counts as missing.
        if (!e.Skip(*csize)) return ErrNoCues;
        break;
      default:
        if (auto sk = e.Skip(*csize); !sk) return sk.error();
    }
  }
}

// ---- MP4 ----

struct Box {
  // offset is the box's place in the file, and size includes the header of 8 or 16 bytes, so End
  // is also where the next sibling starts.
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t header = 0;
  std::array<char, 4> type{};

  uint64_t DataStart() const { return offset + header; }
  uint64_t End() const { return size > UINT64_MAX - offset ? UINT64_MAX : offset + size; }
  bool Is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
};

uint32_t BE32(const char* p) {
  // Through unsigned bytes, because a plain char of 0x80 or more may be negative and would spread
  // its sign into the higher bits.
  auto u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

uint64_t BE64(const char* p) { return (uint64_t{BE32(p)} << 32) | BE32(p + 4); }

base::Result<Box> ReadBoxHeader(ReaderAt& r, uint64_t offset) {
  char h[16];
  if (auto st = ReadFull(r, h, 8, offset); !st) return st.error();
  Box b;
  b.offset = offset;
  b.header = 8;
  uint64_t size = BE32(h);
  std::memcpy(b.type.data(), h + 4, 4);
  // A 32-bit size of 1 means that the real size follows the type as 64 bits; 0 means that the box
  // runs to the end of the file.
  if (size == 1) {
    if (auto st = ReadFull(r, h + 8, 8, offset + 8); !st) return st.error();
    size = BE64(h + 8);
    b.header = 16;
  } else if (size == 0) {
    size = r.Size() > offset ? r.Size() - offset : 0;
  }
  // With this check each accepted box is at least 8 bytes long, so the loops that step from box to
  // box by End always move forward.
  if (size < b.header) return base::Error("mp4: invalid box size");
  b.size = size;
  return b;
}

// The first child of the wanted type in [start, end), or nothing.
base::Result<std::optional<Box>> FindChild(ReaderAt& r, uint64_t start, uint64_t end,
                                           std::string_view type) {
  uint64_t off = start;
  while (off < end) {
    auto b = ReadBoxHeader(r, off);
    if (!b) return b.error();
    if (b->Is(type)) return std::optional<Box>(*b);
    off = b->End();
  }
  return std::optional<Box>();
}

base::Result<std::optional<Box>> FindIn(ReaderAt& r, const Box& parent, std::string_view type) {
  return FindChild(r, parent.DataStart(), parent.End(), type);
}

// A table box's entries (after version, flags and the entry count), checked against the box and
// against the file before anything is allocated.
base::Result<std::string> ReadTable(ReaderAt& r, const Box& box, uint64_t entry_size) {
  char head[8];
  if (auto st = ReadFull(r, head, 8, box.DataStart()); !st) return st.error();
  uint64_t count = BE32(head + 4);
  // The 8 bytes are version, flags and count. A box of 32 bytes with an 8-byte header has room for
  // 16, which is two entries of 8 bytes; a box too short for the count itself has room 0.
  uint64_t room = box.size >= box.header + 8 ? box.size - box.header - 8 : 0;
  if (count * entry_size > room) {
    return base::Errorf("{} box lists {} entries but only has room for {}",
                        std::string_view(box.type.data(), 4), count, room / entry_size);
  }
  uint64_t bytes = count * entry_size;
  uint64_t start = box.DataStart() + 8;
  // start is compared first so that the subtraction cannot wrap below zero.
  if (start > r.Size() || bytes > r.Size() - start) return ErrUnexpectedEOF;
  std::string data(bytes, '\0');
  if (bytes > 0) {
    if (auto st = ReadFull(r, data.data(), bytes, start); !st) return st.error();
  }
  return data;
}

struct SttsEntry {
  uint32_t count = 0;
  uint32_t delta = 0;
};

// Decode times of the given sample numbers (counted from 1, in table order), walking the
// time-to-sample entries entry by entry.
std::vector<double> SyncTimes(const std::vector<SttsEntry>& stts, const std::vector<uint32_t>& ss,
                              uint32_t timescale) {
  std::vector<double> times;
  times.reserve(ss.size());
  uint64_t sample = 1;  // the sample the walk stands on
  uint64_t t = 0;
  size_t entry = 0;
  uint64_t left = stts.empty() ? 0 : stts[0].count;
  for (uint32_t s : ss) {
    while (sample < s && entry < stts.size()) {
      // The run is used up, so the next one is loaded; entries with a count of 0 are passed over
      // the same way.
      if (left == 0) {
        if (++entry < stts.size()) left = stts[entry].count;
        continue;
      }
      uint64_t step = std::min<uint64_t>(left, s - sample);
      t += step * stts[entry].delta;
      sample += step;
      left -= step;
    }
    times.push_back(static_cast<double>(t) / static_cast<double>(timescale));
  }
  return times;
}

// Until the mdhd box is found, a failure means "not a video track" and the search goes on. After
// that the track is taken as the video track, and a failure ends the MP4 reading.
base::Result<std::vector<double>> ReadVideoTrack(ReaderAt& r, const Box& trak) {
  auto mdia = FindIn(r, trak, "mdia");
  if (!mdia || !*mdia) return ErrNotVideo;
  auto hdlr = FindIn(r, **mdia, "hdlr");
  if (!hdlr || !*hdlr) return ErrNotVideo;
  char h[12];
  // In hdlr the handler type follows 4 bytes of version and flags and 4 reserved bytes, hence
  // offset 8.
  if (!ReadFull(r, h, 12, (*hdlr)->DataStart()) || std::string_view(h + 8, 4) != "vide") {
    return ErrNotVideo;
  }
  auto mdhd = FindIn(r, **mdia, "mdhd");
  if (!mdhd || !*mdhd) return ErrNotVideo;

  char vf[4];
  if (auto st = ReadFull(r, vf, 4, (*mdhd)->DataStart()); !st) return st.error();
  // The timescale comes after the creation and modification times, which take 8 bytes each in
  // version 1 and 4 each otherwise. It therefore sits at 20 or 12 from the start of the data.
  uint64_t skip = vf[0] == 1 ? 16 : 8;
  char ts[4];
  if (auto st = ReadFull(r, ts, 4, (*mdhd)->DataStart() + 4 + skip); !st) return st.error();
  uint32_t timescale = BE32(ts);
  // SyncTimes divides by it.
  if (timescale == 0) return base::Error("mp4: zero timescale");

  auto minf = FindIn(r, **mdia, "minf");
  if (!minf || !*minf) return ErrNoSyncTable;
  auto stbl = FindIn(r, **minf, "stbl");
  if (!stbl || !*stbl) return ErrNoSyncTable;
  auto stts_box = FindIn(r, **stbl, "stts");
  if (!stts_box || !*stts_box) return ErrNoSyncTable;
  auto stss_box = FindIn(r, **stbl, "stss");
  // A failed search and an absent box are kept apart, because an absent stss has a meaning of its
  // own: every sample is a sync sample.
  if (!stss_box) return stss_box.error();

  auto stts_raw = ReadTable(r, **stts_box, 8);
  if (!stts_raw) return stts_raw.error();
  std::vector<SttsEntry> stts(stts_raw->size() / 8);
  uint64_t samples = 0;
  for (size_t i = 0; i < stts.size(); ++i) {
    stts[i] = {BE32(stts_raw->data() + 8 * i), BE32(stts_raw->data() + 8 * i + 4)};
    samples += stts[i].count;
  }

  std::vector<uint32_t> sync;
  if (*stss_box) {
    auto stss_raw = ReadTable(r, **stss_box, 4);
    if (!stss_raw) return stss_raw.error();
    sync.resize(stss_raw->size() / 4);
    for (size_t i = 0; i < sync.size(); ++i) sync[i] = BE32(stss_raw->data() + 4 * i);
  } else {
    // Without a sync-sample table every sample is a sync sample. A sample takes more than a few
    // bytes of the file, so a table claiming more samples than that is not believed.
    if (samples > r.Size() / 8) return base::Error("mp4: sample count exceeds file size");
    // The check above also bounds the memory: at 4 bytes per sample number, the list takes at most
    // half the file's size.
    sync.resize(samples);
    for (uint64_t i = 0; i < samples; ++i) sync[i] = static_cast<uint32_t>(i + 1);
  }
  return SyncTimes(stts, sync, timescale);
}

// The moov box may come before or after the media data; FindChild steps over the other top-level
// boxes by their sizes.
base::Result<std::vector<double>> ReadMP4(ReaderAt& r) {
  auto moov = FindChild(r, 0, r.Size(), "moov");
  if (!moov || !*moov) return base::Error("mp4: moov not found");
  uint64_t off = (*moov)->DataStart();
  const uint64_t end = (*moov)->End();
  while (off < end) {
    auto b = ReadBoxHeader(r, off);
    if (!b) return b.error();
    if (b->Is("trak")) {
      auto times = ReadVideoTrack(r, *b);
      // The first video track settles the result, be it times or an error; only ErrNotVideo lets
      // the loop go on.
      if (times || !base::Is(times.error(), ErrNotVideo)) return times;
    }
    off = b->End();
  }
  return ErrNoSyncTable;
}

// Takes "pts,dts,flags" and adds the time if the flags contain K. "12.512,12.470,K__" adds 12.512,
// and "N/A,3.2,K__" falls back to the second field and adds 3.2. Other lines add nothing and
// return false.
bool ParsePacketLine(std::string_view line, std::vector<double>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::string_view, 3> f;
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    std::string_view field = line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Fields past the third are counted but not kept, so extra columns do no harm.
    if (n < f.size()) f[n] = field;
    ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n < 3 || f[2].find('K') == std::string_view::npos) return false;
  std::string_view t = f[0] == "N/A" ? f[1] : f[0];
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole field must be a number; "1.5x" would parse as 1.5 but leaves a rest, and is refused.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return false;
  out.push_back(v);
  return true;
}

}  // namespace

void to_json(json& j, const Result& r) {
  j = json::object();
  // An empty list is written as null, not as []; from_json takes anything but an array as an empty
  // list, so the two agree.
  j["keyframes"] = r.times.empty() ? json(nullptr) : json(r.times);
  j["source"] = r.source;
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  j["keyframes"] =
      r.times.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.times);
  j["source"] = r.source;
}

void from_json(const json& j, Result& r) {
  r = Result{};
  if (auto it = j.find("keyframes"); it != j.end() && it->is_array()) {
    for (const json& v : *it) {
      // Entries that are not numbers are left out, and the rest of the list is kept.
      if (v.is_number()) r.times.push_back(v.get<double>());
    }
  }
  if (auto it = j.find("source"); it != j.end() && it->is_string())
    r.source = it->get<std::string>();
}

base::Result<size_t> BytesReader::ReadAt(char* buf, size_t n, uint64_t off) {
  // Reading at or past the end gives 0 bytes, as FileReader does, and keeps the subtraction below
  // from wrapping.
  if (off >= data_.size()) return size_t{0};
  size_t take = std::min<uint64_t>(n, data_.size() - off);
  std::memcpy(buf, data_.data() + off, take);
  return take;
}

base::Result<Result> ReadContainer(ReaderAt& r) {
  char magic[4];
  if (auto st = ReadFull(r, magic, 4, 0); !st) return st.error();
  // Whatever does not start with the EBML magic is tried as MP4, which has no magic at offset 0;
  // other formats fail there for want of a moov box.
  if (BE32(magic) == kEBMLMagic) {
    auto times = ReadMKV(r);
    if (!times) return times.error();
    return Result{std::move(*times), std::string(kSourceMKVCues)};
  }
  auto times = ReadMP4(r);
  if (!times) return times.error();
  return Result{std::move(*times), std::string(kSourceMP4Stss)};
}

std::vector<double> ParsePacketLines(std::string_view text) {
  std::vector<double> out;
  while (!text.empty()) {
    // The last line may lack its newline: substr with npos takes all that is left, and the loop
    // then stops.
    size_t nl = text.find('\n');
    ParsePacketLine(text.substr(0, nl), out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Gives the times in the order in which ffprobe prints the packets, without sorting them. All
// output is read before the exit status is looked at, and a failed run gives an error even if some
// times were already collected.
base::Result<std::vector<double>> ScanPackets(const base::Context& ctx, const std::string& ffprobe,
                                              const std::string& path) {
  auto [scan_ctx, cancel] = base::WithTimeout(ctx, kScanTimeout);
  auto cmd = ffexec::Command(
      scan_ctx, ffprobe,
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,flags",
       "-of", "csv=p=0", ffexec::InputPath(path)});
  if (auto st = cmd->Start(); !st) {
    cancel();
    return st.error();
  }
  std::vector<double> times;
  for (;;) {
    auto line = cmd->Process()->ReadLine();
    if (!line) {
      // An overlong line costs only that line. Any other read error ends the loop, and the exit
      // status below then decides the outcome.
      if (base::Is(line.error(), base::ErrLineTooLong)) continue;
      break;
    }
    if (!*line) break;
    ParsePacketLine(**line, times);
  }
  auto exit = cmd->Wait();
  cancel();
  base::Status st;
  if (!exit) {
    st = exit.error();
  } else if (!exit->Success()) {
    st = base::Error::WithPayload(exit->String(), *exit);
  }
  if (!st) {
    // ffprobe's own words from stderr are added to the message, since the exit status alone says
    // little about the cause.
    return base::Error(
        fmt::format("ffprobe packet scan: {}: {}", st.error().Message(),
                    std::string(base::text::TrimSpace(cmd->Process()->StderrTail()))),
        st.error());
  }
  return times;
}

base::Result<Result> Read(const base::Context& ctx, const std::string& ffprobe,
                          const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Errorf("seek {}: {}", path, ErrnoText(err));
  }
  FileReader reader(fd, static_cast<uint64_t>(size));
  char magic[4];
  // An input of fewer than four bytes is reported here, without starting ffprobe for it.
  if (auto st = ReadFull(reader, magic, 4, 0); !st) {
    ::close(fd);
    return st.error();
  }
  auto res = ReadContainer(reader);
  ::close(fd);
  if (res) return res;
  // The descriptor is closed by now; ffprobe opens the path itself.
  auto times = ScanPackets(ctx, ffprobe, path);
  if (!times) return times.error();
  return Result{std::move(*times), std::string(kSourceFFprobe)};
}

}  // namespace salverin::media::keyframes
