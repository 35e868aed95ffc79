/*
 * Gets, stores and renews the certificate with which a worker signs its API calls. RunJoin reads
 * the command line, has Join talk to the coordinator and saves the result in a directory;
 * LoadCredential reads such a directory back. KeepRenewed then calls RenewIfDue, which puts a
 * fresh credential into the shared holder and after that on disk. Join and Renew both make a new
 * key, send a signing request through Exchange and build the credential from the PEM text in the
 * answer.
 */
#include <unistd.h>

#include <ctime>

#include "base/fs.h"
#include "base/json.h"
#include "base/net/net.h"
#include "base/text.h"
#include "media/credential/transport.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/identity/identity.h"

namespace salverin::worker::agent {

namespace {

namespace credential = media::credential;
namespace http = base::http;

constexpr auto kEnrolLimit = std::chrono::seconds(30);
// The pause between two looks at the certificate, not between two renewals; NeedsRenewal decides
// whether a look leads to one.
constexpr auto kRenewEvery = std::chrono::hours(1);
constexpr size_t kAnswerLimit = 1 << 20;

std::string Trimmed(std::string server) {
  while (server.ends_with("/")) server.pop_back();
  return server;
}

std::shared_ptr<http::Client> DefaultClient(std::shared_ptr<const base::net::TLSConfig> tls) {
  http::ClientOptions o;
  o.timeout = kEnrolLimit;
  o.tls = std::move(tls);
  return std::make_shared<http::Client>(o);
}

// The coordinator's refusal: its message and the status.
base::Error Refusal(int status, const std::string& body) {
  // With exceptions off, a body that is not JSON, such as a proxy's HTML page, parses to a
  // discarded value. That is no object, so the answer falls through to the bare status, as in
  // "HTTP 502".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    if (e.contains("message") && e["message"].is_string()) {
      return base::Errorf("{} (HTTP {})", e["message"].get<std::string>(), status);
    }
  }
  return base::Errorf("HTTP {}", status);
}

// One exchange with a JSON answer; the body, when given, goes out as JSON.
base::Result<nlohmann::json> Exchange(const base::Context& ctx, credential::RoundTripper& rt,
                                      std::string_view method, const std::string& address,
                                      const std::optional<nlohmann::json>& body) {
  auto url = http::ParseURL(address);
  if (!url) return url.error();
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  if (body) {
    std::string data = body->dump();
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(data.size());
    req.body = std::make_unique<http::StringReader>(std::move(data));
  } else {
    req.content_length = 0;
  }
  auto resp = rt.RoundTrip(ctx, req);
  if (!resp) return resp.error();
  // The body is read before the status is judged, because a refusal carries its message there.
  auto data = resp->ReadBody(kAnswerLimit);
  if (!data) return data.error();
  if (resp->status < 200 || resp->status > 299) return Refusal(resp->status, *data);
  auto j = nlohmann::json::parse(*data, nullptr, false);
  // Arrays, bare values and text that does not parse all end here, so callers can look up keys
  // without checking the kind of the result.
  if (!j.is_object()) return base::Error("decode the answer: not a JSON object");
  return j;
}

// A missing key and a value of another kind both give an empty string. Renew uses that to fall
// back to the authority it already has.
std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string LocalDay(base::Time t) {
  std::time_t secs = base::Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

struct JoinFlags {
  std::string server, token, ca_hash, dir;
};

// Accepts one or two dashes, with the value after an equals sign or as the next argument, so
// "-dir=/x" and "--dir /x" mean the same. A flag given twice keeps its last value. Required flags
// are checked by RunJoin, to which an empty string means not given.
base::Result<JoinFlags> ParseJoinFlags(const std::vector<std::string>& args) {
  JoinFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (!a.starts_with("-")) return base::Errorf("unexpected argument {}", a);
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Only the first equals sign splits: "--token=a=b" gives the name "token" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string* slot = name == "server"    ? &f.server
                        : name == "token"   ? &f.token
                        : name == "ca-hash" ? &f.ca_hash
                        : name == "dir"     ? &f.dir
                                            : nullptr;
    if (name == "h" || name == "help") return base::Error("flag: help requested");
    if (!slot) return base::Errorf("flag provided but not defined: -{}", name);
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // Takes the next argument even if it begins with a dash, and steps over it so that the loop
      // does not read it as a flag.
      value = args[++i];
    }
    *slot = *value;
  }
  return f;
}

}  // namespace

