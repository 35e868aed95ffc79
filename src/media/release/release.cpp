/*
 * Checks minisign signatures over release files and reads lists of checksums, using OpenSSL for
 * Ed25519 and BLAKE2b. ParsePublicKey turns a key file into a key id and raw key. Verify takes a
 * signature file apart, matches the key id, checks the file's signature and then the one over the
 * trusted comment, and returns that comment. VerifySums builds on it: it parses the checksum list
 * only after the signature holds and the comment names the expected product and version.
 */
#include "media/release/release.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace salverin::media::release {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Includes the space after the colon, so cutting off this prefix leaves exactly the comment text
// that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kIDSize = 8;
constexpr size_t kKeySize = 32;
constexpr size_t kSigSize = 64;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// True when sig is a valid Ed25519 signature of msg under the 32-byte key.
bool Ed25519Verify(std::string_view key, std::string_view msg, std::string_view sig) {
  if (key.size() != kKeySize || sig.size() != kSigSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(key), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here and supports only the one-shot EVP_DigestVerify for this key type.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative values are a mismatch or an error and must not count as
  // true.
  return EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(msg), msg.size()) == 1;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
  // reading past it.
  return s.substr(0, prefix.size()) == prefix;
}

// The lines of text split at "\n", the last one without its line end.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into text, which must outlive them. "a\n" gives "a" and an empty line, and an
  // empty text gives one empty line.
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// The non-empty lines of text, each without its trailing carriage returns.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : SplitLines(text)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of only carriage returns is dropped as well, so blank lines and Windows line ends do
    // not change the count of four that Verify expects.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Standard Base64 of exactly `size` bytes, or nothing.
bool DecodeExact(std::string_view text, size_t size, std::string& out) {
  auto decoded = base::Base64Decode(text, base::Base64::kStd);
  // Callers cut the result at fixed offsets, so the exact size has to be checked here first. On
  // failure out is left as it was.
  if (!decoded || decoded->size() != size) return false;
  out = std::move(*decoded);
  return true;
}

// Lower case only; ParseSums lowers a digest before it is checked.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whose key a product's releases are checked against, as the refusals say it.
struct Signer {
  std::string key;  // "the Kavrin release key"
  std::string by;   // "by Kavrin": how "not signed ..." ends
};

// The server's releases are signed by Kavrin; another product's ("salverin-worker") are checked
// against that product's own release key ("the Salverin worker release key").
Signer SignerOf(std::string_view product) {
  if (product == "kavrin") return {"the Kavrin release key", "by Kavrin"};
  // "salverin-worker" reads "Salverin worker".
  std::string name(product);
  for (char& c : name) {
    if (c == '-') c = ' ';
  }
  // The check keeps an empty product name from being indexed.
  if (!name.empty()) name[0] = base::text::ToUpperASCII(name.substr(0, 1))[0];
  std::string key = fmt::format("the {} release key", name);
  return {key, "with " + key};
}

}  // namespace

std::string KeyID(std::string_view id) {
  std::string out;
  // Writes the bytes from last to first, so the bytes 01 AB read "AB01". The test i-- > 0 lets the
  // unsigned index reach 0 without wrapping inside the loop.
  for (size_t i = id.size(); i-- > 0;) {
    out += fmt::format("{:02X}", static_cast<unsigned char>(id[i]));
  }
  return out;
}

bool ValidDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

std::string Blake2b512(std::string_view data) {
  // Starts with room for the largest digest and is cut to the length OpenSSL reports, 64 raw bytes
  // here. A failed call gives an empty string.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_blake2b512(), nullptr) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string_view line;
  for (std::string_view l : SplitLines(base::text::TrimSpace(text))) {
    std::string_view t = base::text::TrimSpace(l);
    // The first line that is neither blank nor an untrusted comment is taken as the key; later
    // lines are ignored.
    if (t.empty() || StartsWith(t, kUntrusted)) continue;
    line = t;
    break;
  }
  std::string raw;
  // The decoded key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The
  // size test comes first, so raw[0] and raw[1] exist when they are read.
  if (!DecodeExact(line, 2 + kIDSize + kKeySize, raw) || raw[0] != 'E' || raw[1] != 'd') {
    return base::Error("not a minisign Ed25519 public key");
  }
  return PublicKey{raw.substr(2, kIDSize), raw.substr(2 + kIDSize)};
}

