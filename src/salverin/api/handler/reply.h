// The reply forms every coordinator endpoint shares: compact JSON with a final newline, the
// error envelope {"error":{"code":...,"message":...}}, the list envelope, the paging parameters of
// the paged lists and the frames of the event streams.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/http/http.h"

namespace salverin::api::handler {

// Writes "Content-Type: application/json", the status, then v as compact JSON ("<", ">" and "&"
// inside strings escaped) and one newline. A body that cannot be written is cut short.
void Encode(base::http::ResponseWriter& w, int status, const nlohmann::json& v);
void Encode(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);

// The error envelope.
void EncodeError(base::http::ResponseWriter& w, int status, std::string_view code,
                 std::string_view message);

// The message of a 400 for a request body that is not the JSON the endpoint takes.
inline constexpr char kBadBody[] = "invalid JSON body";

// Whether a write failed because a disk (or the database's) is full, however it was wrapped.
bool DiskFull(const base::Error& err);

// The envelope of a failure the caller did not cause: 507 DISK_FULL with a sentence that says
// what to do when a disk is full (the cause goes to the log), else 500 with the code and the
// error's message.
void EncodeFailure(base::http::ResponseWriter& w, std::string_view code, const base::Error& err);

// The effective limit and offset of a paged list: limit 50 when absent, not a whole number or 0
// or less, at most 200; offset 0 when absent, not a whole number or negative. Never an error.
struct Page {
  int64_t limit = 50;
  int64_t offset = 0;
};
Page ParsePagination(const base::http::Request& r);

// The list envelope: items (never null), total, offset, limit, in that order.
nlohmann::ordered_json Collection(nlohmann::json items, int64_t total, int64_t offset,
                                  int64_t limit);

// Starts an event stream: its headers and status 200.
void BeginEventStream(base::http::ResponseWriter& w);
// One event-stream frame: "id: <id>" when id is not empty, "data: <compact JSON>", an empty line,
// then a flush. A value that cannot be encoded writes nothing.
base::Status WriteSSEFrame(base::http::ResponseWriter& w, std::string_view id,
                           const nlohmann::json& v);
// The keep-alive comment of the long streams.
base::Status WriteKeepAlive(base::http::ResponseWriter& w);

}  // namespace salverin::api::handler
