/*
 * Checks client workflows from definition text to queued steps. The first group of tests calls
 * pure functions: bodies are decoded and normalized into one canonical text, weekly windows are
 * evaluated at given instants, and match prefixes are cut down to a library's folder. The second
 * group runs against a store through a shared fixture, where a registered workflow is fired by a
 * scan trigger, a run request, a backfill pass or an adoption, and the resulting task rows are
 * read back. Time and free disk space come from fixture fields through callbacks, so a test sets
 * them before the call that depends on them. No worker runs here, so tests write task states such
 * as running or failed with SQL.
 */
#include "salverin/api/clientworkflows/clientworkflows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "salverin/api/clientworkflows/testing.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::clientworkflows {
namespace {

using Json = nlohmann::json;

// A definition body with one trickplay step and the given extra text spliced into the object.
std::string Body(int64_t version, const std::string& rest) {
  // The doubled braces are fmt's escape for literal ones, so Body(1, R"("match": {})") gives
  // {"version": 1, "match": {}}. Braces inside rest are left alone because it is an argument and
  // not part of the format. rest has to hold at least one member, since the comma after the
  // version is fixed.
  return fmt::format(R"({{"version": {}, {}}})", version, rest);
}

// Members without the outer braces, ready for Body. As a char array it has to be wrapped in
// std::string before another literal can be appended. The step id "sheet" ends up as the last part
// of the external ids that the store tests look for.
constexpr char kTrickplay[] =
    R"("match": {}, "trigger": {"kind": "new-file"},
       "steps": [{"id": "sheet", "op": "trickplay", "params": {"width": 160}}])";

// Folds both stages into one string so that a test can compare success and failure alike: "body: "
// marks text refused while decoding, "error: " marks a definition refused while normalizing, and
// anything else is the canonical text.
std::string Normalized(const std::string& name, const std::string& body) {
  auto reg = DecodeRegistration(body);
  if (!reg) return "body: " + reg.error().Message();
  auto c = NormalizeClientWorkflow(name, reg->version, reg->definition, catalogue::Builtin());
  if (!c) return "error: " + c.error().Message();
  return *c;
}

