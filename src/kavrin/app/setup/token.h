// The set-up token: the secret in every set-up link, kept in "setup-token" of the data folder
// until set-up has finished.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrin::setup {

inline constexpr char kTokenFile[] = "setup-token";
// The address the running set-up server listens on, so that `kavrin setup-link` prints a link
// that opens; it lives only while set-up is being served.
inline constexpr char kAddressFile[] = "setup-address";

// The token, made (24 random bytes, unpadded URL-safe base64) when the file is missing or blank.
base::Result<std::string> EnsureToken(const std::string& data_dir);
// The stored token with surrounding white space removed; a missing file Is base::fs::ErrNotExist.
base::Result<std::string> LoadToken(const std::string& data_dir);
// Deletes the token file; a missing file is success.
base::Status RemoveToken(const std::string& data_dir);

// Records the set-up server's listening address ("127.0.0.1:34200", "[::]:34200").
base::Status SaveAddress(const std::string& data_dir, const std::string& addr);
// The recorded address; a missing file Is base::fs::ErrNotExist.
base::Result<std::string> LoadAddress(const std::string& data_dir);
// Deletes the address file; a missing file is success.
base::Status RemoveAddress(const std::string& data_dir);

}  // namespace kavrin::setup
