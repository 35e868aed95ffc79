/*
 * Runs ScanStep on real folders under a temporary directory and compares what it reports with
 * exact paths, batches and result fields. A recorder stands in for the coordinator: it keeps
 * progress and entries in memory, and the tests read them once the step has returned. The base
 * fixture builds the library as a subfolder, so that link targets and output stores can lie beside
 * it, outside the walk. A second fixture adds such a store and writes manifests, output folders
 * and journal names by hand, in the layout the step reads. SetUp has to run before the helpers,
 * since they build their paths from its members.
 */
#include "salverin/worker/steps/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/names.h"
#include "salverin/worker/client/records.h"

namespace salverin::worker::steps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Recorder : public ScanReporter {
 public:
  base::Status ReportProgress(const base::Context&, const std::string&, const json& p) override {
    progress.push_back(p);
    return base::Ok();
  }
  base::Status ReportScanEntries(const base::Context&, const std::string&,
                                 const json& entries) override {
    // A refused batch is not recorded, and the text given here comes back behind the step's own
    // "scan: report entries: " prefix.
    if (refuse) return base::Errorf("409 JOB_OWNERSHIP_LOST");
    batches.push_back(entries);
    return base::Ok();
  }
  // Flattens the batches in the order they were sent, so a comparison with a list checks the order
  // of the walk as well as its content.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const json& b : batches) {
      for (const json& e : b) out.push_back(e["rel_path"]);
    }
    return out;
  }
  // Gives JSON null for a path that was not reported. Indexing that null with a key yields null
  // again, so a missing entry shows up as a failed comparison and not as an exception.
  json Entry(const std::string& rel) const {
    for (const json& b : batches) {
      for (const json& e : b) {
        if (e["rel_path"] == rel) return e;
      }
    }
    return nullptr;
  }
  bool refuse = false;
  std::vector<json> progress;
  std::vector<json> batches;
};

class ScanStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "salverin-walk-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // the finished name is read from the same string afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/lib";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Creates the parent folders first, since opening a file stream does not. The body's length is
  // the file size that the manifests in later tests are matched against.
  void Write(const std::string& rel, const std::string& body = "x") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << body;
  }
  // Calls the step directly with a context that never ends. Without a dst and output roots the job
  // describes a plain walk with no store.
  base::Result<json> Run(Recorder& rec, json params = json::object(), std::string dst = "",
                         std::vector<std::string> output_roots = {}) {
    client::Job job;
    job.id = "T1";
    job.step_type = "scan";
    job.src_path = root_;
    job.dst_path = dst;
    job.params = std::move(params);
    return ScanStep(base::Context::Background(), rec, output_roots, job);
  }

  std::string tmp_, root_;
};

TEST_F(ScanStepTest, ReportsMediaFilesOnly) {
  Write("Movies/Film.mkv");
  Write("Movies/Film.en.srt", "subs");
  Write("Movies/Films.srt");
  Write("Movies/FILM2.MKV");
  Write("Movies/.hidden.mkv");
  Write("Movies/._Film.mkv");
  Write("Movies/notes.txt");
  Write(".Trash/old.mkv");
  Write(".salverin-trash/2024-01-01/x.mkv");
  Write("Extras/bonus.mkv");
  Write("Cafe\xCC\x81/song.mp3");  // "e" and a combining accent, as some file systems store it
  // A Latin-1 name and its subtitle: reported in the text form that gives the bytes back.
  Write("Movies/Caf\xE9 Noir.mkv");
  Write("Movies/Caf\xE9 Noir.fr.srt", "sous-titres");
  // Neither link may add an entry: the linked file would repeat Film.mkv under a second name, and
  // the linked folder would lead the walk out of the library.
  fs::create_symlink(root_ + "/Movies/Film.mkv", root_ + "/link.mkv");
  fs::create_directories(tmp_ + "/elsewhere");
  std::ofstream(tmp_ + "/elsewhere/far.mkv") << "x";
  fs::create_directory_symlink(tmp_ + "/elsewhere", root_ + "/linked");

  Recorder rec;
  auto r = Run(rec, {{"excludes", {"Extras"}}});
  ASSERT_TRUE(r) << r.error().Message();
  // The single byte E9 is not valid UTF-8 here, so it travels as the three bytes EF 9F A9;
  // UnescapeName below turns them back into E9.
  const std::string noir = "Movies/Caf\xEF\x9F\xA9 Noir.mkv";
  // The order is by bytes, so "FILM2.MKV" comes before "Film.mkv". A leading dot alone does not
  // hide a file, as .hidden.mkv shows, while the "._" twin, the two dot folders and the excluded
  // Extras are left out.
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{"Caf\xC3\xA9/song.mp3", "Movies/.hidden.mkv",
                                                   noir, "Movies/FILM2.MKV", "Movies/Film.mkv"}));
  EXPECT_EQ((*r)["file_count"], 5);
  EXPECT_EQ(base::UnescapeName(noir), "Movies/Caf\xE9 Noir.mkv");
  json latin = rec.Entry(noir);
  ASSERT_EQ(latin["sidecars"].size(), 1u) << latin;
  EXPECT_EQ(latin["sidecars"][0]["name"], "Caf\xEF\x9F\xA9 Noir.fr.srt");
  json film = rec.Entry("Movies/Film.mkv");
  // Films.srt begins with "Film" too, but is no sidecar of Film.mkv: only Film.en.srt, whose name
  // goes on with a dot after the stem, is attached.
  ASSERT_EQ(film["sidecars"].size(), 1u);
  EXPECT_EQ(film["sidecars"][0]["name"], "Film.en.srt");
  EXPECT_EQ(film["sidecars"][0]["size"], 4);
  EXPECT_GT(film["inode"].get<uint64_t>(), 0u);
  EXPECT_EQ(rec.progress.back(), (json{{"files", 5}}));
}

