// The settings service: owns the settings document while the server runs. Readers get a copy of
// the current document without locking; updates are normalised, stored, published and announced
// to the listeners one at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/settings.h"

namespace kavrin::settings {

class Service {
 public:
  using Listener = std::function<void(const Settings&)>;

  // current = defaults (not normalised); nothing stored yet. The store must outlive the service.
  Service(store::Settings* store, Settings defaults);

  // Reads the row and publishes the stored document merged over the defaults. Fails, changing
  // nothing, when the row cannot be read or its document does not decode or validate.
  base::Status Load(const base::Context& ctx);

  // A copy of the current document; never blocks.
  Settings Current() const;
  // A copy of the default document.
  Settings Defaults() const;
  // Whether the stored document holds this key in this section (false when unsure).
  bool Stored(std::string_view section, std::string_view key) const;
  // Adds a listener, called after every successful update in registration order.
  void OnChange(Listener fn);

  // Normalises and validates a whole document, stores it, publishes it and calls the listeners.
  // A refusal wraps ErrRejectedSettings and changes nothing.
  base::Result<Settings> Update(const base::Context& ctx, const Settings& doc);
  // Edits the current document in place of a copy read earlier, one update at a time, and
  // stores it as Update does when the edit changed it: what another update stored meanwhile
  // stays. True when the document changed.
  base::Result<bool> Change(const base::Context& ctx, const std::function<void(Settings&)>& edit);

 private:
  base::Result<Settings> Merge(const std::string& stored) const;
  base::Result<Settings> UpdateLocked(const base::Context& ctx, const Settings& doc);

  store::Settings* store_;
  const Settings defaults_;
  std::atomic<std::shared_ptr<const Settings>> current_;
  std::atomic<std::shared_ptr<const std::string>> stored_;

  std::mutex update_mu_;  // serialises Update from normalising to notifying
  mutable std::mutex listeners_mu_;
  std::vector<Listener> listeners_;  // guarded by listeners_mu_
};

}  // namespace kavrin::settings
