/*
 * Tests the subtitle service: track states, library summaries, extraction candidates, cached files
 * and their delivery over HTTP, along with the helpers that parse targets and match languages.
 * What the service answers depends on files in a cache folder, rows in the store, the settings and
 * whether a worker offers OCR. The fixture sets up all four, and each test changes some of them
 * and asks again. HTTP tests run a real server on a loopback port for the length of the test.
 */
#include "kavrin/subtitles/subtitles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "kavrin/store/testing.h"

namespace kavrin::subtitles {
namespace {

namespace fs = std::filesystem;

// Makes a uniquely named folder and deletes it with its contents at the end of the scope. If
// creation fails the path is empty, and nothing is deleted.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "subtitles-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real name only
    // after the call has succeeded.
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission, and without it the contents could not be
    // deleted. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent folders, so a cache path can be written before the service has made its
// folder. The temporary stream closes at the end of the statement, so the data is on disk for the
// next call.
void Write(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

media::Stream Sub(int index, std::string codec, std::string lang, bool forced = false) {
  media::Stream s;
  s.index = index;
  s.kind = "subtitle";
  s.codec = std::move(codec);
  s.language = std::move(lang);
  s.forced = forced;
  return s;
}

class ServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::Store>(&GetPool());
    Reset(true, {"en"});
  }
  // Replaces the settings and the service but keeps the store and the cache folder, so rows and
  // saved files carry over to the new service.
  void Reset(bool pre_extract, std::vector<std::string> languages) {
    settings::Settings defaults;
    defaults.subtitles.pre_extract = pre_extract;
    defaults.subtitles.languages = std::move(languages);
    settings_ = std::make_unique<settings::Service>(store_.get(), defaults);
    // The callback reads ocr_ each time it is called, so a test can make an OCR worker appear or
    // vanish without building a new service. Any other capability is reported as absent.
    auto s = Service::New(
        dir_.Path() + "/cache", store_.get(),
        [this](std::string_view c) { return c == "ocr" && ocr_; }, settings_.get());
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  // A file row with a media description of these streams.
  store::MediaFile AddFile(const std::string& rel, std::vector<media::Stream> streams,
                           std::string library = "L") {
    store::FileUpsert f;
    f.file_key = library + ":" + rel;
    f.library_id = library;
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "/media/Films/" + rel;
    f.size_bytes = 100;
    f.kind = "movie";
    EXPECT_TRUE(store_->UpsertFile(Ctx(), f));
    // The upsert is only checked for success here; the generated id is looked up through the file
    // key, which combines library and relative path.
    std::string id;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    media::Info info;
    info.streams = std::move(streams);
    EXPECT_TRUE(store_->SetProbe(Ctx(), id, info));
    // Read back after SetProbe, so that the returned file includes the stream description.
    auto file = store_->GetFile(Ctx(), id);
    EXPECT_TRUE(file);
    return *file;
  }

  // Members are destroyed in reverse order: the service goes before the settings and store it was
  // given pointers to, and the folder is removed last.
  TempDir dir_;
  bool ocr_ = false;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> svc_;
};

TEST(New, UnwritableParent) {
  TempDir dir;
  // Without write permission the folder can be listed and entered, but nothing can be created in
  // it.
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so creation would succeed and the test would prove
  // nothing.
  if (::access(dir.Path().c_str(), W_OK) == 0)
    GTEST_SKIP() << "running as a user who can write anywhere";
  store::Store s(nullptr);
  settings::Service settings(&s, {});
  auto svc = Service::New(dir.Path() + "/a/b", &s, {}, &settings);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Message().starts_with("create subtitle cache dir: "))
      << svc.error().Message();
}

TEST(New, FileInTheWay) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so this case fails for every user, root
  // included.
  Write(dir.Path() + "/cache", "x");
  store::Store s(nullptr);
  settings::Service settings(&s, {});
  auto svc = Service::New(dir.Path() + "/cache/sub", &s, {}, &settings);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Message().starts_with("create subtitle cache dir: "));
}

