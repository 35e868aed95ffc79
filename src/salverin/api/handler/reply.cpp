#include "salverin/api/handler/reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "database/db/db.h"

namespace salverin::api::handler {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

std::optional<int64_t> WholeNumber(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void WriteBody(base::http::ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void Encode(base::http::ResponseWriter& w, int status, const nlohmann::json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

void Encode(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

void EncodeError(base::http::ResponseWriter& w, int status, std::string_view code,
                 std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  Encode(w, status, body);
}

bool DiskFull(const base::Error& err) {
  if (kavrin::db::HasCode(err, "53100")) return true;
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view sign :
       {"no space left on device", "database or disk is full", "disk quota exceeded"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return std::ranges::any_of(err.Causes(), [](const base::Error& c) { return DiskFull(c); });
}

void EncodeFailure(base::http::ResponseWriter& w, std::string_view code, const base::Error& err) {
  if (DiskFull(err)) {
    base::log::Warn("a write failed: the disk is full", {{"err", err}});
    return EncodeError(w, 507, "DISK_FULL",
                       "The coordinator's disk is full, so this could not be saved. Free some "
                       "space and try again.");
  }
  EncodeError(w, 500, code, err.Message());
}

Page ParsePagination(const base::http::Request& r) {
  auto q = r.url.Query();
  Page p;
  if (auto v = WholeNumber(q.Get("limit")); v && *v > 0) p.limit = std::min(*v, kMaxLimit);
  if (auto v = WholeNumber(q.Get("offset")); v && *v >= 0) p.offset = *v;
  if (p.limit <= 0) p.limit = kDefaultLimit;
  return p;
}

nlohmann::ordered_json Collection(nlohmann::json items, int64_t total, int64_t offset,
                                  int64_t limit) {
  nlohmann::ordered_json out;
  if (items.is_null()) items = nlohmann::json::array();
  out["items"] = nlohmann::ordered_json(items);
  out["total"] = total;
  out["offset"] = offset;
  out["limit"] = limit;
  return out;
}

void BeginEventStream(base::http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)w.Flush();
}

base::Status WriteSSEFrame(base::http::ResponseWriter& w, std::string_view id,
                           const nlohmann::json& v) {
  std::string frame;
  if (!id.empty()) {
    frame += "id: ";
    frame += id;
    frame += '\n';
  }
  frame += "data: ";
  frame += base::JsonCompact(v);
  frame += "\n\n";
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

base::Status WriteKeepAlive(base::http::ResponseWriter& w) {
  if (auto st = w.Write(": keepalive\n\n"); !st) return st;
  return w.Flush();
}

}  // namespace salverin::api::handler
