/*
 * Drives the worker's subtitle routes over HTTP through the fleet's tunnel and checks status,
 * headers, body and trailer together. A test starts the worker with a chosen environment, builds
 * its input (a generated film or a drawn picture track) and sends requests through Do. The trailer
 * matters as much as the status, since a streamed reply can fail after its 200. Tests that make
 * the worker write temporary files also check that none are left behind.
 */
#include "kavrin/data/wire/subtitles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "kavrin/localworker/worker/media_testing.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"
#include "media/ocr/testing.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

using media_testing::HaveFFmpeg;
using media_testing::RunFFmpeg;
using media_testing::WriteFile;

// A VobSub Matroska file whose one picture cue reads "HELLO WORLD" from 1 s to 2 s.
std::string PictureTrack() {
  namespace t = ocr::testing;
  // The cue starts at 1000 ms and lasts 1000 ms, so it ends at 2 s.
  std::string spu = t::EncodeSPU(t::DrawText("HELLO WORLD", 4), 80, 380, 88);
  return t::VobSubMatroska({{1000, 1000, spu}});
}

// The status stays 0 when the request itself failed, which matches no status a test expects.
struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  http::Header trailer;
};

// A worker over a temporary media root, connected through a real tunnel. The Fleet stops the
// tunnel and its hub with the fixture, also after a failed assertion.
class SubtitleRoutes : public ::testing::Test, protected testing::FleetWorker {
 protected:
  void SetUp() override { OpenWorkerFolder("worker-subs"); }
  void TearDown() override { CloseFleetWorker(); }

  // The environment decides whether the worker has OCR: with TESSERACT_BIN set to a path that does
  // not exist, that route answers 501.
  void Start(const base::Env& env) { StartWorker(WorkerConfig(), {.env = &env}); }

