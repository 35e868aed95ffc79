/*
 * Runs the worker's media steps through a real job runner against an in-process coordinator, then
 * judges them by the recorded HTTP requests and by the files left on disk. A Worker holds both
 * ends: Step builds a job, Run executes it on the calling thread and digs its completion out of
 * the requests. Source films are generated by ffmpeg, kept for the whole program and copied into a
 * Worker's media folder, since the steps rename, cut and delete their inputs. The hold tests run
 * the encode on a second thread and follow it through logs, slot usage and process states in
 * /proc.
 */
#include "salverin/worker/steps/chain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "media/probe/probe.h"
#include "media/testfilms/kept.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/steps/testing.h"

namespace salverin::worker::steps::chain_tests {
namespace {

namespace fs = std::filesystem;
namespace slots = ::salverin::media::slots;
namespace ffexec = ::salverin::media::ffexec;
using client::testing::FakeCoordinator;
using client::testing::Recorded;
using client::testing::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A file of the size, without writing its bytes.
void Sized(const std::string& path, int64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  // Opening for output creates the file, or empties one that is there, because resize_file fails
  // on a missing path and would otherwise keep old bytes. What resize_file then adds reads as
  // zeros, so the file has a length but no valid media in it.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

// Generated media, made once for the program and removed at its end.
struct Clips : public ::testing::Environment {
  // The name is the cache key: a second call with the same name returns the first file and ignores
  // its arguments, so one name must go with one set of arguments. A failed encode is recorded as a
  // test failure, but the path is still returned and may then name no file. The lock spans both
  // the existence check and the encode, so two threads cannot make the same clip twice or pick up
  // a half-written one.
  static std::string Get(const std::string& name, std::vector<std::string> args) {
    std::lock_guard lock(guard);
    std::string path = folder + "/" + name;
    if (!fs::exists(path)) {
      // These options go before the clip's own. With -nostdin ffmpeg leaves the terminal's input
      // alone, and -y stops it from asking before it overwrites. The output path is not in this
      // list; RunKept takes it as its own argument.
      std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
      all.insert(all.end(), args.begin(), args.end());
      auto made = ::salverin::media::testfilms::RunKept(base::Context::Background(), all, path);
      EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    }
    return path;
  }
  // Picture and sound of the length, small and quick to encode.
  static std::string AV(int seconds, const std::string& ext = "mkv") {
    // The length goes into the name and into both generators. AV(3) gives av3.mkv with 30
    // pictures, 3 s at 10 per second, and a keyframe at least every 20 pictures, which is every 2
    // s.
    std::string d = std::to_string(seconds);
    return Get("av" + d + "." + ext,
               {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=" + d, "-f", "lavfi", "-i",
                "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-c:a",
                "aac", "-shortest"});
  }
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/chain-media-XXXXXX";
    folder = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Static so that Get and AV can be called without an instance. The folder is empty until SetUp
  // has run, so a clip may be asked for inside a test or its fixture, but not while globals are
  // being initialised.
  static inline std::string folder;
  static inline std::mutex guard;
};

// Registering during static initialisation puts SetUp ahead of the first test. GoogleTest takes
// ownership of the object, so nothing here deletes it. The child copies of this program that act
// as viewers go through the same SetUp and TearDown with a folder of their own.
[[maybe_unused]] auto* const kClips = ::testing::AddGlobalTestEnvironment(new Clips);

// A runner with every step against a loopback coordinator; the media root lies in a temporary
// folder, the work folder beside it.
struct Worker {
  // Order matters, as members are destroyed last to first: the runner goes before the client it
  // was given as a raw pointer, the client before the coordinator it calls, and the temporary
  // folder's object last of all.
  testing::TempDir d;
  FakeCoordinator fc;
  std::unique_ptr<client::Client> api;
  std::unique_ptr<job::Runner> runner;
  std::string media;
  std::string work;
  std::function<Reply(const Recorded&)> extra;  // answers the test adds

  Worker() {
    media = d / "media";
    work = d / "work";
    fs::create_directories(media);
    fc.SetAnswer([this](const Recorded& r) {
      // A test's own answer comes first. A reply with status 0 means it has nothing to say about
      // this request, and the defaults below take over, so a test can change one endpoint and
      // leave the rest alone.
      if (extra) {
        Reply rep = extra(r);
        if (rep.status != 0) return rep;
      }
      if (r.path.ends_with("/tasks/claim")) {
        // The claim finds no work but still names the media folder as the one library root. Steps
        // measure the paths they are given against the roots, which is why later tests see paths
        // elsewhere refused as unsafe.
        return Reply{200, json{{"items", json::array()}, {"roots", {media}}}.dump()};
      }
      return Reply{};
    });
    client::Options o;
    // The client's waits end at once through this hook, so no test spends real time in them.
    o.sleep = [](const base::Context&, base::Duration) { return false; };
    api = std::make_unique<client::Client>(fc.Url(), "w1", "host", o);
    runner = std::make_unique<job::Runner>(api.get(), work, logger::Logger());
    runner->oom_kills = nullptr;
    runner->hold_poll = 100ms;
    Register(*runner);
    // The one claim a Worker makes: it brings the roots to the runner before any step runs. After
    // this, tests hand their jobs straight to Execute, so without this call the runner would not
    // have been told of the media folder.
    EXPECT_TRUE(runner->Claim(base::Context::Background(), std::nullopt));
  }

  // Puts a copy under the library root, where steps accept it, and leaves the shared clip
  // untouched for other tests. The name may contain folders, which are made as needed; a file
  // already there is overwritten, so a name can be used again.
  std::string Source(const std::string& from, std::string_view name) {
    std::string to = media + "/" + std::string(name);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  // A slot ledger in the work folder with these capacities.
  void UseLedger(int64_t software, int64_t hardware) {
    // Call this before the job is executed. The ledger lives in a folder and not just in memory,
    // so another process that opens the same folder competes for the same slots; the viewer tests
    // depend on that. UseLedger(1, 0) gives one software slot and no hardware slot.
    std::string dir = d / "slots";
    fs::create_directories(dir);
    runner->ledger = slots::Ledger{dir, software, hardware};
  }

  client::Job Step(std::string kind, std::string src, std::string dst, json params,
                   std::string id = "s1") {
    client::Job j;
    j.id = std::move(id);
    j.step_type = std::move(kind);
    // The attempt number is part of the scratch folder's name: job loc1 on attempt 1 works in
    // salverin/loc1.1 under the work folder, and the localize tests look for exactly that path.
    j.attempts = 1;
    j.slot = "software";
    j.src_path = std::move(src);
    j.dst_path = std::move(dst);
    j.params = std::move(params);
    return j;
  }

  // Runs the step through the runner; its completion, or the release body as
  // {"released": body}.
  json Run(const client::Job& j) {
    // Execute returns when the step is over, so its requests are already recorded when they are
    // searched. The search covers the Worker's whole history and stops at the first completion or
    // release for the id. An id used twice would therefore return the first run's answer, so give
    // each job on one Worker its own. With neither request found the result is a JSON null.
    runner->Execute(base::Context::Background(), j);
    std::string base = "/salverin/v1/tasks/" + j.id;
    for (const auto& r : fc.Requests()) {
      if (r.path == base + "/complete") return json::parse(r.body);
      if (r.path == base + "/release") {
        // A release may come with no body, which json::parse would reject, so it is reported as
        // {"released": null}. That still differs from the bare null for a job that was neither
        // completed nor released.
        return json{{"released", r.body.empty() ? json() : json::parse(r.body)}};
      }
    }
    return nullptr;
  }

  // The log lines of every step, those its completion carried included.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& r : fc.Requests()) {
      // A null JSON value iterates as empty, so requests that are neither logs nor completions add
      // nothing. Log lines arrive in two ways, in batches of their own and inside the completion,
      // and looking at one of them alone would miss lines.
      json lines;
      if (r.path.ends_with("/logs")) {
        lines = json::parse(r.body);
      } else if (r.path.ends_with("/complete")) {
        lines = json::parse(r.body).value("logs", json::array());
      }
      for (const auto& line : lines) out.push_back(line["message"]);
    }
    return out;
  }
  // Matches part of a line, from any step of this Worker. The whole history is read again on each
  // call, so it can be polled while a job runs. When two jobs may log the same text, use
  // StepLogged, which looks at one id.
  bool Logged(std::string_view text) {
    for (const auto& l : Logs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<json> Progress(const std::string& id = "s1") {
    std::vector<json> out;
    for (const auto& r : fc.With("/tasks/" + id + "/progress")) out.push_back(json::parse(r.body));
    return out;
  }
};

// Polls until the condition holds, with a generous ceiling.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline: the condition may have come true during the final 50 ms
  // sleep, or the thread may have been kept off the CPU past the end. The deadline uses the steady
  // clock, so a change of the system time does not move it.
  return cond();
}

::salverin::media::probe::MediaInfo ProbeOf(const std::string& path) {
  // A failed probe is recorded as a test failure, but an empty result is returned and not
  // dereferenced. Callers then see no streams and a wrong codec, and the test runs on to its other
  // checks.
  auto info = ::salverin::media::probe::Probe(base::Context::Background(), "ffprobe", path);
  EXPECT_TRUE(info) << path << ": " << (info ? "" : info.error().Message());
  return info ? *info : ::salverin::media::probe::MediaInfo{};
}

std::string VideoCodec(const std::string& path) {
  // Binding the loop to a member of the returned value keeps the whole value alive until the loop
  // ends. The first video stream decides, and a file without one gives an empty string, which
  // equals no expected codec.
  for (const auto& s : ProbeOf(path).streams) {
    if (s.kind == "video") return s.codec;
  }
  return "";
}

// The ffmpeg children of this process and their state letters.
std::vector<std::pair<pid_t, char>> FFmpegChildren() {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Processes are the entries of /proc whose names are all digits; others, such as self or
    // meminfo, are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::ReadFile(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so its end is the last one in the line, not the first. Text without both
    // parentheses, as may be left by a process that has just ended, is skipped.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    // After the closing parenthesis and a space come the state letter and the parent's pid. From
    // "4242 (ffmpeg) T 4100 ..." this reads state T and parent 4100.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The parent check leaves out ffmpeg processes started by other programs on the machine,
    // including another run of these tests.
    if (comm == "ffmpeg" && ppid == ::getpid()) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

bool FFmpegIn(char state) {
  // Looks at the first child alone, so it is meaningful while one encode runs at a time, as it
  // does where the ledger has a single software slot. T is the state of a process stopped by a
  // signal. No child at all gives false, the same as a child in another state.
  auto kids = FFmpegChildren();
  return !kids.empty() && kids.front().second == state;
}

// ---- pure rules ----

TEST(TranscodePctTest, Table) {
  struct Case {
    int64_t out_us;
    int64_t frame;
    double duration, fps, want;
  };
  // Time and pictures give two estimates and the larger wins: 20 s of 100 s is 20, while 250
  // pictures at 25 per second are 10 s, or 10. A finished or overrun length stops at 99. An
  // unknown duration gives 0, not a division by zero.
  for (const auto& c : std::vector<Case>{
           {1'800'000'000, 0, 3600, 0, 50},
           {3'600'000'000, 0, 3600, 0, 99},
           {7'200'000'000, 0, 3600, 0, 99},
           {0, 250, 100, 25, 10},           // frames count when the time lags
           {20'000'000, 250, 100, 25, 20},  // the larger of the two
           {1'000'000, 0, 0, 25, 0},        // unknown duration
           {0, 0, 100, 25, 0},
       }) {
    ffexec::Progress p;
    // The field is filled with microseconds in spite of its ending: 1'800'000'000 is 1800 s, half
    // of a 3600 s film. A value in milliseconds would show progress a thousand times too low.
    p.out_time_ms = c.out_us;
    p.frame = c.frame;
    EXPECT_DOUBLE_EQ(TranscodePct(p, c.duration, c.fps), c.want) << c.out_us << " " << c.frame;
  }
}

TEST(SlotClassForTest, Table) {
  struct Case {
    std::string requested, used, want;
  };
  // The codec really used decides the class, not the one asked for: libx264 that was turned into
  // h264_vaapi takes a hardware slot. A copy encodes nothing and takes no slot, which the empty
  // class stands for.
  for (const auto& c : std::vector<Case>{
           {"libx264", "libx264", "software"},
           {"libx264", "h264_vaapi", "hardware"},
           {"", "unknown codec", "software"},  // no -c:v at all
           {"copy", "copy", ""},
           {"", "h264_vaapi", "hardware"},  // a spec built for the device
       }) {
    EXPECT_EQ(SlotClassFor(c.requested, c.used), c.want) << c.requested << " " << c.used;
  }
}

TEST(HWFallbackMessageTest, Table) {
  struct Case {
    std::string accel, policy, requested, used;
    bool busy;
    std::string want;  // empty: no message
  };
  // A message needs three things: a policy of prefer or require, a codec other than copy, and an
  // encode that ended in software. The first three rows give the possible causes: busy slots, no
  // accelerator on the worker, or an accelerator that cannot encode the codec. The last four rows
  // each miss one of the conditions and stay silent, even where busy is set.
  for (const auto& c : std::vector<Case>{
           {"vaapi", "prefer", "libx264", "libx264", true,
            "hardware encode requested (prefer) but every GPU slot on this worker was busy; "
            "encoding libx264 in software"},
           {"sw", "require", "libx264", "libx264", false,
            "hardware encode requested (require) but this worker has no accelerator configured; "
            "encoding libx264 in software"},
           {"nvenc", "require", "libsvtav1", "libsvtav1", false,
            "hardware encode requested (require) but accelerator \"nvenc\" cannot encode "
            "libsvtav1; falling back to software"},
           {"vaapi", "prefer", "libx264", "h264_vaapi", false, ""},
           {"vaapi", "software", "libx264", "libx264", true, ""},
           {"vaapi", "prefer", "copy", "copy", true, ""},
           {"vaapi", "", "libx264", "libx264", true, ""},
       }) {
    // No message and an empty message look the same after value_or, so the rows that want nothing
    // can be written as an empty string.
    auto got = HWFallbackMessage(c.accel, c.policy, c.requested, c.used, c.busy);
    EXPECT_EQ(got.value_or(""), c.want) << c.accel << " " << c.policy;
  }
}

TEST(NamesTest, OutputStagedFinal) {
  // The name is the last real component of the path, with trailing slashes ignored; a path that
  // has none, or ends in a dot, falls back to output.mp4. The staged mark goes in front of the
  // extension, so the staged file keeps the extension of its container.
  EXPECT_EQ(OutputName(""), "output.mp4");
  EXPECT_EQ(OutputName("///"), "output.mp4");
  EXPECT_EQ(OutputName("/media/out/."), "output.mp4");
  EXPECT_EQ(OutputName("/media/out/film.mkv/"), "film.mkv");
  EXPECT_EQ(StagedName("/m/Film.mkv"), "/m/Film.staged.mkv");
  EXPECT_EQ(StagedName("/m/Film"), "/m/Film.staged");
  EXPECT_EQ(FinalPathFor("/m/Film.staged.mkv"), std::make_pair(std::string("/m/Film.mkv"), true));
  // Film.staged is what StagedName makes of a name without an extension, yet it does not convert
  // back: the mark is recognised only between a stem and an extension. Finalize refuses such a
  // path for the same reason.
  EXPECT_FALSE(FinalPathFor("/m/Film.staged").second);
  EXPECT_FALSE(FinalPathFor("/m/Film.mkv").second);
  EXPECT_EQ(LibraryRelative("/lib/Show/Season 1/E01.mkv", {"/other", "/lib"}),
            "Show/Season 1/E01.mkv");
  EXPECT_EQ(LibraryRelative("/elsewhere/E01.mkv", {"/lib"}), "E01.mkv");
  // A root matches by whole folders, not by leading characters: /library begins with /lib but does
  // not lie inside it. A file under none of the roots keeps just its file name.
  EXPECT_EQ(LibraryRelative("/library/E01.mkv", {"/lib"}), "E01.mkv");
}

TEST(PlacementTargetTest, Table) {
  struct Case {
    json params;
    std::string dst, input, original, want, err;
  };
  std::vector<std::string> roots = {"/lib"};
  // The order of choice is the dst_path in the params, then the job's own, then the mode. In place
  // joins the original's folder to the input's file name, so /lib/d/o.mkv and /w/a.mp4 give
  // /lib/d/a.mp4, with the new extension. An out_root with preserve_structure repeats the folders
  // below the library root, and an original outside the roots goes straight into out_root.
  for (const auto& c : std::vector<Case>{
           {{{"dst_path", "/lib/x.mkv"}}, "/lib/y.mkv", "/w/a.mkv", "/lib/o.mkv", "/lib/x.mkv", ""},
           {json::object(), "/lib/y.mkv", "/w/a.mkv", "/lib/o.mkv", "/lib/y.mkv", ""},
           {{{"mode", "in_place"}}, "", "/w/a.mp4", "/lib/d/o.mkv", "/lib/d/a.mp4", ""},
           {{{"mode", "out_dir"}, {"out_root", "/out"}, {"preserve_structure", true}},
            "",
            "/w/E01.mkv",
            "/lib/Show/Season 1/E01.mkv",
            "/out/Show/Season 1/E01.mkv",
            ""},
           {{{"mode", "out_dir"}, {"out_root", "/out"}, {"preserve_structure", true}},
            "",
            "/w/E01.mkv",
            "/far/E01.mkv",
            "/out/E01.mkv",
            ""},
           {{{"mode", "out_dir"}},
            "",
            "/w/a.mkv",
            "/lib/o.mkv",
            "",
            "out_root required for out_dir placement"},
           {{{"mode", "x"}},
            "",
            "/w/a.mkv",
            "/lib/o.mkv",
            "",
            "unknown mode \"x\" and empty DstPath"},
           {json::object(), "", "/w/a.mkv", "", "", "missing original_path in params"},
       }) {
    client::Job j;
    j.dst_path = c.dst;
    j.params = c.params;
    auto got = PlacementTarget(c.input, c.original, roots, j);
    // A row with an empty err expects success. The ASSERT lines leave the test before a missing
    // value or a missing error is read.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// ---- localize and place ----

TEST(LocalizeTest, CopiesIntoTheStepsScratchFolder) {
  Worker w;
  std::string src = w.media + "/Film.mkv";
  std::string data(10 * 1024 * 1024, '\0');
  // Multiplying by 7 and keeping the low byte yields a pattern that repeats after 256 bytes. Data
  // shifted by anything but a multiple of 256 then compares unequal, which a file of one repeated
  // byte would hide.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testing::WriteFile(src, data);
  auto start = std::chrono::steady_clock::now();
  json done = w.Run(w.Step("localize", src, w.media + "/Film.mkv", json::object(), "loc1"));
  // Timed around the whole run, so it is never shorter than the copy itself and the limit on
  // reports holds on a slow machine too: 0.3 s allows 2 reports, 2.4 s allows 4.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(done["success"], true) << done.dump();
  std::string local = w.work + "/salverin/loc1.1/Film.mkv";
  EXPECT_EQ(done["result"]["local_path"], local);
  EXPECT_EQ(done["result"]["source_bytes"], 10 * 1024 * 1024);
  EXPECT_EQ(testing::ReadFile(local), data);
  auto reports = w.Progress("loc1");
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.front()["bytes_done"], 0);
  EXPECT_EQ(reports.back()["bytes_done"], 10 * 1024 * 1024);
  for (const auto& r : reports) {
    EXPECT_EQ(r["phase"], "localizing");
    EXPECT_EQ(r["bytes_total"], 10 * 1024 * 1024);
  }
  // The first and last reports, and at most one for each whole second in between.
  EXPECT_LE(reports.size(), 2 + static_cast<size_t>(took));
}

TEST(LocalizeTest, ASourceThatShrinksFailsAndLeavesNoCopy) {
  Worker w;
  std::string src = w.media + "/Film.mkv";
  testing::WriteFile(src, std::string(1 << 20, 'x'));
  // The first progress report comes after the size was taken and before any byte is read.
  w.extra = [&](const Recorded& r) {
    // Cuts the file from 1048576 to 1000 bytes, the two numbers the error must name. The reply
    // that follows has status 0, so the coordinator still answers the progress report in its usual
    // way.
    if (r.path.ends_with("/progress")) fs::resize_file(src, 1000);
    return Reply{0, ""};
  };
  json done = w.Run(w.Step("localize", src, "", json::object(), "loc2"));
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["error"], "source changed during copy: read 1000 of 1048576 bytes");
  EXPECT_FALSE(fs::exists(w.work + "/salverin/loc2.1"));
}

TEST(LocalizeTest, LostOwnershipStopsTheCopy) {
  Worker w;
  std::string src = w.media + "/Film.mkv";
  testing::WriteFile(src, "abc");
  w.extra = [](const Recorded& r) {
    if (r.path.ends_with("/progress")) {
      return client::testing::APIErrorReply(409, "JOB_OWNERSHIP_LOST");
    }
    return Reply{0, ""};
  };
  w.runner->Execute(base::Context::Background(), w.Step("localize", src, "", {}, "loc3"));
  // The disk is the only thing checked: the scratch folder must be gone. Run is not used, as what
  // it returns would depend on whether a job that is no longer owned is still completed, and this
  // test leaves that open.
  EXPECT_FALSE(fs::exists(w.work + "/salverin/loc3.1"));
}

TEST(CopySyncedTest, FlushesEvery64MiBAndAtTheEnd) {
  testing::TempDir d;
  struct Case {
    int64_t size;
    int syncs;
  };
  // The number of flushes is the size divided by 64 MiB, rounded up. Exactly 64 MiB needs one,
  // since nothing is left to flush at the end; one byte more needs a second, and an empty file
  // needs none.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {64LL << 20, 1}, {(64LL << 20) + 1, 2}}) {
    Sized(d / "in", c.size);
    // The out folder does not exist at first, so the copy has to make it. The later rows use the
    // same target and so also cover replacing a file that is there. The data must end under the
    // final name, with no .part file left beside it.
    auto got = CopyFileAtomic(base::Context::Background(), d / "in", d / "out/placed", nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->syncs, c.syncs) << c.size;
    EXPECT_EQ(got->bytes, c.size);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(d / "out/placed")), c.size);
    EXPECT_FALSE(fs::exists(d / "out/placed.part"));
  }
}

TEST(OutputLocationTest, PlacesBesideTheOriginal) {
  Worker w;
  std::string original = w.Source(Clips::AV(2), "Film.mkv");
  std::string other = w.media + "/Other.mkv";
  testing::WriteFile(other, "someone else's file");
  // An encode in a transcode folder of this worker.
  std::string enc_dir = w.work + "/transcode-abc123";
  // The two encodes hold different text, and neither is a real film, so the comparisons after the
  // loop can tell which file landed where and that nothing else was written over.
  testing::WriteFile(enc_dir + "/Film.mkv", "encoded");
  testing::WriteFile(w.work + "/transcode-keep/Film.mkv", "encoded too");

  struct Case {
    std::string name;
    json params;
    std::string want_dst;
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"in place, same name: staged",
       {{"transcoded_path", enc_dir + "/Film.mkv"}, {"mode", "in_place"}},
       w.media + "/Film.staged.mkv",
       ""},
      {"an unrelated file at the target is staged beside, never replaced",
       {{"transcoded_path", w.work + "/transcode-keep/Film.mkv"}, {"dst_path", other}},
       w.media + "/Other.staged.mkv",
       ""},
      {"an input outside the scratch space and the roots",
       {{"input_path", "/etc/passwd"}, {"mode", "in_place"}},
       "",
       "input_path path unsafe"},
      {"an out_root outside the roots",
       {{"input_path", enc_dir + "/Film.mkv"}, {"mode", "out_dir"}, {"out_root", "/tmp/x"}},
       "",
       "out_root path unsafe"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "place" + std::to_string(++n);
    if (c.want_err.empty() && !fs::exists(enc_dir + "/Film.mkv"))
      testing::WriteFile(enc_dir + "/Film.mkv", "encoded");
    json done = w.Run(w.Step("output_location", original, "", c.params, id));
    if (c.want_err.empty()) {
      ASSERT_EQ(done["success"], true) << c.name << ": " << done.dump();
      EXPECT_EQ(done["result"]["dst_path"], c.want_dst) << c.name;
    } else {
      EXPECT_EQ(done["success"], false) << c.name;
      EXPECT_NE(done["error"].get<std::string>().find(c.want_err), std::string::npos)
          << c.name << ": " << done["error"];
    }
  }
  EXPECT_EQ(testing::ReadFile(w.media + "/Film.staged.mkv"), "encoded");
  EXPECT_EQ(testing::ReadFile(other), "someone else's file");
  EXPECT_EQ(testing::ReadFile(w.media + "/Other.staged.mkv"), "encoded too");
  EXPECT_FALSE(fs::exists(enc_dir));        // the transcode folder went with the placement
  EXPECT_EQ(VideoCodec(original), "h264");  // the original is untouched
}

// ---- verify, score, preview ----

TEST(VerifyTest, CompleteTruncatedAndTiny) {
  Worker w;
  std::string made =
      Clips::Get("v60.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=60", "-c:v", "libx264",
                             "-preset", "ultrafast", "-g", "20", "-movflags", "+faststart"});
  // Half of this file must stay above 65536 bytes. Below that, the cut copy would fall in with the
  // tiny films tested further down and could be judged by other rules than the ones for
  // truncation.
  ASSERT_GT(fs::file_size(made), 131072U);
  std::string whole = w.Source(made, "whole.mp4");
  std::string half = w.media + "/half.mp4";
  fs::copy_file(whole, half);
  // Because of +faststart the index sits at the front and survives the cut. The half file still
  // describes 60 s of pictures, so what gives it away is the data that is missing, not a header
  // that cannot be read.
  fs::resize_file(half, fs::file_size(whole) / 2);
  std::string tiny = w.media + "/tiny.mp4";
  // One byte under 65536, and nothing but zeros, so the probe has no media to recognise and the
  // step reports exactly that.
  Sized(tiny, 65535);

  const json tracks = {{"expected_video_streams", 1},
                       {"expected_audio_streams", 0},
                       {"expected_subtitle_streams", 0}};
  // The params are taken by value so that each call adds the counts to its own copy. The clips
  // used with it have one picture track and neither sound nor subtitles, hence 1, 0 and 0.
  auto with_tracks = [&](json params) {
    params.update(tracks);
    return params;
  };
  json ok =
      w.Run(w.Step("verify", "", "",
                   with_tracks({{"transcoded_path", whole}, {"expected_duration_s", 60}}), "v1"));
  ASSERT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["result"]["verified"], true);
  EXPECT_EQ(ok["result"]["video_codec"], "h264");
  EXPECT_EQ(ok["result"]["size_bytes"], fs::file_size(whole));
  EXPECT_NEAR(ok["result"]["duration_s"].get<double>(), 60, 0.5);

  json cut = w.Run(w.Step("verify", "", "", {{"transcoded_path", half}}, "v2"));
  EXPECT_EQ(cut["success"], false);
  EXPECT_TRUE(cut["error"].get<std::string>().starts_with("verify: ")) << cut["error"];

  // Under the size of any film's transcode: damage still fails, a whole tiny film passes and
  // keeps its source.
  json small = w.Run(w.Step("verify", "", "", {{"transcoded_path", tiny}}, "v3"));
  EXPECT_EQ(small["success"], false);
  EXPECT_TRUE(small["error"].get<std::string>().starts_with("verify: probe file")) << small.dump();
  std::string film =
      w.Source(Clips::Get("tiny2.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x64:r=5:d=2", "-c:v",
                                        "libx264", "-preset", "ultrafast"}),
               "tinyfilm.mkv");
  // Guards the clip, not the step: if an encoder made it 65536 bytes or larger, the keep_original
  // check below would no longer be testing a tiny film.
  ASSERT_LT(fs::file_size(film), 65536U);
  json little =
      w.Run(w.Step("verify", "", "",
                   with_tracks({{"transcoded_path", film}, {"expected_duration_s", 2}}), "v6"));
  ASSERT_EQ(little["success"], true) << little.dump();
  EXPECT_NE(little["result"].value("keep_original", "").find("a tiny film's"), std::string::npos)
      << little.dump();
  EXPECT_FALSE(ok["result"].contains("keep_original"));
  // A whole result that nothing said which tracks to hold passes, but keeps its source: its
  // sound may be missing and no count would have noticed.
  json unchecked = w.Run(
      w.Step("verify", "", "", {{"transcoded_path", whole}, {"expected_duration_s", 60}}, "v7"));
  ASSERT_EQ(unchecked["success"], true) << unchecked.dump();
  EXPECT_EQ(unchecked["result"].value("keep_original", ""),
            "kept original: the result could not be checked for the source's tracks, as the "
            "source had not been probed");

