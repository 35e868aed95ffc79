/*
 * Stores who and what may connect: profiles, devices with their refresh tokens, API keys, join
 * keys, nodes and Plex sign-ins. Methods hand SQL and a list of field addresses to shared helpers,
 * which turn a missing row or malformed id into an empty optional, false or ErrNotFound. Results
 * are scanned by position, so a column list and its Dests function must agree in order. Changing a
 * role or deleting a profile runs under one transaction lock, so the last-admin and last-profile
 * checks hold until commit. Plex tokens and the profile key are sealed before they are stored and
 * opened when read.
 */
#include "kavrin/data/store/profiles.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {

namespace {

using db::Args;
using db::Dests;
using db::Value;

// The text that marks an encrypted Plex token: a version tag and the sealed bytes in base64.
constexpr std::string_view kSealedPrefix = "sealed:v1:";
// What the encryption of each secret is bound to, so sealed values cannot be swapped around.
constexpr std::string_view kProfileKeyPurpose = "profile_keys.secret";
// Opening must name the same purpose as sealing, so stored tokens depend on this exact text:
// changing it would make them unreadable.
constexpr std::string_view kPlexAccountPurpose = "plex_accounts.token";
constexpr std::string_view kPlexLinkPurpose = "plex_links.token";
// ProfileKey also uses this length to recognise a stored key that isn't sealed, so changing it
// changes how existing rows are read.
constexpr size_t kProfileKeySize = 32;

// Must stay in step with UserDests, position by position. The PIN and password hashes are reduced
// to booleans in the query, so a User record carries neither; UserPINHash and UserPasswordHash
// fetch them separately.
constexpr std::string_view kUserColumns =
    "id, name, plex_id, plex_username, avatar_url, pin_hash is not null, pin_version, role, "
    "password_hash is not null, owner, created_at";

// Holds pointers into u, so u has to stay in place until the scan is done.
Dests UserDests(User& u) {
  return {&u.id,          &u.name, &u.plex_id,      &u.plex_username, &u.avatar_url, &u.has_pin,
          &u.pin_version, &u.role, &u.has_password, &u.owner,         &u.created_at};
}

// Serves both the selects and the "returning" clause of CreateAPIKey. key_hash is left out, so an
// APIKey record doesn't carry it.
constexpr std::string_view kAPIKeyColumns =
    "id, name, prefix, scopes, created_by, created_at, last_used_at";

Dests APIKeyDests(APIKey& k) {
  return {&k.id, &k.name, &k.prefix, &k.scopes, &k.created_by, &k.created_at, &k.last_used_at};
}

// Fits the columns id, name and joined_by, in the order in which the device lookups spell them
// out.
Dests DeviceDests(Device& d) { return {&d.id, &d.name, &d.joined_by}; }

// The left join keeps a device that has no joiner; joiner_name is then null. The text ends without
// a condition or an order so that GetDevice and ListDevices can add theirs, and they need the d.
// prefix because both tables have an id.
constexpr std::string_view kDeviceInfoQuery =
    "select d.id, d.name, d.joined_by, u.name as joiner_name, d.created_at, d.last_seen, "
    "d.revoked_at from devices d left join users u on u.id = d.joined_by";

Dests DeviceInfoDests(DeviceInfo& d) {
  return {&d.id, &d.name, &d.joined_by, &d.joiner_name, &d.created_at, &d.last_seen, &d.revoked_at};
}

// Built like kDeviceInfoQuery: the left join keeps a key that has no creator, and callers append
// their own condition.
constexpr std::string_view kJoinKeyQuery =
    "select k.id, k.secret_hash, k.created_by, u.name as creator_name, k.once, k.uses, "
    "k.expires_at, k.created_at from join_keys k left join users u on u.id = k.created_by";

// secret_hash is loaded into the record, but JoinKeyJSON doesn't write it out.
Dests JoinKeyDests(JoinKey& k) {
  return {&k.id,   &k.secret_hash, &k.created_by, &k.creator_name,
          &k.once, &k.uses,        &k.expires_at, &k.created_at};
}

// Shared by ListNodes and NodeBySerial, and scanned through NodeDests in this order.
constexpr std::string_view kNodeColumns =
    "id, name, hostname, ip, cert_serial, key_id, joined_at, last_seen";

Dests NodeDests(Node& n) {
  return {&n.id,          &n.name,   &n.hostname,  &n.ip,
          &n.cert_serial, &n.key_id, &n.joined_at, &n.last_seen};
}

// Null for an empty text.
Value NullIfEmpty(std::string_view s) {
  // Gives "none" a single form in the column. The "joined_by is null" test in PruneOpenDevices
  // relies on it: an empty text would not match there.
  if (s.empty()) return Value();
  return Value(s);
}

// Reads one row; none when there is no row (or the id cannot exist).
template <typename T>
base::Result<std::optional<T>> OptionalRow(const base::Context& ctx, db::Querier& q,
                                           std::string_view sql, const Args& args,
                                           Dests (*dests)(T&)) {
  T v{};
  // The scan writes straight into v through the pointers that dests collects, so v may be moved
  // out just after it.
  auto st = q.QueryRow(ctx, sql, args)->Scan(dests(v));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::nullopt;
    return std::unexpected(st.error());
  }
  return std::optional<T>(std::move(v));
}

