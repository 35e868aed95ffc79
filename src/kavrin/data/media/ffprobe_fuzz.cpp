// Fuzz target for ffprobe's JSON output as the media server reads it: any output must end in a
// description or an error, and a description must survive what the server does with it next
// (labels, badges, codec strings) and the trip through its stored JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace media = kavrin::media;
  auto info = media::ParseFFprobe(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  (void)info->AudioLabels();
  (void)media::Badges("/media/film.mkv", *info);
  (void)media::DirectPlayable(*info);
  for (const media::Stream& s : info->streams) {
    (void)media::StreamTitle(s);
    (void)media::VideoCodecString(s);
    (void)media::AudioFormat(s);
    (void)media::ChannelLayout(s);
  }
  // The description is stored as JSON with the file and read back later.
  nlohmann::json stored = *info;
  media::Info back;
  try {
    back = nlohmann::json::parse(stored.dump()).get<media::Info>();
  } catch (const nlohmann::json::exception&) {
    std::abort();  // a stored description that cannot be read again
  }
  return 0;
}
