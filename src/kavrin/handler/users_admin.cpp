// Profile administration: create, rename, delete, roles, passwords and PINs, and a profile's
// own preferences. The owner stays an admin and can't be deleted; the store keeps one admin.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/internal.h"
#include "kavrin/handler/reply.h"
#include "kavrin/settings/service.h"
#include "kavrin/store/errors.h"
#include "kavrin/store/helpers.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

void WriteInvalidPIN(ResponseWriter& w);                // users.cpp
nlohmann::ordered_json UserView(const store::User& u);  // users.cpp

namespace {

// Caps the password and PIN bodies; names, roles and preferences are read under kBodyLimit.
constexpr int64_t kSmallBodyLimit = 1024;
constexpr int64_t kBodyLimit = 64 << 10;
constexpr size_t kProfileNameLimit = 40;
constexpr int64_t kMaxCountdown = 60;

std::string TrimSpace(std::string_view s) {
  // The half-open range from b to e is what stays. The casts matter because std::isspace is
  // undefined for negative char values, which the bytes of UTF-8 text can be. Text made only of
  // spaces ends with b equal to e and gives an empty string.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Folds a failed read and valid JSON that isn't an object, such as [1], into one nullopt, so
// callers can look up keys in the result without a type check.
std::optional<nlohmann::json> ReadObject(Request& r, int64_t limit) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, limit) || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both read as empty, so {"name": 5} is refused the same
// way as a body without a name.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The profile name of a create or rename body; answers in plain text and gives nullopt.
std::optional<std::string> UserName(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kBodyLimit);
  if (!j) {
    writeText(w, 400, "invalid body");
    return std::nullopt;
  }
  std::string name = TrimSpace(Str(*j, "name"));
  // The check runs on the trimmed name, so " Ann " is kept as "Ann" and a name of only spaces
  // counts as empty. An embedded NUL, which a JSON string can carry as an escape, is refused too.
  if (name.empty() || name.size() > kProfileNameLimit || name.find('\0') != std::string::npos) {
    writeText(w, 422, "a profile name of 1 to 40 characters is required");
    return std::nullopt;
  }
  return name;
}

// Shared by savePassword and the role change, so both refuse a password with the same code and
// text.
void WriteInvalidPassword(ResponseWriter& w) {
  nlohmann::ordered_json body;
  body["error"]["code"] = "invalid_password";
  body["error"]["message"] = profiles::ErrBadPassword.text();
  writeJSON(w, 422, body);
}

}  // namespace

// CreateUser yields just an id, so the profile is read back to build the 201 body. That read can
// end in two ways besides success: an error from the store, or an empty optional when there is no
// such profile.
void Server::handleCreateUser(ResponseWriter& w, Request& r) {
  auto name = UserName(w, r);
  if (!name) return;
  auto id = opts_.accounts->CreateUser(r.ctx(), *name);
  if (!id) return writeError(w, id.error());
  auto u = opts_.accounts->GetUser(r.ctx(), *id);
  if (!u) return writeError(w, u.error());
  if (!*u) return writeError(w, store::ErrNotFound);
  writeJSON(w, 201, UserView(**u));
}

void Server::handleRenameUser(ResponseWriter& w, Request& r) {
  auto name = UserName(w, r);
  if (!name) return;
  if (auto st = opts_.accounts->RenameUser(r.ctx(), r.PathValue("id"), *name); !st) {
    return writeError(w, st.error());
  }
  w.WriteHeader(204);
}

void Server::handleDeleteUser(ResponseWriter& w, Request& r) {
  auto u = opts_.accounts->GetUser(r.ctx(), r.PathValue("id"));
  if (!u) return writeError(w, u.error());
  // A profile that isn't found skips this check and goes on to DeleteUser, whose own error then
  // decides the answer.
  if (*u && (*u)->Owner) return writeCode(w, 409, "owner_is_admin", "The owner can't be deleted.");
  if (auto st = opts_.accounts->DeleteUser(r.ctx(), r.PathValue("id")); !st) {
    return writeError(w, st.error());
  }
  w.WriteHeader(204);
}

