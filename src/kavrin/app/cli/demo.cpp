/*
 * Parses the flags by hand, opens the database, lists the users and passes them to ResetDemo,
 * which clears profiles before it prunes devices. Each step returns its error at once, so text
 * reaches out only when clearing and pruning have both succeeded.
 */
#include "kavrin/app/cli/demo.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/text.h"
#include "kavrin/app/cli/tooldb.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::cli {

namespace {

constexpr std::string_view kDemoResetUsage =
    "Usage of demo-reset:\n"
    "  -keep-devices duration\n"
    "    \thow long a device that joined without approval is kept (default 168h0m0s)\n";

// The message goes to standard error with the flag list, while the returned error carries the
// message alone. It is copied for printing before it is moved into the error.
base::Error FlagFailure(std::string msg) {
  base::text::WriteAll(2, msg + "\n" + std::string(kDemoResetUsage));
  return base::Error(std::move(msg));
}

}  // namespace

base::Result<DemoResetFlags> ParseDemoResetFlags(const std::vector<std::string>& args) {
  DemoResetFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A "--", a lone "-" or the first word without a dash ends the parsing; arguments from there
    // on are not looked at.
    if (a == "--") break;
    if (!a.starts_with("-") || a == "-") break;
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=": "keep-devices=1h30m" gives the value "1h30m" and the name
    // "keep-devices". The value is taken first because name still holds both parts. An empty value
    // after "=" counts as given and goes on to the duration parser.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help comes back as an error too, so asking for it never leads on to a reset.
    if (name == "h" || name == "help") {
      base::text::WriteAll(2, kDemoResetUsage);
      return std::unexpected(base::Error("flag: help requested"));
    }
    if (name != "keep-devices") {
      return std::unexpected(FlagFailure("flag provided but not defined: -" + name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(FlagFailure("flag needs an argument: -keep-devices"));
      }
      // The next argument is taken as it stands, even when it starts with a dash, and the
      // increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    auto d = base::ParseDuration(*value);
    if (!d) {
      return std::unexpected(FlagFailure("invalid value " + base::Quote(*value) +
                                         " for flag -keep-devices: parse error"));
    }
    // When the flag is repeated, the last value wins.
    f.keep_devices = *d;
  }
  return f;
}

base::Result<std::string> ResetDemo(const base::Context& ctx, store::Profiles& profiles,
                                    store::ProfileState& state,
                                    const std::vector<store::User>& users, base::Duration keep,
                                    base::Time now) {
  int reset = 0;
  for (const auto& u : users) {
    if (u.role == "admin") continue;
    if (auto st = state.ResetProfileState(ctx, u.id); !st) {
      return std::unexpected(base::Wrapf(st.error(), "reset {}", u.name));
    }
    ++reset;
  }
  // Reached only when no profile reset failed. With keep at 168h the cutoff lies 168 hours before
  // now.
  auto removed = profiles.PruneOpenDevices(ctx, now - keep);
  if (!removed) return std::unexpected(removed.error());
  return fmt::format(
      "Reset {} member profile(s) and removed {} device(s) that joined without approval more "
      "than {} ago.\n",
      reset, *removed, base::FormatDuration(keep));
}

base::Status DemoReset(std::string* out, const std::vector<std::string>& args) {
  auto flags = ParseDemoResetFlags(args);
  if (!flags) return std::unexpected(flags.error());
  auto ctx = base::Context::Background();
  auto tdb = OpenToolDB(ctx);
  if (!tdb) return std::unexpected(tdb.error());
  // Both stores use the pool of tdb, which is declared before them and so is destroyed after them.
  store::Profiles profiles((*tdb)->Pool());
  store::ProfileState state((*tdb)->Pool());
  auto users = profiles.ListUsers(ctx);
  if (!users) return std::unexpected(users.error());
  auto text = ResetDemo(ctx, profiles, state, *users, flags->keep_devices, base::Now());
  if (!text) return std::unexpected(text.error());
  *out += *text;
  return base::Ok();
}

}  // namespace kavrin::cli
