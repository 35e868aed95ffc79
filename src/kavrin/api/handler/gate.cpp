// The device gate and the profile guards of the "/kavrin/v1" group.
#include "kavrin/api/handler/gate.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/redact.h"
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

// Context values.
struct DeviceValue {
  std::string id;
};
// The profile a handler works for: WithProfile stores the acting one, UnlockedTarget the one named
// in the path.
struct ProfileValue {
  store::User user;
};
// Set by RequireAdmin. It is a type of its own, so ProfileFrom does not find an administrator
// stored this way, and UserID would resolve the profile again.
struct AdminValue {
  store::User user;
};
// Set by ServeAPIKey; its presence tells RequireAdminOrScope to judge by scopes instead of by
// profile.
struct APIKeyValue {
  store::APIKey key;
};

// For this long a confirmed device is not looked up again, and neither a device's nor a key's last
// use is written again.
constexpr auto kConfirmEvery = std::chrono::seconds(60);
// How long the answer "no owner yet" is reused before the store is asked again.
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
  // Covers whatever lies below the pairing path, such as one pairing's own address.
  return p.starts_with("/devices/pair/");
}

// Group paths that workers and worker nodes call; worker credentials pass the gate only here.
bool WorkerPath(std::string_view p) { return p == "/worker/connect"; }

