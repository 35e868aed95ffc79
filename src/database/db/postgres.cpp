// The PostgreSQL pool: libpq connections, text-format parameters and results, pipeline batches
// and cancellation through PQcancel.
#include "database/db/postgres.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "database/db/internal.h"
#include "database/db/trace.h"

namespace kavrin::db {

namespace {

using base::Errorf;

// Gives the value of one hex digit in either case, or -1 for any other character, which
// PercentDecode uses to reject a bad escape. 'b' gives 98 - 97 + 10 = 11.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL query encoding, so "a%20b+c" becomes "a b c". An escape that is cut short or holds a
// non-hex digit gives nullopt instead of a partial text, which lets ParsePgConfig refuse the whole
// parameter.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two characters after the percent sign. In "%4" i is 0 and the size is 2,
      // so 0 + 2 >= 2 refuses it; in "%41" the size is 3 and the digits give 4 * 16 + 1 = 65, an
      // 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The option names the linked libpq knows, collected on first use and shared from then on.
// ParsePgConfig uses them to tell a connection option from a session setting, so the split follows
// the library and needs no list kept by hand.
const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> kKeys = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    // The option array ends with an entry whose keyword is null. The test on opts itself covers
    // PQconndefaults running out of memory, which leaves the set empty.
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o)
      k.insert(o->keyword);
    PQconninfoFree(opts);
    return k;
  }();
  return kKeys;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::shared_ptr<PGresult>;

// Takes over a result, so the caller must not call PQclear on it as well. Null is accepted, since
// PQclear and the libpq result accessors take it. Ownership is shared because a batch outcome and
// the rows made from it can hold the same result.
ResultPtr Own(PGresult* r) { return ResultPtr(r, ResultDeleter{}); }

// Argument values as libpq takes them.
struct Params {
  // Owns the bytes that values points into; nullopt stands for SQL NULL. Moving a Params keeps
  // those pointers good, because a moved vector hands over its buffer. Copying one would leave the
  // copy pointing into the strings of the source.
  std::vector<std::optional<std::string>> storage;
  std::vector<const char*> values;
  // Libpq reads a length for binary parameters; text ones end at their NUL byte.
  std::vector<int> lengths;
  std::vector<int> formats;
  // Zero leaves the server to infer the type from the statement. A nonzero entry also becomes part
  // of the statement's cache key.
  std::vector<Oid> types;
};

// Turns each argument into the text the server's own input functions read, leaving its type open;
// Bytes are the exception and go as raw binary with a declared type. The four vectors run
// parallel, one entry per argument. CopyIn uses the same conversion for its rows.
base::Result<Params> MakeParams(const Args& args) {
  Params p;
  p.storage.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    int format = 0;
    Oid type = 0;
    std::optional<std::string> text;
    // Null leaves text empty, and the second loop turns that into a null pointer. An empty string
    // still gets a non-null pointer, so the two stay distinct on the server.
    if (a.IsNull()) {
    } else if (auto* b = std::get_if<bool>(&a.v)) {
      text = *b ? "true" : "false";
    } else if (auto* n = std::get_if<int64_t>(&a.v)) {
      text = std::to_string(*n);
    } else if (auto* d = std::get_if<double>(&a.v)) {
      // The default format gives the shortest digits that read back as the same double, so 0.1 is
      // sent as "0.1".
      text = fmt::format("{}", *d);
    } else if (auto* s = std::get_if<std::string>(&a.v)) {
      // Text parameters are passed as C strings, so the server would see just the part before the
      // NUL. The error counts from 1 to match the placeholder: the first argument is reported as
      // $1.
      if (s->find('\0') != std::string::npos)
        return Errorf("argument ${}: text contains a NUL byte", i + 1);
      text = *s;
    } else if (auto* by = std::get_if<Bytes>(&a.v)) {
      // Bytes may hold any value, NUL included, so they travel in binary format with an explicit
      // length and need no escaping.
      text = by->data;
      format = 1;
      type = 17;
    } else if (auto* t = std::get_if<base::Time>(&a.v)) {
      text = internal::FormatTime(*t);
    } else if (auto* du = std::get_if<base::Duration>(&a.v)) {
      text = internal::FormatInterval(*du);
    } else if (auto* j = std::get_if<Json>(&a.v)) {
      text = j->text;
    } else if (auto* arr = std::get_if<Array>(&a.v)) {
      text = internal::ArrayLiteral(*arr);
    }
    p.storage.push_back(std::move(text));
    p.formats.push_back(format);
    p.types.push_back(type);
  }
  // The pointers are taken once storage is complete. A short string keeps its characters inside
  // the string object itself, so an element that moved after this point would leave its pointer
  // dangling.
  for (const auto& s : p.storage) {
    p.values.push_back(s ? s->data() : nullptr);
    p.lengths.push_back(s ? static_cast<int>(s->size()) : 0);
  }
  return p;
}

// Maps an array type to the type of its elements, or gives 0 for a type not listed, which Decode
// then returns as text. For example 1007 gives 23, and Decode reads 23 as an integer. To have a
// new array type decoded, add it here; its elements stay text unless Decode has a case for them
// too.
Oid ElementOid(Oid array) {
  switch (array) {
    case 1000:
      return 16;
    case 1005:
      return 21;
    case 1007:
      return 23;
    case 1016:
      return 20;
    case 1021:
      return 700;
    case 1022:
      return 701;
    case 1231:
      return 1700;
    case 1009:
      return 25;
    case 1015:
      return 1043;
    case 1014:
      return 1042;
    case 2951:
      return 2950;
    case 199:
      return 114;
    case 3807:
      return 3802;
    case 1115:
      return 1114;
    case 1185:
      return 1184;
    case 1182:
      return 1082;
    case 1187:
      return 1186;
    case 1001:
      return 17;
    default:
      return 0;
  }
}

Value Decode(Oid type, std::string_view text);

// Decodes the string leaves of a parsed array literal with the element type, keeping the nesting.
// Depth follows the parsed value and not the type, so the same element type serves arrays of one
// or more dimensions. Leaves that are not strings, such as nulls, pass through unchanged.
Value DecodeElements(Oid elem, const Array& parsed) {
  Array out;
  out.reserve(parsed.size());
  for (const Value& e : parsed) {
    if (const Array* nested = std::get_if<Array>(&e.v)) {
      out.push_back(DecodeElements(elem, *nested));
    } else if (const std::string* s = std::get_if<std::string>(&e.v)) {
      out.push_back(Decode(elem, *s));
    } else {
      out.push_back(e);
    }
  }
  return Value(std::move(out));
}

