// Worker administration: the worker list and records, their settings, path mappings, pause,
// errors, scratch clean, capability refresh, recent samples and media checks, and the fleet
// stream of the dashboard.
#include <charconv>
#include <nlohmann/json.hpp>

#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/worker_module.h"

namespace salverin::api::handler {

namespace http = base::http;
using OJson = nlohmann::ordered_json;

namespace {

constexpr char kBadWorkerBody[] = "invalid JSON body";

// Both headers are set before WriteHeader, because the status line goes out with them. The zero
// Content-Length tells the client that no body follows. Most callers take the default 204; the
// scratch clean passes 202.
void WorkerNoContent(http::ResponseWriter& w, int status = 204) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(status);
}

template <typename T>
OJson JSONList(const std::vector<T>& items) {
  // Starting from array() makes an empty vector encode as [], where a default-constructed value
  // would encode as null.
  OJson out = OJson::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

void EncodeWorkerList(http::ResponseWriter& w, OJson items) {
  // The count is read before items is moved into the body; read afterwards, it would describe a
  // moved-from value. Total is the length of the list at hand, so three elements give total 3 with
  // offset 0 and limit 0, even where the caller limited its query.
  const int64_t n = static_cast<int64_t>(items.size());
  OJson body = {{"items", std::move(items)}, {"total", n}, {"offset", 0}, {"limit", 0}};
  Encode(w, 200, body);
}

// Replaces each setting of s that the patch holds and does not leave null. False for a member
// of the wrong type.
bool MergeSettings(const nlohmann::json& patch, store::WorkerSettings& s) {
  // Gives null both for a missing key and for an explicit JSON null, so {"hw_accel": null} leaves
  // that setting as it was. The helpers below treat that case as success and do not touch their
  // output.
  auto present = [&](const char* key) -> const nlohmann::json* {
    auto it = patch.find(key);
    if (it == patch.end() || it->is_null()) return nullptr;
    return &*it;
  };
  auto text = [&](const char* key, std::string& out) {
    if (const auto* v = present(key)) {
      if (!v->is_string()) return false;
      out = v->get<std::string>();
    }
    return true;
  };
  auto number = [&](const char* key, int64_t& out) {
    if (const auto* v = present(key)) {
      // A number written with a fraction is refused even when it is whole: 3 is accepted for
      // concurrency, 3.0 is not.
      if (!v->is_number_integer()) return false;
      out = v->get<int64_t>();
    }
    return true;
  };
  // The chain stops at the first member of the wrong type, by which time earlier members may
  // already be in s. On false the caller must therefore discard s, as HandleUpdateWorkerSettings
  // does with its copy.
  if (!text("display_name", s.display_name) || !number("concurrency", s.concurrency) ||
      !number("software_slots", s.software_slots) || !number("hardware_slots", s.hardware_slots) ||
      !number("kavrin_reserve", s.kavrin_reserve) || !text("hw_accel", s.hw_accel) ||
      !text("schedule_start", s.schedule_start) || !text("schedule_end", s.schedule_end) ||
      !text("schedule_timezone", s.schedule_timezone)) {
    return false;
  }
  if (const auto* v = present("schedule_enabled")) {
    if (!v->is_boolean()) return false;
    s.schedule_enabled = v->get<bool>();
  }
  if (const auto* v = present("schedule_days")) {
    if (!v->is_array()) return false;
    // The days are gathered apart and replace the old list as a whole once each has passed. With
    // [1, "x"] the function returns false and s.schedule_days keeps its former value, while []
    // empties the list.
    std::vector<int64_t> days;
    for (const auto& d : *v) {
      if (!d.is_number_integer()) return false;
      days.push_back(d.get<int64_t>());
    }
    s.schedule_days = std::move(days);
  }
  return true;
}

// Gives MergeSettings its starting point: the worker's present values, copied field by field. A
// setting left out here would hold its default and be passed to UpdateSettings that way whenever
// the patch does not name it, so a new setting has to be added both here and in MergeSettings.
store::WorkerSettings SettingsOf(const store::Worker& w) {
  store::WorkerSettings s;
  s.display_name = w.display_name;
  s.concurrency = w.concurrency;
  s.software_slots = w.software_slots;
  s.hardware_slots = w.hardware_slots;
  s.kavrin_reserve = w.kavrin_reserve;
  s.hw_accel = w.hw_accel;
  s.schedule_enabled = w.schedule_enabled;
  s.schedule_days = w.schedule_days;
  s.schedule_start = w.schedule_start;
  s.schedule_end = w.schedule_end;
  s.schedule_timezone = w.schedule_timezone;
  return s;
}

// A time of the query as Unix milliseconds, 0 when absent; none when it does not parse.
std::optional<int64_t> QueryMillis(const std::string& text) {
  if (text.empty()) return int64_t{0};
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  // 1970-01-01T00:00:02Z gives 2000. The epoch itself gives 0 and so cannot be told apart from an
  // absent time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

// Returns the mutex shared by all updates of one worker id, making it on first use. The caller
// must keep the returned pointer for as long as it holds the mutex, since that reference is what
// keeps the entry in the map.
std::shared_ptr<std::mutex> WorkerModule::SettingsLock(const std::string& id) {
  // Guards the map, not the settings: it is released on return, so a long update of one worker
  // does not hold up the lookup for another.
  std::lock_guard l(settings_mu_);
  // Locks nobody holds any more are dropped as new ones are made.
  std::erase_if(settings_locks_, [](const auto& kv) { return kv.second.use_count() == 1; });
  // A count of 1 above means that the map alone owns the mutex. Copies are handed out under
  // settings_mu_, so no other thread can pick up an entry while it is being erased. If a waiting
  // update's mutex were dropped, the next request would make a second one and both could run at
  // once.
  auto& m = settings_locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void WorkerModule::HandleListWorkers(http::ResponseWriter& w, http::Request& r) {
  auto ws = deps_.workers->List(r.Ctx());
  if (!ws) return EncodeError(w, 500, "LIST_WORKERS_FAILED", ws.error().Message());
  EncodeWorkerList(w, JSONList(*ws));
}

void WorkerModule::HandleShareLoad(http::ResponseWriter& w, http::Request& r) {
  auto load = deps_.workers->GetShareLoad(r.Ctx());
  if (!load) return EncodeError(w, 500, "SHARE_LOAD_FAILED", load.error().Message());
  Encode(w, 200,
         OJson{{"under_load", load->under_load}, {"slow", load->slow}, {"workers", load->workers}});
}

void WorkerModule::HandleListMediaChecks(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  std::string worker = q.Get("worker_id");
  auto since = QueryMillis(q.Get("since"));
  if (!since) return EncodeError(w, 400, "INVALID_REQUEST", "since must be an RFC 3339 time");
  auto until = QueryMillis(q.Get("until"));
  if (!until) return EncodeError(w, 400, "INVALID_REQUEST", "until must be an RFC 3339 time");
  int64_t limit = 0;
  // Has separates a missing limit, passed on as 0, from an empty one, which is refused. Zero
  // itself is refused too, so a 0 reaching ListMediaChecks means that no limit was given.
  if (q.Has("limit")) {
    const std::string text = q.Get("limit");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so "10x" parses as 10 with end at the
    // x; comparing end with the end of the text catches that. A value too large for int64_t is
    // reported through ec.
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
      return EncodeError(w, 400, "INVALID_REQUEST", "limit must be a positive number");
    }
    limit = n;
  }
  auto checks = deps_.workers->ListMediaChecks(r.Ctx(), worker, *since, *until, limit);
  if (!checks) return EncodeError(w, 500, "LIST_MEDIA_CHECKS_FAILED", checks.error().Message());
  EncodeWorkerList(w, JSONList(*checks));
}

void WorkerModule::HandleGetWorker(http::ResponseWriter& w, http::Request& r) {
  auto got = deps_.workers->Get(r.Ctx(), r.PathValue("id"));
  if (!got) return EncodeError(w, 500, "GET_WORKER_FAILED", got.error().Message());
  // The result has two layers: the outer one fails when the lookup failed, the inner one is empty
  // when there is no such worker. Both must be checked before the double dereference below.
  if (!*got) return EncodeError(w, 404, "WORKER_NOT_FOUND", "worker not found");
  Encode(w, 200, OJson(**got));
}

// A partial update done as read, merge and write: the stored worker is turned into settings, the
// patch is laid over them and the full set is saved. For example, {"concurrency": 4} changes that
// one value and sends the others back as they were read. The worker is looked up before the body
// is parsed, so an unknown id gives 404 even with a malformed body.
void WorkerModule::HandleUpdateWorkerSettings(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  // Updates of one worker run one at a time, so that each merges into what the last stored.
  auto lock = SettingsLock(id);
  // Declared after lock, so it is destroyed first: the mutex is released while the shared pointer
  // still keeps it alive.
  std::lock_guard held(*lock);
  auto got = deps_.workers->Get(r.Ctx(), id);
  if (!got) return EncodeError(w, 500, "GET_WORKER_FAILED", got.error().Message());
  if (!*got) return EncodeError(w, 404, "WORKER_NOT_FOUND", "worker not found");
  if (!r.body) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  auto text = http::ReadAll(*r.body);
  if (!text) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  // With exceptions turned off, malformed or empty text yields a discarded value instead of
  // throwing, which the next check turns into a 400.
  nlohmann::json patch = nlohmann::json::parse(*text, nullptr, false);
  if (patch.is_discarded() || !patch.is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  }
  store::WorkerSettings s = SettingsOf(**got);
  if (!MergeSettings(patch, s)) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  if (auto st = deps_.workers->UpdateSettings(r.Ctx(), id, s); !st) {
    return EncodeError(w, 400, "UPDATE_SETTINGS_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleDeleteWorker(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.workers->Delete(r.Ctx(), r.PathValue("id")); !st) {
    return EncodeError(w, 500, "DELETE_WORKER_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleEnableWorker(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.workers->SetEnabled(r.Ctx(), r.PathValue("id"), true); !st) {
    return EncodeError(w, 500, "ENABLE_WORKER_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleDisableWorker(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.workers->SetEnabled(r.Ctx(), r.PathValue("id"), false); !st) {
    return EncodeError(w, 500, "DISABLE_WORKER_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

// Pausing goes through worker_store, whereas enabling and disabling go through workers.
void WorkerModule::HandlePauseWorker(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.worker_store->SetPaused(r.Ctx(), r.PathValue("id"), true); !st) {
    return EncodeError(w, 500, "PAUSE_WORKER_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleResumeWorker(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.worker_store->SetPaused(r.Ctx(), r.PathValue("id"), false); !st) {
    return EncodeError(w, 500, "RESUME_WORKER_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleListWorkerErrors(http::ResponseWriter& w, http::Request& r) {
  auto errs = deps_.worker_store->ListErrors(r.Ctx(), r.PathValue("id"));
  if (!errs) return EncodeError(w, 500, "LIST_WORKER_ERRORS_FAILED", errs.error().Message());
  EncodeWorkerList(w, JSONList(*errs));
}

void WorkerModule::HandleClearWorkerErrors(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.worker_store->ClearErrorCount(r.Ctx(), r.PathValue("id")); !st) {
    return EncodeError(w, 500, "CLEAR_ERRORS_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleCleanWorkerScratch(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.workers->RequestScratchClean(r.Ctx(), r.PathValue("id")); !st) {
    std::string msg = st.error().Message();
    // A missing worker is recognised by the wording of the message, so this text must stay in step
    // with the one RequestScratchClean reports; otherwise the reply becomes a 500.
    if (msg.find("worker not found") != std::string::npos) {
      return EncodeError(w, 404, "WORKER_NOT_FOUND", msg);
    }
    return EncodeError(w, 500, "CLEAN_SCRATCH_FAILED", msg);
  }
  WorkerNoContent(w, 202);
}

void WorkerModule::HandleRefreshCapabilities(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.workers->RequestCapabilitiesRefresh(r.Ctx(), r.PathValue("id")); !st) {
    return EncodeError(w, 400, "REFRESH_CAPS_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

void WorkerModule::HandleGetWorkerMetrics(http::ResponseWriter& w, http::Request& r) {
  // GetMetrics returns a plain list with no error to check, so this route has no failure reply of
  // its own.
  EncodeWorkerList(w, JSONList(deps_.workers->GetMetrics(r.PathValue("id"))));
}

// Collects the whole list before the one call to SetPathMappings, so a malformed entry late in the
// list answers 400 with nothing passed on. A missing or null "mappings" passes an empty list. Only
// the JSON shape is judged here; whether a mapping is acceptable is decided by SetPathMappings,
// whose ErrInvalidPathMapping becomes a 400 and other errors a 500.
void WorkerModule::HandleSetWorkerPathMappings(http::ResponseWriter& w, http::Request& r) {
  if (!r.body) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  auto text = http::ReadAll(*r.body);
  if (!text) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  nlohmann::json body = nlohmann::json::parse(*text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
  }
  std::vector<store::WorkerPathMapping> mappings;
  if (auto it = body.find("mappings"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
    for (const auto& m : *it) {
      if (!m.is_object()) return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
      store::WorkerPathMapping pm;
      auto from = m.find("from");
      auto to = m.find("to");
      if ((from != m.end() && !from->is_null() && !from->is_string()) ||
          (to != m.end() && !to->is_null() && !to->is_string())) {
        return EncodeError(w, 400, "INVALID_REQUEST", kBadWorkerBody);
      }
      pm.from = m.value("from", nlohmann::json("")).get<std::string>();
      pm.to = m.value("to", nlohmann::json("")).get<std::string>();
      mappings.push_back(std::move(pm));
    }
  }
  if (auto st = deps_.workers->SetPathMappings(r.Ctx(), r.PathValue("id"), mappings); !st) {
    if (base::Is(st.error(), workers::ErrInvalidPathMapping)) {
      return EncodeError(w, 400, "INVALID_PATH_MAPPING", st.error().Message());
    }
    return EncodeError(w, 500, "SET_PATH_MAPPINGS_FAILED", st.error().Message());
  }
  WorkerNoContent(w);
}

// Sends the snapshot first and then live events until the client goes, a write fails or the feed
// closes. As the subscription is older than the snapshot, a change made between them may show up
// in both.
void WorkerModule::HandleFleetEvents(http::ResponseWriter& w, http::Request& r) {
  // Subscribed before the snapshot, so that no change between the two is lost.
  fleet::Subscription sub = deps_.fleet->Subscribe();
  // Unsubscribes on each way out of the handler, including the early returns inside the loops. It
  // refers to sub and must be declared after it, so that it runs while sub still exists.
  struct Leave {
    fleet::FleetFeed& feed;
    const fleet::Subscription& sub;
    ~Leave() { feed.Unsubscribe(sub); }
  } leave{*deps_.fleet, sub};
  const base::Context& ctx = r.Ctx();
  auto snapshot = deps_.fleet->Snapshot(ctx);
  // This has to come before BeginEventStream, while an ordinary error reply can still be sent.
  if (!snapshot) return EncodeError(w, 500, "FLEET_SNAPSHOT_FAILED", snapshot.error().Message());
  auto frame = [&w](const fleet::FleetEvent& e) {
    // A blank line ends an event in the event stream format. dump() without indentation writes a
    // single line and escapes line breaks inside strings, so one data field holds the whole event.
    std::string text = "data: " + OJson(e).dump() + "\n\n";
    return w.Write(text) && w.Flush();
  };
  BeginEventStream(w);
  for (const auto& e : *snapshot) {
    if (!frame(e)) return;
  }
  const base::Duration period = deps_.keepalive;
  base::Time keepalive = base::Now() + period;
  for (;;) {
    // Waits no longer than the next keepalive is due. An empty result can mean the deadline, a
    // cancelled request or a closed feed, and the checks below tell these apart.
    auto e = sub->RecvUntil(ctx, keepalive);
    if (ctx.Done()) return;
    if (e) {
      if (!frame(*e)) return;
    } else if (sub->Closed() && sub->Size() == 0) {
      return;
    }
    // Checked after events as well as after timeouts, since events do not move the deadline. With
    // a period of 10 s and an event at 9 s, the next wait lasts 1 s; the keepalive is then written
    // and the following one is due 10 s later.
    if (base::Now() >= keepalive) {
      if (!WriteKeepAlive(w)) return;
      keepalive = base::Now() + period;
    }
  }
}

}  // namespace salverin::api::handler
