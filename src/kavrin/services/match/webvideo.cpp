// Web videos and folder videos: files no metadata agent knows, matched from their names, their
// folders and the files beside them. A channel of downloaded web videos becomes a series with a
// season per upload year and an episode per video, numbered by its upload day; a collection of
// home videos becomes a series with a season per sub-folder. Every file is read through a
// connected media worker.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/path.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/match/local.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/match/text.h"

namespace kavrin::match {

namespace {

// Sidecars and channel info files are read up to this size; a larger one counts as unreadable.
constexpr int64_t kInfoLimit = 4 << 20;

// Five groups: year, month, day, title and an id of exactly eleven characters. "S2021 E0315 - Clip
// title [abcdefghijk]" gives 2021, 03, 15, "Clip title" and "abcdefghijk". The digits are not
// checked as a date here; UploadDay does that later.
const RE2& YtName() {
  static const RE2 re(R"(^S(\d{4}) E(\d{2})(\d{2}) - (.+?) \[([A-Za-z0-9_-]{11})\]$)");
  return re;
}
// The text inside the brackets cannot hold a "]" and the match must reach the end of the name, so
// of "a [b] [c]" just " [c]" matches.
const RE2& BracketTag() {
  static const RE2 re(R"(\s*\[[^\]]*\]\s*$)");
  return re;
}
// Matches names such as "Season 2021", "staffel_3", "Specials" and "s01" in either case. "Season
// NA" does not match, because digits are required, so MatchWebVideo tests for it separately.
const RE2& SeasonFolder() {
  static const RE2 re(
      R"((?i)^(?:season|series|staffel|saison)[ ._-]*(\d{1,4})$|^specials?$|^s(\d{1,2})$)");
  return re;
}

// The name without its extension (from the last ".").
std::string_view Stem(std::string_view name) {
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) return name.substr(0, dot);
  return name;
}

// Splits a trailing "[tag]" off a name: the rest (trimmed) and the tag's text, when there is one.
std::optional<std::pair<std::string, std::string>> SplitTag(std::string_view name) {
  // The match below points into this copy, so rest must stay alive and unchanged until both parts
  // are copied out. "Channel [UCxyz]" gives "Channel" and "UCxyz".
  std::string rest(name);
  re2::StringPiece whole(rest);
  re2::StringPiece m;
  if (!BracketTag().Match(whole, 0, whole.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  std::string_view tag(m.data(), m.size());
  // The pattern takes in the spaces around the brackets, so they are trimmed first; otherwise the
  // next two lines would cut off a space instead of a bracket.
  tag = TrimSpace(tag);
  tag.remove_prefix(1);
  tag.remove_suffix(1);
  std::string inner(TrimSpace(tag));
  // Both pointers lie in rest, so their difference is the byte offset where the tag and the spaces
  // before it start: 7 for "Channel [UCxyz]".
  size_t at = static_cast<size_t>(m.data() - rest.data());
  return std::pair{std::string(TrimSpace(std::string_view(rest).substr(0, at))), inner};
}

// A missing key, a null and a value of another type all give "", so callers need a single test for
// "nothing usable".
std::string JSONText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The parsed sidecar object, or none when the text is not a JSON object.
std::optional<nlohmann::json> ParseObject(const std::string& text) {
  // The last argument turns exceptions off: broken text comes back as a discarded value, which the
  // next line tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Eight digits as a calendar day.
std::optional<std::chrono::year_month_day> UploadDay(std::string_view s) {
  // The fixed length must be checked before num reads positions 0 to 7 without a bounds check.
  if (s.size() != 8) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto num = [&](size_t from, size_t len) {
    int n = 0;
    for (size_t i = from; i < from + len; ++i) n = n * 10 + (s[i] - '0');
    return n;
  };
  std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                std::chrono::month(static_cast<unsigned>(num(4, 2))),
                                std::chrono::day(static_cast<unsigned>(num(6, 2)))};
  // Eight digits can still name no day: 20210230 has valid digits but fails here.
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string CalendarDayText(const std::chrono::year_month_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string StillPath(const store::MediaFile& f) { return fmt::format("/{}-{}.jpg", "lf", f.id); }

// Rounds to the nearest minute: 149.6 s gives 2.99 before truncation, so 2, and 1 s gives 0. A
// zero or negative length counts as unknown and gives none, not 0.
std::optional<int> MinutesOf(double seconds) {
  if (seconds <= 0) return std::nullopt;
  return static_cast<int>(seconds / 60 + 0.5);
}

// The first-level folder below base on the way to path, or empty when path lies in base itself.
std::string FirstFolderBelow(std::string_view base, std::string_view path) {
  std::string prefix(base);
  // The closing slash makes the prefix end at a folder boundary; without it "Home/Trip" would also
  // match "Home/Trip2/a.mp4".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (!path.starts_with(prefix)) return "";
  std::string_view rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  // No further slash means that the rest is the file's own name. For base "Home/Holiday_2019", the
  // path "Home/Holiday_2019/beach-day/clip_01.mp4" gives "beach-day", and deeper folders are
  // ignored.
  if (slash == std::string_view::npos) return "";
  return std::string(rest.substr(0, slash));
}

}  // namespace

// Trims a description and shortens it to at most 1200 bytes of text, with an ellipsis after a
// shortened one that comes on top of that limit. Blank text gives none, so that callers store no
// overview instead of an empty one.
std::optional<std::string> Clip(std::string_view text) {
  constexpr size_t kMax = 1200, kBreakFrom = 600;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.size() <= kMax) return std::string(t);
  size_t cut = kMax;
  // Back to the start of the character byte 1200 falls in.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  std::string_view part = t.substr(0, cut);
  // Ending at a line break reads better, but one before byte 600 would throw away more than half
  // of the allowed text. A break at 900 therefore cuts there, while one at 500 is kept inside the
  // full 1200 bytes.
  if (size_t nl = part.rfind('\n'); nl != std::string_view::npos && nl >= kBreakFrom) {
    part = part.substr(0, nl);
  }
  return std::string(TrimSpace(part)) + "…";
}

// Turns separators into spaces, joins the words with one space each and raises the first character
// of each word; the other letters keep their case. "a.b__c" becomes "A B C".
std::string FolderTitle(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_' || c == '-' || c == '.') c = ' ';
  }
  std::string out;
  for (std::string_view word : Fields(spaced)) {
    if (!out.empty()) out += ' ';
    // The first character may take several bytes, so its decoded width, not one byte, decides what
    // goes to ToUpper: "élan" becomes "Élan".
    base::text::Rune first = DecodeRune(word);
    out += ToUpper(word.substr(0, first.width));
    out += word.substr(first.width);
  }
  // A name made of separators alone, such as "_-.", has no words and is returned unchanged, so the
  // title does not end up empty.
  if (out.empty()) return std::string(name);
  return out;
}

// Milder than FolderTitle: underscores become spaces, while dashes, inner dots, repeated spaces
// and letter case stay. "clip_01.mp4" becomes "clip 01" and "x.y.mp4" becomes "x.y".
std::string VideoTitle(std::string_view name) {
  std::string out(Stem(name));
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return std::string(TrimSpace(out));
}

void Service::SetWorkers(std::shared_ptr<tunnel::Hub> hub) {
  hub_ = std::move(hub);
  // Uses the member because the parameter was moved from on the line above. The sidecar loader
  // thus reads through the same hub that the matchers pick their workers from.
  sidecars_ = std::make_unique<metadata::local::Loader>(std::make_shared<HubFiles>(hub_));
}

store::LocalMetadata Service::Local() const { return store::LocalMetadata(&repos_.titles.Db()); }

namespace {

// The worker's answer for a folder that is not on the share (gone, or the share not mounted).
bool FolderGone(const base::Error& err) {
  // Both the status and the message must fit, so another 404 from a worker, or an error that is no
  // worker reply, is treated as an ordinary failure. The matchers keep a file waiting when this is
  // true.
  const auto* reply = base::As<workers::ReplyStatus>(err);
  return reply != nullptr && reply->status == 404 && err.Message() == "folder not found";
}

// A hub that was never set and a hub without a usable worker give the same error, so callers have
// one case to handle.
base::Result<std::shared_ptr<const tunnel::Worker>> PickWorker(const tunnel::Hub* hub) {
  if (hub == nullptr) return std::unexpected(ErrNoWorker.ToError());
  auto w = hub->Pick();
  if (!w) return std::unexpected(ErrNoWorker.ToError());
  return w;
}

}  // namespace

// Builds the show, then the season, then the episode, since each step needs the ids of the one
// before. The status starts as unmatched and turns to matched once the episode is stored, so an
// early return reports a failure with its note.
Service::Outcome Service::MatchWebVideo(const base::Context& ctx, const store::MediaFile& f) {
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  // Returns a copy of out as it stands, so a show id found before the failure is still reported
  // beside the note.
  auto failed = [&](const base::Error& err) {
    r.note = err.Message();
    return out;
  };
  auto w = PickWorker(hub_.get());
  if (!w) return Waiting(r, w.error(), true);
  auto [info, note] = VideoInfo(ctx, **w, f);
  r.parsed_title = info.title;

  // The channel folder is the file's folder, or the one above when the file lies in a season
  // folder: "yt/Channel [UCxyz]/Season 2021/x.mkv" gives "yt/Channel [UCxyz]". Just one level is
  // skipped.
  std::string folder = base::path::Dir(f.path);
  std::string folder_name = base::path::Base(folder);
  if (RE2::FullMatch(folder_name, SeasonFolder()) || ToLower(folder_name) == "season na") {
    folder = base::path::Dir(folder);
  }
  auto show = WebChannel(ctx, **w, folder, f.thumb_path, info);
  // This test has to come before the general one: a missing folder may return with the share, so
  // the file waits instead of ending as unmatched.
  if (!show && FolderGone(show.error())) return Waiting(r, show.error(), false);
  if (!show) return failed(show.error());
  r.show_id = *show;

  std::optional<std::chrono::year_month_day> day = UploadDay(info.upload_date);
  bool dated = day.has_value();
  if (!day) {
    // With neither an upload date nor a file time the day is 1 January of year 1, which gives
    // season 1 and day key 101.
    day = std::chrono::year_month_day{std::chrono::year(1), std::chrono::January,
                                      std::chrono::day(1)};
    if (f.mtime) day = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*f.mtime)};
  }
  int year = static_cast<int>(day->year());
  store::LocalMetadata local = Local();
  auto season = local.UpsertLocalSeason(ctx, *show, year, std::to_string(year));
  if (!season) return failed(season.error());

