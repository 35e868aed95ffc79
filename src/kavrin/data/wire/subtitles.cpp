/*
 * Writes and reads batches of subtitle streams as a multipart/mixed message, in chunks rather than
 * whole. To write, each stream goes through WriteSubtitlePart, and Close then ends the message. To
 * read, ReadSubtitleBatch takes the boundary from the content type and calls back once per part.
 * Moving to the next part and reading a body consume the same buffer, so a part's body can be read
 * only until the reader moves on.
 */
#include "kavrin/data/wire/subtitles.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/random.h"
#include "base/text.h"

namespace kavrin::wire {

namespace http = base::http;
namespace text = base::text;

namespace {

// The most a part's header block may hold.
constexpr size_t kMaxPartHeader = 16 << 10;
// The size of one read from a stream, both when filling the parser's buffer and when copying a
// body out.
constexpr size_t kReadChunk = 64 << 10;

// The media type (lower case) and the "boundary" parameter of a content type.
std::pair<std::string, std::string> ParseMultipartType(std::string_view content_type) {
  // Without a semicolon semi is npos, so substr takes the whole text, the loop is skipped and the
  // boundary stays empty.
  size_t semi = content_type.find(';');
  std::string type = text::ToLowerASCII(text::TrimSpace(content_type.substr(0, semi)));
  std::string boundary;
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        text::ToLowerASCII(text::TrimSpace(param.substr(0, eq))) == "boundary") {
      std::string_view value = text::TrimSpace(param.substr(eq + 1));
      // The size check keeps a single quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      boundary = std::string(value);
    }
    // next counts from the start of rest, so semi + 1 is added to get an index into content_type.
    // In "a/b;x=1;boundary=q", semi 3 and next 3 give 7, the second semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {type, boundary};
}

// Reads a multipart body from a stream, one part at a time.
class MultipartReader {
 public:
  MultipartReader(http::Reader& r, const std::string& boundary)
      // The leading line break lets the first boundary line match like every later one.
      : r_(r), delim_("\r\n--" + boundary), buf_("\r\n") {}

  // Moves to the next part and reads its headers; false at the closing boundary.
  base::Result<bool> NextPart(http::Header* header) {
    // Skip what is left of the current part (or the preamble).
    for (;;) {
      size_t pos = buf_.find(delim_);
      if (pos != std::string::npos) {
        buf_.erase(0, pos + delim_.size());
        break;
      }
      // The buffer may end in the first bytes of a delimiter, so one byte less than its length is
      // kept. With a 10-byte delimiter and 100 bytes buffered, 91 are dropped and 9 stay.
      if (buf_.size() >= delim_.size()) buf_.erase(0, buf_.size() - delim_.size() + 1);
      if (auto st = Fill(); !st) return st.error();
    }
    // "--" closes the message; otherwise the rest of the boundary line is padding.
    while (buf_.size() < 2) {
      if (auto st = Fill(); !st) return st.error();
    }
    if (buf_.starts_with("--")) return false;
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      // Checked before each further read, so buf_ can pass the limit by a chunk but can't grow
      // without end when no line break comes.
      if (buf_.size() > kMaxPartHeader) return base::Error("multipart: malformed boundary line");
      if (auto st = Fill(); !st) return st.error();
    }
    // Other text here means that the match was only the start of a longer line, such as "--abc"
    // for the boundary "ab".
    if (!text::TrimSpace(std::string_view(buf_).substr(0, eol)).empty()) {
      return base::Error("multipart: malformed boundary line");
    }
    buf_.erase(0, eol + 2);
    // The part's headers, up to the empty line.
    size_t end;
    for (;;) {
      // A part without headers begins with the empty line itself; the search below would miss it
      // or match inside the body.
      if (buf_.starts_with("\r\n")) {
        end = 0;
        break;
      }
      if ((end = buf_.find("\r\n\r\n")) != std::string::npos) {
        // Takes in the last header's own line break, so the block holds whole lines. "A: b" with
        // two line breaks is found at 4, end becomes 6, and the erase after the loop removes 8
        // bytes, empty line included.
        end += 2;
        break;
      }
      if (buf_.size() > kMaxPartHeader) return base::Error("multipart: part header too large");
      if (auto st = Fill(); !st) return st.error();
    }
    // The block is a view into buf_, so buf_ must not change until the loop is done.
    std::string_view block = std::string_view(buf_).substr(0, end);
    *header = http::Header();
    while (!block.empty()) {
      size_t nl = block.find("\r\n");
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return base::Error("multipart: malformed part header");
      }
      header->Add(text::TrimSpace(line.substr(0, colon)), text::TrimSpace(line.substr(colon + 1)));
    }
    buf_.erase(0, end + 2);
    return true;
  }

  // Reads the current part's body; ErrEOF at its end.
  base::Result<size_t> ReadPart(std::span<char> out) {
    for (;;) {
      size_t pos = buf_.find(delim_);
      // While no delimiter is in sight, the tail that could be its beginning is held back. With a
      // 12-byte delimiter, 50 buffered bytes give 39 to hand out, and 11 or fewer give 0, which
      // leads to another read.
      size_t avail = pos != std::string::npos           ? pos
                     : buf_.size() >= delim_.size() - 1 ? buf_.size() - (delim_.size() - 1)
                                                        : 0;
      // The delimiter stays in the buffer, so further reads report the end again and NextPart can
      // still find it.
      if (pos == 0) return http::ErrEOF.ToError();
      if (avail > 0) {
        size_t n = std::min(avail, out.size());
        std::memcpy(out.data(), buf_.data(), n);
        buf_.erase(0, n);
        return n;
      }
      if (auto st = Fill(); !st) return st.error();
    }
  }

 private:
  base::Status Fill() {
    if (eof_) return base::Error("multipart: unexpected end of the message");
    char chunk[kReadChunk];
    auto n = r_.Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      // Callers ask for more only while a boundary or header is still due, so the end of the
      // stream becomes an ordinary error. Passing ErrEOF on would make a body cut short look
      // complete.
      if (!base::Is(n.error(), http::ErrEOF)) return n.error();
      eof_ = true;
      return base::Error("multipart: unexpected end of the message");
    }
    buf_.append(chunk, *n);
    return base::Ok();
  }

  // Not owned: the stream must outlive this reader.
  http::Reader& r_;
  std::string delim_;
  std::string buf_;
  bool eof_ = false;
};

