// The server's client certificate: loading it at start-up, signing every call with it, and
// renewing it before it runs out.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/join.h"

namespace kavrin::farmclient {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRenewCheckEvery = 1h;
// Limits the renewal call, which runs on the thread of KeepRenewed and holds up its loop
// meanwhile.
constexpr base::Duration kRenewCallLimit = 15s;

}  // namespace

// Null means "make calls unsigned", not a failure to pass on. An empty folder name or a missing
// certificate gives it silently; an unreadable, expired or foreign certificate is logged first.
credential::CredentialPtr Client::LoadCredential(const std::string& dir, base::Time now) {
  if (dir.empty()) return nullptr;
  auto cred = credential::Dir(dir).Load();
  if (!cred) {
    // No certificate yet: the server has not joined the farm.
    if (base::Is(cred.error(), base::fs::ErrNotExist)) return nullptr;
    base::log::Error("Salverin certificate unreadable; calls to Salverin are unsigned",
                     {{"dir", dir}, {"err", cred.error()}});
    return nullptr;
  }
  const credential::Identity& id = (*cred)->Identity();
  // Written so that a certificate expiring exactly now already counts as expired.
  if (!(now < id.expires)) {
    base::log::Error(
        "Salverin certificate has expired; calls to Salverin are unsigned until it is replaced",
        {{"dir", dir}, {"expired", id.expires}});
    return nullptr;
  }
  if (id.role != credential::kRoleClient || id.name != kClientName) {
    base::log::Error(
        "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
        {{"dir", dir}, {"role", id.role}, {"name", id.name}});
    return nullptr;
  }
  return *cred;
}

// Wraps the three existing transports around one shared holder, so a later Set on it changes the
// certificate for all of them. A second call would add another signing layer on top of the first.
void Client::UseCredential(std::shared_ptr<credential::Holder> holder) {
  if (!holder) return;
  cred_ = holder;
  call_ = std::make_shared<credential::Transport>(holder, call_, opts_.now);
  stream_ = std::make_shared<credential::Transport>(holder, stream_, opts_.now);
  long_ = std::make_shared<credential::Transport>(holder, long_, opts_.now);
}

// Checks at once and then hourly, blocking its caller until Sleep returns false.
void Client::KeepRenewed(const base::Context& ctx, const std::string& dir) {
  do {
    RenewIfDue(ctx, dir);
  } while (ctx.Sleep(kRenewCheckEvery));
}

void Client::RenewIfDue(const base::Context& ctx, const std::string& dir) {
  if (!cred_) return;
  credential::CredentialPtr current = cred_->Get();
  if (!current) return;
  base::Time now = opts_.now ? opts_.now() : base::Now();
  if (!current->NeedsRenewal(now)) return;

  // The renewal uses an HTTP client of its own with the same TLS settings, not the signing
  // transports; the current certificate is handed to Renew directly.
  http::ClientOptions o;
  o.tls = tls_;
  o.timeout = kRenewCallLimit;
  auto renewed =
      Renew(ctx, std::make_shared<http::Client>(o), CoordinatorRoot(base_), current, opts_.now);
  if (!renewed) {
    // The holder is untouched, so calls keep signing with the current certificate and the next
    // hourly check tries again.
    base::log::Warn("Salverin certificate renewal failed; will retry",
                    {{"expires", current->Identity().expires}, {"err", renewed.error()}});
    return;
  }
  // Every later call signs with the new certificate, whether or not it reaches the folder.
  cred_->Set(*renewed);
  // If saving fails, the new certificate serves until the process ends, but a restart loads
  // whatever the folder still holds.
  if (auto st = credential::Dir(dir).Save(**renewed); !st) {
    base::log::Error("could not save renewed Salverin certificate",
                     {{"dir", dir}, {"err", st.error()}});
    return;
  }
  const credential::Identity& id = (*renewed)->Identity();
  base::log::Info("Salverin certificate renewed", {{"serial", id.serial}, {"expires", id.expires}});
}

base::Result<std::shared_ptr<Client>> Open(std::string_view api_url,
                                           const std::string& credential_dir, Options opts) {
  std::string_view trimmed = api_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // An empty address, or one of slashes alone such as "//", succeeds with a null client, so
  // callers must test the pointer as well as the result.
  if (trimmed.empty()) return std::shared_ptr<Client>();

  base::Time now = opts.now ? opts.now() : base::Now();
  credential::CredentialPtr cred = Client::LoadCredential(credential_dir, now);
  // An authority given in the options wins, then the one stored with a usable certificate, then
  // ca.pem in the folder. If that file cannot be read, the option stays empty.
  if (opts.authority_pem.empty()) {
    if (cred) {
      opts.authority_pem = cred->CAPEM();
    } else if (!credential_dir.empty()) {
      // A certificate that cannot be used still leaves the authority to check the coordinator.
      if (auto ca = base::fs::ReadFile(base::path::Join({credential_dir, "ca.pem"}))) {
        opts.authority_pem = std::move(*ca);
      }
    }
  }
  if (!cred) {
    // Unsigned calls reach only a coordinator on this machine.
    auto url = http::ParseURL(trimmed);
    // An address that does not parse or has no host passes this test and goes on to Client::New.
    if (url && !url->host.empty() && !IsLoopbackHost(url->host)) {
      return base::WithDetail(
          ErrNotJoined,
          fmt::format(
              "farm features stay off until `kavrin salverin join` stores Kavrin's client "
              "certificate in {}",
              credential_dir.empty() ? std::string("the credential folder") : credential_dir));
    }
  }
  // The options are moved away here, so the clock and the authority must be settled before this
  // line.
  auto client = Client::New(api_url, std::move(opts));
  if (!client || !*client) return client;
  // Without a certificate no signing layer is added, and RenewIfDue returns at once because the
  // client has no holder.
  if (cred) (*client)->UseCredential(std::make_shared<credential::Holder>(cred));
  return client;
}

}  // namespace kavrin::farmclient
