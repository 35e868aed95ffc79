#include "salverin/api/storage/trash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/journal/testing.h"
#include "salverin/api/storage/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::storage {
namespace {

using namespace std::chrono_literals;

// A trash store that fails its Nth insert and passes everything else on.
class FailingInserts : public store::TrashStore {
 public:
  FailingInserts(std::shared_ptr<store::TrashStore> inner, int fail_at)
      : inner_(std::move(inner)), fail_at_(fail_at) {}
  base::Status Insert(const base::Context& ctx, const store::TrashItem& t) override {
    if (++inserts_ == fail_at_) return base::Errorf("disk full");
    return inner_->Insert(ctx, t);
  }
  base::Result<std::optional<store::TrashItem>> Get(const base::Context& ctx,
                                                    std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  base::Result<std::vector<store::TrashItem>> ListByLibrary(const base::Context& ctx,
                                                            std::string_view library_id,
                                                            int64_t limit) override {
    return inner_->ListByLibrary(ctx, library_id, limit);
  }
  base::Result<std::vector<store::TrashItem>> ListPurgeDue(const base::Context& ctx, int64_t now_ms,
                                                           int64_t limit) override {
    return inner_->ListPurgeDue(ctx, now_ms, limit);
  }
  base::Result<bool> Transition(const base::Context& ctx, std::string_view id,
                                const std::vector<std::string>& from,
                                const store::TrashItem& t) override {
    return inner_->Transition(ctx, id, from, t);
  }

 private:
  std::shared_ptr<store::TrashStore> inner_;
  int fail_at_;
  int inserts_ = 0;
};

class TrashTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = std::make_unique<tasks::TaskService>("/media", tasks::TestRepos(S()));
    repo_ = store::NewTrashStore(Database().pool);
    svc_ = std::make_unique<TrashService>(
        storage::TestTrashRepos(S()), repo_, tasks_->Queue(),
        std::make_shared<journal::FileEventService>(journal::TestRepos(S())),
        [this] { return clock_; });
    AddLibrary("L", "lib");
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', "
                            "'/m', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
                            {}));
    AddFile("dup", "L", "Films/a.mkv", "duplicate");
    AddFile("orig", "L", "Films/b.mkv", "original");
  }
  void AddLibrary(const std::string& id, const std::string& path) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = path;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
  }
  void AddFile(const std::string& id, const std::string& lib, const std::string& rel,
               const std::string& role) {
    store::File f;
    f.id = id;
    f.library_id = lib;
    f.rel_path = rel;
    f.size = 100;
    f.role = "original";
    f.scan_id = "S";
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(
        S().files->SetRoles(Ctx(), {{id, role, "g", "", "same recording as the kept file"}}));
  }
  store::Task Step(const std::string& external_id) {
    auto page = S().tasks->List(Ctx(), "", 1000, 0);
    EXPECT_TRUE(page);
    for (const store::Task& t : page->tasks) {
      if (t.external_id == external_id) return t;
    }
    ADD_FAILURE() << "no step " << external_id;
    return {};
  }
  int64_t Steps() {
    auto page = S().tasks->List(Ctx(), "", 1000, 0);
    return page ? static_cast<int64_t>(page->tasks.size()) : -1;
  }
  store::TrashItem Item(const std::string& id) {
    auto t = repo_->Get(Ctx(), id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : store::TrashItem{};
  }
  // Tells the service that the step ended in state.
  void Finish(const store::Task& step, const std::string& state, const std::string& error = "",
              const std::string& reason = queue::kReasonFinished) {
    queue::Event e;
    e.step = step;
    e.state = state;
    e.error = error;
    e.reason = reason;
    svc_->StepFinished(Ctx(), e);
  }
  store::TrashItem Trashed() {
    auto items = svc_->TrashDuplicates(Ctx(), "L", {"dup"}, clock_);
    EXPECT_TRUE(items) << items.error().Message();
    if (!items || items->size() != 1) return {};
    Finish(Step("trash/" + items->front().id), "succeeded");
    return Item(items->front().id);
  }

  // 2026-03-01 23:30 UTC.
  base::Time clock_ = base::FromUnixMillis(1772407800000);
  std::unique_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<store::TrashStore> repo_;
  std::unique_ptr<TrashService> svc_;
};

