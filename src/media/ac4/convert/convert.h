// The AC-4 converter: lets ffmpeg process a stream whose audio is AC-4 without decoding AC-4
// itself. The AC-4 audio is decoded here, resampled to 48 kHz and given to ffmpeg as raw float
// PCM on a second pipe, beside the transport stream without its AC-4 streams (video and other
// streams copied); ffmpeg re-encodes the audio (E-AC-3 by default) into one output stream. A raw
// AC-4 elementary stream is converted the same way without the video input.
//
//   auto out = convert::Run(ctx, source, -1, {.output = "/recordings/news.ts"});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "media/ac4/demux.h"
#include "media/ac4/resample.h"
#include "media/ac4/sync.h"

namespace salverin::media::ac4::convert {

inline const base::Sentinel ErrNotConvertible{
    "input is neither an MPEG transport stream nor raw AC-4"};
inline const base::Sentinel ErrNoAudio{"no AC-4 audio found"};

using PCM = std::vector<std::vector<double>>;

// What the converter needs of a decoder.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  struct Result {
    PCM pcm;  // empty when the frame failed before the decoder was configured
    std::optional<base::Error> err;
    // The error is only the wait for the first I-frame, which is not counted.
    bool waiting = false;
  };
  virtual Result Decode(std::span<const uint8_t> frame) = 0;
  // One frame without new data; empty before configuration.
  virtual PCM Conceal() = 0;
  // Once configured: "mono", "stereo", "5.0" or "5.1".
  virtual std::string LayoutName() const = 0;
  virtual int FrameLength() const = 0;
  // The frame rate as numerator and denominator.
  virtual std::pair<int64_t, int64_t> FrameRate() const = 0;
  // The frames by which the output lags the input.
  virtual int LatencyFrames() const = 0;
  // "simple", "aspx", ...; empty when unknown.
  virtual std::string CodecModeName() const = 0;
};

// The AC-4 decoder of this package.
std::unique_ptr<FrameDecoder> NewAC4Decoder();

// What the converter tells once ffmpeg has started.
struct StartInfo {
  std::string layout;      // the ffmpeg channel layout of the PCM
  std::string codec_mode;  // the decoder's codec mode name, empty when unknown
  std::string codec;
  std::string bitrate;
  bool ts = false;  // the input was a transport stream
};

struct Options {
  std::string ffmpeg = "ffmpeg";
  // The preferred AC-4 stream language, also written into the output's audio metadata.
  std::string language;
  double gain_db = 0;
  // ffmpeg's audio encoder; "pcm_..." means uncompressed output.
  std::string codec = "eac3";
  // Empty: by channel count (none for "pcm_..." codecs).
  std::string bitrate;
  std::string format = "mpegts";
  // The output file, written under a temporary name and moved into place once ffmpeg has
  // finished; empty: ffmpeg writes to the descriptor given to Run.
  std::string output;
  std::string log_level = "error";
  // Receives ffmpeg's error output (once it has ended) and the converter's own messages; the
  // converter also keeps the last 4096 bytes of both for its errors.
  std::function<void(std::string_view)> stderr_write;
  std::function<void(const StartInfo&)> on_start;
};

struct Outcome {
  int64_t frames = 0;  // frames that produced PCM
  int64_t errors = 0;  // decoding errors counted
  base::Status status = base::Ok();
};

// Converts the input (a transport stream or raw AC-4) until it ends, ctx is cancelled or
// something fails. Without Options::output, ffmpeg writes to out_fd (the caller keeps it).
Outcome Run(const base::Context& ctx, Source& in, int out_fd, Options opts);

// Feeds a live ladder from a tuner channel whose audio is AC-4: reads the channel's stream and
// writes it to out_fd with the video unchanged and the audio as 32-bit float PCM in NUT.
base::Status FeedLive(const base::Context& ctx, const std::string& stream_url, int out_fd,
                      const std::string& ffmpeg,
                      std::function<void(std::string_view)> stderr_write);

// A Source over an HTTP body (a tuner's stream).
class ReaderSource : public Source {
 public:
  explicit ReaderSource(base::http::Reader& r) : r_(r) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  base::http::Reader& r_;
};

// The converter's input: a transport stream or raw AC-4, told apart by their first bytes.
class Input {
 public:
  static base::Result<std::unique_ptr<Input>> New(Source& in, const std::string& language);
  ~Input();
  // The next frame; ErrEndOfFile at the end.
  base::Result<Frame> Next();
  // The demuxer of a transport stream, null for raw AC-4.
  TSDemuxer* TS() const { return ts_.get(); }

 private:
  Input() = default;
  std::unique_ptr<Source> peek_;
  std::unique_ptr<TSDemuxer> ts_;
  std::unique_ptr<SyncReader> sync_;
};

// Decoding, gap filling and resampling of one stream.
class Pipeline {
 public:
  Pipeline(std::unique_ptr<FrameDecoder> dec, double gain,
           std::function<void(int64_t, const base::Error&)> on_error);
  // The 48 kHz PCM that the frame (and any gap before it) produced, one list per channel; an
  // error and no PCM before the decoder is configured.
  base::Result<PCM> Push(int64_t pts, std::span<const uint8_t> data);
  // At the end of the stream: the decoder's delayed frames, played out.
  PCM Flush();

  FrameDecoder& Dec() { return *dec_; }
  int64_t Frames() const { return frames_; }
  int64_t Errors() const { return errors_; }
  int64_t FrameTicks() const { return frame_ticks_; }

 private:
  void Append(PCM& out, const PCM& pcm);

  std::unique_ptr<FrameDecoder> dec_;
  int64_t frames_ = 0;
  int64_t errors_ = 0;
  std::function<void(int64_t, const base::Error&)> on_error_;
  std::unique_ptr<Resampler> rs_;
  int64_t frame_ticks_ = 0;
  int64_t next_pts_ = -1;
  int64_t max_gap_ = 900000;
  double gain_ = 1;
};

// The PCM as 32-bit little-endian floats, interleaved sample by sample.
std::string Interleave(const PCM& pcm);

}  // namespace salverin::media::ac4::convert
