// The update endpoints. An install goes on after its answer, so it runs on the module's own
// context, which ends only when the hub goes; the request's context is never handed to it.
#include <nlohmann/json.hpp>
#include <string>

#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/update_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// A refusal the update checker explains: {"error": {"message": ...}} with the status given.
void WriteRefusal(ResponseWriter& w, int status, const base::Error& err) {
  nlohmann::ordered_json body;
  body["error"]["message"] = err.Message();
  ReplyJSON(w, status, body);
}

void WriteStatus(ResponseWriter& w, int status, const updates::Status& s) {
  ReplyJSON(w, status, nlohmann::ordered_json(s));
}

class UpdateModule final : public Module {
 public:
  explicit UpdateModule(UpdateDeps deps) : deps_(std::move(deps)) {
    std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
  }
  ~UpdateModule() override { end_life_(); }

  void Mount(Routes& routes) override {
    using M = UpdateModule;
    const std::vector<Routes::Guard> admin{&Gate::RequireAdmin};
    routes.Add<M>(this, {
                            {"GET", "/updates", admin, &M::HandleGet},
                            {"POST", "/updates/check", admin, &M::HandleCheck},
                        });
    // Without a checker there is nothing to change or install: the paths answer the plain 404
    // of an unknown route.
    if (!deps_.updates) return;
    routes.Add<M>(this, {
                            {"PUT", "/updates/prefs", admin, &M::HandlePutPrefs},
                            {"POST", "/updates/install", admin, &M::HandleInstall},
                        });
  }

 private:
  void HandleGet(ResponseWriter& w, Request&) {
    if (!deps_.updates) return WriteStatus(w, 200, updates::Disabled(deps_.version));
    WriteStatus(w, 200, deps_.updates->Status());
  }

  void HandleCheck(ResponseWriter& w, Request& r) {
    if (!deps_.updates) return WriteStatus(w, 200, updates::Disabled(deps_.version));
    WriteStatus(w, 200, deps_.updates->Check(r.Ctx()));
  }

  void HandlePutPrefs(ResponseWriter& w, Request& r) {
    nlohmann::json body;
    if (!base::http::ReadJSON(r, body) || !(body.is_object() || body.is_null())) {
      return ReplyText(w, 400, "invalid update settings body");
    }
    // Both members always apply: a missing channel is the empty text, a missing switch false.
    if (body.is_null()) body = nlohmann::json::object();
    const auto channel = body.find("channel");
    const auto auto_install = body.find("auto_install");
    if ((channel != body.end() && !channel->is_string() && !channel->is_null()) ||
        (auto_install != body.end() && !auto_install->is_boolean() && !auto_install->is_null())) {
      return ReplyText(w, 400, "invalid update settings body");
    }
    std::string ch =
        channel != body.end() && channel->is_string() ? channel->get<std::string>() : "";
    bool on = auto_install != body.end() && auto_install->is_boolean() && auto_install->get<bool>();
    auto prefs = deps_.updates->SetPrefs(ch, on);
    if (!prefs) {
      if (base::Is(prefs.error(), updates::ErrInvalid)) return WriteRefusal(w, 422, prefs.error());
      return WriteError(w, prefs.error());
    }
    WriteStatus(w, 200, deps_.updates->Status());
  }

  void HandleInstall(ResponseWriter& w, Request&) {
    if (auto st = deps_.updates->Install(life_); !st) {
      if (base::Is(st.error(), updates::ErrNotReady)) return WriteRefusal(w, 409, st.error());
      return WriteError(w, st.error());
    }
    WriteStatus(w, 202, deps_.updates->Status());
  }

  UpdateDeps deps_;
  base::Context life_ = base::Context::Background();  // the install's; ends when the hub goes
  base::CancelFunc end_life_;
};

}  // namespace

ModuleFactory UpdateRoutes(UpdateDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<UpdateModule>(deps);
  };
}

}  // namespace kavrin::handler
