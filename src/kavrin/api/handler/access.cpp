// The device gate and the profile guards of the "/kavrin/v1" group.
#include <array>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/internal.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::handler {

using base::http::Handler;
using base::http::Request;
using base::http::ResponseWriter;

namespace {

// How long a device counts as known without asking the store again, and also how far apart the
// recorded uses of one API key are.
constexpr auto kConfirmEvery = std::chrono::seconds(60);
// How long the answer "there is no owner yet" is reused before the store is asked again.
constexpr auto kOwnerRecheck = std::chrono::seconds(3);

// Paths (after the prefix) that the device gate never checks.
bool OpenPath(std::string_view p) {
  static const std::array<std::string_view, 7> kOpen = {"/config",         "/status",
                                                        "/devices/admins", "/devices/join",
                                                        "/devices/pair",   "/devices/pair/approve",
                                                        "/devices/refresh"};
  for (auto o : kOpen) {
    if (p == o) return true;
  }
  // Every path below this prefix is open, whatever follows it; the exact list above covers the
  // paths without a variable part.
  return p.starts_with("/devices/pair/");
}

// Group paths that workers and worker nodes call; worker credentials pass the gate only here.
bool WorkerPath(std::string_view p) { return p == "/worker/connect"; }

std::string_view GroupPath(std::string_view path) {
  // A path without the prefix is returned unchanged.
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

// The host of a remote address "host:port" or "[v6]:port"; nullopt without a numeric port.
std::optional<std::string> RemoteHost(std::string_view addr) {
  // The last colon is the one before the port, since IPv6 addresses contain colons themselves:
  // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are removed below.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= addr.size()) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  for (char c : addr.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// The API key of a request: "Bearer " in any case and a trimmed remainder starting "kvn_".
std::string APIKeyFrom(const Request& r) {
  std::string h = r.header.Get("Authorization");
  // "Bearer " is seven characters long, so a header of that length or less carries no key.
  if (h.size() <= 7 || !base::http::EqualFold(std::string_view(h).substr(0, 7), "Bearer ")) {
    return "";
  }
  std::string key = std::string(base::text::TrimSpace(std::string_view(h).substr(7)));
  // Any other bearer value yields an empty key, which lets RequireDevice go on and read it as a
  // device token.
  return key.starts_with("kvn_") ? key : "";
}

// Compares segment by segment; a segment in braces stands for exactly one non-empty segment.
// "/a/{id}" matches "/a/7" but neither "/a/" nor "/a/7/b".
bool PatternMatches(std::string_view pattern, std::string_view path) {
  auto split = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t s = 0;
    while (true) {
      size_t n = p.find('/', s);
      out.push_back(p.substr(s, n == std::string_view::npos ? std::string_view::npos : n - s));
      if (n == std::string_view::npos) break;
      s = n + 1;
    }
    return out;
  };
  auto a = split(pattern), b = split(path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].starts_with('{') && a[i].ends_with('}')) {
      if (b[i].empty()) return false;
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- context accessors ----

std::string Server::DeviceFrom(const Request& r) {
  // Context values are found by their type. The pointer is null when RequireDevice attached no
  // device, for instance on open paths, and the result is then empty.
  auto* v = r.Ctx().Value<DeviceValue>();
  return v ? v->id : "";
}

std::optional<store::User> Server::ProfileFrom(const Request& r) {
  // WithProfile stores the caller's profile here and UnlockedTarget the one named in the path, so
  // the meaning depends on the guard in front of the handler.
  auto* v = r.Ctx().Value<ProfileValue>();
  if (!v) return std::nullopt;
  return v->user;
}

std::optional<store::User> Server::AdminFrom(const Request& r) {
  // RequireAdmin sets this value and RequireOwner reads it back.
  auto* v = r.Ctx().Value<AdminValue>();
  if (!v) return std::nullopt;
  return v->user;
}

std::optional<store::APIKey> Server::ApiKeyOf(const Request& r) {
  // ServeAPIKey attaches the key, so a value here means the request passed by API key and not by
  // device.
  auto* v = r.Ctx().Value<APIKeyValue>();
  if (!v) return std::nullopt;
  return v->key;
}

// ---- signers ----

base::Result<std::shared_ptr<devices::Signer>> Server::DeviceSigner(const base::Context& ctx) {
  // The lock stays held while the key is fetched, so concurrent first requests build a single
  // signer. A failure is not remembered, and the next request tries again.
  std::lock_guard lock(devices_->mu);
  if (devices_->signer) return devices_->signer;
  auto key = opts_.accounts->ProfileKey(ctx);
  if (!key) return key.error();
  devices_->signer = std::make_shared<devices::Signer>(*key, now_);
  return devices_->signer;
}

base::Result<std::shared_ptr<profiles::Signer>> Server::ProfileSigner(const base::Context& ctx) {
  std::lock_guard lock(profiles_->mu);
  if (profiles_->signer) return profiles_->signer;
  // Built from the same account key as the device signer, but kept under its own lock and in its
  // own type.
  auto key = opts_.accounts->ProfileKey(ctx);
  if (!key) return key.error();
  profiles_->signer = std::make_shared<profiles::Signer>(*key, now_);
  return profiles_->signer;
}

// ---- device gate ----

std::string Server::DeviceToken(const Request& r) const {
  std::string h = r.header.Get("Authorization");
  if (h.starts_with("Bearer ")) {
    std::string tok = h.substr(7);
    // The server's own token is no device token, so a request carrying it falls through to the
    // cookie. Any other bearer value takes precedence over the cookie.
    if (opts_.token.empty() || !base::ConstantTimeEqual(tok, opts_.token)) return tok;
  }
  auto c = r.CookieValue(devices::kDeviceCookie);
  return c ? *c : "";
}

base::Result<bool> Server::DeviceKnown(const base::Context& ctx, const std::string& id) {
  auto now = now_();
  {
    // The lock covers only the map lookup and is released before the store is asked, so a slow
    // store does not hold up other requests here.
    std::lock_guard lock(devices_->mu);
    auto it = devices_->known.find(id);
    if (it != devices_->known.end() && now - it->second < kConfirmEvery) return true;
  }
  auto exists = opts_.accounts->DeviceExists(ctx, id);
  if (!exists) return exists.error();
  // A negative answer is not cached, so a device that has just been added is recognised on its
  // next request.
  if (!*exists) return false;
  {
    std::lock_guard lock(devices_->mu);
    devices_->known[id] = now;
  }
  // Runs only after a store check, so the last-seen time is written about once a minute per active
  // device. A failed write is logged and does not turn the device away.
  if (auto st = opts_.accounts->TouchDevice(ctx, id, now); !st) {
    base::log::Warn("record device seen", {{"device", id}, {"err", st.error()}});
  }
  return true;
}

void Server::ForgetDevice(const std::string& id) {
  std::lock_guard lock(devices_->mu);
  // Without this a removed device would keep passing from the cache until its 60 seconds ran out.
  devices_->known.erase(id);
}

// An error means that the signer or the store failed. A missing, invalid or unknown token is an
// ordinary result with an empty device, which leaves the decision to the caller.
base::Result<Server::Resolved> Server::ResolveDevice(const Request& r) {
  std::string tok = DeviceToken(r);
  if (tok.empty()) return Resolved{};
  auto signer = DeviceSigner(r.Ctx());
  if (!signer) return signer.error();
  auto [id, st] = (*signer)->Verify(tok);
  if (!st) {
    // Expiry is told apart from other failures so that RequireDevice can pass it on in its
    // refusal.
    if (base::Is(st.error(), devices::ErrTokenExpired))
      return Resolved{.device = "", .expired = true};
    return Resolved{};
  }
  auto known = DeviceKnown(r.Ctx(), id);
  if (!known) return known.error();
  if (!*known) return Resolved{};
  return Resolved{.device = id};
}

base::Result<bool> Server::OwnerExists(const base::Context& ctx) {
  {
    std::lock_guard lock(devices_->mu);
    // Once an owner has been seen, the answer stays true without asking the store again.
    if (devices_->owner) return true;
    // The zero time means the store has not been asked yet, so the first call always goes on to
    // it.
    if (devices_->checked != base::Time{} && now_() - devices_->checked < kOwnerRecheck) {
      return false;
    }
  }
  auto has = opts_.accounts->OwnerExists(ctx);
  if (!has) return has.error();
  std::lock_guard lock(devices_->mu);
  devices_->owner = *has;
  devices_->checked = now_();
  return *has;
}

bool Server::TrustedNetwork(const Request& r) {
  // A forwarding header means the request came through a proxy, so the remote address would be the
  // proxy's and say nothing about the client.
  for (auto h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (!r.header.Get(h).empty()) return false;
  }
  auto host = RemoteHost(r.remote_addr);
  if (!host || !opts_.settings) return false;
  // Read afresh: an administrator's change applies to the next request.
  auto nets = settings::ParseNetworks(opts_.settings->Current().server.trusted_networks);
  // A network list that cannot be parsed counts as no match, so the join rule stays in force.
  if (!nets) return false;
  for (const auto& n : *nets) {
    if (n.Contains(*host)) return true;
  }
  return false;
}

bool Server::JoinRequired(const Request& r) { return strict_ && !TrustedNetwork(r); }

bool Server::WorkerRequest(const Request& r, std::string_view path) const {
  // With no token configured the wanted header would be just "Bearer ", so that case is refused
  // before comparing.
  if (!WorkerPath(path) || opts_.token.empty()) return false;
  std::string want = "Bearer " + opts_.token;
  // Hashing both sides gives the comparison inputs of equal length, whatever the client sent.
  return base::ConstantTimeEqual(base::Sha256(r.header.Get("Authorization")), base::Sha256(want));
}

// Lets a read request pass without a device when it names a running session. The path must have
// one of the known shapes and the "s" parameter must belong to a session that streams the id in
// the second segment.
bool Server::StreamingSession(const Request& r, std::string_view path) {
  if (!opts_.live || (r.method != "GET" && r.method != "HEAD")) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t s = 0;
  while (true) {
    size_t n = path.find('/', s);
    parts.push_back(path.substr(s, n == std::string_view::npos ? std::string_view::npos : n - s));
    if (n == std::string_view::npos) break;
    s = n + 1;
  }
  if (parts.size() < 3) return false;
  // For example, "/files/12/subtitles/3" splits into four parts with "12" as the id; a files path
  // of any other shape is refused.
  bool shape = parts[0] == "hls" || parts[0] == "stream" ||
               (parts[0] == "files" && parts.size() == 4 && parts[2] == "subtitles") ||
               (parts[0] == "files" && parts.size() == 3 && parts[2] == "trickplay.bif");
  if (!shape) return false;
  // When the parameter is repeated, the first one counts.
  auto q = r.url.Query().All("s");
  std::string session = q.empty() ? "" : q.front();
  if (session.empty() || parts[1].empty()) return false;
  return opts_.live->Streaming(session, parts[1]);
}

// A false result means the response has already been written and the caller must stop.
bool Server::RequireOwnerForJoin(ResponseWriter& w, Request& r) {
  if (!JoinRequired(r)) return true;
  auto has = OwnerExists(r.Ctx());
  if (!has) {
    WriteError(w, has.error());
    return false;
  }
  if (*has) return true;
  WriteNoOwner(w);
  return false;
}

bool Server::KeyRouteAllowed(const Request& r) {
  std::lock_guard lock(keys_->mu);
  for (const auto& kr : keys_->routes) {
    // An empty method in a route stands for any method. The full request path is compared,
    // including the group prefix that the device gate strips. Without a matching route the key is
    // refused.
    if ((kr.method.empty() || kr.method == r.method) && PatternMatches(kr.path, r.url.path)) {
      return true;
    }
  }
  return false;
}

void Server::ServeAPIKey(ResponseWriter& w, Request& r, std::string_view key, const Handler& next) {
  // The lookup uses only the hash of the key. The result has two layers: an error when the store
  // fails, and an empty value when no such key exists.
  auto found = opts_.accounts->APIKeyByHash(r.Ctx(), base::Sha256Hex(key));
  if (!found) return WriteError(w, found.error());
  if (!*found) return WriteInvalidAPIKey(w);
  const store::APIKey& k = **found;
  auto now = now_();
  bool touch = false;
  {
    std::lock_guard lock(keys_->mu);
    auto it = keys_->touched.find(k.id);
    if (it == keys_->touched.end() || now - it->second >= kConfirmEvery) {
      // The time is noted under the lock before the store is written, so parallel requests do not
      // write twice. If the write fails, the next attempt comes after kConfirmEvery.
      keys_->touched[k.id] = now;
      touch = true;
    }
  }
  if (touch) {
    if (auto st = opts_.accounts->TouchAPIKey(r.Ctx(), k.id, now); !st) {
      base::log::Warn("record api key use", {{"key", k.id}, {"err", st.error()}});
    }
  }
  // Checked after the use is recorded, so a valid key that is turned away here still counts as
  // used.
  if (!KeyRouteAllowed(r)) return WriteAPIKeyForbidden(w, "");
  r.SetContext(base::WithValue(r.Ctx(), APIKeyValue{k}));
  next(w, r);
}

Handler Server::RequireDevice(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string key = APIKeyFrom(r);
    // A request with an API key is decided by the key alone, even on open paths, and does not fall
    // back to the device checks. OPTIONS is exempt because browsers send preflight requests
    // without credentials.
    if (!key.empty() && r.method != "OPTIONS") return ServeAPIKey(w, r, key, next);
    std::string_view path = GroupPath(r.url.path);
    if (r.method == "OPTIONS" || OpenPath(path)) return next(w, r);
    auto dev = ResolveDevice(r);
    if (!dev) return WriteError(w, dev.error());
    // Attached even where joining is not required, because Allows later checks profile tokens
    // against the device.
    if (!dev->device.empty()) r.SetContext(base::WithValue(r.Ctx(), DeviceValue{dev->device}));
    // One of these is enough. The cheap tests come first, and the streaming lookup runs only when
    // the others have failed.
    if (!JoinRequired(r) || !dev->device.empty() || WorkerRequest(r, path) ||
        StreamingSession(r, path)) {
      return next(w, r);
    }
    // The refusal depends on the setup state: with an owner the client is told that it needs a
    // device, without one that the server has no owner yet.
    auto has = OwnerExists(r.Ctx());
    if (!has) return WriteError(w, has.error());
    if (*has) return WriteDeviceRequired(w, dev->expired);
    WriteNoOwner(w);
  };
}

// ---- profiles ----

base::Result<store::User> Server::RequestedUser(const Request& r) {
  std::string want = r.header.Get("X-Kavrin-User");
  if (!want.empty()) {
    auto u = opts_.accounts->GetUser(r.Ctx(), want);
    // Only an unknown profile falls back to the default one; a failing store is an error, never
    // a reason to act as somebody else.
    if (!u) return u.error();
    // A header naming an unknown profile is not an error; control falls through to the default
    // profile below.
    if (*u) return **u;
  }
  auto id = opts_.accounts->DefaultUserID(r.Ctx());
  if (!id) return id.error();
  auto u = opts_.accounts->GetUser(r.Ctx(), *id);
  if (!u) return u.error();
  // Reached when the default id points to a profile that does not exist.
  if (!*u) return store::ErrNotFound;
  return **u;
}

base::Result<bool> Server::Allows(const Request& r, std::string_view token, const store::User& u) {
  // A profile without a PIN opens without a token, except an administrator in strict mode, who
  // needs one even without a PIN.
  if (!u.has_pin && !(strict_ && u.role == "admin")) return true;
  auto signer = ProfileSigner(r.Ctx());
  if (!signer) return signer.error();
  // The check takes the profile id, its PIN version and the requesting device, so the device must
  // already be in the context.
  return (*signer)->Allows(token, u.id, u.pin_version, DeviceFrom(r));
}

// On false the error response has been written and out is unchanged, so callers return at once.
bool Server::ResolveUnlocked(ResponseWriter& w, Request& r, store::User& out) {
  auto u = RequestedUser(r);
  if (!u) {
    WriteError(w, u.error());
    return false;
  }
  auto ok = Allows(r, r.header.Get("X-Kavrin-Profile-Token"), *u);
  if (!ok) {
    WriteError(w, ok.error());
    return false;
  }
  if (!*ok) {
    WriteProfileLocked(w, u->id);
    return false;
  }
  out = std::move(*u);
  return true;
}

std::string Server::UserID(const Request& r) {
  if (auto p = ProfileFrom(r)) return p->id;
  // Handlers are expected to run behind a guard that sets the profile. The fallback repeats the
  // same unlock check, so a missing guard does not open a locked profile.
  base::log::Warn("per-profile request without a resolved profile", {{"path", r.url.path}});
  auto u = RequestedUser(r);
  if (!u) return "";
  auto ok = Allows(r, r.header.Get("X-Kavrin-Profile-Token"), *u);
  // Store errors and locked profiles both end as an empty id, which callers must be ready for.
  return ok && *ok ? u->id : "";
}

Handler Server::WithProfile(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // The profile travels in the request context, where ProfileFrom and UserID find it.
    r.SetContext(base::WithValue(r.Ctx(), ProfileValue{std::move(u)}));
    next(w, r);
  };
}

Handler Server::RequireJSON(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Tested before the handler runs, so a body of another type gets a 415 and is not processed.
    if (!devices::JSONBody(r)) {
      return WriteCode(w, 415, "unsupported_media_type", devices::kJSONOnly);
    }
    next(w, r);
  };
}