  // This key recognizes the video on a later match. With an id it survives a rename of the file;
  // without one it is bound to the path.
  std::string key = info.id.empty() ? "path:" + f.path : "youtube:" + info.id;
  // Month and day as one number: 15 March gives 315, which LocalEpisodeNumber widens to 31500 and
  // up.
  int day_key = static_cast<int>(static_cast<unsigned>(day->month())) * 100 +
                static_cast<int>(static_cast<unsigned>(day->day()));
  auto number = LocalEpisodeNumber(ctx, *show, *season, year, day_key, key);
  if (!number) return failed(number.error());

  store::Episode e{.show_id = *show,
                   .season_id = *season,
                   .season_number = year,
                   .episode_number = *number,
                   .title = info.title,
                   .overview = Clip(info.description),
                   .still_path = StillPath(f),
                   .runtime_min = MinutesOf(info.duration),
                   .source_key = key};
  if (dated) e.air_date = CalendarDayText(*day);
  auto episode = local.UpsertLocalEpisode(ctx, e);
  if (!episode) return failed(episode.error());
  r.episode_id = *episode;
  r.status = std::string(kMatched);
  r.note = std::move(note);
  return out;
}

// Collects what is known about a video, weakest source first: the bare file name, then the parts
// of a recognized name, then the sidecar. It does not fail; the second value tells which source
// was used and becomes the match note.
std::pair<YtInfo, std::string> Service::VideoInfo(const base::Context& ctx, const tunnel::Worker& w,
                                                  const store::MediaFile& f) {
  std::string name(Stem(base::path::Base(f.path)));
  YtInfo info{.title = name};
  std::string year, month, dayno, title, id;
  // The full pattern goes first because such names also end in a bracket tag. A name with just a
  // tag gives up its title but no id, since the tag may be anything; "tagged [xyz]" is then keyed
  // by its path unless a sidecar names an id.
  if (RE2::FullMatch(name, YtName(), &year, &month, &dayno, &title, &id)) {
    info.upload_date = year + month + dayno;
    info.title = std::string(TrimSpace(title));
    info.id = id;
  } else if (auto tagged = SplitTag(name)) {
    info.title = tagged->first;
  }

  std::string_view path = f.path;
  // The sidecar replaces the extension instead of following it: "My video.mkv" is described by "My
  // video.info.json".
  std::string sidecar(path.substr(0, path.size() - base::path::Ext(path).size()));
  sidecar += ".info.json";
  auto text = workers::ReadFile(ctx, w, sidecar, kInfoLimit);
  std::optional<nlohmann::json> j;
  if (text) j = ParseObject(*text);
  // An unreadable, oversized or malformed sidecar is no error: the values taken from the name
  // stand.
  if (!j) return {std::move(info), "named from the file"};
  // Empty values are skipped here and in the next two lines, so a sparse sidecar cannot wipe out a
  // title, id or date read from the name.
  if (std::string t(TrimSpace(JSONText(*j, "title"))); !t.empty()) info.title = t;
  if (std::string v = JSONText(*j, "id"); !v.empty()) info.id = v;
  if (std::string v = JSONText(*j, "upload_date"); !v.empty()) info.upload_date = v;
  info.description = JSONText(*j, "description");
  if (auto it = j->find("duration"); it != j->end() && it->is_number()) {
    info.duration = it->get<double>();
  }
  info.channel = JSONText(*j, "channel");
  info.channel_id = JSONText(*j, "channel_id");
  info.uploader = JSONText(*j, "uploader");
  return {std::move(info), "yt-dlp metadata"};
}