// The two bodies differ in member order, in op_version 0 against 1, in a repeated "after" entry,
// in an empty params object and in path spelling, yet have to give the same text. Registration
// depends on that: an equal definition sent again under the same version counts as unchanged, not
// as a conflict.
TEST(Definition, CanonicalFormIsTheSameForEquivalentBodies) {
  const std::string a = Normalized("thumbs", Body(1, R"(
      "steps": [{"id": "sheet", "op": "trickplay", "op_version": 0,
                 "params": {"width": 160, "crop": {"y": 1, "x": 2, "w": 100, "h": 50}}},
                {"id": "cards", "op": "chapter.cards", "after": ["sheet", "sheet"], "params": {}}],
      "trigger": {"kind": "new-file"},
      "match": {"exclude_path_prefixes": ["/m/b/", "/m//a", "/m/b"], "path_prefix": "/m/x/./y/"})"));
  const std::string b = Normalized("thumbs", Body(1, R"(
      "match": {"path_prefix": "/m/x/y", "exclude_path_prefixes": ["/m/a", "/m/b"]},
      "trigger": {"kind": "new-file"},
      "steps": [{"id": "sheet", "op": "trickplay", "op_version": 1,
                 "params": {"crop": {"h": 50, "w": 100, "x": 2, "y": 1}, "width": 160}},
                {"after": ["sheet"], "id": "cards", "op": "chapter.cards"}])"));
  // Two bodies refused with the same message would also compare equal, so the comparison below
  // needs this check first.
  ASSERT_FALSE(a.starts_with("error")) << a;
  EXPECT_EQ(a, b);
  // Explicit operation version, sorted params keys at every depth, no empty params or repeats.
  EXPECT_NE(a.find(R"("op_version":1,"params":{"crop":{"h":50,"w":100,"x":2,"y":1},"width":160})"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find(R"({"id":"cards","op":"chapter.cards","op_version":1,"after":["sheet"]})"),
            std::string::npos)
      << a;
  // Paths are cleaned before they are sorted and repeats dropped: "/m/b/", "/m//a", "/m/b" become
  // "/m/b", "/m/a", "/m/b" and end as two entries in order. Dropping repeats before cleaning would
  // have kept "/m/b/" and "/m/b" apart.
  EXPECT_NE(a.find(R"("path_prefix":"/m/x/y","exclude_path_prefixes":["/m/a","/m/b"])"),
            std::string::npos)
      << a;
  // Neither body mentions this member; its default is written into the canonical text.
  EXPECT_NE(a.find(R"("skip_target_codec":false)"), std::string::npos) << a;
}

// Normalizing does not stop at the first problem. It gathers them, joined by "; ", so a client can
// correct a definition in one round. The expected texts are compared whole, which also fixes the
// order: name, version, trigger, and within the steps by index.
TEST(Definition, EveryProblemIsReportedInOneMessage) {
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    if (i) seventeen += ",";
    // Indexes 0 to 15 give s0 to s15 and index 16 gives s0 again, so one list breaks both the
    // limit of 16 and the uniqueness of ids. crop.detect needs no params, which keeps other
    // problems out of the message.
    seventeen += fmt::format(R"({{"id": "s{}", "op": "crop.detect"}})", i == 16 ? 0 : i);
  }
  struct Case {
    std::string name;
    std::string wf;
    std::string body;
    std::string want;  // the whole message after "error: "
  };
  // A valid step without params, so that the cases built on it report the fault they are about and
  // nothing from the steps.
  const std::string ok_steps = R"("steps": [{"id": "sheet", "op": "trickplay"}])";
  // Some cases sit on a boundary. "/a/.." is absolute but cleans to "/", so it fails the rule
  // about naming a folder below the root. In the window times "24:00" and "12:60" are out of range
  // and "7:30" lacks its leading zero, while the end "00:00" passes and is absent from the
  // message.
  const std::vector<Case> cases = {
      {"17 steps, one id twice", "w",
       Body(1, R"("match": {}, "trigger": {"kind": "new-file"}, "steps": [)" + seventeen + "]"),
       R"(steps has 17 operations, more than 16; steps[16].id "s0" is used twice)"},
      {"an operation of the coordinator", "w",
       Body(1, R"("match": {}, "trigger": {"kind": "new-file"},
                  "steps": [{"id": "a", "op": "outputs.sweep"}])"),
       "steps[0].op outputs.sweep is Salverin's own and cannot be used by a client"},
      {"a prefix that climbs to the root", "w",
       Body(1,
            R"("match": {"path_prefix": "/a/.."}, "trigger": {"kind": "new-file"}, )" + ok_steps),
       "match.path_prefix must name a folder below /"},
      {"prefix and library", "w",
       Body(1, R"("match": {"path_prefix": "/a", "library_id": "L"},
                  "trigger": {"kind": "new-file"}, )" +
                   ok_steps),
       "match takes a library_id or a path_prefix, not both"},
      {"relative prefixes", "w",
       Body(1, R"("match": {"path_prefix": "a", "exclude_path_prefixes": ["", "/"]},
                  "trigger": {"kind": "new-file"}, )" +
                   ok_steps),
       R"(match.path_prefix "a" must be an absolute path; match.exclude_path_prefixes "" must be )"
       R"(an absolute path; match.exclude_path_prefixes must name folders below /)"},
      {"name, version and trigger", "Bad_Name",
       Body(0, R"("match": {}, "trigger": {}, )" + ok_steps),
       R"(name "Bad_Name" must be lower-case letters, digits and hyphens, at most 63 long; )"
       R"(version must be 1 or more; trigger.kind is required: new-file, probed or on-request)"},
      {"reserved and unknown triggers", "w",
       Body(1, R"("match": {}, "trigger": {"kind": "schedule"}, )" + ok_steps),
       R"(trigger.kind "schedule" is not supported yet)"},
      {"after names itself and a later step; output; no such op", "w",
       Body(1, R"("match": {}, "trigger": {"kind": "probed"},
                  "steps": [{"id": "a", "op": "trickplay", "after": ["a", "b"], "output": "/x"},
                            {"id": "b", "op": "nope"}, {"id": "c", "op": "trickplay",
                             "op_version": 9}])"),
       R"(steps[0].after "a" must name an earlier step; steps[0].after "b" must name an earlier )"
       R"(step; steps[0].output is no longer accepted; outputs go to the library's store; )"
       R"(steps[1].op "nope" is not a catalogue operation; steps[2]: the catalogue has no )"
       R"(trickplay@9)"},
      {"params the operation refuses", "w", Body(1, R"("match": {}, "trigger": {"kind": "new-file"},
                  "steps": [{"id": "a", "op": "frame.still", "params": {"width": 10}}])"),
       R"(steps[0].params: frame.still@1 needs "at_s")"},
      {"window times", "w",
       Body(1, R"("match": {}, "trigger": {"kind": "new-file"}, )" + ok_steps + R"(,
                  "windows": {"time_zone": "Mars/Olympus", "weekly": [
                     {"days": [7], "start": "24:00", "end": "7:30"},
                     {"days": [], "start": "12:60", "end": "00:00"}]})"),
       R"(windows.time_zone "Mars/Olympus" is not an IANA zone name; windows.weekly[0].days: 7 )"
       R"(is not a day; use 0 (Sunday) to 6 (Saturday); windows.weekly[0].start must be a 24h )"
       R"(HH:MM time, got "24:00"; windows.weekly[0].end must be a 24h HH:MM time, got "7:30"; )"
       R"(windows.weekly[1].days must name at least one day, 0 (Sunday) to 6 (Saturday); )"
       R"(windows.weekly[1].start must be a 24h HH:MM time, got "12:60")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalized(c.wf, c.body), "error: " + c.want) << c.name;
  }
}

// Unknown members are refused, with their dotted path in the message, so a misspelt name can't
// silently change what a workflow does.
TEST(Definition, BodiesAndStoredTextsAreReadStrictly) {
  // The body also lacks match, trigger and steps, but those are judged while normalizing. Decoding
  // fails first, hence the "body: " prefix and the single complaint.
  EXPECT_EQ(Normalized("w", Body(1, R"("priority": 1)")), R"(body: unknown member "priority")");
  EXPECT_EQ(Normalized("w", Body(1, R"("match": {"colour": 1})")),
            R"(body: unknown member "match.colour")");
  // The kind "x" draws no complaint here: this decoder checks the shape of a stored definition,
  // and whether a kind is supported is left to normalizing.
  auto d = DecodeClientWorkflow(R"({"match": {}, "trigger": {"kind": "x", "when": 1}})");
  ASSERT_FALSE(d);
  // The error has to be recognizable as a validation error, not just carry the right text, so that
  // callers can tell refused input from other failures.
  ASSERT_NE(rules::AsValidationError(d.error()), nullptr);
  EXPECT_EQ(d.error().Message(), R"(definition: unknown member "trigger.when")");
}

// A windows object with no weekly entry restricts nothing, so it normalizes to the same text as a
// definition without windows, and the two count as equal when registered again.
TEST(Definition, WindowsWithoutWeeklyHoursAreDropped) {
  const std::string a = Normalized(
      "w", Body(1, std::string(kTrickplay) + R"(, "windows": {"time_zone": "", "weekly": []})"));
  EXPECT_EQ(a, Normalized("w", Body(1, kTrickplay)));
  const std::string b = Normalized("w", Body(1, std::string(kTrickplay) +
                                                    R"(, "windows": {"time_zone": "UTC",
                           "weekly": [{"days": [3, 1, 3], "start": "00:00", "end": "23:59"}]})"));
  // Days are sorted and repeats dropped as well: [3, 1, 3] becomes [1, 3].
  EXPECT_NE(b.find(R"("windows":{"time_zone":"UTC","weekly":[{"days":[1,3],"start":"00:00",)"),
            std::string::npos)
      << b;
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
// bad text is reported and a default time returned, so the caller carries on without reading an
// empty result.
base::Time UTC(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

// The start is included and the end is not. A window whose end is not later than its start runs
// into the next day and belongs to the day it started on, so the small hours are decided by the
// day before.
TEST(Windows, OpenAtReadsLocalTimeInTheZone) {
  // Day 5 is Friday. 22:00 in winter Denver is 05:00 UTC on Saturday, so both the weekday and the
  // hour have to be taken after conversion to the zone; reading the UTC weekday would look for a
  // Saturday window and find none.
  const Windows denver{"America/Denver", {{{5}, "22:00", "06:00"}}};
  const Windows monday{"UTC", {{{1}, "09:00", "17:00"}}};
  // Equal start and end mean a full day, not an empty window: it is open from Tuesday 08:00 until
  // just before Wednesday 08:00.
  const Windows tuesday_all_day{"UTC", {{{2}, "08:00", "08:00"}}};
  // Day 0 covers the wrap from the end of the numbering: Monday 05:00 still belongs to Sunday's
  // window, while Sunday 05:00 would need one that started on Saturday and is closed.
  const Windows sunday_night{"UTC", {{{0}, "22:00", "06:00"}}};
  struct Case {
    const Windows* w;
    std::string at;
    bool open;
  };
  const std::vector<Case> cases = {
      // Friday 8 March 2024 is in mountain standard time (UTC-7).
      {&denver, "2024-03-09T04:59:00Z", false},  // Friday 21:59
      {&denver, "2024-03-09T05:00:00Z", true},   // Friday 22:00
      {&denver, "2024-03-09T12:59:59Z", true},   // Saturday 05:59
      {&denver, "2024-03-09T13:00:00Z", false},  // Saturday 06:00
      // A week later daylight time (UTC-6) holds: the same local hours, other UTC ones.
      {&denver, "2024-03-16T11:59:00Z", true},   // Saturday 05:59
      {&denver, "2024-03-16T12:00:00Z", false},  // Saturday 06:00
      {&denver, "2024-03-16T12:30:00Z", false},  // Saturday 06:30, open a week before
      {&denver, "2024-03-09T12:30:00Z", true},   // Saturday 05:30
      {&monday, "2024-03-11T09:00:00Z", true},
      {&monday, "2024-03-11T16:59:00Z", true},
      {&monday, "2024-03-11T17:00:00Z", false},
      {&monday, "2024-03-12T10:00:00Z", false},
      {&tuesday_all_day, "2024-03-12T08:00:00Z", true},
      {&tuesday_all_day, "2024-03-13T07:59:00Z", true},
      {&tuesday_all_day, "2024-03-13T08:00:00Z", false},
      {&tuesday_all_day, "2024-03-12T07:59:00Z", false},
      {&sunday_night, "2024-03-10T23:30:00Z", true},
      {&sunday_night, "2024-03-11T05:00:00Z", true},
      {&sunday_night, "2024-03-10T05:00:00Z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w->OpenAt(UTC(c.at)), c.open) << c.w->time_zone << " " << c.at;
  }
  // With no weekly hours there is nothing to be outside of, so default windows are open at
  // whatever time is asked.
  EXPECT_TRUE(Windows{}.OpenAt(UTC("2024-03-10T05:00:00Z")));
}

// WorkflowScope turns absolute prefixes into ones relative to the library's folder, each ending in
// a slash. For "/m/films" the prefix "/m/films/kids" becomes "kids/". A prefix at or above the
// folder takes in the whole library and leaves the relative prefix empty.
TEST(Scope, PrefixesAndExclusionsFollowTheLibraryFolder) {
  struct Case {
    std::string name;
    Match m;
    bool in;
    std::string prefix;
    std::vector<std::string> excluded;
  };
  // Builds a Match from the parts a case varies. The library id sits in the nested rule, unlike
  // the two path members, and leaving it out means the workflow isn't tied to one library.
  auto match = [](std::string prefix, std::vector<std::string> excl, std::string lib = "") {
    Match m;
    m.path_prefix = std::move(prefix);
    m.exclude_path_prefixes = std::move(excl);
    m.rule.library_id = std::move(lib);
    return m;
  };
  // Paths are compared by whole folders, so "/m/films2" is not inside "/m/films" although the text
  // starts the same way. An excluded folder outside the library, such as "/x", is dropped, and
  // excluding the library's own folder takes it out of scope.
  const std::vector<Case> cases = {
      {"everything", match("", {}), true, "", {}},
      {"a sub-folder", match("/m/films/kids", {}), true, "kids/", {}},
      {"a parent", match("/m", {}), true, "", {}},
      {"unrelated", match("/other", {}), false, "", {}},
      {"a sibling with a longer name", match("/m/films2", {}), false, "", {}},
      {"the library excluded", match("", {"/m/films"}), false, "", {}},
      {"a folder excluded", match("", {"/m/films/old", "/x"}), true, "", {"old/"}},
      {"this library by id", match("", {}, "L"), true, "", {}},
      {"another library by id", match("", {}, "K"), false, "", {}},
  };
  for (const Case& c : cases) {
    Scope s = WorkflowScope("L", "/m/films", c.m);
    EXPECT_EQ(s.in, c.in) << c.name;
    // For a library out of scope the other two members are left unchecked.
    if (!c.in) continue;
    EXPECT_EQ(s.prefix, c.prefix) << c.name;
    EXPECT_EQ(s.excluded, c.excluded) << c.name;
  }
}

// ---- against the store ----

constexpr int64_t kGiB = int64_t{1} << 30;

// Gives each store test a client "kavrin" that follows library L at /m with outputs under /out,
// and a queue, registry and firing object that work on the same store. Hooks for superseded or
// switched-off workflows are not installed here; a test that needs withdrawal registers them
// itself.
class ClientWorkflowsTest : public store::testing::EngineTest {
 public:
  // The order matters: the client has to exist before AddLibrary makes it follow a library, and
  // the queue needs the client lookup, just as firing needs the queue. The early return keeps the
  // rest from using a store that the base class failed to open or skipped.
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store::Client c;
    c.name = "kavrin";
    c.display_name = "Kavrin";
    // A client of that name left in the store is acceptable, as the tests need it to exist and not
    // to be new. Other errors end the setup.
    if (auto made = S().clients->Create(Ctx(), c); !made) {
      ASSERT_TRUE(base::Is(made.error(), store::ErrClientExists)) << made.error().Message();
    }
    AddLibrary("L", "/m", "/out");
    clients_ = std::make_unique<queue::StoreClients>(*S().clients, S().client_libraries.get(),
                                                     S().libraries.get(), "/");
    // The queue is given a bare pointer to clients_, so that object has to be created first and
    // has to outlive it.
    q_ = std::make_unique<queue::Queue>(*S().tasks, clients_.get(), &catalogue::Builtin());
    registry_ = std::make_unique<ClientWorkflowService>(S().clients, S().client_workflows);
    // The registry reads the fixture's clock, so SetNow moves registration and firing together.
    registry_->SetClock([this] { return Now(); });
    MakeFiring();
  }
  // The options hold callbacks instead of values, so later changes to now_ and space_ are seen by
  // the firing object already built, without making a new one.
  void MakeFiring() {
    FiringOptions o;
    o.media_root = "/";
    o.now = [this] { return Now(); };
    // Returns a copy taken under the lock. The default, no map, stands for unknown free space, and
    // backfill then queues without holding anything; a test that wants holds fills in space_.
    o.root_space = [this]() -> std::optional<std::map<std::string, RootSpace>> {
      std::lock_guard lock(mu_);
      return space_;
    };
    firing_ = std::make_unique<Firing>(clientworkflows::TestFiringRepos(S()), *q_, o);
  }
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The clock stands still between calls, which lets tests hit the exact second a window opens or
  // a repeated warning is due.
  void SetNow(const std::string& t) {
    std::lock_guard lock(mu_);
    now_ = UTC(t);
  }
  // Inserts the library first, since the output root and the follow both refer to it by id. An
  // empty out leaves the library without an output root, which is how a test gets one with nowhere
  // to write. The client "kavrin" follows each library made here, so a test about an unfollowed
  // one has to unfollow it afterwards.
  void AddLibrary(const std::string& id, const std::string& path, const std::string& out) {
    store::Library lib;
    lib.id = id;
    lib.name = id;
    lib.path = path;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
    if (!out.empty()) {
      ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), id, out));
    }
    ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "kavrin", id));
  }
  // n original files of the library, ids prefix00001..., paths "<dir>/<id>.mkv".
  void AddFiles(const std::string& lib, const std::string& prefix, int n,
                const std::string& dir = "films") {
    // The file rows below name scan 'S', so it is inserted first. The conflict clause lets
    // AddFiles be called several times in one test; with the argument 1 the recursion yields a
    // single row.
    auto r = Pool().Exec(
        Ctx(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) "
        "INSERT INTO scans (id, root, created_at, updated_at) SELECT 'S', '/m', "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' FROM n WHERE i = 1 ON CONFLICT DO NOTHING",
        {int64_t{1}});
    ASSERT_TRUE(r) << r.error().Message();
    // Numbers start at 100001, so ids of one prefix have the same width and sort as text in the
    // order of their numbers; the backfill tests rely on that when they compare file_id with
    // 'f100100'. n has to be at least 1, because the recursion's first row is unconditional, and
    // each call needs its own prefix to get fresh ids. Content version 1 appears later as ":c1:"
    // in external ids, and without media info the files count as not yet probed.
    r = Pool().Exec(Ctx(),
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) "
                    "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                    "created_at, role, content_version) SELECT $2 || (100000 + i), 'S', $3, $4 "
                    "|| '/' || $2 || (100000 + i) || '.mkv', 1000, '2024-05-01T10:00:00Z', "
                    "'2024-05-01T10:00:00Z', 'original', 1 FROM n",
                    {int64_t{n}, prefix, lib, dir});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The lookup has two layers: the outer says whether the query worked, the inner whether a row
  // was found. The row is read on each call, so a content version changed by SQL is seen when File
  // is called again.
  store::File File(const std::string& id) {
    auto f = S().files->GetByID(Ctx(), id);
    EXPECT_TRUE(f && *f) << id;
    return f && *f ? **f : store::File{};
  }
  // Registers under "kavrin" and drops the outcome, for tests that just need the workflow in
  // place. Those that care whether it was created, updated or unchanged call the registry
  // directly.
  store::ClientWorkflow Register(const std::string& name, const std::string& body) {
    auto reg = DecodeRegistration(body);
    EXPECT_TRUE(reg) << reg.error().Message();
    auto r = registry_->Register(Ctx(), "kavrin", name, *reg);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->first : store::ClientWorkflow{};
  }
  // Lists up to 100000 tasks and keeps those whose source is the client, finished and cancelled
  // ones included. Tests that need a particular step index the result by external id, file or step
  // and so don't depend on the order of the listing.
  std::vector<store::Task> Steps() {
    std::vector<store::Task> out;
    auto page = S().tasks->List(Ctx(), "", 100000, 0);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return out;
    for (auto& t : page->tasks) {
      if (t.source == "kavrin") out.push_back(t);
    }
    return out;
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a query that fails can't pass for a count of zero, which several tests
    // expect.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, {})->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }

  // Taken around now_ and space_ where the callbacks read them, because one test registers from
  // ten threads that share the same clock.
  std::mutex mu_;
  // A Monday at noon, which the window tests count on: day 1 matches, and an evening window is
  // still closed.
  base::Time now_ = UTC("2024-03-11T12:00:00Z");
  std::optional<std::map<std::string, RootSpace>> space_;
  std::unique_ptr<queue::StoreClients> clients_;
  std::unique_ptr<queue::Queue> q_;
  std::unique_ptr<ClientWorkflowService> registry_;
  // Members are destroyed in reverse order, so the firing object goes before the queue it refers
  // to, and the queue before the client lookup it points at. Keep that order when adding members.
  std::unique_ptr<Firing> firing_;
};

