/*
 * Builds ffprobe command lines, runs them and reads their JSON into MediaInfo. Probe and
 * ProbeWithChapters fetch the text through RunJSON, which asks an installed source first and falls
 * back to an ffprobe process, and Parse turns it into records. Inside the strict readers a member
 * of the wrong type throws ShapeError, which Parse and ParseHDR10Plus catch and return as an
 * error. ProbeWithChapters then looks in the first frames for static HDR10 data that PQ streams
 * lack. The installed source is shared by the whole process and guarded by a mutex.
 */
#include "media/probe/probe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "media/probe/scan.h"

namespace salverin::media::probe {
namespace {

using nlohmann::json;

// ---- Reading ffprobe's output ----------------------------------------------------------------

// A value of ffprobe's output that has the wrong JSON type.
struct ShapeError {
  std::string message;
};

// Names a type for error messages. The library's three number kinds share one word, and null falls
// under "value".
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// A width given as text reads: streams[0].width holds the string "640" where int belongs. The
// quoted value is cut at 40 bytes so that a large object can't flood the message.
[[noreturn]] void WrongType(const json& v, std::string_view where, std::string_view want) {
  throw ShapeError{fmt::format("{} holds the {} {} where {} belongs", where, TypeName(v),
                               v.dump().substr(0, 40), want)};
}

// The member as text; missing or null members are empty.
std::string Text(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) WrongType(*it, fmt::format("{}.{}", where, key), "string");
  return it->get<std::string>();
}

// The member as a whole number; missing or null members are 0.
int64_t Integer(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // True for signed and unsigned integers alike, but not for 1.0, which the library stores as a
  // float and which is therefore reported as a wrong type.
  if (it->is_number_integer()) return it->get<int64_t>();
  WrongType(*it, fmt::format("{}.{}", where, key), "int");
}

// Null stands for a missing or null member, so callers treat both as absent. The pointer leads
// into obj and must not outlive the parsed document. type has to be object or array, as the
// message knows no other names.
const json* Member(const json& obj, const char* key, json::value_t type, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->type() != type) {
    WrongType(*it, fmt::format("{}.{}", where, key),
              type == json::value_t::object ? "object" : "array");
  }
  return &*it;
}

// A side-data value read leniently: text as it stands, a number as its decimal text.
std::string LooseText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A number 1000 and a string "1000" both come out as the text 1000, so callers need a single way
  // to parse it. Other types give empty text and no error, unlike in Text.
  if (it->is_number()) return it->dump();
  return {};
}

// A frame rate written "num/den" with both parts above 0, else 0.
double Rate(std::string_view text) {
  // "24000/1001" gives about 23.976. ffprobe's "0/0" for an unknown rate gives 0, which ReadStream
  // takes as the sign to try the other rate.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  auto num = ParseFloatStrict(text.substr(0, slash));
  auto den = ParseFloatStrict(text.substr(slash + 1));
  if (!num || !den || *num <= 0 || *den <= 0) return 0;
  return *num / *den;
}

// Collects the mastering display and the light level, which are separate entries, into one record.
// Entries that aren't objects are passed over, and a later entry of the same type replaces an
// earlier one.
std::optional<HDR10Static> StaticHDR(const json& list) {
  HDR10Static h;
  for (const json& e : list) {
    if (!e.is_object()) continue;
    std::string type = LooseText(e, "side_data_type");
    if (type == "Mastering display metadata") {
      std::string red_x = LooseText(e, "red_x");
      std::string max_lum = LooseText(e, "max_luminance");
      // Without a red coordinate or a maximum luminance the entry is dropped as a whole, so no
      // master_display text is made up from zeros for these two.
      if (red_x.empty() || max_lum.empty()) continue;
      // Chromaticity is stored in steps of 0.00002: 0.68 becomes 34000. Rounding matters, as
      // cutting off could land one step low.
      auto coord = [&](const char* key) {
        return std::lround(ScanFraction(LooseText(e, key)) * 50000);
      };
      // Luminance is stored in steps of 0.0001 cd/m², so 1000 becomes 10000000. Stream::HDR10Peak
      // divides by the same 10000.
      auto lum = [&](const char* key) {
        return std::lround(ScanFraction(LooseText(e, key)) * 10000);
      };
      // The order is green, blue, red, white point, then maximum before minimum luminance.
      // Stream::HDR10Peak relies on the maximum coming right after "L(".
      h.master_display = fmt::format(
          "G({},{})B({},{})R({},{})WP({},{})L({},{})", coord("green_x"), coord("green_y"),
          coord("blue_x"), coord("blue_y"), coord("red_x"), coord("red_y"), coord("white_point_x"),
          coord("white_point_y"), lum("max_luminance"), lum("min_luminance"));
    } else if (type == "Content light level metadata") {
      h.max_cll = ParseIntStrict(LooseText(e, "max_content")).value_or(0);
      h.max_fall = ParseIntStrict(LooseText(e, "max_average")).value_or(0);
    }
  }
  // Entries without a usable value count as no metadata. This keeps the optional empty, which is
  // what makes the first-frame lookups try for this stream.
  if (h.master_display.empty() && h.max_cll == 0 && h.max_fall == 0) return std::nullopt;
  return h;
}

