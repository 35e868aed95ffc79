// Fuzz target for the dialect translator: any statement text, however broken, must come back
// translated (or copied) without crashing, hanging or reading outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrin/pgsqlite/pgsqlite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  (void)kavrin::pgsqlite::Translate(sql);
  (void)kavrin::pgsqlite::RewriteDistinctOn(sql);
  return 0;
}
