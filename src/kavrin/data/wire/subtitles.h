// The subtitle batch reply shared by the media worker and the server: a multipart/mixed message
// with one part per extracted track, each part carrying its "Content-Type" and its stream index in
// "X-Subtitle-Index".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"

namespace kavrin::wire {

// Writes a multipart/mixed message part by part through a sink.
class MultipartWriter {
 public:
  using Sink = std::function<base::Status(std::string_view)>;
  MultipartWriter(Sink sink, std::string boundary)
      : sink_(std::move(sink)), boundary_(std::move(boundary)) {}

  // "multipart/mixed; boundary=<boundary>".
  std::string ContentType() const;
  const std::string& Boundary() const { return boundary_; }
  // Starts a part with its headers, in order; its body follows through Write.
  base::Status CreatePart(const std::vector<std::pair<std::string, std::string>>& headers);
  base::Status Write(std::string_view data) { return sink_(data); }
  // The closing boundary.
  base::Status Close();

 private:
  Sink sink_;
  std::string boundary_;
  bool first_ = true;
};

// A boundary of 30 random hex digits.
base::Result<std::string> NewBoundary();

// One part of a batch: the headers "Content-Type" (the given type) and "X-Subtitle-Index" (the
// index in decimal), then everything the reader holds. Returns the first error.
base::Status WriteSubtitlePart(MultipartWriter& w, int64_t index, std::string_view content_type,
                               base::http::Reader& body);

// Receives one part: its stream index, its content type and its body. Whatever it leaves unread
// is skipped; an error stops the reading and is returned.
using SubtitlePartFunc = std::function<base::Status(int64_t index, std::string_view content_type,
                                                    base::http::Reader& body)>;

// Reads a batch reply part by part: "unexpected subtitle batch type \"...\"" unless the type is
// multipart/mixed with a boundary, "subtitle batch part without a stream index" for a part
// whose index is missing or not an integer, and any other reading error as it is.
base::Status ReadSubtitleBatch(std::string_view content_type, base::http::Reader& body,
                               const SubtitlePartFunc& fn);

}  // namespace kavrin::wire
