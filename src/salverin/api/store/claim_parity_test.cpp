// The claim gives the same steps in the same slots on SQLite and PostgreSQL over seeded random
// queues.
#include <gtest/gtest.h>

#include <random>

#include "database/db/testing.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

struct Engine {
  std::unique_ptr<kdb::TestDatabase> tdb;
  db::Database db;
  Store store;
};

std::unique_ptr<Engine> OpenEngine(kdb::Engine which, std::string* skip) {
  auto e = std::make_unique<Engine>();
  e->tdb = kdb::TestDatabase::New(which, skip, /*open_pool=*/false);
  if (!e->tdb) return nullptr;
  auto ctx = base::Context::Background();
  auto d = db::Open(ctx, e->tdb->Address());
  if (!d) {
    *skip = d.error().Message();
    return nullptr;
  }
  e->db = std::move(*d);
  if (auto st = db::Migrate(ctx, e->db); !st) {
    *skip = st.error().Message();
    return nullptr;
  }
  e->store = New(e->db.pool);
  return e;
}

// One random queue: statements that build it, then the claims to make.
struct Fixture {
  std::vector<std::pair<std::string, kdb::Args>> setup;
  struct Call {
    std::string worker;
    int64_t limit;
    bool pinned_only;
    std::optional<FreeSlots> free;
  };
  std::vector<Call> calls;
};

// `queues` makes longer queues of probes and walks in a few groups, and claims with several light
// slots free, as a library's probes are claimed.
Fixture Make(uint32_t seed, bool queues = false) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  Fixture f;
  const char* caps[] = {R"({"vaapi": {"encoders": ["hevc", "h264"]}, "ocr": true})",
                        R"({"nvenc": {"encoders": ["av1"]}})", R"({})"};
  const char* accels[] = {"vaapi", "nvenc", ""};
  const int workers = 1 + pick(3);
  for (int w = 1; w <= workers; ++w) {
    const int c = pick(3);
    f.setup.push_back(
        {"INSERT INTO workers (id, last_seen_at, created_at, enabled, paused, disk_free_bytes, "
         "hw_accel, capabilities, operations, software_slots, hardware_slots, concurrency, "
         "kavrin_reserve, mem_total_bytes) VALUES ($1, 'x', 'x', $2, $3, $4, $5, '" +
             std::string(caps[c]) + "', '[\"scan@1\"]', $6, $7, $8, $9, $10)",
         {"w" + std::to_string(w), int64_t{chance(90) ? 1 : 0}, int64_t{chance(15) ? 1 : 0},
          int64_t{100} << 30, std::string(accels[c]), int64_t{pick(3)}, int64_t{pick(3)},
          int64_t{queues ? 1 + pick(8) : 1 + pick(3)}, int64_t{pick(3)},
          int64_t{chance(50) ? 0 : 1000}}});
  }
  f.setup.push_back({"UPDATE clients SET paused = $1, yields = $2 WHERE name = 'kavrin'",
                     {chance(queues ? 5 : 15), chance(30)}});
  f.setup.push_back({"INSERT INTO step_limits (name, max_running, path) VALUES ('lim', $1, $2)",
                     {int64_t{1 + pick(2)}, std::string(chance(50) ? "/nas" : "")}});
  const char* states[] = {"pending", "pending", "pending", "running", "assigned", "succeeded"};
  const char* slot_policies[] = {"light", "encode", "software", "hardware"};
  const char* hw_policies[] = {"", "prefer", "require", "software"};
  const char* codecs[] = {"hevc", "h264", "av1"};
  const char* pause_modes[] = {"none", "hold", "freeze"};
  const char* step_types[] = {"probe", "probe", "probe", "scan", "transcode"};
  const int steps = queues ? 10 + pick(30) : 4 + pick(12);
  for (int i = 0; i < steps; ++i) {
    const std::string state = states[pick(6)];
    const bool held = state == "running" || state == "assigned";
    const std::string slot_policy = queues && chance(70) ? "light" : slot_policies[pick(4)];
    std::string slot;
    if (held) slot = slot_policy == "encode" ? (chance(50) ? "hardware" : "software") : "";
    f.setup.push_back(
        {"INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, created_at, "
         "updated_at, source, external_id, priority, group_id, slot_policy, hardware_policy, "
         "video_codec, no_capable_worker, pause_mode, opens_group, limits, worker_id, "
         "pinned_worker_id, slot, min_memory_bytes, required_capability, step_type) VALUES ($1, "
         "$2, '', 'null', $3, $4, $4, $5, $1, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
         "$17, $18, $19, $20)",
         {"t" + std::to_string(100 + i),
          std::string(chance(30) ? "/nas/a.mkv" : "/m/a.mkv"),
          state,
          "2024-05-01T10:00:0" + std::to_string(pick(3)) + "Z",
          std::string(chance(60) ? "kavrin" : "rules"),
          int64_t{pick(5) - 2},
          std::string(chance(queues ? 80 : 40) ? "g" + std::to_string(pick(3)) : ""),
          slot_policy,
          std::string(hw_policies[pick(4)]),
          std::string(codecs[pick(3)]),
          std::string(chance(40) ? "fallback" : ""),
          std::string(pause_modes[pick(3)]),
          chance(25),
          std::vector<std::string>(chance(30) ? 1 : 0, "lim"),
          held ? kdb::Value("w" + std::to_string(1 + pick(workers))) : kdb::Value(),
          chance(15) ? kdb::Value("w" + std::to_string(1 + pick(workers))) : kdb::Value(),
          slot,
          int64_t{chance(20) ? 2000 : 0},
          std::string(chance(10) ? "ocr" : ""),
          std::string(queues ? step_types[pick(5)] : "transcode")}});
  }
  for (int c = 0; c < 3; ++c) {
    std::optional<FreeSlots> free;
    if (queues) {
      free = FreeSlots{pick(2), pick(2), 1 + pick(8)};
    } else if (chance(50)) {
      free = FreeSlots{pick(3), pick(3), pick(3)};
    }
    // A worker that keeps a room for probes, full at times.
    if (free && chance(50)) free->probe = pick(queues ? 10 : 3);
    f.calls.push_back({"w" + std::to_string(1 + pick(workers)),
                       int64_t{queues ? 1 + pick(12) : 1 + pick(4)}, chance(20), free});
  }
  return f;
}

