/*
 * Drives the linker against a store and a fake farm and checks where its work shows: the link
 * columns of the stored library, the requests the farm recorded, and the last link error. The path
 * functions are tested first, as tables over libraries that are never stored. Fixture helpers
 * create rows, write a link straight into the store or build a linker, so a test can start from a
 * link that no linker made. The farm's change list grows for the life of one Farm and leaves out
 * reads, so tests compare the whole list or remember its size before a call. Where a loop reuses a
 * farm id, each round must clear its link or delete its row first.
 */
#include "kavrin/services/linker/linker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "kavrin/services/linker/testing.h"

namespace kavrin::linker {
namespace {

namespace http = base::http;
using nlohmann::json;
using testing::Farm;
using testing::Remote;

// The media root of the DerivedMap table and of every linker that New builds. A farm path that
// also begins with it stands for a farm that sees the folder under the server's own path, so no
// share map is needed.
constexpr std::string_view kRoot = "/srv/media";

// Builds a library in memory only, for the functions that take libraries as values. Leaving
// salverin_id out means unlinked; an id with an empty salverin_path means linked without a known
// farm folder, a state DerivedMap has to skip.
store::Library Lib(std::string name, std::string path, std::optional<std::string> salverin_id = {},
                   std::optional<std::string> salverin_path = {}) {
  store::Library l;
  // The id is copied before the next line moves the name away; in the other order it would be read
  // from a moved-from string.
  l.id = name;
  l.name = std::move(name);
  l.path = std::move(path);
  l.salverin_id = std::move(salverin_id);
  l.salverin_path = std::move(salverin_path);
  return l;
}

// An empty want_error marks a case that must translate. LocalPath is checked in every case, since
// it takes no map and gives a folder even where ToSalverin fails. With the map /srv/media to
// /mnt/share, "Films/A" first becomes /srv/media/Films/A and then, with its prefix exchanged,
// /mnt/share/Films/A. An empty map leaves the local path as it is.
TEST(PathsTest, LocalPathAndToSalverin) {
  struct Case {
    std::string root, path;
    sharepath::Map map;
    std::string want_local, want_farm, want_error;
  } cases[] = {
      {"/srv/media", "Films", {}, "/srv/media/Films", "/srv/media/Films", ""},
      {"/srv/media", "/Films/", {}, "/srv/media/Films", "/srv/media/Films", ""},
      {"/srv/media", "", {}, "/srv/media", "/srv/media", ""},
      {"/srv/media", "/", {}, "/srv/media", "/srv/media", ""},
      {"/srv/media/", "a//b/../c", {}, "/srv/media/a/c", "/srv/media/a/c", ""},
      // ".." never climbs out of the media root.
      {"/srv/media", "../../etc", {}, "/srv/media/etc", "/srv/media/etc", ""},
      {"/", "Films", {}, "/Films", "/Films", ""},
      {"/srv/media",
       "Films/A",
       {"/srv/media", "/mnt/share"},
       "/srv/media/Films/A",
       "/mnt/share/Films/A",
       ""},
      {"/srv/media", "", {"/srv/media", "/mnt/share"}, "/srv/media", "/mnt/share", ""},
      {"/srv/media",
       "Films",
       {"/srv/media/TV", "/mnt/tv"},
       "/srv/media/Films",
       "",
       "the path is outside the shared media folder: /srv/media/Films is not under "
       "/srv/media/TV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(LocalPath(c.root, Lib("x", c.path)), c.want_local);
    auto got = ToSalverin(c.map, c.root, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_farm);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      // The message carries the paths of this one case; the sentinel is what stays the same for
      // any path outside the map, so both are pinned.
      EXPECT_TRUE(base::Is(got.error(), sharepath::ErrOutside));
    }
  }
}

// A pair is what remains once the common tail of the two folders is dropped: /srv/media/TV/Shows
// and /mnt/share/TV/Shows share "TV/Shows", which leaves /srv/media and /mnt/share. Films against
// /elsewhere/Other shares no tail and gives nothing. In the conflict case C disagrees too, but the
// walk has ended at B, so only B is named. Equal folders give an empty pair that still counts as
// the first one, hence the two blanks around "to" at the end of the last message.
TEST(PathsTest, DerivedMap) {
  struct Case {
    std::string name;
    std::vector<store::Library> libs;
    sharepath::Map want;
    std::string want_error;
  } cases[] = {
      {"nothing linked", {Lib("A", "Films")}, {}, ""},
      {"one pair", {Lib("A", "Films", "f1", "/mnt/share/Films")}, {"/srv/media", "/mnt/share"}, ""},
      {"agreeing pairs",
       {Lib("A", "Films", "f1", "/mnt/share/Films"),
        Lib("B", "TV/Shows", "f2", "/mnt/share/TV/Shows")},
       {"/srv/media", "/mnt/share"},
       ""},
      {"a link without its folder is skipped",
       {Lib("A", "Films", "f1", ""), Lib("B", "TV", "f2", "/mnt/share/TV")},
       {"/srv/media", "/mnt/share"},
       ""},
      {"a library that derives nothing is skipped",
       {Lib("A", "Films", "f1", "/elsewhere/Other"), Lib("B", "TV", "f2", "/mnt/share/TV")},
       {"/srv/media", "/mnt/share"},
       ""},
      {"conflict",
       {Lib("A", "Films", "f1", "/mnt/share/Films"), Lib("B", "TV", "f2", "/nas/TV"),
        Lib("C", "Music", "f3", "/other/Music")},
       {"/srv/media", "/mnt/share"},
       "invalid share mapping: B maps /srv/media to /nas but another library maps /srv/media to "
       "/mnt/share"},
      {"the same folder on both sides fixes the empty pair",
       {Lib("A", "Films", "f1", "/srv/media/Films"), Lib("B", "TV", "f2", "/mnt/share/TV")},
       {},
       "invalid share mapping: B maps /srv/media to /mnt/share but another library maps  to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Derived got = DerivedMap(c.libs, kRoot);
    // Checked in the error cases as well: a conflict does not empty the map, the first library's
    // pair stays.
    EXPECT_EQ(got.map, c.want);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when an error
      // is present, so the empty optional is not dereferenced.
      EXPECT_FALSE(got.error) << got.error->Message();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), c.want_error);
      EXPECT_TRUE(base::Is(*got.error, sharepath::ErrInvalidMapping));
    }
  }
}

