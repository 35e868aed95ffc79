// Downloads the newest release into the update folder and checks it against the signed
// checksums before anyone asks to install it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/path.h"
#include "kavrin/services/update/update.h"
#include "kavrin/services/update/version.h"

namespace kavrin::update {

using updates::Progress;
using updates::Release;
namespace {

namespace fsys = std::filesystem;
using salverin::media::release::VerifySums;

// Stages one release at a time on a background thread, in a folder named after its version. Start
// launches Stage, which fetches the checksums and their signature, then the asset, and writes
// staged.json as its last step; that file marks a finished folder across restarts. mu_ guards the
// progress and running_, and Stage runs without it so that progress can be read meanwhile.
// CheckStaged repeats the verification from disk before an install and withdraws the marker if it
// fails, after which Start downloads again.
constexpr int64_t kSmallLimit = 1 << 20;
constexpr auto kReportEvery = std::chrono::milliseconds(250);

// Tries up to three times, waiting backoff and then twice backoff between tries.
template <typename F>
auto Retry(const base::Context& ctx, base::Duration backoff, F fn) -> decltype(fn()) {
  auto r = fn();
  for (int i = 1; i < 3 && !r; ++i) {
    // A cancelled wait returns the context's error instead of the last failure, and ends the tries
    // at once.
    if (!ctx.Sleep(backoff * i)) return std::unexpected(*ctx.Err());
    r = fn();
  }
  return r;
}

// Any status but 200 is an error, so Retry repeats those answers as well as broken connections.
// The body is still unread on return, which lets FetchFile stream it to disk.
base::Result<base::http::Response> Get(const base::Context& ctx, base::http::Client& client,
                                       const std::string& url, const std::string& agent,
                                       bool allow_loopback_http) {
  if (auto st = base::http::RequireHTTPS(url, allow_loopback_http); !st)
    return std::unexpected(st.error());
  base::http::Request req;
  req.method = "GET";
  auto u = base::http::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  req.url = *u;
  req.header.Set("User-Agent", agent);
  auto resp = client.Do(ctx, req);
  if (!resp) return resp;
  if (resp->status != 200) {
    return std::unexpected(base::Errorf("{} answered {} {}", url, resp->status, resp->status_text));
  }
  return resp;
}

// Writes JSON indented by two spaces, in place of an older file.
base::Status WriteJSON(const std::string& path, const nlohmann::ordered_json& j) {
  return base::fs::WriteAtomic(path, j.dump(2) + "\n", 0644);
}

// The SHA-256 of a file, as 64 lower-case hexadecimal digits.
base::Result<std::string> FileDigest(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link in place of the file, so the digest is that of a file in
  // the folder itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  base::Sha256Stream sha;
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return sha.Hex();
}

}  // namespace

Stager::Stager(StagerOptions o) : o_(std::move(o)) {
  std::tie(life_, end_) = base::WithCancel(base::Context::Background());
}

// The order matters: end_ cancels the context so a running download stops early, Wait lets the
// task record its end, and only then is the thread joined. Joining with mu_ held can't deadlock,
// because running_ turns false in the task's last locked section.
Stager::~Stager() {
  end_();
  Wait();
  std::lock_guard l(mu_);
  if (task_.joinable()) task_.join();
}

void Stager::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !running_; });
}

std::string Stager::Folder(const std::string& version) const {
  return base::path::Join({o_.dir, version});
}

// Looks only for the marker and doesn't check the files, which makes it cheap enough for each
// status request.
bool Stager::ReadyOnDisk(const std::string& version) const {
  return !o_.dir.empty() && base::fs::Exists(base::path::Join({Folder(version), "staged.json"}));
}

void Stager::Start(const Release& r) {
  if (o_.dir.empty() || !Stages(o_.method)) return;
  std::lock_guard l(mu_);
  // While a download runs, a call for another release is dropped, not queued; the next Check asks
  // again. A failed state isn't ready, so a later call for the same version starts over.
  if (running_ || (p_ && p_->version == r.version && p_->state == "ready")) return;
  // Picks up what an earlier process staged without a new download. If the files no longer verify,
  // the code falls through and Stage rebuilds the folder.
  if (ReadyOnDisk(r.version) && VerifyStaged(r.version)) {
    p_ = Progress{.version = r.version, .state = "ready"};
    return;
  }
  running_ = true;
  p_ = Progress{.version = r.version, .state = "downloading"};
  // The previous task has finished, since running_ was false, but its thread must be joined before
  // task_ is assigned: assigning over a joinable thread ends the process.
  if (task_.joinable()) task_.join();
  // The release is captured by value, as the caller's object may be gone while the download runs.
  task_ = std::thread([this, r] {
    auto st = Stage(life_, r);
    std::lock_guard l(mu_);
    running_ = false;
    if (p_) {
      p_->state = st ? "ready" : "failed";
      p_->error = st ? "" : st.error().Message();
    }
    cv_.notify_all();
  });
}

