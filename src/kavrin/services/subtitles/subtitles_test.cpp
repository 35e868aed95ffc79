#include "kavrin/services/subtitles/subtitles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/data/store/subtitle_searches.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/wire/subtitles.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"

namespace kavrin::subtitles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("subtitles-test") {}
};

// Parent folders are made first, so a test can plant a file in a cache folder the service has not
// created yet. Binary mode keeps the bytes as given, and the temporary stream closes at the end of
// its statement, so the file is complete when this returns.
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

// Log lines, captured for the life of the object.
class LogCapture {
 public:
  // Takes over the process-wide log sink. The service logs from its own threads too, hence the
  // lock inside the callback.
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // The third argument turns parse exceptions off: a line that is not JSON becomes a discarded
      // value, which the is_object test then drops.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) lines_.push_back(std::move(j));
    });
  }
  // The sink points at this object, so it has to be replaced before the members go. A capture
  // local to a test body ends before the fixture's TearDown, while the service may still be
  // logging.
  ~LogCapture() { base::log::SetSink({}); }
  // A copy would have a destructor of its own that resets the one sink, while the sink still
  // refers to the first object.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The records with that message.
  std::vector<nlohmann::json> With(std::string_view msg) {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& j : lines_) {
      // A record without "msg" yields the empty default here, so it matches no message a test
      // looks for.
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

 private:
  // Guards lines_, which the sink appends to on whichever thread logs.
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// Polls until ok holds, 20 s at most.
bool Eventually(const std::function<bool()>& ok) {
  // The steady clock is used because a change of the wall clock must neither cut the wait short
  // nor stretch it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ok()) {
    // The deadline is looked at after ok has failed, so ok runs at least once. It may run many
    // times, and a caller may rely on that: FarmRequestsAreSpaced repeats an Ensure call inside
    // it.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The farm as the service sees it: answers set by the test, requests counted per track.
class FakeRemote : public Remote {
 public:
  bool CanOCR(const base::Context&, std::string_view language) override {
    std::lock_guard l(mu);
    // The languages are kept in the order asked, which lets a test see which language stands in
    // for an untagged track.
    ocr_languages.emplace_back(language);
    return can_ocr;
  }
  // Read without the lock, as output_store is, so a test should set both before SetRemote or while
  // no call into the service is under way.
  bool Linked(const base::Context&, const store::MediaFile&) override { return linked; }
  base::Status RequestTrack(const base::Context&, const store::MediaFile&, int64_t index) override {
    std::lock_guard l(mu);
    // Counted before the outcome is decided, so a refused request counts as well. With failures[3]
    // = 1, the first request for track 3 fails, the second succeeds, and requests[3] ends at 2.
    ++requests[index];
    // The lookup inserts 0 for a track with no planned failure, which then succeeds.
    if (failures[index] > 0) {
      --failures[index];
      return base::Errorf("salverin is not set up");
    }
    return base::Ok();
  }
  base::Result<std::string> OutputStore(const base::Context&, const store::MediaFile&) override {
    return output_store;
  }
  int Requests(int64_t index) {
    std::lock_guard l(mu);
    // A track that was not asked for reads as 0, since the lookup inserts it.
    return requests[index];
  }

  // Guards the containers below, which the service can touch from a background thread while a test
  // is reading the counts.
  std::mutex mu;
  // True by default: once this remote is set, each file counts as the farm's until the test says
  // otherwise.
  bool linked = true;
  bool can_ocr = false;
  std::string output_store;
  std::vector<std::string> ocr_languages;
  std::map<int64_t, int> requests;
  std::map<int64_t, int> failures;  // how many of the next requests fail, per track
};

// Gives a test a store, a cache folder and a service without a hub, so no media worker is within
// reach. Tests that need one derive from ExtractTest instead. The service can be rebuilt in the
// middle of a test with Reset.
class ServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function. Without this
    // check the code below would go on to use a pool that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    // Background extraction on and English wanted: the setting that tests rely on unless they call
    // Reset themselves.
    Reset(true, {"en"});
  }
  // Builds new settings and a new service over the same store and cache folder, so rows and saved
  // files carry over. What was set on the old service, such as a hub, a remote, a clock or
  // providers, does not, and has to be set again.
  void Reset(bool pre_extract, std::vector<std::string> languages) {
    settings::Settings defaults;
    defaults.subtitles.pre_extract = pre_extract;
    defaults.subtitles.languages = std::move(languages);
    settings_ = std::make_unique<settings::Service>(&store_->settings, defaults);
    // The capability callback reads ocr_ at each call rather than once, so a test can make a
    // reader appear or vanish without a new service.
    auto s = Service::New(
        tmp_.Path() + "/cache", Repos{store_->files, store_->derived},
        [this](std::string_view c) { return c == "ocr" && ocr_; }, settings_.get());
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
  }
  // A file row with a media description of these streams.
  store::MediaFile AddFile(const std::string& rel, std::vector<media::Stream> streams,
                           std::string library = "L") {
    store::FileUpsert f;
    // The key holds the library but the path does not. "film.mkv" in "L" and in "L2" gives two
    // rows, L:film.mkv and L2:film.mkv, that both point to /media/Films/film.mkv, which is how a
    // test gets an untouched row for a film that already exists.
    f.file_key = library + ":" + rel;
    f.library_id = library;
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "/media/Films/" + rel;
    f.size_bytes = 100;
    f.kind = "movie";
    EXPECT_TRUE(store_->files.UpsertFile(Ctx(), f));
    std::string id;
    // The id is looked up by the key just written, and as text, since the service takes file ids
    // as strings. EXPECT is used throughout because ASSERT needs a function that returns nothing.
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    media::Info info;
    info.streams = std::move(streams);
    EXPECT_TRUE(store_->files.SetProbe(Ctx(), id, info));
    // Read only after the probe is stored, so the returned record carries the streams. It is a
    // copy: a later change to the row does not show in it.
    auto file = store_->files.GetFile(Ctx(), id);
    EXPECT_TRUE(file);
    return *file;
  }

  // Members are destroyed from the last to the first, so the service goes before the settings, the
  // store and the folder it was built on. Keep svc_ last when adding members.
  TempDir tmp_;
  // Whether a worker with OCR seems to be connected, as far as a service built by Reset can tell.
  bool ocr_ = false;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> svc_;
};

TEST(New, UnwritableParent) {
  TempDir dir;
  // Read and search permission only: the folder can be entered, but nothing can be created in it.
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write whatever the mode bits say, so New would succeed there and the test would prove
  // nothing.
  if (::access(dir.Path().c_str(), W_OK) == 0)
    GTEST_SKIP() << "running as a user who can write anywhere";
  // A store on a null pool has no database behind it. It serves here because New has to fail at
  // the folder, before any query.
  store::testing::Repos s(nullptr);
  settings::Service settings(&s.settings, {});
  auto svc = Service::New(dir.Path() + "/a/b", Repos{s.files, s.derived}, {}, &settings);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Message().starts_with("create subtitle cache dir: "))
      << svc.error().Message();
}

TEST(New, FileInTheWay) {
  TempDir dir;
  // A regular file where a parent folder is needed stops the creation for every user, root
  // included, so unlike the test above this one needs no skip.
  Write(dir.Path() + "/cache", "x");
  store::testing::Repos s(nullptr);
  settings::Service settings(&s.settings, {});
  auto svc = Service::New(dir.Path() + "/cache/sub", Repos{s.files, s.derived}, {}, &settings);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().Message().starts_with("create subtitle cache dir: "));
}

TEST_P(ServiceTest, TracksAndStates) {
  // One track for each way a state is decided: text without a usable file, text with a failed row,
  // and pictures that need a reader.
  auto file = AddFile("Film (2020).mkv", {Sub(2, "subrip", "eng"), Sub(3, "ass", "fre"),
                                          Sub(4, "hdmv_pgs_subtitle", "eng")});
  Write(svc_->Path(file.id, 2), "");  // empty counts as absent
  ASSERT_TRUE(store_->derived.SetSubtitle(Ctx(), file.id, 3, "failed", "worker said no"));
  auto tracks = svc_->Tracks(Ctx(), file);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].status, "missing");
  // The stream says "eng" but the track says "en": language tags are reported in their short form.
  EXPECT_EQ(tracks[0].language, "en");
  EXPECT_TRUE(tracks[0].text);
  EXPECT_EQ(tracks[1].status, "failed");
  EXPECT_EQ(tracks[1].error, "worker said no");
  EXPECT_EQ(tracks[2].status, "image");
  // Pictures without a reader get a status of their own, with the reason in the error, and count
  // as neither missing nor failed.
  EXPECT_EQ(tracks[2].error, kNoOCRWorker);
  EXPECT_FALSE(tracks[2].text);
  // State and Tracks word this differently. For a track with no row and an empty cache file,
  // Tracks says "missing" while State says "extracting".
  EXPECT_EQ(svc_->State(Ctx(), file.id, 2), "extracting");
  EXPECT_EQ(svc_->State(Ctx(), file.id, 3), "failed");

  Write(svc_->Path(file.id, 2), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  // The saved original of a picture track sets the original flag but does not make the track
  // ready; that takes the text. With a reader present the status moves from "image" to "missing"
  // and the error is cleared.
  Write(svc_->OriginalPath(file.id, 4), "mks");
  ocr_ = true;
  tracks = svc_->Tracks(Ctx(), file);
  EXPECT_EQ(tracks[0].status, "ready");
  EXPECT_EQ(tracks[2].status, "missing");
  EXPECT_TRUE(tracks[2].original);
  EXPECT_EQ(tracks[2].error, "");
  // No row was written for track 2: the non-empty cache file alone makes it ready.
  EXPECT_EQ(svc_->State(Ctx(), file.id, 2), "ready");
  // The cache holds SRT and the conversion happens on reading, which the decimal comma turning
  // into a dot shows.
  auto vtt = svc_->VTT(file.id, 2);
  ASSERT_TRUE(vtt);
  EXPECT_NE(vtt->find("00:00:01.000 --> 00:00:02.000"), std::string::npos);
  EXPECT_FALSE(svc_->VTT(file.id, 9));
}

