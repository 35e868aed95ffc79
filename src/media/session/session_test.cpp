/*
 * Pins down the session contract from the outside: exact error texts, exact signed bytes, exact
 * JSON and exact addresses, so a change in wording or member order fails here. Small builders make
 * one acceptable open per kind, and the tests alter copies of them so that a failure points at the
 * altered field. Grants, placements and opens are also sent through EncodeJSON and Decode, since
 * both ends must arrive at the same payload and digest. The tests share no state and can run in
 * any order.
 */
#include "media/session/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace salverin::media::session {
namespace {

// The boundaries start at 0, increase, and end at 8, before the duration of 10, so the track
// passes each timing rule until a case breaks one. A second track needs another id, or the
// duplicate-id error is the one reported.
Track VideoTrack(std::string id = "v") {
  Track t;
  t.id = std::move(id);
  t.path = "/media/a.mkv";
  t.boundaries = {0, 4, 8};
  t.duration_s = 10;
  // A default Video is enough, because the plain vod case is accepted with it.
  t.video = Video{};
  return t;
}

Open VODOpen() {
  Open o;
  o.kind = "vod";
  o.key = "k1";
  o.vod = VOD{{VideoTrack()}};
  return o;
}

Open LiveOpen(std::vector<Rung> rungs) {
  Open o;
  o.kind = "live";
  o.key = "k1";
  o.tuners = {"http://10.0.0.5"};
  o.live = Live{"5.1", std::move(rungs)};
  return o;
}

// Max and buffer stay at acceptable values, so a refused rung can only be due to the height or the
// first rate.
Rung R(int h, std::string rate = "4M") { return Rung{h, rate, "4M", "6M"}; }

Open RecordOpen() {
  Open o;
  o.kind = "record";
  o.key = "r";
  o.tuners = {"10.0.0.5"};
  // The end time is not in the future when Validate runs, yet the record case expects acceptance:
  // an end has to be set, not still to come.
  o.record = Record{"rec1", "5.1", "/rec/a.ts", base::Now()};
  return o;
}

// Messages are compared whole. Where an open breaks several rules at once, the case therefore also
// fixes which check comes first: seven rungs of height 0 must report the count, not the height.
TEST(OpenTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(Open&)> change;
    std::string want;  // empty: accepted
    // Cases that name no base start from the acceptable vod open; the live and record cases pass
    // their own.
    Open base = VODOpen();
  };
  // For cases whose base already holds the value under test, so nothing is left to change.
  auto same = [](Open&) {};
  // The part of the message after the rung's own text, which has the form FormatRung gives.
  const std::string rung_msg = " needs a height up to 2160 and bit rates such as 4M or 1800k";
  std::vector<Case> cases = {
      {"plain vod", [](Open&) {}, ""},
      {"bad preference", [](Open& o) { o.prefer = {"hevc"}; },
       R"(preference "hevc" must be decode:<codec>)"},
      {"decode preference", [](Open& o) { o.prefer = {"decode:hevc"}; }, ""},
      {"reserved key", [](Open& o) { o.key = "status"; }, R"(session key "status" is reserved)"},
      {"key Status", [](Open& o) { o.key = "Status"; }, ""},
      {"key of 128", [](Open& o) { o.key = std::string(128, 'a'); }, ""},
      {"key of 129", [](Open& o) { o.key = std::string(129, 'a'); },
       "session key \"" + std::string(129, 'a') +
           "\" must be 1-128 letters, digits, '.', '_' or '-'"},
      {"key with dot first", [](Open& o) { o.key = ".k"; },
       R"(session key ".k" must be 1-128 letters, digits, '.', '_' or '-')"},
      {"key with slash", [](Open& o) { o.key = "a/b"; },
       R"(session key "a/b" must be 1-128 letters, digits, '.', '_' or '-')"},
      {"key with space", [](Open& o) { o.key = "a b"; },
       R"(session key "a b" must be 1-128 letters, digits, '.', '_' or '-')"},
      {"bad reader", [](Open& o) { o.reader = "r/1"; },
       R"(reader "r/1" must be 1-128 letters, digits, '.', '_' or '-')"},
      {"negative start", [](Open& o) { o.start_s = -1; }, "start position can't be negative"},
      {"vod and file", [](Open& o) { o.file = File{"/x"}; },
       "an open carries exactly one of vod, live, record or file"},
      {"no body", [](Open& o) { o.vod.reset(); },
       "an open carries exactly one of vod, live, record or file"},
      {"file kind with vod body", [](Open& o) { o.kind = "file"; }, "a file open needs its path"},
      {"unknown kind", [](Open& o) { o.kind = "dvr"; }, R"(unknown session kind "dvr")"},
      {"no track", [](Open& o) { o.vod->tracks.clear(); }, "a vod open needs at least one track"},
      {"bad track id", [](Open& o) { o.vod->tracks[0].id = ""; },
       R"(track id "" must be 1-128 letters, digits, '.', '_' or '-')"},
      {"track twice", [](Open& o) { o.vod->tracks.push_back(VideoTrack()); },
       "track v appears twice"},
      {"video and audio", [](Open& o) { o.vod->tracks[0].audio = Audio{}; },
       "track v needs exactly one of video or audio"},
      {"no path", [](Open& o) { o.vod->tracks[0].path = ""; }, "track v has no path"},
      {"boundaries from 1",
       [](Open& o) {
         o.vod->tracks[0].boundaries = {1, 4};
       },
       "track v boundaries must start at 0"},
      {"boundaries 0 4 4",
       [](Open& o) {
         // Equal neighbours are refused, so each boundary must be strictly greater than the one
         // before.
         o.vod->tracks[0].boundaries = {0, 4, 4};
       },
       "track v boundaries must increase"},
      {"duration at last boundary",
       [](Open& o) {
         // With the single boundary 0 the start and order rules hold, which leaves the duration: 0
         // is not past 0, so equality is refused.
         o.vod->tracks[0].boundaries = {0};
         o.vod->tracks[0].duration_s = 0;
       },
       "track v duration must be past its last boundary"},
      {"two video tracks", [](Open& o) { o.vod->tracks.push_back(VideoTrack("v2")); },
       "a vod open has at most one video track"},
      {"audio only",
       [](Open& o) {
         // The video has to go before audio is set, because a track carrying both is refused.
         o.vod->tracks[0].video.reset();
         o.vod->tracks[0].audio = Audio{};
       },
       ""},
      {"height 2160", same, "", LiveOpen({R(2160)})},
      {"height 2161", same, "rung {Height:2161 Bitrate:4M Max:4M Buffer:6M}" + rung_msg,
       LiveOpen({R(2161)})},
      {"height 0", same, "rung {Height:0 Bitrate:4M Max:4M Buffer:6M}" + rung_msg,
       LiveOpen({R(0)})},
      {"rate 999999k", same, "", LiveOpen({R(720, "999999k")})},
      {"rate 1000000k", same, "rung {Height:720 Bitrate:1000000k Max:4M Buffer:6M}" + rung_msg,
       LiveOpen({R(720, "1000000k")})},
      {"rate 0k", same, "rung {Height:720 Bitrate:0k Max:4M Buffer:6M}" + rung_msg,
       LiveOpen({R(720, "0k")})},
      {"seven rungs before any rung", same, "a live open has at most 6 rungs",
       LiveOpen(std::vector<Rung>(7, R(0)))},
      {"no rung", same, "a live open needs a channel and at least one rung", LiveOpen({})},
      {"bad channel", [](Open& o) { o.live->channel = "-5"; },
       R"(channel "-5" is not a channel number)", LiveOpen({R(720)})},
      {"no live body",
       [](Open& o) {
         o.live.reset();
         // Another body takes the place of the live one. With none at all, the rule of exactly one
         // body would be reported instead of the missing channel.
         o.file = File{"/x"};
       },
       "a live open needs its channel", LiveOpen({R(720)})},
      {"live without tuner", [](Open& o) { o.tuners.clear(); },
       "a live open needs at least one tuner", LiveOpen({R(720)})},
      {"record", same, "", RecordOpen()},
      {"record without end", [](Open& o) { o.record->until = base::Time{}; },
       "a recording needs an id, channel, path and end time", RecordOpen()},
      {"record with a bad id", [](Open& o) { o.record->id = "a/b"; },
       "a recording needs an id, channel, path and end time", RecordOpen()},
      {"record without tuner", [](Open& o) { o.tuners.clear(); },
       "a recording needs at least one tuner", RecordOpen()},
  };
  for (const auto& c : cases) {
    // The table is const and the change edits in place, so each case works on its own copy.
    Open o = c.base;
    c.change(o);
    auto st = o.Validate();
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not read on an
      // accepted open.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT leaves the test here, because the next line reads an error that an accepted open
      // doesn't have.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(OpenTest, MapPathsLeavesTheOriginal) {
  Open o = VODOpen();
  Open mapped = o.MapPaths([](const std::string& p) { return "/w" + p; });
  EXPECT_EQ(mapped.vod->tracks[0].path, "/w/media/a.mkv");
  // MapPaths must copy the tracks before rewriting them; the caller's open keeps its own paths.
  EXPECT_EQ(o.vod->tracks[0].path, "/media/a.mkv");
}

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 text.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

TEST(GrantTest, Payload) {
  // 21:00:00.5 at +01:00 is 20:00:00.5 in UTC, and the payload keeps the half second. The
  // signature is not part of the payload.
  Grant g{"k", "w", "c", At("2025-03-01T21:00:00.5+01:00"), "vod", "d1", ""};
  EXPECT_EQ(g.Payload(), R"(["salverin-grant/2","k","w","c","2025-03-01T20:00:00.5Z","vod","d1"])");
  // A whole second is written without a fraction, not as ".0".
  g.expires = At("2025-03-01T21:00:00+01:00");
  g.key = "<&>";
  EXPECT_EQ(
      g.Payload(),
      R"(["salverin-grant/2","\u003c\u0026\u003e","w","c","2025-03-01T20:00:00Z","vod","d1"])");
}

TEST(GrantTest, JSONInAnotherZoneGivesTheSamePayload) {
  Grant g{"k", "w", "c", At("2025-03-01T20:00:00.5Z"), "vod", "d1", "sig"};
  auto j = nlohmann::json(g);
  // The same instant in another zone: the text differs, but the payload is built from the parsed
  // time, so the bytes stay equal.
  j["expires"] = "2025-03-01T21:00:00.5+01:00";
  auto back = Decode<Grant>(j.dump(), "grant");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Payload(), g.Payload());
  EXPECT_EQ(back->signature, "sig");
}

