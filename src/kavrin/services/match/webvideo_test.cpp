/*
 * Tests the matching of web and folder videos, first the plain text helpers on tables of cases,
 * then whole matches through a media worker. The worker tests put real clips and sidecars into a
 * share, register them as files, run the matcher and read the stored show, season and episode
 * back. They run once per store engine, and the clips need ffmpeg on the machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/match/agentless_testing.h"

namespace kavrin::match::agentless {
namespace {

using namespace std::chrono_literals;

// ---- names and descriptions ----

TEST(ClipTest, TrimsAndShortensLongDescriptions) {
  // 5000 bytes with the line break at offset 900, between the lower bound of 600 and the limit of
  // 1200, so the text ends there.
  std::string with_break = std::string(900, 'a') + "\n" + std::string(4099, 'b');
  // The break at offset 1300 lies past the limit, so it plays no part and the cut falls at 1200.
  std::string late_break = std::string(1300, 'a') + "\n" + "b";
  // The break at offset 500 is too early to cut at; it stays in the result, which keeps 500 + 1 +
  // 699 = 1200 bytes before the ellipsis.
  std::string early_break = std::string(500, 'a') + "\n" + std::string(4499, 'b');
  // "é" is two bytes; byte 1200 falls inside the last one that starts at 1199.
  std::string split = std::string(1199, 'a') + "éé" + std::string(100, 'c');
  struct Case {
    std::string name, in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"empty", "  \n ", std::nullopt},
      {"short", "  hello \n", "hello"},
      {"exactly the limit", std::string(1200, 'x'), std::string(1200, 'x')},
      {"line break after byte 600", with_break, std::string(900, 'a') + "…"},
      {"line break past the limit", late_break, std::string(1200, 'a') + "…"},
      {"line break before byte 600", early_break,
       std::string(500, 'a') + "\n" + std::string(699, 'b') + "…"},
      {"cut inside a character", split, std::string(1199, 'a') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.in), c.want) << c.name;
}

TEST(FolderTitleTest, WordsAndCapitals) {
  struct Case {
    std::string in, want;
  };
  // The cases cover each separator, a run of them, a first letter of two bytes and a name without
  // any word, which must come back unchanged.
  for (const Case& c :
       {Case{"Holiday_2019", "Holiday 2019"}, Case{"beach-day", "Beach Day"},
        Case{"a.b__c", "A B C"}, Case{"élan vital", "Élan Vital"}, Case{"_-.", "_-."}}) {
    EXPECT_EQ(FolderTitle(c.in), c.want) << c.in;
  }
}

TEST(VideoTitleTest, NameWithoutExtension) {
  struct Case {
    std::string in, want;
  };
  // The double spaces around the dash must survive, and just the last extension is removed.
  for (const Case& c : {Case{"clip_01.mp4", "clip 01"}, Case{" a  -  b .mkv", "a  -  b"},
                        Case{"no extension", "no extension"}, Case{"x.y.mp4", "x.y"}}) {
    EXPECT_EQ(VideoTitle(c.in), c.want) << c.in;
  }
}

// ---- matching through a worker ----

class WebVideoTest : public Fixture {
 protected:
  // A one-second video made by ffmpeg, at rel in the share.
  void Video(const std::string& rel) {
    // Encoding is slow, so each test makes the clip once and copies it for later files. The
    // matcher goes by names and paths, so the same content can serve under any extension.
    if (clip_.empty()) {
      clip_ = (dir_ / "clip.mkv").string();
      std::string cmd =
          "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -c:v libx264 '" +
          clip_ + "'";
      // A failed assertion leaves this helper, not the calling test, which then goes on without
      // the file.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    fs::create_directories((root_ / rel).parent_path());
    fs::copy_file(clip_, root_ / rel, fs::copy_options::overwrite_existing);
  }

  std::string clip_;
};

// The tag in the folder name supplies the channel's key in tests that write no sidecar.
constexpr std::string_view kChannel = "yt/Channel [UCxyz]";

// Without sidecars everything comes from the names: day, title and id from the file, show title
// and key from the channel folder. Two videos of one day must get neighbouring numbers.
TEST_P(WebVideoTest, NamedFromTheFileNumberedByDay) {
  StartWorker();
  std::string lib = Library("yt", "youtube");
  std::string first =
      std::string(kChannel) + "/Season 2021/S2021 E0315 - Clip title [abcdefghijk].mkv";
  std::string second =
      std::string(kChannel) + "/Season 2021/S2021 E0315 - Another [bbbbbbbbbbb].mkv";
  Video(first);
  Video(second);
  std::string a = File(lib, "youtube", first);
  std::string b = File(lib, "youtube", second);

  auto out = Match(a);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "named from the file");
  store::Show show = ShowOf(out);
  EXPECT_EQ(show.source, "youtube");
  EXPECT_EQ(show.source_key, "youtube:UCxyz");
  EXPECT_EQ(show.title, "Channel");
  store::Episode e = EpisodeOf(out);
  EXPECT_EQ(e.season_number, 2021);
  EXPECT_EQ(SeasonName(e), "2021");
  // 15 March gives day key 315, and the first video of that day takes 315 * 100 + 0.
  EXPECT_EQ(e.episode_number, 31500);
  EXPECT_EQ(e.title, "Clip title");
  EXPECT_EQ(e.air_date, "2021-03-15");
  EXPECT_EQ(e.source_key, "youtube:abcdefghijk");
  EXPECT_EQ(e.still_path, "/lf-" + Get(a).id + ".jpg");

  auto out2 = Match(b);
  ASSERT_EQ(out2.result.status, "matched") << out2.result.note;
  EXPECT_EQ(out2.result.show_id, out.result.show_id);
  // 31500 belongs to the first video, whose key differs, so the search moves on by one.
  EXPECT_EQ(EpisodeOf(out2).episode_number, 31501);

  // A second match must find the stored episode by its key and keep both id and number, although
  // 31501 is taken by now.
  auto again = Match(a);
  ASSERT_EQ(again.result.status, "matched") << again.result.note;
  EXPECT_EQ(again.result.episode_id, out.result.episode_id);
  EXPECT_EQ(EpisodeOf(again).episode_number, 31500);
}

// The file name carries no date and the folder no id, so these values can come from the sidecar
// alone. It also shows that the sidecar's channel name wins over the folder's.
TEST_P(WebVideoTest, SidecarAndChannelFiles) {
  StartWorker();
  std::string lib = Library("yt", "youtube");
  std::string rel = "yt/Some Channel/Season 2020/My video [ccccccccccc].mkv";
  Video(rel);
  // The line break at offset 899 lies between 600 and 1200, so the overview expected below ends
  // just before it.
  std::string description = std::string(899, 'd') + "\n" + std::string(4100, 'e');
  Write("yt/Some Channel/Season 2020/My video [ccccccccccc].info.json",
        nlohmann::json{{"id", "ccccccccccc"},
                       {"title", "  The real title "},
                       {"description", description},
                       {"upload_date", "20200704"},
                       {"duration", 149.6},
                       {"channel", "Some Channel Official"},
                       {"channel_id", "UCsome"},
                       {"uploader", "someone"}}
            .dump());
  // The channel's own pictures and info file lie in "Season NA".
  Write("yt/Some Channel/Season NA/Some Channel [@some].jpg", "jpg");
  Write("yt/Some Channel/Season NA/Some Channel - Videos [UCsome].png", "png");
  Write("yt/Some Channel/Season NA/Some Channel [@some].info.json",
        nlohmann::json{{"description", "  About the channel  "}}.dump());
  std::string id = File(lib, "youtube", rel);

  auto out = Match(id);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "yt-dlp metadata");
  store::Show show = ShowOf(out);
  EXPECT_EQ(show.source_key, "youtube:UCsome");
  EXPECT_EQ(show.title, "Some Channel Official");
  EXPECT_EQ(show.overview, "About the channel");
  EXPECT_EQ(show.art_poster, "yt/Some Channel/Season NA/Some Channel [@some].jpg");
  EXPECT_EQ(show.art_backdrop, "yt/Some Channel/Season NA/Some Channel - Videos [UCsome].png");
  store::Episode e = EpisodeOf(out);
  EXPECT_EQ(e.title, "The real title");
  EXPECT_EQ(e.overview, std::string(899, 'd') + "…");
  EXPECT_EQ(e.season_number, 2020);
  // 4 July gives day key 704, hence 70400.
  EXPECT_EQ(e.episode_number, 70400);
  EXPECT_EQ(e.air_date, "2020-07-04");
  // 149.6 seconds are about 2.49 minutes, which rounds down.
  EXPECT_EQ(e.runtime_min, 2);
  EXPECT_EQ(e.source_key, "youtube:ccccccccccc");
}

// Neither video has a usable upload date, so season and number come from a fallback while the air
// date stays empty. Their names hold no recognized id either, so the keys are built from the
// paths.
TEST_P(WebVideoTest, UndatedVideoAndBrokenSidecar) {
  StartWorker();
  std::string lib = Library("yt", "youtube");
  struct Case {
    std::string name, rel, sidecar;
    std::optional<base::Time> mtime;
    int season, episode;
    std::optional<std::string> air_date;
    std::string title, key_prefix;
  };
  const Case cases[] = {
      // No date anywhere: season 1, day key 101.
      {"no date", "yt/Chan/Season NA/plain video.mkv", "", std::nullopt, 1, 10100, std::nullopt,
       "plain video", "path:"},
      // A sidecar that is not JSON is ignored; the file time gives the day but no air date.
      {"broken sidecar", "yt/Chan/tagged [xyz].mkv", "{not json", base::FromUnix(1700000000), 2023,
       111400, std::nullopt, "tagged", "path:"},
  };
  // Both files belong to "yt/Chan", one of them through "Season NA", so both must report the same
  // show key and title.
  for (const Case& c : cases) {
    Video(c.rel);
    if (!c.sidecar.empty()) {
      // Four characters are the ".mkv" of both paths.
      std::string side = c.rel.substr(0, c.rel.size() - 4) + ".info.json";
      Write(side, c.sidecar);
    }
    auto out = Match(File(lib, "youtube", c.rel, "episode", std::nullopt, c.mtime));
    ASSERT_EQ(out.result.status, "matched") << c.name << ": " << out.result.note;
    EXPECT_EQ(out.result.note, "named from the file") << c.name;
    EXPECT_EQ(ShowOf(out).source_key, "youtube:yt/Chan") << c.name;
    EXPECT_EQ(ShowOf(out).title, "Chan") << c.name;
    store::Episode e = EpisodeOf(out);
    EXPECT_EQ(e.season_number, c.season) << c.name;
    // The file time of the second case falls on 14 November 2023, so season 2023 and 1114 * 100 =
    // 111400. The first case has day key 101 and so gets 10100.
    EXPECT_EQ(e.episode_number, c.episode) << c.name;
    EXPECT_EQ(e.air_date, c.air_date) << c.name;
    EXPECT_EQ(e.title, c.title) << c.name;
    EXPECT_EQ(e.source_key, c.key_prefix + c.rel) << c.name;
  }
}

// A day has a hundred numbers. One matched video and 99 stored directly fill them, so the next
// video of that day has to be refused with a note.
TEST_P(WebVideoTest, HundredUploadsOnOneDay) {
  StartWorker();
  std::string lib = Library("yt", "youtube");
  std::string first = std::string(kChannel) + "/S2021 E0101 - New year [aaaaaaaaaaa].mkv";
  Video(first);
  auto out = Match(File(lib, "youtube", first));
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  store::Episode e = EpisodeOf(out);
  store::LocalMetadata local(&GetPool());
  // The matched video holds 10100; the loop takes 10101 to 10199.
  for (int i = 1; i < 100; ++i) {
    store::Episode other = e;
    // A cleared id and a source key of its own keep each copy from standing for the matched
    // episode.
    other.id.clear();
    other.episode_number = 10100 + i;
    other.source_key = "youtube:other" + std::to_string(i);
    ASSERT_TRUE(local.UpsertLocalEpisode(Ctx(), other));
  }
  // An upload of the same day with a new key, so none of the taken numbers can be reused for it.
  std::string late = std::string(kChannel) + "/S2021 E0101 - One more [zzzzzzzzzzz].mkv";
  Video(late);
  auto full = Match(File(lib, "youtube", late));
  EXPECT_EQ(full.result.status, "unmatched");
  EXPECT_EQ(full.result.note, "too many uploads on one day");
}

// Covers a video in a sub-folder and one directly in the collection: same show, different seasons.
// The cover image must win over the videos as art.
TEST_P(WebVideoTest, FolderVideos) {
  StartWorker();
  std::string lib = Library("Home", "videos");
  Video("Home/Holiday_2019/beach-day/clip_01.mp4");
  Video("Home/Holiday_2019/at_home.mp4");
  Write("Home/Holiday_2019/cover.jpg", "jpg");
  // The file time is one o'clock UTC on 2 July 2019, which floors to the air date expected below.
  std::string in_season = File(lib, "videos", "Home/Holiday_2019/beach-day/clip_01.mp4", "movie",
                               "Home/Holiday_2019", base::FromUnix(1562025600 + 3600));
  std::string direct =
      File(lib, "videos", "Home/Holiday_2019/at_home.mp4", "movie", "Home/Holiday_2019");
  // The file's probe, as the prober stores it.
  auto w = fleet_->Hub().Pick();
  ASSERT_TRUE(w);
  auto info = workers::Probe(Ctx(), **w, "Home/Holiday_2019/beach-day/clip_01.mp4");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(store_->files.SetProbe(Ctx(), in_season, *info));

  auto out = Match(in_season);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "folder video");
  store::Show show = ShowOf(out);
  EXPECT_EQ(show.title, "Holiday 2019");
  EXPECT_EQ(show.source, "folder");
  EXPECT_EQ(show.source_key, "folder:Home/Holiday_2019");
  EXPECT_EQ(show.art_poster, "Home/Holiday_2019/cover.jpg");
  store::Episode e = EpisodeOf(out);
  EXPECT_EQ(SeasonName(e), "Beach Day");
  // Matched first of all, the sub-folder still gets season 2, because season 1 stays reserved for
  // videos directly in the collection.
  EXPECT_EQ(e.season_number, 2);
  EXPECT_EQ(e.episode_number, 1);
  EXPECT_EQ(e.title, "clip 01");
  EXPECT_EQ(e.air_date, "2019-07-02");
  EXPECT_EQ(e.runtime_min, 0);  // one second rounds to no minute
  EXPECT_EQ(e.source_key, "path:Home/Holiday_2019/beach-day/clip_01.mp4");

  auto top = Match(direct);
  ASSERT_EQ(top.result.status, "matched") << top.result.note;
  EXPECT_EQ(top.result.show_id, out.result.show_id);
  store::Episode t = EpisodeOf(top);
  EXPECT_EQ(t.season_number, 1);
  EXPECT_EQ(SeasonName(t), "Videos");
  // Numbers count per season here, so the first video of season 1 starts at 1 again.
  EXPECT_EQ(t.episode_number, 1);
  EXPECT_EQ(t.title, "at home");
}

// A file matched while no worker is connected must stay pending, so that a later pass over the
// pending files picks it up without further action.
TEST_P(WebVideoTest, WaitsForAWorker) {
  EmptyHub();
  std::string lib = Library("yt", "youtube");
  std::string rel = std::string(kChannel) + "/S2021 E0315 - Clip title [abcdefghijk].mkv";
  Video(rel);
  std::string id = File(lib, "youtube", rel);
  service_->MatchPending(Ctx());
  store::MediaFile f = Get(id);
  EXPECT_EQ(f.match_status, "pending");
  EXPECT_EQ(f.match_note, "no worker connected");

  StartWorker();
  service_->MatchPending(Ctx());
  f = Get(id);
  EXPECT_EQ(f.match_status, "matched") << f.match_note.value_or("");
  EXPECT_TRUE(f.episode_id);
}

// The files are registered but never written to the share, so the worker reports their folders as
// missing. Both matchers must leave such files pending instead of unmatched.
TEST_P(WebVideoTest, MissingFolderWaits) {
  StartWorker();
  struct Case {
    std::string kind, path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"youtube", "yt/Gone [UCgone]/S2021 E0315 - Gone [ggggggggggg].mkv", std::nullopt},
      {"videos", "Home/Gone_Trip/day1/a.mp4", "Home/Gone_Trip"},
  };
  for (const Case& c : cases) {
    std::string lib = Library(c.kind == "videos" ? "Home" : "yt", c.kind);
    auto out = Match(File(lib, c.kind, c.path, "movie", c.parent));
    EXPECT_EQ(out.result.status, "pending") << c.path;
    EXPECT_EQ(out.result.note, "folder not found") << c.path;
    EXPECT_FALSE(out.result.episode_id) << c.path;
  }
}

// The tests above are parameterized and run through this instantiation.
KAVRIN_STORE_ENGINES(WebVideoTest);

}  // namespace
}  // namespace kavrin::match::agentless
