// The audio and subtitle half of a plan: the renditions of each audio group, the audio twins of
// the ladder's variants and the subtitle renditions. Used by Plan; exposed for its tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"

namespace kavrin::hls {

using LabelMap = std::map<int, media::AudioLabel>;

// The renditions of "audio-full" (lite off) or "audio-lite" (lite on).
std::vector<AudioTrack> AudioTracks(const std::vector<media::Stream>& streams,
                                    const LabelMap& labels, std::string_view group, bool lite,
                                    const AudioBitrates& rates);
std::vector<SubtitleTrack> SubtitleTracks(const std::vector<media::Stream>& streams);

// The audio twins. Each returns the manifest with the group's renditions and the twin variants
// appended, or unchanged when the group is not needed.
Manifest WithCompatAudio(Manifest m, const media::Info& info, const media::Stream& video,
                         const Options& opts);
Manifest WithLosslessAudio(Manifest m, const media::Info& info, const media::Stream& video);
Manifest WithCopiedAudio(Manifest m, const media::Info& info, const media::Stream& video);

Encode AudioEncode(bool lite, const AudioBitrates& rates, const media::Stream& s);
int64_t AudioKbps(const Encode& e, const media::Stream& s);
std::string AudioCodecs(const Encode& e, const media::Stream& s);

// The largest audio rate in kbit/s of a group, 0 for a group without renditions.
int64_t MaxAudioKbps(const std::vector<AudioTrack>& audio, std::string_view group);
// The codecs attribute of a variant: its video codec string, then the distinct codec strings of
// its audio group.
std::string VariantCodecs(const Variant& v, const std::vector<AudioTrack>& audio,
                          const media::Stream& video);
// The codecs attribute built from a given video codec string.
std::string JoinCodecs(std::string_view video_codecs, const std::vector<AudioTrack>& audio,
                       std::string_view group);

}  // namespace kavrin::hls
