// The server's own settings ("server.json": port, farm mode, local worker, share map), which
// take effect at start: read, validate, store, then restart to apply them.
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/reply.h"
#include "kavrin/settings/settings.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Equals 64 * 1024 = 65536 bytes, the limit handed to ReadAll for the PUT body.
constexpr int64_t kServerBodyLimit = 64 << 10;
// Bounds the farm probe in apply, which runs while the PUT handler holds the control's mutex;
// other server settings requests wait that long at most for the probe.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// "invalid settings: <reason>", wrapping the settings sentinel (and the cause, when there is one).
base::Error Rejected(const std::string& reason) {
  return base::WithDetail(settings::ErrRejectedSettings, reason);
}
base::Error Rejected(const base::Error& cause) {
  // Joining keeps both errors in the result: the sentinel marks it as rejected settings, and the
  // cause stays reachable behind the message.
  return base::Error(std::string(settings::ErrRejectedSettings.text()) + ": " + cause.Message(),
                     base::Join({settings::ErrRejectedSettings.error(), cause}));
}

// A remote coordinator reached over plain http: its farm tokens travel unencrypted.
bool PlainRemote(const std::string& address) {
  // Modes that are not addresses, such as "builtin" and "off", have no http scheme and give false
  // here, so apply can pass any mode.
  auto u = base::http::ParseURL(address);
  if (!u || u->scheme != "http") return false;
  std::string host = u->host;
  // Brackets go first, because an IPv6 address has colons of its own that the port cut below would
  // mistake. For "[::1]:8080" the closing bracket is at index 4, so 3 characters from index 1 give
  // "::1".
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    // "localhost:7000" has its last colon at index 9 and is cut to "localhost"; a host without a
    // port is left whole.
    host.resize(c);
  }
  return host != "localhost" && !host.starts_with("127.") && host != "::1";
}

// Shared by the GET answer and the PUT answer, so a client reads the same shape from both. Members
// keep the order in which they are added.
nlohmann::ordered_json ServerJSON(const config::Server& s, const std::string& service) {
  nlohmann::ordered_json j;
  j["port"] = s.Port;
  j["salverin"] = s.Salverin;
  j["local_worker"] = s.LocalWorker;
  j["share_map"] = {{"kavrin", s.ShareMap.Kavrin}, {"salverin", s.ShareMap.Salverin}};
  // Set before the loop so that a server with nothing fixed still answers an empty object instead
  // of leaving the member out.
  j["fixed"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.Fixed) j["fixed"][k] = v;
  j["service"] = service;
  return j;
}

// The PUT body; nullopt when it does not decode. Absent and null members are no change.
std::optional<ServerControl::Change> DecodeChange(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ServerControl::Change c;
  // Folds absent and null into one nullptr, so each block below runs only for a real value and
  // otherwise leaves its field of the change unset.
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = member("port")) {
    // A wrong type refuses the whole body, not just this member: both "8080" as a string and
    // 8080.5 end here.
    if (!v->is_number_integer()) return std::nullopt;
    c.Port = v->get<int64_t>();
  }
  if (const auto* v = member("salverin")) {
    if (!v->is_string()) return std::nullopt;
    c.Salverin = v->get<std::string>();
  }
  if (const auto* v = member("local_worker")) {
    if (!v->is_boolean()) return std::nullopt;
    c.LocalWorker = v->get<bool>();
  }
  if (const auto* v = member("share_map")) {
    if (!v->is_object()) return std::nullopt;
    // Starts from a default map, not the current one. The share map is therefore replaced as a
    // unit: sending only "kavrin" leaves the salverin side at its default instead of keeping the
    // stored path.
    sharepath::Map m;
    for (auto [key, dst] : {std::pair{"kavrin", &m.Kavrin}, std::pair{"salverin", &m.Salverin}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
    c.ShareMap = m;
  }
  return c;
}

}  // namespace

// Asks for /config and looks only at the status. It sets no time limit of its own; the caller's
// context has to carry one.
base::Status ProbeSalverin(const base::Context& ctx, std::string_view address) {
  base::http::Client client;
  auto resp = client.Get(ctx, std::string(address) + "/config");
  if (!resp) return std::unexpected(resp.error());
  int status = resp->status;
  resp->body.reset();  // unread: closes the connection
  if (status >= 300) return std::unexpected(base::Errorf("salverin returned {}", status));
  return base::Ok();
}

