/*
 * Runs the pool, transaction, batch and cursor interfaces on an SQLite handle. Callers' statements
 * pass through LiteExec or LiteQuery, which convert the arguments, run on the handle or on one
 * transaction through Runner, and give engine errors their SQLSTATE through LiteErr. Query results
 * are already in memory, so the cursors walk a vector, hiding one helper column and reworking
 * names and dates. Nested transactions are savepoints on a single pgsqlite::Tx, and a shared Outer
 * record tells them when the outermost has ended.
 */
#include "database/db/lite.h"

#include <date/date.h>

#include <cctype>
#include <span>

#include "database/db/internal.h"
#include "database/db/trace.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::db {

namespace {

using base::Errorf;

// What a statement runs on: the handle, or one transaction.
struct Runner {
  // Used only when tx is null. Neither pointer is owned, so whatever keeps a Runner, such as a
  // batch, must not outlive the handle or transaction behind it.
  pgsqlite::Handle* handle = nullptr;
  pgsqlite::Tx* tx = nullptr;

  base::Result<pgsqlite::ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                          std::span<const Value> args) const {
    return tx ? tx->Exec(ctx, sql, args) : handle->Exec(ctx, sql, args);
  }
  base::Result<pgsqlite::Rows> Query(const base::Context& ctx, std::string_view sql,
                                     std::span<const Value> args) const {
    return tx ? tx->Query(ctx, sql, args) : handle->Query(ctx, sql, args);
  }
};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Strips one layer of cast from a column's expression text, or gives nullopt when there is none.
// The result is shorter than the input, so a caller can repeat the call until it ends.
std::optional<std::string_view> UnwrapCast(std::string_view s) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  if (s.empty() || s.back() != ')') return std::nullopt;
  if (s.starts_with("CAST(")) {
    // The last " AS " belongs to the outermost cast: CAST(CAST(x AS TEXT) AS INTEGER) gives CAST(x
    // AS TEXT), and the next call gives x.
    size_t as = s.rfind(" AS ");
    if (as != std::string_view::npos && as > 0) return trim(s.substr(5, as - 5));
    return std::nullopt;
  }
  for (std::string_view prefix : {"pg_ts(", "pg_date(", "pg_interval(", "pg_text("}) {
    if (s.starts_with(prefix)) return trim(s.substr(prefix.size(), s.size() - prefix.size() - 1));
  }
  return std::nullopt;
}

class LiteRows : public Rows {
 public:
  explicit LiteRows(pgsqlite::Rows rows) : rows_(std::move(rows)) {
    for (size_t i = 0; i < rows_.columns.size(); ++i) {
      const auto& c = rows_.columns[i];
      // This column is left out of both names and values, so Scan's destinations must not count
      // it.
      if (c.name == "pg_distinct_on") continue;
      std::string decl;
      for (char ch : c.decl_type)
        decl += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Records the position among the kept columns, so it has to be read before keep_ grows. With
      // columns pg_distinct_on, id and a DATE column, keep_ becomes {1, 2} and dates_ {1}.
      if (decl == "DATE") dates_.push_back(keep_.size());
      keep_.push_back(i);
      fields_.push_back({PostgresColumnName(c.name), 0});
    }
  }
  bool Next() override {
    if (closed_) return false;
    if (next_ >= rows_.rows.size()) {
      // values_ is not cleared at the end, so Values still gives the last row after Next has
      // returned false.
      Close();
      return false;
    }
    const auto& row = rows_.rows[next_++];
    values_.clear();
    // A row shorter than the column list is filled up with NULLs, which keeps values_ as long as
    // fields_.
    for (size_t k : keep_) values_.push_back(k < row.size() ? row[k] : Value());
    for (size_t d : dates_) {
      Value& v = values_[d];
      if (v.IsNull()) continue;
      base::Time t;
      // A value that cannot be read as a time is delivered unchanged rather than failing the row.
      if (!Assign(v, &t)) continue;
      // floor goes to the earlier day also before 1970: 1969-12-31 18:00 stays on the 31st, where
      // truncating toward zero would give 1970-01-01.
      auto day = std::chrono::floor<date::days>(t);
      v = Value(date::format("%Y-%m-%d", date::sys_days(day)));
    }
    // Counts the rows handed out, not the rows held: after two calls on a five-row result the tag
    // is "SELECT 2".
    ++n_;
    return true;
  }
  base::Status Scan(const Dests& dests) override {
    auto st = internal::ScanValues(fields_, values_, dests);
    // A failed Scan ends the cursor. A loop on Next then stops, and Err reports the first such
    // failure.
    if (!st) {
      if (!err_) err_ = st.error();
      Close();
    }
    return st;
  }
  std::vector<Value> Values() override { return values_; }
  std::vector<std::optional<std::string>> RawValues() override { return {}; }
  const std::vector<FieldDescription>& FieldDescriptions() override { return fields_; }
  CommandTag Tag() override { return CommandTag(fmt::format("SELECT {}", n_)); }
  std::optional<base::Error> Err() override {
    if (err_) return LiteErr(*err_);
    return std::nullopt;
  }
  void Close() override { closed_ = true; }

