/*
 * Runs publications on real temporary folders and checks the resulting tree, the returned record
 * and the error text. Store lays out a share and a valid destination, and the body given to Sheet
 * tells which publication a file on disk came from. Races need no threads: the swap hook in
 * Options changes the folders after Publish has looked at the output and before the real Swap
 * runs. Staging then shows whether a working folder was left behind.
 */
#include "salverin/worker/publish/publish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing.h"

namespace salverin::worker::publish {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("publish") {}
};

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

// A missing file reads as an empty string, so a comparison with non-empty text also checks that
// the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "extra" is no field of the record and must not reach source.json. The time lies in January by
// its own offset but in February in UTC, which the journal check relies on.
nlohmann::json SourceParam() {
  return {{"library_id", "lib1"},
          {"rel_path", "Films/A.mkv"},
          {"size", 1234},
          {"mtime", "2024-01-01T00:00:00Z"},
          {"inode", 77},
          {"signature", "sig"},
          {"content_version", 3},
          {"output_root", "/store"},
          {"created", "2024-01-31T23:30:00-02:00"},
          {"extra", "dropped"}};
}

// Makes one listed file in a subfolder, one file that is not listed, and a "count" key that
// Publish has to pass through. The body is captured by value because the producer outlives this
// call.
Producer Sheet(std::string body) {
  return [body](const std::string& dir) -> base::Result<nlohmann::json> {
    WriteFile(dir + "/sheets/trickplay.jpg", body);
    WriteFile(dir + "/unlisted.txt", "u");
    return nlohmann::json{{"files", {{{"role", "sheet"}, {"rel", "sheets/trickplay.jpg"}}}},
                          {"count", 4}};
  };
}

// The file beside the store makes the share count as mounted; without it Publish would refuse, as
// UnmountedShareIsNeverCreated shows. Neither root nor dst is created here, so the first
// publication has to make them.
struct Store {
  TempDir d;
  std::string root;
  std::string dst;
  Store() {
    WriteFile(d / "share/other", "");  // the share is mounted
    root = d / "share/store";
    dst = root + "/ab/cd/abcdef12/v3/trickplay@1";
  }
};

TEST(PublishTest, PublishesFilesSourceMarkersAndJournal) {
  Store s;
  std::string scratch = s.d / "work/salverin/j.1";
  auto res = Publish(scratch, s.dst, "Worker-A", {{"source", SourceParam()}}, Sheet("jpeg!"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ((*res)["count"], 4);
  ASSERT_EQ((*res)["files"].size(), 1u);
  EXPECT_EQ((*res)["files"][0]["bytes"], 5);
  EXPECT_EQ(ReadFile(s.dst + "/sheets/trickplay.jpg"), "jpeg!");
  // Replacing the folder whole copies the entire scratch tree, listed or not.
  EXPECT_TRUE(fs::exists(s.dst + "/unlisted.txt"));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(s.root + "/ab/cd/abcdef12/v3/.tmp-worker-a"));
  EXPECT_EQ(ReadFile(s.root + "/ab/cd/abcdef12/v3/source.json"),
            "{\n"
            "  \"library_id\": \"lib1\",\n"
            "  \"rel_path\": \"Films/A.mkv\",\n"
            "  \"size\": 1234,\n"
            "  \"mtime\": \"2024-01-01T00:00:00Z\",\n"
            "  \"inode\": 77,\n"
            "  \"signature\": \"sig\",\n"
            "  \"content_version\": 3,\n"
            "  \"output_root\": \"/store\",\n"
            "  \"created\": \"2024-01-31T23:30:00-02:00\"\n"
            "}\n");
  for (const char* m : {".plexignore", ".ignore", ".nomedia"}) {
    EXPECT_TRUE(fs::exists(s.root + "/" + m)) << m;
  }
  // 23:30 on 31 January at -02:00 is 01:30 UTC on 1 February, hence the month 2024-02 and the Unix
  // time 1706751000.
  EXPECT_TRUE(fs::exists(s.root + "/.journal/lib1/2024-02/1706751000-abcdef12"));

  // Publishing again replaces the folder whole.
  auto again = Publish(scratch, s.dst, "Worker-A", nlohmann::json::object(),
                       [](const std::string& dir) -> base::Result<nlohmann::json> {
                         WriteFile(dir + "/b.txt", "b");
                         return nlohmann::json::object();
                       });
  ASSERT_TRUE(again) << again.error().Message();
  // The producer returned no "files" at all, yet the result carries an empty array.
  EXPECT_EQ((*again)["files"], nlohmann::json::array());
  EXPECT_TRUE(fs::exists(s.dst + "/b.txt"));
  EXPECT_FALSE(fs::exists(s.dst + "/sheets"));
}

TEST(PublishTest, RefusesPathsOutsideTheLayoutBeforeAnything) {
  Store s;
  std::string scratch = s.d / "work/salverin/j.1";
  // The first four each spoil the valid path in one place: capitals in the file id, a leading zero
  // in the version, the "ab" level missing, a capital in the operation. The last is laid out
  // properly but would have "/" as its store root.
  for (std::string dst :
       {s.root + "/ab/cd/ABcdef12/v3/trickplay@1", s.root + "/ab/cd/abcdef12/v03/trickplay@1",
        s.root + "/cd/abcdef12/v3/trickplay@1", s.root + "/ab/cd/abcdef12/v3/Trickplay@1",
        std::string("/ab/cd/abcd/v1/x@1")}) {
    bool ran = false;
    auto res =
        Publish(scratch, dst, "w", {}, [&](const std::string&) -> base::Result<nlohmann::json> {
          ran = true;
          return nlohmann::json::object();
        });
    ASSERT_FALSE(res) << dst;
    EXPECT_TRUE(base::Is(res.error(), ErrNotOutputStore));
    EXPECT_EQ(res.error().Message(), "dst_path is not an output store directory: " + dst);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(scratch));
  }
}

