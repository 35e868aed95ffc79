// The output migration over the real catalogue: what it reads of a file and what it records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/outputs/migrate.h"
#include "kavrin/services/outputs/testing.h"

namespace kavrin::outputs {
namespace {

namespace fs = std::filesystem;

// Holds the temporary folder that stands for the cache, the media share and the output store at
// once.
class CatalogueTest : public store::testing::EngineTest {
 protected:
  void TearDown() override {
    // tmp_ stays empty when the test stops before its folder is made, and then there is nothing to
    // remove.
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }
  std::string Text(const std::string& sql, const db::Args& args) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but runs
  // on.
  void Exec(const std::string& sql, const db::Args& args) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string tmp_;
};

TEST_P(CatalogueTest, DryRunThenARealRun) {
  char tmpl[] = "/tmp/kavrin-outputs-XXXXXX";
  // mkdtemp writes the final name into tmpl, so tmp_ can only be taken from it afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  tmp_ = tmpl;
  fs::create_directories(tmp_ + "/out");
  fs::create_directories(tmp_ + "/media/films");

  auto libs = Repo<store::Libraries>();
  auto lib = libs.CreateLibrary(Ctx(), "Films", "movies", "films", {}, {});
  ASSERT_TRUE(lib) << lib.error().Message();
  ASSERT_TRUE(libs.SetLibraryLink(Ctx(), lib->id, "farm1", "/farm/media/films", false));
  // The path starts with the library's folder, films. Without that prefix it is a.mkv, which has
  // to equal the rel_path of the farm's file below for the two to match.
  std::string id = Text(
      "insert into media_files (file_key, library_id, library_name, kind, path, size_bytes) "
      "values ('k1', $1, 'Films', 'movie', 'films/a.mkv', 1) returning id::text",
      {lib->id});
  // Version 4 is the lowest the migration accepts for thumbnails, and the status has to be ready.
  Exec(
      "insert into job_state (kind, target, version, status) values ('thumbnails', $1, 4, "
      "'ready')",
      {id});
  Exec("insert into analyses (file_id, status, trickplay) values ($1, 'ready', $2)",
       {id, R"({"width":160,"height":90,"columns":10,"count":30,"interval_s":5})"});
  // The cache groups sheets in folders named after the first two characters of the file id.
  std::string dir = tmp_ + "/preview/trickplay/" + id.substr(0, 2);
  fs::create_directories(dir);
  std::ofstream(dir + "/" + id + ".jpg") << std::string(2000, 'x');

  testing::FakeFarm farm;
  farmclient::Library fl;
  fl.id = "farm1";
  fl.effective_output_root = "/farm/out";
  farm.libraries["farm1"] = fl;
  farmclient::File ff;
  // The id has to be a lower-case UUID, and its first four characters become the folders 01/23 in
  // the store.
  ff.id = "0123abcd-0000-4000-8000-000000000001";
  ff.rel_path = "a.mkv";
  ff.content_version = 2;
  farm.files["farm1"].push_back(ff);

  auto sheets = CatalogueSheets(&GetPool());
  Migrator m(sheets.get(), &farm);
  MigrateOptions opts;
  opts.kind = "trickplay";
  opts.media_root = tmp_ + "/media";
  opts.preview_dir = tmp_ + "/preview";
  // Maps tmp_ here to /farm there, so the store /farm/out is written at tmp_/out, and the media
  // file is reported to the farm under /farm/media.
  opts.share = {tmp_, "/farm"};
  opts.dry_run = true;
  auto dry = m.Run(Ctx(), opts);
  ASSERT_TRUE(dry.status) << dry.status.error().Message();
  EXPECT_EQ(dry.report->candidates, 1);
  EXPECT_EQ(dry.report->need_bytes, 2000);
  // The dry run leaves no root markers behind either.
  EXPECT_TRUE(fs::is_empty(tmp_ + "/out"));

  opts.dry_run = false;
  auto got = m.Run(Ctx(), opts);
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.report->written, 1);
  std::string sheet = tmp_ + "/out/01/23/" + ff.id + "/v2/trickplay@1/trickplay.jpg";
  EXPECT_TRUE(fs::exists(sheet));
  auto art = Repo<store::Artifacts>().FileArtifact(Ctx(), id, "trickplay");
  ASSERT_TRUE(art) << art.error().Message();
  EXPECT_EQ(art->bytes, 2000);
  EXPECT_EQ(art->remote_path, sheet);
  EXPECT_EQ(art->content_version, 2);
  EXPECT_EQ(art->op_version, 1);
  ASSERT_EQ(farm.adoptions.size(), 1u);
  EXPECT_EQ(farm.adoptions[0][0].path, "/farm/media/films/a.mkv");
  // The step result travels inside the adoption. No crop was stored for this file, so crop is an
  // explicit null and crop_detected is false.
  const auto& result = farm.adoptions[0][0].steps.at("trickplay")["result"];
  EXPECT_EQ(result["crop"], nullptr);
  EXPECT_EQ(result["crop_detected"], false);
  // Taken from the stored layout; the fallback of 10 applies only to an interval of 0.
  EXPECT_EQ(result["sprite"]["interval_s"], 5.0);
}

}  // namespace

KAVRIN_STORE_ENGINES(CatalogueTest);

}  // namespace kavrin::outputs
