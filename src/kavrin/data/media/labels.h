// Audio-track labels: what each audio track is for, whether it is in the film's original
// language, and the name a player shows for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/media/info.h"

namespace kavrin::media {

// One label per audio stream, in stream order.
std::vector<AudioLabel> ClassifyAudio(const std::vector<Stream>& streams,
                                      const AudioDetection& detection);
// The automatic labels with the stored corrections of the file applied on top.
std::vector<AudioLabel> ResolveAudioLabels(const std::vector<Stream>& streams,
                                           const AudioDetection& detection,
                                           const std::vector<AudioLabel>& stored);
// The label shown for an automatic label corrected by a stored one.
AudioLabel OverrideAudioLabel(const AudioLabel& automatic, const AudioLabel& stored);
// "English (Original) · Dolby TrueHD with Atmos 7.1", "Music & Effects · AAC Stereo", ...
std::string AudioName(const Stream& s, const AudioLabel& label);
// The codec label and channel layout joined by one space.
std::string AudioFormat(const Stream& s);
std::string AudioCodecLabel(const Stream& s);
std::string ChannelLayout(const Stream& s);
std::string ChannelCount(int channels);
// The stream's title trimmed, or "" when it is only a release name.
std::string StreamTitle(const Stream& s);

}  // namespace kavrin::media
