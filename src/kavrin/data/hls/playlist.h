// The texts of the HLS playlists of a session (master, media and subtitle playlists, version 7,
// fragmented-MP4 segments) and the reading of segment names. Pure computation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/hls/manifest.h"

namespace kavrin::hls {

// Resource names inside one session.
inline constexpr std::string_view kInitSegment = "init.mp4";
inline constexpr std::string_view kSubtitleFile = "full.vtt";
inline constexpr std::string_view kPlaylistFile = "index.m3u8";

// The name of media segment i: "seg0.m4s", "seg1.m4s", ...
std::string SegmentName(int64_t i);

// A quoted attribute value: double quotes removed, line feeds and carriage returns turned into
// blanks, enclosed in double quotes.
std::string Quote(std::string_view s);

// The URI of segment i.
using SegmentURI = std::function<std::string(int64_t)>;
// The URI of the playlist of a variant, audio or subtitle rendition, from its id.
using PlaylistURI = std::function<std::string(std::string_view)>;

// The VOD media playlist of one rendition cut at `boundaries`.
std::string MediaPlaylist(const std::vector<double>& boundaries, std::string_view init_uri,
                          const SegmentURI& segment_uri, double duration_s);

// The master playlist. The chosen audio rendition's name is the default of every audio group
// that holds it; without a chosen audio id the tracks' own default flags hold.
std::string MasterPlaylist(const std::vector<Variant>& variants,
                           const std::vector<AudioTrack>& audio,
                           const std::vector<SubtitleTrack>& subtitles, std::string_view audio_id,
                           std::string_view subtitle_id, const PlaylistURI& uri);

// The one-segment playlist of a whole subtitle file.
std::string SubtitlePlaylist(std::string_view uri, double duration_s);

// The index of a segment name such as "seg12.m4s" (anything after ".m4s", such as a query
// string, is ignored); nothing for any other name or a negative index.
std::optional<int64_t> ParseSegmentName(std::string_view name);

}  // namespace kavrin::hls
