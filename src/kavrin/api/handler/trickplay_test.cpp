// The trick-play routes hand the file id, and the sheet kind or file name, to the preview
// service.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

// Sends requests through the mounted routes, with stub callbacks that echo their arguments. A body
// such as "sheet|abc|chapters" therefore proves which callback ran and what it was given. The
// second test starts without the module and expects 404 on a path that the first one gets served.
class TrickplayRoutesTest : public hubtest::HubTest {};

TEST_P(TrickplayRoutesTest, RoutesEachFileAndOnlyWhenServed) {
  Serve({TrickplayRoutes({
      .sheet =
          [](base::http::ResponseWriter& w, base::http::Request&, std::string_view id,
             std::string_view kind) {
            // The expected bodies end in a newline that this text lacks, so the table also relies
            // on ReplyText adding it.
            ReplyText(w, 200, "sheet|" + std::string(id) + "|" + std::string(kind));
          },
      .bif = [](base::http::ResponseWriter& w, base::http::Request&,
                std::string_view id) { ReplyText(w, 200, "bif|" + std::string(id)); },
      .iframes =
          [](base::http::ResponseWriter& w, base::http::Request&, std::string_view id,
             std::string_view name) {
            ReplyText(w, 200, "iframes|" + std::string(id) + "|" + std::string(name));
          },
  })});
  Trust("127.0.0.0/8");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/kavrin/v1/files/abc/trickplay.jpg", 200, "sheet|abc|trickplay\n"},
      {"/kavrin/v1/files/abc/chapters.jpg", 200, "sheet|abc|chapters\n"},
      {"/kavrin/v1/files/abc/trickplay.bif", 200, "bif|abc\n"},
      {"/kavrin/v1/files/abc/iframes.m3u8", 200, "iframes|abc|iframes.m3u8\n"},
      {"/kavrin/v1/files/abc/iframes.mp4", 200, "iframes|abc|iframes.mp4\n"},
      {"/kavrin/v1/files/abc/iframes.inf", 404, ""},
      {"/kavrin/v1/files/abc/thumbnails.jpg", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A case with no expected body checks the status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

TEST_P(TrickplayRoutesTest, NoRoutesWithoutTheService) {
  Start();
  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/files/abc/trickplay.bif").status, 404);
}

// TEST_P bodies run only once their suite is instantiated with parameters, which is left to this
// macro.
KAVRIN_STORE_ENGINES(TrickplayRoutesTest);

}  // namespace
}  // namespace kavrin::handler
