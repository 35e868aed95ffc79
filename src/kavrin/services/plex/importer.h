// The import of watch state from a Plex server: the admin import (chosen Plex home users, each
// into the profile mapped to it, created when missing) and the self import (one profile's own
// Plex account into that profile). A run reads the server's film and episode libraries, writes
// every watched flag and resume point as watch progress and every history entry as a play, and
// reports its progress through an in-memory status. Runs go on in the background; one admin
// import runs at a time, and one self import per profile. Tokens and PINs pass through as opaque
// texts and never reach the status, the reports or the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/viewing.h"
#include "kavrin/services/plex/match.h"
#include "kavrin/services/plex/plex.h"

namespace kavrin::metadata {
class Registry;
}

namespace kavrin::plex {

// One home user to import, with the PIN Plex asks for when switching to a protected user.
struct UserChoice {
  std::string plex_id;
  std::string pin;  // a credential: never logged or kept
};

struct ImportRequest {
  std::string server_id;
  std::vector<UserChoice> users;
  bool overwrite = false;
};
// Reads the body of an admin import; fails on anything that is not such an object.
base::Result<ImportRequest> DecodeImportRequest(std::string_view body);

struct UnmatchedItem {
  std::string title;
  std::string detail;
  std::string ids;
  std::string reason;  // which matching rules were tried, and why each found nothing
};

inline constexpr size_t kUnmatchedListed = 200;

// The error of an admin import an administrator stopped.
inline const base::Sentinel ErrStopped{"stopped by an administrator"};

struct UserReport {
  std::string plex_id;
  std::string name;
  std::string user_id;
  int64_t watched = 0;
  int64_t resumed = 0;
  int64_t cleared = 0;
  int64_t plays = 0;
  int64_t unmatched = 0;
  int64_t skipped = 0;
  std::vector<UnmatchedItem> unmatched_items;
  std::string note;  // what the import left out, in sentences; may be empty
  std::string error;
  std::set<std::string> seen;  // unmatched items counted so far; never written

  // Counts the item once and lists it, with why it was not matched, while the list is short.
  void Unmatched(const Item& item, std::string reason);
};

struct ImportStatus {
  bool running = false;
  std::optional<base::Time> started_at;
  std::optional<base::Time> finished_at;
  std::string server;
  std::string stage;
  std::vector<UserReport> users;
  std::string error;
};
void to_json(nlohmann::ordered_json& j, const UnmatchedItem& v);
void to_json(nlohmann::ordered_json& j, const UserReport& v);
void to_json(nlohmann::ordered_json& j, const ImportStatus& v);

// The catalogue repositories an import reads and writes; their database outlives the importer.
struct Repos {
  store::Files files;
  store::Titles titles;
  store::Lookups lookups;
  store::Progress progress;
  store::Viewing viewing;
  store::Profiles profiles;
};

// The catalogue's look-ups as the matcher asks them.
class StoreLookup final : public Lookup {
 public:
  explicit StoreLookup(const Repos& repos) : repos_(repos) {}
  base::Result<std::string> EpisodeByNumbers(const base::Context& ctx, int64_t show_tmdb,
                                             int season, int episode) override;
  base::Result<std::string> EpisodeByTMDB(const base::Context& ctx, int64_t tmdb) override;
  base::Result<std::string> MovieByTMDB(const base::Context& ctx, int64_t tmdb) override;
  base::Result<std::optional<store::MediaFile>> PrimaryFile(const base::Context& ctx,
                                                            std::string_view column,
                                                            std::string_view id) override;
  base::Result<std::vector<store::TitleRef>> TitleRefs(const base::Context& ctx,
                                                       std::string_view table) override;

 private:
  Repos repos_;
};

class Importer {
 public:
  // client must outlive the importer; agents may be null (no film-database translations). The
  // runs' context is run: it keeps the caller's values and ends only when the server stops.
  Importer(Client* client, Repos repos, metadata::Registry* agents,
           base::Context run = base::Context::Background());
  ~Importer();  // waits for the runs
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Starts an admin import with the token of the server's Plex account; fails with "an import
  // is already running" while one runs.
  base::Status Start(std::string token, std::string server_id, std::vector<UserChoice> users,
                     bool overwrite);
  // Stops the admin import that is running: its Plex requests are cut short, nothing more is
  // written, and it ends at stage "stopped"; fails with "no import is running".
  base::Status Stop();
  ImportStatus Status() const;
  // Starts the profile's own import; fails with "an import is already running for this
  // profile" while that profile's runs.
  base::Status StartSelf(std::string token, std::string server_id, std::string profile_id,
                         bool overwrite);
  ImportStatus SelfStatus(std::string_view profile_id) const;

  // Waits until no run is going on (tests, the benchmark).
  void Wait() { tasks_.Wait(); }

 private:
  struct View;
  void Run(const base::Context& ctx, const std::string& token, const std::string& server_id,
           const std::vector<UserChoice>& users, bool overwrite);
  void RunSelf(const std::string& token, const std::string& server_id,
               const std::string& profile_id, bool overwrite);
  UserReport ImportUser(const std::string& token, View& owner, int64_t account_id,
                        const std::string& pin, const Server& server, const HomeUser& user,
                        bool overwrite);
  base::Result<const std::map<std::string, Item>*> UserState(View& owner,
                                                             std::unique_ptr<View>& own,
                                                             const std::string& token);
  base::Status LoadLibrary(View& view, const std::vector<Section>& sections);
  void ApplyItem(View& view, const std::string& profile_id, bool overwrite, UserReport& report,
                 const Item& item);
  void ApplyPlay(View& view, const std::string& server_id, const std::string& profile_id,
                 UserReport& report, const HistoryEntry& entry);
  std::optional<Item> Resolve(View& view, const HistoryEntry& entry);
  void ResolveShow(View& view, const std::string& key);
  std::unique_ptr<Finder> FinderOf() const;

  void Set(const std::function<void(ImportStatus&)>& change);
  void SetSelf(const std::string& profile_id, const std::function<void(ImportStatus&)>& change);
  void Finish(const std::optional<base::Error>& err);
  void FinishSelf(const std::string& profile_id, const std::optional<base::Error>& err,
                  std::optional<UserReport> report);

  Client* client_;
  Repos repos_;
  metadata::Registry* agents_;
  base::Context run_;
  mutable std::mutex mu_;
  ImportStatus status_;                       // guarded by mu_
  base::CancelFunc stop_;                     // guarded by mu_: ends the admin run's context
  std::map<std::string, ImportStatus> self_;  // guarded by mu_
  base::Tasks tasks_;                         // last: the runs end before the rest goes
};

}  // namespace kavrin::plex
