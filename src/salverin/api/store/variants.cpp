/*
 * Turns the store's PostgreSQL statements into text that SQLite can take, ahead of the general
 * translation. One static table pairs the PostgreSQL fragments with their SQLite forms.
 * ApplyRewrites runs the splitter and then that table over a text directly, while RegisterRewrites
 * hands the same two steps, in the same order, to the dialect set. A variant added to the table
 * therefore reaches both paths.
 */
#include "salverin/api/store/variants.h"

#include <mutex>

#include "database/pgsqlite/pgsqlite.h"
#include "salverin/api/db/db.h"

namespace salverin::api::store {

namespace {

constexpr std::string_view kArchivedOpening = "WITH archived AS (";

// Scans left to right and goes on behind each match, so inserted text is not searched again.
// `from` must not be empty: the scan would stay in place and never end.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t p = text.find(from, i);
    if (p == std::string_view::npos) break;
    out.append(text.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

const std::vector<Variant>& Variants() {
  // Built on the first call. The entries are views, so the strings behind them must live as long
  // as the table.
  static const std::vector<Variant> kVariants = {
      {"unstarted dependents", kDependsOverlap, kDependsOverlapSQLite},
      {"dependents of a step", kDependsContains, kDependsContainsSQLite},
      {"current step of a run", kRunCurrentStep, kRunCurrentStepSQLite},
      {"claim", ClaimStatement(), ClaimStatementSQLite()},
      {"batch claim", BatchClaimStatement(), BatchClaimStatementSQLite()},
      {"overfull limits", OverfullLimitsStatement(), OverfullLimitsStatementSQLite()},
      {"claim without jit", kClaimNoJit, "SELECT 1"},
      {"claim statement timeout", kClaimStatementTimeout, "SELECT 1"},
      {"claim generic plan", kClaimGenericPlan, "SELECT 1"},
      {"seconds of a step", kStepSeconds, kStepSecondsSQLite},
      {"wait of a run", kRunWaitSeconds, kRunWaitSecondsSQLite},
  };
  return kVariants;
}

std::string SplitArchiveCTE(std::string_view sql) {
  if (sql.size() < kArchivedOpening.size() || !sql.starts_with(kArchivedOpening)) {
    return std::string(sql);
  }
  const size_t start = kArchivedOpening.size();
  // The opening already holds one parenthesis. "WITH archived AS (A (b)) U" becomes "A (b); U".
  int depth = 1;
  for (size_t i = start; i < sql.size(); ++i) {
    if (sql[i] == '(') {
      ++depth;
    } else if (sql[i] == ')') {
      if (depth == 1) {
        return std::string(sql.substr(start, i - start)) + ";" + std::string(sql.substr(i + 1));
      }
      --depth;
    }
  }
  return std::string(sql);
}

std::string ApplyRewrites(std::string_view sql) {
  std::string text = SplitArchiveCTE(sql);
  for (const Variant& v : Variants()) text = ReplaceAll(text, v.postgres, v.sqlite);
  return text;
}

void RegisterRewrites() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& set = kavrin::pgsqlite::Named(db::kDialectSet);
    set.RegisterRewrite([](std::string_view sql) { return SplitArchiveCTE(sql); });
    for (const Variant& v : Variants()) {
      set.RegisterVariant(std::string(v.postgres), std::string(v.sqlite));
    }
  });
}

}  // namespace salverin::api::store
