// A placement as the worker sees it: the session engine serves exactly the open that was placed
// and refuses any other under the same grant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "base/process.h"
#include "media/engine/engine.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/placements/service.h"
#include "salverin/api/placements/testing.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::placements {
namespace {

namespace stdfs = std::filesystem;
namespace session = media::session;

// Sets up both ends of a session: a coordinator database in which w1 may carry sessions for the
// client, and a folder with a real clip for the engine to encode.
class ServedTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so that no database is prepared for a test that can't run.
    if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and engine name keep parallel runs and the two engine variants out of each
    // other's files.
    dir_ = (stdfs::temp_directory_path() /
            ("served-" + std::to_string(::getpid()) + "-" + (Sqlite() ? "sqlite" : "postgres")))
               .string();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ + "/media/films");
    // A 4 s clip with a key frame every second.
    auto p = base::Process::Start(
        base::Context::Background(),
        base::Command{.program = "ffmpeg",
                      .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=320x180:rate=24:duration=4", "-c:v", "libx264",
                               "-preset", "ultrafast", "-g", "24", "-pix_fmt", "yuv420p",
                               dir_ + "/media/films/clip.mp4"}});
    ASSERT_TRUE(p) << p.error().Message();
    // Start only tells that ffmpeg was launched; whether the clip was written shows in the exit
    // status.
    auto st = (*p)->Wait();
    ASSERT_TRUE(st && st->Success()) << (*p)->StderrTail();

    // Serves both sides: it signs the grants for the session service, and its authority gives the
    // engine the certificate to verify them with.
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients});
    ASSERT_TRUE(creds_->Init(Ctx()));
    // Open refuses a client that has no session endpoint.
    ASSERT_TRUE(S().clients->Update(Ctx(), "kavrin",
                                    store::ClientPatch{.session_endpoint = "https://hub.test"}));
    store::Library lib;
    lib.id = "L";
    lib.name = "Films";
    // Joined to the service's media root this gives /media/films, the folder the track's path must
    // lie in; the client must also follow the library.
    lib.path = "films";
    ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
    ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "kavrin", "L"));
    ASSERT_TRUE(S().workers->Upsert(Ctx(), "w1", "h", ""));
    ASSERT_TRUE(S().workers->SetEnabled(Ctx(), "w1", true));
    // Without the "vod" kind and the link to this client, the placement would turn w1 down.
    ASSERT_TRUE(S().workers->SetSessions(
        Ctx(), "w1", store::SessionReport{.kinds = {"vod"}, .linked = {"kavrin"}}));
    // The coordinator's /media is this test's own folder on the worker, so the two sides name the
    // clip by different paths.
    ASSERT_TRUE(S().workers->SetPathMappings(Ctx(), "w1", {{"w1", "/media", dir_ + "/media"}}));
  }
  // Closes the engine before its files are deleted, since its session folder lies inside dir_. It
  // also runs after a skipped SetUp, when m_ is null and dir_ is empty, hence the two checks.
  void TearDown() override {
    if (m_) m_->Close();
    m_.reset();
    if (!dir_.empty()) stdfs::remove_all(dir_);
    EngineTest::TearDown();
  }

  std::string dir_;
  std::shared_ptr<identity::CredentialService> creds_;
  std::unique_ptr<media::engine::Manager> m_;
};

TEST_P(ServedTest, ThePlacedOpenIsServedAndNoOther) {
  SessionService svc(placements::TestRepos(S()), NewSessionStore(Database().pool), creds_,
                     ServiceOptions{.media_root = "/media"});
  session::Open open;
  open.kind = "vod";
  open.key = "clip";
  session::Track t;
  t.id = "v";
  t.path = "/media/films/clip.mp4";
  t.boundaries = {0, 2};
  // Matches the four seconds of the generated clip.
  t.duration_s = 4;
  t.container = "mp4";
  t.video = session::Video{.codec = "h264",
                           .height = 180,
                           .encode = {.codec = "h264", .height = 180, .bitrate_kbps = 300}};
  open.vod = session::VOD{{t}};
  auto placed = svc.Open(Ctx(), "kavrin", open);
  ASSERT_TRUE(placed) << placed.error().Message();
  ASSERT_TRUE(placed->open);
  // The placement carries the path as the worker sees it, not the one that was passed to Open.
  EXPECT_EQ(placed->open->vod->tracks[0].path, dir_ + "/media/films/clip.mp4");

  auto authority = creds_->Authority();
  ASSERT_TRUE(authority);
  media::engine::Config c;
  c.ffmpeg_bin = "ffmpeg";
  c.dir = dir_ + "/sessions";
  c.worker_id = "w1";
  c.verify = media::engine::GrantVerifier(&authority->ca_pem, {});
  // Names the mapped folder, because the engine receives paths that are already mapped.
  c.media_roots = [this] { return std::vector<std::string>{dir_ + "/media"}; };
  auto m = media::engine::Manager::New(c);
  ASSERT_TRUE(m) << m.error().Message();
  m_ = std::move(*m);

  // Another file under the same grant is not placed.
  session::Prepare other{*placed->open, placed->grant};
  // The path stays under the media root and the grant is untouched, so the open differs from the
  // granted one in this path alone.
  other.open.vod->tracks[0].path = dir_ + "/media/films/other.mp4";
  auto refused = m_->Prepare("kavrin", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(session::StatusCode(refused.error()), 421) << refused.error().Message();

  // The same key and grant are accepted once the open is the placed one, so the refusal before it
  // did not use up either.
  ASSERT_TRUE(m_->Prepare("kavrin", session::Prepare{*placed->open, placed->grant}));
  auto seg = m_->Segment(Ctx(), "kavrin", "clip", "v", 0, "");
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_TRUE(seg->ends_with("seg0.m4s")) << *seg;
  // A file with content shows that the encode really ran, not just that a name was returned.
  EXPECT_GT(stdfs::file_size(*seg), 0u);
}

SALVERIN_STORE_ENGINES(ServedTest);

}  // namespace
}  // namespace salverin::api::placements
