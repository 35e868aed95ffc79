/*
 * Runs the output and file health stores against a database and checks what they count as current.
 * The output test is one long sequence: rows are upserted, superseded and upserted again, and the
 * sums read in between depend on each earlier step. The health tests write records through the
 * store but insert or change rows of the files table with direct SQL, because the file's content
 * version there decides which records apply.
 */
#include "salverin/api/store/outputs.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

class OutputsTest : public testing::EngineTest {
 public:
  // Library, operation and op version are fixed, so the outputs of a test fall into one library
  // and one operation, which the grouped sums below rely on.
  FileOutput Out(const std::string& file, int64_t version, const std::string& root, int64_t bytes) {
    FileOutput o;
    o.file_id = file;
    o.library_id = "L";
    o.content_version = version;
    o.operation = "sheet";
    o.op_version = 1;
    o.output_root = root;
    o.bytes = bytes;
    o.task_id = "t";
    return o;
  }
};

TEST_P(OutputsTest, SupersedingAndSums) {
  FileOutputStore& s = *S().file_outputs;
  const base::Time at = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(s.Upsert(Ctx(), Out("f1", 1, "/out", 100)));
  ASSERT_TRUE(s.Upsert(Ctx(), Out("f1", 2, "/out", 200)));
  // The only output under /old, so superseding f2 empties that root.
  ASSERT_TRUE(s.Upsert(Ctx(), Out("f2", 1, "/old", 50)));
  // Content version 2 supersedes version 1 and leaves version 2 live.
  ASSERT_TRUE(s.Supersede(Ctx(), "f1", 2, at));
  auto live = s.ListLive(Ctx(), "/out");
  ASSERT_TRUE(live) << live.error().Message();
  // Both f1 rows lie under /out, so the single result shows that superseding, not the root filter,
  // removed version 1.
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].content_version, 2);
  // A root whose outputs are all superseded has no entry.
  ASSERT_TRUE(s.SupersedeAll(Ctx(), "f2", at));
  auto roots = s.SumByRoot(Ctx());
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_EQ(roots->size(), 1u);
  // Only the 200 bytes of version 2 count; with the superseded version 1 the sum would be 300.
  EXPECT_EQ((*roots)["/out"].bytes, 200);
  EXPECT_EQ((*roots)["/out"].count, 1);
  // Upserted again after being superseded: live again, with its new size.
  ASSERT_TRUE(s.Upsert(Ctx(), Out("f2", 1, "/old", 70)));
  roots = s.SumByRoot(Ctx());
  ASSERT_TRUE(roots);
  EXPECT_EQ((*roots)["/old"].bytes, 70);
  auto libs = s.SumByLibrary(Ctx());
  ASSERT_TRUE(libs);
  // 200 for f1 at version 2 plus the new 70 for f2; neither the superseded 100 nor the replaced 50
  // is in it.
  EXPECT_EQ((*libs)["L"].bytes, 270);
  auto ops = s.SumByLibraryOperation(Ctx());
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  // The two live outputs, f1 at version 2 and f2 at version 1, share one library and operation.
  EXPECT_EQ((*ops)[0].count, 2);
  auto all = s.ListByFile(Ctx(), "f1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The list by file keeps superseded rows, with version 1 ahead of version 2.
  EXPECT_TRUE((*all)[0].superseded_at.has_value());
  EXPECT_FALSE((*all)[1].superseded_at.has_value());
}

