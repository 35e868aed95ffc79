// A profile's Home layout (the order and visibility of the Home sections) and its saved browse
// state per library page.
#include <nlohmann/json.hpp>
#include <set>

#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 64 << 10 is 65536 bytes. The browse handler uses the same limit.
constexpr int64_t kLayoutBodyLimit = 64 << 10;

// The empty name, which stands for the mixed Home elsewhere, is refused here: browse state belongs
// to a single library page.
bool BrowsePage(std::string_view page) {
  return page == "movies" || page == "shows" || page == "youtube" || page == "videos";
}

}  // namespace

// Lists the sections a profile can arrange at present, from its libraries and its saved filters.
// Store errors are passed up unchanged, so that callers can tell a missing profile from a failure.
base::Result<std::vector<recommend::Section>> HomeModule::HomeCatalogue(const base::Context& ctx,
                                                                        const std::string& user) {
  auto libs = deps_.repos.libraries.ListLibraries(ctx);
  if (!libs) return std::unexpected(libs.error());
  std::vector<recommend::LibrarySection> libraries;
  for (const store::Library& l : *libs) {
    // The same choice as in LibraryRows. If the two differed, the layout would offer a section
    // without a row, or a row would have no section.
    if (l.enabled && l.kind != "videos") libraries.push_back({l.id, l.name});
  }
  auto saved = deps_.repos.browsing.SavedFilters(ctx, user);
  if (!saved) return std::unexpected(saved.error());
  std::vector<recommend::FilterSection> filters;
  for (const store::SavedFilter& f : *saved) {
    filters.push_back(
        {f.id, f.name, "Your saved filter from " + std::string(recommend::PageLabel(f.page))});
  }
  return recommend::Sections(libraries, filters);
}

// Fits the stored layout to the sections of today. custom says whether the profile has stored one
// at all; an empty stored list counts as none.
base::Result<HomeModule::Layout> HomeModule::HomeLayout(const base::Context& ctx,
                                                        const std::string& user) {
  auto catalogue = HomeCatalogue(ctx, user);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto saved = deps_.profile_state.HomeLayout(ctx, user);
  if (!saved) return std::unexpected(saved.error());
  return Layout{.sections = recommend::MergeLayout(*catalogue, *saved), .custom = !saved->empty()};
}

// Leaves home as it is when there is no profile, when the store does not know it, or when it has
// no layout of its own. Other errors fail the request.
base::Status HomeModule::ApplyHomeLayout(const base::Context& ctx, const std::string& user,
                                         recommend::Home& home) {
  if (user.empty()) return base::Ok();
  auto layout = HomeLayout(ctx, user);
  if (!layout) {
    if (base::Is(layout.error(), store::ErrNotFound)) return base::Ok();
    return std::unexpected(layout.error());
  }
  if (!layout->custom) return base::Ok();
  home = recommend::ApplyLayout(std::move(home), layout->sections);
  return base::Ok();
}

namespace {

void WriteLayout(ResponseWriter& w, const HomeModule::Layout& layout) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Set before the loop, so that a layout without sections is sent as an empty array and not left
  // out.
  j["sections"] = nlohmann::ordered_json::array();
  for (const recommend::LayoutSection& s : layout.sections) j["sections"].push_back(s);
  j["custom"] = layout.custom;
  ReplyJSON(w, 200, j);
}

}  // namespace

void HomeModule::ReplyLayout(ResponseWriter& w, Request& r, const std::string& user) {
  auto layout = HomeLayout(r.Ctx(), user);
  if (!layout) return WriteError(w, layout.error());
  WriteLayout(w, *layout);
}

void HomeModule::HandleGetLayout(ResponseWriter& w, Request& r) {
  ReplyLayout(w, r, std::string(r.PathValue("id")));
}