std::string_view GroupPath(std::string_view path) {
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

// The host of a remote address "host:port" or "[v6]:port"; nullopt without a numeric port.
std::optional<std::string> RemoteHost(std::string_view addr) {
  auto colon = addr.rfind(':');
  // A colon with nothing after it counts as no port.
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
  // The length test leaves at least one character after the seven of "Bearer ".
  if (h.size() <= 7 || !base::http::EqualFold(std::string_view(h).substr(0, 7), "Bearer ")) {
    return "";
  }
  std::string key = std::string(base::text::TrimSpace(std::string_view(h).substr(7)));
  return key.starts_with("kvn_") ? key : "";
}

// Compares segment by segment; a segment in braces takes any text that is not empty. "/a/{id}"
// matches "/a/5" but neither "/a/" nor "/a/5/b". The leading slash gives both sides an empty first
// segment.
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

// strict_ is fixed here for the life of the gate. It decides whether devices must join and how far
// administrators are told apart from the owner.
Gate::Gate(GateDeps deps)
    : deps_(std::move(deps)),
      now_(deps_.now ? deps_.now : base::NowFunc(base::Now)),
      strict_(deps_.require_devices) {}

Gate::~Gate() = default;

// ---- context accessors ----

std::string Gate::DeviceFrom(const Request& r) {
  auto* v = r.Ctx().Value<DeviceValue>();
  return v ? v->id : "";
}

std::optional<store::User> Gate::ProfileFrom(const Request& r) {
  auto* v = r.Ctx().Value<ProfileValue>();
  if (!v) return std::nullopt;
  return v->user;
}

std::optional<store::User> Gate::AdminFrom(const Request& r) {
  auto* v = r.Ctx().Value<AdminValue>();
  if (!v) return std::nullopt;
  return v->user;
}

std::optional<store::APIKey> Gate::ApiKeyOf(const Request& r) {
  auto* v = r.Ctx().Value<APIKeyValue>();
  if (!v) return std::nullopt;
  return v->key;
}

// ---- signers ----

base::Result<std::shared_ptr<devices::Signer>> Gate::DeviceSigner(const base::Context& ctx) {
  // The lock is held across the store read, so concurrent first requests build one signer between
  // them. A failure is not kept: the next request tries again.
  std::lock_guard lock(devices_mu_);
  if (device_signer_) return device_signer_;
  auto key = deps_.accounts->ProfileKey(ctx);
  if (!key) return key.error();
  device_signer_ = std::make_shared<devices::Signer>(*key, now_);
  return device_signer_;
}

base::Result<std::shared_ptr<profiles::Signer>> Gate::ProfileSigner(const base::Context& ctx) {
  std::lock_guard lock(profiles_mu_);
  if (profile_signer_) return profile_signer_;
  // The same account key serves both signers; each has its own cache and lock.
  auto key = deps_.accounts->ProfileKey(ctx);
  if (!key) return key.error();
  profile_signer_ = std::make_shared<profiles::Signer>(*key, now_);
  return profile_signer_;
}

// ---- device gate ----

std::string Gate::DeviceToken(const Request& r) const {
  std::string h = r.header.Get("Authorization");
  if (h.starts_with("Bearer ")) {
    std::string tok = h.substr(7);
    // A bearer equal to the server's own token is not a device token, so the search goes on to the
    // cookie. Any other bearer is returned at once, even if a cookie is present.
    if (deps_.token.empty() || !base::ConstantTimeEqual(tok, deps_.token)) return tok;
  }
  auto c = r.CookieValue(devices::kDeviceCookie);
  return c ? *c : "";
}

// Asks the store at most about once a minute for a device that exists. The lock is released during
// the store calls, so a slow store does not block other requests, and two of them may both ask.
// Unknown devices are not remembered.
base::Result<bool> Gate::DeviceKnown(const base::Context& ctx, const std::string& id) {
  auto now = now_();
  {
    std::lock_guard lock(devices_mu_);
    auto it = known_.find(id);
    if (it != known_.end() && now - it->second < kConfirmEvery) return true;
  }
  auto exists = deps_.accounts->DeviceExists(ctx, id);
  if (!exists) return exists.error();
  if (!*exists) return false;
  {
    std::lock_guard lock(devices_mu_);
    known_[id] = now;
  }
  // Recording the visit is a side matter: a failure is logged and the device still passes.
  if (auto st = deps_.accounts->TouchDevice(ctx, id, now); !st) {
    base::log::Warn("record device seen", {{"device", id}, {"err", st.error()}});
  }
  return true;
}

// Must follow the removal of a device. Otherwise one confirmed at 12:00:00 would still pass until
// 12:01:00 on the remembered answer.
void Gate::ForgetDevice(const std::string& id) {
  std::lock_guard lock(devices_mu_);
  known_.erase(id);
}

// A missing, invalid or unknown token gives an empty device without an error, and an expired one
// also sets the flag. Only a failing signer or store gives an error, which RequireDevice reports
// instead of asking the client to join.
base::Result<Gate::Resolved> Gate::ResolveDevice(const Request& r) {
  std::string tok = DeviceToken(r);
  if (tok.empty()) return Resolved{};
  auto signer = DeviceSigner(r.Ctx());
  if (!signer) return signer.error();
  auto [id, st] = (*signer)->Verify(tok);
  if (!st) {
    if (base::Is(st.error(), devices::ErrTokenExpired))
      return Resolved{.device = "", .expired = true};
    return Resolved{};
  }
  auto known = DeviceKnown(r.Ctx(), id);
  if (!known) return known.error();
  if (!*known) return Resolved{};
  return Resolved{.device = id};
}

// For callers that need no reason: a store error also reads as no device.
std::string Gate::KnownDevice(const Request& r) {
  auto got = ResolveDevice(r);
  return got ? got->device : "";
}

// Once an owner has been seen, the answer stays true and the store is not asked again. The answer
// false is reused for three seconds, so a new owner is noticed soon.
base::Result<bool> Gate::OwnerExists(const base::Context& ctx) {
  {
    std::lock_guard lock(devices_mu_);
    if (owner_) return true;
    // A zero time means the store was never asked, so the first call always goes there.
    if (owner_checked_ != base::Time{} && now_() - owner_checked_ < kOwnerRecheck) {
      return false;
    }
  }
  auto has = deps_.accounts->OwnerExists(ctx);
  if (!has) return has.error();
  std::lock_guard lock(devices_mu_);
  owner_ = *has;
  owner_checked_ = now_();
  return *has;
}

bool Gate::TrustedNetwork(const Request& r) {
  // With a forwarding header the peer address is presumably a proxy's and says nothing about the
  // client, so such a request never counts as local.
  for (auto h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (!r.header.Get(h).empty()) return false;
  }
  auto host = RemoteHost(r.remote_addr);
  if (!host || !deps_.settings) return false;
  // Read afresh: an administrator's change applies to the next request.
  auto nets = settings::ParseNetworks(deps_.settings->Current().server.trusted_networks);
  // Networks that cannot be read, like a missing address or settings service, mean not trusted.
  if (!nets) return false;
  for (const auto& n : *nets) {
    if (n.Contains(*host)) return true;
  }
  return false;
}

// The settings are read only when devices are required, because strict_ is tested first.
bool Gate::JoinRequired(const Request& r) { return strict_ && !TrustedNetwork(r); }

bool Gate::WorkerRequest(const Request& r, std::string_view path) const {
  if (!WorkerPath(path)) return false;
  if (!deps_.token.empty()) {
    std::string want = "Bearer " + deps_.token;
    // Both sides are hashed first, so the comparison runs over digests of equal length whatever
    // the header holds.
    if (base::ConstantTimeEqual(base::Sha256(r.header.Get("Authorization")), base::Sha256(want))) {
      return true;
    }
  }
  NodeCheck check;
  {
    // The check is copied under the lock and called outside it, so a slow check does not hold up
    // SetNodeCheck. An empty function counts as a refusal.
    std::lock_guard lock(node_mu_);
    check = node_check_;
  }
  return check && check(r);
}

void Gate::SetNodeCheck(NodeCheck check) {
  std::lock_guard lock(node_mu_);
  node_check_ = std::move(check);
}

// Lets a media request pass on its running session alone. "/hls/42/index.m3u8?s=abc" asks whether
// session "abc" is streaming "42"; subtitles and trickplay below "/files/42" are judged the same
// way. Other methods and shapes are refused before the session is looked up.
bool Gate::StreamingSession(const Request& r, std::string_view path) {
  if (!deps_.live || (r.method != "GET" && r.method != "HEAD")) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t s = 0;
  while (true) {
    size_t n = path.find('/', s);
    parts.push_back(path.substr(s, n == std::string_view::npos ? std::string_view::npos : n - s));
    if (n == std::string_view::npos) break;
    s = n + 1;
  }
  // Guards the reads of the second and third parts below.
  if (parts.size() < 3) return false;
  bool shape = parts[0] == "hls" || parts[0] == "stream" ||
               (parts[0] == "files" && parts.size() == 4 && parts[2] == "subtitles") ||
               (parts[0] == "files" && parts.size() == 3 && parts[2] == "trickplay.bif");
  if (!shape) return false;
  auto q = r.url.Query().All("s");
  std::string session = q.empty() ? "" : q.front();
  if (session.empty() || parts[1].empty()) return false;
  return deps_.live->Streaming(session, parts[1]);
}

void Gate::ClearKeyRoutes() {
  std::lock_guard lock(keys_mu_);
  key_routes_.clear();
}

// Adds to the list that KeyRouteAllowed searches. An empty method stands for every method, and the
// path may hold segments in braces.
void Gate::AllowKeyRoute(std::string method, std::string path) {
  std::lock_guard lock(keys_mu_);
  key_routes_.push_back({std::move(method), std::move(path)});
}

// Compares the full request path, group prefix included, so the patterns must carry it too. With
// an empty list no key passes.
bool Gate::KeyRouteAllowed(const Request& r) {
  std::lock_guard lock(keys_mu_);
  for (const auto& kr : key_routes_) {
    if ((kr.method.empty() || kr.method == r.method) && PatternMatches(kr.path, r.url.path)) {
      return true;
    }
  }
  return false;
}

// Keys are looked up by their hash. A valid key then needs an allowed route, and the request goes
// on with the key in its context but with no device or profile.
void Gate::ServeAPIKey(ResponseWriter& w, Request& r, std::string_view key, const Handler& next) {
  auto found = deps_.accounts->APIKeyByHash(r.Ctx(), base::Sha256Hex(key));
  if (!found) return WriteError(w, found.error());
  if (!*found) return WriteInvalidAPIKey(w);
  const store::APIKey& k = **found;
  auto now = now_();
  bool touch = false;
  {
    std::lock_guard lock(keys_mu_);
    auto it = keys_touched_.find(k.id);
    // The time is noted before the store write, so concurrent requests do not repeat it, and a
    // failed write is not tried again for a minute.
    if (it == keys_touched_.end() || now - it->second >= kConfirmEvery) {
      keys_touched_[k.id] = now;
      touch = true;
    }
  }
  if (touch) {
    if (auto st = deps_.accounts->TouchAPIKey(r.Ctx(), k.id, now); !st) {
      base::log::Warn("record api key use", {{"key", k.id}, {"err", st.error()}});
    }
  }
  // Checked after the use is recorded, so a valid key sent to a forbidden route also counts as
  // used.
  if (!KeyRouteAllowed(r)) return WriteAPIKeyForbidden(w, "");
  r.SetContext(base::WithValue(r.Ctx(), APIKeyValue{k}));
  next(w, r);
}

Handler Gate::RequireDevice(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string key = APIKeyFrom(r);
    // A request with an API key is decided by the key alone: an unknown key is refused even on a
    // path that is open to everyone.
    if (!key.empty() && r.method != "OPTIONS") return ServeAPIKey(w, r, key, next);
    std::string_view path = GroupPath(r.url.path);
    if (r.method == "OPTIONS" || OpenPath(path)) return next(w, r);
    auto dev = ResolveDevice(r);
    if (!dev) return WriteError(w, dev.error());
    // Stored even when no device is demanded, because Allows later passes it to the profile
    // token's check.
    if (!dev->device.empty()) r.SetContext(base::WithValue(r.Ctx(), DeviceValue{dev->device}));
    // The cheap answers come first; the worker and session checks run only for a request that
    // would otherwise be refused.
    if (!JoinRequired(r) || !dev->device.empty() || WorkerRequest(r, path) ||
        StreamingSession(r, path)) {
      return next(w, r);
    }
    // Picks the refusal: with an owner the client is told to join, and whether its token had
    // expired; without one it is told that no owner exists yet.
    auto has = OwnerExists(r.Ctx());
    if (!has) return WriteError(w, has.error());
    if (*has) return WriteDeviceRequired(w, dev->expired);
    WriteNoOwner(w);
  };
}