TEST_P(ServiceTest, SummaryAndStatus) {
  // Only English is wanted here. The forced German track still earns a summary, the plain German
  // one does not, and the English one does because it is wanted.
  auto forced = AddFile("a.mkv", {Sub(2, "subrip", "ger", true)});
  auto plain = AddFile("b.mkv", {Sub(2, "subrip", "ger")});
  auto wanted = AddFile("c.mkv", {Sub(2, "subrip", "eng")});
  auto s = svc_->Summary(forced);
  ASSERT_TRUE(s);
  // The JSON library sorts object keys, so comparing the dumped text is stable. A summary without
  // a status leaves that key out altogether.
  EXPECT_EQ(nlohmann::json(*s).dump(), R"({"forced":true,"label":"Forced subtitles","tracks":1})");
  EXPECT_FALSE(svc_->Summary(plain));
  s = svc_->Summary(wanted);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "preparing");
  EXPECT_EQ(s->label, "Subtitles preparing");
  // The saved file is enough to turn the label to ready; the row is not touched.
  Write(svc_->Path(wanted.id, 2), "x");
  EXPECT_EQ(svc_->Summary(wanted)->label, "Subtitles ready");
  // With background extraction off and no language wanted, an English track that gave a summary a
  // moment ago gives none.
  Reset(false, {});
  EXPECT_FALSE(svc_->Summary(AddFile("d.mkv", {Sub(2, "subrip", "eng")})));
  // The store holds four files by now, yet the counts stay at zero while background extraction is
  // off.
  EXPECT_EQ(nlohmann::json(svc_->Status()).dump(),
            R"({"enabled":false,"failed":0,"languages":[],"ready":0,"running":false,"total":0})");
}

TEST_P(ServiceTest, CandidatesPageAndWrapOnce) {
  for (int i = 0; i < 450; ++i) {
    // Odd files are tagged English and even ones untagged, and both count as wanted; the French
    // track does not. Each file thus gives exactly one candidate, and the sizes below can be read
    // as numbers of files.
    AddFile(fmt::format("f{:03d}.mkv", i),
            {Sub(2, "subrip", i % 2 ? "eng" : ""), Sub(3, "subrip", "fre")});
  }
  std::vector<store::JobCandidate> first, second;
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &first));
  EXPECT_EQ(first.size(), 200u);  // the limit is checked between pages
  // Each candidate is track 2. Which file comes first is left open, so the title may be that of a
  // tagged or an untagged track.
  EXPECT_TRUE(first[0].target.ends_with(":2"));
  EXPECT_TRUE(first[0].title.ends_with(".mkv · track 2") ||
              first[0].title.ends_with("eng track 2"));
  // The cursor stands after the first 200. A page of 200 and the last 50 make 250, still under the
  // limit of 300, so the scan starts over and takes one more page. At 450 the limit is passed and
  // it stops.
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 300, &second));
  EXPECT_EQ(second.size(), 450u);  // 200 + the last 50, then from the start once: 200 more
  EXPECT_NE(second[0].target, first[0].target);
  // Position 250 is the first entry after the wrap, so it has to be the file that opened the first
  // scan.
  EXPECT_EQ(second[250].target, first[0].target);

  // Another scope keeps its own cursor; skipped libraries give nothing.
  std::vector<store::JobCandidate> other;
  ASSERT_TRUE(svc_->CandidatesIn(Ctx(), "salverin", {"L"}, 1000, &other));
  EXPECT_TRUE(other.empty());
}

TEST_P(ServiceTest, CandidatesSkipCachedSettledAndUnreadable) {
  // Five tracks, of which one is left: 2 is cached, 4 is a picture track without a reader, 5 has a
  // codec that is not taken, and 6 has a recent row. Track 3 remains, and its tag "en" is as good
  // as "eng".
  auto f = AddFile("a.mkv",
                   {Sub(2, "subrip", "eng"), Sub(3, "subrip", "en"), Sub(4, "dvd_subtitle", "eng"),
                    Sub(5, "eia_608", "eng"), Sub(6, "subrip", "eng")});
  Write(svc_->Path(f.id, 2), "x");
  // A fresh "extracting" row means someone is at work on the track, so the scan leaves it alone.
  // The Settled test shows how long that holds.
  ASSERT_TRUE(store_->derived.SetSubtitle(Ctx(), f.id, 6, "extracting", std::nullopt));
  std::vector<store::JobCandidate> got;
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, f.id + ":3");
  EXPECT_EQ(got[0].title, "a.mkv · en track 3");
  EXPECT_EQ(got[0].library_id, "L");
  // The number comes from the scan just made. Only the picture track counts; the eia_608 track is
  // skipped without being said to wait for a reader.
  EXPECT_EQ(svc_->Waiting(),
            "1 picture-based subtitle track waits for a worker that can read it (install "
            "tesseract on a worker)");
  // The message goes as soon as a reader is there, without a new scan.
  ocr_ = true;
  EXPECT_EQ(svc_->Waiting(), "");
  got.clear();
  ASSERT_TRUE(svc_->Candidates(Ctx(), {}, 10, &got));
  // Turned off again on purpose: with a reader present Waiting is empty anyway, so only this shows
  // that the second scan reset the count.
  ocr_ = false;
  EXPECT_EQ(svc_->Waiting(), "");  // the later scan found it readable
}

// With pre-extraction off no query is made: the store here has no database at all.
TEST(Candidates, OffMakesNoQuery) {
  TempDir dir;
  store::testing::Repos s(nullptr);
  settings::Settings defaults;
  defaults.subtitles.pre_extract = false;
  settings::Service settings(&s.settings, defaults);
  auto svc = Service::New(dir.Path(), Repos{s.files, s.derived}, {}, &settings);
  ASSERT_TRUE(svc);
  std::vector<store::JobCandidate> got;
  ASSERT_TRUE((*svc)->Candidates(base::Context::Background(), {}, 10, &got));
  EXPECT_TRUE(got.empty());
}

TEST_P(ServiceTest, ArtifactSizesAndForget) {
  auto f = AddFile("a.mkv", {Sub(2, "subrip", "eng")});
  std::string folder = fs::path(svc_->Path(f.id, 2)).parent_path().string();
  // Names that start with "s" and a number count as the file's own subtitles, text and original
  // alike (10 + 5 = 15). Names that start with "x" are external ones (7). The dot file and the
  // folder are left out, though both sit in the same place.
  Write(folder + "/s2.srt", std::string(10, 'a'));
  Write(folder + "/s3.mks", std::string(5, 'a'));
  Write(folder + "/x9.srt", std::string(7, 'a'));
  Write(folder + "/.s123.srt", std::string(4, 'a'));
  fs::create_directories(folder + "/sdir");
  EXPECT_EQ(svc_->ArtifactSizes(f.id),
            (std::map<std::string, int64_t>{{"external_subtitle", 7}, {"subtitle", 15}}));
  // An id that is not a UUID and a well-formed one with no folder both give an empty map instead
  // of an error.
  EXPECT_TRUE(svc_->ArtifactSizes("x").empty());
  EXPECT_TRUE(svc_->ArtifactSizes("00000000-0000-0000-0000-00000000dead").empty());

  svc_->RecordArtifact(Ctx(), f.id, "subtitle");
  svc_->RecordArtifact(Ctx(), f.id, "external_subtitle");
  auto count = [&] {
    // Starts at -1 so that a failed query cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select count(*) from file_artifacts where file_id = $1::uuid", {f.id})
            ->Scan({&n}));
    return n;
  };
  EXPECT_EQ(count(), 2);
  // Forgetting a file takes both sides: the whole cache folder and the recorded sizes of each
  // kind.
  svc_->ForgetFile(f.id);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(count(), 0);
  svc_->ForgetFile("..");  // never a folder above the cache
  EXPECT_TRUE(fs::exists(tmp_.Path() + "/cache"));
}

// ---- serving over loopback HTTP ----

class Served {
 public:
  explicit Served(base::http::Handler h) : server_(std::move(h)) {
    // Port 0 lets the system choose a free one, so tests can run side by side. Addr then gives the
    // port that was chosen.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // The socket is already listening at this point, so a client may connect as soon as the
    // constructor returns, even before the thread gets to accept.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Served() {
    // Close comes first because it is what makes Serve return; a join before it would wait without
    // end. The thread has to be joined before the server and the listener it uses are destroyed.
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
  // Declared after file, which the handler uses by reference, so the server is stopped before the
  // file goes.
  Served server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    // The path without its leading slash is the name the service looks at, such as "s3.srt".
    svc_->ServeSaved(w, r, r.url.path.substr(1), file);
  });
  base::http::Client client;
  struct Case {
    std::string name, range;
    int status;
    std::string body, disposition;
  };
  // The download name is the film's name without extension, plus the language tag if there is one.
  // Bytes 2 to 7 of "1\n00:00:01,000" are "00:00:". A name of the wrong form, or with a number too
  // large for 64 bits, is unknown; a well-formed name without a saved file gets the other message.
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
    // The header is left out when no range is asked for, so that the whole-file answer is tested
    // as well.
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
  // The name holds a quote, a backslash and a line break. Put into the header as it is, the quote
  // would end the file name and the line break would start a header of its own.
  auto file = AddFile("Bad\"name\\\r\nX-Evil: 1.mkv", {Sub(3, "subrip", "eng")});
  Write(svc_->Path(file.id, 3), "x");
  Served server([&](base::http::ResponseWriter& w, base::http::Request& r) {
    svc_->ServeSaved(w, r, "s3.srt", file);
  });
  base::http::Client client;
  auto resp = client.Get(base::Context::Background(), server.Url() + "/");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("X-Evil"), "");
  // In the answer the quote and the backslash carry a backslash, and the carriage return and line
  // feed appear as the two-character texts \r and \n, so the header stays one line.
  EXPECT_EQ(resp->header.Get("Content-Disposition"),
            R"(attachment; filename="Bad\"name\\\r\nX-Evil: 1.eng.srt")");
}

TEST(Targets, Parse) {
  auto t = ParseTarget("abc:3");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "abc");
  EXPECT_EQ(t->second, 3);
  // A negative index is still a number, so the parser accepts it; whether such a track exists is
  // not its concern.
  EXPECT_EQ(ParseTarget("abc:-2")->second, -2);
  // Refused are an empty id, a missing colon, an empty number, a second colon and characters after
  // the number. The message quotes the input unchanged.
  for (std::string bad : {":3", "abc", "abc:", "a:b:3", "abc:3x"}) {
    auto r = ParseTarget(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad subtitle target \"" + bad + "\"");
  }
  EXPECT_EQ(SubtitleLabel("eng", 3), "eng track 3");
  // Without a language the label starts with "track", with no gap or placeholder before it.
  EXPECT_EQ(SubtitleLabel("", 3), "track 3");
}

