// API keys: an admin creates a named key with scopes, sees its secret once, and revokes it.
// Only the SHA-256 digest of a secret is stored.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"
#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr int64_t kKeyBodyLimit = 4096;
constexpr size_t kKeyNameLimit = 60;

// Every scope a key can hold, in order; the default grant.
const std::vector<std::string>& Scopes() {
  static const std::vector<std::string> kScopes = {"library:scan"};
  return kScopes;
}

}  // namespace

void AccessModule::HandleListAPIKeys(ResponseWriter& w, Request& r) {
  auto keys = accounts_.ListAPIKeys(r.Ctx());
  if (!keys) return WriteError(w, keys.error());
  nlohmann::ordered_json body;
  body["items"] = nlohmann::ordered_json::array();
  for (const auto& k : *keys) body["items"].push_back(k);
  body["scopes"] = Scopes();
  ReplyJSON(w, 200, body);
}

void AccessModule::HandleCreateAPIKey(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kKeyBodyLimit) || !j.is_object()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  std::string name;
  // No "scopes" at all gives the default grant; a list names what the key may do, so an empty
  // one would make a key that can do nothing (or, read as the default, everything).
  std::optional<std::vector<std::string>> asked;
  try {
    if (j.contains("name") && !j["name"].is_null()) name = j["name"].get<std::string>();
    if (j.contains("scopes") && !j["scopes"].is_null()) {
      asked = j["scopes"].get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception&) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  name = std::string(base::text::TrimSpace(name));
  if (name.empty() || name.size() > kKeyNameLimit) {
    return WriteError(w,
                      base::WithDetail(ErrBadRequest, "a key needs a name of up to 60 characters"));
  }
  if (asked && asked->empty()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "a key needs at least one scope"));
  }
  std::vector<std::string> scopes = asked ? std::move(*asked) : Scopes();
  for (const auto& s : scopes) {
    if (std::find(Scopes().begin(), Scopes().end(), s) == Scopes().end()) {
      return WriteError(w, base::WithDetail(ErrBadRequest, "unknown scope " + base::Quote(s)));
    }
  }
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());

  auto random = base::RandomBytes(32);
  if (!random) return WriteError(w, random.error());
  const std::string secret = "kvn_" + base::Base64Encode(*random, base::Base64::kRawURL);
  auto admin = Gate::AdminFrom(r);
  auto key = accounts_.CreateAPIKey(r.Ctx(), name, secret.substr(0, 12), base::Sha256Hex(secret),
                                    scopes, admin ? std::string_view(admin->id) : "");
  if (!key) return WriteError(w, key.error());
  nlohmann::ordered_json body = *key;
  body["key"] = secret;
  w.Headers().Set("Cache-Control", "no-store");
  ReplyJSON(w, 201, body);
}

void AccessModule::HandleRevokeAPIKey(ResponseWriter& w, Request& r) {
  if (auto st = accounts_.RevokeAPIKey(r.Ctx(), r.PathValue("id"), gate_.Now()); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace kavrin::handler
