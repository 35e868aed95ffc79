// The run and rule routes: transcode runs, the transcode rules, the rules pages and the rule
// editor's previews of a draft rule.
#pragma once

#include <memory>
#include <string>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct RunDeps {
  std::string media_root;
  // The run routes; none: neither they nor the rule routes are served.
  std::shared_ptr<runs::RunService> runs;
  // The rule records; none: the rule routes are not served.
  std::shared_ptr<rules::WorkflowService> workflows;
  // The rules pages; none: their routes are not served.
  std::shared_ptr<runs::RuleService> rule_service;
  // The previews of a draft rule; may be absent.
  std::shared_ptr<runs::RuleFilePreview> rule_preview;
};

std::unique_ptr<Module> RunRoutes(RunDeps deps);

}  // namespace salverin::api::handler
