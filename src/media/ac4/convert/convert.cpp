/*
 * Runs one conversion from an input of AC-4 frames to an ffmpeg process. Input recognises the
 * stream and yields frames, Pipeline turns them into 48 kHz PCM, and Run writes that PCM to a
 * pipe, with the remaining transport packets on a second pipe if there are other streams. The
 * first frame is decoded before ffmpeg starts, because the command line depends on what the
 * decoder reports. The pipes must then be closed before ffmpeg is waited for, and an output file
 * is renamed into place only after success.
 */
#include "media/ac4/convert/convert.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>

#include "base/process.h"
#include "media/ac4/convert/pipes.h"

namespace salverin::media::ac4::convert {

namespace {

constexpr size_t kPeekBuffer = 64 << 10;

// The last bytes of ffmpeg's error output and the converter's messages, also passed on to the
// caller's writer.
class Tail {
 public:
  static constexpr size_t kBytes = 4096;
  explicit Tail(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void Write(std::string_view s) {
    if (s.empty()) return;
    // The caller's writer runs outside the lock, so a slow one does not hold up String; the lock
    // guards text_ alone.
    if (out_) out_(s);
    std::lock_guard lock(mu_);
    text_.append(s);
    if (text_.size() > kBytes) text_.erase(0, text_.size() - kBytes);
  }
  // Returns a copy, which stays valid while other writes trim the text.
  std::string String() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::function<void(std::string_view)> out_;
  mutable std::mutex mu_;
  std::string text_;
};

// An output written under a temporary name in its final folder and renamed into place.
struct OutputFile {
  std::string final_path;
  std::string temp;

  static base::Result<OutputFile> New(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p(path);
    if (p.has_parent_path()) {
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) return base::Errorf("create output folder: {}", ec.message());
    }
    std::random_device rd;
    const std::string tag = fmt::format("{:08x}", rd());
    std::filesystem::path t = p;
    // Staying in the same folder keeps the rename within one file system. For example, news.ts
    // becomes news.tmp.0000002a.ts, with the extension still last.
    t.replace_filename(p.stem().string() + ".tmp." + tag + p.extension().string());
    return OutputFile{path, t.string()};
  }
  base::Status Commit() const {
    std::error_code ec;
    std::filesystem::rename(temp, final_path, ec);
    if (ec) {
      Discard();
      return base::Errorf("rename output: {}", ec.message());
    }
    return base::Ok();
  }
  // A failure to remove is ignored, since the file may not exist if ffmpeg never created it.
  void Discard() const {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
};

// A source that has looked at the first bytes of its input and gives them back first.
class PeekSource : public Source {
 public:
  // Keeps a reference to the input, which must outlive this object.
  PeekSource(Source& in, std::string head) : in_(in), head_(std::move(head)) {}
  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (off_ < head_.size()) {
      // A read never spans the head and the rest: asking for 4096 bytes with 2 left in the head
      // returns 2, and the next call goes to the input.
      size_t k = std::min(n, head_.size() - off_);
      std::memcpy(buf, head_.data() + off_, k);
      off_ += k;
      return k;
    }
    return in_.Read(buf, n);
  }