// ---- profiles ----

base::Result<store::User> Gate::RequestedUser(const Request& r) {
  std::string want = r.header.Get("X-Kavrin-User");
  if (!want.empty()) {
    auto u = deps_.accounts->GetUser(r.Ctx(), want);
    // Only an unknown profile falls back to the default one; a failing store is an error, never
    // a reason to act as somebody else.
    if (!u) return u.error();
    if (*u) return **u;
  }
  auto id = deps_.accounts->DefaultUserID(r.Ctx());
  if (!id) return id.error();
  auto u = deps_.accounts->GetUser(r.Ctx(), *id);
  if (!u) return u.error();
  // A default id that names no profile is an error here, so callers always get a real user.
  if (!*u) return store::ErrNotFound;
  return **u;
}

// A profile without a PIN is open to everyone, except an administrator's when devices are
// required. Otherwise the token is checked against the profile, its PIN version and the requesting
// device.
base::Result<bool> Gate::Allows(const Request& r, std::string_view token, const store::User& u) {
  if (!u.has_pin && !(strict_ && u.role == "admin")) return true;
  auto signer = ProfileSigner(r.Ctx());
  if (!signer) return signer.error();
  return (*signer)->Allows(token, u.id, u.pin_version, DeviceFrom(r));
}

// Writes the error reply itself before it returns false, so the caller must stop there. out is set
// only on success.
bool Gate::ResolveUnlocked(ResponseWriter& w, Request& r, store::User& out) {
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

// Normally reads what WithProfile or UnlockedTarget stored. Without that it resolves the profile
// again under the same lock rule. It cannot send a reply, so an error or a locked profile gives
// "", which callers must treat as nobody.
std::string Gate::UserID(const Request& r) {
  if (auto p = ProfileFrom(r)) return p->id;
  base::log::Warn("per-profile request without a resolved profile",
                  {{"path", RedactedTarget(r.method, r.url.path)}});
  auto u = RequestedUser(r);
  if (!u) return "";
  auto ok = Allows(r, r.header.Get("X-Kavrin-Profile-Token"), *u);
  return ok && *ok ? u->id : "";
}

Handler Gate::WithProfile(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    r.SetContext(base::WithValue(r.Ctx(), ProfileValue{std::move(u)}));
    next(w, r);
  };
}

