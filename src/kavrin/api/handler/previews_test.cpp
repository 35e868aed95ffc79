// The preview routes hand the file id and the codec to the preview service.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

// The fixture adds nothing to HubTest; its own name keeps the suite apart when
// KAVRIN_STORE_ENGINES sets up the runs.
class PreviewRoutesTest : public hubtest::HubTest {};

TEST_P(PreviewRoutesTest, RoutesByCodecAndOnlyWhenServed) {
  Start(true, false, [](Options& o) {
    // The stub echoes its arguments, so "abc|" shows that the route cut ".mp4" from the id and
    // passed an empty codec, and "abc|hevc" that it split off the codec.
    o.previews = [](base::http::ResponseWriter& w, base::http::Request&, std::string_view id,
                    std::string_view codec) {
      ReplyText(w, 200, std::string(id) + "|" + std::string(codec));
    };
  });
  Trust("127.0.0.0/8");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/kavrin/v1/previews/abc.mp4", 200, "abc|\n"},
      {"/kavrin/v1/previews/abc.hevc.mp4", 200, "abc|hevc\n"},
      {"/kavrin/v1/previews/abc.mkv", 404, ""},
      {"/kavrin/v1/previews/a/b.mp4", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // The 404 cases leave the body empty, which means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

TEST_P(PreviewRoutesTest, NoRoutesWithoutTheService) {
  // No options callback here, so nothing sets the preview service, and a path that answers 200
  // above is unknown.
  Start();
  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/previews/abc.mp4").status, 404);
}

KAVRIN_STORE_ENGINES(PreviewRoutesTest);

}  // namespace
}  // namespace kavrin::handler
