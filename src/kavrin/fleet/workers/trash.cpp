// The trash routes of the media worker: move a file into the trash, put it back, delete it.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/json.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::workers {

namespace http = base::http;
using nlohmann::json;
using namespace std::chrono_literals;

// The keys here and in from_json have to stay the same, since one side of the tunnel writes what
// the other reads.
void to_json(json& j, const TrashRequest& r) {
  j = json{{"id", r.id}, {"path", r.path}};
  if (!r.stop.empty()) j["stop"] = r.stop;
}

void from_json(const json& j, TrashRequest& r) {
  base::ReadMember(j, "id", r.id);
  base::ReadMember(j, "path", r.path);
  base::ReadMember(j, "stop", r.stop);
}

void to_json(json& j, const TrashResult& r) {
  j = json{{"trash_path", r.trash_path}, {"sidecars", r.sidecars}, {"size", r.size}};
}

void from_json(const json& j, TrashResult& r) {
  base::ReadMember(j, "trash_path", r.trash_path);
  base::ReadMember(j, "sidecars", r.sidecars);
  base::ReadMember(j, "size", r.size);
}

void to_json(json& j, const RestoreRequest& r) {
  j = json{{"id", r.id}, {"path", r.path}, {"sidecars", r.sidecars}};
}

void from_json(const json& j, RestoreRequest& r) {
  base::ReadMember(j, "id", r.id);
  base::ReadMember(j, "path", r.path);
  base::ReadMember(j, "sidecars", r.sidecars);
}

namespace {

constexpr base::Duration kTrashSendLimit = 120s;
// Also the bound for the body of a successful reply that the caller does not want decoded.
constexpr int64_t kTrashErrorLimit = 64 << 10;
constexpr int64_t kTrashReplyLimit = 1 << 20;

// One JSON exchange within 120 s: the body (when given) as JSON, the reply decoded into out
// (when given) on a status below 300. status is set whenever the worker answered.
base::Status SendTrashJSON(const base::Context& parent, const tunnel::Worker& w,
                           std::string_view method, const std::string& target, const json* body,
                           json* out, int* status) {
  // The limit is added to the parent's own end, so whichever comes first stops the exchange. Each
  // return below calls cancel() first, and after the last use of the response, because its body is
  // still read under this context.
  auto [ctx, cancel] = base::WithTimeout(parent, kTrashSendLimit);
  http::Request req;
  req.method = std::string(method);
  auto u = http::ParseURL(std::string(tunnel::kWorkerURL) + target);
  if (!u) {
    cancel();
    return std::unexpected(u.error());
  }
  req.url = *u;
  if (body != nullptr) {
    std::string data = body->dump();
    req.header.Set("Content-Type", "application/json");
    // The length is taken before data is moved into the reader in the next statement; afterwards
    // the string no longer holds the body.
    req.content_length = static_cast<int64_t>(data.size());
    req.body = std::make_unique<http::StringReader>(std::move(data));
  }
  auto resp = w.Client()->Do(ctx, req);
  if (!resp) {
    cancel();
    return std::unexpected(resp.error());
  }
  // Stored before the status is judged, so that a caller gets it together with the error. Without
  // an answer it keeps the caller's value.
  if (status != nullptr) *status = resp->status;
  if (resp->status >= 300) {
    // Building the text reads the reply's body, hence before cancel().
    auto err = base::Error::WithPayload(fmt::format("worker {}: {}", w.name, ReplyErrorText(*resp)),
                                        ReplyStatus{resp->status});
    cancel();
    return std::unexpected(err);
  }
  auto data = resp->ReadBody(out != nullptr ? kTrashReplyLimit : kTrashErrorLimit);
  cancel();
  // Comes before the check of data: with no output wanted, the status alone decides, and a body
  // that could not be read is no failure.
  if (out == nullptr) return base::Ok();
  if (!data) return std::unexpected(data.error());
  // With exceptions switched off, bad input gives a discarded value instead of a throw; an empty
  // body ends up there as well.
  auto j = json::parse(*data, nullptr, false);
  if (j.is_discarded()) {
    return std::unexpected(base::Error::WithPayload(
        fmt::format("decode {} reply: not JSON", target), ReplyStatus{resp->status}));
  }
  *out = std::move(j);
  return base::Ok();
}

}  // namespace

base::Result<TrashResult> Trash(const base::Context& ctx, const tunnel::Worker& w,
                                const TrashRequest& req) {
  // The conversion goes through to_json above, which drops an empty stop.
  json body = req;
  json out;
  if (auto st = SendTrashJSON(ctx, w, "POST", "/trash", &body, &out, nullptr); !st) {
    return std::unexpected(st.error());
  }
  // The text is known to be JSON by now, but a member of the wrong type can still throw while it
  // is converted. The exception is turned into an error here, so callers deal with base::Result
  // alone.
  try {
    return out.get<TrashResult>();
  } catch (const json::exception& e) {
    return std::unexpected(base::Error::WithPayload(
        fmt::format("decode /trash reply: {}", e.what()), ReplyStatus{200}));
  }
}

base::Status Restore(const base::Context& ctx, const tunnel::Worker& w, std::string_view id,
                     std::string_view path, const std::vector<std::string>& sidecars) {
  json body = RestoreRequest{std::string(id), std::string(path), sidecars};
  // 0 stands for no answer, so a transport failure cannot be mistaken for the conflict below.
  int status = 0;
  auto st = SendTrashJSON(ctx, w, "POST", "/trash/restore", &body, nullptr, &status);
  // The sentinel replaces the worker's message, and the new error carries no ReplyStatus. Other
  // failures pass through with their text and status.
  if (!st && status == 409) return std::unexpected(base::Error(ErrRestoreConflict));
  return st;
}

base::Status Purge(const base::Context& ctx, const tunnel::Worker& w, std::string_view id,
                   std::string_view path) {
  // The id is part of the URL's path and the file's path is a query value, so each gets its own
  // kind of escaping.
  std::string target = "/trash/" + http::PathEscape(id);
  if (!path.empty()) target += "?path=" + http::QueryEscape(path);
  // Without a body no Content-Type or length is set, and the reply's content is dropped.
  return SendTrashJSON(ctx, w, "DELETE", target, nullptr, nullptr, nullptr);
}

}  // namespace kavrin::workers
