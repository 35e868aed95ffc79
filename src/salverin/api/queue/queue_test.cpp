/*
 * Checks the step queue against a store database: steps are submitted, moved on and finished
 * through the public queue calls, and the stored rows, returned values and follower events are
 * then compared. One fixture registers an outside client that follows a single library and builds
 * a queue over a small catalogue; a second one derives from it, rebuilds the queue with a worker
 * repository and collects events. Tests bring steps into mid-life states with plain SQL, so those
 * moves run no cascade and send no event. The checks of a step's own fields and of output roots
 * run without a database.
 */
#include "salverin/api/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::queue {
namespace {

namespace kdb = kavrin::db;

// A small catalogue: "probe" 1 (outside clients may submit it; reads a source; needs "size"
// unless an input fills it), "sheet" 1 and 2 (only 2 for outside clients; writes a destination)
// and "purge" 1 (the coordinator's own).
catalogue::Registry TestCatalogue() {
  // Both sheet versions are registered because the tests need a version kept from clients beside
  // one open to them, and because the refusal of an unknown version lists what exists, as "[1 2]".
  catalogue::Registry r;
  // Builds an operation with what the tests vary; the slot is "light" throughout, so a client
  // without the encode flag can submit these. A non-empty source or destination text marks the
  // path as needed and is quoted in the refusal: "sheet@2 needs src_path: a video".
  auto op = [](std::string name, int version, bool client, std::string source,
               std::string destination) {
    catalogue::Operation o;
    o.name = std::move(name);
    o.version = version;
    o.slot = "light";
    o.client_submittable = client;
    o.source = std::move(source);
    o.destination = std::move(destination);
    return o;
  };
  catalogue::Operation probe = op("probe", 1, true, "a media file", "");
  probe.params = {{"size", "integer", true, ""}, {"extra", "string", false, ""}};
  // The callback tells the queue which params are paths, here "extra" alone, so the path tests put
  // their param paths there. The contains check comes first because operator[] on a mutable JSON
  // object would insert a null "extra" when the key is absent.
  probe.paths = [](nlohmann::json& p, const catalogue::PathTranslation& translate) {
    if (p.contains("extra") && p["extra"].is_string()) p["extra"] = translate(p["extra"]);
  };
  r.Register(probe);
  r.Register(op("purge", 1, false, "", ""));
  r.Register(op("sheet", 1, false, "a video", "a folder"));
  r.Register(op("sheet", 2, true, "a video", "a folder"));
  return r;
}

// The clients of the store, counting the client lookups. Library folders are absolute here, so
// the media root does not matter.
class CountingClients : public Clients {
 public:
  explicit CountingClients(store::Store& s)
      : c_(*s.clients, s.client_libraries.get(), s.libraries.get(), "/media") {}
  base::Result<store::Client> Get(const base::Context& ctx, std::string_view name) override {
    // Client lookups are counted here and the lookups of followed libraries are not, so a count of
    // zero shows that a submission was refused before its client was asked for.
    ++gets;
    return c_.Get(ctx, name);
  }
  base::Result<std::vector<FollowedLibrary>> Followed(const base::Context& ctx,
                                                      std::string_view name) override {
    return c_.Followed(ctx, name);
  }
  // Atomic because the concurrent test submits from two threads through this one object.
  std::atomic<int> gets = 0;

 private:
  StoreClients c_;
};

// Holds the store, the clients and the queue for one test, on the database engine given as the
// test parameter. Each test starts with the client "ext" and library "L"; the helpers below
// shorten submitting steps and reading rows.
class QueueTest : public store::testing::EngineTest {
 public:
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here; going on would use a store that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store::Client ext;
    ext.name = "ext";
    ext.display_name = "Ext";
    // The prefix matches the default step type "ext.work" of Ext, which is how the client's own,
    // non-catalogue steps are accepted.
    ext.step_prefix = "ext.";
    ASSERT_TRUE(S().clients->Create(Ctx(), ext));
    // ext follows the library in /m, whose outputs go to /out.
    store::Library lib;
    lib.id = "L";
    lib.name = "Films";
    lib.path = "/m";
    ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
    ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), "L", "/out"));
    ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "ext", "L"));
    // The clients come before the queue, which is handed a bare pointer to them. No worker
    // repository is passed here, so this queue has none to report errors to.
    clients_ = std::make_unique<CountingClients>(S());
    q_ = std::make_unique<Queue>(*S().tasks, clients_.get(), &catalogue_);
  }
  // Gives a minimal valid step of "ext". The edit runs last, so it can override any default,
  // including the source and the step type.
  static Step Ext(const std::string& id, const std::function<void(Step&)>& edit = {}) {
    Step s;
    s.source = "ext";
    s.external_id = id;
    s.step_type = "ext.work";
    if (edit) edit(s);
    return s;
  }
  void Exec(const std::string& sql) {
    auto r = Pool().Exec(Ctx(), sql, {});
    // A failed assertion here ends this helper and not the calling test, so the SQL text is
    // printed to show which statement the later failures come from.
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1, so that a query that fails cannot pass for a count of zero in the tests that
    // expect no rows.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, {})->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  // Takes the steps by value because the queue writes defaults into the list it is given; the copy
  // also lets tests pass a braced list, which could not bind to the queue's mutable reference.
  base::Result<std::vector<Result>> Submit(std::vector<Step> steps) {
    return q_->Submit(Ctx(), steps);
  }
  // Gives the error text, or an empty string when the submission was accepted, so an unexpected
  // success shows up as a mismatch with the wanted text.
  std::string SubmitError(std::vector<Step> steps) {
    auto r = Submit(std::move(steps));
    return r ? "" : r.error().Message();
  }

  // Declared before the queue so that the catalogue and the clients are destroyed after it; the
  // queue keeps pointers to both.
  catalogue::Registry catalogue_ = TestCatalogue();
  std::unique_ptr<CountingClients> clients_;
  std::unique_ptr<Queue> q_;
};

TEST_P(QueueTest, TheSameIdentityIsStoredOnce) {
  auto first = Submit({Ext("x")});
  ASSERT_TRUE(first) << first.error().Message();
  // The second submission differs in its title to show that the identity alone, source plus
  // external id, decides: the stored step is answered as it is and the new content is dropped.
  auto second = Submit({Ext("x", [](Step& s) { s.title = "changed"; })});
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE((*first)[0].created);
  EXPECT_FALSE((*second)[0].created);
  EXPECT_EQ((*first)[0].task.id, (*second)[0].task.id);
  EXPECT_EQ((*second)[0].task.title, "");
  // Defaults of a step that names no slot or pause mode.
  EXPECT_EQ((*first)[0].task.slot_policy, "light");
  EXPECT_EQ((*first)[0].task.pause_mode, "freeze");
  EXPECT_EQ((*first)[0].task.state, store::kStatePending);
  // Neither setting was named in the step, whose fields are optional values, so these are the
  // queue's own defaults: requeue when a lease is lost, with at most 2 retries.
  EXPECT_TRUE((*first)[0].task.requeue_on_lease_loss);
  EXPECT_EQ((*first)[0].task.max_lease_retries, 2);
}