// Walks one name through the possible outcomes: created, unchanged for an equal definition,
// conflict for a different definition under the same version, updated for a higher version, and
// conflict again for a lower one.
TEST_P(ClientWorkflowsTest, VersionsOnlyRise) {
  auto reg = DecodeRegistration(Body(1, kTrickplay));
  ASSERT_TRUE(reg);
  auto first = registry_->Register(Ctx(), "kavrin", "thumbs", *reg);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->second, Outcome::kCreated);
  EXPECT_TRUE(first->first.enabled);

  // The same definition with its members in another order. Registering compares canonical texts,
  // so this changes nothing and returns the row with the id it already had.
  auto again = DecodeRegistration(Body(1, R"(
      "steps": [{"params": {"width": 160}, "op": "trickplay", "id": "sheet"}],
      "trigger": {"kind": "new-file"}, "match": {})"));
  auto second = registry_->Register(Ctx(), "kavrin", "thumbs", *again);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->second, Outcome::kUnchanged);
  EXPECT_EQ(second->first.id, first->first.id);

  // Version 1 already stands for other steps. Accepting these would let one version number mean
  // two things, although steps carry that version in their external ids; the message therefore
  // names the next free number.
  auto other = DecodeRegistration(Body(1, R"("match": {}, "trigger": {"kind": "new-file"},
      "steps": [{"id": "still", "op": "frame.still", "params": {"at_s": 5}}])"));
  auto conflict = registry_->Register(Ctx(), "kavrin", "thumbs", *other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrClientWorkflowVersionConflict));
  EXPECT_EQ(conflict.error().Message(),
            "client workflow version conflict: version 1 of thumbs is already registered with a "
            "different definition; register it as version 2");

  other->version = 2;
  // Asks for a disabled workflow, but the stored switch wins once a workflow exists. A client that
  // registers its definitions again can't undo what was switched through the registry.
  other->enabled = false;
  auto updated = registry_->Register(Ctx(), "kavrin", "thumbs", *other);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->second, Outcome::kUpdated);
  EXPECT_TRUE(updated->first.enabled);  // the switch is kept
  EXPECT_EQ(updated->first.id, first->first.id);

  // Version 1 was accepted earlier, but the stored version is now 2, and going back is refused
  // even with the definition that version 1 had.
  auto older = registry_->Register(Ctx(), "kavrin", "thumbs", *reg);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(),
            "client workflow version conflict: thumbs is at version 2, newer than 1");

  // The client named "rules" is refused with an error of its own, distinct from an unknown client.
  // Listing its workflows is still a successful call with an empty result.
  auto rules_client = registry_->Register(Ctx(), "rules", "thumbs", *reg);
  ASSERT_FALSE(rules_client);
  EXPECT_TRUE(base::Is(rules_client.error(), ErrRulesClientHasNoWorkflows));
  auto nobody = registry_->Register(Ctx(), "nobody", "thumbs", *reg);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(base::Is(nobody.error(), store::ErrClientNotFound));
  auto none = registry_->List(Ctx(), "rules");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Ten threads register the same new version at once. One has to win and replace version 1; the
// others have to find version 2 already there and report unchanged instead of failing or updating
// again.
TEST_P(ClientWorkflowsTest, ParallelRegistrationsUpdateOnce) {
  Register("thumbs", Body(1, kTrickplay));
  int64_t withdrawals = 0;
  // The hook is handed the new workflow, not the replaced one, hence version 2. If it ran for an
  // unchanged registration too, the plain counter would go above 1.
  registry_->OnSuperseded([&](const base::Context&, const store::ClientWorkflow& w) {
    EXPECT_EQ(w.version, 2);
    ++withdrawals;  // called on the registering thread, once
    return base::Result<int64_t>(0);
  });
  // The definition is the one version 1 had. Raising the number is enough to make it an update.
  auto reg = DecodeRegistration(Body(2, kTrickplay));
  ASSERT_TRUE(reg);
  std::atomic<int> updated = 0;
  std::atomic<int> unchanged = 0;
  std::vector<std::string> failures;
  std::mutex fail_mu;
  {
    // The jthreads join when the vector leaves this scope, so the counters and the failure list
    // are read below after the last thread has ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        auto r = registry_->Register(Ctx(), "kavrin", "thumbs", *reg);
        if (!r) {
          std::lock_guard lock(fail_mu);
          failures.push_back(r.error().Message());
          return;
        }
        (r->second == Outcome::kUpdated ? updated : unchanged)++;
      });
    }
  }
  // The streamed text is evaluated only if the check fails, and then the list has a first element.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(updated.load(), 1);
  EXPECT_EQ(unchanged.load(), 9);
  EXPECT_EQ(withdrawals, 1);
}

