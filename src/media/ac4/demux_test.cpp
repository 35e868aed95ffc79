/*
 * Builds transport streams in memory, byte by byte, and checks which stream TSDemuxer picks and
 * which frames and errors come out. A frame goes through PesFrame, PES and Carry into packets, and
 * Join sets them behind a PAT and a PMT, since the pid is chosen from those tables. The table
 * tests run a fresh demuxer for each case. The bytes live in named variables because the span
 * given to BytesSource does not own them.
 */
#include "media/ac4/demux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace salverin::media::ac4 {
namespace {

using Bytes = std::vector<uint8_t>;

// One transport packet: header, then payload padded with 0xFF through an adaptation field when
// short.
Bytes Packet(int pid, bool pusi, const Bytes& payload) {
  // The pid must fit 13 bits, or its high part would run into the flag bits: 0x100 with pusi gives
  // 0x41, 0x00. The continuity counter, the low four bits of the last byte, stays 0 in every
  // packet.
  Bytes p = {0x47, static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid),
             0x10};
  const size_t room = 184;
  if (payload.size() < room) {
    p[3] = 0x30;
    // One byte goes to the length itself: a 38-byte payload gives af = 145, and 4 + 1 + 145 + 38 =
    // 188. With 183 bytes af is 0 and the field is the length byte alone, without flags.
    const size_t af = room - payload.size() - 1;
    p.push_back(static_cast<uint8_t>(af));
    if (af > 0) {
      p.push_back(0x00);
      p.insert(p.end(), af - 1, 0xFF);
    }
  }
  p.insert(p.end(), payload.begin(), payload.end());
  // This changes only a payload over 184 bytes, whose tail is dropped; a table must therefore fit
  // one packet.
  p.resize(188);
  return p;
}

// A PSI section after a zero pointer field: table id, length, body, a CRC that is not checked.
Bytes PsiSection(uint8_t table, const Bytes& body) {
  // The length counts what follows it, the CRC included: the 9-byte body of the PAT gives 13,
  // written as 0xB0, 0x0D.
  const size_t len = body.size() + 4;
  Bytes s = {0x00, table, static_cast<uint8_t>(0xB0 | (len >> 8)), static_cast<uint8_t>(len)};
  s.insert(s.end(), body.begin(), body.end());
  s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return s;
}

Bytes PAT(int pmt_pid) {
  return Packet(0, true,
                PsiSection(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                  static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)),
                                  static_cast<uint8_t>(pmt_pid)}));
}

struct Entry {
  int pid;
  Bytes descriptors;
};

