// Short test films made at test time the way households have them, so that the tests meet what
// real files bring: audio at 48 kHz (AAC stereo and AC-3 5.1, often both), films at 24000/1001
// and phones at 30000/1001 frames a second, x264's and x265's own GOPs with B-frames, 10-bit HEVC,
// Matroska with several audio and subtitle tracks (languages, titles, default and forced flags)
// and titled chapters, an MP4 from a phone (a rotation tag, `mov_text` subtitles) and damage a
// failing disk or a broken copy leaves (garbage over a stretch of pictures, a file cut short).
//
// A Film is a recipe; Make writes it with ffmpeg. The named recipes are the household's films;
// a test changes the fields it cares about (its length, size, bit rate) and keeps the rest.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::testfilms {

// One audio track: a tone of its own on every channel.
struct Audio {
  // The sound of every channel, as an aevalsrc expression of t; empty: a pitch of the track's and
  // the channel's own.
  std::string tone;
  std::string codec = "aac";  // the ffmpeg encoder: aac, ac3, eac3, libopus, libmp3lame
  int channels = 2;           // 1, 2 or 6 (5.1)
  std::string language;       // ISO 639-2 ("eng"); empty: none
  std::string title;
  bool is_default = false;
  bool forced = false;
};

// One text subtitle track: a cue every two seconds.
struct Subtitle {
  std::string language;  // ISO 639-2; empty: none
  std::string title;
  bool is_default = false;
  bool forced = false;
  std::string text = "Line";  // each cue says "<text> <n>"
};

struct Film {
  std::string container = "mkv";  // "mkv" or "mp4"
  // "h264", "hevc", "hevc10" (Main 10), "hdr10" (Main 10 HDR10: PQ, BT.2020, mastering display
  // and light levels), "mpeg4"
  std::string video = "h264";
  // The lavfi source of the moving picture, with options of its own after a "=" where it needs
  // them (a source that draws its colours at random is given them).
  std::string picture = "testsrc2";
  std::string size = "320x240";
  std::string rate = "24000/1001";
  int seconds = 6;
  // Replace the codec's own settings (for instance {"-preset", "ultrafast", "-b:v", "2M"});
  // empty: the encoder's defaults at a quick preset.
  std::vector<std::string> video_args;
  std::vector<Audio> audio = {Audio{.is_default = true}};
  // The sound starts this many seconds after the picture (before it when negative).
  double audio_offset_s = 0;
  std::vector<Subtitle> subtitles;    // SRT in Matroska, mov_text in MP4
  std::vector<std::string> chapters;  // titles of chapters of equal length
  // A rotation tag in degrees, set in a second pass that copies the streams, as the tag set while
  // encoding is dropped; 0: none.
  int rotate = 0;
  bool faststart = false;  // MP4's index before its data
  // When set, the output's own maps and codecs, after the sources (input 0 the picture, then one
  // tone per audio track, then the subtitle files), in place of those the fields above choose;
  // the container is then the one the path's extension names.
  std::vector<std::string> codec_args;
};

// A film from a household's shelf: H.264 at 24000/1001 in Matroska with English AAC stereo
// (default) and AC-3 5.1 (titled "Surround 5.1"), English (default) and French subtitles with a
// forced English track of signs, and three titled chapters; sound and picture start together (a
// film whose sound starts later gives ffmpeg's null output other timestamps).
Film HouseholdMkv();
// The same with 10-bit HEVC (Main 10) and the AC-3 track first.
Film HevcMain10Mkv();
// A 4K HDR10 film: HEVC Main 10 in BT.2020 with the PQ transfer, the picture converted by the
// BT.2020 matrix (its colours within what a display shows), a mastering display of 1,000 cd/m²
// and content light levels of 1,000 and 400 in the stream, otherwise as HevcMain10Mkv.
Film Hdr10Mkv();
// A clip from a phone: H.264 at 30000/1001 with AAC stereo at 48 kHz, an English mov_text track,
// the index first and a rotation tag of 90 degrees.
Film PhoneMp4();

// Writes the film to path (the container as the film says, whatever the name's extension), with
// the helper files it needs in a folder beside path that is removed afterwards.
base::Status Make(const base::Context& ctx, const Film& film, const std::string& path);

enum class Damage {
  kGarbage,   // pseudo-random bytes over a stretch of the middle of the file
  kCutShort,  // the last 40% of the file gone, as an interrupted copy leaves it
};

// Damages the file at path in place.
base::Status Spoil(const std::string& path, Damage how);

}  // namespace salverin::media::testfilms