 private:
  pgsqlite::Rows rows_;
  std::vector<FieldDescription> fields_;
  std::vector<size_t> keep_;
  std::vector<size_t> dates_;
  std::vector<Value> values_;
  std::optional<base::Error> err_;
  size_t next_ = 0;
  int64_t n_ = 0;
  bool closed_ = false;
};

class LiteRow : public Row {
 public:
  // Holds the query's outcome, failure included, until Scan, since QueryRow has no error result of
  // its own.
  explicit LiteRow(base::Result<std::unique_ptr<Rows>> rows) : rows_(std::move(rows)) {}
  base::Status Scan(const Dests& dests) override {
    if (!rows_) return std::unexpected(rows_.error());
    Rows& r = **rows_;
    // Scan is meant for one call: it closes the cursor, so a second call after a success finds no
    // row and gives ErrNoRows. Rows after the first are ignored.
    if (!r.Next()) {
      r.Close();
      if (auto err = r.Err()) return std::unexpected(*err);
      return ErrNoRows.ToError();
    }
    auto st = r.Scan(dests);
    r.Close();
    if (!st) return st;
    if (auto err = r.Err()) return std::unexpected(*err);
    return base::Ok();
  }

 private:
  base::Result<std::unique_ptr<Rows>> rows_;
};

base::Result<CommandTag> LiteExec(const base::Context& ctx, const Runner& run, std::string_view sql,
                                  const Args& args) {
  auto span = trace::Statement(ctx, trace::kSQLite, sql);
  auto conv = pgsqlite::ToArgs(args);
  // An argument that cannot be converted ends the call before anything reaches the engine.
  if (!conv) return trace::Done(span, base::Result<CommandTag>(std::unexpected(conv.error())));
  auto r = run.Exec(ctx, sql, *conv);
  if (!r) return trace::Done(span, base::Result<CommandTag>(LiteErr(r.error())));
  // The engine gives only a count; the keyword comes from the statement's first word, so three
  // inserted rows give "INSERT 0 3".
  return internal::TagFor(sql, r->rows_affected);
}

base::Result<std::unique_ptr<Rows>> LiteQuery(const base::Context& ctx, const Runner& run,
                                              std::string_view sql, const Args& args) {
  auto span = trace::Statement(ctx, trace::kSQLite, sql);
  using Out = base::Result<std::unique_ptr<Rows>>;
  auto conv = pgsqlite::ToArgs(args);
  if (!conv) return trace::Done(span, Out(std::unexpected(conv.error())));
  auto r = run.Query(ctx, sql, *conv);
  if (!r) return trace::Done(span, Out(LiteErr(r.error())));
  return std::unique_ptr<Rows>(std::make_unique<LiteRows>(std::move(*r)));
}