TEST_P(ServiceTest, TracksAndStates) {
  auto file = AddFile("Film (2020).mkv", {Sub(2, "subrip", "eng"), Sub(3, "ass", "fre"),
                                          Sub(4, "hdmv_pgs_subtitle", "eng")});
  Write(svc_->Path(file.id, 2), "");  // empty counts as absent
  ASSERT_TRUE(store_->SetSubtitle(Ctx(), file.id, 3, "failed", "worker said no"));
  auto tracks = svc_->Tracks(Ctx(), file);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].status, "missing");
  // The stream is tagged with the three-letter code eng; the track shows the two-letter form.
  EXPECT_EQ(tracks[0].language, "en");
  EXPECT_TRUE(tracks[0].text);
  EXPECT_EQ(tracks[1].status, "failed");
  EXPECT_EQ(tracks[1].error, "worker said no");
  // A picture-based track cannot become text without OCR, so it gets its own status and an
  // explanation as long as no worker offers that.
  EXPECT_EQ(tracks[2].status, "image");
  EXPECT_EQ(tracks[2].error, kNoOCRWorker);
  EXPECT_FALSE(tracks[2].text);
  // State calls this track extracting where Tracks calls it missing: it has neither usable content
  // nor a recorded failure.
  EXPECT_EQ(svc_->State(Ctx(), file.id, 2), "extracting");
  EXPECT_EQ(svc_->State(Ctx(), file.id, 3), "failed");

  Write(svc_->Path(file.id, 2), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  // Saves only the original form of track 4. That sets its original flag, but the track stays
  // missing until there is a text version.
  Write(svc_->OriginalPath(file.id, 4), "mks");
  ocr_ = true;
  tracks = svc_->Tracks(Ctx(), file);
  // Writing a non-empty file is enough to make the track ready; no store row was changed for it.
  EXPECT_EQ(tracks[0].status, "ready");
  EXPECT_EQ(tracks[2].status, "missing");
  EXPECT_TRUE(tracks[2].original);
  EXPECT_EQ(tracks[2].error, "");
  EXPECT_EQ(svc_->State(Ctx(), file.id, 2), "ready");
  auto vtt = svc_->VTT(file.id, 2);
  ASSERT_TRUE(vtt);
  // SRT puts a comma before the milliseconds and WebVTT a dot, so this shows that the cues were
  // converted.
  EXPECT_NE(vtt->find("00:00:01.000 --> 00:00:02.000"), std::string::npos);
  EXPECT_FALSE(svc_->VTT(file.id, 9));
}

TEST_P(ServiceTest, SummaryAndStatus) {
  // German is not among the wanted languages, so this file gets a summary only because its track
  // is forced, while the plain German one gets none.
  auto forced = AddFile("a.mkv", {Sub(2, "subrip", "ger", true)});
  auto plain = AddFile("b.mkv", {Sub(2, "subrip", "ger")});
  auto wanted = AddFile("c.mkv", {Sub(2, "subrip", "eng")});
  auto s = svc_->Summary(forced);
  ASSERT_TRUE(s);
  // The JSON has no status key here, unlike the wanted track below, which goes from preparing to
  // ready.
  EXPECT_EQ(nlohmann::json(*s).dump(), R"({"forced":true,"label":"Forced subtitles","tracks":1})");
  EXPECT_FALSE(svc_->Summary(plain));
  s = svc_->Summary(wanted);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "preparing");
  EXPECT_EQ(s->label, "Subtitles preparing");
  Write(svc_->Path(wanted.id, 2), "x");
  EXPECT_EQ(svc_->Summary(wanted)->label, "Subtitles ready");
  Reset(false, {});
  EXPECT_FALSE(svc_->Summary(AddFile("d.mkv", {Sub(2, "subrip", "eng")})));
  EXPECT_EQ(nlohmann::json(svc_->Status()).dump(),
            R"({"enabled":false,"failed":0,"languages":[],"ready":0,"running":false,"total":0})");
}

TEST_P(ServiceTest, CandidatesPageAndWrapOnce) {
  // Each file has exactly one wanted track: English for odd numbers, untagged for even ones.
  // French is never wanted, so the number of candidates equals the number of files.
  for (int i = 0; i < 450; ++i) {
    AddFile(fmt::format("f{:03d}.mkv", i),
            {Sub(2, "subrip", i % 2 ? "eng" : ""), Sub(3, "subrip", "fre")});
  }
  std::vector<store::JobCandidate> first, second;
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &first));
  EXPECT_EQ(first.size(), 200u);  // the limit is checked between pages
  EXPECT_TRUE(first[0].target.ends_with(":2"));
  // Both endings are accepted because an untagged track has no language in its title.
  EXPECT_TRUE(first[0].title.ends_with(".mkv · track 2") ||
              first[0].title.ends_with("eng track 2"));
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 300, &second));
  EXPECT_EQ(second.size(), 450u);  // 200 + the last 50, then from the start once: 200 more
  EXPECT_NE(second[0].target, first[0].target);
  // The second call gives 200 and then 50 candidates up to the end of the list, so index 250 is
  // the first one after wrapping, the same track the first call began with.
  EXPECT_EQ(second[250].target, first[0].target);

  // Another scope keeps its own cursor; skipped libraries give nothing.
  std::vector<store::JobCandidate> other;
  // Every file is in library L, so skipping it leaves nothing even with a limit above 450.
  ASSERT_TRUE(svc_->CandidatesIn(Ctx(), "salverin", {"L"}, 1000, &other));
  EXPECT_TRUE(other.empty());
}

