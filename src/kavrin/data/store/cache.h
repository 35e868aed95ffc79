// A read-through cache of answers from the online film database (credits, people, related
// titles), kept in the catalogue so those pages stay fast and keep working while the film
// database is slow or down.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One stored answer.
struct CacheEntry {
  std::string body;  // JSON
  base::Time fetched_at{};
};

// The entry of the key; none when there is none.
base::Result<std::optional<CacheEntry>> ReadCacheEntry(const base::Context& ctx, DB& db,
                                                       std::string_view key);
// Stores the body under the key with the database's current time.
base::Status WriteCacheEntry(const base::Context& ctx, DB& db, std::string_view key,
                             std::string_view body);

namespace internal {
template <typename T>
std::optional<T> DecodeCached(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return j.template get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}
}  // namespace internal

// The value under key: the stored one while it is younger than max_age, else a fresh one from
// fetch(ctx), which is stored. When the fetch fails, a stored value of any age is served instead
// (with a warning); a failed write of the cache never fails the call.
template <typename T, typename Fetch>
base::Result<T> Cached(const base::Context& ctx, DB& db, std::string_view key,
                       base::Duration max_age, Fetch&& fetch) {
  auto entry = ReadCacheEntry(ctx, db, key);
  if (!entry) return std::unexpected(entry.error());
  if (*entry && base::Now() - (*entry)->fetched_at < max_age) {
    if (auto v = internal::DecodeCached<T>((*entry)->body)) return std::move(*v);
  }
  base::Result<T> fresh = fetch(ctx);
  if (!fresh) {
    if (*entry) {
      if (auto v = internal::DecodeCached<T>((*entry)->body)) {
        base::log::Warn("serve stale metadata", {{"key", key}, {"err", fresh.error()}});
        return std::move(*v);
      }
    }
    return std::unexpected(fresh.error());
  }
  std::string body;
  try {
    body = nlohmann::json(*fresh).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Errorf("encode metadata: {}", e.what()));
  }
  if (auto st = WriteCacheEntry(ctx, db, key, body); !st)
    base::log::Warn("cache metadata", {{"key", key}, {"err", st.error()}});
  return fresh;
}

}  // namespace kavrin::store
