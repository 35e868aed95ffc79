// The `serve` command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavrin/app/cmd/dispatch.h"

namespace kavrin::cmd {

// Where the program's releases are published.
inline constexpr std::string_view kReleaseBase = "https://releases.kavrin.invalid/";

// Remembers the program's argument list and working folder for a restart.
void SetProgramArgs(const std::vector<std::string>& argv);

// The exit status of `serve`; does not return when the process restarts.
int Serve(const std::vector<std::string>& argv);

// The address of this build's release, or "" for a development build.
std::string ReleaseURL(std::string_view version, std::string_view base_url = kReleaseBase);

// How processes on this computer reach a listener at addr.
std::string LoopbackURL(const std::string& addr);

}  // namespace kavrin::cmd