TEST_P(ServiceTest, CandidatesSkipCachedSettledAndUnreadable) {
  // Only track 3 should be offered. Track 2 is cached, 4 needs OCR, 5 is in a format that is not
  // offered, and 6 is already marked as extracting.
  auto f = AddFile("a.mkv",
                   {Sub(2, "subrip", "eng"), Sub(3, "subrip", "en"), Sub(4, "dvd_subtitle", "eng"),
                    Sub(5, "eia_608", "eng"), Sub(6, "subrip", "eng")});
  Write(svc_->Path(f.id, 2), "x");
  ASSERT_TRUE(store_->SetSubtitle(Ctx(), f.id, 6, "extracting", std::nullopt));
  std::vector<store::JobCandidate> got;
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, f.id + ":3");
  EXPECT_EQ(got[0].title, "a.mkv · en track 3");
  EXPECT_EQ(got[0].library_id, "L");
  // Only track 4 is counted as waiting; track 5 is left out of this number too.
  EXPECT_EQ(svc_->Waiting(),
            "1 picture-based subtitle track waits for a worker that can read it (install "
            "tesseract on a worker)");
  ocr_ = true;
  // The message disappears as soon as a worker offers OCR, without a new scan.
  EXPECT_EQ(svc_->Waiting(), "");
  got.clear();
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &got));
  // The last scan found nothing waiting, so turning OCR off again does not bring the message back
  // until another scan.
  ocr_ = false;
  EXPECT_EQ(svc_->Waiting(), "");  // the later scan found it readable
}

// With pre-extraction off no query is made: the store here has no database at all.
TEST(Candidates, OffMakesNoQuery) {
  TempDir dir;
  store::Store s(nullptr);
  settings::Settings defaults;
  defaults.subtitles.pre_extract = false;
  settings::Service settings(&s, defaults);
  auto svc = Service::New(dir.Path(), &s, {}, &settings);
  ASSERT_TRUE(svc);
  std::vector<store::JobCandidate> got;
  ASSERT_TRUE((*svc)->Candidates(base::Context::Background(), {}, 10, &got));
  EXPECT_TRUE(got.empty());
}

TEST_P(ServiceTest, ArtifactSizesAndForget) {
  auto f = AddFile("a.mkv", {Sub(2, "subrip", "eng")});
  // All tracks of a file share one folder, so any track index leads to it.
  std::string folder = fs::path(svc_->Path(f.id, 2)).parent_path().string();
  Write(folder + "/s2.srt", std::string(10, 'a'));
  Write(folder + "/s3.mks", std::string(5, 'a'));
  Write(folder + "/x9.srt", std::string(7, 'a'));
  Write(folder + "/.s123.srt", std::string(4, 'a'));
  fs::create_directories(folder + "/sdir");
  // s2.srt and s3.mks add up to 10 + 5 = 15, and x9.srt is the external 7. The dot file and the
  // subfolder are not counted.
  EXPECT_EQ(svc_->ArtifactSizes(f.id),
            (std::map<std::string, int64_t>{{"external_subtitle", 7}, {"subtitle", 15}}));
  // An unusable id and a well-formed one with no folder both give an empty map.
  EXPECT_TRUE(svc_->ArtifactSizes("x").empty());
  EXPECT_TRUE(svc_->ArtifactSizes("00000000-0000-0000-0000-00000000dead").empty());

  svc_->RecordArtifact(Ctx(), f.id, "subtitle");
  svc_->RecordArtifact(Ctx(), f.id, "external_subtitle");
  auto count = [&] {
    // Starts at -1 so that a failed query cannot be mistaken for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select count(*) from file_artifacts where file_id = $1::uuid", {f.id})
            ->Scan({&n}));
    return n;
  };
  EXPECT_EQ(count(), 2);
  svc_->ForgetFile(f.id);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(count(), 0);
  svc_->ForgetFile("..");  // never a folder above the cache
  EXPECT_TRUE(fs::exists(dir_.Path() + "/cache"));
}

// ---- serving over loopback HTTP ----

