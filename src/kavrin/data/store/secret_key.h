// The key of the secrets the store keeps in the database (the profile signing key, Plex access
// tokens, secret members of the settings document): read, or created with a fresh key, from its
// file on first use. The repositories that keep secrets (Profiles, Settings) hold it by a shared
// pointer, so their copies and the repositories given the same pointer share one key.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::store {

// The file name of the secret key below the data folder.
inline constexpr char kSecretKeyFileName[] = "secrets.key";

// No secret-key file was configured for a store that has to read or write a secret.
inline const base::Sentinel ErrNoSecretKey{"no key for stored secrets"};

class SecretKey {
 public:
  // path: the key file (mode 0600, normally kSecretKeyFileName in the data folder).
  explicit SecretKey(std::string path) : path_(std::move(path)) {}

  // The raw key, read or created once.
  base::Result<std::string> Get();
  // Encrypts plain with the key; purpose binds the sealed value to the place it is stored
  // ("table.column"), so sealed values cannot be swapped around.
  base::Result<std::string> Seal(std::string_view plain, std::string_view purpose);
  base::Result<std::string> Open(std::string_view sealed, std::string_view purpose);

 private:
  const std::string path_;
  std::mutex mu_;
  std::string key_;  // guarded by mu_
};

// Seal and Open through key; without a key both fail with ErrNoSecretKey.
base::Result<std::string> SealSecret(SecretKey* key, std::string_view plain,
                                     std::string_view purpose);
base::Result<std::string> OpenSecret(SecretKey* key, std::string_view sealed,
                                     std::string_view purpose);

}  // namespace kavrin::store
