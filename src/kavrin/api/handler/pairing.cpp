// Pairing codes: a device that cannot type a password shows a short code, an admin approves it
// from a device of their own, and the waiting device collects its tokens by polling. Pairings
// live in memory for ten minutes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr auto kPairingLife = std::chrono::minutes(10);
constexpr int64_t kPairBodyLimit = 4096;
// The open start route is bounded: so many pending pairings from one address and from one
// network, so many in all, and so many starts a minute from one address. The caps per address
// and network sit far below the cap of all codes. A full network still takes a start from an
// address that holds fewer codes than another address there, and a full table a start from a
// network that holds fewer codes than another: a few addresses cannot keep a new device out.
constexpr size_t kPendingPerAddress = 5;
constexpr size_t kPendingPerNetwork = 16;
constexpr size_t kMaxPairings = 1024;
constexpr size_t kStartsPerAddress = 10;
constexpr auto kStartWindow = std::chrono::minutes(1);

// Six characters drawn uniformly from the alphabet, "-" after the third.
base::Result<std::string> PairCode() {
  std::string code;
  while (code.size() < 7) {
    auto bytes = base::RandomBytes(16);
    if (!bytes) return bytes.error();
    for (unsigned char b : *bytes) {
      // 248 is the largest multiple of 31 below 256: larger bytes would favour some characters.
      if (b >= 248 || code.size() >= 7) continue;
      code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
      if (code.size() == 3) code.push_back('-');
    }
  }
  return code;
}

// A refusal of a start with the real wait: in Retry-After and in the sentence.
void WriteTooManyPairings(ResponseWriter& w, base::Duration wait) {
  int64_t secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  w.Headers().Set("Retry-After", std::to_string(secs));
  WriteCode(w, 429, "too_many_pairings",
            fmt::format("Too many codes were asked for. Try again in {}.", WaitText(secs)));
}

void WriteCodeExpired(ResponseWriter& w) {
  WriteCode(w, 404, "code_expired", "This code has expired. Get a new one.");
}

void WriteUnknownCode(ResponseWriter& w) {
  WriteCode(w, 404, "unknown_code", "That code isn't right, or it has expired.");
}

}  // namespace

// The network an address belongs to for the caps: the first three bytes of an IPv4 address,
// the first eight of an IPv6 one (a household's prefix); the address itself when it is neither.
std::string NetworkOf(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return fmt::format("{}.{}.{}.0/24", b[12], b[13], b[14]);
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", b[0], b[1], b[2],
                       b[3], b[4], b[5], b[6], b[7]);
  }
  return address;
}

