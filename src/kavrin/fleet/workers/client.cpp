/*
 * Calls a worker's HTTP routes through its tunnel client and turns the replies into typed results
 * or errors. Simple routes go through GetJSON or FetchBytes, which share the URL building and the
 * mapping of statuses to errors. A scan instead reads newline-separated JSON as it arrives and
 * hands entries to a callback, so the callback may have run many times before the scan fails. A
 * refusal by the worker generally becomes an error that carries the HTTP status, while a failed
 * request keeps the client's own error.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/path.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::workers {

namespace http = base::http;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kScanLimit = 3h;
constexpr base::Duration kSendLimit = 120s;
constexpr int64_t kThumbnailLimit = 16 << 20;
constexpr int64_t kFrameLimit = 4 << 20;
constexpr int64_t kCropLimit = 64 << 10;
// Scan lines are short; a longer one is a broken stream.
constexpr size_t kMaxScanLine = 1 << 20;
// Error replies are read only this far.
constexpr int64_t kErrorBodyLimit = 64 << 10;

// The query must already be encoded, because it is appended as it stands. An empty one adds no
// "?", so PushConfig gets the bare route.
std::string URL(std::string_view route, std::string_view query) {
  std::string u = std::string(tunnel::kWorkerURL) + std::string(route);
  if (!query.empty()) u += "?" + std::string(query);
  return u;
}

// Escaping keeps a "&" or "#" in a file name from ending the parameter early.
std::string PathQuery(std::string_view path) { return "path=" + http::QueryEscape(path); }

// Reads the rest of a reply so its connection goes back to the pool (errors do not matter).
void Drain(http::Response& resp) { (void)resp.ReadBody(kErrorBodyLimit); }

// The worker's answer as an error.
base::Error WorkerError(http::Response& resp) {
  // Building the text reads the body, so callers need no Drain after this. The status travels as a
  // payload, which lets a caller tell a refusal from a failed connection without parsing the
  // message.
  return base::Error::WithPayload(ReplyErrorText(resp), ReplyStatus{resp.status});
}

base::Result<http::Response> Get(const base::Context& ctx, http::Client& client,
                                 const std::string& url) {
  return client.Get(ctx, url);
}

// GET of a route with a JSON reply decoded into out.
template <typename T>
base::Status GetJSON(const base::Context& ctx, const tunnel::Worker& w, std::string_view route,
                     std::string_view path, T* out, int* status = nullptr) {
  // T needs a from_json that nlohmann can find. The status pointer is written only once a reply
  // arrived, so after a failed request it still holds what the caller put there.
  auto resp = Get(ctx, *w.Client(), URL(route, PathQuery(path)));
  if (!resp) return std::unexpected(resp.error());
  if (status) *status = resp->status;
  if (resp->status != 200) return std::unexpected(WorkerError(*resp));
  auto body = resp->ReadBody();
  if (!body) return std::unexpected(body.error());
  try {
    *out = json::parse(*body).get<T>();
  } catch (const json::exception& e) {
    // A reply that does not decode still carries status 200: the worker answered, but with a body
    // that does not fit T.
    return std::unexpected(base::Error::WithPayload(
        fmt::format("decode {} reply: {}", route, e.what()), ReplyStatus{200}));
  }
  return base::Ok();
}

// GET of bytes up to limit.
base::Result<std::string> FetchBytes(const base::Context& ctx, const tunnel::Worker& w,
                                     const std::string& url, int64_t limit) {
  auto resp = Get(ctx, *w.Client(), url);
  if (!resp) return std::unexpected(resp.error());
  // A missing file gets its own error value, so callers can match it instead of reading the
  // worker's text.
  if (resp->status == 404) {
    Drain(*resp);
    return std::unexpected(base::Error(ErrFileNotFound));
  }
  if (resp->status != 200) return std::unexpected(WorkerError(*resp));
  auto body = resp->ReadBody(limit);
  if (!body) {
    // The limit makes an oversized body an error, not a truncated result; the message names the
    // limit that was passed in.
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return std::unexpected(base::Errorf("file larger than {} bytes", limit));
    }
    return std::unexpected(body.error());
  }
  return std::move(*body);
}

// Tells a lost connection from a scan that was stopped. If ctx has ended, by cancellation or by
// the scan's time limit, the error is returned unchanged; otherwise it becomes ErrScanInterrupted
// with the original message as detail.
base::Error Interrupted(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return err;
  return base::WithDetail(ErrScanInterrupted, err.Message());
}

// Gives a fixed number of decimals: 12.5 becomes "12.50" with two and "12.500" with three.
std::string Fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Size comes before position: a 1920x800 area starting at x 0, y 140 gives "1920:800:0:140".
std::string CropText(const Rect& r) { return fmt::format("{}:{}:{}:{}", r.w, r.h, r.x, r.y); }

}  // namespace

base::Status CheckLibraryPath(const std::vector<store::Library>& libraries, std::string_view path) {
  // An empty path is refused without looking at the libraries, and a library with an empty path
  // admits nothing. One library that contains the path is enough.
  if (!path.empty()) {
    for (const auto& lib : libraries) {
      if (!lib.path.empty() && base::path::Within(lib.path, path)) return base::Ok();
    }
  }
  return std::unexpected(base::WithDetail(ErrOutsideLibraries, base::Quote(path)));
}

// Returns Ok only after the worker's end entry, so a caller may treat the listing as complete only
// then. Entries passed to fn before a failure are not taken back.
base::Status ScanWith(const base::Context& parent, http::Client& client, std::string_view folder,
                      const EntryFunc& fn) {
  auto [ctx, cancel] = base::WithTimeout(parent, kScanLimit);
  auto resp = Get(ctx, client, URL("/scan", PathQuery(folder)));
  if (!resp) {
    // Interrupted has to look at ctx before cancel() runs; afterwards ctx would count as ended and
    // a dropped connection would no longer be reported as ErrScanInterrupted.
    auto err = Interrupted(ctx, resp.error());
    cancel();
    return std::unexpected(err);
  }
  if (resp->status != 200) {
    cancel();
    return std::unexpected(WorkerError(*resp));
  }
  std::string buf;
  // Offset of the first unread byte in buf. It moves past each line, and the consumed part is
  // erased once per chunk, not once per line.
  size_t start = 0;
  char chunk[64 << 10];
  while (true) {
    // Every complete line in the buffer.
    size_t nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      // This view points into buf, so it is valid only until the erase or append below.
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      // Blank lines are skipped because parsing one as JSON would fail the whole scan.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      Entry e;
      try {
        e = json::parse(line).get<Entry>();
      } catch (const json::parse_error& ex) {
        cancel();
        return std::unexpected(base::Errorf("scan reply: {}", ex.what()));
      } catch (const json::exception& ex) {
        cancel();
        return std::unexpected(base::Errorf("scan reply: {}", ex.what()));
      }
      // A failure the worker meets midway arrives as an entry, since the 200 status has already
      // been sent. It is checked before the end mark, so an entry with both counts as a failure.
      if (!e.error.empty()) {
        cancel();
        return std::unexpected(base::Errorf("scan: {}", e.error));
      }
      // The end entry itself is not passed to fn. The rest of the body is drained before cancel(),
      // while the request is still live.
      if (e.end) {
        Drain(*resp);
        cancel();
        return base::Ok();
      }
      // An error from fn stops the scan and is returned unchanged.
      if (auto st = fn(e); !st) {
        cancel();
        return st;
      }
    }
    // What remains is one unfinished line, so the size check below measures a single line and not
    // the whole reply. Without it, a stream with no newline would grow buf without bound.
    buf.erase(0, start);
    start = 0;
    if (buf.size() > kMaxScanLine) {
      cancel();
      return std::unexpected(base::Error("scan reply: line too long"));
    }
    auto n = resp->body->Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      // The end of the body before the end line is a dropped connection as well.
      auto err = Interrupted(ctx, n.error());
      cancel();
      return std::unexpected(err);
    }
    buf.append(chunk, *n);
  }
}

base::Status Scan(const base::Context& ctx, const tunnel::Worker& w, std::string_view folder,
                  const EntryFunc& fn) {
  return ScanWith(ctx, *w.Client(), folder, fn);
}

base::Result<Listing> List(const base::Context& ctx, const tunnel::Worker& w,
                           std::string_view folder) {
  Listing l;
  if (auto st = GetJSON(ctx, w, "/ls", folder, &l); !st) return std::unexpected(st.error());
  return l;
}

base::Result<std::string> ReadFile(const base::Context& ctx, const tunnel::Worker& w,
                                   std::string_view path, int64_t limit) {
  return FetchBytes(ctx, w, URL("/file", PathQuery(path)), limit);
}

// Hundredths of a second are enough here, while FrameQuery keeps thousandths. The optional
// parameters are left out altogether when they do not apply.
std::string ThumbnailQuery(std::string_view path, bool hdr, const std::optional<Rect>& crop,
                           double t) {
  http::Values q;
  q.Set("path", path);
  q.Set("t", Fixed(t, 2));
  if (hdr) q.Set("hdr", "1");
  if (crop) q.Set("crop", CropText(*crop));
  return q.Encode();
}

std::string FrameQuery(std::string_view path, bool hdr, int64_t width,
                       const std::optional<Rect>& crop, double t) {
  http::Values q;
  q.Set("path", path);
  q.Set("t", Fixed(t, 3));
  q.Set("w", std::to_string(width));
  if (hdr) q.Set("hdr", "1");
  if (crop) q.Set("crop", CropText(*crop));
  return q.Encode();
}

base::Result<std::string> Thumbnail(const base::Context& ctx, const tunnel::Worker& w,
                                    std::string_view path, bool hdr,
                                    const std::optional<Rect>& crop, double t) {
  return FetchBytes(ctx, w, URL("/thumbnail", ThumbnailQuery(path, hdr, crop, t)), kThumbnailLimit);
}

base::Result<std::string> Frame(const base::Context& ctx, const tunnel::Worker& w,
                                std::string_view path, bool hdr, int64_t width,
                                const std::optional<Rect>& crop, double t) {
  // Shares the /thumbnail route with Thumbnail; the query's "w" and finer time set it apart, and
  // the reply limit is 4 MiB instead of 16 MiB.
  return FetchBytes(ctx, w, URL("/thumbnail", FrameQuery(path, hdr, width, crop, t)), kFrameLimit);
}

// Has three outcomes: an error, an empty optional when the worker answers with a null crop, and a
// rectangle.
base::Result<std::optional<Rect>> Crop(const base::Context& ctx, const tunnel::Worker& w,
                                       std::string_view path, int64_t width, int64_t height,
                                       double duration_s) {
  http::Values q;
  q.Set("path", path);
  q.Set("w", std::to_string(width));
  q.Set("h", std::to_string(height));
  q.Set("d", Fixed(duration_s, 3));
  auto body = FetchBytes(ctx, w, URL("/crop", q.Encode()), kCropLimit);
  if (!body) return std::unexpected(body.error());
  try {
    auto j = json::parse(*body);
    // at() throws on a missing member, so a reply without "crop" is a decode error and is not
    // mistaken for "no crop".
    const auto& c = j.at("crop");
    if (c.is_null()) return std::optional<Rect>();
    return std::optional<Rect>(Rect{c.at("w").get<int64_t>(), c.at("h").get<int64_t>(),
                                    c.at("x").get<int64_t>(), c.at("y").get<int64_t>()});
  } catch (const json::exception& e) {
    return std::unexpected(base::Errorf("decode /crop reply: {}", e.what()));
  }
}

base::Result<media::Info> Probe(const base::Context& ctx, const tunnel::Worker& w,
                                std::string_view path) {
  media::Info info;
  if (auto st = GetJSON(ctx, w, "/probe", path, &info); !st) return std::unexpected(st.error());
  return info;
}

namespace {
struct KeyframeReply {
  std::vector<double> keyframes;
  std::string source;
};
// nlohmann finds this by argument-dependent lookup from GetJSON, so it must stay in the same
// namespace as KeyframeReply.
void from_json(const json& j, KeyframeReply& r) {
  base::ReadMember(j, "keyframes", r.keyframes);
  base::ReadMember(j, "source", r.source);
}
}  // namespace

base::Result<KeyframeResult> Keyframes(const base::Context& ctx, const tunnel::Worker& w,
                                       std::string_view path) {
  KeyframeReply r;
  if (auto st = GetJSON(ctx, w, "/keyframes", path, &r); !st) return std::unexpected(st.error());
  return KeyframeResult{std::move(r.keyframes), std::move(r.source)};
}

base::Status PushConfig(const base::Context& ctx, const tunnel::Worker& w, const Config& cfg) {
  http::Request req;
  req.method = "PUT";
  auto u = http::ParseURL(URL("/config", ""));
  if (!u) return std::unexpected(u.error());
  req.url = *u;
  std::string body = cfg.JSON();
  req.header.Set("Content-Type", "application/json");
  // The length is taken before the body is moved into the reader, which leaves the string
  // unspecified.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<http::StringReader>(std::move(body));
  auto resp = w.Client()->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Any status below 300 counts as accepted, so a reply such as 204 works as well as 200.
  if (resp->status < 300) {
    Drain(*resp);
    return base::Ok();
  }
  return std::unexpected(WorkerError(*resp));
}

base::Status SubtitleBatch(const base::Context& ctx, const tunnel::Worker& w, std::string_view path,
                           const std::vector<int64_t>& indexes, const wire::SubtitlePartFunc& fn) {
  std::string query = PathQuery(path) + "&format=srt";
  // The key is repeated for each track: indexes 2 and 5 add "&index=2&index=5".
  for (int64_t i : indexes) query += fmt::format("&index={}", i);
  auto u = http::ParseURL(URL("/subtitles/batch", query));
  if (!u) return std::unexpected(u.error());
  http::Request req;
  req.url = std::move(*u);
  // The answer starts only when the worker's read of the whole file has ended.
  auto resp = w.Do(ctx, req, kSubtitleBatchAnswer);
  if (!resp) return std::unexpected(resp.error());
  // A 404 becomes ErrNoSubtitleBatch, so the caller can tell it from other refusals.
  if (resp->status == 404) {
    Drain(*resp);
    return std::unexpected(ErrNoSubtitleBatch.ToError());
  }
  if (resp->status != 200) return std::unexpected(WorkerError(*resp));
  // The reader gets the body itself, not a string read in advance, and the Content-Type header
  // along with it.
  return wire::ReadSubtitleBatch(resp->header.Get("Content-Type"), *resp->body, fn);
}

// Prefers a non-empty "error" string from a JSON object, so {"error":"disk offline"} gives "disk
// offline". Otherwise it falls back to the status line, such as "502 Bad Gateway". It consumes the
// body, so call it once per reply.
std::string ReplyErrorText(http::Response& resp) {
  auto body = resp.ReadBody(kErrorBodyLimit);
  if (body) {
    // With exceptions off, invalid JSON yields a discarded value that is not an object, which
    // leads to the fallback text.
    auto j = json::parse(*body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  std::string text =
      resp.status_text.empty() ? std::string(http::StatusText(resp.status)) : resp.status_text;
  return fmt::format("{} {}", resp.status, text);
}

}  // namespace kavrin::workers
