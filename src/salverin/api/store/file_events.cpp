// The file-event journal and the followed-libraries repository.
#include "salverin/api/store/file_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

void to_json(nlohmann::ordered_json& j, const FileEvent& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.seq;
  j["library_id"] = e.library_id;
  j["file_id"] = e.file_id;
  j["kind"] = e.kind;
  // Clients get the general RFC 3339 form, not the fixed nine-digit form kept in the table: a
  // whole second reads "2024-05-01T10:00:00Z" here.
  j["at"] = base::FormatRFC3339(e.at);
  if (!e.client.empty()) j["client"] = e.client;
  if (!e.payload.empty()) j["payload"] = e.payload;
}

std::string FormatEventTime(base::Time t) {
  // Floor, not truncation, keeps the remainder between 0 and 999999999 even before 1970: half a
  // second before the epoch becomes second -1 plus 500000000 ns, never a negative fraction.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  std::string s = FormatTime(seconds);  // "...SSZ"
  // The "Z" comes off so that the fraction can go between the seconds and a new "Z"; the zero
  // padding makes 100 ms ".100000000".
  s.pop_back();
  return s + fmt::format(".{:09d}Z", nanos);
}

base::Result<int64_t> AppendFileEventOn(const base::Context& ctx, kavrin::db::Querier& q,
                                        FileEvent& e) {
  // The time is settled in a local first, so a failed insert leaves the caller's event as it was.
  const base::Time at = e.at == base::Time{} ? base::Now() : e.at;
  int64_t seq = 0;
  if (auto st =
          q.QueryRow(ctx,
                     "INSERT INTO file_events (library_id, file_id, kind, at, "
                     "client, payload_json) VALUES ($1, $2, $3, $4, $5, $6) "
                     "RETURNING seq",
                     {e.library_id, e.file_id, e.kind, FormatEventTime(at), e.client, e.payload})
              ->Scan({&seq});
      !st) {
    return base::Wrap(st.error(), "append file event");
  }
  e.seq = seq;
  e.at = at;
  return seq;
}

namespace {

namespace kdb = kavrin::db;
using internal::RowsOf;

// Library lists are matched in chunks of at most this many placeholders.
constexpr size_t kLibraryChunk = 1000;

class FileEventStoreImpl : public FileEventStore {
 public:
  explicit FileEventStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<int64_t> Append(const base::Context& ctx, FileEvent& e) override {
    return AppendFileEventOn(ctx, *pool_, e);
  }

  base::Status AppendMany(const base::Context& ctx, std::vector<FileEvent>& events) override {
    if (events.empty()) return base::Ok();
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin tx");
    // Numbers and times are written into a copy, which replaces the caller's list only after the
    // commit. If an insert or the commit fails, the caller's events carry no numbers that were
    // never journaled.
    std::vector<FileEvent> written = events;
    for (FileEvent& e : written) {
      // Leaves before Commit, so the events already inserted in this transaction are not kept.
      if (auto seq = AppendFileEventOn(ctx, **begun, e); !seq) return std::unexpected(seq.error());
    }
    if (auto st = (*begun)->Commit(ctx); !st) return base::Wrap(st.error(), "commit file events");
    events = std::move(written);
    return base::Ok();
  }

  base::Result<int64_t> LatestSeq(const base::Context& ctx) override {
    // An aggregate over an empty table still yields one row, holding NULL; COALESCE makes it 0 so
    // the scan into an integer works.
    return Edge(ctx, "SELECT COALESCE(max(seq), 0) FROM file_events");
  }

