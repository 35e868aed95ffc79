/*
 * Places sessions on workers through the coordinator and sends later requests for a session to the
 * worker that holds it. Open gets a placement from the API, hands request and grant to the named
 * worker and remembers both in placed_, where Get, Move, Close and Stop look the worker up. A
 * worker's refusal becomes an error that Moveable can classify; for Open and Get it may lead to
 * Replace, which asks for another worker. mu_ guards placed_ and is released before any request
 * goes out, so an entry can change or vanish while a call is under way.
 */
#include "kavrin/fleet/farmsession/farmsession.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace kavrin::farmsession {

namespace http = base::http;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Requests to a worker go to this host; the session link delivers them whatever the host.
constexpr std::string_view kWorkerHost = "http://salverin-worker";
// How much of a worker's error answer is kept, and of a successful answer to a command drained.
constexpr size_t kErrorBodyLimit = 512;
constexpr size_t kDrainLimit = 4096;
// A remembered grant is used only while at least this much of it is left.
constexpr base::Duration kGrantMargin = 30min;

// Reads up to limit bytes of a body; a read failure or its end stops the reading.
std::string ReadUpTo(http::Reader& body, size_t limit) {
  std::string out;
  std::array<char, 1024> buf{};
  while (out.size() < limit) {
    // Clips the read to what is still wanted: with a limit of 512 the first read asks for 512
    // bytes although the buffer holds 1024, so out never grows past the limit.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Keeps ErrNotPlaced under the message, so callers can test for it with base::Is just as they do
// when a worker refuses a session.
base::Error NotPlaced(std::string_view key) {
  return base::Wrapf(session::ErrNotPlaced.ToError(), "session {}", key);
}

// Two requests describe the same session when they differ at most in reader and start.
bool SameSession(session::Open a, session::Open b) {
  // a and b are copies, so clearing these members does not touch the caller's requests. All else
  // that EncodeJSON writes counts: any other difference makes it a different session.
  a.reader.clear();
  a.start_s = 0;
  b.reader.clear();
  b.start_s = 0;
  return session::EncodeJSON(a) == session::EncodeJSON(b);
}

class FarmClientAPI : public API {
 public:
  explicit FarmClientAPI(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<json> OpenSession(const base::Context& ctx, const json& open) override {
    return c_->OpenSession(ctx, open);
  }
  base::Result<json> ReplaceSession(const base::Context& ctx, std::string_view key,
                                    std::string_view failed_worker) override {
    return c_->ReplaceSession(ctx, key, failed_worker);
  }
  base::Status CloseSessionReader(const base::Context& ctx, std::string_view key,
                                  std::string_view reader) override {
    return c_->CloseSessionReader(ctx, key, reader);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

class HubLinks : public Workers {
 public:
  explicit HubLinks(const sessionhub::Hub& hub) : hub_(hub) {}
  base::Result<http::Response> Do(const base::Context& ctx, const std::string& worker,
                                  http::Request& req) override {
    // The link is looked up by worker name for each request and not kept between requests.
    auto client = hub_.Client(worker);
    return client.Do(ctx, req);
  }

 private:
  const sessionhub::Hub& hub_;
};

}  // namespace

std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client) {
  return std::make_shared<FarmClientAPI>(std::move(client));
}

// The hub is held by reference and not owned, so it has to outlive the returned object.
std::shared_ptr<Workers> HubWorkers(const sessionhub::Hub& hub) {
  return std::make_shared<HubLinks>(hub);
}

// Reads the answer twice over: into typed fields for the members used here, and whole into raw,
// from which Prepare later takes the grant and the coordinator's copy of the request.
base::Result<Placement> DecodePlacement(json answer) {
  session::Placement typed;
  try {
    // Thrown so that the handler below gives this failure the same "decode the placement" text as
    // a member of the wrong type.
    if (!answer.is_object()) throw std::invalid_argument("not a JSON object");
    answer.get_to(typed);
  } catch (const std::exception& e) {
    return base::Errorf("decode the placement: {}", e.what());
  }
  // Every later request is addressed by this name, so a placement without one is refused before it
  // can be remembered.
  if (typed.worker.empty()) return base::Error("decode the placement: it names no worker");
  Placement out;
  out.key = std::move(typed.key);
  out.worker = std::move(typed.worker);
  out.expires = typed.grant.expires;
  out.raw = std::move(answer);
  return out;
}

base::Error MakeWorkerError(std::string worker, int status, std::string body) {
  // A status without a session error of its own falls back to the plain HTTP status text, so there
  // is a cause in either case.
  base::Error contract =
      session::FromStatus(status).value_or(base::Error(std::string(http::StatusText(status))));
  // Has to be built before worker and body are moved from below. Worker "w1" with status 503 and
  // body "busy" gives "worker w1: 503 busy"; with an empty body the contract's message takes the
  // place of status and body.
  std::string message = body.empty() ? fmt::format("worker {}: {}", worker, contract.Message())
                                     : fmt::format("worker {}: {} {}", worker, status, body);
  return base::Error::WithPayload(std::move(message),
                                  WorkerError{std::move(worker), status, std::move(body)},
                                  std::move(contract));
}

// Null means that the error did not come from a worker's answer, for example because there was no
// link to it. Unmoved relies on this difference.
const WorkerError* WorkerErrorOf(const base::Error& err) { return base::As<WorkerError>(err); }

// Names the failures after which another worker may still serve the session: no link, session not
// held there, or worker full. Open and Get give up on other errors, while Close reads these as
// nothing left to close.
bool Moveable(const base::Error& err) {
  return base::Is(err, sessionhub::ErrNoLink) || base::Is(err, session::ErrNotPlaced) ||
         base::Is(err, session::ErrBusy);
}

base::Error Unmoved(const base::Error& refusal, const base::Error& replace) {
  // The worker's own answer says why (every tuner busy, say) better than the coordinator's
  // finding that no other worker can take the session.
  if (WorkerErrorOf(refusal) == nullptr) return replace;
  // The caller gets only the refusal, so the log is where the coordinator's error can still be
  // found.
  base::log::Info("no other worker can take the session",
                  {{"refusal", refusal.Message()}, {"err", replace.Message()}});
  return refusal;
}

std::string SessionPath(std::string_view key) {
  return "/sessions/v1/" + base::url::PathEscape(key);
}

Client::Client(std::shared_ptr<API> api, std::shared_ptr<Workers> workers, base::NowFunc now)
    : api_(std::move(api)), workers_(std::move(workers)), now_(std::move(now)) {}

// With the margin of 30 minutes, a grant that has 40 minutes left is fresh, one with 20 is not,
// and one with exactly 30 still is.
bool Client::Fresh(const farmsession::Placement& at) const {
  return at.expires - Now() >= kGrantMargin;
}

base::Result<http::Response> Client::DoRequest(const base::Context& ctx, const std::string& worker,
                                               http::Request& req) {
  auto resp = workers_->Do(ctx, worker, req);
  if (!resp) return resp.error();
  // A 416 is a regular answer to a range request, so it is handed on as a response with its
  // headers. Other statuses from 400 up become errors that carry the start of the body.
  if (resp->status < 400 || resp->status == 416) return resp;
  std::string text = ReadUpTo(*resp->body, kErrorBodyLimit);
  // The answer is closed as it goes out of scope.
  return MakeWorkerError(worker, resp->status, std::string(base::text::TrimSpace(text)));
}

namespace {

// The path is appended directly to the host and so has to begin with a slash. The worker is not
// named here; it is given separately to DoRequest.
base::Result<http::Request> WorkerRequest(std::string_view method, std::string_view path) {
  auto url = http::ParseURL(std::string(kWorkerHost) + std::string(path));
  if (!url) return url.error();
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  return req;
}

}  // namespace

// For commands whose answer matters only by its status: the body is read up to a limit and
// dropped, and a failure while reading it does not change the result. A null body sends neither a
// content type nor a length.
base::Status Client::Send(const base::Context& ctx, const std::string& worker,
                          std::string_view method, std::string_view path, const json* body) {
  auto req = WorkerRequest(method, path);
  if (!req) return req.error();
  if (body != nullptr) {
    std::string text = base::JsonCompact(*body);
    req->header.Set("Content-Type", "application/json");
    // The length has to be taken before the next line moves the text into the reader.
    req->content_length = static_cast<int64_t>(text.size());
    req->body = std::make_unique<http::StringReader>(std::move(text));
  }
  auto resp = DoRequest(ctx, worker, *req);
  if (!resp) return resp.error();
  (void)ReadUpTo(*resp->body, kDrainLimit);
  return base::Ok();
}

base::Result<http::Response> Client::GetFrom(const base::Context& ctx, const std::string& worker,
                                             std::string_view path, const http::Header& header) {
  auto req = WorkerRequest("GET", path);
  if (!req) return req.error();
  // Add keeps repeated headers of the same name, where Set would leave just one of them.
  for (const auto& [name, value] : header.Entries()) req->header.Add(name, value);
  return DoRequest(ctx, worker, *req);
}

base::Status Client::Prepare(const base::Context& ctx, const farmsession::Placement& at,
                             const session::Open& open) {
  // The coordinator's copy of the request names the media in the worker's view, and the grant
  // covers that copy: its media members stand in for the caller's, absent ones included.
  json request = open;
  // If the caller asked with vod and the coordinator's copy has only file, the request goes out
  // with file and without vod. Without such a copy the caller's own members stay as they are.
  if (auto copy = at.raw.find("open"); copy != at.raw.end() && copy->is_object()) {
    for (const char* member : {"vod", "record", "file"}) {
      auto it = copy->find(member);
      if (it != copy->end() && !it->is_null()) {
        request[member] = *it;
      } else {
        request.erase(member);
      }
    }
  }
  json body = json::object();
  body["open"] = std::move(request);
  auto grant = at.raw.find("grant");
  // A placement without a grant still sends the member, as an empty object.
  body["grant"] = grant != at.raw.end() ? *grant : json::object();
  return Send(ctx, at.worker, "PUT", SessionPath(open.key), &body);
}

base::Result<farmsession::Placement> Client::Replace(const base::Context& ctx,
                                                     const std::string& failed_worker,
                                                     const session::Open& open) {
  // The order matters: the coordinator names the new worker, that worker accepts the session, and
  // only then does placed_ point to it. If either step fails, the entry keeps the old worker.
  auto answer = api_->ReplaceSession(ctx, open.key, failed_worker);
  if (!answer) return answer.error();
  auto at = DecodePlacement(std::move(*answer));
  if (!at) return at.error();
  if (auto st = Prepare(ctx, *at, open); !st) return st.error();

  // Copied under the lock so that the requests to the other readers can go out without holding it.
  std::map<std::string, double, std::less<>> readers;
  {
    std::lock_guard l(mu_);
    // During a first Open there is no entry yet. None is made here; Open stores the placement
    // itself once Replace returns.
    if (auto it = placed_.find(open.key); it != placed_.end()) {
      it->second.at = *at;
      readers = it->second.readers;
    }
  }
  // Every other reader goes on from the start it last asked for.
  for (const auto& [reader, start] : readers) {
    // This reader already travelled with the open request that Prepare sent.
    if (reader == open.reader) continue;
    json body = session::Move{start};
    // A reader that cannot be moved is logged and skipped, so it does not fail the call of the
    // reader that caused the move.
    if (auto st = Send(ctx, at->worker, "PUT", session::ReaderPath(open.key, reader), &body); !st) {
      base::log::Warn("could not move a reader to the session's new worker",
                      {{"key", open.key}, {"reader", reader}, {"err", st.error()}});
    }
  }
  return at;
}

base::Result<farmsession::Placement> Client::Open(const base::Context& ctx,
                                                  const session::Open& open) {
  auto answer = api_->OpenSession(ctx, json(open));
  if (!answer) return answer.error();
  auto at = DecodePlacement(std::move(*answer));
  if (!at) return at.error();
  // One refusal of the right kind leads to one attempt elsewhere. If that fails too, Unmoved
  // chooses which of the two errors the caller sees.
  if (auto st = Prepare(ctx, *at, open); !st) {
    if (!Moveable(st.error())) return st.error();
    auto moved = Replace(ctx, at->worker, open);
    if (!moved) return Unmoved(st.error(), moved.error());
    at = std::move(moved);
  }
  std::lock_guard l(mu_);
  // The lookup creates the entry or finds the existing one. An existing one keeps its other
  // readers, so a second reader's Open adds to the session instead of replacing the first.
  Placed& entry = placed_[open.key];
  entry.open = open;
  entry.at = *at;
  if (!open.reader.empty()) entry.readers[open.reader] = open.start_s;
  return at;
}

base::Result<farmsession::Placement> Client::Ensure(const base::Context& ctx,
                                                    const session::Open& open) {
  {
    std::lock_guard l(mu_);
    auto it = placed_.find(open.key);
    // The remembered placement is reused without any request when the reader is already known, or
    // none is named, the session is the same and the grant is fresh. A different start does not
    // count: it neither causes an Open nor moves the reader, which is the work of Move.
    if (it != placed_.end() && (open.reader.empty() || it->second.readers.contains(open.reader)) &&
        SameSession(it->second.open, open) && Fresh(it->second.at)) {
      return it->second.at;
    }
  }
  return Open(ctx, open);
}

// Returns a copy of what is remembered, without checking the grant, so the placement may already
// be past its expiry.
std::optional<farmsession::Placement> Client::Placement(std::string_view key) const {
  std::lock_guard l(mu_);
  auto it = placed_.find(key);
  if (it == placed_.end()) return std::nullopt;
  return it->second.at;
}

base::Result<http::Response> Client::Get(const base::Context& ctx, std::string_view key,
                                         std::string_view path, const http::Header& header) {
  // Both are copied out of the entry so that the requests below run without the lock, even if the
  // entry is erased meanwhile.
  session::Open open;
  farmsession::Placement at;
  {
    std::lock_guard l(mu_);
    auto it = placed_.find(key);
    if (it == placed_.end()) return NotPlaced(key);
    open = it->second.open;
    at = it->second.at;
  }
  // Renewing goes through a full Open, which may end on another worker, so at is replaced before
  // the request is sent.
  if (!Fresh(at)) {
    auto renewed = Open(ctx, open);
    if (!renewed) return renewed.error();
    at = std::move(*renewed);
  }
  auto resp = GetFrom(ctx, at.worker, path, header);
  if (resp || !Moveable(resp.error())) return resp;
  base::log::Info("session worker lost or full; asking Salverin to place it again",
                  {{"key", open.key}, {"worker", at.worker}, {"err", resp.error()}});
  auto moved = Replace(ctx, at.worker, open);
  if (!moved) return Unmoved(resp.error(), moved.error());
  // The request is repeated once. Whatever the new worker answers goes back to the caller, so a
  // second refusal does not start another move.
  return GetFrom(ctx, moved->worker, path, header);
}

base::Status Client::Move(const base::Context& ctx, std::string_view key, std::string_view reader,
                          double start) {
  std::string worker;
  {
    std::lock_guard l(mu_);
    auto it = placed_.find(key);
    if (it == placed_.end()) return NotPlaced(key);
    // Recorded before the request goes out, so if the session changes worker later, Replace sends
    // this start even when the request below failed. A reader not seen before is added.
    it->second.readers[std::string(reader)] = start;
    worker = it->second.at.worker;
  }
  json body = session::Move{start};
  // A refusal is returned as it is; Move does not look for another worker.
  return Send(ctx, worker, "PUT", session::ReaderPath(key, reader), &body);
}

base::Status Client::Close(const base::Context& ctx, std::string_view key,
                           std::string_view reader) {
  // Stays empty for a session that is not remembered. The worker is then skipped, but the
  // coordinator is still told that the reader has closed.
  std::optional<std::string> worker;
  {
    std::lock_guard l(mu_);
    if (auto it = placed_.find(key); it != placed_.end()) {
      worker = it->second.at.worker;
      if (auto r = it->second.readers.find(reader); r != it->second.readers.end()) {
        it->second.readers.erase(r);
      }
      // The entry lives as long as it has readers: with a and b, closing a keeps it and closing b
      // then drops it. The worker's name was copied above because erasing destroys it.
      if (it->second.readers.empty()) placed_.erase(it);
    }
  }
  std::vector<base::Error> errs;
  if (worker) {
    auto st = Send(ctx, *worker, "DELETE", session::ReaderPath(key, reader), nullptr);
    // A worker that lost the session or the reader already has nothing left to close.
    if (!st && !Moveable(st.error()) && !base::Is(st.error(), session::ErrNotFound)) {
      errs.push_back(st.error());
    }
  }
  // Called even when the worker failed, so one side's error does not keep the other from learning
  // of the close. Both errors are reported together.
  if (auto st = api_->CloseSessionReader(ctx, key, reader); !st) errs.push_back(st.error());
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

base::Status Client::CloseReader(const base::Context& ctx, std::string_view reader) {
  // The keys are collected first because Close takes the lock itself and may erase the entries
  // being walked. A session the reader joins after this block is not closed.
  std::vector<std::string> keys;
  {
    std::lock_guard l(mu_);
    for (const auto& [key, entry] : placed_) {
      if (entry.readers.contains(reader)) keys.push_back(key);
    }
  }
  std::vector<base::Error> errs;
  for (const std::string& key : keys) {
    // A failure is kept and the loop goes on, so one unreachable worker does not leave the
    // reader's other sessions open.
    if (auto st = Close(ctx, key, reader); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

// Drops the local entry and sends nothing: neither the worker nor the coordinator is told. An
// unknown key is ignored.
void Client::Forget(std::string_view key) {
  std::lock_guard l(mu_);
  if (auto it = placed_.find(key); it != placed_.end()) placed_.erase(it);
}

base::Result<http::Response> Client::Stop(const base::Context& ctx, std::string_view key) {
  std::string worker;
  {
    std::lock_guard l(mu_);
    auto it = placed_.find(key);
    if (it == placed_.end()) return NotPlaced(key);
    worker = it->second.at.worker;
    // Erased before the request is sent, so the session is forgotten even if the worker fails, and
    // a second Stop gives ErrNotPlaced.
    placed_.erase(it);
  }
  // Deletes the whole session with all its readers, unlike Close, which names one reader. The
  // worker's response goes back to the caller unread, and the coordinator is not called.
  auto req = WorkerRequest("DELETE", SessionPath(key));
  if (!req) return req.error();
  return DoRequest(ctx, worker, *req);
}

}  // namespace kavrin::farmsession
