#include "kavrin/services/preview/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"

namespace kavrin::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFile[] = "3f2b8c1e-0d4a-4b6e-9f10-2a3b4c5d6e7f";
// Sorts after kFile, since '3' comes before 'a'.
constexpr char kOther[] = "aa000000-0000-4000-8000-000000000001";

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("preview-cache") {}
};

void Write(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is whole
  // when Write returns.
  std::ofstream(path, std::ios::binary) << body;
}

// A copy that waits until released, counting its calls.
class GatedCopy {
 public:
  base::Result<int64_t> operator()(const std::string& src, const std::string& dst) {
    // Counted before blocking, so a test can watch this number to learn that a copy has started
    // while the gate is still shut.
    calls++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    // The gate's mutex is not held during the file work, so copies let through together do not
    // queue behind one another.
    lock.unlock();
    auto body = base::fs::ReadFile(src);
    if (!body) return std::unexpected(body.error());
    Write(dst, *body);
    return static_cast<int64_t>(body->size());
  }
  void Open() {
    {
      // Set under the mutex so that a waiter which has just found the gate shut cannot go to sleep
      // after the notification and miss it. The gate never shuts again, so later copies pass
      // straight through.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Atomic because tests poll it without taking the mutex.
  std::atomic<int> calls{0};

 private:
  // The mutex and condition variable make this type uncopyable, which is why tests pass it as
  // std::ref: std::function needs a copyable target.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A settable clock.
struct FakeClock {
  // Atomic because the test moves the clock while the cache may read it from a background copy.
  std::atomic<int64_t> s{1'000'000};
  base::Time Now() const { return base::Time(std::chrono::seconds(s.load())); }
};

using CopyFn = std::function<base::Result<int64_t>(const std::string&, const std::string&)>;

// A copy that writes a small file but reports size bytes, so eviction shows with a tiny fixture.
CopyFn ReportingCopy(int64_t size) {
  // The source is ignored, so tests can name a path that does not exist. The cache accounts for
  // the returned size, not for the single byte written.
  return [size](const std::string&, const std::string& dst) -> base::Result<int64_t> {
    Write(dst, "x");
    return size;
  };
}

// The defaults 2 and 5 give the "/v2/" and "@5/" parts of the expected keys.
store::ArtifactRecord Rec(std::string remote, int64_t content = 2, int64_t op = 5) {
  return store::ArtifactRecord{
      .bytes = 10, .remote_path = std::move(remote), .content_version = content, .op_version = op};
}

// A trailing slash is ignored when taking the last element, so "/share/out/clip.mp4/" still gives
// "clip.mp4". The "/share/.." case must fall back to the kind's name, or the key would climb out
// of its folder. The last three rows are ids refused for their form, one of them a UUID in upper
// case.
TEST(SheetKey, NamesTheCopyByFileVersionsAndLastElement) {
  struct Case {
    std::string id, kind, remote;
    std::optional<std::string> want;
  } cases[] = {
      {kFile, "trickplay", "/share/out/sheet.jpg",
       std::string(kFile) + "/v2/trickplay@5/sheet.jpg"},
      {kFile, "trickplay", "/", std::string(kFile) + "/v2/trickplay@5/trickplay.jpg"},
      {kFile, "trickplay", ".", std::string(kFile) + "/v2/trickplay@5/trickplay.jpg"},
      {kFile, "trickplay", "", std::string(kFile) + "/v2/trickplay@5/trickplay.jpg"},
      {kFile, "chapters", "/share/..", std::string(kFile) + "/v2/chapters@5/chapters.jpg"},
      {kFile, "preview", "/share/out/clip.mp4/", std::string(kFile) + "/v2/preview@5/clip.mp4"},
      {"a", "trickplay", "/x.jpg", std::nullopt},
      {"..", "trickplay", "/x.jpg", std::nullopt},
      {"3F2B8C1E-0D4A-4B6E-9F10-2A3B4C5D6E7F", "trickplay", "/x.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SheetKey(c.id, c.kind, Rec(c.remote)), c.want) << c.id << " " << c.remote;
  }
}

// Only the first copy is awaited before the gate opens. The second thread may join that copy or
// arrive late and find it finished; the count must be 1 in both cases.
TEST(Cache, ConcurrentMissesShareOneCopy) {
  TempDir tmp;
  Write(tmp / "share/a.jpg", "sheet");
  GatedCopy gate;
  Cache cache(tmp / "cache", {.copy = std::ref(gate)});
  const std::string key = *SheetKey(kFile, "trickplay", Rec(tmp / "share/a.jpg"));

  base::Result<std::string> got[2];
  std::thread a([&] { got[0] = cache.Get(base::Context::Background(), key, tmp / "share/a.jpg"); });
  std::thread b([&] { got[1] = cache.Get(base::Context::Background(), key, tmp / "share/a.jpg"); });
  while (gate.calls == 0) std::this_thread::sleep_for(1ms);
  gate.Open();
  a.join();
  b.join();
  EXPECT_EQ(gate.calls, 1);
  ASSERT_TRUE(got[0]) << got[0].error().Message();
  ASSERT_TRUE(got[1]) << got[1].error().Message();
  EXPECT_EQ(*got[0], *got[1]);
  EXPECT_EQ(*base::fs::ReadFile(*got[0]), "sheet");
  EXPECT_EQ(cache.Stats().entries, 1);
  // Five bytes is the length of "sheet", counted once for the shared copy.
  EXPECT_EQ(cache.Stats().bytes, 5);
}

// The gate stays shut past the 250 ms deadline, so the first request must give up while its copy
// is still blocked.
TEST(Cache, MissPastTheDeadlineFinishesInTheBackground) {
  TempDir tmp;
  Write(tmp / "share/a.jpg", "sheet");
  GatedCopy gate;
  Cache cache(tmp / "cache",
              {.deadline = [] { return base::Duration(250ms); }, .copy = std::ref(gate)});
  const std::string key = *SheetKey(kFile, "trickplay", Rec(tmp / "share/a.jpg"));

  auto first = cache.Get(base::Context::Background(), key, tmp / "share/a.jpg");
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrStillFetching)) << first.error().Message();
  EXPECT_EQ(first.error().Message(), "the sheet is still being fetched from the share");

  // A request that ends first gets its own error; the copy goes on.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call and with the copy still blocked, so the context's error has to win
  // over ErrStillFetching.
  cancel();
  auto ended = cache.Get(ctx, key, tmp / "share/a.jpg");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled)) << ended.error().Message();