TEST(GrantTest, CoversTheOpenAsPlaced) {
  Open o = VODOpen();
  // Kind and digest stay empty until BindOpen fills them from the open.
  Grant g{"k1", "w", "c", base::Now() + std::chrono::minutes(1), "", "", ""};
  BindOpen(g, o);
  // The open travels as JSON to the worker, which recomputes the digest over what it received.
  auto received = Decode<Open>(EncodeJSON(o), "open");
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(g.CoversOpen(*received));
  EXPECT_TRUE(g.Covers("k1", "w", base::Now()));
  EXPECT_FALSE(g.Covers("k1", "w2", base::Now()));
  // Two minutes from now is past the one-minute expiry, although key and worker still match.
  EXPECT_FALSE(g.Covers("k1", "w", base::Now() + std::chrono::minutes(2)));

  Open other_path = o;
  // The key and kind are unchanged here, so only the digest can tell the two opens apart.
  other_path.vod->tracks[0].path = "/etc/shadow";
  EXPECT_FALSE(g.CoversOpen(other_path));
  Open other_kind = o;
  other_kind.kind = "file";
  EXPECT_FALSE(g.CoversOpen(other_kind));
  // A grant that was never bound has an empty kind and digest, which must not act as a wildcard.
  Grant unbound{"k1", "w", "c", base::Now(), "", "", ""};
  EXPECT_FALSE(unbound.CoversOpen(o));
}

