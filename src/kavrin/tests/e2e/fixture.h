// A real `kavrin serve` with its local media worker for whole-system tests, set up as a household
// sets it up: a library folder of short films made as households have them (48 kHz sound,
// 24000/1001 frames a second, Matroska with several tracks and chapters), matched against the
// film-database stand-in. Every process it starts is stopped when the test ends, passed or failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/net/testing.h"
#include "base/process.h"
#include "database/db/open.h"
#include "kavrin/data/tmdb/testing.h"
#include "media/testfilms/kept.h"
#include "media/testfilms/testfilms.h"

namespace kavrin::e2e {

namespace fs = std::filesystem;
namespace http = base::http;
namespace testfilms = salverin::media::testfilms;
using namespace std::chrono_literals;

// The program under test, as the test's build names it.
#ifdef KAVRIN_BIN
inline constexpr const char* kKavrinBin = KAVRIN_BIN;
#else
inline constexpr const char* kKavrinBin = "kavrin";
#endif

inline const base::Context kBg = base::Context::Background();
// The folder of films the tests of the build share (see media/testfilms/kept.h); none when not
// given.
#ifdef KAVRIN_TEST_FILMS
inline const std::string kFilmFolder = KAVRIN_TEST_FILMS;
#else
inline const std::string kFilmFolder;
#endif

// Whether program runs; version_flag is how it is asked for its version.
inline bool Have(const std::string& program, const std::string& version_flag = "-version") {
  auto out = base::Run(kBg, {.program = program, .args = {version_flag}});
  return out && out->status.code == 0;
}

// A free loopback port for a server the test starts.
inline int FreePort() { return base::net::testing::FreeLoopbackPort(); }

inline constexpr const char* kSearch = R"({"results": [
  {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15"},
  {"id": 603, "title": "The Matrix", "original_title": "The Matrix", "release_date": "1999-03-30"}]})";
inline constexpr const char* kHeat = R"({"id": 949, "title": "Heat", "release_date": "1995-12-15",
  "runtime": 170, "genres": [{"id": 80, "name": "Crime"}]})";
inline constexpr const char* kMatrix = R"({"id": 603, "title": "The Matrix",
  "release_date": "1999-03-30", "runtime": 136})";

// The count or number the query gives on the database at url; -1 when it cannot be read.
inline int64_t CountIn(const std::string& url, const std::string& sql,
                       const std::vector<std::string>& args = {}) {
  auto pool = db::Open(kBg, url);
  if (!pool) return -1;
  int64_t n = -1;
  db::Args a;
  for (const auto& s : args) a.push_back(s);
  auto row = (*pool)->QueryRow(kBg, sql, a);
  if (!row->Scan({&n})) n = -1;
  (*pool)->Close();
  return n;
}

// The count the query gives on the catalogue of the server whose data folder is data; -1 when it
// cannot be read.
inline int64_t CatalogueCount(const std::string& data, const std::string& sql) {
  return CountIn("sqlite:" + data + "/kavrin.db", sql);
}

// The output of a started program, read line by line on a thread of its own until the output
// ends, and kept across restarts of the program.
class OutputReader {
 public:
  OutputReader() = default;
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { Join(); }