TEST_P(QueueTest, ADuplicateInOneCallFailsBeforeAnyClientIsAsked) {
  // The repeated "x" is separated by "y", so the check has to look at the whole list and not just
  // at neighbours.
  auto r = Submit({Ext("x"), Ext("y"), Ext("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid step: ext/x is submitted twice");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidStep));
  EXPECT_EQ(clients_->gets, 0);
}

TEST_P(QueueTest, EdgesBecomeDependencies) {
  // The edge names an external id from the same call; the queue has to turn it into the task id of
  // a step that is being stored in the same transaction.
  auto r = Submit({Ext("a"), Ext("b", [](Step& s) { s.after = {"a"}; }),
                   Ext("h", [](Step& s) { s.hold = true; })});
  ASSERT_TRUE(r) << r.error().Message();
  const store::Task& a = (*r)[0].task;
  const store::Task& b = (*r)[1].task;
  EXPECT_EQ(b.depends_on, std::vector<std::string>{a.id});
  EXPECT_EQ(b.parent_task_id, a.id);
  EXPECT_EQ((*r)[2].task.state, store::kStateAwaitingApproval);
  // Reads the row back, since the returned task could carry the edge without it having been
  // written.
  auto stored = S().tasks->GetByID(Ctx(), b.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->depends_on, std::vector<std::string>{a.id});

  // A stored prerequisite that finished: success gives no dependency, failure refuses the step,
  // and a waits-for edge to a finished step gives none.
  Exec("UPDATE tasks SET state = 'succeeded' WHERE external_id = 'a'");
  // Set by SQL and not through Complete, so no stop handling runs; b simply stands there as a
  // stored failed step for the next submissions to refer to.
  Exec("UPDATE tasks SET state = 'failed' WHERE external_id = 'b'");
  auto c = Submit({Ext("c", [](Step& s) {
    s.after = {"a"};
    s.waits_for = {"b"};
  })});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)[0].task.depends_on.empty());
  // The finished prerequisite adds no dependency but still becomes the parent, so the link to
  // where the step came from survives.
  EXPECT_EQ((*c)[0].task.parent_task_id, a.id);
  EXPECT_EQ(SubmitError({Ext("d", [](Step& s) { s.after = {"b"}; })}),
            "invalid step: ext/d: runs after \"b\", which already failed");
}

// Each case breaks one rule of the graph. In the cycle p and q name each other, and the text
// blames p, the first of the list. The last case names a real edge of the wrong kind.
TEST_P(QueueTest, RefusedGraphs) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a cycle",
       {Ext("p", [](Step& s) { s.after = {"q"}; }), Ext("q", [](Step& s) { s.after = {"p"}; })},
       "invalid step: ext/p runs after itself"},
      {"an unknown prerequisite",
       {Ext("p", [](Step& s) { s.after = {"nope"}; })},
       "invalid step: ext/p: runs after \"nope\", which is not a step of \"ext\""},
      {"an input from a step it only waits for",
       {Ext("p"), Ext("q",
                      [](Step& s) {
                        s.waits_for = {"p"};
                        // The input takes key "k" of p as "v". A waits-for edge is released even
                        // when p fails, so it gives no promise of a result, and an input needs a
                        // real after edge.
                        s.inputs = {{"p", "k", "v"}};
                      })},
       "invalid step: ext/q: takes an input from \"p\", which it does not run after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubmitError(c.steps), c.want);
  }
  // Nothing of a refused call is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE source = 'ext'"), 0);
}

