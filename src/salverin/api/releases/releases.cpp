/*
 * Turns a worker version into a stored release by fetching that version's checksum file and
 * signature, verifying them and reading the assets out of the verified text. Sync settles which
 * version is meant and hands over to Notify, which does the rest through Get and ParseAssets. The
 * order matters: the version is checked before it becomes part of an address, the signature before
 * any line is parsed, and the store is written last, so a failure at an earlier step leaves it
 * unchanged.
 */
#include "salverin/api/releases/releases.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/http/http.h"
#include "base/text.h"
#include "media/release/workerkey/workerkey.h"

namespace salverin::api::releases {

namespace {

// The closing "_" is part of the match, so a name such as "salverin-worker-tools_linux_amd64" is
// not taken for a worker file.
constexpr std::string_view kAssetPrefix = "salverin-worker_";

bool PlatformName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// The pattern is compiled once, on the first call, and must match the whole text: "1.4.0-rc.1"
// passes, "v1.4.0" and "1.4" do not. No accepted version contains "/", so it stays a single path
// element in the addresses Notify builds.
base::Status CheckVersion(std::string_view version) {
  static const RE2 re(kVersionPattern);
  if (!RE2::FullMatch(version, re)) {
    return base::Errorf("invalid worker version {}: must match {}", base::Quote(version),
                        kVersionPattern);
  }
  return base::Ok();
}

base::Result<std::vector<store::WorkerReleaseAsset>> ParseAssets(std::string_view base_url,
                                                                 std::string_view version,
                                                                 std::string_view sums) {
  std::vector<store::WorkerReleaseAsset> out;
  // Each pass cuts one line off the front of sums. Without a final newline, find gives npos,
  // substr takes all that is left and sums becomes empty, so the last line still counts.
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    std::vector<std::string_view> fields = base::text::Fields(line);
    if (fields.size() != 2) continue;
    std::string_view digest = fields[0], name = fields[1];
    // sha256sum puts "*" before the name of a file read in binary mode; it is not part of the
    // name.
    if (name.starts_with('*')) name.remove_prefix(1);
    if (!name.starts_with(kAssetPrefix)) continue;
    std::string_view rest = name.substr(kAssetPrefix.size());
    // The split is at the first "_", so "linux_x86_64" gives "linux" and "x86_64". A name lacking
    // either part, such as "linux_", is skipped, but "windows_amd64.exe" fails the whole file
    // because of its dot.
    size_t cut = rest.find('_');
    if (cut == std::string_view::npos || cut == 0 || cut + 1 == rest.size()) continue;
    std::string_view os = rest.substr(0, cut), arch = rest.substr(cut + 1);
    if (!PlatformName(os) || !PlatformName(arch)) {
      return base::Errorf("release file {} names no valid system and processor", base::Quote(name));
    }
    if (!media::release::ValidDigest(digest)) {
      return base::Errorf("digest of {} is not 64 lower-case hexadecimal digits",
                          base::Quote(name));
    }
    out.push_back({.os = std::string(os),
                   .arch = std::string(arch),
                   .url = fmt::format("{}/{}/{}", base_url, version, name),
                   .sha256 = std::string(digest)});
  }
  return out;
}

ReleaseService::ReleaseService(std::shared_ptr<store::ReleaseStore> releases, Options opts)
    : releases_(std::move(releases)), opts_(std::move(opts)) {
  if (opts_.registry_url.ends_with('/')) opts_.registry_url.pop_back();
}

base::Result<std::string> ReleaseService::Get(const base::Context& ctx, const std::string& url) {
  if (auto st = base::http::RequireHTTPS(url, opts_.insecure_registry); !st) return st.error();
  base::http::Client client({.timeout = opts_.timeout});
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Wrapf(resp.error(), "request {}", url);
  if (resp->status != 200) {
    // Drain a little so the connection is not left half read; its content is not used.
    (void)resp->ReadBody(4096);
    return base::Errorf("GET {}: unexpected status {}", url, resp->status);
  }
  auto body = resp->ReadBody(kMaxBody);
  if (!body) return base::Wrap(body.error(), "read response body");
  return std::move(*body);
}

base::Result<store::WorkerRelease> ReleaseService::Sync(const base::Context& ctx,
                                                        std::string_view version) {
  std::string v(version);
  // The fetched text is trimmed because a line end would fail the version pattern. An empty answer
  // fails there too, since Notify does not look up the latest version.
  if (v.empty()) {
    auto latest = Get(ctx, opts_.registry_url + "/latest/VERSION");
    if (!latest) return base::Wrap(latest.error(), "resolve latest worker version");
    v = std::string(base::text::TrimSpace(*latest));
  }
  return Notify(ctx, v);
}

base::Result<store::WorkerRelease> ReleaseService::Notify(const base::Context& ctx,
                                                          std::string_view version) {
  if (auto st = CheckVersion(version); !st) return st.error();
  const std::string v(version);
  const std::string folder = opts_.registry_url + "/" + v + "/";
  auto sums = Get(ctx, folder + "SHA256SUMS");
  if (!sums) return base::Wrapf(sums.error(), "fetch checksums for worker {}", v);
  auto sig = Get(ctx, folder + "SHA256SUMS.minisig");
  if (!sig) return base::Wrapf(sig.error(), "fetch checksum signature for worker {}", v);
  if (auto ok = media::release::VerifySums(media::release::workerkey::kWorkerProduct, v, *sums,
                                           *sig, opts_.key);
      !ok) {
    return base::Wrapf(ok.error(), "verify checksums for worker {}", v);
  }
  auto assets = ParseAssets(opts_.registry_url, v, *sums);
  if (!assets) return base::Wrapf(assets.error(), "SHA256SUMS for worker {}", v);
  // ParseAssets skips foreign lines without an error, so an empty list is a success for it; here
  // it is refused, and no release without assets is stored.
  if (assets->empty()) {
    return base::Errorf("SHA256SUMS for worker {} contained no parseable assets", v);
  }
  store::WorkerRelease rel;
  rel.component = "worker";
  rel.version = v;
  // This is the time of the call, not a date from the registry, so a repeated Notify passes a new
  // time to Upsert.
  rel.published_at = opts_.now();
  rel.assets = std::move(*assets);
  if (auto st = releases_->Upsert(ctx, rel); !st) {
    return base::Wrap(st.error(), "upsert worker release");
  }
  return rel;
}

base::Result<std::vector<store::WorkerRelease>> ReleaseService::List(const base::Context& ctx) {
  return releases_->List(ctx);
}

}  // namespace salverin::api::releases
