/*
 * Finds a row's value by column name and turns search text into a LIKE pattern.
 */
#include "kavrin/store/helpers.h"

#include <cctype>

namespace kavrin::store {

// The first column of that name wins; the pointer refers into this row's values.
const db::Value* RowView::Find(std::string_view column) const {
  for (size_t i = 0; i < fields_.size() && i < values_.size(); ++i) {
    if (fields_[i].name == column) return &values_[i];
  }
  return nullptr;
}

std::string likePattern(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Wildcards are escaped to match literally: " 50%_a " becomes "50\%\_a".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kavrin::store