  json none = w.Run(w.Step("verify", "", "", json::object(), "v4"));
  EXPECT_EQ(none["error"], "verify: missing transcoded_path in params");

  // The same bytes passed above as whole.mp4. This path points at the shared clip itself, which
  // lies in neither the media root nor the work folder, so where it lies is the sole reason to
  // refuse it.
  json outside = w.Run(w.Step("verify", "", "", {{"transcoded_path", made}}, "v5"));
  EXPECT_TRUE(
      outside["error"].get<std::string>().starts_with("verify: transcoded_path path unsafe"))
      << outside["error"];
}

TEST(ScoreTest, WindowScoresAreAveragedAndRounded) {
  Worker w;
  std::string src = w.Source(Clips::AV(3), "Film.mkv");
  // A stand-in VMAF ffmpeg scoring the two windows of the short clip in one run, as the real
  // one reports them: the first window scores 93.456, the next 95.1.
  std::string script = w.d / "vmaf.sh";
  testing::WriteFile(script,
                     "#!/bin/sh\n"
                     "echo '[Parsed_libvmaf_13 @ 0x2] VMAF score: 95.1' >&2\n"
                     "echo '[Parsed_libvmaf_6 @ 0x1] VMAF score: 93.456' >&2\n");
  // The script is executed directly as a program, so its owner needs the execute bit, which a
  // freshly written file does not have.
  fs::permissions(script, fs::perms::owner_all);

  json params = {{"transcoded_path", src}, {"vmaf_windows", 2}, {"vmaf_window_s", 1}};
  // This has to come before SetVMAFBin, as it covers a worker that has no scoring program. It uses
  // its own id so that the next run's completion is not mistaken for this one.
  json none = w.Run(w.Step("score", src, "", params, "sc1"));
  EXPECT_EQ(none["error"], "score: this worker has no VMAF ffmpeg configured");

  w.runner->SetVMAFBin(script);
  json done = w.Run(w.Step("score", src, "", params, "sc2"));
  ASSERT_EQ(done["success"], true) << done.dump();
  // The mean of 93.456 and 95.1 is 94.278, reported as 94.28, and the lowest window becomes 93.46.
  // The script prints the higher score first, so taking the first line as the minimum would show
  // up here.
  EXPECT_DOUBLE_EQ(done["result"]["vmaf_score"].get<double>(), 94.28);
  EXPECT_DOUBLE_EQ(done["result"]["vmaf_min"].get<double>(), 93.46);
  EXPECT_EQ(done["result"]["vmaf_windows"], 2);
  EXPECT_FALSE(done["result"].contains("vmaf_failed_windows"));

  // Scoring that fails as a whole still succeeds, with only the reason.
  json missing = w.Run(w.Step("score", w.media + "/gone.mkv", "", params, "sc3"));
  ASSERT_EQ(missing["success"], true) << missing.dump();
  EXPECT_FALSE(missing["result"].contains("vmaf_score"));
  EXPECT_TRUE(missing["result"].contains("vmaf_error"));
}

// A run's checks of its encode leave the CPU to the encodes of other films: every ffmpeg that
// verify and score start runs at the checks' niceness.
TEST(ChecksTest, RunAtTheNicenessOfChecks) {
  Worker w;
  std::string src = w.Source(Clips::AV(3), "Film.mkv");
  // getpriority may rightly return -1 as a niceness, so an error can be told from a value only by
  // clearing errno before the call and looking at it afterwards.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Niceness adds to what this process already has and the kernel stops at 19. Without the min,
  // the test would expect an impossible value when it is itself started at a high niceness.
  const int want = std::min(19, ours + kCheckNice);
  // Stand-ins that note their niceness once the worker has had time to set it: a real ffmpeg
  // behind a note for verify, and a VMAF ffmpeg that reports its niceness as each window's score.
  std::string noted = w.d / "niceness";
  std::string ffmpeg = w.d / "ffmpeg.sh";
  // Field 19 of the stat line is the niceness, and $$ is the script's own pid. Cutting at spaces
  // works because the script's name contains none. The append gives one line for each run, and
  // exec turns the same process into the real ffmpeg, with its pid and niceness unchanged.
  testing::WriteFile(ffmpeg, "#!/bin/sh\nsleep 0.2\ncut -d' ' -f19 /proc/$$/stat >> '" + noted +
                                 "'\nexec ffmpeg \"$@\"\n");
  std::string vmaf = w.d / "vmaf.sh";
  testing::WriteFile(vmaf,
                     "#!/bin/sh\nsleep 0.2\nn=$(cut -d' ' -f19 /proc/$$/stat)\n"
                     "echo \"[Parsed_libvmaf_13 @ 0x2] VMAF score: $n\" >&2\n"
                     "echo \"[Parsed_libvmaf_6 @ 0x1] VMAF score: $n\" >&2\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  fs::permissions(vmaf, fs::perms::owner_all);
  w.runner->ffmpeg_bin = ffmpeg;
  w.runner->SetVMAFBin(vmaf);

  json checked = w.Run(w.Step("verify", "", "", {{"transcoded_path", src}}, "v1"));
  ASSERT_EQ(checked["success"], true) << checked.dump();
  std::ifstream in(noted);
  int n = 0, runs = 0;
  while (in >> n) {
    ++runs;
    EXPECT_EQ(n, want) << "verify's ffmpeg run " << runs;
  }
  // Without this an empty or missing note would pass, as the loop above would simply check
  // nothing.
  EXPECT_GT(runs, 0);

  json params = {{"transcoded_path", src}, {"vmaf_windows", 2}, {"vmaf_window_s", 1}};
  json scored = w.Run(w.Step("score", src, "", params, "sc1"));
  ASSERT_EQ(scored["success"], true) << scored.dump();
  // Both windows report the same number, so the mean and the minimum must each equal the niceness
  // itself.
  EXPECT_DOUBLE_EQ(scored["result"]["vmaf_score"].get<double>(), want) << scored.dump();
  EXPECT_DOUBLE_EQ(scored["result"]["vmaf_min"].get<double>(), want) << scored.dump();
}

TEST(ScoresBesideEncodeTest, Table) {
  struct Case {
    int w, h;
    bool beside;
  };
  // 1920x1080 is the largest size here that may be scored beside an encode, and a single line more
  // is refused. A width or height of 0 is treated as too large, not as small.
  for (const auto& c : std::vector<Case>{{1920, 1080, true},
                                         {1920, 1081, false},
                                         {3840, 2160, false},
                                         {0, 720, false},
                                         {1280, 0, false}}) {
    ::salverin::media::vmaf::Window win;
    win.width = c.w;
    win.height = c.h;
    EXPECT_EQ(ScoresBesideEncode(win), c.beside) << c.w << "x" << c.h;
  }
}

TEST(PreviewTest, ThirtySecondsOfH264AndAAC) {
  Worker w;
  std::string placed = w.Source(Clips::AV(32), "Film.staged.mkv");
  // The source is 32 s long, so starting 1.9 s in leaves 30.1 s, just enough for a full preview of
  // 30 s.
  json done = w.Run(w.Step("preview", "", placed, {{"start_sec", 1.9}}, "pv1"));
  ASSERT_EQ(done["success"], true) << done.dump();
  std::string clip = placed + ".preview.mp4";
  ASSERT_TRUE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(clip + ".part"));
  auto info = ProbeOf(clip);
  EXPECT_NEAR(info.duration_s, 30, 0.6);
  std::vector<std::string> codecs;
  for (const auto& s : info.streams) codecs.push_back(s.codec);
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));

  // Start and length are checked by their positions, 3 and 5, so an argument added in front of
  // them fails here. The output is the .part name, which is why the step above must leave the
  // finished clip without one.
  auto args = PreviewArgs("/m/a.mkv", "/m/a.mkv.preview.mp4.part", 12, 30);
  EXPECT_EQ(args[3], "12");
  EXPECT_EQ(args[5], "30");
}

