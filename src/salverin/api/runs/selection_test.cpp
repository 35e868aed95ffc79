#include "salverin/api/runs/selection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/rules/rules.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/settle/settle.h"

namespace salverin::api::runs {
namespace {

TEST(SortByClaimOrderTest, PriorityThenNameKeepingListingOrder) {
  auto rule = [](std::string id, std::string name, int64_t priority) {
    store::Workflow w;
    w.id = std::move(id);
    w.name = std::move(name);
    w.priority = priority;
    return w;
  };
  std::vector<store::Workflow> list = {rule("1", "b", 1), rule("2", "a", 1), rule("3", "z", 5),
                                       rule("4", "B", 1), rule("5", "a", 1), rule("6", "x", -2)};
  SortByClaimOrder(list);
  std::vector<std::string> ids;
  for (const auto& w : list) ids.push_back(w.id);
  // "B" sorts before "a" by bytes; the two "a" records keep their listing order.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "2", "5", "1", "6"}));
}

TEST(DecodeMediaInfoTest, EachFileGetsWhatItsOwnRecordDecodesTo) {
  // Enough files for several chunks on several threads; each valid record is told apart by its
  // video width, so a decode landing on another file shows.
  const std::vector<std::string> odd = {
      "",
      "not json",
      "[1, 2]",
      "{\"streams\": \"x\"}",
      "{\"format\": {\"duration\": \"soon\"}}",
      "{}",
      "{\"streams\": [{\"codec_type\": \"video\", \"title\": 5}]}",
      "{\"streams\": {\"b\": {\"codec_type\": \"audio\"}, \"a\": {\"height\": 480}}}"};
  std::vector<ScannedFile> files;
  for (int i = 0; i < 5'500; ++i) {
    ScannedFile f;
    f.file.id = "f" + std::to_string(i);
    if (i % 7 == 0) {
      f.file.media_info_json = odd[static_cast<size_t>(i / 7) % odd.size()];
    } else {
      media::probe::MediaInfo m;
      m.container = "matroska";
      media::probe::Stream v;
      v.kind = "video";
      v.codec = "h264";
      v.width = i;
      v.height = 1080;
      if (i % 3 == 0) {
        // Every field set, told apart by the file: the selection reads only some of them.
        m.duration_s = 60.5 + i;
        m.size_bytes = int64_t{1'000'000} * i;
        m.bit_rate = 8'000'000;
        v.codec = i % 2 ? "hevc" : "h264";
        v.height = 480 + i % 1'200;
        v.bit_rate = i % 5 ? int64_t{1'000} * i : 0;
        v.color_transfer = i % 4 ? "bt709" : "smpte2084";
        if (i % 8 == 0) v.hdr10 = media::probe::HDR10Static{"G(1,2)", 1000, 400};
        v.pix_fmt = "yuv420p10le";
        v.frame_rate = 23.976;
        v.title = "Main";
        for (const char* lang : {"eng", "fre", "und"}) {
          media::probe::Stream a;
          a.kind = "audio";
          a.codec = "aac";
          a.index = static_cast<int>(m.streams.size()) + 1;
          a.language = i % 6 == 0 && std::string(lang) == "fre" ? "" : lang;
          a.channels = 6;
          a.is_default = a.index == 1;
          a.disposition.commentary = std::string(lang) == "und";
          m.streams.push_back(a);
        }
        media::probe::Stream t;
        t.kind = "subtitle";
        t.codec = "subrip";
        t.language = "eng";
        t.forced = true;
        m.streams.push_back(t);
        if (i % 9 == 0) {
          t.language = "ger";
          m.streams.push_back(t);
        }
      }
      m.streams.insert(m.streams.begin(), v);
      f.file.media_info_json = nlohmann::json(m).dump();
    }
    f.info = media::probe::MediaInfo{};  // stale: every entry is set again
    files.push_back(std::move(f));
  }
  DecodeMediaInfo(files);
  int decoded = 0;
  for (const ScannedFile& f : files) {
    SCOPED_TRACE(f.file.id);
    EXPECT_EQ(f.info, FileMediaInfo(f.file));
    if (f.info) ++decoded;
  }
  EXPECT_GT(decoded, 4'000);
  ASSERT_TRUE(files[1].info);
  ASSERT_EQ(files[1].info->streams.size(), 1u);
  EXPECT_EQ(files[1].info->streams[0].width, 1);
  EXPECT_FALSE(files[0].info);  // an empty record
  EXPECT_FALSE(files[7].info);  // not JSON

  // Decoding only what the selection reads gives the same selection under every kind of rule,
  // and the fields it reads as the whole decode has them.
  std::vector<ScannedFile> selected = files;
  for (ScannedFile& f : selected) f.info = media::probe::MediaInfo{};
  DecodeMediaInfo(selected, ProbeFields::kSelection);
  std::vector<rules::TranscodeRule> all_rules(12);
  for (rules::TranscodeRule& r : all_rules) rules::ApplyRuleDefaults(r);
  all_rules[1].match.video_codecs = {"h264"};
  all_rules[2].match.min_height = 720;
  all_rules[3].match.max_height = 1080;
  all_rules[4].match.min_bitrate_kbps = 5'000;
  all_rules[5].match.dynamic_range = "hdr";
  all_rules[6].match.dynamic_range = "sdr";
  all_rules[7].match.skip_target_codec = true;
  all_rules[7].transcode.video_codec = "hevc";
  all_rules[8].transcode.video_mode = "copy";
  all_rules[8].transcode.audio_languages = {"eng"};
  all_rules[9].transcode.video_mode = "copy";
  all_rules[9].transcode.subtitle_languages = {"eng"};
  all_rules[10].transcode.video_mode = "copy";
  all_rules[10].transcode.audio_languages = {"fre"};
  all_rules[10].transcode.drop_untagged_audio = true;
  all_rules[11].match.min_bitrate_kbps = 7'000;
  std::vector<int> taken(all_rules.size());
  int probed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].file.id);
    const auto& whole = files[i].info;
    probed += whole.has_value();
    const auto& sel = selected[i].info;
    ASSERT_EQ(sel.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(*sel, SelectionFields(*whole));
    }
    for (size_t r = 0; r < all_rules.size(); ++r) {
      const bool by_whole =
          MatchesFile(files[i].file, whole ? &*whole : nullptr, "/m", all_rules[r]);
      EXPECT_EQ(MatchesFile(selected[i].file, sel ? &*sel : nullptr, "/m", all_rules[r]), by_whole)
          << "rule " << r;
      taken[r] += by_whole;
    }
  }
  // Each rule but the first, which takes every file whose record decodes (a rule takes no file
  // without a probe), takes some files and leaves others.
  EXPECT_LT(probed, 5'500);
  EXPECT_EQ(taken[0], probed);
  for (size_t r = 1; r < all_rules.size(); ++r) {
    EXPECT_GT(taken[r], 0) << "rule " << r;
    EXPECT_LT(taken[r], probed) << "rule " << r;
  }
}

// Records the selection's reader does not read like every other: each decodes as the whole
// decode does, to nothing where it fails.
TEST(DecodeMediaInfoTest, TheSelectionReaderFollowsTheWholeDecodeOnOddRecords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a single value", "5"},
      {"text", "\"x\""},
      {"trailing text", "{\"duration_s\": 5} x"},
      {"cut short", "{\"streams\": [{\"codec_type\": \"video\""},
      {"null members", "{\"duration_s\": null, \"streams\": null}"},
      {"a repeated member, the last taken", "{\"duration_s\": 5, \"duration_s\": 7}"},
      {"a repeated member of the wrong type", "{\"duration_s\": \"x\", \"duration_s\": 7}"},
      {"repeated streams", "{\"streams\": [{\"height\": 1}], \"streams\": [{}, {}]}"},
      {"a repeated stream member",
       "{\"streams\": [{\"height\": 1, \"codec_type\": \"video\", \"height\": 2}]}"},
      {"streams as an object", "{\"streams\": {\"z\": {\"height\": 1}, \"a\": {}}}"},
      {"streams as a number", "{\"streams\": 3}"},
      {"stream entries that are not objects",
       "{\"streams\": [null, 1, [2, {\"height\": 3}], \"s\"]}"},
      {"HDR data as a flag", "{\"streams\": [{\"codec_type\": \"video\", \"hdr10\": true}]}"},
      {"HDR data as a list", "{\"streams\": [{\"codec_type\": \"video\", \"hdr10\": [1]}]}"},
      {"HDR data of the wrong type",
       "{\"streams\": [{\"codec_type\": \"video\", \"hdr10\": {\"max_cll\": \"x\"}}]}"},
      {"HDR data with members of its own",
       "{\"streams\": [{\"hdr10\": {\"max_cll\": 1, \"extra\": {\"a\": [1]}}}]}"},
      {"HDR data null", "{\"streams\": [{\"codec_type\": \"video\", \"hdr10\": null}]}"},
      {"an unread member of the wrong type", "{\"streams\": [{\"title\": 5}]}"},
      {"an unread flag given as a number", "{\"streams\": [{\"default\": 1}]}"},
      {"an unread number given as text", "{\"container\": \"mkv\", \"bit_rate\": \"x\"}"},
      {"an unread member given as an object", "{\"streams\": [{\"profile\": {}}]}"},
      {"a read member given as a list", "{\"streams\": [{\"codec_type\": [\"video\"]}]}"},
      {"numbers given as flags and fractions",
       "{\"duration_s\": true, \"size_bytes\": 2.5, \"streams\": [{\"height\": 1080.0, "
       "\"bit_rate\": false}]}"},
      {"a size past the signed range", "{\"size_bytes\": 18446744073709551615}"},
      {"a negative height", "{\"streams\": [{\"codec_type\": \"video\", \"height\": -5}]}"},
      {"unknown members holding anything",
       "{\"format\": {\"streams\": [{\"height\": \"x\"}]}, \"tags\": [[{}]], \"streams\": []}"},
      {"escaped text",
       "{\"streams\": [{\"codec_type\": \"vid\\u0065o\", \"language\": \"\\\"e\"}]}"},
      {"a number out of range", "{\"duration_s\": 1e999}"},
  };
  for (const auto& [name, record] : cases) {
    store::File f;
    f.media_info_json = record;
    const std::optional<media::probe::MediaInfo> whole = FileMediaInfo(f);
    const std::optional<media::probe::MediaInfo> sel = SelectionMediaInfo(f);
    ASSERT_EQ(sel.has_value(), whole.has_value()) << name;
    if (whole) {
      EXPECT_EQ(*sel, SelectionFields(*whole)) << name;
    }
  }
}

TEST(NotYetRunTest, CountsSelectedFilesAndThoseWithoutRuns) {
  rules::TranscodeRule rule;
  rules::ApplyRuleDefaults(rule);
  auto file = [](std::string id, std::string role, int64_t size) {
    ScannedFile f;
    f.file.id = id;
    f.file.rel_path = id + ".avi";
    f.file.role = std::move(role);
    f.file.size = size;
    f.info = media::probe::MediaInfo{};
    return f;
  };
  std::vector<ScannedFile> files = {file("a", "original", 10), file("b", "output", 20),
                                    file("c", "original", 30), file("d", "", 40)};
  store::Library lib;
  lib.path = "/media/films";
  const std::set<std::string> ran = {"c", "b"};

  struct Case {
    std::string name;
    const std::set<std::string>* ran;
    std::vector<std::string> ids;
    int64_t bytes;
  };
  for (const Case& c : std::vector<Case>{{"no runs", nullptr, {"a", "c", "d"}, 80},
                                         {"some run", &ran, {"a", "d"}, 50}}) {
    NotYetRunCount n = NotYetRun(lib, "S", files, c.ran, rule);
    EXPECT_EQ(n.matches, 3) << c.name;  // the output is never selected
    EXPECT_EQ(n.file_ids, c.ids) << c.name;
    EXPECT_EQ(n.bytes, c.bytes) << c.name;
  }

  // A file not probed yet is left out and counted as such, unless the rule ran on it already;
  // an output is not counted at all.
  files[0].info.reset();
  files[1].info.reset();
  files[2].info.reset();
  NotYetRunCount waiting = NotYetRun(lib, "S", files, &ran, rule);
  EXPECT_EQ(waiting.matches, 1);
  EXPECT_EQ(waiting.file_ids, std::vector<std::string>{"d"});
  EXPECT_EQ(waiting.not_probed, 1);

  // Files still being written are left out and counted as such when the rule would take them
  // once they settle; a file a run replaced, or one the rule has run on, is not counted.
  {
    std::vector<ScannedFile> held = {file("w", "in_progress", 10), file("r", "in_progress", 20),
                                     file("c", "in_progress", 30), file("o", "in_progress", 40),
                                     file("u", "in_progress", 50)};
    held[0].file.role_reason = settle::kReasonChanged;
    held[1].file.role_reason = kReplacedReason;
    held[2].file.role_reason = settle::kReasonChanged;  // the rule ran on it
    held[3].file.role_reason = settle::kReasonStaged;
    held[4].file.role_reason = settle::kReasonChanged;
    held[4].info.reset();  // not probed yet either: still one file waiting
    NotYetRunCount n = NotYetRun(lib, "S", held, &ran, rule);
    EXPECT_TRUE(n.file_ids.empty());
    EXPECT_EQ(n.settling, 2);
    EXPECT_EQ(n.not_probed, 0);
  }

  // A placement that gives no output path selects nothing.
  rule.placement.mode = "out_dir";
  rule.placement.out_root = "";
  EXPECT_FALSE(MatchesFile(files[3].file, &*files[3].info, lib.path, rule));
}

}  // namespace
}  // namespace salverin::api::runs
