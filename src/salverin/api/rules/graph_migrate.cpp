// The conversion of workflows stored as graphs of typed steps (schema versions below 3) into
// transcode rules, run once per record when the coordinator starts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "salverin/api/rules/workflows.h"

namespace salverin::api::rules {

namespace {

using J = nlohmann::json;

// The codec spellings of old graphs, after trimming, lower-casing and removing every ".".
const std::map<std::string, std::string, std::less<>>& CodecAliases() {
  // The keys hold no "." because the lookup removes dots first. The table is built on first use
  // and then shared.
  static const std::map<std::string, std::string, std::less<>> k = {
      {"h265", "hevc"}, {"x265", "hevc"}, {"hevc", "hevc"}, {"h264", "h264"},
      {"x264", "h264"}, {"avc", "h264"},  {"av1", "av1"},   {"copy", "copy"}};
  return k;
}

// A spelling outside the table is kept exactly as stored, so validation names it.
std::string NormalizeCodecID(const std::string& spelling) {
  // " H.265 " becomes "h.265", then "h265", and is found as "hevc". "VP9" has no entry, so the
  // untouched spelling comes back and not "vp9".
  std::string clean = base::text::ToLower(base::text::TrimSpace(spelling));
  std::erase(clean, '.');
  auto it = CodecAliases().find(clean);
  return it == CodecAliases().end() ? spelling : it->second;
}

// An empty glob and the patterns that match every path become empty.
std::string NormalizeGlob(std::string_view glob) {
  std::string g(base::text::TrimSpace(glob));
  if (g == "*" || g == "**" || g == "**/*") return "";
  return g;
}

// Trims each entry and drops the blank ones, keeping order and repeats: {" ", "avi "} gives
// {"avi"}.
std::vector<std::string> CompactStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    std::string v(base::text::TrimSpace(e));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// Reads the settings of one node field by field: a field of the wrong type is skipped and the
// first such problem is kept, so the node is applied with what could be read.
class Settings {
 public:
  // Null settings are no problem: every getter then answers nullopt. For a value that is not an
  // object the pointer is cleared as well, so Field never searches it. The JSON is only borrowed
  // and must outlive this object.
  explicit Settings(const J* data) : data_(data) {
    if (data_ != nullptr && !data_->is_object()) {
      problem_ = "the settings are not an object";
      data_ = nullptr;
    }
  }