// ---- finalize, restore, purge ----

struct Share {
  Worker w;
  std::string video = Clips::AV(2);

  // The original and a staged transcode beside it.
  std::pair<std::string, std::string> Pair(const std::string& original_name,
                                           const std::string& staged_name) {
    // The original is the 8-byte text "original", so one read tells whether it was kept, moved or
    // replaced. The staged file is a real clip, because finalize probes it again before it renames
    // anything.
    std::string o = w.media + "/" + original_name;
    testing::WriteFile(o, "original");
    std::string s = w.Source(video, staged_name);
    return {o, s};
  }
};

TEST(FinalizeTest, Policies) {
  struct Case {
    std::string name;
    std::string original, staged;
    std::vector<std::string> present;  // files already on the share
    json params;
    std::string outcome, final_name;
  };
  // The leave row cannot use Film.mkv, which the original still holds, and gets
  // Film.transcoded.mkv. In the rename row Film.mkv and Film_2.mkv are taken, so the count goes on
  // to Film_3.mkv. Without a collision policy a taken name means skip: the transcode is dropped
  // and final_path names the file that was already there.
  for (const auto& c : std::vector<Case>{
           {"leave",
            "Film.mkv",
            "Film.staged.mkv",
            {},
            {{"original_policy", "leave"}},
            "placed",
            "Film.transcoded.mkv"},
           {"rename",
            "Film.avi",
            "Film.staged.mkv",
            {"Film.mkv", "Film_2.mkv"},
            {{"collision_policy", "rename"}},
            "replaced",
            "Film_3.mkv"},
           {"skip",
            "Film.avi",
            "Film.staged.mkv",
            {"Film.mkv"},
            json::object(),
            "skipped_collision",
            "Film.mkv"},
           {"overwrite",
            "Film.avi",
            "Film.staged.mkv",
            {"Film.mkv"},
            {{"collision_policy", "overwrite"}, {"original_policy", "delete"}},
            "replaced",
            "Film.mkv"},
       }) {
    Share s;
    auto [o, staged] = s.Pair(c.original, c.staged);
    testing::WriteFile(staged + ".preview.mp4", "clip");
    for (const auto& p : c.present) testing::WriteFile(s.w.media + "/" + p, "present");
    json done = s.w.Run(s.w.Step("finalize", o, staged, c.params, "f1"));
    ASSERT_EQ(done["success"], true) << c.name << ": " << done.dump();
    EXPECT_EQ(done["result"]["outcome"], c.outcome) << c.name;
    EXPECT_EQ(done["result"]["final_path"], s.w.media + "/" + c.final_name) << c.name;
    EXPECT_FALSE(fs::exists(staged)) << c.name;
    EXPECT_FALSE(fs::exists(staged + ".preview.mp4")) << c.name;
    if (c.name == "leave") {
      EXPECT_EQ(testing::ReadFile(o), "original");
    }
    if (c.name == "rename") {
      EXPECT_EQ(testing::ReadFile(o + ".bak"), "original");
      EXPECT_EQ(done["result"]["backup_path"], o + ".bak");
      EXPECT_EQ(testing::ReadFile(s.w.media + "/Film.mkv"), "present");
    }
    if (c.name == "skip") {
      EXPECT_EQ(testing::ReadFile(s.w.media + "/Film.mkv"), "present");
    }
    if (c.name == "overwrite") {
      EXPECT_FALSE(fs::exists(o));
    }
    // A second run finds its work done.
    if (c.outcome != "skipped_collision") {
      // The staged file is gone by now, so the step has to recognise its earlier work from what
      // lies on the share. After a skipped collision nothing of this run was put in place, so that
      // row is left out.
      json again = s.w.Run(s.w.Step("finalize", o, staged, c.params, "f2"));
      EXPECT_EQ(again["result"]["outcome"], "already_finalized") << c.name;
    }
  }
}

