/*
 * Checks tokens from both ends: those the signer makes are verified, and others put together by
 * hand carry defects the signer would not write. The fixture makes two certificate authorities
 * with a member each, once for the suite, and sets the clock from the worker's certificate. Time
 * is passed as an argument throughout, so the limits are met to the second without waiting. The
 * replay cache is driven both directly with plain ids and through Verifier.
 */
#include "media/credential/token.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <ranges>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "media/credential/testing.h"

namespace salverin::media::credential {
namespace {

using credtest::TestAuthority;

std::string Url64(std::string_view data) { return base::Base64Encode(data, base::Base64::kRawURL); }

// An ECDSA signature of SHA-256(input) in DER form, made here with OpenSSL directly.
std::string DerSignature(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // With a null buffer this call only gives the largest size the signature can have. The second
  // call sets len to the bytes really written, which vary because DER drops leading zeros, so the
  // string is cut to it afterwards.
  EVP_DigestSign(md, nullptr, &len, in, input.size());
  std::string der(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len, in, input.size());
  EVP_MD_CTX_free(md);
  der.resize(len);
  return der;
}

// The same signature as r || s, 32 bytes each.
std::string RawSignature(EVP_PKEY* key, std::string_view input) {
  std::string der = DerSignature(key, input);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // r and s are borrowed from sig and go with ECDSA_SIG_free. The padded form is needed because a
  // number with a leading zero byte would otherwise be written as 31 bytes and leave its half
  // misaligned.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

// r || s as the DER SEQUENCE of two INTEGERs that openssl dgst reads, written out by hand.
std::string RawToDer(std::string_view raw) {
  // A DER INTEGER is signed and as short as possible: leading zero bytes go, at least one byte
  // stays, and a zero byte is put in front when the top bit is set, or the number would read as
  // negative. So 00 7f becomes 02 01 7f, while 32 bytes starting with 80 become 02 21 00 80 and so
  // on.
  auto integer = [](std::string_view n) {
    size_t skip = 0;
    while (skip + 1 < n.size() && n[skip] == 0) ++skip;
    std::string body(n.substr(skip));
    if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
    return std::string{0x02, static_cast<char>(body.size())} + body;
  };
  // One length byte is enough: each INTEGER takes at most 2 + 33 bytes, so the sequence holds at
  // most 70, below the 128 where DER needs the long form.
  std::string seq = integer(raw.substr(0, 32)) + integer(raw.substr(32));
  return std::string{0x30, static_cast<char>(seq.size())} + seq;
}

class TokenTest : public ::testing::Test {
 protected:
  // The statics are filled only after every step has worked, so a null ca_ means that the setup
  // failed as a whole, and SetUp then skips the tests.
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make();
    if (!ca) return;
    auto w1 = (*ca)->NewMember("/OU=worker/CN=w1");
    auto foreign = TestAuthority::Make("Foreign CA");
    if (!w1 || !foreign) return;
    // Same subject as w1, so role and name cannot tell the two apart; what the verifier must
    // notice is the other authority.
    auto stranger = (*foreign)->NewMember("/OU=worker/CN=w1");
    auto pool = Pool((*ca)->CAPEM());
    if (!stranger || !pool) return;
    ca_ = std::move(*ca);
    foreign_ = std::move(*foreign);
    w1_ = w1->cred;
    stranger_ = stranger->cred;
    pool_ = *pool;
  }
  static void TearDownTestSuite() {
    ca_.reset();
    foreign_.reset();
  }
  void SetUp() override {
    if (!ca_) GTEST_SKIP() << "no test authority (is openssl installed?)";
    const Cert& cert = w1_->Certificate();
    // A day after the certificate starts, and not on a whole second: token times are whole
    // seconds, so expectations go through UnixSeconds and a fraction kept by mistake shows.
    now_ = cert.NotBefore() + std::chrono::hours(24) + std::chrono::milliseconds(250);
  }

  // A token with the given header and claims, signed by the key.
  static std::string Craft(const nlohmann::ordered_json& header,
                           const nlohmann::ordered_json& claims, EVP_PKEY* key) {
    std::string input = Url64(header.dump()) + "." + Url64(claims.dump());
    return input + "." + Url64(RawSignature(key, input));
  }
  // The header and claims SignToken writes, for crafting variants of them.
  nlohmann::ordered_json GoodHeader() const {
    return {{"alg", "ES256"},
            {"typ", "JWT"},
            {"x5c", nlohmann::ordered_json::array({base::Base64Encode(w1_->Certificate().Der())})}};
  }
  // Without htq and bh these claims fit only a call that has no query and no body; callers add the
  // digests for others. The fixed jti is no trouble, since VerifyToken remembers no ids.
  nlohmann::ordered_json GoodClaims() const {
    int64_t iat = base::UnixSeconds(now_);
    return {{"aud", "salverin"}, {"iat", iat},   {"exp", iat + 120},
            {"htm", "POST"},     {"htu", kPath}, {"jti", Url64(std::string(16, 'j'))}};
  }

  static constexpr std::string_view kPath = "/salverin/v1/tasks/x";
  static std::unique_ptr<TestAuthority> ca_;
  static std::unique_ptr<TestAuthority> foreign_;
  static CredentialPtr w1_;
  static CredentialPtr stranger_;
  static CertPool pool_;
  base::Time now_;
};
std::unique_ptr<TestAuthority> TokenTest::ca_;
std::unique_ptr<TestAuthority> TokenTest::foreign_;
CredentialPtr TokenTest::w1_;
CredentialPtr TokenTest::stranger_;
CertPool TokenTest::pool_;

TEST_F(TokenTest, SignedCallVerifiesAsTheSigner) {
  const Call call{"POST", kPath, "wait=1", R"({"done":true})"};
  auto token = Token(*w1_, call, now_);
  ASSERT_TRUE(token) << token.error().Message();
  auto v = VerifyToken(*token, pool_, call, now_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->identity.role, "worker");
  EXPECT_EQ(v->identity.name, "w1");
  EXPECT_EQ(v->identity.serial, w1_->Identity().serial);
  // exp counts from the whole second: with now_ at S + 0.25 s the token ends at S + 120 s, not S +
  // 120.25 s.
  EXPECT_EQ(v->expires, base::FromUnix(base::UnixSeconds(now_) + 120));
}

TEST_F(TokenTest, TokenTextHasTheExpectedShape) {
  auto token = Token(*w1_, Call{"POST", kPath, "a=1&b=2", "body"}, now_);
  ASSERT_TRUE(token);
  std::vector<std::string> parts;
  for (auto p : std::views::split(*token, '.')) parts.emplace_back(p.begin(), p.end());
  ASSERT_EQ(parts.size(), 3u);
  auto header = base::Base64Decode(parts[0], base::Base64::kRawURL);
  auto claims = base::Base64Decode(parts[1], base::Base64::kRawURL);
  ASSERT_TRUE(header && claims);
  EXPECT_EQ(*header, R"({"alg":"ES256","typ":"JWT","x5c":[")" +
                         base::Base64Encode(w1_->Certificate().Der()) + R"("]})");
  int64_t iat = base::UnixSeconds(now_);
  auto j = nlohmann::json::parse(*claims);
  // The id is random, so it is read back and put into the expected text; the comparison then fixes
  // every other byte, the order of the claims included.
  std::string jti = j["jti"];
  EXPECT_EQ(base::Base64Decode(jti, base::Base64::kRawURL)->size(), 16u);
  EXPECT_EQ(*claims, fmt::format(R"({{"aud":"salverin","iat":{},"exp":{},"htm":"POST",)"
                                 R"("htu":"{}","jti":"{}","htq":"{}","bh":"{}"}})",
                                 iat, iat + 120, kPath, jti, Url64(base::Sha256("a=1&b=2")),
                                 Url64(base::Sha256("body"))));
  // Without a query or a body their digests are left out.
  auto bare = Token(*w1_, Call{"GET", kPath, "", ""}, now_);
  ASSERT_TRUE(bare);
  std::string bare_claims = *base::Base64Decode(
      std::string_view(*bare).substr(bare->find('.') + 1, bare->rfind('.') - bare->find('.') - 1),
      base::Base64::kRawURL);
  // (Looked up as members: the random "jti" may hold the letters "bh".)
  auto bare_json = nlohmann::json::parse(bare_claims);
  EXPECT_FALSE(bare_json.contains("htq")) << bare_claims;
  EXPECT_FALSE(bare_json.contains("bh")) << bare_claims;
  // Each token has an id of its own.
  auto again = Token(*w1_, Call{"POST", kPath, "a=1&b=2", "body"}, now_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find(jti), std::string::npos);
}

