// The tracker's own record of one play session, and the arguments that open a session and report a
// relayed transfer. Only copies of the public view leave the tracker.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/time.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/player.h"
#include "kavrin/data/store/files.h"
#include "kavrin/services/live/records.h"

namespace kavrin::live {

// What the playback service knows when it opens a session.
struct SessionStart {
  std::string id;
  std::string user_id;
  std::string user_name;
  // The paired device that asked; heartbeats and ends must come from it.
  std::string device_id;
  store::MediaFile file;
  hls::Manifest manifest;
  std::string mode;  // "direct" or "hls"
  std::string remote_addr;
  std::string user_agent;
  std::string device;  // device phrase
  std::optional<hls::Player> player;
};

// One segment or file relayed to a player.
struct SegmentTransfer {
  std::string variant;  // variant id, audio track id or "original"
  std::string user_agent;
  std::string worker;
  int64_t bytes = 0;
  base::Duration ttfb{};
  base::Duration total{};
};

struct TransferRecord {
  base::Time at{};
  int64_t bytes = 0;
  base::Duration ttfb{};
  base::Duration total{};
};

struct SessionRecord {
  Session view;
  store::MediaFile file;
  hls::Manifest manifest;
  std::string device_id;
  std::deque<TransferRecord> transfers;  // the newest 20, oldest first
  bool dirty = false;
  bool persisted = false;
  bool ended = false;
  bool pending = false;
  // Counts the changes, so a write of an older copy does not clear dirty.
  int64_t revision = 0;
  base::Duration watched{};
  base::Time last_beat{};
  std::string last_state;
  std::string spatial;
  base::Time spatial_at{};

  void Touch() {
    dirty = true;
    ++revision;
  }
};

}  // namespace kavrin::live
