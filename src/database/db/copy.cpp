/*
 * Moves the rows of an SQLite database into PostgreSQL, and finds out whether the PostgreSQL side
 * holds rows or empties it. CopyHolding opens the source transaction; CopyInto then lists the
 * destination's tables and, in one transaction, switches triggers off, empties, copies and
 * recounts the tables, switches triggers on and commits. Each value passes from a source page
 * through PgText into COPY as text. The other steps lean on the order from ListTables, where a
 * referenced table precedes those that refer to it. The source is only read, so its transaction
 * ends in a rollback.
 */
#include "database/db/copy.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "base/time.h"

namespace kavrin::db {

namespace {

struct Column {
  std::string name;
  std::string pg_type;
  bool serial = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
};

// Rows read from the source at a time: the source driver reads a whole result at once, so a
// table is read in pages of its row ids.
constexpr int64_t kReadPage = 5000;

// The destination's tables with their live columns, in foreign-key order.
base::Result<std::vector<Table>> ListTables(const base::Context& ctx, Querier& db) {
  // format_type spells types out, as in "timestamp with time zone" or "boolean", and PgText
  // compares against those spellings.
  auto rows = db.Query(
      ctx,
      "SELECT c.relname::text, a.attname::text, format_type(a.atttypid, a.atttypmod), "
      "coalesce(pg_get_serial_sequence(quote_ident(c.relname), a.attname::text), '') <> '' "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.oid "
      "WHERE n.nspname = current_schema() AND c.relkind = 'r' "
      "AND c.relname <> 'schema_migrations' AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY c.relname, a.attnum");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Table> tables;
  while ((*rows)->Next()) {
    std::string table;
    Column c;
    if (auto st = (*rows)->Scan({&table, &c.name, &c.pg_type, &c.serial}); !st) {
      return std::unexpected(st.error());
    }
    // The query sorts by table name, so a name that differs from the last one opens a new table.
    if (tables.empty() || tables.back().name != table) tables.push_back({table, {}});
    tables.back().columns.push_back(std::move(c));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);

  // A table's references to itself are left out, or it would wait for itself and never be placed.
  // They need no order in the copy either: PostgreSQL checks them at the end of the COPY
  // statement, not row by row.
  auto refs = db.Query(ctx,
                       "SELECT c.conrelid::regclass::text, c.confrelid::regclass::text, "
                       "r.relname::text, f.relname::text "
                       "FROM pg_constraint c JOIN pg_class r ON r.oid = c.conrelid "
                       "JOIN pg_class f ON f.oid = c.confrelid "
                       "JOIN pg_namespace n ON n.oid = r.relnamespace "
                       "WHERE c.contype = 'f' AND n.nspname = current_schema() "
                       "AND c.conrelid <> c.confrelid");
  if (!refs) return std::unexpected(refs.error());
  std::map<std::string, std::set<std::string>> needs;
  while ((*refs)->Next()) {
    std::string from_reg, to_reg, from, to;
    if (auto st = (*refs)->Scan({&from_reg, &to_reg, &from, &to}); !st) {
      return std::unexpected(st.error());
    }
    needs[from].insert(to);
  }
  if (auto err = (*refs)->Err()) return std::unexpected(*err);

  // Passes over the name-sorted list, each placing every table whose references are placed.
  std::vector<Table> order;
  std::set<std::string> placed;
  std::vector<bool> done(tables.size(), false);
  // Each pass places at least one table or fails, so the loop ends. If kids refers to parents, the
  // first pass skips kids and places parents, and the second places kids.
  while (order.size() < tables.size()) {
    bool any = false;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (done[i]) continue;
      // needs[] makes an empty set for a table without references, and all_of over nothing is
      // true, so it is ready at once.
      bool ready = std::all_of(needs[tables[i].name].begin(), needs[tables[i].name].end(),
                               [&](const std::string& n) { return placed.contains(n); });
      if (!ready) continue;
      done[i] = true;
      placed.insert(tables[i].name);
      order.push_back(tables[i]);
      any = true;
    }
    if (!any) return base::Errorf("foreign keys form a cycle");
  }
  return order;
}

// PostgreSQL refuses to truncate a referenced table on its own, so one statement names them all;
// CASCADE also reaches tables outside the list that refer to them. The list must not be empty,
// which CopyInto and Clear check first.
std::string TruncateAll(const std::vector<Table>& tables) {
  std::string sql = "TRUNCATE ";
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdent(tables[i].name);
  }
  return sql + " RESTART IDENTITY CASCADE";
}

