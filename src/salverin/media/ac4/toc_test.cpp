/*
 * Checks ParseTOC against two kinds of input: the frames of a raw sample, and tables packed bit by
 * bit with a BitWriter. The small writer functions append their fields to one shared writer. The
 * fields carry no tags, so the order of calls is itself the layout and a missing bit shifts
 * everything after it. Each table case builds its bytes, parses them, and compares both the fields
 * and the byte size. The error test looks at the kind of error instead, for a refused feature and
 * for cut input.
 */
#include "salverin/media/ac4/toc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "salverin/media/ac4/bits.h"
#include "salverin/media/ac4/sync.h"
#include "salverin/media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::BitWriter;

// Every frame of the raw sample: one presentation naming one channel-coded group whose only
// substream (7.0, "1111000") is substream 1; substream 0 is the presentation's own.
TEST(TOC, EverySampleFrame) {
  std::ifstream in(AC4_TESTDATA "/sample.ac4", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  BytesSource src(data);
  SyncReader r(src);
  int n = 0;
  for (;; n++) {
    auto f = r.Next();
    if (!f) break;
    auto toc = ParseTOC(*f);
    ASSERT_TRUE(toc) << n << ": " << toc.error().what();
    EXPECT_EQ(toc->bitstream_version, 2);
    // The counter starts at 1020 in the first frame and then equals the frame number, so the
    // second frame has 1, not 1021.
    EXPECT_EQ(toc->sequence_counter, n == 0 ? 1020 : n);
    EXPECT_EQ(toc->fs_index, 1);
    EXPECT_EQ(toc->frame_rate_index, 2);
    EXPECT_EQ(toc->iframe_global, n == 0);
    EXPECT_EQ(toc->payload_base, 0);
    ASSERT_EQ(toc->presentations.size(), 1u);
    const Presentation& p = toc->presentations[0];
    // A config of -1 marks a presentation that names a single group; the two-group case below gets
    // 0 from the config bits.
    EXPECT_EQ(p.config, -1);
    EXPECT_EQ(p.frame_rate_factor, 1);
    EXPECT_EQ(p.group_indexes, std::vector<int>{0});
    EXPECT_EQ(p.pres_substream, 0);
    ASSERT_EQ(toc->groups.size(), 1u);
    const SubstreamGroup& g = toc->groups[0];
    EXPECT_TRUE(g.channel_coded);
    EXPECT_EQ(g.language, "en");
    ASSERT_EQ(g.substreams.size(), 1u);
    EXPECT_EQ(g.substreams[0].channel_mode, 5);
    EXPECT_EQ(g.substreams[0].index, 1);
    EXPECT_EQ(g.substreams[0].sus_ver, 1);
    EXPECT_EQ(g.substreams[0].iframe, std::vector<bool>{n == 0});
    ASSERT_EQ(toc->substream_sizes.size(), 2u);
    EXPECT_EQ(toc->size, 17);
    // The table and both substreams must fit in the frame. Bytes may be left over, so this is a
    // bound and not an equality.
    EXPECT_LE(toc->size + toc->substream_sizes[0] + toc->substream_sizes[1],
              static_cast<int64_t>(f->size()));
  }
  // The loop ends at the first frame that cannot be read, so the count is what catches an absent
  // sample, which would otherwise pass with nothing checked, or a reader that stops early.
  EXPECT_EQ(n, 19);
}

// The fields up to the presentations: version, counter, no wait frames, 48 kHz, the rate.
BitWriter Head(int version, int rate, int presentations) {
  BitWriter w;
  // Put takes the value first and its width in bits second: Put(5, 10) is the counter 5 in ten
  // bits.
  w.Put(version, 2).Put(5, 10).Put(0, 1).Put(1, 1).Put(rate, 4).Put(1, 1);
  if (presentations == 1) {
    w.Put(1, 1);
  } else {
    // Two or more presentations are written as a 0 and a 1 bit, then the count less 2, so three
    // would be Var(1, 2). A count below 1 cannot be passed here.
    w.Put(0, 1).Put(1, 1).Var(presentations - 2, 2);
  }
  return w;
}

// emdf_info with nothing in it.
void Emdf(BitWriter& w) { w.Put(0, 2).Put(0, 3).Put(0, 1).Put(0, 2).Put(0, 2); }

// A version 0/1 ac4_substream_info: the channel mode bits, no multiplier or bitrate, no
// content type, the I-frame flags and substream index idx (below 3).
void SubstreamV0(BitWriter& w, const std::string& mode, int iframes, int idx) {
  w.Str(mode).Put(0, 1).Put(0, 1).Put(0, 1);
  // The number of flags must match the frame rate factor the parser works out from the
  // presentation. With one flag too few, it would take the first index bit as a flag.
  for (int i = 0; i < iframes; i++) w.Put(1, 1);
  w.Put(idx, 2);
}

// A version 0/1 presentation with one substream.
void PresentationV0(BitWriter& w, const std::string& mode, int rate_bits, int iframes) {
  w.Put(1, 1).Put(0, 1);  // b_single_substream, presentation_version 0
  w.Put(0, 3).Put(0, 1);  // mdcompat, no id
  // A negative rate_bits writes nothing, for rates that carry no multiplier field. Otherwise 0
  // gives one bit, 2 gives "10", and other values, such as 4, give "11".
  if (rate_bits >= 0) w.Str(rate_bits == 0 ? "0" : rate_bits == 2 ? "10" : "11");
  Emdf(w);
  SubstreamV0(w, mode, iframes, 0);
  w.Put(0, 1).Put(0, 1);  // b_pre_virtualized, b_add_emdf_substreams
}

// Runs each build and check pair through the same loop. An ASSERT inside a check leaves only that
// lambda and the loop goes on, while an ASSERT in the loop body ends the whole test.
TEST(TOC, Cases) {
  struct Case {
    const char* name;
    std::function<BitWriter()> build;
    std::function<void(const TOC&)> check;
  };
  const Case cases[] = {
      {"single substream without sizes",
       [] {
         auto w = Head(0, 2, 1);
         w.Put(0, 1);
         PresentationV0(w, "10", 0, 1);
         // Only a lone substream is followed by a flag saying whether sizes are present. Without
         // them the size is unknown and reads as -1.
         w.Put(1, 2).Put(0, 1);  // one substream, no sizes
         return w;
       },
       [](const TOC& t) {
         ASSERT_EQ(t.presentations.size(), 1u);
         EXPECT_EQ(t.presentations[0].config, -1);
         ASSERT_EQ(t.presentations[0].substreams.size(), 1u);
         EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 1);
         EXPECT_EQ(t.presentations[0].substreams[0].sus_ver, 0);
         EXPECT_EQ(t.substream_sizes, std::vector<int64_t>{-1});
       }},
      {"five sizes, one of them long",
       [] {
         auto w = Head(1, 2, 1);
         w.Put(0, 1);
         PresentationV0(w, "0", 0, 1);
         // The two-bit count is 0, so the real count is 1 + 4 = 5.
         w.Put(0, 2).Var(1, 2);  // n_substreams 0: variable_bits + 4
         for (int i = 0; i < 5; i++) {
           // A set first bit marks a size too large for ten bits. Its upper part follows in Var
           // and counts in units of 1024: for i = 2 that is 2 * 1024 + 102 = 2150.
           w.Put(i == 2, 1).Put(100 + i, 10);
           if (i == 2) w.Var(2, 2);
         }
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.substream_sizes, (std::vector<int64_t>{100, 101, 2048 + 102, 103, 104}));
       }},
      {"payload base 32",
       [] {
         auto w = Head(0, 2, 1);
         // The five bits hold the base less 1, so 31 stands for 32. That largest value is followed
         // by an extension, here 0.
         w.Put(1, 1).Put(31, 5).Var(0, 3);
         PresentationV0(w, "0", 0, 1);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) { EXPECT_EQ(t.payload_base, 32); }},
      {"four I-frame flags at rate 3 times 4",
       [] {
         auto w = Head(0, 3, 1);
         w.Put(0, 1);
         // "11" as the multiplier at rate index 3 gives factor 4, and the substream then has to
         // carry four I-frame flags instead of one.
         PresentationV0(w, "1101", 4, 4);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.presentations[0].frame_rate_factor, 4);
         EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 3);
         EXPECT_EQ(t.presentations[0].substreams[0].iframe.size(), 4u);
       }},
      {"reserved channel mode",
       [] {
         auto w = Head(0, 13, 1);
         w.Put(0, 1);
         // At rate index 13 the multiplier is left out altogether, hence -1.
         PresentationV0(w, "1111111 11 000", -1, 1);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) { EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 16); }},
      {"version 2 groups 0 and 2",
       [] {
         auto w = Head(2, 2, 1);
         w.Put(0, 1).Put(0, 1);  // no program id; payload base absent first
         // presentation_v1_info: two groups (config 0)
         w.Put(0, 1).Put(0, 3).Put(0, 1);  // not single, config 0, version 0
         w.Put(0, 3).Put(0, 1).Put(0, 1);  // mdcompat, no id, no multiplier
         Emdf(w);
         w.Put(0, 1).Put(0, 1);            // no filter, b_multi_pid
         w.Put(0, 3).Put(2, 3);            // groups 0 and 2
         w.Put(0, 1).Put(0, 1);            // b_pre_virtualized, b_add_emdf_substreams
         w.Put(0, 1).Put(0, 1).Put(0, 2);  // presentation substream 0
         // Three groups are written though only 0 and 2 are named, because the table holds every
         // group up to the highest index. Group 1 has a different channel mode, so a parser that
         // skipped it or mixed up the order would fail the check.
         for (int g = 0; g < 3; g++) {
           w.Put(1, 1).Put(0, 1).Put(1, 1).Put(1, 1);  // present, single, channel coded
           w.Str(g == 1 ? "1110" : "10").Put(0, 1).Put(0, 1).Put(1, 1).Put(g, 2);
           w.Put(0, 1);  // no content type
         }
         // With three substreams there is no flag for the presence of sizes; they follow at once.
         w.Put(3, 2);
         for (int i = 0; i < 3; i++) w.Put(0, 1).Put(10 * i + 1, 10);
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.presentations[0].config, 0);
         EXPECT_EQ(t.presentations[0].group_indexes, (std::vector<int>{0, 2}));
         ASSERT_EQ(t.groups.size(), 3u);
         EXPECT_EQ(t.groups[1].substreams[0].channel_mode, 4);
         EXPECT_EQ(t.groups[2].substreams[0].index, 2);
         EXPECT_EQ(t.substream_sizes, (std::vector<int64_t>{1, 11, 21}));
       }},
  };
  for (const Case& c : cases) {
    BitWriter w = c.build();
    const int64_t bits = w.Bits();
    auto toc = ParseTOC(w.Data());
    ASSERT_TRUE(toc) << c.name << ": " << toc.error().what();
    // The table ends on a byte boundary, so its size is the bit count rounded up: the first case
    // writes 51 bits, and (51 + 7) / 8 = 7.
    EXPECT_EQ(toc->size, (bits + 7) / 8) << c.name;
    c.check(*toc);
  }
}

