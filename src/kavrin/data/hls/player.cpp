/*
 * Splits a comma-separated capability string into lower-case tokens plus one height limit, and
 * reads them on demand into a structured description that can be written as JSON. ParsePlayer only
 * normalises; meaning comes later, when Describe hands the tokens one by one to a Builder, whose
 * rules run in a fixed order and whose last step files what no rule took as unknown. The Builder
 * collects into maps and sets, which gives the lists in the result a stable, sorted order.
 */
#include "kavrin/data/hls/player.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "kavrin/data/hls/numbers.h"
#include "kavrin/data/media/text.h"

namespace kavrin::hls {
namespace {

// Brings the spellings of a codec to one name, so "h265.main10" and "hevc.10bit" fill the same
// entry. An empty view means no match; the other views point at string literals and stay valid.
std::string_view VideoAlias(std::string_view t) {
  static const std::map<std::string_view, std::string_view> kAliases = {
      {"avc", "h264"}, {"h264", "h264"},   {"hevc", "hevc"},   {"h265", "hevc"},
      {"av1", "av1"},  {"vp9", "vp9"},     {"vp8", "vp8"},     {"vvc", "vvc"},
      {"h266", "vvc"}, {"mpeg2", "mpeg2"}, {"mpeg4", "mpeg4"}, {"vc1", "vc1"},
  };
  auto it = kAliases.find(t);
  return it == kAliases.end() ? std::string_view{} : it->second;
}

std::string_view ContainerAlias(std::string_view t) {
  static const std::map<std::string_view, std::string_view> kAliases = {
      {"fmp4", "fmp4"}, {"mp4", "mp4"},   {"mov", "mov"},       {"mkv", "mkv"},
      {"webm", "webm"}, {"ts", "mpegts"}, {"mpegts", "mpegts"}, {"avi", "avi"},
  };
  auto it = kAliases.find(t);
  return it == kAliases.end() ? std::string_view{} : it->second;
}

bool IsAudioCodec(std::string_view t) {
  static const std::set<std::string_view> kCodecs = {"aac",   "mp3",  "ac3",    "eac3",   "ac4",
                                                     "flac",  "alac", "truehd", "pcm",    "dts",
                                                     "dtshd", "dtsx", "opus",   "vorbis", "apac"};
  return kCodecs.contains(t);
}

bool IsHDRToken(std::string_view t) { return t == "hdr10" || t == "hdr10plus" || t == "hlg"; }

// "8" or "8.1": an integer, or two joined by one point.
bool ValidDVProfile(std::string_view t) {
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return ParseInteger(t).has_value();
  return ParseInteger(t.substr(0, dot)).has_value() && ParseInteger(t.substr(dot + 1)).has_value();
}

struct Builder {
  Description d;
  std::map<std::string, VideoCodec> video;
  std::map<std::string, AudioCodec> audio;
  std::set<std::string> containers, hdr, dv, subtitles, unknown;
  // Codecs a bare "atmos" applies to if the player also lists them; Describe resolves the marks
  // once all tokens are in.
  std::set<std::string> atmos_marks;

  VideoCodec& Video(std::string_view codec) {
    auto [it, added] = video.try_emplace(std::string(codec));
    if (added) it->second.codec = std::string(codec);
    return it->second;
  }
  AudioCodec& Audio(std::string_view codec) {
    auto [it, added] = audio.try_emplace(std::string(codec));
    if (added) it->second.codec = std::string(codec);
    return it->second;
  }

  // The rest of a codec token ("main10", "l5.1", "10bit"); false when no rule fits.
  static bool Detail(VideoCodec& e, std::string_view rest, bool apply) {
    // The rules go from narrow to broad: "l5.1" is a level, "10bit" a depth, and anything else
    // without a point is a profile. "x.y" fits none. With apply false nothing is written to e and
    // only the verdict counts.
    if (rest.starts_with('l') && ParseNumber(rest.substr(1))) {
      if (apply) e.max_level = std::string(rest.substr(1));
      return true;
    }
    if (rest.ends_with("bit")) {
      if (auto n = ParseInteger(rest.substr(0, rest.size() - 3)); n && *n > 0) {
        if (apply) e.max_bit_depth = std::max(e.max_bit_depth, *n);
        return true;
      }
    }
    if (rest.find('.') == std::string_view::npos) {
      if (apply) e.profiles.emplace_back(rest);
      return true;
    }
    return false;
  }

