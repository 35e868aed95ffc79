// JSON text in the exact form the system's peers and files use.
//
// The writers never throw: strings with invalid UTF-8 get U+FFFD for each bad byte, numbers that
// JSON cannot hold (NaN, infinities) are written as null.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Compact form, no trailing newline. "<", ">" and "&" are written as \u003c, \u003e, \u0026 and
// U+2028/U+2029 as \u2028/\u2029; floats in the shortest form that reads back the same
// (0.1, 100, 3.5, 1e+21, 1e-7). Object keys of nlohmann::json come out sorted.
std::string JsonCompact(const nlohmann::json& j);
std::string JsonCompact(const nlohmann::ordered_json& j);

// Indented form: each element on its own line starting with `prefix` and one `indent` per level
// ("{\n  \"a\": 1\n}"); empty arrays and objects stay "[]" and "{}". No trailing newline.
std::string JsonIndent(const nlohmann::json& j, std::string_view prefix = "",
                       std::string_view indent = "  ");
std::string JsonIndent(const nlohmann::ordered_json& j, std::string_view prefix = "",
                       std::string_view indent = "  ");

// A number as the compact writer writes it: shortest round-trip digits, plain notation from
// 1e-6 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside that range. NaN and the
// infinities, which JSON has no number for, come out as "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double v);

// A string as a JSON string literal with the escapes above (html = false leaves "<", ">" and
// "&" as they are).
std::string JsonQuote(std::string_view s, bool html = true);

// Sets `out` from the member `key` of the object `j` (nlohmann::json or ordered_json) when the
// member is there and not null; leaves `out` as it is otherwise. A member of the wrong type
// throws nlohmann's type_error, as get<T>() does.
template <typename J, typename T>
void ReadMember(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// ReadMember for an optional field: sets `out` to the member's value when the member is there and
// not null; leaves `out` as it is otherwise. A member of the wrong type throws, `out` untouched.
template <typename J, typename T>
void ReadOptional(const J& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

}  // namespace base
