// The operations that look at a file's picture: preview clips, trick-play sheets, chapter cards,
// stills and letterbox detection. All may be submitted by outside clients.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "media/catalogue/entries.h"
#include "media/catalogue/params.h"

namespace salverin::catalogue {

namespace {

// Shared by the preview clip check and the sheet check, so a client reads the same words whichever
// operation refused its crop. It is the rule that BadCrop tests, put the other way round, and the
// two have to change together.
constexpr std::string_view kCropMessage =
    "crop needs a positive w and h and a non-negative x and y";

// True when a crop is given and breaks the rule; a missing crop passes, since the parameter is
// optional. A crop of w 1920, h 800, x 0, y 140 passes, while w 0 or y -2 does not. The video's
// own size is not known here, so the rectangle is not compared with it.
bool BadCrop(const std::optional<media::crop::Rect>& crop) {
  return crop && (crop->width <= 0 || crop->height <= 0 || crop->x < 0 || crop->y < 0);
}

// A given crop wins over detect_crop, so with both set detection stays off. Without a crop an
// unset flag counts as true, and an explicit false is what turns detection off.
bool DetectsWith(const std::optional<media::crop::Rect>& crop, std::optional<bool> detect) {
  if (crop) return false;
  return detect.value_or(true);
}

// Decodes into a local and assigns it only when the reader reports the object. An absent crop then
// leaves the optional as it was, instead of holding a default rectangle that BadCrop and
// DetectsWith would take for one the client sent.
void ReadCrop(Reader& r, std::optional<media::crop::Rect>& out) {
  media::crop::Rect rect;
  if (r.Object("crop", [&](Reader& o) {
        o.Int("w", rect.width);
        o.Int("h", rect.height);
        o.Int("x", rect.x);
        o.Int("y", rect.y);
      })) {
    out = rect;
  }
}

// Reads the fields that trickplay and chapter cards have in common, through their SheetParams
// part. Ranges are not looked at here; that is left to Check.
void ReadSheet(Reader& r, SheetParams& p) {
  r.Int("width", p.width);
  r.Number("duration_s", p.duration_s);
  ReadCrop(r, p.crop);
  r.Bool("detect_crop", p.detect_crop);
  r.Text("name", p.name);
}

// Adds to an object the caller has already made and must not reset it, because the trickplay
// writer puts interval_s in before this call. Zero and the empty string stand for "not given" and
// are left out, so the record does not freeze a default that the accessors supply.
void SheetJSON(nlohmann::json& j, const SheetParams& p) {
  if (p.width != 0) j["width"] = p.width;
  if (p.duration_s != 0) j["duration_s"] = p.duration_s;
  if (p.crop) j["crop"] = *p.crop;
  // Tests whether the flag was given, not its value. An explicit false has to be written, because
  // without it the flag would read back as unset and DetectsWith would turn detection on.
  if (p.detect_crop) j["detect_crop"] = *p.detect_crop;
  if (!p.name.empty()) j["name"] = p.name;
}

// Compares bytes exactly; callers that want to ignore case lower the name first.
bool EndsWith(std::string_view s, std::string_view end) { return s.ends_with(end); }

// One sheet tile of this width with the picture shape of the crop must fit in a JPEG: the worker
// can lower the number of rows, but never below one.
base::Status CheckTileFits(int frame_width, const std::optional<media::crop::Rect>& crop) {
  // Without a crop the parameters do not tell the picture's shape, so there is nothing to judge.
  // The width test also keeps the division below from dividing by zero.
  if (!crop || crop->width <= 0) return base::Ok();
  // Calculated in double so that the product cannot overflow an int and the quotient keeps its
  // fraction, then rounded up. A width of 160 with a 1920x800 crop gives 66.67, so 67 pixels; a
  // width of 320 with a 100x40000 crop gives 128000.
  double tile_h = std::ceil(static_cast<double>(frame_width) * crop->height / crop->width);
  if (tile_h > media::sheet::kMaxJPEGSide) {
    return base::Errorf("width and crop give frames taller than {} pixels, the most a sheet holds",
                        media::sheet::kMaxJPEGSide);
  }
  return base::Ok();
}

}  // namespace

// Accepts one path element with the wanted ending, because the name is used inside dst_path. The
// leading dot rule refuses "." and ".." as well as hidden names, and both kinds of slash are
// refused. The ending must be passed in lower case, since just the name is lowered before the
// comparison: Still.JPG passes for .jpg. The limit of 255 counts bytes, so a name with non-ASCII
// letters reaches it with fewer characters.
base::Status CheckFileName(std::string_view name, std::string_view ending) {
  bool plain = !name.empty() && name.size() <= 255 && name[0] != '.' &&
               name.find_first_of("/\\") == std::string_view::npos;
  for (char c : name) {
    // Where char is signed, a UTF-8 byte above 0x7f would be negative and so fall below 0x20. The
    // cast lets such names through while control characters and DEL are still refused.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) plain = false;
  }
  if (!plain) return base::Error("name must be a plain file name");
  if (!EndsWith(base::text::ToLowerASCII(name), ending)) {
    return base::Errorf("name must end in {}", ending);
  }
  return base::Ok();
}

// ---- preview.clip ----

int PreviewClipParams::Clips() const { return count > 0 ? count : 1; }
// Zero means "not given" and is replaced here, as in the accessors around it. The field itself
// keeps its zero, which is how to_json knows to leave it out.
double PreviewClipParams::ClipSeconds() const { return seconds > 0 ? seconds : 4; }
int PreviewClipParams::RenderHeight() const { return height > 0 ? height : 540; }
// Raises the number of windows to at least the number of moments wanted, or there would be too few
// to choose from. A count of 6 with candidates 3 gives 6; with both unset the result is 18.
int PreviewClipParams::CandidateWindows() const {
  int n = candidates > 0 ? candidates : 18;
  return std::max(n, Clips());
}
bool PreviewClipParams::Detects() const { return DetectsWith(crop, detect_crop); }
std::string PreviewClipParams::FileName() const { return name.empty() ? "clip.mp4" : name; }

// Derives the file name of one output role from the clip's name. For night.mp4, clip-hevc gives
// night.hevc.mp4 and spotlight-hevc gives night.spot.hevc.mp4. Any other role, clip included, gets
// the main name, so a new role needs its own line here or it would share the clip's file.
std::string PreviewClipParams::FileFor(std::string_view role) const {
  std::string file = FileName();
  std::string base = file;
  if (file.size() > 3 && EndsWith(file, ".mp4")) base = file.substr(0, file.size() - 4);
  if (role == "clip-hevc") return base + ".hevc.mp4";
  if (role == "spotlight") return base + ".spot.mp4";
  if (role == "spotlight-hevc") return base + ".spot.hevc.mp4";
  return file;
}

// Judges the raw fields, where 0 passes as "not given" although some messages quote a range from
// 1. The first broken rule is the one reported. Nothing is filled in, so code that needs the
// effective values still has to go through the accessors.
base::Status PreviewClipParams::Check() const {
  if (count < 0 || count > 6) return base::Error("count must be between 1 and 6");
  // Zero is allowed but the gap between 0 and 1 is not, hence the middle test: 0.5 is refused, 1
  // and 60 pass, and 0 later becomes 4 seconds.
  if (seconds < 0 || (seconds > 0 && seconds < 1) || seconds > 60) {
    return base::Error("seconds must be between 1 and 60");
  }
  if (height != 0 && (height < 144 || height > 2160 || height % 2 != 0)) {
    return base::Error("height must be an even number between 144 and 2160");
  }
  if (candidates < 0 || candidates > 60) return base::Error("candidates must be between 1 and 60");
  if (reach < 0 || reach > 1) return base::Error("reach must be between 0 and 1");
  // Compares with RenderHeight() and not with the raw field, so the default counts too: with
  // height unset, 540 is refused and 720 passes. The height check above has already run, so the
  // value compared with is in range.
  if (spotlight_height != 0 && (spotlight_height <= RenderHeight() || spotlight_height > 2160)) {
    return base::Error("spotlight_height must be above height and at most 2160");
  }
  if (duration_s < 0) return base::Error("duration_s must not be negative");
  if (BadCrop(crop)) return base::Error(std::string(kCropMessage));
  // Takes the effective name, so an empty one is checked as clip.mp4 and passes.
  std::string file = FileName();
  if (auto st = CheckFileName(file, ".mp4"); !st) return st;
  std::string lower = base::text::ToLowerASCII(file);
  // FileFor gives these endings to the other renditions, so a clip named night.hevc.mp4 could land
  // on the HEVC copy of night.mp4 in the same directory. A name ending in .spot.hevc.mp4 is caught
  // by the first test, and the lowered copy catches NIGHT.HEVC.MP4 as well.
  if (EndsWith(lower, ".hevc.mp4") || EndsWith(lower, ".spot.mp4")) {
    return base::Error(
        "name must not end in .hevc.mp4 or .spot.mp4; those are the other renditions");
  }
  return base::Ok();
}

// The keys here, in to_json below and in the params of the preview.clip entry have to stay the
// same. A value written under one key and read under another would not come back from a record.
void Read(Reader& r, PreviewClipParams& p) {
  r.Int("count", p.count);
  r.Number("seconds", p.seconds);
  r.Int("height", p.height);
  r.Bool("audio", p.audio);
  r.Int("candidates", p.candidates);
  r.Number("reach", p.reach);
  r.Int("spotlight_height", p.spotlight_height);
  r.Number("duration_s", p.duration_s);
  ReadCrop(r, p.crop);
  r.Bool("detect_crop", p.detect_crop);
  r.Text("name", p.name);
}

// Writes the fields that were given and skips the rest. The object is made first because a json
// value starts out as null; with no field set the record must be {} and not null.
void to_json(nlohmann::json& j, const PreviewClipParams& p) {
  j = nlohmann::json::object();
  if (p.count != 0) j["count"] = p.count;
  if (p.seconds != 0) j["seconds"] = p.seconds;
  if (p.height != 0) j["height"] = p.height;
  if (p.audio) j["audio"] = true;
  if (p.candidates != 0) j["candidates"] = p.candidates;
  if (p.reach != 0) j["reach"] = p.reach;
  if (p.spotlight_height != 0) j["spotlight_height"] = p.spotlight_height;
  if (p.duration_s != 0) j["duration_s"] = p.duration_s;
  if (p.crop) j["crop"] = *p.crop;
  // Presence decides here, as in SheetJSON, so false is written too.
  if (p.detect_crop) j["detect_crop"] = *p.detect_crop;
  if (!p.name.empty()) j["name"] = p.name;
}

// ---- sheets ----

bool SheetParams::Detects() const { return DetectsWith(crop, detect_crop); }

// The two sheets have different default names, so the caller passes its own.
std::string SheetParams::FileNameOr(std::string_view fallback) const {
  return name.empty() ? std::string(fallback) : name;
}

// The rules both sheets share. The caller must pass the same default that its FileName() uses, or
// the name checked would differ from the name written. A width of 0 passes because FrameWidth()
// replaces it.
base::Status SheetParams::CheckSheet(std::string_view default_name) const {
  if (width < 0 || width > 3840) return base::Error("width must be between 0 and 3840");
  if (duration_s < 0) return base::Error("duration_s must not be negative");
  if (BadCrop(crop)) return base::Error(std::string(kCropMessage));
  return CheckFileName(FileNameOr(default_name), ".jpg");
}

int TrickplayParams::FrameWidth() const { return width > 0 ? width : 160; }
// Once Check has passed, the result is at least 1: values between 0 and 1 were refused and 0
// becomes 10. It can therefore be used as a divisor.
double TrickplayParams::Interval() const { return interval_s > 0 ? interval_s : 10; }
std::string TrickplayParams::FileName() const { return FileNameOr("trickplay.jpg"); }

base::Status TrickplayParams::Check() const {
  if (interval_s < 0 || (interval_s > 0 && interval_s < 1)) {
    return base::Error("interval_s must be at least 1");
  }
  // Has to come before CheckTileFits, which needs a crop with positive sides to work out a
  // meaningful tile height.
  if (auto st = CheckSheet("trickplay.jpg"); !st) return st;
  // Measures the effective width, so the default of 160 is held to the limit too.
  return CheckTileFits(FrameWidth(), crop);
}

int ChapterCardsParams::FrameWidth() const { return width > 0 ? width : 320; }
std::string ChapterCardsParams::FileName() const { return FileNameOr("chapters.jpg"); }

// Same order as for trickplay, but with a default width of 320 the same crop makes tiles about
// twice as tall: 1920x800 gives 134 pixels here against 67 there.
base::Status ChapterCardsParams::Check() const {
  if (auto st = CheckSheet("chapters.jpg"); !st) return st;
  return CheckTileFits(FrameWidth(), crop);
}

void Read(Reader& r, TrickplayParams& p) {
  ReadSheet(r, p);
  r.Number("interval_s", p.interval_s);
}

void Read(Reader& r, ChapterCardsParams& p) { ReadSheet(r, p); }

void to_json(nlohmann::json& j, const TrickplayParams& p) {
  j = nlohmann::json::object();
  if (p.interval_s != 0) j["interval_s"] = p.interval_s;
  SheetJSON(j, p);
}

// The object has to be made here, since SheetJSON just adds keys to what it is given.
void to_json(nlohmann::json& j, const ChapterCardsParams& p) {
  j = nlohmann::json::object();
  SheetJSON(j, p);
}

// ---- frame.still and crop.detect ----

std::string FrameStillParams::FileName() const { return name.empty() ? "still.jpg" : name; }

// Zero is a real value for both numbers: the start of the file for at_s, the source width for
// width. Whether at_s lies within the file cannot be judged, because its length is not among the
// parameters.
base::Status FrameStillParams::Check() const {
  if (at_s < 0) return base::Error("at_s must not be negative");
  if (width < 0 || width > 7680) return base::Error("width must be between 0 and 7680");
  return CheckFileName(FileName(), ".jpg");
}

void Read(Reader& r, FrameStillParams& p) {
  r.Number("at_s", p.at_s);
  r.Int("width", p.width);
  r.Text("name", p.name);
}

void to_json(nlohmann::json& j, const FrameStillParams& p) {
  // Written even when it is 0, because at_s is registered as a required parameter and 0 is a valid
  // time, not a sign that it was left out.
  j = nlohmann::json{{"at_s", p.at_s}};
  if (p.width != 0) j["width"] = p.width;
  if (!p.name.empty()) j["name"] = p.name;
}

// True when the length and both sides were given, so that nothing is left to probe. The three
// count together: a length alone, or a size without a length, still gives false, even though Check
// accepts both.
bool CropDetectParams::Probed() const { return duration_s > 0 && width > 0 && height > 0; }

base::Status CropDetectParams::Check() const {
  if (duration_s < 0) return base::Error("duration_s must not be negative");
  if (width < 0 || height < 0) return base::Error("width and height must not be negative");
  // Compares whether the sides are zero, not their values: 1920 with 0 is refused, while 0 with 0
  // means the size was not given.
  if ((width == 0) != (height == 0)) return base::Error("width and height go together");
  return base::Ok();
}

void Read(Reader& r, CropDetectParams& p) {
  r.Number("duration_s", p.duration_s);
  r.Int("width", p.width);
  r.Int("height", p.height);
}

void to_json(nlohmann::json& j, const CropDetectParams& p) {
  j = nlohmann::json::object();
  if (p.duration_s != 0) j["duration_s"] = p.duration_s;
  if (p.width != 0) j["width"] = p.width;
  if (p.height != 0) j["height"] = p.height;
}

// ---- entries ----

void RegisterPicture(Registry& r) {
  // Clips and sheets take the hardware slot; the still and the letterbox check take the light one.
  // Texts that several entries use are built once here, so their wording cannot drift apart.
  const std::string hardware(kSlotHardware);
  const std::string light(kSlotLight);
  const std::string into_dir = "; created when missing";
  // The letters named in the text are the keys ReadCrop looks for.
  const Field crop_param{"crop", "object", false,
                         "the picture area to keep, {w, h, x, y}, for a letterboxed file"};
  // The default quoted here is the value_or(true) in DetectsWith, so the two must change together.
  const Field detect_param{"detect_crop", "boolean", false,
                           "find the letterbox when crop is not given; default true"};
  const Field declared_length{"duration_s", "number", false,
                              "the file's declared length; probed when absent, and capped by how "
                              "far the video decodes"};
  const std::string layout =
      "the sheet's layout: each tile's width and height, columns per row "
      "and count";
  const std::string area_used = "the picture area used, {w, h, x, y}, or null for the whole frame";
  const Field crop_detected{"crop_detected", "boolean", false,
                            "true when the letterbox check ran and could tell; crop null with this "
                            "true means the whole frame is picture"};

  // Defaults and limits in these texts repeat the code of PreviewClipParams by hand: 1, 4, 540 and
  // 18 come from the accessors, 6 and 60 from Check. The roles under outputs are the strings
  // FileFor compares with. A change on one side needs the same change on the other.
  r.Register({
      .name = "preview.clip",
      .version = 1,
      .summary = "Chooses a file's liveliest moments (motion, contrast, colour, detail, "
                 "brightness, sound, few cuts) and renders them as a short MP4 preview, letterbox "
                 "removed per clip and filled to 16:9.",
      .slot = hardware,
      .client_submittable = true,
      .source = "the media file to take the clips from",
      .destination = "the directory the clips are written into" + into_dir,
      .params =
          {
              {"count", "integer", false,
               "how many moments to join, cross-faded; default 1, at most 6"},
              {"seconds", "number", false,
               "each moment's length in seconds; default 4, at most 60"},
              {"height", "integer", false,
               "the picture height; the width is 16:9 of it; default 540"},
              {"audio", "boolean", false,
               "keep the main audio, loudness-normalised stereo; only a single moment carries "
               "audio"},
              {"candidates", "integer", false,
               "how many evenly spaced windows are sampled to choose from; default 18"},
              {"reach", "number", false,
               "the fraction of the file the moments must come from, from the start; 0 uses the "
               "usual 8% to 80%"},
              {"spotlight_height", "integer", false,
               "also render a taller spotlight copy, at this height or the source's (letterbox "
               "removed), whichever is smaller; skipped when that is not above height"},
              {"duration_s", "number", false, "the file's declared length; probed when absent"},
              {"crop", "object", false,
               "the picture area to keep, {w, h, x, y}; each moment is still checked for its own "
               "letterbox"},
              {"detect_crop", "boolean", false,
               "find the file's letterbox when crop is not given; default true"},
              {"name", "string", false,
               "the clip's file name in dst_path; default clip.mp4. The other renditions add "
               ".hevc and .spot before .mp4"},
          },
      .results =
          {
              {"clips", "array", false,
               "the moments used, {start_s, duration_s, score, crop}; empty when skipped"},
              {"crop", "object", false,
               "the file's picture area, {w, h, x, y}, or null for the whole frame"},
              {"height", "integer", false, "the clip's picture height"},
              {"spotlight_height", "integer", false,
               "the spotlight copy's height; 0 when none was rendered"},
              {"skipped", "string", false,
               "why no clip was made, when the file is shorter than 90 seconds or has no usable "
               "moment; the step still succeeds"},
              {"files", "array", false,
               "the clip with role clip, plus clip-hevc, spotlight and spotlight-hevc when made; "
               "empty when skipped"},
          },
      .outputs = {{"clip", "the H.264 clip"},
                  {"clip-hevc", "the HEVC copy, made on a worker whose GPU encodes HEVC"},
                  {"spotlight", "the taller H.264 spotlight copy"},
                  {"spotlight-hevc", "the taller HEVC spotlight copy"}},
      .record = RecordOf<PreviewClipParams>(),
  });
  // The quoted 10, 160 and trickplay.jpg repeat the accessors of TrickplayParams. The length and
  // crop fields are the constants above, which fit chapter.cards too because both parameter types
  // build on SheetParams.
  r.Register({
      .name = "trickplay",
      .version = 1,
      .summary = "Writes a trickplay sheet: one small frame every few seconds, tiled into one "
                 "JPEG.",
      .slot = hardware,
      .client_submittable = true,
      .source = "the media file to take frames from",
      .destination = "the directory the sheet is written into" + into_dir,
      .params = {{"interval_s", "number", false, "seconds between frames; default 10"},
                 {"width", "integer", false, "each frame's width; default 160"},
                 declared_length,
                 crop_param,
                 detect_param,
                 {"name", "string", false,
                  "the sheet's file name in dst_path; default trickplay.jpg"}},
      .results = {{"sprite", "object", false, layout + ", plus interval_s"},
                  {"crop", "object", false, area_used},
                  crop_detected,
                  {"files", "array", false, "the sheet, as one file with role trickplay"}},
      .outputs = {{"trickplay", "the trickplay sheet JPEG"}},
      .record = RecordOf<TrickplayParams>(),
  });
  // Takes no interval, because the cards follow the chapters. Otherwise the parameters are those
  // of trickplay, with the defaults of ChapterCardsParams.
  r.Register({
      .name = "chapter.cards",
      .version = 1,
      .summary = "Reads a file's chapters, or generates evenly spaced ones, and writes one card "
                 "per chapter tiled into one JPEG.",
      .slot = hardware,
      .client_submittable = true,
      .source = "the media file to read chapters and take cards from",
      .destination = "the directory the sheet is written into" + into_dir,
      .params = {{"width", "integer", false, "each card's width; default 320"},
                 declared_length,
                 crop_param,
                 detect_param,
                 {"name", "string", false,
                  "the sheet's file name in dst_path; default chapters.jpg"}},
      .results = {{"chapters", "array", false,
                   "{start_s, end_s, title, generated}: the file's own chapters when they cover "
                   "it, else generated ones"},
                  {"cards", "object", false,
                   layout + "; null when the file has no length to split"},
                  {"crop", "object", false, area_used},
                  crop_detected,
                  {"files", "array", false,
                   "the sheet, as one file with role chapter-cards; empty with no chapters"}},
      .outputs = {{"chapter-cards", "the chapter-card sheet JPEG"}},
      .record = RecordOf<ChapterCardsParams>(),
  });
  // at_s is marked true and the other two false: a missing width or name has a fallback, but no
  // accessor supplies a time.
  r.Register({
      .name = "frame.still",
      .version = 1,
      .summary = "Writes one JPEG picture from a media file, tone-mapped to SDR when the file is "
                 "HDR.",
      .slot = light,
      .client_submittable = true,
      .source = "the media file to take the picture from",
      .destination = "the directory the picture is written into" + into_dir,
      .params = {{"at_s", "number", true, "where in the file the picture is taken, in seconds"},
                 {"width", "integer", false,
                  "scale to this width, keeping the aspect ratio; 0 keeps the source width"},
                 {"name", "string", false, "the file name written in dst_path; default still.jpg"}},
      .results = {{"files", "array", false, "the picture, as one file with role still"}},
      .outputs = {{"still", "the JPEG picture"}},
      .record = RecordOf<FrameStillParams>(),
  });
  // Sets no destination and no outputs, because the answer is carried by the results alone. Width
  // and height are described as a pair since CropDetectParams::Check refuses one without the
  // other.
  r.Register({
      .name = "crop.detect",
      .version = 1,
      .summary = "Finds where the picture sits in a letterboxed or pillarboxed file, with the same "
                 "check trickplay runs, without making a sheet.",
      .slot = light,
      .client_submittable = true,
      .source = "the media file to look at",
      .params = {{"duration_s", "number", false, "the file's length; probed when absent"},
                 {"width", "integer", false,
                  "the video's width, given with height; probed when absent"},
                 {"height", "integer", false,
                  "the video's height, given with width; probed when absent"}},
      .results = {{"crop", "object", false,
                   "the picture area, {w, h, x, y}, or null when the whole frame is picture or it "
                   "could not tell"},
                  {"detected", "boolean", false,
                   "false when too few frames were usable to tell; crop is then null"},
                  {"width", "integer", false, "the video's width"},
                  {"height", "integer", false, "the video's height"},
                  {"crop_version", "integer", false,
                   "the version of the letterbox check, so a client can tell an older answer"}},
      .record = RecordOf<CropDetectParams>(),
  });
}

}  // namespace salverin::catalogue
