/*
 * Tests the catalogue from registration to decoding: the fatal registration errors, listing order,
 * a few built-in entries, submission checks, lenient decoding, integer limits and path mapping.
 * Small entries made by a helper isolate the registry and the required-field rules, while
 * table-driven cases run the built-in entries by name. Refusals are compared as whole messages, so
 * a change of wording in the catalogue or the Reader breaks these tests as well as a change of
 * behaviour.
 */
#include "media/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/catalogue/entries.h"
#include "media/catalogue/params.h"

namespace salverin::catalogue {
namespace {

using nlohmann::json;

// Makes a bare entry without fields or a record. Name and version are taken unchecked, so the
// death tests can pass bad ones to Register.
Operation Entry(std::string name, int version) {
  Operation op;
  op.name = std::move(name);
  op.version = version;
  op.slot = std::string(kSlotLight);
  return op;
}

// Overloads the library's Builtin() with a lookup by name, always at version 1. A missing name is
// reported but does not stop the test, which goes on with an empty Operation.
Operation Builtin(std::string_view name) {
  auto [op, ok] = Lookup(name, 1);
  EXPECT_TRUE(ok) << name;
  return op;
}

// The message after a refusal, or "" when the parameters pass.
std::string Refusal(std::string_view name, const json& params,
                    const std::vector<std::string>& filled = {}) {
  auto st = ValidateSubmitted(Builtin(name), params, filled);
  // The empty string stands for acceptance, so a case table can hold both outcomes in one `want`
  // column.
  if (st) return "";
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidParams)) << st.error().Message();
  return st.error().Message();
}

TEST(OperationsRegistryTest, BadAndDuplicateEntriesStopTheProgram) {
  // EXPECT_DEATH runs the block in a child process and matches its stderr, so the abort does not
  // end the test run. The first Register must succeed for the second to be the one that stops.
  EXPECT_DEATH(
      {
        Registry r;
        r.Register(Entry("x", 1));
        r.Register(Entry("x", 1));
      },
      "catalogue: x@1 registered twice");
  EXPECT_DEATH(
      {
        Registry r;
        r.Register(Entry("", 1));
      },
      "catalogue: bad entry \"\"@1");
  // Zero is the value just below the lowest accepted version, so this pins the boundary of the
  // check.
  EXPECT_DEATH(
      {
        Registry r;
        r.Register(Entry("x", 0));
      },
      "catalogue: bad entry \"x\"@0");
}

TEST(OperationsRegistryTest, ListsByNameThenVersion) {
  // Entries go in out of order on purpose; the order of the result must come from the registry's
  // maps.
  Registry r;
  r.Register(Entry("b", 2));
  r.Register(Entry("b", 1));
  r.Register(Entry("a.z", 1));
  r.Register(Entry("a_z", 1));
  std::vector<std::pair<std::string, int>> got;
  for (const auto& op : r.All()) got.emplace_back(op.name, op.version);
  // "." sorts before "_" byte-wise.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int>>{{"a.z", 1}, {"a_z", 1}, {"b", 1}, {"b", 2}}));
  EXPECT_EQ(r.Versions("b"), (std::vector<int>{1, 2}));
  EXPECT_TRUE(r.Versions("nope").empty());
  EXPECT_TRUE(r.Known("b"));
  EXPECT_FALSE(r.Known("c"));
  // The name exists but this version does not, so Lookup misses in the inner map and not in the
  // outer one.
  auto [op, ok] = r.Lookup("b", 3);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(op.name.empty());
}

