// Profile administration: create, rename, delete, roles, passwords and PINs, and a profile's
// own preferences. The owner stays an admin and can't be deleted; the store keeps one admin.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

// Changes profiles and their up next preference. Handlers read a size-limited JSON object where
// they need one, run the checks that can refuse, write through accounts_ and answer with the
// profile as stored, a new profile token or a bare 204. Helpers that take the writer and report
// failure have already answered, so their callers just return. PIN changes also reset the failure
// count in pins_, which the unlock route shares.
void WriteInvalidPIN(ResponseWriter& w);                // users.cpp
nlohmann::ordered_json UserView(const store::User& u);  // users.cpp

namespace {

constexpr int64_t kSmallBodyLimit = 1024;
constexpr int64_t kUserBodyLimit = 64 << 10;
constexpr size_t kProfileNameLimit = 40;
constexpr int64_t kMaxCountdown = 60;

// Gives nullopt alike for a body that can't be read within the limit and for valid JSON of another
// kind, such as [] or null.
std::optional<nlohmann::json> ReadObject(Request& r, int64_t limit) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, limit) || !j.is_object()) return std::nullopt;
  return j;
}

// Missing, null and non-text members all come back empty, so {"name": 7} is refused just like a
// body without a name.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The profile name of a create or rename body; answers in plain text and gives nullopt.
std::optional<std::string> UserName(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kUserBodyLimit);
  if (!j) {
    ReplyText(w, 400, "invalid body");
    return std::nullopt;
  }
  std::string name = std::string(base::text::TrimSpace(Str(*j, "name")));
  // Runs on the trimmed name: one made of blanks counts as empty, and outer spaces don't use up
  // the limit.
  if (name.empty() || name.size() > kProfileNameLimit || name.find('\0') != std::string::npos) {
    ReplyText(w, 422, "a profile name of 1 to 40 characters is required");
    return std::nullopt;
  }
  return name;
}

void WriteInvalidPassword(ResponseWriter& w) {
  nlohmann::ordered_json body;
  body["error"]["code"] = "invalid_password";
  body["error"]["message"] = profiles::ErrBadPassword.Text();
  ReplyJSON(w, 422, body);
}

}  // namespace

void AccessModule::HandleCreateUser(ResponseWriter& w, Request& r) {
  auto name = UserName(w, r);
  if (!name) return;
  auto id = accounts_.CreateUser(r.Ctx(), *name);
  if (!id) return WriteError(w, id.error());
  // Read back so that the answer shows what the store filled in, such as the id and creation time.
  auto u = accounts_.GetUser(r.Ctx(), *id);
  if (!u) return WriteError(w, u.error());
  if (!*u) return WriteError(w, store::ErrNotFound);
  ReplyJSON(w, 201, UserView(**u));
}