TEST(Targets, WantedAndUntagged) {
  settings::Subtitles en;
  en.languages = {"en"};
  settings::Subtitles none;
  none.languages = {};
  // Tags are compared by language and not by spelling, so "eng" and "en" both match a wanted "en".
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", "eng")));
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", "en")));
  // Trimmed and without regard to case, "und" counts as untagged, and an untagged track is wanted
  // as long as some language is.
  EXPECT_TRUE(Wanted(en, Sub(1, "subrip", " UND ")));
  EXPECT_FALSE(Wanted(en, Sub(1, "subrip", "fr")));
  // With an empty list nothing is wanted, not even an untagged track.
  EXPECT_FALSE(Wanted(none, Sub(1, "subrip", "")));
  EXPECT_EQ(NoOCRFor("ja"),
            "no worker can read Japanese subtitles, install tesseract's Japanese language data on "
            "a worker");
  // A language without a name goes by its tag; none at all has a sentence of its own.
  EXPECT_EQ(NoOCRFor("xq"),
            "no worker can read xq subtitles, install tesseract's xq language data on a worker");
  for (std::string none : {"", " und "}) {
    EXPECT_EQ(NoOCRFor(none),
              "no worker can read these subtitles, install tesseract's data for their language on "
              "a worker");
  }
}

// The farm is asked at most once in 120 s per track, and at once again after a failed request.
TEST_P(ServiceTest, FarmRequestsAreSpaced) {
  LogCapture logs;
  auto remote = std::make_shared<FakeRemote>();
  // Only the first request for track 3 fails; the later ones get through.
  remote->failures[3] = 1;
  svc_->SetRemote(remote);
  const base::Time t0 = base::Now();
  base::Time now = t0;
  // The service asks this function for the time, so the test can jump 121 s ahead without waiting.
  svc_->SetNow([&now] { return now; });
  auto file = AddFile("linked.mkv", {Sub(2, "subrip", "eng"), Sub(3, "subrip", "fre")});

  // The call at 0 s asks the farm, the one at 10 s falls within the spacing, and the one at 121 s
  // asks again: three calls, two requests. The answer to the caller is "extracting" each time.
  for (auto at : {0s, 10s, 121s}) {
    now = t0 + at;
    auto rec = svc_->Ensure(Ctx(), 2, file);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->status, "extracting");
  }
  // Ensure can return before its request to the farm has been made, so the count has to be waited
  // for.
  ASSERT_TRUE(Eventually([&] { return remote->Requests(2) == 2; }));

  // The failed request drops the mark: the next call asks again within the 120 s.
  ASSERT_TRUE(svc_->Ensure(Ctx(), 3, file));
  // The mark goes when the failed request ends, which may be after the first Ensure returned, so
  // Ensure is repeated until one gets through. The clock stands still at 121 s meanwhile. Once the
  // second request has succeeded its mark stays, so the repeats cannot push the count past 2.
  ASSERT_TRUE(Eventually([&] {
    (void)svc_->Ensure(Ctx(), 3, file);
    return remote->Requests(3) == 2;
  }));
  svc_->Close();
  // Compared once more after Close, so that a third request started along the way would show.
  EXPECT_EQ(remote->Requests(2), 2);
  EXPECT_EQ(remote->Requests(3), 2);
  auto warned = logs.With("ask salverin for a subtitle");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["file"], file.id);
  EXPECT_EQ(warned[0]["index"], 3);
  EXPECT_EQ(warned[0]["err"], "salverin is not set up");
  // The farm's tracks never reach a media worker: no extraction wrote a row.
  EXPECT_FALSE(*store_->derived.GetSubtitle(Ctx(), file.id, 2));
}

// The farm's answers: requested, failed (one track or every requested one), each failure
// letting the next Ensure ask again at once.
TEST_P(ServiceTest, FarmAnswersSetTheRows) {
  LogCapture logs;
  auto remote = std::make_shared<FakeRemote>();
  svc_->SetRemote(remote);
  base::Time now = base::Now();
  svc_->SetNow([&now] { return now; });
  auto file = AddFile("linked.mkv",
                      {Sub(2, "subrip", "eng"), Sub(3, "subrip", "eng"), Sub(4, "subrip", "eng")});
  // The star unwraps the query's result; what is left is an optional that is empty when the track
  // has no row.
  auto row = [&](int64_t index) { return *store_->derived.GetSubtitle(Ctx(), file.id, index); };

  // No track is still requested: nothing is written, nothing logged.
  ASSERT_TRUE(svc_->FailRequested(Ctx(), file.id, "the farm lost the file"));
  EXPECT_FALSE(row(2));
  EXPECT_TRUE(logs.With("subtitle extraction failed").empty());

  for (int64_t i : {2, 3, 4}) ASSERT_TRUE(svc_->Ensure(Ctx(), i, file));
  ASSERT_TRUE(Eventually([&] { return remote->Requests(4) == 1 && remote->Requests(2) == 1; }));
  // Tracks 2 and 3 are marked as requested and 4 is not. This is why FailRequested further down
  // reaches exactly those two, while 4 has to be failed by name.
  ASSERT_TRUE(svc_->MarkRequested(Ctx(), file.id, 2));
  ASSERT_TRUE(svc_->MarkRequested(Ctx(), file.id, 3));
  EXPECT_EQ(row(2)->status, "extracting");

  ASSERT_TRUE(svc_->FailTrack(Ctx(), file.id, 4, "salverin skipped the file: too big"));
  EXPECT_EQ(row(4)->status, "failed");
  EXPECT_EQ(row(4)->error, "salverin skipped the file: too big");
  ASSERT_TRUE(svc_->FailRequested(Ctx(), file.id, "the farm lost the file"));
  for (int64_t i : {2, 3}) {
    EXPECT_EQ(row(i)->status, "failed") << i;
    EXPECT_EQ(row(i)->error, "the farm lost the file") << i;
  }
  auto failed = logs.With("subtitle extraction failed");
  // One line per call and not per track: the first names track 4, the second lists both others as
  // "2,3".
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["index"], 4);
  EXPECT_EQ(failed[1]["tracks"], "2,3");

  // A failure within the hour answers as such; once it is older, the farm is asked at once,
  // although less than 120 s passed since the last request.
  EXPECT_EQ(svc_->Ensure(Ctx(), 2, file)->status, "failed");
  // The row is made older in the database, since the hour is counted from its updated_at and not
  // from when the service last looked.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update subtitles set updated_at = now() - interval '61 minutes' where file_id = $1",
      {file.id}));
  // The service's clock has not moved since the first requests, so these can only go out because
  // the failures dropped the marks.
  for (int64_t i : {2, 3, 4}) EXPECT_EQ(svc_->Ensure(Ctx(), i, file)->status, "extracting");
  svc_->Close();
  // One request from the first round and one after the failure, for each track.
  for (int64_t i : {2, 3, 4}) EXPECT_EQ(remote->Requests(i), 2) << i;
}

TEST_P(ServiceTest, Settled) {
  auto file = AddFile("a.mkv", {});
  // The ages lie on either side of the limits: a failure holds for an hour, an extraction for some
  // hours (5 still count, 7 do not). A ready row does not count as settled even when it is new,
  // since the saved file speaks for that state.
  struct Case {
    std::string status;
    base::Duration age;  // of the row
    bool settled;
  } cases[] = {
      {"failed", 59min, true},   {"failed", 61min, false}, {"extracting", 5h, true},
      {"extracting", 7h, false}, {"ready", 1min, false},
  };
  int64_t index = 0;
  for (const auto& c : cases) {
    // Each case has a track number of its own, so no case sees the row of another.
    ++index;
    ASSERT_TRUE(store_->derived.SetSubtitle(Ctx(), file.id, index, c.status, std::nullopt));
    // SetSubtitle takes no time, so the age has to be written over the row afterwards.
    ASSERT_TRUE(GetPool().Exec(
        Ctx(), "update subtitles set updated_at = $1 where file_id = $2 and stream_index = $3",
        {base::Now() - c.age, file.id, index}));
    EXPECT_EQ(svc_->Settled(Ctx(), file.id, index), c.settled)
        << c.status << " " << std::chrono::duration_cast<std::chrono::minutes>(c.age).count();
  }
  // A track without a row is not settled.
  EXPECT_FALSE(svc_->Settled(Ctx(), file.id, 99));
}

// Picture tracks of linked files are the farm's to read, in the track's language or the first
// wanted one for an untagged track.
TEST_P(ServiceTest, FarmReadsPictureTracks) {
  // "ja" is put first because the first wanted language is the one asked about for an untagged
  // track.
  Reset(true, {"ja", "en"});
  auto remote = std::make_shared<FakeRemote>();
  svc_->SetRemote(remote);
  auto file =
      AddFile("anime.mkv", {Sub(5, "hdmv_pgs_subtitle", ""), Sub(6, "hdmv_pgs_subtitle", "jpn")});
  auto tracks = svc_->Tracks(Ctx(), file);
  ASSERT_EQ(tracks.size(), 2u);
  // Exactly one question per track, in track order: the untagged track is asked about as "ja", and
  // the tagged one with its tag as it stands, "jpn".
  EXPECT_EQ(remote->ocr_languages, (std::vector<std::string>{"ja", "jpn"}));
  const std::string japanese =
      "no worker can read Japanese subtitles, install tesseract's Japanese language data on a "
      "worker";
  EXPECT_EQ(tracks[0].error, japanese);
  EXPECT_EQ(tracks[1].error, japanese);
  EXPECT_EQ(tracks[1].status, "image");

  // With the farm able to read the language the track is merely missing, even though no media
  // worker has OCR.
  remote->can_ocr = true;
  tracks = svc_->Tracks(Ctx(), file);
  EXPECT_EQ(tracks[1].error, "");
  EXPECT_EQ(tracks[1].status, "missing");

  // An unlinked file stays with the media workers.
  remote->linked = false;
  tracks = svc_->Tracks(Ctx(), file);
  EXPECT_EQ(tracks[1].error, kNoOCRWorker);
}

