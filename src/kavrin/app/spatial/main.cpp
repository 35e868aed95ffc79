// kavrin-spatial: renders object audio to 12 channels of PCM for the media worker. It takes no
// arguments; the decoding ffmpeg is FFMPEG_BIN, or "ffmpeg" on the program search path.
#include <cstdlib>
#include <string>

#include "kavrin/app/spatial/render.h"

int main() {
  const char* bin = std::getenv("FFMPEG_BIN");
  return kavrin::spatial::Render(bin != nullptr && *bin != '\0' ? bin : "ffmpeg");
}
