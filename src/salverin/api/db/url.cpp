/*
 * Chooses the address of the coordinator's database from the data folder and the server's own URL.
 * A PostgreSQL URL is rewritten to name the coordinator's schema, but a local SQLite file takes
 * precedence over it until a marker beside the file says that it was moved.
 */
#include "base/url.h"

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "salverin/api/db/db.h"

namespace salverin::api::db {

// Gives nothing for another scheme or an unreadable query. Any search_path already in the URL is
// replaced, and the fragment is put back at the end.
std::optional<std::string> FollowURL(std::string_view server_url) {
  size_t colon = server_url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = server_url.substr(0, colon);
  if (!base::text::EqualFoldASCII(scheme, "postgres") &&
      !base::text::EqualFoldASCII(scheme, "postgresql")) {
    return std::nullopt;
  }
  std::string_view rest = server_url;
  std::string_view fragment;
  // The fragment is cut first, so a '?' inside it isn't taken for the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto values = base::url::ParseQuery(query);
  if (!values) return std::nullopt;
  values->Set("search_path", kDataFolder);
  return std::string(rest) + "?" + values->Encode() + std::string(fragment);
}

namespace {

// Whether a file is there; only "does not exist" is absence, any other failure is an error.
base::Result<bool> Present(const std::string& path) {
  auto info = base::fs::Stat(path);
  if (info) return true;
  if (base::Is(info.error(), base::fs::ErrNotExist)) return false;
  return std::unexpected(info.error());
}

}  // namespace

base::Result<std::string> DatabaseURL(const std::string& data_dir, std::string_view server_url) {
  std::filesystem::path folder = std::filesystem::path(data_dir) / kDataFolder;
  std::string candidate = (folder / kSQLiteFile).string();
  if (auto follow = FollowURL(server_url)) {
    auto has_file = Present(candidate);
    // A failed look at the file must not count as absence, or the server could silently start on a
    // different database.
    if (!has_file) return std::unexpected(has_file.error());
    if (!*has_file) return *follow;
    auto moved = Present((folder / kMovedMarker).string());
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return *follow;
  }
  return "sqlite:" + candidate;
}

}  // namespace salverin::api::db
