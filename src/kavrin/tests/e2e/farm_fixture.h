// The farm as a household runs it on the defaults: one `kavrin serve` with its built-in
// coordinator and local farm worker, a films library and a tiny series whose episodes share their
// first seconds, and helpers to read the farm's state, run the server's own commands and start a
// second computer as a `kavrin node` process with a data folder of its own. Every process started
// here is stopped when the test ends, passed or failed.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {

inline constexpr const char* kShowSearch =
    R"({"results": [{"id": 77, "name": "Salt Coast", "first_air_date": "2020-01-01"}]})";
inline constexpr const char* kShow = R"({"id": 77, "name": "Salt Coast",
  "first_air_date": "2020-01-01", "seasons": [{"season_number": 1, "episode_count": 3}]})";
inline constexpr const char* kShowSeason = R"({"id": 770, "season_number": 1, "episodes": [
  {"id": 7701, "season_number": 1, "episode_number": 1, "name": "Low Tide"},
  {"id": 7702, "season_number": 1, "episode_number": 2, "name": "High Water"},
  {"id": 7703, "season_number": 1, "episode_number": 3, "name": "Undertow"}]})";

class FarmFixture : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) return;
    shows_ = media_ + "/shows";
    fs::create_directories(shows_ + "/Salt Coast (2020)/Season 01");
    tmdb_.Answer("/search/tv", 200, kShowSearch);
    tmdb_.Answer("/tv/77", 200, kShow);
    tmdb_.Answer("/tv/77/season/1", 200, kShowSeason);
  }

  // The three episodes of the series: the same opening of intro_seconds (picture and sound),
  // then each its own, all of episode_seconds, joined without encoding again; small and quick to
  // make.
  void MakeSeries(int intro_seconds = 16, int episode_seconds = 30) {
    const std::string season = shows_ + "/Salt Coast (2020)/Season 01";
    const std::string intro = root_ + "/intro.mkv";
    // Picture and sound as a broadcast has them: 25 frames a second, a keyframe each second,
    // 48 kHz stereo AAC, in Matroska.
    testfilms::Film part;
    part.size = "160x120";
    part.rate = "25";
    part.video_args = {"-preset", "ultrafast", "-g", "25"};
    part.seconds = intro_seconds;
    part.audio = {{.tone = "0.4*sin(2*PI*(300+200*sin(2*PI*t/3))*t)", .is_default = true}};
    ASSERT_NO_FATAL_FAILURE(MakeRecipe(intro, part));
    part.seconds = episode_seconds - intro_seconds;
    part.picture = "smptebars";
    for (int n = 1; n <= 3; ++n) {
      const std::string body = root_ + "/body" + std::to_string(n) + ".mkv";
      // Each episode's own part: another picture and a tune of its own, pulsing at its own
      // pace.
      const std::string tone = std::to_string(440 + 170 * n);
      const std::string pace = std::to_string(n + 1);
      part.audio[0].tone = "0.4*sin(2*PI*" + tone + "*t)*(0.5+0.5*sin(2*PI*" + pace + "*t))";
      ASSERT_NO_FATAL_FAILURE(MakeRecipe(body, part));
      const std::string list = root_ + "/list" + std::to_string(n) + ".txt";
      ASSERT_TRUE(base::fs::WriteAtomic(list, "file '" + intro + "'\nfile '" + body + "'\n"));
      char name[64];
      std::snprintf(name, sizeof name, "/Salt Coast - S01E%02d.mkv", n);
      RunFFmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", "-y", season + name});
    }
  }

  void RunFFmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error"});
    auto out = base::Run(kBg, {.program = "ffmpeg", .args = args});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->status.code, 0) << out->err_tail;
  }

  // The server's environment on its defaults, with the test's stand-ins and extra entries.
  std::vector<std::string> ServeEnv(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"DATA_DIR=" + data_,        "HOME=" + root_,
                                    "PATH=/usr/bin:/bin",       "KAVRIN_DISCOVERY=off",
                                    "KAVRIN_REQUIRE_DEVICES=0", "KAVRIN_UPDATE_CHECK=0",
                                    "TMDB_API_KEY=k",           "TMDB_BASE_URL=" + tmdb_.Url()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  void StartServe(const std::vector<std::string>& extra = {}) { StartWith(ServeEnv(extra)); }

  // Finishes the set-up with the owner and the libraries (a JSON list of {name, kind, path}
  // with paths below the media folder), then lets background work run at any load.
  void SetUpWith(const std::string& libraries) {
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 200; }, 60s)) << Out();
    auto token = base::fs::ReadFile(data_ + "/setup-token");
    ASSERT_TRUE(token);
    auto fin = Call("POST", "/kavrin/v1/setup/finish",
                    R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                    R"("libraries":)" +
                        libraries + "}",
                    {{"X-Kavrin-Setup-Token", token->substr(0, token->size() - 1)}});
    ASSERT_EQ(fin.status, 200) << fin.body;
    ASSERT_NO_FATAL_FAILURE(WaitServing());
    auto bg = Call("PUT", "/kavrin/v1/settings",
                   R"({"background":{"reserve_transcodes":0,"max_pressure":1}})");
    ASSERT_EQ(bg.status, 200) << bg.body;
  }

  void WaitServing() {
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 30s)) << Out();
  }

  std::string Library(const std::string& name, const std::string& kind,
                      const std::string& folder) const {
    return R"({"name":")" + name + R"(","kind":")" + kind + R"(","path":")" + media_.substr(1) +
           "/" + folder + R"("})";
  }

  // A count or number the query gives on the server's catalogue; -1 when it cannot be read.
  int64_t CatalogueCount(const std::string& sql, const std::vector<std::string>& args = {}) {
    return CountIn("sqlite:" + data_ + "/kavrin.db", sql, args);
  }
  // The same on the built-in coordinator's database.
  int64_t FarmCount(const std::string& sql, const std::vector<std::string>& args = {}) {
    return CountIn("sqlite:" + data_ + "/salverin/salverin.db", sql, args);
  }
  // One text the query gives on the coordinator's database; empty when none.
  std::string FarmText(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/salverin/salverin.db");
    if (!pool) return "";
    std::string out;
    db::Args a;
    for (const auto& s : args) a.push_back(s);
    auto row = (*pool)->QueryRow(kBg, sql, a);
    if (!row->Scan({&out})) out.clear();
    (*pool)->Close();
    return out;
  }

  // Runs `kavrin <args>` against this server's data folder; its output.
  base::Output Kavrin(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = ServeEnv(env);
    auto out = base::Run(kBg, {.program = kKavrinBin, .args = std::move(args), .env = all});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : base::Output{};
  }

  std::string shows_;
};

}  // namespace kavrin::e2e
