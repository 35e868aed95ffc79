// Serving files and other seekable content: conditional requests, byte ranges and multipart
// range replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/http/http.h"
#include "base/net/file_reads.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"

namespace base::http {
namespace {

// More ranges than this in one request are answered with the whole content.
constexpr size_t kMaxRanges = 64;
// Copies of content that is not a file go through a buffer of this size at most.
constexpr size_t kCopyBuffer = 64 << 10;

class MemorySource : public ContentSource {
 public:
  explicit MemorySource(std::string s) : s_(std::move(s)) {}
  int64_t Size() const override { return static_cast<int64_t>(s_.size()); }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (off < 0) return Error("read at negative offset");
    if (off >= Size()) return size_t{0};
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), s_.data() + off, n);
    return n;
  }

 private:
  std::string s_;
};

class FileSource : public ContentSource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  int Fd() const override { return fd_; }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Errorf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
  int64_t size_;
};

Time Seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool UsableModTime(const std::optional<Time>& t) { return t && *t > Time{}; }

// The entity tags in an If-Match or If-None-Match value.
std::vector<std::string_view> ETagList(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s = text::TrimSpace(s);
    while (!s.empty() && s.front() == ',') s = text::TrimSpace(s.substr(1));
    if (s.empty()) break;
    if (s.front() == '*') {
      out.push_back("*");
      s.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    if (s.starts_with("W/")) start = 2;
    if (s.size() <= start || s[start] != '"') break;  // malformed: stop
    auto end = s.find('"', start + 1);
    if (end == std::string_view::npos) break;
    out.push_back(s.substr(0, end + 1));
    s.remove_prefix(end + 1);
  }
  return out;
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && !IsWeak(a) && !IsWeak(b) && a == b;
}
bool WeakMatch(std::string_view a, std::string_view b) {
  return !a.empty() && Opaque(a) == Opaque(b);
}

