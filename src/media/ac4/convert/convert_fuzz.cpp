// Fuzz target for the converter's input side: telling a transport stream from raw AC-4, reading
// its frames, decoding them (with the QMF-domain tools) and resampling, and taking the AC-4
// streams out of every transport packet (the PMT rewrite). Any input must end in an error or the
// end of input, without ffmpeg.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/ac4/convert/convert.h"
#include "media/ac4/convert/pipes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace conv = salverin::media::ac4::convert;
  namespace ac4 = salverin::media::ac4;
  ac4::BytesSource src(std::span<const uint8_t>(data, size));
  auto in = conv::Input::New(src, "eng");
  if (!in) return 0;
  std::vector<conv::Packet> packets;
  if (ac4::TSDemuxer* ts = (*in)->TS()) {
    ts->tee = [&](std::span<const uint8_t> pkt) {
      if (packets.size() < 4096) {
        conv::Packet p;
        std::copy(pkt.begin(), pkt.end(), p.begin());
        packets.push_back(p);
      }
      return base::Ok();
    };
  }
  conv::Pipeline pl(conv::NewAC4Decoder(), 1, nullptr);
  for (int i = 0; i < 10000; i++) {
    auto f = (*in)->Next();
    if (!f) break;
    if (i < 64) (void)pl.Push(f->pts, f->data);
  }
  if (ac4::TSDemuxer* ts = (*in)->TS()) {
    std::set<int> pids;
    for (const auto& s : ts->Streams()) {
      if (s.ac4) pids.insert(s.pid);
    }
    conv::Stripper strip(ts->PmtPID(), pids);
    for (const auto& p : packets) (void)strip.Strip(p);
    for (const auto& p : packets) (void)conv::RewritePMT(p, {0x100, 0x101, 0x1FFF});
  }
  return 0;
}