// Trimmed, upper-cased, without "-" and blanks; six characters give "ABC-DEF", anything else "".
std::string NormalizeCode(std::string_view typed) {
  std::string out;
  for (char c : std::string(base::text::TrimSpace(typed))) {
    if (c == '-' || c == ' ') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (out.size() != 6) return "";
  return out.substr(0, 3) + "-" + out.substr(3);
}

void AccessModule::PrunePairs(base::Time now) {
  for (auto it = codes_.begin(); it != codes_.end();) {
    if (it->second->expires <= now) {
      polls_.erase(it->second->poll);
      it = codes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = starts_.begin(); it != starts_.end();) {
    std::erase_if(it->second, [&](base::Time t) { return now - t >= kStartWindow; });
    it = it->second.empty() ? starts_.erase(it) : std::next(it);
  }
}

bool AccessModule::EvictForLocked(const std::string& network) {
  std::map<std::string, size_t> held;
  for (const auto& [code, p] : codes_) {
    if (!p->tokens) held[p->network]++;
  }
  size_t mine = held[network];
  const std::string* most = nullptr;
  size_t most_held = 0;
  for (const auto& [net, n] : held) {
    if (n > most_held) {
      most = &net;
      most_held = n;
    }
  }
  if (most == nullptr || most_held <= mine + 1) return false;
  std::shared_ptr<Pairing> oldest;
  for (const auto& [code, p] : codes_) {
    if (p->tokens || p->network != *most) continue;
    if (!oldest || p->expires < oldest->expires) oldest = p;
  }
  if (!oldest) return false;
  polls_.erase(oldest->poll);
  codes_.erase(oldest->code);
  return true;
}

bool AccessModule::EvictInNetworkLocked(const Pairing& starter, size_t held_by_starter) {
  std::map<std::string, size_t> held;
  for (const auto& [code, p] : codes_) {
    if (p->network == starter.network && !p->tokens) held[p->address]++;
  }
  const std::string* most = nullptr;
  size_t most_held = 0;
  for (const auto& [address, n] : held) {
    if (n > most_held) {
      most = &address;
      most_held = n;
    }
  }
  if (most == nullptr || most_held <= held_by_starter) return false;
  std::shared_ptr<Pairing> oldest;
  for (const auto& [code, p] : codes_) {
    if (p->tokens || p->network != starter.network || p->address != *most) continue;
    if (!oldest || p->expires < oldest->expires) oldest = p;
  }
  if (!oldest) return false;
  polls_.erase(oldest->poll);
  codes_.erase(oldest->code);
  return true;
}

base::Time AccessModule::EarliestExpiryLocked(
    const std::function<bool(const Pairing&)>& counts) const {
  std::optional<base::Time> first;
  for (const auto& [code, p] : codes_) {
    if (counts(*p) && (!first || p->expires < *first)) first = p->expires;
  }
  return first.value_or(gate_.Now() + kStartWindow);
}

std::string AccessModule::LinkURL(const Request& r) const {
  if (!deps_.web_url.empty()) {
    std::string base = deps_.web_url;
    while (base.ends_with('/')) base.pop_back();
    return base + "/link";
  }
  return std::string(devices::Secure(r) ? "https" : "http") + "://" + r.host + "/link";
}

void AccessModule::HandleStartPair(ResponseWriter& w, Request& r) {
  if (!RequireOwnerForJoin(w, r)) return;
  std::string name;
  if (auto raw = base::http::ReadAll(*r.body, kPairBodyLimit); raw && !raw->empty()) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_object() && j.contains("name") && j["name"].is_string()) {
      name = std::string(base::text::TrimSpace(j["name"].get<std::string>()));
    }
  }
  auto poll = base::RandomBytes(18);
  if (!poll) return WriteError(w, poll.error());
  auto p = std::make_shared<Pairing>();
  p->poll = base::Base64Encode(*poll, base::Base64::kRawURL);
  p->name = name;
  auto now = gate_.Now();
  p->expires = now + kPairingLife;
  p->address = gate_.RemoteAddr(r);
  p->network = NetworkOf(p->address);
  {
    std::lock_guard lock(pairs_mu_);
    PrunePairs(now);
    auto& recent = starts_[p->address];
    // The earliest time each cap lets a start from here through again.
    std::optional<base::Time> retry;
    auto wait_until = [&](base::Time t) { retry = retry ? std::max(*retry, t) : t; };
    if (recent.size() >= kStartsPerAddress) wait_until(recent.front() + kStartWindow);
    std::vector<base::Time> mine;
    size_t in_network = 0;
    for (const auto& [code, other] : codes_) {
      if (other->address == p->address) mine.push_back(other->expires);
      in_network += other->network == p->network ? 1 : 0;
    }
    if (mine.size() >= kPendingPerAddress) {
      std::sort(mine.begin(), mine.end());
      wait_until(mine[mine.size() - kPendingPerAddress]);
    }
    if (!retry && in_network >= kPendingPerNetwork && !EvictInNetworkLocked(*p, mine.size())) {
      wait_until(EarliestExpiryLocked([&](const Pairing& o) { return o.network == p->network; }));
    }
    if (!retry && codes_.size() >= kMaxPairings && !EvictForLocked(p->network)) {
      wait_until(EarliestExpiryLocked([](const Pairing&) { return true; }));
    }
    if (retry) return WriteTooManyPairings(w, *retry - now);
    do {
      auto code = PairCode();
      if (!code) return WriteError(w, code.error());
      p->code = *code;
    } while (codes_.contains(p->code));
    recent.push_back(now);
    codes_[p->code] = p;
    polls_[p->poll] = p;
  }
  nlohmann::ordered_json body;
  body["code"] = p->code;
  body["poll"] = p->poll;
  body["expires_at"] = base::FormatRFC3339(p->expires);
  body["link"] = LinkURL(r);
  ReplyJSON(w, 201, body);
}

