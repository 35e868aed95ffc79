// The farm worker's scratch folders.
//
// Every step that needs local disk space works in a folder under one scratch root (the work
// folder, else $TMPDIR, else /tmp): "salverin/<step id>.<attempt>" for a step, "transcode-*" for
// the transcode step, and "quorvel/*" left by an earlier worker. Any path under the root belongs
// to exactly one such folder, or to none, and every removal goes through that owner test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/worker/logger/logger.h"

namespace salverin::worker::scratch {

inline const base::Sentinel ErrNotScratch{"path is not inside the worker's scratch space"};

// Whether id is one path element of letters, digits, '.', '_' and '-', and not "." or "..".
bool ValidID(std::string_view id);

// The scratch root of a work folder.
std::string Root(const std::string& work_dir, const base::Env& env = base::ProcessEnv());

// The scratch folder of a step's attempt (not created); an unusable step id is an error.
base::Result<std::string> JobDir(const std::string& work_dir, std::string_view id, int attempts,
                                 const base::Env& env = base::ProcessEnv());

// The scratch folder that owns path, or ErrNotScratch.
base::Result<std::string> Owner(const std::string& work_dir, std::string_view path,
                                const base::Env& env = base::ProcessEnv());

// Removes the scratch folder that owns path; refusals and failures go to the log only.
void Remove(const logger::Logger& log, const std::string& work_dir, std::string_view path,
            const base::Env& env = base::ProcessEnv());

// Every scratch folder under root: "transcode-*" folders, then the entries of "salverin" and of
// "quorvel", each group in name order.
std::vector<std::string> Dirs(const std::string& root);

// The total size of the entries under dir that are not folders (links count as themselves).
int64_t DirSize(const std::string& dir);

// Removes scratch folders last modified before now - max_age; returns how many.
int SweepScratch(const logger::Logger& log, const std::string& work_dir, base::Duration max_age,
                 base::Time now, const base::Env& env = base::ProcessEnv());

struct CleanCounts {
  int removed = 0;
  int64_t bytes = 0;
  int skipped = 0;
};

// Removes every scratch folder not in use, and the "salverin" and "quorvel" folders when they
// are empty. in_use may be empty (nothing is in use).
CleanCounts CleanScratch(const logger::Logger& log, const std::string& work_dir,
                         const std::function<bool(const std::string&)>& in_use,
                         const base::Env& env = base::ProcessEnv());

// Marks the scratch root as used by this process for as long as it lives (a shared lock on a file
// there, never closed and not passed to the programs it starts). True when no other live process
// had marked it: then every scratch folder in it was left by a run that ended without cleaning up
// (killed, crashed) and none is in use. False when another process shares the root, or the mark
// cannot be made.
bool ClaimRoot(const logger::Logger& log, const std::string& work_dir,
               const base::Env& env = base::ProcessEnv());

// Waits while another live process marks the scratch root (ClaimRoot), looking again every
// 100 ms, and logs once that it waits. True once none does (the mark is left to ClaimRoot);
// false when ctx ended first or the mark cannot be looked at.
bool WaitAlone(const base::Context& ctx, const logger::Logger& log, const std::string& work_dir,
               const base::Env& env = base::ProcessEnv());

// Removes dir with everything in it, never following a symbolic link.
base::Status RemoveAll(const std::string& dir);

}  // namespace salverin::worker::scratch
