// Hashing, message authentication, password hashing and authenticated encryption.
//
// Digests and MACs come back as raw bytes in a std::string; the *Hex forms give lower-case
// hexadecimal. Secrets are compared with SecretEqual, never with ==.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr size_t kSha256Size = 32;

// SHA-256 of data: 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// SHA-256 of data given in pieces, such as a file as it is downloaded.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far, in 64 lower-case hexadecimal digits; the stream is
  // spent. Empty (matching no digest) if the digest could not be made.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// HMAC-SHA-256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Compares two texts of equal length in constant time (every byte is examined). Texts of
// different lengths are unequal at once: use this where the length is no secret, such as two
// MACs of the same size.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Compares a presented secret with the expected one without revealing, through timing, how much
// of it matched or how long the expected one is: the SHA-256 digests of both are compared in
// constant time.
bool SecretEqual(std::string_view presented, std::string_view expected);

// bcrypt ("$2b$") with the given cost. Secrets holding a NUL byte are refused: the C interface
// would silently cut them there.
inline constexpr int kBcryptDefaultCost = 10;
Result<std::string> BcryptHash(std::string_view secret, int cost = kBcryptDefaultCost);
// True only when hash is a bcrypt hash and secret matches it.
bool BcryptVerify(std::string_view hash, std::string_view secret);

// AES-256-GCM. The key is 32 bytes. Seal gives a fresh random 12-byte nonce, then the
// ciphertext, then the 16-byte tag; `aad` is authenticated but not stored. Open reverses it and
// fails on a wrong key, a wrong aad or any altered byte.
inline constexpr size_t kAeadKeySize = 32;
Result<std::string> AeadSeal(std::string_view key, std::string_view plaintext,
                             std::string_view aad = {});
Result<std::string> AeadOpen(std::string_view key, std::string_view sealed,
                             std::string_view aad = {});

// The key of secrets kept in the database: 32 bytes in a file of mode 0600. Reads the file, or
// creates it with fresh random bytes when it does not exist. A file of another size is an error.
Result<std::string> LoadOrCreateKeyFile(const std::string& path);

}  // namespace base
