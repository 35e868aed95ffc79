// The farm worker's version text and build information, sent with every worker heartbeat.
#pragma once

#include <string>
#include <string_view>

namespace salverin::worker::version {

struct BuildInfo {
  std::string version;  // String()
  std::string os;       // the operating system the executable was built for: "linux", "darwin"
  std::string arch;     // the processor: "amd64", "arm64"
  bool docker = false;  // "/.dockerenv" exists
};

// The version text for a build's version, source revision and uncommitted-changes flag: any
// version other than "dev" as it is; "dev" becomes "dev+<first 7 revision characters>", with
// "-dirty" after it for a tree with uncommitted changes, or stays "dev" without a revision. An
// empty version counts as "dev".
std::string Format(std::string_view version, std::string_view revision, bool dirty);

// The version text of this build: the version its program file is stamped with when the
// program's start gave one (UseStamped), else the one it was compiled with.
std::string String();

// The version the program file is stamped with (a release's stamp, which a copy of one build
// may carry for another version); called once by the program's start before the worker runs.
void UseStamped(std::string_view version);

// This build's information; the container flag is looked up at each call.
BuildInfo Current();

}  // namespace salverin::worker::version
