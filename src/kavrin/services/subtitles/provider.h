// The contract between the subtitle service and an online subtitle source: what a source offers,
// the records that cross it, the registry of configured sources, the ranking of search results
// and the 64-bit file hash by which a source recognises an exact release of a video file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::subtitles::provider {

inline const base::Sentinel ErrNotConfigured{"subtitles: the provider is not set up"};
inline const base::Sentinel ErrQuota{"subtitles: the provider's download limit is used up"};
inline const base::Sentinel ErrNotFound{"subtitles: the provider has no such subtitle"};

// What the subtitle service asks a source for.
struct Query {
  std::string kind;  // "movie", "episode" or empty for a file matched to no title
  std::string title;
  int64_t year = 0;
  int64_t tmdb = 0;
  int64_t show_tmdb = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string hash;  // 16 hexadecimal digits, empty when it could not be computed
  std::vector<std::string> languages;
};

// One subtitle a source found; also the form searches are cached in.
struct Result {
  std::string provider;
  std::string ref;
  std::string language;
  std::string release;
  bool hearing_impaired = false;
  bool hash_match = false;
  int64_t downloads = 0;
  std::string format;
  bool operator==(const Result&) const = default;
};
void to_json(nlohmann::json& j, const Result& r);
void from_json(const nlohmann::json& j, Result& r);

struct Fetched {
  std::string data;
  std::string format;
  int64_t remaining = 0;
};

struct Caps {
  bool hash = false;
  bool title = false;
  bool ids = false;
};
void to_json(nlohmann::json& j, const Caps& c);

struct Account {
  std::string name;
  std::string level;
  int64_t allowed = 0;
  int64_t remaining = 0;
  base::Time checked_at{};
};
void to_json(nlohmann::json& j, const Account& a);

// One provider as shown to the user.
struct Info {
  std::string id;
  std::string name;
  Caps supports;
  bool available = false;
  std::string reason;
  std::optional<provider::Account> account;
  std::string error;
};
void to_json(nlohmann::json& j, const Info& i);

// The download limit is spent. Carried as the payload of an error that Is ErrQuota.
struct QuotaError {
  std::string message;
  std::optional<base::Time> reset;
  std::string Text() const;
};
base::Error MakeQuotaError(QuotaError q);

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the provider can be used now; when not, what to set up.
  virtual std::pair<bool, std::string> Available() const = 0;
  virtual base::Result<Fetched> Download(const base::Context& ctx, const Result& r) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // Ranked with Rank.
  virtual base::Result<std::vector<Result>> Search(const base::Context& ctx, const Query& q) = 0;
  virtual Caps Supports() const = 0;
};

// A provider with a user account.
class Accounted {
 public:
  virtual ~Accounted() = default;
  virtual base::Result<provider::Account> Account(const base::Context& ctx) = 0;
  // The last state known without a request, for the current user only.
  virtual std::optional<provider::Account> LastAccount() const = 0;
};

// The configured sources in search order; filled once at start-up.
class Registry {
 public:
  explicit Registry(std::vector<std::shared_ptr<Provider>> providers)
      : providers_(std::move(providers)) {}
  std::shared_ptr<Provider> Get(std::string_view id) const;
  std::vector<std::shared_ptr<Provider>> Available() const;
  // Accounts as last known, no request made.
  std::vector<Info> List() const;
  // Accounts asked of each available provider in turn; a failure goes into that one's error.
  std::vector<Info> Check(const base::Context& ctx) const;
  const std::vector<std::shared_ptr<Provider>>& All() const { return providers_; }

 private:
  std::vector<std::shared_ptr<Provider>> providers_;
};

// Hash matches first, then more downloads; ties keep their order.
void Rank(std::vector<Result>& results);

using ReadFunc = std::function<base::Result<std::string>(const base::Context& ctx, int64_t offset,
                                                         int64_t length)>;
inline constexpr int64_t kHashBlock = 65536;
// The size plus the little-endian 64-bit words of the first and last 64 KiB, "%016x".
base::Result<std::string> Hash(const base::Context& ctx, int64_t size, const ReadFunc& read);

}  // namespace kavrin::subtitles::provider
