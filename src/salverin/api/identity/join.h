// Join keys: the short secrets with which a new worker, client or administrator obtains its
// first certificate. A token is the key's public id, ".", and a 16-character secret, all of
// a-z and 0-9; only the secret's hash is stored, and the token exists only in the reply to its
// creator.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/store/join_keys.h"

namespace salverin::api::identity {

// Every token problem (malformed, unknown, wrong secret, expired, spent) gives this one error.
inline const base::Sentinel ErrInvalidKey{"the join key is wrong, expired or cancelled"};

inline constexpr auto kJoinKeyLifetime = std::chrono::hours(24);

// What a key admits: a role and, for admin and client keys, the certificate's name.
struct Kind {
  std::string role;
  std::string name;
  base::Status Check() const;
};

// Whether the text is a valid member name (also a worker's id when it joins): 1 to 64 letters,
// digits, ".", "_" or "-", the first a letter or digit.
bool ValidName(std::string_view name);

struct NewKey {
  std::string token;
  store::JoinKey key;
};
// Makes and stores a key usable for kJoinKeyLifetime.
base::Result<NewKey> Create(const base::Context& ctx, store::JoinKeyStore& repo, const Kind& kind,
                            bool once, std::string_view created_by, base::Time now);
// The key of a token (white space around it ignored) when it is usable at now; nothing changes.
base::Result<store::JoinKey> Check(const base::Context& ctx, store::JoinKeyStore& repo,
                                   std::string_view token, base::Time now);
// Spends one use; ErrInvalidKey when the key is no longer usable (a single-use key spent by a
// concurrent join).
base::Status Use(const base::Context& ctx, store::JoinKeyStore& repo, const store::JoinKey& key,
                 base::Time now);

// The command line a new member runs, naming this program's join command for the key's role.
std::string Command(std::string_view role, std::string_view server, std::string_view token,
                    std::string_view ca_hash);

// Lower-case hex SHA-256 of the secret.
std::string HashSecret(std::string_view secret);
// n characters of a-z0-9, uniformly drawn from the system's secure random source.
std::string RandomString(size_t n);

}  // namespace salverin::api::identity
