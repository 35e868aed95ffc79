// The whole-file transcode: a transcode's settings (TranscodeSpec) and the probe description of a
// source become the software ffmpeg command of one encode.
//
// The builders decide which audio and subtitle streams the output keeps, predict how many
// streams of each kind the output holds, and carry those settings inside a farm step's
// parameters. They are pure functions of their inputs (apart from warnings written to a log) and
// never run a program: the command is run by ffexec::Run, which fills in the input after "-i"
// and appends the output path.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/ffexec/ffexec.h"
#include "media/probe/probe.h"

namespace salverin::media::encode {

using Args = std::vector<std::string>;
using Logger = ffexec::Logger;

// The settings of one whole-file transcode. Every JSON key is left out when its value is empty.
struct TranscodeSpec {
  std::string container;     // "mkv" also maps attachments; "mp4" keeps text subtitles only
  std::string video_codec;   // "h264", "hevc", "av1" or "copy"; anything else encodes H.264
  std::string video_mode;    // "copy" copies the video
  std::string quality_mode;  // "bitrate" encodes at bitrate; anything else uses crf
  int crf = 0;               // 0 or less gives no rate factor
  std::string bitrate;       // ffmpeg's notation, passed unchanged
  std::string preset;        // passed unchanged to software encoders
  int max_height = 0;        // taller sources are scaled down; 0 or less means no limit
  int bit_depth = 0;         // 8 or 10 sets the pixel format; other values leave it open
  std::vector<std::string> audio_languages;
  bool drop_untagged_audio = false;
  bool no_downmix = false;  // add no stereo AAC track
  std::vector<std::string> subtitle_languages;
  bool drop_untagged_subtitles = false;

  bool operator==(const TranscodeSpec&) const = default;
};

void to_json(nlohmann::json& j, const TranscodeSpec& s);
void from_json(const nlohmann::json& j, TranscodeSpec& s);

// One kept stream and its position among the source's streams of its kind (from 0).
struct AudioTrack {
  int position = 0;
  probe::Stream stream;
};
struct SubtitleTrack {
  int position = 0;
  probe::Stream stream;
};

struct TrackCounts {
  int video = 0;
  int audio = 0;
  int subtitle = 0;

  bool operator==(const TrackCounts&) const = default;
};

// The software encoder of an output codec: "libx264", "libx265", "libsvtav1" or "copy"; any
// other codec encodes with "libx264".
std::string VideoEncoder(std::string_view codec);
// True for the transfer characteristics of HDR video ("smpte2084", "arib-std-b67").
bool IsHDRTransfer(std::string_view transfer);
// True for the picture subtitle codecs ("dvd_subtitle", "pgssub", "hdmv_pgs_subtitle").
bool IsPictureSubtitle(std::string_view codec);
// True for the subtitle codecs an MP4 output keeps (as mov_text): the text codecs.
bool KeptInMP4(std::string_view codec);

// The output bit depth for a source and spec when encoding with encoder: 10 for an HDR source
// unless the codec is "h264", else the spec's BitDepth; an encoder that is not a 10-bit one
// ("libx265", "libsvtav1" or a hardware HEVC or AV1 encoder) never gets 10 and encodes 8 bits.
int OutputDepth(const probe::MediaInfo* info, const TranscodeSpec& spec, std::string_view encoder);

// The ffmpeg release a command is built for. Releases before 7 refuse the input option
// "-drop_changed" and take the decoder flag "+drop_changed" instead; {0, 0} is an unknown
// release, whose commands suit releases before 7.
struct FFmpegVersion {
  static constexpr int kDevelopment = 1000;  // major of a build without a release number
  int major = 0;
  int minor = 0;
  bool operator==(const FFmpegVersion&) const = default;
};

// The full software command (see the file comment) for the ffmpeg release ffmpeg; info may be
// null.
Args BuildArgs(const probe::MediaInfo* info, const Logger& logger, const TranscodeSpec& spec,
               FFmpegVersion ffmpeg);
Args QualityArgs(const TranscodeSpec& spec);
Args FormatArgs(const probe::MediaInfo* info, const TranscodeSpec& spec);
Args ColorArgs(const probe::MediaInfo* info);
// The audio maps, with a disposition that keeps every output stream's flags as its source's
// (ffmpeg otherwise makes up a default) and gives the stereo companion none.
Args AudioArgs(const probe::MediaInfo* info, const TranscodeSpec& spec);
Args SubtitleArgs(const probe::MediaInfo* info, const Logger& logger, const TranscodeSpec& spec);

std::vector<AudioTrack> SelectAudio(const probe::MediaInfo* info, const TranscodeSpec& spec);
// Whether a stereo AAC companion is added beside the kept tracks: only to downmix a first kept
// track of more than two channels (or of a channel count the probe did not give).
bool AddsStereo(const std::vector<AudioTrack>& kept, const TranscodeSpec& spec);
std::vector<SubtitleTrack> SelectSubtitles(const probe::MediaInfo* info, const TranscodeSpec& spec);
bool DropsAudio(const probe::MediaInfo* info, const TranscodeSpec& spec);
bool DropsSubtitles(const probe::MediaInfo* info, const TranscodeSpec& spec);
// True when the audio language list matches no audio stream of a source that has some (every
// audio stream is then kept).
bool AudioLanguageMatchesNothing(const probe::MediaInfo* info, const TranscodeSpec& spec);

// The stream counts a correct run of BuildArgs's command yields.
TrackCounts ExpectedTrackCounts(const probe::MediaInfo* info, const TranscodeSpec& spec);

bool CopiesVideo(const TranscodeSpec& spec);

// The spec inside a step's parameters, under "transcode_spec".
nlohmann::json Params(const TranscodeSpec& spec);
// The spec read back; false when the map holds none or it does not read as a spec.
std::pair<TranscodeSpec, bool> SpecFromParams(const nlohmann::json& params);

// The release in the first line of "ffmpeg -version" ("ffmpeg version 5.1.9-0+deb12u1 ...",
// "ffmpeg version n7.1 ..."). A development build without a release number ("N-112233-g...")
// counts as newer than every release. Fails when the text holds no "ffmpeg version".
base::Result<FFmpegVersion> ParseVersion(std::string_view output);
// Runs "ffmpeg -version" and reads its release, the one a process builds its commands for.
base::Result<FFmpegVersion> ProbeFFmpegVersion(const base::Context& ctx, const std::string& ffmpeg);

// The input option that drops frames whose size or format changes mid-stream, in the form the
// release ffmpeg takes: "-drop_changed:v" "1" from release 7, "-flags:v" "+drop_changed" before
// it.
Args DropChangedArgs(FFmpegVersion ffmpeg);

}  // namespace salverin::media::encode
