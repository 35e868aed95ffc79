/*
 * Runs one set of checks against both environments, so they must agree on absent, empty and set
 * variables.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace base {
namespace {

// Removes both of its variables at the end, so env is left as it was provided neither name existed
// before; the prefix keeps them clear of real ones.
void CheckEnv(Env& env, const std::string& prefix) {
  std::string a = prefix + "A", b = prefix + "B";
  env.Unset(a);
  EXPECT_FALSE(env.Lookup(a).has_value());
  EXPECT_EQ(env.Get(a), "");
  EXPECT_FALSE(env.IsSet(a));

  env.Set(a, "");
  ASSERT_TRUE(env.Lookup(a).has_value());
  EXPECT_EQ(*env.Lookup(a), "");
  EXPECT_FALSE(env.IsSet(a));  // present but empty is not set

  // A value may hold "=", so an Environ entry has to be split at its first one.
  env.Set(a, "x=y");
  env.Set(b, "2");
  EXPECT_EQ(env.Get(a), "x=y");
  EXPECT_TRUE(env.IsSet(a));
  auto all = env.Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), a + "=x=y"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), b + "=2"), all.end());

  env.Unset(a);
  env.Unset(b);
  EXPECT_FALSE(env.Lookup(a).has_value());
}

TEST(Env, MapEnv) {
  MapEnv env({{"PRESET", "1"}});
  EXPECT_EQ(env.Get("PRESET"), "1");
  CheckEnv(env, "T_");
  EXPECT_EQ(env.Environ(), std::vector<std::string>{"PRESET=1"});
}

TEST(Env, ProcessEnv) { CheckEnv(ProcessEnv(), "KAVRIN_BASE_ENV_TEST_"); }

}  // namespace
}  // namespace base