  gate.Open();
  // Fetch has no deadline, so it returns only once the copy is in. The final count of 1 shows that
  // neither the cancelled request nor this call started another.
  ASSERT_TRUE(cache.Fetch(key, tmp / "share/a.jpg"));
  auto later = cache.Get(base::Context::Background(), key, tmp / "share/a.jpg");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(gate.calls, 1);
}

TEST(Cache, FailedCopyLeavesNothingAndIsTriedAgain) {
  TempDir tmp;
  // With no options set this runs the default file copy and accepts sources from any folder.
  Cache cache(tmp / "cache", {});
  const std::string missing = tmp / "share/missing.jpg";
  const std::string key = *SheetKey(kFile, "trickplay", Rec(missing));
  auto got = cache.Get(base::Context::Background(), key, missing);
  ASSERT_FALSE(got);
  // A failed copy must report its own error instead of looking like a slow one, which callers
  // would answer by asking again.
  EXPECT_FALSE(base::Is(got.error(), ErrStillFetching));
  EXPECT_EQ(cache.Stats().entries, 0);
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + key + ".part")));

  // The same key is asked for again once the source exists, which proves that a failure is not
  // remembered.
  Write(missing, "now here");
  got = cache.Get(base::Context::Background(), key, missing);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(*got), "now here");
}

