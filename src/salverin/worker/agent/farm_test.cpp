// The worker against a real coordinator on loopback: joining with a key, renewing, and the first
// analysis steps claimed, run and reported by a worker process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "media/catalogue/store.h"
#include "media/credential/transport.h"
#include "media/release/workerkey/testing.h"
#include "salverin/api/db/db.h"
#include "salverin/api/server/server.h"
#include "salverin/api/store/store.h"
#include "salverin/worker/agent/loops.h"

namespace salverin::worker::agent {
namespace {

namespace fs = std::filesystem;
namespace cred = media::credential;
using nlohmann::json;

constexpr auto kFarmPatience = std::chrono::seconds(150);

// The test's folder: the coordinator's database and credentials, the worker's and the media.
class FarmDir : public base::testing::TempFolder {
 public:
  FarmDir() : base::testing::TempFolder("agent-farm") {}
};

// A hosted coordinator on SQLite with the client and admin credentials of its host.
class Coordinator {
 public:
  explicit Coordinator(
      const FarmDir& dir,
      const std::function<void(api::server::RunOptions&, api::config::Config&)>& adjust = {})
      : db_url_("sqlite:" + (dir / "salverin.db")) {
    admin_dir_ = dir / "salverin-admin";
    client_dir_ = dir / "salverin-client";
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    api::server::RunOptions opts;
    opts.listener = std::move(*l);
    opts.skip_volume_check = true;
    opts.no_telemetry = true;
    opts.credentials = {{"client", "kavrin", client_dir_}, {"admin", "kavrin", admin_dir_}};
    opts.hosted = &hosted_;
    api::config::Config cfg;
    cfg.database_url = db_url_;
    if (adjust) adjust(opts, cfg);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return api::server::RunWith(ctx, std::move(o), cfg);
    });
    // Ready once the host's credentials are issued and the server answers.
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(admin_dir_ + "/key.pem") && Call("", "GET", "/healthz").status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Coordinator() {
    cancel_();
    if (done_.valid()) (void)done_.get();
  }

  const std::string& Base() const { return base_; }
  const std::string& DBURL() const { return db_url_; }
  const std::string& AdminDir() const { return admin_dir_; }
  const std::string& ClientDir() const { return client_dir_; }

  struct Reply {
    int status = 0;
    json body;
  };
  // One call, signed with the credential of the folder (unsigned when empty).
  Reply Call(const std::string& cred_dir, const std::string& method, const std::string& path,
             const std::optional<json>& body = std::nullopt) const {
    auto http = std::make_shared<base::http::Client>();
    std::shared_ptr<cred::RoundTripper> rt = std::make_shared<cred::ClientTransport>(http);
    if (!cred_dir.empty()) {
      auto c = cred::Dir(cred_dir).Load();
      if (!c) return {};
      rt = std::make_shared<cred::Transport>(std::make_shared<cred::Holder>(*c), rt);
    }
    base::http::Request req;
    req.method = method;
    req.url = *base::http::ParseURL(base_ + path);
    if (body) {
      std::string data = body->dump();
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(data.size());
      req.body = std::make_unique<base::http::StringReader>(std::move(data));
    } else {
      req.content_length = 0;
    }
    auto resp = rt->RoundTrip(base::Context::Background(), req);
    if (!resp) return {};
    auto data = resp->ReadBody();
    Reply r{resp->status, json()};
    if (data && !data->empty()) r.body = json::parse(*data, nullptr, false);
    return r;
  }

  // A join key of the kind: its token and the authority's fingerprint.
  std::pair<std::string, std::string> JoinKey(const std::string& kind) const {
    auto r = Call(admin_dir_, "POST", "/salverin/v1/join-keys",
                  json{{"kind", kind}, {"name", kind == "worker" ? "" : "kavrin"}, {"once", true}});
    EXPECT_EQ(r.status, 201) << r.body.dump();
    if (r.status != 201) return {};
    return {r.body.value("token", ""), r.body.value("ca_hash", "")};
  }