  base::Result<std::vector<FileEvent>> ListSince(const base::Context& ctx, std::string_view client,
                                                 int64_t after,
                                                 const std::vector<std::string>& library_ids,
                                                 int64_t limit) override {
    std::vector<FileEvent> out;
    // With no libraries the loop never runs, so the result is empty and no invalid "IN ()" is
    // sent. 2500 libraries make three queries, of 1000, 1000 and 500.
    for (size_t at = 0; at < library_ids.size(); at += kLibraryChunk) {
      const size_t n = std::min(kLibraryChunk, library_ids.size() - at);
      // The argument order must follow the placeholder numbers: $1 and $2 are fixed, the n
      // libraries take $3 to $(n+2), and the limit comes last as $(n+3). For a chunk of 500 that
      // is $3 to $502, then $503.
      kdb::Args args = {after, client};
      std::string in;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) in += ',';
        in += fmt::format("${}", i + 3);
        args.emplace_back(library_ids[at + i]);
      }
      args.emplace_back(limit);
      auto rows = pool_->Query(
          ctx,
          fmt::format("SELECT seq, library_id, file_id, kind, at, client, payload_json FROM "
                      "file_events WHERE seq > $1 AND (client = '' OR client = $2) AND "
                      "library_id IN ({}) ORDER BY seq LIMIT ${}",
                      in, n + 3),
          args);
      if (!rows) return base::Wrap(rows.error(), "list file events");
      while ((*rows)->Next()) {
        FileEvent e;
        std::string time;
        if (auto st = (*rows)->Scan(
                {&e.seq, &e.library_id, &e.file_id, &e.kind, &time, &e.client, &e.payload});
            !st) {
          return base::Wrap(st.error(), "scan file event");
        }
        e.at = ParseTime(time);
        out.push_back(std::move(e));
      }
      // Next() also returns false when reading breaks off, so without this check a partial list
      // would pass for a complete one.
      if (auto err = (*rows)->Err()) return base::Wrap(*err, "list file events");
    }
    // Chunks of libraries each gave their first `limit` events: the first `limit` of them all.
    if (library_ids.size() > kLibraryChunk) {
      // Any event among the first `limit` overall is also among the first `limit` of its own
      // chunk, so sorting and cutting loses nothing. With limit 2, chunks giving 2 and 1, 3 merge
      // to 1, 2, 3 and are cut to 1, 2. A single chunk already comes sorted and limited from the
      // query.
      std::sort(out.begin(), out.end(),
                [](const FileEvent& a, const FileEvent& b) { return a.seq < b.seq; });
      // The sign test comes first because a negative limit cast to size_t would become a huge
      // number; such a limit cuts nothing here.
      if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    }
    return out;
  }

  base::Result<int64_t> OldestSeq(const base::Context& ctx) override {
    return Edge(ctx, "SELECT COALESCE(min(seq), 0) FROM file_events");
  }

  base::Result<int64_t> Prune(const base::Context& ctx, base::Time cutoff) override {
    // The comparison is between texts, so the cut-off must use the same fixed-width form as the
    // stored times. An event exactly at the cut-off stays.
    auto n = RowsOf(
        pool_->Exec(ctx, "DELETE FROM file_events WHERE at < $1", {FormatEventTime(cutoff)}));
    if (!n) return base::Wrap(n.error(), "prune file events");
    return *n;
  }

 private:
  // Expects a query that always gives one row with one non-NULL integer, which is why both callers
  // use COALESCE.
  base::Result<int64_t> Edge(const base::Context& ctx, std::string_view sql) {
    int64_t seq = 0;
    if (auto st = pool_->QueryRow(ctx, sql)->Scan({&seq}); !st) {
      return base::Wrap(st.error(), "file event edge");
    }
    return seq;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

class ClientLibraryStoreImpl : public ClientLibraryStore {
 public:
  explicit ClientLibraryStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status Follow(const base::Context& ctx, std::string_view client,
                      std::string_view library_id) override {
    // On a conflict the existing row keeps its created_at, and with it the library's place in
    // ListFollowed.
    if (auto r = pool_->Exec(ctx,
                             "INSERT INTO client_libraries (client, library_id, created_at) "
                             "VALUES ($1, $2, $3) ON CONFLICT (client, library_id) DO NOTHING",
                             {client, library_id, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "follow library");
    }
    return base::Ok();
  }

  base::Result<std::vector<std::string>> ListFollowed(const base::Context& ctx,
                                                      std::string_view client) override {
    // created_at is kept in whole seconds, so library_id decides the order of follows made within
    // the same second.
    auto rows = pool_->Query(ctx,
                             "SELECT library_id FROM client_libraries WHERE client = $1 ORDER "
                             "BY created_at, library_id",
                             {client});
    if (!rows) return base::Wrap(rows.error(), "list followed libraries");
    std::vector<std::string> out;
    while ((*rows)->Next()) {
      std::string id;
      if (auto st = (*rows)->Scan({&id}); !st) {
        return base::Wrap(st.error(), "list followed libraries");
      }
      out.push_back(std::move(id));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list followed libraries");
    return out;
  }

  base::Result<bool> Unfollow(const base::Context& ctx, std::string_view client,
                              std::string_view library_id) override {
    auto n = RowsOf(
        pool_->Exec(ctx, "DELETE FROM client_libraries WHERE client = $1 AND library_id = $2",
                    {client, library_id}));
    if (!n) return base::Wrap(n.error(), "unfollow library");
    // The pair is unique, as the conflict clause in Follow requires, so the count is 0 or 1; a
    // missing follow is false, not an error.
    return *n > 0;
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<FileEventStore> NewFileEventStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<FileEventStoreImpl>(std::move(pool));
}

std::shared_ptr<ClientLibraryStore> NewClientLibraryStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<ClientLibraryStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
