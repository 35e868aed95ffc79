/*
 * Defines an analysis registration hook that leaves the given registry unchanged.
 */
#include "salverin/media/catalogue/entries.h"

namespace salverin::catalogue {
void RegisterAnalysis(Registry&) {}
}  // namespace salverin::catalogue
