// The AC-4 decoder of the package, with its QMF-domain tools, as the converter uses it.
#include "media/ac4/decoder.h"

#include "media/ac4/convert/convert.h"
#include "media/ac4/qmf_tools.h"

namespace salverin::media::ac4::convert {

namespace {

// Adapts Decoder to the FrameDecoder interface: calls go straight to dec_, and only the result of
// Decode and the codec mode name are changed on the way.
class AC4Decoder : public FrameDecoder {
 public:
  AC4Decoder() : dec_(NewQmfTools()) {}
  Result Decode(std::span<const uint8_t> frame) override {
    Decoded d = dec_.Decode(frame);
    // The samples are taken before the status is looked at, since a failed frame can still carry
    // concealed audio.
    Result r{.pcm = std::move(d.pcm)};
    if (!d.status) {
      r.err = d.status.error();
      // waiting tells the wait for an I-frame apart from other errors; err is set in both cases.
      r.waiting = base::Is(d.status.error(), ErrWaitingForIFrame);
    }
    return r;
  }
  PCM Conceal() override { return dec_.Conceal(); }
  std::string LayoutName() const override { return dec_.OutputLayout().name; }
  int FrameLength() const override { return dec_.FrameLength(); }
  std::pair<int64_t, int64_t> FrameRate() const override {
    auto [num, den] = dec_.FrameRate();
    return {num, den};
  }
  int LatencyFrames() const override { return dec_.LatencyFrames(); }
  std::string CodecModeName() const override {
    std::string name = dec_.CodecModeName();
    // Callers get an empty name while no codec mode is known.
    return name == "unknown" ? "" : name;
  }

 private:
  Decoder dec_;
};

}  // namespace

std::unique_ptr<FrameDecoder> NewAC4Decoder() { return std::make_unique<AC4Decoder>(); }

}  // namespace salverin::media::ac4::convert
