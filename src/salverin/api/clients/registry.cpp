// The client registry: creation and change checks, the fleet feed's client list and the views
// every worker's heartbeat answer carries.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/net/net.h"
#include "base/text.h"
#include "media/session/tuners.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/identity/service.h"

namespace salverin::api::clients {

namespace {

using identity::ErrInvalidClient;

base::Error Invalid(std::string_view detail) { return base::WithDetail(ErrInvalidClient, detail); }

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool WordChar(char c) { return Lower(c) || (c >= '0' && c <= '9') || c == '-'; }

// A lower-case letter, then lower-case letters, digits and hyphens.
bool IsWord(std::string_view s) {
  // The empty check runs first, because an empty view has no s[0] to read. "a-1" passes; "1a" and
  // "-a" fail on the first character.
  return !s.empty() && Lower(s[0]) && std::ranges::all_of(s.substr(1), WordChar);
}
// A name: a word of at most 63 characters.
bool IsName(std::string_view s) { return s.size() <= 63 && IsWord(s); }
// A step prefix: a word and a dot.
bool IsPrefix(std::string_view s) { return s.ends_with('.') && IsWord(s.substr(0, s.size() - 1)); }

bool HasControlOrSpace(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for a
    // control character. The cast keeps UTF-8 bytes out of the match.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A host and optional port: "h", "h:1", "[::1]:1". The host without brackets, and the port text.
struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};
// Returns nothing for an authority that is not well formed. "[::1]:80" gives host "::1" and port
// "80"; "h" gives host "h" and an empty port; "h:" is refused, since a colon must be followed by a
// port.
std::optional<HostPort> SplitAuthority(std::string_view authority) {
  HostPort hp;
  std::string_view rest;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(authority.substr(1, close - 1));
    hp.bracketed = true;
    rest = authority.substr(close + 1);
    // After the closing bracket only a port may follow, so "[::1]x" is refused here.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // Without a colon rfind gives npos, which makes the host the whole text and leaves rest empty.
    // A bare "::1" splits at its last colon into ":" and "1", and the host check below then
    // refuses it.
    size_t colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    hp.port = std::string(rest.substr(1));
    // The tests run left to right: at most five digits reach stoi, so it can neither throw nor
    // overflow, and the range test then refuses "0" and "70000".
    if (hp.port.empty() || hp.port.size() > 5 ||
        !std::ranges::all_of(hp.port, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(hp.port) < 1 || std::stoi(hp.port) > 65535) {
      return std::nullopt;
    }
  }
  if (hp.host.empty() || HasControlOrSpace(hp.host)) return std::nullopt;
  if (hp.bracketed) {
    in6_addr a6{};
    // Brackets are for IPv6 only, so a name or an IPv4 address inside them is refused.
    if (inet_pton(AF_INET6, hp.host.c_str(), &a6) != 1) return std::nullopt;
  } else if (!std::ranges::all_of(hp.host, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
             })) {
    return std::nullopt;
  }
  return hp;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FleetEvent& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.type;
  if (!e.clients.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : e.clients) list.push_back(c);
    j["clients"] = std::move(list);
  }
}