// The body of the current part as a Reader.
class PartBody : public http::Reader {
 public:
  explicit PartBody(MultipartReader& m) : m_(m) {}
  base::Result<size_t> Read(std::span<char> buf) override { return m_.ReadPart(buf); }

 private:
  MultipartReader& m_;
};

}  // namespace

std::string MultipartWriter::ContentType() const {
  return "multipart/mixed; boundary=" + boundary_;
}

base::Status MultipartWriter::CreatePart(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Later boundaries begin with a line break, which ends the body before them and belongs to the
  // delimiter, not to the body.
  std::string out = first_ ? "--" + boundary_ + "\r\n" : "\r\n--" + boundary_ + "\r\n";
  first_ = false;
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return sink_(out);
}

base::Status MultipartWriter::Close() {
  // With no part written, the message is the closing boundary alone, which the reader takes as an
  // empty batch.
  return sink_(first_ ? "--" + boundary_ + "--\r\n" : "\r\n--" + boundary_ + "--\r\n");
}

base::Result<std::string> NewBoundary() { return base::RandomHex(15); }

base::Status WriteSubtitlePart(MultipartWriter& w, int64_t index, std::string_view content_type,
                               http::Reader& body) {
  if (auto st = w.CreatePart({{"Content-Type", std::string(content_type)},
                              {"X-Subtitle-Index", fmt::format("{}", index)}});
      !st) {
    return st;
  }
  std::string buf(kReadChunk, '\0');
  for (;;) {
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      // The part is not ended here; the boundary that the next CreatePart or Close writes does
      // that.
      if (base::Is(n.error(), http::ErrEOF)) return base::Ok();
      return n.error();
    }
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

base::Status ReadSubtitleBatch(std::string_view content_type, http::Reader& body,
                               const SubtitlePartFunc& fn) {
  auto [type, boundary] = ParseMultipartType(content_type);
  // An empty boundary is refused because the delimiter would shrink to a line break and two
  // dashes, which subtitle text can contain.
  if (type != "multipart/mixed" || boundary.empty()) {
    return base::Errorf("unexpected subtitle batch type {}", base::Quote(content_type));
  }
  MultipartReader reader(body, boundary);
  http::Header header;
  for (;;) {
    auto more = reader.NextPart(&header);
    if (!more) return more.error();
    if (!*more) return base::Ok();
    std::string raw = header.Get("X-Subtitle-Index");
    int64_t index = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    // The whole text must be a number: "3" gives 3, "3x" stops before its end, and a value too
    // large for int64_t sets ec.
    if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
      return base::Error("subtitle batch part without a stream index");
    }
    PartBody part(reader);
    // The callback may leave the body partly unread, as NextPart skips the rest. It must not keep
    // the part, which lives for one round of the loop, and an error from it ends the batch.
    if (auto st = fn(index, header.Get("Content-Type"), part); !st) return st;
  }
}

}  // namespace kavrin::wire
