/*
 * Stores the credits of a movie or show as ordered rows in people_credits and reads them back by
 * title, by person or by searched text. A row belongs to its title through movie_id or show_id,
 * and to a person through the key that PersonKey derives from the name. That key is written with
 * each credit, so a lookup must bring its text to the same form first. The reads by person and by
 * text leave out titles without a live file; the read by title does not.
 */
#include "kavrin/data/store/people.h"

#include <fmt/format.h>

#include "base/text.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {

namespace {

// Live titles only: a credit of a title whose files are all gone names nothing to open.
constexpr std::string_view kLiveMovie =
    "exists (select 1 from media_files f where f.movie_id = c.movie_id and f.kind = 'movie' and "
    "f.retired_at is null)";
// Files of any kind count for a show, while the movie condition accepts only those of kind
// 'movie'. Both conditions use the alias c, so a query that embeds them must name people_credits
// c.
constexpr std::string_view kLiveShow =
    "exists (select 1 from media_files f where f.show_id = c.show_id and f.retired_at is null)";

// A column name cannot be a bound parameter, so one of two fixed names is formatted into the SQL.
// Any kind other than "show" selects movie_id.
std::string_view TitleColumn(std::string_view kind) {
  return kind == "show" ? "show_id" : "movie_id";
}

}  // namespace

// For example, "Ann   LEE" becomes "ann lee", and a name without any words gives an empty key.
std::string PersonKey(std::string_view name) {
  std::string out;
  for (std::string_view word : base::text::Fields(name)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return base::text::ToLower(out);
}

// The delete and the inserts share one transaction, so a failed insert leaves the title with its
// former credits.
base::Status ReplaceTitleCredits(const base::Context& ctx, DB& db, std::string_view kind,
                                 std::string_view title_id, const std::vector<TitleCredit>& list) {
  const std::string column(TitleColumn(kind));
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Tx& q = **tx;
  // The rollback runs on a background context because ctx may be the very thing that was cancelled
  // or ran out of time.
  auto fail = [&](const base::Error& err) -> base::Status {
    (void)q.Rollback(base::Context::Background());
    return std::unexpected(base::Wrapf(err, "store credits"));
  };
  if (auto r = q.Exec(ctx, fmt::format("delete from people_credits where {} = $1", column),
                      {std::string(title_id)});
      !r) {
    return fail(r.error());
  }
  const std::string insert = fmt::format(
      "insert into people_credits ({}, position, name, name_key, department, role) values ($1, "
      "$2, $3, $4, $5, $6)",
      column);
  // The list's order becomes the billing order: three credits get positions 0, 1 and 2, which
  // TitleCredits sorts by.
  int64_t position = 0;
  for (const TitleCredit& c : list) {
    // An empty role is stored as null; the reads turn it back into an empty string with coalesce.
    std::optional<std::string> role;
    if (!c.role.empty()) role = c.role;
    if (auto r = q.Exec(
            ctx, insert,
            {std::string(title_id), position++, c.name, PersonKey(c.name), c.department, role});
        !r) {
      return fail(r.error());
    }
  }
  return q.Commit(ctx);
}

base::Result<std::vector<TitleCredit>> TitleCredits(const base::Context& ctx, DB& db,
                                                    std::string_view kind,
                                                    std::string_view title_id) {
  return Collect<TitleCredit>(
      ctx, db,
      fmt::format("select name, department, coalesce(role, '') as role from people_credits "
                  "where {} = $1 order by position",
                  TitleColumn(kind)),
      {NormalID(title_id)}, [](const RowView& row, TitleCredit* c) -> base::Status {
        for (auto st : {row.Get("name", &c->name), row.Get("department", &c->department),
                        row.Get("role", &c->role)}) {
          if (!st) return st;
        }
        return base::Ok();
      });
}

// Grouping by title and department folds several credits into one row: two roles "Guard" and
// "Cook" in one film's cast give a single row with "Cook", the smaller text. The key is compared
// exactly, so it must come from PersonKey.
base::Result<std::vector<PersonTitle>> PersonTitles(const base::Context& ctx, DB& db,
                                                    std::string_view key) {
  const std::string sql = fmt::format(
      "select name, department, role, kind, id, title, year, poster_path from ("
      "select min(c.position) as position, min(c.name) as name, c.department, min(coalesce(c.role, "
      "'')) as role, 'movie' as kind, m.id::text as id, m.title, m.year, m.poster_path from "
      "people_credits c join movies m on m.id = c.movie_id where c.name_key = $1 and {0} group by "
      "m.id, m.title, m.year, m.poster_path, c.department "
      "union all "
      "select min(c.position), min(c.name), c.department, min(coalesce(c.role, '')), 'show', "
      "s.id::text, s.title, s.year, s.poster_path from people_credits c join shows s on s.id = "
      "c.show_id where c.name_key = $1 and {1} group by s.id, s.title, s.year, s.poster_path, "
      "c.department"
      ") t order by year desc, title, kind, department",
      kLiveMovie, kLiveShow);
  return Collect<PersonTitle>(
      ctx, db, sql, {std::string(key)}, [](const RowView& row, PersonTitle* t) -> base::Status {
        for (auto st : {row.Get("name", &t->name), row.Get("department", &t->department),
                        row.Get("role", &t->role), row.Get("kind", &t->kind), row.Get("id", &t->id),
                        row.Get("title", &t->title), row.Get("year", &t->year),
                        row.Get("poster_path", &t->poster_path)}) {
          if (!st) return st;
        }
        return base::Ok();
      });
}

base::Result<std::vector<PersonHit>> SearchPeople(const base::Context& ctx, DB& db,
                                                  std::string_view text, int64_t limit) {
  std::string pattern = LikePattern(PersonKey(text));
  // Without this stop an empty pattern would match every name.
  if (pattern.empty()) return std::vector<PersonHit>{};
  // A text of three characters or more without wildcards is looked up in the names' index; a
  // shorter one has no trigram to look up and reads every name.
  const std::string_view contains =
      TitleIndexServes(pattern) ? kPersonNameHits : "c.name_key ilike '%' || $1 || '%'";
  // The rank orders the hits: for "ann", the name "ann" gets 0, "ann lee" 1, "mary ann" 2 and
  // "joanna" 3. Titles are counted distinct, so a person who both acts in and directs one film
  // counts it once.
  const std::string sql = fmt::format(
      "select name_key, min(name) as name, count(distinct coalesce(movie_id, show_id)) as "
      "titles, min(case when name_key ilike $1 then 0 when name_key ilike $1 || '%' then 1 when "
      "name_key ilike '% ' || $1 || '%' then 2 else 3 end) as rank from people_credits c where "
      "{} and ((c.movie_id is not null and {}) or (c.show_id is not null and {})) group by "
      "name_key order by rank, titles desc, name_key limit $2",
      contains, kLiveMovie, kLiveShow);
  return Collect<PersonHit>(
      ctx, db, sql, {pattern, limit}, [](const RowView& row, PersonHit* h) -> base::Status {
        for (auto st : {row.Get("name_key", &h->key), row.Get("name", &h->name),
                        row.Get("titles", &h->titles)}) {
          if (!st) return st;
        }
        return base::Ok();
      });
}

}  // namespace kavrin::store
