// Subtitles searched for and downloaded from the online providers: the search with its day-long
// cache, the download into the file's cache folder, removal, and the query built from the file.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/store/subtitle_searches.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::subtitles {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// The age check in Search is inclusive, so a row exactly 24 hours old still counts as fresh. Fetch
// reads the same rows without an age check.
constexpr auto kSearchFresh = 24h;
// A search waits this long at most for the file hash; without it the search goes on by title.
constexpr auto kHashWait = 5s;

}  // namespace

// The results key starts as an empty array, so a group that found nothing is sent as [] and not as
// null. The error key is present only when the search for this group failed.
void to_json(nlohmann::json& j, const ResultGroup& g) {
  j = nlohmann::json{{"provider", g.provider},
                     {"language", g.language},
                     {"results", nlohmann::json::array()},
                     {"cached", g.cached},
                     {"fetched_at", base::FormatRFC3339(g.fetched_at)}};
  for (const auto& r : g.results) j["results"].push_back(r);
  if (!g.error.empty()) j["error"] = g.error;
}

void to_json(nlohmann::json& j, const SearchReply& r) {
  j = nlohmann::json{{"groups", nlohmann::json::array()},
                     {"providers", nlohmann::json::array()},
                     {"saved", nlohmann::json::array()}};
  for (const auto& g : r.groups) j["groups"].push_back(g);
  for (const auto& p : r.providers) j["providers"].push_back(p);
  for (const auto& s : r.saved) j["saved"].push_back(s);
}

// Flattens repeated entries and comma lists into one list of lowercase codes without duplicates,
// in order of first appearance. The entry "pt-BR, off" yields just "pt-br". The result can be
// empty, which Search answers with ErrNoLanguage.
std::vector<std::string> CleanLanguages(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    size_t start = 0;
    // The bound is inclusive so that the last piece, which no comma follows, is handled by the
    // same code. For "a,b" the pieces start at 0 and 2, then start becomes 4, past the size of 3,
    // and the loop ends. An empty entry or a trailing comma gives an empty piece, which is
    // skipped.
    while (start <= e.size()) {
      size_t comma = e.find(',', start);
      if (comma == std::string::npos) comma = e.size();
      std::string piece = base::text::ToLower(
          base::text::TrimSpace(std::string_view(e).substr(start, comma - start)));
      start = comma + 1;
      if (piece.empty() || piece == "off") continue;
      // A code with a region part keeps it; other codes are mapped to their tag, and one without a
      // known tag stays as typed. This runs before the duplicate check, so two spellings of one
      // language collapse into one.
      if (piece.find('-') == std::string::npos) {
        if (std::string tag = media::LanguageTag(piece); !tag.empty()) piece = tag;
      }
      if (seen.insert(piece).second) out.push_back(piece);
    }
  }
  return out;
}

// Compares without regard to case first, then by language tag. The check for an empty tag matters:
// without it, two different unknown languages would both map to an empty tag and count as equal.
bool SameLanguage(std::string_view a, std::string_view b) {
  if (base::text::ToLower(a) == base::text::ToLower(b)) return true;
  std::string ta = media::LanguageTag(a);
  return !ta.empty() && ta == media::LanguageTag(b);
}

std::string Service::ProviderName(std::string_view id) const {
  if (providers_) {
    if (auto p = providers_->Get(id)) return p->Name();
  }
  return std::string(id);
}

// The bytes are read through a worker: provider::Hash decides which ranges it needs, and the
// callback fetches each one with its own HTTP request. All ranges come from the one worker picked
// at the start. Any error here costs Query only the hash, not the search.
base::Result<std::string> Service::FileHash(const base::Context& ctx,
                                            const store::MediaFile& file) {
  if (!hub_) return base::Errorf("no worker");
  auto worker = PickWorker(ctx);
  if (!worker) return std::unexpected(worker.error());
  auto w = *worker;
  return provider::Hash(
      ctx, file.size_bytes,
      [&](const base::Context& c, int64_t offset, int64_t length) -> base::Result<std::string> {
        // The path has to be escaped, since an & or a space in a file name would otherwise cut or
        // break the query string.
        auto url = http::ParseURL(std::string(tunnel::kWorkerURL) +
                                  "/file?path=" + http::QueryEscape(file.path));
        if (!url) return std::unexpected(url.error());
        http::Request req;
        req.method = "GET";
        req.url = std::move(*url);
        // Both ends of an HTTP byte range are inclusive, hence the minus one: offset 0 with length
        // 65536 asks for bytes=0-65535.
        req.header.Set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
        auto resp = w->Client()->Do(c, req);
        if (!resp) return std::unexpected(resp.error());
        // A plain 200 would carry the file from its first byte instead of the asked range, so only
        // 206 is accepted.
        if (resp->status != 206)
          return base::Errorf("worker {} answered {} to a range read", w->name, resp->status);
        std::string out;
        std::string buf(64 << 10, '\0');
        // One read may return less than asked, so reading goes on until length bytes are collected
        // or the body ends. The cap on want keeps the total from passing length: for 100000 bytes,
        // a full first read of 65536 leaves at most 34464 for the next. An early end returns the
        // shorter string without an error.
        while (static_cast<int64_t>(out.size()) < length) {
          size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(length - out.size()));
          auto n = resp->body->Read(std::span<char>(buf.data(), want));
          if (!n) {
            if (base::Is(n.error(), http::ErrEOF)) break;
            return std::unexpected(n.error());
          }
          if (*n == 0) break;
          out.append(buf.data(), *n);
        }
        return out;
      });
}

