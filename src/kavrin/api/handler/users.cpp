// Choosing and unlocking profiles: the profile list and the unlock route with its PIN and
// admin-password checks.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Lists the profiles and trades an unlock request for a signed profile token. HandleUnlockUser
// sends admins to UnlockAdmin when strict_ is set, answers a profile without a PIN at once and
// checks the PIN of the others. Both PIN paths hold pin_attempt_ and ask pins_ for a pending wait
// before they reach CheckPIN, which records the outcome there.
constexpr int64_t kPINBodyLimit = 1024;

}  // namespace

// Answers a PIN that ValidPIN turns down. No hash is compared and no failure counted for it,
// unlike a wrong PIN, which CheckPIN answers with 403.
void WriteInvalidPIN(ResponseWriter& w) {
  nlohmann::ordered_json body;
  body["error"]["code"] = "invalid_pin";
  body["error"]["message"] = profiles::ErrBadPIN.Text();
  ReplyJSON(w, 422, body);
}

// The optional texts are left out when null or empty, so a client sees a missing key and never an
// empty value. PIN and password show only as flags.
nlohmann::ordered_json UserView(const store::User& u) {
  nlohmann::ordered_json j;
  j["id"] = u.id;
  j["name"] = u.name;
  if (u.plex_id && !u.plex_id->empty()) j["plex_id"] = *u.plex_id;
  if (u.plex_username && !u.plex_username->empty()) j["plex_username"] = *u.plex_username;
  if (u.avatar_url && !u.avatar_url->empty()) j["avatar_url"] = *u.avatar_url;
  j["has_pin"] = u.has_pin;
  j["role"] = u.role;
  j["has_password"] = u.has_password;
  j["owner"] = u.owner;
  j["created_at"] = base::FormatRFC3339(u.created_at);
  return j;
}

void AccessModule::HandleListUsers(ResponseWriter& w, Request& r) {
  auto users = accounts_.ListUsers(r.Ctx());
  if (!users) return WriteError(w, users.error());
  auto cur = gate_.RequestedUser(r);
  if (!cur) return WriteError(w, cur.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : *users) items.push_back(UserView(u));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["current"] = cur->id;
  ReplyJSON(w, 200, body);
}

// Ties the token to the profile, its PIN version and the request's device, which may be empty.
// After a PIN change the caller must pass the version the store returned, not that of a User
// loaded earlier.
void AccessModule::WriteProfileToken(ResponseWriter& w, Request& r, const std::string& user_id,
                                     int64_t pin_version) {
  auto signer = gate_.ProfileSigner(r.Ctx());
  if (!signer) return WriteError(w, signer.error());
  auto t = (*signer)->Issue(user_id, pin_version, Gate::DeviceFrom(r));
  nlohmann::ordered_json body;
  body["user_id"] = user_id;
  body["token"] = t.token;
  body["expires_at"] = base::FormatRFC3339(t.expires);
  ReplyJSON(w, 200, body);
}

// The caller must hold pin_attempt_ and have found no wait pending. A wrong PIN answers 403,
// unless this very failure starts a wait, which is answered instead.
void AccessModule::CheckPIN(ResponseWriter& w, Request& r, const std::string& pin,
                            const store::User& u) {
  auto hash = accounts_.UserPINHash(r.Ctx(), u.id);
  if (!hash) return WriteError(w, hash.error());
  if (profiles::CheckPIN(*hash, pin)) {
    pins_->Succeed(u.id);
    return WriteProfileToken(w, r, u.id, u.pin_version);
  }
  if (auto wait = pins_->Fail(u.id); wait > base::Duration::zero()) {
    return WriteTooMany(w, wait, "wrong PINs");
  }
  WriteCode(w, 403, "wrong_pin", "That PIN isn't right.");
}