TEST_F(TokenTest, SignatureVerifiesWithTheOpenSSLProgram) {
  auto token = Token(*w1_, Call{"POST", kPath, "", "{}"}, now_);
  ASSERT_TRUE(token);
  size_t last_dot = token->rfind('.');
  auto raw =
      base::Base64Decode(std::string_view(*token).substr(last_dot + 1), base::Base64::kRawURL);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);

  const std::string cert = ca_->File("dgst-cert.pem");
  const std::string pub = ca_->File("dgst-pub.pem");
  const std::string input = ca_->File("dgst-input.txt");
  const std::string sig = ca_->File("dgst-sig.der");
  ASSERT_TRUE(base::fs::WriteAtomic(cert, w1_->CertPEM()));
  ASSERT_TRUE(base::fs::WriteAtomic(input, std::string_view(*token).substr(0, last_dot)));
  ASSERT_TRUE(base::fs::WriteAtomic(sig, RawToDer(*raw)));
  // dgst -verify wants a public key, not a certificate, so the key is taken out of it first.
  ASSERT_TRUE(ca_->Run({"x509", "-in", cert, "-noout", "-pubkey", "-out", pub}));
  auto out = ca_->Run({"dgst", "-sha256", "-verify", pub, "-signature", sig, input});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(base::text::TrimSpace(*out), "Verified OK");

  // The same check refuses a signature over other bytes, so it is a real one.
  ASSERT_TRUE(base::fs::WriteAtomic(input, "something else"));
  EXPECT_FALSE(ca_->Run({"dgst", "-sha256", "-verify", pub, "-signature", sig, input}));
}