TEST_P(TrashTest, DuplicateIsQueuedIntoTheDatedTrashFolder) {
  auto items = svc_->TrashDuplicates(Ctx(), "L", {"dup", "dup"}, clock_);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  const store::TrashItem& t = items->front();
  EXPECT_EQ(t.state, "trashing");
  EXPECT_EQ(t.trash_rel_path, ".salverin-trash/2026-03-01/Films/a.mkv");
  EXPECT_EQ(t.reason, "same recording as the kept file");
  store::Task step = Step("trash/" + t.id);
  EXPECT_EQ(step.step_type, "trash_file");
  EXPECT_EQ(step.src_path, "lib/Films/a.mkv");
  EXPECT_EQ(step.dst_path, "lib/.salverin-trash/2026-03-01/Films/a.mkv");
  EXPECT_EQ(step.file_id, "dup");
  EXPECT_TRUE(step.requeue_on_lease_loss);
}

TEST_P(TrashTest, RefusalsWriteNothing) {
  AddFile("gone", "L", "Films/c.mkv", "duplicate");
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"gone"}));
  AddLibrary("M", "other");
  struct Case {
    std::string library;
    std::vector<std::string> ids;
    const base::Sentinel* want;
    std::string message;
  } cases[] = {
      {"L",
       {"dup", "orig"},
       &ErrNotADuplicate,
       "only files marked as duplicates can be moved to trash: Films/b.mkv"},
      {"L",
       {"dup", "gone"},
       &ErrFileNotFound,
       "file not found: Films/c.mkv is no longer in the library"},
      {"L", {"dup", "nope"}, &ErrFileNotFound, "file not found: nope"},
      {"M", {"dup"}, &ErrFileNotFound, "file not found: dup"},
      {"X", {"dup"}, &ErrLibraryNotFound, "library not found"},
  };
  for (const Case& c : cases) {
    auto items = svc_->TrashDuplicates(Ctx(), c.library, c.ids, clock_);
    ASSERT_FALSE(items) << c.message;
    EXPECT_TRUE(base::Is(items.error(), *c.want)) << items.error().Message();
    EXPECT_EQ(items.error().Message(), c.message);
  }
  auto listed = svc_->ListTrash(Ctx(), "L");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(Steps(), 0);
}

TEST_P(TrashTest, FailedInsertLeavesNoItemWaitingWithoutAStep) {
  AddFile("dup2", "L", "Films/d.mkv", "duplicate");
  TrashService svc(storage::TestTrashRepos(S()), std::make_shared<FailingInserts>(repo_, 2),
                   tasks_->Queue());
  auto items = svc.TrashDuplicates(Ctx(), "L", {"dup", "dup2"}, clock_);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Message(), "disk full");
  auto listed = svc_->ListTrash(Ctx(), "L");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().state, "failed");
  EXPECT_EQ(listed->front().error, "could not queue: disk full");
  EXPECT_EQ(Steps(), 0);
}

TEST_P(TrashTest, MoveHidesTheFileAndSupersedesItsOutputs) {
  store::FileOutput o;
  o.file_id = "dup";
  o.library_id = "L";
  o.content_version = 1;
  o.operation = "trickplay";
  o.op_version = 1;
  o.output_root = "/out";
  o.bytes = 10;
  ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  auto items = svc_->TrashDuplicates(Ctx(), "L", {"dup"}, clock_);
  ASSERT_TRUE(items);
  const store::Task step = Step("trash/" + items->front().id);
  // A step handed back moves nothing; a later clock is what the purge time counts from.
  Finish(step, "pending", "", queue::kReasonReleased);
  EXPECT_EQ(Item(items->front().id).state, "trashing");
  clock_ += 1h;
  Finish(step, "succeeded");
  store::TrashItem t = Item(items->front().id);
  EXPECT_EQ(t.state, "trashed");
  EXPECT_EQ(t.trashed_ms, base::UnixMillis(clock_));
  EXPECT_EQ(t.purge_after_ms, base::UnixMillis(clock_ + 14 * 24h));
  auto f = S().files->GetByID(Ctx(), "dup");
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->deleted_at.has_value());
  auto outs = S().file_outputs->ListByFile(Ctx(), "dup");
  ASSERT_TRUE(outs);
  ASSERT_EQ(outs->size(), 1u);
  EXPECT_TRUE(outs->front().superseded_at.has_value());
  // Followers of the library hear that the file is gone.
  auto events = S().file_events->ListSince(Ctx(), "", 0, {"L"}, 10);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json(events->front())["kind"], "removed");
  EXPECT_EQ(events->front().file_id, "dup");
  // A late repeat of the outcome changes nothing.
  Finish(step, "failed", "boom");
  EXPECT_EQ(Item(t.id).state, "trashed");
}

