/*
 * Keeps the farm's copies of the client workflows and the server's own records and settings in
 * step. Registrar compares what the farm holds with the definitions built here and by the farm
 * client, sends the missing or older ones and stores the id and version of each in the database.
 * Sync carries the switches and windows of the two sheet workflows both ways: Pull and Refresh
 * write the farm's state into the settings, Push sends a save's changes out. Both reach the farm
 * through API, and a successful Ensure ends with a Refresh when it was given a Sync.
 */
#include "kavrin/services/workflows/workflows.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::workflows {

namespace {

namespace fc = farmclient;

// Within this time of the last pull, Pull answers from linked_ without asking the store or the
// farm.
constexpr auto kPullEvery = std::chrono::seconds(30);
// Sync loops over these kinds and dereferences what FieldsOf returns for them unchecked, so a kind
// added here needs a branch there too.
constexpr std::string_view kSheets[] = {"trickplay", "chapters"};

// Forwards each call unchanged. It shares ownership of the farm client, which therefore lives as
// long as the API handed out.
class Client : public API {
 public:
  explicit Client(std::shared_ptr<fc::Client> c) : c_(std::move(c)) {}
  base::Result<std::optional<fc::RegisteredWorkflow>> GetWorkflow(const base::Context& ctx,
                                                                  std::string_view name) override {
    return c_->GetWorkflow(ctx, name);
  }
  base::Result<fc::RegisteredWorkflow> RegisterWorkflow(const base::Context& ctx,
                                                        const fc::Workflow& wf,
                                                        bool enabled) override {
    return c_->RegisterWorkflow(ctx, wf, enabled);
  }
  base::Result<fc::RegisteredWorkflow> PatchWorkflow(
      const base::Context& ctx, std::string_view name, bool enabled,
      const std::optional<fc::Windows>& windows) override {
    return c_->PatchWorkflow(ctx, name, enabled, windows);
  }

 private:
  std::shared_ptr<fc::Client> c_;
};

// Builds a version 1 definition with a single step, run on request. EnsureOne sends a definition
// only when its version is above the one the farm holds, so changed parameters reach a farm that
// has version 1 only with a higher number here.
fc::Workflow OneStep(std::string name, std::string id, std::string op, nlohmann::json params) {
  fc::Workflow wf;
  wf.name = std::move(name);
  wf.version = 1;
  wf.definition.match = {{"followed_libraries", true}};
  wf.definition.trigger.kind = "on-request";
  fc::WorkflowStep step;
  step.id = std::move(id);
  step.op = std::move(op);
  step.op_version = 1;
  step.params = std::move(params);
  wf.definition.steps.push_back(std::move(step));
  return wf;
}

// The settings' switch and window of a sheet kind; null for any other kind.
struct SheetFields {
  bool* enabled = nullptr;
  settings::Window* window = nullptr;
};
// The pointers lead into s itself, so they are valid only while s lives, and writing through them
// changes it. The kind "trickplay" goes by the name thumbnails in the settings.
SheetFields FieldsOf(std::string_view kind, settings::Settings& s) {
  if (kind == "trickplay") return {&s.analysis.thumbnails, &s.schedule.thumbnails};
  if (kind == "chapters") return {&s.analysis.chapters, &s.schedule.chapters};
  return {};
}

// A lone error is passed on as it is, so its message stays that of the failing call.
base::Status Joined(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return errs[0];
  return base::Join(std::move(errs));
}

}  // namespace

std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client) {
  return std::make_shared<Client>(std::move(client));
}

farmclient::Workflow FingerprintWorkflow() {
  return OneStep("kavrin-fingerprints", "fingerprint", "audio.fingerprint",
                 {{"head_s", 720}, {"tail_s", 360}});
}

farmclient::Workflow SubtitleWorkflow() {
  return OneStep("kavrin-subtitles", "extract", "subtitle.extract", nlohmann::json::object());
}

base::Result<bool> Linked(const base::Context& ctx, store::DB* db) {
  store::Libraries libs(db);
  auto all = libs.ListLibraries(ctx);
  if (!all) return all.error();
  for (const store::Library& lib : *all) {
    if (lib.Linked()) return true;
  }
  return false;
}

// ---- Sync

Sync::Sync(std::shared_ptr<API> api, store::DB* db, settings::Service* settings, base::NowFunc now)
    : api_(std::move(api)), db_(db), settings_(settings), now_(std::move(now)) {}