// The tables of the current schema that carry triggers of their own (not those that enforce
// foreign keys).
base::Result<std::vector<std::string>> TriggeredTables(const base::Context& ctx, Querier& q) {
  auto rows = q.Query(ctx,
                      "SELECT DISTINCT c.relname::text FROM pg_trigger t "
                      "JOIN pg_class c ON c.oid = t.tgrelid "
                      "JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE n.nspname = current_schema() AND NOT t.tgisinternal "
                      "ORDER BY 1");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  while ((*rows)->Next()) {
    std::string name;
    if (auto st = (*rows)->Scan({&name}); !st) return std::unexpected(st.error());
    out.push_back(std::move(name));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Switches the tables' own triggers off or on again inside a transaction. The copy writes rows
// as the source holds them: what the triggers would derive from them (change counters, change
// lists) is copied with its own tables, and an emptying statement must not derive anything.
base::Status SetTriggers(const base::Context& ctx, Querier& tx,
                         const std::vector<std::string>& tables, bool on) {
  for (const auto& t : tables) {
    // USER leaves the internal foreign-key triggers on, so copied rows are still checked. The
    // switch belongs to the transaction, and a rollback undoes it.
    std::string sql =
        "ALTER TABLE " + QuoteIdent(t) + (on ? " ENABLE" : " DISABLE") + " TRIGGER USER";
    if (auto st = tx.Exec(ctx, sql); !st) return std::unexpected(st.error());
  }
  return base::Ok();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15; as a signed char, 0xab would be negative and
  // index before kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// floor goes to the earlier day before 1970 too: one nanosecond before the epoch is 1969-12-31,
// where truncation would give 1970-01-01.
std::string Day(base::Time t) {
  auto day = std::chrono::floor<date::days>(t);
  return date::format("%Y-%m-%d", date::sys_days(day));
}

base::Result<int64_t> Count(const base::Context& ctx, Querier& q, std::string_view sql) {
  int64_t n = 0;
  if (auto st = q.QueryRow(ctx, sql)->Scan({&n}); !st) return std::unexpected(st.error());
  return n;
}

// One table's rows read from the source in pages of their row ids, as the text the
// destination's columns read.
class PagedRows final : public CopyFromSource {
 public:
  // Builds the page query once; each page runs it with a new $1. The rowid comes first, ahead of
  // the columns, for Values to pick up.
  PagedRows(const base::Context& ctx, Querier& src, const Table& t, std::vector<const Column*> cols)
      : ctx_(ctx), src_(src), cols_(std::move(cols)) {
    std::string list;
    for (const Column* c : cols_) list += (list.empty() ? "" : ", ") + QuoteIdent(c->name);
    read_ = "SELECT rowid, " + list + " FROM " + QuoteIdent(t.name) +
            " WHERE rowid > $1 ORDER BY rowid LIMIT " + std::to_string(kReadPage);
  }

  // Steps to the next row, fetching a page when none is open or the open one has run out. A page
  // shorter than kReadPage was the last: 12,345 rows come as 5000, 5000 and 2345, without a fourth
  // query. False means the end or a failure, and Err tells which.
  bool Next() override {
    if (err_) return false;
    if (!rows_ || !rows_->Next()) {
      if (rows_) {
        if (auto err = rows_->Err()) return Fail(*err);
        rows_.reset();
        if (got_ < kReadPage) return false;
      }
      // last_ is moved by Values, not by Next, so the caller has to take the values of a page's
      // last row before going on, or rows would be read twice.
      auto page = src_.Query(ctx_, read_, {last_});
      if (!page) return Fail(page.error());
      rows_ = std::move(*page);
      got_ = 0;
      // An empty table, or one of exactly 10,000 rows after two full pages, ends here on a page
      // without rows.
      if (!rows_->Next()) {
        if (auto err = rows_->Err()) return Fail(*err);
        return false;
      }
    }
    ++got_;
    ++read_rows_;
    return true;
  }

  base::Result<Args> Values() override {
    std::vector<Value> values = rows_->Values();
    if (values.size() != cols_.size() + 1) {
      return base::Errorf("the local table gave {} columns, not {}", values.size(),
                          cols_.size() + 1);
    }
    if (auto st = Assign(values[0], &last_); !st) return std::unexpected(st.error());
    Args out;
    out.reserve(cols_.size());
    for (size_t c = 0; c < cols_.size(); ++c) {
      auto text = PgText(values[c + 1], cols_[c]->pg_type);
      if (!text) return base::Wrap(text.error(), "column " + cols_[c]->name);
      out.push_back(*text ? Value(std::move(**text)) : Value());
    }
    return out;
  }

  std::optional<base::Error> Err() override { return err_; }
  int64_t Read() const { return read_rows_; }

 private:
  bool Fail(base::Error err) {
    err_ = std::move(err);
    return false;
  }

  // The context, the source and the columns pointed to are borrowed and must outlive this object;
  // CopyTable holds them until CopyFrom returns.
  const base::Context& ctx_;
  Querier& src_;
  std::vector<const Column*> cols_;
  std::string read_;
  std::unique_ptr<Rows> rows_;
  // SQLite row ids can be negative, so paging starts from the lowest int64 and not from 0.
  int64_t last_ = std::numeric_limits<int64_t>::min();
  int64_t got_ = 0;
  int64_t read_rows_ = 0;
  std::optional<base::Error> err_;
};

// Copies one table from the source transaction into the destination transaction (PostgreSQL's
// COPY, each value in the text form its column reads); gives the number of rows read.
base::Result<int64_t> CopyTable(const base::Context& ctx, Querier& src, Tx& dst, const Table& t) {
  // The table name is a bound value here, so it is not quoted; an unknown table gives no rows.
  auto names = src.Query(ctx, "SELECT name FROM pragma_table_info($1)", {t.name});
  if (!names) return std::unexpected(names.error());
  std::set<std::string> have;
  while ((*names)->Next()) {
    std::string n;
    if (auto st = (*names)->Scan({&n}); !st) return std::unexpected(st.error());
    have.insert(std::move(n));
  }
  if (auto err = (*names)->Err()) return std::unexpected(*err);
  if (have.empty()) return 0;  // the source has no such table: it stays empty

  std::vector<const Column*> cols;
  std::vector<std::string> names_out;
  for (const Column& c : t.columns) {
    // A column only PostgreSQL has is left out of the COPY's list and takes its default; one only
    // the source has is never read.
    if (!have.contains(c.name)) continue;
    cols.push_back(&c);
    names_out.push_back(c.name);
  }
  if (cols.empty()) return base::Errorf("the local table shares no column with Postgres");
  PagedRows rows(ctx, src, t, cols);
  auto copied = dst.CopyFrom(ctx, t.name, names_out, rows);
  if (!copied) return std::unexpected(copied.error());
  if (*copied != rows.Read()) {
    return base::Errorf("read {} rows, wrote {}", rows.Read(), *copied);
  }
  return rows.Read();
}

// Sets the sequences so that the next insert gets a free key. The false makes nextval return the
// set value itself: ids 7 and 9 lead to 10, and an empty table to 0 + 1 = 1.
base::Status ResetSequences(const base::Context& ctx, Tx& dst, const Table& t) {
  for (const Column& c : t.columns) {
    if (!c.serial) continue;
    std::string sql = fmt::format(
        "SELECT setval(pg_get_serial_sequence($1, $2), coalesce(max({}), 0) + 1, false) FROM {}",
        QuoteIdent(c.name), QuoteIdent(t.name));
    // pg_get_serial_sequence parses its first argument as an identifier, so the table is quoted,
    // but takes the column name literally.
    if (auto st = dst.Exec(ctx, sql, {QuoteIdent(t.name), c.name}); !st) {
      return std::unexpected(st.error());
    }
  }
  return base::Ok();
}

// src should already be a transaction: the pages are separate queries, and the transaction is what
// makes them show one state of the data.
base::Result<std::vector<CopiedTable>> CopyInto(const base::Context& ctx, Querier& src,
                                                Pool& destination) {
  // Runs before the transaction begins, so a cycle of foreign keys is reported with nothing to
  // undo.
  auto tables = ListTables(ctx, destination);
  if (!tables) return std::unexpected(tables.error());
  auto tx = destination.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  Tx& dst = **tx;
  // The rollback uses a background context, because a cancelled ctx may be the reason for the
  // failure.
  auto fail = [&](base::Error err) -> base::Result<std::vector<CopiedTable>> {
    (void)dst.Rollback(base::Context::Background());
    return std::unexpected(std::move(err));
  };
  if (tables->empty()) return fail(base::Errorf("the Postgres database has no tables"));
  auto triggered = TriggeredTables(ctx, dst);
  if (!triggered) return fail(triggered.error());
  // Has to precede the TRUNCATE, which can fire triggers too.
  if (auto st = SetTriggers(ctx, dst, *triggered, false); !st) return fail(st.error());
  if (auto st = dst.Exec(ctx, TruncateAll(*tables)); !st) {
    return fail(base::Wrap(st.error(), "clear target"));
  }
  std::vector<CopiedTable> out;
  for (const Table& t : *tables) {
    auto n = CopyTable(ctx, src, dst, t);
    if (!n) return fail(base::Wrap(n.error(), "copy " + t.name));
    if (auto st = ResetSequences(ctx, dst, t); !st) {
      return fail(base::Wrap(st.error(), "sequences for " + t.name));
    }
    out.push_back({t.name, *n});
  }
  for (const CopiedTable& c : out) {
    auto found = Count(ctx, dst, "SELECT count(*) FROM " + QuoteIdent(c.name));
    if (!found) return fail(found.error());
    if (*found != c.rows) {
      return fail(base::Errorf("copy {}: wrote {} rows, found {}", c.name, c.rows, *found));
    }
  }
  // Done before the commit, so that other sessions never see the triggers off.
  if (auto st = SetTriggers(ctx, dst, *triggered, true); !st) return fail(st.error());
  if (auto st = dst.Commit(ctx); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The column's type decides how a stored value reads: the integer 0 becomes "false" for boolean,
// "1970-01-01" for date and "0" for bigint.
base::Result<std::optional<std::string>> PgText(const Value& v, std::string_view pg_type) {
  // A prefix test, so forms with a precision or time zone match as well.
  const bool timestamp = pg_type.starts_with("timestamp");
  const bool is_date = pg_type == "date";
  const bool boolean = pg_type == "boolean";
  const bool bytea = pg_type == "bytea";
  struct Visit {
    bool timestamp, is_date, boolean, bytea;
    std::string_view type;
    base::Result<std::optional<std::string>> operator()(std::monostate) const {
      return std::nullopt;
    }
    base::Result<std::optional<std::string>> operator()(bool b) const {
      return std::string(b ? "true" : "false");
    }
    base::Result<std::optional<std::string>> operator()(int64_t i) const {
      // Integers in time columns count nanoseconds since 1970: 1614834367500000000 gives
      // 2021-03-04T05:06:07.5Z.
      if (timestamp) return base::FormatRFC3339(base::FromUnixNanos(i));
      if (is_date) return Day(base::FromUnixNanos(i));
      if (boolean) return std::string(i != 0 ? "true" : "false");
      return std::to_string(i);
    }
    base::Result<std::optional<std::string>> operator()(double d) const {
      // fmt's {} writes the shortest text that reads back as the same double, so 0.1 stays 0.1.
      return fmt::format("{}", d);
    }
    base::Result<std::optional<std::string>> operator()(const std::string& s) const {
      if (bytea) return Hex(s);
      // Text goes out as stored, also for date, array and JSON columns; PostgreSQL parses it and
      // refuses what it cannot read.
      return s;
    }
    base::Result<std::optional<std::string>> operator()(const Bytes& b) const {
      if (bytea) return Hex(b.data);
      return b.data;
    }
    base::Result<std::optional<std::string>> operator()(base::Time t) const {
      if (is_date) return Day(t);
      return base::FormatRFC3339(t);
    }
    base::Result<std::optional<std::string>> operator()(base::Duration d) const {
      return base::Errorf("unsupported value duration({}) for {}", base::FormatDuration(d), type);
    }
    base::Result<std::optional<std::string>> operator()(const Json& j) const { return j.text; }
    base::Result<std::optional<std::string>> operator()(const Array&) const {
      return base::Errorf("unsupported value array for {}", type);
    }
  };
  return std::visit(Visit{timestamp, is_date, boolean, bytea, pg_type}, v.v);
}

base::Result<HeldCopy> CopyHolding(const base::Context& ctx, Querier& source, Pool& destination) {
  auto tx = source.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // std::function needs a copyable callable, so the transaction and the flag are shared, and
  // copies of release act on the same pair.
  std::shared_ptr<Tx> held(std::move(*tx));
  auto copied = CopyInto(ctx, *held, destination);
  if (!copied) {
    (void)held->Rollback(base::Context::Background());
    return std::unexpected(copied.error());
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  HeldCopy out;
  out.tables = std::move(*copied);
  out.release = [held, once]() -> base::Status {
    // exchange returns false to one caller only, even across threads, so a single rollback runs.
    if (once->exchange(true)) return base::Ok();
    return held->Rollback(base::Context::Background());
  };
  return out;
}

base::Result<std::vector<CopiedTable>> Copy(const base::Context& ctx, Querier& source,
                                            Pool& destination) {
  // The destination is committed once this succeeds and the source was only read, so a failing
  // release loses no data and its status is dropped.
  auto held = CopyHolding(ctx, source, destination);
  if (!held) return std::unexpected(held.error());
  (void)held->release();
  return std::move(held->tables);
}

base::Result<bool> HasData(const base::Context& ctx, Querier& db, const SeededRows& seeded) {
  auto tables = ListTables(ctx, db);
  if (!tables) return std::unexpected(tables.error());
  for (const Table& t : *tables) {
    auto it = seeded.find(t.name);
    // Reading allowed + 1 rows is enough to decide without counting a large table: with one seeded
    // user the count stops at 2, which is above 1.
    const int64_t allowed = it == seeded.end() ? 0 : it->second;
    auto n = Count(ctx, db,
                   fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT {}) t",
                               QuoteIdent(t.name), allowed + 1));
    if (!n) return std::unexpected(n.error());
    if (*n > allowed) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> Populated(const base::Context& ctx, Querier& db) {
  auto tables = ListTables(ctx, db);
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> out;
  for (const Table& t : *tables) {
    auto n =
        Count(ctx, db,
              fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT 1) t", QuoteIdent(t.name)));
    if (!n) return std::unexpected(n.error());
    if (*n > 0) out.push_back(t.name);
  }
  return out;
}

// Keeps the triggers off around the TRUNCATE and on again before the commit, as CopyInto does. A
// schema without tables returns early, since TruncateAll needs a name.
base::Status Clear(const base::Context& ctx, Querier& db) {
  auto tables = ListTables(ctx, db);
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) return base::Ok();
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto fail = [&](base::Error err) -> base::Status {
    (void)(*tx)->Rollback(base::Context::Background());
    return std::unexpected(std::move(err));
  };
  auto triggered = TriggeredTables(ctx, **tx);
  if (!triggered) return fail(triggered.error());
  if (auto st = SetTriggers(ctx, **tx, *triggered, false); !st) return fail(st.error());
  if (auto st = (*tx)->Exec(ctx, TruncateAll(*tables)); !st) return fail(st.error());
  if (auto st = SetTriggers(ctx, **tx, *triggered, true); !st) return fail(st.error());
  return (*tx)->Commit(ctx);
}

}  // namespace kavrin::db
