// The bounds of a call relayed to a media worker, and what of its reply reaches the player.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"

namespace kavrin::playback {

// A worker that stops answering ends the call with this (status 502).
inline const base::Sentinel ErrWorkerStalled{"the worker stopped answering"};

// Bounds that the worker's pace cannot stretch: the reply's header must come within `answer`
// (a worker waits up to 90 s for a segment to be made); after that the time spent waiting on the
// worker's bytes, summed over the whole body, may reach `stall` plus one second for every
// `min_rate` bytes received. Time the player takes to read does not count.
struct RelayLimits {
  base::Duration answer = std::chrono::seconds(120);
  base::Duration stall = std::chrono::seconds(30);
  double min_rate = 64 << 10;  // bytes per second
};

// Sends out through client with ctx and the limits; the reply's body fails with
// ErrWorkerStalled once the worker used up its waiting time. Past the header, ending ctx also
// ends the call.
base::Result<base::http::Response> ForwardWithin(const base::Context& ctx,
                                                 base::http::Client& client,
                                                 base::http::Request& out,
                                                 const RelayLimits& limits = {});

// The Content-Type a relayed reply carries for the worker's: the media types a reply of the
// byte path may have (video, audio, playlists, subtitles, plain text and JSON for errors), with
// their parameters; anything else, or none, becomes application/octet-stream.
std::string RelayContentType(std::string_view upstream);

}  // namespace kavrin::playback
