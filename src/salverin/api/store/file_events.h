// The file-event journal and the libraries each client follows. Clients of the coordinator
// follow libraries and replay what happened to their files from the journal, by sequence number,
// after the last event they saw.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::db {
class Querier;
}

namespace salverin::api::store {

// What happened to a file: "new", "probed", "changed", "removed", "workflow_result",
// "workflow_failed". The journal stores any kind it is given.
using FileEventKind = std::string;

struct FileEvent {
  int64_t seq = 0;  // numbered by the database; only grows, never reused
  std::string library_id;
  std::string file_id;
  FileEventKind kind;
  base::Time at;
  std::string client;   // empty: for every follower; else the one client it is for
  std::string payload;  // JSON text; empty for plain file events
};
// {"seq", "library_id", "file_id", "kind", "at", "client", "payload"}; client and payload are left
// out when empty.
void to_json(nlohmann::ordered_json& j, const FileEvent& e);

// The journal's text form of a time: UTC, RFC 3339 with exactly nine fraction digits, so that
// texts order as the instants do ("2024-05-01T10:00:00.500000000Z").
std::string FormatEventTime(base::Time t);

class FileEventStore {
 public:
  virtual ~FileEventStore() = default;
  // Journals the event (a zero time means now) and gives its number; on success the record
  // carries the number and the written time.
  virtual base::Result<int64_t> Append(const base::Context& ctx, FileEvent& e) = 0;
  // Append for every event, in order, in one transaction: all of them or none.
  virtual base::Status AppendMany(const base::Context& ctx, std::vector<FileEvent>& events) = 0;
  // The greatest number in the journal; 0 when it is empty.
  virtual base::Result<int64_t> LatestSeq(const base::Context& ctx) = 0;
  // At most `limit` events after `after`, in order, of the libraries, that are for every
  // follower or for `client` itself.
  virtual base::Result<std::vector<FileEvent>> ListSince(
      const base::Context& ctx, std::string_view client, int64_t after,
      const std::vector<std::string>& library_ids, int64_t limit) = 0;
  // The smallest number in the journal; 0 when it is empty.
  virtual base::Result<int64_t> OldestSeq(const base::Context& ctx) = 0;
  // Deletes the events before the cut-off; how many.
  virtual base::Result<int64_t> Prune(const base::Context& ctx, base::Time cutoff) = 0;
};

// FileEventStore::Append on a pool or inside another store's transaction. Whoever appends inside
// a transaction holds the journal's order: no other append may run between its insert and its
// commit (see journal::FileEventService).
base::Result<int64_t> AppendFileEventOn(const base::Context& ctx, kavrin::db::Querier& q,
                                        FileEvent& e);

class ClientLibraryStore {
 public:
  virtual ~ClientLibraryStore() = default;
  // Records that the client follows the library; following it again changes nothing.
  virtual base::Status Follow(const base::Context& ctx, std::string_view client,
                              std::string_view library_id) = 0;
  // The libraries the client follows, in the order it first followed them.
  virtual base::Result<std::vector<std::string>> ListFollowed(const base::Context& ctx,
                                                              std::string_view client) = 0;
  // Whether there was a follow to remove.
  virtual base::Result<bool> Unfollow(const base::Context& ctx, std::string_view client,
                                      std::string_view library_id) = 0;
};

}  // namespace salverin::api::store
