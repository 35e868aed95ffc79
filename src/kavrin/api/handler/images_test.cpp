// The artwork route hands the size and the name to the artwork cache.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

class ImageRoutesTest : public hubtest::HubTest {};

// The third case pins down that the name takes the rest of the path: "w342/x/y.jpg" splits into
// the size "w342" and the name "x/y.jpg". The handler sends no newline, yet the expected bodies
// end in one, since ReplyText adds it.
TEST_P(ImageRoutesTest, RoutesSizeAndName) {
  Serve({ImageRoutes({.images = [](base::http::ResponseWriter& w, base::http::Request&,
                                   std::string_view size, std::string_view name) {
    ReplyText(w, 200, std::string(size) + "|" + std::string(name));
  }})});
  Trust("127.0.0.0/8");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/kavrin/v1/images/w342/abc.jpg", 200, "w342|abc.jpg\n"},
      {"/kavrin/v1/images/w92/a.b.jpg", 200, "w92|a.b.jpg\n"},
      {"/kavrin/v1/images/w342/x/y.jpg", 200, "w342|x/y.jpg\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // The route is mounted for GET, so a POST to a path that has just worked must not reach the
  // handler; the exact failure status is left open.
  EXPECT_NE(Do("POST", "/kavrin/v1/images/w342/abc.jpg").status, 200);
}

TEST_P(ImageRoutesTest, RoutesCrops) {
  Serve({ImageRoutes({
      .images =
          [](base::http::ResponseWriter& w, base::http::Request&, std::string_view size,
             std::string_view name) {
            // The words "image" and "crop" at the start of the replies tell which of the two
            // routes answered, which the path values alone would not show.
            ReplyText(w, 200, "image " + std::string(size) + "|" + std::string(name));
          },
      .crops =
          [](base::http::ResponseWriter& w, base::http::Request&, std::string_view aspect,
             std::string_view width, std::string_view name) {
            ReplyText(
                w, 200,
                "crop " + std::string(aspect) + "|" + std::string(width) + "|" + std::string(name));
          },
  })});
  Trust("127.0.0.0/8");
  struct Case {
    std::string path;
    // The width arrives as the text of the path, so "0540" keeps its leading zero.
    std::string body;
  } cases[] = {
      {"/kavrin/v1/images/crop/9x16/540/abc.jpg", "crop 9x16|540|abc.jpg\n"},
      {"/kavrin/v1/images/crop/1x1/0540/x/y.jpg", "crop 1x1|0540|x/y.jpg\n"},
      // Too short for a crop: the artwork cache refuses the size "crop" in its own words.
      {"/kavrin/v1/images/crop/abc.jpg", "image crop|abc.jpg\n"},
      {"/kavrin/v1/images/w342/abc.jpg", "image w342|abc.jpg\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_P(ImageRoutesTest, NoRouteWithoutTheCache) {
  Start();
  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/images/w342/abc.jpg").status, 404);
}

KAVRIN_STORE_ENGINES(ImageRoutesTest);

}  // namespace
}  // namespace kavrin::handler