// Makes a colour value that says nothing look the same as a missing one, so later code has just
// the empty string to test.
std::string Known(std::string v) {
  if (v == "unknown" || v == "reserved") return {};
  return v;
}

// Reads the members into the record or into locals before looking at the kind, so a wrong type is
// an error in an audio stream's pix_fmt too. where names the stream in messages, as in streams[2].
Stream ReadStream(const json& j, std::string_view where) {
  if (!j.is_object()) WrongType(j, where, "object");
  Stream s;
  s.index = static_cast<int>(Integer(j, "index", where));
  s.kind = Text(j, "codec_type", where);
  s.codec = Text(j, "codec_name", where);
  s.codec_tag = Text(j, "codec_tag_string", where);
  s.profile = Text(j, "profile", where);
  s.level = static_cast<int>(Integer(j, "level", where));
  s.width = static_cast<int>(Integer(j, "width", where));
  s.height = static_cast<int>(Integer(j, "height", where));
  s.channels = static_cast<int>(Integer(j, "channels", where));
  s.channel_layout = Text(j, "channel_layout", where);
  // ffprobe writes bit rate, sample rate and start time as JSON strings, so they are fetched as
  // text and then scanned. A JSON number here is a type error.
  s.bit_rate = ScanInt(Text(j, "bit_rate", where));
  s.sample_rate = static_cast<int>(ScanInt(Text(j, "sample_rate", where)));
  s.start_s = ScanFloat(Text(j, "start_time", where));
  std::string pix_fmt = Text(j, "pix_fmt", where);
  std::string primaries = Text(j, "color_primaries", where);
  std::string transfer = Text(j, "color_transfer", where);
  std::string space = Text(j, "color_space", where);
  std::string avg_rate = Text(j, "avg_frame_rate", where);
  std::string r_rate = Text(j, "r_frame_rate", where);

  if (const json* tags = Member(j, "tags", json::value_t::object, where)) {
    s.language = Text(*tags, "language", fmt::format("{}.tags", where));
    s.title = Text(*tags, "title", fmt::format("{}.tags", where));
  }
  if (const json* d = Member(j, "disposition", json::value_t::object, where)) {
    std::string at = fmt::format("{}.disposition", where);
    // ffprobe writes these flags as 0 or 1. A missing flag reads as 0 and so as false.
    auto flag = [&](const char* key) { return Integer(*d, key, at) == 1; };
    s.is_default = flag("default");
    s.forced = flag("forced");
    s.sdh = flag("hearing_impaired");
    s.attached_pic = flag("attached_pic");
    s.disposition.visual_impaired = flag("visual_impaired");
    s.disposition.descriptions = flag("descriptions");
    // ffprobe's key for this flag is "comment", while the JSON written by PutStream calls it
    // "commentary".
    s.disposition.commentary = flag("comment");
    s.disposition.clean_effects = flag("clean_effects");
    s.disposition.dub = flag("dub");
    s.disposition.original = flag("original");
    s.disposition.karaoke = flag("karaoke");
  }
  const json* side = Member(j, "side_data_list", json::value_t::array, where);

  // The stated raw bits come first. Without them a 10-bit pixel format such as yuv420p10le gives
  // 10, and otherwise the depth stays 0 for unknown. This stands before the kind check, so audio
  // streams get a depth as well.
  int64_t raw_bits = ScanInt(Text(j, "bits_per_raw_sample", where));
  if (raw_bits > 0) {
    s.bit_depth = static_cast<int>(raw_bits);
  } else if (pix_fmt.find("10") != std::string::npos) {
    s.bit_depth = 10;
  }

  // From here on just the video members are filled; other kinds keep their defaults for them,
  // whatever ffprobe printed.
  if (s.kind != "video") return s;
  s.pix_fmt = pix_fmt;
  s.color_primaries = Known(primaries);
  s.color_transfer = Known(transfer);
  s.color_space = Known(space);
  s.frame_rate = Rate(avg_rate);
  // The average rate is preferred, and r_frame_rate steps in when the average is missing or "0/0".
  if (s.frame_rate == 0) s.frame_rate = Rate(r_rate);
  if (side != nullptr) {
    s.hdr10 = StaticHDR(*side);
    for (const json& e : *side) {
      if (!e.is_object()) continue;
      // The first Dolby Vision entry decides and ends the loop. The flag is set even when its
      // dv_profile can't be read, and the profile is then 0.
      if (LooseText(e, "side_data_type").find("DOVI") == std::string::npos) continue;
      s.dolby_vision = true;
      s.dv_profile = static_cast<int>(ParseIntStrict(LooseText(e, "dv_profile")).value_or(0));
      break;
    }
  }
  return s;
}

