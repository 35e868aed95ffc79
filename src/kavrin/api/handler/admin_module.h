// The administration module as its own sources see it.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "kavrin/api/handler/admin_routes.h"
#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

class AdminModule final : public Module {
 public:
  explicit AdminModule(AdminDeps deps);
  void Mount(Routes& routes) override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The settings document (settings.cpp).
  void HandleGetSettings(W& w, R& r);
  void HandlePutSettings(W& w, R& r);
  void HandleDeleteTMDBKey(W& w, R& r);
  void HandleDeleteOpenSubtitles(W& w, R& r);
  // Saves next (made from previous under settings_mu_) and answers; the lock is released once
  // the document is stored.
  void SaveSettings(W& w, R& r, std::unique_lock<std::mutex> lock, const settings::Settings& next,
                    const settings::Settings& previous);
  void WriteSettings(W& w, bool linked, const std::vector<std::string>& warnings,
                     const settings::Settings& doc);

  // The server's own settings (server_settings.cpp).
  void HandleGetServerSettings(W& w, R& r);
  void HandlePutServerSettings(W& w, R& r);
  // The database administration endpoints (database.cpp).
  void HandleDatabaseCheck(W& w, R& r);
  void HandleDatabaseMove(W& w, R& r);
  void HandleSalverinFollow(W& w, R& r);
  // The built-in coordinator's database, when the server has one and a mover.
  std::optional<SalverinDatabase> BuiltinSalverinDatabase();
  // Moves the built-in coordinator's database after the server's, when it can follow.
  std::optional<nlohmann::ordered_json> FollowSalverin(const base::Context& ctx);

  // Runs the restart hook on the module's own thread, so the answer goes out first.
  void Restart(std::function<void()> restart);

  AdminDeps deps_;
  // One settings change at a time, from the copy of the current document to its storing.
  std::mutex settings_mu_;
  std::mutex restart_mu_;
  // The last restart asked for; joined before the next one and when the module goes.
  std::jthread restarter_;
};

}  // namespace kavrin::handler
