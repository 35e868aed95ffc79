/*
 * Decides from a path alone whether a library file is refused or is a film, an episode or an
 * extra, and which title folder an extra belongs to. Classify splits the path at slashes and
 * applies its rules in a fixed order, the first that fits deciding the result. The folder and
 * suffix tables give the extras categories, and ParentFolder climbs from the file to its title. No
 * state is kept between calls.
 */
#include "kavrin/services/index/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "kavrin/data/store/local_meta.h"
#include "kavrin/services/match/names.h"
#include "kavrin/services/match/text.h"

namespace kavrin::index {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Entries must be lower case, since they are compared with a lowered folder name. The whole name
// has to match, so "Samples 2" is not ignored.
constexpr std::array<std::string_view, 5> kIgnoredFolders = {"@eadir", "samples", "sample", "temp",
                                                             ".recycle"};

// Keys are lower case and match a whole folder name: "Season 1 Extras" is not an extras folder.
constexpr std::array<Entry, 20> kExtrasFolders = {{
    {"behind the scenes", "Behind the Scenes"},
    {"behindthescenes", "Behind the Scenes"},
    {"deleted scenes", "Deleted Scenes"},
    {"deleted", "Deleted Scenes"},
    {"featurettes", "Featurettes"},
    {"featurette", "Featurettes"},
    {"interviews", "Interviews"},
    {"interview", "Interviews"},
    {"scenes", "Scenes"},
    {"scene", "Scenes"},
    {"shorts", "Shorts"},
    {"short", "Shorts"},
    {"trailers", "Trailers"},
    {"trailer", "Trailers"},
    {"other", "Other"},
    {"others", "Other"},
    {"other extras", "Other"},
    {"extras", "Extras"},
    {"bonus", "Extras"},
    {"bonus features", "Extras"},
}};

// Compared with the end of the lowered file name without its extension. No entry is the ending of
// another, so at most one can match.
constexpr std::array<Entry, 8> kExtrasSuffixes = {{
    {"-trailer", "Trailers"},
    {"-behindthescenes", "Behind the Scenes"},
    {"-deleted", "Deleted Scenes"},
    {"-featurette", "Featurettes"},
    {"-interview", "Interviews"},
    {"-scene", "Scenes"},
    {"-short", "Shorts"},
    {"-other", "Other"},
}};

std::optional<std::string_view> ExtrasFolder(std::string_view element) {
  const std::string lower = match::ToLower(element);
  for (const auto& [folder, category] : kExtrasFolders) {
    if (lower == folder) return category;
  }
  return std::nullopt;
}

bool IsIgnoredFolder(std::string_view element) {
  const std::string lower = match::ToLower(element);
  for (std::string_view ignored : kIgnoredFolders) {
    if (lower == ignored) return true;
  }
  return false;
}

bool IsTitleFolder(std::string_view name) { return match::ParseName(name).ok; }

// Returns at least one element, even for an empty string, so the last one can always be read. The
// views point into p, which has to outlive them; doubled slashes give empty elements.
std::vector<std::string_view> SplitSlash(std::string_view p) {
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1);
  size_t i = 0;
  while (true) {
    const size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      parts.push_back(p.substr(i));
      return parts;
    }
    parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
}

std::string JoinSlash(std::span<const std::string_view> elements) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out;
}

Classification Extra(std::string_view category, std::string parent) {
  return {
      .kind = "extra", .category = std::string(category), .parent = std::move(parent), .ok = true};
}

}  // namespace

// "Show/Season 1/Extras" loses "Extras", then "Season 1", and gives "Show". The loop stops at one
// element, so a top folder named "Season 1" is kept.
std::string ParentFolder(std::span<const std::string_view> elements) {
  while (elements.size() > 1) {
    const std::string_view last = elements.back();
    if (!match::SeasonFolder(last) && !ExtrasFolder(last)) break;
    elements = elements.first(elements.size() - 1);
  }
  return JoinSlash(elements);
}

std::string TitleCase(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_' || c == '.') c = ' ';
  }
  std::string out;
  for (std::string_view word : match::Fields(spaced)) {
    if (!out.empty()) out += ' ';
    // Splits after the first whole character, not the first byte, so a multi-byte first letter
    // such as "é" is raised intact.
    const match::Rune first = match::DecodeRune(word);
    out += match::ToUpper(word.substr(0, first.width));
    out += match::ToLower(word.substr(first.width));
  }
  return out;
}

Classification Classify(std::string_view path, std::string_view library_kind) {
  if (!store::IsVideoPath(path)) return {};
  const std::vector<std::string_view> e = SplitSlash(path);
  const size_t n = e.size();
  const std::span<const std::string_view> elements(e);

  // Placed ahead of the sample and ignored-folder tests, so in these libraries any video path
  // counts as an episode. The parent is the top folder, however deep the file lies.
  if (library_kind == "youtube" || library_kind == "videos") {
    return {.kind = "episode", .parent = n > 1 ? std::string(e[0]) : std::string(), .ok = true};
  }

  const std::string name = match::ToLower(e[n - 1]);
  const size_t dot = name.rfind('.');
  // A view into name, so name has to stay alive and unchanged while the stem is used.
  const std::string_view stem =
      dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, dot);
  if (name.starts_with("._") || name.starts_with("sample") ||
      name.find("@synoresource") != std::string::npos) {
    return {};
  }
  // The file name itself is left out of this test: "temp.mkv" passes, "temp/x.mkv" does not.
  for (size_t k = 0; k + 1 < n; ++k) {
    if (IsIgnoredFolder(e[k])) return {};
  }

  const bool shows = library_kind == "shows";
  // The deepest qualifying extras folder wins; the top element is never one.
  for (size_t k = n >= 2 ? n - 2 : 0; k >= 1; --k) {
    const std::optional<std::string_view> category = ExtrasFolder(e[k]);
    if (category && (shows || IsTitleFolder(e[k - 1]))) {
      return Extra(*category, ParentFolder(elements.first(k)));
    }
  }

  // A file at the library root has no title folder to belong to, so "Heat-Trailer.mp4" there stays
  // a film.
  if (n > 1) {
    for (const auto& [suffix, category] : kExtrasSuffixes) {
      if (stem.ends_with(suffix)) return Extra(category, ParentFolder(elements.first(n - 1)));
    }
  }

  if (shows) return {.kind = "episode", .ok = true};

  // A folder that is no title inside a title folder holds extras named after it.
  if (n >= 3 && !IsTitleFolder(e[n - 2]) && IsTitleFolder(e[n - 3])) {
    return Extra(TitleCase(e[n - 2]), JoinSlash(elements.first(n - 2)));
  }
  return {.kind = "movie", .ok = true};
}

// The results are meant for comparing one path with another, so the field order and separators
// have to stay alike on both sides. Extras take the film form.
std::string MatchIdentity(std::string_view path, std::string_view kind) {
  if (kind == "episode") {
    const match::ParsedEpisode p = match::ParseEpisode(path);
    return fmt::format("{}|{}|{}|{}|{}", p.show.title, p.show.year, p.season, p.episode,
                       p.episode_end);
  }
  const match::Parsed p = match::Parse(path);
  return fmt::format("{}|{}|{}", p.title, p.year, p.tmdb_id);
}

}  // namespace kavrin::index
