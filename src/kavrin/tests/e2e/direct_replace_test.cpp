// A film replaced while it plays directly, the way the farm replaces one (the original renamed to
// a backup beside it, the converted film renamed into its place, the backup purged later),
// through the running server and its local worker: the play that opened the film reads the old
// film to its end, with its length and version, a seek and a read under way alike; a new play
// reads the new film. The old film stays open once for its play, not once for each read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/net/net.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

class DirectReplaceTest : public ServeFixture {
 protected:
  // The play information's direct address of a new play of the film.
  std::string NewPlay(const std::string& id) {
    auto info = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=h264,aac");
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json.value("mode", ""), "direct") << info.body;
    std::string url = info.json.value("direct_url", "");
    EXPECT_NE(url.find("s="), std::string::npos) << url;
    return url;
  }

  // The server's descriptors open on the named file (gone from its folder or not).
  int OpenOn(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(proc_->Pid()) + "/fd", ec)) {
      auto to = fs::read_symlink(e.path(), ec);
      if (!ec && (to == path || to == path + " (deleted)")) ++n;
    }
    return n;
  }
};

TEST_F(DirectReplaceTest, APlayReadsTheFilmItOpenedAndANewPlayTheNewFilm) {
  const std::string film = films_ + "/The Matrix (1999).mp4";
  // Nearly lossless picture: a few MiB, so that a read can be under way while the film is
  // replaced. The converted film is a fraction of it.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(film, 8, "640x480",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "2",
                                    "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac"}));
  const std::string staged = root_ + "/staged.mp4";
  ASSERT_NO_FATAL_FAILURE(MakeFilm(staged, 8, "640x480",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "35",
                                    "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac"}));
  const std::string old_film = *base::fs::ReadFile(film);
  const std::string new_film = *base::fs::ReadFile(staged);
  ASSERT_GT(old_film.size(), size_t{3} << 20);
  ASSERT_LT(new_film.size(), old_film.size() / 2);
  const std::string old_size = std::to_string(old_film.size());
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string id, other;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&id, &other));

  const std::string played = NewPlay(id);
  auto first = Call("GET", played, "", {{"Range", "bytes=0-1048575"}});
  ASSERT_EQ(first.status, 206) << first.body;
  ASSERT_EQ(first.header.Get("Content-Range"), "bytes 0-1048575/" + old_size);
  const std::string etag = first.header.Get("ETag");
  const std::string modified = first.header.Get("Last-Modified");
  ASSERT_NE(etag, "");
  ASSERT_NE(modified, "");

  // A read of the rest of the film under way while the film is replaced.
  auto conn = base::net::Dial(kBg, "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Write("GET " + played +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Range: bytes=1048576-\r\n\r\n"));
  std::string under_way;
  std::string buf(64 << 10, '\0');
  (*conn)->SetReadDeadline(base::Clock::now() + 60s);
  while (under_way.size() < (512 << 10)) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    under_way.append(buf.data(), *n);
  }

  // The farm's way: the original to a backup, the converted film into its place.
  const std::string backup = film + ".bak";
  ASSERT_EQ(::rename(film.c_str(), backup.c_str()), 0);
  ASSERT_EQ(::rename(staged.c_str(), film.c_str()), 0);
  while (true) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    under_way.append(buf.data(), *n);
  }
  (void)(*conn)->Close();
  size_t head = under_way.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(under_way.find("206 "), std::string::npos) << under_way.substr(0, head);
  EXPECT_TRUE(under_way.substr(head + 4) == std::string_view(old_film).substr(1048576))
      << "the read under way got " << under_way.size() - head - 4 << " bytes";

  // The backup purged: the play still reads its film.
  ASSERT_EQ(::unlink(backup.c_str()), 0);
  const size_t seek = old_film.size() - 1000000;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string content_range;
    std::string_view body;
  } cases[] = {
      {"a seek",
       {{"Range", "bytes=" + std::to_string(seek) + "-"}},
       206,
       "bytes " + std::to_string(seek) + "-" + std::to_string(old_film.size() - 1) + "/" + old_size,
       std::string_view(old_film).substr(seek)},
      {"a range of its version",
       {{"Range", "bytes=100-199"}, {"If-Range", etag}},
       206,
       "bytes 100-199/" + old_size,
       std::string_view(old_film).substr(100, 100)},
      {"a range of its time",
       {{"Range", "bytes=200-299"}, {"If-Range", modified}},
       206,
       "bytes 200-299/" + old_size,
       std::string_view(old_film).substr(200, 100)},
      {"the whole film", {}, 200, "", old_film},
  };
  for (const auto& tc : cases) {
    auto got = Call("GET", played, "", tc.headers);
    EXPECT_EQ(got.status, tc.status) << tc.name;
    EXPECT_EQ(got.header.Get("Content-Range"), tc.content_range) << tc.name;
    EXPECT_EQ(got.header.Get("ETag"), etag) << tc.name;
    EXPECT_TRUE(got.body == tc.body) << tc.name << ": " << got.body.size() << " bytes";
  }
  // One descriptor holds the old film for its play (the worker's own, kept for a moment after it
  // handed the file over, is let go of).
  int held = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        held = OpenOn(backup);
        return held == 1;
      },
      20s))
      << held << " descriptors on the old film";

  // A new play reads the new film, and a range of the old version gets it whole.
  const std::string next = NewPlay(id);
  ASSERT_NE(next, played);
  const std::string new_size = std::to_string(new_film.size());
  auto now = Call("GET", next, "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(now.status, 206);
  EXPECT_EQ(now.header.Get("Content-Range"),
            "bytes 100-" + std::to_string(new_film.size() - 1) + "/" + new_size);
  EXPECT_TRUE(now.body == std::string_view(new_film).substr(100));
  EXPECT_NE(now.header.Get("ETag"), etag);
  auto stale = Call("GET", next, "", {{"Range", "bytes=100-199"}, {"If-Range", etag}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body == new_film);
}

}  // namespace
}  // namespace kavrin::e2e
