// The registry of client workflows: versioned registration, the switch, window overrides and
// deletion.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "salverin/api/clientworkflows/clientworkflows.h"

namespace salverin::api::clientworkflows {

namespace {

// Registration attempts while concurrent registrations keep winning.
constexpr int kRegisterAttempts = 3;

}  // namespace

ClientWorkflowService::ClientWorkflowService(std::shared_ptr<store::ClientStore> clients,
                                             std::shared_ptr<store::ClientWorkflowStore> workflows,
                                             const catalogue::Registry* catalogue)
    : clients_(std::move(clients)), workflows_(std::move(workflows)), catalogue_(catalogue) {}

base::Status ClientWorkflowService::CheckClient(const base::Context& ctx, std::string_view client) {
  auto c = clients_->Get(ctx, client);
  if (!c) return std::unexpected(c.error());
  return base::Ok();
}

base::Result<std::vector<store::ClientWorkflow>> ClientWorkflowService::List(
    const base::Context& ctx, std::string_view client) {
  if (!client.empty()) {
    if (auto st = CheckClient(ctx, client); !st) return std::unexpected(st.error());
  }
  return workflows_->List(ctx, client);
}

base::Result<store::ClientWorkflow> ClientWorkflowService::Get(const base::Context& ctx,
                                                               std::string_view client,
                                                               std::string_view name) {
  if (auto st = CheckClient(ctx, client); !st) return std::unexpected(st.error());
  auto w = workflows_->Get(ctx, client, name);
  if (!w) return std::unexpected(w.error());
  if (!*w) return ErrClientWorkflowNotFound;
  return std::move(**w);
}

base::Result<std::pair<store::ClientWorkflow, Outcome>> ClientWorkflowService::Register(
    const base::Context& ctx, std::string_view client, std::string_view name,
    const Registration& reg) {
  auto c = clients_->Get(ctx, client);
  if (!c) return std::unexpected(c.error());
  if (c->builtin) return ErrRulesClientHasNoWorkflows;
  auto canonical = NormalizeClientWorkflow(name, reg.version, reg.definition, *catalogue_);
  if (!canonical) return std::unexpected(canonical.error());

  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
    auto written = Write(ctx, client, name, reg, *canonical);
    if (!written) {
      if (base::Is(written.error(), ErrWorkflowChanged)) {
        last = written.error();
        continue;
      }
      return written;
    }
    if (written->second == Outcome::kUpdated && withdraw_) {
      const store::ClientWorkflow& w = written->first;
      auto n = withdraw_(ctx, w);
      if (!n) {
        base::log::Warn("client workflow: withdraw superseded steps", {{"client", w.client},
                                                                       {"workflow", w.name},
                                                                       {"version", w.version},
                                                                       {"err", n.error()}});
      } else if (*n > 0) {
        base::log::Info("client workflow: withdrew superseded steps", {{"client", w.client},
                                                                       {"workflow", w.name},
                                                                       {"version", w.version},
                                                                       {"step_count", *n}});
      }
    }
    return written;
  }
  return base::Wrap(*last, "register client workflow");
}

base::Result<std::pair<store::ClientWorkflow, Outcome>> ClientWorkflowService::Write(
    const base::Context& ctx, std::string_view client, std::string_view name,
    const Registration& reg, const std::string& canonical) {
  const int64_t now = base::UnixMillis(now_());
  auto stored = workflows_->Get(ctx, client, name);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    store::ClientWorkflow w;
    w.id = base::NewUUID();
    w.client = std::string(client);
    w.name = std::string(name);
    w.version = reg.version;
    w.enabled = reg.enabled.value_or(true);
    w.definition = canonical;
    w.created_ms = now;
    w.updated_ms = now;
    if (auto st = workflows_->Insert(ctx, w); !st) {
      if (base::Is(st.error(), store::ErrClientWorkflowExists)) return ErrWorkflowChanged;
      return std::unexpected(st.error());
    }
    return std::pair{std::move(w), Outcome::kCreated};
  }
  store::ClientWorkflow w = std::move(**stored);
  if (reg.version == w.version) {
    if (w.definition == canonical) return std::pair{std::move(w), Outcome::kUnchanged};
    return base::WithDetail(
        ErrClientWorkflowVersionConflict,
        fmt::format("version {} of {} is already registered with a different definition; "
                    "register it as version {}",
                    reg.version, name, w.version + 1));
  }
  if (reg.version < w.version) {
    return base::WithDetail(
        ErrClientWorkflowVersionConflict,
        fmt::format("{} is at version {}, newer than {}", name, w.version, reg.version));
  }
  const int64_t expected = w.version;
  w.version = reg.version;
  w.definition = canonical;
  w.updated_ms = now;
  auto replaced = workflows_->Replace(ctx, w, expected);
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return ErrWorkflowChanged;
  return std::pair{std::move(w), Outcome::kUpdated};
}

