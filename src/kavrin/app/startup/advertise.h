// LAN discovery of the running server: the broadcast responder and the multicast DNS
// advertisement, both following the server's name in the settings.
#pragma once

#include <functional>
#include <string>

#include "kavrin/data/settings/service.h"

namespace kavrin::startup {

// Starts discovery for the server listening on listen_addr ("host:port"): the responder on UDP
// port 34200 and the advertisement of the name in the settings, re-registered when the settings
// change. Never fails: every failure is logged and leaves less advertising; nothing starts when
// listen_addr has no port. The result stops both; it is called once. (KAVRIN_DISCOVERY=off,
// read into the configuration, keeps the server from calling it.)
std::function<void()> Advertise(settings::Service* settings, const std::string& listen_addr,
                                const std::string& version);

// The client identifier the server sends to Plex: "kavrin-" and 16 hexadecimal digits derived
// from the worker token, so that Plex sees one stable client across restarts.
std::string PlexClientID(const std::string& worker_token);

}  // namespace kavrin::startup
