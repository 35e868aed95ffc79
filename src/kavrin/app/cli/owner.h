// The owner tool: names the owner profile and sets its password, the password with which
// devices join the server.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::cli {

// The `owner` command: in_fd is the input (a terminal gets its echo switched off while the
// password is typed), out collects what is printed.
base::Status Owner(int in_fd, std::string* out, const std::vector<std::string>& args);

// Hashes and stores the password and makes the profile the owner.
base::Status SetOwner(const base::Context& ctx, store::Profiles& profiles, const std::string& id,
                      const std::string& password);

// The requested profile (name compared trimmed and without regard to case), else the owner,
// else the first admin, else the first profile.
base::Result<store::User> PickOwner(const std::vector<store::User>& users,
                                    const std::string& requested);

// Prints prompt to out_fd and reads one line from in_fd without its line end; echo is off while
// a terminal is read.
base::Result<std::string> ReadSecret(int in_fd, int out_fd, const std::string& prompt);

}  // namespace kavrin::cli