// Runs lazily: nothing is executed on construction, each call runs the next queued statement, and
// Close runs those left. It opens no transaction of its own. Once Exec or Query fails, err_ is set
// and the later calls return that error without running anything.
class LiteBatch : public BatchResults {
 public:
  LiteBatch(base::Context ctx, Runner run, Batch batch, std::optional<base::Error> err = {})
      : ctx_(std::move(ctx)), run_(run), batch_(std::move(batch)), err_(std::move(err)) {
    // The parameter ctx has already been moved from, so the body must use the member ctx_.
    span_ = trace::Named(ctx_, trace::kSQLite, "batch");
    span_.Attr("db.operation.batch.size", static_cast<int64_t>(batch_.Len()));
    if (err_) trace::Failed(span_, *err_);
    // The statements' spans hang under the batch's.
    if (span_) ctx_ = span_.Parent(ctx_);
  }
  // Only ends the span. Statements not yet taken are dropped unless Close was called.
  ~LiteBatch() override { EndSpan(); }
  base::Result<CommandTag> Exec() override {
    if (err_) return std::unexpected(*err_);
    if (next_ >= batch_.Len()) return Errorf("no more results in batch");
    // The position advances before the statement runs, so a failed statement is not tried again.
    const auto& q = batch_.Items()[next_++];
    auto r = LiteExec(ctx_, run_, q.sql, q.args);
    if (!r) err_ = r.error();
    return r;
  }
  base::Result<std::unique_ptr<Rows>> Query() override {
    if (err_) return std::unexpected(*err_);
    if (next_ >= batch_.Len()) return Errorf("no more results in batch");
    const auto& q = batch_.Items()[next_++];
    auto r = LiteQuery(ctx_, run_, q.sql, q.args);
    if (!r) err_ = r.error();
    return r;
  }
  std::unique_ptr<Row> QueryRow() override {
    if (err_) return ErrRow(*err_);
    if (next_ >= batch_.Len()) return ErrRow(Errorf("no more results in batch"));
    const auto& q = batch_.Items()[next_++];
    return std::make_unique<LiteRow>(LiteQuery(ctx_, run_, q.sql, q.args));
  }
  base::Status Close() override {
    // Exec serves for the rest because their results are discarded. The first failure stops the
    // loop, and an error from an earlier call is returned again below.
    while (!err_ && next_ < batch_.Len()) {
      if (auto r = Exec(); !r) {
        EndSpan();
        return std::unexpected(r.error());
      }
    }
    EndSpan();
    if (err_) return std::unexpected(*err_);
    return base::Ok();
  }

 private:
  void EndSpan() {
    if (span_ && err_) trace::Failed(span_, *err_);
    span_.End();
  }

  base::telemetry::Span span_;
  base::Context ctx_;
  Runner run_;
  Batch batch_;
  size_t next_ = 0;
  std::optional<base::Error> err_;
};

// A transaction, or a savepoint inside one. The outermost owns the SQLite transaction; a
// savepoint runs on its parent's and ends with RELEASE (commit) or ROLLBACK TO (rollback), so a
// store operation that begins its own transaction also works inside a caller's.
class LiteTx : public Tx {
 public:
  // What the savepoints share with their outermost transaction.
  struct Outer {
    // Cleared when the outermost transaction ends; savepoints check it before they touch the
    // pgsqlite::Tx.
    bool open = true;
    // Only grows, so names such as sp_1 and sp_2 are not reused within a transaction, even after a
    // release.
    int savepoints = 0;
  };