// Only a regular, non-empty ".srt" file with cues from the library's output store is taken;
// every refusal leaves the row and the cache as they were.
TEST_P(ServiceTest, Adopt) {
  LogCapture logs;
  const std::string store_dir = tmp_.Path() + "/outputs";
  const std::string outside = tmp_.Path() + "/elsewhere";
  const std::string cues = "1\n00:00:01,000 --> 00:00:02,000\nFrom the farm\n\n";
  Write(store_dir + "/Films/s2.srt", cues);
  Write(store_dir + "/Films/empty.srt", "");
  Write(store_dir + "/Films/words.srt", "no cues here, just text");
  Write(store_dir + "/Films/s2.txt", cues);
  // Starts with valid cues so that only its size can be the reason for the refusal: 32 MiB of
  // filler plus the cues is just over the cap.
  Write(store_dir + "/Films/huge.srt", cues + std::string(32 << 20, 'x'));
  fs::create_directories(store_dir + "/Films/dir.srt");
  // Opening a pipe for reading normally blocks until someone writes to it, so this case would hang
  // the test if the service opened it like a plain file.
  ASSERT_EQ(::mkfifo((store_dir + "/Films/pipe.srt").c_str(), 0600), 0);
  Write(outside + "/s2.srt", cues);
  // Both links have a name inside the store; what decides is where they lead. This one points out
  // of it and the next stays within.
  fs::create_symlink(outside + "/s2.srt", store_dir + "/Films/out.srt");
  fs::create_symlink(store_dir + "/Films/s2.srt", store_dir + "/Films/in.srt");

  auto file = AddFile("linked.mkv", {Sub(2, "subrip", "eng")});
  auto row = [&] { return *store_->derived.GetSubtitle(Ctx(), file.id, 2); };
  // Without a remote there is nobody to name the store, so even a good path is refused.
  ASSERT_TRUE(svc_->Adopt(Ctx(), file.id, 2, store_dir + "/Films/s2.srt").error().Message() ==
              "the library's output store is not known");
  auto remote = std::make_shared<FakeRemote>();
  remote->output_store = store_dir;
  svc_->SetRemote(remote);
  // Puts the row at "extracting", the state each refusal below has to leave as it was.
  ASSERT_TRUE(svc_->MarkRequested(Ctx(), file.id, 2));

  // The place is judged before the kind of file: the store folder itself is neither a .srt nor a
  // regular file, yet it is refused as outside. A path with ".." is judged by where it ends up.
  struct Case {
    std::string path;
    std::string error;  // a piece of it
  } cases[] = {
      {store_dir + "/Films/empty.srt", "worker returned no subtitle data"},
      {store_dir + "/Films/words.srt", "holds no subtitle cues"},
      {outside + "/s2.srt", "is outside the library's output store"},
      {store_dir + "/../elsewhere/s2.srt", "is outside the library's output store"},
      {store_dir + "/Films/out.srt", "is outside the library's output store"},
      {store_dir, "is outside the library's output store"},
      {store_dir + "/Films/s2.txt", "is not a regular .srt file"},
      {store_dir + "/Films/dir.srt", "is not a regular .srt file"},
      {store_dir + "/Films/pipe.srt", "is not a regular .srt file"},
      {store_dir + "/Films/huge.srt", "the subtitle is larger than 33554432 bytes"},
      {store_dir + "/Films/gone.srt", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = svc_->Adopt(Ctx(), file.id, 2, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.path << ": " << st.error().Message();
    EXPECT_EQ(row()->status, "extracting") << c.path;
    // The folder need not exist yet. With an error code the iterator is then simply at its end,
    // where the other form would throw.
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(fs::path(svc_->Path(file.id, 2)).parent_path(), ec)) {
      ADD_FAILURE() << c.path << " left " << e.path();
    }
  }
  EXPECT_TRUE(logs.With("subtitle extracted").empty());

  // A link that stays inside the store is followed.
  for (std::string path : {store_dir + "/Films/in.srt", store_dir + "/Films/s2.srt"}) {
    auto st = svc_->Adopt(Ctx(), file.id, 2, path);
    ASSERT_TRUE(st) << path << ": " << st.error().Message();
  }
  EXPECT_EQ(base::fs::ReadFile(svc_->Path(file.id, 2)).value_or(""), cues);
  EXPECT_EQ(row()->status, "ready");
  // A ready row carries no error text.
  EXPECT_EQ(row()->error, std::nullopt);
  auto done = logs.With("subtitle extracted");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["by"], "salverin");
  EXPECT_EQ(done[0]["bytes"], cues.size());
  // Two adoptions but one file: the second copy replaced the first, so the size is counted once.
  EXPECT_EQ(svc_->ArtifactSizes(file.id)["subtitle"], static_cast<int64_t>(cues.size()));
}

// The TEST_P bodies above run only through an instantiation of their suite; this provides it for
// the store engines.
KAVRIN_STORE_ENGINES(ServiceTest);

TEST(Progress, Texts) {
  // The unit changes exactly at 1024, kilobytes are shown whole and megabytes with one decimal:
  // 1572864 / 1048576 = 1.5.
  struct Case {
    int64_t n;
    std::string want;
  } bytes[] = {{1023, "1023 B"}, {1024, "1 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"}};
  for (const auto& c : bytes) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
  // 3725.9 s is one hour, two minutes and 5.9 s. The fraction is cut off and not rounded up to 6.
  EXPECT_EQ(Clock(3725.9), "1:02:05");
  // The numbers are the bytes so far and the position in seconds. A zero means not known yet and
  // picks a sentence without it: "reading" at 3725.2 s names the place, at 0 it does not.
  struct Detail {
    Progress p;
    std::string want;
  } details[] = {
      {{"saving", "w1", 2048, 0}, "Saved 2 KB of image subtitles from w1"},
      {{"saving", "w1", 0, 0}, "Saving the image subtitles on w1"},
      {{"reading", "w1", 10, 3725.2}, "Reading text on w1, at 1:02:05"},
      {{"reading", "w1", 10, 0}, "Reading text from the images on w1"},
      {{"extracting", "w1", 0, 0}, "Reading the file on w1"},
      {{"extracting", "w1", 1572864, 12}, "1.5 MB of subtitles from w1"},
  };
  for (const auto& c : details) EXPECT_EQ(ProgressDetail(c.p), c.want);
  // A JSON answer gives its "error" text and anything else is trimmed and shown as it came. An
  // empty "error" falls back to the whole answer, so the message is not blank.
  EXPECT_EQ(WorkerMessage(R"({"error":"index is required"})"), "index is required");
  EXPECT_EQ(WorkerMessage("  plain failure\n"), "plain failure");
  EXPECT_EQ(WorkerMessage(R"({"error":""})"), R"({"error":""})");
}

// Extraction through media workers connected over a real tunnel: the real worker with ffmpeg, or
// stand-ins that answer as a worker might.
class ExtractTest : public ServiceTest, protected worker::testing::FleetWorker {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Needed again at each level, because a skip or a fatal failure in the base does not stop this
    // function.
    if (IsSkipped() || HasFatalFailure()) return;
    OpenWorkerFolder("subtitles-worker");
    OpenFleet();
    if (HasFatalFailure()) return;
    // Replaces the service the base class built. It is given no capability callback, so the ocr_
    // flag has no say in these tests; the workers on the hub count.
    auto s = Service::New(tmp_.Path() + "/cache", Repos{store_->files, store_->derived}, nullptr,
                          settings_.get());
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    svc_->SetHub(fleet_->SharedHub());
  }
  void TearDown() override {
    // The extractions end before the workers they talk to.
    svc_.reset();
    // Runs the steps of SetUp backwards, with the store going last.
    CloseFleetWorker();
    ServiceTest::TearDown();
  }

  // A fresh tunnel hub for the service, in place of the last one.
  void UseFleet() {
    fleet_.reset();
    OpenFleet();
    // OpenFleet reports failures through assertions that only return, and fleet_ may be empty
    // then.
    if (HasFatalFailure()) return;
    svc_->SetHub(fleet_->SharedHub());
  }

  // An empty result means there is no row; a query that failed also comes back empty, but is
  // reported by the expectation.
  std::optional<store::Subtitle> Row(const std::string& id, int64_t index) {
    auto row = store_->derived.GetSubtitle(Ctx(), id, index);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // Waits (15 s at most) until the track's row leaves "extracting".
  std::string Settle(const std::string& id, int64_t index) {
    // A row that is not there yet is waited for too, since the extraction writes it after Ensure
    // has returned. An old "failed" row ends the wait at once, so a test that retries has to see
    // the new attempt start first. On timeout "extracting" is returned, which fails the caller's
    // comparison with a readable value.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      auto row = Row(id, index);
      if (row && row->status != "extracting") return row->status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "extracting";
  }

  // The real worker "local" over the worker folder; with no_ocr_ it has no OCR.
  config::Worker LocalWorker() const {
    config::Worker c = WorkerConfig();
    c.name = "local";
    return c;
  }

  // Points to a program that does not exist, so the worker has no OCR even on a machine where
  // tesseract is installed.
  base::MapEnv no_ocr_{{"TESSERACT_BIN", "/nonexistent"}};
};

TEST_P(ExtractTest, RealWorker) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  std::string root = root_.string();
  Write((dir_ / "a.srt").string(), "1\n00:00:01,000 --> 00:00:02,000\nfirst track\n\n");
  fs::create_directories(root + "/media/Films");
  // The film gets video as stream 0 and the text track as stream 1. Track 1 of the row below
  // therefore exists, while track 9 is known to the catalogue only.
  auto made = base::Run(Ctx(), base::Command{.program = "ffmpeg",
                                             .args = {"-hide_banner",
                                                      "-loglevel",
                                                      "error",
                                                      "-y",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "testsrc=size=64x48:rate=5:duration=3",
                                                      "-i",
                                                      (dir_ / "a.srt").string(),
                                                      "-map",
                                                      "0",
                                                      "-map",
                                                      "1",
                                                      "-c:v",
                                                      "libx264",
                                                      "-preset",
                                                      "ultrafast",
                                                      "-c:s",
                                                      "srt",
                                                      root + "/media/Films/film.mkv"}});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());
  // StartWorker asserts inside a helper, which would return only from there; the wrapper ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(StartWorker(LocalWorker(), {.env = &no_ocr_}));

  auto file = AddFile("film.mkv", {Sub(1, "subrip", "eng"), Sub(9, "subrip", "eng")});
  auto rec = svc_->Ensure(Ctx(), 1, file);
  ASSERT_TRUE(rec) << rec.error().Message();
  // Ensure does not wait for the worker: it answers "extracting" and leaves the work to the
  // background.
  EXPECT_EQ(rec->status, "extracting");
  EXPECT_EQ(Settle(file.id, 1), "ready");
  EXPECT_TRUE(Exists(svc_->Path(file.id, 1)));
  auto vtt = svc_->VTT(file.id, 1);
  ASSERT_TRUE(vtt) << vtt.error().Message();
  EXPECT_NE(vtt->find("00:00:01.000 --> "), std::string::npos) << *vtt;
  EXPECT_EQ(svc_->Ensure(Ctx(), 1, file)->status, "ready");
  EXPECT_GT(svc_->ArtifactSizes(file.id)["subtitle"], 0);

  // A stream the file does not have: the worker's failure is the row's, and nothing is cached.
  auto st = svc_->Extract(Ctx(), file.id + ":9", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("extracting: ffmpeg: ")) << st.error().Message();
  EXPECT_EQ(Row(file.id, 9)->status, "failed");
  EXPECT_FALSE(Exists(svc_->Path(file.id, 9)));

  // A file the farm serves: the farm is asked, and while a viewer waits the connected worker
  // extracts the text track as well (the farm holds back new files for minutes).
  auto remote = std::make_shared<FakeRemote>();
  svc_->SetRemote(remote);
  // Another library gives a new row for the same path, so the worker finds the film while nothing
  // is cached for this file id.
  auto linked = AddFile("film.mkv", {Sub(1, "subrip", "eng")}, "L2");
  ASSERT_EQ(svc_->Ensure(Ctx(), 1, linked)->status, "extracting");
  EXPECT_EQ(Settle(linked.id, 1), "ready");
  EXPECT_TRUE(Eventually([&] { return remote->Requests(1) == 1; }));
}