std::pair<bool, std::optional<farmclient::Windows>> Sync::SwitchFor(std::string_view kind,
                                                                    const settings::Settings& s) {
  // FieldsOf needs settings it may change, so it is given a copy; s stays untouched.
  settings::Settings copy = s;
  SheetFields f = FieldsOf(kind, copy);
  // Two settings mean off: the switch itself, and a window whose mode is "off" while the switch is
  // still on. An unknown kind ends here too, before its null window is read.
  if (f.enabled == nullptr || !*f.enabled || f.window->mode == "off") return {false, std::nullopt};
  if (f.window->mode == "window") {
    farmclient::Windows w;
    w.time_zone = s.schedule.timezone.empty() ? "UTC" : s.schedule.timezone;
    // The settings know one window for all days, so it is sent as a single entry listing days 0 to
    // 6. With "01:00" to "05:00" and no time zone set, the farm gets that span daily in UTC.
    w.weekly.push_back({{0, 1, 2, 3, 4, 5, 6}, f.window->start, f.window->end});
    return {true, w};
  }
  return {true, std::nullopt};
}

Outcome Sync::Pull(const base::Context& ctx) {
  std::lock_guard l(mu_);
  // A skipped pull repeats the last link state but not its errors: after a pull that failed to
  // read a workflow, a call 10 s later reports success.
  if (pulled_at_ && Now() - *pulled_at_ < kPullEvery) return {linked_, base::Ok()};
  return PullLocked(ctx);
}

Outcome Sync::Refresh(const base::Context& ctx) {
  std::lock_guard l(mu_);
  return PullLocked(ctx);
}

Outcome Sync::PullLocked(const base::Context& ctx) {
  auto linked = Linked(ctx, db_);
  // Leaves pulled_at_ alone, so a failed store query does not use up the interval and the next
  // Pull asks again.
  if (!linked) return {false, linked.error()};
  // Set before the farm is asked, so a farm that fails to answer is also left in peace for 30 s.
  // The same holds when no library is linked: one linked 10 s later is noticed by Pull only after
  // 20 s more, or at once by Refresh.
  pulled_at_ = Now();
  linked_ = *linked;
  if (!*linked) return {false, base::Ok()};
  // The farm's switches are read first and applied to the settings as they are then, so that
  // an update stored while the farm answered (a film-database key, another section) stays.
  std::vector<base::Error> errs;
  std::vector<std::pair<std::string_view, farmclient::RegisteredWorkflow>> read;
  for (std::string_view kind : kSheets) {
    std::string name = farmclient::SheetWorkflow(kind).first.name;
    auto got = api_->GetWorkflow(ctx, name);
    if (!got) {
      errs.push_back(base::Wrapf(got.error(), "read workflow {}", name));
      continue;
    }
    // The farm does not know this workflow, which is no error; the settings of that kind stay as
    // they are.
    if (!*got) continue;
    read.emplace_back(kind, std::move(**got));
  }
  settings::Settings taken;
  auto changed = settings_->Change(ctx, [&](settings::Settings& next) {
    for (const auto& [kind, wf] : read) {
      // Never null here, since the kinds in read come from kSheets.
      SheetFields f = FieldsOf(kind, next);
      *f.enabled = wf.enabled;
      // A workflow switched off at the farm keeps the window the settings had, so switching it
      // back on here sends the window along again.
      if (!wf.enabled) continue;
      // Only the start and end of the first weekly entry fit the settings. Its days, its time zone
      // and further entries are dropped: Monday to Friday 01:00 to 05:00 becomes a window of 01:00
      // to 05:00.
      if (wf.windows && !wf.windows->weekly.empty()) {
        *f.window = {"window", wf.windows->weekly[0].start, wf.windows->weekly[0].end};
      } else {
        *f.window = {"always", "", ""};
      }
    }
    taken = next;
  });
  if (!changed) {
    errs.push_back(base::Wrap(changed.error(), "save settings from salverin"));
  } else if (*changed) {
    base::log::Info(
        "sheet settings taken from salverin",
        {{"thumbnails", taken.analysis.thumbnails}, {"chapters", taken.analysis.chapters}});
  }
  return {true, Joined(std::move(errs))};
}

