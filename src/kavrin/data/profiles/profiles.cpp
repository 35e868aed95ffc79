/*
 * Hashes and checks profile passwords and PINs, delays repeated wrong guesses, and issues signed
 * tokens for an unlocked profile. The credential functions hold no state. A caller asks
 * Limiter::Wait before checking a guess, then reports the outcome through Fail or Succeed; the
 * limiter itself checks no credentials. Signer::Issue signs a dotted body with an HMAC, and Verify
 * recomputes that signature before it reads any field. Both classes take a clock function, so time
 * can be controlled from outside.
 */
#include "kavrin/data/profiles/profiles.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace kavrin::profiles {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Names the token kind inside the signature so a device token never verifies as a profile
// token under the same key.
constexpr std::string_view kTokenPrefix = "kavrin-profile-token:";
constexpr auto kTokenLifetime = hours(24 * 30);
constexpr int kFreeFailures = 4;
constexpr auto kBaseLockout = seconds(30);
constexpr auto kMaxLockout = minutes(15);
constexpr auto kForgetAfter = hours(1);

// The raw URL alphabet of Base64 contains no dot, which lets Verify find the signature after the
// last one.
std::string Sign(std::string_view key, std::string_view body) {
  std::string msg(kTokenPrefix);
  msg += body;
  return base::Base64Encode(base::HmacSha256(key, msg), base::Base64::kRawURL);
}

template <typename T>
bool ParseInt(std::string_view s, T& out) {
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "12a" fails, as does a number too large for T.
  return ec == std::errc() && p == s.data() + s.size();
}

// Keeps empty parts, so n dots give n + 1 parts: "a..b" gives "a", "" and "b". The views point
// into s and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

bool ValidPassword(std::string_view password) {
  // The upper limit is in bytes because bcrypt uses no more than 72 bytes of its input.
  return password.size() <= 72 && base::text::RuneCount(password) >= 8;
}

bool ValidPIN(std::string_view pin) {
  return pin.size() == 4 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (!ValidPassword(password)) return ErrBadPassword.ToError();
  return base::BcryptHash(password, base::kBcryptDefaultCost);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.empty()) return false;
  return base::BcryptVerify(hash, password);
}

base::Result<std::string> HashPIN(std::string_view pin) {
  if (!ValidPIN(pin)) return ErrBadPIN.ToError();
  return base::BcryptHash(pin, base::kBcryptDefaultCost);
}

bool CheckPIN(std::string_view hash, std::string_view pin) {
  if (hash.empty() || !ValidPIN(pin)) return false;
  return base::BcryptVerify(hash, pin);
}

Limiter::Limiter(base::NowFunc now) : now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

// Drops a stale record on access and returns null when none is left. The pointer refers into
// seen_, so it may be used only while mu_ is held.
Limiter::Attempts* Limiter::Current(const std::string& key, base::Time now) {
  auto it = seen_.find(key);
  if (it == seen_.end()) return nullptr;
  // The second test keeps a record whose lock-out is still running, however old its last failure
  // is.
  if (now - it->second.last <= kForgetAfter || now < it->second.until) return &it->second;
  seen_.erase(it);
  return nullptr;
}

base::Duration Limiter::Wait(const std::string& key) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  Attempts* a = Current(key, now);
  if (a == nullptr || a->until <= now) return base::Duration::zero();
  return a->until - now;
}

base::Duration Limiter::Fail(const std::string& key) {
  std::lock_guard guard(mu_);
  base::Time now = now_();
  Attempts* a = Current(key, now);
  if (a == nullptr) a = &seen_[key];
  // A failure during a lock-out counts too, and restarts the lock-out at the next length.
  a->failures++;
  a->last = now;
  if (a->failures <= kFreeFailures) return base::Duration::zero();
  // The fifth failure gives shift 0 and 30 s, the ninth shift 4 and 8 minutes; the tenth would
  // give 16 minutes and is cut to 15. Capping the shift at 10 keeps the multiplication from
  // overflowing as failures mount.
  int shift = std::min(a->failures - kFreeFailures - 1, 10);
  base::Duration lock = std::min<base::Duration>(kBaseLockout * (int64_t{1} << shift), kMaxLockout);
  a->until = now + lock;
  return lock;
}

void Limiter::Succeed(const std::string& key) {
  std::lock_guard lock(mu_);
  seen_.erase(key);
}

std::shared_ptr<Limiter> NewLimiter() { return std::make_shared<Limiter>(); }

Signer::Signer(std::string key, base::NowFunc now)
    : key_(std::move(key)), now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

Signer::Issued Signer::Issue(std::string_view profile_id, int64_t pin_version,
                             std::string_view device_id) const {
  // Cut to whole seconds, because the token stores Unix seconds and the returned expiry must equal
  // the one Verify reads back.
  base::Time expires = std::chrono::time_point_cast<seconds>(now_() + kTokenLifetime);
  // The body is id.version.expiry, with the device as an optional fourth part. Verify splits at
  // dots, so the ids must not contain any.
  std::string body = std::string(profile_id) + "." + std::to_string(pin_version) + "." +
                     std::to_string(base::UnixSeconds(expires));
  if (!device_id.empty()) body += "." + std::string(device_id);
  return {body + "." + Sign(key_, body), expires};
}

base::Result<Claims> Signer::Verify(std::string_view token) const {
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return ErrInvalidToken.ToError();
  std::string_view body = token.substr(0, dot);
  // The signature is compared in constant time, so the duration does not reveal how much of it
  // matched.
  if (!base::ConstantTimeEqual(Sign(key_, body), token.substr(dot + 1))) {
    return ErrInvalidToken.ToError();
  }
  auto parts = SplitDots(body);
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) return ErrInvalidToken.ToError();
  Claims c;
  c.profile_id = std::string(parts[0]);
  int64_t expiry = 0;
  if (!ParseInt(parts[1], c.pin_version) || !ParseInt(parts[2], expiry)) {
    return ErrInvalidToken.ToError();
  }
  c.expires = base::FromUnix(expiry);
  // The expiry is exclusive: a token is refused from that very second on.
  if (!(now_() < c.expires)) return ErrInvalidToken.ToError();
  if (parts.size() == 4) c.device_id = std::string(parts[3]);
  return c;
}

bool Signer::Allows(std::string_view token, std::string_view profile_id, int64_t pin_version,
                    std::string_view device_id) const {
  auto c = Verify(token);
  // The device must match both ways: a token without a device does not pass for a named one, nor a
  // bound token for an empty name.
  return c && c->profile_id == profile_id && c->pin_version == pin_version &&
         c->device_id == device_id;
}

std::shared_ptr<Signer> NewSigner(std::string key) {
  return std::make_shared<Signer>(std::move(key));
}

}  // namespace kavrin::profiles
