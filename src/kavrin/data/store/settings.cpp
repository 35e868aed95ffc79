// The settings row.
//
// The secrets of the document (the film-database key, the subtitle account's password and API
// key) are kept sealed: each non-empty secret string becomes {"sealed": base64}, encrypted under
// the secret-key file and bound to this column and to the member's place in the document, so a
// sealed value can't be moved to another member or row. Reading opens them in memory; a row
// written before secrets were sealed holds them as plain strings, which read as they are and are
// sealed by the next save.
#include "kavrin/data/store/settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "database/db/db.h"

namespace kavrin::store {

namespace {

constexpr std::string_view kSettingsPurpose = "settings.data";
constexpr char kSealedMember[] = "sealed";

bool IsSecretMember(std::string_view key) {
  using base::text::EqualFoldASCII;
  return EqualFoldASCII(key, "tmdb_key") || EqualFoldASCII(key, "password") ||
         EqualFoldASCII(key, "api_key");
}

std::string SecretPurpose(const std::string& path) {
  return fmt::format("{}:{}", kSettingsPurpose, path);
}

// Calls fn(value, path) for every secret member of the document, at any depth.
template <typename Fn>
base::Status EachSecret(nlohmann::ordered_json& j, const std::string& path, Fn&& fn) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      const std::string at = path + "/" + key;
      if (IsSecretMember(key)) {
        if (auto st = fn(value, at); !st) return st;
      } else if (auto st = EachSecret(value, at, fn); !st) {
        return st;
      }
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto st = EachSecret(j[i], fmt::format("{}/{}", path, i), fn); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> Settings::LoadSettings(const base::Context& ctx) {
  std::string data;
  auto st = Db().QueryRow(ctx, "select data::text from settings where id = true")->Scan({&data});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  auto doc = nlohmann::ordered_json::parse(data, nullptr, false);
  if (doc.is_discarded()) return std::optional<std::string>(std::move(data));
  bool opened = false;
  (void)EachSecret(doc, "", [&](nlohmann::ordered_json& value, const std::string& path) {
    if (!value.is_object()) return base::Ok();  // a plain secret from an older row
    opened = true;
    const auto it = value.find(kSealedMember);
    base::Result<std::string> plain = std::unexpected(base::Error("not a sealed value"));
    if (it != value.end() && it->is_string()) {
      auto sealed = base::Base64Decode(it->get<std::string>());
      plain = sealed ? OpenSecret(key_.get(), *sealed, SecretPurpose(path))
                     : std::unexpected(sealed.error());
    }
    if (plain) {
      value = std::move(*plain);
      return base::Ok();
    }
    // The secret-key file was lost or replaced: the secret can't be read again. The server
    // still starts, with the secret empty until someone enters it anew.
    base::log::Error(
        "a settings secret can't be read with the secret-key file; it is left empty and must be "
        "entered again",
        {{"member", path}, {"err", plain.error()}});
    value = "";
    return base::Ok();
  });
  if (!opened) return std::optional<std::string>(std::move(data));
  return std::optional<std::string>(doc.dump());
}

base::Status Settings::SaveSettings(const base::Context& ctx, std::string_view data) {
  std::string stored(data);
  auto doc = nlohmann::ordered_json::parse(data, nullptr, false);
  if (!doc.is_discarded()) {
    bool sealed_any = false;
    // The row as it is, read when a secret is empty: one that could not be opened read as empty,
    // and is kept sealed rather than written over, so that the secret-key file brought back opens
    // it again. A secret entered anew replaces it.
    std::optional<nlohmann::ordered_json> before;
    auto unreadable = [&](const std::string& path) -> base::Result<const nlohmann::ordered_json*> {
      if (!before) {
        std::string raw;
        auto st =
            Db().QueryRow(ctx, "select data::text from settings where id = true")->Scan({&raw});
        if (!st && !base::Is(st.error(), db::ErrNoRows)) return std::unexpected(st.error());
        before = nlohmann::ordered_json::parse(raw, nullptr, false);
      }
      if (!before->is_object()) return nullptr;
      const auto ptr = nlohmann::ordered_json::json_pointer(path);
      if (!before->contains(ptr)) return nullptr;
      const nlohmann::ordered_json& old = before->at(ptr);
      auto it = old.is_object() ? old.find(kSealedMember) : old.end();
      if (!old.is_object() || it == old.end() || !it->is_string()) return nullptr;
      auto sealed = base::Base64Decode(it->get<std::string>());
      if (sealed && OpenSecret(key_.get(), *sealed, SecretPurpose(path))) return nullptr;
      return &old;
    };
    auto st = EachSecret(doc, "", [&](nlohmann::ordered_json& value, const std::string& path) {
      if (value.is_string() && value.get_ref<const std::string&>().empty()) {
        auto old = unreadable(path);
        if (!old) return base::Status(std::unexpected(old.error()));
        if (*old) {
          value = **old;
          sealed_any = true;
        }
        return base::Ok();
      }
      if (!value.is_string()) return base::Ok();
      auto sealed =
          SealSecret(key_.get(), value.get_ref<const std::string&>(), SecretPurpose(path));
      if (!sealed) return base::Status(std::unexpected(base::Wrap(sealed.error(), "settings")));
      value = nlohmann::ordered_json{{kSealedMember, base::Base64Encode(*sealed)}};
      sealed_any = true;
      return base::Ok();
    });
    if (!st) return st;
    if (sealed_any) stored = doc.dump();
  }
  auto r = Db().Exec(ctx,
                     "insert into settings (id, data) values (true, $1::jsonb) "
                     "on conflict (id) do update set data = excluded.data, updated_at = now()",
                     {db::Json{std::move(stored)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
