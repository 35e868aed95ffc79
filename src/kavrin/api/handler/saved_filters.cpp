// A profile's saved filters of the film, series and YouTube pages, and their Home rows.
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "base/uuid.h"
#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 65536 bytes, for the bodies of both create and update.
constexpr int64_t kFilterBodyLimit = 64 << 10;
// Counted in code points, not bytes. The refusal text in CheckName spells the number out, so the
// two must be changed together.
constexpr size_t kMaxNameLength = 60;

// A refusal answered as plain text with its own status.
struct PlainRefusal {
  // Travels as the payload of a base::Error, so that checks can return it like any other failure,
  // even from inside the update callback, and WriteFailure can still find the status.
  int status;
  std::string text;
};

base::Error Refuse(int status, std::string text) {
  // Copied first, because text is moved into the payload on the next line.
  std::string message = text;
  return base::Error::WithPayload(std::move(message), PlainRefusal{status, std::move(text)});
}

void WriteFailure(ResponseWriter& w, const base::Error& err) {
  // The special cases come before WriteError, which would answer them in JSON with a status from
  // its own table.
  if (const PlainRefusal* p = base::As<PlainRefusal>(err)) return ReplyText(w, p->status, p->text);
  if (base::Is(err, store::ErrSavedFilterLimit)) return ReplyText(w, 422, err.Message());
  WriteError(w, err);
}

// The trimmed name, or the refusal of a name that is empty or too long.
base::Result<std::string> CheckName(std::string_view raw) {
  // Trimmed before counting, so "  Noir " counts as 4 and is stored without the spaces, and a name
  // of spaces only is refused as empty.
  std::string name(base::text::TrimSpace(raw));
  size_t n = base::text::RuneCount(name);
  if (n < 1 || n > kMaxNameLength) {
    return std::unexpected(Refuse(422, "name must be 1 to 60 characters"));
  }
  return name;
}

base::Status CheckBrowse(const store::Browse& b) {
  // Keeps the store's explanation but makes it a plain 422.
  if (auto st = store::Validate(b); !st) return std::unexpected(Refuse(422, st.error().Message()));
  return base::Ok();
}

// A string member, absent when missing or null; false when it has another type.
bool OptString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool OptBrowse(const nlohmann::json& j, std::optional<store::Browse>& out) {
  auto it = j.find("browse");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // An object may still have members of the wrong type, and the conversion reports that by
  // throwing. Caught here, it becomes the same "invalid body" as any other malformed request.
  try {
    out = it->get<store::Browse>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

recommend::Card CardOf(const store::MovieSummary& m, const std::string& kind) {
  recommend::Card c{.id = m.id,
                    .kind = kind,
                    .title = m.title,
                    .sort_title = m.sort_title,
                    .poster_path = m.poster_path,
                    .backdrop_path = m.backdrop_path,
                    .landscape_path = m.landscape_path,
                    .rating = m.rating.value_or("")};
  // A film without a year leaves the card's year at its default.
  if (m.year) c.year = static_cast<int>(*m.year);
  // At most the first two genres go on a card, in their stored order.
  for (size_t i = 0; i < m.genres.size() && i < 2; ++i) c.genres.push_back(m.genres[i]);
  return c;
}

}  // namespace

void HomeModule::HandleListFilters(ResponseWriter& w, Request& r) {
  auto filters = deps_.repos.browsing.SavedFilters(r.Ctx(), r.PathValue("id"));
  if (!filters) return WriteError(w, filters.error());
  const std::string page = r.url.Query().Get("page");
  // Made an array explicitly, so that no matches give [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const store::SavedFilter& f : *filters) {
    // Without ?page= every filter is listed. A page that isn't known is no error here and simply
    // matches nothing.
    if (page.empty() || f.page == page) items.push_back(f);
  }
  ReplyJSON(w, 200, nlohmann::json{{"items", std::move(items)}});
}