// Progress in memory comes first, so a failure or a running download is reported as such. The disk
// is asked only for versions this process hasn't handled, such as one staged before a restart.
std::optional<Progress> Stager::ProgressOf(const std::string& version) {
  {
    std::lock_guard l(mu_);
    if (p_ && p_->version == version) return p_;
  }
  if (ReadyOnDisk(version)) return Progress{.version = version, .state = "ready"};
  return std::nullopt;
}

// Starts from the signature each time and takes the expected digest from the signed list, not from
// the copy in staged.json. Editing staged.json therefore can't make a changed asset pass.
base::Status Stager::VerifyStaged(const std::string& version) const {
  std::string folder = Folder(version);
  auto sums = base::fs::ReadFile(base::path::Join({folder, "SHA256SUMS"}));
  auto sig = base::fs::ReadFile(base::path::Join({folder, "SHA256SUMS.minisig"}));
  if (!sums || !sig) return base::Errorf("the staged {} is incomplete", version);
  auto map = VerifySums("kavrin", version, *sums, *sig, o_.key);
  if (!map) return base::Errorf("the staged {}: {}", version, map.error().Message());
  std::string asset = Asset(o_.method);
  auto entry = map->find(asset);
  if (entry == map->end()) return base::Errorf("release {} has no {}", version, asset);
  auto got = FileDigest(base::path::Join({folder, asset}));
  if (!got || *got != entry->second) {
    return base::Errorf("the staged {} doesn't match its signed checksum", asset);
  }
  return base::Ok();
}

base::Status Stager::CheckStaged(const std::string& version) {
  std::lock_guard l(mu_);
  // Stage rewrites the folder while it runs, so files read now could be half-written.
  if (running_) return base::Errorf("release {} is still downloading", version);
  auto st = VerifyStaged(version);
  if (!st) {
    std::error_code ec;
    // Both traces of readiness have to go, the marker on disk and the state in memory. If p_
    // stayed ready, the Start call that follows would return without downloading.
    fsys::remove(base::path::Join({Folder(version), "staged.json"}), ec);
    if (p_ && p_->version == version) p_.reset();
  }
  return st;
}

void Stager::SetBytes(int64_t n, int64_t total) {
  std::lock_guard l(mu_);
  if (!p_) return;
  p_->bytes = n;
  p_->total = total;
}

void Stager::Prune(const std::string& keep) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(o_.dir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code ec2;
    // Only folders named like a version are removed, so other files and folders kept in the update
    // folder survive.
    if (e.is_directory(ec2) && name != keep && ValidVersion(name)) fsys::remove_all(e.path(), ec2);
  }
}

// Reads at most 1 MiB into memory. The loop stops once that size is reached, but the last read may
// go past it by almost a full buffer, so the text is cut back to the limit afterwards.
base::Result<std::string> Stager::FetchSmall(const base::Context& ctx, const std::string& url) {
  base::http::Client client({.timeout = std::chrono::minutes(30)});
  auto resp = Get(ctx, client, url, UserAgent(o_.current), o_.allow_loopback_http);
  if (!resp) return std::unexpected(resp.error());
  std::string out;
  char buf[32 << 10];
  while (static_cast<int64_t>(out.size()) < kSmallLimit) {
    auto n = resp->body->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::http::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (static_cast<int64_t>(out.size()) > kSmallLimit) out.resize(kSmallLimit);
  return out;
}

// Writes to a .part file beside the target and hashes the bytes as they pass. The rename comes
// only after the digest matches, so path never holds a partial or mismatched download from this
// method.
base::Status Stager::FetchFile(const base::Context& ctx, const std::string& url,
                               const std::string& path, const std::string& digest) {
  base::http::Client client({.timeout = std::chrono::minutes(30)});
  auto resp = Get(ctx, client, url, UserAgent(o_.current), o_.allow_loopback_http);
  if (!resp) return std::unexpected(resp.error());
  std::string part = path + ".part";
  // O_TRUNC drops what an interrupted run left behind: each try starts from the first byte, in
  // step with the fresh hash.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errorf("open {}: {}", part, std::strerror(errno));
  base::Sha256Stream sha;
  int64_t n_total = 0, announced = resp->content_length;
  auto last = std::chrono::steady_clock::now() - kReportEvery;
  bool first = true;
  base::Status copy = base::Ok();
  char buf[64 << 10];
  while (true) {
    auto n = resp->body->Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::http::ErrEOF)) copy = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // One write may take fewer bytes than asked for, so the rest is written from off onwards: of
    // 65536 bytes with 40000 taken, the next call writes 25536.
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy = base::Errorf("write {}: {}", part, std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break above leaves only the inner loop; this one stops the download after a write error.
    if (!copy) break;
    sha.Update(std::string_view(buf, *n));
    n_total += static_cast<int64_t>(*n);
    auto now = std::chrono::steady_clock::now();
    // Limits updates to about four a second, but reports the first chunk at once and the last one
    // regardless of time, so the count doesn't stop short of the announced size.
    if (first || now - last > kReportEvery || n_total == announced) {
      first = false;
      last = now;
      SetBytes(n_total, announced);
    }
  }
  // Some write errors only show when the file is closed. An earlier error is kept, since it names
  // the first cause.
  if (::close(fd) != 0 && copy) copy = base::Errorf("close {}: {}", part, std::strerror(errno));
  if (!copy) {
    ::unlink(part.c_str());
    return copy;
  }
  if (sha.Hex() != digest) {
    ::unlink(part.c_str());
    return base::Errorf("{} doesn't match its signed checksum", base::path::Base(path));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return base::Errorf("rename {}: {}", part, std::strerror(errno));
  }
  return base::Ok();
}