using Claims = std::vector<std::vector<std::pair<std::string, std::string>>>;

// What a claim with free slots gave when it ran one statement per step: a claim of one step at a
// time, each within the room the steps before it left, until one finds nothing, the room is
// spent or the limit is reached.
std::vector<std::pair<std::string, std::string>> ClaimOneByOne(Engine& e, const Fixture::Call& c) {
  auto ctx = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> got;
  FreeSlots room = *c.free;
  const int64_t wanted = std::min(c.limit, FreeRoom(room));
  while (static_cast<int64_t>(got.size()) < wanted) {
    auto r = e.store.tasks->Claim(ctx, 1, c.worker, c.pinned_only, room);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || r->empty()) break;
    const Task& t = r->front();
    got.emplace_back(t.id, t.slot);
    TakeRoom(room, t);
    if (FreeRoom(room) == 0) break;
  }
  return got;
}

void Seed(Engine& e, const Fixture& f) {
  auto ctx = base::Context::Background();
  for (const char* table : {"task_logs", "tasks", "step_limits", "media_checks",
                            "worker_unreachable_libraries", "workers"}) {
    auto r = e.db.pool->Exec(ctx, std::string("DELETE FROM ") + table, {});
    EXPECT_TRUE(r) << r.error().Message();
  }
  for (const auto& [sql, args] : f.setup) {
    auto r = e.db.pool->Exec(ctx, sql, args);
    EXPECT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
}

// The claims of the fixture in the order each gave its steps; one by one, each claim with free
// slots runs as claims of one step.
Claims InOrder(Engine& e, const Fixture& f, bool one_by_one) {
  auto ctx = base::Context::Background();
  Seed(e, f);
  Claims out;
  for (const auto& c : f.calls) {
    if (one_by_one && c.free) {
      out.push_back(ClaimOneByOne(e, c));
      continue;
    }
    auto r = e.store.tasks->Claim(ctx, c.limit, c.worker, c.pinned_only, c.free);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::pair<std::string, std::string>> got;
    if (r) {
      for (const Task& t : *r) got.emplace_back(t.id, t.slot);
    }
    out.push_back(std::move(got));
  }
  return out;
}

// The claims of the fixture, each claim's steps sorted: the engines may give one claim's steps in
// another order.
Claims RunClaims(Engine& e, const Fixture& f) {
  Claims out = InOrder(e, f, false);
  for (auto& got : out) std::sort(got.begin(), got.end());
  return out;
}

TEST(ClaimParityTest, SeededQueuesClaimAlikeOnBothEngines) {
  std::string skip;
  auto lite = OpenEngine(kdb::Engine::kSqlite, &skip);
  ASSERT_TRUE(lite) << skip;
  auto pg = OpenEngine(kdb::Engine::kPostgres, &skip);
  if (!pg) {
    if (kdb::TestPostgresURL().empty()) GTEST_SKIP() << skip;
    FAIL() << skip;
  }
  int claimed = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    const Fixture f = Make(seed);
    const Claims a = RunClaims(*lite, f);
    const Claims b = RunClaims(*pg, f);
    EXPECT_EQ(a, b);
    for (const auto& c : a) claimed += static_cast<int>(c.size());
    if (HasFailure()) break;
  }
  // The fixtures exercise the claim, not only its refusals.
  EXPECT_GT(claimed, 100);
  lite->db.pool->Close();
  pg->db.pool->Close();
}

