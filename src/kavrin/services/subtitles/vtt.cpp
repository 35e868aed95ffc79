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

void AppendLine(std::string_view raw, std::string& out, int& cues) {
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
    line = kept;
    ++cues;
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
  while (true) {
    size_t nl = srt.find('\n');
    std::string_view line = srt.substr(0, nl);
    // "\r\n" ends a line; a carriage return elsewhere stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    AppendLine(line, out, timings);
    if (nl == std::string_view::npos) break;
    srt.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  if (cues != nullptr) *cues = timings;
  return out;
}

}  // namespace kavrin::subtitles