TEST(StatusTest, CodesBothWays) {
  // The sentinel is found through the wrapping, so adding context to an error keeps its status.
  EXPECT_EQ(StatusCode(base::Wrap(ErrNotFound, "segment 3")), 404);
  EXPECT_EQ(StatusCode(base::Wrap(ErrNotPlaced, "x")), 421);
  EXPECT_EQ(StatusCode(base::Error("boom")), 502);
  EXPECT_EQ(StatusCode(base::Wrap(base::ErrDeadlineExceeded, "wait")), 504);
  EXPECT_FALSE(FromStatus(200).has_value());
  // Redirects count as no error too; errors begin at 400.
  EXPECT_FALSE(FromStatus(302).has_value());
  auto e = FromStatus(421);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(base::Is(*e, ErrNotPlaced));
  EXPECT_EQ(StatusCode(*e), 421);
  // No sentinel has status 500, so the result is a plain error carrying the reason phrase.
  EXPECT_EQ(FromStatus(500)->Message(), "Internal Server Error");
}

TEST(PathsTest, EscapingAndSegmentNames) {
  // The slash becomes %2F, so a key can't add a path segment. A space is %20 in the path but "+"
  // in the query.
  EXPECT_EQ(ReaderPath("a/b", "r 1"), "/sessions/v1/a%2Fb/readers/r%201");
  EXPECT_EQ(SegmentPath("k", "v", "seg3.m4s", ""), "/sessions/v1/k/v/seg3.m4s");
  EXPECT_EQ(SegmentPath("k", "v", "seg3.m4s", "a b"), "/sessions/v1/k/v/seg3.m4s?r=a+b");
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // Refusing a leading zero gives each segment number exactly one name.
  for (const auto& c : std::vector<Case>{{"seg0.m4s", 0},
                                         {"seg12.m4s", 12},
                                         {"seg01.m4s", std::nullopt},
                                         {"seg-1.m4s", std::nullopt},
                                         {"seg.m4s", std::nullopt},
                                         {"seg1.m4sx", std::nullopt},
                                         {"init.mp4", std::nullopt}}) {
    EXPECT_EQ(ParseSegmentName(c.name), c.want) << c.name;
  }
}

