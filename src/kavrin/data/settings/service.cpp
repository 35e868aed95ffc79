/*
 * Keeps the settings document in memory in step with one stored JSON row. Load reads the row and
 * lays it over the defaults through Merge; Update and Change both end in UpdateLocked, which
 * normalises, saves, publishes and then notifies. Two atomic pointers hold the published document
 * and its JSON text, so readers take snapshots without a mutex.
 */
#include "kavrin/data/settings/service.h"

#include <nlohmann/json.hpp>

namespace kavrin::settings {

namespace {

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member of an object whose key matches without regard to case (an exact match first).
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::ordered_json* match = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) return &v;
    // The search goes on after a folded match: for "transcoder", {"Transcoder":1,"transcoder":2}
    // yields the 2.
    if (match == nullptr && SameFolded(k, key)) match = &v;
  }
  return match;
}

// Documents written before devices could be chosen per worker had one hardware switch; a switch
// turned off becomes the software default device when no worker has its own device.
base::Status MigrateHardwareToggle(const std::string& stored, Settings* s) {
  auto j = nlohmann::ordered_json::parse(stored, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid character in JSON text");
  const auto* tc = Member(j, "transcoder");
  if (tc == nullptr || tc->is_null()) return base::Ok();
  const auto* hw = Member(*tc, "hardware_acceleration");
  if (hw == nullptr || hw->is_null()) return base::Ok();
  if (!hw->is_boolean()) {
    return base::Errorf(
        "settings field transcoder.hardware_acceleration holds {} where true or false belongs",
        hw->type_name());
  }
  // DecodeOver has already run, so devices holds the stored entries: false with none sets
  // "software", while false with one, or true, leaves the default device alone.
  if (!hw->get<bool>() && s->transcoder.devices.empty()) s->transcoder.default_device = "software";
  return base::Ok();
}

base::Error StoredSettings(const base::Error& err) {
  return base::Error("stored settings: " + err.Message(), err);
}

}  // namespace

// current_ copies defaults_ because the parameter has been moved from by then; this relies on
// defaults_ being declared first.
Service::Service(store::Settings* store, Settings defaults)
    : store_(store),
      defaults_(std::move(defaults)),
      current_(std::make_shared<const Settings>(defaults_)) {}

base::Result<Settings> Service::Merge(const std::string& stored) const {
  Settings s = defaults_;
  // Default device entries are dropped even when nothing is stored; one left here would also stop
  // the migration from choosing "software".
  s.transcoder.devices.clear();
  if (!stored.empty()) {
    if (auto st = DecodeOver(stored, &s); !st) return StoredSettings(st.error());
    if (auto st = MigrateHardwareToggle(stored, &s); !st) return StoredSettings(st.error());
  }
  if (auto st = s.Normalize(); !st) return StoredSettings(st.error());
  return s;
}

base::Status Service::Load(const base::Context& ctx) {
  auto row = store_->LoadSettings(ctx);
  if (!row) return std::unexpected(row.error());
  std::string bytes = row->value_or("");
  auto merged = Merge(bytes);
  if (!merged) return std::unexpected(merged.error());
  current_.store(std::make_shared<const Settings>(std::move(*merged)));
  stored_.store(std::make_shared<const std::string>(std::move(bytes)));
  return base::Ok();
}

// The loaded pointer lives until the copy is made, so a concurrent update can't free the document
// halfway.
Settings Service::Current() const { return *current_.load(); }

Settings Service::Defaults() const { return defaults_; }

bool Service::Stored(std::string_view section, std::string_view key) const {
  auto bytes = stored_.load();
  if (!bytes || bytes->empty()) return false;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // One top-level value that is neither object nor null makes the answer false for every section.
  // The lookup below is case-sensitive, unlike Member, and a key holding null counts as stored.
  for (const auto& [name, value] : j.items()) {
    if (!value.is_object() && !value.is_null()) return false;
  }
  auto it = j.find(std::string(section));
  if (it == j.end() || !it->is_object()) return false;
  return it->contains(std::string(key));
}

void Service::OnChange(Listener fn) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(fn));
}

base::Result<Settings> Service::Update(const base::Context& ctx, const Settings& doc) {
  std::lock_guard update(update_mu_);
  return UpdateLocked(ctx, doc);
}

// The comparison comes before normalising, so turning "Den" into " Den " still saves, notifies and
// returns true. The edit runs under update_mu_ and must not call Update or Change.
base::Result<bool> Service::Change(const base::Context& ctx,
                                   const std::function<void(Settings&)>& edit) {
  std::lock_guard update(update_mu_);
  std::shared_ptr<const Settings> current = current_.load();
  Settings next = *current;
  edit(next);
  if (next == *current) return false;
  if (auto saved = UpdateLocked(ctx, next); !saved) return std::unexpected(saved.error());
  return true;
}

// The caller must hold update_mu_, which isn't recursive.
base::Result<Settings> Service::UpdateLocked(const base::Context& ctx, const Settings& doc) {
  Settings s = doc;
  if (auto st = s.Normalize(); !st) {
    return std::unexpected(
        base::Error(std::string(ErrRejectedSettings.Text()) + ": " + st.error().Message(),
                    base::Join({ErrRejectedSettings.ToError(), st.error()})));
  }
  std::string bytes = Encode(s);
  // Saving comes before publishing, so a failed save leaves the old document current.
  if (auto st = store_->SaveSettings(ctx, bytes); !st) return std::unexpected(st.error());
  current_.store(std::make_shared<const Settings>(s));
  stored_.store(std::make_shared<const std::string>(std::move(bytes)));
  std::vector<Listener> listeners;
  {
    // Calling a copy of the list outside this lock lets a listener register another, which is
    // first called on the next update. update_mu_ is still held, so listeners must not call Update
    // or Change.
    std::lock_guard lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const Listener& fn : listeners) {
    Settings copy = s;
    fn(copy);
  }
  return s;
}

}  // namespace kavrin::settings
