// The server's local child processes: the media worker (the program's own "worker" command) is
// started once the server's port listens and kept running for the life of the run, restarted
// with a growing delay whenever it exits, and stopped with SIGTERM (then SIGKILL) at the end.
// Supervise is also what a worker-node runner uses for its children.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "media/credential/transport.h"

namespace kavrin::builtin {

// One child process: a log label, the arguments after the program path (the command word first)
// and the "NAME=value" entries that it gets on top of what it inherits.
struct Child {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

struct SuperviseOptions {
  // After SIGTERM, how long a child may take before it is killed.
  base::Duration stop_delay = std::chrono::seconds(15);
  // The first restart delay; it doubles up to max_delay, and a run longer than long_run restarts
  // after first_delay again.
  base::Duration first_delay = std::chrono::seconds(1);
  base::Duration max_delay = std::chrono::seconds(60);
  base::Duration long_run = std::chrono::seconds(60);
};

// Runs the program once in a process group of its own with exactly the environment environ
// ("NAME=value" entries) and KAVRIN_SUPERVISOR_PID, this process's id, its standard output and
// error being ours, until it exits; it gets SIGTERM when this process dies. When ctx ends
// first, the group gets SIGTERM and, stop_delay later, SIGKILL. Whatever is left of the group
// when the child has gone is killed. The error tells how it ended (none for exit status 0).
base::Status RunOnce(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& environ,
                     base::Duration stop_delay);

// Runs the child again and again until ctx ends, logging each start and exit; returns only once
// the child has ended.
void Supervise(const base::Context& ctx, const std::string& program, const Child& child,
               const std::vector<std::string>& environ, const SuperviseOptions& opts = {});

// The part of the server's environment that a child inherits: the system's variables and the
// media worker's own settings, never the server's secrets. The child's entries follow and win
// over inherited ones of the same name.
std::vector<std::string> ChildEnviron(const base::Env& env, const std::vector<std::string>& added);
// The same from inherited entries already picked by ChildEnviron.
std::vector<std::string> ChildEnviron(const std::vector<std::string>& inherited,
                                      const std::vector<std::string>& added);

// What the server knows when its port listens.
struct Local {
  std::string data_dir;
  std::string api_url;  // the server's own loopback address
  std::string worker_token;
  bool media_worker = false;
  std::string media_root;  // empty means "/"
  std::string work_dir;    // the work folder, which holds the children's "hls" and "salverin"
  // The socket through which the media worker hands over the files of direct play; empty: none.
  std::string file_socket;
  // The server's environment entries a child inherits (ChildEnviron of the server's environment).
  std::vector<std::string> inherited;
  // The built-in farm coordinator's Base() when it runs here: a farm worker child then runs
  // beside it, and this computer's farm worker (farm_worker_id) is enabled there once known.
  std::string salverin_base;
  std::string farm_worker_id;
  // Sends the enable requests, signed with the server's admin credential (the worker routes are
  // the administrator's); needed when salverin_base is set.
  std::shared_ptr<salverin::media::credential::RoundTripper> farm_client;
};

// The children to run: the media worker when the local-worker switch is on, and the farm worker
// when the built-in coordinator runs. Both share this computer's slot ledger, "slots" of the data
// folder with its capacities in "slots.json" there, unless SLOTS_DIR names another folder, so a
// viewer's encode pauses a background encode of the farm until the viewer stops.
std::vector<Child> Children(const Local& l, const std::string& host_name,
                            const std::string& work_dir);

// The shared slot ledger's folder and configuration file of the children: SLOTS_DIR and
// SLOTS_CONFIG of the server's environment when set, else "slots" and "slots.json" of the data
// folder.
std::pair<std::string, std::string> SlotLedger(const Local& l);

// The capacities a new ledger of a computer with this many cores gets: as many software encodes
// at a time as the server's own farm worker runs (LocalSoftwareSlots), which a viewer takes over
// from background encodes; no hardware slots, so encodes on a GPU are not held back.
std::string DefaultSlots(unsigned cores);

struct StartOptions {
  // The program the children run; empty for this process's own executable.
  std::string program;
  SuperviseOptions supervise;
};

// Creates the work folder's "hls" and "salverin" folders (0700), the default slot ledger's folder
// and its configuration file when they are missing, and starts supervising every
// child; returns at once with the supervising threads, which end once ctx ended and the children
// have stopped: Wait, or the owner going away, joins them. Fails with "cannot find executable
// path" or a folder's error; nothing runs then.
base::Result<std::unique_ptr<base::Tasks>> Start(const base::Context& ctx, const Local& l,
                                                 StartOptions opts = {});

// Waits until the coordinator at api_url ("…/salverin/v1") knows the worker id (GET
// /workers/{id} answers 200; until then it asks again every retry) and enables it once (POST
// /workers/{id}/enable). Logs "local salverin worker enabled", or "enable local salverin worker"
// with the error when the coordinator refuses; returns early when ctx ends. The client signs the
// requests.
// At the worker's first enabling (the coordinator knows it, switched off), its light slots and
// its software encode slots are raised to light_slots and software_slots first (one PATCH
// /workers/{id} with {"concurrency"} and {"software_slots"}) where they are fewer; 0 leaves them
// as they are.
void EnableLocalWorker(const base::Context& ctx, salverin::media::credential::RoundTripper& client,
                       const std::string& api_url, const std::string& id,
                       base::Duration retry = std::chrono::seconds(1), int light_slots = 0,
                       int software_slots = 0);

// The light slots of the server's own farm worker on a computer with this many cores: one per
// core, at least 2 (the farm's default) and at most 16. Probes take a few milliseconds of CPU
// each, so a library's probes go as fast as the claims that hand them out, and a claim hands out
// as many as there are free slots.
int LocalLightSlots(unsigned cores);

// The software encodes the server's own farm worker runs at once on a computer with this many
// cores: one for every four cores (rounded to the nearest), at least 1 (the farm's default) and
// at most 8. A software encode keeps about four cores busy.
int LocalSoftwareSlots(unsigned cores);

}  // namespace kavrin::builtin
