/*
 * Runs Migrator whole against an in-memory catalogue and coordinator, with real sheet files in a
 * temporary folder. The fixture links one library and puts each test file in both the catalogue
 * and the farm's list; a test then bends those fakes or the options and calls Run. What counts
 * afterwards is the report, the files in the store folder, the recorded artifacts and the batches
 * sent for adoption. The fakes and the folder keep their state within a test, so a second Run
 * meets what the first one left.
 */
#include "kavrin/services/outputs/migrate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/outputs/testing.h"

namespace kavrin::outputs {
namespace {

namespace fs = std::filesystem;

using testing::FakeFarm;
using testing::FakeSheets;

// Padded to 12 digits so that text order is number order: FileID(2) sorts before FileID(10). The
// catalogue fake compares ids as text for its page cursor and would drop files without this.
std::string FileID(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }
// A different prefix from FileID, so a mix-up of server and farm ids shows in paths and reports.
// Its first four characters become the store folders ab/cd.
std::string FarmID(int i) { return fmt::format("abcdef00-0000-4000-8000-{:012d}", i); }

// One linked library "Films" (server folder "films", farm folder /farm/media/films) with its
// store at /farm/out, seen here under <tmp>/out; the media under <tmp>/media.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavrin-outputs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::create_directories(tmp_ + "/out");
    fs::create_directories(tmp_ + "/media");
    fs::create_directories(tmp_ + "/preview");
    store::Library lib;
    lib.id = "lib1";
    lib.name = "Films";
    lib.kind = "movie";
    lib.path = "films";
    // The link to the farm: the same id keys farm_.libraries and farm_.files below. A library
    // without it is left out of the run.
    lib.salverin_id = "farm1";
    sheets_.libraries.push_back(lib);
    farmclient::Library fl;
    fl.id = "farm1";
    fl.effective_output_root = "/farm/out";
    farm_.libraries["farm1"] = fl;
    opts_.kind = "trickplay";
    opts_.media_root = tmp_ + "/media";
    opts_.preview_dir = tmp_ + "/preview";
    // Pairs the local folder with the farm's view of it: /farm/out is read and written as
    // <tmp>/out, and <tmp>/media/films/f1.mkv is sent as /farm/media/films/f1.mkv.
    opts_.share = {tmp_, "/farm"};
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // A ready file with a cached sheet of `bytes` bytes and its farm record.
  void AddFile(int i, int64_t bytes = 100, std::string farm_id = "") {
    // Filled in here because a default argument cannot depend on another parameter.
    if (farm_id.empty()) farm_id = FarmID(i);
    store::SheetFile f;
    f.file_id = FileID(i);
    f.library_id = "lib1";
    f.library_name = "Films";
    f.library_kind = "movie";
    f.path = fmt::format("films/f{}.mkv", i);
    // The sheet version the run expects. A lower one, or no job status, turns the file into one
    // left for the farm.
    f.job_version = 4;
    f.job_status = "ready";
    f.analysis_status = "ready";
    // The 0 for interval_s is there to be replaced: the adoption entry for this sheet is expected
    // to say 10.0.
    f.trickplay = R"({"width":160,"height":90,"columns":10,"count":30,"interval_s":0})";
    f.chapters = R"([{"start_s":0,"end_s":60,"title":"One","generated":false}])";
    sheets_.files.push_back(f);
    farmclient::File ff;
    ff.id = farm_id;
    // Relative to the farm's library folder, so films/f1.mkv in the catalogue is f1.mkv here. A
    // file missing from this list cannot be moved.
    ff.rel_path = fmt::format("f{}.mkv", i);
    ff.size = 1234;
    // 1700000000 is 2023-11-14T22:13:20Z. The extra 250 ms show that the manifest is written in
    // whole seconds.
    ff.mtime = base::Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
    ff.content_version = 1;
    farm_.files["farm1"].push_back(ff);
    // With 0 bytes no file is made at all, which stands for a sheet missing from the cache rather
    // than an empty one.
    if (bytes > 0) WriteSheet("trickplay", f.file_id, bytes);
  }
  // Follows the preview cache layout, <kind>/<first two characters of the id>/<id>.jpg. An
  // existing sheet is overwritten.
  void WriteSheet(const std::string& kind, const std::string& id, int64_t bytes) {
    std::string dir = tmp_ + "/preview/" + kind + "/" + id.substr(0, 2);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + id + ".jpg") << std::string(static_cast<size_t>(bytes), 'x');
  }
  // Where the sheet of file i belongs in the store as seen here: for 1, <tmp>/out/ab/cd/<farm
  // id>/v1/trickplay@1.
  std::string OpFolder(int i, std::string_view op = "trickplay@1") {
    std::string id = FarmID(i);
    return fmt::format("{}/out/{}/{}/{}/v1/{}", tmp_, id.substr(0, 2), id.substr(2, 2), id, op);
  }

