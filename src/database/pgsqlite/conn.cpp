// Dialect sets, pooled handles on SQLite files, connections and the per-file write gate.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "database/pgsqlite/internal.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {

namespace {
// Finished statements a set keeps.
constexpr size_t kRewriteCacheSize = 4096;
}  // namespace

struct Set::Impl {
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_mutex mu;  // guards funcs
  std::vector<RewriteFunc> funcs;
  // Raised by every registration, so translations made before it are not kept or reused.
  std::atomic<uint64_t> generation{0};

  struct Entry {
    std::shared_ptr<const std::string> text;
    std::string refusal;
  };
  // The finished statements, the most recently used first; when full, the least recently used
  // is given up.
  std::mutex cache_mu;
  using Lru = std::list<std::pair<std::string, Entry>>;
  Lru lru;
  std::unordered_map<std::string_view, Lru::iterator, TextHash, std::equal_to<>> index;

  std::optional<Entry> Find(std::string_view key) {
    std::lock_guard lock(cache_mu);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }
  void Put(std::string key, Entry e) {
    std::lock_guard lock(cache_mu);
    if (auto it = index.find(key); it != index.end()) {
      it->second->second = std::move(e);
      lru.splice(lru.begin(), lru, it->second);
      return;
    }
    lru.emplace_front(std::move(key), std::move(e));
    index.emplace(lru.front().first, lru.begin());
    while (lru.size() > kRewriteCacheSize) {
      index.erase(lru.back().first);
      lru.pop_back();
    }
  }
  void Clear() {
    std::lock_guard lock(cache_mu);
    index.clear();
    lru.clear();
  }
};

namespace {

constexpr auto kGateWait = std::chrono::seconds(10);
// How long a statement waits for another connection's write lock before it fails as busy.
constexpr auto kBusyWait = std::chrono::seconds(10);
// The size the write-ahead log's file is cut back to when the log starts again: four times what
// it holds between two automatic checkpoints.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 16777216";
constexpr int kMaxConns = 8;
constexpr size_t kStmtCacheSize = 256;

base::Error EngineErr(sqlite3* db, int rc) {
  EngineError e;
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (db && (sqlite3_errcode(db) & 0xff) != e.code) {
    // The handle's error belongs to an earlier call; report what this call returned.
    e.extended_code = rc;
    e.message = sqlite3_errstr(rc);
  }
  e.sqlstate = internal::TakeFunctionErrorState(e.message);
  std::string msg = e.message;
  return base::Error::WithPayload(std::move(msg), std::move(e));
}

// ---------------------------------------------------------------------------------------------
// Write gates: one per connection string (the path as given), for the life of the process.

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  // The writers waiting, first come first: a writer takes the gate only when it is first in
  // line, so that one who waits is never passed over by later ones until the wait runs out.
  std::list<int> line;
};

std::shared_ptr<Gate> GateFor(const std::string& key) {
  static std::mutex mu;
  static auto* gates = new std::map<std::string, std::shared_ptr<Gate>>();
  std::lock_guard lock(mu);
  auto& g = (*gates)[key];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

// Takes the gate's slot, in the order the writers came; false (and nothing taken) after the
// wait; the context's error when it ends first.
base::Result<bool> EnterGate(const base::Context& ctx, Gate& gate) {
  auto deadline = std::chrono::steady_clock::now() + kGateWait;
  base::CancelRegistration reg = ctx.OnCancel([&gate] {
    { std::lock_guard lock(gate.mu); }
    gate.cv.notify_all();
  });
  std::unique_lock lock(gate.mu);
  if (!gate.held && gate.line.empty()) {
    gate.held = true;
    return true;
  }
  auto me = gate.line.insert(gate.line.end(), 0);
  // Out of the line without the gate: the next in line may take it now.
  auto leave = [&] {
    gate.line.erase(me);
    gate.cv.notify_all();
  };
  while (true) {
    if (!gate.held && me == gate.line.begin()) {
      gate.line.erase(me);
      gate.held = true;
      return true;
    }
    if (auto err = ctx.Err()) {
      leave();
      return *err;
    }
    if (gate.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!gate.held && me == gate.line.begin()) continue;
      leave();
      if (auto err = ctx.Err()) return *err;
      return false;
    }
  }
}

