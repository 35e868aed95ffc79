#include "kavrin/services/subtitles/vtt.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

namespace kavrin::subtitles {
namespace {

constexpr std::string_view kHeader = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

const RE2& TimingLine() {
  static const RE2 kRe(R"(^(\d+):(\d{2}):(\d{2}),(\d{3})\s*-->\s*(\d+):(\d{2}):(\d{2}),(\d{3}))");
  return kRe;
}

// A timing line as careless writers give it: hours left out, one-digit fields, a point or a
// comma before the fraction, blanks anywhere around the arrow.
const RE2& LooseTimingLine() {
  static const RE2 kRe(
      R"(^\s*(?:(\d+):)?(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(?:(\d+):)?(\d{1,2}):(\d{1,2})[,.])"
      R"((\d{1,3})(.*)$)");
  return kRe;
}

// "HH:MM:SS.mmm" of the parts of a loose timing; the fraction's digits are the leading ones.
std::string Stamp(std::string_view h, std::string_view m, std::string_view s, std::string frac) {
  while (frac.size() < 3) frac += '0';
  auto two = [](std::string_view v) {
    return v.size() < 2 ? "0" + std::string(v) : std::string(v);
  };
  return two(h.empty() ? "0" : h) + ":" + two(m) + ":" + two(s) + "." + frac;
}

const RE2& FontTag() {
  static const RE2 kRe("(?i)</?font[^>]*>");
  return kRe;
}

// Control characters other than tab and carriage return have no place in a cue.
bool Control(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F;
}

// Where the cue being written stands in the output: the end of its timing line, so that a
// position read from its text can still be set there.
struct Cue {
  size_t timing_end = std::string::npos;
  bool placed = false;
};

// The WebVTT cue settings of a numpad alignment ("\an8" is top centre); empty for bottom centre,
// WebVTT's default.
std::string_view Placement(int an) {
  static constexpr std::string_view kSettings[] = {
      "",                       // 0: none
      " align:start",           // 1: bottom left
      "",                       // 2: bottom centre
      " align:end",             // 3: bottom right
      " line:50% align:start",  // 4: middle left
      " line:50%",              // 5: middle centre
      " line:50% align:end",    // 6: middle right
      " line:0 align:start",    // 7: top left
      " line:0",                // 8: top centre
      " line:0 align:end",      // 9: top right
  };
  return an >= 1 && an <= 9 ? kSettings[an] : std::string_view();
}

// The numpad alignment of a legacy "\a" value (1-3 bottom, +4 top, +8 middle).
int FromLegacyAlignment(int a) {
  const int column = a & 3;
  if (column == 0) return 0;
  if (a & 4) return 6 + column;
  if (a & 8) return 3 + column;
  return column;
}

// Text with its "{\...}" override blocks taken out: italic, bold and underline become WebVTT
// tags, the first alignment becomes settings of the cue's timing line, everything else goes.
std::string Overrides(std::string_view line, std::string& out, Cue& cue) {
  std::string text;
  text.reserve(line.size());
  while (!line.empty()) {
    const size_t open = line.find("{\\");
    if (open == std::string_view::npos) break;
    const size_t close = line.find('}', open);
    if (close == std::string_view::npos) break;
    text += line.substr(0, open);
    std::string_view block = line.substr(open + 1, close - open - 1);
    line.remove_prefix(close + 1);
    while (!block.empty()) {
      block.remove_prefix(1);  // the backslash
      const size_t next = block.find('\\');
      std::string_view tag = block.substr(0, next);
      block = next == std::string_view::npos ? std::string_view() : block.substr(next);
      auto number = [](std::string_view digits, int fallback) {
        if (digits.empty()) return fallback;
        int v = 0;
        for (char c : digits) {
          if (c < '0' || c > '9' || v > 100000) return fallback;
          v = v * 10 + (c - '0');
        }
        return v;
      };
      int an = 0;
      if (tag.starts_with("an")) {
        an = number(tag.substr(2), 0);
      } else if (tag.size() > 1 && tag[0] == 'a' && tag[1] >= '0' && tag[1] <= '9') {
        an = FromLegacyAlignment(number(tag.substr(1), 0));
      } else if (tag.size() >= 2 && tag.size() <= 4 &&
                 (tag[0] == 'i' || tag[0] == 'b' || tag[0] == 'u') &&
                 tag.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        const bool on = number(tag.substr(1), 0) != 0;
        text += on ? "<" : "</";
        text += tag[0];
        text += '>';
      }
      if (an != 0 && !cue.placed && cue.timing_end != std::string::npos) {
        cue.placed = true;
        out.insert(cue.timing_end, Placement(an));
      }
    }
  }
  text += line;
  return text;
}

void AppendLine(std::string_view raw, std::string& out, int& cues, Cue& cue) {
  std::string kept;
  if (std::ranges::any_of(raw, Control)) {
    for (char c : raw) {
      if (!Control(c)) kept += c;
    }
    raw = kept;
  }
  std::string_view line = raw;
  // Cheap tests first: most lines are neither timings nor hold a tag.
  if (line.find("-->") != std::string_view::npos) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
        RE2::PartialMatch(line, TimingLine())) {
      size_t at = out.size();
      out += line;
      for (int n = 0; n < 2; ++n) {
        at = out.find(',', at);
        if (at == std::string::npos) break;
        out[at++] = '.';
      }
      cue = {.timing_end = out.size()};
      out += '\n';
      ++cues;
      return;
    }
    std::string h1, m1, s1, f1, h2, m2, s2, f2, rest;
    if (!RE2::FullMatch(line, LooseTimingLine(), &h1, &m1, &s1, &f1, &h2, &m2, &s2, &f2, &rest)) {
      // A reader would take the line for a broken timing and drop the cue with it.
      return;
    }
    kept = Stamp(h1, m1, s1, f1) + " --> " + Stamp(h2, m2, s2, f2) + rest;
    if (rest.find('<') != std::string::npos) RE2::GlobalReplace(&kept, FontTag(), "");
    out += kept;
    cue = {.timing_end = out.size()};
    out += '\n';
    ++cues;
    return;
  }
  if (line.empty()) cue = {};
  std::string plain;
  if (line.find("{\\") != std::string_view::npos) {
    plain = Overrides(line, out, cue);
    line = plain;
  }
  if (line.find('<') == std::string_view::npos) {
    out += line;
    out += '\n';
    return;
  }
  std::string s(line);
  RE2::GlobalReplace(&s, FontTag(), "");
  out += s;
  out += '\n';
}

}  // namespace

std::string SRTToVTT(std::string_view srt, int* cues) {
  int timings = 0;
  if (srt.size() > 2 && srt.starts_with("\xEF\xBB\xBF")) srt.remove_prefix(3);
  std::string out;
  out.reserve(srt.size() + srt.size() / 16 + kHeader.size());
  out += kHeader;
  Cue cue;
  while (true) {
    size_t nl = srt.find('\n');
    std::string_view line = srt.substr(0, nl);
    // "\r\n" ends a line; a carriage return elsewhere stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    AppendLine(line, out, timings, cue);
    if (nl == std::string_view::npos) break;
    srt.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  if (cues != nullptr) *cues = timings;
  return out;
}

}  // namespace kavrin::subtitles
