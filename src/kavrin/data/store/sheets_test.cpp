// Preview requests, trick-play and chapter sheets, and artwork framing records.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {
namespace {

class SheetsTest : public testing::EngineTest {
 protected:
  MediaRecords S() { return Repo<MediaRecords>(); }
  // Scans into an optional so that an SQL NULL, returned as "<null>", stays distinct from an empty
  // string. The check is non-fatal because a function returning a value can't use ASSERT.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // ASSERT returns from this helper only; the calling test records the failure and carries on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Derives the unique file_key from the path, "a" giving "L:a", so each call within a test needs
  // its own path. Returns the id the database generated.
  std::string AddFile(const std::string& path) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path) values ($1, 'L', "
        "'Lib', $2) returning id::text",
        {"L:" + path, path});
  }
  // A JSON column read back, parsed, so that both engines' spellings compare equal.
  nlohmann::json JSON(const std::string& sql, const db::Args& args) {
    // Parsing without exceptions turns bad text, including the "<null>" marker, into a discarded
    // value that equals no expected document.
    return nlohmann::json::parse(Text(sql, args), nullptr, false);
  }
};

TEST_P(SheetsTest, PreviewRequestsKeepStatusAndMoveTheRequestTime) {
  std::string fresh = AddFile("a");
  std::string ready = AddFile("b");
  ASSERT_TRUE(Repo<Derived>().SetPreview(Ctx(), ready, "ready", 10, std::nullopt, std::nullopt));
  // Puts the request a day back, so the check for the last hour can pass only if marking renews
  // the time.
  Exec("update previews set requested_at = $2 where file_id = $1",
       {ready, base::Now() - std::chrono::hours(24)});

  // Covers both cases in one batch: fresh has no preview row and gains one, while ready has one
  // whose status and size of 10 must survive.
  ASSERT_TRUE(Repo<Derived>().MarkPreviewsRequested(Ctx(), {fresh, ready}));
  EXPECT_EQ(Text("select status from previews where file_id = $1", {fresh}), "requested");
  EXPECT_EQ(Text("select status from previews where file_id = $1", {ready}), "ready");
  EXPECT_EQ(Text("select size_bytes::text from previews where file_id = $1", {ready}), "10");
  EXPECT_EQ(Text("select (requested_at > now() - interval '1 hour')::text from previews "
                 "where file_id = $1",
                 {ready}),
            "true");

  // A failing id stops the batch; the ids before it stay marked.
  std::string later = AddFile("c");
  // No media file has this id. It stands first in the batch, so later must be left without a row.
  const std::string missing = "00000000-0000-4000-8000-000000000001";
  EXPECT_FALSE(Repo<Derived>().MarkPreviewsRequested(Ctx(), {missing, later}));
  EXPECT_EQ(Text("select count(*)::text from previews where file_id = $1", {later}), "0");
  // An empty batch is a success, not an error.
  EXPECT_TRUE(Repo<Derived>().MarkPreviewsRequested(Ctx(), {}));
}

