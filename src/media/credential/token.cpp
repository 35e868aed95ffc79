/*
 * Signs and checks short-lived tokens that each stand for one HTTP call, in the JWT form
 * header.claims.signature. SignToken puts the signer's certificate in the header and the call's
 * method, path and digests of its query and body in the claims. VerifyToken works from the outside
 * in: shape, header, certificate, signature, and only then the claims against the call and the
 * clock. Verifier::Verify adds the last step and admits the token's id to a ReplayCache, which
 * refuses it a second time for as long as the token could still pass. That cache and the store of
 * parsed certificates are the shared state, each behind a mutex.
 */
#include "media/credential/token.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace salverin::media::credential {

namespace {

// The certificates of the tokens verified lately, parsed, by their DER bytes: a farm's workers
// and clients sign every call with one of a few certificates, and parsing one costs more than
// checking the call's signature. Only the parsing is kept; each token's certificate is verified
// against the authority and the time again.
base::Result<Cert> TokenCert(const std::string& der) {
  // A bound on memory, since the DER comes from whoever sends a token, before the certificate is
  // verified.
  constexpr size_t kKept = 256;
  static std::mutex mu;
  // The map is never destroyed, so a thread still verifying while the process exits does not find
  // it gone.
  static auto* kept = new std::unordered_map<std::string, Cert>();
  {
    std::lock_guard lock(mu);
    if (auto it = kept->find(der); it != kept->end()) return it->second;
  }
  // Parsing happens outside the lock, so one slow certificate does not hold up other callers. Two
  // threads may parse the same bytes at once; the later emplace then changes nothing. Certificates
  // that fail to parse are not kept.
  auto cert = ParseCertDER(der);
  if (!cert) return cert;
  std::lock_guard lock(mu);
  // When full, the map is emptied as a whole instead of tracking use: with 256 kept, the next new
  // certificate leaves a map of one. Callers hold their own Cert, so clearing takes nothing from
  // them.
  if (kept->size() >= kKept) kept->clear();
  kept->emplace(der, *cert);
  return cert;
}

constexpr std::string_view kAlgorithm = "ES256";
constexpr std::string_view kAudience = "salverin";
// r and s of a P-256 signature, each this many bytes.
constexpr size_t kScalarSize = 32;
// Random bytes of a token's id.
constexpr size_t kJtiBytes = 16;

std::string B64URL(std::string_view data) {
  return base::Base64Encode(data, base::Base64::kRawURL);
}

// The digest claims carry: base64url of the SHA-256, nothing for empty input.
std::string DigestClaim(std::string_view data) {
  // A digest is 32 bytes and so 43 characters. The empty result for empty data matches what
  // ReadClaims yields for an absent claim, which is why a call without query or body needs no
  // special case in VerifyToken.
  return data.empty() ? std::string() : B64URL(base::Sha256(data));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// The ECDSA signature of SHA-256(input) as r and s, 32 big-endian bytes each.
base::Result<std::string> SignES256(EVP_PKEY* key, std::string_view input) {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null output, EVP_DigestSign only reports the largest size the signature can have.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) {
    // OpenSSL's error queue belongs to the thread. Errors left in it could be taken for the
    // failure of a later, unrelated call, such as a TLS read on the same thread.
    ERR_clear_error();
    return base::Error("sign the token: the key cannot sign");
  }
  std::string der(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // This call sets len to the real size, often a little below the maximum, since DER drops leading
  // zeros. The decoding below has to use len and not der.size().
  if (EVP_DigestSign(md.get(), out, &len, in, input.size()) != 1) {
    ERR_clear_error();
    return base::Error("sign the token: the signature failed");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) {
    ERR_clear_error();
    return base::Error("sign the token: not an ECDSA signature");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * kScalarSize, '\0');
  auto* rs = reinterpret_cast<unsigned char*>(raw.data());
  // Numbers are padded on the left: an r of 31 bytes gets one zero byte in front. One that needs
  // more than 32 bytes, as from a P-384 key, makes the call return -1.
  if (BN_bn2binpad(r, rs, kScalarSize) < 0 || BN_bn2binpad(s, rs + kScalarSize, kScalarSize) < 0) {
    return base::Error("sign the token: the key is not a P-256 key");
  }
  return raw;
}

// Whether the 64-byte r || s signature is the key's over SHA-256(input).
bool VerifyES256(EVP_PKEY* key, std::string_view input, std::string_view raw) {
  const auto* rs = reinterpret_cast<const unsigned char*>(raw.data());
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs, kScalarSize, nullptr);
  BIGNUM* s = BN_bin2bn(rs + kScalarSize, kScalarSize, nullptr);
  // Only a successful ECDSA_SIG_set0 hands r and s over to sig. On every path into this branch
  // they are still ours, and BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  // A signature that does not match may also leave errors in the queue, so it is emptied whatever
  // the outcome.
  ERR_clear_error();
  return ok;
}

// A token segment: base64url without padding, then a JSON object.
base::Result<nlohmann::json> DecodeSegment(std::string_view segment) {
  auto raw = base::Base64Decode(segment, base::Base64::kRawURL);
  if (!raw) return raw.error();
  // Tokens come from outside, so bad JSON is reported as a discarded value instead of an
  // exception. Valid JSON that is not an object, such as a list, is refused as well, because the
  // readers below look up members by name.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Error("not a JSON object");
  return j;
}

// The text member `key` of the object; empty when it is absent or null.
base::Status ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out untouched, so "empty" holds because the callers pass fresh, empty strings.
  // ReadInteger relies on zeroed fields in the same way.
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errorf("{} is not a text", base::Quote(key));
  out = it->get<std::string>();
  return base::Ok();
}

