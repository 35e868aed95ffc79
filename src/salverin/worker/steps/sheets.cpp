/*
 * Builds the two sprite-sheet steps, trick-play and chapter cards, on top of the SheetEnv toolbox.
 * Both check their parameters first and then hand publish::Publish a callback that does the work
 * in the folder it is given. Inside it the control flow is the same: prepare the source, choose
 * the times, check the sheet's size, grab the frames, write the sheet and return a result with the
 * file list and the letterbox answer. An error returned at any point of the callback goes back to
 * Publish in place of a result.
 */
#include <fmt/format.h>

#include <cmath>

#include "media/catalogue/store.h"
#include "salverin/worker/publish/publish.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

namespace {

namespace sheet = ::salverin::media::sheet;

// Each column count is used twice, in the size check and in WriteSheet; both must get the same
// value, or the check would judge a different sheet from the one written.
constexpr int kTrickplayColumns = 30;
constexpr int kTrickplayConcurrency = 4;
constexpr int kCardColumns = 8;
constexpr int kCardConcurrency = 2;

nlohmann::json CropJSON(const Source& src) {
  if (!src.area) return nullptr;
  return *src.area;
}

// The letterbox answer into a result: the crop and whether the check could tell; an answer also
// names the frame it is of and the detector's version, so that the coordinator can carry it over
// to a rule's result of the same picture.
void AddCrop(nlohmann::json& result, const Source& src) {
  // A null crop has two meanings, no bars or no answer, and crop_detected tells them apart.
  result["crop"] = CropJSON(src);
  result["crop_detected"] = src.crop_detected;
  // Without a verdict or a known frame size there is nothing that could be carried over, so the
  // two keys stay absent.
  if (!src.crop_detected || src.width <= 0 || src.height <= 0) return;
  result["crop_frame"] = {{"width", src.width}, {"height", src.height}};
  result["crop_version"] = ::salverin::media::crop::kVersion;
}

// The height ffmpeg gives a frame scaled to width ("scale=W:-2"), for the size check before
// grabbing; 0 when the source's size is unknown.
int TileHeight(const Source& src, int width) {
  // The crop comes before the scaling, so the tile takes its shape from the picture area when
  // there is one.
  int w = src.area ? src.area->width : src.width;
  int h = src.area ? src.area->height : src.height;
  if (w < 1 || h < 1) return 0;
  // An odd height is raised by one: an area of 1920x800 at width 320 gives 133.3, rounded to 133,
  // then 134.
  auto th = static_cast<int>(std::lround(static_cast<double>(width) * h / w));
  return th + th % 2;
}

nlohmann::json FileList(std::string_view role, const std::string& name) {
  catalogue::File f{.role = std::string(role), .rel = name};
  // The explicit array call keeps one file a list of one; plain braces around a single JSON value
  // can be read as the value itself.
  return nlohmann::json::array({f});
}

}  // namespace

// Starts from the declared names and copies what the caller gave for them, so an undeclared key
// cannot cause a refusal. Parameters that are not an object are validated as an empty one. A
// missing key stays missing and does not become null.
base::Result<nlohmann::json> DeclaredParams(std::string_view op, const nlohmann::json& params) {
  auto [entry, ok] = catalogue::Lookup(op, 1);
  if (!ok) return base::Errorf("{}: the catalogue has no version 1", op);
  nlohmann::json kept = nlohmann::json::object();
  if (params.is_object()) {
    for (const auto& f : entry.params) {
      if (auto it = params.find(f.name); it != params.end()) kept[f.name] = *it;
    }
  }
  if (auto st = catalogue::Validate(entry, kept); !st) return st.error();
  return kept;
}