// A window override is stored beside the definition and goes through the same checks, with the
// same member paths in its messages.
TEST_P(ClientWorkflowsTest, WindowOverridesAreCheckedAndCleared) {
  Register("thumbs", Body(1, kTrickplay));
  auto bad = registry_->SetWindows(Ctx(), "kavrin", "thumbs",
                                   R"({"time_zone": "UTC", "weekly": [{"days": [1],
                                       "start": "7:30", "end": "09:00"}]})");
  ASSERT_FALSE(bad);
  ASSERT_NE(rules::AsValidationError(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Message(),
            R"(windows.weekly[0].start must be a 24h HH:MM time, got "7:30")");
  auto unknown = registry_->SetWindows(Ctx(), "kavrin", "thumbs", R"({"zone": "UTC"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(windows: unknown member "windows.zone")");

  auto set = registry_->SetWindows(Ctx(), "kavrin", "thumbs", R"({"time_zone": ""})");
  ASSERT_TRUE(set) << set.error().Message();
  // An override without weekly hours is kept as a text of its own, unlike in a definition, where
  // such windows are dropped. It differs from having no override, which the JSON null below
  // restores.
  EXPECT_EQ(set->windows, R"({"time_zone":"","weekly":[]})");
  // The text is parsed as JSON, so spaces around null don't matter. Clearing leaves the stored
  // override empty.
  auto cleared = registry_->SetWindows(Ctx(), "kavrin", "thumbs", " null ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->windows, "");
  auto missing = registry_->SetWindows(Ctx(), "kavrin", "nope", "null");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrClientWorkflowNotFound));
}

// A patch carries two independent parts, the switch and the windows. The second argument pair
// tells "leave as is", given as nullopt, from "clear", given as the JSON text null.
TEST_P(ClientWorkflowsTest, PatchesApplyBothPartsOrNeither) {
  Register("thumbs", Body(1, kTrickplay));
  const std::string good = R"({"time_zone": "UTC", "weekly": [{"days": [2, 1], "start": "01:00",
                                 "end": "03:00"}]})";
  // Switching off would be valid by itself, but the windows aren't. The workflow is read again
  // below to show that the switch was not stored before the windows were refused.
  auto bad = registry_->Patch(Ctx(), "kavrin", "thumbs", false,
                              R"({"time_zone": "UTC", "weekly": [{"days": [1], "start": "7:30",
                                  "end": "09:00"}]})");
  ASSERT_FALSE(bad);
  ASSERT_NE(rules::AsValidationError(bad.error()), nullptr);
  auto kept = registry_->Get(Ctx(), "kavrin", "thumbs");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->enabled);
  EXPECT_EQ(kept->windows, "");

  auto both = registry_->Patch(Ctx(), "kavrin", "thumbs", false, good);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_FALSE(both->enabled);
  EXPECT_EQ(both->windows,
            R"({"time_zone":"UTC","weekly":[{"days":[1,2],"start":"01:00","end":"03:00"}]})");
  // The switch is left out, so the workflow stays off from the patch before, while its windows are
  // cleared.
  auto cleared = registry_->Patch(Ctx(), "kavrin", "thumbs", std::nullopt, "null");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->enabled);
  EXPECT_EQ(cleared->windows, "");
  auto switched = registry_->Patch(Ctx(), "kavrin", "thumbs", true, std::nullopt);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->enabled);
  auto missing = registry_->Patch(Ctx(), "kavrin", "nope", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrClientWorkflowNotFound));
}

// Three files and two steps make six tasks, and the checks follow the middle file to show how one
// step is named, placed and described.
TEST_P(ClientWorkflowsTest, SettledFilesGetOneSetOfSteps) {
  auto wf = Register("thumbs", Body(1, R"("match": {}, "trigger": {"kind": "new-file"},
      "steps": [{"id": "crop", "op": "crop.detect"},
                {"id": "sheet", "op": "trickplay", "after": ["crop"]}])"));
  AddFiles("L", "f", 3);
  std::vector<store::File> files = {File("f100001"), File("f100002"), File("f100003")};
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", files));
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 6u);
  std::map<std::string, store::Task> by_id;
  for (auto& t : steps) by_id[t.external_id] = t;
  // An external id reads rule, workflow id, workflow version, file id, content version, step id.
  // It names one step for one content of one file, so firing again arrives at the same id and
  // finds the step already there.
  const std::string ext = "rule:" + wf.id + ":v1:f100002:c1:sheet";
  ASSERT_TRUE(by_id.contains(ext));
  const store::Task& t = by_id[ext];
  EXPECT_EQ(t.source, "kavrin");
  // The group leaves out version and step, so both steps of a file share it.
  EXPECT_EQ(t.group_id, "rule:" + wf.id + ":f100002");
  // The path is the output root, characters one and two of the file id, characters three and four,
  // the whole id, the content version and the operation with its version. For f100002 that gives
  // f1, 00, f100002, v1, trickplay@1.
  EXPECT_EQ(t.dst_path, "/out/f1/00/f100002/v1/trickplay@1");
  EXPECT_EQ(t.src_path, "/m/films/f100002.mkv");
  EXPECT_EQ(t.priority, kScanPriority);
  EXPECT_EQ(t.client_workflow_id, wf.id);
  EXPECT_EQ(t.client_workflow_version, 1);
  EXPECT_EQ(t.title, "thumbs sheet: f100002.mkv");
  Json params = Json::parse(t.params);
  EXPECT_EQ(params["source"]["library_id"], "L");
  EXPECT_EQ(params["source"]["content_version"], 1);
  EXPECT_EQ(params["source"]["output_root"], "/out");
  // crop.detect gets no destination, as it leaves no files behind; its result lives in the task's
  // parameters.
  EXPECT_EQ(by_id["rule:" + wf.id + ":v1:f100002:c1:crop"].dst_path, "");

  // A second trigger adds nothing.
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", files));
  EXPECT_EQ(Steps().size(), 6u);
}

// A library without an output root is no error for the trigger: the call succeeds, queues nothing
// and says so in the log, since the steps would have nowhere to write.
TEST_P(ClientWorkflowsTest, LibrariesWithoutAnOutputStoreGetNoSteps) {
  AddLibrary("K", "/k", "");
  Register("thumbs", Body(1, kTrickplay));
  AddFiles("K", "k", 2);
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto st = firing_->TriggerClientWorkflows(Ctx(), "K", {File("k100001"), File("k100002")});
  // The sink refers to the local list of lines, so it is taken out before the assertions that may
  // leave the test early. The trigger's result is kept in st for the same reason.
  base::log::SetSink({});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(Steps().empty());
  bool warned = false;
  for (const auto& l : lines) {
    warned |= l.find("library has no output store yet") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// One library is opted out of client workflows, the other no longer followed by the client. Both
// have output roots and matching files, so nothing but these two settings can keep the steps away.
TEST_P(ClientWorkflowsTest, OptedOutAndUnfollowedLibrariesGetNoSteps) {
  Register("thumbs", Body(1, kTrickplay));
  AddFiles("L", "f", 2);
  AddLibrary("K", "/k", "/kout");
  AddFiles("K", "k", 2);
  ASSERT_TRUE(S().libraries->SetClientWorkflowsOptOut(Ctx(), "L", true));
  ASSERT_TRUE(S().client_libraries->Unfollow(Ctx(), "kavrin", "K"));
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001")}));
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "K", {File("k100001")}));
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  base::log::SetSink({});
  EXPECT_TRUE(Steps().empty());
  // Such libraries have to be passed over before the queue is asked. Leaving it to the queue to
  // refuse the steps would also give an empty list, but with a failure in the log on each scan.
  for (const auto& l : lines) EXPECT_EQ(l.find("queue failed"), std::string::npos) << l;
}