base::Result<std::string> Verify(std::string_view product, const PublicKey& key,
                                 std::string_view file, std::string_view signature) {
  std::vector<std::string_view> lines = Lines(signature);
  std::string sig;
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrusted) ||
      !DecodeExact(lines[1], 2 + kIDSize + kSigSize, sig)) {
    return base::Error("the signature file isn't in minisign format");
  }
  if (!StartsWith(lines[2], kTrusted)) return base::Error("the signature has no trusted comment");
  std::string global;
  if (!DecodeExact(lines[3], kSigSize, global)) {
    return base::Error("the signature's comment signature is damaged");
  }
  // The 74 decoded bytes are the algorithm (0 to 1), the key id (2 to 9) and the signature (10 to
  // 73). These views point into sig, which must stay unchanged while they are used.
  std::string_view alg = std::string_view(sig).substr(0, 2);
  std::string_view id = std::string_view(sig).substr(2, kIDSize);
  std::string_view file_sig = std::string_view(sig).substr(2 + kIDSize);
  // Comparing ids before the signature lets the refusal name both keys instead of saying that the
  // file was changed.
  if (id != key.id) {
    return base::Errorf("signed with key {}, not {} {}", KeyID(id), SignerOf(product).key,
                        KeyID(key.id));
  }
  // Declared outside the branches because message may point into it until the signature has been
  // checked.
  std::string prehashed;
  std::string_view message;
  // "ED" signs the BLAKE2b-512 hash of the file and "Ed" the file's own bytes; the two differ only
  // in the case of the second letter.
  if (alg == "ED") {
    prehashed = Blake2b512(file);
    message = prehashed;
  } else if (alg == "Ed") {
    message = file;
  } else {
    return base::Errorf("unknown signature algorithm {}", base::Quote(alg));
  }
  if (!Ed25519Verify(key.key, message, file_sig)) {
    return base::Errorf("the signature doesn't match: the file was changed or not signed {}",
                        SignerOf(product).by);
  }
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 bytes of the file's signature followed by the comment,
  // unhashed for both algorithms. This ties the comment to this one signature, so a comment taken
  // from another file's signature fails.
  std::string signed_part(file_sig);
  signed_part += comment;
  if (!Ed25519Verify(key.key, signed_part, global)) {
    return base::Error("the signature's trusted comment was changed");
  }
  return std::string(comment);
}

Sums ParseSums(std::string_view text) {
  Sums out;
  for (std::string_view line : SplitLines(text)) {
    std::vector<std::string_view> f = base::text::Fields(line);
    // Lines that do not have exactly two fields are skipped without an error, and so are those
    // with a malformed digest or no name.
    if (f.size() != 2) continue;
    std::string digest = base::text::ToLowerASCII(f[0]);
    std::string_view name = f[1];
    // Checksum tools put "*" before the name of a file read in binary mode; it is not part of the
    // name.
    if (StartsWith(name, "*")) name.remove_prefix(1);
    if (!ValidDigest(digest) || name.empty()) continue;
    // When a name appears twice, the later line wins.
    out[std::string(name)] = std::move(digest);
  }
  return out;
}

base::Result<Sums> VerifySums(std::string_view product, std::string_view version,
                              std::string_view sums, std::string_view signature,
                              const PublicKey& key) {
  auto comment = Verify(product, key, sums, signature);
  if (!comment) return std::unexpected(comment.error());
  std::string expected = fmt::format("{} {}", product, version);
  // The whole comment must match: product "worker" and version "1.2.0" require "worker 1.2.0". A
  // correctly signed list of another release or product is refused here.
  if (*comment != expected) {
    return base::Errorf("the checksums are signed for {}, not {}", base::Quote(*comment),
                        base::Quote(expected));
  }
  return ParseSums(sums);
}

}  // namespace salverin::media::release