  // Builds a new Migrator each time, so a repeated run knows only what the disk, the fakes and
  // opts_ tell it. A page of 0 takes the migrator's default size.
  MigrateOutcome Run(FreeSpaceFunc space = nullptr, int64_t page = 0) {
    Migrator m(&sheets_, &farm_, std::move(space), page);
    return m.Run(base::Context::Background(), opts_);
  }

  std::string tmp_;
  FakeSheets sheets_;
  FakeFarm farm_;
  MigrateOptions opts_;
};

// A wrong kind or a workflow registered at another version ends the run before the first catalogue
// page. Kinds are matched with their case, so "Trickplay" is refused.
TEST_F(MigrateTest, RefusesBeforeReading) {
  struct Case {
    std::string kind;
    std::optional<int64_t> registered;
    std::string want;
  };
  // Something to migrate, so that zero pages and adoptions come from the refusal and not from an
  // empty catalogue.
  AddFile(1);
  for (const auto& c : std::vector<Case>{
           {"Trickplay", std::nullopt,
            R"(unknown sheet kind "Trickplay": use trickplay or chapters)"},
           {"clips", std::nullopt, R"(unknown sheet kind "clips": use trickplay or chapters)"},
           {"trickplay", 3,
            "Salverin has kavrin-trickplay at version 3, but Kavrin's sheets are version 4; they "
            "would be recorded as the wrong version"},
       }) {
    SCOPED_TRACE(c.kind);
    opts_.kind = c.kind;
    // The cases share one fixture; without the reset a later case would see the workflow of an
    // earlier one.
    farm_.workflow.reset();
    if (c.registered) {
      farm_.workflow = farmclient::RegisteredWorkflow{};
      farm_.workflow->version = *c.registered;
    }
    auto got = Run();
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().Message(), c.want);
    EXPECT_FALSE(got.report);
    EXPECT_EQ(sheets_.pages, 0);
    EXPECT_TRUE(farm_.adoptions.empty());
    EXPECT_EQ(farm_.registers, 0);
  }
}

// 100 + 2048 bytes are 2148, and 2148 / 1024 gives the 2.1 KiB of the text. The third file appears
// under its reason only.
TEST_F(MigrateTest, DryRunCountsAndWritesNothing) {
  AddFile(1, 100);
  AddFile(2, 2048);
  AddFile(3, 0);  // no cached sheet
  opts_.dry_run = true;
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  ASSERT_TRUE(got.report);
  EXPECT_EQ(ReportText(*got.report, true),
            "Workflow kavrin-trickplay, version 4.\n"
            "  Films: 2 to move (2.1 KiB) into the Salverin store under " +
                tmp_ +
                "/out, 1 left for Salverin to make\n"
                "      1 no sheet in the cache\n"
                "In all: 2 to move (2.1 KiB); writing adds 2.1 KiB to the stores.\n"
                "Dry run: nothing was written, registered or adopted.\n");
  EXPECT_TRUE(fs::is_empty(tmp_ + "/out"));
  EXPECT_EQ(farm_.registers, 0);
  EXPECT_TRUE(farm_.adoptions.empty());
  EXPECT_TRUE(sheets_.artifacts.empty());
}