// Turns the server's text for one non-null column into a typed Value. A number, time, interval or
// array that does not parse falls back to the raw text, so decoding itself raises no error and a
// mismatch shows up when the value is scanned. Types without a case also stay text. PgRows handles
// SQL NULL before calling this.
Value Decode(Oid type, std::string_view text) {
  switch (type) {
    case 16:
      return Value(text == "t" || text == "true");
    case 20:
    case 21:
    case 23:
    case 26: {
      int64_t n = 0;
      // Goes through Assign so that the parsing rules are the ones used for scanning. All integer
      // widths end up as int64_t.
      if (auto st = Assign(Value(text), &n); st) return Value(n);
      return Value(text);
    }
    case 700:
    case 701: {
      double d = 0;
      if (auto st = Assign(Value(text), &d); st) return Value(d);
      return Value(text);
    }
    case 17: {
      // Hex output is a backslash, an x and two digits per byte. The six characters \x4869 reserve
      // (6 - 2) / 2 = 2 bytes and give 0x48 and 0x69. Text without that prefix is kept byte for
      // byte.
      if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        std::string out;
        out.reserve((text.size() - 2) / 2);
        for (size_t i = 2; i + 1 < text.size(); i += 2)
          out += static_cast<char>(HexVal(text[i]) * 16 + HexVal(text[i + 1]));
        return Value(Bytes{std::move(out)});
      }
      return Value(Bytes{std::string(text)});
    }
    case 1114:
    case 1184:
      if (auto t = internal::ParseTime(text)) return Value(*t);
      return Value(text);
    case 1186:
      if (auto d = internal::ParseInterval(text)) return Value(*d);
      return Value(text);
    case 114:
    case 3802:
      return Value(Json{std::string(text)});
    default:
      break;
  }
  // Covers the array types: for type 1007 and text {1,2}, the element type is 23 and each parsed
  // element goes back through Decode as an integer.
  if (Oid elem = ElementOid(type); elem != 0) {
    auto parsed = internal::ParseArrayLiteral(text);
    if (parsed) return DecodeElements(elem, *parsed);
  }
  return Value(text);
}

// Builds the error for a failed call from the best source there is. With an SQLSTATE and a primary
// message it makes a database error, whose code StalePrepared and HasCode can test. Failures
// raised by libpq itself carry no code, so they become plain text from the result, then from the
// connection, then a fixed phrase. Both arguments may be null.
base::Error ResultError(PGconn* conn, const PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* msg = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (code != nullptr && msg != nullptr) return MakeDatabaseError(code, msg);
  std::string text = res ? std::string(base::text::TrimSpace(PQresultErrorMessage(res))) : "";
  if (text.empty() && conn != nullptr)
    text = std::string(base::text::TrimSpace(PQerrorMessage(conn)));
  if (text.empty()) text = "unknown database failure";
  return base::Error(text);
}

// Rows over one materialised result.
class PgRows : public Rows {
 public:
  // The result is complete in memory, so this object needs no connection: the pool can lend the
  // connection to someone else while the rows are still being read.
  explicit PgRows(ResultPtr res) : res_(std::move(res)) {
    int n = PQnfields(res_.get());
    for (int i = 0; i < n; ++i) fields_.push_back({PQfname(res_.get(), i), PQftype(res_.get(), i)});
  }
  // Moves to the next row and decodes all its columns into values_. It must be called once before
  // the first row, as row_ starts at -1. With 2 rows, the calls test 0 >= 2 and 1 >= 2 and
  // succeed, and the third tests 2 >= 2 and closes. row_ then still points at the last row.
  bool Next() override {
    if (closed_) return false;
    if (row_ + 1 >= PQntuples(res_.get())) {
      Close();
      return false;
    }
    ++row_;
    values_.clear();
    for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
      // The null test has to come first, since PQgetvalue gives an empty string for a null column.
      if (PQgetisnull(res_.get(), row_, i)) {
        values_.emplace_back();
      } else {
        values_.push_back(Decode(
            fields_[i].type_oid,
            std::string_view(PQgetvalue(res_.get(), row_, i), PQgetlength(res_.get(), row_, i))));
      }
    }
    return true;
  }
  // A failed scan is kept for Err and closes the rows, so a loop on Next stops there instead of
  // going on past the bad row.
  base::Status Scan(const Dests& dests) override {
    auto st = internal::ScanValues(fields_, values_, dests);
    if (!st) {
      err_ = st.error();
      Close();
    }
    return st;
  }
  std::vector<Value> Values() override { return values_; }
  // Gives the current row as the server sent it, undecoded, with nullopt for null. Before the
  // first Next, or with no rows at all, the list is empty.
  std::vector<std::optional<std::string>> RawValues() override {
    std::vector<std::optional<std::string>> out;
    if (row_ < 0 || row_ >= PQntuples(res_.get())) return out;
    for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
      if (PQgetisnull(res_.get(), row_, i)) {
        out.emplace_back();
      } else {
        out.emplace_back(
            std::string(PQgetvalue(res_.get(), row_, i), PQgetlength(res_.get(), row_, i)));
      }
    }
    return out;
  }
  const std::vector<FieldDescription>& FieldDescriptions() override { return fields_; }
  CommandTag Tag() override { return CommandTag(PQcmdStatus(res_.get())); }
  std::optional<base::Error> Err() override { return err_; }
  // Stops iteration without freeing the result, so Tag and FieldDescriptions still work after
  // closing.
  void Close() override { closed_ = true; }

 private:
  ResultPtr res_;
  std::vector<FieldDescription> fields_;
  std::vector<Value> values_;
  int row_ = -1;
  bool closed_ = false;
  std::optional<base::Error> err_;
};

// Scans the first row of a query and ignores the rest. Having no row is reported as ErrNoRows
// unless the rows carry an error of their own, which takes precedence.
class PgRow : public Row {
 public:
  explicit PgRow(std::unique_ptr<Rows> rows) : rows_(std::move(rows)) {}
  base::Status Scan(const Dests& dests) override {
    if (!rows_->Next()) {
      if (auto err = rows_->Err()) return std::unexpected(*err);
      return std::unexpected(ErrNoRows.ToError());
    }
    auto st = rows_->Scan(dests);
    rows_->Close();
    return st;
  }

 private:
  std::unique_ptr<Rows> rows_;
};

// One connection with its cancel handle and the statements prepared on it.
struct Conn {
  PGconn* pg = nullptr;
  // A handle separate from pg, because PQcancel may run on another thread while this one is
  // blocked reading from pg.
  PGcancel* cancel = nullptr;
  // Once set, it stays set: PgPool::Impl::Release then closes the connection instead of keeping it
  // for reuse.
  bool broken = false;

