// The fixture of the analysis-step tests: a runner with this package's steps against a loopback
// coordinator, a media root and an output store in one temporary folder, and test files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps::testing {

namespace fs = std::filesystem;
using client::testing::FakeCoordinator;
using client::testing::Recorded;
using client::testing::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("steps") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Makes a file with ffmpeg; the arguments go between the common options and the output.
inline void Make(const std::string& out, std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(out);
  auto r = base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = all});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->status.Success()) << r->err_tail;
}

// A runner with the steps of this package against a loopback coordinator; the media root and
// the output store lie in one temporary folder.
struct Farm {
  TempDir d;
  FakeCoordinator fc;
  std::unique_ptr<client::Client> api;
  std::unique_ptr<job::Runner> runner;
  std::string media;
  std::string store;

  Farm() {
    media = d / "media";
    store = d / "share/store";
    fs::create_directories(media);
    WriteFile(d / "share/other", "");  // the share is mounted
    fc.SetAnswer([this](const Recorded& r) {
      if (r.path.ends_with("/tasks/claim")) {
        return Reply{
            200,
            json{{"items", json::array()}, {"roots", {media}}, {"output_roots", {store}}}.dump()};
      }
      return Reply{};
    });
    client::Options o;
    o.sleep = [](const base::Context&, base::Duration) { return false; };
    api = std::make_unique<client::Client>(fc.Url(), "w1", "host", o);
    runner = std::make_unique<job::Runner>(api.get(), d / "work", logger::Logger());
    runner->oom_kills = nullptr;
    runner->hold_poll = 20ms;
    Register(*runner);
    EXPECT_TRUE(runner->Claim(base::Context::Background(), std::nullopt));
  }

  // A copy of a file inside the media root.
  std::string Source(const std::string& from, std::string_view name) {
    std::string to = media + "/" + std::string(name);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  std::string Out(std::string_view op) { return store + "/ab/cd/abcdef12/v3/" + std::string(op); }

  client::Job Step(std::string kind, std::string src, std::string dst, json params,
                   std::string id = "s1") {
    client::Job j;
    j.id = std::move(id);
    j.step_type = std::move(kind);
    j.attempts = 1;
    j.slot = "hardware";
    j.src_path = std::move(src);
    j.dst_path = std::move(dst);
    j.params = std::move(params);
    return j;
  }

  // Runs the step through the runner and returns its completion.
  json Run(const client::Job& j) {
    runner->Execute(base::Context::Background(), j);
    for (const auto& r : fc.With("/complete")) {
      if (r.path == "/salverin/v1/tasks/" + j.id + "/complete") return json::parse(r.body);
    }
    return nullptr;
  }

  // The worker log lines sent for the step.
  std::vector<std::string> Logs(const std::string& id = "s1") {
    std::vector<std::string> out;
    for (const auto& r : fc.With("/tasks/" + id + "/logs")) {
      for (const auto& line : json::parse(r.body)) out.push_back(line["message"]);
    }
    return out;
  }

  // Puts a stand-in in front of ffprobe that writes a line per run. Returns the record's path.
  std::string FFprobeCounter() {
    std::string runs = d / "ffprobe.log";
    std::string script = d / "ffprobe-counter.sh";
    WriteFile(script, "#!/bin/sh\necho run >> '" + runs + "'\nexec ffprobe \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    runner->ffprobe_bin = script;
    return runs;
  }

  // Puts a stand-in in front of ffmpeg that records every command line and fails the grabs
  // whose "-ss" value is listed. Returns the record's path.
  std::string FFmpegWrapper(const std::vector<std::string>& fail_at = {}) {
    std::string log = d / "ffmpeg.log";
    std::string list;
    for (const auto& t : fail_at) list += " " + t;
    std::string script = d / "ffmpeg.sh";
    WriteFile(script,
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> '" +
                  log +
                  "'\n"
                  "prev=\n"
                  "for a in \"$@\"; do\n"
                  "  if [ \"$prev\" = -ss ]; then\n"
                  "    case \" " +
                  list +
                  " \" in *\" $a \"*) echo \"forced failure\" >&2; exit 1;; esac\n"
                  "  fi\n"
                  "  prev=$a\n"
                  "done\n"
                  "exec ffmpeg \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    runner->ffmpeg_bin = script;
    return log;
  }
};

}  // namespace salverin::worker::steps::testing