// Finds or stores the show for a channel folder. The result is remembered per folder, so the first
// video matched there decides title, key and art for the later ones as long as the entry stays in
// local_.
base::Result<std::string> Service::WebChannel(const base::Context& ctx, const tunnel::Worker& w,
                                              const std::string& folder,
                                              const std::optional<std::string>& thumb,
                                              const YtInfo& info) {
  const std::string local_key = "youtube:" + folder;
  {
    // The lock covers the lookup alone and is not held during the worker and database calls below.
    // Two threads may therefore both miss and both store the show; the later one sets the map
    // entry last.
    std::lock_guard l(mu_);
    if (auto it = local_.find(local_key); it != local_.end()) return it->second;
  }
  std::string name = base::path::Base(folder);
  std::string tag;
  if (auto tagged = SplitTag(name)) {
    name = tagged->first;
    tag = tagged->second;
  }
  std::string title = !info.channel.empty()    ? info.channel
                      : !info.uploader.empty() ? info.uploader
                                               : name;
  // The channel id from the sidecar comes first, then the folder's tag, then the folder path.
  // "Channel [UCxyz]" without a sidecar gives "youtube:UCxyz", the same key that a sidecar with
  // that channel id gives.
  std::string key = !info.channel_id.empty() ? "youtube:" + info.channel_id
                    : !tag.empty()           ? "youtube:" + tag
                                             : "youtube:" + folder;
  ChannelArt art = WebChannelArt(ctx, w, folder);
  // Leaving before the upsert keeps a show from being stored or remembered for a folder that could
  // not be found.
  if (art.gone) return std::unexpected(*art.gone);
  store::Show show{.source = "youtube",
                   .source_key = key,
                   .art_poster = art.poster ? art.poster : thumb,
                   .art_backdrop = art.banner,
                   .title = title,
                   .sort_title = SortTitle(title),
                   .overview = art.overview};
  auto id = Local().UpsertLocalShow(ctx, show);
  if (!id) return std::unexpected(id.error());
  std::lock_guard l(mu_);
  local_[local_key] = *id;
  return *id;
}

