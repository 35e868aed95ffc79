// Packet timing of a file's first video stream: how much picture it really holds, and where its
// timestamps jump, leave gaps or are flagged corrupt. Both scans read ffprobe's packet list as
// comma-separated text while ffprobe is still writing it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::probe {

inline const base::Sentinel ErrNoVideoPackets{"no video packets with timestamps"};

// The result of a health scan.
struct Health {
  int packets = 0;     // packets with a readable timestamp
  int back_jumps = 0;  // timestamps that went back by more than 0.5 s
  int gaps = 0;        // timestamps that went forward by more than 1.0 s
  int corrupt = 0;     // packets ffprobe flags as corrupt
  double first_s = 0;  // timeline position of the first problem, 0 when there is none
  double last_s = 0;   // timeline position of the latest problem, 0 when there is none

  bool operator==(const Health&) const = default;
};

// The next line of a text stream, nothing at its end, or a read error.
using LineSource = std::function<base::Result<std::optional<std::string>>()>;

// Lines of text held in memory, with the same line limit as a pipe reader.
LineSource LinesOf(std::string_view text);

std::vector<std::string> DurationArgs(std::string_view path);
std::vector<std::string> HealthArgs(std::string_view path);

// The seconds of picture the first video stream covers, summed over its continuous runs.
base::Result<double> PacketDuration(const base::Context& ctx, const std::string& ffprobe,
                                    std::string_view path);
base::Result<double> ParsePacketDuration(const LineSource& lines);

// Timestamp jumps, gaps and corrupt packets of the first video stream.
base::Result<Health> SourceHealth(const base::Context& ctx, const std::string& ffprobe,
                                  std::string_view path);
base::Result<Health> ParseHealth(const LineSource& lines);

}  // namespace salverin::media::probe
