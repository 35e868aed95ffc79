// The OpenSubtitles REST API as the server's one online subtitle source: search by file hash,
// film-database ids or title, download one subtitle file against the user's quota, and the
// signed-in account. Credentials are read afresh on every call, so a change in the settings
// takes effect at once; the password and API key are never logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "kavrin/services/subtitles/provider.h"

namespace kavrin::subtitles::opensubtitles {

inline constexpr std::string_view kDefaultBase = "https://api.opensubtitles.com/api/v1";
// The domain the service may move signed-in calls to.
inline constexpr std::string_view kDomain = "opensubtitles.com";

inline const base::Sentinel ErrUnauthorized{"opensubtitles: unauthorized"};

struct Credentials {
  std::string username;
  std::string password;
  std::string api_key;
  bool operator==(const Credentials&) const = default;
};
using CredentialsFunc = std::function<Credentials()>;

struct Options {
  // For tests against a stand-in on loopback only: download links may be plain http and reach
  // loopback or private addresses. Never set from a setting.
  bool allow_loopback_for_tests = false;
};

// "Kavrin v2.0.1" for 2.0.1 and v2.0.1; "Kavrin vdev" without a version.
std::string UserAgent(std::string_view version);
// Trimmed, lower-cased, without empties and repeats, sorted and joined with ",".
std::string Languages(const std::vector<std::string>& languages);
// Whether the login's base_url names a host inside the service's own domain.
bool TrustedHost(std::string_view host);

class Provider : public provider::Provider, public provider::Accounted {
 public:
  // An empty base selects kDefaultBase; a trailing "/" is removed.
  Provider(std::string base, std::string_view version, CredentialsFunc creds, Options opts = {});
  ~Provider() override;

  std::pair<bool, std::string> Available() const override;
  base::Result<provider::Fetched> Download(const base::Context& ctx,
                                           const provider::Result& r) override;
  std::string ID() const override { return "opensubtitles"; }
  std::string Name() const override { return "OpenSubtitles"; }
  base::Result<std::vector<provider::Result>> Search(const base::Context& ctx,
                                                     const provider::Query& q) override;
  provider::Caps Supports() const override { return {.hash = true, .title = true, .ids = true}; }
  base::Result<provider::Account> Account(const base::Context& ctx) override;
  std::optional<provider::Account> LastAccount() const override;

 private:
  struct Session {
    Credentials creds;
    std::string token;
    std::string base;
  };
  struct Answer {
    int status = 0;
    std::string body;
  };

  std::pair<bool, std::string> AvailableFor(const Credentials& c) const;
  base::Result<Session> Login(const base::Context& ctx, const Credentials& c);
  void Forget(const std::string& token);
  // One API request; the answer's body, decoded by the caller. Signed-in requests are retried
  // once after a 401 with a fresh login.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view path, bool signed_in,
                                 const std::optional<std::string>& body);
  base::Result<std::string> Send(const base::Context& ctx, const Credentials& c,
                                 std::string_view method, const std::string& url,
                                 const std::string& token, const std::optional<std::string>& body);
  base::Result<std::string> Fetch(const base::Context& ctx, const std::string& link);
  void NoteRemaining(int64_t remaining);
  // Waits for the next 200 ms slot shared by every API request of the provider.
  base::Status Pace(const base::Context& ctx);

  const std::string base_;
  const std::string agent_;
  const CredentialsFunc creds_;
  const Options opts_;
  std::unique_ptr<base::http::Client> http_;
  std::unique_ptr<base::http::Client> links_;

  mutable std::mutex mu_;
  Session session_;                           // guarded by mu_
  std::optional<provider::Account> account_;  // guarded by mu_

  std::mutex pace_mu_;
  std::chrono::steady_clock::time_point next_slot_{};  // guarded by pace_mu_
};

}  // namespace kavrin::subtitles::opensubtitles