TEST_F(ScanStepTest, SendsBatchesOf500WhileWalking) {
  for (int i = 0; i < 1234; ++i) Write(fmt::format("f{:04}.mkv", i));
  Recorder rec;
  auto r = Run(rec);
  ASSERT_TRUE(r) << r.error().Message();
  // 1234 files make 500 + 500 + 234: the rest that does not fill a batch must still be sent at the
  // end.
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[0].size(), 500u);
  EXPECT_EQ(rec.batches[1].size(), 500u);
  EXPECT_EQ(rec.batches[2].size(), 234u);
}

TEST_F(ScanStepTest, Failures) {
  Recorder rec;
  client::Job job;
  job.id = "T1";
  auto none = ScanStep(base::Context::Background(), rec, {}, job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "scan: no src_path");

  fs::remove_all(root_);
  auto missing = Run(rec);
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the cause after it is worded by the system.
  EXPECT_TRUE(missing.error().Message().starts_with("scan: read library root " + root_ + ": "))
      << missing.error().Message();

  fs::create_directories(root_);
  Write("a.mkv");
  rec.refuse = true;
  auto refused = Run(rec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "scan: report entries: 409 JOB_OWNERSHIP_LOST");
}

TEST_F(ScanStepTest, AnUnreadableFolderIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Write("Locked/a.mkv");
  Write("Open/b.mkv");
  fs::permissions(root_ + "/Locked", fs::perms::none);
  Recorder rec;
  auto r = Run(rec);
  // The permissions come back before the first ASSERT, which would leave the test on failure;
  // otherwise TearDown could not empty the locked folder.
  fs::permissions(root_ + "/Locked", fs::perms::owner_all);
  ASSERT_TRUE(r);
  // A locked subfolder is listed relative to the root and the walk goes on, whereas a root that
  // cannot be read fails the step.
  EXPECT_EQ((*r)["unreadable"], json::array({"Locked"}));
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{"Open/b.mkv"}));
}

// An output store with one identity of the library at two versions, the newer one damaged.
class ReattachTest : public ScanStepTest {
 protected:
  void SetUp() override {
    ScanStepTest::SetUp();
    store_ = tmp_ + "/out";
    fs::create_directories(store_);
  }
  // Writes one version's source.json under two levels of folders cut from the id: "aaaa0000-..."
  // at version 1 goes to out/aa/aa/aaaa0000-.../v1/source.json. The body is taken as raw text so
  // that a test can store broken JSON.
  void Manifest(const std::string& id, int v, const std::string& body) {
    const std::string dir =
        fmt::format("{}/{}/{}/{}/v{}", store_, id.substr(0, 2), id.substr(2, 2), id, v);
    fs::create_directories(dir);
    std::ofstream(dir + "/source.json") << body;
  }
  // Fills an operation folder with one file of the given length, which is the byte count the prior
  // should then report for that output.
  void Output(const std::string& id, int v, const std::string& op, int bytes) {
    const std::string dir =
        fmt::format("{}/{}/{}/{}/v{}/{}", store_, id.substr(0, 2), id.substr(2, 2), id, v, op);
    fs::create_directories(dir);
    std::ofstream(dir + "/data") << std::string(bytes, 'x');
  }
  std::string store_;
};