TEST_P(QueueTest, ClientsAndTheCatalogue) {
  struct Case {
    std::string name;
    Step step;
    std::string want;
    // The sentinel is checked apart from the text because callers tell refusals apart by it; a
    // params refusal carries ErrInvalidParams together with ErrInvalidStep.
    const base::Sentinel* sentinel;
  };
  // A step that is valid for "ext" at version 1, so each case below is refused for the one thing
  // it changes.
  auto probe = [](const std::string& source, int64_t version) {
    Step s;
    s.source = source;
    s.external_id = "p";
    s.step_type = "probe";
    s.op_version = version;
    s.src_path = "/m/a.mkv";
    s.params = R"({"size": 1})";
    return s;
  };
  Step no_size = probe("ext", 1);
  no_size.params = "{}";
  // Source and destination are both filled, so that the refusal can come from nothing but version
  // 1 being closed to outside clients.
  Step sheet_one = probe("ext", 1);
  sheet_one.step_type = "sheet";
  sheet_one.dst_path = "/out";
  // "ext" was created without the encode flag, so asking for the encode slot is enough to be
  // refused, even for a step of its own type.
  Step slot = Ext("s", [](Step& s) { s.slot = "encode"; });
  const std::vector<Case> cases = {
      {"an unregistered source", probe("nobody", 1),
       "client not registered: \"nobody\" is not a registered client; register it with POST "
       "/salverin/v1/clients or on the Fleet page",
       &ErrClientNotRegistered},
      {"op_version 0 from an outside client", probe("ext", 0),
       "invalid step: ext/p: \"probe\" is a catalogue operation, so name the version to run in "
       "op_version (GET /salverin/v1/catalogue lists them)",
       &ErrInvalidStep},
      {"a version kept for the coordinator", sheet_one,
       "client not registered: client \"ext\" may not enqueue sheet@1", &ErrClientNotRegistered},
      {"params the catalogue refuses", no_size,
       "invalid step: ext/p: invalid params: probe@1 needs "
       "\"size\"",
       &ErrInvalidParams},
      {"a client without the encode flag", slot,
       "client not registered: client \"ext\" does not encode, so its steps may not take the "
       "encode slot",
       &ErrClientNotRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Submit({c.step});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
  }
  // The built-in "rules" may submit a catalogue step without a version.
  Step own = probe("rules", 0);
  // "purge" is closed to outside clients and the version is left at 0; "rules" is accepted on both
  // counts where "ext" would be refused.
  own.step_type = "purge";
  auto r = Submit({own});
  EXPECT_TRUE(r) << r.error().Message();
}

// An outside client's paths stay in the libraries it follows; nothing is stored on a refusal.
TEST_P(QueueTest, ClientPathsStayInFollowedLibraries) {
  // Registered but following no library, so its refusal below comes from the path check and not
  // from an unknown client.
  store::Client other;
  other.name = "other";
  other.display_name = "Other";
  other.step_prefix = "other.";
  ASSERT_TRUE(S().clients->Create(Ctx(), other));
  // Every case starts from a step that is accepted as it stands and changes the path under test,
  // with whatever that change requires.
  auto probe = [](const std::function<void(Step&)>& edit) {
    Step s;
    s.source = "ext";
    s.external_id = "p";
    s.step_type = "probe";
    s.op_version = 1;
    s.src_path = "/m/a.mkv";
    s.params = R"({"size": 1})";
    edit(s);
    return s;
  };
  struct Case {
    std::string name;
    Step step;
    std::string want;  // empty: accepted
  };
  // The rules differ by field: a source or param path may lie below the library folder /m or the
  // output root /out, while a destination must be below /out. Folders are matched by whole path
  // parts, since "/m2/a.mkv" begins with "/m" and "/outer/a.mkv" with "/out" and both are refused.
  // A path such as "/m/../etc/x" is refused although its text starts inside the folder.
  const std::vector<Case> cases = {
      {"inside", probe([](Step&) {}), ""},
      {"a param path inside", probe([](Step& s) { s.params = R"({"size":1,"extra":"/m/b"})"; }),
       ""},
      {"a param path in the output store, as a fingerprint made earlier", probe([](Step& s) {
         s.params = R"({"size":1,"extra":"/out/e1/audio.fingerprint@1/head.fp"})";
       }),
       ""},
      {"a param path climbing out of the output store",
       probe([](Step& s) { s.params = R"({"size":1,"extra":"/out/../etc/x"})"; }),
       "invalid step: ext/p: param path \"/out/../etc/x\" is not below the folder or the output "
       "root of a library \"ext\" follows"},
      {"dst below the output root", probe([](Step& s) {
         // A destination case has to switch to "sheet" version 2, the operation that takes a
         // destination and is open to clients; it declares no params, so the object is emptied.
         s.step_type = "sheet";
         s.op_version = 2;
         s.params = "{}";
         s.dst_path = "/out/x";
       }),
       ""},
      {"a src in the output store, as a sheet a marker step reads",
       probe([](Step& s) { s.src_path = "/out/e1/trickplay@1/trickplay.jpg"; }), ""},
      {"a src beside the output store", probe([](Step& s) { s.src_path = "/outer/a.mkv"; }),
       "invalid step: ext/p: src_path \"/outer/a.mkv\" is not below the folder or the output "
       "root of a library \"ext\" follows"},
      {"src outside", probe([](Step& s) { s.src_path = "/etc/passwd"; }),
       "invalid step: ext/p: src_path \"/etc/passwd\" is not below the folder or the output "
       "root of a library \"ext\" follows"},
      {"a sibling folder of the library", probe([](Step& s) { s.src_path = "/m2/a.mkv"; }),
       "invalid step: ext/p: src_path \"/m2/a.mkv\" is not below the folder or the output "
       "root of a library \"ext\" follows"},
      {"a param path climbing out",
       probe([](Step& s) { s.params = R"({"size":1,"extra":"/m/../etc/x"})"; }),
       "invalid step: ext/p: param path \"/m/../etc/x\" is not below the folder or the output "
       "root of a library \"ext\" follows"},
      {"a relative param path", probe([](Step& s) { s.params = R"({"size":1,"extra":"m/x"})"; }),
       "invalid step: ext/p: param path \"m/x\" is not below the folder or the output root of a "
       "library \"ext\" follows"},
      {"dst in the library instead of the output root", probe([](Step& s) {
         s.step_type = "sheet";
         s.op_version = 2;
         s.params = "{}";
         s.dst_path = "/m/x";
       }),
       "invalid step: ext/p: dst_path \"/m/x\" is not below the output root of a library "
       "\"ext\" follows"},
      {"a NUL in src_path", probe([](Step& s) { s.src_path = std::string("/m/a\0b.mkv", 10); }),
       "invalid step: ext/p: src_path holds a NUL byte"},
      {"a NUL in dst_path", probe([](Step& s) {
         s.step_type = "sheet";
         s.op_version = 2;
         s.params = "{}";
         // The length is given because a string built from the bare literal would end at the NUL.
         // The 8 bytes are the 6 of "/out/x", the NUL and "y"; cut short, the path would be the
         // valid "/out/x" and be accepted.
         s.dst_path = std::string("/out/x\0y", 8);
       }),
       "invalid step: ext/p: dst_path holds a NUL byte"},
      {"a client that follows nothing", probe([](Step& s) {
         // The step type has to carry this client's own prefix, and a type outside the catalogue
         // takes no version, hence 0.
         s.source = "other";
         s.step_type = "other.work";
         s.op_version = 0;
         s.params = "";
       }),
       "invalid step: other/p: src_path \"/m/a.mkv\" is not below the folder or the output "
       "root of a library \"other\" follows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step step = c.step;
    // Each case gets its own identity. With a shared "p", cases after the first accepted one would
    // meet a step that is already stored, and the count at the end could not tell them apart.
    step.external_id = c.name;
    auto r = Submit({step});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = c.want;
    // The wanted texts are written for the id "p", so the three characters "/p:" are swapped for
    // the case's id: "ext/p: src_path" becomes "ext/src outside: src_path".
    want.replace(want.find("/p:"), 3, "/" + c.name + ":");
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidStep));
  }
  // The five accepted cases: inside, the two param paths, the destination below the output root
  // and the source in the output store. A row left by any refusal would raise the count.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 5);
}

TEST_P(QueueTest, ConcurrentSubmissionsOfOneIdentity) {
  if (GetParam() != kdb::Engine::kPostgres) GTEST_SKIP() << "concurrent writers need PostgreSQL";
  // Both slots exist before the threads start, so each thread assigns its own element and the
  // vector is not resized under them.
  std::vector<base::Result<std::vector<Result>>> got(2, std::vector<Result>{});
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread may not have
    // read it yet.
    threads.emplace_back([&, i] {
      std::vector<Step> steps = {Ext("same")};
      got[i] = q_->Submit(Ctx(), steps);
    });
  }
  // Both threads must have ended before the results are read; the join is the only synchronisation
  // on them.
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    // Neither call may fail: the one that loses the race has to answer with the winner's task and
    // created false, which gives a sum of exactly 1.
    created += (*r)[0].created ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ((*got[0])[0].task.id, (*got[1])[0].task.id);
}

// The worker repository as the queue uses it.
class StoreWorkers : public Workers {
 public:
  explicit StoreWorkers(store::WorkerStore& w) : w_(w) {}
  base::Status IncrementErrorCount(const base::Context& ctx, std::string_view id,
                                   const store::WorkerError& e) override {
    return w_.IncrementErrorCount(ctx, id, e);
  }

 private:
  store::WorkerStore& w_;
};

