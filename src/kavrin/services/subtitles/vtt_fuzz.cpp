// Fuzz target for SRT files found beside media: any bytes must give WebVTT text that starts with
// its header and carries no NUL byte, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavrin/services/subtitles/vtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view srt(reinterpret_cast<const char*>(data), size);
  int cues = -1;
  std::string vtt = kavrin::subtitles::SRTToVTT(srt, &cues);
  if (cues < 0) std::abort();
  if (!vtt.starts_with("WEBVTT")) std::abort();
  if (vtt.find('\0') != std::string::npos) std::abort();
  return 0;
}