  std::optional<std::string> Text(const char* key) {
    const J* v = Field(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return Fail(key, "text");
    return v->get<std::string>();
  }
  std::optional<int64_t> Int(const char* key) {
    const J* v = Field(key);
    if (v == nullptr) return std::nullopt;
    // A number written as 24.0 is parsed as floating point and refused, even though its value is
    // whole.
    if (!v->is_number_integer() && !v->is_number_unsigned()) return Fail(key, "an integer");
    return v->get<int64_t>();
  }
  std::optional<bool> Bool(const char* key) {
    const J* v = Field(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return Fail(key, "true or false");
    return v->get<bool>();
  }
  std::optional<std::vector<std::string>> Texts(const char* key) {
    const J* v = Field(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) return Fail(key, "a list of text");
    std::vector<std::string> out;
    for (const J& e : *v) {
      // One entry that is not text refuses the whole list; the entries read so far are not
      // returned.
      if (!e.is_string()) return Fail(key, "a list of text");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  const std::string& Problem() const { return problem_; }

 private:
  // A JSON null counts as absent, so it raises no problem and leaves the rule's value alone. The
  // pointer returned leads into the parsed graph.
  const J* Field(const char* key) const {
    if (data_ == nullptr) return nullptr;
    auto it = data_->find(key);
    if (it == data_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Returning nullopt_t lets each getter pass this straight back whatever its optional type is.
  // Later problems are dropped, so the note names the first field that failed.
  std::nullopt_t Fail(const char* key, const char* want) {
    if (problem_.empty()) problem_ = fmt::format("{} must be {}", key, want);
    return std::nullopt;
  }

  const J* data_;
  std::string problem_;
};

// Applies one node to the rule; false for a type without an equivalent.
bool ApplyNode(const std::string& type, Settings& s, TranscodeRule& rule) {
  // A branch overwrites only the fields it could read. The others keep what the rule already
  // holds, and ApplyRuleDefaults runs over the rule afterwards.
  if (type == "InputFileNode") {
    if (auto v = s.Texts("containers")) rule.match.containers = CompactStrings(*v);
    if (auto v = s.Texts("video_codecs")) rule.match.video_codecs = CompactStrings(*v);
    if (auto v = s.Text("glob")) rule.match.glob = NormalizeGlob(*v);
    return true;
  }
  if (type == "TranscodeNode") {
    RuleTranscode& t = rule.transcode;
    if (auto v = s.Text("container")) t.container = *v;
    if (auto v = s.Text("video_codec")) t.video_codec = NormalizeCodecID(*v);
    if (auto v = s.Text("video_mode")) t.video_mode = *v;
    if (auto v = s.Int("crf")) t.crf = *v;
    if (auto v = s.Text("bitrate")) t.bitrate = *v;
    if (auto v = s.Text("preset")) t.preset = *v;
    return true;
  }
  if (type == "ArchiveNode") {
    rule.original.policy = "keep_backup";
    return true;
  }
  if (type == "PreviewNode") {
    // The sample starts from the default values, and only positive settings replace them. With
    // start_sec 0 and dur_sec 45 the default start stays and the duration becomes 45. A node
    // without settings still switches the sample on.
    RuleSample sample = Capabilities().sample_defaults;
    if (auto v = s.Int("start_sec"); v && *v > 0) sample.start_sec = *v;
    if (auto v = s.Int("dur_sec"); v && *v > 0) sample.dur_sec = *v;
    rule.review.sample = sample;
    return true;
  }
  if (type == "ApprovalGateNode") {
    rule.review.hold = true;
    return true;
  }
  if (type == "OutputLocationNode") {
    RulePlacement& p = rule.placement;
    if (auto v = s.Text("mode")) p.mode = *v;
    // An empty mode means in place, and the old mode name "out_root" is now "out_dir". The setting
    // called out_root, read next, is the directory itself and keeps its name.
    if (p.mode.empty()) p.mode = "in_place";
    if (p.mode == "out_root") p.mode = "out_dir";
    if (auto v = s.Text("out_root")) p.out_root = *v;
    if (auto v = s.Bool("preserve_structure")) p.preserve_structure = *v;
    if (auto v = s.Text("collision_policy")) p.collision_policy = *v;
    return true;
  }
  return false;
}

// Settings that are absent, null or an empty text are not read.
const J* SettingsOf(const J& node) {
  auto it = node.find("data");
  if (it == node.end() || it->is_null()) return nullptr;
  // Other values that are not objects are passed on, so that Settings can report them.
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

// The graph's node list, or why it cannot be read.
base::Result<std::vector<std::pair<std::string, const J*>>> Nodes(const J& graph) {
  if (!graph.is_object()) return base::Error("the graph is not an object");
  std::vector<std::pair<std::string, const J*>> out;
  auto it = graph.find("nodes");
  // A missing or null list counts as a graph without steps, which still converts. A malformed
  // node, by contrast, refuses the whole graph.
  if (it == graph.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Error("nodes is not a list");
  for (const J& node : *it) {
    if (!node.is_object()) return base::Error("a node is not an object");
    std::string type;
    if (auto t = node.find("type"); t != node.end() && !t->is_null()) {
      if (!t->is_string()) return base::Error("a node's type is not text");
      type = t->get<std::string>();
    }
    // A node without a type gets an empty one, which ApplyNode does not know, so it ends up as a
    // note. The settings pointer leads into graph, which must stay alive while the list is used.
    out.emplace_back(std::move(type), SettingsOf(node));
  }
  return out;
}

}  // namespace

// Never reports failure to the caller: whatever goes wrong becomes a note, and a rule is returned
// in every case. The caller decides from the notes whether the workflow may stay enabled.
GraphConversion ConvertGraph(std::string_view config_json) {
  GraphConversion out;
  // With exceptions off, bad text yields a discarded value, which has to be checked before Nodes
  // looks at it.
  J graph = J::parse(config_json, nullptr, /*allow_exceptions=*/false);
  auto nodes = graph.is_discarded() ? base::Result<std::vector<std::pair<std::string, const J*>>>(
                                          base::Error("the text is not valid JSON"))
                                    : Nodes(graph);
  if (!nodes) {
    out.notes.push_back(
        fmt::format("could not read the stored graph: {}", nodes.error().Message()));
    // This path returns before skip_target_codec is set below, so an unreadable graph keeps the
    // rule's initial value for it.
    ApplyRuleDefaults(out.rule);
    return out;
  }
  out.rule.match.skip_target_codec = WorkflowDefaults{}.skip_target_codec;
  std::set<std::string, std::less<>> seen;
  for (const auto& [type, data] : *nodes) {
    // Skipped before the duplicate check, so such a step leaves no note however often it appears.
    if (type == "LocalizeNode") continue;
    if (seen.contains(type)) {
      out.notes.push_back(fmt::format("duplicate {} step; the first one was used", type));
      continue;
    }
    // The type is recorded before it is applied, so an unknown step seen twice gives one note
    // about being dropped and one about the duplicate.
    seen.insert(type);
    Settings settings(data);
    if (!ApplyNode(type, settings, out.rule)) {
      out.notes.push_back(
          fmt::format("step {} has no equivalent in a transcode rule and was dropped", type));
      continue;
    }
    // The readable fields are already in the rule at this point; the note only records that
    // something was left out.
    if (!settings.Problem().empty()) {
      out.notes.push_back(
          fmt::format("{} step settings could not be read: {}", type, settings.Problem()));
    }
  }
  if (!seen.contains("InputFileNode")) {
    out.notes.push_back("no input step; the rule matches every file in the library");
  }
  if (!seen.contains("TranscodeNode")) {
    out.notes.push_back("no transcode step; encoder defaults were applied");
  }
  if (!seen.contains("OutputLocationNode")) {
    out.notes.push_back("no output step; the result is placed in place");
  }
  // Defaults must go in before validation, so that the rule is checked in the form in which it
  // will be stored.
  ApplyRuleDefaults(out.rule);
  if (auto st = ValidateRule(out.rule); !st) {
    out.notes.push_back(fmt::format("converted rule is not valid: {}", st.error().Message()));
  }
  return out;
}

base::Result<GraphMigration> MigrateGraphWorkflows(const base::Context& ctx,
                                                   store::WorkflowStore& workflows) {
  auto list = workflows.List(ctx);
  if (!list) return base::Wrap(list.error(), "list workflows");
  GraphMigration done;
  for (store::Workflow& w : *list) {
    // Skipping current records makes a second run do nothing, and lets a run that stopped halfway
    // carry on with the records still left.
    if (w.schema_version >= kRuleSchemaVersion) continue;
    GraphConversion conv = ConvertGraph(w.config_json);
    std::string text;
    try {
      nlohmann::ordered_json j = conv.rule;
      // The strict handler throws on invalid UTF-8 instead of replacing it, so the run stops with
      // this record still unchanged in the store.
      text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return base::Wrap(base::Error(e.what()), fmt::format("marshal rule for workflow {}", w.id));
    }
    w.config_json = std::move(text);
    w.schema_version = kRuleSchemaVersion;
    w.migration_note = fmt::format("{}", fmt::join(conv.notes, "; "));
    // Any note switches the workflow off, even one that only says a default was used. Workflows
    // that were already off are not counted, so disabled can be lower than the number of records
    // with notes.
    if (!conv.notes.empty() && w.enabled) {
      w.enabled = false;
      ++done.disabled;
    }
    // Rule text, version and note go out in one update. If it fails the run ends, and the records
    // updated earlier stay converted.
    if (auto st = workflows.Update(ctx, w); !st) {
      return base::Wrap(st.error(), fmt::format("update workflow {}", w.id));
    }
    base::log::Info("workflow graph converted to transcode rule", {{"workflow_id", w.id},
                                                                   {"name", w.name},
                                                                   {"enabled", w.enabled},
                                                                   {"note", w.migration_note}});
    ++done.converted;
  }
  // A start with nothing to convert logs no summary.
  if (done.converted > 0) {
    base::log::Info("workflow graph conversion finished",
                    {{"converted", done.converted}, {"disabled", done.disabled}});
  }
  return done;
}

}  // namespace salverin::api::rules
