/*
 * Keeps join keys and certificates in two database tables and turns both into JSON. Every store
 * method sends a single SQL statement, so a rule such as "still usable" is judged by the database
 * inside that statement, not read first and checked here. Reads pair a column list with a matching
 * list of destinations; writes that must know whether a row was there look at the affected row
 * count. The current time comes from the caller, and database errors go back wrapped with the name
 * of the action.
 */
#include "salverin/api/store/join_keys.h"

#include <nlohmann/json.hpp>

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// Values are matched by position, so this order must agree with JoinKeyDests and with the nine
// arguments in Create. A column added or moved in one place only would put values into the wrong
// fields or fail the statement.
constexpr char kJoinKeyColumns[] =
    "id, secret_hash, kind, name, created_by, once, uses, expires_at, created_at";
// The order must agree with CertificateDests. Record does not use this list: it names its own
// columns and leaves out revoked_at, so a new column has to be added there as well.
constexpr char kCertificateColumns[] =
    "serial, role, name, join_key, issued_at, expires_at, revoked_at, renewed_from";

// The result points into k, which has to outlive the Scan that fills it.
kdb::Dests JoinKeyDests(JoinKey& k) {
  return {&k.id,   &k.secret_hash, &k.kind,       &k.name,      &k.created_by,
          &k.once, &k.uses,        &k.expires_at, &k.created_at};
}

kdb::Dests CertificateDests(Certificate& c) {
  return {&c.serial,     &c.role,       &c.name,        &c.join_key,
          &c.issued_at,  &c.expires_at, &c.revoked_at,  &c.renewed_from};
}

// Passes an error on unwrapped, so that the calling method can add the name of its own action.
base::Result<int64_t> Affected(const base::Result<kdb::CommandTag>& tag) {
  if (!tag) return std::unexpected(tag.error());
  return tag->RowsAffected();
}

class JoinKeyStoreImpl : public JoinKeyStore {
 public:
  explicit JoinKeyStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status Create(const base::Context& ctx, const JoinKey& k) override {
    auto r = pool_->Exec(ctx,
                         "INSERT INTO join_keys (" + std::string(kJoinKeyColumns) +
                             ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                         {k.id, k.secret_hash, k.kind, k.name, k.created_by, k.once, k.uses,
                          k.expires_at, k.created_at});
    if (!r) return base::Wrap(r.error(), "create join key");
    return base::Ok();
  }

