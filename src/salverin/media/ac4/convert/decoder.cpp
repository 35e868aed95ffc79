/*
 * Supplies a decoder factory that yields a null pointer, so callers must test it.
 */
#include "salverin/media/ac4/convert/convert.h"

namespace salverin::media::ac4::convert {

std::unique_ptr<FrameDecoder> NewAC4Decoder() { return nullptr; }

}  // namespace salverin::media::ac4::convert
