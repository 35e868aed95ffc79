/*
 * Turns each worker call into a JSON POST and sorts what comes back by the payload its error
 * carries. Post builds the request, sends it through transport_ and attaches APIError,
 * StatusFailure or TransportFailure to a failed exchange; errors in building, encoding or decoding
 * carry none of them. Unreachable, Refused, OwnershipLost and CompleteMany decide by that payload,
 * so a change to what Post attaches changes what is retried. The other calls choose a path, a body
 * and whether the worker header goes along. Complete repeats its request, and ClaimJobs keeps the
 * started_ flag until a claim is answered.
 */
#include "salverin/worker/client/client.h"

#include <algorithm>

#include "base/url.h"
#include "salverin/worker/client/records.h"

namespace salverin::worker::client {

namespace {

// Bounds how much of a failed reply is read and quoted in the error. A JSON error longer than this
// is cut, no longer parses and is reported as a StatusFailure with the raw prefix.
constexpr int64_t kErrorBodyLimit = 4096;

// The payloads that tell the two other error kinds apart.
struct StatusFailure {
  // Attached when a status of 300 or more comes without a usable error object, for example a
  // proxy's HTML page.
  int status = 0;
};
// Holds nothing: its presence alone makes Unreachable answer true.
struct TransportFailure {};

// Leaves an empty value out. The reader loses nothing by it, since Str gives an empty string for a
// missing key.
template <typename T>
void OptionalText(nlohmann::json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// A missing key, a null or a value of another type reads as empty. The same holds when j is no
// object, because find then returns end().
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> Strings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  // Elements that are not strings are dropped, so ["a", 1, "b"] gives two entries and positions
  // may shift.
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// At most limit bytes of a reply's body.
std::string ReadPrefix(base::http::Response& resp, int64_t limit) {
  std::string out;
  if (!resp.body) return out;
  std::vector<char> buf(static_cast<size_t>(limit));
  // A read may bring less than was asked for, so the loop asks for the rest: after 1000 of 4096
  // bytes, for at most 3096. A failed read ends it like the end of the body, and what was read so
  // far is kept.
  while (out.size() < static_cast<size_t>(limit)) {
    auto n = resp.body->Read(std::span<char>(buf.data(), static_cast<size_t>(limit) - out.size()));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Job& v) {
  j = nlohmann::json{{"id", v.id},
                     {"workflow_id", v.workflow_id},
                     {"file_id", v.file_id},
                     {"src_path", v.src_path},
                     {"dst_path", v.dst_path},
                     {"ffmpeg_args", v.ffmpeg_args},
                     {"state", v.state},
                     {"attempts", v.attempts},
                     {"step_type", v.step_type}};
  // Zero is what from_json puts in for a missing op_version, so leaving it out loses nothing.
  if (v.op_version != 0) j["op_version"] = v.op_version;
  OptionalText(j, "parent_job_id", v.parent_job_id);
  if (v.params.is_object() && !v.params.empty()) j["params"] = v.params;
  OptionalText(j, "hardware_policy", v.hardware_policy);
  OptionalText(j, "video_codec", v.video_codec);
  OptionalText(j, "slot", v.slot);
  OptionalText(j, "source", v.source);
  OptionalText(j, "title", v.title);
  if (v.probe.is_object()) j["probe"] = v.probe;
}

void from_json(const nlohmann::json& j, Job& v) {
  v.id = Str(j, "id");
  v.workflow_id = Str(j, "workflow_id");
  v.file_id = Str(j, "file_id");
  v.src_path = Str(j, "src_path");
  v.dst_path = Str(j, "dst_path");
  v.ffmpeg_args = Strings(j, "ffmpeg_args");
  v.state = Str(j, "state");
  v.attempts = j.value("attempts", 0);
  v.step_type = Str(j, "step_type");
  v.op_version = j.value("op_version", 0);
  v.parent_job_id = Str(j, "parent_job_id");
  // Becomes an object whatever arrives, so a null or missing params reads as {}.
  auto p = j.find("params");
  v.params = p != j.end() && p->is_object() ? *p : nlohmann::json::object();
  v.hardware_policy = Str(j, "hardware_policy");
  v.video_codec = Str(j, "video_codec");
  v.slot = Str(j, "slot");
  v.source = Str(j, "source");
  v.title = Str(j, "title");
  // Without an object in the reply, v.probe keeps the value it had.
  if (auto pr = j.find("probe"); pr != j.end() && pr->is_object()) v.probe = *pr;
}

void to_json(nlohmann::json& j, const LogLine& v) {
  j = nlohmann::json{{"level", v.level}, {"source", v.source}, {"message", v.message}};
}

const APIError* AsAPIError(const base::Error& err) { return base::As<APIError>(err); }

// Goes by the code and not by the status, so a bare 409 without an error object does not count.
bool OwnershipLost(const base::Error& err) {
  const APIError* a = AsAPIError(err);
  return a != nullptr && a->code == kOwnershipLost;
}

namespace {

// The coordinator's "too many calls with this certificate; try again shortly" (429): a
// completion refused so is sent again, as while the coordinator is unreachable.
bool Refused(const base::Error& err) {
  // The 429 may come with the coordinator's error object or as plain text, hence both payloads are
  // looked at.
  if (const APIError* a = AsAPIError(err)) return a->status == 429;
  if (const StatusFailure* s = base::As<StatusFailure>(err)) return s->status == 429;
  return false;
}

}  // namespace

// A 500 is an answer and gives false. So does an error with none of the three payloads, such as a
// reply that does not decode, and Complete then does not repeat the call.
bool Unreachable(const base::Error& err) {
  auto gateway = [](int s) { return s == 502 || s == 503 || s == 504; };
  if (const APIError* a = AsAPIError(err)) return gateway(a->status);
  if (const StatusFailure* s = base::As<StatusFailure>(err)) return gateway(s->status);
  return base::As<TransportFailure>(err) != nullptr;
}

Client::Client(std::string base, std::string worker_id, std::string hostname, Options opts)
    : base_(std::move(base)),
      worker_id_(std::move(worker_id)),
      hostname_(std::move(hostname)),
      now_(opts.now ? std::move(opts.now) : base::NowFunc(base::Now)),
      sleep_(opts.sleep ? std::move(opts.sleep)
                        : [](const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }) {
  while (base_.ends_with("/")) base_.pop_back();
  base::http::ClientOptions co;
  co.tls = opts.tls;
  // Complete looks at its clock only between attempts, so nothing there cuts short one that hangs.
  co.timeout = std::chrono::seconds(15);
  auto http = std::make_shared<base::http::Client>(co);
  transport_ = std::make_shared<media::credential::ClientTransport>(http);
  // The credential transport wraps the plain one, so Post uses transport_ the same way with or
  // without signing.
  if (opts.credential) {
    transport_ = std::make_shared<media::credential::Transport>(opts.credential, transport_);
  }
}

// Escaping keeps a slash in an id from adding a path segment: "t/1 x" becomes "t%2F1%20x".
std::string Client::TaskPath(const std::string& id, std::string_view call) const {
  return "/tasks/" + base::url::PathEscape(id) + "/" + std::string(call);
}

base::Status Client::Post(const base::Context& ctx, const std::string& path,
                          const std::optional<nlohmann::json>& body, nlohmann::json* reply,
                          bool owned) {
  base::http::Request req;
  req.method = "POST";
  auto url = base::http::ParseURL(base_ + "/salverin/v1" + path);
  if (!url) return base::Wrap(url.error(), "build request");
  req.url = std::move(*url);
  if (body) {
    std::string data;
    try {
      // dump throws on strings that are not valid UTF-8, which log text can contain. Caught here,
      // that becomes an error for the caller instead of an exception.
      data = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Errorf("marshal request: {}", e.what());
    }
    req.header.Set("Content-Type", "application/json");
    // The size has to be taken before the next line moves data away.
    req.content_length = static_cast<int64_t>(data.size());
    req.body = std::make_unique<base::http::StringReader>(std::move(data));
  } else {
    req.content_length = 0;
  }
  // ClaimJobs passes false, as no step is held yet, and names the worker in its body.
  if (owned) req.header.Set("X-Worker-ID", worker_id_);
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) {
    return base::Error::WithPayload("do request: " + resp.error().Message(), TransportFailure{},
                                    resp.error());
  }
  if (resp->status < 300) {
    auto data = resp->ReadBody();
    if (!data) {
      // A body that breaks off counts as unreachable although the coordinator answered. Complete
      // then sends again, so the coordinator may see the same completion twice.
      return base::Error::WithPayload("do request: " + data.error().Message(), TransportFailure{},
                                      data.error());
    }
    // On an empty success *reply stays as the caller made it, a null value, which ClaimJobs reads
    // as no jobs and no roots.
    if (reply == nullptr || resp->status == 204 || data->empty()) {
      // A caller that wants a reply gets an error for an empty body unless the status is 204 or
      // the length was given as 0.
      if (reply != nullptr && resp->content_length != 0 && resp->status != 204) {
        return base::Errorf("decode response: unexpected end of JSON input");
      }
      return base::Ok();
    }
    try {
      *reply = nlohmann::json::parse(*data);
    } catch (const nlohmann::json::exception& e) {
      return base::Errorf("decode response: {}", e.what());
    }
    return base::Ok();
  }
  std::string text = ReadPrefix(*resp, kErrorBodyLimit);
  // With exceptions off, text that is not JSON gives a discarded value. It is no object, so the
  // code falls through to StatusFailure.
  auto env = nlohmann::json::parse(text, nullptr, false);
  if (env.is_object() && env.contains("error") && env["error"].is_object()) {
    std::string code = Str(env["error"], "code");
    // Callers compare codes, so an error object without one is of no use to them; the raw text is
    // reported instead.
    if (!code.empty()) {
      APIError a{resp->status, code, Str(env["error"], "message")};
      return base::Error::WithPayload(
          fmt::format("api error {} {}: {}", a.status, a.code, a.message), a);
    }
  }
  return base::Error::WithPayload(
      fmt::format("api {} returned {}: {}", req.url.path, resp->status, text),
      StatusFailure{resp->status});
}

base::Result<Claim> Client::ClaimJobs(const base::Context& ctx,
                                      const std::optional<FreeSlots>& free) {
  // With its free slots known, the worker asks for a step per free light slot and one more when
  // a software or hardware slot is free: the coordinator gives no more than the slots hold.
  int64_t capacity = 1;
  if (free) {
    // With light 3, probe -1, software 1 and hardware 2 this is 3 + 0 + 1 = 4. The max keeps the
    // -1 for "no probe slots" from taking one away.
    capacity = std::max(free->light, 0) + std::max(free->probe, 0) +
               (free->software + free->hardware > 0 ? 1 : 0);
    // A worker with nothing free still asks for one, as the request never goes below a capacity of
    // 1.
    capacity = std::max<int64_t>(capacity, 1);
  }
  nlohmann::json body{{"capacity", capacity}, {"worker_id", worker_id_}, {"hostname", hostname_}};
  // The exchange lets one of several concurrent claims carry the mark. The flag sits behind a
  // shared pointer, so copies of a Client share it.
  const bool started = started_->exchange(false);
  if (started) body["started"] = true;
  if (free) {
    body["free"] = {
        {"software", free->software}, {"hardware", free->hardware}, {"light", free->light}};
    if (free->probe >= 0) body["free"]["probe"] = free->probe;
  }
  nlohmann::json reply;
  if (auto s = Post(ctx, "/tasks/claim", body, &reply, false); !s) {
    // An unanswered claim puts the mark back, or the coordinator might never learn of the restart.
    if (started) started_->store(true);
    return base::Wrap(s.error(), "claim jobs");
  }
  Claim c;
  if (auto it = reply.find("items"); it != reply.end() && it->is_array()) {
    for (const auto& j : *it) {
      if (j.is_object()) c.jobs.push_back(j.get<Job>());
    }
  }
  c.roots = Strings(reply, "roots");
  c.output_roots = Strings(reply, "output_roots");
  if (auto it = reply.find("drained"); it != reply.end() && it->is_boolean()) {
    c.drained = it->get<bool>();
  }
  return c;
}

base::Status Client::Heartbeat(const base::Context& ctx, const std::string& id) {
  return Post(ctx, TaskPath(id, "heartbeat"), std::nullopt, nullptr, true);
}

base::Status Client::ReportProgress(const base::Context& ctx, const std::string& id,
                                    const nlohmann::json& progress) {
  return Post(ctx, TaskPath(id, "progress"), progress, nullptr, true);
}

// The body is the bare array of lines, not an object around it; no lines are sent as [].
base::Status Client::AppendLogs(const base::Context& ctx, const std::string& id,
                                const std::vector<LogLine>& lines) {
  return Post(ctx, TaskPath(id, "logs"), nlohmann::json(lines), nullptr, true);
}

base::Status Client::ReportScanEntries(const base::Context& ctx, const std::string& id,
                                       const nlohmann::json& entries) {
  return Post(ctx, TaskPath(id, "entries"), nlohmann::json{{"entries", entries}}, nullptr, true);
}

base::Result<std::vector<std::string>> Client::ReportSweepEntries(const base::Context& ctx,
                                                                  const std::string& id,
                                                                  const nlohmann::json& entries) {
  nlohmann::json reply;
  if (auto s =
          Post(ctx, TaskPath(id, "outputs"), nlohmann::json{{"entries", entries}}, &reply, true);
      !s) {
    return s.error();
  }
  // A reply without a "delete" list reads as nothing to delete.
  return Strings(reply, "delete");
}

namespace {

// Shared by Complete and CompleteMany, so a step looks the same in both. success and error are
// present even when error is empty; a null or {} result is left out.
nlohmann::json CompletionBody(bool success, const std::string& error, const nlohmann::json& result,
                              bool hw_fallback, const std::vector<LogLine>& logs) {
  nlohmann::json body{{"success", success}, {"error", error}};
  if (result.is_object() && !result.empty()) body["result"] = result;
  if (hw_fallback) body["hw_fallback"] = true;
  if (!logs.empty()) body["logs"] = logs;
  return body;
}

}  // namespace

base::Result<std::vector<base::Status>> Client::CompleteMany(const base::Context& ctx,
                                                             const std::vector<Completion>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const Completion& c : items) {
    nlohmann::json one = CompletionBody(c.success, c.error, c.result, c.hw_fallback, c.logs);
    one["id"] = c.id;
    list.push_back(std::move(one));
  }
  nlohmann::json reply;
  if (auto s =
          Post(ctx, "/tasks/complete", nlohmann::json{{"items", std::move(list)}}, &reply, true);
      !s) {
    const APIError* a = AsAPIError(s.error());
    const StatusFailure* f = base::As<StatusFailure>(s.error());
    // Stays 0 when no HTTP status is known, as after a transport failure, so such an error is
    // passed on unchanged.
    const int status = a != nullptr ? a->status : f != nullptr ? f->status : 0;
    if (status == 404 || status == 405) return std::unexpected(ErrNoCompleteMany.ToError());
    return std::unexpected(s.error());
  }
  // Answers are matched by position, so a different count makes the whole reply unusable. A null
  // reply from an empty 204 ends here too.
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array() ||
      reply["items"].size() != items.size()) {
    return base::Errorf("decode response: not one answer per completion");
  }
  std::vector<base::Status> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json& one = reply["items"][i];
    const int status =
        one.is_object() && one.contains("status") && one["status"].is_number_integer()
            ? one["status"].get<int>()
            : 0;
    // The id must match at each position, or a step could be given another's outcome. One bad
    // entry discards the answers already read, and the caller then cannot tell which steps were
    // completed.
    if (!one.is_object() || Str(one, "id") != items[i].id || status == 0) {
      return base::Errorf("decode response: not one answer per completion");
    }
    if (status < 300) {
      out.push_back(base::Ok());
      continue;
    }
    // Here code and text lie side by side in the item, unlike the nested object Post reads. Making
    // the same APIError lets OwnershipLost work on each entry.
    APIError a{status, Str(one, "code"), Str(one, "error")};
    out.push_back(std::unexpected(base::Error::WithPayload(
        fmt::format("api error {} {}: {}", a.status, a.code, a.message), a)));
  }
  return out;
}

