#include "salverin/worker/mediacheck/share.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "salverin/worker/mediacheck/mediacheck.h"

namespace salverin::worker::mediacheck {

base::Result<struct stat> ShareInfo(std::string_view op, const std::string& path) {
  auto st = std::make_shared<struct stat>();
  bool follow = op != "lstat";
  auto s = Shares().Do(op, path, Shares().Limit(), [st, path, follow, op = std::string(op)] {
    int rc = follow ? ::stat(path.c_str(), st.get()) : ::lstat(path.c_str(), st.get());
    if (rc != 0) return base::Status(PathErrno(op, path, errno));
    return base::Ok();
  });
  if (!s) return s.error();
  return *st;
}

base::Status ShareRemove(const std::string& path) {
  return Shares().Do("remove", path, Shares().Limit(), [path] {
    if (::remove(path.c_str()) != 0) return base::Status(PathErrno("remove", path, errno));
    return base::Ok();
  });
}

base::Status ShareRename(const std::string& from, const std::string& to) {
  return Shares().Do("rename", from, Shares().Limit(), [from, to] {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Status(PathErrno("rename", from + " " + to, errno));
    }
    return base::Ok();
  });
}

base::Status ShareMkdirAll(const std::string& path, mode_t mode) {
  return Shares().Do("mkdir", path, Shares().Limit(),
                     [path, mode] { return base::fs::MkdirAll(path, mode); });
}

std::optional<int> ShareDropped(const base::Error& err) {
  auto code = ErrnoOf(err);
  if (!code) return std::nullopt;
  switch (*code) {
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ESTALE:
      return code;
    default:
      return std::nullopt;
  }
}

}  // namespace salverin::worker::mediacheck