 private:
  Source& in_;
  std::string head_;
  size_t off_ = 0;
};

// Reads up to n bytes, fewer only at the end of the input.
base::Result<std::string> ReadUpTo(Source& in, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(reinterpret_cast<uint8_t*>(out.data() + got), n - got);
    if (!r) return r.error();
    // A read of zero bytes means the end of the input, which is no error here; the caller sees a
    // shorter string.
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Result<size_t> ReaderSource::Read(uint8_t* buf, size_t n) {
  auto r = r_.Read(std::span<char>(reinterpret_cast<char*>(buf), n));
  if (!r) {
    // A Source reports its end as zero bytes read, so the HTTP end-of-file error is translated
    // here.
    if (base::Is(r.error(), base::http::ErrEOF)) return size_t{0};
    return r.error();
  }
  return *r;
}

// The first channel sets the length; a shorter channel is padded with silence and a longer one is
// cut. Two channels of 1920 samples give 1920 * 2 * 4 = 15360 bytes.
std::string Interleave(const PCM& pcm) {
  std::string out;
  if (pcm.empty()) return out;
  const size_t n = pcm[0].size();
  out.resize(n * pcm.size() * 4);
  char* p = out.data();
  for (size_t i = 0; i < n; i++) {
    for (const auto& ch : pcm) {
      // Full scale bounds what is played, whatever gain or resampling did.
      float f = static_cast<float>(std::clamp(i < ch.size() ? ch[i] : 0.0, -1.0, 1.0));
      // Shifting the bits out keeps the byte order independent of the host: 1.0 is 0x3F800000 and
      // is written as 00 00 80 3F.
      uint32_t u = std::bit_cast<uint32_t>(f);
      p[0] = static_cast<char>(u & 0xFF);
      p[1] = static_cast<char>((u >> 8) & 0xFF);
      p[2] = static_cast<char>((u >> 16) & 0xFF);
      p[3] = static_cast<char>((u >> 24) & 0xFF);
      p += 4;
    }
  }
  return out;
}

// ---- input ----

base::Result<std::unique_ptr<Input>> Input::New(Source& in, const std::string& language) {
  auto head = ReadUpTo(in, 2);
  if (!head) return head.error();
  std::unique_ptr<Input> s(new Input());
  const std::string h = *head;
  // The readers below refer to this source, so it lives on the heap in the Input itself and gives
  // them the two bytes again.
  s->peek_ = std::make_unique<PeekSource>(in, h);
  if (h.size() == 2 && static_cast<uint8_t>(h[0]) == 0xAC &&
      (static_cast<uint8_t>(h[1]) == 0x40 || static_cast<uint8_t>(h[1]) == 0x41)) {
    s->sync_ = std::make_unique<SyncReader>(*s->peek_);
    return s;
  }
  // One byte is enough for a transport stream, so an input of just 0x47 is accepted here and fails
  // later for want of audio.
  if (!h.empty() && static_cast<uint8_t>(h[0]) == 0x47) {
    s->ts_ = std::make_unique<TSDemuxer>(*s->peek_, language);
    return s;
  }
  return ErrNotConvertible.ToError();
}

Input::~Input() = default;

base::Result<Frame> Input::Next() {
  if (ts_) return ts_->Next();
  auto data = sync_->Next();
  if (!data) return data.error();
  // Raw AC-4 carries no timestamps; Pipeline::Push takes a negative pts to mean that.
  return Frame{.pts = -1, .data = std::move(*data)};
}

// ---- decoding ----

Pipeline::Pipeline(std::unique_ptr<FrameDecoder> dec, double gain,
                   std::function<void(int64_t, const base::Error&)> on_error)
    : dec_(std::move(dec)), on_error_(std::move(on_error)), gain_(gain) {}

// Needs rs_, so it may be called only once Push has seen the first PCM. The resampler carries on
// from call to call, so pieces must be appended in playing order.
void Pipeline::Append(PCM& out, const PCM& pcm) {
  auto r = rs_->Process(pcm);
  if (out.empty()) {
    out = std::move(r);
  } else {
    for (size_t c = 0; c < out.size() && c < r.size(); c++) {
      out[c].insert(out[c].end(), r[c].begin(), r[c].end());
    }
  }
}

// Gaps are filled before the frame is decoded, so that the concealed audio comes first both in the
// decoder and in the output. On the first call there is no resampler and no expected time, hence
// nothing to fill.
base::Result<PCM> Pipeline::Push(int64_t pts, std::span<const uint8_t> data) {
  PCM out;
  if (rs_ && pts >= 0 && next_pts_ >= 0) {
    const int64_t g = pts - next_pts_;
    // Jitter of up to half a frame is ignored, and a jump of max_gap_ or more is taken as a new
    // time base and not filled. A pts that goes backwards gives a negative g and is not filled
    // either.
    if (g > frame_ticks_ / 2 && g < max_gap_) {
      // Rounds to whole frames: with 3600 ticks per frame and a gap of 10800, (10800 + 1800) /
      // 3600 gives 3 concealed frames.
      const int64_t n = (g + frame_ticks_ / 2) / frame_ticks_;
      for (int64_t i = 0; i < n; i++) {
        Append(out, dec_->Conceal());
        next_pts_ += frame_ticks_;
      }
    }
  }
  FrameDecoder::Result d = dec_->Decode(data);
  // Such a frame is not counted and does not move next_pts_, so the next stamped frame finds a gap
  // to fill.
  if (d.pcm.empty() || d.pcm[0].empty()) {
    return d.err ? *d.err : base::Error("ac4: frame produced no audio");
  }
  const PCM& pcm = d.pcm;
  if (!rs_) {
    const int64_t len = dec_->FrameLength();
    const auto [num, den] = dec_->FrameRate();
    if (len <= 0 || num <= 0 || den <= 0) return base::Error("ac4: unsupported frame rate");
    // The source rate is len * num / den, and the ratio to 48000 is reduced by the greatest common
    // divisor. With 2048 samples at 25 frames per second, a is 51200, b is 48000 and g is 3200, so
    // the resampler gets 15 and 16.
    const int64_t a = len * num, b = den * 48000;
    const int64_t g = std::gcd(a, b);
    rs_ = std::make_unique<Resampler>(static_cast<int>(b / g), static_cast<int>(a / g),
                                      static_cast<int>(pcm.size()));
    // Ticks of the 90 kHz clock, rounded down: 30000/1001 gives 3003 exactly, 24000/1001 gives
    // 3753 instead of 3753.75. A stamped frame sets next_pts_ afresh, so the loss adds up only
    // over frames without timestamps.
    frame_ticks_ = den * 90000 / num;
    max_gap_ = 900000;
  }
  // Raised before the error report, so the first frame is reported as number 1.
  frames_++;
  if (d.err && !d.waiting) {
    errors_++;
    if (on_error_) on_error_(frames_, *d.err);
  }
  if (pts >= 0) {
    next_pts_ = pts + frame_ticks_;
  } else if (next_pts_ >= 0) {
    next_pts_ += frame_ticks_;
  }
  Append(out, pcm);
  // Applied to the whole of out, so concealed frames get the same gain as decoded ones.
  if (gain_ != 1) {
    for (auto& ch : out) {
      for (double& v : ch) v *= gain_;
    }
  }
  return out;
}

// Pushes as many concealed frames through the decoder as its output lags behind, which brings out
// the real audio still inside. They do not count as frames, and without any earlier PCM the result
// is empty.
PCM Pipeline::Flush() {
  PCM out;
  if (!rs_) return out;
  for (int i = 0; i < dec_->LatencyFrames(); i++) Append(out, dec_->Conceal());
  if (gain_ != 1) {
    for (auto& ch : out) {
      for (double& v : ch) v *= gain_;
    }
  }
  return out;
}

// ---- the run ----

Outcome Run(const base::Context& ctx, Source& in, int out_fd, Options opts) {
  auto tail = std::make_shared<Tail>(opts.stderr_write);
  Outcome res;
  auto src = Input::New(in, opts.language);
  if (!src) {
    res.status = src.error();
    return res;
  }
  TSDemuxer* ts = (*src)->TS();
  std::vector<Packet> pending;
  if (ts) {
    // There is no pipe to write to yet, and pkt is only a view, so each packet is copied.
    ts->tee = [&pending](std::span<const uint8_t> pkt) {
      Packet p;
      std::copy(pkt.begin(), pkt.end(), p.begin());
      pending.push_back(p);
      return base::Ok();
    };
  }
  std::unique_ptr<FrameDecoder> dec = NewAC4Decoder();
  // Converts decibels to an amplitude factor: -6 dB gives about 0.501, and 0 dB gives exactly 1,
  // which skips the multiplication.
  Pipeline pl(std::move(dec), std::pow(10.0, opts.gain_db / 20),
              [tail](int64_t frame, const base::Error& err) {
                // The limit goes by frame number, not by the number of errors: those in frames 1
                // to 49 are written, then only those in frames 500, 1000 and so on.
                if (frame < 50 || frame % 500 == 0)
                  tail->Write(fmt::format("ac4: frame {}: {}\n", frame, err.Message()));
              });

  // Decoding until the first PCM; the transport packets wait in memory.
  std::vector<std::vector<double>> first;
  int64_t first_pts = -1;
  for (;;) {
    // Until the output file is set up there is no process, pipe or temporary file, so these early
    // exits need no cleanup.
    if (ctx.Done()) {
      res.status = ctx.Err().value_or(base::Error("cancelled"));
      return res;
    }
    auto f = (*src)->Next();
    if (!f) {
      res.status = base::Is(f.error(), ErrEndOfFile) ? ErrNoAudio.ToError() : f.error();
      return res;
    }
    auto pcm = pl.Push(f->pts, f->data);
    if (!pcm) {
      res.status = pcm.error();
      return res;
    }
    first = std::move(*pcm);
    first_pts = f->pts;
    break;
  }

  // A transport stream that carries nothing but AC-4 gives ffmpeg no stream to open once its
  // AC-4 is taken out: it is converted like raw AC-4, from the PCM alone.
  bool others = false;
  if (ts) {
    for (const auto& s : ts->Streams()) others = others || !s.ac4;
  }
  TSDemuxer* pass = others ? ts : nullptr;
  if (ts && !pass) {
    // Nobody will read the packets now, and leaving the tee in place would collect the whole
    // stream in memory.
    ts->tee = nullptr;
    pending.clear();
  }
  Command cmd{.log_level = opts.log_level,
              .codec = opts.codec,
              .format = opts.format,
              .bitrate = opts.bitrate,
              .layout = FFmpegLayout(pl.Dec().LayoutName()),
              .ts = pass != nullptr};
  if (cmd.bitrate.empty() && !opts.codec.starts_with("pcm_")) {
    cmd.bitrate = DefaultBitrate(first.size());
  }
  if (pass) {
    if (first_pts < 0) {
      tail->Write("ac4: the AC-4 track has no timestamps; audio may be out of sync\n");
      cmd.offset = 0;
    } else {
      // The first PCM out belongs to audio that lies the decoder's delay earlier. With a first pts
      // of 90000, 3600 ticks per frame and a delay of one frame, the offset is 86400 / 90000 =
      // 0.96 s.
      cmd.offset =
          static_cast<double>(first_pts - pl.FrameTicks() * pl.Dec().LatencyFrames()) / 90000;
    }
  }
  cmd.language = opts.language;
  // Without a preferred language, the output is labelled with that of the stream the demuxer
  // picked.
  if (cmd.language.empty() && ts) {
    for (const auto& s : ts->Streams()) {
      if (s.pid == ts->PID()) cmd.language = s.language;
    }
  }

  std::optional<OutputFile> outputs;
  if (!opts.output.empty()) {
    auto o = OutputFile::New(opts.output);
    if (!o) {
      res.frames = pl.Frames();
      res.errors = pl.Errors();
      res.status = o.error();
      return res;
    }
    outputs = std::move(*o);
    cmd.output = outputs->temp;
  }

  base::Command spec{.program = opts.ffmpeg, .args = cmd.Args()};
  // A value of -1 marks an end that is not open or no longer ours, and fail closes only the
  // others.
  int pcm_pipe[2] = {-1, -1}, ts_pipe[2] = {-1, -1};
  auto fail = [&](base::Error e) {
    for (int fd : {pcm_pipe[0], pcm_pipe[1], ts_pipe[0], ts_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (outputs) outputs->Discard();
    res.frames = pl.Frames();
    res.errors = pl.Errors();
    res.status = std::move(e);
    return res;
  };
  // Without O_CLOEXEC, ffmpeg would inherit the write ends of its own input pipes and never see
  // them end.
  if (::pipe2(pcm_pipe, O_CLOEXEC) != 0 || (pass && ::pipe2(ts_pipe, O_CLOEXEC) != 0)) {
    return fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  if (pass) {
    spec.stdin_fd = ts_pipe[0];
    spec.extra_fds = {pcm_pipe[0]};
  } else {
    spec.stdin_fd = pcm_pipe[0];
  }
  if (outputs) {
    spec.capture_stdout = false;
  } else {
    spec.stdout_fd = out_fd;
  }
  spec.stderr_tail_bytes = Tail::kBytes;
  // Its own process group, killed when ctx ends.
  auto ff = base::Process::Start(ctx, std::move(spec));
  if (!ff) return fail(ff.error());
  ::close(pcm_pipe[0]);
  // The parent's read ends are closed, so that writes fail once ffmpeg is gone instead of blocking
  // on a full pipe.
  pcm_pipe[0] = -1;
  if (pass) {
    ::close(ts_pipe[0]);
    ts_pipe[0] = -1;
  }
  // ffmpeg chooses which input it reads next, so plain blocking writes from one thread could stall
  // on one pipe while ffmpeg waits for the other. The descriptor now belongs to the writer.
  AsyncWriter pcm_w(pcm_pipe[1]);
  pcm_pipe[1] = -1;
  std::unique_ptr<AsyncWriter> ts_w;
  if (pass) {
    ts_w = std::make_unique<AsyncWriter>(ts_pipe[1]);
    ts_pipe[1] = -1;
  }

  if (opts.on_start) {
    opts.on_start(StartInfo{.layout = cmd.layout,
                            .codec_mode = pl.Dec().CodecModeName(),
                            .codec = cmd.codec,
                            .bitrate = cmd.bitrate,
                            .ts = ts != nullptr});
  }

  // A Status is true when it holds no error, so the conditions below read as "still fine".
  base::Status loop_err = base::Ok();
  std::set<int> ac4_pids;
  if (pass) {
    for (const auto& s : pass->Streams()) {
      if (s.ac4) ac4_pids.insert(s.pid);
    }
    // One stripper takes the waiting packets and then the live ones, in stream order. It is shared
    // because the tee below keeps using it after this block.
    auto strip = std::make_shared<Stripper>(pass->PmtPID(), ac4_pids);
    for (const auto& p : pending) {
      auto out = strip->Strip(p);
      if (!out.empty()) {
        if (auto st = ts_w->Write({reinterpret_cast<const char*>(out.data()), out.size()}); !st) {
          loop_err = st;
          break;
        }
      }
    }
    pending.clear();
    pending.shrink_to_fit();
    // From now on each call of Next feeds ffmpeg's transport input as a side effect. The lambda
    // holds a bare pointer to the writer, so the tee must be cleared before the writer is closed.
    pass->tee = [strip, w = ts_w.get()](std::span<const uint8_t> pkt) {
      auto out = strip->Strip(pkt);
      if (out.empty()) return base::Ok();
      return w->Write({reinterpret_cast<const char*>(out.data()), out.size()});
    };
  }
  if (loop_err) loop_err = pcm_w.Write(Interleave(first));
  while (loop_err && !ctx.Done()) {
    auto f = (*src)->Next();
    if (!f) {
      // The end of the input is the normal way out and leaves loop_err untouched.
      if (!base::Is(f.error(), ErrEndOfFile)) loop_err = f.error();
      break;
    }
    auto pcm = pl.Push(f->pts, f->data);
    // Once ffmpeg runs, a frame without PCM is passed over and does not end the conversion.
    if (!pcm || pcm->empty() || (*pcm)[0].empty()) continue;
    loop_err = pcm_w.Write(Interleave(*pcm));
  }
  // At the end of the input, the frames still inside the decoder's delay come out too.
  if (loop_err && !ctx.Done()) {
    PCM rest = pl.Flush();
    if (!rest.empty() && !rest[0].empty()) loop_err = pcm_w.Write(Interleave(rest));
  }
  if (ts) ts->tee = nullptr;
  // ffmpeg finishes only when its inputs end, so the writers must be closed before Wait; the other
  // order would hang.
  CloseAll({&pcm_w, ts_w.get()});
  auto exit = (*ff)->Wait();
  tail->Write((*ff)->StderrTail());

  res.frames = pl.Frames();
  res.errors = pl.Errors();
  // The most telling cause wins. When ffmpeg dies, the writes to it fail too, so its exit and
  // error text are looked at before loop_err, which would show only a broken pipe.
  if (ctx.Done()) {
    res.status = ctx.Err().value_or(base::Error("cancelled"));
  } else if (!exit) {
    res.status = base::Wrap(exit.error(), "ffmpeg");
  } else if (!exit->Success()) {
    const std::string text = tail->String();
    res.status = base::Error(text.empty() ? "ffmpeg: " + exit->String()
                                          : "ffmpeg: " + exit->String() + "\nstderr: " + text);
  } else {
    res.status = loop_err;
  }
  if (outputs) {
    // Even a complete-looking file is dropped after any error, so the final path never receives a
    // partial conversion.
    if (!res.status) {
      outputs->Discard();
    } else if (auto st = outputs->Commit(); !st) {
      res.status = st;
    }
  }
  return res;
}

base::Status FeedLive(const base::Context& ctx, const std::string& stream_url, int out_fd,
                      const std::string& ffmpeg,
                      std::function<void(std::string_view)> stderr_write) {
  // One client serves all calls; it is built on the first one.
  static base::http::Client client(base::http::ClientOptions{});
  auto u = base::http::ParseURL(stream_url);
  if (!u) return u.error();
  base::http::Request req;
  req.method = "GET";
  req.url = *u;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Wrap(resp.error(), "tuner");
  if (resp->status != 200) {
    (void)resp->ReadBody(64 << 10);
    return base::Errorf("tuner: {} {}", resp->status, resp->status_text);
  }
  // Reads from the response body by reference, so resp has to stay alive until Run returns.
  ReaderSource src(*resp->body);
  // No output path is set, so ffmpeg writes to out_fd, and the "pcm_" codec keeps a default
  // bitrate from being added.
  auto out = Run(ctx, src, out_fd,
                 {.ffmpeg = ffmpeg,
                  .codec = "pcm_f32le",
                  .format = "nut",
                  .stderr_write = std::move(stderr_write)});
  return out.status;
}

}  // namespace salverin::media::ac4::convert
