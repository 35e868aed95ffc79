/*
 * Turns ffprobe's JSON output into the MediaInfo model, and writes and reads that model in a JSON
 * form of its own with different keys, such as "start_s" where ffprobe says "start_time". Probe
 * builds the file argument with InputPath, runs ffprobe and hands the output to Parse, which fills
 * the model through ReadInfo and ReadStream; an unsuccessful exit goes to RunError instead. Inside
 * the readers a value of the wrong type travels as a thrown ShapeError, which Parse and
 * ParseHDR10Plus turn into a base::Error. The argument builders share WithPath, so their file
 * argument has the same form as Probe's.
 */
#include "salverin/media/probe/probe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "salverin/media/probe/scan.h"

namespace salverin::media::probe {
namespace {

using nlohmann::json;

// ---- JSON writing and reading of the model ---------------------------------------------------

template <typename J>
void PutHDR10(J& j, const HDR10Static& v) {
  // Starting from an object makes a value without any set member come out as {} and not null.
  // GetStream takes null for "no HDR10", so the two cases stay apart.
  j = J::object();
  if (!v.MasterDisplay.empty()) j["master_display"] = v.MasterDisplay;
  if (v.MaxCLL != 0) j["max_cll"] = v.MaxCLL;
  if (v.MaxFALL != 0) j["max_fall"] = v.MaxFALL;
}

using base::ReadMember;

template <typename J>
void GetHDR10(const J& j, HDR10Static& v) {
  // The reset keeps old contents of v from surviving where j lacks a member; the writer leaves out
  // zero and empty ones.
  v = HDR10Static{};
  ReadMember(j, "master_display", v.MasterDisplay);
  ReadMember(j, "max_cll", v.MaxCLL);
  ReadMember(j, "max_fall", v.MaxFALL);
}

// Writes index, codec type, codec name and the default flag in every case, and the rest only when
// they differ from zero, empty or false. A reader therefore can't tell "0" from "not known". With
// ordered_json the order of the statements here is the order of the keys in the output.
template <typename J>
void PutStream(J& j, const Stream& s) {
  j = J::object();
  j["index"] = s.Index;
  j["codec_type"] = s.CodecType;
  j["codec_name"] = s.CodecName;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // The test is "not 0", not "above 0", so a negative start time such as -0.021 is still written.
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  num("width", s.Width);
  num("height", s.Height);
  num("bit_rate", s.BitRate);
  num("channels", s.Channels);
  str("channel_layout", s.ChannelLayout);
  str("language", s.Language);
  j["default"] = s.Default;
  num("start_s", s.StartS);
  str("pix_fmt", s.PixFmt);
  str("color_primaries", s.ColorPrimaries);
  str("color_transfer", s.ColorTransfer);
  str("color_space", s.ColorSpace);
  // Tests whether the optional is set, not whether its members are, so the object is written even
  // when it would be empty.
  if (s.HDR10) {
    J h;
    PutHDR10(h, *s.HDR10);
    j["hdr10"] = std::move(h);
  }
  str("codec_tag", s.CodecTag);
  str("profile", s.Profile);
  num("level", s.Level);
  num("frame_rate", s.FrameRate);
  num("bit_depth", s.BitDepth);
  flag("dolby_vision", s.DolbyVision);
  num("dv_profile", s.DVProfile);
  num("sample_rate", s.SampleRate);
  str("title", s.Title);
  flag("forced", s.Forced);
  flag("sdh", s.SDH);
  flag("attached_pic", s.AttachedPic);
  flag("visual_impaired", s.VisualImpaired);
  flag("descriptions", s.Descriptions);
  flag("commentary", s.Commentary);
  flag("clean_effects", s.CleanEffects);
  flag("dub", s.Dub);
  flag("original", s.Original);
  flag("karaoke", s.Karaoke);
}

// The inverse of PutStream: each key written there has its line here, so a new field has to be
// added to both with the same key.
template <typename J>
void GetStream(const J& j, Stream& s) {
  s = Stream{};
  ReadMember(j, "index", s.Index);
  ReadMember(j, "codec_type", s.CodecType);
  ReadMember(j, "codec_name", s.CodecName);
  ReadMember(j, "width", s.Width);
  ReadMember(j, "height", s.Height);
  ReadMember(j, "bit_rate", s.BitRate);
  ReadMember(j, "channels", s.Channels);
  ReadMember(j, "channel_layout", s.ChannelLayout);
  ReadMember(j, "language", s.Language);
  ReadMember(j, "default", s.Default);
  ReadMember(j, "start_s", s.StartS);
  ReadMember(j, "pix_fmt", s.PixFmt);
  ReadMember(j, "color_primaries", s.ColorPrimaries);
  ReadMember(j, "color_transfer", s.ColorTransfer);
  ReadMember(j, "color_space", s.ColorSpace);
  // A missing key and an explicit null both leave s.HDR10 unset.
  if (auto it = j.find("hdr10"); it != j.end() && !it->is_null()) {
    HDR10Static h;
    GetHDR10(*it, h);
    s.HDR10 = std::move(h);
  }
  ReadMember(j, "codec_tag", s.CodecTag);
  ReadMember(j, "profile", s.Profile);
  ReadMember(j, "level", s.Level);
  ReadMember(j, "frame_rate", s.FrameRate);
  ReadMember(j, "bit_depth", s.BitDepth);
  ReadMember(j, "dolby_vision", s.DolbyVision);
  ReadMember(j, "dv_profile", s.DVProfile);
  ReadMember(j, "sample_rate", s.SampleRate);
  ReadMember(j, "title", s.Title);
  ReadMember(j, "forced", s.Forced);
  ReadMember(j, "sdh", s.SDH);
  ReadMember(j, "attached_pic", s.AttachedPic);
  ReadMember(j, "visual_impaired", s.VisualImpaired);
  ReadMember(j, "descriptions", s.Descriptions);
  ReadMember(j, "commentary", s.Commentary);
  ReadMember(j, "clean_effects", s.CleanEffects);
  ReadMember(j, "dub", s.Dub);
  ReadMember(j, "original", s.Original);
  ReadMember(j, "karaoke", s.Karaoke);
}

template <typename J>
void PutInfo(J& j, const MediaInfo& m) {
  j = J::object();
  j["container"] = m.Container;
  j["duration_s"] = m.DurationS;
  if (m.StartS != 0) j["start_s"] = m.StartS;
  j["size_bytes"] = m.SizeBytes;
  if (m.BitRate != 0) j["bit_rate"] = m.BitRate;
  // A model without streams is written as "streams": null, not as an empty array or a missing key;
  // GetInfo reads null back as no streams.
  if (m.Streams.empty()) {
    j["streams"] = nullptr;
    return;
  }
  J arr = J::array();
  for (const Stream& s : m.Streams) {
    J e;
    PutStream(e, s);
    arr.push_back(std::move(e));
  }
  j["streams"] = std::move(arr);
}

template <typename J>
void GetInfo(const J& j, MediaInfo& m) {
  m = MediaInfo{};
  ReadMember(j, "container", m.Container);
  ReadMember(j, "duration_s", m.DurationS);
  ReadMember(j, "start_s", m.StartS);
  ReadMember(j, "size_bytes", m.SizeBytes);
  ReadMember(j, "bit_rate", m.BitRate);
  // Streams are appended in array order, which keeps their positions the same over a write and a
  // read.
  if (auto it = j.find("streams"); it != j.end() && !it->is_null()) {
    for (const auto& e : *it) {
      Stream s;
      GetStream(e, s);
      m.Streams.push_back(std::move(s));
    }
  }
}

// ---- Reading ffprobe's output ----------------------------------------------------------------

// A value of ffprobe's output that has the wrong JSON type.
struct ShapeError {
  // The struct doesn't derive from std::exception, so a catch of std::exception misses it and each
  // entry point needs a clause of its own for it.
  std::string message;
};

// Names the JSON type for error texts. The three number kinds of the library share one word, and
// null falls under "value".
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

// Throws in every case, which lets Integer end in a call to it without a return. The offending
// value is quoted up to 40 bytes, so a large array can't flood the message. A "width" of "1920" in
// the first stream gives: cannot unmarshal string "1920" into streams[0].width of type int.
[[noreturn]] void WrongType(const json& v, std::string_view where, std::string_view want) {
  throw ShapeError{fmt::format("cannot unmarshal {} {} into {} of type {}", TypeName(v),
                               v.dump().substr(0, 40), where, want)};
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
  // True for signed and unsigned whole numbers alike. A number written with a fraction, even
  // 1920.0, is a float to the library and ends in WrongType.
  if (it->is_number_integer()) return it->get<int64_t>();
  WrongType(*it, fmt::format("{}.{}", where, key), "int");
}

// Finds a nested object or array. The result points into obj, so it must not outlive the parsed
// document. Missing and null give a null pointer, while another type throws; the message knows
// only two names, so type has to be object or array.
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
  if (it->is_number()) return it->dump();
  // Booleans, arrays and objects read as empty instead of throwing, so an odd side-data value
  // costs only itself and not the whole parse.
  return {};
}

// A frame rate written "num/den" with both parts above 0, else 0.
double Rate(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 0;
  auto num = ParseFloatStrict(text.substr(0, slash));
  auto den = ParseFloatStrict(text.substr(slash + 1));
  // Ruling out 0 here also prevents a division by zero: "0/0" gives 0, while "24000/1001" gives
  // about 23.976.
  if (!num || !den || *num <= 0 || *den <= 0) return 0;
  return *num / *den;
}

// Gathers the mastering display and the light levels, which stand in separate entries of the list,
// into one value. If a kind occurs twice, the later usable entry overwrites the earlier one.
std::optional<HDR10Static> StaticHDR(const json& list) {
  HDR10Static h;
  for (const json& e : list) {
    if (!e.is_object()) continue;
    std::string type = LooseText(e, "side_data_type");
    if (type == "Mastering display metadata") {
      std::string red_x = LooseText(e, "red_x");
      std::string max_lum = LooseText(e, "max_luminance");
      // The red x coordinate and the peak luminance stand for the whole entry: if either is
      // missing, the entry is skipped and MasterDisplay keeps what it had.
      if (red_x.empty() || max_lum.empty()) continue;
      // Scales a fraction to whole steps of 1/50000: "34000/50000" is 0.68 and becomes 34000.
      // Rounding matters, since a product that lands just under 34000 would lose one if it were
      // cut off.
      auto coord = [&](const char* key) {
        return std::lround(ScanFraction(LooseText(e, key)) * 50000);
      };
      // The same for luminance in steps of 1/10000: "10000000/10000" is 1000 and becomes 10000000.
      auto lum = [&](const char* key) {
        return std::lround(ScanFraction(LooseText(e, key)) * 10000);
      };
      // The order is part of the text format: green, blue, red, white point, then the maximum
      // luminance before the minimum. The arguments must follow it, as the placeholders carry no
      // names.
      h.MasterDisplay = fmt::format(
          "G({},{})B({},{})R({},{})WP({},{})L({},{})", coord("green_x"), coord("green_y"),
          coord("blue_x"), coord("blue_y"), coord("red_x"), coord("red_y"), coord("white_point_x"),
          coord("white_point_y"), lum("max_luminance"), lum("min_luminance"));
    } else if (type == "Content light level metadata") {
      // A missing or unreadable level becomes 0, which PutHDR10 leaves out.
      h.MaxCLL = ParseIntStrict(LooseText(e, "max_content")).value_or(0);
      h.MaxFALL = ParseIntStrict(LooseText(e, "max_average")).value_or(0);
    }
  }
  // With nothing found the stream gets no HDR10 value at all, so "hdr10" doesn't appear in its
  // JSON.
  if (h.MasterDisplay.empty() && h.MaxCLL == 0 && h.MaxFALL == 0) return std::nullopt;
  return h;
}

// Maps ffprobe's two placeholder words to empty, so that users of the colour fields have only one
// form of "not given" to test for.
std::string Known(std::string v) {
  if (v == "unknown" || v == "reserved") return {};
  return v;
}

// Builds one Stream from one entry of ffprobe's "streams" array. `where` is the path of that
// entry, such as streams[2], and is used for error texts only.
Stream ReadStream(const json& j, std::string_view where) {
  if (!j.is_object()) WrongType(j, where, "object");
  Stream s;
  s.Index = static_cast<int>(Integer(j, "index", where));
  s.CodecType = Text(j, "codec_type", where);
  s.CodecName = Text(j, "codec_name", where);
  s.CodecTag = Text(j, "codec_tag_string", where);
  s.Profile = Text(j, "profile", where);
  s.Level = static_cast<int>(Integer(j, "level", where));
  s.Width = static_cast<int>(Integer(j, "width", where));
  s.Height = static_cast<int>(Integer(j, "height", where));
  s.Channels = static_cast<int>(Integer(j, "channels", where));
  s.ChannelLayout = Text(j, "channel_layout", where);
  // ffprobe writes bit rate, sample rate and start time as JSON strings, unlike width or level.
  // They go through Text first, so a bare JSON number here is a type error.
  s.BitRate = ScanInt(Text(j, "bit_rate", where));
  s.SampleRate = static_cast<int>(ScanInt(Text(j, "sample_rate", where)));
  s.StartS = ScanFloat(Text(j, "start_time", where));
  // These are read for each kind of stream, so a wrong type in them fails the parse even on an
  // audio stream. They reach the model only after the video test further down.
  std::string pix_fmt = Text(j, "pix_fmt", where);
  std::string primaries = Text(j, "color_primaries", where);
  std::string transfer = Text(j, "color_transfer", where);
  std::string space = Text(j, "color_space", where);
  std::string avg_rate = Text(j, "avg_frame_rate", where);
  std::string r_rate = Text(j, "r_frame_rate", where);

  if (const json* tags = Member(j, "tags", json::value_t::object, where)) {
    s.Language = Text(*tags, "language", fmt::format("{}.tags", where));
    s.Title = Text(*tags, "title", fmt::format("{}.tags", where));
  }
  if (const json* d = Member(j, "disposition", json::value_t::object, where)) {
    std::string at = fmt::format("{}.disposition", where);
    // Only the whole number 1 sets a flag; a missing key reads as 0 and leaves it off.
    auto flag = [&](const char* key) { return Integer(*d, key, at) == 1; };
    s.Default = flag("default");
    s.Forced = flag("forced");
    // Not all keys match the model's names: "hearing_impaired" feeds SDH, and "comment" below
    // feeds Commentary.
    s.SDH = flag("hearing_impaired");
    s.AttachedPic = flag("attached_pic");
    s.VisualImpaired = flag("visual_impaired");
    s.Descriptions = flag("descriptions");
    s.Commentary = flag("comment");
    s.CleanEffects = flag("clean_effects");
    s.Dub = flag("dub");
    s.Original = flag("original");
    s.Karaoke = flag("karaoke");
  }
  const json* side = Member(j, "side_data_list", json::value_t::array, where);

  // This stands before the video test so that audio streams can get a bit depth too. A positive
  // count here takes precedence over the pixel format's name.
  int64_t raw_bits = ScanInt(Text(j, "bits_per_raw_sample", where));
  if (raw_bits > 0) {
    s.BitDepth = static_cast<int>(raw_bits);
  } else if (pix_fmt.find("10") != std::string::npos) {
    s.BitDepth = 10;
  }

  // Other streams leave here with the pixel format, colours, frame rate, HDR10 and Dolby Vision
  // fields at their defaults.
  if (s.CodecType != "video") return s;
  s.PixFmt = pix_fmt;
  s.ColorPrimaries = Known(primaries);
  s.ColorTransfer = Known(transfer);
  s.ColorSpace = Known(space);
  s.FrameRate = Rate(avg_rate);
  // The average rate is preferred; r_frame_rate steps in when the average can't be used, for
  // instance when it is "0/0".
  if (s.FrameRate == 0) s.FrameRate = Rate(r_rate);
  if (side != nullptr) {
    s.HDR10 = StaticHDR(*side);
    for (const json& e : *side) {
      if (!e.is_object()) continue;
      // A substring match, as the type is a longer phrase such as "DOVI configuration record". The
      // first match decides and ends the loop.
      if (LooseText(e, "side_data_type").find("DOVI") == std::string::npos) continue;
      s.DolbyVision = true;
      // LooseText turns the JSON number 8 into "8", which is then parsed back; a missing or
      // unreadable profile leaves 0 with DolbyVision still true.
      s.DVProfile = static_cast<int>(ParseIntStrict(LooseText(e, "dv_profile")).value_or(0));
      break;
    }
  }
  return s;
}

// Both sections are optional: the output {} gives a default MediaInfo without an error. One bad
// stream, on the other hand, throws and fails the whole file.
MediaInfo ReadInfo(const json& root) {
  if (!root.is_object()) WrongType(root, "ffprobe output", "object");
  MediaInfo m;
  if (const json* f = Member(root, "format", json::value_t::object, "format")) {
    std::string name = Text(*f, "format_name", "format");
    // "mov,mp4,m4a" becomes "mov". Without a comma find returns npos, and substr then takes the
    // whole name.
    m.Container = name.substr(0, name.find(','));
    m.DurationS = ScanFloat(Text(*f, "duration", "format"));
    m.StartS = ScanFloat(Text(*f, "start_time", "format"));
    m.SizeBytes = ScanInt(Text(*f, "size", "format"));
    m.BitRate = ScanInt(Text(*f, "bit_rate", "format"));
  }
  if (const json* list = Member(root, "streams", json::value_t::array, "streams")) {
    for (size_t i = 0; i < list->size(); ++i) {
      m.Streams.push_back(ReadStream((*list)[i], fmt::format("streams[{}]", i)));
    }
  }
  return m;
}

// Go-style lexical cleaning of an absolute path.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    // Taking the end as a last slash sets i to size + 1 below, which ends the loop; substr never
    // gets a start beyond the end.
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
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
  // No parts left, as for "/" or "/..", means the root itself.
  return out.empty() ? "/" : out;
}

