// Writes a Matroska file with one DVD subtitle track whose cues are pictures of the given words
// (block capitals of H, E, L, O, W, R, D and spaces), one cue of a second every two seconds from
// the first second. The farm subtitle checks and the recognition benchmark mux it into a film.
// Usage: vobsub_sample OUT.mks "HELLO WORLD" ["LOWER WHEEL" ...]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/ocr/testing.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.mks WORDS...\n", argv[0]);
    return 2;
  }
  namespace t = ::salverin::media::ocr::testing;
  std::vector<t::Cue> cues;
  for (int i = 2; i < argc; ++i) {
    const std::string words = argv[i];
    for (char c : words) {
      if (std::string_view("HELOWRD ").find(c) == std::string_view::npos) {
        std::fprintf(stderr, "only H, E, L, O, W, R, D and spaces can be drawn\n");
        return 2;
      }
    }
    std::string spu = t::EncodeSPU(t::DrawText(words, 4), 80, 380, 88);
    cues.push_back({static_cast<int64_t>(1000 + 2000 * (i - 2)), 1000, spu});
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << t::VobSubMatroska(cues);
  out.close();
  if (!out) {
    std::fprintf(stderr, "write %s failed\n", argv[1]);
    return 1;
  }
  return 0;
}