// Takes no lock and does not touch the pull's timestamp. It asks the store for the link state
// itself, so it does not depend on an earlier Pull.
Outcome Sync::Push(const base::Context& ctx, const settings::Settings& before,
                   const settings::Settings& after) {
  auto linked = Linked(ctx, db_);
  if (!linked) return {false, linked.error()};
  if (!*linked) return {false, base::Ok()};
  std::vector<base::Error> errs;
  for (std::string_view kind : kSheets) {
    settings::Settings b = before;
    settings::Settings a = after;
    SheetFields fb = FieldsOf(kind, b);
    SheetFields fa = FieldsOf(kind, a);
    // The stored fields decide, not their farm form: a switch turned back on while its window
    // still says "off" is a change the farm must hear about.
    auto [enabled, windows] = SwitchFor(kind, after);
    auto [was_enabled, was_windows] = SwitchFor(kind, before);
    // The fields alone would miss a change of the schedule's time zone: the window still reads
    // 01:00 to 05:00, but its farm form differs, so it is sent.
    if (*fb.enabled == *fa.enabled && *fb.window == *fa.window && enabled == was_enabled &&
        farmclient::Equal(windows, was_windows)) {
      continue;
    }
    std::string name = farmclient::SheetWorkflow(kind).first.name;
    auto patched = api_->PatchWorkflow(ctx, name, enabled, windows);
    if (!patched) {
      errs.push_back(base::Wrapf(patched.error(), "update workflow {}", name));
      // A failed update of one kind does not keep the other from being sent.
      continue;
    }
    base::log::Info("sheet setting sent to salverin",
                    {{"workflow", name},
                     {"enabled", enabled},
                     {"windowed", windows.has_value() && !windows->weekly.empty()}});
  }
  return {true, Joined(std::move(errs))};
}

// ---- Registrar

base::Status Registrar::EnsureLinked(const base::Context& ctx) {
  auto linked = Linked(ctx, db_);
  if (!linked) return linked.error();
  if (!*linked) return base::Ok();
  return Ensure(ctx);
}

base::Status Registrar::Ensure(const base::Context& ctx) {
  std::vector<base::Error> errs;
  // Collects a failure instead of returning it, so the workflows after it are still tried.
  auto add = [&](bool enabled, const farmclient::Workflow& wf) {
    if (auto st = EnsureOne(ctx, enabled, wf); !st) errs.push_back(st.error());
  };
  std::optional<settings::Settings> s;
  if (settings_ != nullptr) s = settings_->Current();
  // The switch counts only if the workflow gets registered now. For one the farm already holds at
  // this version, EnsureOne ignores it and the farm's own state stands.
  add(s && s->analysis.thumbnails, farmclient::SheetWorkflow("trickplay").first);
  add(s && s->analysis.chapters, farmclient::SheetWorkflow("chapters").first);
  for (std::string_view kind : {"previews", "hover-clips", "episode-clips"}) {
    add(true, farmclient::ClipWorkflow(kind).first);
  }
  add(true, FingerprintWorkflow());
  add(true, SubtitleWorkflow());
  if (!errs.empty()) return Joined(std::move(errs));
  if (sync_ != nullptr) {
    // A failed read-back is only logged: the workflows are registered by then, so Ensure still
    // succeeds.
    if (Outcome o = sync_->Refresh(ctx); !o.status) {
      base::log::Warn("sheet settings not read back from salverin", {{"err", o.status.error()}});
    }
  }
  return base::Ok();
}

base::Status Registrar::EnsureOne(const base::Context& ctx, bool enabled,
                                  const farmclient::Workflow& wf) {
  auto held = api_->GetWorkflow(ctx, wf.name);
  if (!held) return base::Wrapf(held.error(), "read workflow {}", wf.name);
  farmclient::RegisteredWorkflow now;
  if (!*held || (*held)->version < wf.version) {
    // Never an older definition over a newer one: only a missing or older workflow is sent.
    auto reg = api_->RegisterWorkflow(ctx, wf, enabled);
    if (!reg) return base::Wrapf(reg.error(), "register workflow {}", wf.name);
    now = *reg;
    base::log::Info("registered workflow with salverin",
                    {{"workflow", wf.name}, {"version", now.version}, {"enabled", now.enabled}});
  } else {
    now = **held;
  }
  store::Files files(db_);
  // Written on every pass, also when nothing was sent, so the row follows the farm: if it holds
  // version 5 of a workflow that is version 1 here, 5 is recorded.
  if (auto st = files.UpsertSalverinWorkflow(ctx, wf.name, now.id, now.version); !st) {
    return base::Wrapf(st.error(), "record workflow {}", wf.name);
  }
  return base::Ok();
}

}  // namespace kavrin::workflows