// Of 1,000,000,000 bytes, 5% is 50,000,000. With 60,000,000 free, writing 20,000,000 leaves
// 40,000,000 and fails; writing 10,000,000 leaves exactly 50,000,000 and passes, so the limit
// itself is allowed.
TEST_F(MigrateTest, SpaceCheckKeepsFivePercent) {
  struct Case {
    int64_t need;
    bool fails;
  };
  for (const auto& c : std::vector<Case>{{20'000'000, true}, {10'000'000, false}}) {
    SCOPED_TRACE(c.need);
    // Both lists are emptied, or AddFile(1) would add a second entry with the same ids and the
    // need would count twice.
    sheets_.files.clear();
    farm_.files.clear();
    AddFile(1, c.need);
    // The check runs in a dry run as well, so no sheet has to be written to test it.
    opts_.dry_run = true;
    std::string asked;
    auto got = Run([&](const std::string& dir) -> base::Result<farmclient::ShareSpace> {
      asked = dir;
      return farmclient::ShareSpace{60'000'000, 1'000'000'000};
    });
    // The store folder exists; a missing one is measured at its nearest existing parent.
    EXPECT_EQ(asked, tmp_ + "/out");
    // A run out of space still carries its report, because the candidates and the need of each
    // store were known by then.
    ASSERT_TRUE(got.report);
    ASSERT_EQ(got.report->stores.size(), 1u);
    EXPECT_EQ(got.report->stores[0].need_bytes, c.need);
    if (c.fails) {
      ASSERT_FALSE(got.status);
      EXPECT_TRUE(base::Is(got.status.error(), ErrNoSpace));
      EXPECT_EQ(got.status.error().Message(),
                "not enough free space for the output store: writing 20000000 bytes under " + tmp_ +
                    "/out would leave 40000000 of 1000000000 free, under 5%");
    } else {
      EXPECT_TRUE(got.status);
    }
  }
}

TEST_F(MigrateTest, SpaceIsMeasuredAtTheNearestExistingFolder) {
  fs::remove_all(tmp_ + "/out");
  AddFile(1);
  opts_.dry_run = true;
  std::string asked;
  auto got = Run([&](const std::string& dir) -> base::Result<farmclient::ShareSpace> {
    asked = dir;
    // Writing 100 bytes leaves 999,900 of 1,000,000, well above the 50,000 to be kept.
    return farmclient::ShareSpace{1'000'000, 1'000'000};
  });
  EXPECT_TRUE(got.status);
  EXPECT_EQ(asked, tmp_);
}

// The limit caps what is written and adopted, while the counting goes on through the whole
// catalogue. 25 files in pages of 7 arrive as 7, 7, 7 and 4, so a cursor that did not advance
// would give another total.
TEST_F(MigrateTest, LimitHandlesTheFirstButCountsAll) {
  for (int i = 1; i <= 25; ++i) AddFile(i, 10);
  opts_.limit = 10;
  auto got = Run(nullptr, 7);  // pages of 7: the cursor has to carry over
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->candidates, 25);
  EXPECT_EQ(got.report->libraries["lib1"].candidates, 25);
  EXPECT_EQ(got.report->written, 10);
  // Only the ten files within the limit need space: 10 files of 10 bytes.
  EXPECT_EQ(got.report->need_bytes, 100);
  ASSERT_EQ(farm_.adoptions.size(), 1u);
  ASSERT_EQ(farm_.adoptions[0].size(), 10u);
  // The order of adoption follows the file ids, and the paths are the farm's, not those of this
  // computer.
  EXPECT_EQ(farm_.adoptions[0].front().path, "/farm/media/films/f1.mkv");
  EXPECT_EQ(farm_.adoptions[0].back().path, "/farm/media/films/f10.mkv");
  EXPECT_FALSE(fs::exists(OpFolder(11)));
}