void LeaveGate(Gate& gate) {
  {
    std::lock_guard lock(gate.mu);
    gate.held = false;
  }
  gate.cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Connections.

std::string FileUri(std::string_view path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IsTimeDecl(const char* decl) {
  if (!decl) return false;
  ColumnKind k = KindOfDecl(decl);
  return k == ColumnKind::kTimestamp || k == ColumnKind::kDate;
}

class Conn {
 public:
  Conn(sqlite3* db, Set& set) : db_(db), set_(set) {}
  ~Conn() {
    for (auto& [k, s] : stmts_) sqlite3_finalize(s);
    sqlite3_finalize(version_stmt_);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* Db() const { return db_; }

  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, Set& set) {
    // The engine keeps no count of the memory it takes: the count is one lock around every
    // allocation of every connection, which the threads of a busy server queue for. Only
    // possible before the engine's first use; later it stays as it is.
    static std::once_flag engine;
    std::call_once(engine, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        FileUri(path).c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = EngineErr(db, rc);
      sqlite3_close_v2(db);
      return err;
    }
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<Conn>(db, set);
    // The wait for a writer of another connection comes first so that switching to write-ahead
    // logging waits for one instead of failing at once. The log is copied back at each commit
    // once it holds 1,000 pages, and starts again from its beginning when it was copied back
    // whole; a long read meanwhile, or a large transaction, lengthens it, and without a limit
    // its file would keep its largest size until the last connection closes.
    sqlite3_busy_handler(db, &Conn::WaitForWriter, conn.get());
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = 1",
                               "PRAGMA synchronous = NORMAL", kJournalSizeLimit}) {
      char* msg = nullptr;
      rc = sqlite3_exec(db, pragma, nullptr, nullptr, &msg);
      if (rc != SQLITE_OK) {
        sqlite3_free(msg);
        return EngineErr(db, rc);
      }
    }
    return conn;
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                std::span<const db::Value> args) {
    ExecResult res;
    auto st = Run(ctx, sql, args, nullptr, &res);
    if (!st) return st.error();
    return res;
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           std::span<const db::Value> args) {
    Rows rows;
    auto st = Run(ctx, sql, args, &rows, nullptr);
    if (!st) return st.error();
    return rows;
  }

  // Runs statement text directly, without rewriting (transaction control).
  base::Status Raw(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return EngineErr(db_, rc);
    return base::Ok();
  }

  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Statements that may run inside a transaction of their own; the others (pragmas, vacuum,
  // attaching, transaction control) must run bare.
  static bool NeedsWriteLock(const char* sql) {
    if (!sql) return false;
    std::string_view s(sql);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    for (std::string_view kw : {"PRAGMA", "VACUUM", "ATTACH", "DETACH", "BEGIN", "COMMIT", "END",
                                "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
      if (s.size() >= kw.size() && std::equal(kw.begin(), kw.end(), s.begin(), [](char a, char b) {
            return a == std::toupper(static_cast<unsigned char>(b));
          })) {
        return false;
      }
    }
    return true;
  }

 private:
  // Runs every statement of the text; the last one's rows go to `rows` when given.
  base::Status Run(const base::Context& ctx, std::string_view sql,
                   std::span<const db::Value> raw_args, Rows* rows, ExecResult* res) {
    if (auto err = ctx.Err()) return *err;
    auto args = ToArgs(raw_args);
    if (!args) return args.error();
    auto final_or = Final(sql);
    if (!final_or) return final_or.error();
    std::shared_ptr<const std::string> final_text = std::move(*final_or);
    std::optional<base::CancelRegistration> reg;
    {
      sqlite3* db = db_;
      reg.emplace(ctx.OnCancel([db] { sqlite3_interrupt(db); }));
    }
    std::string_view rest = *final_text;
    bool first = true;
    while (true) {
      size_t k = 0;
      while (k < rest.size() && std::isspace(static_cast<unsigned char>(rest[k]))) ++k;
      rest.remove_prefix(k);
      if (rest.empty() && !first) break;
      first = false;
      sqlite3_stmt* stmt = nullptr;
      bool cached = false;
      std::string_view tail;
      if (auto st = Prepare(rest, stmt, tail, cached); !st) return st;
      if (!stmt) break;  // only white space or comments left
      bool last = true;
      for (char c : tail) {
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') {
          last = false;
          break;
        }
      }
      // A change outside a transaction takes the write lock before it reads: a deferred
      // statement that reads first cannot wait for the lock once another writer committed, and
      // would fail at once with "database is locked" under concurrent writers.
      bool own_tx =
          !InTransaction() && !sqlite3_stmt_readonly(stmt) && NeedsWriteLock(sqlite3_sql(stmt));
      base::Status st = base::Ok();
      if (own_tx) st = Raw("BEGIN IMMEDIATE");
      if (st) st = Step(ctx, stmt, *args, last ? rows : nullptr, res);
      if (own_tx && InTransaction()) {
        if (st) {
          sqlite3_reset(stmt);
          st = Raw("COMMIT");
        }
        if (!st) (void)Raw("ROLLBACK");
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (!cached) sqlite3_finalize(stmt);
      if (!st) return st;
      rest = tail;
      if (last) break;
    }
    return base::Ok();
  }

  base::Result<std::shared_ptr<const std::string>> Final(std::string_view sql);

  base::Status Prepare(std::string_view text, sqlite3_stmt*& stmt, std::string_view& tail,
                       bool& cached) {
    auto it = stmts_.find(std::string(text));
    if (it != stmts_.end()) {
      stmt = it->second;
      cached = true;
      tail = std::string_view();
      return base::Ok();
    }
    const char* t = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &t);
    if (rc != SQLITE_OK) return EngineErr(db_, rc);
    size_t used = static_cast<size_t>(t - text.data());
    tail = text.substr(used);
    bool only_ws = true;
    for (char c : tail) {
      if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') only_ws = false;
    }
    cached = false;
    if (stmt && only_ws) {
      if (stmts_.size() >= kStmtCacheSize) {
        for (auto& [k, s] : stmts_) sqlite3_finalize(s);
        stmts_.clear();
      }
      stmts_.emplace(std::string(text), stmt);
      cached = true;
      tail = std::string_view();
    }
    return base::Ok();
  }

  base::Status Bind(sqlite3_stmt* stmt, const std::vector<db::Value>& args) {
    int n = sqlite3_bind_parameter_count(stmt);
    int anon = 0;
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      size_t idx;
      if (!name || name[1] == '\0') {
        idx = static_cast<size_t>(anon++);
      } else {
        auto num = internal::ParseInt(name + 1);
        if (!num || *num < 1) return base::Errorf("unsupported parameter {}", name);
        idx = static_cast<size_t>(*num - 1);
      }
      if (idx >= args.size()) {
        return base::Errorf("sql: expected at least {} arguments, got {}", idx + 1, args.size());
      }
      const db::Value& v = args[idx];
      int rc = SQLITE_OK;
      if (v.IsNull()) {
        rc = sqlite3_bind_null(stmt, i);
      } else if (const auto* b = std::get_if<bool>(&v.v)) {
        rc = sqlite3_bind_int64(stmt, i, *b ? 1 : 0);
      } else if (const auto* x = std::get_if<int64_t>(&v.v)) {
        rc = sqlite3_bind_int64(stmt, i, *x);
      } else if (const auto* d = std::get_if<double>(&v.v)) {
        rc = sqlite3_bind_double(stmt, i, *d);
      } else if (const auto* s = std::get_if<std::string>(&v.v)) {
        rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* by = std::get_if<db::Bytes>(&v.v)) {
        rc = sqlite3_bind_blob64(stmt, i, by->data.data(), by->data.size(), SQLITE_STATIC);
      } else if (const auto* t = std::get_if<base::Time>(&v.v)) {
        rc = sqlite3_bind_int64(
            stmt, i,
            std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
      } else {
        return base::Errorf("argument ${}: unsupported value", idx + 1);
      }
      if (rc != SQLITE_OK) return EngineErr(db_, rc);
    }
    return base::Ok();
  }

  base::Status Step(const base::Context& ctx, sqlite3_stmt* stmt,
                    const std::vector<db::Value>& args, Rows* rows, ExecResult* res) {
    if (auto st = Bind(stmt, args); !st) return st;
    internal::StatementTime now;
    int ncols = sqlite3_column_count(stmt);
    std::vector<char> kinds;  // 0 plain, 1 declared time, 2 pg_ts expression
    if (rows) {
      rows->columns.clear();
      rows->rows.clear();
      for (int c = 0; c < ncols; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        const char* decl = sqlite3_column_decltype(stmt, c);
        Column col{name ? name : "", decl ? decl : ""};
        char kind = 0;
        if (col.name.size() >= 6 && col.name.compare(0, 6, "pg_ts(") == 0) {
          kind = 2;
        } else if (IsTimeDecl(decl)) {
          kind = 1;
        }
        kinds.push_back(kind);
        rows->columns.push_back(std::move(col));
      }
    }
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if (rc == SQLITE_INTERRUPT) {
          if (auto err = ctx.Err()) return *err;
        }
        return EngineErr(db_, rc);
      }
      if (!rows) continue;
      std::vector<db::Value> row;
      row.reserve(static_cast<size_t>(ncols));
      for (int c = 0; c < ncols; ++c) row.push_back(ReadValue(stmt, c, kinds[c]));
      rows->rows.push_back(std::move(row));
    }
    if (res) {
      res->rows_affected = sqlite3_stmt_readonly(stmt) ? 0 : sqlite3_changes64(db_);
      res->last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return base::Ok();
  }

  static db::Value ReadValue(sqlite3_stmt* stmt, int c, char kind) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        return db::Value();
      case SQLITE_INTEGER: {
        int64_t n = sqlite3_column_int64(stmt, c);
        if (kind != 0) return db::Value(base::Time(std::chrono::nanoseconds(n)));
        return db::Value(n);
      }
      case SQLITE_FLOAT:
        return db::Value(sqlite3_column_double(stmt, c));
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, c);
        int n = sqlite3_column_bytes(stmt, c);
        return db::Value(db::Bytes{p ? std::string(static_cast<const char*>(p), n) : ""});
      }
      default: {
        const unsigned char* p = sqlite3_column_text(stmt, c);
        int n = sqlite3_column_bytes(stmt, c);
        std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        if (kind == 1) {
          if (auto t = internal::ParseTimestamp(s)) {
            return db::Value(base::Time(std::chrono::nanoseconds(*t)));
          }
        }
        return db::Value(std::move(s));
      }
    }
  }

  // The schema cookie changes with every CREATE, ALTER and DROP, on any connection.
  int64_t SchemaVersion() {
    if (!version_stmt_ &&
        sqlite3_prepare_v3(db_, "PRAGMA schema_version", -1, SQLITE_PREPARE_PERSISTENT,
                           &version_stmt_, nullptr) != SQLITE_OK) {
      return -1;
    }
    int64_t v = -1;
    if (sqlite3_step(version_stmt_) == SQLITE_ROW) v = sqlite3_column_int64(version_stmt_, 0);
    sqlite3_reset(version_stmt_);
    return v;
  }

  // One table's columns as the last load read them, kept while its CREATE text stays the same.
  struct TableColumns {
    std::string sql;  // the table's text in sqlite_schema, which ALTER TABLE rewrites
    struct Column {
      std::string name, type;
      bool not_null = false;
      int pk = 0;
    };
    std::vector<Column> columns;  // in name order
  };

  // The columns of a table read afresh, in name order.
  base::Status ReadColumns(const std::string& table, TableColumns& out) {
    const char* q = "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY name";
    sqlite3_stmt* st = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, q, -1, &st, nullptr); rc != SQLITE_OK) {
      return EngineErr(db_, rc);
    }
    sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    out.columns.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      out.columns.push_back({ColumnText(st, 0), ColumnText(st, 1), sqlite3_column_int(st, 2) != 0,
                             sqlite3_column_int(st, 3)});
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return EngineErr(db_, rc);
    return base::Ok();
  }

  static std::string ColumnText(sqlite3_stmt* st, int c) {
    const unsigned char* p = sqlite3_column_text(st, c);
    return std::string(p ? reinterpret_cast<const char*>(p) : "");
  }

  // The column kinds of every table, read again when the schema changed. A table whose text is
  // as it was keeps the columns read before: a migration changes a few tables at each step, and
  // reading every table's columns after each made a fresh database's migration quadratic.
  base::Status LoadSchema() {
    int64_t v = SchemaVersion();
    if (v == schema_version_ && v != -1) return base::Ok();
    const char* q =
        "SELECT name, type, coalesce(sql, '') FROM sqlite_schema "
        "WHERE type IN ('table', 'view') ORDER BY name";
    sqlite3_stmt* st = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, q, -1, &st, nullptr); rc != SQLITE_OK) {
      return EngineErr(db_, rc);
    }
    std::map<std::string, TableColumns> tables;  // in name order, as SQLite orders them
    int rc = SQLITE_DONE;
    base::Status read = base::Ok();
    while (read && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string name = ColumnText(st, 0);
      bool view = ColumnText(st, 1) == "view";
      auto [it, fresh] = tables.try_emplace(name);
      if (!fresh) continue;
      it->second.sql = ColumnText(st, 2);
      // A view's columns follow the tables it reads, so they are always read again.
      auto known = tables_.find(name);
      if (!view && known != tables_.end() && known->second.sql == it->second.sql) {
        it->second.columns = std::move(known->second.columns);
      } else {
        read = ReadColumns(name, it->second);
      }
    }
    sqlite3_finalize(st);
    if (!read || rc != SQLITE_DONE) {
      tables_.clear();  // some of its columns were moved out: all are read again next time
      return read ? base::Status(EngineErr(db_, rc)) : read;
    }
    Schema schema;
    for (const auto& [name, t] : tables) {
      int keys = 0;
      for (const auto& c : t.columns) keys += c.pk > 0;
      for (const auto& c : t.columns) {
        // An INTEGER PRIMARY KEY alone is the rowid: never NULL.
        bool rowid = c.pk > 0 && keys == 1 && base::text::ToLowerASCII(c.type) == "integer";
        schema.Add(name, c.name, KindOfDecl(c.type), c.not_null || rowid);
      }
    }
    schema_ = std::move(schema);
    tables_ = std::move(tables);
    schema_version_ = v;
    return base::Ok();
  }

  // The engine found the database busy (another connection, of this process or another, holds
  // what the statement needs): looked at again after a short sleep, 50 microseconds at first and
  // 1.6 ms at most, for up to kBusyWait. The engine's own timeout sleeps up to 100 ms between
  // looks, far longer than such a lock is held, and a transaction beginning meanwhile kept every
  // writer behind it in the gate for all of its sleep.
  static int WaitForWriter(void* arg, int count) {
    auto* self = static_cast<Conn*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) self->busy_since_ = now;
    if (now - self->busy_since_ >= kBusyWait) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(count, 5)));
    return 1;
  }

  sqlite3* db_;
  Set& set_;
  std::chrono::steady_clock::time_point busy_since_;
  sqlite3_stmt* version_stmt_ = nullptr;
  int64_t schema_version_ = -2;
  Schema schema_;
  std::map<std::string, TableColumns> tables_;            // by name, as schema_ was read from them
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;  // by final text
  std::string last_sql_;
  std::shared_ptr<const std::string> last_final_;
  uint64_t last_generation_ = 0;
};

