// Fuzz target for the transport stream demuxer: any bytes end in frames and an error, with the
// tee seeing whole packets only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/ac4/demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ac4 = salverin::media::ac4;
  ac4::BytesSource src(std::span<const uint8_t>(data, size));
  ac4::TSDemuxer d(src, size > 0 && data[0] & 1 ? "deu" : "");
  d.tee = [](std::span<const uint8_t> p) -> base::Status {
    if (p.size() != 188 || p[0] != 0x47) std::abort();
    return base::Ok();
  };
  for (int i = 0; i < 100000; i++) {
    auto f = d.Next();
    if (!f) break;
  }
  return 0;
}