  // Stops at the first rule that fits. A rule whose value is malformed falls through instead of
  // returning, which is how "ch0" and "dv8." reach the unknown set at the end.
  void Apply(std::string_view t) {
    if (t.size() > 1 && t[0] == 'v') {
      // "v1" is below 2 and falls through to unknown; "vp9" and "vc1" fail the integer test and go
      // on to the codec rules.
      if (auto n = ParseInteger(t.substr(1)); n && *n >= 2) {
        d.version = std::max(d.version, *n);
        return;
      }
    }
    if (t == "avc4k") {
      Video("h264").max_height = 2160;
      return;
    }
    if (auto c = ContainerAlias(t); !c.empty()) {
      containers.emplace(c);
      return;
    }
    if (IsHDRToken(t)) {
      hdr.emplace(t);
      return;
    }
    if (t.starts_with("dv") && ValidDVProfile(t.substr(2))) {
      dv.emplace(t.substr(2));
      return;
    }
    if (t == "atmos") {
      // Tokens arrive sorted, so "atmos" is seen before "eac3" and "truehd". The marks are kept
      // aside instead of adding audio entries, so "atmos" alone claims neither codec.
      atmos_marks.insert("eac3");
      atmos_marks.insert("truehd");
      return;
    }
    if (IsAudioCodec(t)) {
      Audio(t);
      return;
    }
    if (t == "eac3.atmos" || t == "truehd.atmos") {
      Audio(t.substr(0, t.find('.'))).atmos = true;
      return;
    }
    if (auto c = VideoAlias(t); !c.empty()) {
      Video(c);
      return;
    }
    if (size_t dot = t.find('.'); dot != std::string_view::npos) {
      std::string_view head = t.substr(0, dot);
      std::string_view rest = t.substr(dot + 1);
      if (auto c = VideoAlias(head); !c.empty() && !rest.empty()) {
        // A dry run on a throwaway entry. Video(c) would add the codec to the list, so it is
        // called only once the detail is known to fit; "hevc.x.y" goes to unknown without listing
        // HEVC.
        VideoCodec probe;
        if (Detail(probe, rest, false)) {
          Detail(Video(c), rest, true);
          return;
        }
      } else if (head == "sub" && !rest.empty()) {
        subtitles.emplace(rest);
        return;
      }
    }
    if (t.starts_with("ch")) {
      if (auto n = ParseNumber(t.substr(2)); n && *n > 0) {
        // The cast drops the fraction: "ch5.1" gives 5.
        d.max_channels = static_cast<int64_t>(*n);
        return;
      }
    }
    if (t.starts_with("fps")) {
      if (auto n = ParseNumber(t.substr(3)); n && *n > 0) {
        d.max_fps = *n;
        return;
      }
    }
    if (t.starts_with("max")) {
      std::string_view box = t.substr(3);
      if (size_t x = box.find('x'); x != std::string_view::npos) {
        auto w = ParseInteger(box.substr(0, x));
        auto h = ParseInteger(box.substr(x + 1));
        if (w && h && *w > 0 && *h > 0) {
          d.max_width = *w;
          // The tighter height wins: "max720" with "max1920x1080" gives width 1920 and height 720.
          // Zero means no limit so far.
          if (d.max_height == 0 || d.max_height > *h) d.max_height = *h;
          return;
        }
      }
    }
    unknown.emplace(t);
  }
};

template <typename Set>
std::vector<std::string> Sorted(const Set& s) {
  return std::vector<std::string>(s.begin(), s.end());
}

}  // namespace

std::optional<Player> ParsePlayer(std::string_view text) {
  text = media::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  Player p;
  // AAC is assumed for every player, so even "," yields a player with one token; only blank text
  // yields nothing.
  p.caps_.insert("aac");
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = media::ToLowerASCII(media::TrimSpace(text.substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    // A height limit needs digits alone, a value above 0 and no overflow. Otherwise, as with
    // "max", "max0" or "max1920x1080", the piece stays an ordinary token and survives the round
    // trip through String().
    if (piece.size() > 3 && piece.starts_with("max")) {
      std::string_view digits = std::string_view(piece).substr(3);
      bool all_digits =
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (all_digits && ec == std::errc{} && end == digits.data() + digits.size() && n > 0) {
        // Assigned, not compared: the last limit in the text wins, so "max1080,max720" gives 720.
        p.max_height_ = n;
        continue;
      }
    }
    p.caps_.insert(std::move(piece));
  }
  return p;
}

std::string Player::String() const {
  std::string out = fmt::format("{}", fmt::join(caps_, ","));
  if (max_height_ > 0) out += fmt::format("{}max{}", out.empty() ? "" : ",", max_height_);
  return out;
}

Description Player::Describe() const {
  Builder b;
  b.d.raw = String();
  // Must be set before the tokens are applied, since a "max1920x1080" box is compared with it.
  b.d.max_height = max_height_;
  // Support that is assumed without a token. It also keeps the video, audio and container lists
  // from being empty.
  b.Video("h264");
  b.Audio("aac");
  b.containers.insert("mp4");
  for (const std::string& t : caps_) b.Apply(t);
  for (const std::string& c : b.atmos_marks) {
    if (auto it = b.audio.find(c); it != b.audio.end()) it->second.atmos = true;
  }
  for (auto& [name, entry] : b.video) {
    // Sorted tokens can still give unsorted or repeated profiles through aliases: "h265.main10"
    // comes before "hevc.main", and "hevc.main10" would repeat the first.
    std::sort(entry.profiles.begin(), entry.profiles.end());
    entry.profiles.erase(std::unique(entry.profiles.begin(), entry.profiles.end()),
                         entry.profiles.end());
    b.d.video.push_back(entry);
  }
  for (auto& [name, entry] : b.audio) b.d.audio.push_back(entry);
  b.d.containers = Sorted(b.containers);
  b.d.hdr = Sorted(b.hdr);
  b.d.dolby_vision = Sorted(b.dv);
  b.d.subtitles = Sorted(b.subtitles);
  b.d.unknown = Sorted(b.unknown);
  return b.d;
}

const Description& Player::Desc() const {
  // The cache is filled without a lock, so the first call must not run on two threads at once. The
  // reference points into this player and lives no longer than it does.
  if (!description_) description_ = Describe();
  return *description_;
}

std::string String(const Player* p) { return p == nullptr ? "" : p->String(); }
bool Has(const Player* p, std::string_view token) { return p != nullptr && p->Has(token); }
std::optional<Description> Describe(const Player* p) {
  if (p == nullptr) return std::nullopt;
  return p->Describe();
}

// Zero, empty and false mean "not stated" and leave their key out, here and in the overloads
// below. nlohmann::json finds these functions by argument-dependent lookup, so they must stay in
// the namespace of their types.
void to_json(nlohmann::json& j, const VideoCodec& v) {
  j = nlohmann::json::object();
  j["codec"] = v.codec;
  if (!v.profiles.empty()) j["profiles"] = v.profiles;
  if (!v.max_level.empty()) j["max_level"] = v.max_level;
  if (v.max_bit_depth != 0) j["max_bit_depth"] = v.max_bit_depth;
  if (v.max_height != 0) j["max_height"] = v.max_height;
}

void to_json(nlohmann::json& j, const AudioCodec& v) {
  j = nlohmann::json::object();
  j["codec"] = v.codec;
  if (v.atmos) j["atmos"] = true;
}

void to_json(nlohmann::json& j, const Description& v) {
  j = nlohmann::json::object();
  j["version"] = v.version;
  j["raw"] = v.raw;
  j["video"] = v.video;
  j["containers"] = v.containers;
  if (!v.hdr.empty()) j["hdr"] = v.hdr;
  if (!v.dolby_vision.empty()) j["dolby_vision"] = v.dolby_vision;
  j["audio"] = v.audio;
  if (v.max_channels != 0) j["max_channels"] = v.max_channels;
  if (!v.subtitles.empty()) j["subtitles"] = v.subtitles;
  if (v.max_width != 0) j["max_width"] = v.max_width;
  if (v.max_height != 0) j["max_height"] = v.max_height;
  if (v.max_fps != 0) j["max_fps"] = v.max_fps;
  if (!v.unknown.empty()) j["unknown"] = v.unknown;
}

}  // namespace kavrin::hls