  // Sends one request and waits for the complete reply. The body is attached only for POST; for
  // any other method it is ignored.
  Reply Do(const std::string& method, const std::string& target, std::string body = "") {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(std::string(tunnel::kWorkerURL) + target);
    if (method == "POST") {
      // The length is taken before the body is moved away on the next line.
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(std::move(body));
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = worker_->Client()->Do(ctx, req);
    Reply out;
    if (!resp) {
      // Marks the test as failed but lets it run on, with an empty Reply for the caller's checks.
      ADD_FAILURE() << resp.error().Message();
      cancel();
      return out;
    }
    out.status = resp->status;
    out.header = resp->header;
    // The body is read to its end before the trailer, which arrives only after it.
    out.body = resp->ReadBody().value_or("<read failed>");
    out.trailer = *resp->trailer;
    cancel();
    return out;
  }

  // Files named subtitles-* or ocr-* left in the work folder.
  int Leftovers() {
    int n = 0;
    std::error_code ec;
    // With ec set, a work folder that does not exist gives an empty listing, so it counts as 0 and
    // does not throw.
    for (const auto& e : fs::directory_iterator(dir_ / "work", ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("subtitles-") || name.starts_with("ocr-")) ++n;
    }
    return n;
  }

  // A film with two video streams (0 and 1) and two SRT tracks (2 and 3).
  void MakeFilm() {
    // The texts and the start times (1.0 s and 1.5 s) differ, so a test can tell from either one
    // which track it was given.
    WriteFile(dir_ / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nfirst track\n\n");
    WriteFile(dir_ / "b.srt", "1\n00:00:01,500 --> 00:00:02,500\nsecond track\n\n");
    // The "-map" numbers name inputs, and each input has a single stream, so input 2 becomes
    // stream 2 of the film and input 3 stream 3.
    std::string err = RunFFmpeg({"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=64x48:rate=5:duration=3",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=32x24:rate=5:duration=3",
                                 "-i",
                                 (dir_ / "a.srt").string(),
                                 "-i",
                                 (dir_ / "b.srt").string(),
                                 "-map",
                                 "0",
                                 "-map",
                                 "1",
                                 "-map",
                                 "2",
                                 "-map",
                                 "3",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-c:s",
                                 "srt",
                                 (root_ / "film.mkv").string()});
    ASSERT_EQ(err, "");
  }
};

TEST_F(SubtitleRoutes, OneTrack) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg not found";
  base::MapEnv env{{"TESSERACT_BIN", "/nonexistent"}};
  ASSERT_NO_FATAL_FAILURE(Start(env));
  ASSERT_NO_FATAL_FAILURE(MakeFilm());
  // An empty body matches any reply, because find("") succeeds at 0. An empty result means no
  // trailer: those requests were refused before the stream began. "MKS" gets WebVTT because the
  // format name is case-sensitive.
  struct Case {
    std::string query;
    int status;
    std::string type;
    std::string body;  // held by the body
    std::string result;
  } cases[] = {
      {"path=film.mkv&index=2", 200, "text/vtt; charset=utf-8", "first track", "ok"},
      {"path=film.mkv&index=3&format=srt", 200, "application/x-subrip; charset=utf-8",
       "00:00:01,500 --> ", "ok"},
      {"path=film.mkv&index=2&format=MKS", 200, "text/vtt; charset=utf-8", "WEBVTT", "ok"},
      {"path=film.mkv&index=2&format=mks", 200, "video/x-matroska", "", "ok"},
      {"path=film.mkv&index=-1", 400, "application/json", "index is required", ""},
      {"path=film.mkv&index=x", 400, "application/json", "index is required", ""},
      {"path=film.mkv", 400, "application/json", "index is required", ""},
      {"index=2", 400, "application/json", "path is required", ""},
      {"path=missing.mkv&index=2", 422, "application/json", "No such file", ""},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/subtitles?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.query;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.query << ": " << r.body;
    EXPECT_EQ(r.trailer.Get("X-Kavrin-Subtitle-Result"), c.result) << c.query;
  }
  // An index that names no stream: the reply has begun, and its trailer tells the failure.
  Reply missing = Do("GET", "/subtitles?path=film.mkv&index=9&format=srt");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "");
  EXPECT_TRUE(missing.trailer.Get("X-Kavrin-Subtitle-Result").starts_with("ffmpeg: "))
      << missing.trailer.Get("X-Kavrin-Subtitle-Result");
}

