/*
 * Translates paths between Kavrin's and Salverin's view of a shared folder, and withdraws farm
 * tasks that an earlier dispatch left behind. Each translation fetches the share mapping anew,
 * logs a path outside it and still hands the error to the caller. Dispatch lists the recorded
 * tasks and gives them one by one to Withdraw, which needs the cancel to succeed before the record
 * may go.
 */
#include "base/log.h"
#include "base/path.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

sharepath::Map Service::Share(const base::Context& ctx) {
  return share_ ? share_(ctx) : sharepath::Map{};
}

base::Result<std::string> Service::SalverinPath(const base::Context& ctx, std::string_view path) {
  sharepath::Map m = Share(ctx);
  auto out = m.ToSalverin(path);
  if (!out) {
    base::log::Warn("media is outside the share Salverin can see",
                    {{"path", path}, {"share", m.kavrin}});
  }
  return out;
}

base::Result<std::string> Service::SourcePath(const base::Context& ctx,
                                              const store::MediaFile& file) {
  // Cleaned below the root first, so parent steps cannot climb out of the media root.
  std::string rel = base::path::Clean("/" + file.path);
  // With root "/media", a stored path "../a.mkv" is cleaned to "/a.mkv" and becomes
  // "/media/a.mkv". Without a root the cleaned path is used as it is.
  std::string full = media_root_.empty() ? rel : base::path::Join({media_root_, rel});
  return SalverinPath(ctx, full);
}

base::Result<std::string> Service::LocalPath(const base::Context& ctx, std::string_view path) {
  sharepath::Map m = Share(ctx);
  auto out = m.ToKavrin(path);
  if (!out) {
    base::log::Warn("salverin named a file outside the share",
                    {{"path", path}, {"share", m.salverin}});
  }
  return out;
}

void Service::Dispatch(const base::Context& ctx) {
  if (!salverin_) return;
  store::FarmTasks tasks(db_);
  auto all = tasks.Dispatches(ctx);
  if (!all) {
    if (!ctx.Done()) base::log::Warn("list leftover salverin dispatches", {{"err", all.error()}});
    return;
  }
  for (const store::Dispatch& d : *all) Withdraw(ctx, d);
}

void Service::Withdraw(const base::Context& ctx, const store::Dispatch& d) {
  std::lock_guard l(dispatch_mu_);
  // The record is the only link to the external task here, so a failed cancel keeps it for a later
  // Dispatch to list again.
  if (auto st = salverin_->Cancel(ctx, d.external_id); !st) {
    base::log::Warn("cancel salverin task", {{"external_id", d.external_id}, {"err", st.error()}});
    return;
  }
  if (auto st = store::FarmTasks(db_).DropDispatch(ctx, d.external_id); !st) {
    base::log::Warn("drop dispatch", {{"external_id", d.external_id}, {"err", st.error()}});
  }
}

}  // namespace kavrin::jobs