TEST_P(ClientWorkflowsTest, ANewVersionWithdrawsTheWaitingStepsOfTheOldOne) {
  // The hook runs as part of registering a higher version, so the Register call for version 2
  // below is what cancels the steps.
  registry_->OnSuperseded([this](const base::Context& c, const store::ClientWorkflow& w) {
    return WithdrawSuperseded(c, *S().tasks, *q_, w);
  });
  const std::string v1 = R"("match": {}, "trigger": {"kind": "new-file"},
      "steps": [{"id": "crop", "op": "crop.detect"},
                {"id": "sheet", "op": "trickplay", "after": ["crop"]}])";
  auto wf = Register("thumbs", Body(1, v1));
  AddFiles("L", "f", 2);
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001"), File("f100002")}));
  const std::string running = "rule:" + wf.id + ":v1:f100001:c1:crop";
  // Marks one step as started. Withdrawal has to leave work under way alone and take back just
  // what is still waiting.
  auto r =
      Pool().Exec(Ctx(), "UPDATE tasks SET state = 'running' WHERE external_id = $1", {running});
  ASSERT_TRUE(r) << r.error().Message();

  Register("thumbs", Body(2, v1));
  std::map<std::string, store::Task> by_id;
  for (auto& t : Steps()) by_id[t.external_id] = t;
  // Withdrawn steps stay as cancelled rows with the reason, and registering queues nothing for
  // version 2 by itself; its steps come with the next trigger or backfill.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[running].state, "running");
  const std::string crop2 = "rule:" + wf.id + ":v1:f100002:c1:crop";
  EXPECT_EQ(by_id[crop2].state, "cancelled");
  EXPECT_EQ(by_id[crop2].error_msg,
            "withdrawn: version 2 of workflow thumbs replaced this version");
  EXPECT_EQ(by_id["rule:" + wf.id + ":v1:f100002:c1:sheet"].state, "cancelled");
  // The first file's crop is still running, but its dependent step had not started and is
  // withdrawn with the others.
  EXPECT_EQ(by_id["rule:" + wf.id + ":v1:f100001:c1:sheet"].state, "cancelled");
}

// The outcome's JSON form, comparable with parsed text.
Json Of(const RunOutcome& o) { return Json::parse(nlohmann::ordered_json(o).dump()); }

// Faulty requests are refused as a whole with a validation error. An id that matches no file is
// not a fault: the request is accepted and the file listed as skipped.
TEST_P(ClientWorkflowsTest, RunRequestsAreCheckedFirst) {
  Register("clips", Body(1, R"("match": {}, "trigger": {"kind": "on-request"},
      "steps": [{"id": "sheet", "op": "trickplay"}])"));
  std::vector<std::string> many;
  // 501 different ids, one over the limit, so that folding repeats can't bring the count down.
  for (int i = 0; i < 501; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    std::string name;
    RunInput in;
    std::string error;  // empty: accepted
  } cases[] = {
      {"no ids", {}, "file_ids must name at least one file"},
      {"too many", {many, std::nullopt, false}, "file_ids names 501 files, more than 500"},
      {"priority too low", {{"x"}, -101, false}, "priority must be -100 or more"},
      {"lowest priority", {{"x"}, -100, false}, ""},
      {"adjacent repeats count once",
       {[&] {
          // 501 entries in total, but neighbours that are equal count as one, so the request
          // passes the limit of 500 and reports a single skipped file.
          std::vector<std::string> v(500, "x");
          v.push_back("x");
          return v;
        }(),
        std::nullopt, false},
       ""},
  };
  for (const Case& c : cases) {
    auto out = firing_->RunClientWorkflow(Ctx(), "kavrin", "clips", c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
      // No file has the id "x", so a request that passes the checks shows up as one skip with the
      // reason "unknown". That tells acceptance apart without queueing anything.
      ASSERT_EQ(out->skipped.size(), 1u) << c.name;
      EXPECT_EQ(out->skipped[0].reason, "unknown") << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(rules::AsValidationError(out.error()), nullptr) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
  auto rules_client = firing_->RunClientWorkflow(Ctx(), "rules", "clips", {{"x"}});
  ASSERT_FALSE(rules_client);
  EXPECT_TRUE(base::Is(rules_client.error(), ErrRulesClientHasNoWorkflows));
  auto missing = firing_->RunClientWorkflow(Ctx(), "kavrin", "nope", {{"x"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrClientWorkflowNotFound));
  // Switching off blocks requested runs as well as automatic firing, and does so with an error for
  // the whole request.
  ASSERT_TRUE(registry_->SetEnabled(Ctx(), "kavrin", "clips", false));
  auto off = firing_->RunClientWorkflow(Ctx(), "kavrin", "clips", {{"x"}});
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), ErrClientWorkflowSwitchedOff));
}

// Sends three requests for overlapping files. The first queues, the second meets files in each
// state a set of steps can be in, and the third forces a fresh run.
TEST_P(ClientWorkflowsTest, RunsQueueRaiseOrSayWhyNot) {
  auto wf = Register("clips", Body(1, R"("match": {}, "trigger": {"kind": "on-request"},
      "steps": [{"id": "crop", "op": "crop.detect"},
                {"id": "sheet", "op": "trickplay", "after": ["crop"]}])"));
  AddFiles("L", "f", 5);
  AddLibrary("K", "/k", "/kout");
  AddFiles("K", "k", 1);
  ASSERT_TRUE(S().client_libraries->Unfollow(Ctx(), "kavrin", "K"));
  // Names the step of workflow version 1 and content version 1, which is what the unforced
  // requests queue here.
  auto ext = [&](const std::string& file, const std::string& step) {
    return "rule:" + wf.id + ":v1:" + file + ":c1:" + step;
  };
  auto first = firing_->RunClientWorkflow(
      Ctx(), "kavrin", "clips",
      {{"f100001", "f100002", "f100003", "f100004", "k100001", "gone"}, std::nullopt, false});
  ASSERT_TRUE(first) << first.error().Message();
  // Six ids were sent: four files of library L are queued in the order given, the file of the
  // unfollowed library is skipped as "other_library", and "gone" matches no file.
  ASSERT_EQ(first->queued.size(), 4u);
  EXPECT_EQ(first->queued[0].file_id, "f100001");
  EXPECT_EQ(first->queued[0].task_ids.size(), 2u);
  Json j = Of(*first);
  EXPECT_EQ(j["raised"], Json::array());
  EXPECT_EQ(j["skipped"], Json::parse(R"([{"file_id": "k100001", "reason": "other_library"},
                                          {"file_id": "gone", "reason": "unknown"}])"));
  // The first request named no priority, so its steps get the default for requested runs.
  for (auto& t : Steps()) EXPECT_EQ(t.priority, kRunPriority);

  // f1 finished, f2 half running, f3 failed, f4 still waiting.
  auto set = [&](const std::string& e, const std::string& state) {
    auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = $2 WHERE external_id = $1", {e, state});
    ASSERT_TRUE(r) << r.error().Message();
  };
  set(ext("f100001", "crop"), "succeeded");
  set(ext("f100001", "sheet"), "succeeded");
  set(ext("f100002", "crop"), "running");
  set(ext("f100003", "crop"), "succeeded");
  set(ext("f100003", "sheet"), "failed");
  // A file appears in just one of the three lists. Finished, running and failed sets are left as
  // they are; a waiting set is raised to the requested priority, and f100005, which had no steps
  // yet, is queued. A failed set isn't retried unless the request is forced.
  auto second = firing_->RunClientWorkflow(
      Ctx(), "kavrin", "clips",
      {{"f100001", "f100002", "f100003", "f100004", "f100005"}, 50, false});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Of(*second)["skipped"], Json::parse(R"([{"file_id": "f100001", "reason": "current"},
                            {"file_id": "f100002", "reason": "running"},
                            {"file_id": "f100003", "reason": "failed"}])"));
  EXPECT_EQ(second->raised, std::vector<std::string>{"f100004"});
  ASSERT_EQ(second->queued.size(), 1u);
  EXPECT_EQ(second->queued[0].file_id, "f100005");
  std::map<std::string, store::Task> by_id;
  for (auto& t : Steps()) by_id[t.external_id] = t;
  // Raising changes the rows already waiting, so the crop step of f100004 keeps its id and now has
  // priority 50.
  EXPECT_EQ(by_id[ext("f100004", "crop")].priority, 50);

  // Forced: the waiting set is withdrawn and a fresh one queued; finished files run again; a
  // running one is left alone.
  SetNow("2024-03-11T12:00:01Z");
  auto forced = firing_->RunClientWorkflow(Ctx(), "kavrin", "clips",
                                           {{"f100001", "f100002", "f100004"}, std::nullopt, true});
  ASSERT_TRUE(forced) << forced.error().Message();
  ASSERT_EQ(forced->queued.size(), 2u);
  EXPECT_EQ(Of(*forced)["skipped"],
            Json::parse(R"([{"file_id": "f100002", "reason": "running"}])"));
  by_id.clear();
  for (auto& t : Steps()) by_id[t.external_id] = t;
  // A forced run can't reuse the old external ids, which are taken by the earlier steps. It
  // appends the clock in milliseconds, here ":r1710158401000", and moving the clock on beforehand
  // keeps the suffix tied to this run.
  const std::string suffix = ":r" + std::to_string(base::UnixMillis(UTC("2024-03-11T12:00:01Z")));
  EXPECT_EQ(by_id[ext("f100004", "crop")].state, "cancelled");
  EXPECT_EQ(by_id[ext("f100004", "crop")].error_msg,
            "withdrawn: a requested run of workflow clips replaced this step");
  // The finished steps of the earlier run remain as a record; the new ones are added next to them.
  EXPECT_EQ(by_id[ext("f100001", "crop")].state, "succeeded");
  for (const char* f : {"f100001", "f100004"}) {
    ASSERT_TRUE(by_id.contains(ext(f, "sheet") + suffix)) << f;
    const store::Task& sheet = by_id[ext(f, "sheet") + suffix];
    EXPECT_EQ(sheet.state, "pending") << f;
    // The group carries the suffix too, so the new set stays apart from the cancelled or finished
    // steps of the same file.
    EXPECT_EQ(sheet.group_id, "rule:" + wf.id + ":" + f + suffix);
  }
}

// Withdrawal on registration can be missed, so maintenance does it again: it compares waiting
// steps with the version the workflow has now and cancels the older ones.
TEST_P(ClientWorkflowsTest, MaintenanceWithdrawsOlderVersionsAgain) {
  const std::string v = R"("match": {}, "trigger": {"kind": "new-file"},
      "steps": [{"id": "sheet", "op": "trickplay"}])";
  auto wf = Register("thumbs", Body(1, v));
  AddFiles("L", "f", 3);
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001")}));
  Register("thumbs", Body(2, v));  // nothing is withdrawn: no hook installed
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100002"), File("f100003")}));
  // Leaves one step of version 2 running, which both passes below have to respect.
  auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'running' WHERE external_id = $1",
                       {"rule:" + wf.id + ":v2:f100003:c1:sheet"});
  ASSERT_TRUE(r) << r.error().Message();
  Register("thumbs", Body(3, v));
  // The second pass finds nothing more to withdraw and has to leave states and messages as the
  // first one left them.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(WithdrawSupersededWorkflows(Ctx(), clientworkflows::TestWithdrawRepos(S()), *q_));
    std::map<std::string, store::Task> by_id;
    for (auto& t : Steps()) by_id[t.external_id] = t;
    ASSERT_EQ(by_id.size(), 3u);
    for (const char* e : {":v1:f100001:c1:sheet", ":v2:f100002:c1:sheet"}) {
      const store::Task& t = by_id["rule:" + wf.id + e];
      EXPECT_EQ(t.state, "cancelled") << e;
      // The message names the current version, not the next one up: a step of version 1 is told
      // that version 3 replaced it, as version 2 was already gone when the pass ran.
      EXPECT_EQ(t.error_msg, "withdrawn: version 3 of workflow thumbs replaced this version") << e;
    }
    EXPECT_EQ(by_id["rule:" + wf.id + ":v2:f100003:c1:sheet"].state, "running");
  }
}

