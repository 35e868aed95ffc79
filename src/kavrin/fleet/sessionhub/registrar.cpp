#include "kavrin/fleet/sessionhub/registrar.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace kavrin::sessionhub {

namespace {

constexpr base::Duration kDefaultEvery = std::chrono::minutes(10);
constexpr int kDefaultResend = 6;

}  // namespace

void Registrar::Run(const base::Context& ctx) {
  base::Duration interval = opts_.every > base::Duration::zero() ? opts_.every : kDefaultEvery;
  base::Time next = base::Now();
  auto stop = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  while (!ctx.Done()) {
    (void)Once(ctx);
    next += interval;
    if (base::Now() > next) next = base::Now() + interval;
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, next, [&] { return nudged_ || ctx.Done(); });
    nudged_ = false;
  }
}

void Registrar::Nudge() {
  std::lock_guard lock(mu_);
  nudged_ = true;
  wake_.notify_all();
}

base::Status Registrar::Once(const base::Context& ctx) {
  std::vector<std::string> list;
  if (opts_.tuners) list = opts_.tuners(ctx);
  std::sort(list.begin(), list.end());
  int resend = opts_.resend_after > 0 ? opts_.resend_after : kDefaultResend;
  bool changed = !ok_ || list != sent_;
  if (!changed && ++unchanged_ < resend) return {};
  if (auto st = opts_.api->RegisterSessions(ctx, opts_.endpoint, list); !st) {
    base::log::Warn("could not register Kavrin's session endpoint with Salverin; will retry",
                    {{"endpoint", opts_.endpoint}, {"err", st.error()}});
    return st;
  }
  if (changed) {
    base::log::Info("registered Kavrin's session endpoint with Salverin",
                    {{"endpoint", opts_.endpoint}, {"tuners", static_cast<int64_t>(list.size())}});
  }
  sent_ = std::move(list);
  ok_ = true;
  unchanged_ = 0;
  return {};
}

}  // namespace kavrin::sessionhub