TEST_F(MigrateTest, PublishesInTheStoreLayoutAndIsRepeatable) {
  AddFile(1, 300);
  // Given as width, height, x and y; the second value says that the crop was checked. Both reach
  // the adoption entry.
  sheets_.crops[FileID(1)] = {store::Crop{1920, 800, 0, 140}, true};
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->written, 1);
  EXPECT_EQ(got.report->adopted, 1);
  EXPECT_TRUE(got.report->registered);
  // The fake starts with true here, so false can come only from a registration that asked for the
  // workflow switched off.
  EXPECT_FALSE(farm_.registered_enabled);

  // One level above the sheet's own folder, where the manifest source.json lies.
  std::string dir = base::path::Dir(OpFolder(1));
  auto sheet = base::fs::Stat(OpFolder(1) + "/trickplay.jpg");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->size, 300);
  auto source = base::fs::ReadFile(dir + "/source.json");
  ASSERT_TRUE(source);
  auto j = nlohmann::json::parse(*source);
  EXPECT_EQ(j["library_id"], "farm1");
  EXPECT_EQ(j["rel_path"], "f1.mkv");
  EXPECT_EQ(j["size"], 1234);
  EXPECT_EQ(j["mtime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["content_version"], 1);
  EXPECT_EQ(j["output_root"], "/farm/out");
  // The markers that tell media scanners to stay out sit once at the root of the store, not beside
  // each sheet.
  for (const char* m : {".plexignore", ".ignore", ".nomedia"}) {
    EXPECT_TRUE(fs::exists(tmp_ + "/out/" + m)) << m;
  }
  // The working folder must be gone after publishing, or it would stay in the store beside the
  // results.
  EXPECT_FALSE(fs::exists(dir + "/.tmp-kavrin-migrate"));

  const auto& art = sheets_.artifacts.at(FileID(1) + "/trickplay");
  EXPECT_EQ(art.bytes, 300);
  // The catalogue records the path as this server sees it, while the adoption below names the
  // media file by the farm's path.
  EXPECT_EQ(art.remote_path, OpFolder(1) + "/trickplay.jpg");
  EXPECT_EQ(art.content_version, 1);
  EXPECT_EQ(art.op_version, 1);

  ASSERT_EQ(farm_.adoptions.size(), 1u);
  const auto& entry = farm_.adoptions[0][0];
  EXPECT_EQ(entry.path, "/farm/media/films/f1.mkv");
  // The sheet's interval of 0 arrives as 10.0, and "rel" is relative to the step's own folder.
  // Numbers compare by value here, so 10 and 10.0 would be equal.
  EXPECT_EQ(entry.steps.at("trickplay"), nlohmann::json::parse(R"({"result":{
              "sprite":{"width":160,"height":90,"columns":10,"count":30,"interval_s":10.0},
              "crop":{"w":1920,"h":800,"x":0,"y":140},"crop_detected":true,
              "files":[{"role":"trickplay","rel":"trickplay.jpg","bytes":300}]}})"));

  // A second run keeps the sheet and the manifest as they are and asks the farm again.
  farm_.workflow = farmclient::RegisteredWorkflow{};
  // The fake does not remember a registration, so the test sets the workflow itself. At the
  // expected version it is not registered again.
  farm_.workflow->version = 4;
  farm_.answer = "exists";
  auto again = Run();
  ASSERT_TRUE(again.status) << again.status.error().Message();
  EXPECT_FALSE(again.report->registered);
  // The sheet is in the store already, so the second run needs no room for it.
  EXPECT_EQ(again.report->need_bytes, 0);
  EXPECT_EQ(again.report->exists, 1);
  EXPECT_EQ(base::fs::ReadFile(dir + "/source.json").value_or(""), *source);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // source.json and trickplay@1
  EXPECT_EQ(ReportText(*again.report, false).find("Registered"), std::string::npos);
}

