#include "kavrin/services/subtitles/vtt.h"

#include <re2/re2.h>

namespace kavrin::subtitles {
namespace {

constexpr std::string_view kHeader = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

const RE2& TimingLine() {
  static const RE2 kRe(R"(^(\d+):(\d{2}):(\d{2}),(\d{3})\s*-->\s*(\d+):(\d{2}):(\d{2}),(\d{3}))");
  return kRe;
}

const RE2& FontTag() {
  static const RE2 kRe("(?i)</?font[^>]*>");
  return kRe;
}

void AppendLine(std::string_view line, std::string& out) {
  // Cheap tests first: most lines are neither timings nor hold a tag.
  if (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
      line.find("-->") != std::string_view::npos && RE2::PartialMatch(line, TimingLine())) {
    size_t at = out.size();
    out += line;
    for (int n = 0; n < 2; ++n) {
      at = out.find(',', at);
      if (at == std::string::npos) break;
      out[at++] = '.';
    }
    out += '\n';
    return;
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

std::string SRTToVTT(std::string_view srt) {
  if (srt.size() > 2 && srt.starts_with("\xEF\xBB\xBF")) srt.remove_prefix(3);
  std::string out;
  out.reserve(srt.size() + srt.size() / 16 + kHeader.size());
  out += kHeader;
  while (true) {
    size_t nl = srt.find('\n');
    std::string_view line = srt.substr(0, nl);
    // "\r\n" ends a line; a carriage return elsewhere stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    AppendLine(line, out);
    if (nl == std::string_view::npos) break;
    srt.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

}  // namespace kavrin::subtitles