Bytes PMT(int pmt_pid, const std::vector<Entry>& entries) {
  Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
  for (const Entry& e : entries) {
    // Every stream gets type 0x06, private data, so only the descriptors can mark one as AC-4.
    body.insert(body.end(),
                {0x06, static_cast<uint8_t>(0xE0 | (e.pid >> 8)), static_cast<uint8_t>(e.pid),
                 static_cast<uint8_t>(0xF0 | (e.descriptors.size() >> 8)),
                 static_cast<uint8_t>(e.descriptors.size())});
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return Packet(pmt_pid, true, PsiSection(0x02, body));
}

Bytes Ac4Reg() { return {0x05, 0x04, 'A', 'C', '-', '4'}; }
Bytes Lang(const char* l) { return {0x0A, 0x04, uint8_t(l[0]), uint8_t(l[1]), uint8_t(l[2]), 0}; }

Bytes PesFrame(uint8_t fill, size_t size) {
  // The size leaves out this 4-byte header, so PesFrame(7, 20) is 24 bytes long.
  Bytes f = {0xAC, 0x40, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  f.insert(f.end(), size, fill);
  return f;
}

// A PES packet with a PTS; length 0 when unbounded.
Bytes PES(int64_t pts, const Bytes& payload, bool unbounded = false) {
  // The 8 are the three header bytes after the length and the five PTS bytes.
  const size_t len = unbounded ? 0 : payload.size() + 8;
  Bytes p = {0x00, 0x00, 0x01, 0xBD, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
             0x80, 0x80, 0x05};
  // The 33 bits are split 3, 8, 7, 8, 7, with a marker bit of 1 ending the first, third and fifth
  // byte: 900 becomes 21 00 01 07 09 in hex.
  p.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  p.push_back(static_cast<uint8_t>(pts >> 22));
  p.push_back(static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
  p.push_back(static_cast<uint8_t>(pts >> 7));
  p.push_back(static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The PES spread over packets of pid.
Bytes Carry(int pid, const Bytes& pes) {
  Bytes out;
  // Only the first slice sets the unit start flag. A PES of 336 bytes takes two packets, of 184
  // and 152 payload bytes.
  for (size_t i = 0; i < pes.size(); i += 184) {
    Bytes part(pes.begin() + i, pes.begin() + std::min(pes.size(), i + 184));
    auto p = Packet(pid, i == 0, part);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes Join(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Next must fail at some point for this to return; the end of the stream is also reported as an
// error.
std::vector<Frame> All(TSDemuxer& d, base::Error* last) {
  std::vector<Frame> out;
  for (;;) {
    auto f = d.Next();
    if (!f) {
      *last = f.error();
      return out;
    }
    out.push_back(std::move(*f));
  }
}

TEST(TSDemuxer, ChoosesTheAC4Stream) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string language;
    int want;  // -1: no AC-4 audio
  };
  const Case cases[] = {
      {"language match",
       {{301, Join({Ac4Reg(), Lang("eng")})}, {302, Join({Ac4Reg(), Lang("deu")})}},
       "deu",
       302},
      {"no match keeps the first",
       {{301, Join({Ac4Reg(), Lang("eng")})}, {302, Join({Ac4Reg(), Lang("deu")})}},
       "fra",
       301},
      {"last match wins",
       {{301, Join({Ac4Reg(), Lang("deu")})}, {302, Join({Ac4Reg(), Lang("deu")})}},
       "deu",
       302},
      {"extension descriptor", {{300, {}}, {303, {0x7F, 0x02, 0x15, 0x00}}}, "", 303},
      {"other registration", {{301, {0x05, 0x04, 'A', 'C', '-', '3'}}}, "", -1},
      {"no preference", {{301, {}}, {302, Ac4Reg()}, {303, Ac4Reg()}}, "", 302},
  };
  for (const Case& c : cases) {
    // Only the expected pid carries a frame, so a wrong choice gives no frame at all.
    const Bytes ts = Join({PAT(0x100), PMT(0x100, c.entries),
                           Carry(c.want < 0 ? 301 : c.want, PES(900, PesFrame(7, 20)))});
    BytesSource src{std::span<const uint8_t>(ts)};
    TSDemuxer d(src, c.language);
    auto f = d.Next();
    if (c.want < 0) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_TRUE(base::Is(f.error(), ErrNoAC4Audio)) << c.name;
      EXPECT_EQ(f.error().Message(), "ac4: transport stream has no AC-4 audio");
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().what();
    EXPECT_EQ(d.PID(), c.want) << c.name;
    EXPECT_EQ(f->pts, 900) << c.name;
    EXPECT_EQ(f->data, Bytes(20, 7)) << c.name;
    // Streams also counts entries that are not AC-4, such as pid 300 in the extension descriptor
    // case.
    EXPECT_EQ(d.Streams().size(), c.entries.size()) << c.name;
  }
}

TEST(TSDemuxer, PESAssembly) {
  const Bytes head = Join({PAT(0x100), PMT(0x100, {{301, Ac4Reg()}})});
  // With their headers the frames take 154, 104 and 64 bytes. Dropping the last byte leaves the
  // third one short, so that case expects two frames.
  const Bytes three = Join({PesFrame(1, 150), PesFrame(2, 100), PesFrame(3, 60)});
  struct Case {
    const char* name;
    Bytes ts;
    std::vector<int64_t> pts;
  };
  // A PTS near the top of the 33-bit range shows that the highest bits survive. Later frames of
  // the same PES have no time of their own and expect -1.
  const int64_t big = (int64_t{1} << 33) - 5;
  const Case cases[] = {
      {"three frames in one PES", Join({head, Carry(301, PES(big, three))}), {big, -1, -1}},
      {"unbounded PES flushed at the end",
       Join({head, Carry(301, PES(10, three, true))}),
       {10, -1, -1}},
      {"unbounded PES flushed by the next",
       Join({head, Carry(301, PES(10, PesFrame(1, 5), true)),
             Carry(301, PES(20, PesFrame(2, 5), true))}),
       {10, 20}},
      // The second frame is cut short by the PES length: it is lost.
      {"partial last frame",
       Join({head, Carry(301, PES(5, Bytes(three.begin(), three.end() - 1)))}),
       {5, -1}},
      {"payload of another pid", Join({head, Carry(302, PES(10, three))}), {}},
      {"stream starts 5 bytes into a packet",
       Join({Bytes(head.begin() + 5, head.end()), PAT(0x100), PMT(0x100, {{301, Ac4Reg()}}),
             Carry(301, PES(10, PesFrame(1, 5)))}),
       {10}},
  };
  for (const Case& c : cases) {
    BytesSource src{std::span<const uint8_t>(c.ts)};
    TSDemuxer d(src);
    base::Error last("none");
    const auto frames = All(d, &last);
    EXPECT_TRUE(base::Is(last, ErrEndOfFile)) << c.name << ": " << last.what();
    ASSERT_EQ(frames.size(), c.pts.size()) << c.name;
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].pts, c.pts[i]) << c.name;
  }
}

TEST(TSDemuxer, TeeErrorStopsBeforeThePacketIsParsed) {
  // The third packet is the PMT: when Tee refuses it, nothing is chosen.
  const Bytes ts = Join({PAT(0x100), Packet(0x1FFF, false, {}), PMT(0x100, {{301, Ac4Reg()}}),
                         Carry(301, PES(10, PesFrame(1, 5)))});
  BytesSource src{std::span<const uint8_t>(ts)};
  TSDemuxer d(src);
  int n = 0;
  d.tee = [&](std::span<const uint8_t>) -> base::Status {
    if (++n == 3) return base::Error("tee: refused");
    return base::Ok();
  };
  auto f = d.Next();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "tee: refused");
  EXPECT_EQ(d.PID(), -1);
  // The count shows that Next stopped at the refusal and did not go on to the fourth packet.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace salverin::media::ac4