// The integer member `key` of the object; 0 when it is absent or null.
base::Status ReadInteger(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // The library also counts unsigned numbers as integers, so they must be handled first. Otherwise
  // a value above 9223372036854775807 would turn negative in the conversion instead of being
  // refused.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("{} is out of range", base::Quote(key));
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return base::Ok();
  }
  // A number written with a fraction or exponent, such as 1.5 or 1e3, is parsed as floating point
  // and refused here.
  if (!it->is_number_integer()) return base::Errorf("{} is not an integer", base::Quote(key));
  out = it->get<int64_t>();
  return base::Ok();
}

// The parts of a token's header that verification uses. x5c holds certificates as base64 text, of
// which VerifyToken reads the first.
struct Header {
  std::string alg;
  std::vector<std::string> x5c;
};

// Absent members are no error here: alg and x5c then stay empty, and VerifyToken refuses both.
base::Result<Header> ReadHeader(std::string_view segment) {
  auto j = DecodeSegment(segment);
  if (!j) return j.error();
  Header h;
  if (auto st = ReadText(*j, "alg", h.alg); !st) return st.error();
  if (auto it = j->find("x5c"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("\"x5c\" is not a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return base::Error("\"x5c\" holds something other than text");
      h.x5c.push_back(e.get<std::string>());
    }
  }
  return h;
}

// Claims as read, with an empty text or 0 for an absent one. VerifyToken therefore refuses a
// missing aud by plain comparison, while missing htq and bh are right for a call without query or
// body.
struct Claims {
  std::string aud;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string htm;
  std::string htu;
  std::string jti;
  std::string htq;
  std::string bh;
};

base::Result<Claims> ReadClaims(std::string_view segment) {
  auto j = DecodeSegment(segment);
  if (!j) return j.error();
  Claims c;
  for (auto [key, out] :
       {std::pair{"aud", &c.aud}, std::pair{"htm", &c.htm}, std::pair{"htu", &c.htu},
        std::pair{"jti", &c.jti}, std::pair{"htq", &c.htq}, std::pair{"bh", &c.bh}}) {
    if (auto st = ReadText(*j, key, *out); !st) return st.error();
  }
  if (auto st = ReadInteger(*j, "iat", c.iat); !st) return st.error();
  if (auto st = ReadInteger(*j, "exp", c.exp); !st) return st.error();
  return c;
}

// A token id as this program makes them: 16 bytes, base64url without padding.
bool IsTokenID(std::string_view jti) {
  // 16 bytes make 22 characters. The fixed size also bounds what each id can take up in the replay
  // cache.
  auto raw = base::Base64Decode(jti, base::Base64::kRawURL);
  return raw && raw->size() == kJtiBytes;
}

}  // namespace

