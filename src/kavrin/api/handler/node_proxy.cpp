#include "kavrin/api/handler/node_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

namespace http = base::http;
namespace credential = salverin::media::credential;

namespace {

constexpr std::string_view kProxyPrefix = "/salverin/v1/";
constexpr std::string_view kUnreachable = "converting isn't reachable";
// The worker protocol's bodies (claims, reports, log lines) stay well below this.
constexpr int64_t kBodyCap = 1 << 20;
// The headers of the node's request that reach the coordinator; the rest (credentials, cookies,
// forwarding and identity headers among them) stay here.
constexpr std::array<std::string_view, 3> kForwarded = {"Content-Type", "Accept",
                                                        "Accept-Encoding"};
// What a node may report about a task it holds.
constexpr std::array<std::string_view, 7> kTaskReports = {
    "heartbeat", "progress", "logs", "complete", "entries", "outputs", "release"};

enum class Call { kNone, kClaim, kTaskReport, kWorkerHeartbeat };

std::vector<std::string_view> PathSegments(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// Whether a task id of the path stays one plain segment on the way to the coordinator: up to 128
// letters, digits, ".", "_" or "-", the first a letter or digit (so never "." or "..").
bool PlainID(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Which forwarded call the request is, by its method and decoded path.
Call Classify(const http::Request& r) {
  if (r.method != "POST" || !r.url.path.starts_with(kProxyPrefix)) return Call::kNone;
  auto seg = PathSegments(std::string_view(r.url.path).substr(kProxyPrefix.size()));
  if (seg.size() == 2 && seg[0] == "tasks" && seg[1] == "claim") return Call::kClaim;
  if (seg.size() != 3 || seg[1].empty()) return Call::kNone;
  if (seg[0] == "tasks" && !PlainID(seg[1])) return Call::kNone;
  if (seg[0] == "tasks" &&
      std::find(kTaskReports.begin(), kTaskReports.end(), seg[2]) != kTaskReports.end()) {
    return Call::kTaskReport;
  }
  if (seg[0] == "workers" && seg[2] == "heartbeat") return Call::kWorkerHeartbeat;
  return Call::kNone;
}

// A rewritten body. The connection's own reader stays alive beside it: the server finishes the
// request with that reader after the handler returns.
struct Rewritten : http::Reader {
  std::unique_ptr<http::Reader> original;
  http::StringReader bytes;
  explicit Rewritten(std::string b) : bytes(std::move(b)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return bytes.Read(buf); }
};

std::string JoinPath(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace

base::Status RewriteClaim(http::Request& r, std::string_view node_id) {
  std::string raw;
  std::string buf(32 << 10, '\0');
  // A longer body is cut at the cap and then fails to parse.
  while (static_cast<int64_t>(raw.size()) < kBodyCap) {
    size_t want = std::min(buf.size(), static_cast<size_t>(kBodyCap) - raw.size());
    auto n = r.body->Read({buf.data(), want});
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    raw.append(buf.data(), *n);
  }
  auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Error("invalid claim body");
  doc["worker_id"] = std::string(node_id);
  std::string body = doc.dump();
  r.content_length = static_cast<int64_t>(body.size());
  r.header.Set("Content-Length", std::to_string(body.size()));
  auto rewritten = std::make_unique<Rewritten>(std::move(body));
  rewritten->original = std::move(r.body);
  r.body = std::move(rewritten);
  return base::Ok();
}

NodeProxy::NodeProxy(NodeProxyOptions opts) : opts_(std::move(opts)) {
  if (!opts_.salverin.empty()) {
    auto u = http::ParseURL(opts_.salverin);
    if (u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) target_ = *u;
  }
  std::shared_ptr<credential::RoundTripper> next = opts_.next;
  if (!next) next = std::make_shared<credential::ClientTransport>(std::make_shared<http::Client>());
  if (opts_.credential) {
    transport_ = std::make_shared<credential::Transport>(opts_.credential, std::move(next));
  } else {
    transport_ = std::move(next);
  }
}

void NodeProxy::Serve(http::ResponseWriter& w, http::Request& r, std::string_view node_id) {
  if (opts_.salverin.empty()) {
    return ReplyText(w, 503, opts_.unavailable.empty() ? kUnreachable : opts_.unavailable);
  }
  Call call = Classify(r);
  if (call == Call::kNone) return ReplyText(w, 404, "404 page not found");
  std::string path = r.url.path;
  std::string raw_path;
  if (call == Call::kClaim) {
    if (auto st = RewriteClaim(r, node_id); !st) return ReplyText(w, 400, st.error().Message());
  } else if (call == Call::kWorkerHeartbeat) {
    path = std::string(kProxyPrefix) + "workers/" + std::string(node_id) + "/heartbeat";
    std::string escaped = http::PathEscape(node_id);
    if (escaped != node_id)
      raw_path = std::string(kProxyPrefix) + "workers/" + escaped + "/heartbeat";
  }
  if (!target_) return ReplyText(w, 503, kUnreachable);
  auto body = http::ReadAll(*r.body, kBodyCap);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return ReplyText(w, 413, "413 Request Entity Too Large");
    }
    return ReplyText(w, 400, body.error().Message());
  }

  http::Request out;
  out.method = "POST";
  out.url.scheme = target_->scheme;
  out.url.host = target_->host;
  out.url.path = JoinPath(target_->path, path);
  if (!raw_path.empty()) out.url.raw_path = JoinPath(target_->path, raw_path);
  out.url.raw_query = r.url.raw_query;
  for (auto name : kForwarded) {
    for (const auto& v : r.header.Values(name)) out.header.Add(name, v);
  }
  out.header.Set("X-Worker-ID", node_id);
  out.header.Set(kOnBehalfOfHeader, node_id);
  out.content_length = static_cast<int64_t>(body->size());
  if (!body->empty()) out.body = std::make_unique<http::StringReader>(std::move(*body));

  auto resp = transport_->RoundTrip(r.Ctx(), out);
  if (!resp) return ReplyText(w, 502, "502 Bad Gateway");
  http::RemoveHopByHopHeaders(resp->header);
  for (const auto& [k, v] : resp->header.Entries()) w.Headers().Add(k, v);
  // Like every reply the server relays, it is never read as another type than it says.
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(resp->status);
  std::string buf(32 << 10, '\0');
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      // A reply cut short upstream reaches the node cut short too.
      if (!base::Is(n.error(), http::ErrEOF)) w.Abort();
      return;
    }
    if (!w.Write({buf.data(), *n})) return;
  }
}

}  // namespace kavrin::handler
