// Recording sessions against a stand-in tuner on loopback, with the session API served over
// real HTTP on loopback and the files checked with ffprobe.
#include "media/engine/record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/process.h"
#include "media/ac4/convert/testing.h"
#include "media/engine/engine.h"
#include "media/engine/testing.h"
#include "media/hdhomerun/testing.h"

namespace salverin::media::engine::recordtest {
namespace {

namespace stdfs = std::filesystem;
namespace http = base::http;
namespace fake = hdhomerun::testing;
using namespace std::chrono_literals;

// Runs a table of targets against a real folder tree, since the check that nothing is there yet
// looks at the disk. An accepted case compares the cleaned path; a refused one needs ErrInvalid.
TEST(RecordPath, KeepsRecordingsInsideTheMediaRoots) {
  // The process id keeps test runs at the same time apart. The root is a folder below that name,
  // so that its parent can be removed whole at the end.
  std::string media =
      (stdfs::temp_directory_path() / ("record-path-" + std::to_string(::getpid())) / "media")
          .string();
  // This makes "taken.ts" a folder, not a file: anything at all at the target is enough for a
  // refusal.
  stdfs::create_directories(media + "/tv/taken.ts");
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string want;  // the cleaned path, or empty for a refusal
  };
  // The second case cleans "//tv/./a/../show.ts" to "/tv/show.ts" and has a root that ends in a
  // slash. "X/show.ts" shares the root's text but is a sibling folder, and "/../etc/x" starts with
  // the root yet leaves it once cleaned, so comparing plain prefixes would pass both. With no
  // roots, nothing is accepted.
  std::vector<Case> cases = {
      {media + "/tv/show.ts", {media}, media + "/tv/show.ts"},
      {media + "//tv/./a/../show.ts", {media + "/"}, media + "/tv/show.ts"},
      {media, {media}, ""},
      {media + "X/show.ts", {media}, ""},
      {"tv/show.ts", {media}, ""},
      {media + "/../etc/x", {media}, ""},
      {media + "/tv/taken.ts", {media}, ""},
      {"/any/where.ts", {"/"}, "/any/where.ts"},
      {"/", {"/"}, ""},
      {media + "/tv/show.ts", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = RecordPath(c.path, c.roots);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalid)) << c.path;
      EXPECT_EQ(session::StatusCode(got.error()) == 400 || base::Is(got.error(), ErrInvalid), true);
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  stdfs::remove_all(stdfs::path(media).parent_path());
}

class Record : public ServedManager {
 protected:
  // The media folder must be named and made before Serve, because Tweak copies media_ into the
  // configuration.
  void SetUp() override {
    media_ = (stdfs::temp_directory_path() /
              ("engine-rec-media-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                 .string();
    // Process ids come round again, so a folder of the same name may be left from an earlier run.
    stdfs::remove_all(media_);
    stdfs::create_directories(media_);
    Serve("engine-rec", [this](Config& c) { Tweak(c); });
  }
  // Kept apart from SetUp so that the restart test can give its second manager the same settings.
  void Tweak(Config& c) {
    c.ffmpeg_bin = "ffmpeg";
    c.media_roots = [m = media_] { return std::vector<std::string>{m}; };
    // Far shorter than kRecordRetry and kRecordStall (5 s and 30 s): a recording that ends after 2
    // s then still has time for about six tries.
    c.record_retry = 300ms;
    c.record_stall = 2s;
    // Notes each root it is asked about and answers with refuse_, which stays empty unless a test
    // sets it. It captures the fixture itself, so the manager must not call it after the fixture
    // is gone.
    c.record_root = [this](const std::string& root) {
      std::lock_guard l(root_mu_);
      asked_.push_back(root);
      return refuse_;
    };
  }
  // The base goes first, while the tuner and the media folder it may still be using exist. The
  // restart test has by then called the base's TearDown once itself, so that call has to bear
  // being repeated.
  void TearDown() override {
    ServedManager::TearDown();
    dev_.reset();
    stdfs::remove_all(media_);
  }

  // Has to run before a prepare: the manager refuses a recording when none of its tuners is among
  // those set here. A failed ASSERT leaves only this helper, not the test that called it.
  void Plug(fake::DeviceOptions o) {
    auto d = fake::Device::Start(std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    dev_ = std::move(*d);
    m_->SetTuners({dev_->BaseURL()});
  }

  // Builds a prepare that would be accepted as it stands. The grant is bound to the open last,
  // when every field is set; a test that changes the open afterwards must bind it again.
  session::Prepare RecordOpen(const std::string& key, const std::string& channel,
                              const std::string& path, base::Time until) {
    session::Open o;
    o.kind = "record";
    o.key = key;
    o.tuners = {dev_ ? dev_->BaseURL() : "192.0.2.1"};
    o.record = session::Record{.id = "id-" + key, .channel = channel, .path = path, .until = until};
    session::Prepare p{o, {}};
    p.grant.key = key;
    p.grant.worker = "w1";
    p.grant.client = "srv";
    p.grant.expires = base::Now() + 1h;
    p.grant.signature = "signed";
    session::BindOpen(p.grant, o);
    return p;
  }

  // The worker's status of the recording, through the status route.
  nlohmann::json StatusOf(const std::string& id) {
    auto a = Get("/sessions/v1/status");
    EXPECT_EQ(a.status, 200) << a.body;
    nlohmann::json all = a.JSON();
    for (const auto& r : all["recordings"]) {
      if (r["id"] == id) return r;
    }
    // A null value stands for a recording that is not listed, which tests check with is_null.
    return nullptr;
  }

  // Waits until the recording's state is one of the states, or 60 s have passed.
  nlohmann::json WaitFor(const std::string& id, std::vector<std::string> states) {
    // Looks 600 times, 100 ms apart. Running out of time is noted as a failure but the last status
    // is still returned, so the caller's own checks show what was there. A state shorter than the
    // gap between two looks can be missed.
    nlohmann::json st;
    for (int i = 0; i < 600; i++) {
      st = StatusOf(id);
      // The type is checked first, because reading the state of an unlisted recording as a string
      // would throw.
      if (st.is_object() &&
          std::find(states.begin(), states.end(), st["state"].get<std::string>()) != states.end()) {
        return st;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "recording " << id << " stayed " << st.dump();
    return st;
  }

  // The output options leave out section wrappers and keys, so the text is bare values, one to a
  // line. A failed ffprobe gives an empty text, in which the callers' searches find nothing.
  std::string Probe(const std::string& path, const std::string& entries) {
    auto probed = base::Run(
        base::Context::Background(),
        {.program = "ffprobe",
         .args = {"-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", path}});
    if (!probed || !probed->status.Success()) return "";
    return probed->out;
  }

  http::Response Delete(const std::string& key, std::string& body) {
    http::Request del;
    del.method = "DELETE";
    del.url = *http::ParseURL(addr_ + "/sessions/v1/" + key);
    auto resp = client_.Do(base::Context::Background(), del);
    EXPECT_TRUE(resp);
    // The body is read out before the response is moved to the caller.
    body = resp->ReadBody().value_or("");
    return std::move(*resp);
  }

  std::string media_;
  // Null until Plug has run.
  std::unique_ptr<fake::Device> dev_;
  std::mutex root_mu_;
  std::vector<std::string> asked_;  // guarded by root_mu_: the roots the worker was asked about
  std::string refuse_;              // guarded by root_mu_: its answer
};

TEST_F(Record, RecordsAChannelUntilTheEndTimeAndFilesIt) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  std::string path = media_ + "/TV/Five/Five - 2026-12-20.ts";
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-1", "5.1", path, base::Now() + 4s)));

  // The partial file is looked for only once the state is "recording"; until the end time the
  // target itself must stay absent.
  auto running = WaitFor("id-rec-1", {"recording"});
  EXPECT_EQ(running["path"], path);
  EXPECT_TRUE(stdfs::exists(path + ".partial"));
  EXPECT_FALSE(stdfs::exists(path));

  // Waiting for "failed" as well ends the wait at once when the recording goes wrong, instead of
  // after the full minute.
  auto done = WaitFor("id-rec-1", {"done", "failed"});
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_FALSE(done.contains("error") && !done["error"].get<std::string>().empty());
  ASSERT_TRUE(stdfs::exists(path));
  EXPECT_FALSE(stdfs::exists(path + ".partial"));
  // The writer's count must match the moved file, so the move neither loses nor adds bytes.
  EXPECT_EQ(done["bytes"].get<int64_t>(), static_cast<int64_t>(stdfs::file_size(path)));
  std::string kinds = Probe(path, "stream=codec_type");
  EXPECT_NE(kinds.find("video"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("audio"), std::string::npos) << kinds;
  // The tuner was asked for the time left plus a second.
  EXPECT_EQ(dev_->Requests("/auto/v5.1"), 1);

  // The file is there: preparing the same recording again is refused, and its status stays.
  auto again = m_->Prepare("srv", RecordOpen("rec-1", "5.1", path, base::Now() + 4s));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInvalid)) << again.error().Message();
  EXPECT_EQ(StatusOf("id-rec-1")["state"], "done");
}

TEST_F(Record, ARootThatCannotTakeTheRecordingLeavesItUnplaced) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  {
    std::lock_guard l(root_mu_);
    refuse_ = media_ + " is missing";
  }
  std::string path = media_ + "/TV/Five/Five - 2026-12-21.ts";
  // The refusal is set before this call, since the root is asked about during the prepare.
  auto refused = m_->Prepare("srv", RecordOpen("rec-9", "5.1", path, base::Now() + 4s));
  ASSERT_FALSE(refused);
  // Not placed here, so that it is placed on another worker; nothing is made under the root.
  EXPECT_TRUE(base::Is(refused.error(), session::ErrNotPlaced)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find(media_ + " is missing"), std::string::npos)
      << refused.error().Message();
  EXPECT_FALSE(stdfs::exists(media_ + "/TV"));
  EXPECT_TRUE(StatusOf("id-rec-9").is_null());
  {
    std::lock_guard l(root_mu_);
    // Asked exactly once, and about the root rather than the recording's own path.
    EXPECT_EQ(asked_, std::vector<std::string>{media_});
  }
}

TEST_F(Record, AStreamThatEndsEarlyIsPickedUpAgainInTheSameFile) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}, .seconds = 2});
  std::string path = media_ + "/early.ts";
  // The end lies well past the 2 s given to the tuner, so one pull cannot fill the time and the
  // recording must go back for more.
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-2", "5.1", path, base::Now() + 7s)));
  bool saw_early = false;
  nlohmann::json st;
  // Polls by itself every 50 ms, up to 10 s: the waiting state lasts about the 300 ms retry, and
  // WaitFor would look only half as often. The error text tells this wait from the one before the
  // first pull.
  for (int i = 0; i < 200; i++) {
    st = StatusOf("id-rec-2");
    if (st["state"] == "waiting" && st.value("error", "") == "tuner stream ended early") {
      saw_early = true;
    }
    if (st["state"] == "done" || st["state"] == "failed") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(saw_early);
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_GE(dev_->Requests("/auto/v5.1"), 2);
  EXPECT_EQ(st["bytes"].get<int64_t>(), static_cast<int64_t>(stdfs::file_size(path)));
}