void AccessModule::HandleRenameUser(ResponseWriter& w, Request& r) {
  auto name = UserName(w, r);
  if (!name) return;
  if (auto st = accounts_.RenameUser(r.Ctx(), r.PathValue("id"), *name); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

void AccessModule::HandleDeleteUser(ResponseWriter& w, Request& r) {
  auto u = accounts_.GetUser(r.Ctx(), r.PathValue("id"));
  if (!u) return WriteError(w, u.error());
  // Only an existing owner is stopped here; an unknown id goes on to DeleteUser, whose result
  // decides the answer.
  if (*u && (*u)->owner) return WriteCode(w, 409, "owner_is_admin", "The owner can't be deleted.");
  if (auto st = accounts_.DeleteUser(r.Ctx(), r.PathValue("id")); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

// On false the error is already written and the caller must not answer again; on true nothing is
// written and the caller still has to.
bool AccessModule::SavePassword(ResponseWriter& w, Request& r, const std::string& id,
                                const std::string& password) {
  if (!profiles::ValidPassword(password)) {
    WriteInvalidPassword(w);
    return false;
  }
  auto hash = profiles::HashPassword(password);
  if (!hash) {
    WriteError(w, hash.error());
    return false;
  }
  if (auto st = accounts_.SetUserPassword(r.Ctx(), id, *hash); !st) {
    WriteError(w, st.error());
    return false;
  }
  return true;
}

void AccessModule::HandleSetUserRole(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kUserBodyLimit);
  std::string role = j ? Str(*j, "role") : "";
  // An unreadable body leaves the role empty and fails here too, so past this point j holds an
  // object.
  if (role != "admin" && role != "member") {
    return WriteError(w, base::WithDetail(ErrBadRequest, "role must be admin or member"));
  }
  std::string password = Str(*j, "password");
  auto u = accounts_.GetUser(r.Ctx(), r.PathValue("id"));
  if (!u || !*u) return WriteError(w, store::ErrNotFound);
  // Refers into u and keeps the values from before the writes, which is why the answer loads the
  // profile again.
  const store::User& target = **u;
  if (target.owner && role == "member") {
    return WriteCode(w, 409, "owner_is_admin", "The owner is always an admin.");
  }
  // Everything that can refuse the change is checked before the password is stored, so a
  // refused request changes nothing.
  if (role == "member" && target.role == "admin") {
    // Demoting needs a second admin. With admins A and B, demoting A finds B and goes on; with A
    // alone it ends in ErrLastAdmin.
    auto users = accounts_.ListUsers(r.Ctx());
    if (!users) return WriteError(w, users.error());
    bool other = std::any_of(users->begin(), users->end(), [&](const store::User& o) {
      return o.role == "admin" && o.id != target.id;
    });
    if (!other) return WriteError(w, store::ErrLastAdmin);
  }
  // Applies only when strict_ is set and the profile would become or stay an admin with no
  // password, stored or sent.
  if (password.empty() && role == "admin" && !target.has_password && strict_) {
    return WriteCode(w, 422, "password_required",
                     "An admin needs a password of at least 8 characters.");
  }
  if (!password.empty() && !profiles::ValidPassword(password)) return WriteInvalidPassword(w);
  // An empty password means none was sent, and the stored one stays as it is.
  if (!password.empty() && !SavePassword(w, r, target.id, password)) return;
  if (auto st = accounts_.SetUserRole(r.Ctx(), target.id, role); !st) {
    return WriteError(w, st.error());
  }
  auto after = accounts_.GetUser(r.Ctx(), target.id);
  if (!after || !*after) return WriteError(w, store::ErrNotFound);
  ReplyJSON(w, 200, UserView(**after));
}

void AccessModule::HandleSetUserPassword(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kSmallBodyLimit);
  if (!j) return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  std::string password = Str(*j, "password");
  auto target = accounts_.GetUser(r.Ctx(), r.PathValue("id"));
  if (!target) return WriteError(w, target.error());
  if (!*target) return WriteError(w, store::ErrNotFound);
  // An admin changing their own password proves it first: an unlocked profile on a shared
  // device is not enough to take the admin over.
  auto acting = gate_.RequestedUser(r);
  if (!acting) return WriteError(w, acting.error());
  // Setting someone else's password, or a first one of their own, asks for no current password.
  if (acting->id == (*target)->id && acting->role == "admin" && acting->has_password) {
    store::User checked;
    if (!CheckAdminPassword(w, r, acting->id, Str(*j, "current_password"), checked)) return;
  }
  if (!SavePassword(w, r, (*target)->id, password)) return;
  // Loaded again after the write, so the token carries the PIN version now stored.
  auto u = accounts_.GetUser(r.Ctx(), (*target)->id);
  if (!u) return WriteError(w, u.error());
  if (!*u) return WriteError(w, store::ErrNotFound);
  // Setting the password counts as verifying this device for the profile, as unlocking with it
  // does.
  if (std::string device = Gate::DeviceFrom(r); !device.empty()) {
    if (auto st = accounts_.MarkAdminVerified(r.Ctx(), device, (*u)->id); !st) {
      return WriteError(w, st.error());
    }
  }
  WriteProfileToken(w, r, (*u)->id, (*u)->pin_version);
}

void AccessModule::HandleSetUserPIN(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kSmallBodyLimit);
  if (!j) return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  std::string pin = Str(*j, "pin");
  if (!profiles::ValidPIN(pin)) return WriteInvalidPIN(w);
  auto hash = profiles::HashPIN(pin);
  if (!hash) return WriteError(w, hash.error());
  // The profile comes from the request by way of the gate, not from a lookup of the path's id.
  auto target = Gate::ProfileFrom(r);
  if (!target) return WriteError(w, store::ErrNotFound);
  // The store returns the PIN version that goes with the new hash, and the token below must carry
  // that one.
  auto version = accounts_.SetUserPIN(r.Ctx(), target->id, *hash);
  if (!version) return WriteError(w, version.error());
  // Failures counted against the old PIN must not hold up the new one.
  pins_->Succeed(target->id);
  WriteProfileToken(w, r, target->id, *version);
}

void AccessModule::HandleClearUserPIN(ResponseWriter& w, Request& r) {
  auto target = Gate::ProfileFrom(r);
  if (!target) return WriteError(w, store::ErrNotFound);
  // No hash means no PIN. Clearing also yields a version, which the new token needs.
  auto version = accounts_.SetUserPIN(r.Ctx(), target->id, std::nullopt);
  if (!version) return WriteError(w, version.error());
  pins_->Succeed(target->id);
  WriteProfileToken(w, r, target->id, *version);
}

void AccessModule::WritePreferences(ResponseWriter& w, const std::string& up_next) {
  nlohmann::ordered_json body;
  // The stored preference is JSON text. Text that doesn't parse gives a discarded value, which
  // can't be sent as valid JSON, so the client gets null, as for a profile with no choice of its
  // own.
  body["values"]["up_next"] = nlohmann::ordered_json::parse(up_next, nullptr, false);
  if (body["values"]["up_next"].is_discarded()) body["values"]["up_next"] = nullptr;
  // Without a settings service the defaults are those built into UpNext.
  settings::UpNext d = deps_.settings ? deps_.settings->Current().up_next : settings::UpNext{};
  body["defaults"]["up_next"] = {{"autoplay", d.autoplay}, {"countdown_s", d.countdown_s}};
  ReplyJSON(w, 200, body);
}

void AccessModule::HandleGetPreferences(ResponseWriter& w, Request& r) {
  auto prefs = accounts_.UpNextPreference(r.Ctx(), r.PathValue("id"));
  if (!prefs) return WriteError(w, prefs.error());
  WritePreferences(w, *prefs);
}

void AccessModule::HandlePutPreferences(ResponseWriter& w, Request& r) {
  auto j = ReadObject(r, kUserBodyLimit);
  if (!j) return ReplyText(w, 400, "invalid body");
  // A missing or null up_next stays null and is saved as the text "null", which replaces an
  // earlier choice.
  nlohmann::json up_next = nullptr;
  if (auto it = j->find("up_next"); it != j->end() && !it->is_null()) {
    const nlohmann::json& v = *it;
    auto autoplay = v.is_object() ? v.find("autoplay") : v.end();
    auto countdown = v.is_object() ? v.find("countdown_s") : v.end();
    // The object test must come first: for any other kind of value both iterators are just end(),
    // and the later tests are skipped.
    if (!v.is_object() || (autoplay != v.end() && !autoplay->is_boolean()) ||
        (countdown != v.end() && !countdown->is_number_integer())) {
      return ReplyText(w, 400, "invalid body");
    }
    // Absent members get fixed values, not the server defaults: {"autoplay": true} is saved with a
    // countdown of 0, and {"countdown_s": 10} with autoplay off.
    int64_t seconds = countdown != v.end() ? countdown->get<int64_t>() : 0;
    // 0 and 60 pass, 61 and -1 answer 422, while 12.5 has already failed as a non-integer with
    // 400.
    if (seconds < 0 || seconds > kMaxCountdown) {
      return ReplyText(w, 422, "the up next countdown must be between 0 and 60 seconds");
    }
    up_next = {{"autoplay", autoplay != v.end() && autoplay->get<bool>()},
               {"countdown_s", seconds}};
  }
  if (auto st = accounts_.SaveUpNextPreference(r.Ctx(), r.PathValue("id"), up_next.dump()); !st) {
    return WriteError(w, st.error());
  }
  // Answers from the text just saved, without reading the store again.
  WritePreferences(w, up_next.dump());
}

}  // namespace kavrin::handler
