// Which network tuners the media worker and the farm may reach: the one rule both apply to a
// tuner address, so that a tuner one of them takes the other takes too, and a tuner one refuses
// the other refuses with the same sentence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::media::session {

// What a refusal of the rule wraps: the tuner's host is neither on this computer nor on the
// local network, nor named in TUNER_HOSTS.
inline const base::Sentinel ErrTunerNotAllowed{"tuner not allowed"};

// The hosts of TUNER_HOSTS: entries separated by commas, each a host name, an IPv4 or IPv6
// address (with or without brackets) or a tuner address whose host counts; blank entries are
// skipped. Refused: an entry TunerURL refuses, named with the setting.
base::Result<std::vector<std::string>> TunerHosts(std::string_view text);

// The tuner address in TunerURL's form when it may be used: its host is on this computer (a
// loopback address, "localhost"), on the local network (a private, unique-local or link-local
// address, an mDNS name ending in ".local") or one of allowed (TunerHosts' entries; names
// compare without case, addresses by value, an IPv4 address inside IPv6 as itself). A name is
// judged by its text and never looked up, so every machine of the household gives the same
// answer for it. Otherwise an error wrapping ErrTunerNotAllowed whose message names the host
// and TUNER_HOSTS; TunerURL's errors pass as they are.
base::Result<std::string> AllowedTunerURL(std::string_view address,
                                          const std::vector<std::string>& allowed);

}  // namespace salverin::media::session
