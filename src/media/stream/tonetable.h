// The software tone mapping of a PQ film as one 3D table. The filters that compute it for every
// pixel (linear light and BT.709 primaries in floating point, the curve, BT.709's transfer) cost
// more than the decode and the encode together at 1080p; the same conversions sampled on a grid
// of the PQ-coded colours and read with tetrahedral interpolation cost about a third of that.
// The table depends only on the curve and on the film's peak, so a folder keeps one per peak.
#pragma once

#include <string>

#include "media/stream/vod.h"

namespace salverin::media::stream {

// Points on each axis of the table.
inline constexpr int kToneTableSize = 33;

// The name of the table file the run of vod reads ("tonemap-mobius-10.000.cube"), or empty when
// its filters compute the tone mapping themselves: the video is not re-encoded, is not HDR10
// with a known peak, is not tone-mapped, or asks for a curve the table does not hold.
std::string ToneTableName(const VOD& vod);

// The table of the Möbius curve for a film whose peak is `peak` (units of 100 cd/m²), in the
// .cube text form: from PQ-coded BT.2020 RGB to BT.709 RGB for a display of gamma 2.4, red
// varying fastest.
std::string ToneTable(double peak, int size = kToneTableSize);

// The VOD with tone_table naming the table file in folder, written there first when it is not
// yet; unchanged when the run needs no table, or when the file cannot be written (the filters
// then compute the tone mapping).
VOD WithToneTable(const VOD& vod, const std::string& folder);

}  // namespace salverin::media::stream