// Three copies of 4 MiB make 12 MiB against a budget of 10 MiB, so dropping the oldest leaves 8
// MiB. The failing volume statistics leave the budget as the only reason to evict, and must not
// make Fetch fail.
TEST(Cache, EvictsLeastRecentlyUsedOverBudget) {
  TempDir tmp;
  FakeClock clock;
  Cache cache(tmp / "cache", {.budget = [] { return int64_t{10} << 20; },
                              .free_space = [](const std::string&) -> base::Result<VolumeSpace> {
                                return std::unexpected(base::Error("no statistics"));
                              },
                              .copy = ReportingCopy(int64_t{4} << 20),
                              .now = [&clock] { return clock.Now(); }});
  std::vector<std::string> keys;
  for (const char* name : {"one.jpg", "two.jpg", "three.jpg"}) {
    keys.push_back(*SheetKey(kFile, "trickplay", Rec(tmp / (std::string("share/") + name))));
    ASSERT_TRUE(cache.Fetch(keys.back(), "/unused"));
    // Moves time on between copies so that each has a distinct last use and the order of eviction
    // is certain.
    clock.s += 120;
  }
  EXPECT_EQ(cache.Stats().entries, 2);
  EXPECT_EQ(cache.Stats().bytes, int64_t{8} << 20);
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + keys[0])));
  EXPECT_TRUE(fs::exists(tmp / ("cache/" + keys[1])));
  EXPECT_TRUE(fs::exists(tmp / ("cache/" + keys[2])));
}

// Evicting one entry brings 1 available byte to 31, still below 50, and a second brings it to 61,
// which is enough. The fake keeps answering 1, so the cache has to add up the freed sizes itself
// to stop at two.
TEST(Cache, EvictsForFreeSpaceAndOrdersTiesByKey) {
  TempDir tmp;
  FakeClock clock;
  // 1 byte available of 1000: the floor is 50. Every entry reports 30 bytes, so two must go.
  std::atomic<bool> tight{false};
  Cache cache(tmp / "cache",
              {.free_space = [&tight](const std::string&) -> base::Result<VolumeSpace> {
                 return VolumeSpace{.available = tight ? 1 : 1000, .total = 1000};
               },
               .copy = ReportingCopy(30),
               .now = [&clock] { return clock.Now(); }});
  // Same last use for all but the newest; ties go in key order.
  const std::string c = *SheetKey(kFile, "trickplay", Rec("/s/c.jpg"));
  const std::string a = *SheetKey(kFile, "trickplay", Rec("/s/a.jpg"));
  const std::string b = *SheetKey(kFile, "trickplay", Rec("/s/b.jpg"));
  ASSERT_TRUE(cache.Fetch(c, "/unused"));
  ASSERT_TRUE(cache.Fetch(a, "/unused"));
  ASSERT_TRUE(cache.Fetch(b, "/unused"));
  clock.s += 10;
  // Switched on only now: with 1000 bytes available the first three copies evict nothing.
  tight = true;
  const std::string d = *SheetKey(kOther, "trickplay", Rec("/s/d.jpg"));
  ASSERT_TRUE(cache.Fetch(d, "/unused"));
  EXPECT_EQ(cache.Stats().entries, 2);
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + a)));
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + b)));
  EXPECT_TRUE(fs::exists(tmp / ("cache/" + c)));
  EXPECT_TRUE(fs::exists(tmp / ("cache/" + d)));
}