Handler Gate::RequireJSON(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!devices::JSONBody(r)) {
      return WriteCode(w, 415, "unsupported_media_type", devices::kJSONOnly);
    }
    next(w, r);
  };
}

Handler Gate::RequireAdmin(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // The role is tested after the lock, so a locked administrator is asked to unlock rather than
    // told that the route is for administrators.
    if (u.role != "admin") return WriteAdminOnly(w);
    r.SetContext(base::WithValue(r.Ctx(), AdminValue{std::move(u)}));
    next(w, r);
  };
}

// RequireAdmin runs first and leaves the administrator in the context for the inner handler. Where
// devices are not required, any administrator counts as the owner.
Handler Gate::RequireOwner(Handler next) {
  return RequireAdmin([this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto admin = AdminFrom(r);
    if (!strict_ || (admin && admin->owner)) return next(w, r);
    WriteOwnerOnly(w);
  });
}

Handler Gate::SelfOrAdmin(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // The path id is normalised before the comparison, so another spelling of the same id still
    // counts as oneself. The profile is not put in the context here.
    if (u.id == store::NormalID(r.PathValue("id")) || u.role == "admin") return next(w, r);
    WriteAdminOnly(w);
  };
}

Handler Gate::SelfOrOwner(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    store::User u;
    if (!ResolveUnlocked(w, r, u)) return;
    // An administrator who is not the owner passes for other profiles only where devices are not
    // required.
    if (u.id == store::NormalID(r.PathValue("id")) || u.owner || (!strict_ && u.role == "admin")) {
      return next(w, r);
    }
    WriteOwnerOnly(w);
  };
}