TEST(PublishTest, FailuresKeepThePreviousOutput) {
  Store s;
  std::string scratch = s.d / "work/salverin/j.1";
  ASSERT_TRUE(Publish(scratch, s.dst, "w", {}, Sheet("old")));
  struct Case {
    const char* name;
    Producer produce;
    Options opts;
    const char* want_prefix;
  };
  // The missing file fails in Stage, before the swap. The injected swap error leaves staging and
  // output as they were, so Publish sees no race and gives up on the first attempt. The producer's
  // own error comes back without a prefix. Only prefixes are compared, because system error text
  // may follow.
  std::vector<Case> cases = {
      {"listed file missing",
       [](const std::string&) -> base::Result<nlohmann::json> {
         return nlohmann::json{{"files", {{{"role", "x"}, {"rel", "missing.jpg"}}}}};
       },
       {},
       "published file missing.jpg: "},
      {"swap fails", Sheet("new"),
       Options{[](const std::string&, const std::string&, bool) -> base::Status {
         return base::Errorf("exchange: injected");
       }},
       "publish "},
      {"producer fails",
       [](const std::string&) -> base::Result<nlohmann::json> { return base::Errorf("boom"); },
       {},
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Publish(scratch, s.dst, "w", {}, c.produce, c.opts);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with(c.want_prefix)) << res.error().Message();
    EXPECT_EQ(ReadFile(s.dst + "/sheets/trickplay.jpg"), "old");
    EXPECT_FALSE(fs::exists(scratch));
  }
}

