// The registrar against the farm coordinator's own client workflow routes, signed as the client
// "kavrin".
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "database/db/testing.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/workflows/workflows.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/handler/testing.h"

namespace kavrin::workflows::coordinator_test {
namespace {

namespace sv = salverin::api;
namespace kstore = kavrin::store;
using sv::handler::testing::Reply;

// Counts the registrar's calls on the way to the coordinator.
class Counting : public API {
 public:
  // Each counter goes up before the call is forwarded, so a call that fails is counted too.
  // Replies pass through unchanged.
  explicit Counting(std::shared_ptr<API> next) : next_(std::move(next)) {}
  base::Result<std::optional<farmclient::RegisteredWorkflow>> GetWorkflow(
      const base::Context& ctx, std::string_view name) override {
    ++gets;
    return next_->GetWorkflow(ctx, name);
  }
  base::Result<farmclient::RegisteredWorkflow> RegisterWorkflow(const base::Context& ctx,
                                                                const farmclient::Workflow& wf,
                                                                bool enabled) override {
    ++puts;
    return next_->RegisterWorkflow(ctx, wf, enabled);
  }
  base::Result<farmclient::RegisteredWorkflow> PatchWorkflow(
      const base::Context& ctx, std::string_view name, bool enabled,
      const std::optional<farmclient::Windows>& windows) override {
    // Forwarded without counting: the tests' totals cover only lookups and registrations.
    return next_->PatchWorkflow(ctx, name, enabled, windows);
  }
  std::atomic<int> gets = 0;
  std::atomic<int> puts = 0;

 private:
  std::shared_ptr<API> next_;
};

class CoordinatorTest : public sv::handler::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function only, so it has
    // to be checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    sv::store::Client c;
    c.name = "kavrin";
    c.display_name = "Kavrin";
    // A client that already exists is fine, since only its presence matters; any other error ends
    // the setup.
    if (auto made = S().clients->Create(Ctx(), c); !made) {
      ASSERT_TRUE(base::Is(made.error(), sv::store::ErrClientExists)) << made.error().Message();
    }
    sv::handler::Services svc;
    svc.credentials = creds_;
    svc.client_workflows = std::make_shared<sv::clientworkflows::ClientWorkflowService>(
        S().clients, S().client_workflows);
    Serve(std::move(svc));

    // The server's client credential, as the farm issues it.
    auto key = salverin::media::credential::NewKey();
    ASSERT_TRUE(key);
    auto issued = creds_->IssueDirect(Ctx(), *salverin::media::credential::CSR(*key, "kavrin"),
                                      "client", "kavrin");
    ASSERT_TRUE(issued) << issued.error().Message();
    // The certificate was issued for a request made with this key, so the same key has to go into
    // the credential.
    auto cred =
        salverin::media::credential::Credential::New(issued->ca_pem, issued->cert_pem, *key);
    ASSERT_TRUE(cred) << cred.error().Message();
    auto client = farmclient::Client::New(base_ + std::string(farmclient::kAPIPrefix));
    ASSERT_TRUE(client) << client.error().Message();
    (*client)->UseCredential(std::make_shared<salverin::media::credential::Holder>(*cred));
    // Tests reach the coordinator through this wrapper, so every lookup and registration by the
    // registrar shows up in the counters.
    api_ = std::make_shared<Counting>(ClientAPI(*client));

    // The server's catalogue, with one library linked to the farm.
    std::string skip;
    // A database of its own for the catalogue, on the engine the test parameter names and brought
    // up to date with the catalogue's own migrations. If none can be made, the text in skip
    // becomes the failure message.
    catalogue_ = db::TestDatabase::NewMigrated(
        GetParam(), "catalogue", &skip, [this](const std::string& address) {
          return db::Migrate(Ctx(), address, kstore::Migrations());
        });
    ASSERT_TRUE(catalogue_) << skip;
    kstore::Libraries libs(&catalogue_->GetPool());
    auto lib = libs.CreateLibrary(Ctx(), "films", "movies", "/media/films", {}, {});
    ASSERT_TRUE(lib) << lib.error().Message();
    ASSERT_TRUE(libs.SetLibraryLink(Ctx(), lib->id, "farm-films", "/srv/films", false));
  }

  // Reads what the catalogue recorded for a workflow. A failed read marks the test as failed and
  // then returns an empty optional, so the caller's ASSERT_TRUE(row) stops there instead of
  // reading a missing row.
  std::optional<kstore::WorkflowRegistration> Row(const std::string& name) {
    kstore::Files files(&catalogue_->GetPool());
    auto got = files.SalverinWorkflow(Ctx(), name);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::nullopt);
  }

  std::shared_ptr<Counting> api_;
  // The registrar and the sync get a bare pointer to this database's pool. They are locals of the
  // test bodies, so they are gone before the fixture releases it.
  std::unique_ptr<db::TestDatabase> catalogue_;
};