// Looks for channel pictures in "Season NA" first and then in the channel folder, stopping at the
// first that has one. The overview is kept across both, so it may come from "Season NA" while the
// pictures come from the channel folder.
Service::ChannelArt Service::WebChannelArt(const base::Context& ctx, const tunnel::Worker& w,
                                           const std::string& folder) {
  ChannelArt art;
  for (const std::string& dir : {base::path::Join({folder, "Season NA"}), folder}) {
    auto listing = workers::List(ctx, w, dir);
    if (!listing) {
      // A channel without "Season NA" is normal, so just the channel folder itself can be reported
      // as gone. Other listing errors merely leave the art unset.
      if (dir == folder && FolderGone(listing.error())) art.gone = listing.error();
      continue;
    }
    std::optional<std::string> poster, banner;
    for (const std::string& name : listing->files) {
      std::string full = base::path::Join({dir, name});
      // A name holding "[@" marks the poster and one holding " - videos [" the banner. When
      // several files fit, the last one listed wins; the overview instead keeps the first
      // description that is not blank.
      if (store::IsImagePath(name) && name.find("[@") != std::string::npos) {
        poster = full;
      } else if (store::IsImagePath(name) &&
                 ToLower(name).find(" - videos [") != std::string::npos) {
        banner = full;
      } else if (ToLower(name).ends_with(".info.json") && name.find("[@") != std::string::npos &&
                 !art.overview) {
        auto text = workers::ReadFile(ctx, w, full, kInfoLimit);
        if (!text) continue;
        if (auto j = ParseObject(*text)) art.overview = Clip(JSONText(*j, "description"));
      }
    }
    // With a banner alone, the first other image serves as poster. If there is none, the banner is
    // used for both below; a poster alone does not stand in for the banner.
    if (banner && !poster) {
      for (const std::string& name : listing->files) {
        std::string full = base::path::Join({dir, name});
        if (store::IsImagePath(name) && full != *banner) {
          poster = full;
          break;
        }
      }
    }
    if (poster || banner) {
      art.poster = poster ? poster : banner;
      art.banner = banner;
      break;
    }
  }
  return art;
}

