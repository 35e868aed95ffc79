// The server's own settings ("server.json": port, farm mode, local worker, share map, playback
// engine), which take effect at start: read, validate, store, then restart to apply them.
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "kavrin/api/handler/admin_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 65536 bytes, the limit handed to ReadAll for the PUT body.
constexpr int64_t kServerBodyLimit = 64 << 10;
// Also bounds how long the probe can keep ServerControl's mutex held, since Apply runs under it.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// "invalid settings: <reason>", wrapping the settings sentinel (and the cause, when there is one).
base::Error Rejected(const std::string& reason) {
  return base::WithDetail(settings::ErrRejectedSettings, reason);
}
base::Error Rejected(const base::Error& cause) {
  // The text is put together from the sentinel's text and the cause's message, while Join keeps
  // both errors underneath, so that callers can still match the sentinel.
  return base::Error(std::string(settings::ErrRejectedSettings.Text()) + ": " + cause.Message(),
                     base::Join({settings::ErrRejectedSettings.ToError(), cause}));
}

// A remote coordinator reached over plain http: its farm tokens travel unencrypted.
bool PlainRemote(const std::string& address) {
  auto u = base::http::ParseURL(address);
  // Values that are not http URLs, such as "builtin", "off" or an https address, are not plain
  // remotes.
  if (!u || u->scheme != "http") return false;
  std::string host = u->host;
  // Brackets are handled first because an IPv6 host contains colons itself. For "[::1]:8080" the
  // closing bracket is at index 4, so substr(1, 3) gives "::1". In the other branch "nas:8080"
  // becomes "nas", and a host without a port stays as it is.
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    host.resize(c);
  }
  return host != "localhost" && !host.starts_with("127.") && host != "::1";
}

nlohmann::ordered_json ServerJSON(const config::Server& s, const std::string& service) {
  nlohmann::ordered_json j;
  j["port"] = s.port;
  j["salverin"] = s.salverin;
  j["local_worker"] = s.local_worker;
  j["share_map"] = {{"kavrin", s.share_map.kavrin}, {"salverin", s.share_map.salverin}};
  j["playback_engine"] = s.playback_engine;
  // Starts as an object so that an empty map is sent as {} and not null. Each entry names a
  // setting and what fixes it, the same text that Apply puts in its refusal.
  j["fixed"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.fixed) j["fixed"][k] = v;
  j["service"] = service;
  return j;
}

// The PUT body; nullopt when it does not decode. Absent and null members are no change.
std::optional<ServerControl::Change> DecodeChange(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is refused here
  // together with JSON that is not an object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ServerControl::Change c;
  // The pointer it returns points into j and is valid only within this function.
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = member("port")) {
    // Only the type is checked: 8080.0 and "8080" are refused, while 70000 passes and is left for
    // Apply to reject.
    if (!v->is_number_integer()) return std::nullopt;
    c.port = v->get<int64_t>();
  }
  if (const auto* v = member("salverin")) {
    if (!v->is_string()) return std::nullopt;
    c.salverin = v->get<std::string>();
  }
  if (const auto* v = member("local_worker")) {
    if (!v->is_boolean()) return std::nullopt;
    c.local_worker = v->get<bool>();
  }
  if (const auto* v = member("share_map")) {
    if (!v->is_object()) return std::nullopt;
    // Starts from an empty map and not from the current one. When share_map is sent, it replaces
    // the whole map, and a side that is absent or null doesn't keep its current value.
    sharepath::Map m;
    for (auto [key, dst] : {std::pair{"kavrin", &m.kavrin}, std::pair{"salverin", &m.salverin}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
    c.share_map = m;
  }
  if (const auto* v = member("playback_engine")) {
    if (!v->is_string()) return std::nullopt;
    c.playback_engine = v->get<std::string>();
  }
  return c;
}

}  // namespace

// Any status below 300 counts as an answer; the content of the reply is not looked at.
base::Status ProbeSalverin(const base::Context& ctx, std::string_view address) {
  base::http::Client client;
  auto resp = client.Get(ctx, std::string(address) + "/config");
  if (!resp) return std::unexpected(resp.error());
  int status = resp->status;
  resp->body.reset();  // unread: closes the connection
  if (status >= 300) return std::unexpected(base::Errorf("salverin returned {}", status));
  return base::Ok();
}