base::Result<std::string> SignToken(const Key& key, std::string_view cert_der, const Call& call,
                                    base::Time now) {
  if (!key) return base::Error("sign the token: no key");
  // The random id makes two tokens for the same call in the same second differ, so the second is
  // not refused as a reuse of the first.
  auto jti = base::RandomURLToken(kJtiBytes);
  if (!jti) return base::Wrap(jti.error(), "sign the token");
  int64_t iat = base::UnixSeconds(now);

  nlohmann::ordered_json header;
  header["alg"] = kAlgorithm;
  header["typ"] = "JWT";
  // The certificate is in standard base64, unlike the URL form of the segments; VerifyToken
  // decodes it the same way.
  header["x5c"] = nlohmann::ordered_json::array({base::Base64Encode(cert_der)});

  nlohmann::ordered_json claims;
  claims["aud"] = kAudience;
  claims["iat"] = iat;
  claims["exp"] = iat + std::chrono::seconds(kTokenLifetime).count();
  claims["htm"] = call.method;
  claims["htu"] = call.path;
  claims["jti"] = *jti;
  if (!call.raw_query.empty()) claims["htq"] = DigestClaim(call.raw_query);
  if (!call.body.empty()) claims["bh"] = DigestClaim(call.body);

  // The signature covers the encoded text with its dot, not the JSON, so the verifier never has to
  // reproduce this member order.
  std::string input = B64URL(base::JsonCompact(header)) + "." + B64URL(base::JsonCompact(claims));
  auto sig = SignES256(key.Native(), input);
  if (!sig) return sig.error();
  return input + "." + B64URL(*sig);
}

base::Result<std::string> Token(const Credential& cred, const Call& call, base::Time now) {
  // Key and certificate come from the same credential; a token signed with any other key would
  // fail against the certificate it carries.
  return SignToken(cred.PrivateKey(), cred.Certificate().Der(), call, now);
}

base::Result<std::string> FromHeader(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return ErrNoToken;
  std::string_view rest = value.substr(space + 1);
  // The scheme is compared without regard to case. A scheme with nothing after its space counts as
  // no token.
  if (!base::text::EqualFoldASCII(value.substr(0, space), kAuthScheme) || rest.empty()) {
    return ErrNoToken;
  }
  return std::string(base::text::TrimSpace(rest));
}

// The order matters: the certificate is tied to the authority before its key is used, and the
// claims are not even parsed until the signature over them holds.
base::Result<Verified> VerifyToken(std::string_view token, const CertPool& pool, const Call& call,
                                   base::Time now) {
  // Empty parts are kept, so "a..b" has three and an empty token has one. The parts are views into
  // token and copy nothing.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::Error("token is malformed");

  auto header = ReadHeader(parts[0]);
  if (!header) return base::Wrap(header.error(), "token header");
  // The algorithm is fixed here and not chosen by the token, so a header asking for "none" or
  // "HS256" is refused.
  if (header->alg != kAlgorithm || header->x5c.empty()) {
    return base::Error("token must be ES256 with a certificate");
  }

  auto der = base::Base64Decode(header->x5c.front(), base::Base64::kStd);
  if (!der) return base::Wrap(der.error(), "token certificate");
  auto cert = TokenCert(*der);
  if (!cert) return base::Wrap(cert.error(), "token certificate");
  // Runs for every token, even when the parsed certificate came from the store, since the answer
  // depends on pool and now.
  auto identity = Verify(*cert, pool, now);
  if (!identity) return base::Wrap(identity.error(), "token certificate");

  // The key is borrowed from cert, which has to live until the signature is checked. It is null
  // when OpenSSL cannot read the key.
  EVP_PKEY* pub = X509_get0_pubkey(cert->Native());
  ERR_clear_error();
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
    return base::Error("token certificate has no ECDSA key");
  }

  auto sig = base::Base64Decode(parts[2], base::Base64::kRawURL);
  // This check is what lets VerifyES256 read its 64 bytes.
  if (!sig || sig->size() != 2 * kScalarSize) return base::Error("token signature is malformed");
  // Everything before the second dot, exactly as received: parts of 4 and 5 characters give the
  // first 10.
  std::string_view input = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!VerifyES256(pub, input, *sig)) {
    return base::Error("token signature does not match its certificate");
  }

  auto claims = ReadClaims(parts[1]);
  if (!claims) return base::Wrap(claims.error(), "token claims");
  if (claims->aud != kAudience) return base::Error("token is not for Salverin");

  // Whole seconds throughout: `now` is compared by its whole seconds, which gives the same
  // answers as comparing exact times against the claims' whole seconds. Wide arithmetic keeps
  // outlandish claims from overflowing.
  using Wide = __int128;
  const Wide now_s = base::UnixSeconds(now);
  const Wide skew = std::chrono::seconds(kClockSkew).count();
  // The skew widens both ends. If it were 30 seconds, a token with iat 1000 and exp 1060 would be
  // accepted from 970 up to and including 1089, and refused at 1090.
  if (Wide{claims->iat} > now_s + skew) return base::Error("token is from the future");
  if (now_s >= Wide{claims->exp} + skew) return base::Error("token has expired");
  if (claims->exp < claims->iat) return base::Error("token expires before it was issued");
  // The signer writes its own exp, so the verifier sets a limit on the lifetime. This also limits
  // how long an id has to be remembered.
  if (Wide{claims->exp} - claims->iat > std::chrono::seconds(kMaxTokenLifetime).count()) {
    return base::Error("token lasts too long");
  }
  if (claims->htm != call.method || claims->htu != call.path ||
      claims->htq != DigestClaim(call.raw_query) || claims->bh != DigestClaim(call.body)) {
    return base::Error("token is for another call");
  }
  if (!IsTokenID(claims->jti)) return base::Error("token has no id");
  return Verified{std::move(*identity), std::move(claims->jti), base::FromUnix(claims->exp)};
}