  // Reads p's output from now on; p stays until Join has returned.
  void Follow(base::Process& p) {
    Join();
    thread_ = std::thread([this, &p] {
      while (auto line = p.ReadLine()) {
        if (!*line) break;
        Add(**line + "\n");
      }
    });
  }
  void Add(std::string_view text) {
    std::lock_guard l(mu_);
    text_ += text;
  }
  // Waits for the output to end: the program is gone or going.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// A program started by a test with its output collected; stopped (with its process group's
// children) when it goes.
class Program {
 public:
  Program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    auto p = base::Process::Start(kBg, {.program = program, .args = std::move(args), .env = env});
    if (!p) {
      output_.Add("start " + program + ": " + p.error().Message());
      return;
    }
    proc_ = std::move(*p);
    output_.Follow(*proc_);
  }
  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Running() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }
  std::string Out() { return output_.Text(); }
  // Kills the program and everything it started at once, as a power cut would.
  void Kill() {
    if (proc_) {
      for (pid_t child : base::ChildrenOf(proc_->Pid())) ::kill(-child, SIGKILL);
      proc_->Kill();
      (void)proc_->Wait();
    }
    // The reader reads from the process until its output ends; it goes before the process.
    output_.Join();
    proc_.reset();
  }
  // Asks the program to stop as a service manager would; its exit status.
  int Stop() {
    if (!proc_) return -1;
    (void)proc_->Signal(SIGTERM);
    auto st = proc_->Wait();
    output_.Join();
    proc_.reset();
    return st ? st->code : -1;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  OutputReader output_;
};

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("ffmpeg") || !Have("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    std::string tmpl = (fs::temp_directory_path() / "kavrin-play-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ + "/data";
    media_ = root_ + "/media";
    films_ = media_ + "/films";
    for (const char* d : {"films", ".hidden", "@eaDir", "#recycle", "lost+found", "Other"}) {
      fs::create_directories(media_ + "/" + d);
    }
    // A browser plays the MP4 as it is; the Matroska file's MPEG-4 Part 2 video needs HLS. Both
    // have a keyframe every two seconds.
    testfilms::Film matrix;
    matrix.container = "mp4";
    matrix.seconds = film_seconds_;
    matrix.video_args = {"-preset", "veryfast", "-g", "48"};
    matrix.audio = {{.codec = "aac", .language = "eng", .is_default = true}};
    ASSERT_NO_FATAL_FAILURE(MakeRecipe(films_ + "/The Matrix (1999).mp4", matrix));
    testfilms::Film heat = testfilms::HouseholdMkv();
    heat.video = "mpeg4";
    heat.seconds = film_seconds_;
    heat.video_args = {"-q:v", "4", "-g", "48"};
    ASSERT_NO_FATAL_FAILURE(MakeRecipe(films_ + "/Heat (1995).mkv", heat));
    tmdb_.Answer("/search/movie", 200, kSearch);
    tmdb_.Answer("/movie/949", 200, kHeat);
    tmdb_.Answer("/movie/603", 200, kMatrix);
    port_ = FreePort();
  }

  void TearDown() override {
    if (proc_) {
      // The server and everything below it, whatever state the test left: its workers with their
      // process groups, and the programs they run in groups of their own (a paused encode among
      // them, which would otherwise stay behind, stopped, once its worker is gone).
      std::vector<pid_t> below;
      for (std::vector<pid_t> level = base::ChildrenOf(proc_->Pid()); !level.empty();) {
        std::vector<pid_t> next;
        for (pid_t p : level) {
          below.push_back(p);
          for (pid_t c : base::ChildrenOf(p)) next.push_back(c);
        }
        level = std::move(next);
      }
      for (pid_t p : below) {
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
      proc_->Kill();
      (void)proc_->Wait();
    }
    output_.Join();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Marks every generated file as written long ago, as a household's library is.
  void AgeMedia() {
    for (const auto& e : fs::recursive_directory_iterator(media_)) {
      if (e.is_regular_file()) {
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
      }
    }
  }

  void Make(const std::string& path, std::vector<std::string> codec) {
    MakeFilm(path, film_seconds_, "320x240", std::move(codec));
  }

  // Makes a film of `seconds` of a moving test picture at 24000/1001 frames a second and a 48 kHz
  // stereo tone, with the codec arguments (input 0 the picture, 1 the tone).
  void MakeFilm(const std::string& path, int seconds, const std::string& size,
                std::vector<std::string> codec) {
    testfilms::Film film;
    film.seconds = seconds;
    film.size = size;
    film.codec_args = std::move(codec);
    MakeRecipe(path, film);
  }

  // Makes the film a recipe describes.
  void MakeRecipe(const std::string& path, const testfilms::Film& film) {
    auto made = testfilms::MakeKept(kBg, kFilmFolder, film, path);
    ASSERT_TRUE(made) << path << ": " << made.error().Message();
  }

  void Start() {
    std::vector<std::string> env = {"DATA_DIR=" + data_, "HOME=" + root_, "PATH=/usr/bin:/bin",
                                    "KAVRIN_DISCOVERY=off", "KAVRIN_REQUIRE_DEVICES=0",
                                    "KAVRIN_UPDATE_CHECK=0", "TMDB_API_KEY=k",
                                    "TMDB_BASE_URL=" + tmdb_.Url(),
                                    // The built-in farm's session hub on a free loopback port.
                                    "SALVERIN_LINK_ADDR=127.0.0.1:0"};
    // A variable of extra_env_ replaces the one above: a process sees the first of two.
    for (const auto& e : extra_env_) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    StartWith(env);
  }
  // Starts `kavrin serve --headless` on the test's port with the environment, collecting its
  // output.
  void StartWith(const std::vector<std::string>& env) {
    std::vector<std::string> args = {"serve", "--headless", "--port", std::to_string(port_)};
    std::string program = kKavrinBin;
    if (!launcher_.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
      program = launcher_.front();
    }
    auto p = base::Process::Start(kBg, {.program = program, .args = std::move(args), .env = env});
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    output_.Follow(*proc_);
  }
  // Starts the server and finishes its set-up with the owner and one library (the films folder
  // unless another is given); the server then restarts into normal service.
  void StartAndSetUp(const std::string& name = "Films", const std::string& kind = "movies",
                     const std::string& folder = "") {
    Start();
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 200; }, 30s)) << Out();
    auto token = base::fs::ReadFile(data_ + "/setup-token");
    ASSERT_TRUE(token);
    const std::string path = (folder.empty() ? media_ + "/films" : folder).substr(1);
    auto fin = Call("POST", "/kavrin/v1/setup/finish",
                    R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                    R"("libraries":[{"name":")" +
                        name + R"(","kind":")" + kind + R"(","path":")" + path + R"("}]})",
                    {{"X-Kavrin-Setup-Token", token->substr(0, token->size() - 1)}});
    ASSERT_EQ(fin.status, 200) << fin.body;
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
    // Probing is background work, held back while the machine is busy; machines running tests
    // often are, so the household's choice to let it run at any load is taken here.
    auto bg = Call("PUT", "/kavrin/v1/settings",
                   R"({"background":{"reserve_transcodes":0,"max_pressure":1}})");
    ASSERT_EQ(bg.status, 200) << bg.body;
  }

  std::string Out() { return output_.Text(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;
    http::Header header;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::map<std::string, std::string> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(Base() + path);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    http::Client c({.timeout = 60s});
    auto resp = c.Do(kBg, req);
    if (!resp) return {};
    Reply r{resp->status, *resp->ReadBody(), {}, resp->header};
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
  }
  // Polls until ok holds. limit is how long it waits while the farm does nothing: each time the
  // farm moves (a step is queued, claimed, reports progress or ends) the wait starts again, for
  // at most four times limit in all, so a farm that works slowly on a busy machine is waited
  // for and one that has stopped is not. When it gives up it prints how long it waited, how long
  // the farm had been still, and the farm's latest steps. ok is asked again every `every`: a
  // state that lasts once reached, asked of the server at a cost, may be asked less often.
  template <typename F>
  bool Eventually(F ok, base::Duration limit = 60s, base::Duration every = 100ms) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto cap = start + 4 * limit;
    auto give_up = start + limit;
    auto looked = start, moved = start;
    std::string motion = FarmMotion();
    for (;;) {
      if (ok()) return true;
      const auto now = Clock::now();
      if (now >= give_up) break;
      if (now - looked >= 2s) {
        looked = now;
        if (std::string m = FarmMotion(); m != motion) {
          motion = std::move(m);
          moved = now;
          give_up = std::min(cap, now + limit);
        }
      }
      std::this_thread::sleep_for(every);
    }
    const auto secs = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    std::fprintf(stderr,
                 "a wait gave up after %lld s: the farm had not moved for %lld s; its latest "
                 "steps:\n%s",
                 static_cast<long long>(secs(Clock::now() - start)),
                 static_cast<long long>(secs(Clock::now() - moved)), FarmSteps().c_str());
    return false;
  }

  // What the server's farm has done, as a text that changes whenever it moves: how many steps it
  // holds, its latest change and its steps' progress. Empty while it has no database.
  std::string FarmMotion() {
    const std::string path = data_ + "/salverin/salverin.db";
    if (!fs::exists(path)) return "";
    auto pool = db::Open(kBg, "sqlite:" + path);
    if (!pool) return "";
    std::string motion;
    auto row =
        (*pool)->QueryRow(kBg,
                          "select count(*) || ' ' || coalesce(max(updated_at), '') || ' ' || "
                          "coalesce(sum(length(coalesce(progress_json, ''))), 0) from tasks",
                          {});
    if (!row->Scan({&motion})) motion.clear();
    (*pool)->Close();
    return motion;
  }

  // The farm's latest steps, a line each: type, state, worker, progress and error.
  std::string FarmSteps() {
    const std::string path = data_ + "/salverin/salverin.db";
    if (!fs::exists(path)) return "  (no farm database)\n";
    auto pool = db::Open(kBg, "sqlite:" + path);
    if (!pool) return "  (" + pool.error().Message() + ")\n";
    std::string text;
    auto rows = (*pool)->Query(
        kBg,
        "select step_type || ' ' || state || ' ' || coalesce(worker_id, '-') || ' ' || "
        "updated_at || ' ' || coalesce(progress_json, '') || ' ' || coalesce(error_msg, '') "
        "from tasks order by updated_at desc limit 20",
        {});
    if (rows) {
      while ((*rows)->Next()) {
        std::string line;
        if ((*rows)->Scan({&line})) text += "  " + line + "\n";
      }
    }
    (*pool)->Close();
    return text.empty() ? "  (no steps)\n" : text;
  }

  // Waits until both films are probed and gives their file ids.
  void WaitProbed(std::string* direct_id, std::string* hls_id) {
    ASSERT_TRUE(Eventually(
        [&] {
          *direct_id = ProbedFile("/The Matrix (1999).mp4");
          *hls_id = ProbedFile("/Heat (1995).mkv");
          return !direct_id->empty() && !hls_id->empty();
        },
        120s))
        << "the films were not probed\n"
        << Call("GET", "/kavrin/v1/status").body << "\n"
        << Out();
  }

  // The id of the live file whose path ends in suffix, once it is probed; empty until then.
  std::string ProbedFile(const std::string& suffix) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    if (!pool) return "";
    std::string id;
    auto row = (*pool)->QueryRow(kBg,
                                 "select id from media_files where path like $1 and probe is not "
                                 "null and retired_at is null",
                                 {"%" + suffix});
    if (!row->Scan({&id})) id.clear();
    (*pool)->Close();
    return id;
  }

  base::Output Tool(const std::string& program, std::vector<std::string> args) {
    auto out = base::Run(kBg, {.program = program, .args = std::move(args)});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : base::Output{};
  }

  // Stops the server as its service manager would and checks that it ends cleanly.
  void Stop() {
    ASSERT_TRUE(proc_->Signal(SIGTERM));
    auto st = proc_->Wait();
    output_.Join();
    proc_.reset();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << Out();
  }

  int film_seconds_ = 8;                // the length of each generated film
  std::vector<std::string> extra_env_;  // more variables for Start, "NAME=value"
  // A program and its arguments that run the server (with its own after them), when set.
  std::vector<std::string> launcher_;
  tmdb::testing::FakeTMDB tmdb_;
  std::string root_, data_, media_, films_;
  int port_ = 0;
  std::unique_ptr<base::Process> proc_;
  OutputReader output_;
};

}  // namespace kavrin::e2e
