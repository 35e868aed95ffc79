/*
 * Checks step limits before they are stored and works out, on each listing, which libraries a
 * share limit covers. Put writes only what Validate accepts, while List joins two reads, limits
 * and libraries, through the share name the store gives for each library folder.
 */
#include "salverin/api/limits/limits.h"

#include <map>

#include "base/text.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::limits {

base::Status Validate(std::string_view name, int64_t max_running, std::string_view path) {
  // A name that differs from its trimmed form has outer whitespace and is refused, not trimmed.
  if (name.empty() || name.size() > 64 || base::text::TrimSpace(name) != name ||
      name.find_first_of(",{}\"\\") != std::string_view::npos) {
    return std::unexpected(base::WithDetail(
        ErrInvalidLimit, "name must be 1 to 64 characters without , { } \" or \\"));
  }
  if (max_running < 1) {
    return std::unexpected(base::WithDetail(ErrInvalidLimit, "max_running must be at least 1"));
  }
  if (!path.empty() && (!path.starts_with("/") || pathmap::Clean(path) != path)) {
    return std::unexpected(base::WithDetail(
        ErrInvalidLimit, "path " + base::Quote(path) + " is not a clean absolute path"));
  }
  // The rule runs one way: "share:films" without a path is accepted, but "encode" with a path is
  // not.
  if (!path.empty() && !name.starts_with(kSharePrefix)) {
    return std::unexpected(
        base::WithDetail(ErrInvalidLimit, std::string("a limit with a path is a share, and its "
                                                      "name starts with ") +
                                              base::Quote(kSharePrefix)));
  }
  return base::Ok();
}

base::Result<std::vector<store::StepLimit>> LimitService::List(const base::Context& ctx) {
  auto limits = st_.step_limits->List(ctx);
  if (!limits) return std::unexpected(limits.error());
  auto libs = st_.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  // Maps each name to its index in the list, so libraries can be filled in without disturbing the
  // store's order.
  std::map<std::string, size_t, std::less<>> by_name;
  for (size_t i = 0; i < limits->size(); ++i) {
    (*limits)[i].libraries.clear();
    by_name[(*limits)[i].name] = i;
  }
  for (const store::Library& lib : *libs) {
    auto share = st_.step_limits->ShareFor(ctx, pathmap::Join(media_root_, lib.path));
    if (!share) return std::unexpected(share.error());
    // A library whose share has no limit in the list is left out; reading does not create one.
    if (auto it = by_name.find(*share); it != by_name.end()) {
      (*limits)[it->second].libraries.push_back(lib.name);
    }
  }
  return limits;
}

base::Result<store::StepLimit> LimitService::Put(const base::Context& ctx, std::string_view name,
                                                 int64_t max_running, std::string_view path) {
  if (auto st = Validate(name, max_running, path); !st) return std::unexpected(st.error());
  store::StepLimit limit{
      .name = std::string(name), .max_running = max_running, .path = std::string(path)};
  if (auto st = st_.step_limits->Put(ctx, limit); !st) return std::unexpected(st.error());
  return limit;
}

base::Status LimitService::Delete(const base::Context& ctx, std::string_view name) {
  return st_.step_limits->Delete(ctx, name);
}

}  // namespace salverin::api::limits
