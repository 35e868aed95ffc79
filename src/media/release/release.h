// Signed releases: the one verifier of the server's own update and of the workers' self-update.
//
// A release carries a checksum file ("SHA256SUMS") and its detached minisign signature
// ("SHA256SUMS.minisig"). The signature is Ed25519 over the file itself ("Ed", the legacy form)
// or over its BLAKE2b-512 digest ("ED", prehashed); a second Ed25519 signature covers the first
// one and the trusted comment, which names the product and the exact version
// ("kavrin 1.4.1", "salverin-worker 2.0.0"). Everything here is computation on bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace salverin::media::release {

// A minisign Ed25519 public key.
struct PublicKey {
  std::string id;   // the 8 key-identifier bytes as stored in keys and signatures
  std::string key;  // the 32-byte Ed25519 public key
};

// Parses the text of a minisign public key: an optional "untrusted comment:" line and one line of
// standard Base64 that decodes to "Ed", the identifier and the key (42 bytes). A bare Base64 line
// is accepted too.
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Checks a detached signature of `file` against the key and returns its trusted comment text.
// The checks run in a fixed order and the first failure is the answer: the file's shape, the
// trusted comment's presence, the comment signature's shape, the key identifier (before any
// signature arithmetic), the algorithm, the file's signature and the comment's signature.
// `product` is the product whose release is checked ("kavrin", "salverin-worker"): a refusal
// names its release key ("the Kavrin release key", "the Salverin worker release key").
base::Result<std::string> Verify(std::string_view product, const PublicKey& key,
                                 std::string_view file, std::string_view signature);

// File names mapped to their SHA-256 digests (64 lower-case hexadecimal digits).
using Sums = std::map<std::string, std::string>;

// Reads a checksum file: a line with exactly two white-space separated fields is an entry (the
// digest, then the file name with one leading "*" removed); a digest is kept in lower case and
// only when it is 64 hexadecimal digits; other lines are ignored; a later line for a name
// replaces an earlier one.
Sums ParseSums(std::string_view text);

// Verifies the checksum file's signature, requires its trusted comment to be exactly
// "<product> <version>" and returns the parsed checksums.
base::Result<Sums> VerifySums(std::string_view product, std::string_view version,
                              std::string_view sums, std::string_view signature,
                              const PublicKey& key);

// The identifier as minisign prints it: the 8 bytes read as a little-endian number, in 16
// upper-case hexadecimal digits.
std::string KeyID(std::string_view id);

// True for a SHA-256 digest written as 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view digest);

// The BLAKE2b-512 digest of data (64 raw bytes): the message of a prehashed signature.
std::string Blake2b512(std::string_view data);

}  // namespace salverin::media::release