// For ids that start with "rule" the step is found by its position, so a forced run's trailing
// ":r..." part isn't taken for the step name. Other ids give what follows their last colon, or the
// whole text if there is none.
TEST(Results, StepIDsAndSplitParameters) {
  struct Case {
    std::string external, step;
  } cases[] = {
      {"rule:w1:v2:f9:c3:sheet", "sheet"},
      {"rule:w1:v2:f9:c3:sheet:r1710158400000", "sheet"},
      {"thumbs:f9:still", "still"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkflowStepID(c.external), c.step) << c.external;

  // A finished task keeps its inputs and results in one object. Splitting removes "source", takes
  // "files" out as a list, and returns the rest as JSON with sorted keys.
  auto [result, files] = SplitResult(
      R"({"width": 160, "source": {"library_id": "L"}, "count": 3,
          "files": [{"role": "sheet", "path": "/out/x/sheet.jpg", "bytes": 10}]})");
  EXPECT_EQ(result, R"({"count":3,"width":160})");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/out/x/sheet.jpg");
  EXPECT_EQ(files[0].bytes, 10);
  auto [none, no_files] = SplitResult("");
  EXPECT_EQ(none, "{}");
  EXPECT_TRUE(no_files.empty());
}

// Both clients follow the same library, so ordinary interest in the library is equal and ownership
// of the workflow is the one thing that decides who gets its results.
TEST_P(ClientWorkflowsTest, StepResultsReachOnlyTheOwner) {
  store::Client other;
  other.name = "other";
  other.display_name = "Other";
  ASSERT_TRUE(S().clients->Create(Ctx(), other));
  ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "other", "L"));
  auto events = std::make_shared<journal::FileEventService>(journal::TestRepos(S()));
  ResultEvents results(clientworkflows::TestResultRepos(S()), events);
  auto wf = Register("thumbs", Body(1, R"("match": {}, "trigger": {"kind": "new-file"},
      "steps": [{"id": "crop", "op": "crop.detect"},
                {"id": "sheet", "op": "trickplay", "after": ["crop"]},
                {"id": "still", "op": "frame.still", "params": {"at_s": 5}, "after": ["crop"]}])"));
  AddFiles("L", "f", 1);
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001")}));
  std::map<std::string, store::Task> by_step;
  // There is a single file here, so the step id is enough to tell the tasks apart.
  for (auto& t : Steps()) by_step[WorkflowStepID(t.external_id)] = t;
  ASSERT_EQ(by_step.size(), 3u);

  auto owner = events->Subscribe(Ctx(), "kavrin", 0);
  ASSERT_TRUE(owner) << owner.error().Message();
  auto stranger = events->Subscribe(Ctx(), "other", 0);
  ASSERT_TRUE(stranger) << stranger.error().Message();
  // Gives nothing when the subscription has no message ready, so it serves both to fetch the next
  // event and to show that there is none.
  auto take = [&](journal::SubscriptionPtr& sub) -> std::optional<Json> {
    journal::MessagePtr m;
    if (sub->Take(Ctx(), base::Now(), m) != journal::Subscription::Took::kMessage) return {};
    return Json::parse(m->json);
  };

  // The queue merged the result into the finished step's parameters.
  store::Task sheet = by_step["sheet"];
  // Stands in for a worker: takes the step's own parameters and adds a result and a file list to
  // them, as they would be stored when the step ends. The source member stays in, which lets the
  // check below show that it isn't passed on to the client.
  Json params = Json::parse(sheet.params);
  params["frames"] = 12;
  params["files"] =
      Json::array({{{"role", "sheet"}, {"path", sheet.dst_path + "/sheet.jpg"}, {"bytes", 10}}});
  sheet.params = params.dump();
  sheet.state = "succeeded";
  results.StepFinished(
      Ctx(), queue::Event{.step = sheet, .state = "succeeded", .reason = queue::kReasonFinished});
  auto got = take(*owner);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["type"], "WORKFLOW_RESULT");
  EXPECT_EQ((*got)["library_id"], "L");
  const Json& r = (*got)["result"];
  EXPECT_EQ(r["workflow"], Json::parse(R"({"id": ")" + wf.id + R"(", "name": "thumbs",
                                           "version": 1})"));
  EXPECT_EQ(r["step"], "sheet");
  EXPECT_EQ(r["task_id"], sheet.id);
  EXPECT_EQ(r["result"]["frames"], 12);
  EXPECT_FALSE(r["result"].contains("source"));
  EXPECT_EQ(r["files"][0]["path"], sheet.dst_path + "/sheet.jpg");
  EXPECT_FALSE(take(*stranger));

  // A failure and the two dependents cancelled with it: three events.
  store::Task crop = by_step["crop"];
  store::Task still = by_step["still"];
  // The queue cancels the steps that wait on a failed one and reports them within the same event,
  // so their copies are given the state and error they would have by then.
  sheet.state = still.state = "cancelled";
  sheet.error_msg = still.error_msg = "upstream step crop failed";
  results.StepFinished(Ctx(), queue::Event{.step = crop,
                                           .state = "failed",
                                           .error = "boom",
                                           .reason = queue::kReasonFailed,
                                           .cancelled = {sheet, still}});
  std::vector<std::pair<std::string, std::string>> failed;
  // Drains the subscription, so an extra event would show up in the list and break the comparison.
  // The order is the failed step first, then the cancelled ones as listed in the event.
  while (auto m = take(*owner)) {
    EXPECT_EQ((*m)["type"], "WORKFLOW_FAILED");
    failed.emplace_back((*m)["result"]["state"], (*m)["result"]["error"]);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"failed", "boom"},
      {"cancelled", "upstream step crop failed"},
      {"cancelled", "upstream step crop failed"}};
  EXPECT_EQ(failed, want);
  EXPECT_FALSE(take(*stranger));

  // Released steps and steps of no workflow say nothing.
  results.StepFinished(
      Ctx(), queue::Event{.step = crop, .state = "pending", .reason = queue::kReasonReleased});
  store::Task plain = crop;
  // A task without a workflow id belongs to no workflow, so even a normal finish gives the owner
  // nothing.
  plain.client_workflow_id = "";
  results.StepFinished(
      Ctx(), queue::Event{.step = plain, .state = "succeeded", .reason = queue::kReasonFinished});
  EXPECT_FALSE(take(*owner));
  events->Unsubscribe(*owner);
  events->Unsubscribe(*stranger);
}

