// The table of contents at the start of every AC-4 raw frame.
//
// ParseTOC keeps what the decoder needs to find and decode one channel-coded substream: the
// stream parameters, the presentations with their substreams or substream-group references,
// the substream groups, the substream sizes and the table's own length. Everything else is read
// and dropped; no value is judged here (reserved modes and rates are returned as read).
// Object-coded substream groups are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrUnsupportedStreamFeature{"ac4: unsupported stream feature"};

struct SubstreamInfo {
  int channel_mode = 0;
  bool back_channels_4 = false;  // channel modes 11 to 14, version 2 and later
  bool centre_present = false;
  int top_channels = 0;
  std::vector<bool> iframe;  // one flag per frame-rate-factor step
  int index = -1;            // substream_index; -1 when the group sends none
  bool object_coded = false;
  bool ajoc = false;
  int sus_ver = 0;
};

struct Presentation {
  int config = -1;  // presentation_config; -1 for a single substream (or group)
  int version = 0;
  int id = 0;
  int frame_rate_factor = 1;
  bool enabled = true;
  std::vector<int> group_indexes;         // version 2 and later
  int pres_substream = -1;                // version 2 and later
  std::vector<SubstreamInfo> substreams;  // versions 0 and 1
};

struct SubstreamGroup {
  bool substreams_present = false;
  bool hsf_ext = false;
  bool channel_coded = false;
  std::vector<SubstreamInfo> substreams;
  int content_classifier = 0;
  std::string language;
};

struct TOC {
  int bitstream_version = 0;
  int sequence_counter = 0;
  int fs_index = 0;  // 0 44.1 kHz, 1 48 kHz
  int frame_rate_index = 0;
  bool iframe_global = false;
  int64_t payload_base = 0;
  std::vector<Presentation> presentations;
  std::vector<SubstreamGroup> groups;    // version 2 and later
  std::vector<int64_t> substream_sizes;  // bytes; the single value -1 when none are sent
  int64_t size = 0;                      // bytes of the table itself
};

base::Result<TOC> ParseTOC(std::span<const uint8_t> frame);

}  // namespace salverin::media::ac4
