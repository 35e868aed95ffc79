/*
 * Exercises the claim, the operation that picks waiting steps for a worker and assigns them to it,
 * against a real database. The fixture's helpers write workers, clients, libraries, scans and
 * steps, partly through the task store and partly as raw SQL, and the tests then compare which
 * steps come back, in what order and in which slot. Most rules sit in one table of scenarios that
 * drains the queue one step at a time; separate tests cover batches, leases, begun-group marks,
 * threads, cancellation and the free-space floor. Claimed steps stay assigned until a test moves
 * them, so each later claim is judged against what the earlier ones hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using Claimed = std::vector<std::pair<std::string, std::string>>;  // (id, slot) in claim order

// The text is pasted between single quotes in the SQL of Worker, so it must not contain a single
// quote itself. That av1 is absent matters: the "require" scenarios count on w1 being unable to
// encode it in hardware.
constexpr char kCaps[] = R"({"vaapi": {"encoders": ["hevc", "h264"]}, "ocr": true})";

class ClaimTest : public testing::EngineTest {
 public:
  // A fatal failure or a skip inside the base SetUp only returns from that function, so both are
  // checked here before the database is touched. Afterwards each test starts with the worker w1
  // present.
  void SetUp() override {
    testing::EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Worker("w1");
  }
  // Returns nothing because the ASSERT macros of GoogleTest need a void function. A failure leaves
  // only this helper, not its caller, which is why the table-driven tests look at HasFatalFailure
  // after their setup.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Expects a query that yields one integer. It returns a value, so it can only use EXPECT;
  // starting from -1 keeps a failed read from passing as a real count such as 0.
  int64_t Count(const std::string& sql, const kdb::Args& args = {}) {
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  // A healthy worker: enabled, 100 GiB free, a "vaapi" accelerator encoding hevc and h264, the
  // capability "ocr", the operation "scan@1", 1 software, 2 hardware and 2 light slots, reserve 1.
  void Worker(const std::string& id) {
    // The 64-bit literal is needed: 100 shifted left by 30 is 107374182400, which does not fit in
    // a 32-bit int. Columns not named here, such as the memory size and the error count, keep the
    // defaults of the schema, and the scenarios change them with an UPDATE.
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, hw_accel, "
        "capabilities, operations, software_slots, hardware_slots, concurrency, kavrin_reserve) "
        "VALUES ($1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, $2, 'vaapi', '" +
            std::string(kCaps) + "', '[\"scan@1\"]', 1, 2, 2, 1)",
        {id, int64_t{100} << 30});
  }
  // The finished walks of the scans "a" and "b", and their waiting probes `probes` (an id's first
  // letter names its scan), scan b's queued an hour after scan a's.
  void WalkedScans(std::initializer_list<std::string> probes) {
    for (const std::string lib : {"a", "b"}) {
      Step(lib + "-walk", [lib](Task& t) {
        t.step_type = "scan";
        t.group_id = "scan:" + lib;
        // A succeeded walk makes its scan's group a begun one, since a group counts as begun once
        // one of its steps is assigned, running or succeeded while another still waits.
        t.state = kStateSucceeded;
      });
    }
    for (const std::string& id : probes) {
      Step(id, [id](Task& t) {
        t.step_type = "probe";
        t.group_id = "scan:" + id.substr(0, 1);
        // By age alone all probes of scan a would go before those of scan b, so a result that
        // mixes them or puts b first can only come from the rule that balances the scans.
        if (id[0] == 'b') t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z");
      });
    }
  }
  // A pending light step of "kavrin", changed by `edit`.
  void Step(const std::string& id, const std::function<void(Task&)>& edit = {}) {
    // Steps made without an edit have the same age, priority and client, so the order between them
    // falls to their ids. A test therefore only has to set the field it is about.
    Task t;
    t.id = id;
    t.source = "kavrin";
    t.external_id = "ext/" + id;
    t.state = kStatePending;
    t.pause_mode = "none";
    t.created_at = t.updated_at = *base::ParseRFC3339("2024-05-01T10:00:00Z");
    // The edit runs after the defaults and before the insert, so it may replace any of them, the
    // source, state and creation time included.
    if (edit) edit(t);
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
    // An insert leaves a step unassigned; a step held by a worker is given to it.
    if (!t.worker_id.empty())
      Exec("UPDATE tasks SET worker_id = $2 WHERE id = $1", {id, t.worker_id});
  }
  // A library `lib` and its scan `scan`, with `waiting` of its probes not yet done, and one file
  // of it per id in `files`.
  void ScannedLibrary(const std::string& lib, const std::string& scan, int64_t waiting,
                      const std::vector<std::string>& files) {
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $1, '/m/' || "
        "$1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
        {lib});
    // The scan has 10 probes in total and the number done is derived from that: a `waiting` of 2
    // stores 8 done. Keep `waiting` between 0 and 10. The figure is independent of the probe steps
    // queued, which a test adds itself with Probe.
    Exec(
        "INSERT INTO scans (id, root, library_id, state, created_at, updated_at, probe_total, "
        "probe_done) VALUES ($1, '/m/' || $2, $2, 'running', '2024-05-01T10:00:00Z', "
        "'2024-05-01T10:00:00Z', 10, $3)",
        {scan, lib, int64_t{10} - waiting});
    // Each file row ties a file id to its scan and library. A step reaches its library through its
    // file_id, so a file must be listed here before a step can be treated as belonging to that
    // library.
    for (const std::string& id : files) {
      Exec(
          "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
          "($1, $2, $3, $1 || '.mkv', 1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
          {id, scan, lib});
    }
  }
  // A probe of the file `file` by the scan `scan`.
  void Probe(const std::string& id, const std::string& scan, const std::string& file,
             const std::function<void(Task&)>& edit = {}) {
    // The reference captures hold because Step calls the lambda before it returns. The caller's
    // edit comes last and can override what a probe gets here, as the scenario with a probe in a
    // software slot does.
    Step(id, [&](Task& t) {
      t.source = kRulesSource;
      t.step_type = "probe";
      // The group carries the scan's id, so the probes of one scan form one group, and one of them
      // running is enough to make that group begun.
      t.group_id = "scan:" + scan;
      t.file_id = file;
      if (edit) edit(t);
    });
  }
  // A derived-media step of the client "kavrin" on the file `file`, in a software slot.
  void Derived(const std::string& id, const std::string& file,
               const std::function<void(Task&)>& edit = {}) {
    // No group is set, so such a step gains nothing from the rule for begun groups unless the edit
    // gives it one.
    Step(id, [&](Task& t) {
      t.step_type = "clip";
      t.slot_policy = "software";
      t.file_id = file;
      if (edit) edit(t);
    });
  }
  // Claims one step at a time for w1 until nothing comes (at most 10 times).
  Claimed ClaimAll(bool pinned_only, std::optional<FreeSlots> free,
                   const std::string& worker = "w1") {
    // The steps claimed are left assigned, so they go on filling slots, limits and reserves for
    // the claims after them. A scenario's expected list thus also states that nothing more could
    // be claimed once it ends.
    Claimed out;
    // The bound stops a claim that would keep returning steps from hanging the test. Keep an
    // expected list shorter than 10, or the loop ends before it has seen the empty claim.
    for (int i = 0; i < 10; ++i) {
      // The same `free` is sent every time and is not reduced by what was just claimed. The claim
      // has to set it against the steps already held: w1 with one software slot gets one software
      // step even though every call reports that slot free.
      auto r = S().tasks->Claim(Ctx(), 1, worker, pinned_only, free);
      EXPECT_TRUE(r) << r.error().Message();
      // A failed claim is recorded by the EXPECT above and ends the loop, so the result is not
      // read.
      if (!r || r->empty()) break;
      for (const Task& t : *r) out.emplace_back(t.id, t.slot);
    }
    return out;
  }
};

// Returns the step so that a caller can set one more field in the same expression, such as
// no_capable_worker. The default codec is one that w1 encodes in hardware; "av1" is passed where
// no worker, or only w2, should be capable.
Task& Encode(Task& t, const std::string& policy, const std::string& codec = "hevc") {
  t.slot_policy = "encode";
  t.hardware_policy = policy;
  t.video_codec = codec;
  return t;
}

// A step of the rule's run `run`, its group pinned to w1: a transcode encodes in software.
Task& InRun(Task& t, const std::string& run, const std::string& type) {
  t.source = kRulesSource;
  t.step_type = type;
  t.group_id = run;
  t.pinned_worker_id = "w1";
  // Only the transcode asks for an encode slot. A verify or score keeps the light policy, and what
  // ties it to the software slots is the claim's rule for the checks of a run, not its own slot
  // policy.
  if (type == "transcode") Encode(t, "software");
  return t;
}

// The same step running on w1, in the slot its kind takes.
Task& RunningInRun(Task& t, const std::string& run, const std::string& type) {
  InRun(t, run, type);
  t.state = kStateRunning;
  // Setting the worker here makes Step follow its insert with an UPDATE, because the insert alone
  // leaves the step unassigned.
  t.worker_id = "w1";
  // This step never goes through a claim, so the slot a claim would have recorded is written by
  // hand. Without it the encode would name no software slot as the one it holds.
  if (type == "transcode") t.slot = "software";
  return t;
}

// One row of the table: the setup runs on cleared tables with a fresh w1, then claims are made
// until none comes, and `want` must match in steps, order and slots.
struct Scenario {
  std::string name;
  std::function<void(ClaimTest&)> setup;
  bool pinned_only = false;
  // Absent means that the worker reports no free slots, and then slot counts do not bound the
  // claims: in the scenario of several libraries w1 takes three software steps with one software
  // slot. That is different from reporting zeros, with which nothing is claimed.
  std::optional<FreeSlots> free;
  Claimed want;
};

// The fields are the free software, hardware and light slots, in that order, and here they equal
// what w1 is configured with. A fourth field, left out here, is the room kept for probes.
const FreeSlots kRoomy{1, 2, 2};

std::vector<Scenario> Scenarios() {
  auto one_light = [](ClaimTest& f) { f.Step("a"); };
  auto worker_set = [one_light](std::string set) {
    // Captures by copy, because the returned function is stored in a Scenario and runs long after
    // worker_set has returned. The text in `set` becomes part of the SQL, so it is a full
    // assignment such as "paused = 1".
    return [one_light, set](ClaimTest& f) {
      f.Exec("UPDATE workers SET " + set + " WHERE id = 'w1'");
      one_light(f);
    };
  };
  // A light step of `source` running on w1, a yielding probe and another client's light step
  // waiting.
  auto held_beside_a_probe = [](std::string source) {
    // The held step takes one of w1's two light slots, so just one more step fits. With a reserve
    // of 1, a held step of "kavrin" fills the reserve and the yielding probe "y" gets the last
    // slot; a held step of "rules" does not, so the slot is kept for "n".
    return [source](ClaimTest& f) {
      f.Step("held", [&](Task& t) {
        t.source = source;
        t.state = kStateRunning;
        t.worker_id = "w1";
      });
      f.Step("y", [](Task& t) {
        t.source = "rules";
        t.step_type = "probe";
      });
      f.Step("n");
    };
  };
  // Two probes running on w1 and a light step waiting.
  auto two_probes_held = [](ClaimTest& f) {
    // Two running probes equal w1's two light slots. If the worker reports a probe room they are
    // not counted against the light slots and "x" starts; without a probe room they fill both and
    // "x" waits.
    for (const char* id : {"p1", "p2"}) {
      f.Step(id, [](Task& t) {
        t.source = "rules";
        t.step_type = "probe";
        t.state = kStateRunning;
        t.worker_id = "w1";
      });
    }
    f.Step("x");
  };
  // The entries are positional: name, setup, pinned-only flag, free slots, expected claims.
  // Swapping the order of steps in `want` changes the meaning of a scenario, since the claim order
  // is compared too.
  return {
      {"healthy worker claims", one_light, false, std::nullopt, {{"a", ""}}},
      {"disabled worker", worker_set("enabled = 0"), false, std::nullopt, {}},
      {"disabled worker, pinned-only", worker_set("enabled = 0"), true, std::nullopt, {}},
      {"three uncleared errors", worker_set("uncleared_error_count = 3"), false, std::nullopt, {}},
      {"two uncleared errors",
       worker_set("uncleared_error_count = 2"),
       false,
       std::nullopt,
       {{"a", ""}}},
      {"disk one byte short",
       [one_light](ClaimTest& f) {
         // One byte under the minimum keeps the worker out, and the next scenario with exactly the
         // minimum lets it in, so the pair fixes the comparison as "at least".
         f.Exec("UPDATE workers SET disk_free_bytes = $1", {kDefaultMinDiskFreeBytes - 1});
         one_light(f);
       },
       false,
       std::nullopt,
       {}},
      {"disk exactly the minimum",
       [one_light](ClaimTest& f) {
         f.Exec("UPDATE workers SET disk_free_bytes = $1", {kDefaultMinDiskFreeBytes});
         one_light(f);
       },
       false,
       std::nullopt,
       {{"a", ""}}},
      {"outdated version", worker_set("version_outdated = true"), false, std::nullopt, {}},
      {"media error", worker_set("media_error = 'share gone'"), false, std::nullopt, {}},
      {"paused worker", worker_set("paused = 1"), false, std::nullopt, {}},
      {"paused worker, pinned-only takes pinned steps only",
       [](ClaimTest& f) {
         // The pause stops ordinary claims, as the scenario before shows, but a claim for pinned
         // steps only still gets through. Of the three steps just the one pinned to w1 may come:
         // the unpinned one and the one pinned to w2 stay.
         f.Exec("UPDATE workers SET paused = 1");
         f.Worker("w2");
         f.Step("free");
         f.Step("mine", [](Task& t) { t.pinned_worker_id = "w1"; });
         f.Step("theirs", [](Task& t) { t.pinned_worker_id = "w2"; });
       },
       true,
       std::nullopt,
       {{"mine", ""}}},
      {"pinned steps of another worker are never taken",
       [](ClaimTest& f) {
         f.Worker("w2");
         f.Step("theirs", [](Task& t) { t.pinned_worker_id = "w2"; });
       },
       false,
       std::nullopt,
       {}},
      {"prefer takes hardware",
       [](ClaimTest& f) { f.Step("e", [](Task& t) { Encode(t, "prefer"); }); },
       false,
       kRoomy,
       {{"e", "hardware"}}},
      {"prefer falls to software when the hardware slots are full",
       [](ClaimTest& f) {
         // The two running encodes fill both hardware slots of w1, while the free slots sent with
         // the claim still say two. The expected software slot shows that the claim counts the
         // steps held in the database and does not rely on the report alone.
         for (const char* id : {"h1", "h2"}) {
           f.Step(id, [](Task& t) {
             Encode(t, "prefer");
             t.state = kStateRunning;
             t.worker_id = "w1";
             t.slot = "hardware";
           });
         }
         f.Step("e", [](Task& t) { Encode(t, "prefer"); });
       },
       false,
       kRoomy,
       {{"e", "software"}}},
      {"software policy never takes hardware",
       [](ClaimTest& f) { f.Step("e", [](Task& t) { Encode(t, "software"); }); },
       false,
       kRoomy,
       {{"e", "software"}}},
      {"require with no capable worker",
       [](ClaimTest& f) { f.Step("e", [](Task& t) { Encode(t, "require", "av1"); }); },
       false,
       kRoomy,
       {}},
      {"require with fallback and no capable worker runs in software",
       [](ClaimTest& f) {
         // The same step without the fallback setting is expected to wait in the scenario before
         // this one. The setting is what lets an encode that requires hardware run in software
         // when no worker can encode av1.
         f.Step("e", [](Task& t) { Encode(t, "require", "av1").no_capable_worker = "fallback"; });
       },
       false,
       kRoomy,
       {{"e", "software"}}},
      {"fallback waits while a capable worker has a free hardware slot",
       [](ClaimTest& f) {
         f.Worker("w2");
         // Replaces the whole capability document of w2, so it encodes av1 and nothing else. Its
         // two hardware slots are free, and w1 therefore has to leave the step to it although a
         // software slot is open on w1.
         f.Exec(
             "UPDATE workers SET capabilities = '{\"vaapi\": {\"encoders\": [\"av1\"]}}' "
             "WHERE id = 'w2'");
         f.Step("e", [](Task& t) { Encode(t, "require", "av1").no_capable_worker = "fallback"; });
       },
       false,
       kRoomy,
       {}},
      {"fallback runs while the capable worker's hardware slots are full",
       [](ClaimTest& f) {
         f.Worker("w2");
         // With a single hardware slot on w2, the one running step "busy" is enough to fill it.
         // The capable worker then cannot take the step soon, and w1 may run it in software.
         f.Exec(
             "UPDATE workers SET capabilities = '{\"vaapi\": {\"encoders\": [\"av1\"]}}', "
             "hardware_slots = 1 WHERE id = 'w2'");
         f.Step("busy", [](Task& t) {
           Encode(t, "require", "av1");
           t.state = kStateRunning;
           t.worker_id = "w2";
           t.slot = "hardware";
         });
         f.Step("e", [](Task& t) { Encode(t, "require", "av1").no_capable_worker = "fallback"; });
       },
       false,
       kRoomy,
       {{"e", "software"}}},
      {"fallback runs while the capable worker is disabled",
       [](ClaimTest& f) {
         f.Worker("w2");
         // A worker that is not enabled does not count as capable, even with the right encoder and
         // free slots, so the step does not wait for it.
         f.Exec(
             "UPDATE workers SET capabilities = '{\"vaapi\": {\"encoders\": [\"av1\"]}}', "
             "enabled = 0 WHERE id = 'w2'");
         f.Step("e", [](Task& t) { Encode(t, "require", "av1").no_capable_worker = "fallback"; });
       },
       false,
       kRoomy,
       {{"e", "software"}}},
      {"the reserve never takes the last hardware slot",
       [](ClaimTest& f) {
         // A reserve of 1 out of 1 hardware slot would leave a yielding client nothing at all. The
         // step is expected to get that slot anyway, and with no software slots it could not have
         // fallen back to software instead.
         f.Exec("UPDATE workers SET hardware_slots = 1, software_slots = 0");
         f.Step("e", [](Task& t) { Encode(t, "prefer").source = "rules"; });
       },
       false,
       FreeSlots{0, 1, 0},
       {{"e", "hardware"}}},
      {"a yielding light step leaves the reserved light slot, then takes the one beside it",
       [](ClaimTest& f) {
         // One light slot is reported free and one is reserved, so the first claim passes over "y"
         // and takes "n". The step "n" then fills the reserve, and the second claim may give "y"
         // the remaining light slot of the two.
         f.Step("y", [](Task& t) { t.source = "rules"; });
         f.Step("n");
       },
       false,
       FreeSlots{0, 0, 1},
       {{"n", ""}, {"y", ""}}},
      // The other client's step running on the worker holds the reserve already: the last light
      // slot goes to a library's new probe, not to the other client's next derived step.
      {"the reserve the other clients fill leaves the last light slot to a yielding probe",
       held_beside_a_probe("kavrin"),
       false,
       FreeSlots{0, 0, 1},
       {{"y", ""}}},
      // Probes held in a worker's probe room leave its light slots to the other light steps; a
      // worker that keeps no such room counts them in its light slots.
      {"held probes of the probe room leave the light slots to others",
       two_probes_held,
       false,
       FreeSlots{0, 0, 2, 0},
       {{"x", ""}}},
      {"held probes fill the light slots of a worker without a probe room",
       two_probes_held,
       false,
       FreeSlots{0, 0, 2},
       {}},
      {"a yielding step held on the worker fills no reserve",
       held_beside_a_probe("rules"),
       false,
       FreeSlots{0, 0, 1},
       {{"n", ""}}},
      {"capabilities and operations",
       [](ClaimTest& f) {
         f.Step("ocr", [](Task& t) { t.required_capability = "ocr"; });
         f.Step("gpu", [](Task& t) { t.required_capability = "gpu"; });
         // Read as a JSON path this would find the vaapi entry of the worker. It must not be
         // claimed, so a required capability has to be matched as a plain name.
         f.Step("path", [](Task& t) { t.required_capability = "$.vaapi"; });
         f.Step("op1");
         f.Step("op2");
         // The operation is written directly to the row after the insert. The worker lists
         // "scan@1" only, so "scan@2" does not match: the part after the @ counts as well as the
         // name.
         f.Exec("UPDATE tasks SET operation = 'scan@1' WHERE id = 'op1'");
         f.Exec("UPDATE tasks SET operation = 'scan@2' WHERE id = 'op2'");
       },
       false,
       std::nullopt,
       {{"ocr", ""}, {"op1", ""}}},
      {"memory minimum",
       [](ClaimTest& f) {
         // The limit is inclusive: a step needing 1000 bytes fits a worker with 1000, one needing
         // 1001 does not. The scenario after this one leaves the size unset, and there even a step
         // needing 1 TiB is claimed.
         f.Exec("UPDATE workers SET mem_total_bytes = 1000");
         f.Step("big", [](Task& t) { t.min_memory_bytes = 1001; });
         f.Step("fits", [](Task& t) { t.min_memory_bytes = 1000; });
       },
       false,
       std::nullopt,
       {{"fits", ""}}},
      {"unknown memory takes any step",
       [](ClaimTest& f) { f.Step("big", [](Task& t) { t.min_memory_bytes = int64_t{1} << 40; }); },
       false,
       std::nullopt,
       {{"big", ""}}},
      {"a paused client's steps wait unless they drain",
       [](ClaimTest& f) {
         // The pause belongs to the client, but each step decides what it means. With "hold" a
         // waiting step stays in the queue; with "none" it is still claimed, so the queue drains.
         f.Exec("UPDATE clients SET paused = true WHERE name = 'kavrin'");
         f.Step("hold", [](Task& t) { t.pause_mode = "hold"; });
         f.Step("drain", [](Task& t) { t.pause_mode = "none"; });
       },
       false,
       std::nullopt,
       {{"drain", ""}}},
      {"steps with dependencies wait",
       [](ClaimTest& f) {
         // The dependency has already succeeded and "b" is still expected to wait. A claim goes by
         // the step's own dependency list and does not work out whether the steps in it are
         // finished.
         f.Step("first", [](Task& t) { t.state = kStateSucceeded; });
         f.Step("b", [](Task& t) { t.depends_on = {"first"}; });
       },
       false,
       std::nullopt,
       {}},
      {"a full limit holds its steps back",
       [](ClaimTest& f) {
         f.Exec("INSERT INTO step_limits (name, max_running) VALUES ('one', 1)");
         f.Step("running", [](Task& t) {
           t.state = kStateRunning;
           // The worker w9 is not the one claiming and has no row among the workers here. The
           // limit counts running steps wherever they run, so one of them fills a limit of 1 for
           // w1 too.
           t.worker_id = "w9";
           t.limits = {"one"};
         });
         f.Step("limited", [](Task& t) { t.limits = {"one"}; });
         f.Step("free");
       },
       false,
       std::nullopt,
       {{"free", ""}}},
      {"unreachable library root",
       [](ClaimTest& f) {
         f.Exec(
             "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', "
             "'TV', '/media/tv', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
         // The library is known under two roots, its own path and the api_root for this worker,
         // and a source under either one is out of reach for w1.
         f.Exec(
             "INSERT INTO worker_unreachable_libraries (worker_id, library_id, api_root, "
             "reason) VALUES ('w1', 'L', '/mnt/tv', 'gone')");
         f.Step("inside", [](Task& t) { t.src_path = "/media/tv/x.mkv"; });
         // A source equal to the root itself is blocked like one below it, so a check for the root
         // followed by a slash would not be enough alone.
         f.Step("root", [](Task& t) { t.src_path = "/media/tv"; });
         f.Step("api", [](Task& t) { t.src_path = "/mnt/tv/y.mkv"; });
         // Shares the characters "/media/tv" with the blocked root but continues with "2" instead
         // of a slash. The comparison has to end at a path boundary, or a neighbouring directory
         // would be blocked as well.
         f.Step("sibling", [](Task& t) { t.src_path = "/media/tv2/x.mkv"; });
       },
       false,
       std::nullopt,
       {{"sibling", ""}}},
      // A worker with room for software steps only cannot take the light probes; the derived
      // media of their library wait for them all the same.
      {"derived media wait for the probes of their library",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 2, {"f1", "f2"});
         f.ScannedLibrary("shows", "s2", 0, {"e1"});
         f.Probe("probe", "s1", "f2");
         // Older than "episode" by an hour and fit for the free software slot, yet it is held back
         // by the waiting probe of its library. The library "shows" has none waiting, so its newer
         // step goes.
         f.Derived("clip", "f1");
         f.Derived("episode", "e1",
                   [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z"); });
       },
       false,
       FreeSlots{1, 0, 0},
       {{"episode", "software"}}},
      {"derived media go once their library's probes are all taken",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 1, {"f1", "f2"});
         // A running probe counts as taken. The wait ends when no probe is left to hand out, not
         // when the last one has finished, so the clip may start beside it.
         f.Probe("probe", "s1", "f2", [](Task& t) {
           t.state = kStateRunning;
           t.worker_id = "w1";
         });
         f.Derived("clip", "f1");
       },
       false,
       FreeSlots{1, 0, 0},
       {{"clip", "software"}}},
      {"probes go ahead of older derived media",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 2, {"f1", "f2", "f3"});
         // An hour older than both probes, so age alone would put it first. It is expected only
         // after both probes have been assigned.
         f.Derived("clip", "f1");
         for (const std::string id : {"f2", "f3"}) {
           f.Probe("probe-" + id, "s1", id,
                   [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z"); });
         }
       },
       false,
       std::nullopt,
       {{"probe-f2", ""}, {"probe-f3", ""}, {"clip", "software"}}},
      // The client of the derived media does not yield to the rules, whose probes yield: a
      // library's new files are probed first all the same, a step asked for at a higher priority
      // too. Claimed one at a time with the light room reported, and without it.
      {"a library's probes go ahead of another library's derived media",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 0, {"f1"});
         f.ScannedLibrary("shows", "s2", 1, {"e1"});
         f.Derived("print", "f1", [](Task& t) { t.slot_policy = "light"; });
         // The probe comes from a client that yields and is newer than "print", two reasons to go
         // second. The rule that a library's new files are probed first outweighs both.
         f.Probe("e-probe", "s2", "e1",
                 [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z"); });
       },
       false,
       FreeSlots{0, 0, 2},
       {{"e-probe", ""}, {"print", ""}}},
      {"probes go ahead of a step asked for, and that ahead of the background",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 0, {"f1"});
         f.ScannedLibrary("shows", "s2", 1, {"e1"});
         f.Derived("print", "f1", [](Task& t) { t.slot_policy = "light"; });
         // The newest of the three but with priority 10, which puts it ahead of "print". It still
         // comes after the probe, because probes are placed before priority is compared.
         f.Derived("asked", "f1", [](Task& t) {
           t.slot_policy = "light";
           t.priority = 10;
           t.created_at = *base::ParseRFC3339("2024-05-01T12:00:00Z");
         });
         f.Probe("e-probe", "s2", "e1",
                 [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z"); });
       },
       false,
       std::nullopt,
       {{"e-probe", ""}, {"asked", ""}, {"print", ""}}},
      // The other clients' steps are read per library: the best of every library, and of the
      // steps of no library, in one order.
      {"order: the steps of several libraries and of none",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 0, {"f1"});
         f.ScannedLibrary("shows", "s2", 0, {"e1"});
         f.Derived("late", "f1",
                   [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T12:00:00Z"); });
         f.Derived("early", "e1",
                   [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z"); });
         // Has no file and hence no library. After "urgent" with its priority of 5, the rest
         // follow by age across all sources: 11:00 "early", 11:30 "bare", 12:00 "late".
         f.Step("bare",
                [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-01T11:30:00Z"); });
         f.Derived("urgent", "f1", [](Task& t) {
           t.priority = 5;
           t.created_at = *base::ParseRFC3339("2024-05-01T13:00:00Z");
         });
       },
       false,
       std::nullopt,
       {{"urgent", "software"}, {"early", "software"}, {"bare", ""}, {"late", "software"}}},
      {"a rules step is not held for its library's probes",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 2, {"f1", "f2"});
         f.Probe("probe", "s1", "f2");
         // Same library and same waiting probe that would hold a derived step of "kavrin". The
         // hold does not apply to steps of the rules, so this one takes the software slot.
         f.Step("rule", [](Task& t) {
           t.source = kRulesSource;
           t.slot_policy = "software";
           t.file_id = "f1";
         });
       },
       false,
       FreeSlots{1, 0, 0},
       {{"rule", "software"}}},
      {"unreachable output root",
       [](ClaimTest& f) {
         f.Exec(
             "INSERT INTO worker_unreachable_output_roots (worker_id, api_root, reason) "
             "VALUES ('w1', '/out', 'gone')");
         f.Step("blocked", [](Task& t) { t.dst_path = "/out/a.mkv"; });
         // Only shares leading characters with "/out". As with the library roots, the blocked
         // output root covers paths beneath it and not names that happen to begin alike.
         f.Step("other", [](Task& t) { t.dst_path = "/outer/a.mkv"; });
         f.Step("none");
       },
       false,
       std::nullopt,
       {{"none", ""}, {"other", ""}}},
      {"a slow share holds back group openings under a share limit",
       [](ClaimTest& f) {
         f.Exec(
             "INSERT INTO step_limits (name, max_running, path) VALUES ('share:nas', 5, "
             "'/nas'), ('plain', 5, '')");
         // The checks are stamped from the real clock, unlike the fixed dates elsewhere, and lie
         // one millisecond apart: now, now - 1 and now - 2.
         const int64_t now = base::UnixMillis(base::Now());
         for (int i = 0; i < 3; ++i) {
           f.Exec(
               "INSERT INTO media_checks (worker_id, at_ms, outcome) VALUES ('w1', $1, "
               "'timeout')",
               {now - i});
         }
         // Both conditions meet here: it opens a group and it falls under the limit of the slow
         // share. Each of the other two steps meets one of them and is claimed, with "opens-plain"
         // last because steps that open a group sort behind the rest.
         f.Step("opens-share", [](Task& t) {
           t.opens_group = true;
           t.group_id = "g1";
           t.limits = {"share:nas"};
         });
         f.Step("opens-plain", [](Task& t) {
           t.opens_group = true;
           t.group_id = "g2";
           t.limits = {"plain"};
         });
         f.Step("share-only", [](Task& t) { t.limits = {"share:nas"}; });
       },
       false,
       std::nullopt,
       {{"share-only", ""}, {"opens-plain", ""}}},
      {"a group opening waits while held encodes fill the run capacity",
       [](ClaimTest& f) {
         // One software and no hardware slot make a run capacity of 1. The waiting encode pinned
         // to w1 already uses it up, so no new group may be opened, although two light slots are
         // free for the step that would do so.
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0");
         f.Step("held", [](Task& t) {
           // This encode is itself not claimable here, since the claim reports no free software or
           // hardware slot. The expected list is therefore empty and does not merely lack
           // "localize".
           Encode(t, "prefer");
           t.group_id = "g0";
           t.pinned_worker_id = "w1";
         });
         f.Step("localize", [](Task& t) {
           t.opens_group = true;
           t.group_id = "g1";
         });
       },
       false,
       FreeSlots{0, 0, 2},
       {}},
      {"a group opening claims while the run capacity has room",
       [](ClaimTest& f) {
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0");
         f.Step("localize", [](Task& t) {
           t.opens_group = true;
           t.group_id = "g1";
         });
       },
       false,
       FreeSlots{0, 0, 2},
       {{"localize", ""}}},
      // A run's checks (its verify and its score) take a software slot between them, although
      // they run in light slots: they never start beside encodes that fill the software slots.
      {"a run's checks wait while an encode fills the software slot, other light steps do not",
       [](ClaimTest& f) {
         // The concurrency of 4 keeps light slots plentiful, so that only the rule on checks can
         // hold a step back. The encode fills the single software slot; "verify" and "score" wait
         // for it, while "other", which belongs to no run, starts.
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0, concurrency = 4");
         f.Step("encode", [](Task& t) { RunningInRun(t, "r1", "transcode"); });
         f.Step("verify", [](Task& t) { InRun(t, "r0", "verify"); });
         f.Step("score", [](Task& t) { InRun(t, "r0", "score"); });
         f.Step("other");
       },
       false,
       FreeSlots{0, 0, 4},
       {{"other", ""}}},
      {"a run's checks take the free software slot, and the next encode waits for them",
       [](ClaimTest& f) {
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0, concurrency = 4");
         // Its id sorts before those of the checks, so by id alone the encode would start first.
         // It has to wait instead: the two checks of r1 take up the only software slot together.
         f.Step("a-encode", [](Task& t) { InRun(t, "r2", "transcode"); });
         f.Step("verify", [](Task& t) { InRun(t, "r1", "verify"); });
         f.Step("score", [](Task& t) { InRun(t, "r1", "score"); });
       },
       false,
       FreeSlots{1, 0, 4},
       {{"score", ""}, {"verify", ""}}},
      {"a check joins its run's check in the slot that check holds",
       [](ClaimTest& f) {
         // Two software slots: the encode of r2 holds one and the running verify of r1 stands for
         // the other. The score of r1 shares its run's slot and starts, while the encode of r3 and
         // the verify of r4 would each need a third.
         f.Exec("UPDATE workers SET software_slots = 2, hardware_slots = 0, concurrency = 4");
         f.Step("encode", [](Task& t) { RunningInRun(t, "r2", "transcode"); });
         f.Step("verify", [](Task& t) { RunningInRun(t, "r1", "verify"); });
         f.Step("score", [](Task& t) { InRun(t, "r1", "score"); });
         f.Step("next-encode", [](Task& t) { InRun(t, "r3", "transcode"); });
         f.Step("next-verify", [](Task& t) { InRun(t, "r4", "verify"); });
       },
       false,
       FreeSlots{1, 0, 4},
       {{"score", ""}}},
      {"with nothing encoding, every run's checks start at once",
       [](ClaimTest& f) {
         // One software slot and checks of three runs, yet all start. The sharing of software
         // slots between checks matters only while an encode is competing for them.
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0, concurrency = 4");
         f.Step("verify", [](Task& t) { RunningInRun(t, "r1", "verify"); });
         f.Step("verify-2", [](Task& t) { InRun(t, "r2", "verify"); });
         f.Step("score-3", [](Task& t) { InRun(t, "r3", "score"); });
       },
       false,
       FreeSlots{1, 0, 4},
       {{"score-3", ""}, {"verify-2", ""}}},
      {"a frozen encode holds no check back",
       [](ClaimTest& f) {
         f.Exec("UPDATE workers SET software_slots = 1, hardware_slots = 0, concurrency = 4");
         f.Exec("UPDATE clients SET paused = true WHERE name = 'rules'");
         f.Step("encode", [](Task& t) {
           RunningInRun(t, "r1", "transcode");
           // With its client paused and this mode, the encode is frozen and no longer counts as
           // filling the software slot. The verify belongs to the same paused client but keeps the
           // default mode "none", so it can still be claimed.
           t.pause_mode = "freeze";
         });
         f.Step("verify", [](Task& t) { InRun(t, "r0", "verify"); });
       },
       false,
       FreeSlots{0, 0, 4},
       {{"verify", ""}}},
      {"encodes in hardware hold no check back",
       [](ClaimTest& f) {
         f.Exec("UPDATE workers SET software_slots = 0, hardware_slots = 1, concurrency = 4");
         f.Step("encode", [](Task& t) {
           RunningInRun(t, "r1", "transcode");
           // Must follow RunningInRun, which sets the software policy and slot for a transcode;
           // this call and the line after it replace both. In the other order the encode would end
           // up in a software slot.
           Encode(t, "prefer");
           t.slot = "hardware";
         });
         f.Step("verify", [](Task& t) { InRun(t, "r0", "verify"); });
       },
       false,
       FreeSlots{0, 0, 4},
       {{"verify", ""}}},
      // The eight ordering keys, each deciding a tie of the keys before it.
      {"order: pinned first",
       [](ClaimTest& f) {
         // A priority of 10 would win on its own, so the result shows that being pinned is
         // compared before priority.
         f.Step("loose", [](Task& t) { t.priority = 10; });
         f.Step("pinned", [](Task& t) { t.pinned_worker_id = "w1"; });
       },
       false,
       std::nullopt,
       {{"pinned", ""}, {"loose", ""}}},
      {"order: non-yielding clients first",
       [](ClaimTest& f) {
         // Given the higher priority, 10 against -1, so that only the client's yielding can place
         // it second.
         f.Step("yields", [](Task& t) {
           t.source = "rules";
           t.priority = 10;
         });
         f.Step("keeps", [](Task& t) { t.priority = -1; });
       },
       false,
       std::nullopt,
       {{"keeps", ""}, {"yields", ""}}},
      {"order: non-negative priority before a begun group",
       [](ClaimTest& f) {
         // Exists only to make the group "g" a begun one. The step "begun" then has that advantage
         // but a negative priority, and the plain step with priority 0 still goes first.
         f.Step("done", [](Task& t) {
           t.group_id = "g";
           t.state = kStateSucceeded;
         });
         f.Step("begun", [](Task& t) {
           t.group_id = "g";
           t.priority = -1;
         });
         f.Step("plain", [](Task& t) { t.priority = 0; });
       },
       false,
       std::nullopt,
       {{"plain", ""}, {"begun", ""}}},
      {"order: a begun group before higher priority",
       [](ClaimTest& f) {
         f.Step("done", [](Task& t) {
           t.group_id = "g";
           t.state = kStateSucceeded;
         });
         f.Step("begun", [](Task& t) { t.group_id = "g"; });
         // Both priorities are non-negative, so the earlier key on the sign ties. The begun group
         // then decides, and 50 against 0 is never reached.
         f.Step("urgent", [](Task& t) { t.priority = 50; });
       },
       false,
       std::nullopt,
       {{"begun", ""}, {"urgent", ""}}},
      {"order: higher priority first",
       [](ClaimTest& f) {
         f.Step("low", [](Task& t) { t.priority = 1; });
         f.Step("high", [](Task& t) { t.priority = 2; });
       },
       false,
       std::nullopt,
       {{"high", ""}, {"low", ""}}},
      {"order: steps that open a group last",
       [](ClaimTest& f) {
         // The id "opens" sorts before "plain", so the order expected here cannot come from the
         // tie-break on ids.
         f.Step("opens", [](Task& t) {
           t.opens_group = true;
           t.group_id = "g";
         });
         f.Step("plain");
       },
       false,
       std::nullopt,
       {{"plain", ""}, {"opens", ""}}},
      {"order: older first",
       [](ClaimTest& f) {
         // The name sorts first while the date is a day later, which sets age against id and shows
         // that age is compared first.
         f.Step("a-new",
                [](Task& t) { t.created_at = *base::ParseRFC3339("2024-05-02T00:00:00Z"); });
         f.Step("b-old");
       },
       false,
       std::nullopt,
       {{"b-old", ""}, {"a-new", ""}}},
      {"order: a library's walk, then probes, then derived media, whatever their age",
       [](ClaimTest& f) {
         auto older = [](Task& t) { t.created_at = *base::ParseRFC3339("2024-04-01T00:00:00Z"); };
         f.Step("derived-old", older);
         f.Step("film-walk", [](Task& t) {
           t.step_type = "scan";
           t.group_id = "scan:films";
           t.state = kStateSucceeded;
         });
         f.Step("film-probe", [](Task& t) {
           t.step_type = "probe";
           t.group_id = "scan:films";
         });
         // This succeeded step makes the group "file:1" begun. That lifts "derived-begun" above
         // "derived-old", which has the same date, but not above the walk and the probe.
         f.Step("derived-done", [](Task& t) {
           t.group_id = "file:1";
           t.state = kStateSucceeded;
         });
         f.Step("derived-begun", [older](Task& t) {
           older(t);
           t.group_id = "file:1";
         });
         // The newest step of all, and in a group that has not begun. It still goes first, because
         // finding a library's files comes before probing and before derived media.
         f.Step("show-walk", [](Task& t) {
           t.step_type = "scan";
           t.group_id = "scan:shows";
           t.created_at = *base::ParseRFC3339("2024-05-02T00:00:00Z");
         });
       },
       false,
       std::nullopt,
       {{"show-walk", ""}, {"film-probe", ""}, {"derived-begun", ""}, {"derived-old", ""}}},
      {"order: the probes of two scans take turns",
       [](ClaimTest& f) {
         // The first scan's probes were queued first, and one of them is running already.
         f.WalkedScans({"a2", "a3", "b1", "b2"});
         // Scan a already holds one probe and b none, so b1 goes first. Then each holds one and
         // the older a2 goes; a has two against one, so b2; at two each, a3.
         f.Step("a1", [](Task& t) {
           t.step_type = "probe";
           t.group_id = "scan:a";
           t.state = kStateRunning;
           t.worker_id = "w1";
         });
       },
       false,
       std::nullopt,
       {{"b1", ""}, {"a2", ""}, {"b2", ""}, {"a3", ""}}},
      {"order: the probes of the scan that has done fewer go first, none being held",
       [](ClaimTest& f) {
         // The first scan has done five probes, one at a time; the second's walk has just ended.
         for (const std::string lib : {"a", "b"}) {
           // No probe is held, so the stored counts decide: a has 5 done and b has 0. After b1 is
           // taken it is still 1 against 5, so b2 follows, and only then a6 and a7 although they
           // were queued earlier.
           f.Exec(
               "INSERT INTO scans (id, root, state, created_at, updated_at, probe_total, "
               "probe_done) VALUES ('" +
               lib +
               "', '/media', 'completed', '2024-05-01T00:00:00Z', "
               "'2024-05-01T00:00:00Z', 7, " +
               (lib == "a" ? "5" : "0") + ")");
         }
         f.WalkedScans({"a6", "a7", "b1", "b2"});
       },
       false,
       std::nullopt,
       {{"b1", ""}, {"b2", ""}, {"a6", ""}, {"a7", ""}}},
      {"order: a begun group's steps in the group's order whatever their slot policies",
       [](ClaimTest& f) {
         f.Step("g-done", [](Task& t) {
           t.group_id = "file:1";
           t.state = kStateSucceeded;
         });
         f.Step("g-probe", [](Task& t) {
           t.step_type = "probe";
           t.group_id = "file:1";
         });
         // Within a begun group the kind of step and its slot policy do not matter: the priority
         // of 1 puts the clip before the probe, which outside such a group would have gone first.
         f.Step("g-clip", [](Task& t) {
           t.step_type = "clip";
           t.slot_policy = "software";
           t.priority = 1;
           t.group_id = "file:1";
         });
       },
       false,
       std::nullopt,
       {{"g-clip", "software"}, {"g-probe", ""}}},
      {"a worker without light room takes a begun scan's other steps, not its probes",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 3, {"f1", "f2", "f3", "f4"});
         f.Probe("p-running", "s1", "f1", [](Task& t) {
           t.state = kStateRunning;
           t.worker_id = "w1";
         });
         f.Probe("p-waiting", "s1", "f2");
         // The only step that fits: "p-waiting" needs a light slot and none is reported, and
         // "clip" is derived media whose library still has probes waiting. A probe in a software
         // slot must not be passed over along with the light ones.
         f.Probe("p-software", "s1", "f3", [](Task& t) { t.slot_policy = "software"; });
         f.Derived("clip", "f4");
       },
       false,
       FreeSlots{1, 0, 0},
       {{"p-software", "software"}}},
      {"the probes of a scan not begun go ahead of the rules' older steps",
       [](ClaimTest& f) {
         f.ScannedLibrary("films", "s1", 2, {"f1", "f2"});
         f.Step("run-old", [](Task& t) {
           t.source = kRulesSource;
           t.step_type = "transcode";
           t.group_id = "run1";
           t.created_at = *base::ParseRFC3339("2024-04-01T00:00:00Z");
         });
         // Queued before p1, so the expected p1, p2 does not follow from the order of insertion.
         // No step of this scan has started, yet its probes go ahead of "run-old", which is a
         // month older.
         f.Probe("p2", "s1", "f2");
         f.Probe("p1", "s1", "f1");
         f.Step("run-new", [](Task& t) {
           t.source = kRulesSource;
           t.step_type = "transcode";
           t.group_id = "run2";
           t.created_at = *base::ParseRFC3339("2024-06-01T00:00:00Z");
         });
       },
       false,
       std::nullopt,
       {{"p1", ""}, {"p2", ""}, {"run-old", ""}, {"run-new", ""}}},
      {"order: smaller id last tie-break",
       [](ClaimTest& f) {
         // Inserted in reverse, so that a claim returning rows in insertion order would fail.
         f.Step("b");
         f.Step("a");
       },
       false,
       std::nullopt,
       {{"a", ""}, {"b", ""}}},
  };
}

TEST_P(ClaimTest, Scenarios) {
  for (const Scenario& sc : Scenarios()) {
    // All scenarios run inside one test, so the name is attached to any failure message; otherwise
    // a mismatch would not tell which entry it came from.
    SCOPED_TRACE(sc.name);
    // Rows that refer to others are removed before the ones they refer to: files name a scan and a
    // library, and scans name a library. A new table filled by a scenario has to be emptied here
    // too, or its rows leak into the scenarios that follow.
    Exec("DELETE FROM media_checks");
    Exec("DELETE FROM worker_unreachable_libraries");
    Exec("DELETE FROM worker_unreachable_output_roots");
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM step_limits");
    Exec("DELETE FROM files");
    Exec("DELETE FROM scans");
    Exec("DELETE FROM libraries");
    Exec("DELETE FROM workers WHERE id <> 'w1'");
    Exec("DELETE FROM workers");
    // Clients are not deleted between scenarios, so a pause set by one of them has to be undone by
    // hand.
    Exec("UPDATE clients SET paused = false");
    // Creating w1 anew resets each column a scenario may have changed, such as its slots, error
    // count or capabilities.
    Worker("w1");
    sc.setup(*this);
    // A failed ASSERT in a helper returns only from that helper. Without this check the claims
    // would run on a half-built setup and report a misleading mismatch.
    if (HasFatalFailure()) return;
    EXPECT_EQ(ClaimAll(sc.pinned_only, sc.free), sc.want);
  }
}

// A yielding client's steps come after the others' even when its yielding changes after they were
// queued: a client added, changed or removed later, or a step moved to another client.
// The claim takes the steps of groups that have begun first; the database marks exactly the
// groups that have begun and still hold a waiting step, whatever moves their steps, so that many
// finished groups add no mark.
TEST_P(ClaimTest, BegunGroupsAreMarkedAsTheirStepsMove) {
  // Reads the marks the database keeps, as "source/group" in sorted order. If the query fails, the
  // failure is recorded and an empty list is returned.
  auto marks = [&] {
    std::vector<std::string> out;
    auto rows = Pool().Query(
        Ctx(), "SELECT source || '/' || group_id FROM begun_groups ORDER BY source, group_id", {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while ((*rows)->Next()) {
      std::string m;
      EXPECT_TRUE((*rows)->Scan({&m}));
      out.push_back(m);
    }
    return out;
  };
  // Works out the same list from the steps themselves: groups with at least one step assigned,
  // running or succeeded and at least one pending. It is the independent definition that the
  // stored marks are held against.
  auto defined = [&] {
    std::vector<std::string> out;
    auto rows = Pool().Query(
        Ctx(),
        "SELECT DISTINCT g.source || '/' || g.group_id, g.source, g.group_id FROM tasks g WHERE "
        "g.group_id <> '' AND g.state IN ('assigned', 'running', 'succeeded') AND EXISTS (SELECT "
        "1 FROM tasks p WHERE p.source = g.source AND p.group_id = g.group_id AND p.state = "
        "'pending') ORDER BY g.source, g.group_id",
        {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while ((*rows)->Next()) {
      std::string m, source, group;
      // The source and group are read and dropped. They are selected because PostgreSQL requires
      // the sort keys of a SELECT DISTINCT to be in the select list.
      EXPECT_TRUE((*rows)->Scan({&m, &source, &group}));
      out.push_back(m);
    }
    return out;
  };
  // Two hundred finished groups, each of two succeeded steps.
  for (int i = 0; i < 200; ++i) {
    for (const char* n : {"a", "b"}) {
      Step("done" + std::to_string(i) + n, [&](Task& t) {
        t.group_id = "done" + std::to_string(i);
        t.state = kStateSucceeded;
      });
    }
  }
  // An older group not begun, and a newer one begun: its waiting step goes first.
  Step("old1", [](Task& t) {
    t.group_id = "old";
    t.created_at = *base::ParseRFC3339("2024-05-01T09:00:00Z");
  });
  Step("old2", [](Task& t) {
    t.group_id = "old";
    t.created_at = *base::ParseRFC3339("2024-05-01T09:00:00Z");
  });
  Step("new1", [](Task& t) {
    t.group_id = "new";
    t.state = kStateSucceeded;
  });
  Step("new2", [](Task& t) { t.group_id = "new"; });
  EXPECT_EQ(marks(), (std::vector<std::string>{"kavrin/new"}));

  auto set = [&](const std::string& id, const char* state) {
    auto st = S().tasks->UpdateState(Ctx(), id, state, "");
    ASSERT_TRUE(st) << st.error().Message();
  };
  // The moves build on one another: each starts from the state the previous one left, so inserting
  // or reordering entries changes what the later ones mean.
  struct Move {
    std::string name;
    std::function<void()> apply;
    std::vector<std::string> want;
  };
  const std::vector<Move> moves = {
      {"the begun group's step claimed first",
       [&] {
         // The claim prefers the begun group although "old" was queued an hour earlier. Once
         // "new2" is assigned the group has no waiting step left, and its mark must go.
         auto got = S().tasks->Claim(Ctx(), 1, "w1", false, std::nullopt);
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_EQ(got->size(), 1u);
         EXPECT_EQ((*got)[0].id, "new2");
       },
       {}},
      {"then the older group's", [&] { ClaimAll(false, std::nullopt); }, {}},
      {"a step of the older group back to waiting",
       [&] { set("old2", kStatePending); },
       {"kavrin/old"}},
      {"its other step failed", [&] { set("old1", kStateFailed); }, {}},
      {"its other step retried",
       [&] {
         // Before this, "old1" is failed, which does not count as begun. Back to pending, both
         // steps of the group wait and neither has started, so no mark is due.
         auto st = S().tasks->InQueueTx(Ctx(), [&](QueueTx& q) {
           return q.ResetStep(Ctx(), "old1", {.state = kStatePending});
         });
         ASSERT_TRUE(st) << st.error().Message();
       },
       {}},
      {"a new step in a finished group",
       [&] { Step("done7c", [](Task& t) { t.group_id = "done7"; }); },
       {"kavrin/done7"}},
      {"that step cancelled",
       [&] {
         // The call must succeed and also report true. With "done7c" no longer pending the group
         // has nothing waiting, and its mark has to disappear.
         auto c = S().tasks->Cancel(Ctx(), "done7c", "not wanted");
         ASSERT_TRUE(c && *c);
       },
       {}},
      {"a waiting step in a finished group",
       [&] { set("done8a", kStatePending); },
       {"kavrin/done8"}},
      {"the group's other step deleted",
       [&] {
         // The remaining step "done8a" was put back to pending by the move before. Deleting the
         // only finished step leaves a group that has not begun, so a deletion has to update the
         // marks as well.
         auto d = S().tasks->Delete(Ctx(), "done8b");
         ASSERT_TRUE(d && *d);
       },
       {}},
  };
  for (const Move& m : moves) {
    m.apply();
    // An ASSERT inside a move only leaves its lambda, so the test stops here. Going on would check
    // the later moves from the wrong starting state.
    if (HasFatalFailure()) return;
    EXPECT_EQ(marks(), m.want) << m.name;
    // Two checks on purpose: the line before compares with the list written out for this move,
    // this one with the list computed from the steps.
    EXPECT_EQ(marks(), defined()) << m.name;
  }
}

TEST_P(ClaimTest, StepsFollowTheirClientsYielding) {
  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::vector<std::string> want;
  };
  // Turns the source of step "a" into a yielding client. Each case starts without this client, so
  // the statement can be run again without meeting its own earlier row.
  const std::string add_night =
      "INSERT INTO clients (name, display_name, yields) VALUES ('night', 'Night', true)";
  const std::vector<Case> cases = {
      {"no client yields", {}, {"a", "b"}},
      {"a client added later yields", {add_night}, {"b", "a"}},
      {"a client stops yielding",
       {add_night, "UPDATE clients SET yields = false WHERE name = 'night'"},
       {"a", "b"}},
      {"a client removed", {add_night, "DELETE FROM clients WHERE name = 'night'"}, {"a", "b"}},
      {"a step moved to a yielding client",
       {"UPDATE tasks SET source = 'rules' WHERE id = 'a'"},
       {"b", "a"}},
      {"the other client yields too",
       {add_night, "UPDATE clients SET yields = true WHERE name = 'kavrin'"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    // Undoes what the previous case changed, so that "night" is no client and "kavrin" does not
    // yield when the steps are queued.
    Exec("DELETE FROM clients WHERE name = 'night'");
    Exec("UPDATE clients SET yields = false WHERE name = 'kavrin'");
    // "a" is older, of a source that is no client yet; "b" is newer, of "kavrin".
    Step("a", [](Task& t) { t.source = "night"; });
    Step("b", [](Task& t) {
      t.created_at = t.updated_at = *base::ParseRFC3339("2024-05-01T11:00:00Z");
    });
    // The clients change only after both steps are in the queue. A step that kept the yielding it
    // was queued with would give "a", "b" in the second case, where "b", "a" is expected; when
    // both clients yield, age decides again.
    for (const std::string& sql : c.sql) Exec(sql);
    std::vector<std::string> got;
    for (const auto& [id, slot] : ClaimAll(false, std::nullopt)) got.push_back(id);
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(ClaimTest, LeaseAndFirstStartAreStamped) {
  Step("a");
  const base::Time before = base::Now();
  auto r = S().tasks->Claim(Ctx(), 5, "w1", false, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  const Task& t = (*r)[0];
  EXPECT_EQ(t.state, kStateAssigned);
  EXPECT_EQ(t.worker_id, "w1");
  ASSERT_TRUE(t.started_at && t.lease_until);
  // The lease is measured from the start, and on a first claim both stamps come from the same
  // moment, so the difference is exact and needs no tolerance.
  EXPECT_EQ(*t.lease_until - *t.started_at, kLeaseDuration);
  // One second of slack allows for a stamp that reads slightly earlier than the clock did before
  // the claim.
  EXPECT_GE(*t.started_at, before - std::chrono::seconds(1));
  // Back in the queue with its first start kept, claimed again: the start stays.
  Exec(
      "UPDATE tasks SET state = 'pending', worker_id = NULL, started_at = "
      "'2020-01-01T00:00:00Z'");
  // The update above emptied the worker and set an old start. The second claim must leave that
  // start alone, so a step that returns to the queue keeps the time it first began.
  r = S().tasks->Claim(Ctx(), 5, "w1", false, std::nullopt);
  ASSERT_TRUE(r && r->size() == 1u);
  EXPECT_EQ(base::FormatRFC3339(*(*r)[0].started_at), "2020-01-01T00:00:00Z");
}

TEST_P(ClaimTest, AnOverfullLimitIsRetriedOneStepAtATime) {
  Exec("INSERT INTO step_limits (name, max_running) VALUES ('one', 1)");
  Step("a", [](Task& t) { t.limits = {"one"}; });
  Step("b", [](Task& t) { t.limits = {"one"}; });
  // Asks for two steps under a limit with room for one. Both look claimable when taken singly, so
  // the claim has to notice that together they overfill the limit and settle for "a" instead of
  // failing or returning nothing.
  auto r = S().tasks->Claim(Ctx(), 2, "w1", false, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "a");
  // Checks the table as well as the result: "b" must not be left assigned by an attempt that was
  // given up.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE state = 'assigned'"), 1);
}

// One claim of several steps gives a software slot's room to one run's checks, as claims of one
// step each would: of two runs whose encodes have ended, beside an encode in the other slot, the
// first run's checks start and the second run's wait, as does the third run's encode.
TEST_P(ClaimTest, OneClaimGivesAFreeSoftwareSlotToOneRunsChecks) {
  // Six light slots are more than the checks need, so only the two software slots can hold
  // anything back. One is taken by the running encode of r0, which leaves one for r1, r2 and r3 to
  // compete for.
  Exec("UPDATE workers SET software_slots = 2, hardware_slots = 0, concurrency = 6");
  Step("encode", [](Task& t) { RunningInRun(t, "r0", "transcode"); });
  for (const std::string run : {"r1", "r2"}) {
    // Handed back after its encode, the run's steps follow no worker; its group has begun.
    Step(run + "-localize", [&](Task& t) {
      InRun(t, run, "localize");
      // The finished step makes the run's group begun, which also places its checks ahead of the
      // encode of r3.
      t.state = kStateSucceeded;
    });
    for (const std::string type : {"verify", "score"}) {
      Step(run + "-" + type, [&](Task& t) {
        InRun(t, run, type);
        // InRun has just pinned the step to w1; clearing the pin leaves the group's start as its
        // only advantage.
        t.pinned_worker_id.clear();
      });
    }
  }
  Step("r3-encode", [](Task& t) {
    InRun(t, "r3", "transcode");
    t.pinned_worker_id.clear();
  });
  auto r = S().tasks->Claim(Ctx(), 6, "w1", false, FreeSlots{1, 0, 6});
  ASSERT_TRUE(r) << r.error().Message();
  // Collected as a set because this test is about which run gets the slot, not about the order of
  // its two checks.
  std::set<std::string> got;
  for (const Task& t : *r) got.insert(t.id);
  EXPECT_EQ(got, (std::set<std::string>{"r1-score", "r1-verify"}));
}

// One claim with free slots fills them in claim order: a step per free light slot, at most one
// of a software or hardware slot, never more than the limit.
// Two scans of `source` whose walks are done, the first with a probe running on w1 and two
// waiting, the second with two waiting queued later; w1 has `light` light slots.
void TwoBegunScans(ClaimTest& f, const std::string& source, int light) {
  f.Exec("UPDATE workers SET concurrency = " + std::to_string(light));
  for (const std::string lib : {"a", "b"}) {
    f.Step(lib + "-walk", [&](Task& t) {
      t.source = source;
      t.step_type = "scan";
      t.group_id = "scan:" + lib;
      t.state = kStateSucceeded;
    });
  }
  // Gives scan a a head start of one held probe, and takes up one of the worker's `light` slots
  // when no probe room is reported.
  f.Step("a1", [&](Task& t) {
    t.source = source;
    t.step_type = "probe";
    t.group_id = "scan:a";
    t.state = kStateRunning;
    t.worker_id = "w1";
  });
  for (const std::string id : {"a2", "a3", "b1", "b2"}) {
    f.Step(id, [&](Task& t) {
      t.source = source;
      t.step_type = "probe";
      t.group_id = "scan:" + id.substr(0, 1);
      if (id[0] == 'b') t.created_at = *base::ParseRFC3339("2024-05-01T11:00:00Z");
    });
  }
}

TEST_P(ClaimTest, FreeSlotsClaimWhatTheyHoldInOneCall) {
  struct Case {
    std::string name;
    std::function<void(ClaimTest&)> setup;
    int64_t limit;
    // The fourth value, where given, is the room for probes, and it replaces the light slots for
    // them: 3 lets three probes in with no light slot free, and 0 keeps them all out even with
    // three free.
    FreeSlots free;
    Claimed want;
  };
  auto light = [](ClaimTest& f) {
    for (const char* id : {"a", "b", "c"}) f.Step(id);
  };
  // With "rules" and four light slots, the running a1 leaves three and the reserve takes one, so
  // two probes come: b1 and a2. The client "kavrin" does not yield, so there all three reported
  // slots are filled.
  const std::vector<Case> cases = {
      {"a step per free light slot", light, 10, FreeSlots{0, 0, 2}, {{"a", ""}, {"b", ""}}},
      {"the limit bounds the batch", light, 1, FreeSlots{0, 0, 2}, {{"a", ""}}},
      {"the worker's light cap bounds the batch",
       light,
       10,
       FreeSlots{0, 0, 5},
       {{"a", ""}, {"b", ""}}},
      {"one encode, then the light steps after it",
       [](ClaimTest& f) {
         // Two software slots are free here and two encodes wait, yet one call takes only "e1" and
         // goes on to the light step. Encode slots are handed out at most one per call.
         f.Exec("UPDATE workers SET software_slots = 2");
         f.Step("e1", [](Task& t) { Encode(t, "software"); });
         f.Step("e2", [](Task& t) { Encode(t, "software"); });
         f.Step("l1");
       },
       10,
       FreeSlots{2, 0, 2},
       {{"e1", "software"}, {"l1", ""}}},
      {"a yielding step still leaves the reserved light slot",
       [](ClaimTest& f) {
         f.Step("y1", [](Task& t) { t.source = "rules"; });
         f.Step("y2", [](Task& t) { t.source = "rules"; });
       },
       10,
       FreeSlots{0, 0, 2},
       {{"y1", ""}}},
      {"no room, no step", light, 10, FreeSlots{0, 0, 0}, {}},
      {"the probes of two begun scans take turns within one call",
       [](ClaimTest& f) { TwoBegunScans(f, "kavrin", 6); },
       10,
       FreeSlots{1, 1, 3},
       {{"b1", ""}, {"a2", ""}, {"b2", ""}}},
      {"a yielding client's probes stop at the reserved light slot",
       [](ClaimTest& f) { TwoBegunScans(f, "rules", 4); },
       10,
       FreeSlots{1, 1, 3},
       {{"b1", ""}, {"a2", ""}}},
      // A worker that keeps a room for probes: they take turns in it, whatever its light slots
      // and their reserve hold.
      {"the probe room takes probes past the light slots and their reserve",
       [](ClaimTest& f) { TwoBegunScans(f, "rules", 1); },
       10,
       FreeSlots{1, 1, 0, 3},
       {{"b1", ""}, {"a2", ""}, {"b2", ""}}},
      {"a full probe room takes no probe into free light slots",
       [](ClaimTest& f) { TwoBegunScans(f, "rules", 4); },
       10,
       FreeSlots{1, 1, 3, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    // Setups change these two columns, so they are put back for each case. The 2 is what bounds
    // the case that reports five free light slots: the lower of the report and the worker's own
    // count applies.
    Exec("UPDATE workers SET software_slots = 1, concurrency = 2");
    c.setup(*this);
    auto r = S().tasks->Claim(Ctx(), c.limit, "w1", false, c.free);
    ASSERT_TRUE(r) << r.error().Message();
    Claimed got;
    for (const Task& t : *r) got.emplace_back(t.id, t.slot);
    EXPECT_EQ(got, c.want);
    // Every step marked as assigned must also have been returned, otherwise the worker would hold
    // a step it does not know of. The probe that a setup puts on w1 is running, not assigned, and
    // so is not counted.
    EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE state = 'assigned' AND worker_id = 'w1'"),
              static_cast<int64_t>(c.want.size()));
  }
  // The last case leaves its four probes waiting, so the queue is not empty here. An id without a
  // worker row gets an empty result and not an error.
  auto r = S().tasks->Claim(Ctx(), 10, "unknown", false, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

TEST_P(ClaimTest, ConcurrentClaimsNeverShareAStepNorExceedALimit) {
  // SQLite allows one writer at a time, so more threads would mostly wait for each other; the
  // smaller load still sets two claimers against one another.
  const int kSteps = Sqlite() ? 60 : 300;
  const int kThreads = Sqlite() ? 2 : 6;
  Exec("INSERT INTO step_limits (name, max_running) VALUES ('pair', 2)");
  for (int i = 0; i < kThreads; ++i) {
    if (i > 0) Worker("w" + std::to_string(i + 1));
  }
  Exec("UPDATE workers SET concurrency = 50");
  for (int i = 0; i < kSteps; ++i) {
    // Starting at 1000 keeps the ids equally long, so their text order is also their numeric
    // order. Every fifth step falls under the limit of two: 12 of 60, or 60 of 300.
    Step("s" + std::to_string(1000 + i), [i](Task& t) {
      if (i % 5 == 0) t.limits = {"pair"};
    });
  }
  // The mutex guards only `seen`. The other shared values are atomics, so that the threads and the
  // sampler can use them without the lock.
  std::mutex mu;
  std::map<std::string, int> seen;
  std::atomic<bool> done{false};
  std::atomic<int64_t> worst{0};
  std::atomic<int> errors{0};
  // Counts the held steps under "pair" again and again while claims are going on, and keeps the
  // highest number seen. A failed read is passed over, since it says nothing about the limit.
  std::thread sampler([&] {
    while (!done) {
      int64_t n = 0;
      auto st = Pool()
                    .QueryRow(Ctx(),
                              "SELECT count(*) FROM tasks WHERE state IN ('assigned', 'running') "
                              "AND 'pair' = ANY(limits)")
                    ->Scan({&n});
      // Reading and then storing is enough because the sampler is the only thread that writes this
      // value.
      if (st) worst = std::max<int64_t>(worst, n);
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      const std::string id = "w" + std::to_string(w + 1);
      // An empty claim need not mean an empty queue: the steps left may be waiting for room under
      // the limit. A thread gives up after 50 empty claims in a row, at 2 ms each about a tenth of
      // a second.
      for (int idle = 0; idle < 50;) {
        auto r = S().tasks->Claim(Ctx(), 3, id, false, std::nullopt);
        if (!r) {
          ++errors;
          return;
        }
        if (r->empty()) {
          ++idle;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        idle = 0;
        for (const Task& t : *r) {
          {
            std::lock_guard lock(mu);
            ++seen[t.id];
          }
          // Finishing the step frees its place under the limit; without this, claims on the
          // limited steps would stop after the first two. The update names the owner, so a step
          // held by another worker would show up as an error.
          auto st = S().tasks->UpdateStateByOwner(Ctx(), t.id, id, kStateSucceeded, "");
          if (!st) ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The flag is set only after the claiming threads have ended, so the sampler watches their whole
  // run. Joining the sampler before setting it would wait forever.
  done = true;
  sampler.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(static_cast<int>(seen.size()), kSteps);
  // Together with the number of distinct ids this shows that each step was claimed exactly once:
  // none lost, none given to two workers. The map is read without the lock because the threads
  // have been joined.
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_LE(worst, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE state = 'pending'"), 0);
}

TEST_P(ClaimTest, ACancelledClaimChangesNothing) {
  if (Sqlite()) GTEST_SKIP() << "SQLite runs one writer at a time; no row lock to wait on";
  // The limit has room for five, so it cannot refuse the step; only the lock on its row can keep
  // the claim from finishing.
  Exec("INSERT INTO step_limits (name, max_running) VALUES ('one', 5)");
  Step("a", [](Task& t) { t.limits = {"one"}; });
  // Another transaction holds the limit's row: the claim's limit check waits on it until the
  // claim's deadline cancels the statement. The deadline leaves room for the claim's earlier
  // statements on a busy machine, so that the wait is the one the deadline ends.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx);
  // The row lock lasts until this transaction ends, which is why it stays open across the claim
  // below.
  ASSERT_TRUE((*tx)->Exec(Ctx(), "SELECT name FROM step_limits FOR UPDATE", {}));
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(3));
  auto r = S().tasks->Claim(ctx, 1, "w1", false, std::nullopt);
  cancel();
  (void)(*tx)->Rollback(Ctx());
  // Checked after the rollback, so that a claim which wrongly succeeded does not end the test with
  // the row still locked.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded) ||
              base::Is(r.error(), base::ErrCanceled))
      << r.error().Message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // shows that the deadline struck while waiting for the limit's row and not in an earlier
  // statement.
  EXPECT_EQ(r.error().Message().rfind("lock step limits: ", 0), 0u) << r.error().Message();
  // The state and the empty worker are checked together: the cancelled claim must leave the step
  // as it was before.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE state = 'pending' AND worker_id IS NULL"), 1);
}

// A store built with a lower configured minimum of free work space lets a worker below the
// default floor claim and leaves it clear of disk pressure; the default store keeps it out.
TEST_P(ClaimTest, TheConfiguredFreeSpaceFloorHolds) {
  Step("a");
  // 2 GiB lies between the two floors: below the default one and above the 1 GiB configured for
  // the second store.
  Exec("UPDATE workers SET disk_free_bytes = $1", {int64_t{2} << 30});
  Options lower;
  lower.min_disk_free_bytes = int64_t{1} << 30;
  // Uses the same pool, so both stores see the same worker and step. The floor belongs to the
  // store object and not to the database, which lets the two disagree about the same row.
  Store configured = New(Database().pool, lower);
  // The reason shown for a worker and the decision of the claim must follow the same floor, so
  // each store is asked for both.
  auto pressed = [](const store::Worker& w) {
    const auto& r = w.availability.reasons;
    return std::find(r.begin(), r.end(), kReasonDiskPressure) != r.end();
  };
  auto listed = S().workers->GetByID(Ctx(), "w1");
  ASSERT_TRUE(listed && *listed) << (listed ? "no worker" : listed.error().Message());
  EXPECT_TRUE(pressed(**listed));
  auto r = S().tasks->Claim(Ctx(), 1, "w1", false, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  // Must hold before the second claim: if the default store had taken the step, the configured one
  // would find nothing to claim.
  EXPECT_TRUE(r->empty());
  listed = configured.workers->GetByID(Ctx(), "w1");
  ASSERT_TRUE(listed && *listed) << (listed ? "no worker" : listed.error().Message());
  EXPECT_FALSE(pressed(**listed));
  r = configured.tasks->Claim(Ctx(), 1, "w1", false, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "a");
}

// Tests written with TEST_P run only once their suite is instantiated with parameters; the tests
// use Sqlite() to tell which engine they are running on.
SALVERIN_STORE_ENGINES(ClaimTest);

}  // namespace
}  // namespace salverin::api::store