// Checks the lock of the profile in the path, not that of the acting one, and makes it the
// request's profile. After this, UserID in the handler gives the target's id.
Handler Gate::UnlockedTarget(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto u = deps_.accounts->GetUser(r.Ctx(), r.PathValue("id"));
    if (!u) return WriteError(w, u.error());
    if (!*u) return WriteError(w, store::ErrNotFound);
    std::string tok = r.header.Get("X-Kavrin-Target-Token");
    // A client that acts on its own profile may send just its usual token.
    if (tok.empty()) tok = r.header.Get("X-Kavrin-Profile-Token");
    auto ok = Allows(r, tok, **u);
    if (!ok) return WriteError(w, ok.error());
    if (!*ok) return WriteProfileLocked(w, (*u)->id);
    r.SetContext(base::WithValue(r.Ctx(), ProfileValue{**u}));
    next(w, r);
  };
}

Handler Gate::RequireAdminOrScope(std::string scope, Handler next) {
  // Built from a copy of next before next is moved into the lambda below.
  Handler admin = RequireAdmin(next);
  return [scope = std::move(scope), next = std::move(next), admin = std::move(admin)](
             ResponseWriter& w, Request& r) {
    auto key = ApiKeyOf(r);
    // Without a key the administrator's rules apply. A key that lacks the scope is refused and
    // never falls back to them.
    if (!key) return admin(w, r);
    if (std::find(key->scopes.begin(), key->scopes.end(), scope) != key->scopes.end()) {
      return next(w, r);
    }
    WriteAPIKeyForbidden(w, scope);
  };
}

// ---- the client's address ----

namespace {

// The host of "host:port" or "[v6]:port"; the whole text when it does not split so.
std::string PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find("]:");
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
    return std::string(addr);
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address with no port, so it is returned
  // whole instead of being cut at its last colon.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

// Compares the peer with the configured proxies first; the headers are read only if one of them
// contains it.
std::string Gate::RemoteAddr(const Request& r) const {
  std::string peer = PeerHost(r.remote_addr);
  bool proxied = false;
  for (const auto& p : deps_.trusted_proxies) {
    if (p.Contains(peer)) {
      proxied = true;
      break;
    }
  }
  // Forwarding headers can be written by anyone; only a configured proxy's are believed.
  if (!proxied) return peer;
  std::string fwd = r.header.Get("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string_view first = fwd;
    // The first entry is the client as the proxies report it: "a, b" gives "a". An empty first
    // entry falls through to X-Real-IP, and then to the peer.
    first = base::text::TrimSpace(first.substr(0, first.find(',')));
    if (!first.empty()) return std::string(first);
  }
  std::string real = r.header.Get("X-Real-IP");
  if (!real.empty()) return real;
  return peer;
}

}  // namespace kavrin::handler
