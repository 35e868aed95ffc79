// The request core, the coordinator's errors and the external-task operations.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/net/net.h"
#include "base/text.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/join.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmclient {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// Bounds an ordinary call, one sent with Via::kCall. The event stream gets no such limit, because
// its one request is meant to stay open.
constexpr base::Duration kCallLimit = 15s;
// The limit of calls sent with Via::kLong.
constexpr base::Duration kLongCallLimit = 300s;
// Error answers are kept only this far.
constexpr size_t kStatusBodyLimit = 512;
// The coordinator answers at most this many external ids per list request.
constexpr size_t kListBatch = 100;

}  // namespace

// Takes a host with or without a port. When the text does not split into host and port, the whole
// of it is tested as a host. Client::New relies on this answer to decide whether plain http is
// allowed.
bool IsLoopbackHost(std::string_view hostport) {
  if (auto split = base::net::SplitHostPort(hostport))
    return base::net::IsLoopbackHost(split->first);
  return base::net::IsLoopbackHost(hostport);
}

namespace {

// Reads up to limit bytes of a body; a read failure ends what is read.
std::string ReadPrefix(http::Reader& body, size_t limit) {
  std::string out;
  std::array<char, 512> buf{};
  while (out.size() < limit) {
    // The last read is cut to the room left: with a limit of 512 and 500 bytes read, it asks for
    // 12, so the result never exceeds the limit.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// An error code of the coordinator in words: "NO_SESSION_ENDPOINT" reads "no session endpoint".
std::string CodeWords(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '_') {
      out.push_back(' ');
    } else {
      // std::tolower is undefined for negative values, which a plain char above 127 can have,
      // hence the cast to unsigned char first.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

}  // namespace

// Reads two shapes: {"error":"gone"} gives a message alone,
// {"error":{"code":"...","message":"..."}} gives both. A body of another shape leaves the envelope
// empty, which is no failure: RefusalError then quotes the raw body.
ErrorEnvelope DecodeErrorEnvelope(std::string_view body) {
  ErrorEnvelope out;
  // With exceptions turned off, text that is not JSON parses to a discarded value. That is not an
  // object, so the next check covers it too.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  auto e = j.find("error");
  if (e == j.end()) return out;
  if (e->is_string()) {
    out.message = std::string(base::text::TrimSpace(e->get<std::string>()));
  } else if (e->is_object()) {
    auto code = e->find("code");
    if (code != e->end() && code->is_string()) out.code = code->get<std::string>();
    auto m = e->find("message");
    if (m != e->end() && m->is_string()) {
      out.message = std::string(base::text::TrimSpace(m->get<std::string>()));
    }
    // A code without a message still gives readable text: {"error":{"code":"NOT_FOUND"}} ends with
    // the message "not found". If the code is missing as well, the message stays empty.
    if (out.message.empty()) out.message = CodeWords(out.code);
  }
  return out;
}

// Picks the most telling text there is: the decoded message, else the raw body, else the bare
// status. A 410 with {"error":"gone"} reads "Salverin refused (410): gone". The status, body and
// code travel along as a StatusError, so callers branch on HasStatus and need not parse the text.
base::Error RefusalError(int status, std::string body) {
  ErrorEnvelope r = DecodeErrorEnvelope(body);
  std::string message;
  if (!r.message.empty()) {
    message = fmt::format("Salverin refused ({}): {}", status, r.message);
  } else if (!body.empty()) {
    message = fmt::format("Salverin answered {}: {}", status, body);
  } else {
    message = fmt::format("Salverin answered {}", status);
  }
  // The body and the code are moved away here, so the message has to be formatted before this
  // point.
  return base::Error::WithPayload(
      std::move(message),
      StatusError{.code = status, .body = std::move(body), .error_code = std::move(r.code)});
}

namespace {

// Builds a separate http client for each call, because the time limit belongs to the client and
// not to a request. An empty limit leaves the timeout unset.
std::shared_ptr<credential::RoundTripper> PlainTransport(
    std::shared_ptr<const base::net::TLSConfig> tls, std::optional<base::Duration> limit) {
  http::ClientOptions o;
  o.tls = std::move(tls);
  o.timeout = limit;
  return std::make_shared<credential::ClientTransport>(std::make_shared<http::Client>(o));
}

// Turns nlohmann's exceptions into a Status. Other exceptions pass through: a from_json that
// throws std::invalid_argument, as the one of FilePage does, needs a wider catch at its caller,
// which LibraryFiles has.
template <typename T>
base::Status DecodeJSON(const nlohmann::json& j, T& out) {
  try {
    j.get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("decode the answer: {}", e.what());
  }
  return base::Ok();
}

}  // namespace

// Makes any text one single path segment. A slash left by PathEscape would split an id in two, so
// it becomes %2F: "a/b" gives "a%2Fb".
std::string PathSegment(std::string_view s) {
  std::string escaped = http::PathEscape(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Null when the error carries no answer status, as when the request failed in transport. The
// pointer leads into err, so it must not outlive it.
const StatusError* StatusOf(const base::Error& err) { return base::As<StatusError>(err); }

// False for an error without a status, so callers can ask about any failed call without a check
// before it.
bool HasStatus(const base::Error& err, int code) {
  const StatusError* s = StatusOf(err);
  return s != nullptr && s->code == code;
}

// The id, state, error message and worker are left out when empty, so a new task does not send
// blank values for them. The other keys go out even when empty.
void to_json(nlohmann::ordered_json& j, const Task& t) {
  j = nlohmann::ordered_json::object();
  if (!t.id.empty()) j["id"] = t.id;
  j["source"] = t.source;
  j["external_id"] = t.external_id;
  j["step_type"] = t.step_type;
  j["slot"] = t.slot;
  j["required_capability"] = t.required_capability;
  j["priority"] = t.priority;
  j["title"] = t.title;
  j["params"] = t.params;
  if (!t.state.empty()) j["state"] = t.state;
  if (!t.error_msg.empty()) j["error_msg"] = t.error_msg;
  if (!t.worker_id.empty()) j["worker_id"] = t.worker_id;
}

void from_json(const nlohmann::json& j, Task& t) {
  // Starts from a fresh Task, so nothing of an earlier decode stays in a reused object.
  t = Task{};
  base::ReadMember(j, "id", t.id);
  base::ReadMember(j, "source", t.source);
  base::ReadMember(j, "external_id", t.external_id);
  base::ReadMember(j, "step_type", t.step_type);
  base::ReadMember(j, "slot", t.slot);
  base::ReadMember(j, "required_capability", t.required_capability);
  base::ReadMember(j, "priority", t.priority);
  base::ReadMember(j, "title", t.title);
  base::ReadMember(j, "params", t.params);
  base::ReadMember(j, "state", t.state);
  base::ReadMember(j, "error_msg", t.error_msg);
  base::ReadMember(j, "worker_id", t.worker_id);
}

namespace {

// Sets the operation's keys in j, after those it has.
void PutOperation(nlohmann::ordered_json& j, const Operation& op) {
  // Keys are added and j is not reset, because EnqueueOperation has already put the source in it.
  j["external_id"] = op.external_id;
  // The operation's name travels as the step type, the key in which Enqueue sends a fixed value.
  j["step_type"] = op.op;
  j["op_version"] = op.op_version;
  if (!op.src_path.empty()) j["src_path"] = op.src_path;
  if (!op.dst_path.empty()) j["dst_path"] = op.dst_path;
  j["priority"] = op.priority;
  j["title"] = op.title;
  j["params"] = op.params;
  if (!op.required_capability.empty()) j["required_capability"] = op.required_capability;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Operation& op) {
  j = nlohmann::ordered_json::object();
  PutOperation(j, op);
}

// Sets up three transports that share one TLS configuration and differ in their time limit. For a
// plain http address tls is null.
Client::Client(std::string base, Options opts, std::shared_ptr<const base::net::TLSConfig> tls)
    : base_(std::move(base)), opts_(std::move(opts)), tls_(std::move(tls)) {
  call_ = PlainTransport(tls_, kCallLimit);
  // No limit on the whole request; a silent stream is cut by the IdleTimer in ReadStream instead.
  stream_ = PlainTransport(tls_, std::nullopt);
  long_ = PlainTransport(tls_, kLongCallLimit);
}

// Checks the address and the means to verify the coordinator before a client exists; no request is
// sent. An empty address is not an error but gives a null pointer, so callers must test both the
// result and the pointer in it.
base::Result<std::shared_ptr<Client>> Client::New(std::string_view base, Options opts) {
  // Trailing slashes are dropped because the paths appended to base_ begin with one. An address of
  // nothing but slashes becomes empty and gives the null client too.
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return std::shared_ptr<Client>();

  auto url = http::ParseURL(trimmed);
  if (!url || url->scheme.empty()) {
    return base::Errorf("the Salverin address {} is not an http or https address",
                        base::Quote(trimmed));
  }
  std::shared_ptr<const base::net::TLSConfig> tls;
  if (url->scheme == "http") {
    // Nothing on the way may read or change a plain call, so only this machine is reached so.
    if (!IsLoopbackHost(url->host)) {
      return base::Errorf(
          "the Salverin address {} uses plain http; a coordinator on another computer is "
          "reached over https",
          base::Quote(trimmed));
    }
  } else if (url->scheme == "https") {
    // Without a farm authority the system's roots are used only if the options ask for them.
    // Falling back silently would change who may vouch for the coordinator.
    if (opts.authority_pem.empty() && !opts.system_roots) {
      return base::Errorf(
          "the Salverin coordinator at {} cannot be verified: the credential folder holds no "
          "farm authority",
          base::Quote(trimmed));
    }
    base::net::TLSOptions o;
    o.roots_pem = opts.authority_pem;  // empty: the system's roots
    auto cfg = base::net::TLSConfig::NewClient(std::move(o));
    if (!cfg) return base::Wrap(cfg.error(), "verify the Salverin coordinator");
    tls = std::move(*cfg);
  } else {
    return base::Errorf("the Salverin address {} is not an http or https address",
                        base::Quote(trimmed));
  }
  return std::shared_ptr<Client>(new Client(std::move(trimmed), std::move(opts), std::move(tls)));
}

// Sends one request and sorts the outcome. A transport failure is wrapped without a status, a
// status outside accepted becomes a RefusalError, and an accepted answer is parsed into out. With
// a null out the body of an accepted answer is not read, which suits answers such as 204.
base::Status Client::Do(Via via, const base::Context& ctx, std::string_view method,
                        std::string_view path, std::optional<std::string> body, nlohmann::json* out,
                        std::initializer_list<int> accepted) {
  // The path is joined as text and then parsed, so it may carry a query but must already be
  // escaped.
  auto url = http::ParseURL(base_ + std::string(path));
  if (!url) return url.error();
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    // The length has to be taken before the next line moves the body away.
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<http::StringReader>(std::move(*body));
  }
  credential::RoundTripper& rt = via == Via::kCall ? *call_ : via == Via::kLong ? *long_ : *stream_;
  auto resp = rt.RoundTrip(ctx, req);
  if (!resp) return base::Wrap(resp.error(), "salverin");

  if (std::find(accepted.begin(), accepted.end(), resp->status) == accepted.end()) {
    // A refusal is read only up to kStatusBodyLimit. A JSON answer cut off there no longer parses,
    // and the error then shows the raw start of it.
    std::string text = ReadPrefix(*resp->body, kStatusBodyLimit);
    return RefusalError(resp->status, std::string(base::text::TrimSpace(text)));
  }
  if (out == nullptr) return base::Ok();
  auto data = resp->ReadBody();
  if (!data) return data.error();
  *out = nlohmann::json::parse(*data, nullptr, false);
  // An empty answer ends here as well, since empty text is not JSON.
  if (out->is_discarded()) return base::Error("decode the answer: not JSON");
  return base::Ok();
}

// Do followed by the decoding into a type. A failed request leaves out untouched; a failed decode
// may leave it partly filled.
template <typename T>
base::Status Client::DoInto(Via via, const base::Context& ctx, std::string_view method,
                            std::string_view path, std::optional<std::string> body, T& out,
                            std::initializer_list<int> accepted) {
  nlohmann::json j;
  if (auto st = Do(via, ctx, method, path, std::move(body), &j, accepted); !st) return st;
  return DecodeJSON(j, out);
}

// The task is taken by value because three of its fields are overwritten: whatever the caller set
// as source, step type or required capability is not sent. The result is the task as the
// coordinator answers it.
base::Result<Task> Client::Enqueue(const base::Context& ctx, Task task) {
  task.source = std::string(kClientName);
  task.step_type = "kavrin.job";
  task.required_capability = "kavrin-media";
  Task answer;
  auto st = DoInto(Via::kCall, ctx, "POST", "/external-tasks",
                   base::JsonCompact(nlohmann::ordered_json(task)), answer, {200, 201});
  if (!st) return st.error();
  return answer;
}

// Unlike Enqueue, keeps the caller's step type and capability; just the source is fixed. Both post
// to the same path and accept 200 as well as 201.
base::Result<Task> Client::EnqueueOperation(const base::Context& ctx, const Operation& op) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["source"] = kClientName;
  PutOperation(body, op);
  Task answer;
  auto st = DoInto(Via::kCall, ctx, "POST", "/external-tasks", base::JsonCompact(body), answer,
                   {200, 201});
  if (!st) return st.error();
  return answer;
}

// Asks in batches and merges the answers by external id: 250 ids make requests of 100, 100 and 50.
// No ids make no request and an empty map. An id for which no item comes back has no entry, and
// one failed batch fails the whole call.
base::Result<std::map<std::string, Task>> Client::List(const base::Context& ctx,
                                                       std::span<const std::string> external_ids) {
  std::map<std::string, Task> out;
  for (size_t start = 0; start < external_ids.size(); start += kListBatch) {
    auto batch = external_ids.subspan(start, std::min(kListBatch, external_ids.size() - start));
    std::string ids;
    for (const std::string& id : batch) {
      if (!ids.empty()) ids.push_back(',');
      ids += id;
    }
    http::Values q;
    q.Set("ids", ids);
    q.Set("source", kClientName);
    nlohmann::json page;
    if (auto st =
            Do(Via::kCall, ctx, "GET", "/external-tasks?" + q.Encode(), std::nullopt, &page, {200});
        !st) {
      return st.error();
    }
    std::vector<Task> items;
    if (page.is_object()) {
      // A missing or null "items" counts as an empty page, while an answer that is not an object
      // is an error.
      if (auto it = page.find("items"); it != page.end() && !it->is_null()) {
        if (auto st = DecodeJSON(*it, items); !st) return st.error();
      }
    } else {
      return base::Error("decode the answer: not an object");
    }
    for (Task& t : items) {
      // The key is copied out first: moving t in the same call that reads its id could empty the
      // id before it is read. A later item with the same id replaces the earlier one.
      std::string key = t.external_id;
      out.insert_or_assign(std::move(key), std::move(t));
    }
  }
  return out;
}

// Deletes a task under this client's own source name.
base::Status Client::Cancel(const base::Context& ctx, std::string_view external_id) {
  std::string path = "/external-tasks/" + std::string(kClientName) + "/" + PathSegment(external_id);
  auto st = Do(Via::kCall, ctx, "DELETE", path, std::nullopt, nullptr, {204});
  // A 404 counts as cancelled, since there is no such task left to stop. Repeating a cancel is
  // therefore harmless.
  if (!st && HasStatus(st.error(), 404)) return base::Ok();
  return st;
}

}  // namespace kavrin::farmclient
