/*
 * Builds small MP4 files as byte strings, box by box, and checks that NeutralizeDolbyVision
 * changes exactly the expected bytes. The helpers nest from the inside out: a sample entry goes
 * into a track, and tracks go into a moov. Each case compares the whole file, so a changed length
 * or a rename in the wrong place fails as well.
 */
#include "media/stream/initsegment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace salverin::media::stream {
namespace {

std::string BE32(uint64_t n) {
  // Keeps the low 32 bits of n, most significant byte first, which is why LargeBox can pass the
  // upper half and then the whole number.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A box: 32-bit size, type, content.
std::string Box(const std::string& type, const std::string& body) {
  return BE32(8 + body.size()) + type + body;
}

// A box with the 64-bit size form: size 1, type, 64-bit size, content.
std::string LargeBox(const std::string& type, const std::string& body) {
  // The header takes 16 bytes here, so the content "dv" gives a size of 18. The type still sits at
  // offset 4, where the rename writes.
  uint64_t n = 16 + body.size();
  return BE32(1) + type + BE32(n >> 32) + BE32(n) + body;
}

std::string Handler(const std::string& kind) {
  // The eight zero bytes put the handler kind at offset 8 of the content, where the walk compares
  // it with "vide".
  return Box("hdlr", std::string(8, '\0') + kind + std::string(12, '\0'));
}

// A sample entry: 78 bytes of its own fields, then its child boxes.
std::string Entry(const std::string& type, const std::string& children) {
  return Box(type, std::string(78, '\0') + children);
}

std::string Track(const std::string& handler, const std::string& entry) {
  // Eight bytes stand for version, flags and entry count. The count stays zero, as the walk goes
  // by box sizes and never reads it.
  std::string stsd = Box("stsd", std::string(8, '\0') + entry);
  return Box("trak", Box("mdia", handler + Box("minf", Box("stbl", stsd))));
}

const std::string kDolbyBoxes = Box("dvcC", "dv") + Box("dvvC", "dv") + Box("dvwC", "dv");

TEST(NeutralizeDolbyVision, RenamesOnlyTheVideoSampleEntryBoxes) {
  std::string video = Track(Handler("vide"), Entry("dvh1", Box("avcC", "x") + kDolbyBoxes));
  std::string video_done = Track(
      Handler("vide"),
      Entry("dvh1", Box("avcC", "x") + Box("free", "dv") + Box("free", "dv") + Box("free", "dv")));
  // Same boxes under a "soun" handler, so only the handler check keeps them from being renamed.
  std::string audio = Track(Handler("soun"), Entry("mp4a", kDolbyBoxes));
  std::string large = Track(Handler("vide"), Entry("dvh1", LargeBox("dvcC", "dv")));
  std::string large_done = Track(Handler("vide"), Entry("dvh1", LargeBox("free", "dv")));
  // Sample data and a title holding the same four bytes as a box type, after box headers a byte
  // search would also rename.
  std::string samples = Box("mdat", "\x01\x02" + kDolbyBoxes + "dvvC");
  std::string title = Box("udta", "title dvcC");
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  std::string ftyp = Box("ftyp", "isom");
  // Cut to 60 bytes, this file keeps the 12-byte ftyp but a moov whose size runs past the end, so
  // the walk stops there and changes nothing.
  std::string whole = ftyp + Box("moov", video + audio + title) + samples;
  const Case cases[] = {
      {"video track", ftyp + Box("moov", video), ftyp + Box("moov", video_done)},
      {"audio track, title and sample data stay", ftyp + Box("moov", audio + title) + samples,
       ftyp + Box("moov", audio + title) + samples},
      {"only the video entry of a whole file", whole,
       ftyp + Box("moov", video_done + audio + title) + samples},
      {"box with a 64-bit size keeps its size", ftyp + Box("moov", large),
       ftyp + Box("moov", large_done)},
      {"truncated file", whole.substr(0, 60), whole.substr(0, 60)},
      {"box running past the end", Box("moov", video).substr(0, 40) + "dvcC",
       Box("moov", video).substr(0, 40) + "dvcC"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // The function rewrites its argument in place, so it gets a copy and the case stays as
    // written.
    std::string got = c.file;
    NeutralizeDolbyVision(got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace salverin::media::stream