// Adds what finishing steps needs: a worker row, a queue that reports worker errors, and a
// follower that keeps every event. Delivery must be done when the queue call returns, as the tests
// look at the events straight after it.
class FinishTest : public QueueTest {
 public:
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    workers_ = std::make_unique<StoreWorkers>(*S().workers);
    // Replaces the queue the base SetUp made, since the worker repository can be given only at
    // construction. Followers belong to one queue, so this one has to be registered after the
    // swap.
    q_ = std::make_unique<Queue>(*S().tasks, clients_.get(), &catalogue_, workers_.get());
    // No function for several events is given, so a batch falls back to one call per event and the
    // list keeps their order.
    q_->FollowAll(std::make_shared<FollowerFunc>([this](const base::Context&, const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }));
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled) VALUES ('w1', "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1)");
  }
  // Submits the steps and gives their ids by external id.
  std::map<std::string, std::string> Put(std::vector<Step> steps) {
    std::map<std::string, std::string> ids;
    auto r = Submit(std::move(steps));
    // An expectation and not an assertion, since GoogleTest's fatal assertions need a void
    // function. After a failure the map is empty and later lookups give empty ids.
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      for (const Result& x : *r) ids[x.task.external_id] = x.task.id;
    }
    return ids;
  }
  // Puts a step into a worker's hands without a lease or a start time. It matches by external id
  // alone, across sources, so ids must be distinct within a test.
  void Run(const std::string& external_id, const std::string& worker = "w1") {
    Exec("UPDATE tasks SET state = 'running', worker_id = '" + worker + "' WHERE external_id = '" +
         external_id + "'");
  }
  // A missing row is reported and answered with a blank task, so the calling test goes on without
  // dereferencing nothing.
  store::Task Get(const std::string& id) {
    auto t = S().tasks->GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : store::Task{};
  }

  std::unique_ptr<StoreWorkers> workers_;
  std::mutex mu_;
  std::vector<Event> events_;
};

// The graph is x, with a and b after it, c after a, and w waiting for x. Failing x must reach c
// through a, yet leave w runnable.
TEST_P(FinishTest, AFailureCancelsWhatRunsAfterItAndReleasesWhatWaits) {
  auto ids =
      Put({Ext("x"), Ext("a", [](Step& s) { s.after = {"x"}; }),
           Ext("b", [](Step& s) { s.after = {"x"}; }), Ext("c", [](Step& s) { s.after = {"a"}; }),
           Ext("w", [](Step& s) { s.waits_for = {"x"}; })});
  Run("x");
  ASSERT_TRUE(q_->Complete(Ctx(), "w1", ids["x"], Outcome{false, "boom", "", false}));
  for (const char* id : {"a", "b", "c"}) {
    const store::Task t = Get(ids[id]);
    EXPECT_EQ(t.state, store::kStateCancelled) << id;
    // c hangs below a, but its text names x: the cascade passes the step that really failed down
    // to every level.
    EXPECT_EQ(t.error_msg, "upstream step x failed") << id;
  }
  EXPECT_TRUE(Get(ids["w"]).depends_on.empty());
  EXPECT_EQ(Get(ids["w"]).state, store::kStatePending);
  // The cascade makes one event. The cancelled dependents travel inside the event of x and are not
  // announced one by one.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].reason, kReasonFinished);
  EXPECT_EQ(events_[0].state, store::kStateFailed);
  std::vector<std::string> cancelled;
  for (const store::Task& t : events_[0].cancelled) cancelled.push_back(t.external_id);
  // a and b were created at the same instant, so their order is that of their random ids; c
  // runs after a and comes after both.
  ASSERT_EQ(cancelled.size(), 3u);
  std::sort(cancelled.begin(), cancelled.begin() + 2);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(FinishTest, ASuccessReleasesAndDeliversInputs) {
  auto ids = Put({Ext("p"), Ext("q", [](Step& s) {
                    s.after = {"p"};
                    // Reads as: take key "k" of p's result and store it in this step's params as
                    // "a".
                    s.inputs = {{"p", "k", "a"}};
                  })});
  Run("p");
  ASSERT_TRUE(q_->Complete(Ctx(), "w1", ids["p"], Outcome{true, "", R"({"k": 7})", false}));
  const store::Task q = Get(ids["q"]);
  EXPECT_TRUE(q.depends_on.empty());
  EXPECT_EQ(nlohmann::json::parse(q.params)["a"], 7);
  // The result is also merged into p's own params, which is where a later reset finds the values
  // to fill inputs with.
  EXPECT_EQ(nlohmann::json::parse(Get(ids["p"]).params)["k"], 7);
}

// Several completions in one transaction: each step ends as its own completion would end it (its
// state, result, log, dependents and event), and one another worker holds changes nothing.
TEST_P(FinishTest, SeveralCompletionsInOneCall) {
  auto ids = Put({Ext("p"),
                  Ext("q",
                      [](Step& s) {
                        s.after = {"p"};
                        s.inputs = {{"p", "k", "a"}};
                      }),
                  Ext("x"), Ext("after-x", [](Step& s) { s.after = {"x"}; }), Ext("y")});
  Run("p");
  Run("x");
  // y belongs to w2, so w1's completion of it must be refused without undoing the other two in the
  // same transaction.
  Run("y", "w2");
  events_.clear();
  Outcome ok{true, "", R"({"k": 7})", false};
  store::LogLine closing;
  closing.level = "info";
  closing.source = "worker";
  closing.message = "completed probe in 0s";
  ok.logs = {closing};
  auto got = q_->CompleteMany(Ctx(), "w1",
                              {{ids["p"], ok},
                               {ids["x"], Outcome{false, "boom", "", false}},
                               {ids["y"], Outcome{true, "", "", false}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0]) << got[0].error().Message();
  // The status tells whether the completion was recorded, not how the step ended: x failed, and
  // reporting that failure still succeeded.
  EXPECT_TRUE(got[1]) << got[1].error().Message();
  ASSERT_FALSE(got[2]);
  EXPECT_TRUE(base::Is(got[2].error(), store::ErrJobNotOwned));

  EXPECT_EQ(Get(ids["p"]).state, store::kStateSucceeded);
  EXPECT_EQ(nlohmann::json::parse(Get(ids["q"]).params)["a"], 7);
  EXPECT_TRUE(Get(ids["q"]).depends_on.empty());
  EXPECT_EQ(Get(ids["x"]).state, store::kStateFailed);
  EXPECT_EQ(Get(ids["x"]).error_msg, "boom");
  EXPECT_EQ(Get(ids["after-x"]).state, store::kStateCancelled);
  EXPECT_EQ(Get(ids["y"]).state, store::kStateRunning);
  EXPECT_EQ(Get(ids["y"]).worker_id, "w2");
  auto logs = S().logs->ListLogs(Ctx(), ids["p"], 0, 10);
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].message, "completed probe in 0s");

  // There are three completions but two events, in the order given: the refused y is not
  // announced.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].step.id, ids["p"]);
  EXPECT_EQ(events_[0].state, store::kStateSucceeded);
  EXPECT_EQ(events_[1].step.id, ids["x"]);
  EXPECT_EQ(events_[1].state, store::kStateFailed);
  ASSERT_EQ(events_[1].cancelled.size(), 1u);
  EXPECT_EQ(events_[1].cancelled[0].external_id, "after-x");
}