TEST_F(Record, BusyTunersLeaveNothingBehind) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  // Takes the only tuner, so each try in the 2 s finds none free.
  dev_->Occupy(0, "2.1");
  std::string path = media_ + "/busy.ts";
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-3", "5.1", path, base::Now() + 2s)));
  auto waiting = WaitFor("id-rec-3", {"waiting"});
  auto st = WaitFor("id-rec-3", {"done", "failed"});
  // With no byte recorded by the end time the recording fails, and neither file may be left.
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["error"], "every tuner is busy");
  EXPECT_GE(dev_->Requests("/auto/v5.1"), 2);  // tried again after the retry wait
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_FALSE(stdfs::exists(path + ".partial"));
}

TEST_F(Record, PreparesAreCheckedAgainstTheRunningRecording) {
  Plug({.tuners = 1,
        .channels = {{.number = "5.1", .name = "Five"}, {.number = "6.1", .name = "Six"}}});
  std::string path = media_ + "/moved.ts";
  base::Time first = base::Now() + 3s;
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-4", "5.1", path, first)));

  struct Case {
    std::string name;
    session::Prepare p;
    std::string error;  // empty: accepted
    int status = 0;
  };
  // The tuners are changed after the grant was bound, so it is bound again; otherwise the prepare
  // could be refused for the mismatch rather than for the tuner.
  auto untuned = RecordOpen("rec-5", "5.1", media_ + "/other.ts", first);
  untuned.open.tuners = {"http://192.0.2.99"};
  session::BindOpen(untuned.grant, untuned.open);
  // The accepted case comes last, so it also shows that the refusals before it left the running
  // recording as it was. The whole table has to finish within the 3 s that rec-4 first has.
  std::vector<Case> cases = {
      {"another channel", RecordOpen("rec-4", "6.1", path, first),
       "recording rec-4 is already running to another path or channel", 400},
      {"another path", RecordOpen("rec-4", "5.1", media_ + "/else.ts", first),
       "recording rec-4 is already running to another path or channel", 400},
      {"outside the media", RecordOpen("rec-6", "5.1", "/etc/rec.ts", first),
       "is outside this worker's media", 400},
      {"a tuner not given", untuned, "none of the recording's tuners is one this worker was given",
       421},
      {"a later end", RecordOpen("rec-4", "5.1", path, first + 3s), "", 0},
  };
  for (auto& c : cases) {
    auto st = m_->Prepare("srv", c.p);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().Message();
    // ErrInvalid is turned into 400 here, as the routes do; other errors take the session
    // contract's status.
    int status = base::Is(st.error(), ErrInvalid) ? 400 : session::StatusCode(st.error());
    EXPECT_EQ(status, c.status) << c.name;
  }
  // The moved end holds: the recording still runs past the first end time.
  std::this_thread::sleep_until(first + 1500ms);
  EXPECT_EQ(StatusOf("id-rec-4")["state"], "recording");
  auto done = WaitFor("id-rec-4", {"done", "failed"});
  EXPECT_EQ(done["state"], "done");
}

