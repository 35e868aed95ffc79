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

std::string NewSessionID() {
  auto hex = base::RandomHex(12);
  return hex ? *hex : std::string();
}

// The display title: the title parsed from the file name, else the base name without extension.
std::string TitleOf(const store::MediaFile& f) {
  if (f.parsed_title && !f.parsed_title->empty()) return *f.parsed_title;
  std::string name = BaseName(f.path);
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

const media::Stream* AudioStream(const media::Info& info, int64_t index) {
  for (const auto& s : info.Streams) {
    if (s.Kind == "audio" && s.Index == index) return &s;
  }
  return nullptr;
}

void PutReason(Json& j, const char* key, const std::optional<media::Reason>& r) {
  if (r) j[key] = *r;
}

}  // namespace

base::Result<std::string> Service::Info(const base::Context& ctx, std::string_view file_id,
                                        std::string_view /*source*/, const Viewer& v) {
  auto got = opts_.catalogue->GetFile(ctx, file_id);
  if (!got) return got.error();
  store::MediaFile f = std::move(*got);
  if (!f.probe) return ErrNotProbed;

  std::string sid = opts_.new_id ? opts_.new_id() : NewSessionID();
  if (sid.empty()) return base::Error("could not make a play session id");
  std::string q = StreamQuery(sid, "");
  const hls::Player* player = v.Player ? &*v.Player : nullptr;
  settings::Settings s = opts_.settings();

  hls::Manifest full = FileManifest(ctx, f);
  hls::Manifest ladder = ForPlayer(player, sid, full);
  media::Info probe = *f.probe;
  probe.Format = media::FileFormat(probe.Container, f.path);
  bool spatial = SpatialOffered(player, full, ladder);

  Json audio = Json::array();
  std::string group =
      ladder.Variants.empty() ? std::string(hls::kGroupFull) : ladder.Variants.front().AudioGroup;
  for (const auto& a : ladder.Audio) {
    if (a.Group != group) continue;
    Json t;
    t["id"] = a.ID;
    t["name"] = a.Name;
    if (!a.Language.empty()) t["language"] = a.Language;
    t["channels"] = a.Channels;
    t["default"] = a.Default;
    t["purpose"] = a.Purpose;
    if (a.Original) t["original"] = true;
    const media::Stream* src = AudioStream(probe, a.StreamIndex);
    if (src && !src->Codec.empty()) t["codec"] = src->Codec;
    if (spatial && src && media::ObjectAudio(*src)) {
      t["spatial"] = {{"playlist_url", fmt::format("{}/hls/{}/a{}-spatial/index.m3u8{}", kPrefix,
                                                   f.id, a.StreamIndex, q)},
                      {"layout", "7.1.4"}};
    }
    audio.push_back(std::move(t));
  }

  Json subtitles = Json::array();
  for (const auto& o : OfferedSubtitles(ctx, f.id, ladder.Subtitles)) {
    Json t;
    t["id"] = o.track.ID;
    t["name"] = o.track.Name;
    if (!o.track.Language.empty()) t["language"] = o.track.Language;
    t["codec"] = o.track.Codec;
    t["supported"] = true;
    if (o.track.Forced) t["forced"] = true;
    if (o.track.SDH) t["sdh"] = true;
    t["url"] =
        fmt::format("{}/files/{}/subtitles/{}.vtt{}", kPrefix, f.id, EscapeSegment(o.track.ID), q);
    t["status"] = o.status;
    subtitles.push_back(std::move(t));
  }

  std::string master_url =
      fmt::format("{}/hls/{}/master.m3u8{}", kPrefix, f.id, MasterQuery(sid, player));
  std::string mode, direct_url;
  std::optional<Json> direct;
  Json qualities = Json::array();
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
    if (auto why = media::For(hls::DirectReason(player, probe), v.Device)) {
      if (!why->Text.empty()) d["reason"] = why->Text;
      d["why"] = *why;
    }
    direct = std::move(d);
    std::set<std::string> seen;
    for (const auto& var : ladder.Variants) {
      std::string id = hls::QualityID(var.ID);
      if (!seen.insert(id).second) continue;
      qualities.push_back(Json{{"id", id},
                               {"label", var.Label},
                               {"height", var.Height},
                               {"bandwidth", var.Bandwidth},
                               {"copy", var.Video.Copy}});
    }
  }

  // Why the picture and the sound are played as they are.
  std::optional<media::Reason> video_reason, audio_reason;
  if (mode == "direct") {
    auto [vr, ar] = hls::DirectReasons(probe);
    video_reason = media::For(vr, v.Device);
    audio_reason = media::For(ar, v.Device);
  } else if (!ladder.Variants.empty()) {
    const hls::Variant& first = ladder.Variants.front();
    if (const media::Stream* vs = probe.Video()) {
      video_reason = media::For(hls::VideoReason(first.Video, *vs), v.Device);
    }
    for (const auto& a : ladder.Audio) {
      if (a.Group != first.AudioGroup || !a.Default) continue;
      if (const media::Stream* src = AudioStream(probe, a.StreamIndex)) {
        std::optional<media::Reason> r = a.Encode.Reason;
        if (a.Encode.Copy) {
          r = media::Reason{
              .Code = "copy", .Stream = "audio", .From = media::AudioCodecLabel(*src)};
        }
        audio_reason = media::For(r, v.Device);
      }
      break;
    }
    if (auto pr = hls::PictureReason(player, full, ladder, probe)) {
      video_reason = media::For(pr, v.Device);
    }
  }

  Json j;
  j["file_id"] = f.id;
  j["session_id"] = sid;
  j["kind"] = f.kind;
  if (f.movie_id && !f.movie_id->empty()) j["movie_id"] = *f.movie_id;
  if (f.episode_id && !f.episode_id->empty()) j["episode_id"] = *f.episode_id;
  if (double resume = ResumePosition(ctx, v.UserID, f); resume > 0) j["resume_s"] = resume;
  j["mode"] = mode;
  if (!direct_url.empty()) j["direct_url"] = direct_url;
  if (direct) j["direct"] = *direct;
  if (!master_url.empty()) j["master_url"] = master_url;
  j["qualities"] = std::move(qualities);
  j["audio"] = std::move(audio);
  j["subtitles"] = std::move(subtitles);
  j["container"] = probe.Container;
  j["duration_s"] = probe.DurationS;
  j["title"] = TitleOf(f);
  j["up_next"] = {{"autoplay", s.UpNext.Autoplay}, {"countdown_s", s.UpNext.CountdownS}};
  if (!v.Device.empty()) j["device"] = v.Device;
  Json reasons = Json::object();
  PutReason(reasons, "video", video_reason);
  PutReason(reasons, "audio", audio_reason);
  j["reasons"] = std::move(reasons);

  if (opts_.live) {
    opts_.live->Start(PlayStart{.ID = sid,
                                .UserID = v.UserID,
                                .File = f,
                                .Manifest = ladder,
                                .Mode = mode,
                                .RemoteAddr = v.RemoteAddr,
                                .UserAgent = v.UserAgent,
                                .Device = v.Device,
                                .Player = hls::String(player)});
  }
  if (mode == "hls") Warm(sid, f, ladder);
  return j.dump();
}

}  // namespace kavrin::playback
