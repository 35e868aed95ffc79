/*
 * Pins down the settings document: its default values and exact JSON text, decoding over an
 * existing document, what Normalize() rewrites or rejects, and when schedule windows are open.
 * Many tests begin with Normalized(), a default document that has already passed Normalize(), and
 * then change just the fields they look at. Failures() turns a Normalize() run into plain text, so
 * a table row can state the complete expected message, one line per problem. The wording and order
 * of those messages are therefore part of what is checked, and rewording one means changing its
 * row here.
 */
#include "kavrin/data/settings/settings.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "base/env.h"

namespace kavrin::settings {
namespace {

using namespace std::chrono_literals;

// Gives the starting document for other tests. The streamed message is evaluated only when the
// expectation fails, so st.error() is not touched after a successful Normalize().
Settings Normalized() {
  Settings s = Defaults(6h);
  s.server.name = "Kavrin";
  auto st = s.Normalize();
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

// Takes the settings by value, so Normalize() rewrites a copy and the caller's document keeps its
// typed form. An empty result means that Normalize() succeeded.
std::string Failures(Settings s) {
  auto st = s.Normalize();
  return st ? "" : st.error().Message();
}

TEST(Document, DefaultsEncodeToTheGoldenDocument) {
  Settings s = Defaults(6h);
  s.server.name = "Kavrin";
  s.metadata.tmdb_key = "";
  ASSERT_TRUE(s.Normalize());
  // The whole text is compared, so key order, omitted keys and default values are all fixed by
  // this one string. Two numbers are derived: 6h becomes 360 minutes, and 21474836480 bytes is 20
  // GiB.
  EXPECT_EQ(
      Encode(s),
      R"({"server":{"name":"Kavrin","public_url":"","language":"en","check_for_updates":true,)"
      R"("trusted_networks":""},"library":{"index_interval_minutes":360,"probe_concurrency":2,)"
      R"("trash_days":30,"audio_names":{"titles":true,"guess_commentary":false,"keep_titles":true}},)"
      R"("metadata":{"cache_artwork":true,"agent":"kavrin","local_assets":true,)"
      R"("opensubtitles":{"username":""}},)"
      R"("subtitles":{"pre_extract":true,"languages":["en"],"concurrency":1},)"
      R"("transcoding":{"renditions":[{"height":1080,"bitrate_kbps":8000},)"
      R"({"height":720,"bitrate_kbps":4000},{"height":480,"bitrate_kbps":1500},)"
      R"({"height":360,"bitrate_kbps":800}],"max_encode_height":1080,"preserve_hdr":true,)"
      R"("surround_bitrate_kbps":640,"surround_lite_bitrate_kbps":448,"stereo_bitrate_kbps":192,)"
      R"("stereo_lite_bitrate_kbps":128},)"
      R"("transcoder":{"devices":{},"default_device":"","max_gpu_transcodes":0,)"
      R"("max_cpu_transcodes":0,"video_codec":"h264","surround_codec":"eac3","tone_mapping":true,)"
      R"("tone_map_algorithm":"auto","constant_quality":false,"target_vmaf":93,)"
      R"("throttle_seconds":30,"work_dir":"","spatial_audio":false},)"
      R"("previews":{"enabled":true,"clip_seconds":4,"height":540,"hover_clips":true,)"
      R"("episode_clips":true},)"
      R"("intros":{"detect":true,"show_button":true,"auto_skip":false,"auto_skip_delay_s":5,)"
      R"("button_timeout_s":0,"max_scan_minutes":12,"min_intro_seconds":10,)"
      R"("max_intro_seconds":240},)"
      R"("up_next":{"autoplay":true,"countdown_s":10},)"
      R"("playback":{"cache_budget_bytes":21474836480,"cache_miss_deadline_ms":3000},)"
      R"("analysis":{"thumbnails":true,"chapters":true,"credits":true},)"
      R"("recommendations":{"row_limit":20,"similar_rows":2,"genre_rows":2,)"
      R"("top_rated_minimum":7.5,"affinity_half_life_days":30,"thumb_weight":3,"refresh_days":7},)"
      R"("background":{"reserve_transcodes":2,"max_pressure":0.75},)"
      R"("schedule":{"timezone":"UTC","scan":{"mode":"always"},"previews":{"mode":"always"},)"
      R"("intros":{"mode":"always"},"subtitles":{"mode":"always"},"thumbnails":{"mode":"always"},)"
      R"("chapters":{"mode":"always"},"credits":{"mode":"always"}},)"
      R"("live_tv":{"enabled":true,"tuners":[],"guide":{"country":"USA","postal_code":"",)"
      R"("lineup_type":"ota","lineup_id":"","headend_id":"","device":"","lineup_name":"",)"
      R"("days":3,"refresh_hours":12},"dvr":{"library_id":"","start_early_minutes":1,)"
      R"("end_late_minutes":2}}})");
}

TEST(Document, SecretsAreWrittenOnlyWhenSetAndRedacted) {
  Settings s = Normalized();
  s.metadata.tmdb_key = "k";
  // With all three parts set, password and api_key appear after username; the golden document
  // above has the username alone.
  s.metadata.open_subtitles = {"u", "p", "a"};
  std::string j = Encode(s);
  EXPECT_NE(j.find(R"("tmdb_key":"k")"), std::string::npos);
  EXPECT_NE(j.find(R"("opensubtitles":{"username":"u","password":"p","api_key":"a"})"),
            std::string::npos);
  // Redacted() returns a changed copy. The user name survives in it, and the last expectation
  // checks that the source still holds its key.
  Metadata r = s.metadata.Redacted();
  EXPECT_EQ(r.tmdb_key, "");
  EXPECT_EQ(r.open_subtitles.password, "");
  EXPECT_EQ(r.open_subtitles.api_key, "");
  EXPECT_EQ(r.open_subtitles.username, "u");
  EXPECT_EQ(s.metadata.tmdb_key, "k");
}

TEST(Document, DefaultServerName) {
  base::MapEnv env;
  struct Case {
    std::optional<std::string> host;
    // A trailing dot goes first and then a lower-case ".local", so "den.local." gives "den" while
    // "Den.LOCAL" stays whole. A host with nothing left, or no host, falls back to "Kavrin".
    std::string want;
  } cases[] = {
      {"den.local.", "den"}, {".", "Kavrin"},          {"Den.LOCAL", "Den.LOCAL"},
      {"media", "media"},    {std::nullopt, "Kavrin"}, {".local", "Kavrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultServerName(env, c.host), c.want) << *c.host;
  // Once this variable is set the host name is ignored, even a usable one such as "media".
  env.Set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  EXPECT_EQ(DefaultServerName(env, "media"), "Kavrin");
}

TEST(Document, DerivedValues) {
  Settings s = Normalized();
  // The interval is cut down to whole minutes, so 90 seconds gives 1. Defaults() does not raise it
  // to the permitted minimum; Normalize() is what refuses it, as the next check shows.
  EXPECT_EQ(Defaults(90s).library.index_interval_minutes, 1);
  EXPECT_EQ(Failures([] {
              Settings d = Defaults(90s);
              // A valid name keeps the name message out of the expected text, leaving the interval
              // as the one problem.
              d.server.name = "x";
              return d;
            }()),
            "index interval must be between 5 and 10080");

  Transcoder t = s.transcoder;
  // The session values are derived, not copied. With constant quality off the target of 93 is
  // passed as 0, "auto" becomes an empty algorithm, and the third value is the opposite of
  // tone_mapping.
  EXPECT_EQ(t.Session(), (Transcode{0, "", false, 30}));
  t.tone_mapping = false;
  t.constant_quality = true;
  t.tone_map_algorithm = "hable";
  EXPECT_EQ(t.Session(), (Transcode{93, "hable", true, 30}));

  // A worker's own entry wins over default_device: "den" gets its render node, and "attic", which
  // has no entry, gets "software".
  t.devices = {{"den", "/dev/dri/renderD128"}};
  t.default_device = "software";
  EXPECT_EQ(t.Device("den"), "/dev/dri/renderD128");
  EXPECT_EQ(t.Device("attic"), "software");
  EXPECT_EQ(t.Worker("den"), (WorkerConfig{"/dev/dri/renderD128", 0, 0, ""}));

  // A match on either argument is enough, and case is ignored. The default list holds just "en".
  EXPECT_TRUE(s.subtitles.Wants("EN", "zz"));
  EXPECT_TRUE(s.subtitles.Wants("zz", "en"));
  EXPECT_FALSE(s.subtitles.Wants("fr", "de"));

  Guide g = s.live_tv.guide;
  // A postal code alone does not make the guide configured; the lineup and headend ids have to be
  // there too.
  g.postal_code = "90210";
  EXPECT_FALSE(g.Configured());
  g.lineup_id = "L";
  g.headend_id = "H";
  EXPECT_TRUE(g.Configured());
  std::string fp = g.Fingerprint();
  // An empty piece keeps its place between the bars, so the later values do not shift. The final 3
  // is the number of guide days.
  EXPECT_EQ(fp, "USA|90210|L|H||3");
  // Lineup type, lineup name and refresh hours stay out of the fingerprint, so changing them
  // leaves it equal.
  g.lineup_type = "cable";
  g.lineup_name = "n";
  g.refresh_hours = 1;
  EXPECT_EQ(g.Fingerprint(), fp);

  // HLSOptions() combines two sections: the renditions and bitrates come from transcoding, the
  // codecs from transcoder. That is why transcoding.Options() on its own has an empty video codec.
  hls::Options o = s.HLSOptions();
  EXPECT_EQ(o.renditions.size(), 4u);
  EXPECT_EQ(o.video_codec, "h264");
  EXPECT_EQ(o.audio.surround_codec, "eac3");
  EXPECT_EQ(o.audio.stereo_lite, 128);
  EXPECT_EQ(s.transcoding.Options().video_codec, "");

  // Day counts become hours: 30 days is 720 hours for the half-life and 7 days is 168 hours for
  // the refresh.
  Tuning tu = s.recommendations.Tuning();
  EXPECT_EQ(tu.affinity_half_life, std::chrono::hours(24 * 30));
  EXPECT_EQ(tu.thumb_weight, 3.0);
  EXPECT_EQ(s.recommendations.RefreshPeriod(), std::chrono::hours(24 * 7));
  EXPECT_EQ(s.playback.CacheMissDeadline(), 3s);
  EXPECT_EQ(s.library.IndexInterval(), 6h);
}

TEST(Normalize, Validation) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    // The full message expected from Normalize(), with problems separated by newlines. An empty
    // string means the change must be accepted.
    std::string want;
  } cases[] = {
      {"empty name and french",
       [](Settings& s) {
         // Blanks are trimmed before the length check, so this name counts as empty. The bad
         // language is still reported after it, because one problem does not stop the other
         // checks.
         s.server.name = "  ";
         s.server.language = "fr";
       },
       "the server name must be 1 to 64 characters\nthat language isn't available yet"},
      {"64 letters", [](Settings& s) { s.server.name = std::string(64, 'a'); }, ""},
      {"65 letters", [](Settings& s) { s.server.name = std::string(65, 'a'); },
       "the server name must be 1 to 64 characters"},
      {"NUL in the name", [](Settings& s) { s.server.name = std::string("Den\0x", 5); },
       "the server name can't contain a NUL character"},
      {"ftp url", [](Settings& s) { s.server.public_url = "ftp://host"; },
       "the address for workers must be an http or https URL"},
      {"bare host", [](Settings& s) { s.server.public_url = "host.lan"; },
       "the address for workers must be an http or https URL"},
      {"url", [](Settings& s) { s.server.public_url = " HTTPS://h.lan:34200// "; }, ""},
      {"bad mask", [](Settings& s) { s.server.trusted_networks = "10.0.0.0/255.0.255.0"; },
       "trusted networks: \"10.0.0.0/255.0.255.0\" isn't a network; use an address like "
       "192.168.1.0/24"},
      {"agent", [](Settings& s) { s.metadata.agent = "imdb"; },
       "that metadata agent doesn't exist"},
      {"ranges",
       [](Settings& s) {
         // Each value lies one step outside its range: 9 above 8, -1 below 0 and 0 below 1.
         s.library.probe_concurrency = 9;
         s.library.trash_days = -1;
         s.subtitles.concurrency = 0;
       },
       "probe concurrency must be between 1 and 8\ntrash days must be between 0 and 365\n"
       "subtitle concurrency must be between 1 and 4"},
      {"no languages",
       [](Settings& s) {
         // Blank entries are dropped before the list is checked, so two blanks count as no
         // language at all.
         s.subtitles.languages = {" ", ""};
       },
       "pick at least one subtitle language to pre-extract"},
      {"no rungs", [](Settings& s) { s.transcoding.renditions.clear(); },
       "at least one rendition is required"},
      {"360 twice",
       [](Settings& s) {
         // Duplicates are judged by height alone. The two 360 entries have different bitrates and
         // are not neighbours, yet they still clash.
         s.transcoding.renditions = {{360, 800}, {1080, 8000}, {360, 900}};
       },
       "rendition 360p is listed twice"},
      {"small rung",
       [](Settings& s) {
         // The second rung breaks both limits and gets two messages. The bitrate message names the
         // rung by its height, here "100p".
         s.transcoding.renditions = {{1080, 8000}, {100, 100}};
       },
       "rendition height must be between 144 and 2160\n100p bitrate must be between 200 and "
       "60000"},
      {"codecs",
       [](Settings& s) {
         s.transcoder.video_codec = "av1";
         s.transcoder.surround_codec = "ac3";
         // An empty algorithm is an error, unlike an empty language or metadata agent, which are
         // filled with their defaults.
         s.transcoder.tone_map_algorithm = "";
       },
       "video codec must be h264 or hevc\nsurround codec must be eac3 or aac\nunknown tone "
       "mapping algorithm"},
      {"devices",
       [](Settings& s) {
         s.transcoder.work_dir = "tmp";
         // "gpu" is refused, but the blank entry for "attic" causes no message because blank
         // devices are removed.
         s.transcoder.devices = {{"den", "gpu"}, {"attic", "  "}};
         // A render node path is valid for a single worker but not as the default for all of them.
         s.transcoder.default_device = "/dev/dri/renderD128";
       },
       "transcode directory must be an absolute path\nthe device for den must be software or a "
       "render node path\nthe default device must be empty or software"},
      {"intro lengths",
       [](Settings& s) {
         // Equal lengths fail, so the minimum must be strictly below the maximum.
         s.intros.min_intro_seconds = 60;
         s.intros.max_intro_seconds = 60;
       },
       "minimum intro length must be shorter than the maximum"},
      {"budget", [](Settings& s) { s.playback.cache_budget_bytes = (int64_t{1} << 30) - 1; },
       "cache budget must be between 1 GiB and 1 PiB"},
      {"numbers",
       [](Settings& s) {
         // NaN compares false with everything, so a check for "below 0 or above 10" would let it
         // through. The range check has to be one that NaN fails.
         s.recommendations.top_rated_minimum = std::nan("");
         s.background.max_pressure = 0.2;
       },
       "top rated minimum must be between 0 and 10\nbackground pressure limit must be between "
       "0.3 and 1"},
      {"time zone", [](Settings& s) { s.schedule.timezone = "Mars/Base"; },
       "unknown time zone \"Mars/Base\""},
      {"scan window",
       [](Settings& s) {
         // A one-digit hour is accepted and a one-digit minute is not, so just the end time is
         // reported.
         s.schedule.scan = {"window", "7:30", "23:5"};
       },
       "scan schedule: time \"23:5\" must be HH:MM"},
      {"both ends",
       [](Settings& s) {
         // Both ends are checked even when the first fails. The "credits schedule:" prefix stands
         // once, before the first of the two joined messages.
         s.schedule.credits = {"window", "24:00", "x"};
       },
       "credits schedule: time \"24:00\" must be HH:MM\ntime \"x\" must be HH:MM"},
      {"modes",
       [](Settings& s) {
         // An empty mode and an unknown mode have separate messages. Both are errors here,
         // although Window::Open() treats such modes as open.
         s.schedule.intros.mode = "";
         s.schedule.chapters.mode = "never";
       },
       "intros schedule needs a mode\nchapters schedule mode \"never\" is not one of always, "
       "window or off"},
      {"live tv",
       [](Settings& s) {
         // The second tuner is a bare host and is valid, so the message names the first one alone.
         s.live_tv.tuners = {"ftp://x", "10.0.0.9"};
         s.live_tv.guide.postal_code = "1234";
         s.live_tv.guide.lineup_type = "antenna";
         s.live_tv.guide.days = 15;
         s.live_tv.dvr.end_late_minutes = 181;
       },
       "tuner address \"ftp://x\" is not a host or http URL\na US ZIP code has five digits\n"
       "unknown lineup type \"antenna\"\nguide days must be between 1 and 14\nminutes to end "
       "late must be between 0 and 180"},
      {"country", [](Settings& s) { s.live_tv.guide.country = "MEX"; },
       "guide data is available for the USA and Canada"},
      {"canada",
       [](Settings& s) {
         // Lower case and a missing space are both accepted in Canadian input; normalizing puts
         // the country in upper case.
         s.live_tv.guide.country = "can";
         s.live_tv.guide.postal_code = "k1a0b1";
       },
       ""},
      {"canada bad",
       [](Settings& s) {
         // One space in the middle is optional, but two are refused.
         s.live_tv.guide.country = "CAN";
         s.live_tv.guide.postal_code = "K1A  0B1";
       },
       "a Canadian postal code looks like K1A 0B1"},
      {"order",
       [](Settings& s) {
         // The fields are set in reverse on purpose. Messages follow the order of the sections in
         // the document: server, background, schedule, then live TV.
         s.live_tv.guide.days = 0;
         s.schedule.timezone = "Nowhere";
         s.background.reserve_transcodes = 9;
         s.server.name = "";
       },
       "the server name must be 1 to 64 characters\nreserved 4K transcodes must be between 0 and "
       "8\nunknown time zone \"Nowhere\"\nguide days must be between 1 and 14"},
  };
  for (const auto& c : cases) {
    // A new document for each row keeps one row's change from leaking into the next.
    Settings s = Normalized();
    c.change(s);
    EXPECT_EQ(Failures(s), c.want) << c.name;
  }
}

TEST(Normalize, CanonicalForm) {
  Settings s = Normalized();
  s.server.name = "  Den  ";
  s.server.public_url = " https://media.lan/ ";
  // A bare address becomes a /32, the dotted mask becomes /24 with the host bits cleared, and the
  // blank piece disappears. The result is joined with commas and no spaces.
  s.server.trusted_networks = "10.0.0.5, ,192.168.1.7/255.255.255.0,fd00::/8";
  s.server.language = "";
  s.metadata.agent = "";
  s.metadata.tmdb_key = " key ";
  // The password keeps its outer blanks, since they may be part of it; the user name and API key
  // are trimmed.
  s.metadata.open_subtitles = {" user ", " pass ", " api "};
  // Codes are trimmed and lower-cased before duplicates are removed, so " EN" and "en" leave one
  // entry, in first-seen order.
  s.subtitles.languages = {" EN", "en", "", "Fr"};
  // Worker names and device values are both trimmed, and an entry whose device is blank is removed
  // from the map.
  s.transcoder.devices = {{" den ", " software "}, {"attic", " "}};
  s.transcoder.work_dir = " /tmp/work ";
  // Renditions are sorted from the tallest down, whatever order they arrive in.
  s.transcoding.renditions = {{360, 800}, {1080, 8000}, {720, 4000}};
  s.live_tv.tuners = {" 192.168.1.20:5004/lineup.json ", "http://192.168.1.20:5004",
                      "HTTPS://tuner"};
  s.live_tv.guide.country = " can ";
  s.live_tv.guide.postal_code = "k1a 0b1";
  s.live_tv.dvr.library_id = " lib ";
  ASSERT_TRUE(s.Normalize());
  EXPECT_EQ(s.server.name, "Den");
  EXPECT_EQ(s.server.public_url, "https://media.lan");
  EXPECT_EQ(s.server.trusted_networks, "10.0.0.5/32,192.168.1.0/24,fd00::/8");
  EXPECT_EQ(s.server.language, "en");
  EXPECT_EQ(s.metadata.agent, "kavrin");
  EXPECT_EQ(s.metadata.tmdb_key, "key");
  EXPECT_EQ(s.metadata.open_subtitles, (OpenSubtitles{"user", " pass ", "api"}));
  EXPECT_EQ(s.subtitles.languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(s.transcoder.devices, (std::map<std::string, std::string>{{"den", "software"}}));
  EXPECT_EQ(s.transcoder.work_dir, "/tmp/work");
  EXPECT_EQ(s.transcoding.renditions,
            (std::vector<hls::Rendition>{{1080, 8000}, {720, 4000}, {360, 800}}));
  EXPECT_EQ(s.live_tv.tuners,
            (std::vector<std::string>{"http://192.168.1.20:5004", "https://tuner"}));
  EXPECT_EQ(s.live_tv.guide.country, "CAN");
  EXPECT_EQ(s.live_tv.guide.postal_code, "K1A 0B1");
  EXPECT_EQ(s.live_tv.dvr.library_id, "lib");
}

TEST(Normalize, UnreadableNetworksStayAsTyped) {
  Settings s = Normalized();
  s.server.trusted_networks = "10.0.0.1, 10.0.0.0/255.0.255.0";
  EXPECT_FALSE(s.Normalize());
  EXPECT_EQ(s.server.trusted_networks, "10.0.0.1, 10.0.0.0/255.0.255.0");
}

TEST(Networks, Pieces) {
  struct Case {
    // The accepted rows show the canonical form: an IPv4-mapped address becomes plain IPv4, a zone
    // such as %eth0 is dropped, and host bits are cleared. A leading zero in the prefix, or a zone
    // together with a prefix, is refused.
    std::string in;
    std::string want;  // "" when the text fails
  } cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0.0.0.0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/08", ""},
      {"fe80::1%eth0/64", ""},
      {"10.0.0", ""},
      {"10.0.0.0/", ""},
      {"host.lan", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseNetworks(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    ASSERT_EQ(r->size(), 1u) << c.in;
    EXPECT_EQ((*r)[0].String(), c.want) << c.in;
  }
  auto nets = ParseNetworks("192.168.1.0/24, fd00::/8");
  ASSERT_TRUE(nets);
  EXPECT_TRUE((*nets)[0].Contains("192.168.1.77"));
  // A mapped IPv4 address is matched as plain IPv4, so it falls inside the IPv4 network.
  EXPECT_TRUE((*nets)[0].Contains("::ffff:192.168.1.77"));
  EXPECT_FALSE((*nets)[0].Contains("192.168.2.1"));
  EXPECT_TRUE((*nets)[1].Contains("fd00::9"));
  EXPECT_FALSE((*nets)[1].Contains("10.0.0.1"));
}

TEST(Tuners, Addresses) {
  // Blank input succeeds with an empty string instead of failing.
  EXPECT_EQ(*NormalizeTunerURL("  "), "");
  // Only scheme, host and port survive; path, query and user details are removed.
  EXPECT_EQ(*NormalizeTunerURL("10.0.0.9:5004/lineup.json?x=1"), "http://10.0.0.9:5004");
  EXPECT_EQ(*NormalizeTunerURL("http://user:pw@hdhr.lan/"), "http://hdhr.lan");
  EXPECT_EQ(*NormalizeTunerURL("[fd00::2]:80"), "http://[fd00::2]:80");
  // The error quotes the text as typed, with its outer blanks, and not the trimmed form.
  EXPECT_EQ(NormalizeTunerURL(" rtsp://cam ").error().Message(),
            "tuner address \" rtsp://cam \" is not a host or http URL");
  EXPECT_FALSE(NormalizeTunerURL("http://"));
  EXPECT_FALSE(NormalizeTunerURL("host:port"));
}

TEST(Decode, MergesOverTheDocument) {
  Settings s = Normalized();
  auto st =
      DecodeOver(R"({"SERVER":{"Name":"Den","unknown":1},"subtitles":{"languages":null},)"
                 R"("transcoder":{"devices":{"den":"software"},"max_gpu_transcodes":null},)"
                 R"("transcoding":{"renditions":[{"height":720}]},"schedule":null,"extra":[1]})",
                 &s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(s.server.name, "Den");
  EXPECT_EQ(s.server.language, "en");
  EXPECT_TRUE(s.subtitles.languages.empty());
  EXPECT_EQ(s.transcoder.devices.at("den"), "software");
  EXPECT_EQ(s.transcoder.max_gpu_transcodes, 0);
  // A list replaces the old one entirely, and its elements start from zero, so the missing bitrate
  // is 0 and not the 4000 of the old 720 rung.
  EXPECT_EQ(s.transcoding.renditions, (std::vector<hls::Rendition>{{720, 0}}));
  EXPECT_EQ(s.schedule.timezone, "UTC");

  // A number given as text, a fraction for a whole number, an array for an object, cut-off text
  // and a root that is not an object must all fail.
  for (const char* bad : {R"({"library":{"trash_days":"30"}})", R"({"server":[]})",
                          R"({"library":{"trash_days":1.5}})", "{", "[1]"}) {
    Settings d = Normalized();
    EXPECT_FALSE(DecodeOver(bad, &d)) << bad;
  }
}

TEST(Decode, RoundTrip) {
  Settings s = Normalized();
  s.metadata.tmdb_key = "k";
  s.schedule.scan = {"window", "22:00", "06:00"};
  s.transcoder.devices = {{"a", "/dev/x"}};
  // Starts from a different interval, 60 minutes against 360, so equality holds only if decoding
  // really overwrites it.
  Settings back = Defaults(1h);
  ASSERT_TRUE(DecodeOver(Encode(s), &back));
  EXPECT_EQ(back, s);
}

TEST(Windows, Open) {
  const date::time_zone* utc = date::locate_zone("UTC");
  // The extra 30 seconds check that times are cut to whole minutes: 05:59:30 still counts as
  // 05:59, inside a window ending at 06:00.
  auto at = [](int h, int m) {
    return base::Time(date::sys_days(date::year(2024) / 3 / 1) + std::chrono::hours(h) +
                      std::chrono::minutes(m) + 30s);
  };
  struct Case {
    Window w;
    int h, m;
    // The end minute is outside the window, equal ends mean the whole day, and an unreadable time
    // or unknown mode counts as open.
    bool open;
  } cases[] = {
      {{"window", "22:00", "06:00"}, 23, 30, true},
      {{"window", "22:00", "06:00"}, 5, 59, true},
      {{"window", "22:00", "06:00"}, 6, 0, false},
      {{"window", "22:00", "06:00"}, 12, 0, false},
      {{"window", "08:00", "08:00"}, 3, 0, true},
      {{"window", "08:00", "08:01"}, 8, 0, true},
      {{"window", "08:00", "08:01"}, 8, 1, false},
      {{"window", "8:00", "bad"}, 3, 0, true},
      {{"off", "", ""}, 3, 0, false},
      {{"always", "", ""}, 3, 0, true},
      {{"whatever", "", ""}, 3, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Open(at(c.h, c.m), utc), c.open)
        << c.w.start << "-" << c.w.end << " at " << c.h << ":" << c.m;
  }
}

TEST(Windows, ZoneDoesNotDependOnTheProcessZone) {
  // Moves the process to another zone, so a window that used the process clock instead of the
  // schedule's zone would fail. tzset() makes the C library read the new value.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  Schedule sc;
  sc.timezone = "America/New_York";
  Window w{"window", "01:00", "05:00"};
  // 2024-03-01 06:00 UTC is 01:00 in New York (EST, UTC-5).
  base::Time t = date::sys_days(date::year(2024) / 3 / 1) + 6h;
  EXPECT_TRUE(w.Open(t, sc.Location()));
  // One minute earlier is 00:59 in New York, just before the window starts.
  EXPECT_FALSE(w.Open(t - 1min, sc.Location()));
  unsetenv("TZ");
  tzset();

  // An unknown or empty zone name falls back to UTC, so Location() still has a zone to return.
  sc.timezone = "Mars/Base";
  EXPECT_EQ(sc.Location()->name(), "UTC");
  sc.timezone = "";
  EXPECT_EQ(sc.Location()->name(), "UTC");
}

TEST(Windows, DescribeAndLookup) {
  EXPECT_EQ((Window{"off", "", ""}).Describe(), "turned off");
  EXPECT_EQ((Window{"window", "22:00", "06:00"}).Describe(), "scheduled for 22:00\u201306:00");
  EXPECT_EQ((Window{"always", "", ""}).Describe(), "always on");
  Schedule sc;
  sc.credits = {"off", "", ""};
  EXPECT_EQ(sc.Window("credits").mode, "off");
  EXPECT_EQ(sc.Window("keyframes"), Window{});
  // Called directly with just a name, Validate() accepts an empty mode; Schedule::Validate()
  // passes false as the second argument and rejects it.
  EXPECT_TRUE((Window{"", "", ""}).Validate("scan"));
  // Clock() counts minutes from midnight: 7 * 60 + 5 = 425. It does not trim blanks.
  EXPECT_EQ(Clock("7:05").value(), 425);
  EXPECT_FALSE(Clock("07:5"));
  EXPECT_FALSE(Clock(" 07:05"));
}

}  // namespace
}  // namespace kavrin::settings