// Returns a view into s, so it's valid only as long as the text behind s. Text of nothing but
// white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Appends the file as the last argument, after all options, in InputPath's form.
std::vector<std::string> WithPath(std::vector<std::string> args, std::string_view path) {
  args.push_back(InputPath(path));
  return args;
}

}  // namespace

// These overloads let the JSON library convert the model types by itself, since it finds them by
// argument type in this namespace. Each type needs them for both json and ordered_json; the
// templates above do the work once for the two.
void to_json(nlohmann::json& j, const HDR10Static& v) { PutHDR10(j, v); }
void to_json(nlohmann::ordered_json& j, const HDR10Static& v) { PutHDR10(j, v); }
void from_json(const nlohmann::json& j, HDR10Static& v) { GetHDR10(j, v); }
void from_json(const nlohmann::ordered_json& j, HDR10Static& v) { GetHDR10(j, v); }
void to_json(nlohmann::json& j, const Stream& v) { PutStream(j, v); }
void to_json(nlohmann::ordered_json& j, const Stream& v) { PutStream(j, v); }
void from_json(const nlohmann::json& j, Stream& v) { GetStream(j, v); }
void from_json(const nlohmann::ordered_json& j, Stream& v) { GetStream(j, v); }
void to_json(nlohmann::json& j, const MediaInfo& v) { PutInfo(j, v); }
void to_json(nlohmann::ordered_json& j, const MediaInfo& v) { PutInfo(j, v); }
void from_json(const nlohmann::json& j, MediaInfo& v) { GetInfo(j, v); }
void from_json(const nlohmann::ordered_json& j, MediaInfo& v) { GetInfo(j, v); }

