#include "kavrin/fleet/workers/sidecars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::workers {
namespace {

namespace http = base::http;
using nlohmann::json;

// A worker that knows /ls and /file only, or one that answers /sidecars as given.
class SidecarClientTest : public ::testing::Test {
 protected:
  void Serve(bool with_route) {
    router_.Get("/ls", [](http::ResponseWriter& w, http::Request& r) {
      if (r.url.Query().Get("path") == "gone") {
        return http::WriteJSON(w, 404, json{{"error", "folder not found"}});
      }
      // The three names cover the cases of the fallback: an upper-case suffix, a file that is not
      // read, and a ".nfo" whose read fails with 404 below.
      http::WriteJSON(w, 200, json{{"path", "Show"}, {"files", {"A.NFO", "b.mkv", "c.nfo"}}});
    });
    router_.Get("/file", [this](http::ResponseWriter& w, http::Request& r) {
      ++file_reads_;
      std::string p = r.url.Query().Get("path");
      if (p == "Show/A.NFO") {
        w.WriteHeader(200);
        (void)w.Write("<tvshow/>");
        return;
      }
      http::WriteJSON(w, 404, json{{"error", "file not found"}});
    });
    if (with_route) {
      router_.Get("/sidecars", [this](http::ResponseWriter& w, http::Request& r) {
        ++sidecar_calls_;
        if (r.url.Query().Get("path") == "gone") {
          return http::WriteJSON(w, 404, json{{"error", "folder not found"}});
        }
        // The extra braces make files an array with one object; without them it would be the
        // object itself, which from_json skips. The reply has no contents on purpose.
        http::WriteJSON(w, 200,
                        json{{"path", "Show"}, {"files", {{{"name", "x.nfo"}, {"size", 3}}}}});
      });
    }
    worker_ = fleet_.Add("w1", router_.AsHandler());
    ASSERT_TRUE(worker_);
  }

  testing::Fleet fleet_;
  http::Router router_;
  std::shared_ptr<const tunnel::Worker> worker_;
  // Atomic because the handlers run on other threads than the test that reads the counts.
  std::atomic<int> file_reads_{0}, sidecar_calls_{0};
};

TEST_F(SidecarClientTest, FallsBackWithoutTheRoute) {
  Serve(false);
  SidecarsReply r = Sidecars(base::Context::Background(), *worker_, "Show");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(*r.err, ErrNoSidecarRoute));
  EXPECT_EQ(r.err->Message(), "the worker does not list sidecars yet: Show");
  EXPECT_EQ(r.listing.path, "Show");
  ASSERT_EQ(r.listing.files.size(), 3u);
  EXPECT_EQ(r.listing.files[0].name, "A.NFO");
  EXPECT_EQ(r.listing.files[0].size, 0);
  EXPECT_EQ(r.listing.contents, (std::map<std::string, std::string>{{"A.NFO", "<tvshow/>"}}));
  // A.NFO and c.nfo were both requested, b.mkv was not; c.nfo failed and is therefore missing from
  // contents.
  EXPECT_EQ(file_reads_, 2);

  // Here the router's 404 leads to the fallback, and it is /ls that reports the folder: the error
  // is that of List, without the sentinel.
  SidecarsReply gone = Sidecars(base::Context::Background(), *worker_, "gone");
  ASSERT_TRUE(gone.err);
  EXPECT_FALSE(base::Is(*gone.err, ErrNoSidecarRoute));
  EXPECT_EQ(gone.err->Message(), "folder not found");
}

TEST_F(SidecarClientTest, UsesTheRoute) {
  Serve(true);
  SidecarsReply r = Sidecars(base::Context::Background(), *worker_, "Show");
  ASSERT_FALSE(r.err) << r.err->Message();
  ASSERT_EQ(r.listing.files.size(), 1u);
  EXPECT_EQ(r.listing.files[0].size, 3);
  EXPECT_TRUE(r.listing.contents.empty());

  // With the route present the 404 names the folder, so no fallback starts and the count of file
  // reads stays 0.
  SidecarsReply gone = Sidecars(base::Context::Background(), *worker_, "gone");
  ASSERT_TRUE(gone.err);
  EXPECT_FALSE(base::Is(*gone.err, ErrNoSidecarRoute));
  EXPECT_EQ(gone.err->Message(), "folder not found");
  EXPECT_EQ(file_reads_, 0);
}

}  // namespace
}  // namespace kavrin::workers