TEST_P(FinishTest, CompletionsOfStepsTheWorkerNoLongerHolds) {
  auto ids = Put({Ext("x"), Ext("w", [](Step& s) { s.waits_for = {"x"}; }), Ext("y")});
  // Cancelled while it ran: the worker lets go, the waiting step is released, one event.
  Run("x");
  auto cancelled = q_->Cancel(Ctx(), "ext", "x", "stop");
  ASSERT_TRUE(cancelled && *cancelled);
  // A cancelled step that a worker still runs keeps its waiters back; w may start only once w1 has
  // let go of x.
  EXPECT_FALSE(Get(ids["w"]).depends_on.empty());
  events_.clear();
  // The worker reports success too late. The answer is an error, yet the call still has effects:
  // the worker id is cleared, w is released and followers hear "released". Rolling back on this
  // error would leave w waiting.
  auto st = q_->Complete(Ctx(), "w1", ids["x"], Outcome{true, "", "", false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), store::ErrJobNotOwned));
  EXPECT_TRUE(Get(ids["w"]).depends_on.empty());
  EXPECT_EQ(Get(ids["x"]).worker_id, "");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].reason, kReasonReleased);
  // Given to another worker meanwhile: nothing changes and nobody hears of it.
  Run("y", "w2");
  events_.clear();
  st = q_->Complete(Ctx(), "w1", ids["y"], Outcome{false, "late", "", false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), store::ErrJobNotOwned));
  EXPECT_EQ(Get(ids["y"]).state, store::kStateRunning);
  EXPECT_EQ(Get(ids["y"]).worker_id, "w2");
  EXPECT_TRUE(events_.empty());
}

TEST_P(FinishTest, ResultFilesStayBelowTheDestination) {
  Step s;
  s.source = "ext";
  s.external_id = "sheet";
  s.step_type = "sheet";
  s.op_version = 2;
  s.src_path = "/m/a.mkv";
  s.dst_path = "/out/a";
  auto ids = Put({s});
  Run("sheet");
  // The first entry alone is kept. "../x" climbs out, "/abs/y" is absolute, and the JSON escape in
  // the last becomes a real NUL that would hide the rest of the path from C calls. The kept
  // "a.jpg" joins "/out/a" as "/out/a/a.jpg", its rel key gives way to path, and 3000.9 bytes are
  // cut to 3000.
  const std::string result =
      R"({"files": [{"role": "sheet", "rel": "a.jpg", "bytes": 3000.9}, {"rel": "../x"},)"
      R"( {"rel": "/abs/y"}, {"rel": "b.jpg\u0000/../../../etc/passwd"}]})";
  ASSERT_TRUE(q_->Complete(Ctx(), "w1", ids["sheet"], Outcome{true, "", result, false}));
  const auto params = nlohmann::json::parse(Get(ids["sheet"]).params);
  EXPECT_EQ(params["files"],
            nlohmann::json::parse(R"([{"role": "sheet", "path": "/out/a/a.jpg", "bytes": 3000}])"));
}

TEST_P(FinishTest, FileProblemsDoNotCountAgainstTheWorker) {
  // "rules" counts its failures against the worker.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"open source: /m/a.mkv: no such file or directory", 0},
      {"open source: /m/Caf\xEF\x9F\xA9.mkv: Permission denied (probe: ffprobe failed)", 0},
      {"open source: /m/a.mkv/b: Not a directory (probe: ffprobe failed)", 0},
      // Another failure that merely mentions the source is still the worker's.
      {"open source: /m/a.mkv: Input/output error", 1},
      {"out of memory: frame buffer", 0},
      {"probe: ffprobe exited: Invalid data found when processing input", 0},
      {"transcode: ffmpeg: exit status 1\n/m/a.mkv: Invalid data found when processing input", 0},
      {"verify: output failed decode check: 4 decode errors", 0},
      {"verify: duration 4.0s differs from expected 8.0s by 4.0s (tolerance 2.0s)", 0},
      {"source check: the source has 3 decode error(s), so it is damaged and is not replaced; "
       "the first: [h264 @ 0x1] error while decoding MB 1 2",
       0},
      {"encode: exit status 1", 1},
  };
  // Gives each case its own external id, f0, f1 and so on, so that every submission stores a new
  // step instead of finding the last one finished.
  int n = 0;
  for (const auto& [text, raise] : cases) {
    SCOPED_TRACE(text);
    Step s;
    s.source = "rules";
    s.external_id = "f" + std::to_string(n++);
    s.step_type = "transcode";
    auto ids = Put({s});
    Run(s.external_id);
    // The count is set back before each completion, so what is read afterwards is this case's own
    // raise of 0 or 1 and not a running total.
    Exec("UPDATE workers SET uncleared_error_count = 0");
    ASSERT_TRUE(q_->Complete(Ctx(), "w1", ids[s.external_id], Outcome{false, text, "", false}));
    EXPECT_EQ(Count("SELECT uncleared_error_count FROM workers WHERE id = 'w1'"), raise);
  }
}

TEST_P(FinishTest, ApproveRejectCancelAndWithdraw) {
  auto ids =
      Put({Ext("h", [](Step& s) { s.hold = true; }), Ext("p"),
           Ext("r", [](Step& s) { s.hold = true; }), Ext("ra", [](Step& s) { s.after = {"r"}; })});
  // Approval works on a held step alone: h moves to pending, while p, which is pending already,
  // and the unknown "nope" get two different errors.
  EXPECT_TRUE(q_->Approve(Ctx(), "ext", "h"));
  EXPECT_EQ(Get(ids["h"]).state, store::kStatePending);
  auto st = q_->Approve(Ctx(), "ext", "p");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotAwaitingApproval));
  st = q_->Approve(Ctx(), "ext", "nope");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrStepNotFound));
  ASSERT_TRUE(q_->Reject(Ctx(), "ext", "r", "no"));
  // The reason tells a rejection from a failure: the text here says "was rejected", where the
  // cascade of a failed step says "failed".
  EXPECT_EQ(Get(ids["ra"]).error_msg, "upstream step r was rejected");
  Run("p");
  auto n = q_->Withdraw(Ctx(), "ext", "p", "gone");
  ASSERT_TRUE(n);
  // Withdraw leaves a running step alone and answers 0 cancelled steps without an error, while
  // Cancel, below, also takes steps a worker holds. Callers must read the number to know whether
  // anything happened.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Get(ids["p"]).state, store::kStateRunning);
  auto c = q_->Cancel(Ctx(), "ext", "p", "gone");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
}