 private:
  api::server::HostedDatabase hosted_{[](const std::string&) { return base::Ok(); }};
  std::string db_url_;
  std::string admin_dir_;
  std::string client_dir_;
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
};

std::string ReadText(const std::string& path) {
  auto t = base::fs::ReadFile(path);
  return t ? *t : "";
}

// RunJoin with its standard output going to a file.
std::pair<base::Status, std::string> Join(const FarmDir& dir, std::vector<std::string> args) {
  std::string out = dir / "join-out.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::Status st = RunJoin(args, fd);
  ::close(fd);
  return {st, ReadText(out)};
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(FarmTest, JoinWritesTheCertificateOrRefuses) {
  FarmDir dir;
  Coordinator c(dir);
  auto [token, hash] = c.JoinKey("worker");
  ASSERT_FALSE(token.empty());
  std::string pki = dir / "pki";

  // A wrong fingerprint is refused before the key is spent.
  std::string wrong = "sha256:" + std::string(64, '0');
  auto [bad, bad_out] =
      Join(dir, {"--server", c.Base(), "--token", token, "--ca-hash", wrong, "--dir", pki});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "the server's authority is " + hash + ", not the " + wrong + " in the join command");
  EXPECT_FALSE(fs::exists(pki));

  auto [ok, out] =
      Join(dir, {"--server", c.Base(), "-token=" + token, "--ca-hash", hash, "-dir", pki});
  ASSERT_TRUE(ok) << ok.error().Message();
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
    EXPECT_TRUE(fs::exists(pki + "/" + f)) << f;
  }
  EXPECT_EQ(Mode(pki + "/key.pem"), 0600);
  EXPECT_EQ(Mode(pki), 0700);
  auto joined = cred::Dir(pki).Load();
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)->Identity().role, "worker");
  EXPECT_TRUE(out.starts_with("Joined " + c.Base() + " as worker " + (*joined)->Identity().name +
                              "; the certificate is in " + pki + " and lasts until "))
      << out;
  EXPECT_TRUE(out.ends_with(".\nStart the worker with PKI_DIR=" + pki + " to use it.\n")) << out;

  // A once key is spent.
  auto [again, again_out] =
      Join(dir, {"--server", c.Base(), "--token", token, "--ca-hash", hash, "--dir", dir / "pki2"});
  EXPECT_FALSE(again);
  EXPECT_FALSE(fs::exists(dir / "pki2/cert.pem"));

  // A client's key joins no worker, and nothing is written.
  auto [client_token, client_hash] = c.JoinKey("client");
  ASSERT_FALSE(client_token.empty());
  auto [refused, refused_out] = Join(dir, {"--server", c.Base(), "--token", client_token,
                                           "--ca-hash", client_hash, "--dir", dir / "pki3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "that key joins a client, not a worker; use salverin admin join");
  EXPECT_FALSE(fs::exists(dir / "pki3"));
}

class CertLog {
 public:
  CertLog() {
    char tmpl[] = "/tmp/agent-cert-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    log_ = logger::Logger(logger::Options{.level = logger::Level::kDebug,
                                          .layout = logger::Layout::kJson,
                                          .fd = fd,
                                          .close_fd = true,
                                          .sample = false});
  }
  ~CertLog() { ::unlink(path_.c_str()); }
  const logger::Logger& Log() const { return log_; }
  bool Has(std::string_view s) const { return ReadText(path_).find(s) != std::string::npos; }

 private:
  std::string path_;
  logger::Logger log_;
};