TEST_P(SheetsTest, SheetsMakeTheAnalysisReadyAndKeepTheOtherSheet) {
  std::string f = AddFile("a");
  const std::string sheet = R"({"cols":10,"rows":10,"interval_s":10})";
  const std::string chapters = R"([{"start_s":0,"title":"One"}])";
  const std::string cards = R"({"cols":4})";

  // New row from a trick-play sheet.
  ASSERT_TRUE(S().SetTrickplay(Ctx(), f, sheet));
  // Status and version are joined into one string so a single query checks both; a new row starts
  // at version 0.
  EXPECT_EQ(Text("select status || ':' || version::text from analyses where file_id = $1", {f}),
            "ready:0");
  EXPECT_EQ(JSON("select trickplay::text from analyses where file_id = $1", {f}),
            nlohmann::json::parse(sheet));

  // A failed row becomes ready again, error cleared, the trick-play sheet kept.
  Exec(
      "update analyses set status = 'failed', error = 'boom', version = 7, updated_at = $2 where "
      "file_id = $1",
      {f, base::Now() - std::chrono::hours(24)});
  // Writes chapters and cards to the row that already holds a trick-play sheet, so a save that
  // replaced the whole row would lose that sheet.
  ASSERT_TRUE(S().SetChapters(Ctx(), f, chapters, cards));
  // The version set by hand stays at 7: storing a sheet changes the status but not the version.
  EXPECT_EQ(Text("select status || ':' || version::text from analyses where file_id = $1", {f}),
            "ready:7");
  EXPECT_EQ(Text("select error from analyses where file_id = $1", {f}), "<null>");
  EXPECT_EQ(JSON("select chapters::text from analyses where file_id = $1", {f}),
            nlohmann::json::parse(chapters));
  EXPECT_EQ(JSON("select cards::text from analyses where file_id = $1", {f}),
            nlohmann::json::parse(cards));
  EXPECT_EQ(JSON("select trickplay::text from analyses where file_id = $1", {f}),
            nlohmann::json::parse(sheet));
  // updated_at was set a day back above, so a time within the last hour proves that this save
  // renewed it.
  EXPECT_EQ(Text("select (updated_at > now() - interval '1 hour')::text from analyses where "
                 "file_id = $1",
                 {f}),
            "true");

  // The analysis read back carries both.
  auto row = Repo<Titles>().GetAnalysis(Ctx(), f);
  // Two layers are checked: the query succeeded, and it found a row.
  ASSERT_TRUE(row) << row.error().Message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->status, "ready");
}

TEST_P(SheetsTest, ArtFramesByNameAndVersion) {
  // A failed call would become "x", which differs from nullopt, so this one comparison checks both
  // success and absence.
  EXPECT_EQ(S().ArtFrame(Ctx(), "poster.jpg", 1).value_or(std::string("x")), std::nullopt);
  auto none = S().ArtFrames(Ctx(), {}, 1);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(S().SetArtFrame(Ctx(), "a.jpg", 1, R"({"x":1})"));
  ASSERT_TRUE(S().SetArtFrame(Ctx(), "b.jpg", 1, R"({"x":2})"));
  ASSERT_TRUE(S().SetArtFrame(Ctx(), "c.jpg", 1, R"({"x":3})"));
  // A new framing version replaces the row of that name.
  ASSERT_TRUE(S().SetArtFrame(Ctx(), "c.jpg", 2, R"({"x":30})"));

  struct Case {
    std::string name;
    int64_t version;
    // nullopt means that no frame may be found for this name at this version.
    std::optional<nlohmann::json> want;
  } cases[] = {
      {"a.jpg", 1, nlohmann::json{{"x", 1}}},
      {"a.jpg", 2, std::nullopt},
      {"c.jpg", 1, std::nullopt},
      {"c.jpg", 2, nlohmann::json{{"x", 30}}},
      {"missing.jpg", 1, std::nullopt},
  };
  // The c.jpg cases show that the version must match exactly: after the save at version 2, asking
  // for version 1 finds nothing.
  for (const auto& c : cases) {
    auto got = S().ArtFrame(Ctx(), c.name, c.version);
    ASSERT_TRUE(got) << got.error().Message();
    // Fatal, because the comparison below dereferences the optional inside the result.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name << " v" << c.version;
    if (c.want) {
      EXPECT_EQ(nlohmann::json::parse(**got), *c.want) << c.name;
    }
  }

  auto frames = S().ArtFrames(Ctx(), {"a.jpg", "b.jpg", "c.jpg", "missing.jpg"}, 1);
  ASSERT_TRUE(frames) << frames.error().Message();
  // Of the four names, c.jpg is stored at version 2 and missing.jpg not at all, which leaves two.
  // Names without a match are left out of the map rather than given an empty entry.
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(frames->at("a.jpg")), (nlohmann::json{{"x", 1}}));
  EXPECT_EQ(nlohmann::json::parse(frames->at("b.jpg")), (nlohmann::json{{"x", 2}}));
}

KAVRIN_STORE_ENGINES(SheetsTest);

}  // namespace
}  // namespace kavrin::store