// Checks which error comes back as well as the failure itself, since callers tell an unsupported
// stream from a short one by the kind of error.
TEST(TOC, Errors) {
  // A version 2 group that is not channel coded.
  auto w = Head(2, 2, 1);
  w.Put(0, 1).Put(0, 1);
  w.Put(1, 1).Put(0, 1).Put(0, 3).Put(0, 1).Put(0, 1);
  Emdf(w);
  w.Put(0, 1).Put(0, 3).Put(0, 1).Put(0, 1).Put(0, 1).Put(0, 1).Put(0, 2);
  w.Put(1, 1).Put(0, 1).Put(1, 1).Put(0, 1);  // object coded
  // Spare zeros after the refused flag, so that a parser which read on would not run out of input
  // at once and fail for another reason.
  w.Put(0, 32);
  auto toc = ParseTOC(w.Data());
  ASSERT_FALSE(toc);
  EXPECT_TRUE(base::Is(toc.error(), ErrUnsupportedStreamFeature));
  EXPECT_EQ(toc.error().Message(), "ac4: unsupported stream feature: object-coded substream group");

  // Every truncation of a good table fails with the overrun, never with a table.
  auto good = Head(0, 2, 1);
  good.Put(0, 1);
  PresentationV0(good, "10", 0, 1);
  // One substream with its size present, which makes 62 bits in 8 bytes. The longest prefix tried,
  // 7 bytes, therefore still lacks the last six bits of the size. The loop starts at 0 and so
  // covers empty input too.
  good.Put(1, 2).Put(1, 1).Put(0, 1).Put(500, 10);
  const auto& bytes = good.Data();
  ASSERT_TRUE(ParseTOC(bytes));
  for (size_t n = 0; n < bytes.size(); n++) {
    auto t = ParseTOC(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_FALSE(t) << n;
    EXPECT_TRUE(base::Is(t.error(), ErrReadPastEnd)) << n;
  }
}

}  // namespace
}  // namespace salverin::media::ac4