TEST(FarmTest, RenewsInTheLastThirdAndRefusesAnExpiredCertificate) {
  FarmDir dir;
  Coordinator c(dir);
  auto [token, hash] = c.JoinKey("worker");
  std::string pki = dir / "pki";
  auto [ok, out] =
      Join(dir, {"--server", c.Base(), "--token", token, "--ca-hash", hash, "--dir", pki});
  ASSERT_TRUE(ok) << ok.error().Message();

  CertLog log;
  auto loaded = LoadCredential(pki, base::Clock::now(), log.Log());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(log.Has("signing API calls with Salverin certificate"));
  cred::Holder holder(loaded);
  base::Time begin = loaded->Certificate().NotBefore();
  base::Time end = loaded->Certificate().NotAfter();

  // Still in its first two thirds: nothing happens.
  ASSERT_TRUE(RenewIfDue(base::Context::Background(), nullptr, c.Base(), pki, holder, log.Log(),
                         begin + (end - begin) / 2));
  EXPECT_EQ(holder.Get(), loaded);

  // In its last third: renewed, held and saved.
  auto st = RenewIfDue(base::Context::Background(), nullptr, c.Base(), pki, holder, log.Log(),
                       end - (end - begin) / 6);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(log.Has("Salverin certificate renewed"));
  ASSERT_NE(holder.Get(), loaded);
  EXPECT_NE(holder.Get()->Identity().serial, loaded->Identity().serial);
  auto saved = cred::Dir(pki).Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Identity().serial, holder.Get()->Identity().serial);

  // Past its end the certificate is refused and the worker makes no calls.
  CertLog expired_log;
  EXPECT_EQ(LoadCredential(pki, (*saved)->Identity().expires + std::chrono::seconds(1),
                           expired_log.Log()),
            nullptr);
  EXPECT_TRUE(expired_log.Has("Salverin certificate has expired; join again"));
}

template <typename F>
bool Within(base::Duration limit, F cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// A worker process of the agent's test program, joined to a coordinator and running its steps
// on a clip in the library "lib1" that the coordinator's client follows.
class FarmEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(media_);
  }

  // Encodes the lavfi source to <folder>/media/clip.mkv with libx264, the extra options added.
  void MakeClip(const std::string& source, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-nostdin", "-loglevel", "error",    "-f",
                                     "lavfi",    "-i",        source,     "-c:v",
                                     "libx264",  "-preset",   "ultrafast"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(clip_);
    auto made = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = args});
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());
  }

  // Starts the coordinator, joins a worker to it with a fresh key (its certificate in
  // <folder>/work/pki), and, through the coordinator's own store as its administration would,
  // adds the library "lib1" over the media folder (with the output root unless empty), which
  // the client then follows.
  void JoinAndFollow(
      const std::string& output_root = "",
      const std::function<void(api::server::RunOptions&, api::config::Config&)>& adjust = {}) {
    const auto ctx = base::Context::Background();
    coordinator_ = std::make_unique<Coordinator>(dir_, adjust);
    Coordinator& c = *coordinator_;
    auto [token, hash] = c.JoinKey("worker");
    auto [joined, out] =
        Join(dir_, {"--server", c.Base(), "--token", token, "--ca-hash", hash, "--dir", pki_});
    ASSERT_TRUE(joined) << joined.error().Message();
    worker_id_ = (*cred::Dir(pki_).Load())->Identity().name;

    auto database = api::db::Open(ctx, c.DBURL());
    ASSERT_TRUE(database);
    database_ = std::move(*database);
    st_ = api::store::New(database_->pool);
    api::store::Library lib;
    lib.id = "lib1";
    lib.name = "Films";
    lib.path = media_;
    lib.output_root = output_root;
    ASSERT_TRUE(st_->libraries->Insert(ctx, lib));
    if (!output_root.empty()) {
      ASSERT_TRUE(st_->libraries->SetOutputRoot(ctx, "lib1", output_root));
    }
    auto follow = c.Call(c.ClientDir(), "PUT", "/salverin/v1/clients/kavrin/libraries/lib1");
    ASSERT_LT(follow.status, 300) << follow.body.dump();
  }

  // Starts the worker process with the joined certificate.
  std::unique_ptr<base::Process> StartWorker(const std::string& tesseract = "",
                                             const std::vector<std::string>& env = {
                                                 "SELFUPDATE_DISABLED=true"}) {
    std::vector<std::string> env_add = {"AGENT_TEST_REAL=1",
                                        "API_URL=" + coordinator_->Base(),
                                        "PKI_DIR=" + pki_,
                                        "WORK_DIR=" + (dir_ / "work"),
                                        "LOG_FILE=" + (dir_ / "worker.log"),
                                        "SLOTS_DIR=",
                                        "TESSERACT_BIN=" + tesseract,
                                        "VMAF_FFMPEG_BIN="};
    env_add.insert(env_add.end(), env.begin(), env.end());
    auto p = base::Process::Start(base::Context::Background(), {.program = AGENT_TESTBIN,
                                                                .args = {"salverin-worker"},
                                                                .env_add = env_add,
                                                                .capture_stdout = false});
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? std::move(*p) : nullptr;
  }

  // The joined worker's row, once it has reported.
  std::optional<api::store::Worker> Row() const {
    auto w = st_->workers->GetByID(base::Context::Background(), worker_id_);
    if (w && *w) return **w;
    return std::nullopt;
  }

  // Hands the clip to the farm as the client's step of the kind (writing to dst unless empty).
  ::testing::AssertionResult Submit(const std::string& id, const std::string& op,
                                    const std::string& dst = "") const {
    json body{{"source", "kavrin"},
              {"external_id", id},
              {"step_type", op},
              {"op_version", 1},
              {"src_path", clip_}};
    if (!dst.empty()) body["dst_path"] = dst;
    auto r =
        coordinator_->Call(coordinator_->ClientDir(), "POST", "/salverin/v1/external-tasks", body);
    if (r.status >= 300) {
      return ::testing::AssertionFailure() << id << ": " << r.status << " " << r.body.dump();
    }
    return ::testing::AssertionSuccess();
  }

  // The client's step, as the coordinator lists it (null when it does not).
  json Task(const std::string& id) const {
    auto r = coordinator_->Call(coordinator_->ClientDir(), "GET",
                                "/salverin/v1/external-tasks?source=kavrin&ids=" + id);
    if (r.status != 200 || !r.body.contains("items") || !r.body["items"].is_array()) return {};
    for (const auto& t : r.body["items"]) {
      if (t.value("external_id", "") == id) return t;
    }
    return {};
  }
  std::string State(const std::string& id) const {
    json t = Task(id);
    return t.is_object() ? t.value("state", "") : "";
  }

  std::string WorkerLog() const { return ReadText(dir_ / "worker.log"); }

  FarmDir dir_;
  const std::string media_ = dir_ / "media";
  const std::string clip_ = media_ + "/clip.mkv";
  const std::string pki_ = dir_ / "work/pki";
  std::unique_ptr<Coordinator> coordinator_;
  std::string worker_id_;
  std::optional<api::db::Database> database_;
  std::optional<api::store::Store> st_;
};