  // A DELETE that matches nothing succeeds in SQL, so the row count is the only sign that the key
  // did not exist.
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    auto n = Affected(pool_->Exec(ctx, "DELETE FROM join_keys WHERE id = $1", {std::string(id)}));
    if (!n) return base::Wrap(n.error(), "delete join key");
    if (*n == 0) return ErrJoinKeyNotFound;
    return base::Ok();
  }

  // Applies no test of expiry or use: a spent or expired key is still returned. Whether a key may
  // be used is decided by Use.
  base::Result<std::optional<JoinKey>> Get(const base::Context& ctx, std::string_view id) override {
    JoinKey k;
    auto st =
        pool_
            ->QueryRow(ctx,
                       "SELECT " + std::string(kJoinKeyColumns) + " FROM join_keys WHERE id = $1",
                       {std::string(id)})
            ->Scan(JoinKeyDests(k));
    if (!st) {
      // A missing row is a successful result holding an empty optional, so callers check the
      // result first and then the optional.
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<JoinKey>();
      return base::Wrap(st.error(), "get join key");
    }
    return std::optional<JoinKey>(std::move(k));
  }

  // The WHERE clause has the same conditions as the one in Use and must change with it, or the
  // list would show keys that Use refuses. With uses = 1, a key with once set drops out and a
  // reusable one stays. A key whose expires_at equals now is already out.
  base::Result<std::vector<JoinKey>> List(const base::Context& ctx, base::Time now) override {
    auto rows = pool_->Query(ctx,
                             "SELECT " + std::string(kJoinKeyColumns) +
                                 " FROM join_keys WHERE expires_at > $1 AND (NOT once OR uses = "
                                 "0) ORDER BY created_at DESC, id",
                             {now});
    if (!rows) return base::Wrap(rows.error(), "list join keys");
    std::vector<JoinKey> out;
    while ((*rows)->Next()) {
      JoinKey k;
      if (auto st = (*rows)->Scan(JoinKeyDests(k)); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan join key");
      }
      out.push_back(std::move(k));
    }
    // Next also ends the loop when reading fails. Without this check a list cut short would pass
    // for a complete one.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list join keys");
    return out;
  }

  // The test and the increment share one UPDATE, so two callers cannot both spend a single-use
  // key: the first takes uses from 0 to 1, and for the second uses = 0 no longer holds, so no row
  // changes. A Get followed by a separate update would lose this.
  base::Result<bool> Use(const base::Context& ctx, std::string_view id, base::Time now) override {
    auto n = Affected(pool_->Exec(ctx,
                                  "UPDATE join_keys SET uses = uses + 1 WHERE id = $1 AND "
                                  "expires_at > $2 AND (NOT once OR uses = 0)",
                                  {std::string(id), now}));
    if (!n) return base::Wrap(n.error(), "use join key");
    // False covers an unknown id, an expired key and a spent one alike; the caller cannot tell
    // which.
    return *n == 1;
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

class CertificateStoreImpl : public CertificateStore {
 public:
  explicit CertificateStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Returns expired and revoked certificates too, so a caller that needs a valid one must compare
  // expires_at and revoked_at with the time itself.
  base::Result<std::optional<Certificate>> Get(const base::Context& ctx,
                                               std::string_view serial) override {
    Certificate c;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT " + std::string(kCertificateColumns) +
                                 " FROM certificates WHERE serial = $1",
                             {std::string(serial)})
                  ->Scan(CertificateDests(c));
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<Certificate>();
      return base::Wrap(st.error(), "get certificate");
    }
    return std::optional<Certificate>(std::move(c));
  }

  // Expiry is the only filter, and a certificate that expires exactly at now is left out. The
  // serial settles the order of certificates issued at the same time.
  base::Result<std::vector<Certificate>> List(const base::Context& ctx, base::Time now) override {
    auto rows = pool_->Query(ctx,
                             "SELECT " + std::string(kCertificateColumns) +
                                 " FROM certificates WHERE expires_at > $1 ORDER BY issued_at "
                                 "DESC, serial",
                             {now});
    if (!rows) return base::Wrap(rows.error(), "list certificates");
    std::vector<Certificate> out;
    while ((*rows)->Next()) {
      Certificate c;
      if (auto st = (*rows)->Scan(CertificateDests(c)); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan certificate");
      }
      out.push_back(std::move(c));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list certificates");
    return out;
  }

  // A revoked_at set in c is ignored, as the statement does not name that column. A revocation is
  // stored only through Revoke or RevokeHolder.
  base::Status Record(const base::Context& ctx, const Certificate& c) override {
    auto r = pool_->Exec(ctx,
                         "INSERT INTO certificates (serial, role, name, join_key, issued_at, "
                         "expires_at, renewed_from) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                         {c.serial, c.role, c.name, c.join_key, c.issued_at, c.expires_at,
                          c.renewed_from});
    if (!r) return base::Wrap(r.error(), "record certificate");
    return base::Ok();
  }

  // The earlier revocation wins. With `at` 12:00, a stored 10:00 stays, while a stored 15:00 or a
  // null becomes 12:00.
  base::Status Revoke(const base::Context& ctx, std::string_view serial, base::Time at) override {
    auto n = Affected(pool_->Exec(ctx,
                                  "UPDATE certificates SET revoked_at = CASE WHEN revoked_at IS "
                                  "NOT NULL AND revoked_at <= $2 "
                                  "THEN revoked_at ELSE $2 END WHERE serial = $1",
                                  {std::string(serial), at}));
    if (!n) return base::Wrap(n.error(), "revoke certificate");
    // The WHERE clause tests the serial alone, so a row whose earlier revocation was kept still
    // counts as matched. Moving the time test from the CASE into the WHERE would report such a
    // certificate as not found.
    if (*n == 0) return ErrCertificateNotFound;
    return base::Ok();
  }

  // Here the time test can sit in the WHERE clause, since no row count is looked at. Expiry is not
  // tested, so expired certificates are stamped too. Certificates recorded for the holder
  // afterwards are not affected.
  base::Status RevokeHolder(const base::Context& ctx, std::string_view role, std::string_view name,
                            base::Time at) override {
    auto r = pool_->Exec(ctx,
                         "UPDATE certificates SET revoked_at = $3 WHERE role = $1 AND name = $2 "
                         "AND (revoked_at IS NULL OR revoked_at > $3)",
                         {std::string(role), std::string(name), at});
    if (!r) return base::Wrap(r.error(), "revoke certificates");
    return base::Ok();
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// The fields are listed by hand, so a field added to JoinKey stays out of the JSON until it is
// named here. That also keeps the secret hash out.
void to_json(nlohmann::json& j, const JoinKey& k) {
  j = nlohmann::json{{"id", k.id},
                     {"kind", k.kind},
                     {"name", k.name},
                     {"created_by", k.created_by},
                     {"once", k.once},
                     {"uses", k.uses},
                     {"expires_at", base::FormatRFC3339(k.expires_at)},
                     {"created_at", base::FormatRFC3339(k.created_at)}};
}

// renewed_from is not written. The revoked_at key is present in either case and shows the stored
// time as it is, even one that still lies ahead.
void to_json(nlohmann::json& j, const Certificate& c) {
  j = nlohmann::json{
      {"serial", c.serial},
      {"role", c.role},
      {"name", c.name},
      {"join_key", c.join_key},
      {"issued_at", base::FormatRFC3339(c.issued_at)},
      {"expires_at", base::FormatRFC3339(c.expires_at)},
      {"revoked_at", c.revoked_at ? nlohmann::json(base::FormatRFC3339(*c.revoked_at))
                                  : nlohmann::json(nullptr)}};
}

std::shared_ptr<JoinKeyStore> NewJoinKeyStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<JoinKeyStoreImpl>(std::move(pool));
}

std::shared_ptr<CertificateStore> NewCertificateStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<CertificateStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
