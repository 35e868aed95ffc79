#include "salverin/api/store/authority.h"

#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "database/db/db.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// The sealed form of a secret kept in a text column.
constexpr std::string_view kSealedPrefix = "sealed:v1:";
// What the authority's key is bound to: its table, column and row (there is only row 1).
constexpr std::string_view kKeyBinding = "pki_authority.key_pem:1";

// The key of the secret-key file, read (or made) once.
class SecretKey {
 public:
  explicit SecretKey(std::string path) : path_(std::move(path)) {}
  base::Result<std::string> Get() {
    std::lock_guard lock(mu_);
    if (path_.empty()) return std::unexpected(ErrNoSecretKey.ToError());
    if (!key_) {
      auto k = base::LoadOrCreateKeyFile(path_);
      if (!k) return std::unexpected(k.error());
      key_ = std::move(*k);
    }
    return *key_;
  }

 private:
  std::mutex mu_;
  std::string path_;
  std::optional<std::string> key_;
};

class AuthorityStoreImpl : public AuthorityStore {
 public:
  AuthorityStoreImpl(std::shared_ptr<kdb::Pool> pool, std::string key_file)
      : pool_(std::move(pool)), key_(std::make_shared<SecretKey>(std::move(key_file))) {}

  base::Status Create(const base::Context& ctx, const AuthorityRecord& record) override {
    auto sealed = Seal(record.key_pem);
    if (!sealed) return base::Wrap(sealed.error(), "create authority");
    if (auto r = pool_->Exec(ctx,
                             "INSERT INTO pki_authority (id, cert_pem, key_pem, created_at) VALUES "
                             "(1, $1, $2, $3) ON CONFLICT (id) DO NOTHING",
                             {record.cert_pem, *sealed, record.created_at});
        !r) {
      return base::Wrap(r.error(), "create authority");
    }
    return base::Ok();
  }

  base::Result<std::optional<AuthorityRecord>> Get(const base::Context& ctx) override {
    AuthorityRecord rec;
    std::string sealed;
    if (auto st = pool_
                      ->QueryRow(ctx,
                                 "SELECT cert_pem, key_pem, created_at FROM pki_authority WHERE "
                                 "id = 1")
                      ->Scan({&rec.cert_pem, &sealed, &rec.created_at});
        !st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<AuthorityRecord>();
      return base::Wrap(st.error(), "get authority");
    }
    auto key = Open(sealed);
    if (!key) return base::Wrap(key.error(), "get authority");
    rec.key_pem = std::move(*key);
    return std::optional<AuthorityRecord>(std::move(rec));
  }

 private:
  base::Result<std::string> Seal(std::string_view plain) {
    auto key = key_->Get();
    if (!key) return std::unexpected(key.error());
    auto sealed = base::AeadSeal(*key, plain, kKeyBinding);
    if (!sealed) return base::Wrap(sealed.error(), "seal key");
    return std::string(kSealedPrefix) + base::Base64Encode(*sealed, base::Base64::kRawStd);
  }

  base::Result<std::string> Open(std::string_view stored) {
    if (!stored.starts_with(kSealedPrefix)) return base::Error("open key: the key is not sealed");
    auto raw = base::Base64Decode(stored.substr(kSealedPrefix.size()), base::Base64::kRawStd);
    if (!raw) return base::Wrap(raw.error(), "open key");
    auto key = key_->Get();
    if (!key) return std::unexpected(key.error());
    auto plain = base::AeadOpen(*key, *raw, kKeyBinding);
    if (!plain) return base::Wrap(plain.error(), "open key");
    return plain;
  }

  std::shared_ptr<kdb::Pool> pool_;
  std::shared_ptr<SecretKey> key_;
};

}  // namespace

std::shared_ptr<AuthorityStore> NewAuthorityStore(std::shared_ptr<kavrin::db::Pool> pool,
                                                  std::string secret_key_file) {
  return std::make_shared<AuthorityStoreImpl>(std::move(pool), std::move(secret_key_file));
}

}  // namespace salverin::api::store