base::Result<store::ClientWorkflow> ClientWorkflowService::SetEnabled(const base::Context& ctx,
                                                                      std::string_view client,
                                                                      std::string_view name,
                                                                      bool enabled) {
  if (auto st = CheckClient(ctx, client); !st) return std::unexpected(st.error());
  auto w = workflows_->SetEnabled(ctx, client, name, enabled, base::UnixMillis(now_()));
  if (!w) return std::unexpected(w.error());
  if (!*w) return ErrClientWorkflowNotFound;
  WithdrawIfOff(ctx, **w);
  return std::move(**w);
}

base::Result<store::ClientWorkflow> ClientWorkflowService::SetWindows(const base::Context& ctx,
                                                                      std::string_view client,
                                                                      std::string_view name,
                                                                      std::string_view windows) {
  if (auto st = CheckClient(ctx, client); !st) return std::unexpected(st.error());
  auto text = StoredWindows(windows);
  if (!text) return std::unexpected(text.error());
  auto changed = workflows_->SetWindows(ctx, client, name, *text, base::UnixMillis(now_()));
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return ErrClientWorkflowNotFound;
  return std::move(**changed);
}

base::Result<store::ClientWorkflow> ClientWorkflowService::Patch(
    const base::Context& ctx, std::string_view client, std::string_view name,
    std::optional<bool> enabled, std::optional<std::string_view> windows) {
  if (auto st = CheckClient(ctx, client); !st) return std::unexpected(st.error());
  std::optional<std::string> text;
  if (windows) {
    auto checked = StoredWindows(*windows);
    if (!checked) return std::unexpected(checked.error());
    text = std::move(*checked);
  }
  auto changed =
      workflows_->Patch(ctx, client, name, enabled, std::move(text), base::UnixMillis(now_()));
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return ErrClientWorkflowNotFound;
  if (enabled) WithdrawIfOff(ctx, **changed);
  return std::move(**changed);
}

void ClientWorkflowService::WithdrawIfOff(const base::Context& ctx,
                                          const store::ClientWorkflow& w) {
  if (w.enabled || !withdraw_off_) return;
  auto n = withdraw_off_(ctx, w);
  if (!n) {
    base::log::Warn("client workflow: withdraw the steps of a workflow switched off",
                    {{"client", w.client}, {"workflow", w.name}, {"err", n.error()}});
  } else if (*n > 0) {
    base::log::Info("client workflow: withdrew the steps of a workflow switched off",
                    {{"client", w.client}, {"workflow", w.name}, {"step_count", *n}});
  }
}

base::Result<std::string> StoredWindows(std::string_view windows) {
  const std::string_view trimmed = base::text::TrimSpace(windows);
  if (trimmed.empty() || trimmed == "null") return std::string();
  auto w = DecodeWindows(windows);
  if (!w) return std::unexpected(w.error());
  std::string problems;
  CheckWindows(*w, "windows", [&](std::string p) {
    if (!problems.empty()) problems += "; ";
    problems += p;
  });
  if (!problems.empty()) return rules::MakeValidationError(std::move(problems));
  return nlohmann::ordered_json(*w).dump();
}

base::Status ClientWorkflowService::Delete(const base::Context& ctx, std::string_view client,
                                           std::string_view name) {
  if (auto st = CheckClient(ctx, client); !st) return st;
  auto deleted = workflows_->Delete(ctx, client, name);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return ErrClientWorkflowNotFound;
  return base::Ok();
}

}  // namespace salverin::api::clientworkflows
