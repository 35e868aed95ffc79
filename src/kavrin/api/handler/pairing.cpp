// Pairing codes: a device that cannot type a password shows a short code, an admin approves it
// from a device of their own, and the waiting device collects its tokens by polling. Pairings
// live in memory for ten minutes.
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
// The open start route is bounded: so many pending pairings from one address, so many in all,
// and so many starts a minute from one address. The cap per address comes first, so that a few
// addresses cannot fill the cap for everybody.
constexpr size_t kPendingPerAddress = 5;
constexpr size_t kMaxPairings = 256;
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

void WriteCodeExpired(ResponseWriter& w) {
  WriteCode(w, 404, "code_expired", "This code has expired. Get a new one.");
}

void WriteUnknownCode(ResponseWriter& w) {
  WriteCode(w, 404, "unknown_code", "That code isn't right, or it has expired.");
}

}  // namespace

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
  {
    std::lock_guard lock(pairs_mu_);
    PrunePairs(now);
    auto& recent = starts_[p->address];
    size_t pending = 0;
    for (const auto& [code, other] : codes_) pending += other->address == p->address ? 1 : 0;
    if (pending >= kPendingPerAddress || codes_.size() >= kMaxPairings ||
        recent.size() >= kStartsPerAddress) {
      w.Headers().Set("Retry-After", "60");
      return WriteCode(w, 429, "too_many_pairings",
                       "Too many codes were asked for. Try again in a minute.");
    }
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
    if (p->tokens) {
      // Tokens are handed out once.
      polls_.erase(p->poll);
      codes_.erase(p->code);
    }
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
  std::shared_ptr<Pairing> p;
  {
    std::lock_guard lock(pairs_mu_);
    PrunePairs(gate_.Now());
    auto it = codes_.find(code);
    if (it != codes_.end() && !it->second->tokens) p = it->second;
  }
  // An unknown code costs no password check and no attempt.
  if (!p) return WriteUnknownCode(w);
  store::User admin;
  if (!CheckAdminPassword(w, r, c->admin, c->password, admin)) return;
  std::string name = c->name.empty() ? p->name : c->name;
  auto nd = NewDevice(r.Ctx(), name, admin.id);
  if (!nd) return WriteError(w, nd.error());
  {
    std::lock_guard lock(pairs_mu_);
    p->tokens = nd->tokens;
    p->device_id = nd->device.id;
    p->name = nd->device.name;
  }
  base::log::Info("device paired with a code",
                  {{"device", nd->device.id}, {"name", nd->device.name}, {"admin", admin.id}});
  nlohmann::ordered_json body;
  body["device"]["id"] = nd->device.id;
  body["device"]["name"] = nd->device.name;
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