class HandleImpl;

class TxImpl : public Tx {
 public:
  TxImpl(HandleImpl& h, std::unique_ptr<Conn> conn, std::shared_ptr<Gate> gate, bool took_gate)
      : handle_(h), conn_(std::move(conn)), gate_(std::move(gate)), took_gate_(took_gate) {}
  ~TxImpl() override {
    if (conn_) (void)Rollback();
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                std::span<const db::Value> args) override {
    if (!conn_) return base::Result<ExecResult>(ErrTxDone.ToError());
    return conn_->Exec(ctx, sql, args);
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           std::span<const db::Value> args) override {
    if (!conn_) return base::Result<Rows>(ErrTxDone.ToError());
    return conn_->Query(ctx, sql, args);
  }
  base::Status Commit() override { return End("COMMIT"); }
  base::Status Rollback() override { return End("ROLLBACK"); }

 private:
  base::Status End(const char* sql);

  HandleImpl& handle_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Gate> gate_;
  bool took_gate_;
};

class HandleImpl : public Handle {
 public:
  HandleImpl(Set& set, std::string path) : set_(set), path_(std::move(path)) {}
  ~HandleImpl() override { Close(); }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                std::span<const db::Value> args) override {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    auto r = (*conn)->Exec(ctx, sql, args);
    Release(std::move(*conn));
    return r;
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           std::span<const db::Value> args) override {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    auto r = (*conn)->Query(ctx, sql, args);
    Release(std::move(*conn));
    return r;
  }

  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx, TxOptions opts) override {
    auto gate = GateFor(path_);
    auto took = EnterGate(ctx, *gate);
    if (!took) return took.error();
    auto release = [&] {
      if (*took) LeaveGate(*gate);
    };
    auto conn = Acquire(ctx);
    if (!conn) {
      release();
      return conn.error();
    }
    auto st = (*conn)->Raw(opts.read_only ? "BEGIN" : "BEGIN IMMEDIATE");
    if (!st) {
      Release(std::move(*conn));
      release();
      return st.error();
    }
    return std::unique_ptr<Tx>(new TxImpl(*this, std::move(*conn), gate, *took));
  }

  base::Status Ping(const base::Context& ctx) override {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    Release(std::move(*conn));
    return base::Ok();
  }

  void Close() override {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
  }

  int OpenConnections() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  int InUse() const override {
    std::lock_guard lock(mu_);
    return open_ - static_cast<int>(idle_.size());
  }
  const std::string& Path() const override { return path_; }
  Set& OwningSet() const override { return set_; }

  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return base::Result<std::unique_ptr<Conn>>(ErrHandleClosed.ToError());
      if (auto err = ctx.Err()) return *err;
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < kMaxConns) {
        ++open_;
        lock.unlock();
        auto c = Conn::Open(path_, set_);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    if (c->InTransaction()) (void)c->Raw("ROLLBACK");
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lock(mu_);
      if (closed_ || static_cast<int>(idle_.size()) >= kMaxConns) {
        drop = std::move(c);
        --open_;
      } else {
        idle_.push_back(std::move(c));
      }
    }
    cv_.notify_one();
  }

 private:
  Set& set_;
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