Handler Server::RequireAdmin(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    if (u.role != "admin") return WriteAdminOnly(w);
    // This sets the admin value and not the profile value, so behind this guard alone ProfileFrom
    // stays empty and UserID takes its fallback.
    r.SetContext(base::WithValue(r.Ctx(), AdminValue{std::move(u)}));
    next(w, r);
  };
}

Handler Server::RequireOwner(Handler next) {
  // Wrapped in RequireAdmin, so the caller is already an unlocked administrator here. Outside
  // strict mode that is enough; in strict mode it must be the owner.
  return RequireAdmin([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto admin = AdminFrom(r);
    if (!strict_ || (admin && admin->owner)) return next(w, r);
    WriteOwnerOnly(w);
  });
}

Handler Server::SelfOrAdmin(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // The id in the path is normalised before comparing, so another spelling of the caller's own
    // id still matches. Nothing is put into the context here, unlike in WithProfile.
    if (u.id == store::NormalID(r.PathValue("id")) || u.role == "admin") return next(w, r);
    WriteAdminOnly(w);
  };
}

Handler Server::SelfOrOwner(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // The caller's own profile and the owner always pass; other administrators pass only outside
    // strict mode.
    if (u.id == store::NormalID(r.PathValue("id")) || u.owner || (!strict_ && u.role == "admin")) {
      return next(w, r);
    }
    WriteOwnerOnly(w);
  };
}

Handler Server::UnlockedTarget(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The profile comes from the path and not from the X-Kavrin-User header, and an unknown id is
    // an error instead of falling back to the default.
    auto u = opts_.accounts->GetUser(r.Ctx(), r.PathValue("id"));
    if (!u) return WriteError(w, u.error());
    if (!*u) return WriteError(w, store::ErrNotFound);
    std::string tok = r.header.Get("X-Kavrin-Target-Token");
    // Without a separate token for the target the caller's own is tried, which serves callers
    // acting on their own profile.
    if (tok.empty()) tok = r.header.Get("X-Kavrin-Profile-Token");
    auto ok = Allows(r, tok, **u);
    if (!ok) return WriteError(w, ok.error());
    if (!*ok) return WriteProfileLocked(w, (*u)->id);
    // From here on ProfileFrom and UserID answer with the target profile, not with the one making
    // the request.
    r.SetContext(base::WithValue(r.Ctx(), ProfileValue{**u}));
    next(w, r);
  };
}

}  // namespace kavrin::handler
