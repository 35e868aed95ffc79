// The encode-slot ledger: one budget of software and hardware encode slots shared by every
// encoding process of a computer.
//
// All coordination goes through files in one folder and advisory whole-file locks (flock) on
// them: a slot is held while its slot file is locked, a waiter is live while its waiter file is
// locked. A process that dies loses its locks, and so its slots and its place in the queue, at
// once. Waiters are served by priority, then in order of arrival; a waiter that outranks a
// holder marks it for preemption, and a supervised holder pauses its ffmpeg process group, gives
// the slot up and waits for it again at its own priority.
//
// The folder is shared between processes, so its files are opened without following symbolic
// links and only when they are regular files of this process's user or the folder's owner.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::slots {

using Class = std::string;
using Priority = int64_t;

inline const char kSoftware[] = "software";
inline const char kHardware[] = "hardware";

struct Request {
  slots::Class slot_class;
  slots::Priority priority = 0;
  std::string owner;  // who holds the slot, e.g. "salverin:" and a task id
  // The waiter's place among waiters of its priority (nanoseconds of the clock); 0: when it
  // starts waiting. A holder that gave its slot up and waits for it again passes the arrival of
  // its first wait (Lease::Arrival), so waiters that came after it do not go first.
  int64_t arrival = 0;
};

// What a holder writes into its slot file.
struct Holder {
  std::string slot;  // the slot file's name, e.g. "software.0"
  int64_t pid = 0;
  slots::Priority priority = 0;
  std::string owner;
  std::string since;  // RFC 3339 with fractional seconds, UTC

  bool operator==(const Holder&) const = default;
};
void to_json(nlohmann::json& j, const Holder& h);
void to_json(nlohmann::ordered_json& j, const Holder& h);
void from_json(const nlohmann::json& j, Holder& h);

struct ClassUsage {
  int64_t total = 0;
  int64_t used = 0;
  std::vector<Holder> holders;
};
void to_json(nlohmann::json& j, const ClassUsage& u);
void to_json(nlohmann::ordered_json& j, const ClassUsage& u);

// A signal that fires once and can be waited for together with a context.
class Event {
 public:
  void Fire();
  bool Fired() const;
  // True when the event fired, false when the context ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

class Lease;

// One process's view of the ledger; a plain value. The zero Ledger is disabled.
struct Ledger {
  std::string dir;
  int64_t software = 0;
  int64_t hardware = 0;

  bool Enabled() const { return !dir.empty() && software + hardware > 0; }
  int64_t Capacity(std::string_view cls) const;
  // "software" and "hardware" with their capacity and holders; empty when disabled.
  std::map<Class, ClassUsage> Usage() const;
  // Waits for a slot of the request's class (polling every 100 ms) and returns a lease holding
  // it; a disabled ledger or a class without capacity returns at once a lease that holds
  // nothing. A cancelled context gives its error.
  base::Result<std::unique_ptr<Lease>> Acquire(const base::Context& ctx, Request req) const;
};

// The ledger of the configuration file ({"software": n, "hardware": n}); disabled when the
// folder or path is empty or the file does not exist. Never creates the folder.
base::Result<Ledger> Load(const std::string& dir, const std::string& config_path);

// One caller's claim on a slot. Safe to use from several threads.
class Lease {
 public:
  Lease(Ledger ledger, Request req);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const Class& GetClass() const { return req_.slot_class; }
  bool Active() const;
  // Fires when the held slot is marked for preemption; never fires without a slot. After a
  // re-acquire a new call returns the new slot's event.
  std::shared_ptr<const Event> Preempted() const;
  // Gives the held slot back; without one it does nothing.
  void Release();
  // The place the lease waited at (see Request::arrival); 0 before it waited. A lease that
  // waits again, after a preemption, keeps it.
  int64_t Arrival() const;
  // A supervisor hook for ffexec::Run: on preemption it pauses the command's group, releases,
  // waits for a slot again at its own priority and resumes the group. on_pause is told true
  // after a pause and false after a resume.
  ffexec::SupervisorHook Supervise(std::function<void(bool)> on_pause = {});

  struct Held;

 private:
  friend struct Ledger;
  // Registers as a waiter and waits for a slot, which the lease then holds.
  base::Status Wait(const base::Context& ctx);

  Ledger ledger_;
  Request req_;
  mutable std::mutex mu_;
  std::unique_ptr<Held> held_;
  std::shared_ptr<Event> never_ = std::make_shared<Event>();
};

}  // namespace salverin::media::slots