// The farm is not part of the fixture: each test declares its own before the linker, so it is
// destroyed after it. The store, in contrast, serves the whole test body, including every round of
// a loop over cases.
class LinkerTest : public store::testing::EngineTest {
 protected:
  store::Libraries Libs() { return Repo<store::Libraries>(); }

  // Uses EXPECT because the ASSERT macros return without a value and so need a void function.
  // After a failure the test goes on with a default library.
  store::Library Make(const std::string& name, const std::string& path,
                      store::LibraryOptions options = {}) {
    auto lib = Libs().CreateLibrary(Ctx(), name, "movies", path, options, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib.value_or(store::Library{});
  }
  store::Library Get(const store::Library& lib) {
    auto got = Libs().GetLibrary(Ctx(), lib.id);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(store::Library{});
  }
  // Writes the link columns directly, without asking the farm or calling on_change. That allows
  // states a linker would not produce itself, such as a farm id the farm does not know or an
  // outdated farm folder. Use the returned library: the one passed in still has no link.
  store::Library Linked(const store::Library& lib, const std::string& id, const std::string& path,
                        bool owned) {
    auto got = Libs().SetLibraryLink(Ctx(), lib.id, id, path, owned);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(store::Library{});
  }

  // A linker toward the farm (none when farm is null).
  std::unique_ptr<Linker> New(Farm* farm, bool builtin = false, sharepath::Map override_map = {}) {
    Options o;
    // With a null farm the client stays null, which is what Configured() tests. The media root and
    // the map are set all the same, because part of the linker's work, such as the expected paths
    // in Status, needs no farm.
    if (farm != nullptr) {
      auto client = farmclient::Client::New(farm->API());
      EXPECT_TRUE(client) << client.error().Message();
      o.api = *client;
    }
    o.media_root = std::string(kRoot);
    o.override_map = std::move(override_map);
    o.builtin = builtin;
    // The callback holds the fixture's this pointer, so a linker must not outlive the test. All
    // linkers of one test add to the same counter.
    o.on_change = [this] { ++changes_; };
    return std::make_unique<Linker>(Libs(), std::move(o));
  }

  // Starts at 0 for each test, as GoogleTest makes a new fixture object for every one, and is not
  // reset within a test.
  std::atomic<int> changes_{0};
};

// With no farm id given, a farm library with the same folder is taken before one is created. The
// comparison ignores the trailing slash the farm reports, and the cleaned path is what gets
// stored. A library found this way is not marked as owned, so deleting the server library later
// leaves it on the farm; a created one is owned.
TEST_P(LinkerTest, LinkWithoutAFarmIdFindsOrCreatesTheFarmLibrary) {
  Farm farm;
  farm.Add(Remote("f-films", "Movies", "/srv/media/Films/"));
  auto linker = New(&farm);

  store::Library films = Make("Films", "Films");
  auto linked = linker->Link(Ctx(), "", films);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(linked->salverin_id, "f-films");
  EXPECT_EQ(linked->salverin_path, "/srv/media/Films");
  EXPECT_FALSE(linked->salverin_owned);
  // The farm's list had to be read, but reads are not recorded. Empty therefore means that nothing
  // was created or altered and that no scan was started for a library that was merely found.
  EXPECT_EQ(farm.Changes(), std::vector<std::string>{});
  EXPECT_EQ(changes_, 1);

  // The farm takes seconds, so 2 hours become 7200. Unset and 0 both give 21600, which is 6 hours:
  // 0 is not passed on as an interval.
  struct Case {
    std::string name;
    std::optional<int64_t> hours;
    int64_t want_interval;
  } cases[] = {{"Shows", std::nullopt, 21600}, {"Kids", 0, 21600}, {"Music", 2, 7200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::LibraryOptions opts;
    opts.scan_interval_hours = c.hours;
    store::Library lib = Make(c.name, "/" + c.name + "/", opts);
    // All cases share one farm, so each looks only at what it added: "Shows" fills entries 0 and
    // 1, "Kids" starts at 2.
    size_t before = farm.Changes().size();
    auto got = linker->Link(Ctx(), "", lib);
    ASSERT_TRUE(got) << got.error().Message();
    auto changes = farm.Changes();
    ASSERT_EQ(changes.size(), before + 2);
    EXPECT_EQ(changes[before], fmt::format("POST /libraries {{\"name\":\"{}\",\"path\":\"/srv/"
                                           "media/{}\",\"excludes\":[],\"auto_scan_enabled\":"
                                           "true,\"scan_interval_s\":{}}}",
                                           c.name, c.name, c.want_interval));
    // The farm assigns the id, so it is taken from the result. The first scan has to follow the
    // creation, since its request names that id.
    std::string id = *got->salverin_id;
    EXPECT_EQ(changes[before + 1], "POST /scans {\"library_id\":\"" + id + "\"}");
    store::Library stored = Get(lib);
    EXPECT_EQ(stored.salverin_id, id);
    EXPECT_EQ(stored.salverin_path, "/srv/media/" + c.name);
    EXPECT_TRUE(stored.salverin_owned);
  }
}

// A holds f1. B asks for it by id, while C gives no id but has the same folder, so the search by
// folder arrives at f1 too. Both must end in the same error, with nothing stored for the library
// that lost.
TEST_P(LinkerTest, AFarmLibraryHeldByAnotherLibraryIsRefused) {
  Farm farm;
  farm.Add(Remote("f1", "Films", "/srv/media/Films"));
  auto linker = New(&farm);
  store::Library a = Linked(Make("A", "Films"), "f1", "/srv/media/Films", true);
  store::Library b = Make("B", "Other");

  // By its id, and by its folder (the same folder written otherwise).
  store::Library c = Make("C", "/Films/");
  struct Case {
    std::string salverin_id;
    store::Library lib;
  } cases[] = {{"f1", b}, {"", c}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lib.name);
    auto got = linker->Link(Ctx(), k.salverin_id, k.lib);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrAlreadyLinked));
    EXPECT_EQ(got.error().Message(), "the Salverin library is already linked to another library");
    // Link records the failure itself, under the id of the library that asked, so it can still be
    // read when the caller drops the result.
    EXPECT_EQ(linker->Error(k.lib.id), got.error().Message());
    EXPECT_FALSE(Get(k.lib).Linked());
  }
  // The rows are read again because the local copies would not show a change. A's owned flag
  // matters here: Deleted goes by it, so a refused claim must not alter it.
  store::Library a_now = Get(a), b_now = Get(b);
  EXPECT_EQ(a_now.salverin_id, "f1");
  EXPECT_TRUE(a_now.salverin_owned);
  EXPECT_FALSE(b_now.Linked());
  EXPECT_EQ(changes_, 0);

  // A link that fails is reported by Create and leaves the library as it was.
  store::Library created = linker->Create(Ctx(), "f1", b);
  EXPECT_FALSE(created.Linked());
  EXPECT_EQ(linker->Error(b.id), "the Salverin library is already linked to another library");
  // An explicit id that the farm does not know is an error; Link does not fall back to searching
  // by folder or to creating a library.
  auto unknown = linker->Link(Ctx(), "nope", b);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), farmclient::ErrNotFound));
}

