// Choosing and unlocking profiles: the profile list and the unlock route with its PIN and
// admin-password checks.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/devices/cookies.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/internal.h"
#include "kavrin/handler/reply.h"
#include "kavrin/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

// Declared outside the unnamed namespace below; inside it the name would be local to this file and
// would not link to the definition in devices.cpp.
std::string DeviceName(std::string_view raw);  // devices.cpp

namespace {

// One limit for both unlock bodies, so the PIN, password and device name must fit together in 1024
// bytes of JSON.
constexpr int64_t kPINBodyLimit = 1024;

}  // namespace

// Answers a PIN that fails ValidPIN. It is kept apart from the 403 "wrong_pin" in checkPIN, and
// the limiter does not count it.
void WriteInvalidPIN(ResponseWriter& w) {
  nlohmann::ordered_json body;
  body["error"]["code"] = "invalid_pin";
  body["error"]["message"] = profiles::ErrBadPIN.text();
  writeJSON(w, 422, body);
}

// Tells only whether a PIN and a password exist, never their hashes. The three optional Plex and
// avatar members are left out when unset or empty, so a client must not expect them.
nlohmann::ordered_json UserView(const store::User& u) {
  nlohmann::ordered_json j;
  j["id"] = u.ID;
  j["name"] = u.Name;
  if (u.PlexID && !u.PlexID->empty()) j["plex_id"] = *u.PlexID;
  if (u.PlexUsername && !u.PlexUsername->empty()) j["plex_username"] = *u.PlexUsername;
  if (u.AvatarURL && !u.AvatarURL->empty()) j["avatar_url"] = *u.AvatarURL;
  j["has_pin"] = u.HasPIN;
  j["role"] = u.Role;
  j["has_password"] = u.HasPassword;
  j["owner"] = u.Owner;
  j["created_at"] = base::FormatRFC3339(u.CreatedAt);
  return j;
}

void Server::handleListUsers(ResponseWriter& w, Request& r) {
  auto users = opts_.accounts->ListUsers(r.ctx());
  if (!users) return writeError(w, users.error());
  // Needed for "current"; if the requesting profile can't be resolved, the whole list is answered
  // with that error.
  auto cur = requestedUser(r);
  if (!cur) return writeError(w, cur.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : *users) items.push_back(UserView(u));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["current"] = cur->ID;
  writeJSON(w, 200, body);
}

// The last step of each unlock that doesn't pair a new device. The token is issued for the
// profile, its PIN version and the device found in the request.
void Server::writeProfileToken(ResponseWriter& w, Request& r, const std::string& user_id,
                               int64_t pin_version) {
  auto signer = profileSigner(r.ctx());
  if (!signer) return writeError(w, signer.error());
  auto t = (*signer)->Issue(user_id, pin_version, deviceFrom(r));
  nlohmann::ordered_json body;
  body["user_id"] = user_id;
  body["token"] = t.token;
  body["expires_at"] = base::FormatRFC3339(t.expires);
  writeJSON(w, 200, body);
}

// The caller must hold the attempt mutex, have found no wait pending and have checked the PIN's
// form. This method then compares the hash, tells the limiter the outcome and writes the answer.
void Server::checkPIN(ResponseWriter& w, Request& r, const std::string& pin, const store::User& u) {
  auto hash = opts_.accounts->UserPINHash(r.ctx(), u.ID);
  if (!hash) return writeError(w, hash.error());
  if (profiles::CheckPIN(*hash, pin)) {
    profiles_->limiter->Succeed(u.ID);
    return writeProfileToken(w, r, u.ID, u.PINVersion);
  }
  // Fail records the miss and returns the wait that now applies. With zero the client hears that
  // the PIN was wrong; otherwise this same miss is already answered with the wait.
  if (auto wait = profiles_->limiter->Fail(u.ID); wait > base::Duration::zero()) {
    return writeTooMany(w, wait, "wrong PINs");
  }
  writeCode(w, 403, "wrong_pin", "That PIN isn't right.");
}

