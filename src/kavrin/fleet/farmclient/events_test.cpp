/*
 * Runs the client against a stub coordinator and checks what the stream reader delivers, when it
 * reconnects and which endings reach the caller, and then the requests for followed libraries.
 * Each test scripts the stub's answers, lets FollowFiles read them, and compares the handled seqs
 * with the recorded requests and log lines. Where a connection must stay open, a Silence object
 * holds the answer back. The tests of growing waits really sleep through the back-off, so they
 * take seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::farmclient {
namespace {

namespace http = base::http;
using nlohmann::json;
using testing::Coordinator;
using testing::EventLog;
using testing::Eventually;
using testing::OpenStream;
using testing::Reply;
using testing::Seen;
using testing::Send;
using namespace std::chrono_literals;

// A duration in a JSON log line: nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// Builds one complete event, including the blank line that makes the reader deliver it. The seq
// also names the file: 43 gives id "f43" and path "A/a43.mkv". The file is present whatever the
// type.
std::string Message(int64_t seq, std::string_view type = "FILE_NEW") {
  return fmt::format(
      "data: {{\"type\":\"{}\",\"seq\":{},\"library_id\":\"L1\","
      "\"file\":{{\"id\":\"f{}\",\"rel_path\":\"A/a{}.mkv\",\"size\":5,"
      "\"mtime\":\"2026-01-02T03:04:05Z\",\"sidecars\":[]}}}}\n\n",
      type, seq, seq, seq);
}

// Holds a stub's answer open without a byte until the test ends (at most 20 s).
class Silence {
 public:
  // Releases Hold within one sleep step. The tests declare Silence after the Coordinator, so it is
  // destroyed first and the stub's answer can return before the coordinator goes away.
  ~Silence() { stop_ = true; }
  void Hold() {
    for (int i = 0; i < 1000 && !stop_; ++i) std::this_thread::sleep_for(20ms);
  }

 private:
  std::atomic<bool> stop_{false};
};

// A handler of the events that come together that takes them one at a time.
FileEventsHandler Each(std::function<base::Status(const FileEvent&)> fn) {
  // applied serves as the loop counter. When fn fails it therefore already holds the number of
  // events before the refused one, which is what FollowOnce expects.
  return [fn = std::move(fn)](const std::vector<FileEvent>& events, size_t& applied) {
    for (applied = 0; applied < events.size(); ++applied) {
      if (auto st = fn(events[applied]); !st) return st;
    }
    return base::Ok();
  };
}

// The default idle time is long enough not to interfere; tests about silence pass a short one. The
// back-off keeps the default of Options, which the tests below take to start at one second.
std::shared_ptr<Client> StreamClient(const Coordinator& coord, base::Duration idle = 45s) {
  Options opts;
  opts.stream.idle = idle;
  auto c = Client::New(coord.API(), opts);
  // New can succeed with a null client, so both the result and the pointer are tested.
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

// Sends the same stream for each starting point and checks the address asked for and the events
// delivered. From 41 on, the stub's 40 and 41 are dropped on the client's side. From 0 or -3 no
// "since" is sent, and just the second 41 is dropped.
TEST(FileEventsTest, AddressSplitMessagesAndTheCursor) {
  struct Case {
    int64_t since;
    std::string want_uri;
    std::vector<int64_t> want_seqs;
  };
  const Case cases[] = {
      {41, "/salverin/v1/clients/kavrin/files/events?since=41", {42, 43}},
      {0, "/salverin/v1/clients/kavrin/files/events", {40, 41, 42, 43}},
      {-3, "/salverin/v1/clients/kavrin/files/events", {40, 41, 42, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    Coordinator coord;
    Silence quiet;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
      OpenStream(w);
      // A comment and a blank line: no event may come of it.
      Send(w, ": keep-alive\n\n");
      // The id and event lines must be ignored; the seq is read from the data.
      Send(w, "id: 40\nevent: file\n" + Message(40));
      Send(w, Message(41));
      // One event over two data lines, with a carriage return and no blank after "data:".
      Send(w,
           "data:{\"type\":\"FILE_CHANGED\",\"seq\":42,\r\n"
           "data: \"library_id\":\"L1\"}\n\n");
      Send(w, Message(41));  // replayed: already applied
      Send(w, Message(43, "FILE_REMOVED"));
      quiet.Hold();
    });
    auto client = StreamClient(coord);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<FileEvent> got;
    auto st = client->FollowFiles(ctx, c.since, Each([&](const FileEvent& ev) {
                                    got.push_back(ev);
                                    // Cancelling inside the handler ends FollowFiles with success.
                                    // The stub still holds the connection open at that time, so
                                    // exactly one request is expected below.
                                    if (ev.seq == 43) cancel();
                                    return base::Ok();
                                  }));
    EXPECT_TRUE(st) << st.error().Message();
    std::vector<int64_t> seqs;
    for (const FileEvent& ev : got) seqs.push_back(ev.seq);
    EXPECT_EQ(seqs, c.want_seqs);
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].raw_uri, c.want_uri);
    EXPECT_EQ(seen[0].accept, "text/event-stream");
    for (const FileEvent& ev : got) {
      if (ev.seq == 42) {
        EXPECT_EQ(ev.type, "FILE_CHANGED");
        EXPECT_EQ(ev.library_id, "L1");
        // Event 42 was sent without a "file" member, which has to stay unset and not become an
        // empty File.
        EXPECT_FALSE(ev.file.has_value());
      }
      if (ev.seq == 43) {
        ASSERT_TRUE(ev.file.has_value());
        EXPECT_EQ(ev.file->rel_path, "A/a43.mkv");
        // "sidecars":[] has to arrive as a set, empty list.
        ASSERT_TRUE(ev.file->sidecars.has_value());
        EXPECT_TRUE(ev.file->sidecars->empty());
      }
    }
  }
}

// Each connection opens and then stays silent until the 300 ms idle limit cuts it. As none
// delivers an event, the waits double.
TEST(FileEventsTest, ASilentConnectionIsDroppedAndRetriedWithGrowingWaits) {
  EventLog log;
  Coordinator coord;
  Silence quiet;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    OpenStream(w);
    quiet.Hold();
  });
  auto client = StreamClient(coord, 300ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread follow([&, ctx = ctx] {
    auto st = client->FollowFiles(ctx, 7, Each([](const FileEvent&) { return base::Ok(); }));
    EXPECT_TRUE(st);
  });
  // The third line is logged before its own wait of 4 s, so the test sleeps through only the first
  // two waits, about 3 s, besides the three idle limits.
  ASSERT_TRUE(
      Eventually([&] { return log.With("salverin file event stream closed").size() >= 3; }));
  // FollowFiles would go on retrying for ever, so the cancel has to come before the join.
  cancel();
  follow.join();
  auto closed = log.With("salverin file event stream closed");
  ASSERT_GE(closed.size(), 3u);
  EXPECT_EQ(closed[0].value("retry_in", int64_t{0}), kSecond);
  EXPECT_EQ(closed[1].value("retry_in", int64_t{0}), 2 * kSecond);
  EXPECT_EQ(closed[2].value("retry_in", int64_t{0}), 4 * kSecond);
  // Nothing was applied, so the cursor stays where it began.
  EXPECT_EQ(closed[0].value("since", 0), 7);
  EXPECT_NE(closed[0].value("err", "").find("no data for too long"), std::string::npos)
      << closed[0].dump();
}

// The first connection is silent, the second delivers event 8 and then falls silent. The second
// closing must log a wait of 1 s again and the cursor at 8.
TEST(FileEventsTest, AConnectionThatDeliveredResetsTheWait) {
  EventLog log;
  Coordinator coord;
  Silence quiet;
  std::atomic<int> calls{0};
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    int n = ++calls;
    OpenStream(w);
    // Counted by connection: only the second one sends an event.
    if (n == 2) Send(w, Message(8));
    quiet.Hold();
  });
  auto client = StreamClient(coord, 300ms);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread follow([&, ctx = ctx] {
    (void)client->FollowFiles(ctx, 7, Each([](const FileEvent&) { return base::Ok(); }));
  });
  ASSERT_TRUE(
      Eventually([&] { return log.With("salverin file event stream closed").size() >= 2; }));
  cancel();
  follow.join();
  auto closed = log.With("salverin file event stream closed");
  EXPECT_EQ(closed[0].value("retry_in", int64_t{0}), kSecond);
  EXPECT_EQ(closed[1].value("retry_in", int64_t{0}), kSecond);  // not 2s: the second one delivered
  EXPECT_EQ(closed[1].value("since", 0), 8);
  auto seen = coord.Requests();
  ASSERT_GE(seen.size(), 2u);
  // The second request still starts at 7, because the first connection delivered nothing.
  EXPECT_EQ(seen[1].raw_query, "since=7");
}

// An overlong line must not end the following for good: the first connection breaks on it and the
// second delivers an event.
TEST(FileEventsTest, AnOverlongLineEndsTheConnectionAndIsRetried) {
  EventLog log;
  Coordinator coord;
  Silence quiet;
  std::atomic<int> calls{0};
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    int n = ++calls;
    OpenStream(w);
    if (n == 1) {
      std::string chunk(1 << 20, 'x');
      Send(w, "data: ");
      // Seventeen chunks of 1 MiB pass the reader's limit of 16 MiB before a line end arrives.
      for (int i = 0; i < 17; ++i) Send(w, chunk);
      Send(w, "\n\n");
      return;
    }
    Send(w, Message(1));
    quiet.Hold();
  });
  auto client = StreamClient(coord);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<int64_t> seqs;
  auto st = client->FollowFiles(ctx, 0, Each([&](const FileEvent& ev) {
                                  seqs.push_back(ev.seq);
                                  cancel();
                                  return base::Ok();
                                }));
  EXPECT_TRUE(st);
  EXPECT_EQ(seqs, std::vector<int64_t>{1});
  auto closed = log.With("salverin file event stream closed");
  // One closing, from the long line. The second connection ends by the cancel in the handler,
  // which returns before anything is logged.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].value("err", "").find("longer than 16 MiB"), std::string::npos)
      << closed[0].dump();
}

// A sentinel, so base::Is can show that the handler's own error comes through the wrapping.
const base::Sentinel errDiskFull{"disk full"};

// Covers the endings that must not be retried. Each case gives the stub's answer, a check of the
// returned error and the seqs the handler has seen by then. The handler refuses 57, which only one
// of the cases sends.
TEST(FileEventsTest, EndingsThatReachTheCaller) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&)> answer;
    std::function<void(const base::Error&)> check;
    std::vector<int64_t> want_handled;
  };
  const Case cases[] = {
      {"gone",
       [](http::ResponseWriter& w) { Reply(w, 410, R"({"error":"gone"})"); },
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrEventsGone)) << err.Message(); },
       {}},
      {"handler refuses seq 57",
       [](http::ResponseWriter& w) {
         OpenStream(w);
         // Sent in one piece, so 58 may already be buffered when 57 is refused. It still must not
         // reach the handler.
         Send(w, Message(56) + Message(57) + Message(58));
       },
       [](const base::Error& err) {
         // The text added for the marked refusal is gone: the caller gets the cause, which names
         // the seq and the handler's message.
         EXPECT_EQ(err.Message(), "seq 57: disk full");
         EXPECT_TRUE(base::Is(err, errDiskFull));
       },
       {56, 57}},
      {"unreadable event with a seq",
       [](http::ResponseWriter& w) {
         OpenStream(w);
         Send(w, Message(56));
         // The time "soon" does not parse, but the seq beside it does, so the error can name event
         // 60. Event 56 has to be handed over before that error is returned, and 61 must not be.
         Send(w, "data: {\"type\":\"FILE_NEW\",\"seq\":60,\"file\":{\"mtime\":\"soon\"}}\n\n");
         Send(w, Message(61));
       },
       [](const base::Error& err) {
         EXPECT_TRUE(base::Is(err, ErrUnreadableEvent)) << err.Message();
         EXPECT_EQ(UnreadableSeqOf(err), 60);
       },
       {56}},
      {"unreadable event without a seq",
       [](http::ResponseWriter& w) {
         OpenStream(w);
         // Broken JSON has no members to look at, so the seq stays unknown.
         Send(w, "data: {not json\n\n");
         Send(w, Message(61));
       },
       [](const base::Error& err) {
         EXPECT_TRUE(base::Is(err, ErrUnreadableEvent)) << err.Message();
         EXPECT_EQ(UnreadableSeqOf(err), std::nullopt);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) { c.answer(w); });
    auto client = StreamClient(coord);
    std::vector<int64_t> handled;
    auto st = client->FollowFiles(base::Context::Background(), 0, Each([&](const FileEvent& ev) {
                                    handled.push_back(ev.seq);
                                    if (ev.seq == 57) return base::Status(errDiskFull.ToError());
                                    return base::Ok();
                                  }));
    ASSERT_FALSE(st);
    c.check(st.error());
    EXPECT_EQ(handled, c.want_handled);
    // A retry would show up here as a second request, and in the log as a closed stream.
    EXPECT_EQ(coord.Requests().size(), 1u);  // no second connection
    EXPECT_TRUE(log.With("salverin file event stream closed").empty());
  }
}

// The events read in one go reach the handler together, in order (fifty in one write come in
// far fewer calls); a handler that applies only those before seq 40 ends the stream there.
TEST(FileEventsTest, EventsReadTogetherReachTheHandlerTogether) {
  Coordinator coord;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    OpenStream(w);
    std::string all;
    // Fifty events in one string, so the reader finds many whole lines after one read and collects
    // them before handing over.
    for (int64_t seq = 1; seq <= 50; ++seq) all += Message(seq);
    Send(w, all);
  });
  auto client = StreamClient(coord);
  size_t calls = 0;
  std::vector<int64_t> seqs;
  auto st = client->FollowFiles(base::Context::Background(), 0,
                                [&](const std::vector<FileEvent>& events, size_t& applied) {
                                  ++calls;
                                  // The count stops at the refused event. If one call gets events
                                  // 1 to 50, applied is 39, and the error names the event at that
                                  // index, seq 40.
                                  for (applied = 0; applied < events.size(); ++applied) {
                                    if (events[applied].seq == 40) {
                                      return base::Status(errDiskFull.ToError());
                                    }
                                    seqs.push_back(events[applied].seq);
                                  }
                                  return base::Ok();
                                });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "seq 40: disk full");
  std::vector<int64_t> want;
  for (int64_t seq = 1; seq < 40; ++seq) want.push_back(seq);
  EXPECT_EQ(seqs, want);
  // One event per call would take 40 calls up to the refusal. The bound leaves room for the write
  // to arrive in several reads.
  EXPECT_LT(calls, 20u);
  EXPECT_EQ(coord.Requests().size(), 1u);
}

// Checks method, address and outcome of each call against a fixed answer. The same 404 is a
// failure when following and a success when unfollowing.
TEST(FollowedLibrariesTest, RequestsAndAnswers) {
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    int status;
    std::string answer;
    std::string want_method, want_uri;
    bool want_ok;
  };
  FilePage page;
  // page is set only after a success. The last case fails on a bad time and so leaves the listing
  // of the case before it for the checks after the loop.
  auto files = [&page](Client& c) -> base::Status {
    // The blank in "L 1" tests the escaping: the address must contain "L%201".
    auto r = c.LibraryFiles(base::Context::Background(), "L 1", 2000, 0);
    if (!r) return r.error();
    page = *r;
    return base::Ok();
  };
  auto follow = [](Client& c) { return c.FollowLibrary(base::Context::Background(), "L1"); };
  auto unfollow = [](Client& c) { return c.UnfollowLibrary(base::Context::Background(), "L1"); };
  const std::string lib = "/salverin/v1/clients/kavrin/libraries/L1";
  // The two files differ on purpose: the first has media info and null sidecars, the second a
  // deletion time and one sidecar. Together they show the optional members both set and unset.
  const std::string listing =
      R"({"files":[{"id":"f1","rel_path":"A/a.mkv","size":9,"mtime":"2026-01-02T03:04:05Z",)"
      R"("content_version":3,"media_info":{"container":"matroska","duration_s":12.5},)"
      R"("sidecars":null},{"id":"f2","rel_path":"B/b.mkv","size":1,)"
      R"("mtime":"2026-01-02T03:04:05Z","deleted_at":"2026-01-03T00:00:00Z",)"
      R"("sidecars":[{"name":"b.en.srt","size":4,"mtime":17}]}],"total":7,"limit":2000,"offset":0})";
  const Case cases[] = {
      {"follow", follow, 204, "", "PUT", lib, true},
      {"follow refused", follow, 404, "{}", "PUT", lib, false},
      {"unfollow", unfollow, 204, "", "DELETE", lib, true},
      {"unfollow unknown", unfollow, 404, "{}", "DELETE", lib, true},
      {"unfollow failed", unfollow, 500, "{}", "DELETE", lib, false},
      {"files", files, 200, listing, "GET",
       "/salverin/v1/clients/kavrin/libraries/L%201/files?limit=2000&offset=0", true},
      {"files with a bad time", files, 200, R"({"files":[{"id":"f1","mtime":"today"}],"total":1})",
       "GET", "/salverin/v1/clients/kavrin/libraries/L%201/files?limit=2000&offset=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([&c](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, c.answer); });
    auto client = StreamClient(coord);
    auto st = c.call(*client);
    EXPECT_EQ(bool(st), c.want_ok) << (st ? "" : st.error().Message());
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].raw_uri, c.want_uri);
    // Following is a PUT without a body, so this holds for each case.
    EXPECT_EQ(seen[0].body, "");
  }
  ASSERT_EQ(page.files.size(), 2u);
  EXPECT_EQ(page.total, 7);
  EXPECT_EQ(page.files[0].content_version, 3);
  ASSERT_TRUE(page.files[0].media_info.has_value());
  EXPECT_EQ(page.files[0].media_info->container, "matroska");
  // Null reads as unset here, unlike the empty list in the stream test.
  EXPECT_FALSE(page.files[0].sidecars.has_value());
  EXPECT_FALSE(page.files[0].deleted_at.has_value());
  EXPECT_TRUE(page.files[1].deleted_at.has_value());
  ASSERT_TRUE(page.files[1].sidecars.has_value());
  EXPECT_EQ(page.files[1].sidecars->at(0), (FileSidecar{"b.en.srt", 4, 17}));
}

}  // namespace
}  // namespace kavrin::farmclient