// Remembers the id until the given time, or refuses it. A holder is limited to quota_ live ids, so
// one holder reaches its own limit without using up the capacity of the rest, as long as the quota
// is the smaller number.
base::Status ReplayCache::Admit(std::string_view jti, base::Time until, base::Time now,
                                std::string_view holder) {
  std::lock_guard lock(mu_);
  // Expired ids go first, so they count neither against the capacity nor against the holder's
  // quota.
  DropExpired(now);
  std::string key(jti);
  if (until_.contains(key)) return ErrTokenReused;
  if (until_.size() >= capacity_) return ErrReplayCacheFull;
  auto held = held_.find(std::string(holder));
  if (held != held_.end() && held->second >= quota_) return ErrReplayQuota;
  // The holder's count is created only once nothing can refuse the id any more, so a refusal adds
  // nothing to any of the maps.
  if (held == held_.end()) held = held_.emplace(std::string(holder), 0).first;
  ++held->second;
  // The entry points to the holder's key inside held_, and by_time_ to the id's key inside until_,
  // instead of copying the strings. Both maps must therefore keep their keys in place while others
  // are added or removed.
  auto entry = until_.emplace(std::move(key), Entry{until, &held->first}).first;
  by_time_.emplace(until, &entry->first);
  return base::Ok();
}

// May include expired ids, since they are dropped only when Admit runs.
size_t ReplayCache::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

// The caller must hold mu_. The loop can stop at the first id still alive because by_time_ is
// ordered by time.
void ReplayCache::DropExpired(base::Time now) {
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    if (auto it = until_.find(*by_time_.begin()->second); it != until_.end()) {
      // The holder's name is read through the entry, so its count is settled before the entry is
      // erased. A count that reaches 0 is removed, which leaves held_ with only the holders that
      // have live ids.
      if (auto held = held_.find(*it->second.holder); held != held_.end() && --held->second == 0) {
        held_.erase(held);
      }
      until_.erase(it);
    }
    by_time_.erase(by_time_.begin());
  }
}

base::Result<Identity> Verifier::Verify(std::string_view token, const Call& call, base::Time now) {
  auto v = VerifyToken(token, pool_, call, now);
  if (!v) return v.error();
  // An id is recorded only after its token has passed every check, so bad tokens take no room. The
  // skew is added because VerifyToken accepts a token that long past exp; without it, the id would
  // be forgotten while the token still passed. The certificate's serial number is the holder, so
  // the quota applies per certificate.
  if (auto st = seen_.Admit(v->jti, v->expires + kClockSkew, now, v->identity.serial); !st) {
    return st.error();
  }
  return std::move(v->identity);
}

}  // namespace salverin::media::credential
