// Test support shared by the rule and run route tests: the coordinator's routes over a media root
// of their own, with the run service over a real task queue, called by an administrator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "salverin/api/handler/testing.h"
#include "salverin/api/runs/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::handler::testing {

// Library "L" ("Films", folder "lib") is there from the start.
class RunServiceRoutesTest : public RoutesTest {
 protected:
  // When the fixture's rows were made.
  inline static const base::Time kAt = *base::ParseRFC3339("2024-05-01T10:00:00Z");

  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "salverin-runs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    workflows_ = store::NewWorkflowStore(Database().pool);
    tasks_ = std::make_shared<tasks::TaskService>(root_, tasks::TestRepos(S()));
    runs_ = std::make_shared<runs::RunService>(runs::testing::TestRunRepos(S()), workflows_,
                                               store::NewRunListStore(Database().pool), tasks_);
    runs::Attach(runs_);
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'lib', $1, $1)",
        {kAt});
  }
  void TearDown() override {
    RoutesTest::TearDown();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::vector<MemberSpec> Members() const override { return {{"admin", "admin", "root"}}; }

  // Serves svc with the run service added, on the media root.
  void ServeRuns(Services svc) {
    svc.runs = runs_;
    serve_config_.media_root = root_;
    Serve(std::move(svc));
  }

  void Exec(const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  std::string root_;
  std::shared_ptr<store::WorkflowStore> workflows_;
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<runs::RunService> runs_;
};

}  // namespace salverin::api::handler::testing