// A claim with several free slots takes in a few statements the steps, in the order and slots,
// that one statement per step took: the shares of begun scans, groups that begin, the reserved
// light slot, limits, pinned steps and encodes among the probes.
TEST(ClaimParityTest, SeveralStepsPerStatementClaimAsOneAtATime) {
  for (const kdb::Engine which : {kdb::Engine::kSqlite, kdb::Engine::kPostgres}) {
    SCOPED_TRACE(kdb::EngineName(which));
    std::string skip;
    auto e = OpenEngine(which, &skip);
    if (!e) {
      if (which == kdb::Engine::kPostgres && kdb::TestPostgresURL().empty()) continue;
      FAIL() << skip;
    }
    int claimed = 0, several = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(seed);
      const Fixture f = Make(seed, /*queues=*/true);
      const Claims batched = InOrder(*e, f, false);
      const Claims single = InOrder(*e, f, true);
      EXPECT_EQ(batched, single);
      for (const auto& c : batched) {
        claimed += static_cast<int>(c.size());
        if (c.size() > 2) ++several;
      }
      if (HasFailure()) break;
    }
    // The fixtures fill several light slots per claim, not only refusals.
    EXPECT_GT(claimed, 150) << several;
    EXPECT_GT(several, 15) << claimed;
    e->db.pool->Close();
  }
}

// On SQLite the arms of the claim read their candidates in the order of their indexes and stop
// at the first rows that fit; an arm that sorted its candidates first would read every pending
// step of the queue on each claim.
TEST(ClaimParityTest, SQLiteArmsReadInIndexOrder) {
  std::string skip;
  auto lite = OpenEngine(kdb::Engine::kSqlite, &skip);
  ASSERT_TRUE(lite) << skip;
  auto ctx = base::Context::Background();
  // The statement of one step, and the one of several steps at once.
  for (const std::string* statement : {&ClaimStatement(), &BatchClaimStatement()}) {
    auto rows =
        lite->db.pool->Query(ctx, "EXPLAIN QUERY PLAN " + *statement,
                             {std::string("w1"), int64_t{1}, std::string("2099-01-01T00:00:00Z"),
                              std::string("2024-01-01T00:00:00Z"), false, true, int64_t{1},
                              int64_t{1}, int64_t{1}, int64_t{1}, false, int64_t{4}});
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> plan;
    while ((*rows)->Next()) {
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      ASSERT_TRUE((*rows)->Scan({&id, &parent, &unused, &detail}));
      plan.push_back(detail);
    }
    (*rows)->Close();
    std::string all;
    for (const std::string& line : plan) all += line + "\n";
    for (const char* index :
         {"idx_tasks_claim_rules", "idx_tasks_claim_library", "idx_tasks_claim_walk",
          "idx_tasks_claim_group", "idx_tasks_claim_scans"}) {
      EXPECT_NE(all.find(index), std::string::npos) << index << "\n" << all;
    }
    EXPECT_EQ(all.find("RIGHT PART OF ORDER BY"), std::string::npos) << all;
  }
  lite->db.pool->Close();
}

}  // namespace
}  // namespace salverin::api::store