base::Status Stager::Stage(const base::Context& ctx, const Release& r) {
  constexpr std::string_view kManifest = "release.json";
  if (!r.manifest.ends_with(kManifest))
    return base::Errorf("release {} has no manifest", r.version);
  // The version names a folder: only a valid release version, which holds no separator.
  if (!ValidVersion(r.version) || r.version.find('/') != std::string::npos) {
    return base::Errorf("release {} has no valid version", r.version);
  }
  std::string base_url = r.manifest.substr(0, r.manifest.size() - kManifest.size());
  if (auto st = base::fs::MkdirAll(o_.dir, 0755); !st) return st;
  // Runs before the download, so the space of older versions is free when the new asset arrives.
  Prune(r.version);
  std::string folder = Folder(r.version);
  std::error_code ec;
  // Removes the old staged.json along with everything else, so a stage that fails from here on
  // can't look finished.
  fsys::remove_all(folder, ec);
  if (auto st = base::fs::MkdirAll(folder, 0755); !st) return st;

  auto sums = Retry(ctx, o_.backoff, [&] { return FetchSmall(ctx, base_url + "SHA256SUMS"); });
  if (!sums) return std::unexpected(sums.error());
  auto sig =
      Retry(ctx, o_.backoff, [&] { return FetchSmall(ctx, base_url + "SHA256SUMS.minisig"); });
  if (!sig) return std::unexpected(sig.error());
  // Checked before the asset is requested, so a bad signature costs two small downloads and not
  // the large one. The version is part of the check, as is the product name.
  auto map = VerifySums("kavrin", r.version, *sums, *sig, o_.key);
  if (!map) return base::Errorf("release {}: {}", r.version, map.error().Message());
  std::string asset = Asset(o_.method);
  auto entry = map->find(asset);
  if (entry == map->end() || entry->second.empty()) {
    return base::Errorf("release {} has no {}", r.version, asset);
  }
  std::string path = base::path::Join({folder, asset});
  // A checksum mismatch is retried like a network error, so the asset may be downloaded in full up
  // to three times.
  auto fetched = Retry(ctx, o_.backoff, [&]() -> base::Result<bool> {
    if (auto st = FetchFile(ctx, base_url + asset, path, entry->second); !st) {
      return std::unexpected(st.error());
    }
    return true;
  });
  if (!fetched) return std::unexpected(fetched.error());
  // The sums and the signature are stored exactly as received, because VerifyStaged checks the
  // signature over these bytes again later.
  if (auto st = base::fs::WriteAtomic(base::path::Join({folder, "SHA256SUMS"}), *sums, 0644); !st) {
    return st;
  }
  if (auto st = base::fs::WriteAtomic(base::path::Join({folder, "SHA256SUMS.minisig"}), *sig, 0644);
      !st) {
    return st;
  }
  // The disk image can't be run, so the trial is left out for it. A program runs only after its
  // digest matched, and must report the release's own version: a file saying 1.2.0 in release
  // 1.3.0 fails the stage.
  if (asset != "Kavrin-Server.dmg") {
    ::chmod(path.c_str(), 0755);
    auto said = (o_.run_version ? o_.run_version : RunVersion)(ctx, path);
    if (!said)
      return base::Errorf("the downloaded {} doesn't run: {}", asset, said.error().Message());
    if (*said != r.version)
      return base::Errorf("the downloaded {} says it is {}", asset, base::Quote(*said));
  }
  nlohmann::ordered_json staged{{"version", r.version},
                                {"asset", asset},
                                {"sha256", entry->second},
                                {"staged_at", base::FormatRFC3339(base::Now())}};
  // Must stay the last step: ReadyOnDisk takes this file as proof that everything before it
  // succeeded.
  return WriteJSON(base::path::Join({folder, "staged.json"}), staged);
}

}  // namespace kavrin::update
