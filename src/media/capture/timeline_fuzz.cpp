// Fuzz target for the clock of a recording's pieces: any bytes, cut into pieces and chunks by
// the input's first bytes, come out as many as went in, and an observed file's end is read
// without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/capture/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t pieces = 1 + data[0] % 4;
  const size_t chunk = 1 + data[1] * 13;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  salverin::media::capture::Timeline tl;
  tl.Observe(in.substr(0, in.size() / 3));
  size_t out = 0;
  auto sink = [&](std::string_view d) -> base::Status {
    out += d.size();
    return base::Ok();
  };
  const size_t each = in.size() / pieces + 1;
  for (size_t p = 0; p * each < in.size(); p++) {
    std::string_view piece = in.substr(p * each, each);
    tl.Begin();
    for (size_t at = 0; at < piece.size(); at += chunk)
      (void)tl.Feed(piece.substr(at, chunk), sink);
    (void)tl.End(sink);
  }
  if (out != in.size()) std::abort();
  return 0;
}
