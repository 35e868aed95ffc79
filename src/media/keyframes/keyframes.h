// The times of a media file's video keyframes, which on-demand HLS segments must start on.
//
// Read prefers the container's own index, which costs a few reads: the Cues of a Matroska or
// WebM file, or the sync-sample table of the first video track of an MP4 or QuickTime file. Only
// when that fails does it have ffprobe scan every video packet of the file.
//
// The container readers take outside input: they never loop, and never allocate more than the
// file could hold, whatever the bytes claim.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::keyframes {

inline const base::Sentinel ErrEOF{"EOF"};
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

inline constexpr std::string_view kSourceMKVCues = "mkv-cues";
inline constexpr std::string_view kSourceMP4Stss = "mp4-stss";
inline constexpr std::string_view kSourceFFprobe = "ffprobe";

struct Result {
  std::vector<double> times;  // keyframe times in seconds; "keyframes", null when empty
  std::string source;         // "mkv-cues", "mp4-stss" or "ffprobe"

  bool operator==(const Result&) const = default;
};

void to_json(nlohmann::json& j, const Result& r);
void to_json(nlohmann::ordered_json& j, const Result& r);
void from_json(const nlohmann::json& j, Result& r);

// Random access to the bytes of a file (or of a buffer, for tests and fuzzing).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off; fewer only at the end of the data (0 there).
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) = 0;
  virtual uint64_t Size() const = 0;
};

// A ReaderAt over bytes in memory.
class BytesReader : public ReaderAt {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override;
  uint64_t Size() const override { return data_.size(); }

 private:
  std::string_view data_;
};

// The keyframe times from the container's own index: the Matroska Cues when the data starts
// with the EBML magic, else the MP4 sync-sample table. Fails when the index is missing or
// malformed (the caller then scans with ffprobe).
base::Result<Result> ReadContainer(ReaderAt& r);

// The keyframe times of the file at path: from its index, else from an ffprobe packet scan
// (bounded by ctx and by 45 minutes). A file shorter than 4 bytes fails with an end-of-file
// error and nothing else is tried.
base::Result<Result> Read(const base::Context& ctx, const std::string& ffprobe,
                          const std::string& path);

// The ffprobe scan alone.
base::Result<std::vector<double>> ScanPackets(const base::Context& ctx, const std::string& ffprobe,
                                              const std::string& path);

// Keyframe times from lines of ffprobe's "csv=p=0" packet output (pts_time,dts_time,flags).
std::vector<double> ParsePacketLines(std::string_view text);

}  // namespace salverin::media::keyframes