  // A statement prepared on this connection under a name of its own, keyed by its text (and
  // the types of its typed parameters); the list holds the most recently used first.
  struct Prepared {
    std::string key;
    std::string name;
  };
  // Zero turns statement caching off, and Run then sends each statement unnamed.
  size_t cache_capacity = 0;
  std::list<Prepared> lru;
  // Holds iterators into lru, which stay valid when a node is moved within the list. Both
  // containers must change together: an entry in one without the other breaks eviction and lookup.
  std::unordered_map<std::string, std::list<Prepared>::iterator> prepared;
  // Names evicted or found stale, deallocated once the connection is outside a transaction.
  std::vector<std::string> to_deallocate;
  // Counts up and is not reset, so a name given up earlier cannot clash with a new one, even while
  // its deallocation is still pending.
  int64_t names = 0;

  ~Conn() {
    if (cancel != nullptr) PQfreeCancel(cancel);
    if (pg != nullptr) PQfinish(pg);
  }
};

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const PgConfig& config);

// Opens one connection, traced as "connect".
base::Result<std::unique_ptr<Conn>> DialTraced(const base::Context& ctx, const PgConfig& config) {
  auto span = trace::Named(ctx, trace::kPostgres, "connect");
  return trace::Done(span, Dial(ctx, config));
}

// Connects with libpq's non-blocking calls so that ctx can end the attempt midway, then applies
// the session settings. On an early return the unique_ptr destroys the Conn, which closes whatever
// was opened.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const PgConfig& config) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectStart(config.conninfo.c_str());
  if (c->pg == nullptr) return Errorf("out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD)
    return base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c->pg))));
  // Libpq asks for the first wait to be for writing, as if PQconnectPoll had just returned this
  // state.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED)
      return base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c->pg))));
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The socket is asked for anew on each turn, because libpq may open another one while
    // connecting, for instance when it tries the next host.
    pollfd pfd{PQsocket(c->pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               0};
    // Waits at most 100 ms at a time, so an ended ctx is noticed within about that time. A timeout
    // must go back to waiting: PQconnectPoll is to be called once the socket is ready.
    int r = ::poll(&pfd, 1, 100);
    if (r == 0) continue;
    st = PQconnectPoll(c->pg);
  }
  c->cancel = PQgetCancel(c->pg);
  c->cache_capacity = static_cast<size_t>(std::max(0, config.statement_cache));
  // Notices (such as those of a cascading drop) are not errors; keep them off stderr.
  PQsetNoticeProcessor(
      c->pg, [](void*, const char*) {}, nullptr);
  // No just-in-time compiling: it took 25-50 ms on a catalogue list that runs in less, and every
  // statement here is short. A "jit" parameter of the address still decides.
  std::vector<std::pair<std::string, std::string>> settings = {{"TimeZone", "UTC"},
                                                               {"DateStyle", "ISO, MDY"},
                                                               {"IntervalStyle", "postgres"},
                                                               {"extra_float_digits", "3"},
                                                               {"jit", "off"}};
  // Appended after the defaults and applied in order, so a setting from the address overrides the
  // default of the same name.
  settings.insert(settings.end(), config.settings.begin(), config.settings.end());
  for (const auto& [k, v] : settings) {
    const char* vals[2] = {k.c_str(), v.c_str()};
    // Binding the name and value as parameters avoids quoting them. The third argument, false,
    // makes the setting last for the session and not just for the current transaction.
    auto res = Own(PQexecParams(c->pg, "select set_config($1, $2, false)", 2, nullptr, vals,
                                nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
      return base::Wrapf(ResultError(c->pg, res.get()), "set {}", k);
  }
  return c;
}

// Call this right after a libpq send fails, while PQerrorMessage still describes that failure. It
// also marks the connection broken, so it will not go back to the idle list.
base::Error ConnError(Conn& c) {
  c.broken = true;
  return base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c.pg))));
}

// Reads every result of what was just sent and gives the last one; the first failure wins.
// Cancels the statement on the server when ctx ends.
base::Result<ResultPtr> Collect(const base::Context& ctx, Conn& c) {
  std::atomic<bool> cancelled{false};
  PGcancel* cancel = c.cancel;
  // The callback holds a reference to the local flag, so it is released below before this function
  // returns. The flag is atomic because the callback may run on another thread while the loop
  // waits in PQgetResult.
  auto reg = ctx.OnCancel([cancel, &cancelled] {
    cancelled = true;
    char buf[256];
    if (cancel != nullptr) PQcancel(cancel, buf, sizeof buf);
  });
  ResultPtr last;
  std::optional<base::Error> first_err;
  // Libpq requires reading until null before the next command can be sent, so the loop goes on
  // after an error and just remembers the first one.
  while (PGresult* r = PQgetResult(c.pg)) {
    auto res = Own(r);
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE) {
      if (!first_err) first_err = ResultError(c.pg, r);
    } else if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      // The session is now in copy mode, where PQgetResult would keep giving the same status. The
      // loop has to stop, and the connection cannot be used for another statement.
      c.broken = true;
      if (!first_err) first_err = Errorf("copy is not supported here");
      break;
    }
    last = std::move(res);
  }
  reg.Release();
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  if (cancelled) {
    // The cancel request may still be on its way; never reuse this session.
    c.broken = true;
    // Reports the reason ctx ended in place of the server's own message about a cancelled query.
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
  if (first_err) return std::unexpected(*first_err);
  if (!last) return Errorf("no result from the server");
  return last;
}

// The statement's cache key: its text, and the types of the parameters that carry one.
std::string CacheKey(std::string_view sql, const std::vector<Oid>& types) {
  // Parameters without a type add nothing, so a statement called with an integer or with text
  // shares one entry. Types {0, 17} add a NUL byte and "0,17,". The NUL keeps the list apart from
  // the text, as the text is sent as a C string.
  std::string key(sql);
  if (std::any_of(types.begin(), types.end(), [](Oid t) { return t != 0; })) {
    key += '\0';
    for (Oid t : types) key += fmt::format("{},", t);
  }
  return key;
}

// A statement that a prepared name no longer stands for as it was: the server forgot the name
// (a reset session), or a change of schema changed its result columns.
bool StalePrepared(const base::Error& err) {
  const DatabaseError* e = AsDatabaseError(err);
  if (e == nullptr) return false;
  return e->code == "26000" ||
         (e->code == "0A000" &&
          e->message.find("cached plan must not change result type") != std::string::npos);
}