void AccessModule::UnlockAdmin(ResponseWriter& w, Request& r, const store::User& u) {
  std::string pin, password, name;
  {
    // An empty body is let through, because a verified device may unlock an admin who has no PIN
    // without sending anything. Other text must parse to a JSON object; with exceptions off, a
    // parse error shows up as a discarded value.
    auto raw = base::http::ReadAll(*r.body, kPINBodyLimit);
    if (!raw) return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
    if (!raw->empty()) {
      nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
      }
      // A missing or non-text member reads as empty, so {"password": 5} goes on as if no password
      // was sent.
      auto str = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      pin = str("pin");
      password = str("password");
      name = str("name");
    }
  }
  // Stands before both ways in, so neither a PIN nor an earlier verification unlocks an admin
  // without a password.
  if (!u.has_password) {
    return WriteCode(w, 403, "password_not_set",
                     "This admin profile has no password yet. Ask the owner to set one.");
  }
  std::string device = Gate::DeviceFrom(r);
  if (!password.empty()) {
    store::User admin;
    if (!CheckAdminPassword(w, r, u.id, password, admin)) return;
    if (!device.empty()) {
      // Remembered so that the next unlock from this device can take the branch without a
      // password.
      if (auto st = accounts_.MarkAdminVerified(r.Ctx(), device, u.id); !st) {
        return WriteError(w, st.error());
      }
      return WriteProfileToken(w, r, u.id, u.pin_version);
    }
    // A browser that is not paired yet joins on the way.
    auto nd = NewDevice(r.Ctx(), DeviceName(name), u.id);
    if (!nd) return WriteError(w, nd.error());
    auto signer = gate_.ProfileSigner(r.Ctx());
    if (!signer) return WriteError(w, signer.error());
    // Issued here and not by WriteProfileToken, which would take the device from the request, and
    // the request has none yet.
    auto t = (*signer)->Issue(u.id, u.pin_version, nd->device.id);
    // Cookies travel as headers, so they must be set before ReplyJSON starts the answer.
    devices::SetCookies(w, r, kPrefix, nd->tokens.access, nd->tokens.refresh,
                        nd->tokens.expires_at);
    base::log::Info("device joined while unlocking an admin profile",
                    {{"device", nd->device.id}, {"name", nd->device.name}, {"admin", u.id}});
    nlohmann::ordered_json body;
    body["user_id"] = u.id;
    body["token"] = t.token;
    body["expires_at"] = base::FormatRFC3339(t.expires);
    body["joined"]["device"]["id"] = nd->device.id;
    body["joined"]["device"]["name"] = nd->device.name;
    body["joined"]["access_token"] = nd->tokens.access;
    body["joined"]["refresh_token"] = nd->tokens.refresh;
    body["joined"]["expires_at"] = base::FormatRFC3339(nd->tokens.expires_at);
    return ReplyJSON(w, 200, body);
  }
  if (!device.empty()) {
    auto verified = accounts_.AdminVerified(r.Ctx(), device, u.id);
    if (!verified) return WriteError(w, verified.error());
    if (*verified) {
      if (!u.has_pin) return WriteProfileToken(w, r, u.id, u.pin_version);
      // Held from the wait check until CheckPIN has recorded the result. Otherwise several
      // parallel guesses could pass Wait before the first failure counts.
      std::lock_guard lock(pin_attempt_);
      if (auto wait = pins_->Wait(u.id); wait > base::Duration::zero()) {
        return WriteTooMany(w, wait, "wrong PINs");
      }
      if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
      return CheckPIN(w, r, pin, u);
    }
  }
  // Reached without a password when the device is unknown or not yet verified for this admin; a
  // PIN sent alone is not looked at.
  nlohmann::ordered_json body;
  body["error"]["code"] = "password_required";
  body["error"]["message"] = "Enter " + u.name + "'s password the first time on this device.";
  body["error"]["user_id"] = u.id;
  ReplyJSON(w, 401, body);
}

void AccessModule::HandleUnlockUser(ResponseWriter& w, Request& r) {
  auto u = accounts_.GetUser(r.Ctx(), r.PathValue("id"));
  if (!u) return WriteError(w, u.error());
  // The lookup has two layers: an error means it failed, an empty value that there is no such
  // profile.
  if (!*u) return WriteError(w, store::ErrNotFound);
  if (strict_ && (*u)->role == "admin") return UnlockAdmin(w, r, **u);
  if (!(*u)->has_pin) return WriteProfileToken(w, r, (*u)->id, (*u)->pin_version);
  std::lock_guard lock(pin_attempt_);
  // During a wait even the right PIN is turned away, before the body is read.
  if (auto wait = pins_->Wait((*u)->id); wait > base::Duration::zero()) {
    return WriteTooMany(w, wait, "wrong PINs");
  }
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kPINBodyLimit) || !j.is_object()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  auto it = j.find("pin");
  // A PIN sent as a number, such as {"pin": 1234}, reads as empty text here.
  std::string pin = it != j.end() && it->is_string() ? it->get<std::string>() : "";
  if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
  CheckPIN(w, r, pin, **u);
}

}  // namespace kavrin::handler