TEST_P(OutputsTest, HealthOfTheCurrentContent) {
  MakeRun("r");  // the file "file-r" at content version 1
  FileHealthStore& h = *S().file_health;
  auto none = h.Get(Ctx(), "file-r");
  ASSERT_TRUE(none) << none.error().Message();
  // A file without a record is a success with an empty value, not an error.
  EXPECT_FALSE(none->has_value());
  auto rec = [](int64_t content, int64_t op, int64_t packets) {
    FileHealth r;
    r.file_id = "file-r";
    r.content_version = content;
    r.op_version = op;
    r.packets = packets;
    r.checked_at = *base::ParseRFC3339("2024-05-01T10:00:00Z");
    return r;
  };
  ASSERT_TRUE(h.Upsert(Ctx(), rec(1, 1, 10)));
  ASSERT_TRUE(h.Upsert(Ctx(), rec(1, 2, 20)));
  ASSERT_TRUE(h.Upsert(Ctx(), rec(1, 2, 25)));  // replaces the check of the same versions
  ASSERT_TRUE(h.Upsert(Ctx(), rec(3, 5, 30)));  // a content version the file is not at
  struct Case {
    int64_t file_version;
    std::optional<int64_t> packets;
  };
  // At version 1 the records are 10 packets for op version 1 and 25 for op version 2, and the
  // latter is returned. Version 0 reads as 1. At version 2 nothing matches, although records for
  // versions 1 and 3 exist.
  for (const Case& c : {Case{1, 25}, Case{0, 25}, Case{2, std::nullopt}}) {
    SCOPED_TRACE(c.file_version);
    auto r = Pool().Exec(Ctx(), "UPDATE files SET content_version = $1 WHERE id = 'file-r'",
                         {c.file_version});
    ASSERT_TRUE(r) << r.error().Message();
    auto got = h.Get(Ctx(), "file-r");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.packets.has_value());
    if (c.packets) {
      EXPECT_EQ((*got)->packets, *c.packets);
    }
  }
}

TEST_P(OutputsTest, FilesWithoutAHealthCheck) {
  MakeRun("r");  // the library, scan and a file "file-r" in no MPEG-TS container
  // The id doubles as rel_path. The assertion inside ends only this lambda, so the test goes on
  // after a failed insert.
  auto file = [&](const std::string& id, const std::string& container, const std::string& role,
                  int64_t version, bool deleted = false) {
    auto r =
        Pool().Exec(Ctx(),
                    "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                    "created_at, container, role, content_version, deleted_at) VALUES ($1, "
                    "'S', 'L', $1, 1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', $2, $3, "
                    "$4, $5)",
                    {id, container, role, version,
                     deleted ? kavrin::db::Value("2024-05-02T10:00:00Z") : kavrin::db::Value()});
    ASSERT_TRUE(r) << r.error().Message();
  };
  // Files d, e and f are left out of every result by their role, deletion and container. That
  // leaves a, b, c and g, which differ in their records and steps.
  file("a", "mpegts", "original", 0);
  file("b", "mpegts", "original", 1);
  file("c", "mpegts", "original", 2);
  file("d", "mpegts", "duplicate", 1);
  file("e", "mpegts", "original", 1, /*deleted=*/true);
  file("f", "matroska,webm", "original", 1);
  file("g", "mpegts", "original", 1);
  // a (version 0 counts as 1) was checked at op version 1; b has a step of any state.
  FileHealth h;
  h.file_id = "a";
  h.content_version = 1;
  h.op_version = 1;
  ASSERT_TRUE(S().file_health->Upsert(Ctx(), h));
  Task step;
  step.id = "t-b";
  step.source = "rules";
  // The id is made of the op version, the file id and the content version: file b, content 1, op
  // version 1.
  step.external_id = "health:v1:b:c1";
  step.state = kStateFailed;
  ASSERT_TRUE(S().tasks->Insert(Ctx(), step));
  // c has a step for its old content version only, which does not count.
  step.id = "t-c";
  step.external_id = "health:v1:c:c1";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), step));

  struct Case {
    int64_t op_version;
    std::string after;
    int64_t limit;
    std::vector<std::string> want;
  };
  // For op version 1, a drops out by its record and b by its step, leaving c and g. The after
  // value is exclusive: starting from c gives only g.
  const Case cases[] = {
      {1, "", 50, {"c", "g"}},
      {1, "c", 50, {"g"}},
      {1, "", 1, {"c"}},
      // a's record and b's step are of op version 1.
      {2, "", 50, {"a", "b", "c", "g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op_version);
    // The prefix carries the op version, so for version 2 it is "health:v2:" and the step of b
    // under "health:v1:" no longer matches.
    auto got = S().file_health->ListUnchecked(
        Ctx(), c.op_version, "health:v" + std::to_string(c.op_version) + ":", c.after, c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    for (const File& f : *got) ids.push_back(f.id);
    // Compares the order too: paging by the last id seen needs ascending ids.
    EXPECT_EQ(ids, c.want);
  }
}

SALVERIN_STORE_ENGINES(OutputsTest);

}  // namespace
}  // namespace salverin::api::store
