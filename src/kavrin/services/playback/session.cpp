/*
 * Gets a media file ready for segmented playback: finds its keyframe times, builds a session spec
 * and places that spec on a worker. Keyframes fills in the caller's MediaFile from the catalogue
 * or a worker reading, and the spec builder gets it as a callback. EnsureSession then sends the
 * encoded spec to the worker unless the same one is already recorded there. The mutex mu_ guards
 * both the per-file reading slots and the recorded placements, and it is not held during a reading
 * or a request.
 */
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/relay.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

hls::TranscoderSettings TranscoderOf(const settings::Settings& s) {
  const settings::Transcoder& t = s.transcoder;
  return hls::TranscoderSettings{.constant_quality = t.constant_quality,
                                 .target_vmaf = t.target_vmaf,
                                 .tone_map_algorithm = t.tone_map_algorithm,
                                 .tone_mapping = t.tone_mapping,
                                 .throttle_seconds = t.throttle_seconds,
                                 .spatial_audio = t.spatial_audio};
}

// The indexer leaves an empty list with the source "direct" for a file that plays unchanged
// without reading it: that is no answer yet. An empty list that a reading gave is one.
bool NeedsKeyframes(const store::MediaFile& f) {
  return !f.keyframes_source.has_value() || (f.keyframes.empty() && f.keyframes_source == "direct");
}

}  // namespace

// Updates f in place as well as returning the list, so a later call with the same object usually
// returns at the first line.
base::Result<std::vector<double>> Service::Keyframes(const base::Context& ctx,
                                                     store::MediaFile& f) {
  if (!NeedsKeyframes(f)) return f.keyframes;
  // One reading per file at a time: the requests of a starting play (the warm-up, the
  // playlist, the first segments) take what the first one read and stored.
  std::shared_ptr<std::mutex> slot;
  {
    // mu_ covers only the map lookup. The reading waits on the file's own mutex, so a slow file
    // does not hold up requests for other files.
    std::lock_guard l(mu_);
    auto& s = keyframing_[f.id];
    if (!s) s = std::make_shared<std::mutex>();
    slot = s;
  }
  base::Result<std::vector<double>> out = std::vector<double>{};
  {
    std::lock_guard one(*slot);
    out = ReadKeyframes(ctx, f);
  }
  std::lock_guard l(mu_);
  // Two owners are the map entry and this call's slot. A count of 3 means another request still
  // holds the mutex; erasing the entry then would let a newcomer create a second mutex and read
  // the same file at the same time.
  if (auto it = keyframing_.find(f.id); it != keyframing_.end() && it->second.use_count() <= 2) {
    keyframing_.erase(it);
  }
  return out;
}

base::Result<std::vector<double>> Service::ReadKeyframes(const base::Context& ctx,
                                                         store::MediaFile& f) {
  // Looks again now that the slot is held, since the request before this one may have stored an
  // answer. A failed lookup is not an error here and falls through to a reading.
  if (auto again = opts_.catalogue->GetFile(ctx, f.id); again && !NeedsKeyframes(*again)) {
    f.keyframes = std::move(again->keyframes);
    f.keyframes_source = std::move(again->keyframes_source);
    return f.keyframes;
  }
  // A worker that answers and may read the file: a joined node, or one found not answering,
  // is not asked to read it.
  std::vector<Worker> able = opts_.workers->For(f.path);
  if (able.empty()) return ErrNoWorker.ToError();
  auto got = opts_.workers->Keyframes(ctx, able.front(), f.path);
  if (!got) return base::Wrap(got.error(), "read keyframes");
  // The reading serves this play even when it cannot be kept; the next play reads again.
  if (auto st = opts_.catalogue->SetKeyframes(ctx, f.id, got->first, got->second); !st) {
    base::log::Warn("store keyframes", {{"file", f.id}, {"err", st.error()}});
  }
  // Moved only after SetKeyframes has used both values; moving earlier would store emptied ones.
  f.keyframes = std::move(got->first);
  f.keyframes_source = std::move(got->second);
  return f.keyframes;
}

base::Result<hls::SessionSpec> Service::SessionSpec(const base::Context& ctx, store::MediaFile& f,
                                                    std::string_view rendition,
                                                    std::string_view fresh) {
  // One copy of the settings serves both the ladder and the spec, so a change made meanwhile
  // cannot mix two configurations.
  settings::Settings s = opts_.settings();
  return SessionSpec(ctx, f, Ladder(Labelled(f, s), s), s, rendition, fresh);
}

base::Result<hls::SessionSpec> Service::SessionSpec(const base::Context& ctx, store::MediaFile& f,
                                                    const hls::Manifest& ladder,
                                                    const settings::Settings& s,
                                                    std::string_view rendition,
                                                    std::string_view fresh) {
  // An empty value is accepted without a check; ValidFresh judges only a value that was given.
  if (!fresh.empty() && !ValidFresh(fresh)) return ErrBadFresh;
  hls::SpecFile file{.id = f.id, .path = f.path, .info = Labelled(f, s)};
  // The callback captures ctx and f by reference, so it may run only during this call. Keyframes
  // it obtains are also written back to the caller's f.
  return hls::BuildSessionSpec(file, ladder, TranscoderOf(s), rendition, fresh,
                               [&]() { return Keyframes(ctx, f); });
}

base::Status Service::EnsureSession(const base::Context& ctx, const Worker& w, bool force,
                                    const hls::SessionSpec& spec) {
  std::string body = hls::EncodeSessionSpec(spec);
  // Hashed before the body is moved into the request. The digest makes a changed spec under an
  // unchanged id count as new.
  std::string described = base::Sha256Hex(body);
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = ensured_.find(spec.id); it != ensured_.end()) {
      // The worker, the transcode choice and the digest must all match; moving a session to
      // another worker therefore sends it again.
      current = it->second.worker == w.name && it->second.transcode == spec.transcode &&
                it->second.described == described;
      if (current) it->second.at = Now();
    }
  }
  if (current && !force) return base::Ok();

  auto url = http::ParseURL(w.base_url + "/hls/sessions/" + EscapeSegment(spec.id));
  if (!url) return url.error();
  http::Request req;
  req.method = "PUT";
  req.url = *url;
  req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<http::StringReader>(std::move(body));
  auto resp = ForwardWithin(ctx, *w.client, req);
  if (!resp) return resp.error();
  if (resp->status > 299) {
    std::string text;
    if (resp->body) {
      std::string buf(4096, '\0');
      // Keeps at most 4096 bytes of the worker's message: after 1000 bytes the next read asks for
      // up to 3096. A read error or the end of the body stops the loop, and what arrived is still
      // reported.
      while (text.size() < 4096) {
        auto n = resp->body->Read(std::span<char>(buf.data(), 4096 - text.size()));
        if (!n || *n == 0) break;
        text.append(buf.data(), *n);
      }
    }
    return base::Errorf("worker rejected session: {}",
                        std::string(base::text::TrimSpace(std::move(text))));
  }
  if (resp->body) (void)http::ReadAll(*resp->body, 1 << 20);
  std::lock_guard lock(mu_);
  // Recorded only once the worker has accepted, so a failed request leaves the former placement as
  // it was.
  ensured_[spec.id] =
      Placement{.worker = w.name, .at = Now(), .transcode = spec.transcode, .described = described};
  return base::Ok();
}

}  // namespace kavrin::playback