// A missing format or streams section is no error and leaves the defaults, so "{}" gives an empty
// MediaInfo. Output that isn't an object is an error.
MediaInfo ReadInfo(const json& root) {
  if (!root.is_object()) WrongType(root, "ffprobe output", "object");
  MediaInfo m;
  if (const json* f = Member(root, "format", json::value_t::object, "format")) {
    std::string name = Text(*f, "format_name", "format");
    // "matroska,webm" becomes "matroska". Without a comma find returns npos, and substr keeps the
    // whole name.
    m.container = name.substr(0, name.find(','));
    m.duration_s = ScanFloat(Text(*f, "duration", "format"));
    m.start_s = ScanFloat(Text(*f, "start_time", "format"));
    m.size_bytes = ScanInt(Text(*f, "size", "format"));
    m.bit_rate = ScanInt(Text(*f, "bit_rate", "format"));
  }
  if (const json* list = Member(root, "streams", json::value_t::array, "streams")) {
    for (size_t i = 0; i < list->size(); ++i) {
      m.streams.push_back(ReadStream((*list)[i], fmt::format("streams[{}]", i)));
    }
  }
  return m;
}

// Go-style lexical cleaning of an absolute path.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Letting i equal the size covers an empty last part, as after a trailing slash; i then becomes
  // size + 1 and the loop ends. "/a/./b//../c" keeps a, adds b, drops b at the "..", adds c and
  // gives "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Puts the input last. Scan in packets.cpp depends on that when it takes the final argument as the
// input name.
std::vector<std::string> WithPath(std::vector<std::string> args, std::string_view path) {
  args.push_back(InputPath(path));
  return args;
}

}  // namespace

// The file: prefix has ffprobe open the name as a plain file, even when it contains a colon that
// would otherwise look like a protocol. In the directory /m, "-x.ts" becomes "file:/m/-x.ts". The
// cleaning works on the text alone and resolves no symbolic links.
std::string InputPath(std::string_view path) {
  std::string abs;
  if (!path.starts_with('/')) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) abs = buf;
    abs += '/';
  }
  abs += path;
  return "file:" + CleanAbsolute(abs);
}

base::Result<MediaInfo> Parse(std::string_view output) {
  try {
    json root = json::parse(output);
    return ReadInfo(root);
  } catch (const ShapeError& e) {
    return base::Wrap(base::Error(e.message), "parse ffprobe");
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "parse ffprobe");
  }
}

