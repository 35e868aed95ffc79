/*
 * Wraps OpenSSL and libxcrypt for digests, bcrypt hashes, authenticated encryption and a key file.
 * SecretEqual and BcryptVerify both end in ConstantTimeEqual, so the time of the final comparison
 * does not tell where two values differ. AeadSeal and AeadOpen share one layout, nonce then
 * ciphertext then tag, and must change together or existing sealed data can no longer be opened.
 * LoadOrCreateKeyFile yields a key of the size those two demand. Only Sha256Stream keeps state
 * between calls.
 */
#include "base/crypto.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/path.h"

namespace base {
namespace {

// 12 bytes is OpenSSL's default nonce length for GCM, so no call here sets it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type keeps the index in range: byte 0xAF gives 10 and 15, so "af", while a
  // negative char would index before the table.
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes the error number as an argument because close and unlink may overwrite errno before the
// message is built.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  SHA256(Bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // True while the context can take data; false after any failed step and once Hex has finished
  // the digest.
  bool ok = false;
};

Sha256Stream::Sha256Stream() : s_(std::make_unique<State>()) {
  s_->ok = s_->ctx && EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

// A failure sticks: later data is ignored and Hex returns an empty string, not the digest of part
// of the input.
void Sha256Stream::Update(std::string_view data) {
  if (s_->ok) s_->ok = EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()) == 1;
}

std::string Sha256Stream::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!s_->ok || EVP_DigestFinal_ex(s_->ctx.get(), md, &len) != 1) return "";
  s_->ok = false;
  // The qualifier is needed, since plain Hex here would name this member function.
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kEmpty) : key.data(),
       static_cast<int>(key.size()), Bytes(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  // If HMAC fails, len is still 0 and the result is empty.
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before any bytes are compared.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Hashing first gives both sides the same length, so the early return on unequal lengths does not
// reveal how long the expected secret is.
bool SecretEqual(std::string_view presented, std::string_view expected) {
  return ConstantTimeEqual(Sha256(presented), Sha256(expected));
}

Result<std::string> BcryptHash(std::string_view secret, int cost) {
  // crypt_r reads a C string, so anything after a NUL would be ignored: "ab\0cd" would hash like
  // "ab".
  if (secret.find('\0') != std::string_view::npos) {
    return Error("bcrypt: the secret contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt draws them from the system's secure source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Errorf("bcrypt: make salt: {}", std::strerror(errno));
  }
  // make_unique zeroes the struct, as crypt_r needs before its first use, and keeps this large
  // object off the stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(secret);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // libxcrypt may report failure as a string starting with '*' instead of null, so the prefix is
  // checked too.
  if (out == nullptr || std::strncmp(out, "$2b$", 4) != 0) {
    return Errorf("bcrypt: hash: {}", std::strerror(errno));
  }
  // out points into data, so the hash is copied before data is wiped.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool BcryptVerify(std::string_view hash, std::string_view secret) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  if (secret.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(secret);
  std::string setting(hash);
  // The stored hash doubles as the setting: crypt_r takes the variant, cost and salt from its
  // start, and a matching secret reproduces the whole string.
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  bool ok = out != nullptr && out[0] == '$' && ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

Result<std::string> AeadSeal(std::string_view key, std::string_view plaintext,
                             std::string_view aad) {
  if (key.size() != kAeadKeySize) return Error("seal: the key must be 32 bytes");
  // Five bytes of plaintext give 12 + 5 + 16 = 33 bytes. The aad is authenticated but not stored,
  // so AeadOpen must be given the same one.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each seal needs a fresh nonce, because repeating one under the same key breaks GCM's secrecy
  // and authentication.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error("seal: no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* body = nonce + kNonceSize;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), nonce) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) !=
          1) {
    return Error("seal: encryption failed");
  }
  return out;
}

Result<std::string> AeadOpen(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (key.size() != kAeadKeySize) return Error("open: the key must be 32 bytes");
  // Also keeps the subtraction below from wrapping. Exactly 28 bytes is a valid sealed empty text,
  // with n = 0.
  if (sealed.size() < kNonceSize + kTagSize) return Error("open: sealed text too short");
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(kNonceSize + n));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(sealed)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, Bytes(sealed.substr(kNonceSize)),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    // Decryption writes plaintext before the final call checks the tag, so unauthenticated output
    // is wiped and never returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Error("open: message authentication failed");
  }
  return out;
}

Result<std::string> LoadOrCreateKeyFile(const std::string& path) {
  // The second pass serves the case where another process links its key first; it then reads that
  // key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // The spare byte exposes files that are too long: 40 bytes on disk read as 33, which is not
      // 32.
      std::string key(kAeadKeySize + 1, '\0');
      ssize_t got = 0;
      size_t total = 0;
      while (total < key.size() && (got = ::read(fd, key.data() + total, key.size() - total)) > 0) {
        total += static_cast<size_t>(got);
      }
      int err = errno;
      ::close(fd);
      if (got < 0) return ErrnoError("read", path, err);
      if (total != kAeadKeySize) return Errorf("key file {} does not hold 32 bytes", path);
      key.resize(kAeadKeySize);
      return key;
    }
    // Only a missing file leads to creating a key; any other failure is reported, so an existing
    // but unreadable key is not passed over.
    if (errno != ENOENT) return ErrnoError("open", path, errno);

    std::string key(kAeadKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kAeadKeySize) != 1) {
      return Error("key file: no random bytes");
    }
    // Written to a private temporary sibling and linked into place, so a reader never sees a
    // partial key and two processes creating the key at once agree on one.
    std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open", tmp, errno);
    // fchmod sets the mode whatever the umask removed, and fsync puts the contents on disk before
    // the final name appears.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return ErrnoError("write", tmp, err);
    }
    // Unlike rename, link fails with EEXIST when the name is taken, so it cannot replace a key
    // already in use.
    int rc = ::link(tmp.c_str(), path.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
      // The new name is made durable before anything is sealed with the key: a key lost in a
      // crash would leave every secret sealed with it unreadable.
      std::string dir = base::path::Dir(path);
      int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d >= 0) {
        ::fsync(d);
        ::close(d);
      }
      return key;
    }
    if (err != EEXIST) return ErrnoError("link", path, err);
    // Somebody else created it first: read theirs.
  }
  // Reached when both passes find no file to open yet cannot link the name, as with a dangling
  // symbolic link.
  return Errorf("key file {}: could not be created", path);
}

}  // namespace base
