/*
 * Runs steps through a real Runner and client against a fake coordinator on loopback, and judges
 * the outcome by the requests that coordinator recorded. A test usually builds a Fixture, replaces
 * a kind's function with SetStep, calls Execute, which returns when the step has ended, and then
 * looks at the "/complete", "/release", "/logs" and "/heartbeat" calls. A completion means that
 * the step ended here, well or badly; a release means that it went back to the queue. Smaller
 * tests check the memory-kill counter, the step table and text composition directly.
 */
#include "salverin/worker/job/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing.h"
#include "media/ffexec/ffexec.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/mediacheck/mediacheck.h"

namespace salverin::worker::job {
namespace {

namespace fs = std::filesystem;
using client::testing::APIErrorReply;
using client::testing::FakeCoordinator;
using client::testing::Recorded;
using client::testing::Reply;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("job") {}
};

// Creates the parent folders and replaces earlier content. The stream is a temporary, so it is
// closed and its data written out by the end of the statement, before a step can read the file.
void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << data;
}

// A runner against a loopback coordinator, with a media root and a work folder.
struct Fixture {
  // Declared first and so destroyed last: the folder outlasts the runner and the client that work
  // in it.
  TempDir d;
  std::function<Reply(const Recorded&)> answer;  // before fc: it outlives the server's handlers
  FakeCoordinator fc;
  // The runner holds a bare pointer to this client, so the client is declared before it and
  // destroyed after it.
  std::unique_ptr<client::Client> api;
  std::unique_ptr<Runner> runner;
  std::string media;

  explicit Fixture(bool with_roots = true) {
    media = d / "media";
    fs::create_directories(media);
    WriteFile(media + "/film.mkv", "a film");  // the source of Step()
    // Claims are answered here with no steps and the media root, so that a test's own answer
    // function need not deal with them. Other requests go on to Answer.
    fc.SetAnswer([this, with_roots](const Recorded& r) {
      if (r.path.ends_with("/tasks/claim")) {
        nlohmann::json roots =
            with_roots ? nlohmann::json::array({media}) : nlohmann::json::array();
        return Reply{200,
                     nlohmann::json{{"items", nlohmann::json::array()}, {"roots", roots}}.dump()};
      }
      return Answer(r);
    });
    client::Options o;
    o.sleep = [](const base::Context&, base::Duration) { return false; };  // no completion retry
    api = std::make_unique<client::Client>(fc.Url(), "w1", "host", o);
    runner = std::make_unique<Runner>(api.get(), d / "work", logger::Logger());
    // Without a counter a killed ffmpeg is reported as a plain kill; the out-of-memory test sets
    // its own.
    runner->oom_kills = nullptr;
    // This claim brings no work. It is made for the roots in its reply, which the runner stores
    // and checks source paths against; without it a step on film.mkv would have no root to lie in.
    // An empty list is not stored, which is how with_roots = false leaves the runner without
    // roots.
    EXPECT_TRUE(runner->Claim(base::Context::Background(), std::nullopt));
  }

  // A test that sets no answer gets the default reply for its calls.
  Reply Answer(const Recorded& r) { return answer ? answer(r) : Reply{}; }

  client::Job Step(std::string kind, std::string id = "s1") {
    client::Job j;
    j.id = std::move(id);
    j.step_type = std::move(kind);
    j.attempts = 1;
    j.src_path = media + "/film.mkv";
    return j;
  }

  // Gives JSON null both when there is no i-th matching request and when its body is empty, so a
  // missing call shows up as a failed comparison rather than an out-of-range read.
  nlohmann::json Body(std::string_view suffix, size_t i = 0) {
    auto reqs = fc.With(suffix);
    if (reqs.size() <= i) return nullptr;
    return reqs[i].body.empty() ? nlohmann::json() : nlohmann::json::parse(reqs[i].body);
  }
  // The i-th completion without the log lines it carried.
  nlohmann::json Done(size_t i = 0) {
    nlohmann::json j = Body("/complete", i);
    // The lines are taken out so that tests can compare the whole remaining object, which also
    // catches keys that should not be there.
    if (j.is_object()) j.erase("logs");
    return j;
  }
  // The log lines the i-th completion carried.
  nlohmann::json Closing(size_t i = 0) {
    nlohmann::json j = Body("/complete", i);
    return j.is_object() && j.contains("logs") ? j["logs"] : nlohmann::json::array();
  }
};

