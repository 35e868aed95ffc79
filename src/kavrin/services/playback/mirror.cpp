#include <fmt/format.h>

#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

// The signature covers the expiry as written, so "exp=0123" is not "exp=123".
std::string Signature(std::string_view key, std::string_view path, std::string_view exp) {
  return base::HexEncode(base::HmacSha256(key, fmt::format("{}\n{}", exp, path)));
}

// The one value of key in the query; empty when it is absent or given more than once, so that a
// mirror and this check can never read different values from one URL.
std::string OnlyValue(const http::Values& q, std::string_view key) {
  auto all = q.All(key);
  return all.size() == 1 ? all.front() : "";
}

// Decimal seconds without sign or padding tricks: 1 to 18 digits.
std::optional<int64_t> ParseExpiry(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

}  // namespace

base::Result<std::string> LoadMirrorKey(std::string_view data_dir) {
  std::string path = base::path::Join({std::string(data_dir), std::string(kMirrorKeyFile)});
  auto key = base::LoadOrCreateKeyFile(path);
  if (!key) return base::Wrap(key.error(), "load the mirror key");
  return key;
}

std::string SignedMirrorURL(std::string_view base, std::string_view folder, std::string_view path,
                            std::string_view key, base::Time exp) {
  std::string url = MirrorURL(base, folder, path);
  std::string_view signed_path = std::string_view(url).substr(base.size());
  int64_t e = base::UnixSeconds(exp);
  std::string exp_text = std::to_string(e);
  return fmt::format("{}?exp={}&sig={}", url, exp_text, Signature(key, signed_path, exp_text));
}

base::Status CheckMirrorURL(std::string_view key, std::string_view path, std::string_view query,
                            base::Time now) {
  http::Values q = http::ParseQuery(query);
  std::string exp_text = OnlyValue(q, "exp");
  std::string sig = OnlyValue(q, "sig");
  if (exp_text.empty() || sig.empty()) {
    return base::WithDetail(ErrMirrorDenied, "missing signature");
  }
  auto exp = ParseExpiry(exp_text);
  if (!exp) return base::WithDetail(ErrMirrorDenied, "bad expiry");
  if (!base::ConstantTimeEqual(sig, Signature(key, path, exp_text))) {
    return base::WithDetail(ErrMirrorDenied, "bad signature");
  }
  if (base::UnixSeconds(now) > *exp) return base::WithDetail(ErrMirrorDenied, "expired");
  return base::Ok();
}

}  // namespace kavrin::playback
