// Worker version comparison. Farm workers report their version as free text; every comparison
// of such texts goes through these two functions so that all of them accept the same forms.
//
// A text that is not empty and does not begin with "v" gets "v" put in front, then must read
// vMAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" (semantic versioning 2.0.0),
// or one of the short forms vMAJOR and vMAJOR.MINOR (no pre-release or build on those).
#pragma once

#include <string_view>

namespace salverin::api::wsemver {

// Whether the text, normalised, is a valid version. "1.2.3", "v1" and "v1.2" are; "",
// "1.2-beta", "01.2.3" and "V1.2.3" are not.
bool Valid(std::string_view version);

// True only when both texts are valid and a has lower precedence than b. Build metadata is
// ignored, a pre-release is lower than its release, and a short form equals its full form; a
// text that does not parse is never older, nor is anything older than it.
bool Older(std::string_view a, std::string_view b);

}  // namespace salverin::api::wsemver
