#include "kavrin/app/spatial/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.h"

namespace kavrin::spatial {
namespace {

// The decoded channels become a 7.1 bed through ffmpeg's rematrixing, reordered from ffmpeg's
// 7.1 (FL FR FC LFE BL BR SL SR) to the renderer's (FL FR FC LFE SL SR BL BR), followed by four
// silent heights ("12C": 12 channels without a named layout, a form every ffmpeg since 5
// parses). The frame log gives the first frame's time.
constexpr std::string_view kGraph =
    "aresample=48000,aformat=sample_fmts=flt:channel_layouts=7.1,"
    "pan=12C|c0=c0|c1=c1|c2=c2|c3=c3|c4=c6|c5=c7|c6=c4|c7=c5|"
    "c8=0*c0|c9=0*c0|c10=0*c0|c11=0*c0,ashowinfo";

void WriteErr(std::string_view s) {
  std::string line(s);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::string> RenderArgs() {
  return {"-hide_banner", "-nostdin",          "-nostats", "-loglevel", "info", "-copyts",
          "-f",           "matroska",          "-i",       "pipe:0",    "-map", "0:a:0",
          "-af",          std::string(kGraph), "-f",       "f32le",     "-ar",  "48000",
          "pipe:1"};
}

std::optional<double> FrameTime(std::string_view line) {
  constexpr std::string_view kKey = "pts_time:";
  size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(line.substr(at + kKey.size()));
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str() || errno != 0) return std::nullopt;
  if (*end != '\0' && *end != ' ') return std::nullopt;
  return v;
}

int Render(const std::string& ffmpeg) {
  int log[2];
  if (::pipe2(log, O_CLOEXEC) != 0) {
    WriteErr("error=no pipe for the decoder's log");
    return 1;
  }
  base::Command cmd{.program = ffmpeg, .args = RenderArgs()};
  cmd.stdin_fd = 0;
  cmd.stdout_fd = 1;
  cmd.stderr_fd = log[1];
  auto p = base::Process::Start(base::Context::Background(), std::move(cmd));
  ::close(log[1]);
  if (!p) {
    ::close(log[0]);
    WriteErr("error=start the decoder: " + p.error().Message());
    return 1;
  }
  // The decoder writes the PCM itself; this process only reads its log.
  bool started = false;
  std::string buf;
  std::string last;  // the decoder's last diagnostic, for the error line
  char chunk[4096];
  auto line = [&](std::string_view l) {
    if (auto t = FrameTime(l)) {
      if (!started) WriteErr(fmt::format("start={:.6f}", *t));
      started = true;
      return;
    }
    if (l.find("Parsed_ashowinfo") != std::string_view::npos || l.empty()) return;
    last = std::string(l);
    WriteErr(l);
  };
  for (;;) {
    ssize_t n = ::read(log[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      line(std::string_view(buf).substr(0, pos));
      buf.erase(0, pos + 1);
    }
  }
  if (!buf.empty()) line(buf);
  ::close(log[0]);
  auto st = (*p)->Wait();
  if (!st) {
    WriteErr("error=decoder: " + st.error().Message());
    return 1;
  }
  if (!st->Success()) {
    WriteErr(fmt::format("error=decoder: {}{}{}", st->String(), last.empty() ? "" : ": ", last));
    return 1;
  }
  if (!started) {
    WriteErr("error=no audio in the input");
    return 1;
  }
  return 0;
}

}  // namespace kavrin::spatial
