// The information routes: health, configuration, the rule editor's capabilities, the operation
// catalogue and the Now summary.
#include <nlohmann/json.hpp>

#include "salverin/api/handler/info_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using ojson = nlohmann::ordered_json;

namespace {

// How far back the caller's "today" may start.
constexpr auto kTodayWindow = std::chrono::hours(48);

// Keeps the order of the rows, which is the order a client sees. The row mkv, "Matroska (.mkv)"
// becomes an object with id "mkv" and that label. Starting from an explicit array makes an empty
// list print as [] and not as null.
ojson Choices(std::initializer_list<std::pair<const char*, const char*>> rows) {
  ojson out = ojson::array();
  for (const auto& [id, label] : rows) out.push_back({{"id", id}, {"label", label}});
  return out;
}

// Assembles the document from the codec table and the fixed choice lists. ordered_json prints keys
// in the order they were inserted, so moving a block here also moves it in the response.
ojson BuildCapabilities() {
  // A braced list of plain strings becomes a JSON array. It would become an object only if every
  // element were itself a pair starting with a string, which is how the nested braces further down
  // make objects.
  const ojson presets = {"ultrafast", "superfast", "veryfast", "faster",  "fast",
                         "medium",    "slow",      "slower",   "veryslow"};
  const std::string bitrate_tooltip =
      "Sets a target average video bitrate. The encoder varies quality frame-to-frame to hit "
      "this rate.\nExamples: 4000k (4 Mbit/s), 8M (8 Mbit/s).";
  struct Codec {
    const char* id;
    const char* label;
    int crf_max;
    int crf_default;
    // Held as JSON so that a row can write {8} or {8, 10} and get an array either way; the value
    // is copied into the document as it stands.
    ojson bit_depths;
    int default_bit_depth;
    const char* tooltip;
  };
  // In each row the default CRF lies within the maximum (23 of 51, 28 of 51, 30 of 63) and the
  // default bit depth is one of the listed depths. The tooltips spell out the same ranges and
  // defaults as text, so a changed number has to be changed there too.
  const Codec codecs[] = {
      {"h264",
       "H.264",
       51,
       23,
       {8},
       8,
       "H.264 (libx264) — Constant Rate Factor\n"
       "Range: 1 (near lossless) to 51 (worst quality); 0 means use the default\n"
       "18 ≈ visually lossless · 23 = default · 28 = noticeably lossy\n"
       "\n"
       "Lower value means better quality and larger file.\n"
       "Higher value means more compression and smaller file."},
      {"hevc",
       "H.265 / HEVC",
       51,
       28,
       {8, 10},
       10,
       "H.265 (libx265) — Constant Rate Factor\n"
       "Range: 1 (near lossless) to 51 (worst quality); 0 means use the default\n"
       "24 ≈ very high quality · 28 = default · 32 = noticeably lossy\n"
       "\n"
       "H.265 CRF 28 is roughly similar to H.264 CRF 23 quality with smaller files."},
      {"av1",
       "AV1",
       63,
       30,
       {8, 10},
       10,
       "AV1 (libaom/libsvtav1) — Constant Rate Factor\n"
       "Range: 1 (near lossless) to 63 (worst quality); 0 means use the default\n"
       "23 ≈ very high quality · 30 = default · 40 = noticeably lossy\n"
       "\n"
       "AV1 usually yields smaller files at equivalent quality, with slower encodes."},
  };
  ojson video_codecs = ojson::array();
  for (const Codec& c : codecs) {
    ojson e;
    e["id"] = c.id;
    e["label"] = c.label;
    e["quality_modes"] = {"crf", "bitrate"};
    // The minimum is 0 although the quality scale starts at 1, because 0 is itself a legal
    // setting: the tooltips define it as "use the default".
    e["crf"] = {{"min", 0}, {"max", c.crf_max}, {"default", c.crf_default}, {"tooltip", c.tooltip}};
    e["bitrate"] = {{"tooltip", bitrate_tooltip}};
    e["supported_presets"] = presets;
    e["bit_depths"] = c.bit_depths;
    e["default_bit_depth"] = c.default_bit_depth;
    video_codecs.push_back(std::move(e));
  }
  // Copying encodes nothing, so this entry stays out of the table. It has an empty quality_modes
  // and no crf, bitrate, supported_presets or bit depth keys, so a reader of video_codecs must not
  // expect those keys on every entry.
  ojson copy;
  copy["id"] = "copy";
  copy["label"] = "Copy stream";
  copy["quality_modes"] = ojson::array();
  video_codecs.push_back(std::move(copy));

  ojson doc;
  doc["video_codecs"] = std::move(video_codecs);
  doc["containers"] =
      Choices({{"mkv", "Matroska (.mkv)"}, {"mp4", "MPEG-4 (.mp4)"}, {"mov", "QuickTime (.mov)"}});
  doc["video_modes"] = Choices({{"reencode", "Re-encode"}, {"copy", "Copy"}});
  doc["quality_modes"] =
      Choices({{"crf", "CRF (quality target)"}, {"bitrate", "Bitrate (size target)"}});
  doc["hardware_policies"] = Choices(
      {{"auto", "No preference — use the worker's software/hardware setting"},
       {"prefer",
        "Prefer hardware — use a hardware encoder when available, otherwise fall back to "
        "software"},
       {"require", "Require hardware — only run on a worker with a matching hardware encoder"},
       {"software",
        "Require software — always use the software encoder, even on a worker with hardware "
        "switched on"}});
  doc["no_capable_worker_policies"] =
      Choices({{"wait", "Wait — hold the run until a capable worker is free"},
               {"fallback", "Fall back — run in software if no capable worker is free"}});
  doc["original_policies"] = Choices({{"keep_backup", "Keep original as .bak"},
                                      {"keep_for_days", "Keep original as .bak for N days"},
                                      {"delete", "Delete original"},
                                      {"leave", "Leave original untouched"}});
  doc["collision_policies"] = Choices({{"skip", "Skip when the destination exists"},
                                       {"rename", "Rename with a numeric suffix"},
                                       {"overwrite", "Overwrite the destination"}});
  doc["placement_modes"] =
      Choices({{"in_place", "Next to the original"}, {"out_dir", "Under an output directory"}});
  doc["max_heights"] = {0, 2160, 1440, 1080, 720, 480};
  // There is no review key yet. Indexing a null JSON value with a string turns it into an object,
  // so this one line creates both levels.
  doc["review"]["sample_defaults"] = {{"start_sec", 120}, {"dur_sec", 30}};
  // Each named choice below repeats an id offered above, such as mkv from containers or slow from
  // the presets. Renaming an id there without changing it here would leave a default that the
  // lists do not offer. The crf of 23 likewise matches the h264 row, the default codec.
  ojson defaults;
  defaults["container"] = "mkv";
  defaults["video_codec"] = "h264";
  defaults["video_mode"] = "reencode";
  defaults["quality_mode"] = "crf";
  defaults["crf"] = 23;
  defaults["preset"] = "slow";
  defaults["hardware"] = "auto";
  defaults["no_capable_worker"] = "wait";
  defaults["original_policy"] = "keep_backup";
  defaults["collision_policy"] = "skip";
  defaults["placement_mode"] = "in_place";
  defaults["skip_target_codec"] = true;
  doc["defaults"] = std::move(defaults);
  return doc;
}

// Nothing here changes after construction: deps_ is const, and the handlers read it only. The
// presence of a service is tested once, in Routes(), and not again in the handlers.
class InfoModule final : public Module {
 public:
  explicit InfoModule(InfoDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = InfoModule;
    using C = RouteClass;
    std::vector<Route> t;
    AddRows<M>(t, this, true,
               {{"GET", "/healthz", C::kPublic, 0, &M::HandleHealth, true},
                {"GET", "/config", C::kMember, 0, &M::HandleGetConfig}});
    // HandleGetCatalogue uses the service without a null check, so this condition is what keeps it
    // from being reached without one. The same holds for the Now row below.
    AddRows<M>(t, this, deps_.catalogue != nullptr,
               {{"GET", "/catalogue", C::kMember, 0, &M::HandleGetCatalogue}});
    AddRows<M>(t, this, deps_.now != nullptr, {{"GET", "/now", C::kAdmin, 0, &M::HandleNow}});
    // The document is built in the process itself and needs no service, hence the constant
    // condition.
    AddRows<M>(t, this, true,
               {{"GET", "/workflows/capabilities", C::kMember, 0, &M::HandleWorkflowCapabilities}});
    return t;
  }

