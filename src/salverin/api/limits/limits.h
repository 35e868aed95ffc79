// Named step limits as administrators see them: the list with the libraries each share limit
// covers, and the checked creation, change and removal of a limit. The claim honours the limits;
// the repository keeps them and names the share limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/registry.h"

namespace salverin::api::limits {

// Every refusal of Put wraps it, with the reason after it.
inline const base::Sentinel ErrInvalidLimit{"invalid limit"};
using store::ErrStepLimitNotFound;

// The prefix of a share limit's name.
inline constexpr char kSharePrefix[] = "share:";

// The repositories the limit service reads and writes.
struct Repos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::StepLimitStore> step_limits;
};

class LimitService {
 public:
  // media_root is the coordinator's.
  LimitService(Repos st, std::string media_root)
      : st_(std::move(st)), media_root_(std::move(media_root)) {}

  // Every limit by name, each share limit with the names of the libraries whose folder it
  // covers (an empty list when none). Reads only: share limits are made when libraries are
  // created or changed and at start.
  base::Result<std::vector<store::StepLimit>> List(const base::Context& ctx);
  // Checks the limit (ErrInvalidLimit with the reason), then creates or replaces it; the stored
  // limit, with no running count and no libraries.
  base::Result<store::StepLimit> Put(const base::Context& ctx, std::string_view name,
                                     int64_t max_running, std::string_view path);
  // ErrStepLimitNotFound when no limit has the name.
  base::Status Delete(const base::Context& ctx, std::string_view name);

 private:
  const Repos st_;
  const std::string media_root_;
};

// The checks of Put, first failure first.
base::Status Validate(std::string_view name, int64_t max_running, std::string_view path);

}  // namespace salverin::api::limits
