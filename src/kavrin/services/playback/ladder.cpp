/*
 * Makes sure a stored film has a usable description before it plays, then works out what the
 * player may be offered. ProbedFile fetches a file and has ProbeForPlay fill in what is missing;
 * FileManifest labels the audio, plans the ladder for the picked worker and adds the external
 * subtitles; ForPlayer cuts a full manifest down to one player. The maps of running probes,
 * repeated descriptions and GPU decisions are shared between requests under mu_, which is released
 * before the prober, the catalogue or the live counts are asked.
 */
#include <algorithm>

#include "base/log.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace {

// A play session keeps its decision about the GPU encoders this long.
constexpr base::Duration kPictureLife = std::chrono::minutes(20);

// These codecs store pictures, not text. OfferedSubtitles holds such a track back until it is
// ready.
bool ImageSubtitle(std::string_view codec) {
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle";
}

// A PQ picture whose stored description has no HDR10 light levels: described before they were
// read, so its tone mapping would not know the film's peak.
bool LacksLightLevels(const media::Info& info) {
  // One such video stream is enough; a film without a PQ video stream never counts as lacking.
  return std::ranges::any_of(info.streams, [](const media::Stream& s) {
    return s.kind == "video" && s.color_transfer == "smpte2084" && !s.hdr10;
  });
}

}  // namespace

base::Status Service::ProbeForPlay(const base::Context& ctx, store::MediaFile& f) {
  if (f.probe && !LacksLightLevels(*f.probe)) return base::Ok();
  // A film described before its light levels were read is described again once, on its first
  // play; one whose frames have none keeps its description, and is not asked again while the
  // server runs.
  if (f.probe) {
    std::lock_guard l(mu_);
    // The id is entered before the probe runs, so a second request for the same film returns at
    // once with the old description and a failed attempt is not repeated on each play.
    if (opts_.prober == nullptr || relit_.contains(f.id)) return base::Ok();
    // Bounds the set's size. Emptying it forgets which films were asked, so each of them may be
    // described once more.
    if (relit_.size() >= kMaxRelit) relit_.clear();
    relit_.insert(f.id);
  }
  if (opts_.prober == nullptr) return ErrNotProbed.ToError();
  // Remembered now because it decides how failures below end: a film that had a description still
  // plays with it, one without cannot.
  const bool described = f.probe.has_value();
  std::shared_ptr<std::mutex> slot;
  {
    // mu_ covers only the lookup of the file's own mutex. The probe runs under that mutex alone,
    // so a long probe holds up requests for the same file but not those for others.
    std::lock_guard l(mu_);
    auto& s = probing_[f.id];
    if (!s) s = std::make_shared<std::mutex>();
    slot = s;
  }
  base::Status out = base::Ok();
  {
    std::lock_guard one(*slot);
    // Another request may have probed it while this one waited.
    auto again = opts_.catalogue->GetFile(ctx, f.id);
    if (!again) {
      // A described film keeps what the caller passed in, even when the catalogue cannot be read.
      if (!described) out = std::unexpected(again.error());
    } else if (again->probe && !(described && LacksLightLevels(*again->probe))) {
      f = std::move(*again);
    } else {
      auto [pctx, cancel] = base::WithTimeout(ctx, kPlayProbeLimit);
      auto info = opts_.prober->ProbeNow(pctx, f);
      cancel();
      if (info) {
        f.probe = std::move(*info);
      } else if (described) {
        // The description it has still plays.
        base::log::Warn("describe again for the light levels",
                        {{"file", f.id}, {"err", info.error()}});
      } else if (base::Is(info.error(), ErrNoWorker)) {
        // Passed on unchanged so the caller can tell a missing worker from a film that could not
        // be described, which becomes ErrNotProbed.
        out = std::unexpected(info.error());
      } else {
        base::log::Warn("probe for play", {{"file", f.id}, {"err", info.error()}});
        out = ErrNotProbed.ToError();
      }
    }
  }
  // Two owners are the map and this call's slot, so nobody else waits and the entry can go. A
  // waiting request makes it three, and the entry stays for it. New owners are only added under
  // mu_, so the count cannot grow between the test and the erase.
  std::lock_guard l(mu_);
  if (auto it = probing_.find(f.id); it != probing_.end() && it->second.use_count() <= 2) {
    probing_.erase(it);
  }
  return out;
}

base::Result<store::MediaFile> Service::ProbedFile(const base::Context& ctx, std::string_view id) {
  auto f = opts_.catalogue->GetFile(ctx, id);
  if (!f) return f.error();
  if (auto st = ProbeForPlay(ctx, *f); !st) return st.error();
  // A description without a video stream is refused with the same error as no description at all.
  if (f->probe && f->probe->Video() != nullptr) return f;
  return ErrNotProbed;
}

media::Info Service::Labelled(const store::MediaFile& f, const settings::Settings& s) const {
  // Works on a copy: the labels depend on the current settings and must not end up in the file's
  // stored description.
  media::Info info = f.probe.value_or(media::Info{});
  info.labels = media::ResolveAudioLabels(info.streams, s.library.audio_names, f.audio_labels);
  return info;
}