// Drops the statement from the cache; a name the server still holds is deallocated later.
void Forget(Conn& c, const std::string& key, bool held = true) {
  // An unknown key is ignored. The name is copied out before the list node goes, and the map entry
  // is erased through the iterator, so key may refer to the very node being removed, as it does
  // during eviction.
  auto it = c.prepared.find(key);
  if (it == c.prepared.end()) return;
  if (held) c.to_deallocate.push_back(it->second->name);
  c.lru.erase(it->second);
  c.prepared.erase(it);
}

// Deallocates the names given up, while no transaction is open (a failure there would end it).
void DeallocateGivenUp(const base::Context& ctx, Conn& c) {
  // Inside a transaction the names simply wait in the list for a later call that finds the session
  // idle.
  if (c.to_deallocate.empty() || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return;
  std::string sql;
  // Sent as one text, such as "deallocate kavrin_s3;deallocate kavrin_s7;". The names come from
  // PreparedName and need no quoting. The list is cleared before sending, so a failure here is not
  // tried again, and the statement the caller wants still goes ahead.
  for (const auto& name : c.to_deallocate) sql += "deallocate " + name + ";";
  c.to_deallocate.clear();
  if (!PQsendQuery(c.pg, sql.c_str())) {
    (void)ConnError(c);
    return;
  }
  (void)Collect(ctx, c);
}

// The name the statement is prepared under on this connection, preparing it when it is new.
base::Result<std::string> PreparedName(const base::Context& ctx, Conn& c, const std::string& key,
                                       const std::string& sql, const Params& p) {
  // A hit moves the entry to the front of the list without touching the server. splice relinks the
  // node, so the iterator stored in the map stays valid.
  if (auto it = c.prepared.find(key); it != c.prepared.end()) {
    c.lru.splice(c.lru.begin(), c.lru, it->second);
    return it->second->name;
  }
  while (c.prepared.size() >= c.cache_capacity && !c.lru.empty()) Forget(c, c.lru.back().key);
  // Runs after the eviction above so that the names just given up can go in the same round.
  DeallocateGivenUp(ctx, c);
  // The counter advances even if preparing fails, so each attempt gets a fresh name.
  std::string name = fmt::format("kavrin_s{}", ++c.names);
  if (!PQsendPrepare(c.pg, name.c_str(), sql.c_str(), static_cast<int>(p.types.size()),
                     p.types.data())) {
    return ConnError(c);
  }
  auto res = Collect(ctx, c);
  if (!res) return std::unexpected(res.error());
  // The entry is added once the server has accepted the statement, so a failed prepare leaves no
  // name behind that would be found on the next call.
  c.lru.push_front({key, name});
  c.prepared[key] = c.lru.begin();
  return name;
}

// Runs one statement under its prepared name; a stale name is prepared again and the statement
// run once more when no transaction is open (it failed before doing anything).
base::Result<ResultPtr> RunPrepared(const base::Context& ctx, Conn& c, const std::string& sql,
                                    const Params& p) {
  std::string key = CacheKey(sql, p.types);
  // Runs at most twice. A stale name on attempt 0 with the session idle leads to a new prepare
  // under a new name; a second stale answer is returned as the error.
  for (int attempt = 0;; ++attempt) {
    auto name = PreparedName(ctx, c, key, sql, p);
    if (!name) return std::unexpected(name.error());
    if (!PQsendQueryPrepared(c.pg, name->c_str(), static_cast<int>(p.values.size()),
                             p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
      return ConnError(c);
    }
    auto res = Collect(ctx, c);
    if (res || !StalePrepared(res.error())) return res;
    // With code 26000 the server no longer knows the name, so there is nothing to deallocate. In
    // the other stale case it still holds the old plan, and the name is queued.
    Forget(c, key, !HasCode(res.error(), "26000"));
    // Inside a transaction the failure has already aborted it, so a second run would be refused.
    // The entry is forgotten all the same, and the next use prepares it again.
    if (attempt > 0 || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return res;
  }
}

// Runs one statement (or, with args empty and script set, a multi-statement text) and gives the
// last result. Cancels it on the server when ctx ends.
base::Result<ResultPtr> Run(const base::Context& ctx, Conn& c, std::string_view sql,
                            const Args& args, bool script = false) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::string text(sql);
  // The simple protocol accepts several statements in one text but no parameters, so args are not
  // looked at here. The calls below take exactly one statement.
  if (script) {
    if (!PQsendQuery(c.pg, text.c_str())) return ConnError(c);
    return Collect(ctx, c);
  }
  auto p = MakeParams(args);
  if (!p) return std::unexpected(p.error());
  // An aborted transaction refuses everything but its end; no statement is prepared then.
  if (c.cache_capacity > 0 && PQtransactionStatus(c.pg) != PQTRANS_INERROR)
    return RunPrepared(ctx, c, text, *p);
  if (!PQsendQueryParams(c.pg, text.c_str(), static_cast<int>(args.size()), p->types.data(),
                         p->values.data(), p->lengths.data(), p->formats.data(), 0)) {
    return ConnError(c);
  }
  return Collect(ctx, c);
}

}  // namespace

// Accepts a URL or libpq's keyword=value form. Libpq rejects options it does not know, so a URL's
// query is split first: known options stay in conninfo, pool_max_conns sets the pool size, and the
// rest become session settings for Dial. "?sslmode=require&pool_max_conns=8&search_path=app" keeps
// sslmode, sets max_conns to 8 and adds one setting. No connection is opened.
base::Result<PgConfig> ParsePgConfig(std::string_view address) {
  PgConfig cfg;
  bool url = address.starts_with("postgres://") || address.starts_with("postgresql://");
  if (!url) {
    char* err = nullptr;
    // Parsed just to check it; the text itself is kept as conninfo. In this form pool_max_conns
    // and session settings are unknown options and fail here.
    PQconninfoOption* opts = PQconninfoParse(std::string(address).c_str(), &err);
    if (opts == nullptr) {
      std::string msg = err ? std::string(base::text::TrimSpace(err)) : "invalid connection string";
      if (err) PQfreemem(err);
      return base::Error(msg);
    }
    PQconninfoFree(opts);
    cfg.conninfo = address;
    return cfg;
  }
  size_t q = address.find('?');
  std::string base_url(address.substr(0, q));
  std::vector<std::string> kept;
  if (q != std::string_view::npos) {
    std::string_view query = address.substr(q + 1);
    size_t frag = query.find('#');
    if (frag != std::string_view::npos) query = query.substr(0, frag);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      // Advances before the pair is examined, so the continue for an empty pair, as in "a=1&&b=2",
      // cannot loop forever.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto key = PercentDecode(pair.substr(0, eq));
      // A key without an equals sign gets an empty value.
      auto val = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key || !val) return Errorf("invalid query parameter {}", base::Quote(pair));
      if (LibpqKeywords().contains(*key)) {
        // Kept as written, still percent-encoded, because libpq does its own decoding when it
        // parses the URL.
        kept.emplace_back(pair);
      } else if (*key == "pool_max_conns") {
        int n = 0;
        if (auto st = Assign(Value(*val), &n); !st || n < 1)
          return Errorf("invalid pool_max_conns {}", base::Quote(*val));
        cfg.max_conns = n;
      } else {
        cfg.settings.emplace_back(*key, *val);
      }
    }
  }
  cfg.conninfo = base_url;
  for (size_t i = 0; i < kept.size(); ++i) cfg.conninfo += (i == 0 ? "?" : "&") + kept[i];
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? std::string(base::text::TrimSpace(err)) : "invalid connection url";
    if (err) PQfreemem(err);
    return base::Error(msg);
  }
  PQconninfoFree(opts);
  return cfg;
}

