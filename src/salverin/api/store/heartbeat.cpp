// The JSON forms of the records a worker's heartbeat carries.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {

namespace {

// Reads worker records out of parsed JSON and writes such records back as objects with a fixed
// member order. nlohmann finds the from_json and to_json overloads by argument-dependent lookup,
// so they must stay in the namespace of their types and outside the anonymous one. Reading fills a
// record the caller already holds, member by member, while writing replaces the target with a new
// object. A time read through this helper becomes base::Time{} when it is missing or unreadable,
// so a bad time does not fail the record.
base::Time HeartbeatTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // find also gives end() when j is not an object. The string test must come before get_ref, which
  // throws on another type.
  if (it == j.end() || !it->is_string()) return base::Time{};
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  // A text that does not parse, such as "soon", ends the same way as a missing member.
  return t ? *t : base::Time{};
}

}  // namespace

// The keys have to match those in the to_json for the same type, or a field written there is lost
// when read here.
void from_json(const nlohmann::json& j, WorkerBuildInfo& b) {
  base::ReadMember(j, "version", b.version);
  base::ReadMember(j, "os", b.os);
  base::ReadMember(j, "arch", b.arch);
  base::ReadMember(j, "docker", b.docker);
}

void from_json(const nlohmann::json& j, WorkerHeartbeatStats& s) {
  base::ReadMember(j, "net_rx_bps", s.net_rx_bps);
  base::ReadMember(j, "net_tx_bps", s.net_tx_bps);
  base::ReadMember(j, "cpu_pct", s.cpu_pct);
  base::ReadMember(j, "mem_rss_bytes", s.mem_rss_bytes);
  base::ReadMember(j, "mem_total_bytes", s.mem_total_bytes);
  base::ReadMember(j, "disk_free_bytes", s.disk_free_bytes);
  base::ReadMember(j, "disk_total_bytes", s.disk_total_bytes);
}

void from_json(const nlohmann::json& j, ScratchCleanReport& r) {
  base::ReadMember(j, "removed_dirs", r.removed_dirs);
  base::ReadMember(j, "removed_bytes", r.removed_bytes);
  base::ReadMember(j, "skipped_in_use", r.skipped_in_use);
  base::ReadMember(j, "running_jobs", r.running_jobs);
  // Assigned in every case, so a report without "at" ends with the default time even if r held
  // another before.
  r.at = HeartbeatTime(j, "at");
}

void from_json(const nlohmann::json& j, MissingRoot& r) {
  base::ReadMember(j, "root", r.root);
  base::ReadMember(j, "reason", r.reason);
}

void from_json(const nlohmann::json& j, WorkerMount& m) {
  base::ReadMember(j, "root", m.root);
  base::ReadMember(j, "mount_point", m.mount_point);
  base::ReadMember(j, "fs_type", m.fs_type);
  base::ReadMember(j, "system_disk", m.system_disk);
  base::ReadMember(j, "free_bytes", m.free_bytes);
  base::ReadMember(j, "total_bytes", m.total_bytes);
}

void from_json(const nlohmann::json& j, StuckShareCall& c) {
  base::ReadMember(j, "op", c.op);
  base::ReadMember(j, "path", c.path);
  // Only a string counts: a number such as 1700 gives the default time.
  c.since = HeartbeatTime(j, "since");
}

// at_ms is read like the other members, without the RFC 3339 parsing the text times get.
void from_json(const nlohmann::json& j, MediaCheck& c) {
  base::ReadMember(j, "worker_id", c.worker_id);
  base::ReadMember(j, "at_ms", c.at_ms);
  base::ReadMember(j, "outcome", c.outcome);
  base::ReadMember(j, "wait_ms", c.wait_ms);
  base::ReadMember(j, "probe_ms", c.probe_ms);
  base::ReadMember(j, "error", c.error);
  base::ReadMember(j, "running_jobs", c.running_jobs);
  base::ReadMember(j, "net_rx_bps", c.net_rx_bps);
}

void to_json(nlohmann::ordered_json& j, const WorkerBuildInfo& b) {
  // A braced list whose entries are all pairs starting with a string becomes an object; one entry
  // of another form would turn the whole list into an array.
  j = nlohmann::ordered_json{
      {"version", b.version}, {"os", b.os}, {"arch", b.arch}, {"docker", b.docker}};
}

void to_json(nlohmann::ordered_json& j, const WorkerHeartbeatStats& s) {
  j = nlohmann::ordered_json{{"net_rx_bps", s.net_rx_bps},
                             {"net_tx_bps", s.net_tx_bps},
                             {"cpu_pct", s.cpu_pct},
                             {"mem_rss_bytes", s.mem_rss_bytes},
                             {"mem_total_bytes", s.mem_total_bytes},
                             {"disk_free_bytes", s.disk_free_bytes},
                             {"disk_total_bytes", s.disk_total_bytes}};
}

// "at" is written even when it holds the default time.
void to_json(nlohmann::ordered_json& j, const ScratchCleanReport& r) {
  j = nlohmann::ordered_json{{"removed_dirs", r.removed_dirs},
                             {"removed_bytes", r.removed_bytes},
                             {"skipped_in_use", r.skipped_in_use},
                             {"running_jobs", r.running_jobs},
                             {"at", base::FormatRFC3339(r.at)}};
}

void to_json(nlohmann::ordered_json& j, const MissingRoot& r) {
  j = nlohmann::ordered_json{{"root", r.root}, {"reason", r.reason}};
}

void to_json(nlohmann::ordered_json& j, const WorkerMount& m) {
  j = nlohmann::ordered_json{{"root", m.root},
                             {"mount_point", m.mount_point},
                             {"fs_type", m.fs_type},
                             {"system_disk", m.system_disk},
                             {"free_bytes", m.free_bytes},
                             {"total_bytes", m.total_bytes}};
}

void to_json(nlohmann::ordered_json& j, const StuckShareCall& c) {
  j = nlohmann::ordered_json{
      {"op", c.op}, {"path", c.path}, {"since", base::FormatRFC3339(c.since)}};
}

void to_json(nlohmann::ordered_json& j, const WorkerPathMapping& m) {
  // A mapping from "/a" to "/b" gives {"from":"/a","to":"/b"}, not an object keyed by the path.
  j = nlohmann::ordered_json{{"from", m.from}, {"to", m.to}};
}

void to_json(nlohmann::ordered_json& j, const WorkerAvailability& a) {
  // With no reasons the member is still written, as [], so a reader need not test for null or
  // absence.
  j = nlohmann::ordered_json{{"status", a.status},
                             {"reasons", a.reasons.empty() ? nlohmann::ordered_json::array()
                                                           : nlohmann::ordered_json(a.reasons)}};
}

}  // namespace salverin::api::store