 private:
  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleGetConfig(http::ResponseWriter& w, http::Request& r);
  void HandleWorkflowCapabilities(http::ResponseWriter& w, http::Request& r);
  void HandleGetCatalogue(http::ResponseWriter& w, http::Request& r);
  void HandleNow(http::ResponseWriter& w, http::Request& r);

  const InfoDeps deps_;
};

}  // namespace

// The document is built on the first call and shared by all later ones. The language runs the
// initialisation of a local static once, even when several threads arrive together, and the
// reference stays valid until the program shuts down.
const ojson& WorkflowCapabilities() {
  static const ojson kDoc = BuildCapabilities();
  return kDoc;
}

void InfoModule::HandleHealth(http::ResponseWriter& w, http::Request&) {
  // The inner braces form a pair with a string first, so this is an object with one key, status,
  // and not a nested array.
  Encode(w, 200, ojson{{"status", "ok"}});
}

void InfoModule::HandleGetConfig(http::ResponseWriter& w, http::Request&) {
  Encode(w, 200, ojson{{"media_root", deps_.media_root}});
}

void InfoModule::HandleWorkflowCapabilities(http::ResponseWriter& w, http::Request&) {
  Encode(w, 200, WorkflowCapabilities());
}

void InfoModule::HandleGetCatalogue(http::ResponseWriter& w, http::Request& r) {
  auto ops = deps_.catalogue->Catalogue(r.Ctx());
  if (!ops) return EncodeError(w, 500, "GET_CATALOGUE_FAILED", ops.error().Message());
  // The operations arrive as plain nlohmann::json, so the array is of that type and not ojson.
  // They are moved out of the result, which is not read again.
  nlohmann::json items = nlohmann::json::array();
  for (auto& op : *ops) items.push_back(std::move(op));
  // The count is taken in a statement of its own because items is moved into the call below, and
  // the order in which arguments are evaluated is not fixed. Counting there could see an emptied
  // array.
  auto n = static_cast<int64_t>(items.size());
  Encode(w, 200, Collection(std::move(items), n, 0, 0));
}