TEST_F(Record, AStopFilesWhatWasRecordedAndAnswersTheStatus) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  std::string path = media_ + "/stopped.ts";
  // An end 60 s away cannot be what finishes this recording, so only the stop can.
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-7", "5.1", path, base::Now() + 60s)));
  WaitFor("id-rec-7", {"recording"});
  std::this_thread::sleep_for(1500ms);

  std::string body;
  // The answer already says "done" and the file is in place right after it, so the stop has to
  // wait for the recording's task before it replies.
  auto resp = Delete("rec-7", body);
  ASSERT_EQ(resp.status, 200) << body;
  auto st = nlohmann::json::parse(body);
  EXPECT_EQ(st["id"], "id-rec-7");
  EXPECT_EQ(st["state"], "done");
  EXPECT_GT(st["bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(stdfs::exists(path));

  auto none = Delete("rec-none", body);
  EXPECT_EQ(none.status, 404) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["error"], "no such session, track or segment");
}

TEST_F(Record, AShutDownKeepsThePartialFileAndARestartAppendsToIt) {
  Plug({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  std::string path = media_ + "/resumed.ts";
  base::Time until = base::Now() + 60s;
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-8", "5.1", path, until)));
  WaitFor("id-rec-8", {"recording"});
  std::this_thread::sleep_for(1500ms);

  auto recs = m_->RecordingList();
  ASSERT_EQ(recs.size(), 1u);
  // Holding the recording keeps it readable after Close, whatever the manager does with its own
  // list.
  std::shared_ptr<Recording> rec = recs[0];
  m_->Close();
  auto st = rec->Status();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.error, "worker shut down");
  ASSERT_TRUE(stdfs::exists(path + ".partial"));
  EXPECT_FALSE(stdfs::exists(path));
  // The size on disk is the mark for the rest of the test: nothing after the restart may fall
  // below it.
  auto kept = static_cast<int64_t>(stdfs::file_size(path + ".partial"));
  EXPECT_EQ(st.bytes, kept);

  // The worker comes back and the server prepares the same recording: it counts the kept
  // bytes, appends to them and files one file.
  ServedManager::TearDown();
  // The manager's folder is made again in case the teardown removed it; the media folder with the
  // partial file is left alone.
  std::filesystem::create_directories(dir_);
  Config c;
  c.dir = dir_;
  // The same worker name as in the grants that RecordOpen builds.
  c.worker_id = "w1";
  c.verify = [](const session::Grant&) -> base::Status { return base::Ok(); };
  Tweak(c);
  auto again = Manager::New(std::move(c));
  ASSERT_TRUE(again) << again.error().Message();
  m_ = std::move(*again);
  m_->SetTuners({dev_->BaseURL()});
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-8", "5.1", path, base::Now() + 3s)));
  // Checked straight after the prepare, so the count has to start from the kept bytes and not from
  // zero.
  EXPECT_GE(m_->RecordingList().at(0)->Status().bytes, kept);
  auto stopped = m_->StopRecording("srv", "rec-8");
  ASSERT_TRUE(stopped);
  // Stopped at once or after a little more: either way nothing kept is lost.
  EXPECT_EQ(stopped->state, "done");
  ASSERT_TRUE(stdfs::exists(path));
  EXPECT_EQ(static_cast<int64_t>(stdfs::file_size(path)), stopped->bytes);
  EXPECT_GE(stopped->bytes, kept);
}

TEST_F(Record, AnAC4ChannelIsRecordedWithEAC3Audio) {
  // The sample lies outside media_, which TearDown removes, so the test deletes it itself.
  std::string tone =
      (stdfs::temp_directory_path() / ("engine-rec-tone-" + std::to_string(::getpid()) + ".ts"))
          .string();
  {
    // The stream lives in a block of its own, so that it is flushed and closed before the tuner is
    // given the file.
    std::ofstream out(tone, std::ios::binary);
    out << salverin::media::ac4::convert::testing::ToneTransportStream(100);
  }
  Plug({.tuners = 1,
        .channels = {{.number = "9.1", .name = "Four", .audio = "AC4"}},
        .ac4_sample = tone});
  std::string path = media_ + "/four.ts";
  ASSERT_TRUE(m_->Prepare("srv", RecordOpen("rec-9", "9.1", path, base::Now() + 5s)));
  WaitFor("id-rec-9", {"recording"});
  auto st = WaitFor("id-rec-9", {"done", "failed"});
  ASSERT_EQ(st["state"], "done") << st.dump();
  // Both codecs must be in the one file: "eac3" shows that the audio was converted, "h264" that
  // the video came along.
  std::string codecs = Probe(path, "stream=codec_name");
  EXPECT_NE(codecs.find("eac3"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  stdfs::remove(tone);
}

}  // namespace
}  // namespace salverin::media::engine::recordtest