// Picks the best description at hand: the linked movie, then the linked episode with its show,
// then the parsed title, then the file name. A failed title lookup fails the query, while a failed
// hash is only logged. The languages are left for Search to fill in.
base::Result<provider::Query> Service::Query(const base::Context& ctx,
                                             const store::MediaFile& file) {
  provider::Query q;
  store::Titles titles(&repos_.files.Db());
  if (file.movie_id) {
    auto m = titles.GetMovie(ctx, *file.movie_id);
    if (!m) return std::unexpected(m.error());
    q.kind = "movie";
    q.title = m->title;
    q.tmdb = m->tmdb_id;
    q.year = m->year.value_or(0);
  } else if (file.episode_id) {
    auto e = titles.GetEpisode(ctx, *file.episode_id);
    if (!e) return std::unexpected(e.error());
    auto s = titles.GetShow(ctx, e->show_id);
    if (!s) return std::unexpected(s.error());
    q.kind = "episode";
    q.title = s->title;
    q.season = e->season_number;
    q.episode = e->episode_number;
    q.show_tmdb = s->tmdb_id.value_or(0);
  } else if (file.parsed_title && !file.parsed_title->empty()) {
    q.title = *file.parsed_title;
  } else {
    // Only the last extension is cut, so "Some.Name.mkv" becomes "Some.Name".
    std::string name = base::path::Base(file.path);
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    q.title = name;
  }
  // The deadline sits on a derived context, so when it runs out the caller's ctx is still usable
  // for the provider searches that follow.
  auto [hctx, cancel] = base::WithTimeout(ctx, kHashWait);
  auto hash = FileHash(hctx, file);
  cancel();
  if (hash) {
    q.hash = *hash;
  } else {
    base::log::Warn("hashing a file for subtitle search",
                    {{"file", file.id}, {"err", hash.error().Message()}});
  }
  return q;
}

// For each provider, every language is either served from its saved row or marked live, and the
// live ones share a single provider call. A provider's failure is reported in its groups and the
// others still run; a database error ends the whole search.
base::Result<SearchReply> Service::Search(const base::Context& ctx,
                                          const std::vector<std::string>& languages, bool refresh,
                                          const store::MediaFile& file) {
  auto langs = CleanLanguages(languages);
  if (langs.empty()) return ErrNoLanguage.ToError();
  if (!providers_) return ErrNoProvider.ToError();
  auto available = providers_->Available();
  if (available.empty()) return ErrNoProvider.ToError();
  SearchReply reply;
  reply.providers = providers_->List();
  // Built at most once, by the first provider with a live language, because it may wait on a
  // worker for the hash. A search answered wholly from saved rows never builds it.
  std::optional<provider::Query> query;
  for (const auto& p : available) {
    std::vector<ResultGroup> groups;
    std::vector<size_t> live;
    for (const auto& lang : langs) {
      groups.push_back(ResultGroup{.provider = p->ID(), .language = lang});
      // This reference holds only within the current round, as the next push_back may move the
      // elements. That is why live keeps indexes.
      auto& g = groups.back();
      // A refresh skips reading the saved row but still writes the new results over it.
      if (!refresh) {
        auto row = store::GetSubtitleSearch(ctx, repos_.files.Db(), file.id, p->ID(), lang);
        if (!row) return std::unexpected(row.error());
        if (*row && base::Now() - (*row)->fetched_at <= kSearchFresh) {
          // With exceptions off, broken JSON gives a discarded value that is not an array. A
          // damaged row therefore leads to a live search instead of an error.
          auto j = nlohmann::json::parse((*row)->results, nullptr, false);
          if (j.is_array()) {
            try {
              g.results = j.get<std::vector<provider::Result>>();
              g.cached = true;
              g.fetched_at = (*row)->fetched_at;
              continue;
            } catch (const nlohmann::json::exception&) {
              g.results.clear();
            }
          }
        }
      }
      live.push_back(groups.size() - 1);
    }
    if (!live.empty()) {
      if (!query) {
        auto q = Query(ctx, file);
        if (!q) return std::unexpected(q.error());
        query = std::move(*q);
      }
      provider::Query q = *query;
      q.languages.clear();
      for (size_t i : live) q.languages.push_back(groups[i].language);
      auto found = p->Search(ctx, q);
      for (size_t i : live) {
        auto& g = groups[i];
        g.fetched_at = base::Now();
        if (!found) {
          // A failure is not saved, so the next search asks the provider again and any older row
          // stays in place for Fetch.
          g.error = found.error().Message();
          continue;
        }
        for (const auto& r : *found) {
          // The provider returns one list for all the languages asked, so each group picks out its
          // own; results matching none of them are dropped.
          if (SameLanguage(r.language, g.language)) g.results.push_back(r);
        }
        // Ranking comes before saving, so a cached group returns in the same order. An empty list
        // is saved too, which spares the provider a repeat of a fruitless search.
        provider::Rank(g.results);
        if (auto st = store::SaveSubtitleSearch(ctx, repos_.files.Db(), file.id, p->ID(),
                                                g.language, nlohmann::json(g.results).dump());
            !st) {
          return std::unexpected(st.error());
        }
      }
    }
    for (auto& g : groups) reply.groups.push_back(std::move(g));
  }
  auto saved = External(ctx, file.id);
  if (!saved) return std::unexpected(saved.error());
  reply.saved = std::move(*saved);
  return reply;
}

