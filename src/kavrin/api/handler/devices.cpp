// Joining, refreshing and managing paired devices, and the admin-password check they share.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr int64_t kDeviceBodyLimit = 4096;
constexpr auto kRefreshGrace = std::chrono::seconds(60);
// Wrong admin passwords a profile takes a minute from all addresses together before each further
// one, from a device the server does not know, holds the network it came from for kNetworkHold:
// many addresses then guess once per network and hold, while a right password from any network
// that did not guess is taken.
constexpr size_t kProfileFailsPerMinute = 30;
constexpr auto kProfileFailWindow = std::chrono::minutes(1);
constexpr auto kNetworkHold = std::chrono::minutes(15);
// Past the ceiling, the profile checks one password from a device the server does not know in
// this time at most, from all networks together: a guesser with endless networks gets a dozen
// guesses a minute, and the owner on a new device waits a few seconds.
constexpr auto kStrangerCheckSpacing = std::chrono::seconds(5);
constexpr std::string_view kNULName = "a device name can't contain a NUL character";

}  // namespace

// Trimmed and cut to its first 60 bytes, never inside a character.
std::string DeviceName(std::string_view raw) {
  std::string s = std::string(base::text::TrimSpace(raw));
  if (s.size() <= 60) return s;
  size_t n = 60;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Reads the credentials body; answers 400 and gives nullopt when it is not JSON.
std::optional<Credentials> ReadCredentials(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  auto st = base::http::ReadJSON(r, j, kDeviceBodyLimit);
  if (!st || !j.is_object()) {
    WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
    return std::nullopt;
  }
  Credentials c;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.admin = str("admin");
  c.password = str("password");
  c.name = DeviceName(str("name"));
  if (c.name.find('\0') != std::string::npos) {
    WriteError(w, base::WithDetail(ErrBadRequest, kNULName));
    return std::nullopt;
  }
  c.code = str("code");
  return c;
}

bool AccessModule::CheckAdminPassword(ResponseWriter& w, Request& r, const std::string& admin_id,
                                      const std::string& password, store::User& out) {
  std::lock_guard lock(password_attempt_);
  // The limiter counts by the profile's own id as stored, never by the id as sent: one profile
  // may be named by several spellings of its id, and each must not bring fresh attempts.
  auto u = accounts_.GetUser(r.Ctx(), admin_id);
  if (!u) {
    WriteError(w, u.error());
    return false;
  }
  if (!*u || (*u)->role != "admin" || !(*u)->has_password) {
    WriteCode(w, 403, "not_an_admin", "Only an owner or admin with a password can do that.");
    return false;
  }
  // Failures count per profile and address: guesses from elsewhere, however many, never lock
  // the owner out where the owner is.
  const std::string id = (*u)->id;
  const std::string address = gate_.RemoteAddr(r);
  const std::string key = id + " " + address;
  if (auto wait = passwords_->Wait(key); wait > base::Duration::zero()) {
    WriteTooMany(w, wait, "tries");
    return false;
  }
  // The profile's ceiling, over all addresses: past it a guessing network is held, never the
  // profile, checks from devices the server does not know are spaced out for the profile, and a
  // device the server knows is never held at all.
  const base::Time now = gate_.Now();
  const std::string network = NetworkOf(address);
  auto& fails = profile_fails_[id];
  while (!fails.empty() && now - fails.front() >= kProfileFailWindow) fails.pop_front();
  auto& held = held_networks_[id];
  std::erase_if(held, [&](const auto& e) { return e.second <= now; });
  std::optional<bool> known;
  auto known_device = [&] {
    if (!known) known = !gate_.KnownDevice(r).empty();
    return *known;
  };
  if (auto it = held.find(network); it != held.end() && !known_device()) {
    WriteTooMany(w, it->second - now, "tries");
    return false;
  }
  if (fails.size() >= kProfileFailsPerMinute && !known_device()) {
    base::Time& next = next_stranger_check_[id];
    if (now < next) {
      WriteTooMany(w, next - now, "tries");
      return false;
    }
    next = now + kStrangerCheckSpacing;
  }
  auto hash = accounts_.UserPasswordHash(r.Ctx(), id);
  if (!hash) {
    WriteError(w, hash.error());
    return false;
  }
  if (profiles::CheckPassword(*hash, password)) {
    passwords_->Succeed(key);
    out = **u;
    return true;
  }
  fails.push_back(now);
  base::Duration wait = passwords_->Fail(key);
  if (fails.size() > kProfileFailsPerMinute && !known_device()) {
    held[network] = now + kNetworkHold;
    wait = std::max<base::Duration>(wait, kNetworkHold);
  }
  if (wait > base::Duration::zero()) {
    WriteTooMany(w, wait, "tries");
  } else {
    WriteCode(w, 403, "wrong_password", "That password isn't right.");
  }
  return false;
}

base::Result<AccessModule::IssuedDevice> AccessModule::NewDevice(const base::Context& ctx,
                                                                 std::string_view name,
                                                                 std::string_view joiner) {
  auto refresh = devices::NewRefresh();
  if (!refresh) return refresh.error();
  auto dev =
      accounts_.CreateDevice(ctx, name.empty() ? "Web browser" : name, joiner, refresh->hash);
  if (!dev) return dev.error();
  if (!joiner.empty()) {
    if (auto st = accounts_.MarkAdminVerified(ctx, dev->id, joiner); !st) return st.error();
  }
  auto signer = gate_.DeviceSigner(ctx);
  if (!signer) return signer.error();
  auto access = (*signer)->Access(dev->id);
  return IssuedDevice{
      .device = *dev,
      .tokens = {.access = access.token, .refresh = refresh->token, .expires_at = access.expires}};
}

void AccessModule::WriteJoined(ResponseWriter& w, Request& r, const store::Device& d,
                               const devices::Tokens& t) {
  devices::SetCookies(w, r, kPrefix, t.access, t.refresh, t.expires_at);
  nlohmann::ordered_json body;
  body["device"]["id"] = d.id;
  body["device"]["name"] = d.name;
  body["access_token"] = t.access;
  body["refresh_token"] = t.refresh;
  body["expires_at"] = base::FormatRFC3339(t.expires_at);
  ReplyJSON(w, 200, body);
}

void AccessModule::HandleDeviceAdmins(ResponseWriter& w, Request& r) {
  if (!RequireOwnerForJoin(w, r)) return;
  auto users = accounts_.ListUsers(r.Ctx());
  if (!users) return WriteError(w, users.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : *users) {
    if (u.role != "admin" || !u.has_password) continue;
    nlohmann::ordered_json j;
    j["id"] = u.id;
    j["name"] = u.name;
    j["avatar_url"] = u.avatar_url ? nlohmann::ordered_json(*u.avatar_url) : nullptr;
    j["owner"] = u.owner;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["server"] = deps_.settings ? deps_.settings->Current().server.name : "";
  ReplyJSON(w, 200, body);
}

void AccessModule::HandleJoinDevice(ResponseWriter& w, Request& r) {
  auto c = ReadCredentials(w, r);
  if (!c) return;
  if (deps_.open_join && c->admin.empty() && c->password.empty()) {
    auto nd = NewDevice(r.Ctx(), c->name, "");
    if (!nd) return WriteError(w, nd.error());
    base::log::Info("device joined openly", {{"device", nd->device.id}, {"name", nd->device.name}});
    return WriteJoined(w, r, nd->device, nd->tokens);
  }
  if (!RequireOwnerForJoin(w, r)) return;
  store::User admin;
  if (!CheckAdminPassword(w, r, c->admin, c->password, admin)) return;
  auto nd = NewDevice(r.Ctx(), c->name, admin.id);
  if (!nd) return WriteError(w, nd.error());
  WriteJoined(w, r, nd->device, nd->tokens);
}

void AccessModule::HandleRefreshDevice(ResponseWriter& w, Request& r) {
  std::string presented;
  {
    nlohmann::json j;
    if (base::http::ReadJSON(r, j, kDeviceBodyLimit) && j.is_object()) {
      auto it = j.find("refresh_token");
      if (it != j.end() && it->is_string()) presented = it->get<std::string>();
    }
  }
  if (presented.empty()) {
    if (auto c = r.CookieValue(devices::kRefreshCookie)) presented = *c;
  }
  if (presented.empty()) return WriteDeviceRequired(w, false);
  auto signer = gate_.DeviceSigner(r.Ctx());
  if (!signer) return WriteError(w, signer.error());
  std::lock_guard lock(refresh_mu_);
  auto now = gate_.Now();
  std::erase_if(rotations_, [&](const auto& e) { return now - e.second.at > kRefreshGrace; });
  std::string hash = devices::HashRefresh(presented);
  auto dev = accounts_.DeviceByRefresh(r.Ctx(), hash);
  if (!dev) return WriteError(w, dev.error());
  if (*dev) {
    auto next = devices::NewRefresh();
    if (!next) return WriteError(w, next.error());
    auto rotated = accounts_.RotateRefresh(r.Ctx(), (*dev)->id, hash, next->hash, now);
    if (!rotated) return WriteError(w, rotated.error());
    if (*rotated) {
      auto access = (*signer)->Access((*dev)->id);
      Rotation& done = rotations_[hash];
      done = {
          .device = **dev,
          .tokens = {.access = access.token, .refresh = next->token, .expires_at = access.expires},
          .at = now,
          .replayed = false,
          .shared = shared_.erase(hash) > 0};
      return WriteJoined(w, r, done.device, done.tokens);
    }
  }
  // The token this one replaced, sent again within the grace (a request that raced the rotation,
  // from another tab, or a reply that got lost): once, the same answer as the rotation gave; then
  // its access token without a refresh token; when this process did not make the rotation, one
  // access token without a refresh token. Only while its successor is still the device's token.
  // A token that a replay handed out too may be held by the device and by whoever copied its
  // predecessor: its own replay gets the access token alone, never the device's current refresh
  // token, and the copier is left with a token that signs the device out once it is used late.
  auto last = accounts_.DeviceByLastRefresh(r.Ctx(), hash, now - kRefreshGrace);
  if (!last) return WriteError(w, last.error());
  auto it = rotations_.find(hash);
  if (*last && (it == rotations_.end() || it->second.device.id == (*last)->id)) {
    if (it == rotations_.end()) {
      auto access = (*signer)->Access((*last)->id);
      rotations_[hash] = {
          .device = **last,
          .tokens = {.access = access.token, .refresh = "", .expires_at = access.expires},
          .at = now,
          .replayed = true,
          .shared = false};
      return WriteJoined(w, r, **last, rotations_[hash].tokens);
    }
    Rotation& done = it->second;
    devices::Tokens answer = done.tokens;
    if (done.replayed || done.shared) {
      // Its access token alone: the refresh token the rotation handed out stays with whoever
      // took it first.
      answer.refresh.clear();
    } else if (!done.tokens.refresh.empty()) {
      shared_.insert(devices::HashRefresh(done.tokens.refresh));
    }
    done.replayed = true;
    return WriteJoined(w, r, done.device, answer);
  }
  if (it != rotations_.end()) rotations_.erase(it);
  auto prev = accounts_.DeviceByPreviousRefresh(r.Ctx(), hash, base::Time{});
  if (!prev) return WriteError(w, prev.error());
  if (*prev) {
    if (auto st = RevokeDevice(**prev, r); !st) return WriteError(w, st.error());
  }
  devices::ClearCookies(w, r, kPrefix);
  WriteDeviceRequired(w, false);
}

// A replaced token used after the grace, or after its successor was replaced too: the device or
// somebody who copied its token holds a stolen one. Nobody can tell which, so the device's tokens
// are revoked; the device stays listed, signed out, and joins again.
base::Status AccessModule::RevokeDevice(const store::Device& d, R& r) {
  auto dead = devices::NewRefresh();
  if (!dead) return std::unexpected(dead.error());
  if (auto st = accounts_.RevokeDevice(r.Ctx(), d.id, dead->hash, gate_.Now());
      !st && !base::Is(st.error(), store::ErrNotFound)) {
    return st;
  }
  std::erase_if(rotations_, [&](const auto& e) { return e.second.device.id == d.id; });
  gate_.ForgetDevice(d.id);
  base::log::Warn("a replaced refresh token was used again: the device's tokens are revoked",
                  {{"device", d.id}, {"name", d.name}, {"remote", gate_.RemoteAddr(r)}});
  return base::Ok();
}

namespace {

nlohmann::ordered_json DeviceView(const store::DeviceInfo& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  if (d.joined_by) j["joined_by"] = *d.joined_by;
  if (d.joiner_name) j["joiner_name"] = *d.joiner_name;
  j["created_at"] = base::FormatRFC3339(d.created_at);
  if (d.last_seen) j["last_seen"] = base::FormatRFC3339(*d.last_seen);
  if (d.revoked_at) j["signed_out_at"] = base::FormatRFC3339(*d.revoked_at);
  return j;
}

}  // namespace

void AccessModule::HandleCurrentDevice(ResponseWriter& w, Request& r) {
  std::string id = Gate::DeviceFrom(r);
  if (id.empty()) return WriteDeviceRequired(w, false);
  auto d = accounts_.GetDevice(r.Ctx(), id);
  if (!d || !*d) return WriteDeviceRequired(w, false);
  ReplyJSON(w, 200, DeviceView(**d));
}

void AccessModule::HandleLeaveDevice(ResponseWriter& w, Request& r) {
  std::string id = Gate::DeviceFrom(r);
  if (!id.empty()) {
    auto st = accounts_.DeleteDevice(r.Ctx(), id);
    if (!st && !base::Is(st.error(), store::ErrNotFound)) return WriteError(w, st.error());
    gate_.ForgetDevice(id);
  }
  devices::ClearCookies(w, r, kPrefix);
  w.WriteHeader(204);
}

void AccessModule::HandleListDevices(ResponseWriter& w, Request& r) {
  auto list = accounts_.ListDevices(r.Ctx());
  if (!list) return WriteError(w, list.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& d : *list) items.push_back(DeviceView(d));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["current"] = Gate::DeviceFrom(r);
  ReplyJSON(w, 200, body);
}

void AccessModule::HandleRenameDevice(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kDeviceBodyLimit) || !j.is_object()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  auto it = j.find("name");
  std::string name = std::string(
      base::text::TrimSpace(it != j.end() && it->is_string() ? it->get<std::string>() : ""));
  if (name.empty() || name.size() > 60) {
    return WriteError(
        w, base::WithDetail(ErrBadRequest, "a device name of 1 to 60 characters is required"));
  }
  if (name.find('\0') != std::string::npos) {
    return WriteError(w, base::WithDetail(ErrBadRequest, kNULName));
  }
  if (auto st = accounts_.RenameDevice(r.Ctx(), r.PathValue("id"), name); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

void AccessModule::HandleRemoveDevice(ResponseWriter& w, Request& r) {
  std::string id = store::NormalID(r.PathValue("id"));
  if (auto st = accounts_.DeleteDevice(r.Ctx(), id); !st) return WriteError(w, st.error());
  gate_.ForgetDevice(id);
  w.WriteHeader(204);
}

}  // namespace kavrin::handler
