/*
 * Checks the hash, the ranking, the quota error and the registry without network or files. The
 * hash tests feed a string through a recording read function and compare the result with a second
 * implementation or a sum worked out by hand. The registry test uses a fake provider whose cached
 * and fetched accounts differ, which shows whether a call went out.
 */
#include "kavrin/services/subtitles/provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace kavrin::subtitles::provider {
namespace {

// The hash worked out independently: size plus every little-endian word of both blocks.
std::string ExpectedHash(const std::string& data) {
  uint64_t sum = data.size();
  auto add = [&](size_t from) {
    for (size_t i = from; i < from + 65536; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, data.data() + i, 8);  // the test machine is little-endian
      sum += w;
    }
  };
  add(0);
  // Needs at least 65536 bytes; below that the unsigned subtraction would wrap.
  add(data.size() - 65536);
  return fmt::format("{:016x}", sum);
}

// Serves reads from a string and notes the offset and length asked for. The function from Func
// holds a pointer to this object, so the object must stay in place while it is used. A short_by of
// 1 returns one byte less than asked.
struct Reads {
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> calls;
  int64_t short_by = 0;
  ReadFunc Func() {
    return [this](const base::Context&, int64_t off, int64_t n) -> base::Result<std::string> {
      calls.emplace_back(off, n);
      return data.substr(off, n - short_by);
    };
  }
};

std::string Random(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Hash, Sizes) {
  auto ctx = base::Context::Background();
  {
    // One byte under the limit: refused before any read.
    Reads r{.data = std::string(65535, 'a')};
    auto h = Hash(ctx, 65535, r.Func());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "the file is too small to hash");
    EXPECT_TRUE(r.calls.empty());
  }
  {
    Reads r{.data = Random(1 << 20)};
    auto h = Hash(ctx, 1 << 20, r.Func());
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, ExpectedHash(r.data));
    // The second read starts at 1048576 - 65536 = 983040.
    EXPECT_EQ(r.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 65536}, {983040, 65536}}));
  }
  {
    // Exactly one block: both reads at 0, so every word counts twice.
    Reads r{.data = std::string(65536, '\0')};
    // Byte 0 is the lowest byte of the first word, so that word is 1 and adds 2 over the two
    // reads.
    r.data[0] = 1;
    auto h = Hash(ctx, 65536, r.Func());
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, fmt::format("{:016x}", 65536 + 2));
  }
  {
    // The sum wraps past 2^64.
    Reads r{.data = std::string(65536, '\xff')};
    auto h = Hash(ctx, 65536, r.Func());
    ASSERT_TRUE(h);
    // A word of all ones adds 2^64 - 1, which is the same as subtracting 1. With 8192 words read
    // twice, the sum is 65536 - 16384 = 49152.
    EXPECT_EQ(*h, fmt::format("{:016x}", uint64_t{65536} - 2 * 8192));
  }
  {
    Reads r{.data = Random(70000), .short_by = 1};
    auto h = Hash(ctx, 70000, r.Func());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "read 65535 bytes at 0, wanted 65536");
    // The first read already falls short, so the second is never made.
    EXPECT_EQ(r.calls.size(), 1u);
  }
}

TEST(Rank, HashMatchThenDownloadsStable) {
  std::vector<Result> rs = {{.ref = "a", .downloads = 900},
                            {.ref = "b", .hash_match = true, .downloads = 3},
                            {.ref = "c", .downloads = 900},
                            {.ref = "d", .downloads = 901}};
  Rank(rs);
  std::vector<std::string> refs;
  for (const auto& r : rs) refs.push_back(r.ref);
  // The match leads despite its 3 downloads, then 901; "a" and "c" tie at 900 and stay in input
  // order.
  EXPECT_EQ(refs, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(Quota, Messages) {
  EXPECT_EQ(MakeQuotaError({}).Message(), "subtitles: the provider's download limit is used up");
  // Given with an offset of one hour, the time is printed in UTC, an hour earlier.
  auto reset = base::ParseRFC3339("2026-03-01T01:00:00+01:00");
  ASSERT_TRUE(reset);
  auto e = MakeQuotaError({.reset = *reset});
  EXPECT_EQ(e.Message(), "the download limit resets at 2026-03-01T00:00:00Z");
  EXPECT_EQ(MakeQuotaError({.message = "come back tomorrow", .reset = *reset}).Message(),
            "come back tomorrow");
  // Wrapping must keep both the sentinel and the payload within reach.
  auto wrapped = base::Wrap(e, "download");
  EXPECT_TRUE(base::Is(wrapped, ErrQuota));
  ASSERT_NE(base::As<QuotaError>(wrapped), nullptr);
  EXPECT_EQ(base::As<QuotaError>(wrapped)->reset, *reset);
}

// A provider with an account. Account answers "ada" and LastAccount "cached", so a test can tell
// which of them filled an entry.
class Fake : public Provider, public Accounted {
 public:
  Fake(std::string id, bool ok) : id_(std::move(id)), ok_(ok) {}
  std::pair<bool, std::string> Available() const override { return {ok_, ok_ ? "" : "set it up"}; }
  base::Result<Fetched> Download(const base::Context&, const Result&) override { return Fetched{}; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return "Fake " + id_; }
  base::Result<std::vector<Result>> Search(const base::Context&, const Query&) override {
    return std::vector<Result>{};
  }
  Caps Supports() const override { return {.hash = true}; }
  base::Result<provider::Account> Account(const base::Context&) override {
    ++account_calls;
    if (fail) return base::Errorf("account down");
    return provider::Account{.name = "ada", .remaining = 7};
  }
  std::optional<provider::Account> LastAccount() const override {
    return provider::Account{.name = "cached"};
  }
  int account_calls = 0;
  bool fail = false;

 private:
  std::string id_;
  bool ok_;
};

TEST(Registry, ListCheckGet) {
  auto on = std::make_shared<Fake>("on", true);
  auto off = std::make_shared<Fake>("off", false);
  auto bad = std::make_shared<Fake>("bad", true);
  bad->fail = true;
  // The unavailable provider stands first, so the checks by position show that Available skips it
  // while List and Check keep its place.
  Registry reg({off, on, bad});
  EXPECT_EQ(reg.Get("on"), on);
  EXPECT_EQ(reg.Get("ON"), nullptr);
  ASSERT_EQ(reg.Available().size(), 2u);
  EXPECT_EQ(reg.Available()[0], on);

  auto list = reg.List();
  ASSERT_EQ(list.size(), 3u);
  // The JSON library sorts the keys. There is no account or error key, because those are written
  // only when set.
  EXPECT_EQ(nlohmann::json(list[0]).dump(),
            R"({"available":false,"id":"off","name":"Fake off","reason":"set it up",)"
            R"("supports":{"hash":true,"ids":false,"title":false}})");
  ASSERT_TRUE(list[1].account);
  EXPECT_EQ(list[1].account->name, "cached");
  // List must not have asked for the account.
  EXPECT_EQ(on->account_calls, 0);

  auto check = reg.Check(base::Context::Background());
  EXPECT_EQ(off->account_calls, 0);
  EXPECT_FALSE(check[0].account);
  ASSERT_TRUE(check[1].account);
  EXPECT_EQ(check[1].account->remaining, 7);
  // The failing provider comes back with its error and no account, and the entry before it is
  // unaffected.
  EXPECT_EQ(check[2].error, "account down");
  EXPECT_FALSE(check[2].account);
}

}  // namespace
}  // namespace kavrin::subtitles::provider