TEST_P(TrashTest, FailedMoveKeepsTheReason) {
  auto items = svc_->TrashDuplicates(Ctx(), "L", {"dup"}, clock_);
  ASSERT_TRUE(items);
  Finish(Step("trash/" + items->front().id), "cancelled");
  store::TrashItem t = Item(items->front().id);
  EXPECT_EQ(t.state, "failed");
  EXPECT_EQ(t.error, "cancelled");
}

TEST_P(TrashTest, RestoreOnlyFromTheTrash) {
  store::TrashItem t = Trashed();
  ASSERT_EQ(t.state, "trashed");
  auto restored = svc_->RestoreTrash(Ctx(), t.id, clock_);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->state, "restoring");
  auto again = svc_->RestoreTrash(Ctx(), t.id, clock_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotRestorable));
  store::Task step = Step("restore-file/" + t.id + "/" + std::to_string(base::UnixMillis(clock_)));
  EXPECT_EQ(step.src_path, "lib/.salverin-trash/2026-03-01/Films/a.mkv");
  EXPECT_EQ(step.dst_path, "lib/Films/a.mkv");
  Finish(step, "succeeded");
  EXPECT_EQ(Item(t.id).state, "restored");
  auto third = svc_->RestoreTrash(Ctx(), t.id, clock_);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrNotRestorable));
  auto missing = svc_->RestoreTrash(Ctx(), "nope", clock_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrTrashItemNotFound));
}

TEST_P(TrashTest, FailedRestoreGoesBackToTheTrash) {
  store::TrashItem t = Trashed();
  ASSERT_TRUE(svc_->RestoreTrash(Ctx(), t.id, clock_));
  Finish(Step("restore-file/" + t.id + "/" + std::to_string(base::UnixMillis(clock_))), "failed",
         "restore: \"lib/Films/a.mkv\" already exists");
  store::TrashItem after = Item(t.id);
  EXPECT_EQ(after.state, "trashed");
  EXPECT_EQ(after.error, "restore failed: restore: \"lib/Films/a.mkv\" already exists");
}

TEST_P(TrashTest, PurgeAfterFourteenDaysAndRetryADayAfterAFailure) {
  store::TrashItem t = Trashed();
  ASSERT_TRUE(svc_->EnqueueTrashPurges(Ctx(), clock_ + 14 * 24h - 1min));
  EXPECT_EQ(Item(t.id).state, "trashed");
  const base::Time due = clock_ + 14 * 24h;
  ASSERT_TRUE(svc_->EnqueueTrashPurges(Ctx(), due));
  EXPECT_EQ(Item(t.id).state, "purging");
  store::Task step = Step("purge-trash/" + t.id + "/" + std::to_string(base::UnixMillis(due)));
  EXPECT_EQ(step.step_type, "purge_trash");
  EXPECT_EQ(step.src_path, "lib/.salverin-trash/2026-03-01/Films/a.mkv");
  EXPECT_EQ(step.dst_path, "");
  clock_ = due + 1min;
  Finish(step, "failed", "permission denied");
  store::TrashItem after = Item(t.id);
  EXPECT_EQ(after.state, "trashed");
  EXPECT_EQ(after.error, "purge failed: permission denied");
  EXPECT_EQ(after.purge_after_ms, base::UnixMillis(clock_ + 24h));
}

TEST_P(TrashTest, ItemsOfRemovedLibrariesDoNotStarveThePurge) {
  // 200 due items of a library that is gone, purged earlier than the one real item.
  for (int i = 0; i < 200; ++i) {
    store::TrashItem t;
    t.id = fmt::format("orphan-{:03}", i);
    t.library_id = "gone";
    t.rel_path = "x.mkv";
    t.trash_rel_path = ".salverin-trash/2026-03-01/x.mkv";
    t.state = "trashed";
    t.created_ms = t.updated_ms = 1;
    t.purge_after_ms = 1000 + i;
    ASSERT_TRUE(repo_->Insert(Ctx(), t));
  }
  store::TrashItem real = Trashed();
  const base::Time due = clock_ + 15 * 24h;
  ASSERT_TRUE(svc_->EnqueueTrashPurges(Ctx(), due));
  ASSERT_TRUE(svc_->EnqueueTrashPurges(Ctx(), due + 30s));
  EXPECT_EQ(Item(real.id).state, "purging");
  EXPECT_EQ(Item("orphan-000").state, "trashed");
}

SALVERIN_STORE_ENGINES(TrashTest);

}  // namespace
}  // namespace salverin::api::storage
