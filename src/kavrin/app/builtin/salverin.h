// The farm coordinator inside the media server (farm mode "builtin"): StartSalverin prepares the
// coordinator's data folder "salverin" in the server's data folder, starts the coordinator on a
// private loopback listener as a task of the server's run, waits until it answers, and returns
// the Salverin through which the rest of the server finds its address and reads or moves its
// database. The coordinator stops when the run's context ends; WaitDone then returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/move.h"
#include "salverin/api/config/config.h"
#include "salverin/api/server/hosted.h"
#include "salverin/api/server/server.h"

namespace kavrin::builtin {

// Runs a coordinator: salverin::api::server::RunWith, or a stand-in in tests.
using RunFunc = std::function<base::Status(const base::Context&, salverin::api::server::RunOptions,
                                           salverin::api::config::Config)>;

// The server's media folders as its coordinator checks farm folders against them (absolute, in
// the farm's view). The server sets the function once it can read its libraries and clears it
// before they go; without one there are none, and the coordinator refuses every farm folder.
class MediaFolders {
 public:
  using Func = std::function<base::Result<std::vector<std::string>>(const base::Context&)>;
  // Waits for the calls in progress, so a cleared function is never called again.
  void Set(Func f);
  base::Result<std::vector<std::string>> Get(const base::Context& ctx) const;

 private:
  mutable std::shared_mutex mu_;
  Func f_;  // guarded by mu_
};

// The folder the server's recordings are written to (absolute, in the farm's view), as its
// coordinator checks the paths of the server's record sessions; set and cleared as MediaFolders
// is. Without one the coordinator refuses every record session.
class RecordingsFolder {
 public:
  using Func = std::function<std::optional<std::string>()>;
  // Waits for the calls in progress, so a cleared function is never called again.
  void Set(Func f);
  std::optional<std::string> Get() const;

 private:
  mutable std::shared_mutex mu_;
  Func f_;  // guarded by mu_
};

struct SalverinOptions {
  RunFunc run;  // RunWith when empty
  // How long the coordinator has to answer its health check.
  base::Duration health_timeout = std::chrono::seconds(30);
  // The server's own credentials, issued by the coordinator at its start.
  std::vector<salverin::api::server::HostedCredential> credentials;
};

class Salverin {
 public:
  ~Salverin();  // stops the coordinator and waits for its run
  Salverin(const Salverin&) = delete;
  Salverin& operator=(const Salverin&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  const std::string& Base() const { return base_; }
  // Base() followed by "/salverin/v1".
  std::string APIURL() const { return base_ + "/salverin/v1"; }
  // The folders the coordinator's farm folders must lie in.
  MediaFolders& Folders() { return *folders_; }
  // The folder the record sessions of the server's own client must write in.
  RecordingsFolder& Recordings() { return *recordings_; }

  // Whether the coordinator's run has ended, for any reason; WaitDone blocks until it has.
  bool Done() const;
  void WaitDone() const;

  // The kind ("sqlite" or "postgres") and the location (the file, or the address without its
  // password) of the coordinator's database.
  base::Result<std::pair<std::string, std::string>> Database() const;
  // Moves the coordinator's database into the schema "salverin" of the PostgreSQL database at
  // url (the server's own, after it moved there); the next start then uses it. Refusals are
  // kavrin::db::MoveError with the sentence to show.
  base::Result<std::vector<db::CopiedTable>> Follow(const base::Context& ctx,
                                                    const std::string& url);

 private:
  friend base::Result<std::unique_ptr<Salverin>> StartSalverin(const base::Context&,
                                                               const std::string&,
                                                               const std::string&, SalverinOptions);
  Salverin(std::string base, std::string data_dir);
  void Finish(std::optional<base::Error> err);
  std::optional<base::Error> RunError() const;

  const std::string base_;
  const std::string data_dir_;
  std::unique_ptr<salverin::api::server::HostedDatabase> database_;
  const std::shared_ptr<MediaFolders> folders_ = std::make_shared<MediaFolders>();
  const std::shared_ptr<RecordingsFolder> recordings_ = std::make_shared<RecordingsFolder>();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;               // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_: the run's error, when it failed
  base::CancelFunc stop_;
  std::jthread run_;
};

// Starts the coordinator for the server whose data folder and own database address are given.
// Fails with the folder's or listener's error, the coordinator's configuration error, or
// "built-in salverin: " followed by why it did not become healthy (its own error, "not healthy
// after 30s", or the run context's error).
base::Result<std::unique_ptr<Salverin>> StartSalverin(const base::Context& ctx,
                                                      const std::string& data_dir,
                                                      const std::string& server_url,
                                                      SalverinOptions opts = {});

// Records in the coordinator's data folder that its database now lives in PostgreSQL
// ("moved.json", 0600, written whole or not at all).
base::Status WriteMovedMarker(const std::string& data_dir);

}  // namespace kavrin::builtin
