/*
 * Downloads one program of a release into a temporary file and hands back its path once its digest
 * matches. Fetch reads the checksum list and its signature through Small, verifies them, then
 * streams the program to disk, hashing as it writes. Get makes each request and applies the https
 * rule.
 */
#include "kavrin/services/joinrelease/joinrelease.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/http/http.h"

namespace kavrin::joinrelease {

namespace {

// 1 MiB, the most Small reads into memory for a checksum list or signature.
constexpr int64_t kSumsLimit = 1 << 20;

base::Result<base::http::Response> Get(const base::Context& ctx, base::http::Client& client,
                                       const std::string& url, bool allow_loopback_http) {
  if (auto st = base::http::RequireHTTPS(url, allow_loopback_http); !st)
    return std::unexpected(st.error());
  auto resp = client.Get(ctx, url);
  if (!resp) return resp;
  // Any other status becomes an error, so an error page is never taken for a file's content.
  if (resp->status != 200) {
    (void)resp->ReadBody(4096);
    return base::Errorf("{}: {} {}", url, resp->status, resp->status_text);
  }
  return resp;
}

base::Result<std::string> Small(const base::Context& ctx, base::http::Client& client,
                                const std::string& url, bool allow_loopback_http) {
  auto resp = Get(ctx, client, url, allow_loopback_http);
  if (!resp) return std::unexpected(resp.error());
  auto body = resp->ReadBody(kSumsLimit);
  if (!body) return base::Wrapf(body.error(), "read {}", url);
  return std::move(*body);
}

}  // namespace

base::Result<std::string> Fetch(const base::Context& ctx, const Source& src,
                                std::string_view file) {
  base::http::Client client;
  const std::string folder = src.base + "/";
  auto sums = Small(ctx, client, folder + "SHA256SUMS", src.allow_loopback_http);
  if (!sums) return std::unexpected(sums.error());
  auto sig = Small(ctx, client, folder + "SHA256SUMS.minisig", src.allow_loopback_http);
  if (!sig) return std::unexpected(sig.error());
  auto verified = salverin::media::release::VerifySums("kavrin", src.version, *sums, *sig, src.key);
  if (!verified) return base::Wrap(verified.error(), "verify SHA256SUMS");
  // Looked up before the download, so an unlisted name costs no transfer and leaves no temporary
  // file.
  auto want = verified->find(std::string(file));
  if (want == verified->end()) return base::Errorf("{} is not in the release", file);

  auto resp = Get(ctx, client, folder + std::string(file), src.allow_loopback_http);
  if (!resp) return std::unexpected(resp.error());
  std::string tmpl = "/tmp/kavrin-join-XXXXXX";
  if (const char* t = ::getenv("TMPDIR"); t && *t) tmpl = std::string(t) + "/kavrin-join-XXXXXX";
  // mkstemp replaces the X's in place, so from here on tmpl holds the real path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Errorf("temporary file: {}", std::strerror(errno));
  // The error is built before this runs, so closing and unlinking can't change the errno it
  // quotes.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(e));
  };
  base::Sha256Stream sha;
  char buf[64 << 10];
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::http::ErrEOF)) break;
      return fail(n.error());
    }
    if (*n == 0) break;
    // A write may take only part: if 40000 of 65536 bytes go out, the next round starts at 40000
    // for the remaining 25536.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::Errorf("write {}: {}", tmpl, std::strerror(errno)));
      off += static_cast<size_t>(w);
    }
    sha.Update(std::string_view(buf, *n));
  }
  // A download cut short fails here too, as its digest differs.
  if (sha.Hex() != want->second) return fail(base::Errorf("{} doesn't match its checksum", file));
  // Closing can report a late write error. The fail helper is not used, as it would close fd a
  // second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return base::Errorf("close {}: {}", tmpl, std::strerror(errno));
  }
  return tmpl;
}

}  // namespace kavrin::joinrelease