TEST_F(SubtitleRoutes, Batch) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg not found";
  base::MapEnv env{{"TESSERACT_BIN", "/nonexistent"}};
  ASSERT_NO_FATAL_FAILURE(Start(env));
  ASSERT_NO_FATAL_FAILURE(MakeFilm());

  // Index 3 is asked for twice and ahead of 2, so this covers both the dropping of repeats and the
  // order of the parts.
  Reply r = Do("GET", "/subtitles/batch?path=film.mkv&format=srt&index=3&index=3&index=2");
  ASSERT_EQ(r.status, 200) << r.body;
  struct Part {
    int64_t index;
    std::string type, body;
  };
  std::vector<Part> parts;
  http::StringReader body(r.body);
  auto st = wire::ReadSubtitleBatch(
      r.header.Get("Content-Type"), body,
      [&](int64_t index, std::string_view type, http::Reader& part) -> base::Status {
        auto text = http::ReadAll(part);
        if (!text) return text.error();
        // The type is only a view, so it is copied to outlast the callback.
        parts.push_back({index, std::string(type), *text});
        return base::Ok();
      });
  ASSERT_TRUE(st) << st.error().Message();
  // An ASSERT, because the checks below index into parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].index, 3);
  EXPECT_EQ(parts[1].index, 2);
  EXPECT_EQ(parts[0].type, "application/x-subrip; charset=utf-8");
  EXPECT_NE(parts[0].body.find("second track"), std::string::npos) << parts[0].body;
  EXPECT_NE(parts[1].body.find("00:00:01,000 --> "), std::string::npos) << parts[1].body;

  std::string many = "path=film.mkv";
  // 65 different indexes, 0 to 64, are one over the limit. Repeating one index would not do, since
  // repeats are dropped before counting.
  for (int i = 0; i < 65; ++i) many += "&index=" + std::to_string(i);
  // The errors are searched for in the raw JSON, where a quote is written with a backslash before
  // it, hence the doubled escapes. In the last case index 2 is valid, but one bad index fails the
  // whole batch with 422.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {many, 400, "between 1 and 64 indexes are required"},
      {"path=film.mkv", 400, "between 1 and 64 indexes are required"},
      {"path=film.mkv&index=2&format=mks", 400, "batch extraction only converts text subtitles"},
      {"path=film.mkv&index=2&index=x", 400, "bad index \\\"x\\\""},
      {"path=film.mkv&index=2&index=9", 422, "ffmpeg: "},
  };
  for (const auto& c : cases) {
    Reply bad = Do("GET", "/subtitles/batch?" + c.query);
    EXPECT_EQ(bad.status, c.status) << c.query << ": " << bad.body;
    EXPECT_NE(bad.body.find(c.error), std::string::npos) << c.query << ": " << bad.body;
  }
  // Covers the good reply and the failed extraction alike: both had made a temporary folder.
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(SubtitleRoutes, RecognisesPictureSubtitles) {
  if (!HaveFFmpeg() || !base::LookPath("tesseract"))
    GTEST_SKIP() << "ffmpeg or tesseract not found";
  ASSERT_NO_FATAL_FAILURE(Start(base::ProcessEnv()));
  Reply ok = Do("POST", "/subtitles/ocr?lang=eng", PictureTrack());
  // A tesseract without English data is a matter of the machine, so the test is skipped, not
  // failed.
  if (ok.status == 422 && ok.body.find("no OCR language data") != std::string::npos) {
    GTEST_SKIP() << "tesseract has no English data";
  }
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/x-subrip; charset=utf-8");
  // The first cue is numbered 1 and starts within the second at which the picture appears.
  EXPECT_TRUE(ok.body.starts_with("1\n00:00:01,")) << ok.body;
  EXPECT_NE(ok.body.find("HELLO"), std::string::npos) << ok.body;
  EXPECT_EQ(ok.trailer.Get("X-Kavrin-Ocr-Result"), "ok");

  // An empty body is refused by the size check. "not matroska" passes that check and fails in the
  // conversion before any cue, so it can still get a 422; its message is left open.
  struct Case {
    std::string query, body;
    int status;
    std::string error;
  } cases[] = {
      {"lang=xx", PictureTrack(), 422, "no OCR language data for \\\"xx\\\" on this worker"},
      {"lang=..", PictureTrack(), 422, "no OCR language data"},
      {"lang=eng", "", 400, "send the subtitle track as Matroska, up to 256 MB"},
      {"lang=eng", "not matroska", 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/subtitles/ocr?" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.query << ": " << r.body;
    // An error sent in place of the stream must not go on announcing a trailer that will not come.
    EXPECT_FALSE(r.header.Has("Trailer")) << c.query;
  }
  EXPECT_EQ(Leftovers(), 0);
}

TEST(SubtitleRoutesPGS, BluRayPictureSubtitles) {
  GTEST_SKIP() << "ffmpeg has no PGS subtitle encoder, so no Blu-ray track can be generated here; "
                  "DVD picture subtitles stand in for them above";
}

// Without tesseract the worker must neither offer "ocr" among its capabilities nor accept an
// upload for it.
TEST_F(SubtitleRoutes, NoTesseract) {
  base::MapEnv env{{"TESSERACT_BIN", "/nonexistent"}};
  ASSERT_NO_FATAL_FAILURE(Start(env));
  std::vector<std::string> caps = worker_server_->Capabilities();
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "ocr"), 0);
  // Refused before the upload is read: the body is not even looked at.
  Reply r = Do("POST", "/subtitles/ocr?lang=eng", std::string(64 << 10, 'x'));
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.body.find("tesseract is not installed on this worker"), std::string::npos);
}

}  // namespace
}  // namespace kavrin::worker
