/*
 * Checks the path, parsing, manifest and journal functions of the output store against literal
 * expected values. The layout tests work on strings alone, while the manifest and journal tests
 * build real folders under a temporary root that is removed when the test ends. Workers and
 * servers compute these paths independently, so the literals pin a shared format: changing one
 * means changing what existing stores on disk must look like. The manifest tests write, read back
 * and then pick the newest version, and the journal test needs both a manifest and a marker on
 * disk before a file can be found.
 */
#include "media/catalogue/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"

namespace salverin::catalogue {
namespace {

namespace fs = std::filesystem;

// Owns one uniquely named folder for the life of a test. Declare it before anything that uses its
// path, because destruction deletes the whole tree.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable buffer rather
    // than a literal.
    std::string tmpl = (fs::temp_directory_path() / "catalogue-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // Owner rights are put back first so that a test which took them away can still be cleaned up.
    // Both calls take an error code because an exception leaving a destructor would end the test
    // program.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Turns a failed result into a recorded test failure and an empty string, so the caller's
// comparison can go on without reading a missing value. The error is only asked for when the
// expectation fails, since gtest evaluates the streamed part only then.
std::string Must(const base::Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "";
}

TEST(OutputStoreLayoutTest, Paths) {
  EXPECT_EQ(Must(FileDir("/s", "AB12cd-9", 3)), "/s/ab/12/ab12cd-9/v3");
  // Four characters is the shortest accepted id: "ab" and "cd" use all of it for the two folder
  // levels.
  EXPECT_EQ(Must(FileDir("/s", "abcd", 3)), "/s/ab/cd/abcd/v3");
  EXPECT_EQ(OpDir("Chapter.Cards", 1), "chapter.cards@1");
  // The root's trailing slash must not double up in the joined path.
  EXPECT_EQ(Must(OutputDir("/s/", "abcdef", 1, "trickplay", 1)), "/s/ab/cd/abcdef/v1/trickplay@1");
  EXPECT_EQ(Must(TempDir("Worker-7")), ".tmp-worker-7");
  EXPECT_EQ(Must(TempDir("nas.local-0a1f")), ".tmp-nas.local-0a1f");
  // Second 86400 is midnight on 2 January 1970 UTC, which gives the month folder 1970-01.
  EXPECT_EQ(Must(JournalMarker("/s", "lib-1", "ABCDEF", base::FromUnix(86400))),
            "/s/.journal/lib-1/1970-01/86400-abcdef");
}

TEST(OutputStoreLayoutTest, IdsThatCouldLeaveTheirFolderAreRefused) {
  struct Case {
    std::string what;
    base::Result<std::string> got;
  } cases[] = {
      {"short id", FileDir("/s", "abc", 1)},
      {"dot-dot id", FileDir("/s", "../../etc", 1)},
      {"slash id", FileDir("/s", "ab/cd", 1)},
      {"dotted id", FileDir("/s", "ab.cd", 1)},
      {"version 0", FileDir("/s", "abcd", 0)},
      {"operation with a slash", OutputDir("/s", "abcd", 1, "../x", 1)},
      {"operation version 0", OutputDir("/s", "abcd", 1, "trickplay", 0)},
      {"worker with a slash", TempDir("../w")},
      {"worker with a backslash", TempDir("a\\b")},
      {"empty worker", TempDir("")},
      {"library with a slash", JournalMarker("/s", "a/b", "abcd", base::FromUnix(1))},
      {"library ..", JournalMarker("/s", "..", "abcd", base::FromUnix(1))},
      {"empty library", JournalMarker("/s", "", "abcd", base::FromUnix(1))},
  };
  // The value is dereferenced only when the expectation fails, which is exactly when there is one
  // to print.
  for (const auto& c : cases) EXPECT_FALSE(c.got) << c.what << ": " << *c.got;
  EXPECT_EQ(FileDir("/s", "../../etc", 1).error().Message(),
            "output store: bad file id \"../../etc\"");
  EXPECT_EQ(JournalMarker("/s", "a/b", "abcd", base::FromUnix(1)).error().Message(),
            "journal: bad library id \"a/b\"");
}

TEST(OutputStoreLayoutTest, JournalMonthIsUTC) {
  // 23:30 on 31 January at UTC-5 is 04:30 on 1 February in UTC.
  auto t = base::ParseRFC3339("2024-01-31T23:30:00-05:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(JournalMonth(*t), "2024-02");
}

// The seconds end at the first "-", so later hyphens stay in the id: "86400-ab-cd-ef" gives 86400
// and "ab-cd-ef". Upper case is refused here although JournalMarker accepts it, because that
// function lower-cases the id before it writes a name.
TEST(OutputStoreLayoutTest, ParseJournalMarker) {
  struct Case {
    std::string name;
    std::optional<JournalMark> want;
  } cases[] = {
      {"86400-abcd", JournalMark{86400, "abcd"}},
      {"86400-ab-cd-ef", JournalMark{86400, "ab-cd-ef"}},
      {"86400-abc", std::nullopt},
      {"0-abcd", std::nullopt},
      {"86x-abcd", std::nullopt},
      {"86400-ABCD", std::nullopt},
      {"86400", std::nullopt},
      {"-abcd", std::nullopt},
      {"+5-abcd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseJournalMarker(c.name), c.want) << c.name;
}

// Parsing accepts one spelling for each folder. If "v01" were read as 1, two folders could claim
// the same version.
TEST(OutputStoreLayoutTest, CanonicalFolderNames) {
  EXPECT_EQ(ParseVersionDir("v12"), 12);
  EXPECT_FALSE(ParseVersionDir("v0"));
  EXPECT_FALSE(ParseVersionDir("v01"));
  EXPECT_FALSE(ParseVersionDir("v+1"));
  EXPECT_FALSE(ParseVersionDir("V1"));
  ASSERT_TRUE(ParseOpDir("chapter.cards@1"));
  EXPECT_EQ(ParseOpDir("chapter.cards@1")->op, "chapter.cards");
  EXPECT_FALSE(ParseOpDir("Trickplay@1"));
  EXPECT_FALSE(ParseOpDir("trickplay@01"));
  EXPECT_FALSE(ParseOpDir("trickplay@0"));
  EXPECT_FALSE(ParseOpDir("@1"));

  auto got = ParseOutputDir("/s/ab/cd/abcdef/v2/audio.fingerprint@1");
  ASSERT_TRUE(got);
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments.
  EXPECT_EQ(*got, (OutputFolder{"/s", "abcdef", 2, "audio.fingerprint", 1}));
  // Each path breaks the round trip in one way, such as a trailing slash, a missing root or a
  // padded version. In "/s/ab/ce/abcdef" the second level should be "cd", taken from the id's
  // third and fourth characters.
  for (std::string bad : {"/s/ab/cd/abcdef/v2/audio.fingerprint@1/", "/s/ab/ce/abcdef/v2/x@1",
                          "/s/AB/CD/ABCDEF/v2/x@1", "/s/ab/cd/abcdef/v02/x@1", "/etc/passwd",
                          "ab/cd/abcdef/v2/x@1", "/s/ab/cd/abcdef/v2/../x@1"}) {
    EXPECT_FALSE(ParseOutputDir(bad)) << bad;
  }
}

// The manifest's part files in a folder.
std::vector<std::string> Parts(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The prefix stops before the "-" so that it matches both a randomly suffixed part and the
    // plain ".part" name, but not the finished manifest.
    if (e.path().filename().string().starts_with("source.json.part")) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

TEST(OutputStoreManifestTest, WrittenIndentedThroughAPartFile) {
  TempFolder tmp;
  // The inode, signature and created time stay at their defaults, and the expected text has no
  // keys for them. The keys that are written follow the order of the struct, not the alphabet.
  Source s{.library_id = "lib-1",
           .rel_path = "Films/A.mkv",
           .size = 123,
           .mtime = "2024-01-02T03:04:05Z",
           .content_version = 2,
           .output_root = "/s"};
  ASSERT_TRUE(WriteSource(tmp.Path(), s));
  auto text = base::fs::ReadFile(tmp.Path() + "/source.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"library_id\": \"lib-1\",\n"
            "  \"rel_path\": \"Films/A.mkv\",\n"
            "  \"size\": 123,\n"
            "  \"mtime\": \"2024-01-02T03:04:05Z\",\n"
            "  \"content_version\": 2,\n"
            "  \"output_root\": \"/s\"\n"
            "}\n");
  EXPECT_EQ(Parts(tmp.Path()), std::vector<std::string>{});
  // Keys left out of the JSON must come back as the defaults for this equality to hold.
  EXPECT_EQ(ReadSource(tmp.Path()), s);
}

TEST(OutputStoreManifestTest, AWriteLeavesAnotherWritersPartAlone) {
  // Another publication of the same content version is half-way through its own write.
  TempFolder tmp;
  const std::string theirs = tmp.Path() + "/source.json.part";
  { std::ofstream(theirs) << "{\n  \"library_id\""; }
  ASSERT_TRUE(WriteSource(tmp.Path(), Source{.rel_path = "a"}));
  EXPECT_EQ(ReadSource(tmp.Path()), Source{.rel_path = "a"});
  auto left = base::fs::ReadFile(theirs);
  ASSERT_TRUE(left) << "the other writer's part file was taken";
  EXPECT_EQ(*left, "{\n  \"library_id\"");
}

TEST(OutputStoreManifestTest, FailedWriteLeavesNoPart) {
  // A folder in the manifest's place fails the rename, also for root.
  TempFolder tmp;
  fs::create_directories(tmp.Path() + "/source.json/x");
  EXPECT_FALSE(WriteSource(tmp.Path(), Source{.rel_path = "a"}));
  EXPECT_EQ(Parts(tmp.Path()), std::vector<std::string>{});
  // Here the version folder itself is absent. WriteSource does not create it, so a caller has to
  // make the folder first.
  EXPECT_FALSE(WriteSource(tmp.Path() + "/missing", Source{.rel_path = "a"}));
}

// Writes raw text, including manifests that WriteSource would not produce, and creates the parent
// folders. The temporary stream closes at the end of its statement, so the content is on disk when
// this returns.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Going down from the top, v5 has a rel_path of the wrong type, v4 an empty one and v3 does not
// parse, so v1 wins. "v010" and "v0" hold good JSON but are not canonical names; read as 10, the
// first would have won. Adding a readable v2 then moves the answer to 2.
TEST(OutputStoreManifestTest, NewestReadableVersion) {
  TempFolder tmp;
  std::string dir = tmp.Path() + "/ab/cd/abcd";
  ASSERT_TRUE(fs::create_directories(dir + "/v1"));
  ASSERT_TRUE(WriteSource(dir + "/v1", Source{.library_id = "l", .rel_path = "one"}));
  Put(dir + "/v3/source.json", "{not json");
  Put(dir + "/v4/source.json", R"({"rel_path": ""})");
  Put(dir + "/v5/source.json", R"({"rel_path": 5})");
  Put(dir + "/v010/source.json", R"({"rel_path": "padded"})");
  Put(dir + "/v0/source.json", R"({"rel_path": "zero"})");
  auto got = NewestSource(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1);
  EXPECT_EQ(got->second.rel_path, "one");
  Put(dir + "/v2/source.json", R"({"rel_path": "two", "library_id": "l"})");
  EXPECT_EQ(NewestSource(dir)->first, 2);
  EXPECT_FALSE(NewestSource(tmp.Path() + "/nothing"));
}

TEST(OutputStoreJournalTest, FilesCreatedAfterATime) {
  TempFolder tmp;
  const std::string& root = tmp.Path();
  // Follows the order of a real publication: folder, manifest, then marker. A failed ASSERT inside
  // the lambda leaves only the lambda, not the test.
  auto publish = [&](const std::string& id, const std::string& lib, int64_t created) {
    auto dir = FileDir(root, id, 1);
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    ASSERT_TRUE(WriteSource(*dir, Source{.library_id = lib, .rel_path = id, .content_version = 1}));
    auto marker = JournalMarker(root, lib, id, base::FromUnix(created));
    ASSERT_TRUE(marker);
    Put(*marker, "");
  };
  // This is 14 November 2023 in UTC, and 60 days before it is 15 September, so the older marker
  // lies in the 2023-09 folder.
  const int64_t t = 1700000000;                // November 2023
  publish("aaaa-1", "lib-1", t);               // at T: not after it
  publish("bbbb-2", "lib-1", t + 1);           // after T
  publish("cccc-3", "lib-1", t - 86400 * 60);  // an earlier month
  publish("dddd-4", "lib-2", t + 5);           // another library
  // A marker in lib-1 for a file whose manifest names another library.
  Put(Must(JournalMarker(root, "lib-1", "dddd-4", base::FromUnix(t + 5))), "");
  // Names that are no markers.
  Put(root + "/.journal/lib-1/2023-11/junk", "");

  auto got = JournalSince(root, "lib-1", base::FromUnix(t));
  ASSERT_TRUE(got);
  // Only "bbbb-2" remains: the bound itself is excluded, and the lib-1 marker for "dddd-4" is late
  // enough but its manifest names lib-2.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "bbbb-2");
  EXPECT_EQ((*got)[0].source.rel_path, "bbbb-2");

  // A library that never had a marker gives an empty list, while a malformed library id is an
  // error.
  auto none = JournalSince(root, "lib-9", base::FromUnix(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = JournalSince(root, "../lib-1", base::FromUnix(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "journal: bad library id \"../lib-1\"");
}

TEST(OutputStoreRecordsTest, JSONForms) {
  nlohmann::json prior = Prior{.id = "abcd", .content_version = 2};
  // Plain nlohmann::json sorts its keys, so content_version comes before id. Empty strings are
  // dropped, but outputs is written even when empty.
  EXPECT_EQ(prior.dump(), R"({"content_version":2,"id":"abcd","outputs":[]})");
  nlohmann::json file = File{.role = "clip", .rel = "clip.mp4"};
  EXPECT_EQ(file.dump(), R"({"rel":"clip.mp4","role":"clip"})");
  Prior back =
      nlohmann::json::parse(
          R"({"id":"abcd","content_version":2,"outputs":[{"op":"trickplay","v":1,"bytes":9}]})")
          .get<Prior>();
  EXPECT_EQ(back.outputs, (std::vector<PriorOutput>{{"trickplay", 1, 9}}));
}

}  // namespace
}  // namespace salverin::catalogue
