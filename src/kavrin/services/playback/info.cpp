/*
 * Builds the JSON answer a player gets when it asks to play one file: its addresses, tracks,
 * markers, chapters, resume point, next episode and the reasons behind the choice. Service::Info
 * drives it, first settling the file, its probe and a session id, then cutting the full manifest
 * down to the player's ladder. The helpers above it each turn one part of that into JSON and
 * return an empty value when the part has nothing to show, which Info then mostly leaves out.
 * Failures up to the session id end the call; later catalogue reads that fail only cost their own
 * part of the answer. The live session, the warm-up and the prioritizing come last, once nothing
 * can turn the request down.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/random.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/reasons.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace {

using Json = nlohmann::ordered_json;

// An empty string stands for a failed random read; Info checks for it and returns an error instead
// of building addresses around a blank id.
std::string NewSessionID() {
  auto hex = base::RandomHex(12);
  return hex ? *hex : std::string();
}

// Matches the stream's own index, not its place in the list, and returns null when no audio stream
// has it. The pointer points into info.streams, so it holds only while that list is left alone.
const media::Stream* AudioStream(const media::Info& info, int64_t index) {
  for (const auto& s : info.streams) {
    if (s.kind == "audio" && s.index == index) return &s;
  }
  return nullptr;
}

// An unset reason leaves the key out altogether, so the player sees a missing key and not a null.
void PutReason(Json& j, const char* key, const std::optional<media::Reason>& r) {
  if (r) j[key] = *r;
}

// The year of a "YYYY-MM-DD" day; 0 when it does not start with one.
int YearOf(std::string_view day) {
  if (day.size() < 4) return 0;
  int y = 0;
  for (char c : day.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    // For "2014-03-02" y goes 2, 20, 201, 2014. Only the first four characters are read, so "2014"
    // alone gives the same.
    y = y * 10 + (c - '0');
  }
  return y;
}

// The description of a film or an episode; none for any other file.
std::optional<Json> AboutOf(const base::Context& ctx, Catalogue& cat, const store::MediaFile& f) {
  std::string overview, rating, backdrop;
  int year = 0;
  std::vector<std::string> genres;
  // Checked before the ids, so an extra that carries a movie_id does not get the film's
  // description.
  if (f.kind == "extra") return std::nullopt;
  if (f.movie_id && !f.movie_id->empty()) {
    auto m = cat.GetMovie(ctx, *f.movie_id);
    if (!m) return std::nullopt;
    overview = m->overview.value_or("");
    rating = m->certification.value_or("");
    year = m->year.value_or(0);
    genres = m->genres;
    backdrop = m->backdrop_path.value_or("");
  } else if (f.episode_id && !f.episode_id->empty()) {
    auto e = cat.GetEpisode(ctx, *f.episode_id);
    if (!e) return std::nullopt;
    overview = e->overview.value_or("");
    backdrop = e->still_path.value_or("");
    year = YearOf(e->air_date.value_or(""));
    // Rating and genres come from the show alone, while its year and backdrop only fill in for an
    // episode without an air date or a still. An unreadable show just leaves these out.
    if (auto sh = cat.GetShow(ctx, e->show_id)) {
      rating = sh->certification.value_or("");
      genres = sh->genres;
      if (year == 0) year = sh->year.value_or(0);
      if (backdrop.empty()) backdrop = sh->backdrop_path.value_or("");
    }
  } else {
    return std::nullopt;
  }
  Json j = Json::object();
  // Empty values are skipped one by one, so the object can end up with no keys; Info drops it in
  // that case.
  if (!overview.empty()) j["overview"] = overview;
  if (!rating.empty()) j["rating"] = rating;
  if (year != 0) j["year"] = year;
  if (!genres.empty()) j["genres"] = genres;
  if (!backdrop.empty()) j["backdrop_path"] = backdrop;
  return j;
}

// One sheet's address and geometry; none when the geometry does not decode.
std::optional<Json> SheetOf(const std::optional<std::string>& raw, std::string url,
                            std::string bif_url) {
  if (!raw || raw->empty()) return std::nullopt;
  // With exceptions turned off, bad text parses to a discarded value, which the object check below
  // turns away.
  auto g = nlohmann::json::parse(*raw, nullptr, false);
  if (!g.is_object()) return std::nullopt;
  // A missing or non-numeric key reads as 0, and a fraction is cut: 12.7 becomes 12.
  auto num = [&](const char* key) -> int64_t {
    auto it = g.find(key);
    return it != g.end() && it->is_number() ? it->get<int64_t>() : 0;
  };
  Json j;
  j["url"] = std::move(url);
  if (!bif_url.empty()) j["bif_url"] = std::move(bif_url);
  j["width"] = num("width");
  j["height"] = num("height");
  j["columns"] = num("columns");
  j["count"] = num("count");
  // Unlike the sizes above, a missing or zero interval is left out instead of being written as 0.
  if (auto it = g.find("interval_s"); it != g.end() && it->is_number() && it->get<double>() != 0) {
    j["interval_s"] = it->get<double>();
  }
  return j;
}

// The chapters of an analysis, each with its known keys only.
Json ChaptersOf(const std::optional<std::string>& raw) {
  Json out = Json::array();
  if (!raw || raw->empty()) return out;
  auto list = nlohmann::json::parse(*raw, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& c : list) {
    // An entry that is not an object is passed over and the rest keep their order.
    if (!c.is_object()) continue;
    Json j;
    j["start_s"] = c.value("start_s", 0.0);
    j["end_s"] = c.value("end_s", 0.0);
    if (auto it = c.find("title"); it != c.end() && it->is_string() && !it->empty()) {
      j["title"] = *it;
    }
    // Written only when true, so a missing key means false.
    if (auto it = c.find("generated"); it != c.end() && it->is_boolean() && it->get<bool>()) {
      j["generated"] = true;
    }
    out.push_back(std::move(j));
  }
  return out;
}

Json MarkerJSON(const Catalogue::Marker& m, bool auto_skip, int64_t delay_s, int64_t timeout_s) {
  Json j;
  j["start_s"] = m.start_s;
  j["end_s"] = m.end_s;
  j["auto_skip"] = auto_skip;
  j["auto_skip_delay_s"] = delay_s;
  j["button_timeout_s"] = timeout_s;
  return j;
}

// The file's "intro" or "credits" marker with the settings' skip choices; credits are offered
// only with the skip button, and never skip on their own.
std::optional<Json> Marker(const base::Context& ctx, Catalogue& cat, const store::MediaFile& f,
                           std::string_view kind, const settings::Settings& s) {
  if (f.kind == "extra") return std::nullopt;
  const settings::Intros& in = s.intros;
  bool credits = kind == "credits";
  // With auto_skip on and show_button off, an intro is still offered but credits are not; with
  // both off, neither is, and the catalogue is not asked.
  if (credits ? !in.show_button : !(in.show_button || in.auto_skip)) return std::nullopt;
  auto m = cat.MarkerOf(ctx, kind, f.id);
  // Two layers of absence: a failed read is logged, while a good read that holds no marker is the
  // ordinary case and stays quiet.
  if (!m) {
    base::log::Warn("read marker", {{"file", f.id}, {"kind", kind}, {"err", m.error().Message()}});
    return std::nullopt;
  }
  if (!*m) return std::nullopt;
  // The settings' auto_skip and delay are for intros, so credits get false and 0 whatever those
  // say.
  if (credits) return MarkerJSON(**m, false, 0, in.button_timeout_s);
  return MarkerJSON(**m, in.auto_skip, in.auto_skip_delay_s, in.button_timeout_s);
}

// The audio tracks of the ladder's first audio group (the full group without variants), each
// with its source's codec and, where the player is offered object audio, its spatial playlist.
Json AudioTracks(const hls::Manifest& ladder, const media::Info& probe, bool spatial,
                 std::string_view file_id, std::string_view q) {
  Json audio = Json::array();
  // Info names the first variant as the one to start on, so its audio group is the one whose
  // tracks are listed. Tracks of other groups are skipped below.
  std::string group =
      ladder.variants.empty() ? std::string(hls::kGroupFull) : ladder.variants.front().audio_group;
  for (const auto& a : ladder.audio) {
    if (a.group != group) continue;
    Json t;
    t["id"] = a.id;
    t["name"] = a.name;
    if (!a.language.empty()) t["language"] = a.language;
    t["channels"] = a.channels;
    t["default"] = a.is_default;
    t["purpose"] = a.purpose;
    if (a.original) t["original"] = true;
    // Null when the probe has no audio stream with that index; the track is still listed, but
    // without codec or spatial playlist.
    const media::Stream* src = AudioStream(probe, a.stream_index);
    if (src && !src->codec.empty()) t["codec"] = src->codec;
    // Takes an offer to the player and a source that really holds object audio. For stream 1 of
    // file "f" the address ends in /hls/f/a1-spatial/index.m3u8, followed by the session's query.
    if (spatial && src && media::ObjectAudio(*src)) {
      t["spatial"] = {{"playlist_url", fmt::format("{}/hls/{}/a{}-spatial/index.m3u8{}", kPrefix,
                                                   file_id, a.stream_index, q)},
                      {"layout", "7.1.4"}};
    }
    audio.push_back(std::move(t));
  }
  return audio;
}

// Turns the offered subtitles into JSON in the order given. Each track carries its own status
// beside an address that is filled in whatever that status is.
Json SubtitleTracks(const std::vector<OfferedSubtitle>& offered, std::string_view file_id,
                    std::string_view q) {
  Json subtitles = Json::array();
  for (const auto& o : offered) {
    Json t;
    t["id"] = o.track.id;
    t["name"] = o.track.name;
    if (!o.track.language.empty()) t["language"] = o.track.language;
    t["codec"] = o.track.codec;
    t["supported"] = true;
    if (o.track.forced) t["forced"] = true;
    if (o.track.sdh) t["sdh"] = true;
    // The id becomes one segment of the path, so it is escaped here, while "id" above keeps it as
    // it is.
    t["url"] = fmt::format("{}/files/{}/subtitles/{}.vtt{}", kPrefix, file_id,
                           EscapeSegment(o.track.id), q);
    t["status"] = o.status;
    subtitles.push_back(std::move(t));
  }
  return subtitles;
}

// How the file is played: directly (from its own address) or as HLS, with the addresses.
struct Source {
  // Either "direct" or "hls"; Info decides from it whether to name a start variant and warm up a
  // segment.
  std::string mode;
  // Set only in direct mode. In HLS mode the same address goes into `direct`, together with the
  // reason it was not used.
  std::string direct_url;
  // Kept for a directly playable file too, and empty only when a mirror is set.
  std::string master_url;
  std::optional<Json> direct;  // the direct address HLS is played instead of, and why
  // Starts as an array so that direct play gives [] and not null.
  Json qualities = Json::array();
};

// Picks between three outcomes in a fixed order: a mirror forces direct play, then a file the
// player can take as it is plays directly, and the rest goes out as HLS.
Source SourceOf(const store::MediaFile& f, const hls::Player* player, const media::Info& probe,
                const hls::Manifest& ladder, bool mirror, std::string_view sid, std::string_view q,
                std::string_view device) {
  Source out;
  out.master_url = fmt::format("{}/hls/{}/master.m3u8{}", kPrefix, f.id, MasterQuery(sid, player));
  // Tested before the player's abilities, so they have no say here. Clearing master_url makes Info
  // leave the HLS address out.
  if (mirror) {
    out.mode = "direct";
    out.direct_url = DirectURL(q, f);
    out.master_url.clear();
    return out;
  }
  if (hls::DirectPlayable(player, probe)) {
    out.mode = "direct";
    out.direct_url = DirectURL(q, f);
    return out;
  }
  out.mode = "hls";
  Json d;
  d["url"] = DirectURL(q, f);
  if (auto why = media::For(hls::DirectReason(player, probe), device)) {
    if (!why->text.empty()) d["reason"] = why->text;
    d["why"] = *why;
  }
  out.direct = std::move(d);
  std::set<std::string> seen;
  for (const auto& var : ladder.variants) {
    std::string id = hls::QualityID(var.id);
    // Variants can share a quality id; the first in ladder order stands for it. Ids that map to A,
    // A, B give two entries.
    if (!seen.insert(id).second) continue;
    out.qualities.push_back(Json{{"id", id},
                                 {"label", var.label},
                                 {"height", var.height},
                                 {"bandwidth", var.bandwidth},
                                 {"copy", var.video.copy}});
  }
  return out;
}

// Why the picture and the sound are played as they are.
Json Reasons(std::string_view mode, const hls::Player* player, const hls::Manifest& full,
             const hls::Manifest& ladder, const media::Info& probe, std::string_view device) {
  // Both stay unset for an HLS play whose ladder has no variants, and the result is then an empty
  // object.
  std::optional<media::Reason> video_reason, audio_reason;
  if (mode == "direct") {
    auto [vr, ar] = hls::DirectReasons(probe);
    video_reason = media::For(vr, device);
    audio_reason = media::For(ar, device);
  } else if (!ladder.variants.empty()) {
    const hls::Variant& first = ladder.variants.front();
    if (const media::Stream* vs = probe.Video()) {
      video_reason = media::For(hls::VideoReason(first.video, *vs), device);
    }
    for (const auto& a : ladder.audio) {
      // Only the default track of the first variant's group is explained, and the loop stops there
      // even when its source stream is not found.
      if (a.group != first.audio_group || !a.is_default) continue;
      if (const media::Stream* src = AudioStream(probe, a.stream_index)) {
        std::optional<media::Reason> r = a.encode.reason;
        // A copied track gets a "copy" reason built from the source codec's label, in place of
        // whatever reason the encode carries.
        if (a.encode.copy) {
          r = media::Reason{
              .code = "copy", .stream = "audio", .from = media::AudioCodecLabel(*src)};
        }
        audio_reason = media::For(r, device);
      }
      break;
    }
    // Runs last because a reason for the picture as a whole replaces the one found for the first
    // variant.
    if (auto pr = hls::PictureReason(player, full, ladder, probe)) {
      video_reason = media::For(pr, device);
    }
  }
  Json reasons = Json::object();
  PutReason(reasons, "video", video_reason);
  PutReason(reasons, "audio", audio_reason);
  return reasons;
}

}  // namespace

// Finds the edition label and the next episode, and stores the viewer's choice of edition on the
// way. When the editions cannot be read, all three are skipped, the next episode too.
Service::EditionChoice Service::Editions(const base::Context& ctx, std::string_view user_id,
                                         std::string_view source, const store::MediaFile& f) {
  EditionChoice out;
  auto list = opts_.catalogue->TitleEditions(ctx, f);
  if (!list) {
    base::log::Warn("read editions", {{"file", f.id}, {"err", list.error().Message()}});
    return out;
  }
  std::string edition = f.edition.value_or("");
  // A title with a single edition gets no label and stores nothing. With two or more, a file
  // without an edition name is shown as "Standard".
  if (list->editions.size() >= 2) {
    out.label = edition.empty() ? "Standard" : edition;
    // Plays with source "upnext" or "continue", and plays without a user, leave the stored edition
    // as it was. Other sources store it, an empty one included.
    bool remember = source != "upnext" && source != "continue" && !user_id.empty();
    // An edition missing from the title's list is not stored, and a failed store is only logged,
    // so the play goes on.
    if (remember && store::HasEdition(list->editions, edition)) {
      if (auto st = opts_.catalogue->SetUserEdition(ctx, user_id, list->kind, list->id, edition);
          !st) {
        base::log::Warn("remember edition", {{"file", f.id}, {"err", st.error().Message()}});
      }
    }
  }
  out.next = Next(ctx, user_id, list->editions, f);
  return out;
}

// Finds what follows an episode and where this user left off in it. Needs both a show and an
// episode id; a failed read at any step means no next episode, not a failed play.
std::optional<NextEpisode> Service::Next(const base::Context& ctx, std::string_view user_id,
                                         const std::vector<store::EditionOption>& options,
                                         const store::MediaFile& f) {
  if (f.kind != "episode" || !f.show_id || f.show_id->empty() || !f.episode_id ||
      f.episode_id->empty()) {
    return std::nullopt;
  }
  auto show = opts_.catalogue->GetShow(ctx, *f.show_id);
  if (!show) return std::nullopt;
  auto episodes = opts_.catalogue->ShowEpisodes(ctx, *f.show_id);
  if (!episodes) {
    base::log::Warn("resolve next episode",
                    {{"show", *f.show_id}, {"err", episodes.error().Message()}});
    return std::nullopt;
  }
  auto files = opts_.catalogue->ShowFiles(ctx, *f.show_id);
  if (!files) {
    base::log::Warn("resolve next episode",
                    {{"show", *f.show_id}, {"err", files.error().Message()}});
    return std::nullopt;
  }
  auto next = ResolveNext(*episodes, *files, options, f);
  if (!next) return std::nullopt;
  next->show_source = show->source;
  store::MediaFile of_next;
  of_next.id = next->file_id;
  of_next.kind = "episode";
  of_next.show_id = f.show_id;
  of_next.episode_id = next->episode.id;
  next->resume_s = ResumePosition(ctx, user_id, of_next);
  return next;
}

// The order matters: the file must be settled as one episode and probed before the manifests,
// addresses and resume point are worked out from it.
base::Result<std::string> Service::Info(const base::Context& ctx, std::string_view file_id,
                                        std::string_view source, const Viewer& v) {
  auto got = opts_.catalogue->GetFile(ctx, file_id);
  if (!got) return got.error();
  store::MediaFile f = std::move(*got);
  // A file no longer in its library (replaced or gone) has nothing to play.
  if (f.retired_at) {
    return base::WithDetail(store::ErrNotFound, "the file is no longer in its library");
  }
  // A file that holds several episodes plays as the one asked for: its resume point, title and
  // next episode are that episode's.
  if (auto st = opts_.catalogue->AsEpisode(ctx, &f, v.episode_id); !st) return st.error();
  // The probe is dereferenced further down without a check, so this has to succeed first.
  if (auto st = ProbeForPlay(ctx, f); !st) return st.error();

  // One id for the whole call: it goes into the addresses, the answer, the live session and the
  // warm-up, which must agree on it.
  std::string sid = opts_.new_id ? opts_.new_id() : NewSessionID();
  if (sid.empty()) return base::Error("could not make a play session id");
  std::string q = StreamQuery(sid, "");
  // Null when the viewer did not describe a player. Points into v, so it is good for the length of
  // this call.
  const hls::Player* player = v.player ? &*v.player : nullptr;
  // Read once, so both markers and the up-next defaults come from the same settings.
  settings::Settings s = opts_.settings();

  // Both manifests are kept: the ladder is what this player is given, and the full one is compared
  // with it for spatial audio and for the picture's reason.
  hls::Manifest full = FileManifest(ctx, f);
  hls::Manifest ladder = ForPlayer(player, sid, full);
  // A copy, so that setting the format leaves f.probe as it was for the live session and the
  // warm-up.
  media::Info probe = *f.probe;
  probe.format = media::FileFormat(probe.container, f.path);
  Json audio = AudioTracks(ladder, probe, SpatialOffered(player, full, ladder), f.id, q);
  Json subtitles = SubtitleTracks(OfferedSubtitles(ctx, f.id, ladder.subtitles), f.id, q);
  Source play = SourceOf(f, player, probe, ladder, !opts_.mirror.empty(), sid, q, v.device);
  // Refers into play, which therefore has to stay in place; moving its qualities out later does
  // not touch the mode.
  const std::string& mode = play.mode;

  store::PlayableTitle title = opts_.catalogue->TitleFor(ctx, f);
  EditionChoice editions = Editions(ctx, v.user_id, source, f);
  std::optional<Json> about = AboutOf(ctx, *opts_.catalogue, f);
  std::optional<store::ItemRef> item;
  if (auto got = opts_.catalogue->ItemOf(ctx, f); got) {
    item = std::move(*got);
  } else {
    base::log::Warn("read item", {{"file", f.id}, {"err", got.error().Message()}});
  }
  Json up_next = {{"autoplay", s.up_next.autoplay}, {"countdown_s", s.up_next.countdown_s}};
  // A user's preference replaces both values together: with settings of on and 10 s, a preference
  // of off and 5 s gives off and 5 s. Without one, or when it cannot be read, the settings stand.
  if (auto pref = opts_.catalogue->UpNext(ctx, v.user_id); pref && *pref) {
    up_next = {{"autoplay", (*pref)->autoplay}, {"countdown_s", (*pref)->countdown_s}};
  }
  Json chapters = Json::array();
  std::optional<Json> trickplay, cards;
  // An analysis that is absent or not "ready" is passed over quietly; only a failed read reaches
  // the warning below.
  if (auto a = opts_.catalogue->Analysis(ctx, f.id); a && *a && (*a)->status == "ready") {
    chapters = ChaptersOf((*a)->chapters);
    trickplay = SheetOf((*a)->trickplay, fmt::format("{}/files/{}/trickplay.jpg", kPrefix, f.id),
                        fmt::format("{}/files/{}/trickplay.bif{}", kPrefix, f.id, q));
    cards = SheetOf((*a)->cards, fmt::format("{}/files/{}/chapters.jpg", kPrefix, f.id), "");
  } else if (!a) {
    base::log::Warn("read analysis", {{"file", f.id}, {"err", a.error().Message()}});
  }

  Json j;
  j["file_id"] = f.id;
  j["session_id"] = sid;
  j["kind"] = f.kind;
  if (f.movie_id && !f.movie_id->empty()) j["movie_id"] = *f.movie_id;
  if (f.episode_id && !f.episode_id->empty()) j["episode_id"] = *f.episode_id;
  // Read after AsEpisode has settled the episode, and kept because the warm-up needs it too. A
  // position of 0 is left out of the answer.
  double resume = ResumePosition(ctx, v.user_id, f);
  if (resume > 0) j["resume_s"] = resume;
  if (auto m = Marker(ctx, *opts_.catalogue, f, "intro", s)) j["intro"] = std::move(*m);
  if (auto m = Marker(ctx, *opts_.catalogue, f, "credits", s)) j["credits"] = std::move(*m);
  // Left out when empty, whereas "qualities", "audio" and "subtitles" are written even as empty
  // arrays.
  if (!chapters.empty()) j["chapters"] = std::move(chapters);
  if (trickplay) j["trickplay"] = std::move(*trickplay);
  if (cards) j["chapter_cards"] = std::move(*cards);
  j["mode"] = mode;
  if (!play.direct_url.empty()) j["direct_url"] = play.direct_url;
  if (play.direct) j["direct"] = *play.direct;
  if (!play.master_url.empty()) j["master_url"] = play.master_url;
  j["qualities"] = std::move(play.qualities);
  // The rung converted ahead of the player's first request (see Warm): the player starts on it,
  // so that the play's first conversion is the one it watches.
  if (mode == "hls" && !ladder.variants.empty()) j["start_variant"] = ladder.variants.front().id;
  j["audio"] = std::move(audio);
  j["subtitles"] = std::move(subtitles);
  j["container"] = probe.container;
  j["duration_s"] = probe.duration_s;
  j["title"] = title.title;
  if (!title.subtitle.empty()) j["subtitle"] = title.subtitle;
  if (!title.poster_path.empty()) j["poster_path"] = title.poster_path;
  if (item) j["item"] = *item;
  j["up_next"] = std::move(up_next);
  if (!editions.label.empty()) j["edition"] = editions.label;
  if (editions.next) j["next"] = *editions.next;
  if (about && !about->empty()) j["about"] = std::move(*about);
  if (!v.device.empty()) j["device"] = v.device;
  j["reasons"] = Reasons(mode, player, full, ladder, probe, v.device);

  // Live tracking is optional. It starts after the last error return, so a refused request leaves
  // no session behind, and it gets the player's ladder, not the full manifest.
  if (opts_.live) {
    opts_.live->Start(PlayStart{.id = sid,
                                .user_id = v.user_id,
                                .file = f,
                                .manifest = ladder,
                                .mode = mode,
                                .remote_addr = v.remote_addr,
                                .user_agent = v.user_agent,
                                .device = v.device,
                                .player = hls::String(player),
                                .user_name = v.user_name,
                                .device_id = v.device_id});
  }
  // The segment made ahead is where the player says it starts, else where the profile left off.
  if (mode == "hls") Warm(sid, f, ladder, v.start_s.value_or(resume));
  Prioritize(f);
  return j.dump();
}

}  // namespace kavrin::playback