// Trades a join token for a credential in two exchanges: a GET of the authority, then a POST with
// the token and a signing request. A client passed in serves both, and no TLS configuration is
// built; without one, each exchange gets its own client, because the two trust different roots.
base::Result<credential::CredentialPtr> Join(const base::Context& ctx,
                                             std::shared_ptr<http::Client> client,
                                             const std::string& server, const std::string& token,
                                             const std::string& ca_hash,
                                             const std::string& worker_id,
                                             const std::string& hostname) {
  std::string root = Trimmed(server) + "/salverin/v1";
  bool tls = server.starts_with("https://");
  // Over https the authority is fetched without a check of the peer: the fingerprint from the
  // join command is what vouches for it, and the join itself then trusts that authority alone.
  std::shared_ptr<http::Client> fetcher = client;
  if (!fetcher) {
    std::shared_ptr<const base::net::TLSConfig> cfg;
    if (tls) {
      auto c = base::net::TLSConfig::NewClient({.insecure_skip_verify = true});
      if (!c) return base::Wrap(c.error(), "fetch the authority");
      cfg = *c;
    }
    fetcher = DefaultClient(cfg);
  }
  credential::ClientTransport plain(fetcher);
  auto authority = Exchange(ctx, plain, "GET", root + "/ca", std::nullopt);
  if (!authority) return base::Wrap(authority.error(), "fetch the authority");
  std::string ca_pem = Field(*authority, "ca_pem");
  std::string got = credential::Hash(ca_pem);
  // This comparison must stay ahead of all that follows: ca_pem becomes the trust root of the
  // second client, and the token is sent only after the fingerprint has matched.
  if (got != ca_hash) {
    return base::Errorf("the server's authority is {}, not the {} in the join command", got,
                        ca_hash);
  }

  std::shared_ptr<http::Client> joiner = client;
  if (!joiner) {
    std::shared_ptr<const base::net::TLSConfig> cfg;
    if (tls) {
      auto c = base::net::TLSConfig::NewClient({.roots_pem = ca_pem});
      if (!c) return base::Wrap(c.error(), "join");
      cfg = *c;
    }
    joiner = DefaultClient(cfg);
  }
  auto key = credential::NewKey();
  if (!key) return base::Wrap(key.error(), "join");
  auto csr = credential::CSR(*key, worker_id);
  if (!csr) return base::Wrap(csr.error(), "join");
  nlohmann::json req{{"token", token}, {"csr", *csr}};
  if (!worker_id.empty()) req["worker_id"] = worker_id;
  if (!hostname.empty()) req["hostname"] = hostname;
  credential::ClientTransport post(joiner);
  auto issued = Exchange(ctx, post, "POST", root + "/join", req);
  if (!issued) return base::Wrap(issued.error(), "join");
  // Compared as text, byte for byte; an answer that lacks the field is compared as an empty
  // string.
  if (Field(*issued, "ca_pem") != ca_pem) {
    return base::Error("join: the server answered with a different authority");
  }
  auto cred = credential::Credential::New(ca_pem, Field(*issued, "cert_pem"), *key);
  if (!cred) return base::Wrap(cred.error(), "join");
  return *cred;
}

// Requests a certificate for a new key under the current name. It touches neither the shared
// holder nor the disk, so a failure leaves both as they were; RenewIfDue puts the result in place.
base::Result<credential::CredentialPtr> Renew(const base::Context& ctx,
                                              std::shared_ptr<http::Client> client,
                                              const std::string& server,
                                              credential::CredentialPtr current) {
  if (!current) return base::Error("renew: no current certificate");
  if (!client) client = DefaultClient(nullptr);
  auto key = credential::NewKey();
  if (!key) return base::Wrap(key.error(), "renew");
  auto csr = credential::CSR(*key, current->Identity().name);
  if (!csr) return base::Wrap(csr.error(), "renew");
  // Signed with the current credential through a holder of its own.
  credential::Transport signer(std::make_shared<credential::Holder>(current),
                               std::make_shared<credential::ClientTransport>(client));
  auto issued = Exchange(ctx, signer, "POST", Trimmed(server) + "/salverin/v1/certificates/renew",
                         nlohmann::json{{"csr", *csr}});
  if (!issued) return base::Wrap(issued.error(), "renew");
  std::string ca = Field(*issued, "ca_pem");
  if (ca.empty()) ca = current->CAPEM();
  auto cred = credential::Credential::New(ca, Field(*issued, "cert_pem"), *key);
  if (!cred) return base::Wrap(cred.error(), "renew");
  return *cred;
}

