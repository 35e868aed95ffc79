// Profile credentials: password and PIN rules and hashes, the failed-attempt limiter, and the
// signed profile token a device receives after unlocking a profile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kavrin::profiles {

inline const base::Sentinel ErrBadPassword{"a password must be at least 8 characters"};
inline const base::Sentinel ErrBadPIN{"a PIN must be exactly 4 digits"};
inline const base::Sentinel ErrInvalidToken{"invalid profile token"};

// At least 8 characters (code points; a byte that is not valid UTF-8 counts as one) and at most
// 72 bytes. Nothing is trimmed.
bool ValidPassword(std::string_view password);
// Exactly four ASCII digits.
bool ValidPIN(std::string_view pin);

base::Result<std::string> HashPassword(std::string_view password);
// True only when both are non-empty and the password matches.
bool CheckPassword(std::string_view hash, std::string_view password);
base::Result<std::string> HashPIN(std::string_view pin);
// False for an empty hash or a PIN that breaks the rule.
bool CheckPIN(std::string_view hash, std::string_view pin);

// Slows down repeated wrong guesses per key: four free failures, then a lock-out of 30 s that
// doubles with every further failure up to 15 minutes. A key forgets its failures after an hour
// without one (once any lock-out has ended). Safe for concurrent use.
class Limiter {
 public:
  explicit Limiter(base::NowFunc now = nullptr);

  // The remaining lock-out of key; zero when it may try now.
  base::Duration Wait(const std::string& key);
  // Records a failure; gives the lock-out it starts (zero while still free).
  base::Duration Fail(const std::string& key);
  // Forgets the key's failures.
  void Succeed(const std::string& key);

 private:
  struct Attempts {
    int failures = 0;
    base::Time last{};
    base::Time until{};
  };
  Attempts* Current(const std::string& key, base::Time now);  // mu_ held

  std::mutex mu_;
  std::map<std::string, Attempts> seen_;  // guarded by mu_
  base::NowFunc now_;
};

std::shared_ptr<Limiter> NewLimiter();

// What a profile token says.
struct Claims {
  std::string profile_id;
  int64_t pin_version = 0;
  base::Time expires{};
  std::string device_id;  // empty when the token names no device
};

// Signs and checks profile tokens (valid 30 days). Read-only after construction.
class Signer {
 public:
  explicit Signer(std::string key, base::NowFunc now = nullptr);

  struct Issued {
    std::string token;
    base::Time expires;
  };
  Issued Issue(std::string_view profile_id, int64_t pin_version,
               std::string_view device_id = {}) const;
  // The token's claims, or ErrInvalidToken (an expired token is not told apart).
  base::Result<Claims> Verify(std::string_view token) const;
  // True only when the token verifies and names exactly this profile, PIN version and device.
  bool Allows(std::string_view token, std::string_view profile_id, int64_t pin_version,
              std::string_view device_id) const;

 private:
  std::string key_;
  base::NowFunc now_;
};

std::shared_ptr<Signer> NewSigner(std::string key);

}  // namespace kavrin::profiles