TEST_F(FarmEndToEnd, FirstAnalysisStepsEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(MakeClip("testsrc2=size=320x180:rate=5:duration=95", {"-g", "50"}));
  std::string store_root = media_ + "/.outputs";
  ASSERT_NO_FATAL_FAILURE(JoinAndFollow(store_root));

  // Once the worker has reported, it is enabled.
  auto worker = StartWorker();
  ASSERT_TRUE(worker);
  std::optional<api::store::Worker> row;
  ASSERT_TRUE(Within(kFarmPatience, [&] {
    row = Row();
    return row.has_value() && row->mem_rss_bytes > 0;
  })) << WorkerLog();
  EXPECT_GT(row->disk_total_bytes, 0);
  EXPECT_GT(row->mem_total_bytes, 0);
  EXPECT_FALSE(row->version.empty());
  EXPECT_FALSE(row->os.empty());
  EXPECT_FALSE(row->arch.empty());
  ASSERT_TRUE(st_->workers->SetEnabled(base::Context::Background(), worker_id_, true));

  std::string trick_dst = *catalogue::OutputDir(store_root, "f00d0001", 1, "trickplay", 1);
  ASSERT_TRUE(Submit("probe-1", "probe"));
  ASSERT_TRUE(Submit("trick-1", "trickplay", trick_dst));
  for (const char* id : {"probe-1", "trick-1"}) {
    ASSERT_TRUE(Within(kFarmPatience,
                       [&] {
                         std::string state = State(id);
                         return state == "succeeded" || state == "failed";
                       }))
        << id << ": " << Task(id).dump() << "\n"
        << WorkerLog();
    EXPECT_EQ(State(id), "succeeded") << Task(id).dump() << "\n" << WorkerLog();
  }
  EXPECT_NE(Task("probe-1").dump().find("h264"), std::string::npos) << Task("probe-1").dump();

  // Each step's log keeps its claim line and its closing line: the worker sends its last lines
  // while it still holds the step.
  for (const auto& [id, op] : {std::pair{"probe-1", "probe"}, std::pair{"trick-1", "trickplay"}}) {
    std::string task_id = Task(id).value("id", "");
    ASSERT_FALSE(task_id.empty()) << Task(id).dump();
    auto lines = st_->logs->ListLogs(base::Context::Background(), task_id, 0, 0);
    ASSERT_TRUE(lines) << lines.error().Message();
    ASSERT_FALSE(lines->empty()) << id;
    EXPECT_TRUE(lines->front().message.starts_with(std::string("claimed ") + op + " job"))
        << lines->front().message;
    EXPECT_TRUE(lines->back().message.starts_with(std::string("completed ") + op + " in "))
        << lines->back().message;
  }
  EXPECT_EQ(WorkerLog().find("failed to append log line"), std::string::npos) << WorkerLog();

  auto size = base::Run(base::Context::Background(),
                        {.program = "ffprobe",
                         .args = {"-v", "error", "-show_entries", "stream=width,height", "-of",
                                  "csv=p=0", trick_dst + "/trickplay.jpg"}});
  ASSERT_TRUE(size && size->status.Success()) << (size ? size->err_tail : "");
  EXPECT_EQ(base::text::TrimSpace(size->out), "1600,90");

  // An orderly stop: the worker drains and exits 0.
  ASSERT_TRUE(worker->Signal(SIGTERM));
  auto status = worker->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String();
}

