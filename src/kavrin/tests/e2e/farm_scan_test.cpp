// Libraries scanned by the farm of a `kavrin serve` on its defaults: two libraries asked for at
// set-up are walked at once and their probes share the worker; switching the trick-play and
// chapter sheets off in the settings withdraws the sheet steps still waiting; and a rescan of a
// library whose files are unchanged, before and after a restart, probes nothing and changes no
// file's row.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

class FarmScanTest : public FarmFixture {
 protected:
  // What the farm and the catalogue hold for the files: every column a probe or a walk writes.
  std::string FileRows() {
    std::string out;
    auto read = [&](const std::string& url, const std::string& sql) {
      auto pool = db::Open(kBg, url);
      ASSERT_TRUE(pool);
      auto rows = (*pool)->Query(kBg, sql, {});
      ASSERT_TRUE(rows);
      while ((*rows)->Next()) {
        std::string line;
        ASSERT_TRUE((*rows)->Scan({&line}));
        out += line + "\n";
      }
      (*pool)->Close();
    };
    read("sqlite:" + data_ + "/salverin/salverin.db",
         "select id || '|' || size || '|' || mtime || '|' || coalesce(media_info_json, '') || '|' "
         "|| signature || '|' || content_version || '|' || coalesce(deleted_at, '') from files "
         "order by id");
    read("sqlite:" + data_ + "/kavrin.db",
         "select id || '|' || size_bytes || '|' || coalesce(mtime, '') || '|' || coalesce(probe, "
         "'') || '|' || coalesce(probed_at, '') || '|' || coalesce(retired_at, '') || '|' || "
         "content_version || '|' || coalesce(keyframes_source, '') || '|' || updated_at from "
         "media_files order by id");
    return out;
  }
};

