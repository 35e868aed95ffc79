// The artwork route hands the size and the name to the artwork cache.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

class ImageRoutesTest : public hubtest::HubTest {};

TEST_P(ImageRoutesTest, RoutesSizeAndName) {
  Start(true, false, [](Options& o) {
    o.images = [](base::http::ResponseWriter& w, base::http::Request&, std::string_view size,
                  std::string_view name) {
      ReplyText(w, 200, std::string(size) + "|" + std::string(name));
    };
  });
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
  EXPECT_NE(Do("POST", "/kavrin/v1/images/w342/abc.jpg").status, 200);
}

TEST_P(ImageRoutesTest, NoRouteWithoutTheCache) {
  Start();
  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/images/w342/abc.jpg").status, 404);
}

KAVRIN_STORE_ENGINES(ImageRoutesTest);

}  // namespace
}  // namespace kavrin::handler
