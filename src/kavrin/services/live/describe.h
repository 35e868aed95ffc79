// How the tracker describes a session's picture and sound, the short labels it uses, the names it
// gives to clients and devices from User-Agent texts and device names, and the delivery summary
// of past plays per library and device kind. Pure computation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/services/live/session.h"

namespace kavrin::live {

// "" for 0 or less, "640 kbps" below 1000, else megabits with one decimal ("1.5 Mbps", "8 Mbps").
std::string KbpsLabel(int64_t kbps);
// "HEVC 10-bit 4K HDR", "H.264 1080p".
std::string VideoSource(const media::Stream& s);
// "H.264 1080p 8 Mbps"; "" for a copy.
std::string VideoTarget(const hls::Encode& e);
// "AAC Stereo 192 kbps"; "" for a copy.
std::string AudioTarget(const hls::Encode& e);

// Fill the session's view from its file and manifest.
void DescribeDirect(SessionRecord& s);
void DescribeVariant(SessionRecord& s, std::string_view variant_id);
void DescribeAudio(SessionRecord& s, std::string_view track_id);

// "as_is", "picture_converted", "sound_converted", "repackaged" or "".
std::string DeliveryClass(std::string_view mode, std::string_view video_mode,
                          std::string_view audio_mode);

// "Chrome on Android", "Edge on Windows", "VLC".
std::string ClientName(std::string_view user_agent);
// "Roku", "Apple TV", "browser", ... or "".
std::string DeviceKind(std::string_view user_agent);
// "this Apple TV", "Kitchen iPad", "this Roku" or "".
std::string DevicePhrase(std::string_view device, std::string_view user_agent);
// "apple_tv", "iphone", "ipad", "mac", "roku", "browser" or "": the first text that names one
// decides.
std::string PlaybackDevice(std::initializer_list<std::string_view> texts);

struct DeliveryCounts {
  int64_t plays = 0;
  int64_t as_is = 0;
  int64_t repackaged = 0;
  int64_t sound_converted = 0;
  int64_t picture_converted = 0;
  bool operator==(const DeliveryCounts&) const = default;
};

struct DeviceDeliveries {
  std::string kind;
  DeliveryCounts counts;
  bool operator==(const DeviceDeliveries&) const = default;
};

struct LibraryDeliveries {
  std::string id;
  std::string name;
  DeliveryCounts total;
  std::vector<DeviceDeliveries> devices;
};

// Plays per library and device kind by delivery class, libraries with the most plays first.
std::vector<LibraryDeliveries> SummarizeDeliveries(const std::vector<store::DeliveryRow>& rows);

void to_json(nlohmann::ordered_json& j, const DeliveryCounts& v);
void to_json(nlohmann::ordered_json& j, const DeviceDeliveries& v);
void to_json(nlohmann::ordered_json& j, const LibraryDeliveries& v);

}  // namespace kavrin::live