TEST(FinalizeTest, KeepReason) {
  struct Case {
    int64_t original, result;
    double percent;
    bool kept;
  };
  // The result must be strictly below the original less the percentage. For 1000 bytes and 10
  // percent the limit is 900: 899 replaces the original, while 900 and 950 keep it. A negative
  // percentage acts as 0, 100 percent can never be met, and an original of size 0 never holds the
  // result back.
  for (const auto& c : std::vector<Case>{{1000, 999, 0, false},
                                         {1000, 1000, 0, true},
                                         {1000, 1500, 0, true},
                                         {1000, 899, 10, false},
                                         {1000, 900, 10, true},
                                         {1000, 950, 10, true},
                                         {1000, 999, -5, false},
                                         {1000, 1, 100, true},
                                         {0, 10, 0, false}}) {
    std::string why = KeepReason(c.original, c.result, c.percent);
    EXPECT_EQ(!why.empty(), c.kept) << c.original << " " << c.result << " " << c.percent;
  }
  EXPECT_EQ(KeepReason(1000, 1500, 0),
            "kept original: the result (1500 bytes) is not smaller than the original (1000 bytes)");
  EXPECT_EQ(KeepReason(1000, 950, 10),
            "kept original: the result (950 bytes) is not 10% smaller than the original (1000 "
            "bytes)");
}

