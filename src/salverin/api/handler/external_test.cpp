/*
 * Runs the adapter from NewExternalTasks over a real task service and a test store, once for each
 * store engine. It registers one client, then provokes refusals and checks that each arrives under
 * the handler's error name and not the task service's.
 */
#include <gtest/gtest.h>

#include "salverin/api/handler/services.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::handler {
namespace {

class ServiceTasksTest : public store::testing::EngineTest {};

// The task service's refusals reach the routes under the names they answer by.
TEST_P(ServiceTasksTest, RefusalsKeepTheirMeaning) {
  store::Client ext;
  ext.name = "ext";
  ext.display_name = "Ext";
  ext.step_prefix = "ext.";
  ASSERT_TRUE(S().clients->Create(Ctx(), ext));
  auto tasks =
      NewExternalTasks(std::make_shared<tasks::TaskService>("/media", tasks::TestRepos(S())));
  ExternalStep step;
  step.source = "ext";
  step.external_id = "rule:x";
  step.step_type = "ext.work";
  auto refused = tasks->EnqueueExternalBatch(Ctx(), {step});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidStep)) << refused.error().Message();
  // Nobody was registered under this name, so the refusal is about the client, not the step.
  step.source = "nobody";
  step.external_id = "x";
  refused = tasks->EnqueueExternalBatch(Ctx(), {step});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrClientNotRegistered)) << refused.error().Message();

  // Only external_id now differs from the first attempt, so its success shows that "rule:x" was
  // the cause there.
  step.source = "ext";
  auto stored = tasks->EnqueueExternalBatch(Ctx(), {step});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(base::Is(tasks->ApproveExternal(Ctx(), "ext", "x").error(), ErrNotAwaitingApproval));
  EXPECT_TRUE(base::Is(tasks->CancelExternal(Ctx(), "ext", "gone").error(), ErrStepNotFound));
  EXPECT_TRUE(tasks->IsBuiltinClient("rules"));
  EXPECT_FALSE(tasks->IsBuiltinClient("ext"));
  // Comes last because the approval check above needs x to be stored.
  EXPECT_TRUE(tasks->CancelExternal(Ctx(), "ext", "x"));
}

SALVERIN_STORE_ENGINES(ServiceTasksTest);

}  // namespace
}  // namespace salverin::api::handler