// Works out the settings that would follow from a change, without storing anything or touching
// Current. The caller must hold the control's mutex, since Current is read throughout, and must
// save the result itself.
base::Result<ServerControl::Applied> ServerControl::apply(const base::Context& ctx,
                                                          const Change& change) const {
  config::Server next = Current;
  if (change.Port) {
    // Out-of-range values stay out of range here; they are refused below.
    next.Port = *change.Port < 0 || *change.Port > 65535 ? -1 : static_cast<int>(*change.Port);
  }
  if (change.Salverin) {
    // The normalized form is what gets compared and stored, so another spelling of the current
    // mode counts as no change.
    auto mode = config::NormalizeSalverin(*change.Salverin);
    if (!mode) return std::unexpected(Rejected(mode.error()));
    next.Salverin = *mode;
  }
  if (change.LocalWorker) next.LocalWorker = *change.LocalWorker;
  if (change.ShareMap) {
    auto m = change.ShareMap->Normalize();
    if (!m) return std::unexpected(Rejected(m.error()));
    next.ShareMap = *m;
  }

  // Compares values instead of looking at which members were sent. A client may send the whole
  // form back, fixed members included, and only real differences count.
  std::vector<std::string> changed;
  if (next.Port != Current.Port) changed.push_back("port");
  if (next.Salverin != Current.Salverin) changed.push_back("salverin");
  if (next.LocalWorker != Current.LocalWorker) changed.push_back("local_worker");
  if (next.ShareMap.Kavrin != Current.ShareMap.Kavrin ||
      next.ShareMap.Salverin != Current.ShareMap.Salverin) {
    changed.push_back("share_map");
  }
  // The names pushed above must match the keys of Fixed, or a fixed setting could be changed. The
  // value stored under the key says what fixes it and ends the message.
  for (const auto& key : changed) {
    if (auto it = Current.Fixed.find(key); it != Current.Fixed.end()) {
      return std::unexpected(Rejected(key + " is fixed by " + it->second));
    }
  }
  // An unchanged result skips the probe and the restart check, so it succeeds even on a server
  // that can't restart itself.
  if (changed.empty()) return Applied{.changed = false, .next = Current};
  // A request for 70000 became -1 above, differed from the current port and is refused here.
  if (next.Port < 1 || next.Port > 65535) {
    return std::unexpected(Rejected("the port must be between 1 and 65535"));
  }
  bool farm_changed = next.Salverin != Current.Salverin;
  // "builtin" and "off" name no address to ask, and without a Probe function the new address is
  // accepted unasked.
  if (farm_changed && next.Salverin != "builtin" && next.Salverin != "off" && Probe) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
    auto st = Probe(pctx, next.Salverin);
    cancel();
    if (!st) return std::unexpected(Rejected("Salverin did not answer at " + next.Salverin));
  }
  // Checked before the caller writes the file, so settings that could not take effect are never
  // stored.
  if (!Restart) return std::unexpected(Rejected("this server can't restart itself"));
  if (farm_changed && PlainRemote(next.Salverin)) {
    base::log::Warn("the farm is reached over plain http: its tokens cross the network in clear",
                    {{"salverin", next.Salverin}});
  }
  return Applied{.changed = true, .next = std::move(next)};
}

void Server::handleGetServerSettings(ResponseWriter& w, Request&) {
  ServerControl* c = opts_.control;
  if (!c) return writeNotFound(w);
  // PUT replaces Current under this same mutex, so the answer can't mix old and new values.
  std::lock_guard lock(c->mu);
  writeJSON(w, 200, ServerJSON(c->Current, c->Service));
}

void Server::handlePutServerSettings(ResponseWriter& w, Request& r) {
  ServerControl* c = opts_.control;
  if (!c) return writeNotFound(w);
  auto body = base::http::ReadAll(*r.body, kServerBodyLimit);
  std::optional<ServerControl::Change> change;
  if (body) change = DecodeChange(*body);
  if (!change) return writeText(w, 400, "invalid server settings body");

  bool restart = false;
  {
    // Held from the comparison with Current to the answer, so two changes can't both start from
    // the same old settings and overwrite each other.
    std::lock_guard lock(c->mu);
    auto applied = c->apply(r.ctx(), *change);
    if (!applied) return writeError(w, applied.error());
    if (applied->changed) {
      // The new file content is built from the stored one, so a file that can't be read ends the
      // request before anything is written.
      auto stored = config::LoadServerFile(c->DataDir);
      if (!stored) return writeError(w, base::Wrap(stored.error(), "read server.json"));
      if (auto st = config::SaveServerFile(c->DataDir, applied->next.File(*stored)); !st) {
        return writeError(w, base::Wrap(st.error(), "write server.json"));
      }
      // Updated only after the save succeeded; a failed write leaves memory as it was.
      c->Current = applied->next;
      restart = true;
    }
    nlohmann::ordered_json out;
    out["restarting"] = restart;
    out["settings"] = ServerJSON(c->Current, c->Service);
    writeJSON(w, 200, out);
  }
  // Runs after the lock is released. A true value means apply got past its Restart check, so the
  // function copied into the thread is not empty.
  if (restart) {
    base::log::Info("server settings saved", {{"service", c->Service}});
    // The answer is out; the restart cancels the run, whose shutdown lets it reach the client.
    std::thread([fn = c->Restart] { fn(); }).detach();
  }
}

}  // namespace kavrin::handler