// A follower runs after the commit with nothing held, so it may submit steps itself.
TEST_P(FinishTest, AFollowerMaySubmit) {
  q_->Follow("ext",
             std::make_shared<FollowerFunc>([this](const base::Context& ctx, const Event& e) {
               // The follower hears of every step of "ext", so without this check later events
               // would submit "next" again.
               if (e.step.external_id != "first") return;
               // A named list because Submit takes a mutable reference and may write defaults into
               // it.
               std::vector<Step> next = {Ext("next")};
               auto r = q_->Submit(ctx, next);
               EXPECT_TRUE(r) << r.error().Message();
             }));
  auto ids = Put({Ext("first")});
  Run("first");
  ASSERT_TRUE(q_->Complete(Ctx(), "w1", ids["first"], Outcome{true, "", "", false}));
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE external_id = 'next'"), 1);
}

TEST_P(FinishTest, ResetGroupChainsTheListedStepsAndArchivesStartedAttempts) {
  // Sets the group before the extra edit runs, so an edit could still move the step elsewhere.
  auto in = [](const std::string& id, const std::function<void(Step&)>& edit = {}) {
    return Ext(id, [&](Step& s) {
      s.group = "g";
      if (edit) edit(s);
    });
  };
  auto ids = Put({in("a"), in("b"), in("c")});
  Exec(
      "UPDATE tasks SET state = 'succeeded', worker_id = 'w1', started_at = "
      "'2024-05-01T10:00:00Z' WHERE external_id = 'a'");
  Exec("UPDATE tasks SET state = 'failed', error_msg = 'exit 1' WHERE external_id = 'b'");

  // Refusals change nothing.
  struct Refusal {
    // "a" comes first in both lists and is valid by itself, so resetting it before the whole list
    // is checked would show in its attempts, read after the loop.
    std::vector<std::string> list;
    std::string want;
    const base::Sentinel* sentinel;
  };
  const Refusal refusals[] = {
      {{"a", "zz"}, "step not found: ext/zz in group g", &ErrStepNotFound},
      {{"a", "b", "a"}, "invalid step: ext/a is reset twice", &ErrInvalidStep},
  };
  for (const Refusal& r : refusals) {
    auto st = q_->ResetGroup(Ctx(), "ext", "g", r.list, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.want);
    EXPECT_TRUE(base::Is(st.error(), *r.sentinel));
  }
  EXPECT_EQ(Get(ids["a"]).attempts, 0);

  ResetOptions opts;
  // Only c is named here, so it returns to waiting for approval while a and b become pending.
  opts.hold = {"c"};
  ASSERT_TRUE(q_->ResetGroup(Ctx(), "ext", "g", {"a", "b", "c"}, opts));
  const store::Task a = Get(ids["a"]), b = Get(ids["b"]), c = Get(ids["c"]);
  // None of the three named edges of its own, so the list order makes the chain: a is free, b runs
  // after a, c after b. Although a had succeeded before, b depends on it again because a gets a
  // new attempt.
  EXPECT_EQ(a.depends_on, std::vector<std::string>{});
  EXPECT_EQ(b.depends_on, std::vector<std::string>{ids["a"]});
  EXPECT_EQ(c.depends_on, std::vector<std::string>{ids["b"]});
  EXPECT_EQ(a.state, store::kStatePending);
  EXPECT_EQ(b.state, store::kStatePending);
  EXPECT_EQ(c.state, store::kStateAwaitingApproval);
  for (const store::Task& t : {a, b, c}) {
    // The attempt number rises for c too, which never started; whether an attempt is archived is
    // decided separately.
    EXPECT_EQ(t.attempts, 1) << t.external_id;
    EXPECT_EQ(t.worker_id, "") << t.external_id;
    EXPECT_EQ(t.error_msg, "") << t.external_id;
  }
  // One archive row per step that had started (or failed); the never-started c has none.
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts WHERE reason = 'run_reset'"), 2);
}

TEST_P(FinishTest, ResetGroupRepairsEdgesAndRefillsInputs) {
  auto in = [](const std::string& id, const std::function<void(Step&)>& edit = {}) {
    return Ext(id, [&](Step& s) {
      s.group = "g";
      if (edit) edit(s);
    });
  };
  auto ids = Put({in("y"), in("z"),
                  in("x",
                     [](Step& s) {
                       s.after = {"y", "z"};
                     }),
                  in("r", [](Step& s) {
                    s.after = {"x"};
                    s.params = R"({"keep":1})";
                    // r takes its input from y, which it runs after only by way of x; an indirect
                    // after edge is enough for an input.
                    s.inputs = {{"y", "k", "v"}};
                  })});
  Exec("UPDATE tasks SET state = 'succeeded', params_json = '{\"k\":5}' WHERE external_id = 'y'");
  Exec("UPDATE tasks SET state = 'failed' WHERE external_id = 'x'");
  // The stored params are changed to keep 2 so that the test can tell the two sources apart: a
  // reset starts again from the submitted params, keep 1, and not from what the row holds now.
  Exec(
      "UPDATE tasks SET state = 'cancelled', params_json = '{\"keep\":2}' WHERE external_id = 'r'");
  ASSERT_TRUE(q_->ResetGroup(Ctx(), "ext", "g", {"r"}, {}));
  const store::Task r = Get(ids["r"]);
  // x failed and is not reset: r comes to depend on what x came after, less the succeeded y.
  EXPECT_EQ(r.depends_on, std::vector<std::string>{ids["z"]});
  // The submitted keep 1 plus y's "k" of 5 delivered as "v". The cancelled attempt's keep 2 is
  // gone.
  EXPECT_EQ(nlohmann::json::parse(r.params), nlohmann::json({{"keep", 1}, {"v", 5}}));
}