// Checks, hashes and stores a password. On false the error reply is already written, so the caller
// must return without writing another; on true nothing is written and the caller still owes the
// reply.
bool Server::savePassword(ResponseWriter& w, Request& r, const std::string& id,
                          const std::string& password) {
  if (!profiles::ValidPassword(password)) {
    WriteInvalidPassword(w);
    return false;
  }
  auto hash = profiles::HashPassword(password);
  if (!hash) {
    writeError(w, hash.error());
    return false;
  }
  if (auto st = opts_.accounts->SetUserPassword(r.ctx(), id, *hash); !st) {
    writeError(w, st.error());
    return false;
  }
  return true;
}

void Server::handleSetUserRole(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kBodyLimit);
  std::string role = j ? Str(*j, "role") : "";
  if (role != "admin" && role != "member") {
    return writeError(w, base::WithDetail(ErrBadRequest, "role must be admin or member"));
  }
  // The body is known to be present here, since a missing one leaves role empty and is answered
  // above.
  std::string password = Str(*j, "password");
  auto u = opts_.accounts->GetUser(r.ctx(), r.PathValue("id"));
  if (!u || !*u) return writeError(w, store::ErrNotFound);
  // This refers into u, so u must stay in scope. It keeps the values read before the change, which
  // is why the reply reads the profile again.
  const store::User& target = **u;
  if (target.Owner && role == "member") {
    return writeCode(w, 409, "owner_is_admin", "The owner is always an admin.");
  }
  // Everything that can refuse the change is checked before the password is stored, so a
  // refused request changes nothing.
  if (role == "member" && target.Role == "admin") {
    // Only taking the role from a current admin needs this search. With admins A and B, demoting A
    // finds B and goes on; with A alone the answer is ErrLastAdmin.
    auto users = opts_.accounts->ListUsers(r.ctx());
    if (!users) return writeError(w, users.error());
    bool other = std::any_of(users->begin(), users->end(), [&](const store::User& o) {
      return o.Role == "admin" && o.ID != target.ID;
    });
    if (!other) return writeError(w, store::ErrLastAdmin);
  }
  // Applies just in strict mode, to a profile that would be an admin with neither a stored
  // password nor one in this request.
  if (password.empty() && role == "admin" && !target.HasPassword && strict_) {
    return writeCode(w, 422, "password_required",
                     "An admin needs a password of at least 8 characters.");
  }
  if (!password.empty() && !profiles::ValidPassword(password)) return WriteInvalidPassword(w);
  // The password is stored before the role, so a failed save leaves the role as it was.
  if (!password.empty() && !savePassword(w, r, target.ID, password)) return;
  if (auto st = opts_.accounts->SetUserRole(r.ctx(), target.ID, role); !st) {
    return writeError(w, st.error());
  }
  auto after = opts_.accounts->GetUser(r.ctx(), target.ID);
  if (!after || !*after) return writeError(w, store::ErrNotFound);
  writeJSON(w, 200, UserView(**after));
}

void Server::handleSetUserPassword(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kSmallBodyLimit);
  if (!j) return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  std::string password = Str(*j, "password");
  auto target = opts_.accounts->GetUser(r.ctx(), r.PathValue("id"));
  if (!target) return writeError(w, target.error());
  if (!*target) return writeError(w, store::ErrNotFound);
  // An admin changing their own password proves it first: an unlocked profile on a shared
  // device is not enough to take the admin over.
  auto acting = requestedUser(r);
  if (!acting) return writeError(w, acting.error());
  if (acting->ID == (*target)->ID && acting->Role == "admin" && acting->HasPassword) {
    store::User checked;
    if (!checkAdminPassword(w, r, acting->ID, Str(*j, "current_password"), checked)) return;
  }
  if (!savePassword(w, r, (*target)->ID, password)) return;
  // Read again after the save, so the token is built from the PINVersion the store holds now.
  auto u = opts_.accounts->GetUser(r.ctx(), (*target)->ID);
  if (!u) return writeError(w, u.error());
  if (!*u) return writeError(w, store::ErrNotFound);
  if (std::string device = deviceFrom(r); !device.empty()) {
    // This comes before the token is written, because a failure here must still be able to send an
    // error reply.
    if (auto st = opts_.accounts->MarkAdminVerified(r.ctx(), device, (*u)->ID); !st) {
      return writeError(w, st.error());
    }
  }
  writeProfileToken(w, r, (*u)->ID, (*u)->PINVersion);
}

