// Withdrawing the waiting steps of a replaced workflow version or of a workflow switched off.
#include <fmt/format.h>

#include <limits>

#include "salverin/api/clientworkflows/clientworkflows.h"

namespace salverin::api::clientworkflows {

namespace {

// Steps listed at a time.
constexpr int64_t kWithdrawPage = 200;

// Withdraws the waiting steps of the workflow's versions below `below`, giving `reason`.
base::Result<int64_t> WithdrawBelow(const base::Context& ctx, store::TaskStore& tasks,
                                    queue::Queue& q, const store::ClientWorkflow& w, int64_t below,
                                    const std::string& reason) {
  int64_t count = 0;
  while (true) {
    auto page = tasks.ListSupersededClientWorkflowSteps(ctx, w.id, below, kWithdrawPage);
    if (!page) return std::unexpected(page.error());
    bool withdrew = false;
    for (const store::Task& t : *page) {
      auto n = q.Withdraw(ctx, t.source, t.external_id, reason);
      if (!n) {
        if (base::Is(n.error(), queue::ErrStepNotFound)) continue;
        return base::Wrapf(n.error(), "withdraw {}", t.external_id);
      }
      if (*n > 0) withdrew = true;
      count += *n;
    }
    // Steps that cannot be withdrawn stay listed: list again only while a full page gave some.
    if (static_cast<int64_t>(page->size()) < kWithdrawPage || !withdrew) return count;
  }
}

}  // namespace

base::Result<int64_t> WithdrawSuperseded(const base::Context& ctx, store::TaskStore& tasks,
                                         queue::Queue& q, const store::ClientWorkflow& w) {
  return WithdrawBelow(
      ctx, tasks, q, w, w.version,
      fmt::format("withdrawn: version {} of workflow {} replaced this version", w.version, w.name));
}

base::Result<int64_t> WithdrawSwitchedOff(const base::Context& ctx, store::TaskStore& tasks,
                                          queue::Queue& q, const store::ClientWorkflow& w) {
  return WithdrawBelow(ctx, tasks, q, w, std::numeric_limits<int64_t>::max(),
                       fmt::format("withdrawn: workflow {} was switched off", w.name));
}

}  // namespace salverin::api::clientworkflows