TEST(ReportTest, Clean) {
  Report r;
  r.kinds = {"vod", "vod", "dvr"};
  // The first two normalise to one address and are kept once, the third loses its spaces, path and
  // query, and the last two are dropped without failing the report.
  r.tuners = {"10.0.0.5", "http://10.0.0.5/", " https://t:5004/x?y ", "ftp://10.0.0.6", ""};
  for (int i = 0; i < 2000; ++i) r.cached.push_back("c" + std::to_string(i));
  // The list now begins "../x", "c0", "c0", "c1". Neither the bad name nor the repeat may use up
  // one of the 1024 places, so the last key kept is c1023; counting the repeat would end at c1022.
  r.cached.insert(r.cached.begin(), {"../x", "c0"});
  r.linked = {"media", "media", "bad name"};
  r.running = -3;
  r.cache_bytes = -1;
  Report c = r.Clean();
  EXPECT_EQ(c.kinds, std::vector<std::string>{"vod"});
  EXPECT_EQ(c.tuners, (std::vector<std::string>{"http://10.0.0.5", "https://t:5004"}));
  ASSERT_EQ(c.cached.size(), 1024u);
  EXPECT_EQ(c.cached.front(), "c0");
  EXPECT_EQ(c.cached.back(), "c1023");
  EXPECT_EQ(c.linked, std::vector<std::string>{"media"});
  EXPECT_EQ(c.running, 0);
  EXPECT_EQ(c.cache_bytes, 0);
  // Empty tuners, cached and linked lists and zero transcode counts are left out, while kinds is
  // written even when empty and the other counters even at zero.
  EXPECT_EQ(EncodeJSON(Report{}.Clean()),
            R"({"cache_bytes":0,"kinds":[],"readers":0,"recordings":0,"running":0})");
}

// One device, one address: the forms a user types, a tuner is found under or a farm lists all
// come to the same text, so that each side finds the other's tuner in its own list.
TEST(TunerURLTest, Forms) {
  struct Case {
    std::string in, want;  // want: the address, or the error
  } cases[] = {
      {"hdhr.local", "http://hdhr.local"},
      {"HDHR.Local", "http://hdhr.local"},
      {"HTTP://10.0.0.5", "http://10.0.0.5"},
      {"http://u:p@10.0.0.5:80/lineup.json", "http://10.0.0.5"},
      {"https://10.0.0.5:443", "https://10.0.0.5"},
      {"10.0.0.5:5004", "http://10.0.0.5:5004"},
      {"https://10.0.0.5:80", "https://10.0.0.5:80"},
      {"[FE80::1]:80", "http://[fe80::1]"},
      {"  ", "empty tuner address"},
      {"ftp://x", R"(tuner address "ftp://x" is not a host or http URL)"},
      {"10.0.0.5:0", R"(tuner address "10.0.0.5:0" is not a host or http URL)"},
      {"10.0.0.5:70000", R"(tuner address "10.0.0.5:70000" is not a host or http URL)"},
      {"10.0.0.5:", R"(tuner address "10.0.0.5:" is not a host or http URL)"},
      {"[not-v6]", R"(tuner address "[not-v6]" is not a host or http URL)"},
      {"a%20b", R"(tuner address "a%20b" is not a host or http URL)"},
  };
  for (const auto& c : cases) {
    auto got = TunerURL(c.in);
    // One column serves both outcomes: the address on success, the error text on refusal. Port 80
    // is dropped for http but kept for https, where it isn't the default.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
}

TEST(JSONTest, RoundTripAndOmissions) {
  Open o = LiveOpen({R(720)});
  o.reader = "p1";
  // Members come in alphabetical order, and the zero start, empty lists and absent bodies are
  // omitted. The open's digest is taken over this compact form, so a change in either would change
  // the digest as well.
  EXPECT_EQ(
      EncodeJSON(o),
      R"({"key":"k1","kind":"live","live":{"channel":"5.1","rungs":[{"bitrate":"4M","buffer":"6M","height":720,"max":"4M"}]},"reader":"p1","tuners":["http://10.0.0.5"]})");
  // The signature holds raw control bytes, which have to survive the base64 step.
  Placement p{"k1", "w1", Grant{"k1", "w1", "c", At("2025-03-01T20:00:00Z"), "", "", "\x01\x02"},
              o};
  auto back = Decode<Placement>(EncodeJSON(p), "placement");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, p);
  // The from_json functions throw on a wrong type or a bad time; Decode has to return that as an
  // error instead of letting it escape.
  EXPECT_FALSE(Decode<Open>(R"({"key":5})", "open").has_value());
  EXPECT_FALSE(Decode<Grant>(R"({"expires":"yesterday"})", "grant").has_value());
}

}  // namespace
}  // namespace salverin::media::session