// Parameters are decoded before Publish is called, so a refusal does no media work. Publish
// receives them as they were given, while the callback works from the decoded copy.
base::Result<nlohmann::json> Trickplay(const base::Context& ctx, const std::string& src_path,
                                       const std::string& dst, const nlohmann::json& params,
                                       const SheetEnv& env) {
  if (src_path.empty() || dst.empty()) return base::Error("trickplay: needs src_path and dst_path");
  catalogue::TrickplayParams p;
  if (auto st = StepParams("trickplay", params, p); !st) return st.error();
  return publish::Publish(
      env.scratch, dst, env.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        auto src = env.Prepare(ctx, "trickplay", src_path, p);
        if (!src) return src.error();
        double interval = p.Interval();
        auto times = sheet::TrickplayTimes(src->duration_s, interval);
        // An unknown or zero length leaves no times; stopping here keeps an empty sheet from being
        // built.
        if (times.empty()) {
          return base::Errorf("trickplay: {} has no length to take frames from", src->path);
        }
        int n = static_cast<int>(times.size());
        int width = p.FrameWidth();
        // Uses the expected tile height, so a sheet that would be too large is refused before the
        // first frame is grabbed.
        if (auto st =
                CheckSheetSize("trickplay", width, TileHeight(*src, width), kTrickplayColumns, n);
            !st) {
          return st.error();
        }
        env.Progress({{"stage", "grabbing"},
                      {"done", 0},
                      {"total", n},
                      {"detail", fmt::format("Grabbing {} frames every {:.0f}s", n, interval)}});
        // Grabs keyframes only. A failed frame leaves its slot empty instead of shortening the
        // list, so tile k still belongs to time k.
        auto frames = env.GrabAll(
            ctx, times, width, true, kTrickplayConcurrency,
            [&](int k) {
              env.Progress({{"stage", "grabbing"},
                            {"done", k},
                            {"total", n},
                            {"detail", fmt::format("Frame {} of {}", k, n)}});
            },
            *src);
        if (!frames) return base::Wrap(frames.error(), "trickplay");
        auto sprite = WriteSheet(dir, p.FileName(), *frames, kTrickplayColumns);
        if (!sprite) return base::Wrap(sprite.error(), "trickplay");
        // WriteSheet is not told the spacing of the frames, so it is filled in before the sprite
        // is turned into JSON.
        sprite->interval_s = interval;
        nlohmann::json result = {{"sprite", *sprite},
                                 {"files", FileList("trickplay", p.FileName())}};
        AddCrop(result, *src);
        return result;
      });
}

// Follows the same path as Trickplay, but takes its times from chapters: the file's own when they
// cover enough of it, generated ones otherwise.
base::Result<nlohmann::json> ChapterCards(const base::Context& ctx, const std::string& src_path,
                                          const std::string& dst, const nlohmann::json& params,
                                          const SheetEnv& env) {
  if (src_path.empty() || dst.empty()) {
    return base::Error("chapter.cards: needs src_path and dst_path");
  }
  catalogue::ChapterCardsParams p;
  if (auto st = StepParams("chapter.cards", params, p); !st) return st.error();
  return publish::Publish(
      env.scratch, dst, env.worker_id, params,
      [&](const std::string& dir) -> base::Result<nlohmann::json> {
        env.Progress({{"stage", "reading"}, {"detail", "Reading chapters"}});
        std::vector<catalogue::Chapter> listed;
        if (env.chapters) {
          auto read = env.chapters(ctx, env.ffprobe, src_path);
          // Failing to read chapters is no error of the step: the list stays empty and generated
          // chapters take over below. Only a context that has ended stops it here.
          if (read) {
            listed = std::move(*read);
          } else if (auto err = ctx.Err()) {
            return *err;
          }
        }
        auto src = env.Prepare(ctx, "chapter.cards", src_path, p);
        if (!src) return src.error();
        auto chapters = OwnChapters(listed);
        // With a length of 6000 s the last chapter must reach 4800 s: a list ending at 4700 is
        // replaced, one ending at 4900 is kept. The count is tested first, so back() is not called
        // on an empty list.
        if (chapters.size() < 2 || chapters.back().end_s < 0.8 * src->duration_s) {
          chapters = sheet::GeneratedChapters(src->duration_s);
        }
        nlohmann::json result = {
            {"cards", nullptr}, {"chapters", nullptr}, {"files", nlohmann::json::array()}};
        AddCrop(result, *src);
        // Having no chapters at all is a valid outcome: the cards and chapters stay null, the file
        // list stays empty and the letterbox answer is still returned.
        if (chapters.empty()) return result;
        result["chapters"] = chapters;
        auto times = sheet::CardTimes(chapters, src->duration_s);
        int n = static_cast<int>(times.size());
        int width = p.FrameWidth();
        if (auto st =
                CheckSheetSize("chapter.cards", width, TileHeight(*src, width), kCardColumns, n);
            !st) {
          return st.error();
        }
        env.Progress({{"stage", "cards"},
                      {"done", 0},
                      {"total", n},
                      {"detail", fmt::format("Rendering {} chapter cards", n)}});
        // Unlike trick-play this does not restrict the grabs to keyframes, and it runs two at a
        // time.
        auto frames = env.GrabAll(
            ctx, times, width, false, kCardConcurrency,
            [&](int k) {
              env.Progress({{"stage", "cards"}, {"done", k}, {"total", n}});
            },
            *src);
        if (!frames) return base::Wrap(frames.error(), "chapter.cards");
        auto sprite = WriteSheet(dir, p.FileName(), *frames, kCardColumns);
        if (!sprite) return base::Wrap(sprite.error(), "chapter.cards");
        result["cards"] = *sprite;
        result["files"] = FileList("chapter-cards", p.FileName());
        return result;
      });
}

}  // namespace salverin::worker::steps
