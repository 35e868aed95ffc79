// The subtitle routes: one embedded track streamed as WebVTT, SRT or Matroska, several text
// tracks of a file from one ffmpeg read as a multipart reply, and picture subtitles read as SRT
// text by tesseract.
//
// A streamed reply has begun with 200 before the work is known to have succeeded, so each one
// ends with a trailer that says how it went: "ok", or the failure. A reply without that trailer,
// or with anything else in it, is incomplete.
#include "kavrin/data/wire/subtitles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/localworker/worker/server.h"
#include "media/ffexec/ffexec.h"
#include "media/ocr/ocr.h"
#include "media/subtitle/subtitle.h"

namespace kavrin::worker {

namespace http = base::http;
namespace ffexec = salverin::media::ffexec;

namespace {

// 45 minutes for one whole ffmpeg run, whether it extracts one track or a batch.
constexpr auto kExtractLimit = std::chrono::seconds(2700);
constexpr size_t kCopyChunk = 64 << 10;
// Counted after repeated indexes have been dropped.
constexpr size_t kMaxBatch = 64;
constexpr int64_t kMaxUpload = 256LL << 20;
constexpr std::string_view kSubtitleResult = "X-Kavrin-Subtitle-Result";
constexpr std::string_view kOcrResult = "X-Kavrin-Ocr-Result";
constexpr std::string_view kSRTType = "application/x-subrip; charset=utf-8";

// How one output format is asked of ffmpeg ("-c:s" and "-f") and named to the client.
struct Format {
  std::string codec;
  std::string muxer;
  std::string content_type;
};

// Anything but "mks" and "srt" (exactly) is WebVTT.
Format FormatOf(std::string_view name) {
  if (name == "mks") return {"copy", "matroska", "video/x-matroska"};
  if (name == "srt") return {"srt", "srt", std::string(kSRTType)};
  return {"webvtt", "webvtt", "text/vtt; charset=utf-8"};
}

// A stream index: a whole number, not negative.
std::optional<int> ParseIndex(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must use up the whole text: "2x" stops at the x and is refused. "-1" parses but is
  // negative, and a number too large for int sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Three lower-case letters, optionally "_" and more of them ("eng", "chi_sim").
bool PlainLanguage(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // The length is tested first, since begin() + 3 would lie past the end of a shorter text.
  if (s.size() < 3 || !std::all_of(s.begin(), s.begin() + 3, lower)) return false;
  if (s.size() == 3) return true;
  // "chi_sim" passes. "chi_" fails for want of a letter after the underscore, and "eng+fra" fails
  // on the plus sign.
  return s[3] == '_' && s.size() > 4 && std::all_of(s.begin() + 4, s.end(), lower);
}

// A file read through the Reader interface; closed with the object.
class FileReader : public http::Reader {
 public:
  // Takes over the descriptor, so the caller must not close it as well.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Errorf("read: {}", std::strerror(errno));
    // The Reader interface reports the end as the error ErrEOF, not as a count of 0.
    if (n == 0) return http::ErrEOF.ToError();
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Removes a path (and everything under it) on every way out.
class RemoveLater {
 public:
  explicit RemoveLater(std::string path) : path_(std::move(path)) {}
  ~RemoveLater() {
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the path as soon as the first of the two went away.
  RemoveLater(const RemoveLater&) = delete;
  RemoveLater& operator=(const RemoveLater&) = delete;

 private:
  std::string path_;
};

// A path that leads out of the media root is as good as missing; any other failure to look the
// file up is what running ffmpeg on it would have reported.
int SubtitleConfineStatus(const base::Error& err) {
  return base::Is(err, ErrPathEscapes) ? 404 : 422;
}

}  // namespace

// Streams ffmpeg's stdout straight into the reply. Until WriteHeader a failure gets its own status
// code; after it, the trailer is the only place left to report one.
void Server::HandleSubtitles(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  auto path = Resolve(q.Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  std::optional<int> index = ParseIndex(q.Get("index"));
  if (!index) return WriteError(w, 400, "index is required");
  auto real = Confine(*path);
  if (!real) return WriteError(w, SubtitleConfineStatus(real.error()), real.error());
  Format f = FormatOf(q.Get("format"));

  // The run ends at the time limit or with the request, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kExtractLimit);
  // ffmpeg is given the confined path, not the text of the query. "0:2" is the third stream of the
  // file counted over all kinds, not the third subtitle.
  auto cmd = ffexec::Command(
      ctx, cfg_.ffmpeg_bin,
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", ffexec::InputPath(*real), "-map",
       fmt::format("0:{}", *index), "-c:s", f.codec, "-f", f.muxer, "-"});
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  if (auto st = cmd->Start(); !st) {
    cancel();
    return WriteError(w, 500, st.error());
  }
  w.Headers().Set("Content-Type", f.content_type);
  // The trailer has to be announced before the headers go out.
  w.Headers().Set("Trailer", kSubtitleResult);
  w.WriteHeader(200);
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = cmd->Process()->Read(buf.data(), buf.size());
    // The end of the output and a read error both leave the loop; Wait then tells which of them it
    // was.
    if (!n || *n == 0) break;
    // A server that stopped reading changes nothing: ffmpeg's output is read to its end, and
    // the request's end stops ffmpeg.
    if (w.Write(std::string_view(buf.data(), *n))) (void)w.Flush();
  }
  // The process has ended before its stderr tail is taken for the message.
  auto status = cmd->Wait();
  cancel();
  std::string tail = cmd->Process()->StderrTail();
  std::optional<base::Error> failure;
  // Two different failures: Wait itself failed, or ffmpeg ran and ended badly. Only the second
  // carries the stderr text in its message.
  if (!status) {
    failure = status.error();
  } else if (!status->Success()) {
    failure = ffexec::Error{base::Error(status->String()), tail}.ToError();
  }
  if (failure) {
    base::log::Warn("subtitle extraction failed", {{"path", *path},
                                                   {"index", *index},
                                                   {"err", failure->Message()},
                                                   {"stderr", base::text::TrimSpace(tail)}});
    w.SetTrailer(kSubtitleResult, failure->Message());
    return;
  }
  w.SetTrailer(kSubtitleResult, "ok");
}

// Unlike the single-track route, this one lets ffmpeg finish into temporary files before it sends
// anything, so an extraction failure still gets a proper status code.
void Server::HandleSubtitlesBatch(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  auto path = Resolve(q.Get("path"));
  if (!path) return WriteError(w, 400, path.error());
  std::string format = q.Get("format");
  if (format == "mks") return WriteError(w, 400, "batch extraction only converts text subtitles");
  std::vector<int> indexes;
  std::set<int> seen;
  for (const std::string& v : q.All("index")) {
    std::optional<int> i = ParseIndex(v);
    if (!i) return WriteError(w, 400, fmt::format("bad index {}", base::Quote(v)));
    // Drops repeats but keeps the order of first appearance: 3, 3, 2 becomes 3, 2. A repeat would
    // otherwise give two outputs the same file name.
    if (seen.insert(*i).second) indexes.push_back(*i);
  }
  if (indexes.empty() || indexes.size() > kMaxBatch) {
    return WriteError(w, 400, fmt::format("between 1 and {} indexes are required", kMaxBatch));
  }
  auto real = Confine(*path);
  if (!real) return WriteError(w, SubtitleConfineStatus(real.error()), real.error());
  Format f = FormatOf(format == "srt" ? "srt" : "");

  std::string tmpl = base::path::Join({cfg_.work_dir, "subtitles-XXXXXX"});
  // mkdtemp replaces the X's in place, so from here on tmpl is the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return WriteError(w, 500, fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  }
  // Declared only once the folder exists, and alive until the last part has been sent from it.
  RemoveLater cleanup(tmpl);
  std::vector<std::string> outputs;
  // outputs[k] belongs to indexes[k], and the reply loop below relies on that pairing.
  for (int i : indexes) outputs.push_back(base::path::Join({tmpl, fmt::format("{}.sub", i)}));

  auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kExtractLimit);
  auto cmd = ffexec::Command(
      ctx, cfg_.ffmpeg_bin,
      salverin::media::subtitle::ExtractBatchArgs(*real, indexes, outputs, f.codec, f.muxer));
  cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  // The tracks go to files, and nothing here reads stdout.
  cmd->Spec().capture_stdout = false;
  // A failed start, a failed wait and a bad exit status are gathered into run, so one branch
  // handles all three.
  base::Status run = cmd->Start();
  if (run) {
    auto status = cmd->Wait();
    if (!status) {
      run = status.error();
    } else if (!status->Success()) {
      run = base::Error(status->String());
    }
  }
  cancel();
  if (!run) {
    // The process is checked first because a failed Start may have left none.
    std::string tail = cmd->Process() ? cmd->Process()->StderrTail() : "";
    std::string indexes_text;
    for (int i : indexes) indexes_text += (indexes_text.empty() ? "" : ",") + std::to_string(i);
    base::log::Warn("subtitle batch extraction failed", {{"path", *path},
                                                         {"indexes", indexes_text},
                                                         {"err", run.error().Message()},
                                                         {"stderr", base::text::TrimSpace(tail)}});
    return WriteError(w, 422, ffexec::Error{run.error(), tail}.Message());
  }

  // The boundary is made before WriteHeader, while a failure can still be answered with 500.
  auto boundary = wire::NewBoundary();
  if (!boundary) return WriteError(w, 500, boundary.error());
  wire::MultipartWriter mw([&w](std::string_view p) { return w.Write(p); }, *boundary);
  w.Headers().Set("Content-Type", mw.ContentType());
  w.WriteHeader(200);
  for (size_t k = 0; k < indexes.size(); ++k) {
    int fd = ::open(outputs[k].c_str(), O_RDONLY | O_CLOEXEC);
    // ffmpeg wrote nothing for this index.
    if (fd < 0) continue;
    FileReader file(fd);
    if (auto st = wire::WriteSubtitlePart(mw, indexes[k], f.content_type, file); !st) {
      // The closing boundary is left out, so the server sees the reply cut short.
      w.Abort();
      return;
    }
  }
  (void)mw.Close();
}

// Saves the whole upload to a file first, then streams each cue as it is recognised. WriteHeader
// is not called here, so the status stays open until the first cue is written.
void Server::HandleSubtitleOCR(http::ResponseWriter& w, http::Request& r) {
  if (!ocr_) return WriteError(w, 501, "tesseract is not installed on this worker");
  const base::Context& ctx = r.Ctx();
  auto lang = ocr_->Language(ctx, r.url.Query().Get("lang"));
  if (!lang) return WriteError(w, 422, lang.error());
  // Only a plain language name reaches tesseract.
  if (!PlainLanguage(*lang)) {
    return WriteError(w, 422,
                      fmt::format("{} for {} on this worker", ocr::ErrNoLanguageData.Text(),
                                  base::Quote(r.url.Query().Get("lang"))));
  }

  std::string tmpl = base::path::Join({cfg_.work_dir, "ocr-XXXXXX.mks"});
  // 4 is the length of the suffix ".mks", which mkstemps leaves alone; the two must change
  // together.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return WriteError(w, 500, fmt::format("mkstemp {}: {}", tmpl, std::strerror(errno)));
  RemoveLater cleanup(tmpl);
  int64_t received = 0;
  std::optional<base::Error> upload;
  std::string buf(kCopyChunk, '\0');
  // Reads up to one byte past the limit to tell a full-size upload from one too large. With
  // 268,435,456 bytes received, want is 1; if that byte arrives, the loop ends and the size check
  // refuses the upload.
  while (received <= kMaxUpload) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxUpload + 1 - received));
    auto n = r.body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (!base::Is(n.error(), http::ErrEOF)) upload = n.error();
      break;
    }
    // write may take fewer bytes than offered, so it goes on from off until the chunk is stored.
    for (size_t off = 0; off < *n && !upload;) {
      ssize_t k = ::write(fd, buf.data() + off, *n - off);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        upload = base::Errorf("write {}: {}", tmpl, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(k);
    }
    if (upload) break;
    received += static_cast<int64_t>(*n);
  }
  // close can report a write that failed late. An earlier error is kept, as it is nearer the
  // cause.
  if (::close(fd) != 0 && !upload) {
    upload = base::Errorf("close {}: {}", tmpl, std::strerror(errno));
  }
  if (upload) return WriteError(w, 400, *upload);
  if (received == 0 || received > kMaxUpload) {
    return WriteError(w, 400, "send the subtitle track as Matroska, up to 256 MB");
  }

  w.Headers().Set("Content-Type", kSRTType);
  w.Headers().Set("Trailer", kOcrResult);
  int cues = 0;
  auto writer = [&w](std::string_view p) { return w.Write(p); };
  base::Status st = ocr_->Convert(
      ctx, tmpl, *lang, [&](base::Duration start, base::Duration end, std::string_view text) {
        // Counted before the write, so a cue that fails halfway still marks the reply as begun.
        // The count also numbers the SRT cues from 1.
        ++cues;
        if (auto ws = ocr::WriteSRT(writer, cues, start, end, text); !ws) return ws;
        return w.Flush();
      });
  if (!st) {
    base::log::Warn("subtitle OCR failed",
                    {{"lang", *lang}, {"cues", cues}, {"err", st.error().Message()}});
    // With a cue already sent the status cannot change, so the failure goes into the trailer. With
    // none, the announced trailer is withdrawn and a plain 422 is sent.
    if (cues > 0) {
      w.SetTrailer(kOcrResult, st.error().Message());
      return;
    }
    w.Headers().Del("Trailer");
    return WriteError(w, 422, st.error());
  }
  if (cues == 0) {
    w.Headers().Del("Trailer");
    return WriteError(w, 422, "no text was found in the subtitle images");
  }
  w.SetTrailer(kOcrResult, "ok");
}

}  // namespace kavrin::worker