TEST_P(FinishTest, FailGroupCancelsWaitingSiblingsOnly) {
  auto in = [](const std::string& id, const std::function<void(Step&)>& edit = {}) {
    return Ext(id, [&](Step& s) {
      s.group = "g";
      if (edit) edit(s);
    });
  };
  // One step for each treatment: f fails, run goes on, wait and held are cancelled, and other sits
  // in group h to show that the call stays within its group.
  auto ids = Put({in("f"), in("run"), in("wait"), in("held", [](Step& s) { s.hold = true; }),
                  Ext("other", [](Step& s) { s.group = "h"; })});
  Run("f");
  Run("run");
  // The step exists but in another group, and is answered like an unknown one.
  auto wrong = q_->FailGroup(Ctx(), "ext", "g", "other", "boom");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "step not found: other is not in group g");
  EXPECT_TRUE(
      base::Is(q_->FailGroup(Ctx(), "ext", "g", "nothing", "boom").error(), ErrStepNotFound));

  ASSERT_TRUE(q_->FailGroup(Ctx(), "ext", "g", "f", "boom"));
  EXPECT_EQ(Get(ids["f"]).state, store::kStateFailed);
  EXPECT_EQ(Get(ids["f"]).error_msg, "boom");
  EXPECT_EQ(Get(ids["run"]).state, store::kStateRunning);
  for (const std::string id : {"wait", "held"}) {
    EXPECT_EQ(Get(ids[id]).state, store::kStateCancelled) << id;
    EXPECT_EQ(Get(ids[id]).error_msg, "upstream step f failed") << id;
  }
  EXPECT_EQ(Get(ids["other"]).state, store::kStatePending);
  {
    // The block lets go of the lock before the queue is called again: the follower takes the same
    // mutex, which is not recursive, and would block if that call sent an event.
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].reason, kReasonFailed);
    std::vector<std::string> cancelled;
    for (const store::Task& t : events_[0].cancelled) cancelled.push_back(t.external_id);
    // Steps made in the same second keep the group's order by id.
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<std::string>{"held", "wait"}));
  }
  // Failing it again changes nothing and tells nobody.
  ASSERT_TRUE(q_->FailGroup(Ctx(), "ext", "g", "f", "again"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_P(FinishTest, CancelGroups) {
  auto in = [](const std::string& id, const std::string& group) {
    return Ext(id, [&](Step& s) { s.group = group; });
  };
  auto ids = Put({in("a", "g"), in("b", "g"), in("c", "h"), in("d", "done")});
  Run("a");
  // Gives group "done" nothing left to cancel, so that it must be missing from the answer of the
  // call for several groups.
  Exec("UPDATE tasks SET state = 'succeeded' WHERE external_id = 'd'");
  auto one = q_->CancelGroup(Ctx(), "ext", "g", "stop");
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->cancelled.size(), 2u);
  EXPECT_EQ(one->cancelled[0].state, store::kStateCancelled);
  EXPECT_EQ(one->cancelled[1].error_msg, "stop");
  // Both steps were cancelled, but b was waiting and needs no word to a worker; a appears here
  // because w1 still runs it.
  ASSERT_EQ(one->holding.size(), 1u);
  EXPECT_EQ(one->holding[0].external_id, "a");
  EXPECT_EQ(one->holding[0].worker_id, "w1");
  // A worker still holds the cancelled a until it acknowledges.
  EXPECT_EQ(Get(ids["a"]).worker_id, "w1");

  auto many = q_->CancelGroups(Ctx(), "ext", {"g", "h", "done"}, "stop");
  ASSERT_TRUE(many) << many.error().Message();
  // g was asked for again, but its steps are cancelled already, even though w1 still holds a, so h
  // is the one entry.
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->at("h").cancelled.size(), 1u);
  std::lock_guard lock(mu_);
  // One event for each cancelled step: a and b from the first call, c from the second. FailGroup
  // instead puts its cancelled siblings into a single event.
  EXPECT_EQ(events_.size(), 3u);
}

TEST_P(FinishTest, ReviseUnstartedGroup) {
  auto ids = Put({Ext("a", [](Step& s) { s.group = "g"; }), Ext("b", [](Step& s) {
                    s.group = "g";
                    s.params = R"({"n":1})";
                  })});
  // "zz" is not a step of the group; the revision passes over it and neither fails nor stores it.
  std::map<std::string, Step> revised = {{"b", Ext("b", [](Step& s) { s.params = R"({"n":2})"; })},
                                         {"zz", Ext("zz")}};
  // One earlier attempt of a makes the whole group count as started, so b keeps n = 1 although b
  // itself has not run.
  Exec("UPDATE tasks SET attempts = 1 WHERE external_id = 'a'");
  auto r = q_->ReviseUnstartedGroup(Ctx(), "ext", "g", revised);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(nlohmann::json::parse(Get(ids["b"]).params), nlohmann::json({{"n", 1}}));
  Exec("UPDATE tasks SET attempts = 0 WHERE external_id = 'a'");
  r = q_->ReviseUnstartedGroup(Ctx(), "ext", "g", revised);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(nlohmann::json::parse(Get(ids["b"]).params), nlohmann::json({{"n", 2}}));
  // A group without steps has nothing to revise and answers false, not an error.
  EXPECT_FALSE(*q_->ReviseUnstartedGroup(Ctx(), "ext", "empty", revised));
}

// GoogleTest runs parameterised tests per instantiated suite, and tests under the derived fixture
// form a suite of their own, so they need this line besides the one for QueueTest.
SALVERIN_STORE_ENGINES(FinishTest);

// The store's file outputs as the queue's receiver of output records.
class StoreOutputs : public FileOutputs {
 public:
  explicit StoreOutputs(store::FileOutputStore& o) : o_(o) {}
  // Copies the record field by field; an empty task id is passed on as it is and marks a
  // reattached result.
  base::Status Upsert(const base::Context& ctx, const Output& o) override {
    store::FileOutput f;
    f.file_id = o.file_id;
    f.library_id = o.library_id;
    f.content_version = o.content_version;
    f.operation = o.operation;
    f.op_version = o.op_version;
    f.output_root = o.output_root;
    f.bytes = o.bytes;
    f.task_id = o.task_id;
    return o_.Upsert(ctx, f);
  }

 private:
  store::FileOutputStore& o_;
};