// The state of the pool. mu guards idle, total and closed; config is read without it and must not
// change once the pool is in use. total counts idle connections, those lent out and those still
// being dialled. It is shared with open transactions, which give their connection back through it.
struct PgPool::Impl {
  PgConfig config;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int total = 0;
  bool closed = false;

  // Lends a connection: an idle one if there is one, a new one while total is below the limit, or
  // else it waits. Each connection obtained must come back through Release, or its place in total
  // is lost.
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx) {
    std::unique_lock lock(mu);
    while (true) {
      if (closed) return Errorf("closed pool");
      if (!idle.empty()) {
        // Takes the most recently returned connection first.
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      if (total < config.max_conns) {
        // The place is reserved before the lock is dropped, so other callers cannot go past
        // max_conns while this one dials, yet can still take or return connections. With a limit
        // of 4 and total at 3, one caller dials and the next one waits.
        ++total;
        lock.unlock();
        auto c = DialTraced(ctx, config);
        if (!c) {
          lock.lock();
          // Gives the reserved place back and wakes a waiter, which may then dial itself.
          --total;
          cv.notify_one();
          return std::unexpected(c.error());
        }
        return c;
      }
      if (auto err = ctx.Err()) return std::unexpected(*err);
      // Nothing here wakes the wait when ctx ends, so it times out every 50 ms to look at ctx
      // again.
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Takes a connection back. It is kept if it is unbroken, connected and outside any transaction;
  // otherwise it is closed, and the server rolls back whatever was open. This is what makes it
  // enough for PgTx to hand over a connection whose commit was not even sent.
  void Release(std::unique_ptr<Conn> c) {
    bool reusable = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
                    PQtransactionStatus(c->pg) == PQTRANS_IDLE;
    std::unique_lock lock(mu);
    if (reusable && !closed) {
      idle.push_back(std::move(c));
    } else {
      --total;
      // Closing talks to the network, so it is done without the lock. total has already gone down,
      // which lets a waiter dial a replacement.
      lock.unlock();
      c.reset();
      lock.lock();
    }
    cv.notify_one();
  }
};

namespace {

// Runs fn with a connection of the pool and gives it back afterwards.
template <typename F>
auto WithConn(PgPool::Impl& pool, const base::Context& ctx, F fn)
    -> decltype(fn(std::declval<Conn&>())) {
  // fn must return a result type that can be built from an unexpected error, as that is how a
  // failed Acquire is passed on. What fn returns must not refer to the connection, which is back
  // in the pool before the caller sees it.
  auto c = pool.Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  auto r = fn(**c);
  pool.Release(std::move(*c));
  return r;
}

// Runs the statement in a span and wraps its complete result as rows. A failed statement is
// reported here, not on the first Next.
base::Result<std::unique_ptr<Rows>> QueryOn(const base::Context& ctx, Conn& c, std::string_view sql,
                                            const Args& args) {
  auto span = trace::Statement(ctx, trace::kPostgres, sql);
  auto res = trace::Done(span, Run(ctx, c, sql, args));
  if (!res) return std::unexpected(res.error());
  return std::unique_ptr<Rows>(std::make_unique<PgRows>(std::move(*res)));
}

base::Result<CommandTag> ExecOn(const base::Context& ctx, Conn& c, std::string_view sql,
                                const Args& args) {
  auto span = trace::Statement(ctx, trace::kPostgres, sql);
  auto res = trace::Done(span, Run(ctx, c, sql, args));
  if (!res) return std::unexpected(res.error());
  return CommandTag(PQcmdStatus(res->get()));
}

// Runs a transaction control statement (never prepared).
base::Result<CommandTag> Control(const base::Context& ctx, Conn& c, const std::string& sql) {
  auto span = trace::Statement(ctx, trace::kPostgres, sql);
  // Script mode bypasses the statement cache and allows two statements in one text, which rolling
  // back a savepoint needs.
  auto res = trace::Done(span, Run(ctx, c, sql, {}, true));
  if (!res) return std::unexpected(res.error());
  return CommandTag(PQcmdStatus(res->get()));
}

// The results of a batch, read in full when it is sent.
class PgBatchResults : public BatchResults {
 public:
  // Holds a result or an error for one statement, in the order the batch was built.
  struct Outcome {
    ResultPtr res;
    std::optional<base::Error> err;
  };
  explicit PgBatchResults(std::vector<Outcome> outcomes, std::optional<base::Error> err)
      : outcomes_(std::move(outcomes)), err_(std::move(err)) {}

  base::Result<CommandTag> Exec() override {
    auto o = Take();
    if (!o) return std::unexpected(o.error());
    return CommandTag(PQcmdStatus(o->get()));
  }
  base::Result<std::unique_ptr<Rows>> Query() override {
    auto o = Take();
    if (!o) return std::unexpected(o.error());
    return std::unique_ptr<Rows>(std::make_unique<PgRows>(std::move(*o)));
  }
  std::unique_ptr<Row> QueryRow() override {
    auto r = Query();
    if (!r) return ErrRow(r.error());
    return std::make_unique<PgRow>(std::move(*r));
  }
  // Reports the batch's first error even if Exec or Query has already returned it, so a caller
  // that reads no results still learns of the failure. A second Close gives success.
  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (err_) return std::unexpected(*err_);
    return base::Ok();
  }

 private:
  // Hands out the next outcome, moving on even when it is an error. If the batch failed as a whole
  // there are no outcomes, and each call returns that common error.
  base::Result<ResultPtr> Take() {
    if (closed_) return Errorf("batch already closed");
    if (next_ >= outcomes_.size()) {
      if (err_) return std::unexpected(*err_);
      return Errorf("no more results in batch");
    }
    Outcome& o = outcomes_[next_++];
    if (o.err) return std::unexpected(*o.err);
    return o.res;
  }
  std::vector<Outcome> outcomes_;
  std::optional<base::Error> err_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Sends every statement in pipeline mode and reads every result; after the first failure the
// server skips the rest, which report that first failure.
std::unique_ptr<BatchResults> RunBatchOn(const base::Context& ctx, Conn& c, const Batch& batch,
                                         std::optional<base::Error>* failed,
                                         const base::telemetry::Span& batch_span) {
  using Outcome = PgBatchResults::Outcome;
  std::vector<Outcome> outcomes;
  auto fail = [&](base::Error e) {
    *failed = e;
    return std::make_unique<PgBatchResults>(std::vector<Outcome>{}, std::move(e));
  };
  if (auto err = ctx.Err()) return fail(*err);
  std::vector<Params> params;
  // All arguments are converted before anything is sent, so a bad one fails the batch with the
  // connection untouched and still reusable.
  for (const auto& q : batch.Items()) {
    auto p = MakeParams(q.args);
    if (!p) return fail(p.error());
    params.push_back(std::move(*p));
  }
  if (!PQenterPipelineMode(c.pg)) {
    c.broken = true;
    return fail(base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c.pg)))));
  }
  std::atomic<bool> cancelled{false};
  PGcancel* cancel = c.cancel;
  auto reg = ctx.OnCancel([cancel, &cancelled] {
    cancelled = true;
    char buf[256];
    if (cancel != nullptr) PQcancel(cancel, buf, sizeof buf);
  });
  // Each statement's span runs from its sending to the reading of its result.
  std::vector<base::telemetry::Span> spans;
  if (batch_span) {
    base::Context under = batch_span.Parent(ctx);
    for (const auto& q : batch.Items())
      spans.push_back(trace::Statement(under, trace::kPostgres, q.sql));
  }
  for (size_t i = 0; i < batch.Len(); ++i) {
    const auto& q = batch.Items()[i];
    const Params& p = params[i];
    // Queues the statement without waiting for the previous one's answer. Batches use unnamed
    // statements and do not touch the cache.
    if (!PQsendQueryParams(c.pg, q.sql.c_str(), static_cast<int>(q.args.size()), p.types.data(),
                           p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
      c.broken = true;
      return fail(base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c.pg)))));
    }
  }
  // One sync for the whole batch makes the server skip everything after a failure, up to this
  // point.
  if (!PQpipelineSync(c.pg)) {
    c.broken = true;
    return fail(base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c.pg)))));
  }
  std::optional<base::Error> first;
  for (size_t i = 0; i < batch.Len(); ++i) {
    Outcome o;
    // In pipeline mode a null ends the results of one statement, not of the whole batch, so this
    // inner loop runs once per statement sent.
    while (PGresult* r = PQgetResult(c.pg)) {
      auto res = Own(r);
      ExecStatusType s = PQresultStatus(r);
      if (s == PGRES_FATAL_ERROR) {
        o.err = ResultError(c.pg, r);
      } else if (s == PGRES_PIPELINE_ABORTED) {
        // If the second of three statements fails, the first keeps its result, the second has its
        // own error, and the third comes back as aborted and repeats the second's error.
        o.err = first ? *first : Errorf("pipeline aborted");
      } else {
        o.res = std::move(res);
      }
    }
    if (!o.err && !o.res)
      o.err = base::Error(std::string(base::text::TrimSpace(PQerrorMessage(c.pg))));
    if (o.err && !first) first = o.err;
    // spans is empty when the batch itself is not traced.
    if (i < spans.size()) {
      if (o.err) trace::Failed(spans[i], *o.err);
      spans[i].End();
    }
    outcomes.push_back(std::move(o));
  }
  // The sync marker, then leave pipeline mode.
  while (PGresult* r = PQgetResult(c.pg)) {
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  // Libpq refuses to leave the mode while results are pending. A connection stuck in it could not
  // serve ordinary statements.
  if (!PQexitPipelineMode(c.pg)) c.broken = true;
  reg.Release();
  if (cancelled) {
    c.broken = true;
    if (auto err = ctx.Err()) return fail(*err);
  }
  *failed = first;
  return std::make_unique<PgBatchResults>(std::move(outcomes), std::move(first));
}