  // The outermost transaction: savepoint_ stays empty, which the other methods test for, and
  // outer_ is a fresh record from its default initializer.
  explicit LiteTx(std::unique_ptr<pgsqlite::Tx> tx) : owned_(std::move(tx)), tx_(owned_.get()) {}
  // A savepoint only borrows tx. Sharing outer keeps the open flag readable even after the
  // outermost object is destroyed.
  LiteTx(pgsqlite::Tx* tx, std::string savepoint, std::shared_ptr<Outer> outer)
      : tx_(tx), savepoint_(std::move(savepoint)), outer_(std::move(outer)) {}
  ~LiteTx() override {
    // A destructor cannot report the result, so it is dropped. For a savepoint whose outermost
    // transaction has ended, Raw stops before using tx_.
    if (!done_) (void)Rollback(base::Context::Background());
  }
  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    if (Closed()) return ErrTxClosed.ToError();
    return LiteExec(ctx, Run(), sql, args);
  }
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args) override {
    if (Closed()) return ErrTxClosed.ToError();
    return LiteQuery(ctx, Run(), sql, args);
  }
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    // Needs no check of its own: Query returns ErrTxClosed and the row delivers it from Scan.
    return std::make_unique<LiteRow>(Query(ctx, sql, args));
  }
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override {
    // The batch starts out with the error set, so its calls return ErrTxClosed and the queued
    // statements are not copied.
    if (Closed()) return std::make_unique<LiteBatch>(ctx, Run(), Batch{}, ErrTxClosed.ToError());
    return std::make_unique<LiteBatch>(ctx, Run(), batch);
  }
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override {
    if (Closed()) return ErrTxClosed.ToError();
    std::string name = fmt::format("sp_{}", ++outer_->savepoints);
    auto span = trace::Named(ctx, trace::kSQLite, "SAVEPOINT");
    if (auto r = tx_->Exec(ctx, "SAVEPOINT " + name); !r) {
      base::Error err = LiteErr(r.error());
      trace::Failed(span, err);
      return err;
    }
    return std::unique_ptr<Tx>(std::make_unique<LiteTx>(tx_, name, outer_));
  }
  base::Status Commit(const base::Context& ctx) override {
    if (savepoint_.empty()) {
      // A repeated Commit gets an empty span. Finish then answers ErrTxClosed whatever the engine
      // returns.
      auto span = done_ ? base::telemetry::Span() : trace::Named(ctx, trace::kSQLite, "COMMIT");
      return trace::Done(span, Finish(tx_->Commit()));
    }
    return Finish(Raw(ctx, "RELEASE SAVEPOINT " + savepoint_));
  }
  base::Status Rollback(const base::Context& ctx) override {
    if (savepoint_.empty()) {
      auto span = done_ ? base::telemetry::Span() : trace::Named(ctx, trace::kSQLite, "ROLLBACK");
      return trace::Done(span, Finish(tx_->Rollback()));
    }
    // Rolling back to a savepoint keeps it open; release it so the outer transaction goes on.
    auto st = Raw(ctx, "ROLLBACK TO SAVEPOINT " + savepoint_);
    if (st) st = Raw(ctx, "RELEASE SAVEPOINT " + savepoint_);
    return Finish(st);
  }
  base::Result<int64_t> CopyFrom(const base::Context&, std::string_view,
                                 const std::vector<std::string>&, CopyFromSource&) override {
    return Errorf("sqlite: COPY is not supported");
  }
  base::Status Prepare(const base::Context&, std::string_view, std::string_view) override {
    return Errorf("sqlite: named statements are not supported");
  }

 private:
  Runner Run() { return Runner{nullptr, tx_}; }
  // True once this object has ended or the outermost transaction has, even if this savepoint was
  // never finished itself.
  bool Closed() const { return done_ || !outer_->open; }
  // A savepoint's statement; nothing once the outer transaction has ended.
  base::Status Raw(const base::Context& ctx, const std::string& sql) {
    // Finish turns this into ErrTxClosed, because done_ is already set.
    if (done_) return base::Ok();
    if (!outer_->open) return ErrTxClosed.ToError();
    auto span = trace::Statement(ctx, trace::kSQLite, sql);
    auto r = tx_->Exec(ctx, sql);
    if (!r) {
      trace::Failed(span, r.error());
      // Returned unmapped: Finish still has to compare it with pgsqlite::ErrTxDone and applies
      // LiteErr itself.
      return std::unexpected(r.error());
    }
    return base::Ok();
  }
  // Ends this object after one attempt, successful or not, so the destructor does not roll back
  // again. The old done_ is read first to tell a repeated call from the first.
  base::Status Finish(base::Status st) {
    bool was_done = done_;
    done_ = true;
    // Ending a savepoint leaves the flag alone, so the enclosing transaction can go on.
    if (savepoint_.empty()) outer_->open = false;
    if (was_done) return ErrTxClosed.ToError();
    if (!st) {
      if (base::Is(st.error(), pgsqlite::ErrTxDone)) return ErrTxClosed.ToError();
      return std::unexpected(LiteErr(st.error()));
    }
    return base::Ok();
  }
  // Must stay declared before tx_, which the constructor initialises from owned_.get(). Null in a
  // savepoint.
  std::unique_ptr<pgsqlite::Tx> owned_;
  pgsqlite::Tx* tx_;
  std::string savepoint_;  // empty for the outermost
  std::shared_ptr<Outer> outer_ = std::make_shared<Outer>();
  bool done_ = false;
};

}  // namespace

