/*
 * Builds ffmpeg command lines from a Film, runs them, and can damage the finished file. Make
 * numbers its inputs as it adds them: picture, one tone per audio track, one file per subtitle
 * track, then chapters; the later -map options rest on those numbers. Helper files live in a Parts
 * folder that must outlast each ffmpeg run. A film with a rotation takes two runs, the second
 * copying the streams of the first. Spoil works alone, on a file already on disk.
 */
#include "media/testfilms/testfilms.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/fs.h"
#include "base/process.h"

namespace salverin::media::testfilms {
namespace {

namespace fs = std::filesystem;

// "00:00:02,500" for SRT.
std::string SrtTime(int ms) {
  // Each division drops the smaller units and each remainder the larger ones, so 3723004 ms gives
  // "01:02:03,004".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

// A chapter title as ffmpeg's metadata files need it: =, ;, # and \ escaped.
std::string MetadataText(const std::string& s) {
  std::string out;
  for (char c : s) {
    // A newline takes the backslash too, as a bare one would end the title's line.
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

// A tone on every channel of the track, each channel its own pitch.
std::string Tone(const Audio& audio, int track, int seconds) {
  const int channels = audio.channels;
  std::string exprs;
  for (int ch = 0; ch < channels; ++ch) {
    if (ch) exprs += "|";
    // The second track (track 1) in stereo gets 440 and 495 Hz: 220 * 2, then 55 more for the next
    // channel. A tone given by the film goes to all channels alike.
    exprs += audio.tone.empty()
                 ? "0.2*sin(2*PI*" + std::to_string(220 * (track + 1) + 55 * ch) + "*t)"
                 : audio.tone;
  }
  // The layout has to agree with the number of expressions joined above, which holds for 1, 2 and
  // 6 channels.
  const char* layout = channels == 1 ? "mono" : channels == 6 ? "5.1" : "stereo";
  return "aevalsrc=" + exprs + ":s=48000:c=" + layout + ":d=" + std::to_string(seconds);
}

std::string Disposition(bool is_default, bool forced) {
  if (is_default && forced) return "default+forced";
  if (is_default) return "default";
  if (forced) return "forced";
  // "0" clears the flags outright, so that ffmpeg does not choose a default track itself.
  return "0";
}

// The codec's fixed arguments come first, then either the quick preset or the film's own
// video_args, never both. An h264 film with {"-b:v", "2M"} gets libx264, yuv420p and the bit rate,
// but no preset.
std::vector<std::string> VideoArgs(const Film& film) {
  std::vector<std::string> args;
  std::vector<std::string> quick;
  if (film.video == "h264") {
    args = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    quick = {"-preset", "veryfast"};
  } else if (film.video == "hdr10") {
    // The picture's RGB taken as PQ-coded BT.2020, as a grading suite writes it.
    args = {"-vf",
            "format=gbrp,zscale=min=gbr:rin=full:pin=bt2020:tin=smpte2084:m=bt2020nc:r=tv:"
            "p=bt2020:t=smpte2084,format=yuv420p10le",
            "-c:v",
            "libx265",
            "-profile:v",
            "main10",
            "-x265-params",
            "log-level=error:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
            "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
            "L(10000000,50):max-cll=1000,400",
            "-color_primaries",
            "bt2020",
            "-color_trc",
            "smpte2084",
            "-colorspace",
            "bt2020nc"};
    if (film.container == "mp4") args.insert(args.end(), {"-tag:v", "hvc1"});
    quick = {"-preset", "superfast"};
  } else if (film.video == "hevc" || film.video == "hevc10") {
    // x265 keeps a log of its own, which ffmpeg's -loglevel does not quiet.
    args = {"-c:v", "libx265", "-x265-params", "log-level=error"};
    if (film.video == "hevc10") {
      args.insert(args.end(), {"-pix_fmt", "yuv420p10le", "-profile:v", "main10"});
    } else {
      args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    }
    // MP4 names HEVC "hvc1" when its parameter sets sit in the sample description; ffmpeg would
    // otherwise write "hev1", which some players refuse.
    if (film.container == "mp4") args.insert(args.end(), {"-tag:v", "hvc1"});
    quick = {"-preset", "superfast"};
  } else {
    // Other names go to ffmpeg as the encoder's name, so a misspelt one shows up as an ffmpeg
    // error.
    args = {"-c:v", film.video};
    quick = {"-q:v", "4"};
  }
  const auto& own = film.video_args.empty() ? quick : film.video_args;
  args.insert(args.end(), own.begin(), own.end());
  return args;
}

base::Status FFmpeg(const base::Context& ctx, std::vector<std::string> args) {
  // These are global options, so they may stand before the first input. With -y an existing output
  // is replaced without a question, and -nostdin keeps ffmpeg from reading the terminal.
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  auto out = base::Run(ctx, {.program = "ffmpeg", .args = std::move(args)});
  // A run that gave no result and an ffmpeg that exited badly are separate failures; the second
  // carries the end of ffmpeg's own messages.
  if (!out) return out.error();
  if (!out->status.Success()) {
    return base::Error("ffmpeg " + out->status.String() + ": " + out->err_tail);
  }
  return base::Ok();
}

// A folder of helper files, removed when it goes.
struct Parts {
  // Empty when the folder could not be made; Make checks this before using it.
  std::string dir;
  Parts() {
    std::string tmpl = (fs::temp_directory_path() / "testfilms-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~Parts() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // A copy would remove the folder while the other still uses it.
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
};

}  // namespace

Film HouseholdMkv() {
  Film f;
  f.audio = {
      {.codec = "aac", .channels = 2, .language = "eng", .title = "Stereo", .is_default = true},
      {.codec = "ac3", .channels = 6, .language = "eng", .title = "Surround 5.1"}};
  f.subtitles = {{.language = "eng", .title = "English", .is_default = true},
                 {.language = "eng", .title = "Signs", .forced = true, .text = "Sign"},
                 {.language = "fre", .title = "Français", .text = "Réplique"}};
  // Three chapters over the default six seconds come to two seconds each.
  f.chapters = {"Opening", "The Heist", "Credits"};
  return f;
}

Film HevcMain10Mkv() {
  Film f = HouseholdMkv();
  f.video = "hevc10";
  // The swap carries the default flag along with the AAC track, so both flags are set again for
  // the new order.
  std::swap(f.audio[0], f.audio[1]);
  f.audio[0].is_default = true;
  f.audio[1].is_default = false;
  return f;
}

Film Hdr10Mkv() {
  Film f = HevcMain10Mkv();
  f.video = "hdr10";
  f.size = "3840x2160";
  return f;
}

Film PhoneMp4() {
  Film f;
  f.container = "mp4";
  f.rate = "30000/1001";
  f.audio = {{.codec = "aac", .channels = 2, .language = "eng", .is_default = true}};
  f.subtitles = {{.language = "eng", .title = "English", .is_default = true}};
  // A rotation makes Make run ffmpeg twice.
  f.rotate = 90;
  f.faststart = true;
  return f;
}

base::Status Make(const base::Context& ctx, const Film& film, const std::string& path) {
  // Removes the helper files on each way out of Make, after the last ffmpeg run has read them.
  Parts parts;
  if (parts.dir.empty()) return base::Error("no folder for the film's parts");
  const std::string secs = std::to_string(film.seconds);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      film.picture + (film.picture.find('=') == std::string::npos ? "=" : ":") +
          "size=" + film.size + ":rate=" + film.rate + ":duration=" + secs};
  // The next input's number; the picture is 0. For HouseholdMkv the tones become 1 and 2, the
  // subtitles 3 to 5 and the chapters 6.
  int input = 1;
  std::vector<int> audio_in, sub_in;
  for (size_t i = 0; i < film.audio.size(); ++i) {
    // -itsoffset acts only on the input that follows it, so each tone needs its own.
    if (film.audio_offset_s != 0) {
      args.insert(args.end(), {"-itsoffset", std::to_string(film.audio_offset_s)});
    }
    args.insert(args.end(),
                {"-f", "lavfi", "-i", Tone(film.audio[i], static_cast<int>(i), film.seconds)});
    audio_in.push_back(input++);
  }
  for (size_t i = 0; i < film.subtitles.size(); ++i) {
    std::string srt;
    int n = 1;
    // Each cue lasts 1.5 s and has to end within the film: six seconds give cues at 0.5, 2.5 and
    // 4.5 s, the last ending exactly at 6. Below two seconds no cue fits.
    for (int ms = 500; ms + 1500 <= film.seconds * 1000; ms += 2000, ++n) {
      srt += std::to_string(n) + "\n" + SrtTime(ms) + " --> " + SrtTime(ms + 1500) + "\n" +
             film.subtitles[i].text + " " + std::to_string(n) + "\n\n";
    }
    const std::string file = parts.dir + "/" + std::to_string(i) + ".srt";
    if (auto st = base::fs::WriteAtomic(file, srt); !st) return st;
    args.insert(args.end(), {"-i", file});
    sub_in.push_back(input++);
  }
  int chapters_in = -1;
  if (!film.chapters.empty()) {
    std::string meta = ";FFMETADATA1\n";
    // Rounded down to whole milliseconds: 7 s in three chapters gives 2333 each, the last ending
    // at 6999. The check for an empty list also guards this division.
    const int64_t each = int64_t{film.seconds} * 1000 / static_cast<int64_t>(film.chapters.size());
    for (size_t i = 0; i < film.chapters.size(); ++i) {
      meta += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(each * i) +
              "\nEND=" + std::to_string(each * (i + 1)) +
              "\ntitle=" + MetadataText(film.chapters[i]) + "\n";
    }
    const std::string file = parts.dir + "/chapters.txt";
    if (auto st = base::fs::WriteAtomic(file, meta); !st) return st;
    args.insert(args.end(), {"-f", "ffmetadata", "-i", file});
    chapters_in = input++;
  }
  // This way out passes over container, rotate and faststart, as well as the maps, codecs, flags
  // and titles below.
  if (!film.codec_args.empty()) {
    args.insert(args.end(), film.codec_args.begin(), film.codec_args.end());
    args.insert(args.end(), {"-t", secs, path});
    return FFmpeg(ctx, std::move(args));
  }
  // Without maps ffmpeg would pick a single stream of each kind. Mapping in the film's order also
  // makes output track i the film's track i, which the per-track options below count on.
  args.insert(args.end(), {"-map", "0:v"});
  for (int in : audio_in) args.insert(args.end(), {"-map", std::to_string(in) + ":a"});
  for (int in : sub_in) args.insert(args.end(), {"-map", std::to_string(in) + ":s"});
  if (chapters_in >= 0) {
    args.insert(args.end(), {"-map_chapters", std::to_string(chapters_in)});
  }
  auto video = VideoArgs(film);
  args.insert(args.end(), video.begin(), video.end());
  for (size_t i = 0; i < film.audio.size(); ++i) {
    const Audio& a = film.audio[i];
    // Narrows an option to one output track: for i = 1 it makes "-c:a:1" and "-metadata:s:a:1".
    const std::string s = ":a:" + std::to_string(i);
    args.insert(args.end(),
                {"-c" + s, a.codec, "-disposition" + s, Disposition(a.is_default, a.forced)});
    if (!a.language.empty()) args.insert(args.end(), {"-metadata:s" + s, "language=" + a.language});
    if (!a.title.empty()) args.insert(args.end(), {"-metadata:s" + s, "title=" + a.title});
  }
  for (size_t i = 0; i < film.subtitles.size(); ++i) {
    const Subtitle& t = film.subtitles[i];
    const std::string s = ":s:" + std::to_string(i);
    args.insert(args.end(), {"-c" + s, film.container == "mp4" ? "mov_text" : "srt",
                             "-disposition" + s, Disposition(t.is_default, t.forced)});
    if (!t.language.empty()) args.insert(args.end(), {"-metadata:s" + s, "language=" + t.language});
    if (!t.title.empty()) args.insert(args.end(), {"-metadata:s" + s, "title=" + t.title});
  }
  // Cuts the output at the film's length, since a tone as long as the film but started late would
  // run past it.
  args.insert(args.end(), {"-t", secs});
  // Named outright, so the path needs no fitting extension.
  const std::string format = film.container == "mp4" ? "mp4" : "matroska";
  std::vector<std::string> mp4_flags;
  if (film.container == "mp4" && film.faststart) mp4_flags = {"-movflags", "+faststart"};
  if (film.rotate == 0) {
    args.insert(args.end(), mp4_flags.begin(), mp4_flags.end());
    args.insert(args.end(), {"-f", format, path});
    return FFmpeg(ctx, std::move(args));
  }
  const std::string unrotated = parts.dir + "/unrotated";
  // The first run's file is only a stepping stone, so mp4_flags wait for the final one. Below,
  // "-map 0" keeps all the tracks, where a plain copy would keep one of each kind.
  args.insert(args.end(), {"-f", format, unrotated});
  if (auto st = FFmpeg(ctx, std::move(args)); !st) return st;
  std::vector<std::string> copy = {"-i",
                                   unrotated,
                                   "-map",
                                   "0",
                                   "-c",
                                   "copy",
                                   "-metadata:s:v:0",
                                   "rotate=" + std::to_string(film.rotate)};
  copy.insert(copy.end(), mp4_flags.begin(), mp4_flags.end());
  copy.insert(copy.end(), {"-f", format, path});
  return FFmpeg(ctx, std::move(copy));
}

base::Status Spoil(const std::string& path, Damage how) {
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(path, ec));
  // On failure file_size returns a huge value, so ec has to be read before size is used.
  if (ec) return base::Error("size of " + path + ": " + ec.message());
  if (how == Damage::kCutShort) {
    fs::resize_file(path, static_cast<uintmax_t>(size * 6 / 10), ec);
    if (ec) return base::Error("cut " + path + ": " + ec.message());
    return base::Ok();
  }
  const int64_t at = size * 45 / 100;
  // A tenth of the file but at least 16 KiB, stopped at the file's end so that its size stays the
  // same. A file of 1,000,000 bytes loses 100,000 from 450,000 on; one of 20,000 loses all 11,000
  // from 9,000 on.
  const int64_t length = std::min(size - at, std::max<int64_t>(16 * 1024, size / 10));
  std::string garbage(static_cast<size_t>(length), '\0');
  // A fixed start gives the same garbage on each run. It must not be zero, which these shifts
  // would leave at zero for good.
  uint32_t x = 2463534242u;
  for (char& c : garbage) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  // Opening for reading as well keeps the contents; for writing alone would empty the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  f.close();
  // Checked after close, so that one test covers a failed open, seek, write or final flush.
  if (!f) return base::Error("write over " + path);
  return base::Ok();
}

}  // namespace salverin::media::testfilms