// The staging folders in a version folder.
std::vector<std::string> Staging(const std::string& version_dir) {
  std::vector<std::string> out;
  // With an error code a missing version folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(version_dir, ec)) {
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(PublishTest, TwoPublicationsOfOneWorkerInOneVersionFolderBothLand) {
  // The worker makes the trick-play sheet and the chapter cards of one content version at the
  // same time: the second publication runs while the first is about to swap its staging folder
  // in, and neither clears the other's.
  Store s;
  const std::string version = s.root + "/ab/cd/abcdef12/v3";
  const std::string chapters = version + "/chapter.cards@1";
  // Starts as an error, so the test fails if the hook is never called.
  base::Result<nlohmann::json> inner = base::Errorf("not run");
  // A whole second publication runs between the first one's look and its swap. It gets no options
  // of its own, so the hook does not call itself.
  Options opts{[&](const std::string& staging, const std::string& dst, bool exists) {
    inner = Publish(s.d / "work/salverin/j.2", chapters, "Worker-A", {}, Sheet("cards"));
    return Swap(staging, dst, exists);
  }};
  auto outer = Publish(s.d / "work/salverin/j.1", s.dst, "Worker-A", {}, Sheet("sheet"), opts);
  ASSERT_TRUE(outer) << outer.error().Message();
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(ReadFile(s.dst + "/sheets/trickplay.jpg"), "sheet");
  EXPECT_EQ(ReadFile(chapters + "/sheets/trickplay.jpg"), "cards");
  EXPECT_EQ(Staging(version), std::vector<std::string>{});
}

TEST(PublishTest, APublicationThatLosesARaceIsMadeAgain) {
  struct Case {
    const char* name;
    bool published_before;
    // What happens between the look at the output folder and the first swap.
    std::function<void(const std::string& staging, const std::string& dst)> meanwhile;
  };
  // In the first case staging and output vanish together, so the exchange fails and the second
  // attempt renames into a new version folder. In the second the rename finds no staging folder.
  // In the third RENAME_NOREPLACE meets an output that was absent at the look, and the next
  // attempt exchanges it away, other.jpg included. In the fourth the exchange has no target left,
  // and the next attempt is a plain rename.
  const std::vector<Case> cases = {
      {"a clean-up removes the version folder", true,
       [](const std::string&, const std::string& dst) {
         fs::remove_all(fs::path(dst).parent_path());
       }},
      {"a clean-up removes the staging folder", false,
       [](const std::string& staging, const std::string&) { fs::remove_all(staging); }},
      {"another publication puts the output in place", false,
       [](const std::string&, const std::string& dst) { WriteFile(dst + "/other.jpg", "other"); }},
      {"another publication's clean-up takes the output away", true,
       [](const std::string&, const std::string& dst) { fs::remove_all(dst); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    if (c.published_before) {
      ASSERT_TRUE(Publish(s.d / "work/salverin/j.0", s.dst, "w", {}, Sheet("old")));
    }
    int swaps = 0;
    Options opts{[&](const std::string& staging, const std::string& dst, bool exists) {
      // Only the first swap is disturbed, so the second must succeed and the count ends at 2.
      if (++swaps == 1) c.meanwhile(staging, dst);
      return Swap(staging, dst, exists);
    }};
    auto res = Publish(s.d / "work/salverin/j.1", s.dst, "w", {{"source", SourceParam()}},
                       Sheet("new"), opts);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(swaps, 2);
    EXPECT_EQ(ReadFile(s.dst + "/sheets/trickplay.jpg"), "new");
    EXPECT_FALSE(fs::exists(s.dst + "/other.jpg"));
    EXPECT_TRUE(fs::exists(s.root + "/ab/cd/abcdef12/v3/source.json"));
    EXPECT_EQ(Staging(s.root + "/ab/cd/abcdef12/v3"), std::vector<std::string>{});
  }
}

TEST(PublishTest, APublicationThatKeepsLosingStopsAndKeepsThePreviousOutput) {
  Store s;
  ASSERT_TRUE(Publish(s.d / "work/salverin/j.0", s.dst, "w", {}, Sheet("old")));
  int swaps = 0;
  Options opts{[&](const std::string& staging, const std::string& dst, bool exists) {
    ++swaps;
    // Removing staging before each swap makes every attempt a lost race, so Publish stops after
    // its three attempts. The failed exchange never touches the old output.
    fs::remove_all(staging);
    return Swap(staging, dst, exists);
  }};
  auto res = Publish(s.d / "work/salverin/j.1", s.dst, "w", {}, Sheet("new"), opts);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("publish " + s.dst + ": exchange "))
      << res.error().Message();
  EXPECT_EQ(swaps, 3);
  EXPECT_EQ(ReadFile(s.dst + "/sheets/trickplay.jpg"), "old");
  EXPECT_EQ(Staging(s.root + "/ab/cd/abcdef12/v3"), std::vector<std::string>{});
}

// The clips of one film are runs of one operation: each publication puts its own files into the
// shared folder and takes away only its own, so a film's preview survives its hover clip.
TEST(PublishTest, PublicationsThatShareAFolderKeepEachOthersFiles) {
  Store s;
  const std::string dst = s.root + "/ab/cd/abcdef12/v3/preview.clip@1";
  const std::string version = s.root + "/ab/cd/abcdef12/v3";
  auto clips = [](std::vector<std::pair<std::string, std::string>> made) -> Producer {
    return [made](const std::string& dir) -> base::Result<nlohmann::json> {
      nlohmann::json files = nlohmann::json::array();
      for (const auto& [name, body] : made) {
        WriteFile(dir + "/" + name, body);
        files.push_back({{"role", "clip"}, {"rel", name}});
      }
      WriteFile(dir + "/a-0.pcm", "samples");  // left in the scratch folder, never published
      return nlohmann::json{{"files", files}};
    };
  };
  // For "preview" this owns preview.mp4 and preview.hevc.mp4. A publication need not make both:
  // the hover run below makes only hover.mp4, and the absent second file is no error.
  auto owns = [](const std::string& stem) {
    return Options{.shared = Shared{.owns = {stem + ".mp4", stem + ".hevc.mp4"}}};
  };
  const std::string scratch = s.d / "work/salverin/j.1";
  auto preview =
      Publish(scratch, dst, "Worker-A", {{"source", SourceParam()}},
              clips({{"preview.mp4", "p1"}, {"preview.hevc.mp4", "ph"}}), owns("preview"));
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ((*preview)["files"][0]["bytes"], 2);
  auto hover = Publish(scratch, dst, "Worker-A", {{"source", SourceParam()}},
                       clips({{"hover.mp4", "hover"}}), owns("hover"));
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_EQ((*hover)["files"][0]["bytes"], 5);
  EXPECT_EQ(ReadFile(dst + "/preview.mp4"), "p1");
  EXPECT_EQ(ReadFile(dst + "/preview.hevc.mp4"), "ph");
  EXPECT_EQ(ReadFile(dst + "/hover.mp4"), "hover");
  // A shared folder receives listed files only, unlike one that is replaced whole.
  EXPECT_FALSE(fs::exists(dst + "/a-0.pcm"));
  EXPECT_TRUE(fs::exists(version + "/source.json"));
  EXPECT_TRUE(fs::exists(s.root + "/.journal/lib1/2024-02/1706751000-abcdef12"));

  // Made again without its HEVC copy, the preview replaces its own files only.
  ASSERT_TRUE(
      Publish(scratch, dst, "Worker-A", {}, clips({{"preview.mp4", "p2"}}), owns("preview")));
  EXPECT_EQ(ReadFile(dst + "/preview.mp4"), "p2");
  EXPECT_FALSE(fs::exists(dst + "/preview.hevc.mp4"));
  EXPECT_EQ(ReadFile(dst + "/hover.mp4"), "hover");
  // A run that makes nothing (the film found too short) leaves none of its own behind.
  ASSERT_TRUE(Publish(scratch, dst, "Worker-A", {}, clips({}), owns("preview")));
  EXPECT_FALSE(fs::exists(dst + "/preview.mp4"));
  EXPECT_EQ(ReadFile(dst + "/hover.mp4"), "hover");
  // Listing the folder itself also catches a left-over part of a shared publication, as those are
  // written here and Staging looks only in the version folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dst)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hover.mp4"});
  EXPECT_EQ(Staging(version), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(scratch));

  // A listed file that would leave the folder is refused, and nothing changes.
  for (const char* rel : {"sub/x.mp4", "../x.mp4", ".hidden.mp4"}) {
    // "sub/x.mp4" fails for its slash, the other two for their leading dot. The names are checked
    // before the removal step, so hover.mp4 stays although this run owns it and did not make it.
    auto bad = Publish(
        scratch, dst, "Worker-A", {},
        [rel](const std::string& dir) -> base::Result<nlohmann::json> {
          WriteFile(dir + "/x.mp4", "x");
          return nlohmann::json{{"files", {{{"role", "clip"}, {"rel", rel}}}}};
        },
        owns("hover"));
    ASSERT_FALSE(bad) << rel;
    EXPECT_EQ(ReadFile(dst + "/hover.mp4"), "hover") << rel;
  }
}

TEST(PublishTest, UnmountedShareIsNeverCreated) {
  TempDir d;
  // An existing but empty folder stands for a mount point with nothing mounted. The producer still
  // runs, since the store root is checked after it, but nothing may be created beneath the mount
  // point.
  fs::create_directories(d / "mnt");
  auto res = Publish(d / "work/s", d / "mnt/store/ab/cd/abcd/v1/trickplay@1", "w", {}, Sheet("x"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("output store: ")) << res.error().Message();
  EXPECT_FALSE(fs::exists(d / "mnt/store"));
}

TEST(PublishTest, JournalNeedsAPlainLibraryIdAndATime) {
  catalogue::Source src;
  src.created = "2024-01-31T23:30:00-02:00";
  // The time is valid throughout this loop, so only the library id can be the reason for refusal;
  // below it is the other way round.
  for (std::string lib : {"", "..", "a/b"}) {
    src.library_id = lib;
    EXPECT_FALSE(JournalMarkerOf("/store", "abcdef12", src)) << lib;
  }
  src.library_id = "lib";
  src.created = "yesterday";
  EXPECT_FALSE(JournalMarkerOf("/store", "abcdef12", src));
}

}  // namespace
}  // namespace salverin::worker::publish
