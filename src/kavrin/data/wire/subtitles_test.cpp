/*
 * Checks that a batch written with the multipart writer reads back unchanged, and that bad input
 * ends in the expected error text. The round trip collects the message in a string and replays it
 * through a reader with a chosen chunk size, so delimiters get split at different places. A shared
 * helper turns each part into a plain record, which lets whole batches be compared with one
 * equality. The failure cases feed hand-written messages straight to the batch reader.
 */
#include "kavrin/data/wire/subtitles.h"

#include <gtest/gtest.h>

namespace kavrin::wire {
namespace {

namespace http = base::http;

// Hands out its text a few bytes at a time, so that boundaries fall across reads.
class Trickle : public http::Reader {
 public:
  Trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The end is reported as an error value, not as a count of zero.
    if (off_ >= s_.size()) return http::ErrEOF.ToError();
    // With step 5, a 64-byte buffer and 3 bytes left, this hands out 3.
    size_t n = std::min({step_, buf.size(), s_.size() - off_});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

struct Got {
  int64_t index;
  std::string type, body;
  bool operator==(const Got&) const = default;
};

// Reads every part whole, or only its first byte when skim is set.
base::Status ReadAllParts(const std::string& type, http::Reader& body, std::vector<Got>* out,
                          bool skim = false) {
  return ReadSubtitleBatch(type, body, [&](int64_t index, std::string_view t, http::Reader& part) {
    std::string text;
    if (skim) {
      char c;
      // A failed read leaves text empty, so in this mode a part without a body is recorded with an
      // empty string and the handler still returns Ok.
      if (auto n = part.Read(std::span<char>(&c, 1)); n) text = c;
    } else if (auto all = http::ReadAll(part); all) {
      text = *all;
    } else {
      return base::Status(all.error());
    }
    out->push_back({index, std::string(t), text});
    return base::Ok();
  });
}

TEST(SubtitleBatch, WrittenPartsReadBack) {
  std::string wire;
  MultipartWriter w(
      [&](std::string_view p) {
        wire.append(p);
        return base::Ok();
      },
      "b0und");
  // A body that holds the start of the delimiter must not end its part.
  const std::string tricky = "1\n00:00:01,000 --> 00:00:02,000\n\r\n--b0un\r\n--b0unt\n";
  http::StringReader a(tricky), b("WEBVTT\n"), empty("");
  ASSERT_TRUE(WriteSubtitlePart(w, 3, "application/x-subrip; charset=utf-8", a));
  ASSERT_TRUE(WriteSubtitlePart(w, 12, "text/vtt", b));
  ASSERT_TRUE(WriteSubtitlePart(w, 2, "text/vtt", empty));
  ASSERT_TRUE(w.Close());
  EXPECT_TRUE(
      wire.starts_with("--b0und\r\nContent-Type: application/x-subrip; "
                       "charset=utf-8\r\nX-Subtitle-Index: 3\r\n\r\n"))
      << wire;
  const std::vector<Got> want = {{3, "application/x-subrip; charset=utf-8", tricky},
                                 {12, "text/vtt", "WEBVTT\n"},
                                 {2, "text/vtt", ""}};
  // Step 1 cuts every delimiter and header line apart, 7 cuts at shifting offsets, and 65536 is
  // larger than the whole message.
  for (size_t step : {1, 7, 1 << 16}) {
    std::vector<Got> got;
    Trickle body(wire, step);
    auto st = ReadAllParts(w.ContentType(), body, &got);
    ASSERT_TRUE(st) << step << ": " << st.error().Message();
    EXPECT_EQ(got, want) << step;
  }
  // What a handler leaves unread is skipped.
  std::vector<Got> skimmed;
  Trickle body(wire, 5);
  // The boundary is quoted here, while ContentType() gives it bare; both forms must parse.
  ASSERT_TRUE(ReadAllParts("multipart/mixed; boundary=\"b0und\"", body, &skimmed, true));
  ASSERT_EQ(skimmed.size(), 3u);
  EXPECT_EQ(skimmed[1].body, "W");
}

TEST(SubtitleBatch, Failures) {
  // Stops right after the body with no delimiter behind it: on its own it is a truncated message,
  // and the last check below appends the rest to complete it.
  const std::string part = "--b\r\nContent-Type: text/vtt\r\nX-Subtitle-Index: 2\r\n\r\nWEBVTT";
  struct Case {
    std::string type, wire, error;
  } cases[] = {
      {"text/plain", "", "unexpected subtitle batch type \"text/plain\""},
      {"multipart/mixed", "", "unexpected subtitle batch type \"multipart/mixed\""},
      {"multipart/mixed; boundary=b", "--b\r\nContent-Type: text/vtt\r\n\r\nWEBVTT\r\n--b--\r\n",
       "subtitle batch part without a stream index"},
      {"multipart/mixed; boundary=b",
       "--b\r\nContent-Type: text/vtt\r\nX-Subtitle-Index: 2x\r\n\r\nWEBVTT\r\n--b--\r\n",
       "subtitle batch part without a stream index"},
      // A message cut short is not a complete batch.
      {"multipart/mixed; boundary=b", part, "multipart: unexpected end of the message"},
  };
  for (const auto& c : cases) {
    std::vector<Got> got;
    http::StringReader body(c.wire);
    auto st = ReadAllParts(c.type, body, &got);
    ASSERT_FALSE(st) << c.type << " " << c.wire;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The handler's error stops the reading.
  http::StringReader body(part + "\r\n--b\r\nX-Subtitle-Index: 3\r\n\r\nx\r\n--b--\r\n");
  // The message holds a second valid part, so a count of 1 shows that reading stopped at the error
  // and did not merely run out of parts.
  int calls = 0;
  auto st = ReadSubtitleBatch("multipart/mixed; boundary=b", body,
                              [&](int64_t, std::string_view, http::Reader&) {
                                ++calls;
                                return base::Status(base::Error("stop"));
                              });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kavrin::wire