TEST(FinalizeTest, BelowFloor) {
  struct Case {
    json params;
    std::string reason;
  };
  // A score equal to the floor passes, since only a lower one keeps the original. A missing score,
  // one that is not a number, and a floor that is missing or 0 all switch the check off. The
  // message prints the score with two decimals and names VMAF when no method is given.
  for (const auto& c : std::vector<Case>{
           {{{"min_vmaf", 90}, {"vmaf_score", 85.5}, {"vmaf_method", "estimated from SSIM"}},
            "kept original: the result scores 85.50 (estimated from SSIM), below the rule's floor "
            "of 90"},
           {{{"min_vmaf", 90}, {"vmaf_score", 85}},
            "kept original: the result scores 85.00 (VMAF), below the rule's floor of 90"},
           {{{"min_vmaf", 90}, {"vmaf_score", 90}}, ""},
           {{{"min_vmaf", 90}, {"vmaf_score", 97.2}}, ""},
           // Not scored (a failed score reports only its error): the floor holds nothing back.
           {{{"min_vmaf", 90}}, ""},
           {{{"min_vmaf", 90}, {"vmaf_score", "low"}}, ""},
           {{{"vmaf_score", 10}}, ""},
           {{{"min_vmaf", 0}, {"vmaf_score", 10}}, ""},
       }) {
    EXPECT_EQ(BelowFloor(c.params), c.reason) << c.params.dump();
  }
  // Through the step: a result under the floor keeps the original even though it is smaller.
  Share s;
  auto [o, staged] = s.Pair("Film.mp4", "Film.staged.mkv");
  // Made twice as large as the transcode, so the size rule would allow the replacement and the low
  // score is the only thing that can hold it back.
  testing::WriteFile(o, std::string(fs::file_size(staged) * 2, 'x'));
  json kept =
      s.w.Run(s.w.Step("finalize", o, staged,
                       {{"min_saving_percent", 0}, {"min_vmaf", 80}, {"vmaf_score", 42.5}}, "fl1"));
  ASSERT_EQ(kept["success"], true) << kept.dump();
  EXPECT_EQ(kept["result"]["outcome"], "kept_original");
  EXPECT_EQ(kept["result"]["reason"],
            "kept original: the result scores 42.50 (VMAF), below the rule's floor of 80");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(o + ".bak"));
}

// A result that is not smaller leaves the original in place and the transcode is dropped; one
// that is smaller replaces it. Without the saving asked for, size decides nothing.
TEST(FinalizeTest, KeepsTheOriginalWhenTheResultIsNotSmaller) {
  Share s;
  auto [o, staged] = s.Pair("Film.mp4", "Film.staged.mkv");
  // Read before the run, because the step deletes the staged file and the expected message needs
  // its size.
  const auto staged_size = fs::file_size(staged);
  testing::WriteFile(staged + ".preview.mp4", "clip");
  // The presence of min_saving_percent turns the size rule on, and 0 asks merely for a smaller
  // file. The policy rows above leave it out, and there a clip of many kilobytes replaces an
  // 8-byte original.
  json kept = s.w.Run(s.w.Step("finalize", o, staged, {{"min_saving_percent", 0}}, "k1"));
  ASSERT_EQ(kept["success"], true) << kept.dump();
  EXPECT_EQ(kept["result"]["outcome"], "kept_original");
  EXPECT_EQ(kept["result"]["final_path"], o);
  EXPECT_EQ(kept["result"]["reason"], "kept original: the result (" + std::to_string(staged_size) +
                                          " bytes) is not smaller than the original (8 bytes)");
  EXPECT_EQ(testing::ReadFile(o), "original");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(staged + ".preview.mp4"));
  EXPECT_FALSE(fs::exists(o + ".bak"));

  auto [o2, staged2] = s.Pair("Big.mp4", "Big.staged.mkv");
  testing::WriteFile(o2, std::string(fs::file_size(staged2) * 2, 'x'));
  json replaced = s.w.Run(s.w.Step("finalize", o2, staged2, {{"min_saving_percent", 0}}, "k2"));
  ASSERT_EQ(replaced["success"], true) << replaced.dump();
  EXPECT_EQ(replaced["result"]["outcome"], "replaced");
  // The final name takes its stem from the original and its extension from the staged file:
  // Big.mp4 becomes Big.mkv. The original therefore moves to Big.mp4.bak, under its own full name.
  EXPECT_EQ(replaced["result"]["final_path"], s.w.media + "/Big.mkv");
  EXPECT_TRUE(fs::exists(o2 + ".bak"));
}

// The household's file keeps its owner, group and mode through the replacement (another owner
// only where the test may give files away).
TEST(FinalizeTest, TheResultKeepsTheOriginalsOwnerGroupAndMode) {
  struct Case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : std::vector<Case>{{"same owner", ::geteuid(), ::getegid(), 0640},
                                         {"another owner", 1000, 1000, 0664}}) {
    Share s;
    auto [o, staged] = s.Pair("Film.mp4", "Film.staged.mkv");
    // The staged file starts with a mode that neither row expects, so a right mode at the end can
    // only have come from the original.
    ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(o.c_str(), c.mode), 0);
    // Giving a file to another user needs root. For anyone else the second row stops here and only
    // the first is checked.
    if (c.uid != ::geteuid() && !root) continue;
    ASSERT_EQ(::chown(o.c_str(), c.uid, c.gid), 0) << c.name;
    json done = s.w.Run(s.w.Step("finalize", o, staged, json::object(), "o1"));
    ASSERT_EQ(done["success"], true) << c.name << ": " << done.dump();
    ASSERT_EQ(done["result"]["outcome"], "replaced") << c.name;
    struct stat placed {};
    ASSERT_EQ(::stat((s.w.media + "/Film.mkv").c_str(), &placed), 0);
    // The mask drops the file type bits that stat mixes in with the permissions; a regular file of
    // mode 0640 would otherwise read as 0100640.
    EXPECT_EQ(placed.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(placed.st_uid, c.uid) << c.name;
    EXPECT_EQ(placed.st_gid, c.gid) << c.name;
    EXPECT_FALSE(done["result"].contains("ownership_note")) << c.name;
  }
}

TEST(FinalizeTest, ATinyFilmKeepsItsOriginal) {
  Share s;
  auto [o, staged] = s.Pair("Film.mp4", "Film.staged.mkv");
  // No min_saving_percent is given, so size plays no part here. The reason comes ready-made in the
  // params, under the same key that verify uses in its result, and it must reach finalize's result
  // word for word.
  json kept =
      s.w.Run(s.w.Step("finalize", o, staged, {{"keep_original", "kept original: tiny"}}, "t1"));
  ASSERT_EQ(kept["success"], true) << kept.dump();
  EXPECT_EQ(kept["result"]["outcome"], "kept_original");
  EXPECT_EQ(kept["result"]["reason"], "kept original: tiny");
  EXPECT_EQ(testing::ReadFile(o), "original");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(o + ".bak"));
}