// The opt-out is wanted only when both thumbnails and chapters are exactly "off", compared with
// case, and a PATCH goes out only when that differs from what the farm has. For "back on",
// chapters is "on", so the wanted value is false while the farm has true, and false is sent. With
// only thumbnails off, the wanted value is false and the farm already agrees, so nothing is sent.
TEST_P(LinkerTest, JobSwitchesBecomeTheWorkflowOptOut) {
  struct Case {
    std::string name;
    std::map<std::string, store::JobOverride> jobs;
    bool remote_opt_out;
    std::vector<std::string> want_changes;
  } cases[] = {
      {"both off",
       {{"thumbnails", {"off"}}, {"chapters", {"off"}}},
       false,
       {R"(PATCH /libraries/f1 {"client_workflows_opt_out":true})"}},
      {"Off is not off", {{"thumbnails", {"Off"}}, {"chapters", {"off"}}}, false, {}},
      {"only thumbnails off", {{"thumbnails", {"off"}}}, false, {}},
      {"back on",
       {{"thumbnails", {"off"}}, {"chapters", {"on"}}},
       true,
       {R"(PATCH /libraries/f1 {"client_workflows_opt_out":false})"}},
      {"already off", {{"thumbnails", {"off"}}, {"chapters", {"off"}}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    farm.Add(Remote("f1", c.name, "/srv/media/" + c.name, c.remote_opt_out));
    auto linker = New(&farm);
    store::LibraryOptions opts;
    opts.jobs = c.jobs;
    store::Library lib = Make(c.name, c.name, opts);
    auto got = linker->Link(Ctx(), "f1", lib);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(farm.Changes(), c.want_changes);
    // Every round has a new farm but reuses the id f1 in the same store, where one library may
    // hold a farm id. Without this the second round would fail with ErrAlreadyLinked.
    ASSERT_TRUE(Libs().ClearLibraryLink(Ctx(), lib.id));
  }
}

// The PUT carries the whole farm library, so the linker has to send back the excludes, the scan
// switch and the interval the farm already has; otherwise a rename on the server would reset them.
// The library made here sets no options, so those values can only come from the farm.
TEST_P(LinkerTest, UpdatedFollowsRenamesAndMovesKeepingTheFarmsSettings) {
  Farm farm;
  farm.Add(Remote("f1", "Films", "/srv/media/Films"));
  auto linker = New(&farm);
  store::Library before = Linked(Make("Films", "Films"), "f1", "/srv/media/Films", false);

  store::Library after = before;
  after.name = "Movies";
  // The trailing slash is deliberate: the request and the stored farm folder must both have the
  // cleaned /srv/media/Movies.
  after.path = "Movies/";
  // The new name and path are saved first; Updated then brings the farm into line and writes the
  // new farm folder into the link.
  ASSERT_TRUE(Libs().UpdateLibrary(Ctx(), after));
  linker->Updated(Ctx(), before, after);
  EXPECT_EQ(linker->Error(after.id), "");
  EXPECT_EQ(farm.Changes(),
            std::vector<std::string>{
                R"(PUT /libraries/f1 {"name":"Movies","path":"/srv/media/Movies","excludes":)"
                R"(["*.part"],"auto_scan_enabled":false,"scan_interval_s":3600})"});
  EXPECT_EQ(Get(before).salverin_path, "/srv/media/Movies");

  // Nothing to change: no call that changes anything.
  store::Library same = Get(before);
  linker->Updated(Ctx(), same, same);
  EXPECT_EQ(farm.Changes().size(), 1u);

  // An unlinked library is not the linker's business; a failure is recorded.
  linker->Updated(Ctx(), Make("Loose", "Loose"), Make("Loose2", "Loose2"));
  // Even a call with nothing to change reads the farm library, so an unreachable farm is noticed.
  // Updated returns nothing, which leaves Error as the place where the failure shows.
  farm.SetDown(true);
  linker->Updated(Ctx(), same, same);
  EXPECT_NE(linker->Error(same.id).find("503"), std::string::npos) << linker->Error(same.id);
}

// Deleted acts on the library value it is given, and only when that value is both linked and
// owned: "theirs" fails the second condition, "loose" the first. The rows stay in the store, which
// is why "theirs" can still be rescanned below.
TEST_P(LinkerTest, DeleteRescanAndNoFarm) {
  Farm farm;
  farm.Add(Remote("mine", "Mine", "/srv/media/Mine"));
  farm.Add(Remote("theirs", "Theirs", "/srv/media/Theirs"));
  auto linker = New(&farm);
  store::Library mine = Linked(Make("Mine", "Mine"), "mine", "/srv/media/Mine", true);
  store::Library theirs = Linked(Make("Theirs", "Theirs"), "theirs", "/srv/media/Theirs", false);
  store::Library loose = Make("Loose", "Loose");

  linker->Deleted(Ctx(), theirs);
  linker->Deleted(Ctx(), loose);
  EXPECT_EQ(farm.Changes(), std::vector<std::string>{});
  linker->Deleted(Ctx(), mine);
  EXPECT_EQ(farm.Changes(), std::vector<std::string>{"DELETE /libraries/mine"});

  // A rescan needs a link but not ownership, and the folder goes to the farm as given, with its
  // blank unescaped.
  ASSERT_TRUE(linker->Rescan(Ctx(), theirs, "Sub Folder"));
  EXPECT_EQ(farm.Changes().back(), R"(POST /scans {"library_id":"theirs","folder":"Sub Folder"})");
  auto unlinked = linker->Rescan(Ctx(), loose, "");
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().Message(), "the library is not linked to Salverin");

  // Without a farm client.
  auto none = New(nullptr);
  EXPECT_EQ(none->Link(Ctx(), "", loose).error().Message(), "this server has no Salverin");
  EXPECT_EQ(none->Rescan(Ctx(), theirs, "").error().Message(),
            "the library is not linked to Salverin");
  EXPECT_FALSE(none->Create(Ctx(), "", loose).Linked());
  EXPECT_TRUE(none->Reconcile(Ctx()));
  EXPECT_EQ(changes_, 0);
}

// A scan counts as held only when there is at least one enabled worker and every enabled one lists
// disk_pressure among its reasons. In the switched-off case, worker b is ignored and a alone
// decides; other reasons beside disk_pressure, such as "paused", do not change the result. The
// size in the text is decimal: 1200000000 bytes read as 1.2 GB.
TEST_P(LinkerTest, ScansAreHeldWhenEveryEnabledWorkerIsShortOfDisk) {
  Farm farm;
  auto linker = New(&farm);
  auto worker = [](std::string id, bool enabled, std::vector<std::string> reasons) {
    return json{
        {"id", id},
        {"enabled", enabled},
        {"disk_free_bytes", 1200000000},
        {"availability",
         {{"status", reasons.empty() ? "available" : "unavailable"}, {"reasons", reasons}}}};
  };
  const std::string one =
      "No library is scanned now: the data disk of the farm's worker is nearly full (1.2 GB "
      "free). Free some space there and scanning starts again.";
  struct Case {
    std::string name;
    json workers;
    std::string want;
  } cases[] = {
      {"no worker", json::array(), ""},
      {"a healthy worker", json::array({worker("a", true, {})}), ""},
      {"the only worker's disk is full", json::array({worker("a", true, {"disk_pressure"})}), one},
      {"a switched-off worker does not count",
       json::array({worker("a", true, {"disk_pressure", "paused"}),
                    worker("b", false, {"admin_disabled"})}),
       one},
      {"another worker still scans",
       json::array({worker("a", true, {"disk_pressure"}), worker("b", true, {})}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The linker is kept while the workers are replaced, so this also shows that ScanHeld asks the
    // farm on each call and does not reuse an earlier answer.
    farm.SetWorkers(c.workers);
    EXPECT_EQ(linker->ScanHeld(Ctx()), c.want);
  }
  // When the state of the workers cannot be known, no hold is reported; an empty string therefore
  // does not prove that scans are running.
  farm.SetDown(true);
  EXPECT_EQ(linker->ScanHeld(Ctx()), "");
  EXPECT_EQ(New(nullptr)->ScanHeld(Ctx()), "");
}

// A match by last folder name or by library name counts only among farm libraries that no library
// holds, and an ambiguous one is not guessed at. "Shows" meets the leaf Shows in both /a/Shows and
// /b/Shows, so neither is taken, and its name then matches "SHOWS" because case is ignored.
// "Music" has a single leaf match, /c/Music, and takes it.
TEST_P(LinkerTest, ReconcileMatchesByFolderThenLeafThenName) {
  Farm farm;
  // In the farm's order.
  farm.Add(Remote("by-folder", "Something", "/srv/media/Films/"));
  farm.Add(Remote("leaf-1", "x", "/a/Shows"));
  farm.Add(Remote("leaf-2", "y", "/b/Shows"));
  farm.Add(Remote("leaf-only", "z", "/c/Music"));
  farm.Add(Remote("by-name", "SHOWS", "/d/Series"));
  farm.Add(Remote("claimed", "Kept", "/e/Kept"));
  auto linker = New(&farm);

  store::Library films = Make("Films", "Films");
  store::Library shows = Make("Shows", "TV/Shows");  // two leaf matches: falls to the name
  store::Library music = Make("Music", "Audio/Music");
  store::Library kept = Linked(Make("Kept", "Kept"), "claimed", "/e/Kept", false);
  store::Library other = Make("Kept2", "Stuff/Kept");  // the leaf matches only a claimed library
  store::Library root = Make("Root", "");              // the media root's leaf is "media"

  ASSERT_TRUE(linker->Reconcile(Ctx()));
  EXPECT_EQ(Get(films).salverin_id, "by-folder");
  EXPECT_EQ(Get(films).salverin_path, "/srv/media/Films");
  EXPECT_EQ(Get(shows).salverin_id, "by-name");
  EXPECT_EQ(Get(music).salverin_id, "leaf-only");
  EXPECT_EQ(Get(kept).salverin_id, "claimed");
  EXPECT_FALSE(Get(other).Linked());
  EXPECT_FALSE(Get(root).Linked());
  // A remote coordinator: nothing is created.
  EXPECT_EQ(farm.Changes(), std::vector<std::string>{});
  // One call for the whole reconcile, although three libraries were linked.
  EXPECT_EQ(changes_, 1);
}

// Both rounds use one store, so library names and farm ids differ between them. The farm library
// "Old" matches nothing, which leaves creation as the only way for the new library to get a link.
TEST_P(LinkerTest, ReconcileCreatesOnlyInTheBuiltInCoordinator) {
  for (bool builtin : {false, true}) {
    SCOPED_TRACE(builtin);
    Farm farm;
    farm.Add(Remote("gone-too", "Old", "/srv/media/Old"));
    auto linker = New(&farm, builtin);
    store::Library lib = Make(builtin ? "B" : "R", builtin ? "B" : "R");
    store::Library lost = Linked(Make(builtin ? "LB" : "LR", builtin ? "LB" : "LR"),
                                 builtin ? "gone-b" : "gone-r", "/srv/media/L", true);
    ASSERT_TRUE(linker->Reconcile(Ctx()));
    EXPECT_EQ(Get(lib).Linked(), builtin);
    EXPECT_EQ(Get(lib).salverin_owned, builtin);
    EXPECT_EQ(farm.Changes().size(), builtin ? 2u : 0u);  // create and its first scan
    EXPECT_EQ(linker->Error(lost.id),
              std::string("salverin no longer has library ") + (builtin ? "gone-b" : "gone-r"));
    // A vanished farm library leaves the link in place and only records an error. Nothing is
    // created in its stead, even when this server owned it and the coordinator is built in: the
    // two changes counted above both belong to the other library.
    EXPECT_EQ(Get(lost).salverin_id, builtin ? "gone-b" : "gone-r");
    // Clean up for the next round: both rows go.
    ASSERT_TRUE(Libs().DeleteLibrary(Ctx(), lib.id));
    ASSERT_TRUE(Libs().DeleteLibrary(Ctx(), lost.id));
  }
}

// Films takes f1 by its leaf, and /srv/media/Films against /mnt/share/Films gives the map
// /srv/media to /mnt/share. Through it TV/All is expected at /mnt/share/TV/All, which is f2. With
// the map from before that link TV would stay unlinked, since the leaf All is shared by f2 and f3.
// Reconcile must therefore work out the map again after it makes a link.
TEST_P(LinkerTest, ReconcileUsesTheMapItsFirstLinkMakes) {
  Farm farm;
  // Films matches by its leaf only; the map that link implies then finds TV by its folder,
  // although its leaf and name match nothing.
  farm.Add(Remote("f1", "Cinema", "/mnt/share/Films"));
  farm.Add(Remote("f2", "Series", "/mnt/share/TV/All"));
  farm.Add(Remote("f3", "Other", "/mnt/share/Other/All"));
  auto linker = New(&farm);
  store::Library films = Make("Films", "Films");
  store::Library tv = Make("Television", "TV/All");
  ASSERT_TRUE(linker->Reconcile(Ctx()));
  EXPECT_EQ(Get(films).salverin_id, "f1");
  EXPECT_EQ(Get(tv).salverin_id, "f2");
  EXPECT_EQ(linker->Map(Ctx()), (sharepath::Map{"/srv/media", "/mnt/share"}));
  auto farm_path = linker->ToSalverin(Ctx(), "TV/All/a.mkv");
  ASSERT_TRUE(farm_path);
  EXPECT_EQ(*farm_path, "/mnt/share/TV/All/a.mkv");

  farm.SetDown(true);
  // An unreadable farm list has to be a failure; taken as an empty list, it would make every
  // linked library look gone from the farm.
  EXPECT_FALSE(linker->Reconcile(Ctx()));
}

// The state comes from comparing each link with the farm's live library. "films" against "Films"
// is still linked, as case is ignored, but "Children" against "Kids" is a mismatch although the
// paths agree. TV shows the folder the farm reports, not the stored one. The derived map uses the
// stored folders, so TV's move causes no map conflict. Unclaimed farm libraries are sorted by
// name, and one outside the map, such as /nas/Far, has no kavrin_path.
TEST_P(LinkerTest, StatusReport) {
  Farm farm;
  farm.Add(Remote("f-films", "films", "/mnt/share/Films"));
  farm.Add(Remote("f-tv", "TV", "/mnt/share/Elsewhere/TV"));
  farm.Add(Remote("f-kids", "Children", "/mnt/share/Kids"));
  farm.Add(Remote("u-b", "Zed", "/mnt/share/Spare/"));
  farm.Add(Remote("u-a", "Alpha", "/mnt/share"));
  farm.Add(Remote("u-c", "Far", "/nas/Far"));
  auto linker = New(&farm, false, sharepath::Map{"/srv/media", "/mnt/share"});
  Linked(Make("Films", "Films"), "f-films", "/mnt/share/Films", true);
  Linked(Make("TV", "TV"), "f-tv", "/mnt/share/TV", false);
  Linked(Make("Kids", "Kids"), "f-kids", "/mnt/share/Kids", false);
  Linked(Make("Gone", "Gone"), "f-gone", "/mnt/share/Gone", false);
  Make("Loose", "Loose");

  Report report;
  ASSERT_TRUE(linker->Status(Ctx(), report));
  // Going through text turns the ordered JSON into the plain kind, whose comparison ignores the
  // order of keys. Comparing whole objects also proves that empty fields, such as error and
  // map_error, are left out.
  json got = json::parse(nlohmann::ordered_json(report).dump());
  // The store makes the ids, so they cannot be written into the expected text.
  for (auto& l : got["libraries"]) l.erase("id");
  EXPECT_EQ(got, json::parse(R"({
    "configured": true, "builtin": false, "reachable": true, "media_root": "/srv/media",
    "override_map": {"kavrin": "/srv/media", "salverin": "/mnt/share"},
    "derived_map": {"kavrin": "/srv/media", "salverin": "/mnt/share"},
    "libraries": [
      {"name": "Films", "path": "Films", "salverin_id": "f-films",
       "salverin_path": "/mnt/share/Films", "expected_path": "/mnt/share/Films",
       "salverin_owned": true, "state": "linked"},
      {"name": "TV", "path": "TV", "salverin_id": "f-tv",
       "salverin_path": "/mnt/share/Elsewhere/TV", "expected_path": "/mnt/share/TV",
       "salverin_owned": false, "state": "mismatch",
       "detail": "Salverin sees it at /mnt/share/Elsewhere/TV, but the mapping expects /mnt/share/TV"},
      {"name": "Kids", "path": "Kids", "salverin_id": "f-kids",
       "salverin_path": "/mnt/share/Kids", "expected_path": "/mnt/share/Kids",
       "salverin_owned": false, "state": "mismatch", "detail": "Salverin calls it \"Children\""},
      {"name": "Gone", "path": "Gone", "salverin_id": "f-gone",
       "salverin_path": "/mnt/share/Gone", "expected_path": "/mnt/share/Gone",
       "salverin_owned": false, "state": "missing",
       "detail": "Salverin no longer has this library"},
      {"name": "Loose", "path": "Loose", "expected_path": "/mnt/share/Loose",
       "salverin_owned": false, "state": "unlinked"}
    ],
    "unlinked_salverin": [
      {"id": "u-a", "name": "Alpha", "path": "/mnt/share", "kavrin_path": "."},
      {"id": "u-c", "name": "Far", "path": "/nas/Far"},
      {"id": "u-b", "name": "Zed", "path": "/mnt/share/Spare", "kavrin_path": "Spare"}
    ]
  })"))
      << got.dump(2);

  // The farm is down: nothing is compared with it.
  farm.SetDown(true);
  // The same report is passed again on purpose: Status must clear what the first call left, or the
  // three unclaimed libraries would remain. An unreachable farm is told inside the report, while
  // the call itself succeeds.
  ASSERT_TRUE(linker->Status(Ctx(), report));
  EXPECT_FALSE(report.reachable);
  EXPECT_NE(report.error.find("503"), std::string::npos) << report.error;
  json down = json::parse(nlohmann::ordered_json(report).dump());
  EXPECT_EQ(down["reachable"], false);
  // This library was a mismatch a moment ago. With no farm to compare against, the link is
  // reported from the stored columns alone.
  EXPECT_EQ(down["libraries"][1]["state"], "linked");
  EXPECT_EQ(down["libraries"][1]["salverin_path"], "/mnt/share/TV");
  EXPECT_EQ(down["unlinked_salverin"], json::array());

  // Without a farm client.
  Report none;
  ASSERT_TRUE(New(nullptr)->Status(Ctx(), none));
  EXPECT_FALSE(none.configured);
  EXPECT_FALSE(none.reachable);
  EXPECT_FALSE(nlohmann::ordered_json(none).contains("error"));
}

// Needs no farm, since the conflict lies in the stored links. A's pair stays in force, so B is
// expected at /mnt/share/TV although its own link says /nas/TV.
TEST_P(LinkerTest, StatusShowsAMapConflict) {
  auto linker = New(nullptr);
  Linked(Make("A", "Films"), "f1", "/mnt/share/Films", false);
  Linked(Make("B", "TV"), "f2", "/nas/TV", false);
  Report report;
  ASSERT_TRUE(linker->Status(Ctx(), report));
  EXPECT_EQ(report.map_error,
            "invalid share mapping: B maps /srv/media to /nas but another library maps "
            "/srv/media to /mnt/share");
  ASSERT_TRUE(report.derived_map);
  EXPECT_EQ(report.libraries[1].expected_path, "/mnt/share/TV");
}

// Libraries are sorted by size, largest first, and farm ids are replaced by the linked library's
// id and name. f9 has no library here, so it is dropped both from the list and from the names
// under its folder, while the folder keeps the farm's totals of 400 bytes and 4 files. Farm
// folders are translated back through the map: /farm/media/.gen becomes /srv/media/.gen. Values
// the farm did not send, such as free_bytes for /elsewhere/gen, are left out and not shown as 0.
TEST_P(LinkerTest, OutputsListsLinkedLibrariesAndEveryFolder) {
  Farm farm;
  farm.SetStorage(json::parse(R"({
    "min_free_bytes": 1000,
    "roots": [
      {"root": "/farm/media/.gen", "libraries": ["f1", "f9", "f2"], "free_bytes": 50,
       "total_bytes": 90, "output_bytes": 400, "outputs": 4,
       "hold": {"need_bytes": 7, "free_bytes": 5}},
      {"root": "/elsewhere/gen", "libraries": [], "output_bytes": 0, "outputs": 0}
    ],
    "libraries": [
      {"library_id": "f1", "effective_output_root": "/farm/media/.gen", "output_bytes": 100,
       "outputs": 1},
      {"library_id": "f9", "effective_output_root": "/farm/media/.gen", "output_bytes": 999,
       "outputs": 9},
      {"library_id": "f2", "effective_output_root": "/farm/media/.gen", "output_bytes": 300,
       "outputs": 3},
      {"library_id": "f3", "effective_output_root": "/elsewhere/gen", "output_bytes": 100,
       "outputs": 1}
    ],
    "saved": {"runs": 3, "source_bytes": 9000, "output_bytes": 6000, "saved_bytes": 3000,
              "percent_reduction": 33.3},
    "kept_originals": {"files": 2, "bytes": 5000}})"));
  auto a = Linked(Make("A", "Films"), "f1", "/farm/media/Films", false);
  auto b = Linked(Make("B", "TV"), "f2", "/farm/media/TV", false);
  auto c = Linked(Make("C", "Music"), "f3", "/farm/media/Music", false);
  auto linker = New(&farm, false, {"/srv/media", "/farm/media"});
  auto got = linker->Outputs(Ctx());
  ASSERT_TRUE(got);
  nlohmann::ordered_json j = *got;
  // Equal sizes keep the farm's order; an unlinked farm library is left out; a folder outside
  // the map keeps the farm's path.
  EXPECT_EQ(json::parse(j.dump()), json::parse(R"({
    "min_free_bytes": 1000,
    "libraries": [
      {"library_id": ")" + b.id + R"(", "name": "B", "folder": "/srv/media/.gen", "bytes": 300,
       "files": 3},
      {"library_id": ")" + a.id + R"(", "name": "A", "folder": "/srv/media/.gen", "bytes": 100,
       "files": 1},
      {"library_id": ")" + c.id + R"(", "name": "C", "folder": "/elsewhere/gen", "bytes": 100,
       "files": 1}
    ],
    "folders": [
      {"folder": "/srv/media/.gen", "libraries": ["A", "B"], "free_bytes": 50,
       "total_bytes": 90, "bytes": 400, "files": 4, "hold": {"need_bytes": 7, "free_bytes": 5}},
      {"folder": "/elsewhere/gen", "libraries": [], "bytes": 0, "files": 0}
    ],
    "saved": {"runs": 3, "source_bytes": 9000, "saved_bytes": 3000},
    "kept_originals": {"files": 2, "bytes": 5000}})"));
}

// The two situations differ: without a client Outputs fails, while with an unreachable farm it
// succeeds, and carries a message for the user beside empty lists.
TEST_P(LinkerTest, OutputsOfAnUnreachableFarm) {
  EXPECT_FALSE(New(nullptr)->Outputs(Ctx()));
  Farm farm;
  farm.SetDown(true);
  auto got = New(&farm)->Outputs(Ctx());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "Salverin could not be reached, so its generated files are not listed.");
  EXPECT_TRUE(got->libraries.empty());
  EXPECT_TRUE(got->folders.empty());
  EXPECT_EQ(got->min_free_bytes, 0);
  EXPECT_FALSE(nlohmann::ordered_json(*got).contains("saved"));
}

// The folder is trimmed, tested for being a full path, cleaned and translated before anything is
// sent, so the first two refusals cause no request. " /srv/media/x/../gen " becomes /srv/media/gen
// and is sent as /farm/media/gen. Blanks alone trim to nothing, which sends an empty output_root
// to return to the default. The farm's complaint about an absolute path is turned into the
// linker's own error; its other refusals keep their text. A want_sent of "-" leaves the requests
// unchecked.
TEST_P(LinkerTest, SetOutputFolder) {
  struct Case {
    std::string name;
    std::string folder;
    std::string refusal;     // the farm refuses the change with this message
    std::string want_error;  // empty: success
    std::string want_sent;   // the output_root sent; empty: no request
  };
  const std::vector<Case> cases = {
      {"relative", "gen", "", "the folder must be a full path", ""},
      {"outside the map", "/other/gen", "",
       "salverin cannot see that folder: the path is outside the shared media folder", ""},
      {"blanks reset", "  \t ", "", "", R"({"output_root":""})"},
      {"inside the map", " /srv/media/x/../gen ", "", "", R"({"output_root":"/farm/media/gen"})"},
      {"farm's relative-path refusal", "/srv/media/gen",
       "output_root must be an absolute, clean path", "the folder must be a full path", "-"},
      {"farm's other refusal", "/srv/media/gen", "no worker can write there",
       "salverin refused the request: no worker can write there", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    farm.Add(Remote("f1", "Films", "/farm/media/Films"));
    // An empty refusal lets the farm accept the change.
    farm.RefuseOutputRoot(c.refusal);
    auto lib = Linked(Make("Films " + c.name, "Films/" + c.name), "f1", "/farm/media/Films", false);
    auto got =
        New(&farm, false, {"/srv/media", "/farm/media"})->SetOutputFolder(Ctx(), lib, c.folder);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // Only the beginning is compared, because the error for a folder outside the map goes on
      // after the expected text.
      EXPECT_EQ(got.error().Message().substr(0, c.want_error.size()), c.want_error)
          << got.error().Message();
    }
    auto changes = farm.Changes();
    if (c.want_sent.empty()) {
      EXPECT_TRUE(changes.empty());
    } else if (c.want_sent != "-") {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0], "PATCH /libraries/f1 " + c.want_sent);
    }
    // Frees the farm id f1, which the next case links again.
    ASSERT_TRUE(Libs().DeleteLibrary(Ctx(), lib.id));
  }
}