// Sidecar and downloaded subtitles: listed as tracks and renditions, and served as WebVTT, a
// sidecar read through the real worker on first use.
TEST_P(ExtractTest, ExternalSubtitles) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  std::string root = root_.string();
  std::string films = root + "/media/Films";
  // The content does not matter: sidecars belong to a film by name, and the film itself is not
  // decoded here.
  Write(films + "/Amélie.mkv", "not really a film");
  // The sidecars are spelled in capitals, É included, so matching them to the film takes more than
  // ASCII case folding.
  Write(films + "/AMÉLIE.fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n\n");
  Write(films + "/AMÉLIE.en.forced.vtt", "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nHello\n");
  // Written in Latin-1 and expected back as UTF-8 "Grüße". The literal is split because the "e"
  // after \xdf would otherwise be read as another hex digit.
  Write(films + "/AMÉLIE.de.srt",
        "1\n00:00:05,000 --> 00:00:06,000\nGr\xfc\xdf"
        "e\n\n");
  Write(films + "/AMÉLIE.es.srt", "no cues here");
  ASSERT_NO_FATAL_FAILURE(StartWorker(LocalWorker(), {.env = &no_ocr_}));

  auto file = AddFile("Amélie.mkv", {Sub(2, "subrip", "eng")});
  std::map<std::string, std::string> ids;  // ref to track id
  // Rows as a library scan would leave them, among them one whose file does not exist ("it") and
  // one whose ref is a path and not a bare name.
  std::vector<store::ExternalSubtitle> local = {
      {.provider = "local",
       .ref = "AMÉLIE.fr.srt",
       .language = "fr",
       .format = "srt",
       .source_mtime = 11},
      {.provider = "local",
       .ref = "AMÉLIE.en.forced.vtt",
       .language = "en",
       .name = "Cut",
       .format = "vtt",
       .forced = true,
       .source_mtime = 12},
      {.provider = "local", .ref = "AMÉLIE.de.srt", .language = "de", .format = "srt"},
      {.provider = "local", .ref = "AMÉLIE.es.srt", .language = "es", .format = "srt"},
      {.provider = "local", .ref = "AMÉLIE.it.srt", .language = "it", .format = "srt"},
      {.provider = "local", .ref = "../secret.srt", .format = "srt"},
  };
  // Writes the list to the store and reads the ids back. An external track's id is "x" and the
  // row's id. It runs again later, once a modification time has changed.
  auto sync = [&] {
    ASSERT_TRUE(store_->media_records.SyncLocalSubtitles(Ctx(), "L:Amélie.mkv", "local", local));
    auto rows = store_->media_records.ExternalSubtitles(Ctx(), file.id);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) ids[r.ref] = "x" + r.id;
  };
  sync();
  for (store::ExternalSubtitle s :
       {store::ExternalSubtitle{.provider = "opensubtitles",
       .ref = "r1",
       .language = "en",
       .name = "Release",
       .hearing_impaired = true,
       .format = "srt"},
        store::ExternalSubtitle{
            .provider = "opensubtitles", .ref = "gone", .language = "ja", .format = "srt"}}) {
    s.file_id = file.id;
    auto row = store_->media_records.AddExternalSubtitle(Ctx(), s);
    ASSERT_TRUE(row) << row.error().Message();
    ids[s.ref] = "x" + row->id;
  }
  // The first download has its copy in the cache; the second lost it.
  std::string cached = svc_->Path(file.id, 0);
  cached = cached.substr(0, cached.rfind('/')) + "/" + ids["r1"] + ".srt";
  Write(cached, "1\n00:00:07,000 --> 00:00:08,000\nDownloaded\n\n");

  auto tracks = svc_->ExternalTracks(Ctx(), file.id);
  std::vector<std::string> names;
  for (const auto& t : tracks) {
    // Each external track must have an "x" id, no stream number and the codec "subrip", even the
    // one that comes from a .vtt. A track that breaks this gets another name, so the comparison
    // below fails and shows its id.
    names.push_back(t.id.starts_with("x") && t.stream_index == -1 && t.codec == "subrip"
                        ? t.name
                        : "bad track " + t.id);
  }
  // Rows made in one transaction share their creation time, so their order is the ids'. The
  // player is never offered a sidecar that cannot be shown, not even before the track list
  // was read: the one without cues, the one not beside the film, the one that is not a name.
  std::sort(names.begin(), names.end());
  // Four of the eight rows are offered. The named sidecar shows its own name, while the download
  // shows its provider; with no providers registered here, that is the bare id "opensubtitles".
  const std::vector<std::string> offered = {"English · Cut (Forced)",
                                            "English · opensubtitles (SDH)", "French", "German"};
  EXPECT_EQ(names, offered);
  auto listed = svc_->Tracks(Ctx(), file);
  // The embedded track, the six sidecars and one of the two downloads. Unlike ExternalTracks, this
  // list keeps sidecars that cannot be shown, so that it can say why.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0].index, 2);
  auto fr = std::find_if(listed.begin(), listed.end(),
                         [&](const Track& t) { return t.id == ids["AMÉLIE.fr.srt"]; });
  ASSERT_NE(fr, listed.end());
  // -1 stands for no stream in the film, so callers have to tell external tracks apart by id and
  // not by index.
  EXPECT_EQ(fr->index, -1);
  EXPECT_EQ(fr->source, "local");
  // A sidecar is ready once read and found to hold cues; one that holds none says why.
  struct Listed {
    std::string ref, status, error;
  } states[] = {
      {"AMÉLIE.fr.srt", "ready", ""},
      {"AMÉLIE.en.forced.vtt", "ready", ""},
      {"AMÉLIE.de.srt", "ready", ""},
      {"AMÉLIE.es.srt", "failed",
       "AMÉLIE.es.srt: not a subtitle file: no cue has a time line such as 00:00:01,000 --> "
       "00:00:02,000"},
      {"AMÉLIE.it.srt", "missing", ""},  // the worker has no such file
      {"../secret.srt", "failed", "../secret.srt is not a subtitle file name"},
  };
  for (const auto& c : states) {
    auto t = std::find_if(listed.begin(), listed.end(),
                          [&](const Track& t) { return t.id == ids[c.ref]; });
    ASSERT_NE(t, listed.end()) << c.ref;
    EXPECT_EQ(t->status, c.status) << c.ref;
    EXPECT_EQ(t->error, c.error) << c.ref;
  }
  // Nor afterwards.
  names.clear();
  for (const auto& t : svc_->ExternalTracks(Ctx(), file.id)) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, offered);

  // The refusals also cover ids: one without its "x", one well-formed but unknown, and one that is
  // not a UUID. The last must come back as a refusal and not as a database error that stops the
  // test.
  struct Case {
    std::string track;
    std::string want;  // a piece of the WebVTT text, or empty for a refusal
  } cases[] = {
      {ids["AMÉLIE.fr.srt"], "00:00:01.000 --> 00:00:02.000\nBonjour"},
      {ids["AMÉLIE.en.forced.vtt"], "WEBVTT\n\n00:00:03.000 --> 00:00:04.000\nHello\n"},
      {ids["AMÉLIE.de.srt"], "Grüße"},
      {ids["r1"], "00:00:07.000 --> 00:00:08.000\nDownloaded"},
      {ids["AMÉLIE.es.srt"], ""},  // no cue arrow: not a subtitle
      {ids["AMÉLIE.it.srt"], ""},  // not beside the film
      {ids["../secret.srt"], ""},  // not a bare name
      {ids["gone"], ""},           // the download's copy is lost
      {ids["AMÉLIE.fr.srt"].substr(1), ""},
      {"x00000000-0000-0000-0000-000000000001", ""},
      {"xnot-a-uuid", ""},
  };
  for (const auto& c : cases) {
    auto vtt = svc_->ExternalVTT(Ctx(), c.track, file);
    if (c.want.empty()) {
      EXPECT_FALSE(vtt) << c.track;
      continue;
    }
    ASSERT_TRUE(vtt) << c.track << ": " << vtt.error().Message();
    EXPECT_NE(vtt->find(c.want), std::string::npos) << c.track << ": " << *vtt;
  }

  // The copy is kept: the sidecar is read once, and a changed sidecar gets a fresh copy.
  fs::remove(films + "/AMÉLIE.fr.srt");
  EXPECT_TRUE(svc_->ExternalVTT(Ctx(), ids["AMÉLIE.fr.srt"], file));
  Write(films + "/AMÉLIE.fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n\n");
  // Entry 0 is the French sidecar. The new modification time in the row is what marks the cached
  // copy as out of date.
  local[0].source_mtime = 99;
  sync();
  auto fresh = svc_->ExternalVTT(Ctx(), ids["AMÉLIE.fr.srt"], file);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->find("Salut"), std::string::npos) << *fresh;
  EXPECT_GT(svc_->ArtifactSizes(file.id)["external_subtitle"], 0);
}

// A stand-in worker answering /subtitles with a body, a content type and a result trailer.
struct Stub {
  // The counters are atomic because the handler runs on the tunnel's threads while the test reads
  // them. The plain fields have no such protection: set them before the stub is added or between
  // requests.
  std::atomic<int> text_requests{0};
  std::atomic<int> original_requests{0};
  std::atomic<int> ocr_requests{0};
  std::string type = "application/x-subrip; charset=utf-8";
  std::string body = "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n";
  // Sent as the trailer after the body. "ok" means complete, other text is the worker's error, and
  // an empty string sends no trailer, as when a worker stops halfway.
  std::string result = "ok";
  int status = 200;
  std::string ocr_body = "1\n00:00:01,000 --> 00:00:02,000\nHELLO\n\n";
  std::string ocr_result = "ok";
  // Holds back each answer, so that a second caller can arrive while the first is still being
  // served.
  std::chrono::milliseconds delay{0};
  // The batch route: 404 as a worker without it answers, else these parts.
  struct Part {
    int64_t index;
    std::string type, body;
  };
  int batch_status = 404;
  std::vector<Part> batch_parts;
  std::mutex mu;
  std::vector<std::string> batch_queries;  // guarded by mu
};

