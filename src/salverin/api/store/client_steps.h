// The client step feed: an outside client's own steps read from the tasks table, the active ones
// and those changed or finished after a position. The position is a Cursor: the change stamp and
// id of the last step seen, written as text for the client to send back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"

namespace salverin::api::store {

inline const base::Sentinel ErrInvalidCursor{"invalid cursor"};

// A position in a client's step history: the change time of a step and its id, ordered by time,
// then by id as bytes. The zero cursor (zero time, empty id) is the start of the feed. Times are
// kept to the microsecond, the precision of the stored change stamps.
struct Cursor {
  base::Time at{};
  std::string id;

  // "" for the zero cursor, else the UTC time with exactly six fraction digits and "Z", "|", the
  // id: "2025-03-01T12:00:05.000000Z|abc".
  std::string String() const;
  bool IsZero() const { return at == base::Time{} && id.empty(); }
  // This cursor comes later than other: a later time, or the same time and a greater id.
  bool After(const Cursor& other) const;
  bool operator==(const Cursor&) const = default;
};

// The empty text is the zero cursor. Otherwise the text is cut at its first "|": the time before
// it (RFC 3339, any fraction, any offset) and the id after it. Failures wrap ErrInvalidCursor.
base::Result<Cursor> ParseCursor(std::string_view text);

// One row of the feed.
struct ClientStepRow {
  std::string id;
  std::string external_id;
  std::string step_type;  // "transcode" when the row has none
  std::string title;
  std::string state;
  std::string error;
  std::string progress_json;  // empty when none was reported
  std::string worker_id;
  std::string worker_hostname;  // empty when the step has no worker or the worker is gone
  std::string slot;
  int64_t priority = 0;
  std::string pause_mode;
  std::string group;
  base::Time created_at{};  // the zero time when the stored text does not parse
  std::optional<base::Time> started_at;
  base::Time updated_at{};  // the change stamp, to the microsecond

  Cursor CursorOf() const { return Cursor{updated_at, id}; }
};

class ClientStepStore {
 public:
  virtual ~ClientStepStore() = default;
  // The client's pending, assigned, running and awaiting-approval steps, by cursor.
  virtual base::Result<std::vector<ClientStepRow>> ListActive(const base::Context& ctx,
                                                              std::string_view client) = 0;
  // At most limit of the client's steps, of any state, after the cursor, by cursor.
  virtual base::Result<std::vector<ClientStepRow>> ListChangedSince(const base::Context& ctx,
                                                                    std::string_view client,
                                                                    const Cursor& after,
                                                                    int64_t limit) = 0;
  // The newest limit of the client's succeeded, failed and cancelled steps after the cursor,
  // oldest of them first.
  virtual base::Result<std::vector<ClientStepRow>> ListFinishedSince(const base::Context& ctx,
                                                                     std::string_view client,
                                                                     const Cursor& after,
                                                                     int64_t limit) = 0;
};

std::shared_ptr<ClientStepStore> NewClientStepStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
