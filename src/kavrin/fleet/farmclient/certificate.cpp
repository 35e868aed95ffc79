// The server's client certificate: loading it at start-up, signing every call with it, and
// renewing it before it runs out.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::farmclient {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRenewCheckEvery = 1h;
constexpr base::Duration kRenewCallLimit = 15s;
constexpr base::Duration kRenewDefaultLimit = 30s;
// Answers to a renewal are read only this far.
constexpr size_t kRenewAnswerLimit = 1 << 20;

// Up to limit bytes of the answer; a read failure is returned.
base::Result<std::string> ReadAnswer(http::Reader& body, size_t limit) {
  std::string out;
  std::array<char, 16384> buf{};
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF)) break;
      return n.error();
    }
    out.append(buf.data(), *n);
  }
  return out;
}

// The coordinator's refusal: "<message> (HTTP <code>)", or "HTTP <code>" without a message.
base::Error RefusalError(int code, std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string message;
  if (j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  if (message.empty()) return base::Errorf("HTTP {}", code);
  return base::Errorf("{} (HTTP {})", message, code);
}

// The coordinator's address without the API prefix.
std::string RootOf(const std::string& base) {
  if (base.ends_with(kAPIPrefix)) return base.substr(0, base.size() - kAPIPrefix.size());
  return base;
}

}  // namespace

base::Result<credential::CredentialPtr> Renew(const base::Context& ctx,
                                              std::shared_ptr<http::Client> client,
                                              std::string_view root,
                                              credential::CredentialPtr current,
                                              base::NowFunc now) {
  if (!current) return base::Error("renew: no current certificate");
  if (!client) {
    http::ClientOptions o;
    o.timeout = kRenewDefaultLimit;
    client = std::make_shared<http::Client>(o);
  }
  auto key = credential::NewKey();
  if (!key) return key.error();
  auto csr = credential::CSR(*key, current->Identity().name);
  if (!csr) return csr.error();

  std::string address(root);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += std::string(kAPIPrefix) + "/certificates/renew";
  auto url = http::ParseURL(address);
  if (!url) return base::Wrap(url.error(), "renew");

  // The request is signed with the current credential through a holder of its own, so the
  // caller's holder is not touched.
  auto holder = std::make_shared<credential::Holder>(current);
  credential::Transport signer(holder, std::make_shared<credential::ClientTransport>(client),
                               std::move(now));
  http::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  std::string body = base::JsonCompact(nlohmann::json{{"csr", *csr}});
  req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<http::StringReader>(std::move(body));
  auto resp = signer.RoundTrip(ctx, req);
  if (!resp) return base::Wrap(resp.error(), "renew");
  auto answer = ReadAnswer(*resp->body, kRenewAnswerLimit);
  if (!answer) return base::Wrap(answer.error(), "renew");
  if (resp->status < 200 || resp->status > 299) {
    return base::Wrap(RefusalError(resp->status, *answer), "renew");
  }
  auto issued = nlohmann::json::parse(*answer, nullptr, false);
  if (!issued.is_object()) return base::Error("renew: decode the answer: not a JSON object");
  std::string cert_pem;
  std::string ca_pem;
  try {
    base::ReadMember(issued, "cert_pem", cert_pem);
    base::ReadMember(issued, "ca_pem", ca_pem);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("renew: decode the answer: {}", e.what());
  }
  return credential::Credential::New(std::move(ca_pem), std::move(cert_pem), std::move(*key));
}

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

void Client::UseCredential(std::shared_ptr<credential::Holder> holder) {
  if (!holder) return;
  cred_ = holder;
  call_ = std::make_shared<credential::Transport>(holder, call_, opts_.now);
  stream_ = std::make_shared<credential::Transport>(holder, stream_, opts_.now);
}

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

  http::ClientOptions o;
  o.tls = tls_;
  o.timeout = kRenewCallLimit;
  auto renewed = Renew(ctx, std::make_shared<http::Client>(o), RootOf(base_), current, opts_.now);
  if (!renewed) {
    base::log::Warn("Salverin certificate renewal failed; will retry",
                    {{"expires", current->Identity().expires}, {"err", renewed.error()}});
    return;
  }
  // Every later call signs with the new certificate, whether or not it reaches the folder.
  cred_->Set(*renewed);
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
  if (trimmed.empty()) return std::shared_ptr<Client>();

  base::Time now = opts.now ? opts.now() : base::Now();
  credential::CredentialPtr cred = Client::LoadCredential(credential_dir, now);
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
  auto client = Client::New(api_url, std::move(opts));
  if (!client || !*client) return client;
  if (cred) (*client)->UseCredential(std::make_shared<credential::Holder>(cred));
  return client;
}

}  // namespace kavrin::farmclient