void AccessModule::HandlePollPair(ResponseWriter& w, Request& r) {
  std::shared_ptr<Pairing> p;
  {
    std::lock_guard lock(pairs_mu_);
    PrunePairs(gate_.Now());
    auto it = polls_.find(r.PathValue("poll"));
    if (it == polls_.end()) return WriteCodeExpired(w);
    p = it->second;
    // Tokens are handed out once, to a GET; a HEAD (served by this handler too) only looks.
    if (p->tokens && r.method == "GET") {
      polls_.erase(p->poll);
      codes_.erase(p->code);
    }
  }
  if (p->tokens && r.method != "GET") {
    // Approved: the status the GET would answer with, and nothing that it hands out.
    w.Headers().Set("Cache-Control", "no-store");
    return w.WriteHeader(200);
  }
  if (!p->tokens) {
    nlohmann::ordered_json body;
    body["status"] = "waiting";
    body["expires_at"] = base::FormatRFC3339(p->expires);
    return ReplyJSON(w, 202, body);
  }
  WriteJoined(w, r, store::Device{.id = p->device_id, .name = p->name}, *p->tokens);
}

void AccessModule::HandleApprovePair(ResponseWriter& w, Request& r) {
  if (!RequireOwnerForJoin(w, r)) return;
  auto c = ReadCredentials(w, r);
  if (!c) return;
  std::string code = NormalizeCode(c->code);
  // The password is checked before the code: a wrong password gets one answer whether the code
  // is pending, expired or was never given, so that nobody learns which codes are live. Codes
  // that are not pending count per address, so that they cannot be tried in bulk either.
  const std::string address = gate_.RemoteAddr(r);
  if (auto wait = pair_guesses_->Wait(address); wait > base::Duration::zero()) {
    return WriteTooMany(w, wait, "tries");
  }
  store::User admin;
  if (!CheckAdminPassword(w, r, c->admin, c->password, admin)) return;
  std::shared_ptr<Pairing> p;
  {
    std::lock_guard lock(pairs_mu_);
    PrunePairs(gate_.Now());
    auto it = codes_.find(code);
    if (it != codes_.end() && !it->second->tokens) p = it->second;
  }
  if (!p) {
    if (auto wait = pair_guesses_->Fail(address); wait > base::Duration::zero()) {
      return WriteTooMany(w, wait, "tries");
    }
    return WriteUnknownCode(w);
  }
  pair_guesses_->Succeed(address);
  std::string name = c->name.empty() ? p->name : c->name;
  auto nd = NewDevice(r.Ctx(), name, admin.id);
  if (!nd) return WriteError(w, nd.error());
  bool kept;
  {
    std::lock_guard lock(pairs_mu_);
    auto it = codes_.find(p->code);
    kept = it != codes_.end() && it->second == p;
    if (kept) {
      p->tokens = nd->tokens;
      p->device_id = nd->device.id;
      p->name = nd->device.name;
    }
  }
  if (!kept) {
    // The code went (expired, or made room in a full table) while the device was made: nobody
    // can collect its tokens, so it goes too.
    (void)accounts_.DeleteDevice(r.Ctx(), nd->device.id);
    return WriteUnknownCode(w);
  }
  base::log::Info("device paired with a code",
                  {{"device", nd->device.id}, {"name", nd->device.name}, {"admin", admin.id}});
  nlohmann::ordered_json body;
  body["device"]["id"] = nd->device.id;
  body["device"]["name"] = nd->device.name;
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
