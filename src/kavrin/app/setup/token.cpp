/*
 * Keeps two one-line text files in the data folder: a secret that is made on demand and an address
 * that the caller supplies. Both are written atomically with mode 0600 and a closing newline,
 * which loading trims off again, so a value comes back as it was saved.
 */
#include "kavrin/app/setup/token.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

namespace kavrin::setup {

namespace {

std::string TokenPath(const std::string& data_dir) { return data_dir + "/" + kTokenFile; }
std::string AddressPath(const std::string& data_dir) { return data_dir + "/" + kAddressFile; }

base::Status Unlink(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove {}: {}", p, std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> LoadToken(const std::string& data_dir) {
  auto data = base::fs::ReadFile(TokenPath(data_dir));
  if (!data) return data.error();
  return std::string(base::text::TrimSpace(*data));
}

base::Result<std::string> EnsureToken(const std::string& data_dir) {
  auto tok = LoadToken(data_dir);
  if (tok && !tok->empty()) return *tok;
  // Only a missing or blank file leads to a new token. Any other read error is returned, so a
  // token that exists but cannot be read just now is not replaced, which would break the links
  // already given out.
  if (!tok && !base::Is(tok.error(), base::fs::ErrNotExist)) return tok.error();
  auto fresh = base::RandomURLToken(24);
  if (!fresh) return fresh.error();
  if (auto st = base::fs::WriteAtomic(TokenPath(data_dir), *fresh + "\n", 0600); !st) {
    return st.error();
  }
  return *fresh;
}

base::Status RemoveToken(const std::string& data_dir) { return Unlink(TokenPath(data_dir)); }

base::Status SaveAddress(const std::string& data_dir, const std::string& addr) {
  return base::fs::WriteAtomic(AddressPath(data_dir), addr + "\n", 0600);
}

base::Result<std::string> LoadAddress(const std::string& data_dir) {
  auto data = base::fs::ReadFile(AddressPath(data_dir));
  if (!data) return data.error();
  return std::string(base::text::TrimSpace(*data));
}

base::Status RemoveAddress(const std::string& data_dir) { return Unlink(AddressPath(data_dir)); }

}  // namespace kavrin::setup