// Unlocks an admin profile in strict mode. A password works from any browser; a device on which it
// was accepted before may use the PIN alone, or nothing if the profile has no PIN.
void Server::unlockAdmin(ResponseWriter& w, Request& r, const store::User& u) {
  std::string pin, password, name;
  {
    auto raw = base::http::ReadAll(*r.body, kPINBodyLimit);
    if (!raw) return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
    // An empty body is allowed and leaves all three fields empty, which suits a verified device
    // opening a profile without a PIN.
    if (!raw->empty()) {
      nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
      }
      // A missing member and one that is not a string both read as empty, so {"pin": 1234} counts
      // as no PIN.
      auto str = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      pin = str("pin");
      password = str("password");
      name = str("name");
    }
  }
  // Comes before the PIN path, so an admin profile without a password can't be unlocked by its PIN
  // either.
  if (!u.HasPassword) {
    return writeCode(w, 403, "password_not_set",
                     "This admin profile has no password yet. Ask the owner to set one.");
  }
  std::string device = deviceFrom(r);
  if (!password.empty()) {
    store::User admin;
    // Nothing is written here on false, so checkAdminPassword must have answered the request
    // itself.
    if (!checkAdminPassword(w, r, u.ID, password, admin)) return;
    if (!device.empty()) {
      // Recorded before the token is issued; this is what AdminVerified finds on the next unlock
      // without a password.
      if (auto st = opts_.accounts->MarkAdminVerified(r.ctx(), device, u.ID); !st) {
        return writeError(w, st.error());
      }
      return writeProfileToken(w, r, u.ID, u.PINVersion);
    }
    // A browser that is not paired yet joins on the way.
    auto nd = newDevice(r.ctx(), DeviceName(name), u.ID);
    if (!nd) return writeError(w, nd.error());
    auto signer = profileSigner(r.ctx());
    if (!signer) return writeError(w, signer.error());
    // Uses the new device's ID directly. writeProfileToken would take the device from the request,
    // which was sent before the pairing and has none.
    auto t = (*signer)->Issue(u.ID, u.PINVersion, nd->device.ID);
    // Cookies travel in the headers, so they must be set before writeJSON sends the answer.
    devices::SetCookies(w, r, kPrefix, nd->tokens.Access, nd->tokens.Refresh, nd->tokens.ExpiresAt);
    base::log::Info("device joined while unlocking an admin profile",
                    {{"device", nd->device.ID}, {"name", nd->device.Name}, {"admin", u.ID}});
    // The same three members as writeProfileToken gives, plus "joined" with the device and its
    // tokens for clients that don't rely on cookies.
    nlohmann::ordered_json body;
    body["user_id"] = u.ID;
    body["token"] = t.token;
    body["expires_at"] = base::FormatRFC3339(t.expires);
    body["joined"]["device"]["id"] = nd->device.ID;
    body["joined"]["device"]["name"] = nd->device.Name;
    body["joined"]["access_token"] = nd->tokens.Access;
    body["joined"]["refresh_token"] = nd->tokens.Refresh;
    body["joined"]["expires_at"] = base::FormatRFC3339(nd->tokens.ExpiresAt);
    return writeJSON(w, 200, body);
  }
  if (!device.empty()) {
    auto verified = opts_.accounts->AdminVerified(r.ctx(), device, u.ID);
    if (!verified) return writeError(w, verified.error());
    if (*verified) {
      if (!u.HasPIN) return writeProfileToken(w, r, u.ID, u.PINVersion);
      // Makes the wait check, the comparison and the count one step. Otherwise several guesses
      // sent at once could all pass Wait before the first miss was counted.
      std::lock_guard lock(profiles_->attempt);
      if (auto wait = profiles_->limiter->Wait(u.ID); wait > base::Duration::zero()) {
        return writeTooMany(w, wait, "wrong PINs");
      }
      if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
      return checkPIN(w, r, pin, u);
    }
  }
  // Reached without a password when the request has no device, or when this admin was never
  // verified on it.
  nlohmann::ordered_json body;
  body["error"]["code"] = "password_required";
  body["error"]["message"] = "Enter " + u.Name + "'s password the first time on this device.";
  body["error"]["user_id"] = u.ID;
  writeJSON(w, 401, body);
}

// The ordinary route: no PIN gives a token at once, otherwise the PIN is checked under the
// limiter. Admin profiles branch off only in strict mode.
void Server::handleUnlockUser(ResponseWriter& w, Request& r) {
  auto u = opts_.accounts->GetUser(r.ctx(), r.PathValue("id"));
  if (!u) return writeError(w, u.error());
  // Two different outcomes: above, the lookup itself failed; here it worked but found no such
  // profile.
  if (!*u) return writeError(w, store::ErrNotFound);
  if (strict_ && (*u)->Role == "admin") return unlockAdmin(w, r, **u);
  if (!(*u)->HasPIN) return writeProfileToken(w, r, (*u)->ID, (*u)->PINVersion);
  std::lock_guard lock(profiles_->attempt);
  // Checked before the body is read, so during a wait even a correct PIN is turned away.
  if (auto wait = profiles_->limiter->Wait((*u)->ID); wait > base::Duration::zero()) {
    return writeTooMany(w, wait, "wrong PINs");
  }
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kPINBodyLimit) || !j.is_object()) {
    return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  auto it = j.find("pin");
  // A missing or non-string PIN becomes empty and is left to ValidPIN to judge.
  std::string pin = it != j.end() && it->is_string() ? it->get<std::string>() : "";
  if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
  checkPIN(w, r, pin, **u);
}

}  // namespace kavrin::handler