// A batch, traced as one span "batch" with its statement count.
std::unique_ptr<BatchResults> RunBatch(const base::Context& ctx, Conn& c, const Batch& batch) {
  auto span = trace::Named(ctx, trace::kPostgres, "batch");
  span.Attr("db.operation.batch.size", static_cast<int64_t>(batch.Len()));
  std::optional<base::Error> failed;
  auto r = RunBatchOn(ctx, c, batch, &failed, span);
  if (failed) trace::Failed(span, *failed);
  return r;
}

// A transaction, or a savepoint inside one. A savepoint ended after its transaction does nothing:
// the connection has gone back to the pool by then.
class PgTx : public Tx {
 public:
  // What the savepoints share with their outermost transaction.
  struct Outer {
    // Goes false when the outermost transaction ends, which closes all its savepoints at once.
    // They hold a bare pointer to the connection and must not touch it after that.
    bool open = true;
    int savepoints = 0;
  };
  // A top-level transaction owning its connection.
  PgTx(std::shared_ptr<PgPool::Impl> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), owned_(std::move(conn)), conn_(owned_.get()) {}
  // A savepoint inside a transaction.
  PgTx(Conn* conn, std::string savepoint, std::shared_ptr<Outer> outer)
      : conn_(conn), savepoint_(std::move(savepoint)), outer_(std::move(outer)) {}
  // A transaction dropped without Commit or Rollback is rolled back here, with a background
  // context so that the caller's ended one does not prevent it.
  ~PgTx() override {
    if (!done_) (void)Rollback(base::Context::Background());
  }

  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    if (Closed()) return ErrTxClosed.ToError();
    return ExecOn(ctx, *conn_, sql, args);
  }
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args) override {
    if (Closed()) return ErrTxClosed.ToError();
    return QueryOn(ctx, *conn_, sql, args);
  }
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    auto r = Query(ctx, sql, args);
    if (!r) return ErrRow(r.error());
    return std::make_unique<PgRow>(std::move(*r));
  }
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override {
    if (Closed())
      return std::make_unique<PgBatchResults>(std::vector<PgBatchResults::Outcome>{},
                                              ErrTxClosed.ToError());
    return RunBatch(ctx, *conn_, batch);
  }
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override {
    if (Closed()) return ErrTxClosed.ToError();
    // The counter belongs to the whole transaction, so nested and successive savepoints get
    // different names: sp_1, sp_2 and so on.
    std::string name = fmt::format("sp_{}", ++outer_->savepoints);
    if (auto r = Control(ctx, *conn_, "savepoint " + name); !r) return std::unexpected(r.error());
    return std::unique_ptr<Tx>(std::make_unique<PgTx>(conn_, name, outer_));
  }
  base::Status Commit(const base::Context& ctx) override {
    if (Closed()) {
      // Marks it done so that the destructor does not attempt a rollback.
      done_ = true;
      return ErrTxClosed.ToError();
    }
    std::string sql = savepoint_.empty() ? "commit" : "release savepoint " + savepoint_;
    auto r = Control(ctx, *conn_, sql);
    // The transaction counts as ended whether or not the commit worked. If it is still open on the
    // connection, Release finds the session not idle and closes it.
    Finish();
    if (!r) return std::unexpected(r.error());
    // The server answers a commit of an aborted transaction with success and the tag ROLLBACK.
    // Without this test the caller would believe the work was stored.
    if (savepoint_.empty() && r->String() == "ROLLBACK")
      return Errorf("commit unexpectedly resulted in rollback");
    return base::Ok();
  }
  base::Status Rollback(const base::Context& ctx) override {
    if (Closed()) {
      done_ = true;
      return ErrTxClosed.ToError();
    }
    // Rolling back to a savepoint keeps it; releasing it too lets the transaction go on as if
    // the savepoint had never begun.
    std::string sql = savepoint_.empty() ? "rollback"
                                         : "rollback to savepoint " + savepoint_ +
                                               "; release savepoint " + savepoint_;
    auto r = Control(ctx, *conn_, sql);
    // Must come before Finish, which gives the connection away.
    if (!r) conn_->broken = true;
    Finish();
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }
  base::Result<int64_t> CopyFrom(const base::Context& ctx, std::string_view table,
                                 const std::vector<std::string>& columns,
                                 CopyFromSource& src) override;
  base::Result<int64_t> CopyIn(const base::Context& ctx, std::string_view table,
                               const std::vector<std::string>& columns, CopyFromSource& src);
  // Prepares under the caller's own name, separate from the statement cache, and leaves the
  // parameter types to the server.
  base::Status Prepare(const base::Context& ctx, std::string_view name,
                       std::string_view sql) override {
    if (Closed()) return ErrTxClosed.ToError();
    if (auto err = ctx.Err()) return std::unexpected(*err);
    auto span = trace::Named(ctx, trace::kPostgres, "PREPARE");
    auto res =
        Own(PQprepare(conn_->pg, std::string(name).c_str(), std::string(sql).c_str(), 0, nullptr));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      base::Error err = ResultError(conn_->pg, res.get());
      trace::Failed(span, err);
      return std::unexpected(err);
    }
    return base::Ok();
  }

 private:
  bool Closed() const { return done_ || !outer_->open; }
  // Ends this object's use of the connection. Ending a savepoint leaves the transaction open;
  // ending the outermost one closes it for all savepoints and returns the connection to the pool.
  // conn_ must not be used afterwards, which Closed checks for the other methods.
  void Finish() {
    done_ = true;
    if (savepoint_.empty()) outer_->open = false;
    if (owned_) pool_->Release(std::move(owned_));
  }
  std::string QuoteIdent(std::string_view name) {
    char* q = PQescapeIdentifier(conn_->pg, name.data(), name.size());
    std::string out = q ? q : "\"\"";
    if (q) PQfreemem(q);
    return out;
  }

  std::shared_ptr<PgPool::Impl> pool_;
  std::unique_ptr<Conn> owned_;
  Conn* conn_;
  std::string savepoint_;
  std::shared_ptr<Outer> outer_ = std::make_shared<Outer>();
  bool done_ = false;
};

