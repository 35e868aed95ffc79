/*
 * Checks the order in which PickOwner falls back and how ReadSecret splits piped input into lines.
 */
#include "kavrin/app/cli/owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrin::cli {
namespace {

TEST(PickOwner, Rules) {
  auto user = [](std::string name, std::string role, bool owner) {
    store::User u;
    u.id = name;
    u.name = name;
    u.role = role;
    u.owner = owner;
    return u;
  };
  std::vector<store::User> users = {user("Kid", "member", false), user("Mum", "admin", false),
                                    user("Dad", "admin", true)};
  EXPECT_EQ(PickOwner(users, "")->name, "Dad");
  // Without an owner the first admin in list order wins, so Mum comes before Dad although both are
  // admins.
  users[2].owner = false;
  EXPECT_EQ(PickOwner(users, "")->name, "Mum");
  EXPECT_EQ(PickOwner({user("Kid", "member", false)}, "")->name, "Kid");
  EXPECT_EQ(PickOwner(users, " kid ")->name, "Kid");
  EXPECT_EQ(PickOwner(users, "Gran").error().Message(),
            "no profile is called \"Gran\"; profiles: Kid, Mum, Dad");
  EXPECT_EQ(PickOwner({}, "").error().Message(), "there are no profiles yet");
}

TEST(ReadSecret, LinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The first line ends in "\r\n" and the second has no line end, which covers both the trimming
  // and a last line closed by end of input.
  std::string in = "first\r\nsecond";
  ASSERT_EQ(::write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ::close(fds[1]);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  EXPECT_EQ(*ReadSecret(fds[0], out[1], "P: "), "first");
  EXPECT_EQ(*ReadSecret(fds[0], out[1], "Again: "), "second");
  EXPECT_FALSE(ReadSecret(fds[0], out[1], "More: "));
  ::close(out[1]);
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  // A pipe has no echo to switch off, so only the prompts appear, with no line breaks between
  // them.
  EXPECT_EQ(std::string(buf, n), "P: Again: More: ");
  ::close(fds[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace kavrin::cli