TEST_F(FarmScanTest, LibrariesWalkAtOnceSheetsWithdrawAndAnUnchangedRescanDoesNothing) {
  // Two hundred more short films and three episodes, copies of one small clip: more films than
  // a worker keeps probes in flight, so that the episodes' probes are queued while many films'
  // still wait.
  const std::string clip = root_ + "/clip.mkv";
  ASSERT_NO_FATAL_FAILURE(MakeFilm(clip, 2, "160x120", {"-c:v", "libx264", "-c:a", "aac"}));
  for (int i = 1; i <= 200; ++i) {
    fs::copy_file(clip, films_ + "/Film " + std::to_string(i) + " (2001).mkv");
  }
  const std::string season = shows_ + "/Salt Coast (2020)/Season 01";
  for (int n = 1; n <= 3; ++n) {
    fs::copy_file(clip, season + "/Salt Coast - S01E0" + std::to_string(n) + ".mkv");
  }
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "," +
                                    Library("Shows", "shows", "shows") + "]"));
  // Previews are not what this test is about; the sheets stay on.
  auto off = Call("PUT", "/kavrin/v1/settings", R"({"previews":{"enabled":false}})");
  ASSERT_EQ(off.status, 200) << off.body;

  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(
                   "select count(*) from media_files where probe is not null and "
                   "retired_at is null") == 205;
      },
      180s))
      << CatalogueCount(
             "select count(*) from media_files where probe is not null and "
             "retired_at is null")
      << " of " << CatalogueCount("select count(*) from media_files where retired_at is null")
      << " files probed; the farm's files: "
      << FarmCount("select count(*) from files where deleted_at is null") << "\n"
      << Out();
  // The episodes' probes did not wait for every film's: many films were probed after the first
  // episode was, though the films' probes were queued first (when episodes waited for the films,
  // none was). How many depends on how soon the second walk starts on a busy machine: at least a
  // quarter.
  const int64_t films =
      CatalogueCount("select count(*) from media_files where retired_at is null") - 3;
  const std::string probe_of =
      "select count(*) from tasks where step_type = 'probe' and src_path like $1";
  ASSERT_EQ(FarmCount(probe_of, {"%/media/films/%"}), films);
  ASSERT_EQ(FarmCount(probe_of, {"%/media/shows/%"}), 3);
  EXPECT_GT(4 * FarmCount("select count(*) from tasks f where f.step_type = 'probe' and f.src_path "
                          "like '%/media/films/%' and f.changed_us > (select min(e.changed_us) "
                          "from tasks e where e.step_type = 'probe' and e.src_path like "
                          "'%/media/shows/%')"),
            films)
      << "the scans and probes in the order they ended:\n"
      << FarmText(
             "select group_concat(line, char(10)) from (select step_type || ' ' || "
             "coalesce(replace(src_path, rtrim(src_path, replace(src_path, '/', '')), ''), '') || "
             "' created ' || created_at || ' started ' || coalesce(started_at, '-') || ' changed ' "
             "|| changed_us as line from tasks where step_type in ('scan', 'probe') order by "
             "changed_us, id)");

  // The farm worker advertises what its checks at start-up found: the scoring, fingerprint and
  // OCR capabilities of this machine's programs, beside whatever accelerators detection found.
  {
    std::set<std::string> want = {"vmaf"};
    if (Tool("ffmpeg", {"-hide_banner", "-muxers"}).out.find(" chromaprint ") !=
        std::string::npos) {
      want.insert("chromaprint");
    }
    if (base::LookPath("tesseract")) {
      auto langs = Tool("tesseract", {"--list-langs"});
      std::istringstream lines(langs.out + "\n" + langs.err_tail);
      for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l == "osd" || l.find(' ') != std::string::npos) continue;
        want.insert("ocr");
        want.insert("ocr:" + l);
      }
    }
    auto caps = nlohmann::json::parse(FarmText("select capabilities from workers"), nullptr, false);
    ASSERT_TRUE(caps.is_object()) << FarmText("select capabilities from workers");
    std::set<std::string> got;
    for (const auto& [name, _] : caps.items()) {
      if (name != "videotoolbox" && name != "qsv" && name != "vaapi" && name != "nvenc") {
        got.insert(name);
      }
    }
    EXPECT_EQ(got, want) << caps.dump();
  }

  // Each probe's log holds its "claimed" line and its closing line, stored with its completion.
  EXPECT_EQ(FarmCount("select count(*) from tasks t where t.step_type = 'probe' and t.state = "
                      "'succeeded' and (select count(*) from task_logs l where l.task_id = t.id "
                      "and (l.message like 'claimed probe job for %' or l.message like "
                      "'completed probe in %')) = 2"),
            films + 3)
      << Out();

  // Sheets wait in the farm's queue; switching them off withdraws those that have not started.
  const std::string waiting_sheets =
      "select count(*) from tasks t join client_workflows w on w.id = t.client_workflow_id where "
      "w.name in ('kavrin-trickplay', 'kavrin-chapters') and t.state in ('pending', "
      "'awaiting_approval')";
  ASSERT_TRUE(Eventually([&] { return FarmCount(waiting_sheets) > 0; }, 120s)) << Out();
  auto sheets_off =
      Call("PUT", "/kavrin/v1/settings", R"({"analysis":{"thumbnails":false,"chapters":false}})");
  ASSERT_EQ(sheets_off.status, 200) << sheets_off.body;
  EXPECT_TRUE(Eventually([&] { return FarmCount(waiting_sheets) == 0; }, 30s))
      << FarmCount(waiting_sheets) << " sheet steps still wait\n"
      << Out();
  EXPECT_GT(FarmCount("select count(*) from tasks where state = 'cancelled' and error_msg like "
                      "'withdrawn: workflow kavrin-trickplay was switched off%'"),
            0)
      << Out();

  // The catalogue's own work on the new files ends: every file matched and its keyframes
  // indexed (the keyframe index reads each file once, after its probe).
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(
                   "select count(*) from media_files where retired_at is null and "
                   "(match_status = 'pending' or (keyframes is null and "
                   "coalesce(keyframes_source, '') <> 'failed'))") == 0;
      },
      120s))
      << Out();

  // A rescan of the unchanged films: the walk completes, no probe is queued and no file's row
  // changes, not even its time of change.
  std::string films_id;
  {
    auto libs = Call("GET", "/kavrin/v1/libraries");
    ASSERT_EQ(libs.status, 200) << libs.body;
    for (const auto& l : libs.json["items"]) {
      if (l["name"] == "Films") films_id = l["id"].get<std::string>();
    }
    ASSERT_FALSE(films_id.empty()) << libs.body;
  }
  const std::string rows = FileRows();
  const int64_t probes = FarmCount("select count(*) from tasks where step_type = 'probe'");
  auto rescan = [&] {
    const int64_t walks =
        FarmCount("select count(*) from tasks where step_type = 'scan' and state = 'succeeded'");
    Reply scan;
    ASSERT_TRUE(Eventually(
        [&] {
          scan = Call("POST", "/kavrin/v1/libraries/" + films_id + "/scan");
          return scan.status / 100 == 2;
        },
        30s))
        << scan.status << " " << scan.body;
    ASSERT_TRUE(Eventually(
        [&] {
          return FarmCount(
                     "select count(*) from tasks where step_type = 'scan' and state = "
                     "'succeeded'") > walks;
        },
        60s))
        << Out();
    // The scan settles after its walk; whatever would follow it has had time to.
    std::this_thread::sleep_for(3s);
  };
  ASSERT_NO_FATAL_FAILURE(rescan());
  EXPECT_EQ(FarmCount("select count(*) from tasks where step_type = 'probe'"), probes);
  EXPECT_EQ(FileRows(), rows);

  // The same after a restart on the same data folder: the restart and its rescan probe
  // nothing and write no file's row.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  ASSERT_NO_FATAL_FAILURE(rescan());
  EXPECT_EQ(FarmCount("select count(*) from tasks where step_type = 'probe'"), probes);
  EXPECT_EQ(FileRows(), rows);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
