// Fuzz target for the decoders of the Plex account service's and media servers' answers, JSON
// and XML alike, and of the import request body: the first byte picks the decoder, the rest is
// the body. Decoded items
// keep only non-empty file paths, and their outside ids are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavrin/services/plex/importer.h"
#include "kavrin/services/plex/plex.h"

namespace {

void CheckItem(const kavrin::plex::Item& it) {
  for (const auto& f : it.Files()) {
    if (f.empty()) std::abort();
  }
  auto ids = it.IDs();
  if (!ids.imdb.empty() && !ids.imdb.starts_with("tt")) std::abort();
  if (ids.tmdb < 0 || ids.tvdb < 0) std::abort();
  if (ids.imdb.find('?') != std::string::npos) std::abort();
  (void)ids.String();
  (void)it.LegacyShow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plex = kavrin::plex;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      (void)plex::DecodePin(body);
      break;
    case 1:
      (void)plex::DecodeAuthToken(body);
      break;
    case 2:
      (void)plex::DecodeAccount(body);
      break;
    case 3:
      (void)plex::DecodeHomeUsers(body);
      break;
    case 4:
      (void)plex::DecodeServers(body);
      break;
    case 5:
      (void)plex::DecodeSections(body);
      break;
    case 6:
      (void)plex::DecodeAccounts(body);
      break;
    case 7:
      if (auto page = plex::DecodeItems(body)) {
        for (const auto& it : page->entries) CheckItem(it);
      }
      break;
    case 8:
      if (auto page = plex::DecodeHistory(body)) {
        for (const auto& e : page->entries) (void)e.ID();
      }
      break;
    default:
      (void)plex::DecodeImportRequest(body);
      break;
  }
  (void)plex::StatusError(500, "Internal Server Error", body);
  return 0;
}
