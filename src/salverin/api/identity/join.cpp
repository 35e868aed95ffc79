/*
 * Makes, checks and spends join keys, and builds the command line for joining. Create stores a key
 * under a random id and returns the token, Check finds the key again by the token's id part and
 * compares the secret's hash, and Use spends it. Check and Use are separate so that a caller can
 * do work that may fail in between. Another join may spend the key meanwhile, so only the result
 * of Use settles who gets it.
 */
#include "salverin/api/identity/join.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/text.h"
#include "media/credential/credential.h"

namespace salverin::api::identity {

namespace cred = media::credential;

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kIDLen = 6;
constexpr size_t kSecretLen = 16;

bool InAlphabet(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The ranges are plain ASCII, so the bytes of accented letters fail whatever the locale. "w-1"
// passes but "-w1" does not, as punctuation is refused in first place.
bool IsNameChar(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0)) return false;
  }
  return true;
}

// A worker key must leave the name empty because CredentialService::Join fills it in from the
// worker's id. For the other two roles a missing name fails as well, since ValidName refuses empty
// text.
base::Status Kind::Check() const {
  if (role == cred::kRoleAdmin || role == cred::kRoleClient) {
    if (!ValidName(name)) {
      return base::Errorf("a {} key needs a name of letters, digits, '.', '_' or '-'", role);
    }
    return base::Ok();
  }
  if (role == cred::kRoleWorker) {
    if (!name.empty()) {
      return base::Error("a worker key has no name; the worker's id names its certificate");
    }
    return base::Ok();
  }
  return base::Errorf("unknown kind {}", base::Quote(role));
}

std::string RandomString(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b = 0;
    // Without random bytes the process ends, so no predictable id or secret is ever handed out.
    if (RAND_bytes(&b, 1) != 1) std::abort();
    if (b >= 252) continue;  // 252 = 7 * 36: the rest keeps every character equally likely
    out.push_back(kAlphabet[b % 36]);
  }
  return out;
}

std::string HashSecret(std::string_view secret) { return base::Sha256Hex(secret); }

base::Result<NewKey> Create(const base::Context& ctx, store::JoinKeyStore& repo, const Kind& kind,
                            bool once, std::string_view created_by, base::Time now) {
  if (auto st = kind.Check(); !st) return st.error();
  std::string id = RandomString(kIDLen);
  std::string secret = RandomString(kSecretLen);
  // Times are cut to whole seconds: a key made at 10:00:00.9 counts from 10:00:00 and expires at
  // 10:00:00 the next day.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(now);
  store::JoinKey key{id, HashSecret(secret),    kind.role, kind.name, std::string(created_by), once,
                     0,  at + kJoinKeyLifetime, at};
  if (auto st = repo.Create(ctx, key); !st) return st.error();
  return NewKey{id + "." + secret, std::move(key)};
}

base::Result<store::JoinKey> Check(const base::Context& ctx, store::JoinKeyStore& repo,
                                   std::string_view token, base::Time now) {
  token = base::text::TrimSpace(token);
  // The length, 6 + 1 + 16 = 23, is tested first; the index and both substr calls below rely on
  // it.
  if (token.size() != kIDLen + 1 + kSecretLen || token[kIDLen] != '.' ||
      !InAlphabet(token.substr(0, kIDLen)) || !InAlphabet(token.substr(kIDLen + 1))) {
    return ErrInvalidKey;
  }
  auto key = repo.Get(ctx, token.substr(0, kIDLen));
  if (!key) return key.error();
  if (!*key) return ErrInvalidKey;
  std::string hash = HashSecret(token.substr(kIDLen + 1));
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must agree first.
  // Its running time does not show where the hashes differ.
  bool same = hash.size() == (*key)->secret_hash.size() &&
              CRYPTO_memcmp(hash.data(), (*key)->secret_hash.data(), hash.size()) == 0;
  // The expiry instant itself is already too late. The use count matters only for a single-use
  // key.
  bool usable = now < (*key)->expires_at && (!(*key)->once || (*key)->uses == 0);
  if (!same || !usable) return ErrInvalidKey;
  return std::move(**key);
}

base::Status Use(const base::Context& ctx, store::JoinKeyStore& repo, const store::JoinKey& key,
                 base::Time now) {
  auto used = repo.Use(ctx, key.id, now);
  if (!used) return used.error();
  if (!*used) return ErrInvalidKey;
  return base::Ok();
}

std::string Command(std::string_view role, std::string_view server, std::string_view token,
                    std::string_view ca_hash) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  // Client keys take this default, as does any role other than the two tested below.
  std::string_view program = "kavrin salverin join";
  if (role == cred::kRoleWorker) program = "kavrin salverin-worker join";
  if (role == cred::kRoleAdmin) program = "salverin-call join";
  return fmt::format("{} --server {} --token {} --ca-hash {}", program, server, token, ca_hash);
}

}  // namespace salverin::api::identity