void HomeModule::HandleCreateFilter(ResponseWriter& w, Request& r) {
  const std::string user(r.PathValue("id"));
  nlohmann::json body;
  std::optional<std::string> raw_name, page;
  std::optional<store::Browse> browse;
  // The order matters: the members are looked up only once the body is known to be a JSON object.
  // "home" may be missing, null or a boolean; anything else is a 400.
  if (!base::http::ReadJSON(r, body, kFilterBodyLimit) || !body.is_object() ||
      !OptString(body, "name", raw_name) || !OptString(body, "page", page) ||
      !OptBrowse(body, browse) ||
      (body.contains("home") && !body["home"].is_boolean() && !body["home"].is_null())) {
    return ReplyText(w, 400, "invalid body");
  }
  // Only an explicit false hides the row; a missing or null "home" leaves it shown.
  const bool hide = body.contains("home") && body["home"].is_boolean() && !body["home"].get<bool>();
  // A missing name is checked as an empty one, so it gets the 422 for names and not the 400 for
  // malformed bodies.
  auto name = CheckName(raw_name.value_or(""));
  if (!name) return WriteFailure(w, name.error());
  // A missing page has to be refused here too, since *page is read unchecked further down.
  if (recommend::PageLabel(page.value_or("")).empty()) {
    return ReplyText(w, 422, "page must be movies, shows or youtube");
  }
  // Without "browse" the filter gets the default one, which is checked like any other.
  store::Browse b = browse.value_or(store::Browse{});
  if (auto st = CheckBrowse(b); !st) return WriteFailure(w, st.error());

  // The id is made here and not by the store, because the hidden row's section, "filter:" and the
  // id, must be known before the filter is saved.
  store::SavedFilter filter{.id = base::NewUUID(),
                            .name = std::move(*name),
                            .page = *page,
                            .browse = std::move(b),
                            .created_at = Now()};
  // Stays empty unless the row is to be hidden.
  store::HomePrefs::LayoutFunc layout;
  if (hide) {
    // The layout as the profile sees it with the new filter, its row hidden: read the
    // libraries first, and merge with the filters and the layout the transaction holds.
    auto libs = deps_.repos.libraries.ListLibraries(r.Ctx());
    if (!libs) return WriteError(w, libs.error());
    std::vector<recommend::LibrarySection> libraries;
    for (const store::Library& l : *libs) {
      // Libraries that are turned off or hold videos get no section in the merged layout.
      if (l.enabled && l.kind != "videos") libraries.push_back({l.id, l.name});
    }
    const std::string section = "filter:" + filter.id;
    // The libraries and the section id are captured by copy, so the function doesn't depend on the
    // locals of this block, which are gone when it is called.
    layout = [libraries, section](const std::vector<store::SavedFilter>& filters,
                                  const std::vector<store::HomeSection>& stored)
        -> base::Result<std::vector<store::HomeSection>> {
      std::vector<recommend::FilterSection> sections;
      for (const store::SavedFilter& f : filters) {
        sections.push_back({f.id, f.name, ""});
      }
      std::vector<store::HomeSection> out;
      for (const recommend::LayoutSection& s :
           recommend::MergeLayout(recommend::Sections(libraries, sections), stored)) {
        // Every other section keeps the visibility that the merge gave it; only the new filter's
        // is forced to hidden.
        out.push_back({.id = s.section.id, .visible = s.visible && s.section.id != section});
      }
      return out;
    };
  }
  if (auto st = deps_.prefs.AddSavedFilter(r.Ctx(), user, filter, layout); !st) {
    return WriteFailure(w, st.error());
  }
  ReplyJSON(w, 201, nlohmann::json(filter));
}

