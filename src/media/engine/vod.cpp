/*
 * Copies a track of the session API field by field into the description that the stream layer
 * works from, so that the two sets of types stay separate. A field added to both sides has to be
 * copied here too, or it keeps its default in the result.
 */
#include "media/engine/engine.h"

namespace salverin::media::engine {

stream::VOD VODFromTrack(const session::Track& t) {
  stream::VOD v;
  v.path = t.path;
  v.container = t.container;
  v.boundaries = t.boundaries;
  v.segment_seconds = t.segment_seconds;
  // A track without video leaves v.video as it was constructed, and audio below is handled the
  // same way, so a missing stream stays distinguishable from one with default settings.
  if (t.video) {
    const session::Video& sv = *t.video;
    stream::Video out;
    out.index = sv.index;
    out.codec = sv.codec;
    out.is_hdr = sv.is_hdr;
    out.tone_map_peak = sv.tone_map_peak;
    out.strip_dolby_vision = sv.strip_dolby_vision;
    out.reshape_dolby_vision = sv.reshape_dolby_vision;
    out.keep_dolby_vision = sv.keep_dolby_vision;
    out.dolby_vision_profile = sv.dolby_vision_profile;
    out.encode = {.copy = sv.encode.copy,
                  .codec = sv.encode.codec,
                  .height = sv.encode.height,
                  .bitrate_kbps = sv.encode.bitrate_kbps,
                  .ten_bit = sv.encode.ten_bit};
    v.video = out;
  }
  if (t.audio) {
    stream::Audio out;
    out.index = t.audio->index;
    out.encode = {.copy = t.audio->encode.copy,
                  .codec = t.audio->encode.codec,
                  .bitrate_kbps = t.audio->encode.bitrate_kbps,
                  .channels = t.audio->encode.channels};
    v.audio = out;
  }
  v.target_vmaf = t.transcode.target_vmaf;
  v.tone_map = t.transcode.tone_map;
  v.skip_tone_map = t.transcode.skip_tone_map;
  return v;
}

}  // namespace salverin::media::engine