// A sheet already in the store wins over the cached one, yet the file is still recorded and sent
// for adoption.
TEST_F(MigrateTest, ASheetTheFarmMadeIsKept) {
  AddFile(1, 300);
  fs::create_directories(OpFolder(1));
  std::ofstream(OpFolder(1) + "/trickplay.jpg") << "farm's own";
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->written, 0);
  EXPECT_EQ(base::fs::ReadFile(OpFolder(1) + "/trickplay.jpg").value_or(""), "farm's own");
  // The length of "farm's own", not the 300 bytes of the cached sheet: the record describes the
  // file that lies in the store.
  EXPECT_EQ(sheets_.artifacts.at(FileID(1) + "/trickplay").bytes, 10);
  ASSERT_EQ(farm_.adoptions.size(), 1u);
}

// The farm id turns into folder names below the store, so an id with ".." in it has to stop before
// a folder is made. The run itself goes on and ends well.
TEST_F(MigrateTest, AnUnusableFarmIDWritesNothing) {
  AddFile(1, 100, "../../x");
  sheets_.files[0].salverin_file_id = "../../x";
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  ASSERT_EQ(got.report->skipped.size(), 1u);
  // rfind with position 0 can match only at the start, so this asks whether the reason begins with
  // "write: ".
  EXPECT_EQ(got.report->skipped[0].reason.rfind("write: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_ + "/out"));
  EXPECT_FALSE(fs::exists(tmp_ + "/x"));
  EXPECT_TRUE(farm_.adoptions.empty());
}

// One file more than a full batch: 500 go out in the first call and the last one in a second,
// which is sent although it is not full.
TEST_F(MigrateTest, AdoptsInBatchesOf500) {
  // Chapter lists without cards: nothing to write, only entries to send.
  for (int i = 1; i <= 501; ++i) AddFile(i, 0);
  opts_.kind = "chapters";
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  ASSERT_EQ(farm_.adoptions.size(), 2u);
  EXPECT_EQ(farm_.adoptions[0].size(), 500u);
  EXPECT_EQ(farm_.adoptions[1].size(), 1u);
  EXPECT_EQ(got.report->adopted, 501);
  std::string text = ReportText(*got.report, false);
  EXPECT_NE(text.find("Registered kavrin-chapters in Salverin, switched off.\n"
                      "Wrote 0 into the store. Salverin adopted 501, 0 were already done.\n"),
            std::string::npos);
}

// A refusal by the coordinator is no failure of the run: the status stays good, and the file is
// listed with the reason "busy" that the fake gives.
TEST_F(MigrateTest, RefusedAdoptionsAreListed) {
  AddFile(1);
  farm_.answer = "refused";
  auto got = Run();
  ASSERT_TRUE(got.status);
  std::string text = ReportText(*got.report, false);
  EXPECT_NE(text.find("Skipped 1; Salverin will make these:\n"
                      "  /farm/media/films/f1.mkv: Salverin: busy\n"),
            std::string::npos)
      << text;
}

TEST_F(MigrateTest, LibrariesLeftOutAndReasons) {
  AddFile(1);
  // A file made by an older sheet version, one never made, and one the farm does not list.
  AddFile(2);
  sheets_.files[1].job_version = 3;
  AddFile(3);
  sheets_.files[2].job_status.reset();
  AddFile(4);
  // Takes file 4 out of the farm's list while the catalogue still has it.
  farm_.files["farm1"].pop_back();
  // A library without a farm id, and a web-video library.
  store::Library loose;
  loose.id = "lib2";
  loose.name = "Home videos";
  sheets_.libraries.push_back(loose);
  store::SheetFile f;
  f.file_id = FileID(5);
  f.library_id = "lib2";
  f.library_name = "Home videos";
  f.path = "home/a.mkv";
  sheets_.files.push_back(f);
  f.file_id = FileID(6);
  f.library_id = "lib3";
  f.library_name = "Tube";
  // The kind on the file's own row decides here, as lib3 is not in the library list at all.
  f.library_kind = "youtube";
  sheets_.files.push_back(f);
  opts_.dry_run = true;
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  // Reasons and libraries come from sorted maps, hence "made", "never", "not" and lib1 before
  // lib2, whatever order the files were met in.
  EXPECT_EQ(ReportText(*got.report, true),
            "Workflow kavrin-trickplay, version 4.\n"
            "  Films: 1 to move (100 B) into the Salverin store under " +
                tmp_ +
                "/out, 3 left for Salverin to make\n"
                "      1 made before version 4\n"
                "      1 never made\n"
                "      1 not in Salverin's file list\n"
                "  Home videos: skipped, 1 files left as they are: Home videos is not linked to "
                "a Salverin library\n"
                "Left out 1 files in youtube libraries.\n"
                "In all: 1 to move (100 B); writing adds 100 B to the stores.\n"
                "Dry run: nothing was written, registered or adopted.\n");
}

// A chapter list is a result of its own. Without cards nothing is written, not even the store's
// marker files, and "cards" is null with no files. The crop was checked and none found, which
// gives null together with crop_detected true.
TEST_F(MigrateTest, ChaptersWithoutCardsAreAdoptedWithTheirChapters) {
  AddFile(1, 0);
  opts_.kind = "chapters";
  sheets_.crops[FileID(1)] = {std::nullopt, true};
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->written, 0);
  EXPECT_TRUE(fs::is_empty(tmp_ + "/out"));
  ASSERT_EQ(farm_.adoptions.size(), 1u);
  EXPECT_EQ(farm_.adoptions[0][0].steps.at("chapters"),
            nlohmann::json::parse(R"({"result":{"cards":null,
              "chapters":[{"start_s":0.0,"end_s":60.0,"title":"One"}],
              "crop":null,"crop_detected":true,"files":[]}})"));
}

