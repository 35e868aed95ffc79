#include "media/stream/initsegment.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace salverin::media::stream {
namespace {

// A box header read at off within [off, end): where it starts, its type, where its content starts
// and where it ends.
struct Box {
  size_t start = 0;
  std::string_view type;
  size_t body = 0;
  size_t end = 0;
};

// Nothing for a malformed box or one that runs past end.
std::optional<Box> ReadBox(const std::string& d, size_t off, size_t end) {
  if (end < off || end - off < 8) return std::nullopt;
  auto u32 = [&](size_t at) {
    return (uint64_t{static_cast<unsigned char>(d[at])} << 24) |
           (uint64_t{static_cast<unsigned char>(d[at + 1])} << 16) |
           (uint64_t{static_cast<unsigned char>(d[at + 2])} << 8) |
           uint64_t{static_cast<unsigned char>(d[at + 3])};
  };
  uint64_t size = u32(off);
  Box b{off, std::string_view(d).substr(off + 4, 4), off + 8, 0};
  if (size == 1) {
    if (end - off < 16) return std::nullopt;
    size = (u32(off + 8) << 32) | u32(off + 12);
    b.body = off + 16;
  } else if (size == 0) {
    size = end - off;
  }
  if (size < b.body - off || size > end - off) return std::nullopt;
  b.end = off + size;
  return b;
}

// Calls fn for each child box of [off, end), up to the first malformed one.
template <typename F>
void EachBox(const std::string& d, size_t off, size_t end, F fn) {
  while (auto b = ReadBox(d, off, end)) {
    fn(*b);
    off = b->end;
  }
}

}  // namespace

void NeutralizeDolbyVision(std::string& d) {
  auto descend = [&d](const Box& parent, std::string_view type, auto fn) {
    EachBox(d, parent.body, parent.end, [&](const Box& b) {
      if (b.type == type) fn(b);
    });
  };
  EachBox(d, 0, d.size(), [&](const Box& moov) {
    if (moov.type != "moov") return;
    descend(moov, "trak", [&](const Box& trak) {
      descend(trak, "mdia", [&](const Box& mdia) {
        bool video = false;
        descend(mdia, "hdlr", [&](const Box& hdlr) {
          // version and flags, pre_defined, then the handler type
          video = hdlr.end - hdlr.body >= 12 && d.compare(hdlr.body + 8, 4, "vide") == 0;
        });
        if (!video) return;
        descend(mdia, "minf", [&](const Box& minf) {
          descend(minf, "stbl", [&](const Box& stbl) {
            descend(stbl, "stsd", [&](const Box& stsd) {
              // version and flags, entry count, then the sample entries
              EachBox(d, stsd.body + 8, stsd.end, [&](const Box& entry) {
                // A visual sample entry's own fields take 78 bytes before its child boxes.
                if (entry.end - entry.body < 78) return;
                EachBox(d, entry.body + 78, entry.end, [&](const Box& child) {
                  if (child.type == "dvcC" || child.type == "dvvC" || child.type == "dvwC") {
                    // The type follows the 32-bit size, also in a box with a 64-bit size.
                    d.replace(child.start + 4, 4, "free");
                  }
                });
              });
            });
          });
        });
      });
    });
  });
}

}  // namespace salverin::media::stream