// The stub serves for as long as its tunnel lives, so the handler shares it.
base::http::Handler Serve(std::shared_ptr<Stub> stub) {
  return [s = std::move(stub)](base::http::ResponseWriter& w, base::http::Request& r) {
    auto q = r.url.Query();
    if (r.url.path == "/subtitles/batch") {
      {
        std::lock_guard l(s->mu);
        // The raw query is kept because the order of the repeated index values matters to the
        // tests.
        s->batch_queries.push_back(r.url.raw_query);
      }
      if (s->batch_status != 200) {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(s->batch_status);
        (void)w.Write(R"({"error":"stub batch failure"})");
        return;
      }
      // The parts are written straight to the response as they are made. The content type carries
      // the boundary, so it has to be set before the status line goes out.
      wire::MultipartWriter mw([&w](std::string_view p) { return w.Write(p); }, "stubboundary");
      w.Headers().Set("Content-Type", mw.ContentType());
      w.WriteHeader(200);
      for (const auto& part : s->batch_parts) {
        base::http::StringReader body(part.body);
        (void)wire::WriteSubtitlePart(mw, part.index, part.type, body);
      }
      (void)mw.Close();
      return;
    }
    bool ocr = r.url.path == "/subtitles/ocr";
    // A picture track's original and a text track share one route; the requested format tells them
    // apart.
    bool original = !ocr && q.Get("format") == "mks";
    if (ocr) {
      // The whole upload is read before the answer starts, so the sender is not cut off in the
      // middle of the picture track.
      ++s->ocr_requests;
      (void)base::http::ReadAll(*r.body);
    } else if (original) {
      ++s->original_requests;
    } else {
      ++s->text_requests;
    }
    // After the counting, so a request that is still held back is already visible to the test.
    std::this_thread::sleep_for(s->delay);
    if (s->status != 200) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(s->status);
      (void)w.Write(R"({"error":"stub failure"})");
      return;
    }
    std::string header = ocr ? "X-Kavrin-Ocr-Result" : "X-Kavrin-Subtitle-Result";
    std::string res = ocr ? s->ocr_result : s->result;
    w.Headers().Set("Content-Type", ocr        ? "application/x-subrip"
                                    : original ? "video/x-matroska"
                                               : s->type);
    // A trailer has to be announced in the headers, before any of the body is sent.
    w.Headers().Set("Trailer", header);
    w.WriteHeader(200);
    (void)w.Write(ocr ? s->ocr_body : original ? "MKS" : s->body);
    (void)w.Flush();
    // Comes after the last byte of the body, so its absence tells the service that the answer was
    // cut off even though the status was 200.
    if (!res.empty()) w.SetTrailer(header, res);
  };
}

TEST_P(ExtractTest, OneRequestPerTrack) {
  for (bool fail : {false, true}) {
    auto stub = std::make_shared<Stub>();
    // The second thread starts 50 ms after the first and the answer takes at least 300 ms, so the
    // two calls overlap.
    stub->delay = std::chrono::milliseconds(300);
    if (fail) stub->status = 500;
    std::string name = fail ? "failing" : "working";
    // Each case has its own tunnel hub, so the one stand-in is the only worker to pick.
    UseFleet();
    ASSERT_NE(fleet_->Add(name, Serve(stub)), nullptr);
    auto file = AddFile(name + ".mkv", {Sub(2, "subrip", "eng")});
    base::Status first, second;
    std::thread a([&] { first = svc_->Extract(Ctx(), file.id + ":2", nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread b([&] { second = svc_->Extract(Ctx(), file.id + ":2", nullptr); });
    a.join();
    b.join();
    // The second call joins the first one's work and sends no request of its own.
    EXPECT_EQ(stub->text_requests.load(), 1) << name;
    if (!fail) {
      EXPECT_TRUE(first) << first.error().Message();
      EXPECT_TRUE(second) << second.error().Message();
      EXPECT_EQ(Row(file.id, 2)->status, "ready");
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().Message(), "worker: stub failure");
      ASSERT_FALSE(second);
      // The caller that did the work gets the worker's message; the one that waited learns only
      // that it failed. The full reason is in the row.
      EXPECT_EQ(second.error().Message(), "extraction failed");
      EXPECT_EQ(Row(file.id, 2)->status, "failed");
    }
  }
}

TEST_P(ExtractTest, IncompleteAnswersAreNotStored) {
  // "cut" and "broken" send the same unfinished text, and only the trailer separates them: missing
  // in one, an error in the other. "old" is recognised by its content type alone. "empty" and
  // "huge" are refused although the worker reported "ok"; "huge" is one byte over 32 MiB.
  struct Case {
    std::string name;
    std::string type, body, result;
    std::string error;
  } cases[] = {
      {"old", "text/vtt; charset=utf-8", "WEBVTT\n", "ok",
       "worker old is too old for this subtitle, upgrade it"},
      {"cut", "application/x-subrip; charset=utf-8", "1\n00:00:01,000 --> 00:00:0", "",
       "extracting: the worker stopped before finishing"},
      {"broken", "application/x-subrip; charset=utf-8", "1\n00:00:01,000 --> 00:00:0",
       "ffmpeg: exit status 1", "extracting: ffmpeg: exit status 1"},
      {"empty", "application/x-subrip; charset=utf-8", "", "ok",
       "worker returned no subtitle data"},
      {"huge", "application/x-subrip; charset=utf-8", std::string((32 << 20) + 1, 'x'), "ok",
       "the subtitle is larger than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    auto stub = std::make_shared<Stub>();
    stub->type = c.type;
    stub->body = c.body;
    stub->result = c.result;
    UseFleet();
    ASSERT_NE(fleet_->Add(c.name, Serve(stub)), nullptr);
    auto file = AddFile(c.name + ".mkv", {Sub(2, "subrip", "eng")});
    auto st = svc_->Extract(Ctx(), file.id + ":2", nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    auto row = Row(file.id, 2);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->status, "failed") << c.name;
    // The row holds the same text the caller got, so a viewer who comes later sees the reason too.
    EXPECT_EQ(row->error.value_or(""), c.error) << c.name;
    // Neither the cache file nor a temporary one is left.
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(fs::path(svc_->Path(file.id, 2)).parent_path(), ec)) {
      ADD_FAILURE() << c.name << " left " << e.path();
    }
  }
}

TEST_P(ExtractTest, FailureHoldsForAnHour) {
  auto stub = std::make_shared<Stub>();
  // WebVTT in place of SRT is the mark of an old worker and a simple way to make the first attempt
  // fail.
  stub->type = "text/vtt; charset=utf-8";
  ASSERT_NE(fleet_->Add("old", Serve(stub)), nullptr);
  auto file = AddFile("film.mkv", {Sub(2, "subrip", "eng")});
  ASSERT_EQ(svc_->Ensure(Ctx(), 2, file)->status, "extracting");
  ASSERT_EQ(Settle(file.id, 2), "failed");
  EXPECT_EQ(Row(file.id, 2)->error.value_or(""),
            "worker old is too old for this subtitle, upgrade it");
  auto held = svc_->Ensure(Ctx(), 2, file);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, "failed");
  // Still one request: within the hour the stored failure is the answer and the worker is left
  // alone.
  EXPECT_EQ(stub->text_requests.load(), 1);

  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update subtitles set updated_at = now() - interval '61 minutes' "
                             "where file_id = $1",
                             {file.id}));
  stub->type = "application/x-subrip; charset=utf-8";
  EXPECT_EQ(svc_->Ensure(Ctx(), 2, file)->status, "extracting");
  // The old row stays until the new attempt writes its own.
  for (int i = 0; i < 750 && stub->text_requests.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stub->text_requests.load(), 2);
  EXPECT_EQ(Settle(file.id, 2), "ready");
}