// Gives the step lambdas one return type, StepResult, where a bare std::nullopt or JSON value
// would make the compiler deduce another.
StepResult Returns(std::optional<nlohmann::json> r) { return r; }

TEST(RunnerTest, ProbeStepCompletes) {
  Fixture f;
  f.runner->SetStep("probe", [](Runner&, const base::Context&, const client::Job&,
                                const std::vector<std::string>&) { return Returns(std::nullopt); });
  f.runner->Execute(base::Context::Background(), f.Step("probe"));
  // A probe's "claimed" line goes with its last one, in its completion: one call in all.
  EXPECT_TRUE(f.fc.With("/logs").empty());
  auto lines = f.Closing();
  ASSERT_TRUE(lines.is_array());
  ASSERT_EQ(lines.size(), 2u) << lines.dump();
  EXPECT_EQ(lines[0]["message"], "claimed probe job for " + f.media + "/film.mkv");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["source"], "worker");
  EXPECT_EQ(lines[1]["message"], "completed probe in 0s");
  // The comparison is exact, so a step that returns no result must send no "result" key.
  EXPECT_EQ(f.Done(), (nlohmann::json{{"success", true}, {"error", ""}}));
  EXPECT_TRUE(f.fc.Requests().back().path.ends_with("/complete"));
  EXPECT_TRUE(f.fc.With("/release").empty());
}

// Steps that end while another step's completion is on its way go together in the next call,
// each with its own result and lines; a coordinator without that call gets them one by one, and
// every later completion alone.
TEST(RunnerTest, CompletionsEndingTogetherShareOneCall) {
  for (bool knows_batches : {true, false}) {
    SCOPED_TRACE(knows_batches ? "a coordinator that takes several" : "an older coordinator");
    Fixture f;
    f.answer = [&](const Recorded& r) {
      if (r.path.ends_with("/tasks/complete")) {
        // A 404 tells the runner that the coordinator lacks the shared call; it must then send the
        // waiting completions singly and not ask again.
        if (!knows_batches) return Reply{404, ""};
        nlohmann::json out = nlohmann::json::array();
        const nlohmann::json body = nlohmann::json::parse(r.body);
        for (const auto& i : body["items"]) {
          // One item is refused while its neighbours are accepted. The checks below expect s2 not
          // to be sent again by itself after that.
          out.push_back({{"id", i["id"]}, {"status", i["id"] == "s2" ? 409 : 204}});
          if (i["id"] == "s2") out.back()["code"] = "JOB_OWNERSHIP_LOST";
        }
        return Reply{200, nlohmann::json{{"items", out}}.dump()};
      }
      // The first completion is slow to answer, so the others end while it is on its way.
      if (r.path.ends_with("/s0/complete")) std::this_thread::sleep_for(500ms);
      return Reply{};
    };
    f.runner->SetStep("probe", [](Runner&, const base::Context&, const client::Job& j,
                                  const std::vector<std::string>&) {
      // The result carries the step's own ID, so a result attached to the wrong item of the shared
      // call would be noticed.
      return Returns(nlohmann::json{{"n", j.id}});
    });
    const base::Context& bg = base::Context::Background();
    // The loop below holds the others back until the coordinator has s0's completion. Started
    // earlier, one of them might be the first sender, and the grouping checked later would no
    // longer be certain.
    std::thread first([&] { f.runner->Execute(bg, f.Step("probe", "s0")); });
    while (f.fc.With("/s0/complete").empty()) std::this_thread::sleep_for(5ms);
    // These four have the half second of s0's delayed answer to finish in, so their completions
    // queue up behind it.
    std::vector<std::thread> rest;
    for (int i = 1; i <= 4; ++i) {
      rest.emplace_back(
          [&, i] { f.runner->Execute(bg, f.Step("probe", "s" + std::to_string(i))); });
    }
    for (auto& t : rest) t.join();
    first.join();
    // And one more after them.
    f.runner->Execute(bg, f.Step("probe", "s5"));

    auto batches = f.fc.With("/tasks/complete");
    std::set<std::string> sent;
    if (knows_batches) {
      // Four completions in one call: s0 was sent by itself before them, and s5 finds nothing
      // waiting to share a call with.
      ASSERT_EQ(batches.size(), 1u);
      const nlohmann::json body = nlohmann::json::parse(batches[0].body);
      for (const auto& i : body["items"]) {
        sent.insert(i["id"].get<std::string>());
        EXPECT_EQ(i["result"]["n"], i["id"]);
        EXPECT_EQ(i["success"], true);
        // The "claimed" and "completed" lines of a probe travel inside its item, so sharing a call
        // must not drop or mix them.
        ASSERT_EQ(i["logs"].size(), 2u) << i.dump();
        EXPECT_EQ(i["logs"][1]["message"], "completed probe in 0s");
      }
      EXPECT_EQ(sent, (std::set<std::string>{"s1", "s2", "s3", "s4"}));
      for (const char* id : {"/s1/complete", "/s2/complete", "/s3/complete", "/s4/complete"}) {
        EXPECT_TRUE(f.fc.With(id).empty()) << id;
      }
    } else {
      // Asked once, then every completion goes alone.
      EXPECT_EQ(batches.size(), 1u);
      for (const char* id : {"/s1/complete", "/s2/complete", "/s3/complete", "/s4/complete"}) {
        EXPECT_EQ(f.fc.With(id).size(), 1u) << id;
      }
    }
    // Holds in both rounds, for different reasons: with the shared call known there is nothing to
    // group s5 with, and without it completions go singly from then on.
    EXPECT_EQ(f.fc.With("/s5/complete").size(), 1u);
  }
}