// The ref is looked up in the row saved by Search, so a search for the same file, provider and
// language must have come first. The language is only trimmed and lowercased here, so it must be
// the code Search put in the group. A missing row, an unreadable one and an unknown ref all end in
// ErrResultGone.
base::Result<store::ExternalSubtitle> Service::Fetch(const base::Context& ctx,
                                                     const store::MediaFile& file,
                                                     std::string_view provider_id,
                                                     std::string_view language,
                                                     std::string_view ref) {
  if (!providers_) return ErrNoProvider.ToError();
  auto p = providers_->Get(provider_id);
  if (!p) return ErrUnknownProvider.ToError();
  std::string lang = base::text::ToLower(base::text::TrimSpace(language));
  auto row = store::GetSubtitleSearch(ctx, repos_.files.Db(), file.id, p->ID(), lang);
  if (!row) return std::unexpected(row.error());
  if (!*row) return ErrResultGone.ToError();
  std::optional<provider::Result> result;
  auto j = nlohmann::json::parse((*row)->results, nullptr, false);
  if (j.is_array()) {
    try {
      for (auto& r : j.get<std::vector<provider::Result>>()) {
        if (r.ref == ref) {
          result = std::move(r);
          break;
        }
      }
    } catch (const nlohmann::json::exception&) {
      result.reset();
    }
  }
  if (!result) return ErrResultGone.ToError();
  auto fetched = p->Download(ctx, *result);
  if (!fetched) return std::unexpected(fetched.error());
  // Text that cannot be normalized is turned away before any row is written, so nothing has to be
  // undone.
  auto text = NormalizeSRT(std::move(fetched->data));
  if (!text) return std::unexpected(text.error());

  store::MediaRecords records(&repos_.files.Db());
  // A download of the same result again keeps its row; only a row this call made is taken back
  // when the file cannot be written, so an earlier good download survives.
  auto rows = records.ExternalSubtitles(ctx, file.id);
  if (!rows) return std::unexpected(rows.error());
  bool existed = false;
  // This has to be settled before the row is added, since afterwards a matching row would be there
  // either way.
  for (const auto& r : *rows) existed = existed || (r.provider == p->ID() && r.ref == result->ref);
  auto added = records.AddExternalSubtitle(ctx, store::ExternalSubtitle{
                                                    .file_id = file.id,
                                                    .provider = p->ID(),
                                                    .ref = result->ref,
                                                    .language = lang,
                                                    .name = result->release,
                                                    .hearing_impaired = result->hearing_impaired,
                                                    .format = "srt",
                                                });
  if (!added) return std::unexpected(added.error());
  // The row comes before the file because its id is part of the file's path.
  if (auto st = SaveCopy(ExternalPath(file.id, added->id), *text); !st) {
    if (!existed) {
      // The request's context may already have ended, perhaps being the reason the write failed,
      // so the row is taken back under one that does not end with it.
      auto bg = base::Context::Background();
      (void)records.DeleteExternalSubtitle(bg, file.id, added->id);
    }
    return std::unexpected(st.error());
  }
  RecordArtifact(ctx, file.id, "external_subtitle");
  base::log::Info("subtitle downloaded", {{"file", file.id},
                                          {"provider", p->ID()},
                                          {"language", lang},
                                          {"remaining", fetched->remaining}});
  return *added;
}

// Returns true only when this call deleted the row. An unknown id, a "local" subtitle and a row
// that another call removed in between all give false, and the file is left alone.
base::Result<bool> Service::Remove(const base::Context& ctx, std::string_view sub_id,
                                   const store::MediaFile& file) {
  store::MediaRecords records(&repos_.files.Db());
  auto row = records.GetExternalSubtitle(ctx, file.id, sub_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->provider == "local") return false;
  auto gone = records.DeleteExternalSubtitle(ctx, file.id, (*row)->id);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) return false;
  std::error_code ec;
  // The row is already gone, so a file that is missing or cannot be deleted does not fail the
  // removal; the error code form keeps it from throwing.
  std::filesystem::remove(ExternalPath(file.id, (*row)->id), ec);
  RecordArtifact(ctx, file.id, "external_subtitle");
  return true;
}

}  // namespace kavrin::subtitles
