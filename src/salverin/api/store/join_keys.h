// Join keys and issued certificates of the coordinator's authority (tables join_keys and
// certificates). A join key's secret is never stored: only its hash, which never leaves the
// store in JSON.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"

namespace salverin::api::store {

inline const base::Sentinel ErrJoinKeyNotFound{"join key not found"};
inline const base::Sentinel ErrCertificateNotFound{"certificate not found"};

struct JoinKey {
  std::string id;
  std::string secret_hash;  // never written to JSON
  std::string kind;         // "admin", "client" or "worker"
  std::string name;
  std::string created_by;
  bool once = false;
  int64_t uses = 0;
  base::Time expires_at;
  base::Time created_at;
};
// Every field but the secret hash.
void to_json(nlohmann::json& j, const JoinKey& k);

struct Certificate {
  std::string serial;
  std::string role;
  std::string name;
  std::string join_key;
  base::Time issued_at;
  base::Time expires_at;
  std::optional<base::Time> revoked_at;
  // The serial of the certificate this one renewed; empty for one issued on a join.
  std::string renewed_from;
};
// revoked_at is null while the certificate is valid.
void to_json(nlohmann::json& j, const Certificate& c);

class JoinKeyStore {
 public:
  virtual ~JoinKeyStore() = default;
  // "create join key: ..." (an existing id included).
  virtual base::Status Create(const base::Context& ctx, const JoinKey& key) = 0;
  // ErrJoinKeyNotFound when there is no such key.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<JoinKey>> Get(const base::Context& ctx,
                                                   std::string_view id) = 0;
  // The keys usable at now (not expired, not a spent single-use key), newest first, then by id.
  virtual base::Result<std::vector<JoinKey>> List(const base::Context& ctx, base::Time now) = 0;
  // Spends one use in one statement when the key is usable at now; false when it was not.
  virtual base::Result<bool> Use(const base::Context& ctx, std::string_view id, base::Time now) = 0;
};

class CertificateStore {
 public:
  virtual ~CertificateStore() = default;
  virtual base::Result<std::optional<Certificate>> Get(const base::Context& ctx,
                                                       std::string_view serial) = 0;
  // The certificates not expired at now, revoked ones included, newest issued first, then by
  // serial.
  virtual base::Result<std::vector<Certificate>> List(const base::Context& ctx, base::Time now) = 0;
  // Inserts the certificate with revoked_at null.
  virtual base::Status Record(const base::Context& ctx, const Certificate& cert) = 0;
  // Sets revoked_at to at, unless a revocation already in force by then is kept (a revocation
  // set for later is brought forward); ErrCertificateNotFound for an unknown serial.
  virtual base::Status Revoke(const base::Context& ctx, std::string_view serial, base::Time at) = 0;
  // Revokes at `at` every certificate of the holder not revoked by then; none is no error.
  virtual base::Status RevokeHolder(const base::Context& ctx, std::string_view role,
                                    std::string_view name, base::Time at) = 0;
};

std::shared_ptr<JoinKeyStore> NewJoinKeyStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<CertificateStore> NewCertificateStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
