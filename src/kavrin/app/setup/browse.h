// Browsing the computer's folders and guessing what a folder holds, for the set-up page. Every
// requested path is read relative to a media root and can never leave it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrin::setup {

inline const base::Sentinel ErrOutsideRoot{"that folder is outside the media root"};
inline const base::Sentinel ErrNotFolder{"pick a folder, not a file"};
// A path with a NUL character: no file name holds one, and the system would cut the path there.
inline const base::Sentinel ErrBadPath{"a folder path can't contain a NUL character"};

// One folder's visible entries.
struct Listing {
  std::string path;  // relative to the media root, "" for the root itself
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};
void to_json(nlohmann::json& j, const Listing& l);

// A quick guess at a folder's content.
struct Detection {
  std::string kind = "movies";
  int64_t count = 0;
  int64_t bytes = 0;
  std::vector<std::string> samples;
  bool truncated = false;
};
void to_json(nlohmann::json& j, const Detection& d);

// The media root used when none is configured.
inline constexpr std::string_view kDefaultRoot = "/";
inline constexpr int kDetectEntryLimit = 50000;
inline constexpr base::Duration kDetectTimeLimit = std::chrono::seconds(10);

// Folder names a library walk never enters.
bool SkippedDir(std::string_view name);

// The absolute folder for a requested path and its cleaned relative form. A library folder is
// always relative to the media root (the one the media worker resolves it under); a full path
// that lies inside the root is taken relative to it. Lexical: the path cannot climb above the
// root. Fails with ErrOutsideRoot.
base::Result<std::pair<std::string, std::string>> Resolve(std::string_view root,
                                                          std::string_view requested);

// Like Resolve, and then the symbolic links of the folder are resolved and the real folder must
// still lie inside the (real) media root. A folder that does not exist keeps its lexical path.
base::Result<std::pair<std::string, std::string>> ResolveReal(std::string_view root,
                                                              std::string_view requested);

base::Result<Listing> List(std::string_view root, std::string_view requested);

base::Result<Detection> Detect(const base::Context& ctx, std::string_view root,
                               std::string_view requested, int entry_limit,
                               base::Duration time_limit);

// How the set-up service answers a browse or detect failure.
struct FolderError {
  int status = 422;
  std::string message;
  std::string code;
};
FolderError FolderErrorFor(const base::Error& err);

// A failure of the file system carrying the system's errno, recognised by FolderErrorFor.
struct SysError {
  int err = 0;
};

}  // namespace kavrin::setup
