// Session grants: the coordinator signs a grant's payload with its authority key, and a worker
// checks the signature with nothing but the authority certificate of its credential folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/credential/credential.h"

namespace salverin::media::credential {

// The ECDSA signature (ASN.1 DER, r and s) over the SHA-256 digest of the payload, made with the
// authority's key and the system's secure random source. Fails without a key.
base::Result<std::string> SignGrant(const Key& authority_key, std::string_view payload);

// Checks one grant: nothing when the signature is the authority's over the payload, else
// "grant is not signed" (no signature) or "grant is not signed by this worker's Salverin
// server". Safe to call from any number of threads at once.
using GrantCheck =
    std::function<base::Status(std::string_view payload, std::string_view signature)>;

// The check bound to the public key of the first certificate of the authority PEM text: "not a
// certificate" when that first block is not one, "authority key is not ECDSA" when its key is
// not an ECDSA key. The check keeps that key; a worker builds it again for a new credential.
base::Result<GrantCheck> GrantVerifier(std::string_view authority_pem);

}  // namespace salverin::media::credential