base::Status Client::Complete(const base::Context& ctx, const std::string& id, bool success,
                              const std::string& error, const nlohmann::json& result,
                              bool hw_fallback, const std::vector<LogLine>& logs) {
  nlohmann::json body = CompletionBody(success, error, result, hw_fallback, logs);
  base::Time deadline = now_() + complete_wait;
  for (;;) {
    auto s = Post(ctx, TaskPath(id, "complete"), body, nullptr, true);
    // Success goes back at once, and so does any failure that waiting would not cure, such as a
    // lost ownership or a body that cannot be encoded.
    if (s || !(Unreachable(s.error()) || Refused(s.error()))) return s;
    // With 240 s and 5 s the attempts start at 0, 5, ... 235 if they take no time, 48 in all; at
    // 235 the next would fall on the deadline, so the last error is returned.
    if (now_() + complete_every >= deadline) return s;
    // A cancelled pause returns the last attempt's error, not one about the cancellation.
    if (!sleep_(ctx, complete_every)) return s;
  }
}

base::Status Client::Release(const base::Context& ctx, const std::string& id) {
  return Post(ctx, TaskPath(id, "release"), std::nullopt, nullptr, true);
}

// Uses the same path as Release; the body alone tells the two apart.
base::Status Client::ReleaseForSoftware(const base::Context& ctx, const std::string& id) {
  return Post(ctx, TaskPath(id, "release"), nlohmann::json{{"software_only", true}}, nullptr, true);
}

}  // namespace salverin::worker::client
