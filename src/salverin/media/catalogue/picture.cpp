/*
 * Defines a picture registration hook that adds nothing to the registry.
 */
#include "salverin/media/catalogue/entries.h"

namespace salverin::catalogue {
void RegisterPicture(Registry&) {}
}  // namespace salverin::catalogue
