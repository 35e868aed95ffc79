/*
 * Checks the listing, statistics and queue queries of the store against a real database, with
 * small hand-made sets of files whose expected results can be worked out on paper. The fixture
 * puts libraries and finished scans in place, and its helpers then add files, retire them or
 * change rows with plain SQL where the tests go around the store's own methods. Most cases mix in
 * rows that must not show up, such as retired files, duplicates or files of another library, so a
 * dropped filter changes an expected list or sum. Library L holds most of the data, L2 tests
 * separation and L3 stays without files.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using nlohmann::ordered_json;

// The same moment as the timestamps written as text in the SQL below, so rows made through the
// store and rows made by hand agree in time.
const base::Time kListT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// Each test starts from the three libraries and two completed scans of SetUp. Both scans belong to
// L, and L3 never gets a file, which makes it the library for empty results.
class ListingsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be looked for here; otherwise the inserts below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* lib : {"L", "L2", "L3"}) {
      // $1 is bound once and used twice, so a library's name equals its id.
      Exec(
          "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $1, '/m', "
          "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
          {lib});
    }
    for (const char* scan : {"S1", "S2"}) {
      Scan s;
      s.id = scan;
      s.root = "/m";
      s.library_id = "L";
      s.state = kScanCompleted;  // a library walks one scan at a time
      s.created_at = s.updated_at = kListT0;
      ASSERT_TRUE(S().scans->Insert(Ctx(), s));
    }
  }
  FileListingStore& Listings() { return *S().file_listings; }
  // The assertion ends only this helper, not the calling test: a failed statement marks the test
  // as failed and the test goes on. The SQL is printed because the failure is reported at this
  // place, whichever call caused it.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Field order matters. Some tests fill this by position, as in {"c", "c.mkv", 1, "", 0, "L",
  // ""}, and designated initializers must follow the declared order too. A new field belongs at
  // the end, with a default.
  struct Spec {
    std::string id;
    std::string path;
    int64_t size = 1;
    std::string video;
    int64_t width = 0;
    std::string library = "L";
    std::string container = "mkv";
    std::string audio;
    double duration = 0;
  };
  // Stores one file through the real Upsert. The scan is recorded both as the current and as the
  // first one to see the file, so the file counts as new in that scan.
  void Add(const Spec& spec, const std::string& scan = "S1") {
    File f;
    f.id = spec.id;
    f.scan_id = scan;
    f.first_seen_scan_id = scan;
    f.library_id = spec.library;
    f.rel_path = spec.path;
    f.size = spec.size;
    f.mtime = f.created_at = kListT0;
    f.container = spec.container;
    f.video_codec = spec.video;
    f.audio_codec = spec.audio;
    f.width = spec.width;
    f.duration_s = spec.duration;
    // Probe data goes with a container: a spec with an empty container stands for a file that has
    // not been probed, and then the media info stays empty as well.
    if (!spec.container.empty()) f.media_info_json = R"({"format":{}})";
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Expects exactly one row to change, so a mistyped id fails here and not later as a puzzling
  // listing.
  void Retire(const std::string& id) {
    auto n = S().files->SoftDelete(Ctx(), {id});
    ASSERT_TRUE(n && *n == 1);
  }
  // Keeps the order of the files, so comparing the result checks sorting as well as membership.
  std::vector<std::string> Ids(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const File& f : files) out.push_back(f.id);
    return out;
  }
};

// Files below a folder are folded into one directory entry with their summed size. Show is 100 + 5
// + 7 = 112: the retired file's 1000 and the 9 of the file in L2 are left out.
TEST_P(ListingsTest, BrowseOneFolderLevel) {
  Add({"a", "a.mkv", 10, "h264", 1920, "L", "mkv", "aac", 60});
  Add({"e1", "Show/S1/e1.mkv", 100});
  Add({"e2", "Show/S1/e2.mkv", 5});
  Add({"x", "Show/x.mkv", 7});
  Add({"gone", "Show/gone.mkv", 1000});
  Retire("gone");
  Add({"u", "My_Films/u.mkv", 3});
  Add({"v", "MyXFilms/v.mkv", 4});
  Add({"p", "100%/p.mkv", 6});
  Add({"q", "1000/q.mkv", 8});
  Add({"other", "Show/other.mkv", 9, "", 0, "L2"});

  struct Case {
    std::string name;
    std::string prefix;
    std::vector<BrowseItem> want;
  };
  // Names come in byte order: '%' sorts before '0', and 'X' before '_'. The two literal cases have
  // a decoy each: as a LIKE pattern "My_Films/" would also match MyXFilms/, and "100%/" would also
  // match 1000/.
  const std::vector<Case> cases = {
      {"top",
       "",
       {{"100%", "directory", 6},
        {"1000", "directory", 8},
        {"MyXFilms", "directory", 4},
        {"My_Films", "directory", 3},
        {"Show", "directory", 112},
        {"a.mkv", "file", 10, "a", "mkv", 60, R"({"format":{}})"}}},
      {"one level down", "Show/", {{"S1", "directory", 105}, {"x.mkv", "file", 7, "x", "mkv"}}},
      {"underscore is literal", "My_Films/", {{"u.mkv", "file", 3, "u", "mkv"}}},
      {"percent is literal", "100%/", {{"p.mkv", "file", 6, "p", "mkv"}}},
      {"nothing below", "Nope/", {}},
  };
  for (const Case& c : cases) {
    auto got = Listings().BrowseByLibrary(Ctx(), "L", c.prefix);
    ASSERT_TRUE(got) << got.error().Message();
    for (BrowseItem& b : *got) {
      // The media info is compared in full for a.mkv only; clearing it elsewhere lets the other
      // expected items leave it out.
      if (b.type == "file" && b.name != "a.mkv") b.media_info_json.clear();
    }
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A directory carries none of a file's keys.
  auto top = Listings().BrowseByLibrary(Ctx(), "L", "");
  ASSERT_TRUE(top);
  // Index 4 is Show in the order checked above. The exact text also pins the order of the keys.
  EXPECT_EQ(ordered_json(top->at(4)).dump(), R"({"name":"Show","type":"directory","size":112})");
}

// Four files split the three listings: a is retired, b a duplicate, c unprobed, and d belongs to
// the other scan. The scan's page holds a, b and c, while the listing of new files keeps only c.
TEST_P(ListingsTest, ScanPagesNewAndUnprobedFiles) {
  Add({"b", "b.mkv"}, "S1");
  Add({"a", "a.mkv"}, "S1");
  Add({"c", "c.mkv", 1, "", 0, "L", ""}, "S1");
  Add({"d", "d.mkv"}, "S2");
  Retire("a");
  Exec("UPDATE files SET role = 'duplicate' WHERE id = 'b'");

  auto page = Listings().ListByScan(Ctx(), "S1", 2, 0);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->total, 3);  // the retired file counts
  // b was added first, so the page is sorted and does not follow the order of insertion.
  EXPECT_EQ(Ids(page->files), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page->files[0].media_info_json, R"({"format":{}})");
  // Limit 2 at offset 2 leaves the third file alone on the second page.
  page = Listings().ListByScan(Ctx(), "S1", 2, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(page->files), (std::vector<std::string>{"c"}));

  // New in the scan: live originals only.
  auto fresh = Listings().ListNewInScan(Ctx(), "S1");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(Ids(*fresh), (std::vector<std::string>{"c"}));

  // c was added with an empty container and d now has NULL; both must count as unprobed. The
  // listing covers the whole library, so d appears although it came with S2.
  Exec("UPDATE files SET container = NULL WHERE id = 'd'");
  auto unprobed = Listings().ListUnprobedByLibrary(Ctx(), "L");
  ASSERT_TRUE(unprobed) << unprobed.error().Message();
  EXPECT_EQ(Ids(*unprobed), (std::vector<std::string>{"c", "d"}));
}

// A file is missing the workflow when no step exists for this workflow, this workflow version and
// the file's current content. Only f1 has such a step; f5 is retired and f6 a duplicate, which
// leaves f2, f3, f4 and f7.
TEST_P(ListingsTest, FilesMissingAClientWorkflow) {
  Add({"f1", "Films/one.mkv"});
  Add({"f2", "Films/two.mkv"});
  Add({"f3", "Films/three.mkv"});
  Add({"f4", "Other/four.mkv"});
  Add({"f5", "Films/five.mkv"});
  Add({"f6", "Films/six.mkv"});
  Add({"f7", "Films_x/seven.mkv"});
  Retire("f5");
  Exec("UPDATE files SET role = 'duplicate' WHERE id = 'f6'");
  Exec("UPDATE files SET content_version = 2 WHERE id = 'f2'");
  // Inserts a step of workflow W with the given workflow and content versions. $1 serves as both
  // the id and the external id, so the ids must differ between calls.
  auto step = [&](const std::string& id, const std::string& file, int64_t wf_version,
                  int64_t content) {
    Exec(
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, updated_at, "
        "file_id, client_workflow_id, client_workflow_version, content_version, external_id) "
        "VALUES ($1, "
        "'/m', '', '[]', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', $2, 'W', $3, $4, $1)",
        {id, file, wf_version, content});
  };
  step("t1", "f1", 3, 0);  // content version 0 stands for the first content
  step("t2", "f2", 3, 0);  // f2 changed since: still missing
  step("t3", "f3", 2, 1);  // another workflow version

  struct Case {
    std::string name;
    std::string prefix, after;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The order is by id: by path, three.mkv (f3) would come before two.mkv (f2). The id to start
  // after is itself left out, so a caller can page by passing the last id it got. If "_" were a
  // wild card, "Films_" would match the files in Films/ too.
  const std::vector<Case> cases = {
      {"everything", "", "", 10, {"f2", "f3", "f4", "f7"}},
      {"folder", "Films/", "", 10, {"f2", "f3"}},
      {"after an id", "", "f3", 10, {"f4", "f7"}},
      {"limit", "", "", 1, {"f2"}},
      {"underscore literal", "Films_", "", 10, {"f7"}},
  };
  for (const Case& c : cases) {
    auto got = Listings().ListMissingClientWorkflow(Ctx(), "W", 3, "L", c.prefix, c.after, c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Ids(*got), c.want) << c.name;
  }
}

// The seven live files of L add up to 100 + 200 + 300 + 400 + 500 + 600 + 51 = 2151 bytes. The
// retired 9999 bytes and the file in L2 would show in nearly every figure if they slipped in.
TEST_P(ListingsTest, LibraryStatistics) {
  // Widths on the class boundaries; codecs tie 3 to 3 in L.
  Add({"a", "a.mkv", 100, "hevc", 3840, "L", "mkv", "aac", 10});
  Add({"b", "b.mkv", 200, "hevc", 1920, "L", "mkv", "aac", 20});
  Add({"c", "c.mkv", 300, "hevc", 1919, "L", "mp4", "ac3", 0});
  Add({"d", "d.mkv", 400, "h264", 1280, "L", "mp4", "", 0});
  Add({"e", "e.mkv", 500, "h264", 1279, "L", "mkv", "", 0});
  Add({"f", "f.mkv", 600, "h264", 0, "L", "mkv", "", 0});
  Add({"g", "g.mkv", 51, "", 0, "L", "", "", 0});
  Add({"gone", "gone.mkv", 9999, "vp9", 640, "L"});
  Retire("gone");
  Add({"o", "o.mkv", 10, "av1", 720, "L2"});

  auto s = Listings().StatsByLibrary(Ctx(), "L");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->file_count, 7);
  // g has an empty container and is the one file not counted as probed.
  EXPECT_EQ(s->probed_count, 6);
  EXPECT_EQ(s->total_size_bytes, 2151);
  // 2151 / 7 is 307.28..., and the fraction is dropped.
  EXPECT_EQ(s->avg_size_bytes, 307);
  EXPECT_DOUBLE_EQ(s->total_duration_s, 30);
  // g has no video codec and gets no bucket, so the codec counts add up to 6 and not to 7. The
  // same holds for files without an audio codec or a container.
  EXPECT_EQ(s->video_codecs, (std::vector<CodecBucket>{{"h264", 3, 1500}, {"hevc", 3, 600}}));
  EXPECT_EQ(s->audio_codecs, (std::vector<CodecBucket>{{"aac", 2, 300}, {"ac3", 1, 300}}));
  EXPECT_EQ(s->containers, (std::vector<CodecBucket>{{"mkv", 4, 1400}, {"mp4", 2, 700}}));
  // Unlike an empty codec, an unknown width has its own bucket: f with 600 and g with 51 make 651.
  // HD takes both 1919 and 1280, that is 300 + 400 = 700.
  EXPECT_EQ(
      s->resolutions,
      (std::vector<CodecBucket>{
          {"4K", 1, 100}, {"FHD", 1, 200}, {"HD", 2, 700}, {"SD", 1, 500}, {"Unknown", 2, 651}}));

  auto empty = Listings().StatsByLibrary(Ctx(), "L3");
  ASSERT_TRUE(empty) << empty.error().Message();
  // For a library without files the sums and the average are 0, and the bucket lists are written
  // as null, not as empty arrays.
  EXPECT_EQ(ordered_json(*empty).dump(),
            R"({"file_count":0,"probed_count":0,"total_size_bytes":0,"avg_size_bytes":0,)"
            R"("total_duration_s":0.0,"video_codecs":null,"audio_codecs":null,)"
            R"("containers":null,"resolutions":null})");

  // An empty list of ids asks for all libraries, so it must give the same result as naming the
  // three.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"L", "L2", "L3"}}) {
    auto all = Listings().StatsByLibraries(Ctx(), ids);
    ASSERT_TRUE(all) << all.error().Message();
    ASSERT_EQ(all->size(), 2u) << "a library without live files is left out";
    const LibraryCompactStats& l = all->at("L");
    EXPECT_EQ(l.file_count, 7);
    EXPECT_EQ(l.probed_count, 6);
    EXPECT_EQ(l.total_size_bytes, 2151);
    // With codecs tied 3 to 3, the dominant one is the first of the sorted buckets.
    EXPECT_EQ(l.dominant_video_codec, "h264");
    EXPECT_EQ(l.video_codecs, s->video_codecs);
    EXPECT_EQ(all->at("L2").dominant_video_codec, "av1");
  }
  auto one = Listings().StatsByLibraries(Ctx(), {"L2"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(ordered_json(one->at("L2")).dump(),
            R"({"file_count":1,"probed_count":1,"total_size_bytes":10,)"
            R"("dominant_video_codec":"av1","video_codecs":[{"name":"av1","count":1,)"
            R"("total_size_bytes":10}]})");
}

// One run waits, one runs and one is finished; the finished one adds to neither count.
TEST_P(ListingsTest, QueueCountsPerLibrary) {
  MakeRun("queued", "pending");
  MakeRun("running");
  MakeRun("done", "succeeded");
  // The run "running" has a step that is running now; "queued" none.
  Exec(
      "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, created_at, "
      "updated_at, run_id) VALUES ('t', '/m', '', '[]', 'running', $1, $1, 'running')",
      {FormatTime(base::Now())});
  auto counts = S().library_queues->QueueCountsByLibrary(Ctx(), base::Now());
  ASSERT_TRUE(counts) << counts.error().Message();
  // Comparing the whole map also shows that libraries without open runs are absent, not present
  // with zeros.
  EXPECT_EQ(*counts, (std::map<std::string, LibraryQueueCounts>{{"L", {1, 1}}}));
}

// Needs no database, hence a plain TEST without the fixture. Each class is checked on both sides
// of its boundaries, and an unknown or empty sort key falls back to the path.
TEST(ListingsRecordsTest, ClassesAndSortKeys) {
  const std::vector<std::pair<int64_t, std::string_view>> widths = {
      {0, "Unknown"}, {1, "SD"},     {1279, "SD"},  {1280, "HD"},
      {1919, "HD"},   {1920, "FHD"}, {3839, "FHD"}, {3840, "4K"}};
  for (const auto& [w, cls] : widths) EXPECT_EQ(ResolutionClass(w), cls) << w;
  EXPECT_EQ(FileSortExpression("bogus"), FileSortExpression("name"));
  EXPECT_EQ(FileSortExpression(""), "rel_path");
}

std::vector<std::string> RowIds(const std::vector<LibraryFileRow>& rows) {
  std::vector<std::string> out;
  for (const LibraryFileRow& r : rows) out.push_back(r.file.id);
  return out;
}

// The five live files of L are built so that the sort keys give different orders, and their paths
// contain "_", "%" and a backslash to test the escaping of patterns.
TEST_P(ListingsTest, FilteredFileListing) {
  Add({.id = "f1",
       .path = "Movies/b.mkv",
       .size = 300,
       .video = "hevc",
       .width = 1920,
       .audio = "aac",
       .duration = 0.001});
  Add({.id = "f2", .path = "Movies/a.mkv", .size = 300, .video = "h264", .width = 1919});
  Add({.id = "f3", .path = "a_b%/c.mkv", .size = 50, .video = "", .width = 0});
  Add({.id = "f4", .path = "axb_/d.mkv", .size = 70, .video = "h264", .width = 3840});
  Add({.id = "f5",
       .path = "TV/x\\y.mkv",
       .size = 10,
       .video = "H264",
       .width = 1280,
       .audio = "AC3"});
  Add({.id = "f6", .path = "Movies/gone.mkv", .size = 999});
  Add({.id = "f7", .path = "other.mkv", .library = "L2"});
  Retire("f6");

  struct Case {
    std::string name;
    LibraryFileQuery q;
    std::vector<std::string> want;
  };
  // Text sorts by bytes, so "H264" comes before "h264" and "TV/" before "a_b%/". Descending order
  // turns the chosen key only: f2 and f1 tie at 300 and stay in ascending path order. Resolution
  // sorts by width, not by class name, which puts 1280 before 1919 although both are HD. As wild
  // cards, "a_b%" would also match axb_/, and a search for "b_" would also find "b." in
  // Movies/b.mkv.
  const std::vector<Case> cases = {
      {"everything by path", {}, {"f2", "f1", "f5", "f3", "f4"}},
      {"size descending, ties by path",
       {.sort = "size", .desc = true},
       {"f2", "f1", "f4", "f3", "f5"}},
      {"unknown key sorts by path", {.sort = "nope", .desc = true}, {"f4", "f3", "f5", "f1", "f2"}},
      {"codec", {.sort = "codec"}, {"f3", "f5", "f2", "f4", "f1"}},
      {"resolution", {.sort = "resolution"}, {"f3", "f5", "f2", "f1", "f4"}},
      {"bitrate descending", {.sort = "bitrate", .desc = true}, {"f1", "f2", "f5", "f3", "f4"}},
      {"prefix matches wild cards literally", {.prefix = "a_b%"}, {"f3"}},
      {"prefix is case-sensitive", {.prefix = "movies/"}, {}},
      {"prefix only from the start", {.prefix = "a.mkv"}, {}},
      {"prefix with a backslash", {.prefix = "TV/x\\"}, {"f5"}},
      {"search in path, any case", {.search = "MOVIES/A"}, {"f2"}},
      {"search by audio codec", {.search = "ac3"}, {"f5"}},
      {"search by video codec", {.search = "hevc"}, {"f1"}},
      {"search takes _ literally", {.search = "b_"}, {"f4"}},
      {"video codecs, unknown as empty", {.video_codecs = {"", "hevc"}}, {"f1", "f3"}},
      {"resolutions", {.resolutions = {"HD", "Unknown"}}, {"f2", "f5", "f3"}},
  };
  // Taken by value because the library id is filled in on the copy.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.q.library_id = "L";
    auto rows = Listings().ListFiles(Ctx(), c.q);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(RowIds(*rows), c.want);
  }

  auto rows = Listings().ListFiles(Ctx(), {.library_id = "L", .prefix = "Movies/b"});
  ASSERT_TRUE(rows && rows->size() == 1);
  const LibraryFileRow& r = (*rows)[0];
  EXPECT_EQ(r.resolution, "FHD");
  // 300 bytes are 2400 bits; over 0.001 s that is 2,400,000 bits per second, or 2400 kbit/s.
  EXPECT_EQ(r.bitrate_kbps, 2400);
  EXPECT_EQ(r.file.video_codec, "hevc");
  EXPECT_EQ(r.file.first_seen_scan_id, "S1");
  // Add stored media info for this file, but the rows of this listing do not carry it.
  EXPECT_TRUE(r.file.media_info_json.empty());
  EXPECT_EQ(r.file.mtime, kListT0);
  ordered_json j = r;
  EXPECT_EQ(j["resolution"], "FHD");
  EXPECT_FALSE(j.contains("source_damaged"));
}

// Damage counts only if it was found in the file's current content. "old" was checked at version 1
// but is now at 2, so it is not damaged; "zero" has content version 0, which is matched with the
// record for version 1.
TEST_P(ListingsTest, DamageOfTheCurrentContentOnly) {
  Add({.id = "old", .path = "a.ts"});
  Add({.id = "cur", .path = "b.ts"});
  Add({.id = "zero", .path = "c.ts"});
  Exec("UPDATE files SET content_version = 2 WHERE id IN ('old', 'cur')");
  Exec("UPDATE files SET content_version = 0 WHERE id = 'zero'");
  for (const auto& [file, version] :
       std::vector<std::pair<std::string, int64_t>>{{"old", 1}, {"cur", 2}, {"zero", 1}}) {
    Exec(
        "INSERT INTO file_health (file_id, content_version, op_version, damaged, checked_at) "
        "VALUES ($1, $2, 1, true, '2024-05-01T10:00:00Z')",
        {file, version});
  }
  auto rows = Listings().ListFiles(Ctx(), {.library_id = "L", .damaged = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(RowIds(*rows), (std::vector<std::string>{"cur", "zero"}));
  rows = Listings().ListFiles(Ctx(), {.library_id = "L"});
  ASSERT_TRUE(rows);
  std::vector<bool> damaged;
  for (const LibraryFileRow& r : *rows) damaged.push_back(r.source_damaged);
  EXPECT_EQ(damaged, (std::vector<bool>{false, true, true}));
}

// The latest run is chosen per file across workflows, leaving out cancelled ones. A file without a
// run, such as c, has no entry in the map.
TEST_P(ListingsTest, LatestRunsAndRunsOfAFile) {
  Add({.id = "a", .path = "a.mkv"});
  Add({.id = "b", .path = "b.mkv"});
  Add({.id = "c", .path = "c.mkv"});
  Add({.id = "x", .path = "x.mkv", .library = "L2"});
  for (const char* w : {"W1", "W2", "W3"}) {
    Exec(
        "INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ($1, $1, "
        "'{}', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
        {w});
  }
  Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W1')");
  // The runs share one job and one source path; only the file, workflow, state and age in minutes
  // after the base time vary.
  auto run = [&](const std::string& id, const std::string& file, const std::string& workflow,
                 const std::string& state, int minutes) {
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, created_at, "
        "updated_at) VALUES ($1, 'J', $2, '/m/a', $3, $4, $5, $5)",
        {id, file, workflow, state, kListT0 + std::chrono::minutes(minutes)});
  };
  run("a-old", "a", "W1", "succeeded", 0);
  run("a-new", "a", "W2", "failed", 5);
  run("a-cancel", "a", "W3", "cancelled", 9);  // newest, but cancelled
  run("b-1", "b", "W1", "pending", 3);
  run("b-2", "b", "W2", "succeeded", 3);  // same moment: the greater id wins
  run("x-1", "x", "W1", "pending", 1);

  auto latest = S().file_runs->LatestRunsByFile(Ctx(), "L", base::Now());
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at("a").id, "a-new");
  EXPECT_EQ(latest->at("a").status, "failed");
  // Position 0 goes with a run that is not waiting.
  EXPECT_EQ(latest->at("a").position, 0);
  EXPECT_EQ(latest->at("a").library_id, "L");
  EXPECT_EQ(latest->at("b").id, "b-2");
  EXPECT_FALSE(latest->contains("c"));

  // With the succeeded one gone, b's pending run waits: its place counts the other library's
  // earlier run too, since the queue is one for the whole farm.
  Exec("DELETE FROM runs WHERE id = 'b-2'");
  latest = S().file_runs->LatestRunsByFile(Ctx(), "L", base::Now());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->at("b").status, "queued");
  // x-1 was created at minute 1 and b-1 at minute 3, so b-1 is second in line.
  EXPECT_EQ(latest->at("b").position, 2);

  auto none = S().file_runs->LatestRunsByFile(Ctx(), "L3", base::Now());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto all = S().file_runs->ListByFile(Ctx(), "a");
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.id);
  // The history of a single file is newest first and, unlike the latest run, keeps the cancelled
  // one.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-cancel", "a-new", "a-old"}));
}

// TEST_P bodies run only for the parameters the fixture is instantiated with, so this line is what
// makes them run.
SALVERIN_STORE_ENGINES(ListingsTest);

}  // namespace
}  // namespace salverin::api::store