hls::Manifest Service::Ladder(const media::Info& labelled, const settings::Settings& s) {
  hls::Capabilities caps;
  // Without a worker to pick, the plan is made from default capabilities instead of failing.
  if (auto w = opts_.workers->Pick()) caps = opts_.workers->CapabilitiesOf(*w, s);
  return hls::Plan(caps, labelled, s.HLSOptions());
}

hls::Manifest Service::FileManifest(const base::Context& ctx, const store::MediaFile& f) {
  return FileManifest(ctx, f, opts_.settings());
}

hls::Manifest Service::FileManifest(const base::Context& ctx, const store::MediaFile& f,
                                    const settings::Settings& s) {
  hls::Manifest m = Ladder(Labelled(f, s), s);
  if (opts_.subtitles) {
    for (auto& t : opts_.subtitles->ExternalTracks(ctx, f.id)) m.subtitles.push_back(std::move(t));
  }
  return m;
}

hls::Manifest Service::ForPlayer(const hls::Player* p, std::string_view session_id,
                                 const hls::Manifest& full) {
  if (WithoutGPU(session_id)) return full.WithoutGPU(p);
  return full.For(p);
}

// Keeps one answer per play session, so that its ladder does not change with the load between two
// requests. The age counts from the decision and is not renewed by use: one made at 12:00 still
// holds at 12:20 sharp and is made anew after that.
bool Service::WithoutGPU(std::string_view session_id) {
  {
    std::lock_guard lock(mu_);
    base::Time t = Now();
    std::erase_if(pictures_, [&](const auto& e) { return t - e.second.at > kPictureLife; });
    if (auto it = pictures_.find(session_id); it != pictures_.end()) return it->second.without_gpu;
  }
  // Asked with mu_ released, as it reads the settings and the live counts of the workers.
  bool full = GPUFull();
  // Requests without a session would all share one entry, so their answer is not kept.
  if (session_id.empty()) return full;
  std::lock_guard lock(mu_);
  pictures_[std::string(session_id)] = PictureChoice{.without_gpu = full, .at = Now()};
  return full;
}

bool Service::GPUFull() {
  int64_t max = opts_.settings().transcoder.max_gpu_transcodes;
  // A limit of zero or less means no limit, and without live counts nothing is ever full.
  if (max <= 0 || !opts_.live) return false;
  for (const Worker& w : opts_.workers->All()) {
    auto n = opts_.live->GPUTranscodes(w.name);
    if (n && *n >= max) return true;
  }
  return false;
}

std::string Service::SubtitleState(const base::Context& ctx, std::string_view file_id,
                                   int64_t index) {
  if (!opts_.subtitles) return "preparing";
  std::string s = opts_.subtitles->State(ctx, file_id, index);
  if (s == "ready") return "ready";
  if (s == "failed") return "unavailable";
  // Any state other than ready or failed, known or not, reads as still preparing.
  return "preparing";
}

std::vector<OfferedSubtitle> Service::OfferedSubtitles(
    const base::Context& ctx, std::string_view file_id,
    const std::vector<hls::SubtitleTrack>& subs) {
  std::vector<OfferedSubtitle> out;
  for (const auto& t : subs) {
    // Ids that begin with "x" are offered as ready without asking for their state.
    if (t.id.starts_with("x")) {
      out.push_back({t, "ready"});
      continue;
    }
    std::string state = SubtitleState(ctx, file_id, t.stream_index);
    if (state == "unavailable") continue;
    // A text track is listed while it is being prepared; an image track only once it is ready.
    if (ImageSubtitle(t.codec) && state != "ready") continue;
    out.push_back({t, state});
  }
  return out;
}

bool Service::SpatialOffered(const hls::Player* p, const hls::Manifest& full,
                             const hls::Manifest& ladder) {
  if (!opts_.settings().transcoder.spatial_audio) return false;
  if (!hls::Has(p, "apac")) return false;
  auto original = full.Variant("original");
  // The full manifest must hold an original whose video is copied, not encoded again.
  if (!original || !original->video.copy) return false;
  auto mine = ladder.Variant("original");
  // The player's own ladder must still hold that copy, or else the "original-dv" variant.
  if (!(mine && mine->video.copy) && !ladder.Variant("original-dv")) return false;
  for (const Worker& w : opts_.workers->All()) {
    if (w.Has("spatial")) return true;
  }
  return false;
}

double Service::ResumePosition(const base::Context& ctx, std::string_view user_id,
                               const store::MediaFile& f) {
  auto p = opts_.catalogue->FileProgress(ctx, user_id, f);
  if (!p) {
    base::log::Warn("read watch progress", {{"file", f.id}, {"err", p.error().Message()}});
    return 0;
  }
  // No progress, a finished film and anything under 5 s start from the beginning: 4.9 gives 0, 5.0
  // gives 5.0.
  if (!*p || (*p)->completed || (*p)->position_s < 5.0) return 0;
  return (*p)->position_s;
}

}  // namespace kavrin::playback
