/*
 * Loads the secret key on first use, keeps it in memory and encrypts or decrypts strings with it.
 * Seal and Open both go through Get, so a failed load surfaces as their own error; the free
 * functions add a check for a null key object in front.
 */
#include "kavrin/data/store/secret_key.h"

#include <utility>

#include "base/crypto.h"

namespace kavrin::store {

base::Result<std::string> SecretKey::Get() {
  // Held during the file access too, so concurrent first calls on one object load the file once.
  std::lock_guard lock(mu_);
  if (!key_.empty()) return key_;
  auto key = base::LoadOrCreateKeyFile(path_);
  // key_ stays empty on failure, so the next call tries the file again.
  if (!key) return std::unexpected(base::Wrap(key.error(), "load secret key"));
  key_ = std::move(*key);
  return key_;
}

base::Result<std::string> SecretKey::Seal(std::string_view plain, std::string_view purpose) {
  auto key = Get();
  if (!key) return std::unexpected(key.error());
  auto sealed = base::AeadSeal(*key, plain, purpose);
  if (!sealed) return std::unexpected(base::Wrap(sealed.error(), "encrypt secret"));
  return sealed;
}

base::Result<std::string> SecretKey::Open(std::string_view sealed, std::string_view purpose) {
  auto key = Get();
  if (!key) return std::unexpected(key.error());
  auto plain = base::AeadOpen(*key, sealed, purpose);
  if (!plain) return std::unexpected(base::Wrap(plain.error(), "decrypt secret"));
  return plain;
}

base::Result<std::string> SealSecret(SecretKey* key, std::string_view plain,
                                     std::string_view purpose) {
  if (key == nullptr) return std::unexpected(ErrNoSecretKey.ToError());
  return key->Seal(plain, purpose);
}

base::Result<std::string> OpenSecret(SecretKey* key, std::string_view sealed,
                                     std::string_view purpose) {
  if (key == nullptr) return std::unexpected(ErrNoSecretKey.ToError());
  return key->Open(sealed, purpose);
}

}  // namespace kavrin::store
