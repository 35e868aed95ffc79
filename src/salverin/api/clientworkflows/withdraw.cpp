// Withdrawing the waiting steps of a replaced workflow version.
#include <fmt/format.h>

#include "salverin/api/clientworkflows/clientworkflows.h"

namespace salverin::api::clientworkflows {

namespace {

// Steps listed at a time.
constexpr int64_t kWithdrawPage = 200;

}  // namespace

base::Result<int64_t> WithdrawSuperseded(const base::Context& ctx, store::TaskStore& tasks,
                                         queue::Queue& q, const store::ClientWorkflow& w) {
  const std::string reason =
      fmt::format("withdrawn: version {} of workflow {} replaced this version", w.version, w.name);
  int64_t count = 0;
  while (true) {
    auto page = tasks.ListSupersededClientWorkflowSteps(ctx, w.id, w.version, kWithdrawPage);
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

}  // namespace salverin::api::clientworkflows