TEST(FinalizeTest, BackupsAreNeverOverwrittenAndRetentionIsWholeDays) {
  Share s;
  auto [o, staged] = s.Pair("Film.mkv", "Film.staged.mkv");
  // Stands for the backup of an earlier run. The new one has to go to the next free name, .bak.1,
  // since overwriting this file would destroy it.
  testing::WriteFile(o + ".bak", "older backup");
  auto start = base::Now();
  json done = s.w.Run(s.w.Step("finalize", o, staged,
                               {{"original_policy", "keep_for_days"}, {"keep_days", 0.5}}, "f1"));
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(testing::ReadFile(o + ".bak"), "older backup");
  EXPECT_EQ(testing::ReadFile(o + ".bak.1"), "original");
  EXPECT_EQ(done["result"]["backup_path"], o + ".bak.1");
  EXPECT_EQ(VideoCodec(o), "h264");
  auto expires = base::ParseRFC3339(done["result"]["retention_expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // Half a day asked for becomes one whole day. The start was taken before the step, so the
  // difference is slightly above 1; the tolerance of 0.01 days leaves about 14 minutes for the
  // run.
  auto days = std::chrono::duration<double, std::ratio<86400>>(*expires - start).count();
  EXPECT_NEAR(days, 1, 0.01);

  // A restore after the promotion would have to destroy the transcode to put the original
  // back: it says so instead of claiming success.
  json restore = s.w.Run(s.w.Step("restore", o, staged, json::object(), "r1"));
  EXPECT_EQ(restore["success"], false);
  EXPECT_TRUE(restore["error"].get<std::string>().starts_with("the run was already finalized"))
      << restore["error"];
  EXPECT_EQ(VideoCodec(o), "h264");
  EXPECT_EQ(testing::ReadFile(o + ".bak.1"), "original");
}

TEST(FinalizeTest, RecheckRefusesBeforeAnyRename) {
  struct Case {
    json params;
    std::string err;
  };
  Share s;
  // One pair serves all the rows, which works because a refusal must leave both files as they
  // were. The first row expects one byte more than there is, the second 100 s from a clip of 2 s.
  auto [o, staged] = s.Pair("Film.mkv", "Film.staged.mkv");
  int64_t size = static_cast<int64_t>(fs::file_size(staged));
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {{{"verified_size_bytes", size + 1}},
            "finalize: staged copy failed re-check: size is " + std::to_string(size) +
                " bytes, verify measured " + std::to_string(size + 1)},
           {{{"verified_duration_s", 100}}, "finalize: staged copy failed re-check: duration"},
       }) {
    json done = s.w.Run(s.w.Step("finalize", o, staged, c.params, "f" + std::to_string(++n)));
    EXPECT_EQ(done["success"], false);
    EXPECT_TRUE(done["error"].get<std::string>().starts_with(c.err))
        << done["error"] << " want " << c.err;
    EXPECT_EQ(testing::ReadFile(o), "original");
    EXPECT_TRUE(fs::exists(staged));
  }
  // The name has the mark but no extension behind it, so no final name can be derived from it.
  // This is the same case that FinalPathFor turns down in NamesTest.
  json bad = s.w.Run(s.w.Step("finalize", o, s.w.media + "/Film.staged", {}, "bad"));
  EXPECT_EQ(bad["error"], "finalize: dst \"" + s.w.media + "/Film.staged\" is not a staged path");
}