// Escapes one value for COPY's text format, where a tab ends a column and a newline ends a row.
// Doubling the backslash also keeps a text that reads \N from being taken for the null marker.
void CopyText(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += ch;
    }
  }
}

// Adds a span around CopyIn, and skips the work of naming and attributes when tracing is off.
base::Result<int64_t> PgTx::CopyFrom(const base::Context& ctx, std::string_view table,
                                     const std::vector<std::string>& columns, CopyFromSource& src) {
  if (!base::telemetry::Tracing()) return CopyIn(ctx, table, columns, src);
  auto span = trace::Named(ctx, trace::kPostgres, trace::CopyName(table));
  span.Attr("db.operation.name", "COPY");
  if (std::string name = trace::CopyName(table); name.size() > 5) {
    span.Attr("db.collection.name", std::string_view(name).substr(5));
  }
  auto copied = trace::Done(span, CopyIn(ctx, table, columns, src));
  if (copied) span.Attr("db.response.returned_rows", *copied);
  return copied;
}

// Streams rows from src into a table and gives the number of rows the server reports. It runs in
// the transaction it is called on, and a failure at any point after COPY has begun leaves that
// transaction aborted.
base::Result<int64_t> PgTx::CopyIn(const base::Context& ctx, std::string_view table,
                                   const std::vector<std::string>& columns, CopyFromSource& src) {
  if (Closed()) return ErrTxClosed.ToError();
  if (auto err = ctx.Err()) return std::unexpected(*err);
  // A schema-qualified name is quoted part by part.
  std::string target;
  for (size_t start = 0;;) {
    size_t dot = table.find('.', start);
    if (!target.empty()) target += '.';
    // With "app.users" the first turn takes 3 characters from 0 and the second takes the rest from
    // 4, giving "app"."users" with each part quoted. Quoting the whole would name one table with a
    // dot in it.
    target += QuoteIdent(table.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string sql = "copy " + target + " (";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(columns[i]);
  sql += ") from stdin";
  auto res = Own(PQexec(conn_->pg, sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_COPY_IN)
    return std::unexpected(ResultError(conn_->pg, res.get()));
  std::optional<base::Error> failure;
  while (src.Next()) {
    auto vals = src.Values();
    if (!vals) {
      failure = vals.error();
      break;
    }
    // Reuses the parameter conversion, so a copied value has the same text as a bound one. storage
    // and formats are what the line is built from.
    auto p = MakeParams(*vals);
    if (!p) {
      failure = p.error();
      break;
    }
    std::string line;
    for (size_t i = 0; i < p->storage.size(); ++i) {
      if (i) line += '\t';
      const auto& s = p->storage[i];
      if (!s) {
        line += "\\N";
      } else if (p->formats[i] == 1) {
        static const char* kHex = "0123456789abcdef";
        // Writes two backslashes and an x. COPY reads the pair as one backslash, so the column
        // gets the usual hex form: bytes 01 and ff are sent as \\x01ff.
        line += "\\\\x";
        for (unsigned char c : *s) {
          line += kHex[c >> 4];
          line += kHex[c & 15];
        }
      } else {
        CopyText(line, *s);
      }
    }
    line += '\n';
    if (PQputCopyData(conn_->pg, line.data(), static_cast<int>(line.size())) != 1) {
      failure = base::Error(std::string(base::text::TrimSpace(PQerrorMessage(conn_->pg))));
      break;
    }
  }
  // The source is asked for its error once Next has given false, as that can mean a failure as
  // well as the end of the rows.
  if (!failure) {
    if (auto e = src.Err()) failure = *e;
  }
  // A message here makes the server fail the COPY, so rows already sent are not kept. Null ends it
  // normally.
  PQputCopyEnd(conn_->pg, failure ? failure->what() : nullptr);
  int64_t copied = 0;
  std::optional<base::Error> server_err;
  // Reads to the end in both cases, because the connection takes no further command until then.
  while (PGresult* r = PQgetResult(conn_->pg)) {
    auto owned = Own(r);
    if (PQresultStatus(r) == PGRES_COMMAND_OK) {
      copied = RowsAffectedOf(PQcmdStatus(r));
    } else if (!server_err) {
      server_err = ResultError(conn_->pg, r);
    }
  }
  // The local cause comes first; the server's error would just repeat it as a failed COPY.
  if (failure) return std::unexpected(*failure);
  if (server_err) return std::unexpected(*server_err);
  return copied;
}

}  // namespace

PgPool::PgPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgPool::~PgPool() { Close(); }

// Opens no connection; the first Acquire does. OpenPostgres follows this with Ping to try the
// address at once.
std::shared_ptr<PgPool> PgPool::New(PgConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  return std::shared_ptr<PgPool>(new PgPool(std::move(impl)));
}

base::Result<CommandTag> PgPool::Exec(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  return WithConn(*impl_, ctx, [&](Conn& c) { return ExecOn(ctx, c, sql, args); });
}

base::Result<std::unique_ptr<Rows>> PgPool::Query(const base::Context& ctx, std::string_view sql,
                                                  const Args& args) {
  return WithConn(*impl_, ctx, [&](Conn& c) { return QueryOn(ctx, c, sql, args); });
}

std::unique_ptr<Row> PgPool::QueryRow(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  auto r = Query(ctx, sql, args);
  if (!r) return ErrRow(r.error());
  return std::make_unique<PgRow>(std::move(*r));
}

std::unique_ptr<BatchResults> PgPool::SendBatch(const base::Context& ctx, const Batch& batch) {
  auto c = impl_->Acquire(ctx);
  if (!c) {
    return std::make_unique<PgBatchResults>(std::vector<PgBatchResults::Outcome>{}, c.error());
  }
  // All results are read before this returns, so the connection can go back while the caller still
  // walks through them.
  auto r = RunBatch(ctx, **c, batch);
  impl_->Release(std::move(*c));
  return r;
}

base::Result<std::unique_ptr<Tx>> PgPool::Begin(const base::Context& ctx) {
  auto c = impl_->Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  if (auto r = Control(ctx, **c, "begin"); !r) {
    // Release decides whether the connection is still fit for reuse after the failed begin.
    impl_->Release(std::move(*c));
    return std::unexpected(r.error());
  }
  // Ownership of the connection moves to the transaction, which also shares the pool's state and
  // so can return the connection after this PgPool is gone.
  return std::unique_ptr<Tx>(std::make_unique<PgTx>(impl_, std::move(*c)));
}

// Refuses further Acquire calls and closes the idle connections. Those lent out keep working and
// are closed when they come back. The swapped list is destroyed at the end of the function, after
// the lock is gone, and calling this twice does no harm.
void PgPool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
    impl_->total -= static_cast<int>(idle.size());
  }
  // Waiters wake, see closed and return an error.
  impl_->cv.notify_all();
}