// Adoption records results a client already has as finished steps, without running them. Each file
// is judged by itself: a bad one is skipped with a reason, and the others still go through.
TEST_P(ClientWorkflowsTest, AdoptionRecordsFittingResultsOnce) {
  AddLibrary("M", "/media", "/mout");
  // This library lies inside M, so the adopted path is under both. The deeper folder has to win,
  // as the file is known only to F; "/media/b.mkv" falls to the outer library instead.
  AddLibrary("F", "/media/films", "/fout");
  AddFiles("F", "a", 1, "x");  // /media/films/x/a100001.mkv
  auto wf = Register("thumbs", Body(1, kTrickplay));
  const std::string good = "/media/films/x/a100001.mkv";
  // Wraps a file list as the result of the step "sheet", the one step that the workflow has.
  auto sheet = [](const std::string& files) {
    return std::map<std::string, Json>{{"sheet", Json::parse(R"({"files": )" + files + "}")}};
  };
  const auto ok = sheet(R"([{"role": "trickplay", "rel": "sheet.jpg", "bytes": 10}])");
  struct Case {
    std::string name;
    AdoptFile file;
    std::string status, file_id, reason;
  } cases[] = {
      {"a fitting file", {good, ok}, "adopted", "a100001", ""},
      {"a path with ..",
       {"/media/films/../a.mkv", ok},
       "skipped",
       "",
       "The path must be a clean absolute path as Salverin's API sees the media."},
      {"a relative path",
       {"media/a.mkv", ok},
       "skipped",
       "",
       "The path must be a clean absolute path as Salverin's API sees the media."},
      {"a doubled slash",
       {"/media/films//a.mkv", ok},
       "skipped",
       "",
       "The path must be a clean absolute path as Salverin's API sees the media."},
      {"outside every library",
       {"/elsewhere/a.mkv", ok},
       "skipped",
       "",
       "The path is in no library."},
      {"the outer library has no such file",
       {"/media/b.mkv", ok},
       "skipped",
       "",
       "Salverin has no file at this path; scan the library first."},
      {"a result leaving its folder",
       {good, sheet(R"([{"role": "trickplay", "rel": "../x.jpg", "bytes": 10}])")},
       "skipped",
       "a100001",
       "Step sheet: every file needs a role and a rel inside "},
      {"an absolute result",
       {good, sheet(R"([{"role": "trickplay", "rel": "/x.jpg", "bytes": 10}])")},
       "skipped",
       "a100001",
       "Step sheet: every file needs a role and a rel inside "},
      {"an undeclared role",
       {good, sheet(R"([{"role": "thumb", "rel": "x.jpg", "bytes": 10}])")},
       "skipped",
       "a100001",
       R"(Step sheet: trickplay writes no "thumb" file.)"},
      {"no size",
       {good, sheet(R"([{"role": "trickplay", "rel": "x.jpg", "bytes": 0}])")},
       "skipped",
       "a100001",
       "Step sheet: /fout/"},
      {"files not a list",
       {good, sheet(R"({})")},
       "skipped",
       "a100001",
       "Step sheet: files must be an array."},
      {"a missing step",
       {good, {}},
       "skipped",
       "a100001",
       "Every step of the workflow needs its result; missing sheet."},
      {"an unknown step",
       {good, {{"sheet", Json::object()}, {"zz", Json::object()}, {"extra", Json::object()}}},
       "skipped",
       "a100001",
       "The workflow has no step extra, zz."},
  };
  std::vector<AdoptFile> all;
  for (const Case& c : cases) all.push_back(c.file);
  // Skips are checked before the fitting file is recorded, so run the fitting one last.
  std::rotate(all.begin(), all.begin() + 1, all.end());
  auto out = firing_->AdoptClientWorkflow(Ctx(), "kavrin", "thumbs", 1, all);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), all.size());
  // Undoes the rotation of the input, so outcomes line up with the cases again. With three entries
  // [0,1,2] became [1,2,0]; rotating by one from the back gives [0,1,2].
  std::rotate(out->rbegin(), out->rbegin() + 1, out->rend());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const AdoptOutcome& o = (*out)[i];
    EXPECT_EQ(o.path, c.file.path) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.file_id, c.file_id) << c.name;
    // Compared as a prefix because some expected reasons stop short of the full text, which goes
    // on with paths or further wording.
    EXPECT_TRUE(o.reason.starts_with(c.reason)) << c.name << ": " << o.reason;
  }
  auto steps = Steps();
  // Of the whole batch one file fits, so one step is stored. It has the same external id that
  // firing would use, which keeps a later trigger from queueing the work again.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, "succeeded");
  EXPECT_EQ(steps[0].external_id, "rule:" + wf.id + ":v1:a100001:c1:sheet");

  auto again = firing_->AdoptClientWorkflow(Ctx(), "kavrin", "thumbs", 1, {{good, ok}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].status, "exists");
  // A version other than the current one is reported as the reason for each file and not as an
  // error of the call.
  auto old = firing_->AdoptClientWorkflow(Ctx(), "kavrin", "thumbs", 0, {{good, ok}});
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)[0].reason, "Version 0 is not the workflow's current version, 1.");

  // 501 equal entries are counted one by one and refused. Unlike a run request, adoption doesn't
  // fold repeats before checking the limit.
  std::vector<AdoptFile> many(501, AdoptFile{good, ok});
  auto too_many = firing_->AdoptClientWorkflow(Ctx(), "kavrin", "thumbs", 1, many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "files names 501 files, more than 500");
  auto none = firing_->AdoptClientWorkflow(Ctx(), "kavrin", "thumbs", 1, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "files must name at least one file");
  auto rules_client = firing_->AdoptClientWorkflow(Ctx(), "rules", "thumbs", 1, {{good, ok}});
  ASSERT_FALSE(rules_client);
  EXPECT_TRUE(base::Is(rules_client.error(), ErrRulesClientHasNoWorkflows));
}

// If the store already knows an output for the same file, content version, operation and operation
// version, the step is recorded as succeeded instead of being queued, so work already done isn't
// repeated.
TEST_P(ClientWorkflowsTest, PresentOutputsAreRecordedAsReattached) {
  auto wf = Register("thumbs", Body(1, kTrickplay));
  AddFiles("L", "f", 2);
  store::FileOutput o;
  o.file_id = "f100001";
  o.library_id = "L";
  o.content_version = 1;
  o.operation = "trickplay";
  o.op_version = 1;
  o.output_root = "/out";
  o.bytes = 4096;
  ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001"), File("f100002")}));
  std::map<std::string, store::Task> by_file;
  for (auto& t : Steps()) by_file[t.file_id] = t;
  ASSERT_EQ(by_file.size(), 2u);
  EXPECT_EQ(by_file["f100001"].state, "succeeded");
  Json params = Json::parse(by_file["f100001"].params);
  // Marks a step that was satisfied by an existing output and not by a run.
  EXPECT_EQ(params["reattached"], true);
  EXPECT_EQ(by_file["f100002"].state, "pending");
}

TEST_P(ClientWorkflowsTest, ANewContentVersionGetsStepsOfItsOwnWhileTheOldOnesAreUnderWay) {
  // Each file changes while the step of its old content waits or runs; the new content is
  // reached by a scan's trigger, a run request or a backfill pass, and the old step is left as it
  // is.
  auto wf = Register("thumbs", Body(1, kTrickplay));
  AddFiles("L", "f", 3);
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L",
                                              {File("f100001"), File("f100002"), File("f100003")}));
  // Takes the content version as well, since the test compares the steps of the old and the new
  // content of each file; the workflow version stays 1.
  auto ext = [&](const std::string& file, int cv) {
    return fmt::format("rule:{}:v1:{}:c{}:sheet", wf.id, file, cv);
  };
  for (const char* f : {"f100002", "f100003"}) {
    auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'running' WHERE external_id = $1",
                         {ext(f, 1)});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Changes the content of all three files at once. New external ids follow from that, with ":c2:"
  // in place of ":c1:".
  auto bumped = Pool().Exec(Ctx(), "UPDATE files SET content_version = 2", {});
  ASSERT_TRUE(bumped) << bumped.error().Message();

  // File is called again here to pick up the new content version; rows read earlier would still
  // say 1 and lead to the old ids.
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001"), File("f100002")}));
  auto run = firing_->RunClientWorkflow(Ctx(), "kavrin", "thumbs",
                                        {{"f100001", "f100002"}, std::nullopt, false});
  ASSERT_TRUE(run) << run.error().Message();
  // The trigger just queued steps for the new content, so the request finds them waiting and
  // raises them. The step of f100002 still running for the old content doesn't count as "running"
  // for this request.
  EXPECT_EQ(run->raised, (std::vector<std::string>{"f100001", "f100002"}));
  EXPECT_EQ(Of(*run)["skipped"], Json::array());
  // f100003 was left out of the trigger and the request, so its new step can come from nowhere but
  // this pass.
  ASSERT_TRUE(firing_->Backfill(Ctx()));

  std::map<std::string, store::Task> by_id;
  for (auto& t : Steps()) by_id[t.external_id] = t;
  // Three files with two content versions each make six steps: the old ones are neither replaced
  // nor cancelled.
  EXPECT_EQ(by_id.size(), 6u);
  const std::map<std::string, std::string> old_states = {
      {"f100001", "pending"}, {"f100002", "running"}, {"f100003", "running"}};
  for (const auto& [f, old_state] : old_states) {
    SCOPED_TRACE(f);
    EXPECT_EQ(by_id[ext(f, 1)].state, old_state);
    ASSERT_TRUE(by_id.contains(ext(f, 2)));
    const store::Task& t = by_id[ext(f, 2)];
    EXPECT_EQ(t.state, "pending");
    EXPECT_EQ(t.content_version, 2);
    EXPECT_EQ(t.dst_path, "/out/f1/00/" + f + "/v2/trickplay@1");
    EXPECT_EQ(Json::parse(t.params)["source"]["content_version"], 2);
  }
}