TEST_P(CoordinatorTest, TheCoordinatorHoldsEveryWorkflowAfterOnePass) {
  // A newer build registered the subtitle workflow already.
  Reply held = Send("PUT", "/clients/kavrin/workflows/kavrin-subtitles",
                    R"({"version": 5, "enabled": true, "match": {"followed_libraries": true},
                        "trigger": {"kind": "on-request"},
                        "steps": [{"id": "extract", "op": "subtitle.extract", "op_version": 1}]})",
                    "client kavrin");
  ASSERT_LT(held.status, 300) << held.body;

  Registrar reg(api_, &catalogue_->GetPool(), nullptr, nullptr);
  auto st = reg.EnsureLinked(Ctx());
  ASSERT_TRUE(st) << st.error().Message();
  // One lookup for each of the seven workflows, but only six registrations, because the
  // coordinator already holds the subtitle workflow at version 5.
  EXPECT_EQ(api_->gets, 7);
  EXPECT_EQ(api_->puts, 6);
  struct Want {
    std::string name;
    int64_t version;
  };
  // The versions are those the registrar sends, except for kavrin-subtitles, whose 5 comes from
  // the request at the top of the test. Raising a workflow's version in the registrar means
  // changing its number here as well.
  for (const Want& w :
       {Want{"kavrin-trickplay", 4}, Want{"kavrin-chapters", 4}, Want{"kavrin-previews", 1},
        Want{"kavrin-hover-clips", 1}, Want{"kavrin-episode-clips", 1},
        Want{"kavrin-fingerprints", 1}, Want{"kavrin-subtitles", 5}}) {
    // Both sides are checked: the catalogue must have a row with the coordinator's version and an
    // id, even for the workflow that was not registered in this pass, and the coordinator must
    // answer for the same name.
    auto row = Row(w.name);
    ASSERT_TRUE(row) << w.name;
    EXPECT_EQ(row->version, w.version) << w.name;
    EXPECT_FALSE(row->id.empty()) << w.name;
    Reply got = Send("GET", "/clients/kavrin/workflows/" + w.name, "", "client kavrin");
    EXPECT_EQ(got.status, 200) << w.name;
  }

  // A second pass looks up all seven again, 7 + 7 = 14, and registers nothing, so the
  // registrations stay at 6.
  ASSERT_TRUE(reg.EnsureLinked(Ctx()));
  EXPECT_EQ(api_->gets, 14);
  EXPECT_EQ(api_->puts, 6);
}

TEST_P(CoordinatorTest, SheetSettingsTravelBothWays) {
  kstore::Settings settings_store(&catalogue_->GetPool());
  settings::Service settings(&settings_store, settings::Defaults(std::chrono::hours(6)));
  // The sync and the registrar share one settings service and one API, so a change saved through
  // settings is what the sync compares and sends.
  Sync sync(api_, &catalogue_->GetPool(), &settings);
  Registrar reg(api_, &catalogue_->GetPool(), &settings, &sync);
  // The workflows have to exist on the coordinator before the push below can change them.
  auto st = reg.EnsureLinked(Ctx());
  ASSERT_TRUE(st) << st.error().Message();

  // A save that puts the trick-play sheets in a night window and turns chapter cards off.
  settings::Settings before = settings.Current();
  settings::Settings after = before;
  after.schedule.thumbnails = {"window", "01:00", "05:00"};
  after.analysis.chapters = false;
  auto saved = settings.Update(Ctx(), after);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Push is given the settings from before and after the save, the latter as Update returned them.
  Outcome pushed = sync.Push(Ctx(), before, *saved);
  ASSERT_TRUE(pushed.status) << pushed.status.error().Message();
  // Asks the coordinator directly rather than the local settings, so this holds only if the push
  // arrived there.
  Reply chapters = Send("GET", "/clients/kavrin/workflows/kavrin-chapters", "", "client kavrin");
  ASSERT_EQ(chapters.status, 200) << chapters.body;
  EXPECT_EQ(nlohmann::json::parse(chapters.body)["enabled"], false) << chapters.body;

  // The farm's state comes back on the next read, here after the settings forgot it.
  ASSERT_TRUE(settings.Update(Ctx(), before));
  Outcome pulled = sync.Refresh(Ctx());
  ASSERT_TRUE(pulled.status) << pulled.status.error().Message();
  settings::Settings now = settings.Current();
  EXPECT_FALSE(now.analysis.chapters);
  // A window limits when the sheets are made and doesn't turn them off, so thumbnails must still
  // read as enabled while chapters come back disabled.
  EXPECT_TRUE(now.analysis.thumbnails);
  EXPECT_EQ(now.schedule.thumbnails, (settings::Window{"window", "01:00", "05:00"}));
}

// TEST_P only defines the tests; they run once the suite is instantiated with parameters, and
// SetUp takes the catalogue's engine from that parameter.
SALVERIN_STORE_ENGINES(CoordinatorTest);

}  // namespace
}  // namespace kavrin::workflows::coordinator_test
