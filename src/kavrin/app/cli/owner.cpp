/*
 * Runs the owner command from its flag to the stored result. Owner parses the arguments, takes a
 * password from the environment, opens the database, lets PickOwner choose a profile, and prompts
 * through ReadSecret only when the environment gave no password. SetOwner then writes the hash and
 * moves the ownership. Failures come back as errors and end the run at that step, so nothing is
 * written by SetOwner until both the profile and the password have been accepted.
 */
#include "kavrin/app/cli/owner.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/env.h"
#include "base/text.h"
#include "kavrin/app/cli/tooldb.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"

namespace kavrin::cli {

namespace {

constexpr std::string_view kOwnerUsage =
    "Usage of owner:\n"
    "  -profile string\n"
    "    \tthe profile to make the owner (default: the current owner, or the first admin)\n";

// The "profile" flag, parsed the way the platform's flag parser does.
base::Result<std::string> ParseOwnerFlags(const std::vector<std::string>& args) {
  // Stays empty when the flag is absent or given as "-profile=", and PickOwner reads empty as
  // "choose by default". When the flag is repeated the last one wins.
  std::string profile;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (!a.starts_with("-") || a == "-") break;
    // One or two dashes are equal: "--profile=Mum" becomes "profile=Mum" here and is then split
    // into the name "profile" and the value "Mum".
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      base::text::WriteAll(2, kOwnerUsage);
      return base::Error("flag: help requested");
    }
    if (name != "profile") {
      std::string msg = "flag provided but not defined: -" + name;
      base::text::WriteAll(2, msg + "\n" + std::string(kOwnerUsage));
      return base::Error(msg);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::string msg = "flag needs an argument: -profile";
        base::text::WriteAll(2, msg + "\n" + std::string(kOwnerUsage));
        return base::Error(msg);
      }
      // Moving i forward consumes the value, so the loop doesn't look at it as a flag, even if it
      // begins with a dash.
      value = args[++i];
    }
    profile = *value;
  }
  return profile;
}

// Switches a terminal's echo off for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Stays false when in_fd is no terminal or the change failed; the destructor then leaves the
    // settings alone. TCSAFLUSH also discards input typed before the switch.
    active_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

base::Result<std::string> ReadSecret(int in_fd, int out_fd, const std::string& prompt) {
  base::text::WriteAll(out_fd, prompt);
  std::string line;
  {
    // The inner scope ends before the line is trimmed and returned, so echo is back on by then;
    // the early returns restore it through the destructor too.
    EchoOff echo(in_fd);
    while (true) {
      char c;
      // Reading one byte at a time leaves everything after the line end in the descriptor, which
      // lets a second call read the next line of a pipe.
      ssize_t n = ::read(in_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (echo.Active()) base::text::WriteAll(out_fd, "\n");
        return base::Errorf("read password: {}", std::strerror(errno));
      }
      if (n == 0) {
        // With echo off the user's Enter isn't shown, so the line break is written here to keep
        // later output off the prompt's line.
        if (echo.Active()) base::text::WriteAll(out_fd, "\n");
        // Input that ends without a line end still counts as a line if it holds anything. An empty
        // line ended by Enter is a success with an empty string, unlike end of input.
        if (line.empty()) return base::Error("EOF");
        break;
      }
      if (c == '\n') {
        if (echo.Active()) base::text::WriteAll(out_fd, "\n");
        break;
      }
      line.push_back(c);
    }
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

base::Result<store::User> PickOwner(const std::vector<store::User>& users,
                                    const std::string& requested) {
  if (!requested.empty()) {
    // Only ASCII letters are folded, so other letters must match exactly.
    std::string want = base::text::ToLowerASCII(base::text::TrimSpace(requested));
    for (const auto& u : users) {
      if (base::text::ToLowerASCII(u.name) == want) return u;
    }
    std::string names;
    for (const auto& u : users) names += (names.empty() ? "" : ", ") + u.name;
    return base::Errorf("no profile is called {}; profiles: {}", base::Quote(requested), names);
  }
  for (const auto& u : users) {
    if (u.owner) return u;
  }
  for (const auto& u : users) {
    if (u.role == "admin") return u;
  }
  if (users.empty()) return base::Error("there are no profiles yet");
  return users.front();
}

base::Status SetOwner(const base::Context& ctx, store::Profiles& profiles, const std::string& id,
                      const std::string& password) {
  auto hash = profiles::HashPassword(password);
  if (!hash) return hash.error();
  // The password goes first: if storing it fails, MakeOwner isn't reached and the ownership stays
  // where it was.
  if (auto s = profiles.SetUserPassword(ctx, id, *hash); !s) return s;
  return profiles.MakeOwner(ctx, id);
}

base::Status Owner(int in_fd, std::string* out, const std::vector<std::string>& args) {
  auto requested = ParseOwnerFlags(args);
  if (!requested) return requested.error();
  base::Env& env = base::ProcessEnv();
  // The password from the environment is read once and then leaves it.
  std::string password = env.Get("KAVRIN_OWNER_PASSWORD");
  env.Unset("KAVRIN_OWNER_PASSWORD");
  auto ctx = base::Context::Background();
  auto tdb = OpenToolDB(ctx);
  if (!tdb) return std::unexpected(tdb.error());
  store::Profiles st((*tdb)->Pool(),
                     std::make_shared<store::SecretKey>((*tdb)->Config().data_dir + "/" +
                                                        store::kSecretKeyFileName));
  // Only the failure matters here; the id itself is not used.
  if (auto id = st.DefaultUserID(ctx); !id) return id.error();
  auto users = st.ListUsers(ctx);
  if (!users) return users.error();
  auto user = PickOwner(*users, *requested);
  if (!user) return user.error();
  // A variable that is set but empty counts as no password and leads to the prompts.
  if (password.empty()) {
    auto first = ReadSecret(in_fd, 1, "Password for " + user->name + ": ");
    if (!first) return first.error();
    // Checked before the second prompt, so an unacceptable password isn't typed twice.
    if (!profiles::ValidPassword(*first)) return base::Error(profiles::ErrBadPassword);
    auto second = ReadSecret(in_fd, 1, "Type it again: ");
    if (!second) return second.error();
    if (*first != *second) return base::Error("the passwords don't match");
    password = *first;
  }
  // This check is the one that covers a password from the environment, which skipped the prompts.
  if (!profiles::ValidPassword(password)) return base::Error(profiles::ErrBadPassword);
  if (auto s = SetOwner(ctx, st, user->id, password); !s) return s;
  *out += user->name + " is now the owner. Use this password to join devices to Kavrin.\n";
  return base::Ok();
}

}  // namespace kavrin::cli
