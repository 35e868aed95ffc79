/*
 * Builds the JSON a client needs to start playing a file: play session, mode, URLs, audio,
 * subtitles, qualities and the reasons behind the choice. The stored file supplies the probe, and
 * from it come a full manifest and a ladder cut down for the player; the tracks, qualities and
 * reasons are drawn from these. One session id ties the URLs, the live session and the warm-up
 * together. The error returns all come before the live session is started, so a refused request
 * leaves none behind.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/random.h"
#include "kavrin/media/labels.h"
#include "kavrin/media/language.h"
#include "kavrin/media/reasons.h"
#include "kavrin/playback/playback.h"

namespace kavrin::playback {

namespace {

using Json = nlohmann::ordered_json;

// An empty string stands for failure, which Info turns into an error.
std::string NewSessionID() {
  auto hex = base::RandomHex(12);
  return hex ? *hex : std::string();
}

// The display title: the title parsed from the file name, else the base name without extension.
std::string TitleOf(const store::MediaFile& f) {
  if (f.parsed_title && !f.parsed_title->empty()) return *f.parsed_title;
  std::string name = BaseName(f.path);
  // Only the last extension goes, so "Film.2019.mkv" gives "Film.2019". A leading dot is kept,
  // since cutting there would leave an empty title.
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Matches the index recorded in the stream, not its place in the vector. The pointer leads into
// info.streams, so it is valid only while info lives; null means there is no such audio stream.
const media::Stream* AudioStream(const media::Info& info, int64_t index) {
  for (const auto& s : info.streams) {
    if (s.kind == "audio" && s.index == index) return &s;
  }
  return nullptr;
}

// A missing reason leaves the key out altogether and does not write null.
void PutReason(Json& j, const char* key, const std::optional<media::Reason>& r) {
  if (r) j[key] = *r;
}

}  // namespace

base::Result<std::string> Service::Info(const base::Context& ctx, std::string_view file_id,
                                        std::string_view /*source*/, const Viewer& v) {
  auto got = opts_.catalogue->GetFile(ctx, file_id);
  if (!got) return got.error();
  store::MediaFile f = std::move(*got);
  // The probe is dereferenced below, so a file without one has to stop here.
  if (!f.probe) return ErrNotProbed;

  std::string sid = opts_.new_id ? opts_.new_id() : NewSessionID();
  if (sid.empty()) return base::Error("could not make a play session id");
  std::string q = StreamQuery(sid, "");
  // Null when the viewer gave no player; otherwise it points into v.
  const hls::Player* player = v.player ? &*v.player : nullptr;
  settings::Settings s = opts_.settings();

  hls::Manifest full = FileManifest(ctx, f);
  hls::Manifest ladder = ForPlayer(player, sid, full);
  // A copy, because its format is replaced for this answer while f is later handed on with the
  // stored probe.
  media::Info probe = *f.probe;
  probe.format = media::FileFormat(probe.container, f.path);
  bool spatial = SpatialOffered(player, full, ladder);

  Json audio = Json::array();
  // The same track may appear in several audio groups, so only the group of the first variant is
  // listed. The full group is the fallback when there are no variants.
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
    const media::Stream* src = AudioStream(probe, a.stream_index);
    // This is the codec of the source stream, not of the rendition being offered.
    if (src && !src->codec.empty()) t["codec"] = src->codec;
    if (spatial && src && media::ObjectAudio(*src)) {
      t["spatial"] = {{"playlist_url", fmt::format("{}/hls/{}/a{}-spatial/index.m3u8{}", kPrefix,
                                                   f.id, a.stream_index, q)},
                      {"layout", "7.1.4"}};
    }
    audio.push_back(std::move(t));
  }

  Json subtitles = Json::array();
  for (const auto& o : OfferedSubtitles(ctx, f.id, ladder.subtitles)) {
    Json t;
    t["id"] = o.track.id;
    t["name"] = o.track.name;
    if (!o.track.language.empty()) t["language"] = o.track.language;
    t["codec"] = o.track.codec;
    t["supported"] = true;
    if (o.track.forced) t["forced"] = true;
    if (o.track.sdh) t["sdh"] = true;
    t["url"] =
        fmt::format("{}/files/{}/subtitles/{}.vtt{}", kPrefix, f.id, EscapeSegment(o.track.id), q);
    t["status"] = o.status;
    subtitles.push_back(std::move(t));
  }

  std::string master_url =
      fmt::format("{}/hls/{}/master.m3u8{}", kPrefix, f.id, MasterQuery(sid, player));
  std::string mode, direct_url;
  std::optional<Json> direct;
  Json qualities = Json::array();
  // A configured mirror wins over every other test: the mode is direct whatever the player
  // supports, and the emptied master_url is left out of the answer. A directly playable file keeps
  // master_url beside direct_url. In the remaining case the direct URL is still given, inside
  // "direct", with the reason it was not chosen.
  if (!opts_.mirror.empty()) {
    mode = "direct";
    direct_url = DirectURL(q, f);
    master_url.clear();
  } else if (hls::DirectPlayable(player, probe)) {
    mode = "direct";
    direct_url = DirectURL(q, f);
  } else {
    mode = "hls";
    Json d;
    d["url"] = DirectURL(q, f);
    if (auto why = media::For(hls::DirectReason(player, probe), v.device)) {
      if (!why->text.empty()) d["reason"] = why->text;
      d["why"] = *why;
    }
    direct = std::move(d);
    std::set<std::string> seen;
    for (const auto& var : ladder.variants) {
      std::string id = hls::QualityID(var.id);
      // Variants that share a quality id are listed once, and the first in ladder order supplies
      // the label, height and bandwidth.
      if (!seen.insert(id).second) continue;
      qualities.push_back(Json{{"id", id},
                               {"label", var.label},
                               {"height", var.height},
                               {"bandwidth", var.bandwidth},
                               {"copy", var.video.copy}});
    }
  }

  // Why the picture and the sound are played as they are.
  std::optional<media::Reason> video_reason, audio_reason;
  if (mode == "direct") {
    auto [vr, ar] = hls::DirectReasons(probe);
    video_reason = media::For(vr, v.device);
    audio_reason = media::For(ar, v.device);
  } else if (!ladder.variants.empty()) {
    const hls::Variant& first = ladder.variants.front();
    if (const media::Stream* vs = probe.Video()) {
      video_reason = media::For(hls::VideoReason(first.video, *vs), v.device);
    }
    for (const auto& a : ladder.audio) {
      // The sound is explained by the first default track in the first variant's group, and the
      // search ends there even if its source stream is not found.
      if (a.group != first.audio_group || !a.is_default) continue;
      if (const media::Stream* src = AudioStream(probe, a.stream_index)) {
        std::optional<media::Reason> r = a.encode.reason;
        // A copied track gets a reason built here from the source codec, replacing whatever the
        // encode carried.
        if (a.encode.copy) {
          r = media::Reason{
              .code = "copy", .stream = "audio", .from = media::AudioCodecLabel(*src)};
        }
        audio_reason = media::For(r, v.device);
      }
      break;
    }
    // Runs last because a reason about the picture as a whole takes the place of the one derived
    // from the first variant.
    if (auto pr = hls::PictureReason(player, full, ladder, probe)) {
      video_reason = media::For(pr, v.device);
    }
  }

  Json j;
  j["file_id"] = f.id;
  j["session_id"] = sid;
  j["kind"] = f.kind;
  if (f.movie_id && !f.movie_id->empty()) j["movie_id"] = *f.movie_id;
  if (f.episode_id && !f.episode_id->empty()) j["episode_id"] = *f.episode_id;
  if (double resume = ResumePosition(ctx, v.user_id, f); resume > 0) j["resume_s"] = resume;
  j["mode"] = mode;
  if (!direct_url.empty()) j["direct_url"] = direct_url;
  if (direct) j["direct"] = *direct;
  if (!master_url.empty()) j["master_url"] = master_url;
  j["qualities"] = std::move(qualities);
  j["audio"] = std::move(audio);
  j["subtitles"] = std::move(subtitles);
  j["container"] = probe.container;
  j["duration_s"] = probe.duration_s;
  j["title"] = TitleOf(f);
  j["up_next"] = {{"autoplay", s.up_next.autoplay}, {"countdown_s", s.up_next.countdown_s}};
  if (!v.device.empty()) j["device"] = v.device;
  // Stays an empty object when there is neither reason, so the key is always present.
  Json reasons = Json::object();
  PutReason(reasons, "video", video_reason);
  PutReason(reasons, "audio", audio_reason);
  j["reasons"] = std::move(reasons);

  if (opts_.live) {
    // Receives the same id, ladder and mode that the answer describes, so the session matches what
    // the client was told.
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
  // Only HLS playback uses the ladder's streams, so direct modes skip the warm-up.
  if (mode == "hls") Warm(sid, f, ladder);
  return j.dump();
}

}  // namespace kavrin::playback