// Checks come in two stages before anything is stored: a body of the wrong shape gets 400, a
// well-formed one with unknown or repeated sections gets 422.
void HomeModule::HandlePutLayout(ResponseWriter& w, Request& r) {
  const std::string user(r.PathValue("id"));
  nlohmann::json body;
  std::vector<store::HomeSection> sections;
  if (!base::http::ReadJSON(r, body, kLayoutBodyLimit) || !body.is_object()) {
    return ReplyText(w, 400, "invalid body");
  }
  auto list = body.find("sections");
  // An empty list is refused because HomeLayout would read it back as no layout at all. Going back
  // to the standard order is what DELETE is for.
  if (list == body.end() || !list->is_array() || list->empty()) {
    return ReplyText(w, 400, "invalid body");
  }
  for (const auto& s : *list) {
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string() ||
        (s.contains("visible") && !s["visible"].is_boolean() && !s["visible"].is_null())) {
      return ReplyText(w, 400, "invalid body");
    }
    // A section sent without "visible", or with null, is stored as hidden: {"id": "x"} gives
    // visible = false.
    bool visible = s.contains("visible") && s["visible"].is_boolean() && s["visible"].get<bool>();
    sections.push_back({.id = s["id"].get<std::string>(), .visible = visible});
  }
  auto catalogue = HomeCatalogue(r.Ctx(), user);
  if (!catalogue) return WriteError(w, catalogue.error());
  // The known ids come from the present catalogue, so a section of a library that has been
  // disabled since is refused as unknown.
  std::set<std::string> known, seen;
  for (const recommend::Section& s : *catalogue) known.insert(s.id);
  for (const store::HomeSection& s : sections) {
    if (!known.contains(s.id)) return ReplyText(w, 422, "unknown home section " + s.id);
    if (!seen.insert(s.id).second) {
      return ReplyText(w, 422, "home section " + s.id + " is listed twice");
    }
  }
  if (auto st = deps_.profile_state.SaveHomeLayout(r.Ctx(), user, sections); !st) {
    return WriteError(w, st.error());
  }
  // The answer comes from what was read and stored: a stored change is never answered with an
  // error.
  WriteLayout(w, Layout{.sections = recommend::MergeLayout(*catalogue, sections), .custom = true});
}

void HomeModule::HandleDeleteLayout(ResponseWriter& w, Request& r) {
  const std::string user(r.PathValue("id"));
  // Read before the change, so that a failure here is reported while the stored layout is still
  // untouched.
  auto catalogue = HomeCatalogue(r.Ctx(), user);
  if (!catalogue) return WriteError(w, catalogue.error());
  // nullopt takes the stored layout away. The answer is then the catalogue merged with nothing,
  // the same as HomeLayout gives a profile that has stored none.
  if (auto st = deps_.profile_state.SaveHomeLayout(r.Ctx(), user, std::nullopt); !st) {
    return WriteError(w, st.error());
  }
  WriteLayout(w, Layout{.sections = recommend::MergeLayout(*catalogue, {}), .custom = false});
}

void HomeModule::HandlePutBrowse(ResponseWriter& w, Request& r) {
  const std::string page(r.PathValue("page"));
  // The page is checked before the body is read.
  if (!BrowsePage(page)) return ReplyText(w, 404, "unknown library page");
  nlohmann::json body;
  store::Browse b;
  if (!base::http::ReadJSON(r, body, kLayoutBodyLimit) || !body.is_object()) {
    return ReplyText(w, 400, "invalid body");
  }
  // A field of the wrong type makes the conversion throw, which is answered as a malformed body.
  // Values of the right type that Validate refuses get 422 below.
  try {
    body.get_to(b);
  } catch (const nlohmann::json::exception&) {
    return ReplyText(w, 400, "invalid body");
  }
  if (auto st = store::Validate(b); !st) return ReplyText(w, 422, st.error().Message());
  if (auto st = deps_.repos.browsing.SaveBrowse(r.Ctx(), r.PathValue("id"), page, b); !st) {
    return WriteError(w, st.error());
  }
  // Sends back the state as it was parsed and stored, not the body as it came.
  ReplyJSON(w, 200, nlohmann::json(b));
}

void HomeModule::HandleDeleteBrowse(ResponseWriter& w, Request& r) {
  const std::string page(r.PathValue("page"));
  if (!BrowsePage(page)) return ReplyText(w, 404, "unknown library page");
  // Saving nullopt clears the page's state, through the same store call that HandlePutBrowse uses.
  if (auto st = deps_.repos.browsing.SaveBrowse(r.Ctx(), r.PathValue("id"), page, std::nullopt);
      !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace kavrin::handler
