// Release versions and channels: Semantic Versioning with or without a leading "v", and the
// channels "stable", "beta" and "nightly" that choose which of them this server follows.
#pragma once

#include <string>
#include <string_view>

namespace kavrin::update {

// One leading "v" removed, then "v" put in front.
std::string Canonical(std::string_view v);
// A full release version: MAJOR.MINOR.PATCH with optional pre-release and build parts, no
// leading zeros; shorthand forms such as "1.2" are not release versions.
bool ValidVersion(std::string_view v);
// Semantic Versioning precedence (build metadata ignored): -1, 0 or 1. A version that doesn't
// parse sorts below every valid one; two such versions are equal.
int CompareVersions(std::string_view a, std::string_view b);
// The version without one leading "v".
std::string_view WithoutV(std::string_view v);

// "stable" for a version without a pre-release part (or one that doesn't parse), "nightly" for a
// pre-release beginning with "nightly", "beta" for any other pre-release.
std::string DefaultChannel(std::string_view version);
// Whether the channel lists the version: nightly every version; beta releases and pre-releases
// other than nightlies; any other channel only releases.
bool InChannel(std::string_view channel, std::string_view version);

}  // namespace kavrin::update
