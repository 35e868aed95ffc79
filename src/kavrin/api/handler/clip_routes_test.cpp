// The clip routes hand the file id, the codec and the clip kind to the preview service, and answer
// a clip it does not have with the API's JSON 404.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

// Checks how clip URLs are split into id, codec and kind, and how a refused clip is answered, by
// sending real requests through a hub. Each test brings the hub up first, with Serve or Start,
// then calls Trust, and only then sends its requests with Do.
class ClipRoutesTest : public hubtest::HubTest {};

TEST_P(ClipRoutesTest, RoutesByVariant) {
  Serve({PlaybackRoutes(
      {.clip_files = [](base::http::ResponseWriter& w, base::http::Request&, std::string_view id,
                        std::string_view codec, std::string_view kind) {
        // Returning false before writing anything leaves the reply to the routes, which must then
        // produce the JSON 404 themselves.
        if (id == "gone") return false;
        // The bars keep empty parts visible: abc.spot.mp4 gives "abc||spotlight", so a kind passed
        // as the codec would fail.
        ReplyText(w, 200, std::string(id) + "|" + std::string(codec) + "|" + std::string(kind));
        return true;
      }})});
  Trust("127.0.0.0/8");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/kavrin/v1/clips/abc.mp4", 200, "abc||\n"},
      {"/kavrin/v1/clips/abc.hevc.mp4", 200, "abc|hevc|\n"},
      {"/kavrin/v1/clips/abc.spot.mp4", 200, "abc||spotlight\n"},
      {"/kavrin/v1/clips/abc.spot.hevc.mp4", 200, "abc|hevc|spotlight\n"},
      {"/kavrin/v1/clips/abc.mkv", 404, ""},
      {"/kavrin/v1/clips/gone.mp4", 404, "json"},
      {"/kavrin/v1/clips/gone.spot.hevc.mp4", 404, "json"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // "json" is a marker for the error checks, not an expected body, and an empty body means only
    // the status is compared.
    if (c.body == "json") {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.path;
      EXPECT_EQ(r.Json()["error"]["code"], "not_found") << c.path << " " << r.body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

TEST_P(ClipRoutesTest, NoRoutesWithoutTheService) {
  Start();
  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/clips/abc.mp4").status, 404);
}

KAVRIN_STORE_ENGINES(ClipRoutesTest);

}  // namespace
}  // namespace kavrin::handler
