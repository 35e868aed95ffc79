// The QMF-domain tools of the decoder (companding, A-SPX, A-CPL) as the element parsers and the
// renderer use them: their syntax read into the element frame and state, and the QMF-domain
// half of rendering (analysis, companding, A-SPX, A-CPL, synthesis).
#pragma once

#include <memory>

#include "media/ac4/elements.h"

namespace salverin::media::ac4 {

// The tools for one decoder (they keep no state of their own; the state lives in the decoder's
// element state).
std::shared_ptr<QmfTools> NewQmfTools();

}  // namespace salverin::media::ac4
