// The I-frame trick-play track: each tile of a thumbnail sprite sheet as one H.264 IDR picture,
// each picture one fragment of a fragmented MP4 file, described by an I-frames-only HLS media
// playlist with byte ranges into that one file and by the EXT-X-I-FRAME-STREAM-INF line of a
// master playlist. Everything is built in memory from the decoded sheet; nothing is read or
// written here. Error messages begin with "iframes: ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/data/iframes/image.h"

namespace kavrin::iframes {

// The geometry of a sprite sheet. Tiles lie in rows from the top, each row from the left: tile i
// is in column i mod columns and row i div columns of the grid that starts at the image's corner.
struct Sheet {
  int width = 0;    // of one tile, pixels
  int height = 0;   // of one tile, pixels
  int columns = 0;  // tiles per row
  int count = 0;    // tiles
  double interval_s = 0;
};

// The sheet's fields in braces, each as name, colon and value ("{Width:320 Height:180
// Columns:10 Count:100 IntervalS:10}"), numbers in their shortest decimal form.
std::string SheetText(const Sheet& s);

// Whether the writers can make something of the sheet: tiles at least 2 × 2 pixels, at least one
// column and one tile, and an interval of at least a millisecond whose milliseconds fit 32 bits.
bool ValidSheet(const Sheet& s);
// Whether the image is large enough for the sheet: as wide as min(count, columns) tiles and as
// high as the rows that count tiles take.
bool ImageFits(const Image& image, const Sheet& s);
// "(width,height)": the size as the writers' messages print it.
std::string SizeText(const Image& image);

// Where one fragment lies in the track's bytes.
struct Range {
  int64_t offset = 0;
  int64_t length = 0;
};

struct Track {
  std::string data;  // the initialisation segment, then one fragment per tile in tile order
  int64_t init_size = 0;
  std::vector<Range> fragments;
  double interval_s = 0;
  int width = 0;   // the sheet's tile width rounded down to an even number
  int height = 0;  // the same for the height

  // The I-frames-only media playlist; uri names the MP4 file for the map and every fragment.
  std::string Playlist(std::string_view uri) const;
};

// The track of the sheet on the decoded image. Fails with "iframes: invalid sheet ..." or
// "iframes: image (w,h) is smaller than N tiles of WxH".
base::Result<Track> Encode(const Image& image, const Sheet& sheet);

// The master playlist's EXT-X-I-FRAME-STREAM-INF line for the track, ending in a line feed; uri
// names the media playlist.
std::string StreamInf(const Track& track, std::string_view uri);

// The initialisation segment (ftyp and moov) for pictures of width × height, the two parameter
// sets and the timescale.
std::string InitSegment(int width, int height, std::string_view sps, std::string_view pps,
                        uint32_t timescale);
// One fragment (moof and mdat) holding one sync sample.
std::string Fragment(uint32_t sequence, uint64_t decode_time, uint32_t duration,
                     std::string_view sample);

}  // namespace kavrin::iframes
