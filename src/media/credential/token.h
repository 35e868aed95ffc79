// Per-request farm tokens.
//
// Every farm request carries its own short-lived token, signed with the sender's farm key: a
// compact JWS (ES256) whose header holds the sender's certificate ("x5c") and whose claims name
// the call it was made for: the method ("htm"), the decoded path ("htu"), the SHA-256 of the raw
// query ("htq", left out when there is none) and of the body ("bh", left out when it is empty),
// plus a random id ("jti") so that the receiver takes each token once. It travels as
// "Authorization: Salverin <token>". The receiver learns the caller's identity from the
// certificate, which must verify against its authority.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "media/credential/credential.h"

namespace salverin::media::credential {

inline const base::Sentinel ErrNoToken{"no Salverin token"};
// A token whose id was seen already: a captured token sent again.
inline const base::Sentinel ErrTokenReused{"token was already used"};
// The replay cache is full of live tokens; the call is refused (never accepted unchecked) and
// answered "service unavailable" so the caller tries again.
inline const base::Sentinel ErrReplayCacheFull{"too many farm calls at once; try again shortly"};

// The scheme word of the Authorization header.
inline constexpr std::string_view kAuthScheme = "Salverin";
// Tokens are issued for this long.
inline constexpr auto kTokenLifetime = std::chrono::seconds(120);
// Clock difference tolerated between signer and verifier, in both directions.
inline constexpr auto kClockSkew = std::chrono::seconds(60);
// The longest exp - iat a verifier accepts.
inline constexpr auto kMaxTokenLifetime = std::chrono::seconds(300);
// A certificate whose live token ids fill its share of the replay cache: its calls are refused
// until some of them expire, while every other caller goes on.
inline const base::Sentinel ErrReplayQuota{
    "too many farm calls with this certificate at once; try again shortly"};

// Token ids kept at most by a replay cache by default.
inline constexpr size_t kReplayCacheCapacity = 1 << 18;
// The share of a replay cache one certificate may hold: a quarter, so a single credential can
// never fill it. A token id stays about three minutes (its lifetime and the clock skew), so the
// default share is some 360 calls a second for minutes on end: a worker probing a fresh library
// of small files makes two calls per file (its claim and its completion) at 60 files a second
// and more, for as long as the library lasts.
inline constexpr size_t ReplayQuota(size_t capacity) { return std::max<size_t>(1, capacity / 4); }

// The call a token is made for, or is presented with.
struct Call {
  std::string_view method;     // exactly as sent: "GET", "POST", ...
  std::string_view path;       // the URL's path, decoded, without query or fragment
  std::string_view raw_query;  // the query as sent, without "?"; empty when there is none
  std::string_view body;       // the request body; empty when there is none
};

// A token for the call, issued at `now` and valid for kTokenLifetime, signed with the key; the
// certificate (DER) goes into its header.
base::Result<std::string> SignToken(const Key& key, std::string_view cert_der, const Call& call,
                                    base::Time now);
// SignToken with the credential's key and certificate.
base::Result<std::string> Token(const Credential& cred, const Call& call, base::Time now);

// The token of an "Authorization" header value: the value is cut at its first space, the part
// before must be "Salverin" in any letter case and the part after non-empty; the token is that
// part without surrounding white space. ErrNoToken otherwise.
base::Result<std::string> FromHeader(std::string_view value);

// What a verified token says.
struct Verified {
  Identity identity;   // the caller, from the token's certificate
  std::string jti;     // the token's id
  base::Time expires;  // its "exp"
};

// Checks a token against the authority, the call that carried it and the verifier's clock, and
// returns the caller. It keeps no state: a replay is caught by ReplayCache (Verifier does both).
// It does not judge the role.
base::Result<Verified> VerifyToken(std::string_view token, const CertPool& pool, const Call& call,
                                   base::Time now);

// The ids of the tokens taken recently, each kept until its token could no longer pass
// (exp + kClockSkew). Bounded: when full of live ids, a new one is refused with
// ErrReplayCacheFull; and each holder (a certificate's serial) may keep at most `quota` live ids,
// beyond which its new ones are refused with ErrReplayQuota. Safe for concurrent use.
class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity = kReplayCacheCapacity)
      : ReplayCache(capacity, ReplayQuota(capacity)) {}
  ReplayCache(size_t capacity, size_t quota) : capacity_(capacity), quota_(quota) {}
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Records the holder's id until `until`. ErrTokenReused when it is recorded already,
  // ErrReplayCacheFull when there is no room, ErrReplayQuota when the holder keeps its quota
  // already. Ids whose time has passed at `now` are dropped first.
  base::Status Admit(std::string_view jti, base::Time until, base::Time now,
                     std::string_view holder = "");
  size_t Size() const;

 private:
  struct Entry {
    base::Time until;
    const std::string* holder;  // the key of its holder's count in held_
  };
  void DropExpired(base::Time now);

  const size_t capacity_;
  const size_t quota_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> until_;  // guarded by mu_
  // The ids (keys of until_) in the order they expire; guarded by mu_.
  std::multimap<base::Time, const std::string*> by_time_;
  // Live ids per holder; guarded by mu_.
  std::unordered_map<std::string, size_t> held_;
};

// The receiver's check of each farm call: VerifyToken against the authority, then the token's
// id through the replay cache, so each token is taken once.
class Verifier {
 public:
  explicit Verifier(CertPool pool, size_t replay_capacity = kReplayCacheCapacity)
      : Verifier(std::move(pool), replay_capacity, ReplayQuota(replay_capacity)) {}
  Verifier(CertPool pool, size_t replay_capacity, size_t quota)
      : pool_(std::move(pool)), seen_(replay_capacity, quota) {}

  base::Result<Identity> Verify(std::string_view token, const Call& call, base::Time now);

 private:
  CertPool pool_;
  ReplayCache seen_;
};

}  // namespace salverin::media::credential