// The expected sentences also fix the order of the checks. Claims swapped after signing lack
// nearly all members, yet the signature is what gets named; a clock past the certificate's end is
// past the token's time too, yet the certificate is named first.
TEST_F(TokenTest, VerifierRefusesWithItsSentences) {
  const Call call{"POST", kPath, "wait=1", "{}"};
  auto signed_at = [&](base::Time t) { return *Token(*w1_, call, t); };
  EVP_PKEY* key = w1_->PrivateKey().Native();
  std::string good = signed_at(now_);
  std::string input = good.substr(0, good.rfind('.'));
  auto other_key = ParseKey(*ca_->NewKeyPEM());
  ASSERT_TRUE(other_key);
  // The change is made before signing, so the signature is right and a refusal must come from the
  // claims. The two digests bind the token to call; without them even the row that is meant to
  // pass would be refused as made for another call.
  auto with_claims = [&](auto change) {
    nlohmann::ordered_json c = GoodClaims();
    c["htq"] = Url64(base::Sha256("wait=1"));
    c["bh"] = Url64(base::Sha256("{}"));
    change(c);
    return Craft(GoodHeader(), c, key);
  };
  auto with_header = [&](auto change) {
    nlohmann::ordered_json h = GoodHeader();
    change(h);
    nlohmann::ordered_json c = GoodClaims();
    c["htq"] = Url64(base::Sha256("wait=1"));
    c["bh"] = Url64(base::Sha256("{}"));
    return Craft(h, c, key);
  };
  auto header_of = [&](std::string_view tok) { return tok.substr(0, tok.find('.')); };
  const int64_t iat = base::UnixSeconds(now_);
  const auto s = [](int n) { return std::chrono::seconds(n); };

  struct Case {
    std::string what;
    std::string token;
    Call call;
    base::Time at;
    std::string error;  // empty: accepted; ending in ": " a prefix of the error
  };
  Call get = call;
  get.method = "GET";
  Call other_path = call;
  other_path.path = "/salverin/v1/tasks/y";
  Call other_query = call;
  other_query.raw_query = "wait=2";
  Call no_query = call;
  // An empty query or body must not skip the comparison: the token still carries a digest for it.
  no_query.raw_query = "";
  Call other_body = call;
  // The same JSON with one more space: the digest is over the bytes, not the meaning.
  other_body.body = "{ }";
  Call no_body = call;
  no_body.body = "";
  // The time rows stand on both sides of each limit. With S as the token's iat, a clock at S + 179
  // s passes and one at S + 180 s does not, since exp + 60 s itself is too late. An iat 60 s ahead
  // passes and 61 s is refused; a life of 300 s passes and 301 s is refused. The rows called not
  // JSON hold a valid JSON array, so they show that an object is required.
  const std::vector<Case> cases = {
      {"good", good, call, now_, ""},
      {"GET of the path", good, get, now_, "token is for another call"},
      {"POST to another path", good, other_path, now_, "token is for another call"},
      {"another query", good, other_query, now_, "token is for another call"},
      {"query left off", good, no_query, now_, "token is for another call"},
      {"another body", good, other_body, now_, "token is for another call"},
      {"body left off", good, no_body, now_, "token is for another call"},
      {"iat 50 s ahead", signed_at(now_ + s(50)), call, now_, ""},
      {"iat 60 s ahead", signed_at(now_ + s(60)), call, now_, ""},
      {"iat 61 s ahead", signed_at(now_ + s(61)), call, now_, "token is from the future"},
      {"59 s after exp", good, call, base::FromUnix(iat + 120 + 59), ""},
      {"60 s after exp", good, call, base::FromUnix(iat + 120 + 60), "token has expired"},
      {"lasts 300 s", with_claims([&](auto& c) { c["exp"] = iat + 300; }), call, now_, ""},
      {"exp before iat", with_claims([&](auto& c) { c["exp"] = iat - 1; }), call, now_,
       "token expires before it was issued"},
      {"lasts 301 s", with_claims([&](auto& c) { c["exp"] = iat + 301; }), call, now_,
       "token lasts too long"},
      {"DER signature", input + "." + Url64(DerSignature(key, input)), call, now_,
       "token signature is malformed"},
      {"signature not base64url", input + ".a+b/", call, now_, "token signature is malformed"},
      {"signed by another key", input + "." + Url64(RawSignature(other_key->Native(), input)), call,
       now_, "token signature does not match its certificate"},
      {"claims changed after signing",
       std::string(header_of(good)) + "." + Url64(R"({"aud":"salverin"})") +
           good.substr(good.rfind('.')),
       call, now_, "token signature does not match its certificate"},
      {"two segments", input, call, now_, "token is malformed"},
      {"four segments", good + ".x", call, now_, "token is malformed"},
      {"empty", "", call, now_, "token is malformed"},
      {"header not base64url", "*" + good.substr(1), call, now_, "token header: "},
      {"header not JSON", Url64("[1]") + good.substr(good.find('.')), call, now_, "token header: "},
      {"ES384", with_header([](auto& h) { h["alg"] = "ES384"; }), call, now_,
       "token must be ES256 with a certificate"},
      {"no x5c", with_header([](auto& h) { h.erase("x5c"); }), call, now_,
       "token must be ES256 with a certificate"},
      {"x5c not a certificate",
       with_header([](auto& h) { h["x5c"] = nlohmann::ordered_json::array({"AAAA"}); }), call, now_,
       "token certificate: "},
      {"certificate of another authority", with_header([&](auto& h) {
         // The text is signed with w1's key, which does not fit this certificate either; expecting
         // the certificate sentence shows that the authority is checked before the signature.
         h["x5c"] =
             nlohmann::ordered_json::array({base::Base64Encode(stranger_->Certificate().Der())});
       }),
       call, now_, "token certificate: "},
      {"certificate expired", good, call, w1_->Certificate().NotAfter() + s(1),
       "token certificate: "},
      {"claims not JSON", Craft(GoodHeader(), nlohmann::ordered_json::array({1}), key), call, now_,
       "token claims: "},
      {"iat as text", with_claims([&](auto& c) { c["iat"] = std::to_string(iat); }), call, now_,
       "token claims: "},
      {"another audience", with_claims([](auto& c) { c["aud"] = "kavrin"; }), call, now_,
       "token is not for Salverin"},
      {"no jti", with_claims([](auto& c) { c.erase("jti"); }), call, now_, "token has no id"},
      {"jti too long", with_claims([](auto& c) { c["jti"] = Url64(std::string(400, 'x')); }), call,
       now_, "token has no id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // VerifyToken keeps no state, so good can be presented in many rows without counting as a
    // replay.
    auto v = VerifyToken(c.token, pool_, c.call, c.at);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(v.error().Message().starts_with(c.error)) << v.error().Message();
      EXPECT_GT(v.error().Message().size(), c.error.size());
    } else {
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

TEST_F(TokenTest, VerifierTakesEachTokenOnce) {
  Verifier verifier(pool_);
  const Call call{"POST", kPath, "", "{}"};
  auto token = Token(*w1_, call, now_);
  ASSERT_TRUE(token);
  auto first = verifier.Verify(*token, call, now_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->name, "w1");
  // Five seconds on the token is still in time, so only the recorded id can refuse it.
  auto replay = verifier.Verify(*token, call, now_ + std::chrono::seconds(5));
  ASSERT_FALSE(replay);
  EXPECT_TRUE(base::Is(replay.error(), ErrTokenReused));
  EXPECT_EQ(replay.error().Message(), "token was already used");
  // A token that fails its checks is not recorded: the same id stays usable for its own call.
  auto other = Token(*w1_, call, now_);
  ASSERT_TRUE(other);
  Call wrong = call;
  wrong.body = "{\"x\":1}";
  EXPECT_EQ(verifier.Verify(*other, wrong, now_).error().Message(), "token is for another call");
  EXPECT_TRUE(verifier.Verify(*other, call, now_));
}

// The share must be given here: ReplayQuota(2) is max(1, 2 / 4) = 1, which would refuse the second
// token with ErrReplayQuota before the cache was full.
TEST_F(TokenTest, FullReplayCacheRefusesUntilIdsRunOut) {
  // The one caller may fill the whole cache here, to show what a full one does.
  Verifier verifier(pool_, 2, 2);
  const Call call{"GET", kPath, "", ""};
  for (int i = 0; i < 2; ++i) {
    auto t = Token(*w1_, call, now_);
    ASSERT_TRUE(t);
    ASSERT_TRUE(verifier.Verify(*t, call, now_));
  }
  auto third = Token(*w1_, call, now_);
  ASSERT_TRUE(third);
  auto full = verifier.Verify(*third, call, now_);
  ASSERT_FALSE(full);
  // The caller has also reached its quota of 2, so a full cache is reported ahead of a full share.
  EXPECT_TRUE(base::Is(full.error(), ErrReplayCacheFull));
  EXPECT_FALSE(base::Is(full.error(), ErrTokenReused));

  // Once the first two could no longer pass (exp + 60 s), their ids make room.
  base::Time later = base::FromUnix(base::UnixSeconds(now_) + 180);
  // The first two end at S + 120 s and are kept until S + 180 s, which is the very value of later:
  // an id is dropped when its time is reached, not after it. The third token has expired by now,
  // hence a new one.
  auto fresh = Token(*w1_, call, later);
  ASSERT_TRUE(fresh);
  auto ok = verifier.Verify(*fresh, call, later);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST(ReplayCache, KeepsIdsUntilTheirTime) {
  // All ids here belong to the empty holder, so the quota equals the capacity to stay out of the
  // way.
  ReplayCache cache(3, 3);
  base::Time t0 = base::FromUnix(1'700'000'000);
  auto s = [](int n) { return std::chrono::seconds(n); };
  ASSERT_TRUE(cache.Admit("a", t0 + s(10), t0));
  ASSERT_TRUE(cache.Admit("b", t0 + s(20), t0));
  EXPECT_TRUE(base::Is(cache.Admit("a", t0 + s(10), t0 + s(9)).error(), ErrTokenReused));
  ASSERT_TRUE(cache.Admit("c", t0 + s(30), t0));
  EXPECT_TRUE(base::Is(cache.Admit("d", t0 + s(30), t0 + s(9)).error(), ErrReplayCacheFull));
  EXPECT_EQ(cache.Size(), 3u);
  // At a's time it goes, and d fits.
  EXPECT_TRUE(cache.Admit("d", t0 + s(30), t0 + s(10)));
  EXPECT_EQ(cache.Size(), 3u);
  // At t0 + 30 s b is past its time and c and d reach theirs, so e is left alone.
  EXPECT_TRUE(cache.Admit("e", t0 + s(40), t0 + s(30)));
  EXPECT_EQ(cache.Size(), 1u);
}

// One holder filling its share is refused alone: the others still get in, and so does the
// holder once its ids expire.
TEST(ReplayCache, EachHolderKeepsItsShareOnly) {
  ReplayCache cache(8, 3);
  base::Time t0 = base::FromUnix(1'700'000'000);
  auto s = [](int n) { return std::chrono::seconds(n); };
  struct Step {
    std::string jti, holder;
    base::Time until, now;
    const base::Sentinel* refused;  // null: admitted
  };
  // The steps build on each other, so their order matters. Holder a stops at 3 ids while the cache
  // has room for 8, and a repeated a3 is reported as reused although a is at its quota, so the id
  // is looked up before the share. b2 is the eighth id; b3 is then refused although b holds only
  // 2. At t0 + 10 s a1 and b2 are gone, leaving 6: a4 brings a back to 3, a5 is one too many, and
  // b3 makes 8 again.
  const std::vector<Step> steps = {
      {"a1", "a", t0 + s(10), t0, nullptr},
      {"a2", "a", t0 + s(20), t0, nullptr},
      {"a3", "a", t0 + s(20), t0, nullptr},
      {"a4", "a", t0 + s(20), t0, &ErrReplayQuota},
      {"a3", "a", t0 + s(20), t0, &ErrTokenReused},
      {"b1", "b", t0 + s(20), t0, nullptr},
      {"c1", "c", t0 + s(20), t0, nullptr},
      {"c2", "c", t0 + s(20), t0, nullptr},
      {"c3", "c", t0 + s(20), t0, nullptr},
      {"b2", "b", t0 + s(5), t0, nullptr},
      // Eight live ids: the cache is full for every holder.
      {"b3", "b", t0 + s(20), t0, &ErrReplayCacheFull},
      // a1 and b2 expired: a has room again, up to its share.
      {"a4", "a", t0 + s(30), t0 + s(10), nullptr},
      {"a5", "a", t0 + s(30), t0 + s(10), &ErrReplayQuota},
      {"b3", "b", t0 + s(30), t0 + s(10), nullptr},
  };
  // a4 and b3 are refused first and admitted later, before the time given at first has passed, so
  // a refusal must leave no record, or they would come back as reused.
  for (const Step& st : steps) {
    auto got = cache.Admit(st.jti, st.until, st.now, st.holder);
    if (!st.refused) {
      EXPECT_TRUE(got) << st.jti << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << st.jti;
      EXPECT_TRUE(base::Is(got.error(), *st.refused)) << st.jti << ": " << got.error().Message();
    }
  }
  // Everything expired: nothing is held any more.
  EXPECT_TRUE(cache.Admit("a6", t0 + s(60), t0 + s(40), "a"));
  EXPECT_EQ(cache.Size(), 1u);
}

// A worker probing a fresh library makes a claim and a completion per file, one after the
// other for as long as the library lasts: the default share holds it at 60 and at 150 files a
// second for longer than a token id is kept, while another worker goes on beside it.
TEST(ReplayCache, TheDefaultShareHoldsAWorkerProbingALibrary) {
  base::Time t0 = base::FromUnix(1'700'000'000);
  // An id is kept 120 + 60 = 180 s. At 300 calls a second that is about 54,000 live ids, and at
  // 120 about 21,600, both under the share of 262,144 / 4 = 65,536.
  const auto kept = kTokenLifetime + kClockSkew;
  for (int calls_a_second : {120, 300}) {
    ReplayCache cache;
    // Ten minutes bring some 72,000 or 180,000 calls, more than the share, so the run passes only
    // if expired ids give their room back.
    int64_t n = 0;
    // Ten minutes of calls.
    for (int64_t us = 0; us < 600'000'000; us += 1'000'000 / calls_a_second) {
      base::Time now = t0 + std::chrono::microseconds(us);
      std::string id = "w" + std::to_string(++n);
      auto got = cache.Admit(id, now + kept, now, "worker");
      ASSERT_TRUE(got) << calls_a_second << " calls a second, call " << n << " at " << us / 1000
                       << " ms: " << got.error().Message();
      if (n % 100 == 0) {
        ASSERT_TRUE(cache.Admit("o" + std::to_string(n), now + kept, now, "other"))
            << calls_a_second << " calls a second, at " << us / 1000 << " ms";
      }
    }
  }
}

TEST(TokenHeader, FromHeaderFindsTheSalverinToken) {
  struct Case {
    std::string value;
    std::optional<std::string> token;  // nullopt: ErrNoToken
  };
  // The value is cut at the first space only. Four spaces after the word leave three, which is not
  // empty, so the result is an empty token rather than ErrNoToken; a single space leaves nothing
  // and gives ErrNoToken. Without a space, as in Salverinabc, there is no scheme word to match.
  const std::vector<Case> cases = {
      {"Salverin abc.def.ghi", "abc.def.ghi"},
      {"salverin abc", "abc"},
      {"SALVERIN   abc  ", "abc"},
      {"Salverin    ", ""},
      {"Bearer abc", std::nullopt},
      {"Salverinabc", std::nullopt},
      {"Salverin ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = FromHeader(c.value);
    if (!c.token) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(base::Is(t.error(), ErrNoToken));
      EXPECT_EQ(t.error().Message(), "no Salverin token");
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *c.token);
  }
}

}  // namespace
}  // namespace salverin::media::credential
