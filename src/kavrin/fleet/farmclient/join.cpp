// Joining the farm and renewing a certificate at the coordinator.
#include "kavrin/fleet/farmclient/join.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/net/net.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::farmclient {

namespace http = base::http;

namespace {

// How a coordinator at root is reached.
enum class Scheme { kPlain, kTLS };

// Plain http reaches only this machine: on the way to another computer anyone could read the
// join key or answer in the coordinator's place.
base::Result<Scheme> SchemeOf(const std::string& root) {
  auto url = http::ParseURL(root);
  if (!url || url->host.empty()) {
    return base::Errorf("the Salverin address {} is not an http or https address",
                        base::Quote(root));
  }
  if (url->scheme == "https") return Scheme::kTLS;
  if (url->scheme != "http") {
    return base::Errorf("the Salverin address {} is not an http or https address",
                        base::Quote(root));
  }
  if (!IsLoopbackHost(url->host)) {
    return base::Errorf(
        "the Salverin address {} uses plain http; a coordinator on another computer is reached "
        "over https",
        base::Quote(root));
  }
  return Scheme::kPlain;
}

// An HTTP client bounded to limit; over https it trusts only the authority, or, when verify is
// off, any certificate (for the one request whose answer is checked by its fingerprint).
base::Result<std::shared_ptr<http::Client>> ClientFor(Scheme scheme, base::Duration limit,
                                                      const std::string& authority_pem,
                                                      bool verify) {
  http::ClientOptions o;
  o.timeout = limit;
  if (scheme == Scheme::kTLS) {
    base::net::TLSOptions t;
    if (verify) {
      // Never the system's roots: an empty authority verifies nothing.
      if (authority_pem.empty()) return base::Error("no farm authority to verify Salverin with");
      t.roots_pem = authority_pem;
    } else {
      t.insecure_skip_verify = true;
    }
    auto cfg = base::net::TLSConfig::NewClient(std::move(t));
    if (!cfg) return cfg.error();
    o.tls = std::move(*cfg);
  }
  return std::make_shared<http::Client>(std::move(o));
}

// The coordinator's refusal: "<message> (HTTP <code>)", or "HTTP <code>" without a message.
base::Error Refusal(int code, std::string_view body) {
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

// Up to limit bytes of the answer; what lies beyond is not read.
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
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// A text member of an answer; absent or of another type gives "".
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

constexpr base::Duration kRenewDefaultLimit = std::chrono::seconds(30);

}  // namespace

std::string CoordinatorRoot(std::string_view server) {
  std::string root(server);
  while (root.ends_with('/')) root.pop_back();
  if (root.ends_with(kAPIPrefix)) root.resize(root.size() - kAPIPrefix.size());
  while (root.ends_with('/')) root.pop_back();
  return root;
}

base::Result<nlohmann::json> Call(const base::Context& ctx, credential::RoundTripper& rt,
                                  std::string_view method, std::string_view address,
                                  const std::optional<nlohmann::json>& body) {
  auto url = http::ParseURL(address);
  if (!url) return url.error();
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  if (body) {
    std::string data = base::JsonCompact(*body);
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(data.size());
    req.body = std::make_unique<http::StringReader>(std::move(data));
  } else {
    req.content_length = 0;
  }
  auto resp = rt.RoundTrip(ctx, req);
  if (!resp) return resp.error();
  auto data = ReadAnswer(*resp->body, kAnswerLimit);
  if (!data) return data.error();
  if (resp->status < 200 || resp->status > 299) return Refusal(resp->status, *data);
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded()) return base::Error("decode the answer: not JSON");
  if (!j.is_object()) return base::Error("decode the answer: not a JSON object");
  return j;
}

base::Result<credential::CredentialPtr> Join::Run(const base::Context& ctx) const {
  const std::string root = CoordinatorRoot(server);
  const std::string api = root + std::string(kAPIPrefix);
  auto scheme = SchemeOf(root);
  if (!scheme) return scheme.error();

  // The authority is taken on trust of nobody: the fingerprint from the join command decides.
  auto fetcher = ClientFor(*scheme, timeout, "", false);
  if (!fetcher) return base::Wrap(fetcher.error(), "fetch the authority");
  credential::ClientTransport fetch(*fetcher);
  auto authority = Call(ctx, fetch, "GET", api + "/ca", std::nullopt);
  if (!authority) return base::Wrap(authority.error(), "fetch the authority");
  const std::string ca_pem = Text(*authority, "ca_pem");
  if (std::string got = credential::Hash(ca_pem); got != ca_hash) {
    return base::Errorf("the server's authority is {}, not the {} in the join command", got,
                        ca_hash);
  }

  auto key = credential::NewKey();
  if (!key) return key.error();
  auto csr = credential::CSR(*key, hostname);
  if (!csr) return csr.error();

  // The key goes only to a coordinator that holds a certificate of the authority just checked.
  auto poster = ClientFor(*scheme, timeout, ca_pem, true);
  if (!poster) return base::Wrap(poster.error(), "join");
  credential::ClientTransport post(*poster);
  nlohmann::json req{{"token", token}, {"csr", *csr}};
  if (!worker_id.empty()) req["worker_id"] = worker_id;
  if (!hostname.empty()) req["hostname"] = hostname;
  auto issued = Call(ctx, post, "POST", api + "/join", req);
  if (!issued) return base::Wrap(issued.error(), "join");
  auto answered_ca = issued->find("ca_pem");
  if (answered_ca == issued->end() || !answered_ca->is_string() ||
      answered_ca->get<std::string>() != ca_pem) {
    return base::Error("join: the server answered with a different authority");
  }
  return credential::Credential::New(ca_pem, Text(*issued, "cert_pem"), std::move(*key));
}

base::Result<credential::CredentialPtr> Renew(const base::Context& ctx,
                                              std::shared_ptr<http::Client> client,
                                              std::string_view root,
                                              credential::CredentialPtr current,
                                              base::NowFunc now) {
  if (!current) return base::Error("renew: no current certificate");
  const std::string base = CoordinatorRoot(root);
  if (!client) {
    auto scheme = SchemeOf(base);
    if (!scheme) return base::Wrap(scheme.error(), "renew");
    auto made = ClientFor(*scheme, kRenewDefaultLimit, current->CAPEM(), true);
    if (!made) return base::Wrap(made.error(), "renew");
    client = std::move(*made);
  }
  auto key = credential::NewKey();
  if (!key) return key.error();
  auto csr = credential::CSR(*key, current->Identity().name);
  if (!csr) return csr.error();

  // Signed with the current credential through a holder of its own, so the caller's holder is
  // not touched.
  credential::Transport signer(std::make_shared<credential::Holder>(current),
                               std::make_shared<credential::ClientTransport>(client), now);
  auto issued = Call(ctx, signer, "POST", base + std::string(kAPIPrefix) + "/certificates/renew",
                     nlohmann::json{{"csr", *csr}});
  if (!issued) return base::Wrap(issued.error(), "renew");
  auto renewed =
      credential::Credential::New(current->CAPEM(), Text(*issued, "cert_pem"), std::move(*key));
  if (!renewed) return renewed.error();
  // The authority stays the one this member joined: an answer may carry it again, or carry
  // another bundle when the new certificate still chains to the current authority. Anything
  // else would hand the member's trust to whoever answered.
  if (Text(*issued, "ca_pem") != current->CAPEM()) {
    base::Time at = now ? now() : base::Now();
    if (!credential::Verify((*renewed)->Certificate(), current->Pool(), at)) {
      return base::Error("renew: the server answered with a different authority");
    }
  }
  return renewed;
}

}  // namespace kavrin::farmclient