class Served {
 public:
  explicit Served(base::http::Handler h) : server_(std::move(h)) {
    // Port 0 lets the system pick a free port, so the URL is built from the address the listener
    // reports.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Serve blocks until the server is closed, so it needs a thread of its own.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  // Close has to come before join, or join would wait for a Serve that never returns. Joining here
  // also ensures the thread is done before the server and listener are destroyed.
  ~Served() {
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

TEST_P(ServiceTest, ServeSaved) {
  auto file = AddFile("Film (2020).mkv", {Sub(3, "subrip", "eng"), Sub(4, "subrip", "")});
  Write(svc_->Path(file.id, 3), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  Write(svc_->Path(file.id, 4), "x");
  Served server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    svc_->ServeSaved(w, r, r.url.path.substr(1), file);
  });
  base::http::Client client;
  struct Case {
    std::string name, range;
    int status;
    std::string body, disposition;
  };
  // The range 2-7 includes both ends and skips the digit and newline, leaving the six bytes 00:00:
  // of the timestamp. The twenty-digit index is too large for an integer and gets the same answer
  // as an unknown name, while a valid name without a file gets a different message.
  const Case cases[] = {
      {"s3.srt", "", 200, "1\n00:00:01,000 --> 00:00:02,000\nHello\n",
       R"(attachment; filename="Film (2020).eng.srt")"},
      {"s3.srt", "bytes=2-7", 206, "00:00:", R"(attachment; filename="Film (2020).eng.srt")"},
      {"s4.srt", "", 200, "x", R"(attachment; filename="Film (2020).srt")"},
      {"s3.vtt", "", 404, "unknown subtitle file\n", ""},
      {"s99999999999999999999.srt", "", 404, "unknown subtitle file\n", ""},
      {"s5.srt", "", 404, "this subtitle has not been saved yet\n", ""},
      {"s3.mks", "", 404, "this subtitle has not been saved yet\n", ""},
  };
  for (const Case& c : cases) {
    base::http::Request req;
    req.url = *base::http::ParseURL(server.Url() + "/" + c.name);
    if (!c.range.empty()) req.header.Set("Range", c.range);
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->ReadBody().value_or("?"), c.body) << c.name;
    EXPECT_EQ(resp->header.Get("Content-Disposition"), c.disposition) << c.name;
    if (c.status / 100 == 2) {
      EXPECT_EQ(resp->header.Get("Content-Type"), "application/x-subrip; charset=utf-8");
    }
  }
}

TEST_P(ServiceTest, DownloadNameIsEscaped) {
  // The name contains a double quote, a backslash, a carriage return and a line feed. Written
  // unchanged into the header, the line break would start a new header line.
  auto file = AddFile("Bad\"name\\\r\nX-Evil: 1.mkv", {Sub(3, "subrip", "eng")});
  Write(svc_->Path(file.id, 3), "x");
  // The saved name is fixed and the request path ignored, so only the download name is tested.
  Served server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    svc_->ServeSaved(w, r, "s3.srt", file);
  });
  base::http::Client client;
  auto resp = client.Get(base::Context::Background(), server.Url() + "/");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("X-Evil"), "");
  // In this raw string the backslash pairs are literal characters: the line break arrives as the
  // visible text \r\n within one header value.
  EXPECT_EQ(resp->header.Get("Content-Disposition"),
            R"(attachment; filename="Bad\"name\\\r\nX-Evil: 1.eng.srt")");
}

// A target is a file id, one colon and a whole number, which may be negative. The rejected forms
// are an empty id, no colon, no number, a second colon and trailing characters.
TEST(Targets, Parse) {
  auto t = ParseTarget("abc:3");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "abc");
  EXPECT_EQ(t->second, 3);
  EXPECT_EQ(ParseTarget("abc:-2")->second, -2);
  for (std::string bad : {":3", "abc", "abc:", "a:b:3", "abc:3x"}) {
    auto r = ParseTarget(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad subtitle target \"" + bad + "\"");
  }
  EXPECT_EQ(SubtitleLabel("eng", 3), "eng track 3");
  EXPECT_EQ(SubtitleLabel("", 3), "track 3");
}

TEST(Targets, WantedAndUntagged) {
  settings::Subtitles en;
  en.languages = {"en"};
  settings::Subtitles none;
  none.languages = {};
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", "eng")));
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", "en")));
  // Spaces and letter case are ignored, and und is the standard code for an undetermined language.
  // Such a track is wanted while some language is configured, but with an empty list even an
  // untagged track is not.
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", " UND ")));
  EXPECT_FALSE(Wanted(en, Sub(1, "subrip", "fr")));
  EXPECT_FALSE(Wanted(none, Sub(1, "subrip", "")));
  EXPECT_EQ(NoOCRFor("ja"),
            "no worker can read Japanese subtitles, install tesseract's Japanese language data on "
            "a worker");
}

KAVRIN_STORE_ENGINES(ServiceTest);

}  // namespace
}  // namespace kavrin::subtitles
