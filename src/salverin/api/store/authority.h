// The coordinator's certificate authority, kept in the database (table pki_authority, one row)
// so that it survives restarts of a coordinator without lasting disk.
//
// The private key never rests in the clear: it is sealed with AES-256-GCM under the key of the
// store's secret-key file (Options::secret_key_file, mode 0600, outside the database), bound to
// the row it lives in, and opened only in memory. A database move copies only the sealed text.
// The record has no JSON form and is never logged.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

// Reading or writing a secret without a secret-key file.
inline const base::Sentinel ErrNoSecretKey{"no key for stored secrets"};

struct AuthorityRecord {
  std::string cert_pem;
  std::string key_pem;  // the private key, PEM; sealed in the database
  base::Time created_at;
};

class AuthorityStore {
 public:
  virtual ~AuthorityStore() = default;
  // Stores the authority unless one is stored already: the first one ever stored wins and a
  // later call changes nothing and is no error ("create authority: ...").
  virtual base::Status Create(const base::Context& ctx, const AuthorityRecord& record) = 0;
  // The stored authority with its key opened, or none ("get authority: ...").
  virtual base::Result<std::optional<AuthorityRecord>> Get(const base::Context& ctx) = 0;
};

}  // namespace salverin::api::store