// Two files of 600 bytes exceed the budget of 1000, so one must go.
TEST(Cache, StartUpDropsPartialCopiesAndTrims) {
  TempDir tmp;
  const std::string key_old = std::string(kFile) + "/v1/trickplay@1/old.jpg";
  const std::string key_new = std::string(kFile) + "/v1/chapters@1/new.jpg";
  Write(tmp / ("cache/" + key_old), std::string(600, 'o'));
  Write(tmp / ("cache/" + key_new), std::string(600, 'n'));
  Write(tmp / ("cache/" + key_new + ".part"), std::string(5000, 'p'));
  // After a restart the file's modification time stands in for its last use. The older file also
  // has the later key ("trickplay" after "chapters"), so key order alone would evict the wrong
  // one.
  fs::last_write_time(tmp / ("cache/" + key_old), fs::file_time_type::clock::now() - 1h);

  Cache cache(tmp / "cache", {.budget = [] { return int64_t{1000}; },
                              .free_space = [](const std::string&) -> base::Result<VolumeSpace> {
                                return VolumeSpace{.available = 1000, .total = 1000};
                              }});
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + key_new + ".part")));
  EXPECT_EQ(cache.Stats().entries, 1);
  EXPECT_EQ(cache.Stats().bytes, 600);
  EXPECT_FALSE(fs::exists(tmp / ("cache/" + key_old)));
  // The emptied folders above the evicted copy go too, the cache folder stays.
  EXPECT_FALSE(fs::exists(tmp / (std::string("cache/") + kFile + "/v1/trickplay@1")));
  EXPECT_TRUE(fs::exists(tmp / "cache"));
}

TEST(Cache, ForgetTakesOnlyAFileIDAndDropsItsCopies) {
  TempDir tmp;
  Write(tmp / "cache/keep.txt", "k");
  Cache cache(tmp / "cache", {.copy = ReportingCopy(7)});
  ASSERT_TRUE(cache.Fetch(*SheetKey(kFile, "trickplay", Rec("/s/a.jpg")), "/unused"));
  ASSERT_TRUE(cache.Fetch(*SheetKey(kOther, "trickplay", Rec("/s/a.jpg")), "/unused"));
  // The third entry is keep.txt, indexed at start although its name is not shaped like a key.
  ASSERT_EQ(cache.Stats().entries, 3);

  // Includes names that would reach the cache folder itself, its parent or an existing entry if
  // they were joined to the path unchecked.
  for (const char* bad : {"", "..", ".", "a/b", "../cache", "keep.txt"}) {
    cache.Forget(bad);
    EXPECT_EQ(cache.Stats().entries, 3) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp / "cache/keep.txt"));

  cache.Forget(kFile);
  EXPECT_EQ(cache.Stats().entries, 2);
  // One copy of 7 bytes and the 1 byte of keep.txt remain.
  EXPECT_EQ(cache.Stats().bytes, 8);
  EXPECT_FALSE(fs::exists(tmp / (std::string("cache/") + kFile)));
  EXPECT_TRUE(fs::exists(tmp / (std::string("cache/") + kOther)));
}

TEST(Cache, CopiesOnlyRegularFilesUnderTheRoots) {
  TempDir tmp;
  Write(tmp / "share/ok.jpg", "ok");
  Write(tmp / "secret/key.pem", "secret");
  // The link lies inside the root but leads out of it, so checking the path without resolving
  // links would let it through.
  fs::create_symlink(tmp / "secret/key.pem", tmp / "share/link.jpg");
  fs::create_directories(tmp / "share/folder.jpg");
  Cache cache(tmp / "cache", {.roots = [&] { return std::vector<std::string>{tmp / "share"}; }});

  struct Case {
    std::string source;
    bool ok;
  } cases[] = {
      {tmp / "share/ok.jpg", true},    {tmp / "share/../share/ok.jpg", true},
      {tmp / "secret/key.pem", false}, {tmp / "share/../secret/key.pem", false},
      {tmp / "share/link.jpg", false}, {tmp / "share/folder.jpg", false},
      {"share/ok.jpg", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own key; with a shared one, the copy from an accepted case would answer
    // the refused ones.
    const std::string key = std::string(kFile) + "/v0/trickplay@0/" + std::to_string(n++);
    auto got = cache.Get(base::Context::Background(), key, c.source);
    EXPECT_EQ(got.has_value(), c.ok) << c.source;
  }
  // Two of the sources are accepted, and refused ones must leave no entry.
  EXPECT_EQ(cache.Stats().entries, 2);
}

}  // namespace
}  // namespace kavrin::preview
