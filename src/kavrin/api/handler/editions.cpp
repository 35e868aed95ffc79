// Editions: which cut of a film or series a profile watches, chosen among the tags its files
// carry.
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/services/match/names.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {
// The longest edition tag an administrator may give a file, in bytes.
constexpr size_t kEditionLabelMax = 60;
}  // namespace

// Falls through three answers: the empty string for a title without options, the stored choice
// while it is still offered, and otherwise the first option. Relies on the caller passing options
// with the edition of the most files first, since no sorting happens here.
base::Result<std::string> CatalogueModule::SelectedEdition(
    const base::Context& ctx, std::string_view user_id, std::string_view title_id,
    const std::vector<store::EditionOption>& options) {
  // Must come before the last return, because front() on an empty vector is undefined. It also
  // spares the store lookup.
  if (options.empty()) return std::string();
  // Two layers to tell apart: a failed lookup is returned as an error, while a successful one may
  // hold no choice at all.
  auto stored = deps_.repos.titles.UserEdition(ctx, user_id, title_id);
  if (!stored) return std::unexpected(stored.error());
  // A choice that is no longer offered falls back to the edition with the most files; the
  // stored row stays in case that edition comes back.
  if (*stored && store::HasEdition(options, **stored)) return **stored;
  return options.front().id;
}

// Stores the calling profile's choice for one title. Everything is checked before the write, so a
// refused request leaves the earlier choice as it was.
void CatalogueModule::SetTitleEdition(ResponseWriter& w, Request& r, std::string_view kind) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, 4096) || !j.is_object()) {
    return ReplyText(w, 400, "invalid body");
  }
  // A missing or null "edition" stays the empty string, which still has to pass the HasEdition
  // check below like any other value.
  std::string edition;
  if (auto it = j.find("edition"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return ReplyText(w, 400, "invalid body");
    edition = it->get<std::string>();
  }
  std::string id = r.PathValue("id");
  base::Result<std::vector<store::EditionOption>> options;
  if (kind == "movie") {
    // The movie itself is not used; the lookup makes an unknown id answer with the store's error
    // instead of the 422 for an edition not offered.
    if (auto m = deps_.repos.titles.GetMovie(r.Ctx(), id); !m) return WriteError(w, m.error());
    options = deps_.repos.titles.MovieEditions(r.Ctx(), id);
  } else {
    if (auto s = deps_.repos.titles.GetShow(r.Ctx(), id); !s) return WriteError(w, s.error());
    options = deps_.repos.titles.ShowEditions(r.Ctx(), id);
  }
  if (!options) return WriteError(w, options.error());
  if (!store::HasEdition(*options, edition)) {
    return ReplyText(w, 422, "this title has no such edition");
  }
  if (auto st = deps_.repos.titles.SetUserEdition(r.Ctx(), gate_.UserID(r), kind, id, edition);
      !st) {
    return WriteError(w, st.error());
  }
  nlohmann::json body;
  body["editions"] = *options;
  body["edition_selected"] = edition;
  ReplyJSON(w, 200, body);
}

// Changes the tag on the file itself, unlike SetTitleEdition, which records one profile's choice.
// A blank or absent label undoes a manual one.
void CatalogueModule::HandleSetEdition(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  std::string edition;
  if (!base::http::ReadJSON(r, j, 4096) || !j.is_object()) {
    return ReplyText(w, 400, "invalid edition");
  }
  if (auto it = j.find("edition"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return ReplyText(w, 400, "invalid edition");
    edition = it->get<std::string>();
  }
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  // With two leading spaces and one trailing, "  Director's Cut " gives b = 2 and a last index of
  // 15, so 15 - 2 + 1 = 14 bytes are kept. All-blank input has no first index and becomes empty.
  size_t b = edition.find_first_not_of(kBlank);
  edition = b == std::string::npos ? std::string()
                                   : edition.substr(b, edition.find_last_not_of(kBlank) - b + 1);
  // Measured after trimming, so surrounding blanks don't count against the limit.
  if (edition.size() > kEditionLabelMax) return ReplyText(w, 422, "edition label is too long");

  std::string id = r.PathValue("id");
  base::Status st;
  if (!edition.empty()) {
    st = deps_.repos.files.SetEdition(r.Ctx(), id, edition, std::string("manual"));
  } else {
    // Back to what the file's own path says, or to no edition at all.
    auto f = deps_.repos.files.GetFile(r.Ctx(), id);
    if (!f) return WriteError(w, f.error());
    std::string from_path = match::Edition(f->path);
    st = from_path.empty()
             ? deps_.repos.files.SetEdition(r.Ctx(), id, std::nullopt, std::nullopt)
             : deps_.repos.files.SetEdition(r.Ctx(), id, from_path, std::string("path"));
  }
  if (!st) return WriteError(w, st.error());
  // Read again after the write so the reply shows the edition as now stored.
  auto f = deps_.repos.files.GetFile(r.Ctx(), id);
  if (!f) return WriteError(w, f.error());
  ReplyJSON(w, 200, ToFileView(r.Ctx(), *f));
}

void CatalogueModule::HandleSetMovieEdition(ResponseWriter& w, Request& r) {
  SetTitleEdition(w, r, "movie");
}

void CatalogueModule::HandleSetShowEdition(ResponseWriter& w, Request& r) {
  SetTitleEdition(w, r, "show");
}

}  // namespace kavrin::handler