// The folders a built-in coordinator bounds farm folders by: the media root when it is a folder,
// the libraries' folders on the whole disk, each in the farm's view.
TEST_P(LinkerTest, FarmFoldersAreTheMediaRootOrTheLibrariesInTheFarmsView) {
  // Relative to the root "/", this path means /srv/media/Films, so the same row serves the cases
  // with and without a media root.
  Make("Films", "srv/media/Films");
  Make("Disk", "/");
  // The linker gets no farm client, so the folders are worked out from the store, the media root
  // and the map alone.
  auto folders = [&](std::string root, sharepath::Map map) {
    Options o;
    o.media_root = std::move(root);
    o.override_map = std::move(map);
    auto got = Linker(Libs(), std::move(o)).FarmFolders(Ctx());
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<std::string>{});
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(folders("/", {}), List{"/srv/media/Films"});  // a library at "/" gives none
  EXPECT_EQ(folders("", {"/srv/media", "/farm/media"}), List{"/farm/media/Films"});
  // With a real media root the libraries are not listed one by one; the root covers them, and its
  // trailing slash is cleaned off.
  EXPECT_EQ(folders("/srv/media/", {}), List{"/srv/media"});
  EXPECT_EQ(folders("/srv/media", {"/srv/media", "/farm"}), List{"/farm"});
  // An untranslatable folder is left out and is no error: the lambda still expects success, and
  // the list is simply empty.
  EXPECT_EQ(folders("/", {"/other", "/farm"}), List{});  // the map cannot translate it
}

// Instantiates the TEST_P cases above for the store engines; GoogleTest does not run parameterized
// tests without an instantiation. The PathsTest cases use plain TEST and do not depend on it.
KAVRIN_STORE_ENGINES(LinkerTest);

}  // namespace
}  // namespace kavrin::linker