struct ByteRange {
  int64_t start;
  int64_t length;
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Parses a "bytes=" Range value against the content size.
RangeResult ParseRanges(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view part = text::TrimSpace(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = text::TrimSpace(part.substr(0, dash));
    std::string_view last = text::TrimSpace(part.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // The last n bytes.
      int64_t n;
      if (!ParseInt(last, n)) return RangeResult::kInvalid;
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      n = std::min(n, size);
      r = {size - n, n};
    } else {
      int64_t a;
      if (!ParseInt(first, a)) return RangeResult::kInvalid;
      int64_t b = size - 1;
      if (!last.empty()) {
        if (!ParseInt(last, b) || b < a) return RangeResult::kInvalid;
      }
      if (a >= size) {
        no_overlap = true;
        continue;
      }
      b = std::min(b, size - 1);
      r = {a, b - a + 1};
    }
    out.push_back(r);
  }
  if (out.empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kInvalid;
  return RangeResult::kOk;
}

// A buffer for copies, made on first use and not filled with anything beforehand.
class CopyBuffer {
 public:
  explicit CopyBuffer(int64_t want)
      : size_(static_cast<size_t>(std::clamp<int64_t>(want, 1, kCopyBuffer))) {}
  std::span<char> Get() {
    if (!data_) data_.reset(new char[size_]);
    return {data_.get(), size_};
  }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

// Copies length bytes at off to the reply; false when the reply cannot go on.
bool Copy(ResponseWriter& w, ContentSource& src, int64_t off, int64_t length, CopyBuffer& cb) {
  if (length > 0 && src.Fd() >= 0) {
    auto n = w.WriteFile(src.Fd(), off, length);
    if (n && *n == length) return true;
    // The file shrank or failed under us, or the client went: in every case the reply must
    // not pass for complete.
    w.Abort();
    return false;
  }
  while (length > 0) {
    auto buf = cb.Get();
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    auto n = src.ReadAt({buf.data(), want}, off);
    if (!n || *n == 0) {
      // The content shrank or failed under us: the client must not take this for all of it.
      w.Abort();
      return false;
    }
    if (!w.Write({buf.data(), *n})) return false;
    off += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

void WriteStatusOnly(ResponseWriter& w, int status) {
  w.Headers().Del("Content-Type");
  w.Headers().Del("Content-Length");
  w.Headers().Del("Content-Encoding");
  if (status == 304 && w.Headers().Has("ETag")) w.Headers().Del("Last-Modified");
  w.WriteHeader(status);
}

// Decides the conditional headers: 0 to go on, else the status to reply with.
int CheckPreconditions(const Request& r, std::string_view etag, const std::optional<Time>& mod) {
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  std::string im = r.header.Get("If-Match");
  if (!im.empty()) {
    bool ok = false;
    for (auto tag : ETagList(im)) {
      if (tag == "*" || StrongMatch(etag, tag)) ok = true;
    }
    if (!ok) return 412;
  } else if (std::string ius = r.header.Get("If-Unmodified-Since");
             !ius.empty() && UsableModTime(mod)) {
    if (auto t = ParseHTTPDate(ius); t && Seconds(*mod) > *t) return 412;
  }
  std::string inm = r.header.Get("If-None-Match");
  if (!inm.empty()) {
    bool match = false;
    for (auto tag : ETagList(inm)) {
      if ((tag == "*" && !etag.empty()) || WeakMatch(etag, tag)) match = true;
    }
    if (match) return get_or_head ? 304 : 412;
  } else if (std::string ims = r.header.Get("If-Modified-Since");
             !ims.empty() && get_or_head && UsableModTime(mod)) {
    if (auto t = ParseHTTPDate(ims); t && Seconds(*mod) <= *t) return 304;
  }
  return 0;
}

// True when a Range header may be used: no If-Range, or one that still names this content.
bool IfRangeHolds(const Request& r, std::string_view etag, const std::optional<Time>& mod) {
  std::string ir(text::TrimSpace(r.header.Get("If-Range")));
  if (ir.empty()) return true;
  if (ir.front() == '"' || ir.starts_with("W/")) return StrongMatch(etag, ir);
  if (!UsableModTime(mod)) return false;
  auto t = ParseHTTPDate(ir);
  return t && Seconds(*mod) == *t;
}

int OpenStatus(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return 404;
  if (err == EACCES || err == EPERM) return 403;
  return 500;
}

}  // namespace

std::unique_ptr<ContentSource> StringSource(std::string s) {
  return std::make_unique<MemorySource>(std::move(s));
}

Result<std::unique_ptr<ContentSource>> OpenFileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::WithPayload(fmt::format("open {}: {}", path, std::strerror(errno)), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("open {}: not a regular file", path);
  }
  return std::unique_ptr<ContentSource>(new FileSource(fd, st.st_size));
}

std::string FormatHTTPDate(Time t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  std::string date(text::TrimSpace(s));
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(date.c_str(), form, &tm);
    if (end && *end == '\0') return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// One piece of a reply's body: bytes of its own, or length bytes of the content at off.
struct Piece {
  std::string bytes;
  int64_t off = 0;
  int64_t length = 0;
};

// Decides the reply to a request for the content: writes its status and header fields and
// gives the pieces of its body, or nothing when the reply is whole already (a status alone, an
// error, the head of a HEAD request).
std::optional<std::vector<Piece>> PlanContent(ResponseWriter& w, Request& r,
                                              const ContentInfo& info, ContentSource& src) {
  Header& h = w.Headers();
  std::string etag = info.etag.empty() ? h.Get("ETag") : info.etag;
  if (!etag.empty()) h.Set("ETag", etag);
  if (UsableModTime(info.mod_time)) h.Set("Last-Modified", FormatHTTPDate(*info.mod_time));

  if (int status = CheckPreconditions(r, etag, info.mod_time); status != 0) {
    WriteStatusOnly(w, status);
    return std::nullopt;
  }

  const int64_t size = src.Size();
  std::string type = h.Get("Content-Type");
  if (type.empty()) {
    type = ContentTypeByExtension(info.name);
    if (type.empty()) type = "application/octet-stream";
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");
  h.Del("Content-Encoding");

  std::vector<ByteRange> ranges;
  std::string range = r.header.Get("Range");
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (!range.empty() && get_or_head && size > 0 && range.starts_with("bytes=") &&
      IfRangeHolds(r, etag, info.mod_time)) {
    switch (ParseRanges(range, size, ranges)) {
      case RangeResult::kOk:
        break;
      case RangeResult::kNoOverlap:
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        [[fallthrough]];
      case RangeResult::kInvalid:
        h.Del("Content-Type");
        WriteError(w, "416 requested range not satisfiable", 416);
        return std::nullopt;
    }
    int64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Ranges that add up to more than the content (overlaps) or too many of them get it whole.
    if (sum > size || ranges.size() > kMaxRanges) ranges.clear();
  }

  bool head = r.method == "HEAD";
  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (head) return std::nullopt;
    return std::vector<Piece>{Piece{.off = 0, .length = size}};
  }
  if (ranges.size() == 1) {
    const auto& br = ranges.front();
    h.Set("Content-Range", br.ContentRange(size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (head) return std::nullopt;
    return std::vector<Piece>{Piece{.off = br.start, .length = br.length}};
  }

  auto boundary = RandomHex(16);
  if (!boundary) {
    WriteError(w, "500 internal server error", 500);
    return std::nullopt;
  }
  std::vector<std::string> part_heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    part_heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                     i == 0 ? "" : "\r\n", *boundary, type,
                                     ranges[i].ContentRange(size)));
    total += static_cast<int64_t>(part_heads.back().size()) + ranges[i].length;
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", *boundary);
  total += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return std::nullopt;
  std::vector<Piece> pieces;
  for (size_t i = 0; i < ranges.size(); ++i) {
    pieces.push_back(Piece{.bytes = std::move(part_heads[i])});
    pieces.push_back(Piece{.off = ranges[i].start, .length = ranges[i].length});
  }
  pieces.push_back(Piece{.bytes = std::move(tail)});
  return pieces;
}

// Pieces of content at most this long go out with the reply's head, read into memory: one write
// for a short range instead of two.
constexpr int64_t kWithHead = 16 << 10;
// A client that takes none of the body for this long has its reply cut.
constexpr Duration kClientStall = std::chrono::seconds(60);

// A reply whose body goes out as the client's socket takes it, parked in between (see
// ServeContentParked).
class ParkedContent {
 public:
  ParkedContent(std::shared_ptr<ContentSource> src, std::vector<Piece> pieces, int status,
                std::function<void(int, int64_t)> done)
      : src_(std::move(src)),
        pieces_(std::move(pieces)),
        status_(status),
        done_(std::move(done)),
        progress_(Clock::now()) {}
  ~ParkedContent() { End(); }
  ParkedContent(const ParkedContent&) = delete;
  ParkedContent& operator=(const ParkedContent&) = delete;

  static void Drive(const std::shared_ptr<ParkedContent>& self, ResponseWriter& w, Request& r) {
    std::optional<ParkOn> on = self->Step(w, r);
    if (!on) return;
    if (w.Park(*on, [self](ResponseWriter& w, Request& r) { Drive(self, w, r); })) return;
    // A reply that cannot park after all sends the rest as a blocking write would.
    WillWait();
    self->Rest(w);
  }

 private:
  // Sends what the client takes now: what the reply waits for next, or nothing once it ended.
  std::optional<ParkOn> Step(ResponseWriter& w, Request& r) {
    // A context nothing made is not made here: a client that left fails the next write.
    if (r.ContextMade() && r.Ctx().Done()) return Cut(w);
    for (;;) {
      if (w.Unsent() > 0) {
        if (Clock::now() - progress_ >= kClientStall) return Cut(w);
        return ParkOn{.client_writable = true};
      }
      progress_ = Clock::now();
      if (next_ == pieces_.size()) {
        // A reply whose head waits with its body goes out now, not with a blocking write.
        if (!flushed_) {
          flushed_ = true;
          if (!w.Flush()) return Cut(w);
          continue;
        }
        End();
        return std::nullopt;
      }
      Piece& p = pieces_[next_];
      if (p.length == 0) {
        if (!p.bytes.empty() && !w.Write(p.bytes)) return Cut(w);
        ++next_;
        continue;
      }
      Result<size_t> n = size_t{0};
      if (src_->Fd() >= 0 && p.length > kWithHead && !w.CanWriteFromPipe()) {
        // The head goes first; the file's bytes follow once the client took it.
        if (!head_flushed_) {
          head_flushed_ = true;
          if (!w.Flush()) return Cut(w);
          continue;
        }
      }
      if (src_->Fd() >= 0 && w.CanWriteFromPipe()) {
        n = w.WriteFromFile(src_->Fd(), p.off, static_cast<size_t>(p.length));
        if (n && *n == 0 && w.Unsent() == 0) return Cut(w);  // the file ended early
      } else {
        auto buf = buf_.Get();
        size_t want =
            static_cast<size_t>(std::min<int64_t>(p.length, static_cast<int64_t>(buf.size())));
        auto got = src_->ReadAt({buf.data(), want}, p.off);
        if (!got || *got == 0) return Cut(w);
        if (p.length <= kWithHead) {
          // A short piece waits with the head for the reply's first write.
          if (!w.Write({buf.data(), *got})) return Cut(w);
          n = *got;
        } else {
          n = w.WriteSome({buf.data(), *got});
        }
      }
      if (!n) return Cut(w);
      p.off += static_cast<int64_t>(*n);
      p.length -= static_cast<int64_t>(*n);
      sent_ += static_cast<int64_t>(*n);
      if (p.length == 0) ++next_;
    }
  }

 public:
  // The rest of the body with blocking writes, where the reply cannot park.
  void Rest(ResponseWriter& w) {
    for (; next_ < pieces_.size(); ++next_) {
      Piece& p = pieces_[next_];
      if (p.length == 0) {
        if (!p.bytes.empty() && !w.Write(p.bytes)) break;
        continue;
      }
      int64_t before = w.Written();
      bool ok = Copy(w, *src_, p.off, p.length, buf_);
      sent_ += w.Written() - before;
      if (!ok) break;
    }
    End();
  }

 private:
  // The body cannot go on: the client must not take what it got for the whole of it.
  std::optional<ParkOn> Cut(ResponseWriter& w) {
    w.Abort();
    End();
    return std::nullopt;
  }

  void End() {
    src_.reset();
    if (auto done = std::move(done_)) {
      done_ = nullptr;
      done(status_, sent_);
    }
  }

  std::shared_ptr<ContentSource> src_;
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  int status_;
  std::function<void(int, int64_t)> done_;
  int64_t sent_ = 0;
  Time progress_;
  bool flushed_ = false;
  bool head_flushed_ = false;
  CopyBuffer buf_{kCopyBuffer};
};

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, const ContentInfo& info, ContentSource& src) {
  auto pieces = PlanContent(w, r, info, src);
  if (!pieces) return;
  CopyBuffer buf(src.Size());
  for (const Piece& p : *pieces) {
    if (p.length == 0) {
      if (!p.bytes.empty() && !w.Write(p.bytes)) return;
      continue;
    }
    if (!Copy(w, src, p.off, p.length, buf)) return;
  }
}

void ServeContentParked(ResponseWriter& w, Request& r, const ContentInfo& info,
                        std::shared_ptr<ContentSource> src,
                        std::function<void(int status, int64_t sent)> done) {
  w.WriteWithoutWaiting();
  auto pieces = PlanContent(w, r, info, *src);
  if (!pieces) {
    src.reset();
    if (done) done(w.StatusCode(), 0);
    return;
  }
  auto parked = std::make_shared<ParkedContent>(std::move(src), std::move(*pieces), w.StatusCode(),
                                                std::move(done));
  if (w.MayWriteFromPipe()) return ParkedContent::Drive(parked, w, r);
  // Not a plain socket (TLS): the body goes through memory, parked while the client is slow.
  // Where the reply cannot park at all it is written as a blocking write would.
  if (w.Park({.until = Clock::now()},
             [parked](ResponseWriter& w, Request& r) { ParkedContent::Drive(parked, w, r); })) {
    return;
  }
  WillWait();
  parked->Rest(w);
}

Result<int64_t> ResponseWriter::WriteFile(int fd, int64_t off, int64_t n) {
  CopyBuffer cb(n);
  int64_t done = 0;
  while (done < n) {
    auto buf = cb.Get();
    size_t want =
        static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(buf.size())));
    auto got = net::ReadFileAt(fd, {buf.data(), want}, off + done);
    if (!got) return got.error();
    if (*got == 0) break;
    if (auto st = Write({buf.data(), *got}); !st) return st.error();
    done += static_cast<int64_t>(*got);
  }
  return done;
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& path) {
  auto fail = [&](int err) {
    int status = OpenStatus(err);
    WriteError(w,
               fmt::format("{} {}", status,
                           status == 404   ? "page not found"
                           : status == 403 ? "forbidden"
                                           : "internal server error"),
               status);
  };
  std::string name = path;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    name = path::Join({path, "index.html"});
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno == EACCES ? EACCES : ENOENT);
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ENOENT);
  }
  FileSource src(fd, st.st_size);
  Time mod =
      Clock::from_time_t(st.st_mtim.tv_sec) +
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  int64_t mod_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  ContentInfo info{.name = name,
                   .mod_time = mod,
                   .etag = fmt::format("\"{:x}-{:x}\"", mod_ns, static_cast<int64_t>(st.st_size))};
  ServeContent(w, r, info, src);
}

Handler FileServer(std::string root) {
  return [root = path::Clean(root)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      WriteError(w, "405 method not allowed", 405);
      return;
    }
    if (r.url.path.find('\0') != std::string::npos) {
      WriteError(w, "400 bad request", 400);
      return;
    }
    // Cleaning the path as an absolute one drops every ".." that would climb above root.
    std::string rel = path::Clean("/" + r.url.path);
    std::string full = path::Join({root, rel});
    if (!path::Within(root, full)) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    ServeFile(w, r, full);
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!r.url.path.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    r.url.path.erase(0, prefix.size());
    if (r.url.path.empty() || r.url.path.front() != '/') r.url.path.insert(0, "/");
    r.url.raw_path.clear();
    h(w, r);
  };
}

}  // namespace base::http
