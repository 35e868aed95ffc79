/*
 * Checks CarriedLetterbox against a real store with a table of cases. Each case sets up a file
 * with a run, the run's transcode and finalize tasks and a sheet of earlier content, then asks for
 * the carried answer. The defaults of Case describe a replacement that left the picture alone, so
 * a case names just what differs. The cases share one database and keep apart by run and file ids
 * of their own.
 */
#include "salverin/api/store/file_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using nlohmann::json;

class FileRunsTest : public testing::EngineTest {
 protected:
  // ASSERT_TRUE leaves this helper, not the test that called it, so a failed statement marks the
  // test failed but the caller runs on.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // An empty run or file is stored as NULL, which lets one helper write both a run's steps and a
  // sheet that belongs to a file alone. Tasks are written as succeeded, the state the lookup asks
  // of finalize and sheet steps.
  void AddTask(const std::string& id, const std::string& run, const std::string& node,
               const std::string& type, const std::string& args, const json& params,
               const std::string& file = "", int64_t content_version = 0) {
    Exec(
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, step_type, node_id, "
        "run_id, file_id, content_version, params_json, created_at, updated_at, source, "
        "external_id) VALUES ($1, '/m/a', '', $2, 'succeeded', $3, $4, $5, $6, $7, $8, "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', $9, $1)",
        {id, args, type, node, run.empty() ? kdb::Value(nullptr) : kdb::Value(run),
         file.empty() ? kdb::Value(nullptr) : kdb::Value(file), content_version, params.dump(),
         run.empty() ? "kavrin" : "rules"});
  }
};

// A rule's result carries its source's letterbox answer over only where it is the same picture
// the answer was found on.
TEST_P(FileRunsTest, CarriesTheSourcesLetterboxOverToAResultOfTheSamePicture) {
  // Bars of 140 lines above and below: 140 + 800 + 140 = 1080.
  const json bars = {{"w", 1920}, {"h", 800}, {"x", 0}, {"y", 140}};
  // The default version 3 is the one the test asks for below; "sprite" is a key the lookup passes
  // over.
  auto answer = [](json crop, int version = 3, int w = 1920, int h = 1080) {
    return json{{"crop", std::move(crop)},
                {"crop_detected", true},
                {"crop_frame", {{"width", w}, {"height", h}}},
                {"crop_version", version},
                {"sprite", json::object()}};
  };
  struct Case {
    std::string name;
    std::string args = R"(["-i","in.mkv","-c:v","libx265","-crf","26","out.mkv"])";
    std::string outcome = "replaced";
    int64_t result_size = 5000;  // the finalize's size of what it placed
    int64_t width = 1920;        // the file's picture now
    int64_t height = 1080;
    int64_t content_version = 2;
    json source;                // the source's sheet result
    int64_t sheet_version = 1;  // the source sheet's content version
    // Empty when nothing may be carried over; a wanted null crop sits inside a filled value, so
    // the two stay distinct.
    std::optional<json> want;
  };
  // With content_version 3 the lookup asks for sheets of version 2, so a sheet at the default
  // version 1, or at 0, is not found; with 2 it asks for 1 and takes 0 as well.
  const std::vector<Case> cases = {
      {.name = "same picture with bars",
       .source = answer(bars),
       .want = json{{"crop", bars}, {"width", 1920}, {"height", 1080}}},
      {.name = "the first content's sheet, asked for before it was numbered",
       .source = answer(bars),
       .sheet_version = 0,
       .want = json{{"crop", bars}, {"width", 1920}, {"height", 1080}}},
      {.name = "a sheet numbered 0 is not the second content's",
       .content_version = 3,
       .source = answer(bars),
       .sheet_version = 0},
      {.name = "same picture without bars",
       .source = answer(nullptr),
       .want = json{{"crop", nullptr}, {"width", 1920}, {"height", 1080}}},
      {.name = "scaled by the command",
       .args = R"(["-i","in.mkv","-vf","scale=-2:1080:flags=lanczos","-c:v","libx265","o.mkv"])",
       .source = answer(bars)},
      {.name = "a filter graph",
       .args = R"(["-i","in.mkv","-filter_complex","[0:v]pad=1920:1200[v]","o.mkv"])",
       .source = answer(bars)},
      {.name = "a video filter by stream",
       .args = R"(["-i","in.mkv","-filter:v:0","crop=1920:800","o.mkv"])",
       .source = answer(bars)},
      {.name = "an aspect set",
       .args = R"(["-i","in.mkv","-aspect","4:3","o.mkv"])",
       .source = answer(bars)},
      {.name = "cropped: another size than the answer's", .height = 800, .source = answer(bars)},
      {.name = "padded: another size than the answer's", .height = 1200, .source = answer(bars)},
      {.name = "the source had no answer",
       .source = {{"crop", nullptr}, {"crop_detected", false}, {"sprite", json::object()}}},
      {.name = "an answer of an older detector", .source = answer(bars, 2)},
      {.name = "an answer without a version",
       .source = {{"crop", bars}, {"crop_detected", true}, {"sprite", json::object()}}},
      {.name = "the run kept the original", .outcome = "kept_original", .source = answer(bars)},
      {.name = "the file changed since", .result_size = 4000, .source = answer(bars)},
      {.name = "another version came after the run's",
       .content_version = 3,
       .source = answer(bars)},
      {.name = "never replaced", .content_version = 1, .source = answer(bars)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "r" + std::to_string(++n);
    const std::string file_id = "file-" + run;
    // Stops the test here if the run could not be made, as the rows below build on it.
    ASSERT_NO_FATAL_FAILURE(MakeRun(run, "succeeded"));
    // Size 5000 equals the default result_size, which is what lets the finalize pass as the origin
    // of the current content.
    Exec(
        "UPDATE files SET size = 5000, width = $2, height = $3, content_version = $4 WHERE id = $1",
        {file_id, c.width, c.height, c.content_version});
    AddTask(run + "-transcode", run, "transcode", "transcode", c.args, json::object());
    // The path test passes when the file's rel_path equals its id, file-r1 in the first case.
    AddTask(
        run + "-finalize", run, "finalize", "finalize", "null",
        {{"outcome", c.outcome}, {"final_path", "/m/" + file_id}, {"size_bytes", c.result_size}});
    AddTask(run + "-sheet", "", "", "trickplay", "null", c.source, file_id, c.sheet_version);
    auto file = S().files->GetByID(Ctx(), file_id);
    ASSERT_TRUE(file && *file);
    auto got = S().file_runs->CarriedLetterbox(Ctx(), **file, 3);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.want);
    } else {
      EXPECT_FALSE(got->has_value()) << (*got ? (*got)->dump() : "");
    }
  }
}

SALVERIN_STORE_ENGINES(FileRunsTest);

}  // namespace
}  // namespace salverin::api::store