// Each file needs a different look-up. The manifest of film.mkv names another path but has its
// inode and size 5; same.mkv agrees in path and size 3; grown.mkv has 6 bytes against a recorded
// 1, so only its path is left.
TEST_F(ReattachTest, MatchesByInodeThenPathAndHoldsEntriesToTheEnd) {
  Write("Moved/film.mkv", "12345");
  Write("same.mkv", "abc");
  Write("grown.mkv", "abcdef");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/Moved/film.mkv").c_str(), &st), 0);
  const std::string a = "aaaa0000-0000-4000-8000-000000000001";
  const std::string b = "bbbb0000-0000-4000-8000-000000000002";
  const std::string c = "cccc0000-0000-4000-8000-000000000003";
  Manifest(a, 1,
           json{{"library_id", "L"},
                {"rel_path", "Old/film.mkv"},
                {"size", 5},
                {"inode", st.st_ino},
                {"content_version", 1},
                {"signature", "s1"}}
               .dump());
  Output(a, 1, "trickplay@1", 7);
  Output(a, 1, "Trickplay@1", 3);  // not an operation folder
  Manifest(b, 1,
           json{{"library_id", "L"}, {"rel_path", "same.mkv"}, {"size", 3}, {"content_version", 1}}
               .dump());
  // The newest version cannot be parsed, so version 1 has to answer for this identity, as the
  // content_version check below expects.
  Manifest(b, 2, "{damaged");
  Manifest(c, 4,
           json{{"library_id", "L"}, {"rel_path", "grown.mkv"}, {"size", 1}, {"content_version", 4}}
               .dump());

  Recorder rec;
  auto r = Run(rec, {{"reattach", true}}, store_, {store_});
  ASSERT_TRUE(r) << r.error().Message();
  // Counts identities, not version folders: there are four folders here but three ids.
  EXPECT_EQ((*r)["manifests"], 3);
  EXPECT_EQ((*r)["reattached"], 3);
  json moved = rec.Entry("Moved/film.mkv")["prior"];
  EXPECT_EQ(moved["id"], a);
  EXPECT_EQ(moved["content_version"], 1);
  EXPECT_EQ(moved["outputs"], json::parse(R"([{"op":"trickplay","v":1,"bytes":7}])"));
  EXPECT_EQ(rec.Entry("same.mkv")["prior"]["id"], b);
  EXPECT_EQ(rec.Entry("same.mkv")["prior"]["content_version"], 1);
  // A grown file matches by its path only once another file showed the library is there.
  EXPECT_EQ(rec.Entry("grown.mkv")["prior"]["content_version"], 4);
}

// A store that cannot be used must not cost the scan: the step succeeds, names the error in its
// result and reports the entries without priors.
TEST_F(ReattachTest, AStoreThatCannotBeReadLeavesAnErrorAndNoPriors) {
  Write("a.mkv");
  struct Case {
    std::string name, dst;
    std::vector<std::string> roots;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no store", "", {}, "no output store to read"},
      {"outside the roots", "/tmp", {tmp_ + "/out"}, ""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto r = Run(rec, {{"reattach", true}}, c.dst, c.roots);
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->contains("reattach_error")) << c.name;
    EXPECT_TRUE((*r)["reattach_error"].get<std::string>().starts_with(c.want_prefix)) << c.name;
    EXPECT_FALSE(rec.Entry("a.mkv").contains("prior")) << c.name;
  }
}

TEST_F(ReattachTest, TheJournalNarrowsTheReadingToWhatWasPublishedSince) {
  Write("new.mkv", "abc");
  const std::string id = "dddd0000-0000-4000-8000-000000000004";
  Manifest(id, 2, json{{"library_id", "L"}, {"rel_path", "new.mkv"}, {"size", 3}}.dump());
  const std::string month = store_ + "/.journal/L/2024-05";
  fs::create_directories(month);
  const int64_t since = 1714557600;  // 2024-05-01T10:00:00Z
  // The name alone carries the record, seconds then identity, so the files stay empty. This one is
  // stamped exactly at since and the next one second later.
  std::ofstream(month + "/" + std::to_string(since) + "-eeee0000-0000-4000-8000-000000000005");
  std::ofstream(month + "/" + std::to_string(since + 1) + "-" + id);
  Recorder rec;
  auto r = Run(rec, {{"journal", {{"library_id", "L"}, {"since", since}}}}, store_, {store_});
  ASSERT_TRUE(r) << r.error().Message();
  // The count covers every identity named, with or without a manifest, so 1 and not 2 shows that
  // an entry stamped exactly at since is left out.
  EXPECT_EQ((*r)["journal_candidates"], 1);
  EXPECT_EQ((*r)["manifests"], 1);
  EXPECT_EQ((*r)["reattached"], 1);
  // The manifest body gives no content_version, so the 2 comes from its folder, v2.
  EXPECT_EQ(rec.Entry("new.mkv")["prior"]["content_version"], 2);
}

}  // namespace
}  // namespace salverin::worker::steps