void HomeModule::HandleUpdateFilter(ResponseWriter& w, Request& r) {
  nlohmann::json body;
  std::optional<std::string> raw_name;
  std::optional<store::Browse> browse;
  // At least one of name and browse must be given. A null counts as missing, so {"name": null}
  // alone is a 400.
  if (!base::http::ReadJSON(r, body, kFilterBodyLimit) || !body.is_object() ||
      !OptString(body, "name", raw_name) || !OptBrowse(body, browse) || (!raw_name && !browse)) {
    return ReplyText(w, 400, "invalid body");
  }
  // The callback edits the filter it is handed and returns a refusal as its Status. It only reads
  // raw_name and browse, so running it again would make the same edit.
  auto changed = deps_.prefs.UpdateSavedFilter(r.Ctx(), r.PathValue("id"), r.PathValue("filter"),
                                               [&](store::SavedFilter& f) -> base::Status {
                                                 if (raw_name) {
                                                   auto name = CheckName(*raw_name);
                                                   if (!name) return std::unexpected(name.error());
                                                   // The name is set before browse is checked, so when
                                                   // browse is refused the filter handed in is already
                                                   // half edited and must not be kept.
                                                   f.name = std::move(*name);
                                                 }
                                                 if (browse) {
                                                   if (auto st = CheckBrowse(*browse); !st)
                                                     return st;
                                                   f.browse = *browse;
                                                 }
                                                 return base::Ok();
                                               });
  if (!changed) return WriteFailure(w, changed.error());
  ReplyJSON(w, 200, nlohmann::json(*changed));
}

void HomeModule::HandleDeleteFilter(ResponseWriter& w, Request& r) {
  if (auto st = deps_.prefs.DeleteSavedFilter(r.Ctx(), r.PathValue("id"), r.PathValue("filter"));
      !st) {
    return WriteFailure(w, st.error());
  }
  w.WriteHeader(204);
}

// Builds one Home row for each saved filter that isn't hidden and finds titles, in the order of
// the filters. A profile that isn't found, or none at all, gives no rows; any other failure is
// passed on.
base::Result<std::vector<recommend::Row>> HomeModule::FilterRows(const base::Context& ctx,
                                                                 const std::string& user) {
  std::vector<recommend::Row> rows;
  if (user.empty()) return rows;
  auto filters = deps_.repos.browsing.SavedFilters(ctx, user);
  if (!filters) {
    if (base::Is(filters.error(), store::ErrNotFound)) return rows;
    return std::unexpected(filters.error());
  }
  if (filters->empty()) return rows;
  // Read only when there are filters, as nothing else here needs it.
  auto layout = deps_.profile_state.HomeLayout(ctx, user);
  if (!layout) {
    if (base::Is(layout.error(), store::ErrNotFound)) return rows;
    return std::unexpected(layout.error());
  }
  // Holds only sections stored as not visible, so a filter that the layout doesn't mention is
  // shown.
  std::set<std::string> hidden;
  for (const store::HomeSection& s : *layout) {
    if (!s.visible) hidden.insert(s.id);
  }
  // 20 titles when there is no settings service. A limit of zero or less means that rows aren't
  // cut.
  const int64_t limit = deps_.settings ? deps_.settings->Current().recommendations.row_limit : 20;
  for (const store::SavedFilter& f : *filters) {
    // The layout knows the filter as "filter:" and its id, while the row built below is named
    // "filter-" and its id. The two forms aren't interchangeable.
    if (hidden.contains("filter:" + f.id)) continue;
    // Films and shows come from different lists; every page other than "movies" and "youtube" is
    // taken as the series page.
    base::Result<std::vector<store::MovieSummary>> titles =
        f.page == "movies"    ? deps_.repos.browsing.ListMovies(ctx, user, f.browse)
        : f.page == "youtube" ? deps_.repos.browsing.ListShows(ctx, user, "youtube", f.browse)
                              : deps_.repos.browsing.ListShows(ctx, user, "tmdb", f.browse);
    // One list that fails ends the whole call, and the rows already built are dropped.
    if (!titles) return std::unexpected(titles.error());
    if (titles->empty()) continue;
    // The sign is checked before the cast, as a negative limit would turn into a huge unsigned
    // number. With a limit of 20, 35 titles are cut to the first 20 and 12 are left alone.
    if (limit > 0 && static_cast<size_t>(limit) < titles->size()) {
      titles->resize(static_cast<size_t>(limit));
    }
    recommend::Row row{.id = "filter-" + f.id,
                       .title = f.name,
                       .browse = recommend::RowBrowse{.page = f.page, .browse = f.browse}};
    // YouTube channels are shows as well, so only the films page gives "movie" cards.
    const std::string kind = f.page == "movies" ? "movie" : "show";
    for (const store::MovieSummary& m : *titles) row.items.push_back(CardOf(m, kind));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kavrin::handler