TEST_F(MigrateTest, ChapterCardsArePublished) {
  AddFile(1, 0);
  // Cards take both this layout on the row and the cached image written next.
  sheets_.files[0].cards = R"({"width":320,"height":180,"columns":5,"count":1,"interval_s":0})";
  WriteSheet("chapters", FileID(1), 50);
  opts_.kind = "chapters";
  auto got = Run();
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->written, 1);
  // The names differ by place: the kind is "chapters", the store folder chapter.cards@1, the file
  // chapters.jpg and its role "chapter-cards".
  EXPECT_TRUE(fs::exists(OpFolder(1, "chapter.cards@1") + "/chapters.jpg"));
  auto result = farm_.adoptions.at(0).at(0).steps.at("chapters")["result"];
  EXPECT_EQ(result["cards"]["width"], 320);
  EXPECT_EQ(result["files"],
            nlohmann::json::parse(R"([{"role":"chapter-cards","rel":"chapters.jpg","bytes":50}])"));
  EXPECT_EQ(sheets_.artifacts.at(FileID(1) + "/chapters").remote_path,
            OpFolder(1, "chapter.cards@1") + "/chapters.jpg");
}

TEST_F(MigrateTest, AnUnwritableStoreSkipsTheFile) {
  // A file where the store's folder should be: no one can create folders below it.
  fs::remove_all(tmp_ + "/out");
  // A plain file in the way fails for every user, whereas permission bits would not stop a test
  // run as root.
  std::ofstream(tmp_ + "/out") << "not a folder";
  AddFile(1);
  auto got = Run();
  ASSERT_TRUE(got.status);
  ASSERT_EQ(got.report->skipped.size(), 1u);
  EXPECT_EQ(got.report->skipped[0].reason.rfind("write: ", 0), 0u);
  EXPECT_TRUE(farm_.adoptions.empty());
}

TEST(BytesText, Units) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // 1023 is the last value shown in bytes, and 1536 is 1.5 times 1024. The last case needs
  // int64_t, since shifting a plain int by 40 is undefined.
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {1048576, "1.0 MiB"},
                                         {int64_t{5} << 40, "5.0 TiB"}}) {
    EXPECT_EQ(BytesText(c.n), c.want) << c.n;
  }
}

}  // namespace
}  // namespace kavrin::outputs
