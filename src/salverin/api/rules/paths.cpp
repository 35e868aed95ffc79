// Where a rule's output lives. The output is written under a staged name beside its final place
// and renamed to the final name only at the end, so a half-written output never takes it.
#include <fmt/format.h>

#include "base/path.h"
#include "salverin/api/rules/rules.h"

namespace salverin::api::rules {

namespace {

// The extension of a name: from its last "." to the end, or "".
std::string_view ExtOf(std::string_view name) {
  // The last dot decides, so "a.b.c.avi" gives ".avi". A name whose only dot comes first, such as
  // ".mkv", is all extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

// The path with `infix` put before the extension of its last element.
std::string Insert(std::string_view path, std::string_view infix) {
  // The name stays in a local because ext is a view into it. Looking only at the last element
  // keeps a dot in a folder name out of it: "/media/a.dir/Film" gets the infix at its end.
  const std::string name = base::path::Base(path);
  std::string_view ext = ExtOf(name);
  if (ext.empty() || path.size() < ext.size() || path.substr(path.size() - ext.size()) != ext) {
    return fmt::format("{}{}", path, infix);
  }
  return fmt::format("{}{}{}", path.substr(0, path.size() - ext.size()), infix, ext);
}

// Compares whole elements, so "a/../b" is caught while "a..b" is not.
bool HasDotDot(std::string_view p) {
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view el = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (el == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

base::Result<std::string> FinalPath(std::string_view source_path, std::string_view rel_path,
                                    std::string_view container, const RulePlacement& placement) {
  const std::string base_name = base::path::Base(source_path);
  std::string_view ext = ExtOf(base_name);
  const std::string out_name = fmt::format(
      "{}.{}", std::string_view(base_name).substr(0, base_name.size() - ext.size()), container);

  // An empty mode means "in_place" and "out_root" is another name for "out_dir". Modes are
  // case-sensitive.
  std::string mode = placement.mode;
  if (mode.empty()) mode = "in_place";
  if (mode == "out_root") mode = "out_dir";
  if (mode == "out_dir") {
    if (placement.out_root.empty()) return base::Error("out_root required for out_dir placement");
    if (placement.preserve_structure) {
      const std::string dir = base::path::Dir(rel_path);
      // Joining "/out" with "../../etc" would end outside the output root, so such a folder is
      // refused before the join. Without preserve_structure the relative path is not used and
      // needs no check.
      if (base::path::IsAbs(dir) || HasDotDot(dir)) {
        return base::Errorf("relative path {} leaves the output root", base::Quote(rel_path));
      }
      return base::path::Join({placement.out_root, dir, out_name});
    }
    return base::path::Join({placement.out_root, out_name});
  }
  if (mode == "in_place") {
    return base::path::Join({base::path::Dir(source_path), out_name});
  }
  return base::Errorf("unknown placement mode {}", base::Quote(mode));
}

std::string PredictedFinalPath(std::string_view source_path, std::string_view final_path,
                               std::string_view original_policy) {
  // Source and output collide when the container keeps the same extension. Under "leave" the
  // source stays, so the output is named Film.transcoded.mkv. Other policies keep the path as it
  // is.
  if (original_policy == "leave" && final_path == source_path) {
    return Insert(final_path, ".transcoded");
  }
  return std::string(final_path);
}

std::string StagedPath(std::string_view final_path) { return Insert(final_path, ".staged"); }

std::pair<std::string, bool> FinalPathFromStaged(std::string_view staged_path) {
  const std::string name = base::path::Base(staged_path);
  std::string_view ext = ExtOf(name);
  std::string_view rest = staged_path.substr(0, staged_path.size() - ext.size());
  constexpr std::string_view kStaged = ".staged";
  // The marker must stand right before the extension. "Film.staged" has ".staged" as its
  // extension, so nothing is left to match and the answer is false with an empty path.
  if (rest.size() > 6 && rest.ends_with(kStaged)) {
    return {fmt::format("{}{}", rest.substr(0, rest.size() - kStaged.size()), ext), true};
  }
  return {"", false};
}

}  // namespace salverin::api::rules
