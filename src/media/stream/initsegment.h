// The rewriting of an MP4 initialisation segment that a segment run wrote, before players get it.
#pragma once

#include <string>

namespace salverin::media::stream {

// Renames the Dolby Vision configuration boxes ("dvcC", "dvvC", "dvwC") of the video sample
// entries of an MP4 initialisation segment to "free", keeping their lengths, so that a player
// reads the picture as its base layer. The walk follows the box tree (moov, trak, mdia with a
// "vide" handler, minf, stbl, stsd, sample entry); the same four bytes anywhere else (a title,
// another track, sample data) stay, and so do malformed or truncated boxes.
void NeutralizeDolbyVision(std::string& data);

}  // namespace salverin::media::stream