// A file that arrives while the window is closed isn't queued for later. It is picked up by the
// first backfill pass inside the window, which finds files without steps, whether or not they were
// triggered before.
TEST_P(ClientWorkflowsTest, ClosedWindowsFireNothingUntilTheyOpen) {
  Register("thumbs", Body(1, std::string(kTrickplay) + R"(, "windows": {"time_zone": "UTC",
      "weekly": [{"days": [1], "start": "20:00", "end": "22:00"}]})"));
  AddFiles("L", "f", 3);
  SetNow("2024-03-11T12:00:00Z");  // Monday noon: closed
  ASSERT_TRUE(firing_->TriggerClientWorkflows(Ctx(), "L", {File("f100001")}));
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  EXPECT_TRUE(Steps().empty());
  SetNow("2024-03-11T20:30:00Z");
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 3u);
  // The first file was triggered by a scan, but its step has the backfill priority too, because
  // the backfill pass is what queued it.
  for (const auto& t : steps) EXPECT_EQ(t.priority, kBackfillPriority);
}

// One pass does a limited amount of work: at most 100 files are queued for a workflow and at most
// 2000 examined. A cursor carries the position over to the next pass.
TEST_P(ClientWorkflowsTest, BackfillIsBoundedPerPass) {
  auto wf = Register("thumbs", Body(1, kTrickplay));
  AddFiles("L", "f", 5000);
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND priority = -10"), 100);
  // Files are taken in the order of their ids, so the first hundred end at f100100 and nothing
  // beyond it may have a step yet.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND file_id > 'f100100'"), 0);
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin'"), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND file_id > 'f100200'"), 0);

  // Files that do not qualify are examined 2000 a pass; the cursor moves past them.
  Register("probed", Body(1, R"("match": {}, "trigger": {"kind": "probed"},
      "steps": [{"id": "sheet", "op": "trickplay"}])"));
  auto probed_id = [&] {
    auto w = registry_->Get(Ctx(), "kavrin", "probed");
    return w ? w->id : "";
  }();
  // Counts by workflow, since "thumbs" matches the same files and goes on queueing steps in the
  // passes below.
  const std::string probed_steps =
      "SELECT COUNT(*) FROM tasks WHERE client_workflow_id = '" + probed_id + "'";
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(firing_->Backfill(Ctx()));
  EXPECT_EQ(Count(probed_steps), 0);
  // After 2000 + 2000 + 1000 files the sweep ends; the file probed now is found on the next.
  auto r = Pool().Exec(Ctx(),
                       "UPDATE files SET media_info_json = '{\"container\":\"mkv\"}', container = "
                       "'mkv' WHERE id IN ('f100001', 'f104999')",
                       {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  // f104999 is past the first 2000 files, so it is reached in the third pass of the new sweep,
  // which examines files 4001 to 5000.
  EXPECT_EQ(Count(probed_steps), 1);  // f100001 in the first 2000 of the new sweep
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  EXPECT_EQ(Count(probed_steps), 2);
}

// A workflow switched off (or replaced) while a pass was queueing its steps keeps none of them
// waiting: the switch withdrew what it saw, the pass what it queued after.
TEST_P(ClientWorkflowsTest, AWorkflowChangedDuringAPassKeepsNoWaitingSteps) {
  // Both hooks are installed because the cases change the workflow in different ways. They
  // withdraw what is already waiting at the moment of the change; steps that the pass queues
  // afterwards are left to the pass itself.
  registry_->OnSwitchedOff([this](const base::Context& c, const store::ClientWorkflow& w) {
    return WithdrawSwitchedOff(c, *S().tasks, *q_, w);
  });
  registry_->OnSuperseded([this](const base::Context& c, const store::ClientWorkflow& w) {
    return WithdrawSuperseded(c, *S().tasks, *q_, w);
  });
  AddFiles("L", "f", 3);
  const std::string waiting =
      "SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND state = 'pending'";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"thumbs", [&] { ASSERT_TRUE(registry_->SetEnabled(Ctx(), "kavrin", "thumbs", false)); },
       "withdrawn: workflow thumbs was switched off"},
      {"sheets", [&] { Register("sheets", Body(2, kTrickplay)); },
       "withdrawn: version 2 of workflow sheets replaced this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.name, Body(1, kTrickplay));
    // The pass has read the workflows when the change lands (the space look comes between).
    bool changed = false;
    // Builds a firing object of its own so that the free-space callback can be used as a way into
    // the middle of a pass.
    FiringOptions o;
    o.media_root = "/";
    o.now = [this] { return Now(); };
    o.root_space = [&]() -> std::optional<std::map<std::string, RootSpace>> {
      // The flag is set before the change is made, and later calls within the pass skip it, so the
      // workflow is changed just once.
      if (!changed) {
        changed = true;
        c.change();
      }
      return std::nullopt;
    };
    Firing firing(clientworkflows::TestFiringRepos(S()), *q_, o);
    ASSERT_TRUE(firing.Backfill(Ctx()));
    ASSERT_TRUE(changed);
    EXPECT_EQ(Count(waiting), 0);
    // Three cancelled rows, one for each file, show that the steps were queued and then withdrawn.
    // A pass that stopped before queueing would leave none waiting as well, but the count would be
    // 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND state = 'cancelled' "
                    "AND error_msg = '" +
                    c.reason + "'"),
              3);
    // Removes the workflow so that the next case's pass deals with one workflow and its counts
    // stay exact.
    ASSERT_TRUE(registry_->Delete(Ctx(), "kavrin", c.name));
  }
}

// Before queueing a page of files, backfill estimates their output from the average of earlier
// outputs of the same operation and holds the page if too little space would remain. Holds are
// kept by output root, so a full /out doesn't stop work for /out2.
TEST_P(ClientWorkflowsTest, BackfillHoldsPagesThatWouldFillTheDisk) {
  Register("thumbs", Body(1, kTrickplay));
  AddLibrary("M", "/n", "/out2");
  AddFiles("L", "f", 10);
  AddFiles("M", "g", 5);
  // One earlier output of trickplay@1 of 1 GiB: the average per file.
  store::FileOutput o;
  // No such file was added to the library; the row is there for its size, which makes the average
  // for trickplay@1 exactly 1 GiB.
  o.file_id = "x";
  o.library_id = "L";
  o.content_version = 1;
  o.operation = "trickplay";
  o.op_version = 1;
  o.output_root = "/out";
  o.bytes = kGiB;
  ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  // Each root has 25 GiB free of 100. For L ten files leave 15 GiB, under the 20 GiB floor, so the
  // page is held. For M five files leave exactly 20 GiB, which is not under it, so they are
  // queued.
  space_ = std::map<std::string, RootSpace>{{"/out", {25 * kGiB, 100 * kGiB}},
                                            {"/out2", {25 * kGiB, 100 * kGiB}}};
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto st = firing_->Backfill(Ctx());
  // A second pass at the same time holds the page again, which is what the single warning below is
  // checked against.
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  base::log::SetSink({});
  ASSERT_TRUE(st) << st.error().Message();

  // 10 files would need 10 GiB of the 25 free: under the 20 GiB floor. 5 files fit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND file_id LIKE 'f%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND file_id LIKE 'g%'"), 5);
  auto holds = firing_->OutputHolds();
  ASSERT_TRUE(holds);
  ASSERT_EQ(holds->size(), 1u);
  const OutputHold& h = holds->at("/out");
  EXPECT_EQ(h.reason, "queueing 10 files of thumbs would leave /out under 21474836480 bytes free");
  EXPECT_EQ(h.need_bytes, 10 * kGiB);
  EXPECT_EQ(h.free_bytes, 25 * kGiB);
  int warnings = 0;
  for (const auto& l : lines) {
    warnings += l.find("client workflow backfill held") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);  // two passes held the page; the warning waits an hour
  lines.clear();
  // One hour and one second after the first warning, just past the time for which a repeated one
  // is suppressed.
  SetNow("2024-03-11T13:00:01Z");
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  base::log::SetSink({});
  warnings = 0;
  for (const auto& l : lines) {
    warnings += l.find("client workflow backfill held") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);  // an hour later it is logged again

  // A pass that finds every workflow outside its windows publishes nothing: the hold stays.
  space_ = std::map<std::string, RootSpace>{{"/out", {200 * kGiB, 400 * kGiB}}};
  // Sunday from 00:00 to 01:00, while the clock stands at Monday 13:00, so the only workflow is
  // outside its windows.
  ASSERT_TRUE(registry_->SetWindows(Ctx(), "kavrin", "thumbs",
                                    R"({"time_zone": "UTC", "weekly": [{"days": [0],
                                        "start": "00:00", "end": "01:00"}]})"));
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  // /out has plenty of space by now, but no page was weighed in that pass, so the earlier hold is
  // still what is known.
  EXPECT_EQ(firing_->OutputHolds()->size(), 1u);
  ASSERT_TRUE(registry_->SetWindows(Ctx(), "kavrin", "thumbs", "null"));

  // Once space is freed the next pass holds nothing.
  space_ = std::map<std::string, RootSpace>{{"/out", {200 * kGiB, 400 * kGiB}}};
  ASSERT_TRUE(firing_->Backfill(Ctx()));
  // The result is present but empty: a pass did look and held nothing. The ten files of L are
  // queued by the same pass, as 200 GiB less 10 stays well above the floor.
  EXPECT_TRUE(firing_->OutputHolds()->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE source = 'kavrin' AND file_id LIKE 'f%'"), 10);
}

// The TEST_P cases above take the store engine as their parameter and run through this
// instantiation. Tests declared with plain TEST need no store and aren't affected.
SALVERIN_STORE_ENGINES(ClientWorkflowsTest);

}  // namespace
}  // namespace salverin::api::clientworkflows
