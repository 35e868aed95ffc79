// Joining, refreshing and managing paired devices, and the admin-password check they share.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/devices/cookies.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/internal.h"
#include "kavrin/handler/reply.h"
#include "kavrin/settings/service.h"
#include "kavrin/store/errors.h"
#include "kavrin/store/helpers.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr int64_t kBodyLimit = 4096;
// How long a refresh token that has just been replaced still earns a new access token; see the
// previous-token lookup in handleRefreshDevice.
constexpr auto kRefreshGrace = std::chrono::seconds(60);
constexpr std::string_view kNULName = "a device name can't contain a NUL character";

// The casts matter: isspace is undefined for a negative char, which a byte of a non-ASCII
// character may be. A string of spaces alone ends with b == e and gives "".
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Trimmed and cut to its first 60 bytes, never inside a character.
std::string DeviceName(std::string_view raw) {
  std::string s = TrimSpace(raw);
  if (s.size() <= 60) return s;
  // s[60] exists because the string is longer than 60 bytes. The loop steps back while the first
  // byte to be dropped is a UTF-8 continuation byte: with 59 ASCII letters followed by a two-byte
  // "é", s[60] is its second byte, so n becomes 59 and the whole character goes.
  size_t n = 60;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct Credentials {
  std::string admin, password, name, code;
};

// Reads the credentials body; answers 400 and gives nullopt when it is not JSON.
std::optional<Credentials> ReadCredentials(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  auto st = base::http::ReadJSON(r, j, kBodyLimit);
  if (!st || !j.is_object()) {
    writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
    return std::nullopt;
  }
  Credentials c;
  // A missing key and a value of another type both read as "", so callers test for empty and never
  // see a type error.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.admin = str("admin");
  c.password = str("password");
  c.name = DeviceName(str("name"));
  // A JSON string can carry NUL as an escape. The check runs on the shortened name, so only what
  // would be stored counts.
  if (c.name.find('\0') != std::string::npos) {
    writeError(w, base::WithDetail(ErrBadRequest, kNULName));
    return std::nullopt;
  }
  c.code = str("code");
  return c;
}

// Gives true with out filled, or false with the reply already written, so a caller must simply
// return on false.
bool Server::checkAdminPassword(ResponseWriter& w, Request& r, const std::string& admin_id,
                                const std::string& password, store::User& out) {
  // Held to the end, so that Wait, the password check and Fail form one step. Without it, parallel
  // guesses could all pass Wait before the first of them was counted.
  std::lock_guard lock(devices_->attempt);
  // The limiter counts by the profile's own id as stored, never by the id as sent: one profile
  // may be named by several spellings of its id, and each must not bring fresh attempts.
  auto u = opts_.accounts->GetUser(r.ctx(), admin_id);
  if (!u) {
    writeError(w, u.error());
    return false;
  }
  // An unknown profile, one that is not an admin and one without a password get the same answer,
  // and none of them counts as a failed try.
  if (!*u || (*u)->Role != "admin" || !(*u)->HasPassword) {
    writeCode(w, 403, "not_an_admin", "Only an owner or admin with a password can do that.");
    return false;
  }
  const std::string id = (*u)->ID;
  // Comes before the password is looked at: during a wait even the right password is refused.
  if (auto wait = devices_->limiter->Wait(id); wait > base::Duration::zero()) {
    writeTooMany(w, wait, "tries");
    return false;
  }
  auto hash = opts_.accounts->UserPasswordHash(r.ctx(), id);
  if (!hash) {
    writeError(w, hash.error());
    return false;
  }
  if (profiles::CheckPassword(*hash, password)) {
    devices_->limiter->Succeed(id);
    out = **u;
    return true;
  }
  // The failure that starts a wait is answered with the wait itself; earlier ones only say that
  // the password is wrong.
  if (auto wait = devices_->limiter->Fail(id); wait > base::Duration::zero()) {
    writeTooMany(w, wait, "tries");
  } else {
    writeCode(w, 403, "wrong_password", "That password isn't right.");
  }
  return false;
}

// Makes the device and its first pair of tokens. Only the hash of the refresh token goes to the
// store; the token itself leaves through the result, so this is the one chance to hand it out. An
// empty joiner means an open join, and then no admin is marked as verified on the device.
base::Result<Server::NewDevice> Server::newDevice(const base::Context& ctx, std::string_view name,
                                                  std::string_view joiner) {
  auto refresh = devices::NewRefresh();
  if (!refresh) return refresh.error();
  auto dev =
      opts_.accounts->CreateDevice(ctx, name.empty() ? "Web browser" : name, joiner, refresh->hash);
  if (!dev) return dev.error();
  if (!joiner.empty()) {
    if (auto st = opts_.accounts->MarkAdminVerified(ctx, dev->ID, joiner); !st) return st.error();
  }
  auto signer = deviceSigner(ctx);
  if (!signer) return signer.error();
  auto access = (*signer)->Access(dev->ID);
  return NewDevice{
      .device = *dev,
      .tokens = {.Access = access.token, .Refresh = refresh->token, .ExpiresAt = access.expires}};
}

// Sends the tokens both as cookies and in the body. The cookies are set first because they travel
// in the headers, which must precede the body. t.Refresh may be empty, as after a refresh within
// the grace period.
void Server::writeJoined(ResponseWriter& w, Request& r, const store::Device& d,
                         const devices::Tokens& t) {
  devices::SetCookies(w, r, kPrefix, t.Access, t.Refresh, t.ExpiresAt);
  nlohmann::ordered_json body;
  body["device"]["id"] = d.ID;
  body["device"]["name"] = d.Name;
  body["access_token"] = t.Access;
  body["refresh_token"] = t.Refresh;
  body["expires_at"] = base::FormatRFC3339(t.ExpiresAt);
  writeJSON(w, 200, body);
}

void Server::handleDeviceAdmins(ResponseWriter& w, Request& r) {
  if (!requireOwnerForJoin(w, r)) return;
  auto users = opts_.accounts->ListUsers(r.ctx());
  if (!users) return writeError(w, users.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : *users) {
    // The same conditions as in checkAdminPassword, so the list offers just the profiles that
    // check would accept.
    if (u.Role != "admin" || !u.HasPassword) continue;
    nlohmann::ordered_json j;
    j["id"] = u.ID;
    j["name"] = u.Name;
    j["avatar_url"] = u.AvatarURL ? nlohmann::ordered_json(*u.AvatarURL) : nullptr;
    j["owner"] = u.Owner;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["server"] = opts_.settings ? opts_.settings->Current().Server.Name : "";
  writeJSON(w, 200, body);
}

void Server::handleJoinDevice(ResponseWriter& w, Request& r) {
  auto c = ReadCredentials(w, r);
  if (!c) return;
  // Even when open joining is on, a request that names an admin or sends a password takes the
  // checked path below, and its device is then recorded with that admin as joiner.
  if (open_ && c->admin.empty() && c->password.empty()) {
    auto nd = newDevice(r.ctx(), c->name, "");
    if (!nd) return writeError(w, nd.error());
    base::log::Info("device joined openly", {{"device", nd->device.ID}, {"name", nd->device.Name}});
    return writeJoined(w, r, nd->device, nd->tokens);
  }
  if (!requireOwnerForJoin(w, r)) return;
  store::User admin;
  if (!checkAdminPassword(w, r, c->admin, c->password, admin)) return;
  auto nd = newDevice(r.ctx(), c->name, admin.ID);
  if (!nd) return writeError(w, nd.error());
  writeJoined(w, r, nd->device, nd->tokens);
}

void Server::handleRefreshDevice(ResponseWriter& w, Request& r) {
  std::string presented;
  {
    nlohmann::json j;
    // A missing or malformed body is no error here: a client may rely on the cookie alone. A token
    // in the body wins over the cookie.
    if (base::http::ReadJSON(r, j, kBodyLimit) && j.is_object()) {
      auto it = j.find("refresh_token");
      if (it != j.end() && it->is_string()) presented = it->get<std::string>();
    }
  }
  if (presented.empty()) {
    if (auto c = r.CookieValue(devices::kRefreshCookie)) presented = *c;
  }
  if (presented.empty()) return writeDeviceRequired(w, false);
  // Fetched before the rotation, so that a signer failure does not use up the presented token.
  auto signer = deviceSigner(r.ctx());
  if (!signer) return writeError(w, signer.error());
  auto now = now_();
  std::string hash = devices::HashRefresh(presented);
  auto dev = opts_.accounts->DeviceByRefresh(r.ctx(), hash);
  if (!dev) return writeError(w, dev.error());
  if (*dev) {
    auto next = devices::NewRefresh();
    if (!next) return writeError(w, next.error());
    // Passes the old hash along with the new one. A false result is not an error: it falls through
    // to the previous-token lookup, which serves a request that lost the race to another refresh
    // with the same token.
    auto rotated = opts_.accounts->RotateRefresh(r.ctx(), (*dev)->ID, hash, next->hash, now);
    if (!rotated) return writeError(w, rotated.error());
    if (*rotated) {
      auto access = (*signer)->Access((*dev)->ID);
      return writeJoined(
          w, r, **dev,
          {.Access = access.token, .Refresh = next->token, .ExpiresAt = access.expires});
    }
  }
  // Accepts a token that was replaced a moment ago, as when two tabs refresh at once. If it was
  // replaced at 12:00:00 and comes again at 12:00:45, the cutoff is 11:59:45 and it still counts;
  // at 12:01:30 the cutoff is 12:00:30 and it does not.
  auto prev = opts_.accounts->DeviceByPreviousRefresh(r.ctx(), hash, now - kRefreshGrace);
  if (!prev) return writeError(w, prev.error());
  if (*prev) {
    // Only a new access token is given. The replacement refresh token went to the request that
    // rotated it, and rotating again here would make that one stale.
    auto access = (*signer)->Access((*prev)->ID);
    return writeJoined(w, r, **prev,
                       {.Access = access.token, .Refresh = "", .ExpiresAt = access.expires});
  }
  devices::ClearCookies(w, r, kPrefix);
  writeDeviceRequired(w, false);
}

namespace {

// Unset optional values are left out of the object rather than sent as null.
nlohmann::ordered_json DeviceView(const store::DeviceInfo& d) {
  nlohmann::ordered_json j;
  j["id"] = d.ID;
  j["name"] = d.Name;
  if (d.JoinedBy) j["joined_by"] = *d.JoinedBy;
  if (d.JoinerName) j["joiner_name"] = *d.JoinerName;
  j["created_at"] = base::FormatRFC3339(d.CreatedAt);
  if (d.LastSeen) j["last_seen"] = base::FormatRFC3339(*d.LastSeen);
  return j;
}

}  // namespace

void Server::handleCurrentDevice(ResponseWriter& w, Request& r) {
  std::string id = deviceFrom(r);
  if (id.empty()) return writeDeviceRequired(w, false);
  auto d = opts_.accounts->GetDevice(r.ctx(), id);
  if (!d || !*d) return writeDeviceRequired(w, false);
  writeJSON(w, 200, DeviceView(**d));
}

// Can be repeated: a request without a device, or whose device is already gone, still has its
// cookies cleared and gets 204.
void Server::handleLeaveDevice(ResponseWriter& w, Request& r) {
  std::string id = deviceFrom(r);
  if (!id.empty()) {
    auto st = opts_.accounts->DeleteDevice(r.ctx(), id);
    if (!st && !base::Is(st.error(), store::ErrNotFound)) return writeError(w, st.error());
    // Follows the delete, so a store failure returns before anything is forgotten.
    forgetDevice(id);
  }
  devices::ClearCookies(w, r, kPrefix);
  w.WriteHeader(204);
}

void Server::handleListDevices(ResponseWriter& w, Request& r) {
  auto list = opts_.accounts->ListDevices(r.ctx());
  if (!list) return writeError(w, list.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& d : *list) items.push_back(DeviceView(d));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  // An empty string when the request carries no device.
  body["current"] = deviceFrom(r);
  writeJSON(w, 200, body);
}

void Server::handleRenameDevice(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kBodyLimit) || !j.is_object()) {
    return writeError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  auto it = j.find("name");
  std::string name = TrimSpace(it != j.end() && it->is_string() ? it->get<std::string>() : "");
  // A missing or non-string name arrives here as "". Unlike DeviceName when joining, a rename
  // refuses a name over 60 bytes instead of cutting it.
  if (name.empty() || name.size() > 60) {
    return writeError(
        w, base::WithDetail(ErrBadRequest, "a device name of 1 to 60 characters is required"));
  }
  if (name.find('\0') != std::string::npos) {
    return writeError(w, base::WithDetail(ErrBadRequest, kNULName));
  }
  if (auto st = opts_.accounts->RenameDevice(r.ctx(), r.PathValue("id"), name); !st) {
    return writeError(w, st.error());
  }
  w.WriteHeader(204);
}

void Server::handleRemoveDevice(ResponseWriter& w, Request& r) {
  // Normalised once, so that the store and forgetDevice work on the same spelling of the id.
  std::string id = store::NormalID(r.PathValue("id"));
  // Unlike leaving, removing a device that does not exist is reported as an error.
  if (auto st = opts_.accounts->DeleteDevice(r.ctx(), id); !st) return writeError(w, st.error());
  forgetDevice(id);
  w.WriteHeader(204);
}

}  // namespace kavrin::handler