TEST(OperationsRegistryTest, BuiltinEntries) {
  auto [t, ok] = Lookup("transcode", 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.slot, "encode");
  EXPECT_EQ(t.source, "the media file the run transcodes");
  EXPECT_EQ(t.destination, "where the encode is written on the worker");
  EXPECT_FALSE(Lookup("transcode", 2).second);

  auto [restore, found] = Lookup("restore", 1);
  ASSERT_TRUE(found);
  // The conversion goes through the plain json overload of to_json. at() throws on a missing key,
  // so the next two lines require params and results to be present and null, while empty outputs
  // and source must be left out altogether.
  json j = restore;
  EXPECT_TRUE(j.at("params").is_null());
  EXPECT_TRUE(j.at("results").is_null());
  EXPECT_FALSE(j.contains("outputs"));
  EXPECT_FALSE(j.contains("source"));
}

TEST(OperationsValidateTest, RequiredAndFilledNames) {
  Registry r;
  Operation op = Entry("op", 1);
  op.params = {{"need", "number", true, ""}, {"count", "integer", false, ""}};
  // The record has nothing to do with the listed fields. It matters only for the null-parameter
  // case, the one that gets past the field checks and is then decoded as an empty map.
  op.record = RecordOf<OutputsSweepParams>();
  struct Case {
    json params;
    std::vector<std::string> filled;
    std::string want;
  } cases[] = {
      {json::object(), {}, "invalid params: op@1 needs \"need\""},
      {{{"need", nullptr}}, {}, "invalid params: op@1 needs \"need\""},
      {nullptr, {"need"}, ""},
      {json::object(),
       {"other"},
       "invalid params: op@1 has no param \"other\" for an input to fill"},
  };
  // The last case leaves "need" out as well, yet expects the complaint about "other", which shows
  // that filled names are checked first.
  for (const auto& c : cases) {
    auto st = ValidateSubmitted(op, c.params, c.filled);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.params.dump();
  }
}

TEST(OperationsValidateTest, DecodingAndChecks) {
  // Covers the stages in turn: types and whole numbers (4.0 passes, 2.5 does not), unknown members
  // at the top level and nested, then range checks. A single filled name switches off all range
  // checks of the step, so grace_s of -1 passes while only tmp_grace_s is awaited, but a string in
  // grace_s is still refused.
  struct Case {
    std::string op;
    json params;
    std::vector<std::string> filled;
    std::string want;
  } cases[] = {
      // No typed record: anything goes.
      {"localize", {{"whatever", 1}, {"more", {1, 2}}}, {}, ""},
      {"score",
       {{"vmaf_windows", "4"}},
       {},
       "invalid params: score@1: cannot decode string into vmaf_windows of type integer"},
      {"score",
       {{"vmaf_windows", 2.5}},
       {},
       "invalid params: score@1: cannot decode number 2.5 into vmaf_windows of type integer"},
      {"score", {{"vmaf_windows", 4.0}, {"vmaf_window_s", 3}}, {}, ""},
      {"finalize", {{"keep_days", 0.5}}, {}, ""},
      {"preview", {{"start_sec", 60}, {"source", {{"rel_path", "a.mkv"}}}}, {}, ""},
      {"preview", {{"start", 60}}, {}, "invalid params: preview@1: unknown field \"start\""},
      {"verify", {{"expected_duration_s", 10}, {"expected_audio_streams", 2}}, {}, ""},
      {"verify",
       {{"expected_audio_streams", 1.5}},
       {},
       "invalid params: verify@1: cannot decode number 1.5 into expected_audio_streams of type "
       "integer"},
      {"scan", {{"journal", {{"library_id", "lib-1"}, {"since", 0}}}}, {}, ""},
      {"scan",
       {{"journal", {{"library_id", "lib-1"}, {"since", "0"}}}},
       {},
       "invalid params: scan@1: cannot decode string into journal.since of type integer"},
      {"scan", {{"exclude", {"a"}}}, {}, "invalid params: scan@1: unknown field \"exclude\""},
      {"scan",
       {{"journal", {{"library", "x"}}}},
       {},
       "invalid params: scan@1: unknown field \"journal.library\""},
      {"outputs.sweep", json::object(), {}, ""},
      {"outputs.sweep",
       {{"grace_s", -1}},
       {},
       "invalid params: outputs.sweep@1: grace_s must not be negative"},
      {"outputs.sweep",
       {{"tmp_grace_s", -1}},
       {},
       "invalid params: outputs.sweep@1: tmp_grace_s must not be negative"},
      // With inputs still to fill, values are only decoded.
      {"outputs.sweep", {{"grace_s", -1}}, {"tmp_grace_s"}, ""},
      {"outputs.sweep",
       {{"grace_s", "x"}},
       {"tmp_grace_s"},
       "invalid params: outputs.sweep@1: cannot decode string into grace_s of type integer"},
      {"outputs.sweep",
       json::array(),
       {},
       "invalid params: outputs.sweep@1: cannot decode array "
       "into parameters of type object"},
  };
  for (const auto& c : cases) {
    // The operation and its parameters are printed on failure, since the loop gives every case the
    // same source line.
    EXPECT_EQ(Refusal(c.op, c.params, c.filled), c.want) << c.op << " " << c.params.dump();
  }
}