// Turns SQLite's column text into the name PostgreSQL would give. Casts are peeled off first, then
// a call is reduced to its lower-case function name and a qualified column to its last part:
// CAST(t.id AS TEXT) gives id, COUNT(*) gives count.
std::string PostgresColumnName(std::string_view name) {
  std::string_view s = name;
  while (auto inner = UnwrapCast(s)) s = *inner;
  size_t paren = s.find('(');
  if (paren != std::string_view::npos && paren > 0 && s.back() == ')') {
    bool word = true;
    // Everything before the parenthesis must be word characters, so "a + max(b)" is not taken for
    // a call.
    for (size_t i = 0; i < paren; ++i) word = word && IsWordChar(s[i]);
    if (word) {
      std::string out;
      for (size_t i = 0; i < paren; ++i)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      return out;
    }
  }
  bool plain = false;
  bool ok = true;
  for (char c : s) {
    if (c == '.') continue;
    // Needs at least one character other than a dot, so empty text or bare dots fall through
    // unchanged.
    plain = true;
    ok = ok && IsWordChar(c);
  }
  if (plain && ok) {
    size_t dot = s.rfind('.');
    return std::string(dot == std::string_view::npos ? s : s.substr(dot + 1));
  }
  // Other expressions, such as "a || b", keep their text.
  return std::string(s);
}

// Gives constraint failures the SQLSTATE that HasCode looks for. Errors that are not engine errors
// pass through, including those already mapped, so applying it twice does no harm.
base::Error LiteErr(const base::Error& err) {
  const auto* e = base::As<pgsqlite::EngineError>(err);
  if (e == nullptr) return err;
  const char* code = nullptr;
  // SQLite's extended code is the primary code plus 256 times the kind. Constraint failures have
  // primary code 19, so 787 = 19 + 3 * 256 is the foreign-key kind.
  switch (e->extended_code) {
    case 275:
      code = "23514";
      break;
    case 787:
      code = "23503";
      break;
    case 1299:
      code = "23502";
      break;
    // SQLite tells primary-key and unique violations apart; PostgreSQL reports both as 23505.
    case 1555:
    case 2067:
      code = "23505";
      break;
    default:
      // Errors of the dialect's functions that PostgreSQL raises with a class of its own.
      if (!e->sqlstate.empty()) return MakeDatabaseError(e->sqlstate, e->message);
      return err;
  }
  return MakeDatabaseError(code, e->message);
}

Lite::Lite(std::unique_ptr<pgsqlite::Handle> handle) : handle_(std::move(handle)) {}
Lite::~Lite() = default;

base::Result<CommandTag> Lite::Exec(const base::Context& ctx, std::string_view sql,
                                    const Args& args) {
  return LiteExec(ctx, Runner{handle_.get(), nullptr}, sql, args);
}

base::Result<std::unique_ptr<Rows>> Lite::Query(const base::Context& ctx, std::string_view sql,
                                                const Args& args) {
  return LiteQuery(ctx, Runner{handle_.get(), nullptr}, sql, args);
}

std::unique_ptr<Row> Lite::QueryRow(const base::Context& ctx, std::string_view sql,
                                    const Args& args) {
  return std::make_unique<LiteRow>(Query(ctx, sql, args));
}

std::unique_ptr<BatchResults> Lite::SendBatch(const base::Context& ctx, const Batch& batch) {
  // The batch is copied and may go away after this call, but the handle is borrowed, so the
  // results must be finished before the pool is destroyed.
  return std::make_unique<LiteBatch>(ctx, Runner{handle_.get(), nullptr}, batch);
}

base::Result<std::unique_ptr<Tx>> Lite::Begin(const base::Context& ctx) {
  auto span = trace::Named(ctx, trace::kSQLite, "BEGIN");
  auto tx = handle_->Begin(ctx);
  if (!tx) {
    base::Error err = LiteErr(tx.error());
    trace::Failed(span, err);
    return err;
  }
  // Each outermost transaction has its own Outer, so savepoint names start again at sp_1.
  return std::unique_ptr<Tx>(std::make_unique<LiteTx>(std::move(*tx)));
}

void Lite::Close() { handle_->Close(); }

PoolCounts Lite::Counts() const {
  int in_use = handle_->InUse();
  // The two counts are read one after the other and may disagree: 3 in use against 2 open gives 0
  // idle, not -1.
  return {in_use, std::max(0, handle_->OpenConnections() - in_use)};
}

base::Result<std::shared_ptr<Lite>> OpenLite(std::string_view path) {
  auto span = trace::Named(base::Context::Background(), trace::kSQLite, "connect");
  auto h = pgsqlite::Named("kavrin").Open(path);
  if (!h) {
    trace::Failed(span, h.error());
    // A failed open is returned as it came, without the SQLSTATE mapping.
    return std::unexpected(h.error());
  }
  return std::make_shared<Lite>(std::move(*h));
}

}  // namespace kavrin::db