// Works out the settings that would follow from the change and checks them, without storing
// anything: the caller saves the result and assigns current. It reads current, so the caller must
// hold mu.
base::Result<ServerControl::Applied> ServerControl::Apply(const base::Context& ctx,
                                                          const Change& change) const {
  config::Server next = current;
  // The range is tested before the cast because narrowing could turn a bad value into a good one:
  // 4294967376 cut to 32 bits would be 80. It becomes -1 instead, which the port check further
  // down refuses.
  if (change.port) {
    // Out-of-range values stay out of range here; they are refused below.
    next.port = *change.port < 0 || *change.port > 65535 ? -1 : static_cast<int>(*change.port);
  }
  if (change.salverin) {
    auto mode = config::NormalizeSalverin(*change.salverin);
    if (!mode) return std::unexpected(Rejected(mode.error()));
    next.salverin = *mode;
  }
  if (change.local_worker) next.local_worker = *change.local_worker;
  if (change.playback_engine) {
    if (*change.playback_engine != "kavrin" && *change.playback_engine != "salverin") {
      return std::unexpected(Rejected("the playback engine must be kavrin or salverin"));
    }
    next.playback_engine = *change.playback_engine;
  }
  if (change.share_map) {
    auto m = change.share_map->Normalize();
    if (!m) return std::unexpected(Rejected(m.error()));
    next.share_map = *m;
  }

  // The comparison uses normalised values, so sending back a setting in another spelling of the
  // same value is no change.
  std::vector<std::string> changed;
  if (next.port != current.port) changed.push_back("port");
  if (next.salverin != current.salverin) changed.push_back("salverin");
  if (next.local_worker != current.local_worker) changed.push_back("local_worker");
  if (next.playback_engine != current.playback_engine) changed.push_back("playback_engine");
  if (next.share_map.kavrin != current.share_map.kavrin ||
      next.share_map.salverin != current.share_map.salverin) {
    changed.push_back("share_map");
  }
  // Only settings that really change are checked, so a client may send the whole form back, fixed
  // values included.
  for (const auto& key : changed) {
    if (auto it = current.fixed.find(key); it != current.fixed.end()) {
      return std::unexpected(Rejected(key + " is fixed by " + it->second));
    }
  }
  // Comes before the remaining checks, so a request that changes nothing succeeds even on a server
  // that can't restart.
  if (changed.empty()) return Applied{.changed = false, .next = current};
  if (next.port < 1 || next.port > 65535) {
    return std::unexpected(Rejected("the port must be between 1 and 65535"));
  }
  bool farm_changed = next.salverin != current.salverin;
  // Only a new remote address is probed. "builtin" and "off" have nothing to call, and an unset
  // probe skips the step.
  if (farm_changed && next.salverin != "builtin" && next.salverin != "off" && probe) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
    auto st = probe(pctx, next.salverin);
    cancel();
    if (!st) return std::unexpected(Rejected("Salverin did not answer at " + next.salverin));
  }
  // Refused before the caller saves anything, because the new settings take effect only at a
  // start.
  if (!restart) return std::unexpected(Rejected("this server can't restart itself"));
  if (farm_changed && PlainRemote(next.salverin)) {
    base::log::Warn("the farm is reached over plain http: its tokens cross the network in clear",
                    {{"salverin", next.salverin}});
  }
  return Applied{.changed = true, .next = std::move(next)};
}

void AdminModule::HandleGetServerSettings(ResponseWriter& w, Request&) {
  ServerControl* c = deps_.control;
  if (!c) return WriteNotFound(w);
  // Held while current is read, so the reply can't mix old and new values. A read waits while a
  // PUT is being applied, including its probe.
  std::lock_guard lock(c->mu);
  ReplyJSON(w, 200, ServerJSON(c->current, c->service));
}

void AdminModule::HandlePutServerSettings(ResponseWriter& w, Request& r) {
  ServerControl* c = deps_.control;
  if (!c) return WriteNotFound(w);
  auto body = base::http::ReadAll(*r.body, kServerBodyLimit);
  std::optional<ServerControl::Change> change;
  // A body that can't be read and one that doesn't decode both leave change empty and get the same
  // 400.
  if (body) change = DecodeChange(*body);
  if (!change) return ReplyText(w, 400, "invalid server settings body");

  bool restart = false;
  {
    // Held from Apply until current is assigned. Otherwise two requests could start from the same
    // settings, and the later one would undo the earlier one's change.
    std::lock_guard lock(c->mu);
    auto applied = c->Apply(r.Ctx(), *change);
    if (!applied) return WriteError(w, applied.error());
    if (applied->changed) {
      auto stored = config::LoadServerFile(c->data_dir);
      if (!stored) return WriteError(w, base::Wrap(stored.error(), "read server.json"));
      // Saved before current is replaced: when the write fails, the settings in memory stay as
      // they were and no restart follows.
      if (auto st = config::SaveServerFile(c->data_dir, applied->next.File(*stored)); !st) {
        return WriteError(w, base::Wrap(st.error(), "write server.json"));
      }
      c->current = applied->next;
      restart = true;
    }
    nlohmann::ordered_json out;
    out["restarting"] = restart;
    out["settings"] = ServerJSON(c->current, c->service);
    ReplyJSON(w, 200, out);
  }
  // Runs after the lock is released. Apply has already made sure that restart is set whenever
  // something changed.
  if (restart) {
    base::log::Info("server settings saved", {{"service", c->service}});
    // The answer is out; the restart cancels the run, whose shutdown lets it reach the client.
    Restart(c->restart);
  }
}

// Runs the callback on its own thread, so the request handler doesn't wait for it. The mutex keeps
// two requests from joining or replacing the thread at the same time, and a second restart waits
// until the first callback has returned.
void AdminModule::Restart(std::function<void()> restart) {
  std::lock_guard lock(restart_mu_);
  if (restarter_.joinable()) restarter_.join();
  restarter_ = std::jthread([fn = std::move(restart)] { fn(); });
}

}  // namespace kavrin::handler