TEST_P(QueueTest, RecordStoresFinishedWorkAndItsOutputs) {
  StoreOutputs outputs(*S().file_outputs);
  // The queue keeps a bare pointer to the receiver, so this local has to live until the last call
  // that records an output.
  q_->RecordOutputs(&outputs);
  MakeRun("r");  // the library file "file-r"
  std::vector<Step> two = {Ext("a"), Ext("b")};
  // Results belong to steps by position, so 1 result for 2 steps is refused outright. A step
  // without a result still needs an empty entry, as the later calls give.
  auto r = q_->Record(Ctx(), two, {""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid step: 1 results for 2 steps");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidStep));

  // Shaped like a real output folder so that the root can be derived: dropping sheet@2, v1,
  // file-r, le and fi leaves "/out".
  const std::string dst = "/out/fi/le/file-r/v1/sheet@2";
  auto sheet = [&](const std::string& id, bool reattached) {
    Step s;
    s.source = "ext";
    s.external_id = id;
    s.step_type = "sheet";
    s.op_version = 2;
    s.src_path = "/m/a.mkv";
    s.dst_path = dst;
    s.annotations.file_id = "file-r";
    // The output record takes its library from source.library_id in the params, and the reattached
    // flag decides whether it names the task.
    s.params = nlohmann::json{{"source", {{"library_id", "L"}}}, {"reattached", reattached}}.dump();
    return s;
  };
  const std::string result =
      R"({"files": [{"rel": "a.jpg", "bytes": 1000}, {"rel": "b.jpg", "bytes": 2000.5}]})";
  std::vector<Step> steps = {sheet("s1", false), Ext("after", [](Step& s) { s.after = {"s1"}; })};
  r = q_->Record(Ctx(), steps, {result, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  auto list = S().file_outputs->ListByFile(Ctx(), "file-r");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The file sizes add up to 1000 + 2000.5 = 3000.5, stored as the whole number 3000. There is one
  // row, since the step "after" writes no output.
  EXPECT_EQ((*list)[0].bytes, 3000);
  EXPECT_EQ((*list)[0].output_root, "/out");
  auto s1 = S().tasks->GetExternal(Ctx(), "ext", "s1");
  auto after = S().tasks->GetExternal(Ctx(), "ext", "after");
  ASSERT_TRUE(s1 && *s1 && after && *after);
  EXPECT_EQ((*s1)->state, store::kStateSucceeded);
  EXPECT_EQ((*list)[0].task_id, (*s1)->id);
  EXPECT_EQ((*after)->parent_task_id, (*s1)->id);
  // s1 is stored as succeeded in the same call, so "after" gets the parent link but nothing to
  // depend on.
  EXPECT_TRUE((*after)->depends_on.empty());

  // One stored identity in the batch: false, and nothing of it stored.
  std::vector<Step> again = {Ext("new"), sheet("s1", true)};
  r = q_->Record(Ctx(), again, {"", result});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE external_id = 'new'"), 0);

  // A reattached result leaves the task id out.
  std::vector<Step> re = {sheet("s2", true)};
  r = q_->Record(Ctx(), re, {result});
  ASSERT_TRUE(r && *r);
  list = S().file_outputs->ListByFile(Ctx(), "file-r");
  // s2 wrote the same operation for the same file and content version, so its record replaces the
  // row of s1 instead of adding one, and the earlier task id is cleared.
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].task_id, "");
}

TEST(OutputRootTest, FiveLevelsUp) {
  // The third path is exactly five levels deep: nothing is left above it, and the answer is empty,
  // not "/". The function works on the text alone, so relative paths follow the same rule.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/out/ab/cd/abcd1234/v2/sheet@1", "/out"},
      {"/srv/media/out/ab/cd/abcd1234/v2/sheet@1", "/srv/media/out"},
      {"/ab/cd/abcd1234/v2/sheet@1", ""},
      {"relative/ab/cd/abcd1234/v2/sheet@1", "relative"},
      {"ab/cd/abcd1234/v2/sheet@1", ""},
  };
  for (const auto& [dst, want] : cases) EXPECT_EQ(OutputRoot(dst), want) << dst;
}

// The exact texts of the checks of a step's own fields.
TEST(ValidateStepTest, Texts) {
  const catalogue::Registry cat = TestCatalogue();
  // The base step passes the check by itself: "t" is no catalogue operation, so it needs neither a
  // version nor paths. Each case then breaks one rule.
  auto step = [](const std::function<void(Step&)>& edit) {
    Step s;
    s.source = "s";
    s.external_id = "x";
    s.step_type = "t";
    edit(s);
    return s;
  };
  // One byte over the limit of 64; the nine limits in the cases below are likewise one over the
  // most allowed, so both bounds are tested at their edge.
  const std::string long_name(65, 'n');
  const std::vector<std::pair<Step, std::string>> cases = {
      {step([](Step& s) { s.source = ""; }), "invalid step: source and external_id are required"},
      {step([](Step& s) { s.opens_group = true; }),
       "invalid step: s/x: a step that opens or pins its group needs a group"},
      {step([](Step& s) { s.slot = "gpu"; }), "invalid step: s/x: unknown slot \"gpu\""},
      {step([](Step& s) { s.pause = "stop"; }), "invalid step: s/x: unknown pause mode \"stop\""},
      {step([](Step& s) { s.limits = {"1", "2", "3", "4", "5", "6", "7", "8", "9"}; }),
       "invalid step: s/x: a step names at most 8 limits"},
      {step([&](Step& s) { s.limits = {long_name}; }),
       "invalid step: s/x: limit \"" + long_name + "\" is longer than 64 bytes"},
      {step([](Step& s) { s.limits = {" nas"}; }),
       "invalid step: s/x: limit \" nas\" is empty or padded"},
      {step([](Step& s) { s.limits = {"a,b"}; }),
       "invalid step: s/x: limit \"a,b\" contains , { } \" or \\"},
      {step([](Step& s) {
         // Each name is valid alone; the repetition is what is refused.
         s.limits = {"nas", "nas"};
       }),
       "invalid step: s/x: limit \"nas\" is named twice"},
      {step([](Step& s) {
         s.inputs = {{"a", "", "b"}};
       }),
       "invalid step: s/x: an input needs from, key and as"},
      {step([](Step& s) { s.src_path = "a/../b"; }),
       "invalid step: s/x: src_path \"a/../b\" is not a clean absolute path"},
      {step([](Step& s) { s.dst_path = "/out//a"; }),
       "invalid step: s/x: dst_path \"/out//a\" is not a clean absolute path"},
      {step([](Step& s) { s.op_version = -1; }),
       "invalid step: s/x: op_version must not be negative"},
      {step([](Step& s) { s.op_version = 2; }),
       "invalid step: s/x: \"t\" is not a catalogue operation, so it takes no op_version"},
      {step([](Step& s) {
         s.step_type = "sheet";
         // The type is known but the version is not, so the text lists the versions there are; an
         // unknown type with a version gets a different text.
         s.op_version = 3;
       }),
       "invalid step: s/x: operation \"sheet\" has no version 3; the catalogue has [1 2]"},
      {step([](Step& s) {
         s.step_type = "sheet";
         s.op_version = 2;
       }),
       "invalid step: s/x: sheet@2 needs src_path: a video"},
  };
  for (const auto& [s, want] : cases) {
    auto st = ValidateStep(s, &cat);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidStep));
  }
  // Eight distinct names of 64 bytes pass; relative paths pass with media paths.
  Step ok = step([](Step& s) {
    // Runs from 'a' to 'h', which gives 8 names of 64 bytes: both limits are met exactly and must
    // still pass.
    for (char c = 'a'; c < 'i'; ++c) s.limits.push_back(std::string(64, c));
    // Without this flag the relative path set next would be refused as not a clean absolute path.
    s.media_paths = true;
    s.src_path = "Films/a.mkv";
  });
  EXPECT_TRUE(ValidateStep(ok, &cat));
}

// Stands after the last QueueTest case and covers the tests of the base fixture on each engine;
// those of FinishTest are not repeated by it.
SALVERIN_STORE_ENGINES(QueueTest);

}  // namespace
}  // namespace salverin::api::queue
