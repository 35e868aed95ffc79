// Lexical paths with forward slashes (URL paths, names inside the library, paths sent between
// peers). Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::path {

// The shortest equivalent path: repeated slashes collapsed, "." elements removed, "x/.."
// removed, ".." at the start of an absolute path removed, trailing slash dropped; "" becomes ".".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);

// The last element, trailing slashes ignored: "a/b/" -> "b", "" -> ".", "///" -> "/".
std::string Base(std::string_view p);

// All but the last element, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string Dir(std::string_view p);

// The extension of the last element including the dot ("x/a.tar.gz" -> ".gz"), or "".
std::string Ext(std::string_view p);

bool IsAbs(std::string_view p);

// Splits after the last slash: {dir with its slash, file}.
std::pair<std::string, std::string> Split(std::string_view p);

// True when p, cleaned, is root (cleaned) or lies below it; ".." never escapes. Lexical only:
// symbolic links are not looked at.
bool Within(std::string_view root, std::string_view p);

}  // namespace base::path