base::Status PgPool::Ping(const base::Context& ctx) {
  return WithConn(*impl_, ctx, [&](Conn& c) -> base::Status {
    // An empty statement needs a round trip but does no work. An error counts when libpq also
    // reports the connection down.
    auto r = Run(ctx, c, ";", {}, true);
    if (!r && PQstatus(c.pg) != CONNECTION_OK) return std::unexpected(r.error());
    return base::Ok();
  });
}

PoolCounts PgPool::Counts() const {
  std::lock_guard lock(impl_->mu);
  // With total 5 and 2 idle, the counts are 3 in use and 2 idle. A connection still being dialled
  // counts as in use.
  int idle = static_cast<int>(impl_->idle.size());
  return {impl_->total - idle, idle};
}

base::Result<std::shared_ptr<PgPool>> OpenPostgres(const base::Context& ctx,
                                                   std::string_view address) {
  auto cfg = ParsePgConfig(address);
  if (!cfg) return base::Wrap(cfg.error(), "parse database url");
  auto pool = PgPool::New(std::move(*cfg));
  if (auto st = pool->Ping(ctx); !st) {
    pool->Close();
    return base::Wrap(st.error(), "ping database");
  }
  return pool;
}

struct PgConn::Impl {
  // One connection outside any pool and without a lock, so callers must not use it from two
  // threads at once. It closes with this object.
  std::unique_ptr<Conn> conn;
};

PgConn::PgConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConn::~PgConn() = default;

base::Result<std::unique_ptr<PgConn>> PgConn::Connect(const base::Context& ctx,
                                                      const PgConfig& config) {
  auto c = DialTraced(ctx, config);
  if (!c) return std::unexpected(c.error());
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*c);
  return std::unique_ptr<PgConn>(new PgConn(std::move(impl)));
}

// Takes several statements in one text, without parameters, and reports the first failure among
// them.
base::Status PgConn::ExecScript(const base::Context& ctx, std::string_view sql) {
  auto r = Run(ctx, *impl_->conn, sql, {}, true);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<CommandTag> PgConn::Exec(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  return ExecOn(ctx, *impl_->conn, sql, args);
}

std::unique_ptr<Row> PgConn::QueryRow(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  auto r = QueryOn(ctx, *impl_->conn, sql, args);
  if (!r) return ErrRow(r.error());
  return std::make_unique<PgRow>(std::move(*r));
}

}  // namespace kavrin::db