// The coordinator takes a step's lines only from the worker that holds it, so the closing lines
// go with the completion that ends the hold.
TEST(RunnerTest, ClosingLinesGoWithTheCompletion) {
  struct Case {
    const char* name;
    const char* kind;
    StepResult result;
    std::vector<std::string> closing;
  };
  // An ordinary failure closes with one line. A failure from ffmpeg closes with two, the second
  // being ffmpeg's error output by itself, so the expected lists differ in length.
  std::vector<Case> cases = {
      {"success", "verify", Returns(std::nullopt), {"completed verify in 0s"}},
      {"failure",
       "verify",
       base::Errorf("verify: broken frames"),
       {"job failed: verify: broken frames"}},
      {"transcode failure",
       "transcode",
       ::salverin::media::ffexec::Error{base::Errorf("exit status 1"), "Invalid data found"}
           .ToError(),
       {"job failed: ffmpeg: exit status 1\nstderr: Invalid data found", "Invalid data found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    StepResult result = c.result;
    // The lambda copies the result, because a step function may be called again and must return
    // the same value.
    f.runner->SetStep(c.kind, [result](Runner&, const base::Context&, const client::Job&,
                                       const std::vector<std::string>&) { return result; });
    f.runner->Execute(base::Context::Background(), f.Step(c.kind));
    auto reqs = f.fc.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs.back().path.ends_with("/complete")) << reqs.back().path;
    // The "claimed" line went on its own when the step began.
    ASSERT_EQ(f.fc.With("/logs").size(), 1u);
    auto closing = f.Closing();
    // The sizes must agree before the loop, which indexes the reply's lines by the expected ones.
    ASSERT_EQ(closing.size(), c.closing.size());
    for (size_t i = 0; i < c.closing.size(); ++i) EXPECT_EQ(closing[i]["message"], c.closing[i]);
  }
}

TEST(RunnerTest, LostOwnershipCancelsTheStepAndKeepsItsScratch) {
  Fixture f;
  // Both calls are refused: the heartbeat so that the runner learns of the loss while the step
  // runs, and the completion as it would be for a worker that no longer holds the step.
  f.answer = [](const Recorded& r) {
    if (r.path.ends_with("/heartbeat") || r.path.ends_with("/complete")) {
      return APIErrorReply(409, "JOB_OWNERSHIP_LOST");
    }
    return Reply{};
  };
  // A short interval brings the first heartbeat while the step is still asleep; the default is 30
  // seconds.
  f.runner->heartbeat_every = 50ms;
  std::string input = f.d / "work/salverin/s1.1/film.mkv";
  WriteFile(input, "local copy");
  f.runner->SetStep("verify",
                    [](Runner&, const base::Context& ctx, const client::Job&,
                       const std::vector<std::string>&) -> StepResult {
                      // The sleep ends early when the step's context is cancelled. If losing the
                      // step did not cancel it, this test would take an hour.
                      ctx.Sleep(1h);
                      return base::Errorf("verify: stopped");
                    });
  auto job = f.Step("verify");
  job.params = {{"local_src", input}};
  // Taken before Execute so that the test holds the channel itself and can look at it after the
  // step has ended.
  auto lost = f.runner->Lost(job.id);
  f.runner->Execute(base::Context::Background(), job);
  EXPECT_TRUE(lost->Closed());
  // One refusal is enough: the heartbeat must stop there instead of asking again every 50 ms.
  EXPECT_EQ(f.fc.With("/heartbeat").size(), 1u);
  // The step returned an error, yet its local copy stays. Compare the next test, where a failure
  // without loss of ownership removes the input.
  EXPECT_TRUE(fs::exists(input));
  // The completion is still tried once, and its refusal must not turn into a release, since the
  // step is no longer this worker's to hand back.
  EXPECT_EQ(f.fc.With("/complete").size(), 1u);
  EXPECT_TRUE(f.fc.With("/release").empty());
}

TEST(RunnerTest, FailedStepRemovesItsScratchInputs) {
  Fixture f;
  std::string input = f.d / "work/salverin/other.1/film.mkv";
  WriteFile(input, "local copy");
  f.runner->SetStep("verify",
                    [](Runner&, const base::Context&, const client::Job&,
                       const std::vector<std::string>&) -> StepResult {
                      return base::Errorf("verify: broken frames");
                    });
  auto job = f.Step("verify");
  // One input lies in the scratch area and one outside it. Clean-up may follow the first path but
  // must leave the second alone, although both are named in the step's parameters.
  job.params = {{"local_src", input}, {"input_path", "/etc/hostname"}};
  f.runner->Execute(base::Context::Background(), job);
  // The input's whole folder goes, not just the file, even though the folder is not named after
  // this step.
  EXPECT_FALSE(fs::exists(f.d / "work/salverin/other.1"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  EXPECT_EQ(f.Done(), (nlohmann::json{{"success", false}, {"error", "verify: broken frames"}}));
  EXPECT_EQ(f.Closing()[0]["message"], "job failed: verify: broken frames");
}

// A source that is gone or unreadable is the file's matter: the completion says so in the words
// the coordinator keeps off the worker's record, whatever the step made of it. A name that is
// not UTF-8 reaches the step as its bytes on disk.
TEST(RunnerTest, AMissingSourceIsReportedAsTheFilesProblem) {
  Fixture f;
  // A lone byte E9 is not valid UTF-8. In text form it travels as U+F7E9, whose UTF-8 bytes are EF
  // 9F A9, the spelling used in the last case below.
  WriteFile(f.media + "/Caf\xE9.mkv", "a film");
  std::string seen;
  f.runner->SetStep("probe",
                    [&seen](Runner&, const base::Context&, const client::Job& job,
                            const std::vector<std::string>&) -> StepResult {
                      seen = job.src_path;
                      return base::Errorf("probe: ffprobe failed");
                    });
  struct Case {
    std::string src, error;
  } cases[] = {
      {f.media + "/gone.mkv",
       "open source: " + f.media + "/gone.mkv: No such file or directory (probe: ffprobe failed)"},
      {f.media + "/film.mkv/inner.mkv", "open source: " + f.media +
                                            "/film.mkv/inner.mkv: Not a directory (probe: "
                                            "ffprobe failed)"},
      // There: the failure is the step's own.
      {f.media + "/Caf\xEF\x9F\xA9.mkv", "probe: ffprobe failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto job = f.Step("probe", "p" + std::to_string(n));
    job.src_path = c.src;
    f.runner->Execute(base::Context::Background(), job);
    // n serves as both the step's number and the index of its completion, which works because each
    // pass through the loop sends exactly one.
    EXPECT_EQ(f.Done(n), (nlohmann::json{{"success", false}, {"error", c.error}}));
    ++n;
  }
  // seen holds the path from the last case, so this shows that the text form was turned back into
  // the byte on disk before the step got it.
  EXPECT_EQ(seen, f.media + "/Caf\xE9.mkv");
}

// What a step read from disk goes back in the text form names travel in.
TEST(RunnerTest, AnswersCarryNamesInTheirTextForm) {
  Fixture f;
  WriteFile(f.media + "/Caf\xE9.mkv", "a film");
  f.runner->SetStep(
      "probe",
      [](Runner&, const base::Context&, const client::Job& job,
         const std::vector<std::string>&) -> StepResult {
        // A name as read from disk, and one passed on as the step was given it.
        return nlohmann::json{{"files", {{{"path", job.src_path}}}}, {"given", job.params["name"]}};
      });
  auto job = f.Step("probe");
  job.src_path = f.media + "/Caf\xEF\x9F\xA9.mkv";
  job.params = {{"name", "Caf\xEF\x9F\xA9.mkv"}};
  f.runner->Execute(base::Context::Background(), job);
  auto done = f.Body("/complete");
  ASSERT_TRUE(done.is_object()) << done;
  // The test's own job still has the text form, because the runner converted the path in the copy
  // it handed to the step.
  EXPECT_EQ(done["result"]["files"][0]["path"], job.src_path) << done;
  // A name already in text form must pass through unchanged, not be converted a second time.
  EXPECT_EQ(done["result"]["given"], "Caf\xEF\x9F\xA9.mkv") << done;
}

TEST(RunnerTest, FailedTranscodeSendsFFmpegsErrorOutput) {
  Fixture f;
  f.runner->SetStep("transcode",
                    [](Runner&, const base::Context&, const client::Job&,
                       const std::vector<std::string>&) -> StepResult {
                      return ::salverin::media::ffexec::Error{base::Errorf("exit status 1"),
                                                              "Invalid data found"}
                          .ToError();
                    });
  f.runner->Execute(base::Context::Background(), f.Step("transcode"));
  auto lines = f.Closing();
  ASSERT_EQ(lines.size(), 2u);
  // The error output is attributed to ffmpeg rather than to the worker, and follows the "job
  // failed" line.
  EXPECT_EQ(lines[1],
            (nlohmann::json{
                {"level", "error"}, {"source", "ffmpeg"}, {"message", "Invalid data found"}}));
}

TEST(RunnerTest, HandBacks) {
  struct Case {
    const char* name;
    base::Error err;
    bool cancel;
    bool gate;
    std::string log;
    // What the release call must carry; null stands for an empty request body.
    nlohmann::json body;
  };
  // A stall of two minutes in a scan of one file; the expected reason below spells the time as
  // "2m0s" and names both the operation and the path.
  mediacheck::StalledError stall{{"scan", "/m/film.mkv", base::Now()}, 2min, true};
  // Each case gives the runner one ground for a hand-back. In the first, the error speaks of a
  // killed ffmpeg but the context is cancelled, and stopping must win as the reason. Only the busy
  // software slot adds something to the release, a software_only mark.
  std::vector<Case> cases = {
      {"worker stopping", base::Errorf("ffmpeg: signal: killed"), true, false, "worker stopping",
       nullptr},
      {"software slot busy",
       base::Wrap(ErrSoftwareSlotBusy, "transcode"),
       false,
       false,
       std::string(ErrSoftwareSlotBusy.Text()),
       {{"software_only", true}}},
      {"stalled", base::Wrap(stall.ToError(), "scan"), false, false,
       "nothing moved on the media share for 2m0s (scan /m/film.mkv)", nullptr},
      {"dropped share", mediacheck::PathErrno("open", "/m/film.mkv", ENOTCONN), false, false,
       "connection to the media share dropped (transport endpoint is not connected)", nullptr},
      {"media gate", base::Errorf("open: no such file"), false, true,
       "media unavailable (share /m is not mounted)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The gate's text is a reason for doubting the media, and an empty one would mean no
    // objection. Here it turns an ordinary "no such file" error into a hand-back.
    if (c.gate) f.runner->media_gate = [](const std::string&) { return "share /m is not mounted"; };
    base::Error err = c.err;
    f.runner->SetStep("verify",
                      [err](Runner&, const base::Context&, const client::Job&,
                            const std::vector<std::string>&) -> StepResult { return err; });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before Execute starts, so the runner finds the context already done when it judges
    // the step's error.
    if (c.cancel) cancel();
    f.runner->Execute(ctx, f.Step("verify"));
    auto releases = f.fc.With("/release");
    ASSERT_EQ(releases.size(), 1u);
    if (c.body.is_null()) {
      EXPECT_EQ(releases[0].body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(releases[0].body), c.body);
    }
    // A step is either handed back or completed; both calls for one run would tell the coordinator
    // two different things.
    EXPECT_TRUE(f.fc.With("/complete").empty());
    auto logs = f.fc.With("/logs");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(nlohmann::json::parse(logs.back().body)[0]["message"],
              c.log + "; handing the step back to the queue");
  }
}

// An ffmpeg killed from outside the step (the out-of-memory killer, a person) says nothing about
// the film: the step goes back to the queue, twice from one worker, and the third kill there
// fails it with a sentence, while ffmpeg's own output stays in the step's log lines.
TEST(RunnerTest, AKilledFFmpegIsTriedAgain) {
  // The shell kills itself after writing to its error output, so the error has the form that the
  // ffmpeg runner really produces for a killed process, not one made up by hand.
  auto killed = [] {
    return ::salverin::media::ffexec::RunCollect(
               base::Context::Background(), "/bin/sh",
               {"-c", "echo 'frame= 120 fps=30' >&2; kill -KILL $$"})
        .error();
  };
  // The counterpart: the process ends by its own choice with status 1, which must count as the
  // step's failure on the first run.
  auto failed = [] {
    return ::salverin::media::ffexec::RunCollect(base::Context::Background(), "/bin/sh",
                                                 {"-c", "echo 'Invalid data found' >&2; exit 1"})
        .error();
  };
  struct Case {
    const char* name;
    base::Error err;
    int handed_back;    // of three runs of the same step
    std::string error;  // the failure's text
  };
  // With two hand-backs allowed, the killed step makes two releases and one completion in three
  // runs. The failed one makes no release and three completions.
  const std::vector<Case> cases = {
      {"killed", killed(), kKilledHandBacks,
       "ffmpeg was killed (signal: killed) each of the 3 times this worker ran the step; it is "
       "not tried again"},
      {"failed", failed(), 0, failed().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    base::Error err = c.err;
    f.runner->SetStep("transcode",
                      [err](Runner&, const base::Context&, const client::Job&,
                            const std::vector<std::string>&) -> StepResult { return err; });
    for (int i = 0; i < 3; ++i) f.runner->Execute(base::Context::Background(), f.Step("transcode"));
    EXPECT_EQ(f.fc.With("/release").size(), static_cast<size_t>(c.handed_back));
    auto done = f.fc.With("/complete");
    ASSERT_EQ(done.size(), static_cast<size_t>(3 - c.handed_back));
    // For the killed step this is the third run's completion, as the first two runs sent none. For
    // the failed step it is the first run's.
    EXPECT_EQ(f.Done(0)["error"], c.error);
    int said = 0;
    for (const Recorded& r : f.fc.With("/logs")) {
      // The comparison yields true or false and adds 1 or 0, counting the runs whose log gave the
      // kill as the reason.
      said += nlohmann::json::parse(r.body)[0]["message"] ==
              "ffmpeg was killed on this worker (signal: killed); handing the step back to the "
              "queue";
    }
    EXPECT_EQ(said, c.handed_back);
    // ffmpeg's output goes with the failure as a log line of its own.
    auto lines = f.Closing(0);
    ASSERT_EQ(lines.size(), 2u) << lines;
    EXPECT_EQ(lines[1]["source"], "ffmpeg");
    // A step that ended is forgotten: the same step killed again later starts its tries anew.
    if (c.handed_back > 0) {
      // A fourth run. Had the count survived the completion, this would be another failure;
      // instead it brings the releases from two to three.
      f.runner->Execute(base::Context::Background(), f.Step("transcode"));
      EXPECT_EQ(f.fc.With("/release").size(), static_cast<size_t>(c.handed_back + 1));
    }
  }
}

// A kill while the control group's out-of-memory count rose is told as such; it is handed back
// as other kills are, and fails with the out-of-memory text, whatever the media gate says, when
// its tries here are used up.
TEST(RunnerTest, OutOfMemoryIsTriedAgainThenFailsTheStep) {
  Fixture f;
  TempDir cg;
  // The entry starting with "0::" names the control group whose events file is read; the line
  // before it has to be skipped.
  WriteFile(cg / "proc/self/cgroup", "1:name=x:/\n0::/system.slice/salverin.service\n");
  std::string events = cg / "sys/fs/cgroup/system.slice/salverin.service/memory.events";
  std::string root = cg.Path();
  f.runner->oom_kills = [root] { return ServiceOOMKills(root); };
  f.runner->SetStep("verify",
                    [events](Runner&, const base::Context&, const client::Job&,
                             const std::vector<std::string>&) -> StepResult {
                      // Raising the count from 3 to 4 inside the step puts the rise between the
                      // runner's reading before the step and its reading after it.
                      WriteFile(events, "oom 4\noom_kill 4\n");
                      return ::salverin::media::ffexec::Error{base::Errorf("signal: killed"),
                                                              "frame= 120 fps=30"}
                          .ToError();
                    });
  for (int i = 0; i < kKilledHandBacks; ++i) {
    // Back to 3 before each run. Left at 4 by the previous run, the file would show no rise, and
    // the kill would be reported without its cause.
    WriteFile(events, "low 0\nhigh 0\nmax 0\noom 3\noom_kill 3\n");
    f.runner->Execute(base::Context::Background(), f.Step("verify"));
  }
  EXPECT_EQ(f.fc.With("/release").size(), static_cast<size_t>(kKilledHandBacks));
  EXPECT_TRUE(f.fc.With("/complete").empty());
  auto logs = f.fc.With("/logs");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(nlohmann::json::parse(logs.back().body)[0]["message"],
            "ffmpeg used all the memory this worker allows and was killed; handing the step back "
            "to the queue");
  WriteFile(events, "oom 3\noom_kill 3\n");
  // The gate now gives a reason to hand the step back. Since the tries are used up, the
  // out-of-memory failure must come first, otherwise the step could circle through the queue.
  f.runner->media_gate = [](const std::string&) { return "would hand back"; };
  f.runner->Execute(base::Context::Background(), f.Step("verify"));
  // Still two releases, so the third run added none.
  EXPECT_EQ(f.fc.With("/release").size(), static_cast<size_t>(kKilledHandBacks));
  EXPECT_EQ(f.Done(),
            (nlohmann::json{{"success", false},
                            {"error",
                             "out of memory: the step used all the memory this worker allows and "
                             "was stopped (ffmpeg: signal: killed)"}}));
}

TEST(RunnerTest, OOMCounter) {
  TempDir cg;
  // With no control group file under the root there is no count, which is different from a count
  // of zero.
  EXPECT_FALSE(ServiceOOMKills(cg.Path()));
  WriteFile(cg / "proc/self/cgroup", "0::/a\n");
  // A value that is not a number also gives no count.
  WriteFile(cg / "sys/fs/cgroup/a/memory.events", "oom_kill x\n");
  EXPECT_FALSE(ServiceOOMKills(cg.Path()));
  WriteFile(cg / "sys/fs/cgroup/a/memory.events", "oom_kill 12\n");
  EXPECT_EQ(ServiceOOMKills(cg.Path()), 12u);
  auto killed = base::Errorf("signal: killed");
  // Three things must come together: a known count from before, a rise since then, and an error
  // that speaks of a kill. The first three checks each lack one of them; the last has them all.
  EXPECT_FALSE(OutOfMemory(killed, 3, 3));
  EXPECT_FALSE(OutOfMemory(killed, std::nullopt, 4));
  EXPECT_FALSE(OutOfMemory(base::Errorf("exit status 1"), 3, 4));
  EXPECT_TRUE(OutOfMemory(killed, 3, 4));
}

TEST(RunnerTest, StepsThatFailBeforeRunning) {
  struct Case {
    const char* name;
    bool roots;
    std::string kind;
    // Version 0 does not trip the version check, so the cases using it fail for their own reasons;
    // 2 is refused because the table has transcode at 1.
    int version;
    std::string id;
    std::string src;  // empty: the fixture's
    std::string want;
  };
  // These end as failed completions, not hand-backs, and the completion must carry the exact
  // sentence, since the step's own code never gets to report anything.
  std::vector<Case> cases = {
      {"unknown kind", true, "thumbnails", 0, "s1", "", "unknown step type \"thumbnails\""},
      {"newer version", true, "transcode", 2, "s1", "",
       "step transcode@2: this worker runs version 1"},
      {"unsafe id", true, "probe", 0, "../x", "", "step id \"../x\" is not a plain name"},
      {"no roots", false, "trash_file", 0, "s1", "", "no media roots configured yet"},
      {"outside", true, "probe", 0, "s1", "/etc/passwd",
       "src path unsafe: path \"/etc/passwd\" is outside configured media roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.roots);
    bool ran = false;
    // The stubs cover the known kinds among the cases, so a check that let one through would set
    // ran. "thumbnails" gets no stub, being absent from the table.
    for (const char* k : {"probe", "trash_file", "transcode"}) {
      f.runner->SetStep(k,
                        [&](Runner&, const base::Context&, const client::Job&,
                            const std::vector<std::string>&) -> StepResult {
                          ran = true;
                          return std::optional<nlohmann::json>();
                        });
    }
    auto job = f.Step(c.kind, c.id);
    job.op_version = c.version;
    if (!c.src.empty()) job.src_path = c.src;
    f.runner->Execute(base::Context::Background(), job);
    EXPECT_FALSE(ran);
    EXPECT_EQ(f.Done(), (nlohmann::json{{"success", false}, {"error", c.want}}));
  }
}

TEST(RunnerTest, WatchedStepThatGoesQuietIsHandedBack) {
  Fixture f;
  // A separate record of share calls keeps this test apart from the process-wide one that the
  // runner uses by default.
  mediacheck::Calls calls(1h);
  f.runner->shares = &calls;
  // Stands in for the default of ten minutes, so that the silence of the step is noticed quickly.
  f.runner->stall_after = 200ms;
  f.runner->SetStep("scan",
                    [](Runner&, const base::Context& ctx, const client::Job&,
                       const std::vector<std::string>&) -> StepResult {
                      // Makes no calls on the share, which is what the watchdog takes for a stall.
                      // The sleep returns once the watchdog cancels the context, and the error
                      // that follows must be treated as the stall, not as a failure of the scan.
                      ctx.Sleep(1h);
                      return base::Errorf("scan: stopped");
                    });
  f.runner->Execute(base::Context::Background(), f.Step("scan"));
  EXPECT_EQ(f.fc.With("/release").size(), 1u);
  EXPECT_TRUE(f.fc.With("/complete").empty());
}

TEST(RunnerTest, CleanScratchSparesBusyFolders) {
  Fixture f;
  WriteFile(f.d / "work/salverin/busy.1/a", "x");
  WriteFile(f.d / "work/salverin/idle.1/a", "xy");
  // Marks the folder as in use until the returned function is called.
  auto release = f.runner->HoldDirs({f.d / "work/salverin/busy.1"});
  auto r = f.runner->CleanScratch();
  // The idle folder held the two bytes "xy", so one folder and two bytes are removed. The busy one
  // is counted as skipped, and its size is not added.
  EXPECT_EQ(r.counts.removed, 1);
  EXPECT_EQ(r.counts.skipped, 1);
  EXPECT_EQ(r.counts.bytes, 2);
  release();
  // Calling the release a second time must do no harm; the folder simply stays free.
  release();
  // The idle folder is already gone, so the one folder removed now is the one that was held.
  EXPECT_EQ(f.runner->CleanScratch().counts.removed, 1);
}

TEST(StepTableTest, AdvertisedOperationsAndComposed) {
  auto ops = AdvertisedOperations();
  // Ties the advertised list to the table: a kind added, dropped or moved to another version
  // changes what the coordinator is told, and has to be changed here too.
  EXPECT_EQ(ops.size(), 26u);
  for (const auto& [kind, versions] : ops.items()) {
    EXPECT_EQ(versions, nlohmann::json::array({1})) << kind;
  }
  int watched = 0;
  // Counts over the whole table, so a new kind that works on the share changes the total below.
  for (const auto& [kind, op] : Steps()) watched += ShareWatched(kind) ? 1 : 0;
  EXPECT_EQ(watched, 12);
  struct Case {
    std::string in, want;
  };
  // For the jamo, the first two give U+AC00, and the third adds 0x11A8 - 0x11A7 = 1, hence U+AC01.
  // Text already composed, and plain ASCII, must come back unchanged.
  std::vector<Case> cases = {
      {"e\u0301", "\u00e9"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"Ame\u0301lie.mkv", "Am\u00e9lie.mkv"},
      {"a\u0323\u0302", "\u1ead"},       // marks reordered, then composed
      {"\u1100\u1161\u11a8", "\uac01"},  // Hangul jamo
      {"plain/ascii name.mkv", "plain/ascii name.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(Composed(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace salverin::worker::job