void InfoModule::HandleNow(http::ResponseWriter& w, http::Request& r) {
  // The clock is read once, so the range check and the summary work from the same moment.
  base::Time t = deps_.clock();
  // Used when the caller sends no today_start, or an empty one: the day is then the last 24 hours.
  base::Time today = t - std::chrono::hours(24);
  auto q = r.url.Query();
  if (std::string text = q.Get("today_start"); !text.empty()) {
    auto parsed = base::ParseRFC3339(text);
    // A failed parse is tested first, as the comparisons read the parsed value. Both ends are
    // allowed: with the clock at 12:00 on the 10th, any start from 12:00 on the 8th up to 12:00 on
    // the 10th passes, while 12:01 on the 10th is refused as lying in the future.
    if (!parsed || *parsed > t || *parsed < t - kTodayWindow) {
      return EncodeError(w, 400, "INVALID_TODAY_START",
                         "today_start must be an RFC 3339 time within the last 48 hours");
    }
    today = *parsed;
  }
  auto summary = deps_.now->Summary(r.Ctx(), t, today);
  if (!summary) return EncodeError(w, 500, "NOW_FAILED", summary.error().Message());
  Encode(w, 200, *summary);
}

std::unique_ptr<Module> InfoRoutes(InfoDeps deps) {
  return std::make_unique<InfoModule>(std::move(deps));
}

}  // namespace salverin::api::handler