// Checks the endpoint and returns it trimmed, with the scheme in lower case and the host, port and
// path as written. Blank text is valid and gives an empty string, which ViewsOf treats as no
// endpoint.
base::Result<std::string> SessionEndpoint(std::string_view text) {
  std::string_view t = base::text::TrimSpace(text);
  if (t.empty()) return std::string();
  auto refuse = [] {
    return Invalid("session_endpoint must be an http or https URL with a host and no query");
  };
  size_t sep = t.find("://");
  if (sep == std::string_view::npos) return refuse();
  std::string scheme = base::text::ToLowerASCII(t.substr(0, sep));
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view rest = t.substr(sep + 3);
  // Testing the whole remainder before it is split also covers the path, which gets no further
  // check.
  if (rest.find_first_of("?#") != std::string_view::npos || HasControlOrSpace(rest)) {
    return refuse();
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return refuse();
  auto hp = SplitAuthority(authority);
  if (!hp) return refuse();
  if (scheme == "http" && !base::net::IsLoopbackHost(hp->host)) {
    return Invalid("session_endpoint must use https unless it is on this computer (loopback)");
  }
  return scheme + "://" + std::string(authority) + std::string(path);
}

// Returns the accepted tuners in the form AllowedTunerURL gives them, in input order. With refused
// set, a bad tuner is collected there and skipped; with it null, the first bad one fails the whole
// call.
base::Result<std::vector<std::string>> ClientTuners(const std::vector<std::string>& tuners,
                                                    const std::vector<std::string>& allowed,
                                                    std::vector<base::Error>* refused) {
  // The limit counts the list as sent, before repeats and refused entries drop out, and it fails
  // the call even when refused is set.
  if (tuners.size() > kMaxTuners) return Invalid(fmt::format("at most {} tuners", kMaxTuners));
  std::vector<std::string> out;
  for (const std::string& t : tuners) {
    // The one rule of the media worker and the farm.
    auto u = media::session::AllowedTunerURL(t, allowed);
    if (!u && refused != nullptr) {
      refused->push_back(u.error());
      continue;
    }
    if (!u) return Invalid(u.error().Message());
    // Comparing the returned form rather than the input catches two spellings that come out as the
    // same URL.
    if (std::ranges::find(out, *u) == out.end()) out.push_back(std::move(*u));
  }
  return out;
}

FleetViews ViewsOf(const std::vector<store::Client>& clients) {
  FleetViews v;
  // The set merges tuners shared by several clients and hands them on sorted, so this list does
  // not depend on the order of the clients.
  std::set<std::string> tuners;
  // all_paused starts true and is narrowed by encoding clients only. Two encoding clients with one
  // paused give false; with no encoding client any_encodes stays false, so transcodes_paused is
  // false too.
  bool any_encodes = false, all_paused = true;
  for (const store::Client& c : clients) {
    tuners.insert(c.tuners.begin(), c.tuners.end());
    if (!c.session_endpoint.empty()) v.session_endpoints.push_back({c.name, c.session_endpoint});
    if (c.paused) v.paused_clients.push_back(c.name);
    if (c.encodes) {
      any_encodes = true;
      all_paused = all_paused && c.paused;
    }
  }
  v.tuners.assign(tuners.begin(), tuners.end());
  v.transcodes_paused = any_encodes && all_paused;
  return v;
}

base::Result<FleetViews> ViewsOf(const base::Context& ctx, store::ClientStore* clients) {
  if (!clients) return FleetViews{};
  auto all = clients->List(ctx);
  if (!all) return std::unexpected(all.error());
  return ViewsOf(*all);
}

ClientService::ClientService(std::shared_ptr<store::ClientStore> clients,
                             std::shared_ptr<FleetBroker> fleet,
                             std::shared_ptr<ClientStreams> streams, Options opts)
    : clients_(std::move(clients)),
      fleet_(std::move(fleet)),
      streams_(std::move(streams)),
      opts_(std::move(opts)) {}

base::Result<store::Client> ClientService::Create(const base::Context& ctx, std::string_view name,
                                                  std::string_view display_name,
                                                  std::string_view step_prefix,
                                                  std::string_view capability) {
  std::string display(base::text::TrimSpace(display_name));
  if (!IsName(name)) {
    return Invalid("name must be lower-case letters, digits and hyphens, starting with a letter");
  }
  if (name == "rules") {
    return Invalid(
        fmt::format("{} is the builtin client for Salverin's own rules", base::Quote("rules")));
  }
  if (display.empty()) return Invalid("display_name is required");
  if (!IsPrefix(step_prefix)) {
    return Invalid(fmt::format("step_prefix must be a lower-case word ending in a dot, such as {}",
                               base::Quote(std::string(name) + ".")));
  }
  if (!capability.empty() && !IsName(capability)) {
    return Invalid("capability must be lower-case letters, digits and hyphens");
  }
  store::Client c;
  c.name = name;
  c.display_name = std::move(display);
  c.step_prefix = step_prefix;
  c.capability = capability;
  auto created = clients_->Create(ctx, c);
  if (!created) return created;
  // Runs only once the store has accepted the client, so a refused one is not announced.
  Publish(ctx);
  return created;
}

base::Result<store::Client> ClientService::Update(const base::Context& ctx, std::string_view name,
                                                  const ClientUpdate& update) {
  if (update.Empty()) {
    return Invalid("nothing to change; send paused, display_name, session_endpoint or tuners");
  }
  // The patch is filled field by field and stored in one call at the end, so a refused field
  // returns before anything has been changed. Fields left unset in the update stay unset in the
  // patch.
  store::ClientPatch patch;
  patch.paused = update.paused;
  if (update.tuners) {
    // A tuner the farm cannot lend is left out on its own: the others and the rest of the
    // update still count.
    std::vector<base::Error> refused;
    auto t = ClientTuners(*update.tuners, opts_.tuner_hosts, &refused);
    if (!t) return std::unexpected(t.error());
    for (const base::Error& e : refused) {
      base::log::Warn("tuner refused; set TUNER_HOSTS to lend it to the farm",
                      {{"client", name}, {"err", e}});
    }
    patch.tuners = std::move(*t);
  }
  if (update.session_endpoint) {
    auto e = SessionEndpoint(*update.session_endpoint);
    if (!e) return std::unexpected(e.error());
    patch.session_endpoint = std::move(*e);
  }
  if (update.display_name) {
    std::string d(base::text::TrimSpace(*update.display_name));
    if (d.empty()) return Invalid("display_name cannot be empty");
    patch.display_name = std::move(d);
  }
  auto changed = clients_->Update(ctx, name, patch);
  if (!changed) return changed;
  Publish(ctx);
  // The store's answer, not the update, goes to the streams, so subscribers get the whole client
  // without waiting for the next poll.
  if (streams_) streams_->ClientChanged(*changed);
  return changed;
}

base::Status ClientService::Delete(const base::Context& ctx, std::string_view name) {
  if (auto st = clients_->Delete(ctx, name); !st) return st;
  Publish(ctx);
  if (streams_) streams_->ClientDeleted(name);
  return base::Ok();
}

base::Result<std::vector<store::Client>> ClientService::List(const base::Context& ctx) {
  return clients_->List(ctx);
}

// Sends the whole client list, not the difference. A failed read is only logged, because the
// change that led here is already stored and must still be reported as a success.
void ClientService::Publish(const base::Context& ctx) {
  if (!fleet_) return;
  auto all = clients_->List(ctx);
  if (!all) {
    base::log::Warn("fleet feed: list clients", {{"error", all.error().Message()}});
    return;
  }
  fleet_->Publish(events::kAllTopic, FleetEvent{"CLIENTS_UPDATED", std::move(*all)});
}

}  // namespace salverin::api::clients