TEST(OperationsDecodeTest, LenientIgnoresUnknownMembersButNotWrongTypes) {
  // Holds a member the record does not know, which strict decoding would refuse; here it must pass
  // and leave tmp_grace_s at its default of 86400.
  json params = {{"grace_s", 3600}, {"source", {{"rel_path", "a"}}}, {"extra", true}};
  OutputsSweepParams p;
  ASSERT_TRUE(Decode(params, p));
  EXPECT_EQ(p.Grace(), 3600);
  EXPECT_EQ(p.TmpGrace(), 86400);

  auto st = Decode(json{{"tmp_grace_s", 1.5}}, p);
  // Must be an ASSERT, because the next line reads the error, which exists only if decoding
  // failed.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot decode number 1.5 into tmp_grace_s of type integer");

  OutputsSweepParams defaults;
  // Null parameters decode like an empty map, so both values fall back to their defaults.
  ASSERT_TRUE(Decode(nullptr, defaults));
  EXPECT_EQ(defaults.Grace(), 604800);
  EXPECT_EQ(defaults.TmpGrace(), 86400);
  ASSERT_TRUE(Decode(json{{"tmp_grace_s", 3600}}, defaults));
  EXPECT_EQ(defaults.TmpGrace(), 3600);

  ScanParams scan;
  ASSERT_TRUE(Decode(json{{"journal", {{"library_id", "lib-1"}, {"since", 0}}}}, scan));
  // Guards the dereference below: journal is optional and could be empty.
  ASSERT_TRUE(scan.journal);
  EXPECT_EQ(scan.journal->library_id, "lib-1");
}

TEST(OperationsDecodeTest, IntegersOutOfRangeAreRefused) {
  // A named constant, because the Reader refers to it until Finish. The value is 2^32, whose low
  // 32 bits are all zero, so a truncating read would leave n at 0 just as a refusal does; the
  // message tells them apart.
  const json big = {{"n", 4294967296LL}};
  Reader r(big, false);
  int n = 0;
  uint64_t u = 0;
  r.Int("n", n);
  EXPECT_EQ(r.Finish().error().Message(), "cannot decode number 4294967296 into n of type integer");
  const json negative = {{"u", -1}};
  Reader r2(negative, false);
  // -1 is below the unsigned minimum of 0 and must be refused, not wrapped to
  // 18446744073709551615.
  r2.Uint64("u", u);
  EXPECT_FALSE(r2.Finish());
}

TEST(OperationsMapPathsTest, OnlyEntriesWithAMapper) {
  json params = {{"episodes", {{{"path", "/api/x.fp"}}}}};
  // MapPaths works in place, so a copy is needed to compare with. The translation would put "/w"
  // in front of the path, so any rewriting would show.
  json before = params;
  MapPaths(Builtin("scan"), params, [](const std::string& p) { return "/w" + p; });
  EXPECT_EQ(params, before);
}

}  // namespace
}  // namespace salverin::catalogue
