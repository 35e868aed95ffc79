// Small text helpers of the media package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrin::media {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view part);
// The last element of a path after trailing slashes are removed; "." for an empty path and "/"
// for a path of slashes only.
std::string_view BaseName(std::string_view path);
// The first byte upper-cased.
std::string UpperFirst(std::string_view s);

}  // namespace kavrin::media