void Server::handleSetUserPIN(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kSmallBodyLimit);
  if (!j) return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  std::string pin = Str(*j, "pin");
  if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
  auto hash = profiles::HashPIN(pin);
  if (!hash) return writeError(w, hash.error());
  auto target = profileFrom(r);
  if (!target) return writeError(w, store::ErrNotFound);
  auto version = opts_.accounts->SetUserPIN(r.ctx(), target->ID, *hash);
  if (!version) return writeError(w, version.error());
  // Reached only once the store has taken the new PIN, so a failed save leaves the limiter
  // untouched.
  profiles_->limiter->Succeed(target->ID);
  // The version is the one SetUserPIN returned; target was read before the change and may hold an
  // older one.
  writeProfileToken(w, r, target->ID, *version);
}

void Server::handleClearUserPIN(ResponseWriter& w, Request& r) {
  auto target = profileFrom(r);
  if (!target) return writeError(w, store::ErrNotFound);
  // Passing nullopt in place of a hash clears the PIN. The call still yields a version, so the
  // remaining steps match those for a new PIN.
  auto version = opts_.accounts->SetUserPIN(r.ctx(), target->ID, std::nullopt);
  if (!version) return writeError(w, version.error());
  profiles_->limiter->Succeed(target->ID);
  writeProfileToken(w, r, target->ID, *version);
}

// Takes the preference as JSON text, the form the store keeps, and sends it beside the server's
// defaults so a client can tell a profile's own choice from none.
void Server::writePreferences(ResponseWriter& w, const std::string& up_next) {
  nlohmann::ordered_json body;
  // The false argument turns parse exceptions off. Unreadable text becomes a discarded value,
  // which has no valid JSON form, so the next line replaces it with null.
  body["values"]["up_next"] = nlohmann::ordered_json::parse(up_next, nullptr, false);
  if (body["values"]["up_next"].is_discarded()) body["values"]["up_next"] = nullptr;
  settings::UpNext d = opts_.settings ? opts_.settings->Current().UpNext : settings::UpNext{};
  body["defaults"]["up_next"] = {{"autoplay", d.Autoplay}, {"countdown_s", d.CountdownS}};
  writeJSON(w, 200, body);
}

void Server::handleGetPreferences(ResponseWriter& w, Request& r) {
  auto prefs = opts_.accounts->UpNextPreference(r.ctx(), r.PathValue("id"));
  if (!prefs) return writeError(w, prefs.error());
  writePreferences(w, *prefs);
}

void Server::handlePutPreferences(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kBodyLimit);
  if (!j) return writeText(w, 400, "invalid body");
  // A missing or null up_next leaves this as null, which is saved as the text "null" and
  // overwrites an earlier choice.
  nlohmann::json up_next = nullptr;
  if (auto it = j->find("up_next"); it != j->end() && !it->is_null()) {
    const nlohmann::json& v = *it;
    auto autoplay = v.is_object() ? v.find("autoplay") : v.end();
    auto countdown = v.is_object() ? v.find("countdown_s") : v.end();
    // Either key may be absent, but one that is present must have the right type: a countdown_s of
    // 15.0 is a float and gets 400, while 61 is an integer and gets 422 below.
    if (!v.is_object() || (autoplay != v.end() && !autoplay->is_boolean()) ||
        (countdown != v.end() && !countdown->is_number_integer())) {
      return writeText(w, 400, "invalid body");
    }
    int64_t seconds = countdown != v.end() ? countdown->get<int64_t>() : 0;
    if (seconds < 0 || seconds > kMaxCountdown) {
      return writeText(w, 422, "the up next countdown must be between 0 and 60 seconds");
    }
    // Absent keys are filled in, so {"countdown_s": 15} is stored with autoplay false and a
    // countdown of 15.
    up_next = {{"autoplay", autoplay != v.end() && autoplay->get<bool>()},
               {"countdown_s", seconds}};
  }
  if (auto st = opts_.accounts->SaveUpNextPreference(r.ctx(), r.PathValue("id"), up_next.dump());
      !st) {
    return writeError(w, st.error());
  }
  writePreferences(w, up_next.dump());
}

}  // namespace kavrin::handler
