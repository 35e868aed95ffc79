// The server's own program for another platform, handed to a computer that joins as a worker
// node: fetched from the release of the server's version, and only once the release's signed
// checksum file is verified and the download matches its digest.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "media/release/release.h"

namespace kavrin::joinrelease {

struct Source {
  // The release's folder ("https://…/kavrin/1.4.1"), with no trailing "/".
  std::string base;
  // The server's version: the trusted comment must read "kavrin <version>".
  std::string version;
  salverin::media::release::PublicKey key;
  // Plain http to a loopback address (tests); otherwise https only.
  bool allow_loopback_http = false;
};

// Downloads the release's file into a new temporary file and returns its path; the caller
// removes it. Errors: the address refused, a fetch failure, the signature refused, "<file> is
// not in the release", or "<file> doesn't match its checksum".
base::Result<std::string> Fetch(const base::Context& ctx, const Source& src, std::string_view file);

}  // namespace kavrin::joinrelease
