// Fuzz target for the player capability string a client sends with every request: any text
// must parse (or be refused) without failing, and a parsed player's canonical string must read
// back as the same player.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "kavrin/data/hls/player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hls = kavrin::hls;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hls::ParsePicture(text);
  auto player = hls::ParsePlayer(text);
  if (!player) return 0;
  nlohmann::json described = player->Desc();
  (void)base::JsonCompact(described);
  auto again = hls::ParsePlayer(player->String());
  if (!again || !(*again == *player)) std::abort();
  return 0;
}