base::Error RunError(std::string_view path, std::string_view arg, const base::Error& run_err,
                     std::string_view stderr_text) {
  std::string_view line;
  std::string_view rest = stderr_text;
  // Walks back from the end to the last line that isn't blank, because ffprobe may end its output
  // with empty lines. When there is none, line stays empty and the message carries just run_err.
  while (!rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view candidate = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    candidate = base::text::TrimSpace(candidate);
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
  }
  std::string text(line);
  std::string prefix = fmt::format("{}: ", arg);
  // ffprobe starts its message with the input name, which would repeat the path. "file:/m/a.ts: No
  // such file or directory" ends up as "ffprobe /m/a.ts: No such file or directory (exit status
  // 1)".
  if (!arg.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  if (text.size() > 300) text = text.substr(0, 300) + "…";
  if (text.empty()) return base::Error(fmt::format("ffprobe {}: {}", path, run_err), run_err);
  return base::Error(fmt::format("ffprobe {}: {} ({})", path, text, run_err), run_err);
}

namespace {

// The installed source, made on the first use.
class InstalledSource {
 public:
  void Set(JSONSource fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Returns a copy, so the lock is released before the caller runs the source. A slow source then
  // doesn't hold up Set, and one already running isn't affected when another is installed.
  JSONSource Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  JSONSource fn_;  // guarded by mu_
};

// A function-local static is built on the first call, and the language makes that safe when
// several threads arrive together.
InstalledSource& Installed() {
  static InstalledSource installed;
  return installed;
}

// ffprobe's JSON output of the file with the given sections: from the installed source when
// there is one, else from an ffprobe run.
base::Result<std::string> RunJSON(const base::Context& ctx, const std::string& ffprobe,
                                  std::string_view path, bool chapters) {
  std::string arg = InputPath(path);
  JSONSource installed = Installed().Get();
  if (installed) {
    // An empty optional means the source declines, and ffprobe runs instead. An error from the
    // source is an answer too: it is returned as it is, without trying ffprobe.
    if (auto served = installed(ctx, arg, chapters)) return std::move(*served);
  }
  base::Command cmd{
      .program = ffprobe,
      .args = {"-v", "error", "-print_format", "json", "-show_streams", "-show_format"}};
  // Chapters come from the same run as the streams, so the file is opened once for both.
  if (chapters) cmd.args.emplace_back("-show_chapters");
  cmd.args.push_back(arg);
  auto out = base::Run(ctx, std::move(cmd));
  // No result means the run itself failed, so there is no exit status to report. A run that ended
  // badly is handled below with ffprobe's own message.
  if (!out) return base::Error(fmt::format("ffprobe {}: {}", path, out.error()), out.error());
  if (!out->status.Success()) {
    // The context's error takes precedence over the exit status, so a cancelled probe is reported
    // as cancelled.
    base::Error run_err = ctx.Err() ? *ctx.Err() : base::Error(out->status.String());
    return RunError(path, arg, run_err, out->err_tail);
  }
  return std::move(out->out);
}

}  // namespace

// Passing an empty function removes the source, and later probes run ffprobe again.
void SetJSONSource(JSONSource fn) { Installed().Set(std::move(fn)); }

// Never starts ffprobe itself. An empty optional means that no source is installed or that it
// declined.
std::optional<base::Result<std::string>> SourceJSON(const base::Context& ctx, std::string_view path,
                                                    bool chapters) {
  JSONSource installed = Installed().Get();
  if (!installed) return std::nullopt;
  return installed(ctx, InputPath(path), chapters);
}

base::Result<MediaInfo> Probe(const base::Context& ctx, const std::string& ffprobe,
                              std::string_view path) {
  auto out = RunJSON(ctx, ffprobe, path, false);
  if (!out) return out.error();
  return Parse(*out);
}

base::Result<WithChapters> ProbeWithChapters(const base::Context& ctx, const std::string& ffprobe,
                                             std::string_view path) {
  auto out = RunJSON(ctx, ffprobe, path, true);
  if (!out) return out.error();
  auto info = Parse(*out);
  if (!info) return info.error();
  // The probe child reads the first frames along (its "frames"); ffprobe's output runs ffprobe
  // again for them.
  if (!AddFirstFrames(*out, *info)) AddFrameHDR10(ctx, ffprobe, path, *info);
  // The raw text goes back beside the record because the chapters in it aren't parsed here. Both
  // earlier steps read the text, so it can be moved just at this point.
  return WithChapters{std::move(*info), std::move(*out)};
}

std::vector<std::string> JSONArgs(std::string_view path) {
  return WithPath({"-v", "error", "-print_format", "json", "-show_format", "-show_streams"}, path);
}

std::vector<std::string> ChaptersArgs(std::string_view path) {
  return WithPath({"-v", "error", "-print_format", "json", "-show_chapters"}, path);
}

// Asks for two intervals: one packet from the start, then whatever follows a seek to 99999 s,
// which is more than 27 hours in. This avoids listing the packets in between.
std::vector<std::string> PlayableEndArgs(std::string_view path) {
  return WithPath({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                   "-of", "csv=p=0", "-read_intervals", "%+#1,99999%"},
                  path);
}

// Reads the first five packets of the one stream and prints just the type of each side-data entry.
// stream_index is the absolute index as kept in Stream::index, not a count among the video
// streams.
std::vector<std::string> HDR10PlusArgs(std::string_view path, int stream_index) {
  return WithPath(
      {"-v", "error", "-print_format", "json", "-select_streams", std::to_string(stream_index),
       "-read_intervals", "%+#5", "-show_entries", "frame_side_data=side_data_type"},
      path);
}

// One packet is enough here, but the side data is asked for in full, because StaticHDR needs the
// values and not just the type.
std::vector<std::string> FirstFrameSideDataArgs(std::string_view path, int stream_index) {
  return WithPath(
      {"-v", "error", "-print_format", "json", "-select_streams", std::to_string(stream_index),
       "-read_intervals", "%+#1", "-show_entries", "frame_side_data"},
      path);
}

// Runs ffprobe once for each PQ video stream still without static metadata, and not at all when
// there is none. Other transfers are left alone.
void AddFrameHDR10(const base::Context& ctx, const std::string& ffprobe, std::string_view path,
                   MediaInfo& info) {
  for (Stream& s : info.streams) {
    if (s.kind != "video" || s.color_transfer != "smpte2084" || s.hdr10) continue;
    auto out = base::Run(
        ctx, base::Command{.program = ffprobe, .args = FirstFrameSideDataArgs(path, s.index)});
    // A failed run is not reported. The stream merely stays without HDR10 data, and the rest of
    // the probe result is kept.
    if (out && out->status.Success()) s.hdr10 = ParseFrameHDR10(out->out);
  }
}

// Tells whether the frame lookup is settled, not whether it found something: true when no stream
// needs it or when the output holds a frames array. False sends ProbeWithChapters to
// AddFrameHDR10.
bool AddFirstFrames(std::string_view output, MediaInfo& info) {
  if (std::none_of(info.streams.begin(), info.streams.end(), [](const Stream& s) {
        return s.kind == "video" && s.color_transfer == "smpte2084" && !s.hdr10;
      })) {
    return true;
  }
  // With exceptions turned off, malformed text gives a discarded value. That is not an object, so
  // the check below covers it.
  json root = json::parse(output, nullptr, false);
  if (!root.is_object()) return false;
  auto frames = root.find("frames");
  if (frames == root.end() || !frames->is_array()) return false;
  for (Stream& s : info.streams) {
    if (s.kind != "video" || s.color_transfer != "smpte2084" || s.hdr10) continue;
    for (const json& f : *frames) {
      if (!f.is_object()) continue;
      auto at = f.find("stream_index");
      // Frames of several streams can be mixed in the list, so each is matched by its absolute
      // stream index.
      if (at == f.end() || !at->is_number_integer() || at->get<int64_t>() != s.index) continue;
      auto list = f.find("side_data_list");
      if (list != f.end() && list->is_array()) s.hdr10 = StaticHDR(*list);
      // The first frame of the stream settles it, even without side data; later frames aren't
      // searched.
      break;
    }
  }
  return true;
}

// Expects output limited to one stream, as FirstFrameSideDataArgs asks for, since it doesn't
// compare stream indexes. Frames without usable metadata are passed over, and unreadable output
// gives an empty optional, not an error.
std::optional<HDR10Static> ParseFrameHDR10(std::string_view output) {
  json root = json::parse(output, nullptr, false);
  if (!root.is_object()) return std::nullopt;
  auto frames = root.find("frames");
  if (frames == root.end() || !frames->is_array()) return std::nullopt;
  for (const json& f : *frames) {
    if (!f.is_object()) continue;
    auto list = f.find("side_data_list");
    if (list == f.end() || !list->is_array()) continue;
    if (auto h = StaticHDR(*list)) return h;
  }
  return std::nullopt;
}

// Stricter than the static HDR10 readers: a wrong type is an error, so the caller can tell "no
// HDR10+" from output that couldn't be read. Missing frames or side data mean false.
base::Result<bool> ParseHDR10Plus(std::string_view output) {
  try {
    json root = json::parse(output);
    if (!root.is_object()) WrongType(root, "ffprobe output", "object");
    const json* frames = Member(root, "frames", json::value_t::array, "frames");
    if (frames == nullptr) return false;
    for (const json& f : *frames) {
      if (!f.is_object()) WrongType(f, "frames", "object");
      const json* list = Member(f, "side_data_list", json::value_t::array, "frames");
      if (list == nullptr) continue;
      for (const json& e : *list) {
        if (!e.is_object()) WrongType(e, "side_data_list", "object");
        // The standard's number is searched for within the type text, so words around it don't
        // matter. One match in one frame is enough.
        if (Text(e, "side_data_type", "side_data_list").find("SMPTE2094-40") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  } catch (const ShapeError& e) {
    return base::Wrap(base::Error(e.message), "parse ffprobe frames");
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "parse ffprobe frames");
  }
}

}  // namespace salverin::media::probe
