// The heartbeat body and its answer as JSON.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

namespace {

using OJson = nlohmann::ordered_json;

template <typename T>
OJson List(const std::vector<T>& v) {
  OJson out = OJson::array();
  for (const auto& e : v) out.push_back(OJson(e));
  return out;
}

}  // namespace

base::Result<Heartbeat> DecodeHeartbeat(std::string_view body) {
  auto refuse = [] { return base::Errorf("invalid JSON body"); };
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse();
  OJson oj = OJson::parse(body, nullptr, false);
  Heartbeat hb;
  try {
    base::ReadMember(j, "hostname", hb.hostname);
    base::ReadMember(j, "api_url", hb.api_url);
    hb.build = j.get<store::WorkerBuildInfo>();
    hb.stats = j.get<store::WorkerHeartbeatStats>();
    if (auto it = oj.find("capabilities"); it != oj.end() && !it->is_null()) {
      if (!it->is_object()) return refuse();
      std::map<std::string, OJson> caps;
      for (auto& [k, v] : it->items()) caps[k] = v;
      hb.capabilities = std::move(caps);
    }
    if (auto it = oj.find("render_nodes"); it != oj.end() && !it->is_null()) {
      if (!it->is_array()) return refuse();
      for (const auto& n : *it) hb.render_nodes.push_back(n);
    }
    base::ReadMember(j, "operations", hb.operations);
    base::ReadMember(j, "update_state", hb.update_state);
    base::ReadMember(j, "update_error", hb.update_error);
    if (auto it = j.find("scratch_clean"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return refuse();
      hb.scratch_clean = it->get<store::ScratchCleanReport>();
    }
    base::ReadMember(j, "media_error", hb.media_error);
    base::ReadMember(j, "media_missing", hb.media_missing);
    if (auto it = j.find("media_check"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return refuse();
      hb.media_check = it->get<store::MediaCheck>();
    }
    if (auto it = j.find("sessions"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return refuse();
      hb.sessions = it->get<store::SessionReport>();
    }
    base::ReadMember(j, "mounts", hb.mounts);
    base::ReadMember(j, "output_roots_missing", hb.output_roots_missing);
    base::ReadMember(j, "share_stuck", hb.share_stuck);
    base::ReadMember(j, "command_seq", hb.command_seq);
  } catch (const nlohmann::json::exception&) {
    return refuse();
  }
  return hb;
}

OJson HeartbeatJSON(const Heartbeat& hb) {
  OJson j = OJson::object();
  j["hostname"] = hb.hostname;
  j["api_url"] = hb.api_url;
  j["version"] = hb.build.version;
  j["os"] = hb.build.os;
  j["arch"] = hb.build.arch;
  j["docker"] = hb.build.docker;
  j["net_rx_bps"] = hb.stats.net_rx_bps;
  j["net_tx_bps"] = hb.stats.net_tx_bps;
  if (hb.capabilities) {
    OJson caps = OJson::object();
    for (const auto& [k, v] : *hb.capabilities) caps[k] = v;
    j["capabilities"] = std::move(caps);
  } else {
    j["capabilities"] = nullptr;
  }
  if (!hb.render_nodes.empty()) j["render_nodes"] = hb.render_nodes;
  OJson ops = OJson::object();
  for (const auto& [k, v] : hb.operations) ops[k] = v;
  j["operations"] = std::move(ops);
  if (hb.stats.cpu_pct != 0) j["cpu_pct"] = hb.stats.cpu_pct;
  if (hb.stats.mem_rss_bytes != 0) j["mem_rss_bytes"] = hb.stats.mem_rss_bytes;
  if (hb.stats.mem_total_bytes != 0) j["mem_total_bytes"] = hb.stats.mem_total_bytes;
  if (hb.stats.disk_free_bytes != 0) j["disk_free_bytes"] = hb.stats.disk_free_bytes;
  if (hb.stats.disk_total_bytes != 0) j["disk_total_bytes"] = hb.stats.disk_total_bytes;
  if (!hb.update_state.empty()) j["update_state"] = hb.update_state;
  if (!hb.update_error.empty()) j["update_error"] = hb.update_error;
  if (hb.scratch_clean) j["scratch_clean"] = OJson(*hb.scratch_clean);
  if (!hb.media_error.empty()) j["media_error"] = hb.media_error;
  if (!hb.media_missing.empty()) j["media_missing"] = List(hb.media_missing);
  if (hb.media_check) {
    const auto& c = *hb.media_check;
    OJson m = {{"outcome", c.outcome}, {"wait_ms", c.wait_ms}, {"probe_ms", c.probe_ms}};
    if (!c.error.empty()) m["error"] = c.error;
    m["running_jobs"] = c.running_jobs;
    j["media_check"] = std::move(m);
  }
  if (hb.sessions) j["sessions"] = OJson(*hb.sessions);
  if (!hb.mounts.empty()) j["mounts"] = List(hb.mounts);
  if (!hb.output_roots_missing.empty()) j["output_roots_missing"] = List(hb.output_roots_missing);
  if (!hb.share_stuck.empty()) j["share_stuck"] = List(hb.share_stuck);
  if (hb.command_seq != 0) j["command_seq"] = hb.command_seq;
  return j;
}

void to_json(OJson& j, const RuntimeConfig& c) {
  j = OJson::object();
  j["enabled"] = c.enabled;
  j["concurrency"] = c.concurrency;
  j["software_slots"] = c.software_slots;
  j["hardware_slots"] = c.hardware_slots;
  j["hw_accel"] = c.hw_accel;
  j["abort_current"] = c.abort_current;
  if (c.refresh_capabilities) j["refresh_capabilities"] = true;
  if (c.clean_scratch) j["clean_scratch"] = true;
  if (c.command_seq != 0) j["command_seq"] = c.command_seq;
  if (!c.media_roots.empty()) j["media_roots"] = c.media_roots;
  if (!c.output_roots.empty()) j["output_roots"] = c.output_roots;
  if (!c.target_version.empty()) j["target_version"] = c.target_version;
  if (!c.target_asset_url.empty()) j["target_asset_url"] = c.target_asset_url;
  if (!c.target_sha256.empty()) j["target_sha256"] = c.target_sha256;
  j["claimed_steps"] = c.claimed_steps;
  j["transcodes_paused"] = c.transcodes_paused;
  j["paused_clients"] = OJson(c.paused_clients.empty() ? OJson::array() : OJson(c.paused_clients));
  OJson eps = OJson::array();
  for (const auto& e : c.session_endpoints) eps.push_back({{"client", e.client}, {"url", e.url}});
  j["session_endpoints"] = std::move(eps);
  j["tuners"] = c.tuners.empty() ? OJson::array() : OJson(c.tuners);
}

void to_json(OJson& j, const MetricSample& s) {
  j = OJson{{"timestamp", base::FormatRFC3339(s.timestamp)},
            {"cpu_pct", s.cpu_pct},
            {"mem_rss_bytes", s.mem_rss_bytes},
            {"disk_free_bytes", s.disk_free_bytes},
            {"disk_total_bytes", s.disk_total_bytes},
            {"net_rx_bps", s.net_rx_bps},
            {"net_tx_bps", s.net_tx_bps}};
}

}  // namespace salverin::api::workers