TEST(RestoreTest, PutsTheBackupBackWhenTheOriginalIsGone) {
  Share s;
  std::string o = s.w.media + "/Film.mkv";
  std::string staged = s.w.media + "/Film.staged.mkv";
  testing::WriteFile(o + ".bak", "original");
  testing::WriteFile(staged, "staged");
  testing::WriteFile(staged + ".part", "p");
  testing::WriteFile(staged + ".preview.mp4", "c");
  // The staged file is plain text, so restore cannot depend on it being playable. The backup is
  // moved back, not copied, and the staged file goes together with its partial copy and its
  // preview.
  json done = s.w.Run(s.w.Step("restore", o, staged, json::object(), "r1"));
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(testing::ReadFile(o), "original");
  EXPECT_FALSE(fs::exists(o + ".bak"));
  for (const auto& p : {staged, staged + ".part", staged + ".preview.mp4"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST(PurgeBackupTest, KeepsTheBackupUnlessThePromotedFileIsSound) {
  Share s;
  std::string o = s.w.media + "/Film.mkv";
  std::string promoted = s.w.media + "/Film.new.mkv";
  testing::WriteFile(o + ".bak", "original");
  // One byte short of 65536, so the size check alone refuses it. The backup may be the last good
  // copy of the film, which is why a doubtful promoted file must leave it in place.
  Sized(promoted, 65535);
  json kept = s.w.Run(s.w.Step("purge_backup", o, promoted, json::object(), "p1"));
  EXPECT_EQ(kept["success"], false);
  EXPECT_TRUE(kept["error"].get<std::string>().starts_with(
      "purge: promoted file failed sanity re-check, keeping the backup: file is only 65535"))
      << kept["error"];
  EXPECT_TRUE(fs::exists(o + ".bak"));

  std::string sound = Clips::Get("p20.mkv", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=20",
                                             "-c:v", "libx264", "-preset", "ultrafast"});
  fs::copy_file(sound, promoted, fs::copy_options::overwrite_existing);
  json purged = s.w.Run(s.w.Step("purge_backup", o, promoted, json::object(), "p2"));
  ASSERT_EQ(purged["success"], true) << purged.dump();
  EXPECT_EQ(purged["result"]["purged"], true);
  EXPECT_FALSE(fs::exists(o + ".bak"));
  // The backup is already gone, and the step still reports it as purged, so a repeated job does
  // not turn into a failure.
  json again = s.w.Run(s.w.Step("purge_backup", o, promoted, json::object(), "p3"));
  EXPECT_EQ(again["result"]["purged"], true);
}

// ---- transcode ----

const std::vector<std::string> kX264 = {"-i",      "",          "-c:v", "libx264",
                                        "-preset", "ultrafast", "-c:a", "aac"};

client::Job TranscodeStep(Worker& w, const std::string& src, std::vector<std::string> args,
                          json params = json::object(), std::string id = "t1") {
  // The destination is Film.mkv whatever the source is called; the arguments carry no output path,
  // as the step chooses the file in its transcode folder. A test that runs two encodes on one
  // Worker has to pass another id than t1.
  client::Job j = w.Step("transcode", src, w.media + "/Film.mkv", std::move(params), std::move(id));
  j.ffmpeg_args = std::move(args);
  return j;
}

TEST(TranscodeTest, EncodesIntoATranscodeFolderWithRisingProgress) {
  Worker w;
  std::string src = w.Source(Clips::AV(3), "Film.mkv");
  json done = w.Run(
      TranscodeStep(w, src, {"-i", "", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
  ASSERT_EQ(done["success"], true) << done.dump();
  std::string out = done["result"]["transcoded_path"];
  EXPECT_EQ(fs::path(out).filename(), "Film.mkv");
  // The output lies exactly two levels down, as work folder, transcode- folder, film. The
  // placement step relies on such a folder of the worker's own when it takes an encode and clears
  // up after it.
  EXPECT_EQ(fs::path(out).parent_path().parent_path(), fs::path(w.work));
  EXPECT_TRUE(fs::path(out).parent_path().filename().string().starts_with("transcode-"));
  EXPECT_EQ(VideoCodec(out), "h264");
  EXPECT_FALSE(done.contains("hw_fallback"));
  double last = 0;
  auto reports = w.Progress("t1");
  ASSERT_FALSE(reports.empty());
  for (const auto& p : reports) {
    // A report without pct counts as 0, so it may come before the first real figure but would fail
    // once progress has risen.
    double pct = p.value("pct", 0.0);
    EXPECT_GE(pct, last);
    EXPECT_LE(pct, 99);
    last = pct;
  }
  EXPECT_GT(last, 0);
}

// The transcode measures the source's pictures, whatever its container, and verify holds the
// result against that, so a whole one passes; a source cut short or with garbage over its
// pictures is refused while it is read for the encode.
TEST(TranscodeTest, TheSourcesMeasuredLengthReachesVerify) {
  struct Case {
    const char* name;
    int seconds;
    bool cut;
    bool damaged;       // garbage written over its pictures half-way
    const char* error;  // verify's (the encode's, for a cut or damaged source), empty: passes
  };
  const Case cases[] = {
      {"whole", 4, false, false, ""},
      // Matroska says so itself when the file ends before its clusters do.
      {"cut", 16, true, false, "File ended prematurely"},
      {"damaged", 8, false, true, "so it is damaged and is not replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    std::string src = w.Source(Clips::AV(c.seconds), std::string(c.name) + ".mkv");
    if (c.cut) fs::resize_file(src, fs::file_size(src) / 2);
    if (c.damaged) {
      // Opening for both reading and writing keeps the contents; output mode alone would empty the
      // file. Writing at the half-way point hits the pictures and leaves the header readable, so
      // the file still opens normally and the damage is met later.
      std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(fs::file_size(src) / 2));
      std::string garbage(8192, '\0');
      // A fixed seed and a simple shift generator give the same garbage on each run, so a failure
      // can be repeated. The seed must not be 0, since shifts and XOR would then yield nothing but
      // zeros.
      uint32_t x = 2463534242u;
      for (char& ch : garbage) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
      }
      f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    json done = w.Run(
        TranscodeStep(w, src, {"-i", "", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"},
                      {}, std::string("t-") + c.name));
    if (c.damaged || c.cut) {
      // Found while the source is read for its encode: the encode ends there, nothing to verify.
      EXPECT_EQ(done["success"], false) << done.dump();
      EXPECT_NE(done.value("error", "").find(c.error), std::string::npos) << done.dump();
      continue;
    }
    ASSERT_EQ(done["success"], true) << done.dump();
    ASSERT_TRUE(done["result"].contains("source_duration_s")) << done.dump();
    const double measured = done["result"]["source_duration_s"];
    if (c.cut) {
      EXPECT_LT(measured, c.seconds * 0.75) << done.dump();
    } else {
      EXPECT_NEAR(measured, c.seconds, 0.5) << done.dump();
    }
    // The measurement changes its name between the steps: source_duration_s in the encode's result
    // becomes measured_source_duration_s in verify's params, beside the length expected
    // beforehand.
    json params = {{"transcoded_path", done["result"]["transcoded_path"]},
                   {"expected_duration_s", c.seconds},
                   {"measured_source_duration_s", measured}};
    json checked = w.Run(w.Step("verify", src, "", params, std::string("v-") + c.name));
    if (*c.error == 0) {
      EXPECT_EQ(checked["success"], true) << checked.dump();
    } else {
      EXPECT_EQ(checked["success"], false) << checked.dump();
      EXPECT_NE(checked.value("error", "").find(c.error), std::string::npos) << checked.dump();
    }
  }
}

TEST(TranscodeTest, HardwareAskedForButSoftwareUsed) {
  Worker w;
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  // Having an accelerator is not enough to use it. The job's slot class is software, so libx264
  // stays, and the prefer policy turns that into a reported fallback even though the step
  // succeeds.
  w.runner->SetHW("vaapi");
  client::Job j = TranscodeStep(w, src, kX264);
  j.hardware_policy = "prefer";
  j.slot = "software";  // every GPU slot was busy
  json done = w.Run(j);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["hw_fallback"], true);
  EXPECT_TRUE(w.Logged("every GPU slot on this worker was busy; encoding libx264 in software"));
}

// A VAAPI encoder on a worker whose render node does not exist: the rewritten command fails.
void BrokenVAAPI(Worker& w) {
  w.runner->SetHW("vaapi");
  ::salverin::media::hwaccel::Capabilities caps;
  // h264 is listed as something the device can encode, so an accelerator is chosen for a libx264
  // job and the run gets as far as failing on the device.
  caps.encoders = {"h264"};
  caps.decoders = {"h264"};
  w.runner->SetCaps({{"vaapi", caps}});
  w.runner->SetDevices({w.d / "no-such-render-node", ""});
}

TEST(TranscodeTest, AFailedHardwareEncodeIsRetriedOnceInSoftware) {
  Worker w;
  BrokenVAAPI(w);
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  client::Job j = TranscodeStep(w, src, kX264, {{"hardware_fallback", true}});
  j.slot = "hardware";
  // Two ffmpeg runs stand behind this single completion: the hardware one that fails and the
  // software one that succeeds. The logs show the first, and the codec check shows that the second
  // left a usable file.
  json done = w.Run(j);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["hw_fallback"], true);
  EXPECT_TRUE(w.Logged("failed: "));
  EXPECT_TRUE(w.Logged("retrying once in software (libx264)"));
  EXPECT_EQ(VideoCodec(done["result"]["transcoded_path"]), "h264");

  // Without the flag the hardware failure is the step's.
  client::Job plain = TranscodeStep(w, src, kX264, json::object(), "t2");
  plain.slot = "hardware";
  json failed = w.Run(plain);
  EXPECT_EQ(failed["success"], false);
}

TEST(TranscodeTest, NoFreeSoftwareSlotForTheRetryHandsTheStepBack) {
  Worker w;
  BrokenVAAPI(w);
  w.UseLedger(1, 1);
  // Takes the only software slot until the end of the test. The lease is declared after the Worker
  // and so is given up before the Worker is destroyed.
  auto held =
      w.runner->ledger.Acquire(base::Context::Background(), {slots::kSoftware, 1, "elsewhere"});
  ASSERT_TRUE(held);
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  client::Job j = TranscodeStep(w, src, kX264, {{"hardware_fallback", true}});
  j.slot = "hardware";
  json done = w.Run(j);
  // The job is released, not completed, so it is neither a success nor a failure. The body marks
  // it as software_only, which tells the coordinator that hardware was already tried, and the
  // half-made transcode folder must be gone.
  EXPECT_EQ(done, json({{"released", {{"software_only", true}}}}));
  EXPECT_TRUE(w.Logged("hardware encode failed and no software slot is free on this worker"));
  for (const auto& e : fs::directory_iterator(w.work)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("transcode-")) << e.path();
  }
}

TEST(TranscodeTest, ACommandWithoutAVideoCodecTakesASoftwareSlot) {
  Worker w;
  w.UseLedger(1, 1);
  // The only GPU slot is taken: a hardware request would wait for ever.
  auto held =
      w.runner->ledger.Acquire(base::Context::Background(), {slots::kHardware, 1, "elsewhere"});
  ASSERT_TRUE(held);
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  // With no -c:v among the arguments the codec counts as unknown, and SlotClassFor puts that under
  // software, whatever slot class the job itself names.
  client::Job j = TranscodeStep(w, src, {"-i", "", "-preset", "ultrafast"});
  j.slot = "hardware";
  // Run has no deadline, so Execute is called here with its own. A job that wrongly queued for the
  // hardware slot would end after 120 s as a failed test and not hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  w.runner->Execute(ctx, j);
  cancel();
  auto completes = w.fc.With("/t1/complete");
  ASSERT_EQ(completes.size(), 1U);
  json done = json::parse(completes.front().body);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_TRUE(w.Logged("ffmpeg unknown codec"));
  EXPECT_FALSE(w.Logged("waiting for a free GPU slot"));
}

// A copy that is gone, or that names another worker's folder (a step that worker handed back),
// is not read: the encode reads the share.
TEST(TranscodeTest, AMissingOrForeignLocalCopyFallsBackToTheShare) {
  Worker w;
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  // This path lies inside the worker's own work folder but was never made, so it counts as gone.
  // The foreign one further down lies outside that folder and gets another message. In both cases
  // the encode must go on with src_path.
  std::string gone = w.work + "/salverin/loc.1/Film.mkv";
  json done = w.Run(TranscodeStep(w, src, kX264, {{"local_src", gone}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_TRUE(w.Logged("localized copy " + gone + " is gone; encoding from the share instead"));

  const std::string foreign = "/elsewhere/salverin/loc.1/Film.mkv";
  json other = w.Run(TranscodeStep(w, src, kX264, {{"local_src", foreign}}, "t2"));
  ASSERT_EQ(other["success"], true) << other.dump();
  EXPECT_TRUE(w.Logged("localized copy " + foreign +
                       " is another worker's; encoding from the share instead"));
}

// ---- holds ----

// A slowed encode: the input is read at its own pace.
client::Job SlowStep(Worker& w) {
  // -re makes ffmpeg read the input in real time, so 12 s of film keep it busy for about 12 s,
  // long enough to be frozen and resumed. It is an input option and has to stand in front of -i.
  std::string src = w.Source(Clips::AV(12), "Film.mkv");
  return TranscodeStep(w, src,
                       {"-re", "-i", "", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
}

TEST(EncodeHoldTest, PauseFreezesFFmpegAndGivesTheSlotBack) {
  Worker w;
  w.UseLedger(1, 0);
  client::Job j = SlowStep(w);
  std::thread run([&] { w.runner->Execute(base::Context::Background(), j); });
  struct Joiner {
    std::thread& t;
    Worker& w;
    ~Joiner() {
      // A failed ASSERT returns from the middle of the test, perhaps while encoding is still
      // paused. The pause is lifted first, as a frozen encode would never finish and join would
      // wait for ever; a std::thread destroyed without a join ends the whole program.
      w.runner->SetPaused(false);
      t.join();
    }
  } joiner{run, w};
  // The first progress report proves that ffmpeg is running. Pausing earlier would test the wait
  // before the start, which the next test covers.
  ASSERT_TRUE(Eventually([&] { return !w.Progress("t1").empty(); }));
  w.runner->SetPaused(true);
  ASSERT_TRUE(Eventually([&] { return FFmpegIn('T'); })) << "ffmpeg was not stopped";
  ASSERT_TRUE(Eventually(
      [&] { return w.Logged("encoding is paused; transcode frozen and its host slot released"); }));
  // The frozen encode must not keep its slot: the count is back to 0 while the process still
  // exists and keeps what it has done so far.
  EXPECT_EQ(w.runner->ledger.Usage()["software"].used, 0);
  w.runner->SetPaused(false);
  ASSERT_TRUE(Eventually([&] { return w.Logged("encoding resumed; transcode continuing"); }));
  ASSERT_TRUE(Eventually([&] { return !w.fc.With("/t1/complete").empty(); }, 60s));
  json done = json::parse(w.fc.With("/t1/complete").front().body);
  ASSERT_EQ(done["success"], true) << done.dump();
  std::string out = done["result"]["transcoded_path"];
  // Decodes the whole result and throws the pictures away. At this log level any output is an
  // error, so an empty tail shows that stopping and continuing the process did not harm the file.
  auto check = base::Run(
      base::Context::Background(),
      base::Command{.program = "ffmpeg", .args = {"-v", "error", "-i", out, "-f", "null", "-"}});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->status.Success());
  EXPECT_EQ(check->err_tail, "");
}

TEST(EncodeHoldTest, PausedBeforeTheStartWaitsAndCountsAsHeld) {
  Worker w;
  std::string src = w.Source(Clips::AV(2), "Film.mkv");
  // Set before the thread starts, so the job finds the pause in place and ffmpeg is never launched
  // during it.
  w.runner->SetPaused(true);
  client::Job j = TranscodeStep(w, src, kX264);
  std::thread run([&] { w.runner->Execute(base::Context::Background(), j); });
  struct Joiner {
    std::thread& t;
    Worker& w;
    ~Joiner() {
      w.runner->SetPaused(false);
      if (t.joinable()) t.join();
    }
  } joiner{run, w};
  ASSERT_TRUE(Eventually([&] { return w.Logged("encoding is paused; waiting for it to resume"); }));
  // A waiting job still counts as one the worker holds, although nothing is encoding and no
  // progress has been sent. The count returns to 0 only once the job is over, which is why the
  // test joins the thread before it looks again.
  EXPECT_EQ(w.runner->Held().software, 1);
  EXPECT_TRUE(w.fc.With("/t1/progress").empty());
  w.runner->SetPaused(false);
  run.join();
  EXPECT_TRUE(w.Logged("encoding resumed"));
  EXPECT_EQ(w.runner->Held().software, 0);
  EXPECT_EQ(json::parse(w.fc.With("/t1/complete").front().body)["success"], true);
}

// Run in a child copy of this program: takes the software slot as a viewer would (priority 2),
// reports it, and gives it back when told.
TEST(ViewerHelper, HoldsTheSlot) {
  const char* dir = std::getenv("CHAIN_VIEWER_SLOTS");
  // An ordinary run of the tests meets this one too. Without the variable there is no ledger to
  // share, so it is skipped and not failed.
  if (dir == nullptr) GTEST_SKIP() << "only as the viewer of EncodeHoldTest";
  std::string base = std::getenv("CHAIN_VIEWER_FILES");
  slots::Ledger l{dir, 1, 0};
  // The only slot belongs to the encode in the parent process, so this call returns once that
  // encode has been frozen and has let go. The got file written after it therefore proves that the
  // slot changed hands.
  auto lease = l.Acquire(base::Context::Background(), {slots::kSoftware, 2, "viewer"});
  ASSERT_TRUE(lease);
  testing::WriteFile(base + "/got", "");
  // Gives up after 120 s even if nobody writes the done file, so a parent that has died does not
  // leave the slot taken for good.
  Eventually([&] { return fs::exists(base + "/done"); }, 120s);
  (*lease)->Release();
}

TEST(EncodeHoldTest, AViewerTakesTheSlotAndGivesItBack) {
  Worker w;
  w.UseLedger(1, 0);
  client::Job j = SlowStep(w);
  std::thread run([&] { w.runner->Execute(base::Context::Background(), j); });
  struct Joiner {
    std::thread& t;
    ~Joiner() { t.join(); }
  } joiner{run};
  ASSERT_TRUE(Eventually([&] { return !w.Progress("t1").empty(); }));

  std::string files = w.d / "viewer";
  fs::create_directories(files);
  // Resolves this program's own binary, so that the same tests can be started again as a second
  // process. Slots are contested between processes here, which a second thread would not show.
  auto exe = fs::read_symlink("/proc/self/exe").string();
  auto viewer = base::Process::Start(
      base::Context::Background(),
      base::Command{
          .program = exe,
          .args = {"--gtest_filter=ViewerHelper.HoldsTheSlot"},
          .env_add = {"CHAIN_VIEWER_SLOTS=" + w.runner->ledger.dir, "CHAIN_VIEWER_FILES=" + files},
          .capture_stdout = false});
  ASSERT_TRUE(viewer) << viewer.error().Message();
  // Declared after the Joiner and so destroyed before it. That order is needed on an early return:
  // the viewer is told to leave and is waited for, the slot comes free, the frozen encode can
  // finish, and only then does the Joiner's join return.
  struct Stop {
    base::Process& p;
    std::string done;
    ~Stop() {
      testing::WriteFile(done, "");
      (void)p.Wait();
    }
  } stop{**viewer, files + "/done"};

  ASSERT_TRUE(Eventually([&] { return fs::exists(files + "/got"); }, 60s));
  // Checked once, without polling: the viewer can have the slot only if the encode gave it up, and
  // the worker must stop ffmpeg before it does so. A running ffmpeg here would mean two users of
  // one slot.
  EXPECT_TRUE(FFmpegIn('T'));
  EXPECT_TRUE(Eventually(
      [&] { return w.Logged("a viewer on this host needed the slot; transcode paused"); }));
  testing::WriteFile(files + "/done", "");
  ASSERT_TRUE(Eventually([&] { return w.Logged("slot free again; transcode resumed"); }, 60s));
  ASSERT_TRUE(Eventually([&] { return !w.fc.With("/t1/complete").empty(); }, 60s));
  EXPECT_EQ(json::parse(w.fc.With("/t1/complete").front().body)["success"], true);
}

// Whether the step's own log lines hold the text.
bool StepLogged(Worker& w, const std::string& id, std::string_view text) {
  for (const auto& r : w.fc.Requests()) {
    // The slashes on both sides make the id match as a whole, so t1 does not also find the
    // requests of a job named t10.
    if (r.path.find("/tasks/" + id + "/") == std::string::npos) continue;
    json lines;
    if (r.path.ends_with("/logs")) {
      lines = json::parse(r.body);
    } else if (r.path.ends_with("/complete")) {
      lines = json::parse(r.body).value("logs", json::array());
    }
    for (const auto& line : lines) {
      if (line["message"].get<std::string>().find(text) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(EncodeHoldTest, AFrozenTranscodeTakesTheSlotBackBeforeALaterEncode) {
  Worker w;
  w.UseLedger(1, 0);
  client::Job first = SlowStep(w);
  std::thread run([&] { w.runner->Execute(base::Context::Background(), first); });
  // Declared empty ahead of the Joiner, which holds a reference to it, and filled in later. If the
  // test stops before that, there is no thread to join, hence the joinable check for this one
  // alone.
  std::thread later_run;
  struct Joiner {
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      a.join();
      if (b.joinable()) b.join();
    }
  } joiner{run, later_run};
  ASSERT_TRUE(Eventually([&] { return !w.Progress("t1").empty(); }));
  // Another encode comes while the first runs, and waits for the slot.
  client::Job later =
      TranscodeStep(w, w.Source(Clips::AV(2), "Other.mkv"), kX264, json::object(), "t2");
  later_run = std::thread([&] { w.runner->Execute(base::Context::Background(), later); });
  // The later encode must be known to be waiting before the viewer is started. Only then is it
  // certain that the frozen encode joined the queue after it, which is the order this test is
  // about.
  ASSERT_TRUE(Eventually(
      [&] { return StepLogged(w, "t2", "waiting for a free software slot on this host"); }, 60s));

  // A viewer needs the slot: the first encode is frozen and waits for it again, after the
  // later one began waiting.
  std::string files = w.d / "viewer";
  fs::create_directories(files);
  auto exe = fs::read_symlink("/proc/self/exe").string();
  auto viewer = base::Process::Start(
      base::Context::Background(),
      base::Command{
          .program = exe,
          .args = {"--gtest_filter=ViewerHelper.HoldsTheSlot"},
          .env_add = {"CHAIN_VIEWER_SLOTS=" + w.runner->ledger.dir, "CHAIN_VIEWER_FILES=" + files},
          .capture_stdout = false});
  ASSERT_TRUE(viewer) << viewer.error().Message();
  struct Stop {
    base::Process& p;
    std::string done;
    ~Stop() {
      // Written again even if the test has already done so. On an early return this is what lets
      // the viewer go, and with it both encodes, before the Joiner waits for their threads.
      testing::WriteFile(done, "");
      (void)p.Wait();
    }
  } stop{**viewer, files + "/done"};
  ASSERT_TRUE(Eventually([&] { return fs::exists(files + "/got"); }, 60s));
  ASSERT_TRUE(Eventually([&] { return FFmpegIn('T'); })) << "ffmpeg was not stopped";

  // The viewer leaves: the frozen encode goes on first, and the later one waits for it.
  testing::WriteFile(files + "/done", "");
  ASSERT_TRUE(
      Eventually([&] { return StepLogged(w, "t1", "slot free again; transcode resumed"); }, 60s));
  // The first encode reads its input in real time and still has seconds to go, so the single slot
  // is in use when these checks run. Progress from t2, or a count other than 1, would mean that
  // the later job got in ahead or alongside.
  EXPECT_FALSE(StepLogged(w, "t2", "got a software slot on this host"));
  EXPECT_TRUE(w.Progress("t2").empty());
  EXPECT_EQ(w.runner->ledger.Usage()["software"].used, 1);
  ASSERT_TRUE(Eventually([&] { return !w.fc.With("/t1/complete").empty(); }, 60s));
  EXPECT_EQ(json::parse(w.fc.With("/t1/complete").front().body)["success"], true);
  ASSERT_TRUE(Eventually([&] { return !w.fc.With("/t2/complete").empty(); }, 60s));
  EXPECT_EQ(json::parse(w.fc.With("/t2/complete").front().body)["success"], true);
}

// ---- the whole chain ----

TEST(ChainTest, LocalizeTranscodeVerifyPlaceFinalize) {
  Worker w;
  std::string film = w.Source(Clips::AV(20), "Film.mkv");
  // The bytes are kept in memory because the film's path will hold the transcode at the end; the
  // backup is compared with them to show that the original was moved whole.
  std::string original = testing::ReadFile(film);

  json loc = w.Run(w.Step("localize", film, film, json::object(), "c1"));
  ASSERT_EQ(loc["success"], true) << loc.dump();
  std::string local = loc["result"]["local_path"];

  client::Job tj = w.Step("transcode", film, film, {{"local_src", local}}, "c2");
  // -map 0 carries over all the streams, not just one of each kind, and the sound is copied while
  // the pictures are encoded again. The result therefore has the source's tracks but different
  // bytes, which the last check needs.
  tj.ffmpeg_args = {"-i",      "",        "-map",      "0",    "-c:v",
                    "libx264", "-preset", "ultrafast", "-c:a", "copy"};
  json tr = w.Run(tj);
  ASSERT_EQ(tr["success"], true) << tr.dump();
  std::string encoded = tr["result"]["transcoded_path"];
  EXPECT_FALSE(fs::exists(local));  // the localized copy went with the encode

  json ver = w.Run(w.Step("verify", film, film,
                          {{"transcoded_path", encoded}, {"expected_duration_s", 20}}, "c3"));
  ASSERT_EQ(ver["success"], true) << ver.dump();

  json place = w.Run(w.Step("output_location", film, "",
                            {{"transcoded_path", encoded}, {"mode", "in_place"}}, "c4"));
  ASSERT_EQ(place["success"], true) << place.dump();
  std::string staged = place["result"]["dst_path"];
  EXPECT_EQ(staged, w.media + "/Film.staged.mkv");

  // What verify measured travels on to finalize, which measures the staged file again and refuses
  // before any rename if size or length differ. This ties the file that replaces the original to
  // the one that was checked, across the copy made by the placement step.
  json fin = w.Run(w.Step("finalize", film, staged,
                          {{"original_policy", "keep_backup"},
                           {"verified_size_bytes", ver["result"]["size_bytes"]},
                           {"verified_duration_s", ver["result"]["duration_s"]}},
                          "c5"));
  ASSERT_EQ(fin["success"], true) << fin.dump();
  EXPECT_EQ(fin["result"]["outcome"], "replaced");
  EXPECT_EQ(testing::ReadFile(film + ".bak"), original);
  EXPECT_EQ(VideoCodec(film), "h264");
  EXPECT_NE(testing::ReadFile(film), original);
}

}  // namespace
}  // namespace salverin::worker::steps::chain_tests