// Runs a change that must touch a row: ErrNotFound when it touched none.
base::Status ExecFound(const base::Context& ctx, db::Querier& q, std::string_view sql,
                       const Args& args) {
  auto tag = q.Exec(ctx, sql, args);
  if (!tag) {
    // A malformed id can't belong to a row, so it gets the same answer as an unknown one.
    if (IsBadID(tag.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(tag.error());
  }
  // An update or delete that matches nothing succeeds in SQL, so the row count has to decide.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Runs a change; gives whether exactly one row changed.
base::Result<bool> ExecOne(const base::Context& ctx, db::Querier& q, std::string_view sql,
                           const Args& args) {
  auto tag = q.Exec(ctx, sql, args);
  if (!tag) {
    if (IsBadID(tag.error())) return false;
    return std::unexpected(tag.error());
  }
  // Callers put their conditions into the where clause, which makes the check and the change one
  // step. False then means that the row is missing or that a condition failed; SetUserRole and
  // DeleteUser ask UserExists to tell the two apart.
  return tag->RowsAffected() == 1;
}

// A count gives one row even when nothing matches, so there is no ErrNoRows case here. A malformed
// id counts as zero matches.
base::Result<bool> CountAboveZero(const base::Context& ctx, db::Querier& q, std::string_view sql,
                                  const Args& args) {
  int64_t n = 0;
  auto st = q.QueryRow(ctx, sql, args)->Scan({&n});
  if (!st) {
    if (IsBadID(st.error())) return false;
    return std::unexpected(st.error());
  }
  return n > 0;
}

// The transaction lock that serialises changes to the set of profiles and admins, so that the
// checks of the last-profile and last-admin rules (and the creation of the first profile) see no
// concurrent change. On SQLite every transaction already holds the file's write gate.
constexpr int64_t kProfilesLock = 0x6b617672696e01;

// Call it inside the transaction and before reading what the lock protects. A second transaction
// that asks for the lock waits until the first ends; commit or rollback releases it, which is why
// there is no unlock.
base::Status LockUsers(const base::Context& ctx, db::Tx& tx) {
  auto r = tx.Exec(ctx, "select pg_advisory_xact_lock($1)", {kProfilesLock});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Whether a profile with this id exists.
base::Result<bool> UserExists(const base::Context& ctx, db::Querier& q, std::string_view id) {
  return CountAboveZero(ctx, q, "select count(*) from users where id = $1", {id});
}

std::string TimeText(base::Time t) { return base::FormatRFC3339(t); }

// Omits the key for an absent text and for an empty one, so a reader finds neither null nor ""
// there.
template <typename J>
void PutOptional(J& j, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) j[key] = *v;
}

// Omits the key when there is no time instead of writing null.
template <typename J>
void PutOptionalTime(J& j, const char* key, const std::optional<base::Time>& v) {
  if (v) j[key] = TimeText(*v);
}

// One template serves both JSON types: nlohmann::json sorts its keys, while ordered_json keeps the
// order of the assignments below. Starting from a new object drops whatever j held before.
template <typename J>
void UserJSON(J& j, const User& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  PutOptional(j, "plex_id", v.plex_id);
  PutOptional(j, "plex_username", v.plex_username);
  PutOptional(j, "avatar_url", v.avatar_url);
  j["has_pin"] = v.has_pin;
  j["role"] = v.role;
  j["has_password"] = v.has_password;
  j["owner"] = v.owner;
  j["created_at"] = TimeText(v.created_at);
}

// Lists the scopes and the prefix but not the key's hash, which isn't part of the record.
template <typename J>
void APIKeyJSON(J& j, const APIKey& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["prefix"] = v.prefix;
  j["scopes"] = v.scopes;
  if (v.created_by) j["created_by"] = *v.created_by;
  j["created_at"] = TimeText(v.created_at);
  PutOptionalTime(j, "last_used_at", v.last_used_at);
}

template <typename J>
void DeviceJSON(J& j, const Device& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  if (v.joined_by) j["joined_by"] = *v.joined_by;
}

// The joiner's id and name are written independently, each just when present. revoked_at is part
// of the record but not of this JSON.
template <typename J>
void DeviceInfoJSON(J& j, const DeviceInfo& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  if (v.joined_by) j["joined_by"] = *v.joined_by;
  if (v.joiner_name) j["joiner_name"] = *v.joiner_name;
  j["created_at"] = TimeText(v.created_at);
  PutOptionalTime(j, "last_seen", v.last_seen);
}

// Leaves out secret_hash, so writing a list of join keys as JSON doesn't expose it.
template <typename J>
void JoinKeyJSON(J& j, const JoinKey& v) {
  j = J::object();
  j["id"] = v.id;
  if (v.created_by) j["created_by"] = *v.created_by;
  if (v.creator_name) j["creator_name"] = *v.creator_name;
  j["once"] = v.once;
  j["uses"] = v.uses;
  j["expires_at"] = TimeText(v.expires_at);
  j["created_at"] = TimeText(v.created_at);
}

// Leaves out the token, which GetPlexAccount puts into the record in plain form.
template <typename J>
void PlexAccountJSON(J& j, const PlexAccount& v) {
  j = J::object();
  j["id"] = v.id;
  PutOptional(j, "username", v.username);
  PutOptional(j, "email", v.email);
  j["created_at"] = TimeText(v.created_at);
}

// Leaves out the token and the profile's id; the remaining fields describe the Plex side of the
// link.
template <typename J>
void PlexLinkJSON(J& j, const PlexLink& v) {
  j = J::object();
  j["plex_id"] = v.plex_id;
  PutOptional(j, "username", v.username);
  PutOptional(j, "email", v.email);
  j["created_at"] = TimeText(v.created_at);
}

}  // namespace

// nlohmann finds to_json through the namespace of its argument, so these overloads stand outside
// the anonymous namespace. json and ordered_json are separate types, hence a pair for each record.
void to_json(nlohmann::json& j, const User& v) { UserJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const User& v) { UserJSON(j, v); }
void to_json(nlohmann::json& j, const APIKey& v) { APIKeyJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const APIKey& v) { APIKeyJSON(j, v); }
void to_json(nlohmann::json& j, const Device& v) { DeviceJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Device& v) { DeviceJSON(j, v); }
void to_json(nlohmann::json& j, const DeviceInfo& v) { DeviceInfoJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const DeviceInfo& v) { DeviceInfoJSON(j, v); }
void to_json(nlohmann::json& j, const JoinKey& v) { JoinKeyJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const JoinKey& v) { JoinKeyJSON(j, v); }
void to_json(nlohmann::json& j, const PlexAccount& v) { PlexAccountJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const PlexAccount& v) { PlexAccountJSON(j, v); }
void to_json(nlohmann::json& j, const PlexLink& v) { PlexLinkJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const PlexLink& v) { PlexLinkJSON(j, v); }

// ---- Profiles ----

base::Result<std::vector<User>> Profiles::ListUsers(const base::Context& ctx) {
  // The id settles the order of profiles created at the same moment. DefaultUserID sorts in the
  // same way, so the first profile listed is the default one.
  return ScanAll<User>(ctx, Db(),
                       fmt::format("select {} from users order by created_at, id", kUserColumns),
                       {}, UserDests);
}

// An unknown or malformed id gives an empty optional rather than an error.
base::Result<std::optional<User>> Profiles::GetUser(const base::Context& ctx,
                                                    std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return OptionalRow<User>(
      ctx, Db(), fmt::format("select {} from users where id = $1", kUserColumns), {id}, UserDests);
}

base::Result<std::string> Profiles::DefaultUserID(const base::Context& ctx) {
  // The oldest profile is the default. This first read runs without a transaction or lock, so the
  // usual case, where a profile exists, costs a single query.
  constexpr std::string_view kOldest = "select id from users order by created_at, id limit 1";
  std::string id;
  auto st = Db().QueryRow(ctx, kOldest)->Scan({&id});
  if (st) return id;
  if (!base::Is(st.error(), db::ErrNoRows)) return std::unexpected(st.error());
  // No profile yet: create "Home" unless a concurrent caller did so first.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto lock = LockUsers(ctx, **tx); !lock) return std::unexpected(lock.error());
  // Asked again under the lock, because another caller may have created the profile since the
  // first read. Without this, two first callers could each insert a "Home".
  st = (*tx)->QueryRow(ctx, kOldest)->Scan({&id});
  if (!st) {
    if (!base::Is(st.error(), db::ErrNoRows)) return std::unexpected(st.error());
    // The first profile becomes an admin, so the set of profiles has one from the start;
    // SetUserRole and DeleteUser then refuse to remove the last.
    st = (*tx)
             ->QueryRow(ctx, "insert into users (name, role) values ('Home', 'admin') returning id")
             ->Scan({&id});
    if (!st) return std::unexpected(st.error());
  }
  // Also reached when the second read found a profile; nothing was written then, and the commit
  // just ends the transaction and frees the lock.
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  return id;
}

// New profiles start as members; SetUserRole or MakeOwner can raise them later.
base::Result<std::string> Profiles::CreateUser(const base::Context& ctx, std::string_view name) {
  std::string id;
  auto st = Db().QueryRow(ctx, "insert into users (name, role) values ($1, 'member') returning id",
                          {name})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

// plex_id decides between insert and update. An update leaves name and role alone, so a renamed or
// promoted profile stays that way at its next sign-in, and `admin` matters just for a new profile.
// A missing avatar keeps the stored one through coalesce, while an empty plex_username clears the
// stored name.
base::Result<std::string> Profiles::UpsertPlexUser(const base::Context& ctx,
                                                   std::string_view plex_id, std::string_view name,
                                                   std::string_view plex_username,
                                                   const std::optional<std::string>& avatar_url,
                                                   bool admin) {
  std::string id;
  auto st = Db().QueryRow(ctx,
                          "insert into users (name, plex_id, plex_username, avatar_url, role) "
                          "values ($1, $2, $3, $4, $5) on conflict (plex_id) do update set "
                          "plex_username = excluded.plex_username, "
                          "avatar_url = coalesce(excluded.avatar_url, users.avatar_url) "
                          "returning id",
                          {name, plex_id, NullIfEmpty(plex_username), Value(avatar_url),
                           admin ? "admin" : "member"})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

base::Status Profiles::SetUserRole(const base::Context& ctx, std::string_view raw_id,
                                   std::string_view role) {
  const std::string id = NormalID(raw_id);
  // Checked before the transaction starts, so an unknown role fails without waiting for the lock.
  if (role != "admin" && role != "member")
    return std::unexpected(base::Errorf("unknown role {}", base::Quote(role)));
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto lock = LockUsers(ctx, **tx); !lock) return lock;
  // The last-admin rule sits in the where clause: a change to admin passes, a change to member
  // needs another admin. With admins A and B, demoting A works; demoting B after that matches no
  // row.
  auto changed = ExecOne(ctx, **tx,
                         "update users set role = $2 where id = $1 and ($2 = 'admin' or exists "
                         "(select 1 from users o where o.role = 'admin' and o.id <> $1))",
                         {id, role});
  if (!changed) return std::unexpected(changed.error());
  // No row changed either because the profile is missing or because it is the last admin, so its
  // existence picks the error.
  if (!*changed) {
    auto exists = UserExists(ctx, **tx, id);
    if (!exists || !*exists) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(ErrLastAdmin.ToError());
  }
  return (*tx)->Commit(ctx);
}

// An unknown or malformed id gives ErrNotFound. The name is stored as given.
base::Status Profiles::RenameUser(const base::Context& ctx, std::string_view raw_id,
                                  std::string_view name) {
  const std::string id = NormalID(raw_id);
  return ExecFound(ctx, Db(), "update users set name = $2 where id = $1", {id, name});
}

base::Status Profiles::DeleteUser(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto lock = LockUsers(ctx, **tx); !lock) return lock;
  int64_t count = 0;
  // Counted after taking the lock. Otherwise two deletions could both see two profiles and
  // together remove the last one.
  if (auto st = (*tx)->QueryRow(ctx, "select count(*) from users")->Scan({&count}); !st) return st;
  // Tested before the id is looked up, so with a single profile left even an unknown id gets
  // ErrLastProfile.
  if (count < 2) return std::unexpected(ErrLastProfile.ToError());
  // A member can go freely, an admin just while another admin remains. With one admin and two
  // members the count of 3 passes the check above, and this clause still refuses the admin.
  auto deleted = ExecOne(ctx, **tx,
                         "delete from users where id = $1 and (role <> 'admin' or exists "
                         "(select 1 from users o where o.role = 'admin' and o.id <> $1))",
                         {id});
  if (!deleted) return std::unexpected(deleted.error());
  // Told apart as in SetUserRole: a missing profile is ErrNotFound, an existing one must be the
  // last admin.
  if (!*deleted) {
    auto exists = UserExists(ctx, **tx, id);
    if (!exists || !*exists) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(ErrLastAdmin.ToError());
  }
  return (*tx)->Commit(ctx);
}

base::Result<std::string> Profiles::UserPINHash(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  std::optional<std::string> hash;
  auto st = Db().QueryRow(ctx, "select pin_hash from users where id = $1", {id})->Scan({&hash});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // An empty text means that the profile has no PIN. A missing profile has already returned
  // ErrNotFound, so callers can tell the two apart.
  return hash.value_or("");
}

// Sets the PIN hash, or clears it when there is none. Both raise pin_version, say from 4 to 5, so
// whatever remembers 4 can be recognised as older than the change. SetUserPassword raises the same
// counter.
base::Result<int64_t> Profiles::SetUserPIN(const base::Context& ctx, std::string_view raw_id,
                                           const std::optional<std::string>& hash) {
  const std::string id = NormalID(raw_id);
  int64_t version = 0;
  // Raising and reading the version is one statement, so two changes at the same time get
  // different numbers.
  auto st = Db().QueryRow(ctx,
                          "update users set pin_hash = $2, pin_version = pin_version + 1 "
                          "where id = $1 returning pin_version",
                          {id, Value(hash)})
                ->Scan({&version});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return version;
}

// Gives the one profile key that callers on this database share. A call offers a fresh sealed key,
// the insert keeps the row that was there first, and the answer is what the table then holds. The
// fresh key is used when the table was empty or when the stored key can't be opened.
base::Result<std::string> Profiles::ProfileKey(const base::Context& ctx) {
  auto fresh = base::RandomBytes(kProfileKeySize);
  if (!fresh) return std::unexpected(fresh.error());
  auto sealed = SealSecret(key_.get(), *fresh, kProfileKeyPurpose);
  if (!sealed) return std::unexpected(sealed.error());
  // Written in a transaction: on SQLite it then waits for the file's write gate instead of
  // failing at once when many first callers write together.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // The fixed id 1 allows a single row, and "do nothing" leaves an existing key untouched.
  if (auto r = (*tx)->Exec(
          ctx, "insert into profile_keys (id, secret) values (1, $1) on conflict (id) do nothing",
          {db::Bytes{std::move(*sealed)}});
      !r)
    return std::unexpected(r.error());
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  // Read back instead of returning fresh, because the row may hold another caller's key. Returning
  // fresh here would hand out keys that differ from the stored one.
  db::Bytes stored;
  if (auto st = Db().QueryRow(ctx, "select secret from profile_keys where id = 1")->Scan({&stored});
      !st)
    return std::unexpected(st.error());
  // A key written before secrets were encrypted is the plain 32 bytes; it stays valid.
  if (stored.data.size() == kProfileKeySize) return stored.data;
  // From here on the stored value is sealed, so it can't be read without the secret key.
  if (!key_) return std::unexpected(ErrNoSecretKey.ToError());
  auto secret = key_->Get();
  // A secret key that can't be read ends the call with an error and leaves the row alone. The
  // replacement further down is for a secret key that was read but doesn't open the value.
  if (!secret) return std::unexpected(base::Wrap(secret.error(), "read profile key"));
  auto key = base::AeadOpen(*secret, stored.data, kProfileKeyPurpose);
  // Authenticated decryption fails under a wrong key instead of giving wrong bytes. The length
  // test also turns down a value that opens but isn't a 32-byte key.
  if (key && key->size() == kProfileKeySize) return key;
  // Sealed under a key that is gone (the secret-key file was lost or replaced): the profile key
  // can never be read again, so a new one takes its place rather than every profile request
  // failing from now on. The swap only replaces the row this call read, so concurrent callers
  // all end up with the same new key.
  base::log::Error(
      "the profile key can't be read with the secret-key file; made a new profile key, so "
      "profile tokens issued before no longer work",
      {{"err", key ? base::Errorf("{} bytes", key->size()) : key.error()}});
  // Seals the same fresh bytes a second time, because the first sealed text was moved into the
  // insert above.
  auto next = SealSecret(key_.get(), *fresh, kProfileKeyPurpose);
  if (!next) return std::unexpected(next.error());
  auto swapped = Db().Exec(ctx, "update profile_keys set secret = $1 where id = 1 and secret = $2",
                           {db::Bytes{std::move(*next)}, db::Bytes{stored.data}});
  if (!swapped) return std::unexpected(base::Wrap(swapped.error(), "replace profile key"));
  // One changed row means that this call made the swap, so the stored key is the fresh one.
  if (swapped->RowsAffected() == 1) return *fresh;
  // Another caller replaced the row first. Starting over reads that caller's key instead of
  // overwriting it.
  return ProfileKey(ctx);
}

// ---- Passwords and the owner ----

base::Status Profiles::SetUserPassword(const base::Context& ctx, std::string_view raw_id,
                                       const std::optional<std::string>& hash) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Raises pin_version along with the password, as a change of PIN does. Without a hash the
  // password is removed.
  if (auto st = ExecFound(ctx, **tx,
                          "update users set password_hash = $2, pin_version = pin_version + 1 "
                          "where id = $1",
                          {id, Value(hash)});
      !st)
    return st;
  // Takes the profile's admin marks from its devices in the same transaction, so AdminVerified
  // gives false for them until MarkAdminVerified is called again.
  if (auto r = (*tx)->Exec(ctx, "delete from device_admins where user_id = $1", {id}); !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

base::Result<std::string> Profiles::UserPasswordHash(const base::Context& ctx,
                                                     std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  std::optional<std::string> hash;
  auto st =
      Db().QueryRow(ctx, "select password_hash from users where id = $1", {id})->Scan({&hash});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // An empty text means that no password is set, as with UserPINHash.
  return hash.value_or("");
}

// Moves ownership in two steps within one transaction, so other connections don't see two owners
// or none in between. The former owner loses the owner mark but keeps the role.
base::Status Profiles::MakeOwner(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // The new owner is set first: an unknown id stops here with ErrNotFound, before the present
  // owner is touched.
  if (auto st =
          ExecFound(ctx, **tx, "update users set owner = true, role = 'admin' where id = $1", {id});
      !st)
    return st;
  if (auto r = (*tx)->Exec(ctx, "update users set owner = false where owner and id <> $1", {id});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

// Needs no arguments; one profile with the owner mark is enough for true.
base::Result<bool> Profiles::OwnerExists(const base::Context& ctx) {
  return CountAboveZero(ctx, Db(), "select count(*) from users where owner", {});
}

// ---- Devices ----

base::Result<Device> Profiles::CreateDevice(const base::Context& ctx, std::string_view name,
                                            std::string_view raw_joiner_id,
                                            std::string_view refresh_hash) {
  const std::string joiner_id = NormalID(raw_joiner_id);
  Device d;
  d.name = std::string(name);
  // joined_by is read back, so the record shows what the table holds. An empty joiner id is stored
  // as null, which makes the device one that PruneOpenDevices may remove later.
  auto st = Db().QueryRow(ctx,
                          "insert into devices (name, joined_by, refresh_hash) "
                          "values ($1, $2, $3) returning id, joined_by",
                          {name, NullIfEmpty(joiner_id), refresh_hash})
                ->Scan({&d.id, &d.joined_by});
  if (!st) return std::unexpected(st.error());
  return d;
}

// Matches just the token in use now. One that RotateRefresh has replaced is found by the two
// lookups below.
base::Result<std::optional<Device>> Profiles::DeviceByRefresh(const base::Context& ctx,
                                                              std::string_view hash) {
  return OptionalRow<Device>(ctx, Db(),
                             "select id, name, joined_by from devices where refresh_hash = $1",
                             {hash}, DeviceDests);
}

// Searches the retired tokens of a device, however many rotations ago they were given up, as long
// as they were retired later than `after`. The join leads from the token back to its device.
base::Result<std::optional<Device>> Profiles::DeviceByPreviousRefresh(const base::Context& ctx,
                                                                      std::string_view hash,
                                                                      base::Time after) {
  return OptionalRow<Device>(ctx, Db(),
                             "select d.id, d.name, d.joined_by from device_refresh_retired r "
                             "join devices d on d.id = r.device_id "
                             "where r.hash = $1 and r.retired_at > $2",
                             {hash, after}, DeviceDests);
}

// Matches just the token directly before the current one, because prev_refresh_hash has room for a
// single hash. After rotating from A to B and then to C it holds B; A is found through
// DeviceByPreviousRefresh.
base::Result<std::optional<Device>> Profiles::DeviceByLastRefresh(const base::Context& ctx,
                                                                  std::string_view hash,
                                                                  base::Time after) {
  return OptionalRow<Device>(ctx, Db(),
                             "select id, name, joined_by from devices "
                             "where prev_refresh_hash = $1 and rotated_at > $2",
                             {hash, after}, DeviceDests);
}

// Swaps the token just if old_hash is still the current one. When two requests bring the same
// token, the first changes the row and gets true; the second no longer matches and gets false.
base::Result<bool> Profiles::RotateRefresh(const base::Context& ctx, std::string_view raw_id,
                                           std::string_view old_hash, std::string_view new_hash,
                                           base::Time at) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto swapped =
      ExecOne(ctx, **tx,
              "update devices set refresh_hash = $3, prev_refresh_hash = $2, rotated_at = $4 "
              "where id = $1 and refresh_hash = $2",
              {id, old_hash, new_hash, at});
  // Hands back either the error or the false of a lost swap. Nothing has been retired at this
  // point, since that belongs to a successful swap.
  if (!swapped || !*swapped) return swapped;
  // Every token a device gave up stays known for as long as the device: any of them sent again
  // tells that a copy is about.
  if (auto r = (*tx)->Exec(
          ctx,
          "insert into device_refresh_retired (hash, device_id, retired_at) values ($1, $2, $3)",
          {old_hash, id, at});
      !r) {
    return std::unexpected(r.error());
  }
  // The new token and the retired old one become visible together, so there is no moment when the
  // old one is unknown.
  if (auto c = (*tx)->Commit(ctx); !c) return std::unexpected(c.error());
  return true;
}

// A revoked device counts as missing, although its row is still there.
base::Result<bool> Profiles::DeviceExists(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return CountAboveZero(ctx, Db(),
                        "select count(*) from devices where id = $1 and revoked_at is null", {id});
}

// Unlike DeviceExists this also finds a revoked device, with revoked_at filled in.
base::Result<std::optional<DeviceInfo>> Profiles::GetDevice(const base::Context& ctx,
                                                            std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return OptionalRow<DeviceInfo>(ctx, Db(), fmt::format("{} where d.id = $1", kDeviceInfoQuery),
                                 {id}, DeviceInfoDests);
}

// Revoked devices are listed too; a caller that doesn't want them has to look at revoked_at.
base::Result<std::vector<DeviceInfo>> Profiles::ListDevices(const base::Context& ctx) {
  return ScanAll<DeviceInfo>(ctx, Db(),
                             fmt::format("{} order by d.created_at, d.id", kDeviceInfoQuery), {},
                             DeviceInfoDests);
}

// Doesn't look at revoked_at, so a revoked device can be renamed as well.
base::Status Profiles::RenameDevice(const base::Context& ctx, std::string_view raw_id,
                                    std::string_view name) {
  const std::string id = NormalID(raw_id);
  return ExecFound(ctx, Db(), "update devices set name = $2 where id = $1", {id, name});
}

base::Status Profiles::DeleteDevice(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  // The rows that refer to the device go before the device itself, so no admin mark or retired
  // token is left pointing at a deleted device.
  for (const char* sql : {"delete from device_admins where device_id = $1",
                          "delete from device_refresh_retired where device_id = $1"}) {
    if (auto r = Db().Exec(ctx, sql, {id}); !r) {
      if (IsBadID(r.error())) return std::unexpected(ErrNotFound.ToError());
      return std::unexpected(r.error());
    }
  }
  // This delete decides the answer. For an unknown id the two above remove nothing and still
  // succeed, and ErrNotFound comes from here.
  return ExecFound(ctx, Db(), "delete from devices where id = $1", {id});
}

// Keeps the device's row, unlike DeleteDevice, but closes the ways to find it by token. dead_hash
// takes the place of the current hash for DeviceByRefresh, the nulls stop DeviceByLastRefresh, and
// removing the retired tokens stops DeviceByPreviousRefresh. One transaction makes these steps
// take effect together.
base::Status Profiles::RevokeDevice(const base::Context& ctx, std::string_view raw_id,
                                    std::string_view dead_hash, base::Time at) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = ExecFound(ctx, **tx,
                          "update devices set refresh_hash = $2, prev_refresh_hash = null, "
                          "rotated_at = null, revoked_at = $3 where id = $1",
                          {id, dead_hash, at});
      !st) {
    return st;
  }
  for (const char* sql : {"delete from device_admins where device_id = $1",
                          "delete from device_refresh_retired where device_id = $1"}) {
    // The update above has already accepted the id, so there is no separate case for a malformed
    // one here.
    if (auto r = (*tx)->Exec(ctx, sql, {id}); !r) return std::unexpected(r.error());
  }
  return (*tx)->Commit(ctx);
}

base::Status Profiles::TouchDevice(const base::Context& ctx, std::string_view raw_id,
                                   base::Time at) {
  const std::string id = NormalID(raw_id);
  // Whether a row changed is ignored: a device deleted in the meantime, or a malformed id, is no
  // reason to fail the caller over a timestamp.
  auto r = ExecOne(ctx, Db(), "update devices set last_seen = $2 where id = $1", {id, at});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Profiles::MarkAdminVerified(const base::Context& ctx, std::string_view raw_device_id,
                                         std::string_view raw_user_id) {
  const std::string device_id = NormalID(raw_device_id);
  const std::string user_id = NormalID(raw_user_id);
  // Marking the same pair again changes nothing and succeeds.
  auto r = Db().Exec(ctx,
                     "insert into device_admins (device_id, user_id) values ($1, $2) "
                     "on conflict (device_id, user_id) do nothing",
                     {device_id, user_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The mark belongs to a device and a profile together, so a profile verified on one device isn't
// verified on another.
base::Result<bool> Profiles::AdminVerified(const base::Context& ctx, std::string_view raw_device_id,
                                           std::string_view raw_user_id) {
  const std::string device_id = NormalID(raw_device_id);
  const std::string user_id = NormalID(raw_user_id);
  return CountAboveZero(ctx, Db(),
                        "select count(*) from device_admins where device_id = $1 and user_id = $2",
                        {device_id, user_id});
}

// ---- API keys ----

base::Result<APIKey> Profiles::CreateAPIKey(const base::Context& ctx, std::string_view name,
                                            std::string_view prefix, std::string_view key_hash,
                                            const std::vector<std::string>& scopes,
                                            std::string_view created_by) {
  // The insert returns its row through the same columns as the listing, so the caller gets the id
  // and the creation time that the database filled in.
  auto keys = ScanAll<APIKey>(
      ctx, Db(),
      fmt::format("insert into api_keys (name, prefix, key_hash, scopes, created_by) "
                  "values ($1, $2, $3, $4, $5) returning {}",
                  kAPIKeyColumns),
      {name, prefix, key_hash, Value(scopes), NullIfEmpty(created_by)}, APIKeyDests);
  if (!keys) return std::unexpected(keys.error());
  // One inserted row should come back as one; the check also keeps front() from being called on an
  // empty list.
  if (keys->size() != 1)
    return std::unexpected(base::Errorf("create api key: {} rows returned", keys->size()));
  return std::move(keys->front());
}

// A revoked key isn't found, which gives the same answer as a hash that was never stored.
base::Result<std::optional<APIKey>> Profiles::APIKeyByHash(const base::Context& ctx,
                                                           std::string_view key_hash) {
  return OptionalRow<APIKey>(
      ctx, Db(),
      fmt::format("select {} from api_keys where key_hash = $1 and revoked_at is null",
                  kAPIKeyColumns),
      {key_hash}, APIKeyDests);
}

// Shows keys in use; a revoked key keeps its row but drops out of the list.
base::Result<std::vector<APIKey>> Profiles::ListAPIKeys(const base::Context& ctx) {
  return ScanAll<APIKey>(
      ctx, Db(),
      fmt::format("select {} from api_keys where revoked_at is null order by created_at, id",
                  kAPIKeyColumns),
      {}, APIKeyDests);
}

// A key that is already revoked gives ErrNotFound, and the time of its first revocation stays.
base::Status Profiles::RevokeAPIKey(const base::Context& ctx, std::string_view raw_id,
                                    base::Time at) {
  const std::string id = NormalID(raw_id);
  return ExecFound(ctx, Db(),
                   "update api_keys set revoked_at = $2 where id = $1 and revoked_at is null",
                   {id, at});
}

base::Status Profiles::TouchAPIKey(const base::Context& ctx, std::string_view raw_id,
                                   base::Time at) {
  const std::string id = NormalID(raw_id);
  // As in TouchDevice, a missing key is not an error, because the result of ExecOne is checked
  // just for a failure.
  auto r = ExecOne(ctx, Db(), "update api_keys set last_used_at = $2 where id = $1", {id, at});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// ---- Join keys ----

base::Status Profiles::CreateJoinKey(const base::Context& ctx, const JoinKey& key) {
  // The caller supplies the id. uses and created_at in `key` are not sent, so the table fills them
  // in, and a missing creator is stored as null.
  auto r = Db().Exec(ctx,
                     "insert into join_keys (id, secret_hash, created_by, once, expires_at) "
                     "values ($1, $2, $3, $4, $5)",
                     {key.id, key.secret_hash, NullIfEmpty(key.created_by.value_or("")), key.once,
                      key.expires_at});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Applies the same conditions as UseJoinKey: not expired, and either reusable or not used yet. The
// list therefore shows the keys that could still be used at `now`.
base::Result<std::vector<JoinKey>> Profiles::ListJoinKeys(const base::Context& ctx,
                                                          base::Time now) {
  return ScanAll<JoinKey>(ctx, Db(),
                          fmt::format("{} where k.expires_at > $1 and (not k.once or k.uses = 0) "
                                      "order by k.created_at, k.id",
                                      kJoinKeyQuery),
                          {now}, JoinKeyDests);
}

// Finds expired and used-up keys as well, so finding a key doesn't mean that it may be used;
// UseJoinKey decides that.
base::Result<std::optional<JoinKey>> Profiles::GetJoinKey(const base::Context& ctx,
                                                          std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return OptionalRow<JoinKey>(ctx, Db(), fmt::format("{} where k.id = $1", kJoinKeyQuery), {id},
                              JoinKeyDests);
}

// Tests and counts in one statement. With a single-use key the first caller raises uses from 0 to
// 1 and gets true; a second finds 1 and gets false, even when both arrive together. A key that
// expires exactly at `now` is refused.
base::Result<bool> Profiles::UseJoinKey(const base::Context& ctx, std::string_view raw_id,
                                        base::Time now) {
  const std::string id = NormalID(raw_id);
  return ExecOne(ctx, Db(),
                 "update join_keys set uses = uses + 1 "
                 "where id = $1 and expires_at > $2 and (not once or uses = 0)",
                 {id, now});
}

// Expired and used-up keys can be deleted too, since the id is the sole condition.
base::Status Profiles::DeleteJoinKey(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return ExecFound(ctx, Db(), "delete from join_keys where id = $1", {id});
}

// ---- Nodes ----

base::Status Profiles::UpsertNode(const base::Context& ctx, const Node& node) {
  // A node that joins again under its id replaces its details, including the certificate serial,
  // so NodeBySerial stops finding it by the old one. last_seen isn't in the list and keeps its
  // value.
  auto r = Db().Exec(ctx,
                     "insert into nodes (id, name, hostname, ip, cert_serial, key_id, joined_at) "
                     "values ($1, $2, $3, $4, $5, $6, $7) on conflict (id) do update set "
                     "name = excluded.name, hostname = excluded.hostname, ip = excluded.ip, "
                     "cert_serial = excluded.cert_serial, key_id = excluded.key_id, "
                     "joined_at = excluded.joined_at",
                     {node.id, node.name, node.hostname, node.ip, node.cert_serial,
                      Value(node.key_id), node.joined_at});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Nodes come in the order in which they last joined, because UpsertNode renews joined_at.
base::Result<std::vector<Node>> Profiles::ListNodes(const base::Context& ctx) {
  return ScanAll<Node>(ctx, Db(),
                       fmt::format("select {} from nodes order by joined_at, id", kNodeColumns), {},
                       NodeDests);
}

// Finds the node by the serial stored at its latest join; an unknown serial gives an empty
// optional.
base::Result<std::optional<Node>> Profiles::NodeBySerial(const base::Context& ctx,
                                                         std::string_view serial) {
  return OptionalRow<Node>(ctx, Db(),
                           fmt::format("select {} from nodes where cert_serial = $1", kNodeColumns),
                           {serial}, NodeDests);
}

base::Status Profiles::TouchNode(const base::Context& ctx, std::string_view raw_id,
                                 std::string_view address, base::Time at) {
  const std::string id = NormalID(raw_id);
  // An empty address keeps the stored ip, so a caller that doesn't know it can still record
  // last_seen. An unknown id changes nothing and counts as success.
  auto r = Db().Exec(ctx,
                     "update nodes set last_seen = $2, "
                     "ip = case when $3 = '' then ip else $3 end where id = $1",
                     {id, at, address});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// An unknown or malformed id gives ErrNotFound, unlike TouchNode, which accepts an unknown one.
base::Status Profiles::DeleteNode(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return ExecFound(ctx, Db(), "delete from nodes where id = $1", {id});
}

// ---- Plex sign-ins ----

namespace {

// Base64 lets the sealed bytes go into a text column, and the prefix tells the readers to decode
// and open it. They have to use the same base64 variant, kRawStd.
std::string SealedText(std::string_view sealed) {
  return std::string(kSealedPrefix) + base::Base64Encode(sealed, base::Base64::kRawStd);
}

}  // namespace

base::Status Profiles::SavePlexAccount(const base::Context& ctx, std::string_view username,
                                       std::string_view email, std::string_view token) {
  // Sealed before the database is touched, so a failure here leaves the stored account as it was.
  auto sealed = SealSecret(key_.get(), token, kPlexAccountPurpose);
  if (!sealed) return std::unexpected(sealed.error());
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // One account is kept. It is removed in the same transaction that inserts the new one, so a
  // failed insert doesn't lose the old account.
  if (auto r = (*tx)->Exec(ctx, "delete from plex_accounts"); !r) return std::unexpected(r.error());
  if (auto r =
          (*tx)->Exec(ctx, "insert into plex_accounts (username, email, token) values ($1, $2, $3)",
                      {NullIfEmpty(username), NullIfEmpty(email), SealedText(*sealed)});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

base::Result<std::optional<PlexAccount>> Profiles::GetPlexAccount(const base::Context& ctx) {
  auto acc =
      OptionalRow<PlexAccount>(ctx, Db(),
                               "select id, username, email, token, created_at from plex_accounts "
                               "order by created_at desc limit 1",
                               {}, [](PlexAccount& a) -> Dests {
                                 return {&a.id, &a.username, &a.email, &a.token, &a.created_at};
                               });
  // Covers a failed query and a missing account; past this line there is a token to look at.
  if (!acc || !*acc) return acc;
  // A token without the prefix is returned as stored. With it, the rest is decoded and opened, and
  // a failure in either step fails the call instead of handing out the sealed text.
  if ((*acc)->token.starts_with(kSealedPrefix)) {
    auto raw = base::Base64Decode(std::string_view((*acc)->token).substr(kSealedPrefix.size()),
                                  base::Base64::kRawStd);
    if (!raw) return std::unexpected(base::Wrap(raw.error(), "read plex token"));
    // The purpose has to be the one SavePlexAccount sealed with.
    auto plain = OpenSecret(key_.get(), *raw, kPlexAccountPurpose);
    if (!plain) return std::unexpected(base::Wrap(plain.error(), "read plex token"));
    (*acc)->token = std::move(*plain);
  }
  return acc;
}

// Succeeds as well when there is no account to delete.
base::Status Profiles::DeletePlexAccount(const base::Context& ctx) {
  auto r = Db().Exec(ctx, "delete from plex_accounts");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Each profile has one link. Linking again replaces all its details and sets created_at to now, so
// that time tells when the latest link was made and not the first.
base::Status Profiles::SavePlexLink(const base::Context& ctx, std::string_view raw_user_id,
                                    std::string_view plex_id, std::string_view username,
                                    std::string_view email, std::string_view token) {
  const std::string user_id = NormalID(raw_user_id);
  auto sealed = SealSecret(key_.get(), token, kPlexLinkPurpose);
  if (!sealed) return std::unexpected(sealed.error());
  auto r =
      Db().Exec(ctx,
                "insert into plex_links (user_id, plex_id, username, email, token) "
                "values ($1, $2, $3, $4, $5) on conflict (user_id) do update set "
                "plex_id = excluded.plex_id, username = excluded.username, "
                "email = excluded.email, token = excluded.token, created_at = now()",
                {user_id, plex_id, NullIfEmpty(username), NullIfEmpty(email), SealedText(*sealed)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<PlexLink>> Profiles::GetPlexLink(const base::Context& ctx,
                                                            std::string_view raw_user_id) {
  const std::string user_id = NormalID(raw_user_id);
  auto link = OptionalRow<PlexLink>(
      ctx, Db(),
      "select user_id, plex_id, username, email, token, created_at from plex_links "
      "where user_id = $1",
      {user_id}, [](PlexLink& l) -> Dests {
        return {&l.user_id, &l.plex_id, &l.username, &l.email, &l.token, &l.created_at};
      });
  // Passes on an error or the absence of a link, as GetPlexAccount does for the account.
  if (!link || !*link) return link;
  // Follows the same steps as GetPlexAccount: a token without the prefix stays as it is, a sealed
  // one is decoded and opened.
  if ((*link)->token.starts_with(kSealedPrefix)) {
    auto raw = base::Base64Decode(std::string_view((*link)->token).substr(kSealedPrefix.size()),
                                  base::Base64::kRawStd);
    if (!raw) return std::unexpected(base::Wrap(raw.error(), "read plex token"));
    // Uses the purpose of links, not of the account: a token sealed by SavePlexAccount doesn't
    // open here.
    auto plain = OpenSecret(key_.get(), *raw, kPlexLinkPurpose);
    if (!plain) return std::unexpected(base::Wrap(plain.error(), "read plex token"));
    (*link)->token = std::move(*plain);
  }
  return link;
}

base::Status Profiles::DeletePlexLink(const base::Context& ctx, std::string_view raw_user_id) {
  const std::string user_id = NormalID(raw_user_id);
  auto r = Db().Exec(ctx, "delete from plex_links where user_id = $1", {user_id});
  // A malformed id has no link, so there is nothing to delete and the call succeeds, just as for
  // an unknown profile.
  if (!r && !IsBadID(r.error())) return std::unexpected(r.error());
  return base::Ok();
}

// Gives false when another profile already has the plex_id and also when the profile itself is
// missing. The condition leaves out the profile's own row, so linking the same plex_id to it again
// works and gives true.
base::Result<bool> Profiles::LinkUserPlex(const base::Context& ctx, std::string_view raw_user_id,
                                          std::string_view plex_id,
                                          std::string_view plex_username) {
  const std::string user_id = NormalID(raw_user_id);
  return ExecOne(ctx, Db(),
                 "update users set plex_id = $2, plex_username = $3 where id = $1 and not exists "
                 "(select 1 from users o where o.plex_id = $2 and o.id <> $1)",
                 {user_id, plex_id, NullIfEmpty(plex_username)});
}

base::Result<int64_t> Profiles::PruneOpenDevices(const base::Context& ctx, base::Time cutoff) {
  // The marks have to go first: the subquery finds them through the devices, which the next
  // statement removes.
  auto marks = Db().Exec(ctx,
                         "delete from device_admins where device_id in (select id from devices "
                         "where joined_by is null and created_at < $1)",
                         {cutoff});
  if (!marks) return std::unexpected(marks.error());
  // Takes devices without a joiner that were created strictly before the cutoff; one created
  // exactly at it stays.
  auto devices =
      Db().Exec(ctx, "delete from devices where joined_by is null and created_at < $1", {cutoff});
  if (!devices) return std::unexpected(devices.error());
  // Counts the removed devices, not their admin marks.
  return devices->RowsAffected();
}

}  // namespace kavrin::store