TEST_P(ExtractTest, PictureTracks) {
  auto file = AddFile("film.mkv", {Sub(5, "dvd_subtitle", "eng")});
  auto plain = std::make_shared<Stub>();
  ASSERT_NE(fleet_->Add("plain", Serve(plain)), nullptr);
  auto st = svc_->Extract(Ctx(), file.id + ":5", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoOCRWorker);
  EXPECT_EQ(Row(file.id, 5)->status, "failed");
  EXPECT_EQ(plain->original_requests.load(), 0) << "nothing is fetched without a reader";

  // A reader whose answer ends without its result: the text is dropped, the original kept and
  // used again by the next attempt.
  auto reader = std::make_shared<Stub>();
  // No trailer after the text, so the reading counts as cut off although the cues themselves are
  // whole.
  reader->ocr_result = "";
  ASSERT_NE(fleet_->Add("reader", Serve(reader), {"ocr"}), nullptr);
  std::vector<JobProgress> seen;
  st = svc_->Extract(Ctx(), file.id + ":5", [&](const JobProgress& p) { seen.push_back(p); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reading text: the worker stopped before finishing");
  EXPECT_FALSE(fs::exists(svc_->Path(file.id, 5)));
  EXPECT_TRUE(Exists(svc_->OriginalPath(file.id, 5)));
  // Fetching the original needs no OCR, so either worker may be picked for it. Only the sum is
  // certain.
  EXPECT_EQ(plain->original_requests.load() + reader->original_requests.load(), 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().stage, "reading");

  reader->ocr_result = "ok";
  seen.clear();
  st = svc_->Extract(Ctx(), file.id + ":5", [&](const JobProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().Message();
  // The sum has not moved: the second attempt read the original kept from the first. Only the OCR
  // request was repeated.
  EXPECT_EQ(plain->original_requests.load() + reader->original_requests.load(), 1);
  EXPECT_EQ(reader->ocr_requests.load(), 2);
  EXPECT_EQ(Row(file.id, 5)->status, "ready");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().done, 1) << "the last cue started at 1 s";
  EXPECT_EQ(seen.back().detail, "Reading text on reader, at 0:00:01");
}

// A subtitle source in the process: answers set by the test, every call counted.
class FakeProvider : public provider::Provider {
 public:
  std::pair<bool, std::string> Available() const override { return {true, ""}; }
  base::Result<provider::Fetched> Download(const base::Context&,
                                           const provider::Result& r) override {
    std::lock_guard l(mu);
    // Noted before the outcome, so a refused download is listed too.
    downloads.push_back(r.ref);
    if (download_error) return std::unexpected(*download_error);
    // The format claims SRT whatever the data is, so a test with garbage shows that the service
    // judges the content and not the label.
    return provider::Fetched{.data = data, .format = "srt", .remaining = 4};
  }
  std::string ID() const override { return "fake"; }
  std::string Name() const override { return "Fake Subs"; }
  base::Result<std::vector<provider::Result>> Search(const base::Context&,
                                                     const provider::Query& q) override {
    std::lock_guard l(mu);
    queries.push_back(q);
    if (search_error) return std::unexpected(*search_error);
    return results;
  }
  provider::Caps Supports() const override { return {.hash = true}; }

  std::mutex mu;
  std::vector<provider::Result> results;
  std::optional<base::Error> search_error;
  std::optional<base::Error> download_error;
  // The é is a single Latin-1 byte, so the stored copy differs from the download if it was
  // converted to UTF-8.
  std::string data = "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9\n\n";
  std::vector<provider::Query> queries;
  std::vector<std::string> downloads;
};

TEST(Languages, CleanAndSame) {
  // Entries are split at commas, trimmed and shortened, and repeats are dropped: "en" and "ENG"
  // become one "en", while "off" and the empty entry vanish.
  EXPECT_EQ(CleanLanguages({"en, ENG", "off", ""}), (std::vector<std::string>{"en"}));
  EXPECT_EQ(CleanLanguages({"off"}), (std::vector<std::string>{}));
  // "fre" becomes "fr", so the later "fr" is a repeat. The region in "pt-br" and the tag "und" are
  // kept, and the order is that of first appearance.
  EXPECT_EQ(CleanLanguages({"pt-BR,fre", "und", "fr"}),
            (std::vector<std::string>{"pt-br", "fr", "und"}));
  EXPECT_TRUE(SameLanguage("en", "eng"));
  EXPECT_TRUE(SameLanguage("PT-BR", "pt-br"));
  // A regional tag and its plain language are different languages here, which the search below
  // relies on for its separate groups.
  EXPECT_FALSE(SameLanguage("pt-br", "pt"));
}

TEST_P(ServiceTest, SearchCacheAndFetch) {
  auto fake = std::make_shared<FakeProvider>();
  fake->results = {{.provider = "fake", .ref = "1", .language = "en", .downloads = 5},
                   {.provider = "fake", .ref = "2", .language = "en", .hash_match = true},
                   {.provider = "fake", .ref = "3", .language = "pt-br"}};
  auto file = AddFile("Some.Film.2001.mkv", {});
  EXPECT_TRUE(base::Is(svc_->Search(Ctx(), {"en"}, false, file).error(), ErrNoProvider));
  svc_->SetProviders(
      std::make_shared<provider::Registry>(std::vector<std::shared_ptr<provider::Provider>>{fake}));
  EXPECT_TRUE(base::Is(svc_->Search(Ctx(), {"off", " "}, false, file).error(), ErrNoLanguage));

  // Three languages after cleaning, yet one query that carries them all. The groups come back in
  // the order asked for.
  auto reply = svc_->Search(Ctx(), {"eng", "pt-br,pt"}, false, file);
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(fake->queries.size(), 1u);
  EXPECT_EQ(fake->queries[0].languages, (std::vector<std::string>{"en", "pt-br", "pt"}));
  EXPECT_EQ(fake->queries[0].title, "Some.Film.2001");  // no hub: no hash either
  EXPECT_EQ(fake->queries[0].hash, "");
  ASSERT_EQ(reply->groups.size(), 3u);
  std::vector<std::string> refs;
  for (const auto& r : reply->groups[0].results) refs.push_back(r.ref);
  // The result that matches the file's hash goes before the one with more downloads.
  EXPECT_EQ(refs, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(reply->groups[1].results.size(), 1u);
  // A language without results keeps its group, and the "pt-br" result is not lent to "pt".
  EXPECT_TRUE(reply->groups[2].results.empty());
  EXPECT_FALSE(reply->groups[0].cached);
  ASSERT_EQ(reply->providers.size(), 1u);
  EXPECT_EQ(reply->providers[0].name, "Fake Subs");

  // The cases build on each other. The first uses the rows of the search above, 23 h is still
  // fresh, 25 h is not and is asked again, and the last finds a fresh row but is told to refresh.
  struct Case {
    base::Duration age;  // of the cache rows; zero leaves them
    bool refresh;
    bool asks;
  } cases[] = {{{}, false, false},
               {std::chrono::hours(23), false, false},
               {std::chrono::hours(25), false, true},
               {{}, true, true}};
  for (const auto& c : cases) {
    if (c.age != base::Duration{}) {
      ASSERT_TRUE(GetPool().Exec(Ctx(), "update subtitle_searches set fetched_at = $1",
                                 {base::Now() - c.age}));
    }
    size_t before = fake->queries.size();
    reply = svc_->Search(Ctx(), {"en"}, c.refresh, file);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(fake->queries.size(), before + (c.asks ? 1 : 0)) << c.age.count();
    EXPECT_EQ(reply->groups[0].cached, !c.asks);
    EXPECT_EQ(reply->groups[0].results.size(), 2u);
    auto row = store::GetSubtitleSearch(Ctx(), GetPool(), file.id, "fake", "en");
    ASSERT_TRUE(row && *row);
    // A live search moves the row's time; a cached answer leaves it.
    if (c.asks) {
      EXPECT_LT(base::Now() - (*row)->fetched_at, std::chrono::minutes(1));
    }
    if (!c.asks && c.age != base::Duration{}) {
      EXPECT_GT(base::Now() - (*row)->fetched_at, std::chrono::hours(22));
    }
  }

  // A failure marks its groups and is not cached.
  fake->search_error = base::Errorf("service down");
  // French was not searched before, so no cached answer can hide the failure. The search as a
  // whole still succeeds, and the error sits in the group.
  reply = svc_->Search(Ctx(), {"fr"}, false, file);
  ASSERT_TRUE(reply);
  auto j = nlohmann::json(reply->groups[0]);
  EXPECT_EQ(j["error"], "service down");
  EXPECT_EQ(j["results"], nlohmann::json::array());
  EXPECT_EQ(j["cached"], false);
  auto none = store::GetSubtitleSearch(Ctx(), GetPool(), file.id, "fake", "fr");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fake->search_error.reset();

  // Fetch: only cached results, text only, stored as UTF-8.
  EXPECT_TRUE(base::Is(svc_->Fetch(Ctx(), file, "fake", "en", "9").error(), ErrResultGone));
  EXPECT_TRUE(base::Is(svc_->Fetch(Ctx(), file, "Fake", "en", "1").error(), ErrUnknownProvider));
  EXPECT_TRUE(fake->downloads.empty());
  // The language is cleaned before the lookup, so " EN " finds the results cached under "en".
  auto got = svc_->Fetch(Ctx(), file, "fake", " EN ", "2");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->language, "en");
  std::string path = svc_->Path(file.id, 0);
  path = path.substr(0, path.rfind('/')) + "/x" + got->id + ".srt";
  auto text = base::fs::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1\n00:00:01,000 --> 00:00:02,000\nCafé\n\n");
  EXPECT_GT(svc_->ArtifactSizes(file.id)["external_subtitle"], 0);

  // Garbage the second time: no row made, the earlier download survives.
  fake->data = "<html>quota page</html>";
  // Result 2 has a row and a file from before and must keep them; result 1 has neither and must
  // not gain them. One row is left either way.
  EXPECT_TRUE(base::Is(svc_->Fetch(Ctx(), file, "fake", "en", "2").error(), ErrNotSubtitle));
  EXPECT_TRUE(base::Is(svc_->Fetch(Ctx(), file, "fake", "en", "1").error(), ErrNotSubtitle));
  auto listed = svc_->External(Ctx(), file.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, got->id);
  // With the provider registered, its display name is used in place of its id.
  EXPECT_EQ(svc_->ExternalTracks(Ctx(), file.id)[0].name, "English · Fake Subs");
  auto vtt = svc_->ExternalVTT(Ctx(), "x" + got->id, file);
  ASSERT_TRUE(vtt) << vtt.error().Message();
  EXPECT_NE(vtt->find("Café"), std::string::npos);

  fake->download_error = provider::MakeQuotaError({.message = "come back tomorrow"});
  auto quota = svc_->Fetch(Ctx(), file, "fake", "en", "1");
  ASSERT_FALSE(quota);
  EXPECT_TRUE(base::Is(quota.error(), provider::ErrQuota));

  // Removal: a sidecar row stays, a download goes with its file.
  ASSERT_TRUE(store_->media_records.SyncLocalSubtitles(
      Ctx(), file.file_key, "local",
      {{.provider = "local", .ref = "Some.Film.2001.en.srt", .language = "en", .format = "srt"}}));
  auto rows = store_->media_records.ExternalSubtitles(Ctx(), file.id);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    auto removed = svc_->Remove(Ctx(), r.id, file);
    ASSERT_TRUE(removed);
    // Remove answers whether something was removed. For a sidecar that is false, since its row
    // mirrors a file in the library.
    EXPECT_EQ(*removed, r.provider != "local") << r.provider;
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(svc_->ArtifactSizes(file.id)["external_subtitle"], 0);
  auto art = store_->artifacts.FileArtifact(Ctx(), file.id, "external_subtitle");
  // Either outcome will do once the last download is gone: no size record at all, or one of zero
  // bytes.
  EXPECT_TRUE(!art || art->bytes == 0);
  // A malformed id is answered with false and not with an error.
  EXPECT_FALSE(*svc_->Remove(Ctx(), "not-a-uuid", file));
}

// The file hash read through the real worker with two range reads, as the providers compute it.
TEST_P(ExtractTest, HashThroughWorker) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  std::string root = root_.string();
  std::string data(1 << 20, '\0');
  // A small generator with a fixed start gives the same varied bytes in each run. In a file of
  // equal bytes, a read at a wrong offset would go unnoticed.
  uint64_t x = 88172645463325252ull;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  Write(root + "/media/Films/Big.mkv", data);
  ASSERT_NO_FATAL_FAILURE(StartWorker(LocalWorker(), {.env = &no_ocr_}));

  auto file = AddFile("Big.mkv", {});
  // AddFile records 100 bytes. The size is corrected in this copy only, because it enters the hash
  // and sets where the last block starts.
  file.size_bytes = static_cast<int64_t>(data.size());
  auto want =
      provider::Hash(Ctx(), file.size_bytes, [&](const base::Context&, int64_t off, int64_t n) {
        return base::Result<std::string>(data.substr(off, n));
      });
  ASSERT_TRUE(want);
  // The same sum worked out by hand: the size plus the first and the last 64 KiB as 8-byte words,
  // wrapping at 64 bits. With 1048576 bytes the blocks start at 0 and 983040.
  uint64_t sum = data.size();
  for (size_t from : {size_t{0}, data.size() - 65536}) {
    for (size_t i = from; i < from + 65536; i += 8) {
      uint64_t word = 0;
      // Copied rather than cast, since the data need not be aligned for a 64-bit read.
      std::memcpy(&word, data.data() + i, 8);
      sum += word;
    }
  }
  // Padded to 16 digits, so a small sum keeps its leading zeros.
  EXPECT_EQ(*want, fmt::format("{:016x}", sum));
  auto got = svc_->FileHash(Ctx(), file);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, *want);
  auto q = svc_->Query(Ctx(), file);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->hash, *want);
  EXPECT_EQ(q->title, "Big");

  // One byte less than a block of 65536, so the file cannot supply even one.
  file.size_bytes = 65535;
  got = svc_->FileHash(Ctx(), file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the file is too small to hash");
}

// A text track's extraction takes the file's other wanted, missing text tracks along in one read
// of the real worker.
TEST_P(ExtractTest, BatchThroughRealWorker) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  LogCapture logs;
  std::string root = root_.string();
  fs::create_directories(root + "/media/Films");
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-y",
      "-f",           "lavfi",     "-i",    "testsrc=size=64x48:rate=5:duration=3",
      "-f",           "lavfi",     "-i",    "anullsrc=r=8000:cl=mono"};
  for (std::string lang : {"eng", "fre", "und"}) {
    std::string srt = (dir_ / (lang + ".srt")).string();
    Write(srt, "1\n00:00:01,000 --> 00:00:02,000\n" + lang + " line\n\n");
    args.insert(args.end(), {"-i", srt});
  }
  // Video 0, audio 1, text 2 (eng), 3 (fre) and 4 (untagged). ffmpeg cannot make a picture
  // track from text, so the picture track 5 is in the catalogue's description only.
  for (int i = 0; i < 5; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  // The silent audio source has no end of its own; the limit of 3 s is what lets ffmpeg finish.
  args.insert(args.end(), {"-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                           "pcm_s16le", "-c:s", "srt", "-metadata:s:s:0", "language=eng",
                           "-metadata:s:s:1", "language=fre", root + "/media/Films/film.mkv"});
  auto made = base::Run(Ctx(), base::Command{.program = "ffmpeg", .args = args});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());
  // Built by hand and not with StartWorker, so that its handler can be wrapped in one that notes
  // each request.
  auto w = NewWorker(LocalWorker(), {.env = &no_ocr_});
  ASSERT_TRUE(w) << w.error().Message();
  worker_server_ = std::move(*w);
  std::mutex mu;
  std::vector<std::string> seen;  // route and query of every request
  base::http::Handler routes = worker_server_->Handler();
  ASSERT_NE(fleet_->Add("local",
                        [&, routes](base::http::ResponseWriter& rw, base::http::Request& r) {
                          {
                            std::lock_guard l(mu);
                            seen.push_back(r.url.path + "?" + r.url.raw_query);
                          }
                          routes(rw, r);
                        }),
            nullptr);
  const std::vector<media::Stream> streams = {Sub(2, "subrip", "eng"), Sub(3, "subrip", "fre"),
                                              Sub(4, "subrip", ""),
                                              Sub(5, "hdmv_pgs_subtitle", "eng")};

  auto file = AddFile("film.mkv", streams);
  // French is not a wanted language, but a track asked for by name is extracted anyway. Only the
  // siblings have to be wanted.
  auto st = svc_->Extract(Ctx(), file.id + ":3", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with("/subtitles/batch?")) << seen[0];
    // The requested track comes first, even before a sibling with a lower number.
    EXPECT_NE(seen[0].find("index=3&index=2"), std::string::npos) << seen[0];
    EXPECT_EQ(base::http::ParseQuery(seen[0].substr(seen[0].find('?') + 1)).All("index"),
              (std::vector<std::string>{"3", "2"}));
  }
  for (auto [index, text] : {std::pair{2, "eng line"}, std::pair{3, "fre line"}}) {
    auto srt = base::fs::ReadFile(svc_->Path(file.id, index));
    ASSERT_TRUE(srt) << index;
    EXPECT_NE(srt->find(text), std::string::npos) << *srt;
    EXPECT_EQ(Row(file.id, index)->status, "ready") << index;
  }
  // The untagged track does not ride along, although Wanted accepts untagged tracks, and so
  // nothing is written for it.
  EXPECT_FALSE(Row(file.id, 4));
  EXPECT_FALSE(Exists(svc_->Path(file.id, 4)));
  auto extracted = logs.With("subtitle extracted");
  ASSERT_EQ(extracted.size(), 2u);
  // The sibling is logged before the requested track and is the only one marked as part of a
  // batch.
  EXPECT_EQ(extracted[0]["index"], 2);
  EXPECT_EQ(extracted[0]["batch"], true);
  EXPECT_EQ(extracted[1]["index"], 3);
  EXPECT_FALSE(extracted[1].contains("batch"));
  // The file's recorded size counts the tracks that rode along.
  auto art = store_->artifacts.FileArtifact(Ctx(), file.id, "subtitle");
  ASSERT_TRUE(art) << art.error().Message();
  EXPECT_EQ(art->bytes, static_cast<int64_t>(fs::file_size(svc_->Path(file.id, 2)) +
                                             fs::file_size(svc_->Path(file.id, 3))));

  // Without background extraction the track is asked for on its own.
  Reset(false, {"en"});
  svc_->SetHub(fleet_->SharedHub());
  // Library "M" gives a new file id for the same film, so neither track is cached for it.
  auto alone = AddFile("film.mkv", streams, "M");
  st = svc_->Extract(Ctx(), alone.id + ":3", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].starts_with("/subtitles?")) << seen[1];
  EXPECT_FALSE(Exists(svc_->Path(alone.id, 2)));
}