// A slow capability check does not hold back the steps the worker can already run: with the
// OCR check stuck, a probe is claimed and run while "ocr" is not advertised; once the check
// answers, the worker advertises it.
TEST_F(FarmEndToEnd, ProbesRunWhileACapabilityCheckIsSlow) {
  ASSERT_NO_FATAL_FAILURE(MakeClip("testsrc2=size=160x90:rate=5:duration=1"));
  // A tesseract that answers only once the gate file exists.
  std::string gate = dir_ / "gate";
  std::string tesseract = dir_ / "tesseract";
  {
    std::ofstream(tesseract) << "#!/bin/sh\nwhile [ ! -e '" << gate
                             << "' ]; do sleep 0.1; done\necho 'List of available languages "
                                "(2):'\necho eng\necho osd\n";
  }
  fs::permissions(tesseract, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(JoinAndFollow());

  auto worker = StartWorker(tesseract);
  ASSERT_TRUE(worker);
  struct Stop {
    base::Process& p;
    std::string gate;
    ~Stop() {
      std::ofstream(gate) << "";
      (void)p.Signal(SIGTERM);
      (void)p.Wait();
    }
  } stop{*worker, gate};
  ASSERT_TRUE(Within(kFarmPatience, [&] { return Row().has_value(); })) << WorkerLog();
  ASSERT_TRUE(st_->workers->SetEnabled(base::Context::Background(), worker_id_, true));

  ASSERT_TRUE(Submit("probe-early", "probe"));
  ASSERT_TRUE(Within(kFarmPatience, [&] { return State("probe-early") == "succeeded"; }))
      << State("probe-early") << "\n"
      << WorkerLog();
  // The OCR check has not answered: the worker neither says it knows its capabilities nor
  // advertises OCR.
  EXPECT_EQ(WorkerLog().find("capabilities known"), std::string::npos);
  EXPECT_FALSE(Row()->capabilities.contains("ocr"));

  std::ofstream(gate) << "";
  EXPECT_TRUE(Within(kFarmPatience, [&] {
    auto w = Row();
    return w && w->capabilities.contains("ocr") && w->capabilities.contains("ocr:eng");
  })) << WorkerLog();
}

// A worker told to update verifies the release itself. A release whose build was tampered with
// after signing is refused and the worker goes on at its version; a verified one replaces the
// running process, which comes back reporting the new version. The new build is a wrapper that
// reports 2.0.0 and runs this test's worker program as version 2.0.0.
TEST_F(FarmEndToEnd, WorkerUpdatesItselfOnlyToAVerifiedRelease) {
  std::unique_ptr<salverin::media::release::workerkey::testing::WorkerRegistry> reg;
  try {
    reg = std::make_unique<salverin::media::release::workerkey::testing::WorkerRegistry>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no release signer: " << e.what();
  }
  ASSERT_NO_FATAL_FAILURE(
      JoinAndFollow("", [&](api::server::RunOptions& o, api::config::Config& c) {
        o.worker_release_key = reg->Key();
        o.insecure_registry = true;
        c.worker_registry_url = reg->Base();
      }));
  const auto build = version::Current();
  const std::string asset = "salverin-worker_" + build.os + "_" + build.arch;
  const std::string wrapper = std::string("#!/bin/sh\n") +
                              "if [ \"$1\" = version ]; then echo 2.0.0; exit 0; fi\n" +
                              "AGENT_TEST_VERSION=2.0.0 exec " + AGENT_TESTBIN + " \"$@\"\n";
  reg->Release("2.0.0", {{asset, wrapper}});
  reg->Release("1.9.0", {{asset, wrapper}});
  reg->Put("/1.9.0/" + asset, {200, wrapper + "# changed after signing\n"});
  auto admin = [&](const std::string& path, const json& body) {
    return coordinator_->Call(coordinator_->AdminDir(), "POST", "/salverin/v1" + path, body);
  };
  for (const char* v : {"1.9.0", "2.0.0"}) {
    auto r = admin("/worker-releases/notify", {{"version", v}});
    ASSERT_EQ(r.status, 200) << v << ": " << r.body.dump();
  }

  // Nothing here encodes: an ffmpeg without accelerators keeps both starts' hardware detection
  // (the old build's and the new one's) quick; detection has tests of its own.
  const std::string ffmpeg = dir_ / "ffmpeg";
  ASSERT_TRUE(
      base::fs::WriteAtomic(ffmpeg, "#!/bin/sh\necho 'Hardware acceleration methods:'\n", 0755));
  auto worker =
      StartWorker("", {"AGENT_TEST_VERSION=1.0.0", "AGENT_TEST_RELEASE_KEY=" + reg->PublicKeyText(),
                       "AGENT_TEST_INSECURE_REGISTRY=1", "AGENT_TEST_NO_UPDATE_RETRY=1",
                       "STAGED_DIR=" + (dir_ / "staged"), "FFMPEG_BIN=" + ffmpeg});
  ASSERT_TRUE(worker);
  ASSERT_TRUE(Within(kFarmPatience, [&] {
    auto w = Row();
    return w && w->version == "1.0.0";
  })) << WorkerLog();
  const pid_t pid = worker->Pid();

  auto r = admin("/workers/" + worker_id_ + "/update", {{"version", "1.9.0"}});
  ASSERT_EQ(r.status, 204) << r.body.dump();
  ASSERT_TRUE(Within(kFarmPatience, [&] {
    auto w = Row();
    return w && w->update_state == "failed";
  })) << WorkerLog();
  EXPECT_NE(Row()->update_error.find("checksum mismatch"), std::string::npos)
      << Row()->update_error;
  EXPECT_EQ(Row()->version, "1.0.0");
  EXPECT_FALSE(fs::exists(dir_ / "staged/worker"));

  r = admin("/workers/" + worker_id_ + "/update", {{"version", "2.0.0"}});
  ASSERT_EQ(r.status, 204) << r.body.dump();
  ASSERT_TRUE(Within(kFarmPatience, [&] {
    auto w = Row();
    return w && w->version == "2.0.0" && w->update_state == "done";
  })) << WorkerLog();
  // The same process, now running the new build.
  EXPECT_EQ(worker->Pid(), pid);
  EXPECT_NE(WorkerLog().find("self-update staged; installing"), std::string::npos);

  ASSERT_TRUE(worker->Signal(SIGTERM));
  auto status = worker->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->String();
}

}  // namespace
}  // namespace salverin::worker::agent