base::Status TxImpl::End(const char* sql) {
  if (!conn_) return ErrTxDone.ToError();
  auto st = conn_->Raw(sql);
  handle_.Release(std::move(conn_));
  if (took_gate_) LeaveGate(*gate_);
  return st;
}

}  // namespace

base::Result<std::shared_ptr<const std::string>> Conn::Final(std::string_view sql) {
  // The statement just run again keeps its text; any other looks at the schema's cookie first,
  // so a migration's new columns are known to the next statement.
  uint64_t generation = set_.Generation();
  if (last_final_ && last_sql_ == sql && last_generation_ == generation) return last_final_;
  if (auto st = LoadSchema(); !st) return st.error();
  auto text = set_.RewriteChecked(sql, &schema_);
  if (!text) return text.error();
  last_sql_ = std::string(sql);
  last_final_ = *text;
  last_generation_ = generation;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Sets.

Set::Set(std::string name)
    : name_(std::move(name)),
      driver_name_(name_.empty() ? "pgsqlite" : "pgsqlite-" + name_),
      impl_(std::make_unique<Impl>()) {}
Set::~Set() = default;

void Set::RegisterRewrite(RewriteFunc fn) {
  {
    std::unique_lock lock(impl_->mu);
    impl_->funcs.push_back(std::move(fn));
    impl_->generation.fetch_add(1);
  }
  impl_->Clear();
}

uint64_t Set::Generation() const { return impl_->generation.load(); }

void Set::RegisterVariant(std::string from, std::string to) {
  RegisterRewrite([from = std::move(from), to = std::move(to)](std::string_view sql) {
    std::string out;
    if (from.empty()) return std::string(sql);
    size_t i = 0;
    while (true) {
      size_t p = sql.find(from, i);
      if (p == std::string_view::npos) break;
      out.append(sql.substr(i, p - i));
      out += to;
      i = p + from.size();
    }
    out.append(sql.substr(i));
    return out;
  });
}

std::string Set::Rewrite(std::string_view sql) {
  auto r = RewriteChecked(sql);
  if (r) return **r;
  return TranslateChecked(sql).text;
}

base::Result<std::shared_ptr<const std::string>> Set::RewriteChecked(std::string_view sql,
                                                                     const Schema* schema) {
  auto answer = [&](const Impl::Entry& e) -> base::Result<std::shared_ptr<const std::string>> {
    if (!e.refusal.empty()) return base::Wrap(ErrUnsupported.ToError(), e.refusal);
    return e.text;
  };
  // The translation depends on the schema's column kinds: the key carries its fingerprint.
  std::string key;
  key.reserve(sql.size() + 17);
  key = fmt::format("{:016x}", schema ? schema->fingerprint : 0);
  key.append(sql);
  if (auto hit = impl_->Find(key)) return answer(*hit);
  std::string text(sql);
  uint64_t generation = 0;
  {
    std::shared_lock lock(impl_->mu);
    generation = impl_->generation.load();
    for (const auto& fn : impl_->funcs) text = fn(text);
  }
  Translation t = TranslateChecked(text, schema);
  Impl::Entry e{std::make_shared<const std::string>(std::move(t.text)), std::move(t.refusal)};
  // A registration while this one was being made: the text may lack it, so it is not kept.
  if (impl_->generation.load() == generation) impl_->Put(std::move(key), e);
  return answer(e);
}

base::Result<std::unique_ptr<Handle>> Set::Open(std::string_view path) {
  RegisterFunctions();
  std::string p(path);
  if (p.empty()) return base::Error("open sqlite: empty database path");
  // A new database file is created private to its owner; SQLite gives its -wal and -shm files
  // the same mode.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto handle = std::make_unique<HandleImpl>(*this, p);
  if (auto st = handle->Ping(base::Context::Background()); !st) {
    handle->Close();
    return base::Wrap(st.error(), "ping sqlite");
  }
  return std::unique_ptr<Handle>(std::move(handle));
}

Set& Named(std::string_view name) {
  static std::mutex mu;
  static auto* sets = new std::map<std::string, std::unique_ptr<Set>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = sets->find(name);
  if (it != sets->end()) return *it->second;
  auto set = std::make_unique<Set>(std::string(name));
  Set& ref = *set;
  sets->emplace(std::string(name), std::move(set));
  return ref;
}

bool IsUniqueViolation(const base::Error& err) {
  const EngineError* e = base::As<EngineError>(err);
  if (!e) return false;
  return e->extended_code == 2067 || e->extended_code == 1555;
}

}  // namespace kavrin::pgsqlite