// Follows the same path of show, season and episode as MatchWebVideo, but takes everything from
// folders, file time and probe instead of sidecars. With a parent folder set, that folder is the
// collection; otherwise the file's own folder is, under the library's name and without sub-folder
// seasons.
Service::Outcome Service::MatchFolderVideo(const base::Context& ctx, const store::MediaFile& f) {
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  auto failed = [&](const base::Error& err) {
    r.note = err.Message();
    return out;
  };
  auto w = PickWorker(hub_.get());
  if (!w) return Waiting(r, w.error(), true);

  std::string collection, title, season_name;
  if (f.parent_folder && !f.parent_folder->empty()) {
    collection = *f.parent_folder;
    title = FolderTitle(base::path::Base(collection));
    if (std::string below = FirstFolderBelow(collection, f.path); !below.empty()) {
      season_name = FolderTitle(below);
    }
  } else {
    collection = base::path::Dir(f.path);
    title = f.library_name;
  }
  auto show = FolderCollection(ctx, **w, collection, title, f.path);
  if (!show && FolderGone(show.error())) return Waiting(r, show.error(), false);
  if (!show) return failed(show.error());
  r.show_id = *show;

  store::LocalMetadata local = Local();
  // Season 1 is kept for videos lying directly in the collection. A new sub-folder gets the
  // highest number plus one but at least 2, so the first is season 2 even when no season exists
  // yet, and after season 3 comes 4.
  int number = 1;
  std::string name = "Videos";
  if (!season_name.empty()) {
    name = season_name;
    // Seasons are found again by name, so later videos of the same sub-folder join it instead of
    // opening another season.
    auto named = local.SeasonByName(ctx, *show, season_name);
    if (!named) return failed(named.error());
    if (*named) {
      number = (*named)->season_number;
    } else {
      auto max = local.MaxSeasonNumber(ctx, *show);
      if (!max) return failed(max.error());
      number = std::max<int>(static_cast<int>(*max) + 1, 2);
    }
  }
  auto season = local.UpsertLocalSeason(ctx, *show, number, name);
  if (!season) return failed(season.error());

  std::string key = "path:" + f.path;
  // Day key 0 asks for the next free number in the season instead of one built from a day.
  auto episode_number = LocalEpisodeNumber(ctx, *show, *season, number, 0, key);
  if (!episode_number) return failed(episode_number.error());

  store::Episode e{.show_id = *show,
                   .season_id = *season,
                   .season_number = number,
                   .episode_number = *episode_number,
                   .title = VideoTitle(base::path::Base(f.path)),
                   .still_path = StillPath(f),
                   .source_key = key};
  // For home videos the file time is accepted as air date, unlike in MatchWebVideo, where it
  // serves for numbering alone.
  if (f.mtime) {
    e.air_date = CalendarDayText(
        std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*f.mtime)});
  }
  if (f.probe) e.runtime_min = MinutesOf(f.probe->duration_s);
  auto episode = local.UpsertLocalEpisode(ctx, e);
  if (!episode) return failed(episode.error());
  r.episode_id = *episode;
  r.status = std::string(kMatched);
  r.note = "folder video";
  return out;
}