// What the service makes of a batch answer: only the first SRT part of a wanted track is stored,
// whatever happens to it; the requested track falls back to its own request when the batch did
// not bring it.
TEST_P(ExtractTest, BatchAnswers) {
  using Part = Stub::Part;
  const std::string srt = "application/x-subrip; charset=utf-8";
  // Each unlucky batch ends differently. A 404 is a worker without the route and falls back
  // silently, while a 400 falls back with a warning. A WebVTT part does not count, so track 3 is
  // asked for again. An empty or oversized first part uses up its track's turn, so "later" is
  // ignored, as is track 7, which was not asked for.
  struct Case {
    std::string name;
    int status;
    std::vector<Part> parts;
    int single_requests;  // of the requested track 3
    std::string want3;    // its cache file
    std::string want2;    // the sibling's cache file, empty when not stored
    size_t batch_warnings;
  } cases[] = {
      {"no-route", 404, {}, 1, "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n", "", 0},
      {"refused", 400, {}, 1, "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n", "", 1},
      {"sibling-only",
       200,
       {{3, "text/vtt; charset=utf-8", "WEBVTT\n"}, {2, srt, "two"}},
       1,
       "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n",
       "two",
       0},
      {"first-part-wins",
       200,
       {{3, srt, "first"}, {3, srt, "second"}, {2, srt, ""}, {2, srt, "later"}, {7, srt, "x"}},
       0,
       "first",
       "",
       1},
      {"sibling-over-the-cap",
       200,
       {{3, srt, "three"}, {2, srt, std::string((32 << 20) + 1, 'x')}},
       0,
       "three",
       "",
       1},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the warnings counted at the end are those of this case alone.
    LogCapture logs;
    auto stub = std::make_shared<Stub>();
    stub->batch_status = c.status;
    stub->batch_parts = c.parts;
    UseFleet();
    ASSERT_NE(fleet_->Add(c.name, Serve(stub)), nullptr);
    auto file = AddFile(c.name + ".mkv", {Sub(2, "subrip", "eng"), Sub(3, "subrip", "eng")});
    auto st = svc_->Extract(Ctx(), file.id + ":3", nullptr);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(stub->text_requests.load(), c.single_requests) << c.name;
    {
      std::lock_guard l(stub->mu);
      EXPECT_EQ(stub->batch_queries.size(), 1u) << c.name;
    }
    EXPECT_EQ(base::fs::ReadFile(svc_->Path(file.id, 3)).value_or("?"), c.want3) << c.name;
    EXPECT_EQ(Row(file.id, 3)->status, "ready") << c.name;
    if (c.want2.empty()) {
      EXPECT_FALSE(fs::exists(svc_->Path(file.id, 2))) << c.name;
      // A sibling that was not stored leaves no failed row either, so it stays open for a later
      // attempt.
      EXPECT_FALSE(Row(file.id, 2)) << c.name;
    } else {
      EXPECT_EQ(base::fs::ReadFile(svc_->Path(file.id, 2)).value_or("?"), c.want2) << c.name;
      EXPECT_EQ(Row(file.id, 2)->status, "ready") << c.name;
    }
    EXPECT_EQ(logs.With("batch subtitle extraction").size(), c.batch_warnings) << c.name;
    // No temporary file is left behind.
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(fs::path(svc_->Path(file.id, 2)).parent_path(), ec)) {
      std::string name = e.path().filename().string();
      // Saved tracks belong in this folder, so only names with a leading dot, which temporary
      // files have, count as leftovers.
      if (name.starts_with(".")) ADD_FAILURE() << c.name << " left " << name;
    }
  }
}

// A batch asks for at most 64 tracks, the requested one first, and its claims end with it.
TEST_P(ExtractTest, BatchTakesAtMost63Siblings) {
  auto stub = std::make_shared<Stub>();
  // The refused batch makes the service fall back to a request for track 40 alone, so the
  // extraction still succeeds.
  stub->batch_status = 400;
  ASSERT_NE(fleet_->Add("many", Serve(stub)), nullptr);
  std::vector<media::Stream> streams;
  for (int i = 0; i < 70; ++i) streams.push_back(Sub(i, "subrip", "eng"));
  auto file = AddFile("many.mkv", streams);
  ASSERT_TRUE(svc_->Extract(Ctx(), file.id + ":40", nullptr));
  std::vector<std::string> indexes;
  {
    std::lock_guard l(stub->mu);
    ASSERT_EQ(stub->batch_queries.size(), 1u);
    indexes = base::http::ParseQuery(stub->batch_queries[0]).All("index");
  }
  ASSERT_EQ(indexes.size(), 64u);
  EXPECT_EQ(indexes[0], "40");
  EXPECT_EQ(indexes[1], "0");
  // Track 40 takes the first place and the siblings follow from 0, leaving 40 out: place 40 holds
  // 39, place 41 holds 41, and the last place, 63, holds 63. Tracks 64 to 69 are not asked for.
  EXPECT_EQ(indexes[63], "63");
  // A sibling that rode along unstored is free again: its own extraction does not wait.
  auto [ctx, cancel] = base::WithTimeout(Ctx(), 20s);
  auto st = svc_->Extract(ctx, file.id + ":5", nullptr);
  cancel();
  EXPECT_TRUE(st) << st.error().Message();
}

// A derived fixture is a suite of its own, so the instantiation of ServiceTest does not cover it.
KAVRIN_STORE_ENGINES(ExtractTest);

}  // namespace
}  // namespace kavrin::subtitles