// With /data as the working directory, "clips/../a.mkv" becomes "file:/data/a.mkv", and a name
// with a leading dash, such as "-y.mkv", becomes "file:/data/-y.mkv".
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
    // Separate from the clause below because ShapeError carries its text in a member and has no
    // what(). Malformed JSON arrives in the other clause, as the library's own exception.
    return base::Wrap(base::Error(e.message), "parse ffprobe");
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "parse ffprobe");
  }
}

base::Error RunError(std::string_view path, std::string_view arg, const base::Error& run_err,
                     std::string_view stderr_text) {
  std::string_view line;
  std::string_view rest = stderr_text;
  // Walks the lines from the last to the first and stops at one that isn't blank. For "a\nb\n" the
  // first candidate is the empty text after the final newline, the next is "b".
  while (!rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view candidate = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    candidate = TrimSpace(candidate);
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
  }
  std::string text(line);
  std::string prefix = fmt::format("{}: ", arg);
  // ffprobe often puts the file argument in front of its message, and the error built below names
  // the path already. An empty arg is left out, as its prefix would be a bare ": ". This comes
  // before the cut, so a long path doesn't use up the 300 bytes.
  if (!arg.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  if (text.size() > 300) text = text.substr(0, 300) + "…";
  // If ffprobe wrote nothing usable, the run's own error is all there is to report.
  if (text.empty()) return base::Error(fmt::format("ffprobe {}: {}", path, run_err), run_err);
  return base::Error(fmt::format("ffprobe {}: {} ({})", path, text, run_err), run_err);
}

base::Result<MediaInfo> Probe(const base::Context& ctx, const std::string& ffprobe,
                              std::string_view path) {
  // Kept in a variable because RunError must get the very text that ffprobe got, or it wouldn't
  // recognise the prefix.
  std::string arg = InputPath(path);
  base::Command cmd{
      .program = ffprobe,
      .args = {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", arg}};
  auto out = base::Run(ctx, std::move(cmd));
  // Here the run itself gave no result; an ffprobe that ran and ended badly is handled below,
  // where its error output can be quoted.
  if (!out) return base::Error(fmt::format("ffprobe {}: {}", path, out.error()), out.error());
  if (!out->status.Success()) {
    // A cancelled context takes precedence over the exit status, so the caller sees the
    // cancellation as the cause and not just how the process ended.
    base::Error run_err = ctx.Err() ? *ctx.Err() : base::Error(out->status.String());
    return RunError(path, arg, run_err, out->err_tail);
  }
  return Parse(out->out);
}

int CountStreams(const MediaInfo* info, std::string_view codec_type) {
  if (info == nullptr) return 0;
  int n = 0;
  for (const Stream& s : info->Streams) {
    if (s.CodecType == codec_type) ++n;
  }
  return n;
}

// The pointer refers into info->Streams and is invalid once that vector changes or is destroyed.
// Only CodecType is compared; AttachedPic isn't looked at.
const Stream* FirstVideo(const MediaInfo* info) {
  if (info == nullptr) return nullptr;
  for (const Stream& s : info->Streams) {
    if (s.CodecType == "video") return &s;
  }
  return nullptr;
}

std::vector<std::string> JSONArgs(std::string_view path) {
  return WithPath({"-v", "error", "-print_format", "json", "-show_format", "-show_streams"}, path);
}

std::vector<std::string> ChaptersArgs(std::string_view path) {
  return WithPath({"-v", "error", "-print_format", "json", "-show_chapters"}, path);
}

// Asks for two packets of the first video stream instead of reading the whole file: one from the
// start, then one after a seek to 99999 seconds. With "csv=p=0" each line holds the bare time,
// without the section name.
std::vector<std::string> PlayableEndArgs(std::string_view path) {
  return WithPath({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                   "-of", "csv=p=0", "-read_intervals", "%+#1,99999%+#1"},
                  path);
}

// stream_index is ffprobe's index over all streams, as in Stream's Index, not a count among the
// video streams. "%+#5" ends the reading after five packets, so a long film costs little.
std::vector<std::string> HDR10PlusArgs(std::string_view path, int stream_index) {
  return WithPath(
      {"-v", "error", "-print_format", "json", "-select_streams", std::to_string(stream_index),
       "-read_intervals", "%+#5", "-show_entries", "frame_side_data=side_data_type"},
      path);
}

// Looks for the SMPTE2094-40 mark in the side data of each frame and stops at the first hit.
// Entries of the wrong type throw here, while StaticHDR skips them.
base::Result<bool> ParseHDR10Plus(std::string_view output) {
  try {
    json root = json::parse(output);
    if (!root.is_object()) WrongType(root, "ffprobe output", "object");
    const json* frames = Member(root, "frames", json::value_t::array, "frames");
    // Output without a "frames" member is a plain "no", not an error.
    if (frames == nullptr) return false;
    for (const json& f : *frames) {
      if (!f.is_object()) WrongType(f, "frames", "object");
      const json* list = Member(f, "side_data_list", json::value_t::array, "frames");
      if (list == nullptr) continue;
      for (const json& e : *list) {
        if (!e.is_object()) WrongType(e, "side_data_list", "object");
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
