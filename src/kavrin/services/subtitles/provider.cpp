/*
 * Turns the provider records into JSON and back, builds the quota error, and holds the logic of
 * the registry, the ranking and the file hash. List and Check share one description step and
 * differ in the account: List takes the last known state, while Check asks each available provider
 * in turn. Ranking and hashing keep no state, and the hash reaches the file only through the
 * caller's read function.
 */
#include "kavrin/services/subtitles/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kavrin::subtitles::provider {

// The keys must match those in from_json, or a stored result loses the field when it is read back.
void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json{{"provider", r.provider},
                     {"ref", r.ref},
                     {"language", r.language},
                     {"release", r.release},
                     {"hearing_impaired", r.hearing_impaired},
                     {"hash_match", r.hash_match},
                     {"downloads", r.downloads},
                     {"format", r.format}};
}

// A missing key gives the default, so a stored result without a newer field still loads. A key
// holding the wrong type throws.
void from_json(const nlohmann::json& j, Result& r) {
  r.provider = j.value("provider", "");
  r.ref = j.value("ref", "");
  r.language = j.value("language", "");
  r.release = j.value("release", "");
  r.hearing_impaired = j.value("hearing_impaired", false);
  r.hash_match = j.value("hash_match", false);
  // The default sets the type that is read; a plain 0 would read an int and cut large counts.
  r.downloads = j.value("downloads", int64_t{0});
  r.format = j.value("format", "");
}

void to_json(nlohmann::json& j, const Caps& c) {
  j = nlohmann::json{{"hash", c.hash}, {"title", c.title}, {"ids", c.ids}};
}

// Empty texts are left out, but the counts are written even at 0, since 0 remaining is itself
// news.
void to_json(nlohmann::json& j, const Account& a) {
  j = nlohmann::json::object();
  if (!a.name.empty()) j["name"] = a.name;
  if (!a.level.empty()) j["level"] = a.level;
  j["allowed"] = a.allowed;
  j["remaining"] = a.remaining;
  j["checked_at"] = base::FormatRFC3339(a.checked_at);
}

void to_json(nlohmann::json& j, const Info& i) {
  j = nlohmann::json{{"id", i.id}, {"name", i.name}, {"supports", i.supports}};
  j["available"] = i.available;
  if (!i.reason.empty()) j["reason"] = i.reason;
  if (i.account) j["account"] = *i.account;
  if (!i.error.empty()) j["error"] = i.error;
}

std::string QuotaError::Text() const {
  if (!message.empty()) return message;
  if (reset) return "the download limit resets at " + base::FormatRFC3339(*reset);
  return std::string(ErrQuota.Text());
}

// The text is made first because q is moved into the payload. With ErrQuota as the cause, callers
// can test for the kind of error and still get at the reset time.
base::Error MakeQuotaError(QuotaError q) {
  std::string text = q.Text();
  return base::Error::WithPayload(std::move(text), std::move(q), ErrQuota.ToError());
}

// Compares ids exactly, case included. The first match wins; null when there is none.
std::shared_ptr<Provider> Registry::Get(std::string_view id) const {
  for (const auto& p : providers_) {
    if (p->ID() == id) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Provider>> Registry::Available() const {
  std::vector<std::shared_ptr<Provider>> out;
  for (const auto& p : providers_) {
    if (p->Available().first) out.push_back(p);
  }
  return out;
}

namespace {

Info Describe(const Provider& p) {
  auto [ok, reason] = p.Available();
  return Info{.id = p.ID(),
              .name = p.Name(),
              .supports = p.Supports(),
              .available = ok,
              .reason = std::move(reason)};
}

}  // namespace

std::vector<Info> Registry::List() const {
  std::vector<Info> out;
  for (const auto& p : providers_) {
    Info i = Describe(*p);
    // Accounted is not derived from Provider, so this casts across to the object's other base and
    // gives null for a provider without accounts.
    if (auto* a = dynamic_cast<const Accounted*>(p.get()); a && i.available)
      i.account = a->LastAccount();
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<Info> Registry::Check(const base::Context& ctx) const {
  std::vector<Info> out;
  for (const auto& p : providers_) {
    Info i = Describe(*p);
    if (auto* a = dynamic_cast<Accounted*>(p.get()); a && i.available) {
      auto acct = a->Account(ctx);
      if (acct) {
        i.account = *acct;
      } else {
        // The failure stays in this entry and the loop goes on to the next provider.
        i.error = acct.error().Message();
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

void Rank(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.hash_match != b.hash_match) return a.hash_match;
    return a.downloads > b.downloads;
  });
}

// Between one and two blocks the two reads overlap, and the shared bytes count twice.
base::Result<std::string> Hash(const base::Context& ctx, int64_t size, const ReadFunc& read) {
  if (size < kHashBlock) return base::Errorf("the file is too small to hash");
  // Unsigned, so the sum wraps at 2^64 instead of overflowing.
  uint64_t sum = static_cast<uint64_t>(size);
  for (int64_t offset : {int64_t{0}, size - kHashBlock}) {
    auto block = read(ctx, offset, kHashBlock);
    if (!block) return std::unexpected(block.error());
    // A short read fails rather than giving a wrong hash, and the check keeps the loop below
    // inside the block.
    if (static_cast<int64_t>(block->size()) != kHashBlock) {
      return base::Errorf("read {} bytes at {}, wanted {}", block->size(), offset, kHashBlock);
    }
    // Read as unsigned, since a negative char would spread its sign bits over the word.
    const auto* b = reinterpret_cast<const unsigned char*>(block->data());
    for (int64_t i = 0; i < kHashBlock; i += 8) {
      uint64_t word = 0;
      // Starts from the highest byte, so the result does not depend on the machine's byte order:
      // bytes 02 01 and six zeros give 258.
      for (int k = 7; k >= 0; --k) word = (word << 8) | b[i + k];
      sum += word;
    }
  }
  return fmt::format("{:016x}", sum);
}

}  // namespace kavrin::subtitles::provider
