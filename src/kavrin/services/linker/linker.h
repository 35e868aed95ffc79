// The library linker: the link between a server library and a library of the farm coordinator
// that covers the same media folder, seen through the farm's own paths.
//
// A linked library is not walked by the server; its files come from the farm. The linker links a
// library to a farm library (one the user names, one whose folder is the library's folder as the
// farm sees it, or one it creates), keeps the link current when the library is renamed or moved,
// mirrors the library's job switches into the farm library's workflow opt-out, deletes a farm
// library it created when the library goes, reconciles every library with the farm, reports the
// state of the links, and gives the share map in force.
//
// The link lives in the library's three link columns; the linker keeps only the last link error
// of each library, in memory. Its operations run on their callers' tasks and may overlap; two
// links racing for one farm library are decided by the store, which lets one library hold a
// farm id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::linker {

inline const base::Sentinel ErrAlreadyLinked{
    "the Salverin library is already linked to another library"};
inline const base::Sentinel ErrNotLinked{"the library is not linked to Salverin"};
inline const base::Sentinel ErrNoSalverin{"this server has no Salverin"};
inline const base::Sentinel ErrCannotSee{"salverin cannot see that folder"};
inline const base::Sentinel ErrNotFullPath{"the folder must be a full path"};

// Where the farm writes the files it generates for a library, as the server sees it: the
// library's own folder (empty: none chosen) and the farm's default. A farm folder the share map
// cannot translate is given as the farm wrote it.
struct OutputFolders {
  std::string folder;
  std::string default_folder;
};
void to_json(nlohmann::ordered_json& j, const OutputFolders& f);

// The folder of the library on the server: its path below the media root ("", "/" and the path
// with or without leading or trailing "/" name the same folder).
std::string LocalPath(std::string_view media_root, const store::Library& lib);

// A server media path (below the media root, as LocalPath takes a library's path) in the farm's
// view through the share map.
base::Result<std::string> ToSalverin(const sharepath::Map& map, std::string_view media_root,
                                     std::string_view path);

// The share map the linked libraries imply, with the error of the first library that
// disagrees with it.
struct Derived {
  sharepath::Map map;
  std::optional<base::Error> error;
};
// Each linked library with a farm folder gives a pair (sharepath::Derive of its folder and its
// farm folder; a library that gives none is skipped). The first pair is the map; the first
// library whose pair differs ends the walk with an error naming both pairs.
Derived DerivedMap(const std::vector<store::Library>& libraries, std::string_view media_root);

// The link state of one library.
struct LibraryStatus {
  std::string id;
  std::string name;
  std::string path;
  std::string salverin_id;
  std::string salverin_path;
  std::string expected_path;
  bool owned = false;
  std::string state;  // "unlinked", "linked", "mismatch" or "missing"
  std::string detail;
};

// A farm library no library is linked to.
struct RemoteLibrary {
  std::string id;
  std::string name;
  std::string path;         // cleaned
  std::string kavrin_path;  // below the media root ("." for the root); empty when not there
};

// The link report.
struct Report {
  bool configured = false;  // a farm client exists
  bool builtin = false;
  bool reachable = false;  // the farm's library list could be read
  std::string error;       // why it could not
  std::string media_root;
  std::optional<sharepath::Map> override_map;  // set only when not empty
  std::optional<sharepath::Map> derived_map;   // set only when not empty
  std::string map_error;
  std::vector<LibraryStatus> libraries;
  std::vector<RemoteLibrary> unlinked;
};
void to_json(nlohmann::ordered_json& j, const LibraryStatus& s);
void to_json(nlohmann::ordered_json& j, const RemoteLibrary& r);
void to_json(nlohmann::ordered_json& j, const Report& r);

struct Options {
  // The farm client; null when this server has no farm.
  std::shared_ptr<farmclient::Client> api;
  // The folder below which the library folders lie.
  std::string media_root;
  // The share map the configuration fixes; empty when none.
  sharepath::Map override_map;
  // The farm coordinator runs inside this process.
  bool builtin = false;
  // Called after a link was made or a reconcile ran, on the caller's task; must return quickly.
  std::function<void()> on_change;
};

class Linker {
 public:
  Linker(store::Libraries libraries, Options opts);
  Linker(const Linker&) = delete;
  Linker& operator=(const Linker&) = delete;

  // Links a library just created; a failure is recorded and logged, and the library is given
  // back unchanged (it stays created and unlinked). Without a farm: the library unchanged.
  store::Library Create(const base::Context& ctx, std::string_view salverin_id,
                        const store::Library& lib);
  // Links the library to the farm library salverin_id, or, when that is empty, to the farm
  // library whose folder is the library's folder, or to one it creates. Gives the library as
  // stored; ErrAlreadyLinked when another library holds the farm library.
  base::Result<store::Library> Link(const base::Context& ctx, std::string_view salverin_id,
                                    const store::Library& lib);
  // Follows a rename, a move or a change of the job switches of a linked library on the farm.
  void Updated(const base::Context& ctx, const store::Library& before, const store::Library& after);
  // Deletes the farm library of a removed library when this server created it.
  void Deleted(const base::Context& ctx, const store::Library& lib);
  // Refreshes the linked libraries and matches the unlinked ones to farm libraries (creating
  // them in a built-in coordinator). Fails only when the libraries cannot be listed.
  base::Status Reconcile(const base::Context& ctx);
  // The link report into out; a store failure is returned with the report filled so far.
  base::Status Status(const base::Context& ctx, Report& out);
  // The last link error of the library; empty when none.
  std::string Error(std::string_view library_id);
  // A farm scan of the linked library, or of one folder of it.
  base::Status Rescan(const base::Context& ctx, const store::Library& lib, std::string_view folder);
  // Whether this server talks to a farm.
  bool Configured() const { return opts_.api != nullptr; }
  // The output folders of a linked library; ErrNotLinked otherwise.
  base::Result<OutputFolders> OutputFolder(const base::Context& ctx, const store::Library& lib);
  // Sets the library's own output folder: a full server path, or empty to fall back to the
  // farm's default. ErrNotLinked, ErrNotFullPath (also when the farm refuses the folder) and
  // ErrCannotSee (a folder the share map cannot translate) refuse it.
  base::Result<OutputFolders> SetOutputFolder(const base::Context& ctx, const store::Library& lib,
                                              std::string_view folder);
  // The share map in force: the configured one, else the one the linked libraries imply (the
  // first library's pair after a conflict), else the empty map.
  sharepath::Map Map(const base::Context& ctx);
  // A server media path in the farm's view through the map in force.
  base::Result<std::string> ToSalverin(const base::Context& ctx, std::string_view path);

 private:
  base::Result<store::Library> DoLink(const base::Context& ctx, std::string_view salverin_id,
                                      const store::Library& lib);
  base::Result<store::Library> SetLink(const base::Context& ctx, bool owned,
                                       const store::Library& lib,
                                       const farmclient::Library& remote);
  base::Status SyncOptOut(const base::Context& ctx, const farmclient::Library& remote,
                          const store::Library& lib);
  base::Status Update(const base::Context& ctx, const store::Library& before,
                      const store::Library& after);
  void Refresh(const base::Context& ctx, const std::vector<farmclient::Library>& remotes,
               const store::Library& lib);
  void SetError(std::string_view library_id, const base::Status& st);
  OutputFolders FoldersOf(const base::Context& ctx, const farmclient::Library& remote);
  void Changed();

  store::Libraries libraries_;
  Options opts_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> errors_;  // guarded by mu_
};

}  // namespace kavrin::linker