// Stores a collection as a show and remembers its id per folder, under the same locking as
// WebChannel. Poster and backdrop share one picture source.
base::Result<std::string> Service::FolderCollection(const base::Context& ctx,
                                                    const tunnel::Worker& w,
                                                    const std::string& folder,
                                                    const std::string& title,
                                                    const std::string& video) {
  const std::string key = "folder:" + folder;
  {
    std::lock_guard l(mu_);
    if (auto it = local_.find(key); it != local_.end()) return it->second;
  }
  std::string art = video;
  auto listing = workers::List(ctx, w, folder);
  // Just a missing folder stops the match. After another listing error the show is still made,
  // with the video being matched as its art.
  if (!listing && FolderGone(listing.error())) return std::unexpected(listing.error());
  if (listing) {
    std::optional<std::string> image, first_video;
    for (const std::string& name : listing->files) {
      if (!image && store::IsImagePath(name)) image = base::path::Join({folder, name});
      if (!first_video && store::IsVideoPath(name)) first_video = base::path::Join({folder, name});
    }
    // An image in the folder is preferred, then the first video in it, then the video being
    // matched, which may lie in a sub-folder.
    if (image) {
      art = *image;
    } else if (first_video) {
      art = *first_video;
    }
  }
  store::Show show{.source = "folder",
                   .source_key = key,
                   .art_poster = art,
                   .art_backdrop = art,
                   .title = title,
                   .sort_title = SortTitle(title)};
  auto id = Local().UpsertLocalShow(ctx, show);
  if (!id) return std::unexpected(id.error());
  std::lock_guard l(mu_);
  local_[key] = *id;
  return *id;
}

// Picks the episode number for a source key. A video already stored in this season keeps its
// number, so matching again does not renumber it; one whose season changed is numbered anew.
base::Result<int> Service::LocalEpisodeNumber(const base::Context& ctx, std::string_view show_id,
                                              std::string_view season_id, int season, int day_key,
                                              std::string_view source_key) {
  store::LocalMetadata local = Local();
  auto held = local.EpisodeBySourceKey(ctx, source_key);
  if (!held) return std::unexpected(held.error());
  if (*held && (*held)->season_id == season_id) return (*held)->episode_number;
  if (day_key == 0) {
    auto next = local.NextEpisodeNumber(ctx, season_id);
    if (!next) return std::unexpected(next.error());
    return static_cast<int>(*next);
  }
  for (int i = 0; i < 100; ++i) {
    // Each day owns a hundred numbers: day key 315 covers 31500 to 31599 and 316 starts at 31600,
    // so days cannot overlap and the order follows the calendar.
    int n = day_key * 100 + i;
    auto taken = repos_.titles.FindEpisode(ctx, show_id, season, n);
    if (!taken) return std::unexpected(taken.error());
    // A number is usable when it is free or already belongs to this same video.
    if (!*taken || (*taken)->source_key == std::optional<std::string>(source_key)) return n;
  }
  return std::unexpected(base::Error("too many uploads on one day"));
}

}  // namespace kavrin::match