// Null means that calls go unsigned. An unset directory gives it silently, a missing certificate
// with an info line, and an unreadable or expired one with an error in the log.
credential::CredentialPtr LoadCredential(const std::string& dir, base::Time now,
                                         const logger::Logger& log) {
  if (dir.empty()) return nullptr;
  auto cred = credential::Dir(dir).Load();
  if (!cred) {
    if (base::Is(cred.error(), base::fs::ErrNotExist)) {
      log.Info("no Salverin certificate yet; API calls are unsigned", {{"pki_dir", dir}});
    } else {
      log.Error("Salverin certificate unreadable; API calls are unsigned",
                {{"pki_dir", dir}, {"error", cred.error()}});
    }
    return nullptr;
  }
  const auto& id = (*cred)->Identity();
  // The instant in expires already counts as expired: with now equal to it, now < expires is
  // false.
  if (!(now < id.expires)) {
    log.Error("Salverin certificate has expired; join again",
              {{"pki_dir", dir}, {"expired", id.expires}});
    return nullptr;
  }
  log.Info("signing API calls with Salverin certificate",
           {{"name", id.name}, {"serial", id.serial}, {"expires", id.expires}});
  return *cred;
}

// Returns Ok without a call when the holder is empty or renewal is not yet due. A failed renewal
// leaves the holder alone, so the current certificate goes on signing until a later round
// succeeds.
base::Status RenewIfDue(const base::Context& ctx, std::shared_ptr<http::Client> client,
                        const std::string& server, const std::string& dir,
                        credential::Holder& holder, const logger::Logger& log, base::Time now) {
  auto current = holder.Get();
  if (!current || !current->NeedsRenewal(now)) return base::Ok();
  auto renewed = Renew(ctx, std::move(client), server, current);
  if (!renewed) {
    log.Warn("Salverin certificate renewal failed; will retry",
             {{"expires", current->Identity().expires}, {"error", renewed.error()}});
    return renewed.error();
  }
  // The holder is set before the save, so signing moves to the new certificate even when the disk
  // write fails and its error is returned.
  holder.Set(*renewed);
  if (auto st = credential::Dir(dir).Save(**renewed); !st) {
    log.Error("could not save renewed Salverin certificate",
              {{"pki_dir", dir}, {"error", st.error()}});
    return st.error();
  }
  log.Info("Salverin certificate renewed", {{"serial", (*renewed)->Identity().serial},
                                            {"expires", (*renewed)->Identity().expires}});
  return base::Ok();
}

// Looks once at the start, so a certificate that came due while the worker was off does not wait
// another hour. The result can be dropped because RenewIfDue has logged it, and the client is
// copied each round because RenewIfDue moves its own parameter away.
void KeepRenewed(const base::Context& ctx, std::shared_ptr<http::Client> client,
                 const std::string& server, const std::string& dir, credential::Holder& holder,
                 const logger::Logger& log) {
  do {
    (void)RenewIfDue(ctx, client, server, dir, holder, log, base::Clock::now());
  } while (ctx.Sleep(kRenewEvery));
}

base::Status RunJoin(const std::vector<std::string>& args, int out_fd,
                     std::shared_ptr<http::Client> client) {
  auto flags = ParseJoinFlags(args);
  if (!flags) return flags.error();
  if (flags->server.empty() || flags->token.empty() || flags->ca_hash.empty()) {
    return base::Error("join needs --server, --token and --ca-hash");
  }
  if (flags->dir.empty()) {
    if (::geteuid() == 0) {
      return base::Error("on macOS run join as the user who runs the worker, without sudo");
    }
    // The per-user installation that would hold the certificate is not part of this build.
    return base::Error("join needs --dir on this system");
  }
  base::Context ctx = base::SignalContext();
  // A name that is cut short may come back without a terminator; the zeroed array and the size
  // less one keep a zero at the end. On failure the name is empty and Join leaves it out of the
  // request.
  char host[256] = {};
  std::string hostname = ::gethostname(host, sizeof(host) - 1) == 0 ? host : "";
  std::string worker_id = identity::Wait(ctx, base::Duration::zero());

  auto cred = Join(ctx, std::move(client), flags->server, flags->token, flags->ca_hash, worker_id,
                   hostname);
  if (!cred) return cred.error();
  const auto& id = (*cred)->Identity();
  // Checked before Save, so a token for another role leaves nothing in the directory.
  if (id.role != credential::kRoleWorker) {
    return base::Errorf("that key joins a {}, not a worker; use salverin admin join", id.role);
  }
  if (auto st = credential::Dir(flags->dir).Save(**cred); !st) return st;
  base::text::WriteAll(out_fd,
                       fmt::format("Joined {} as worker {}; the certificate is in {} and lasts "
                                   "until {}.\n",
                                   flags->server, id.name, flags->dir, LocalDay(id.expires)));
  base::text::WriteAll(out_fd,
                       fmt::format("Start the worker with PKI_DIR={} to use it.\n", flags->dir));
  return base::Ok();
}

}  // namespace salverin::worker::agent
