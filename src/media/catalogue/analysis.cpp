// The operations that read a file's sound, structure or subtitles, or work on what earlier
// operations wrote: fingerprints, intro and credits markers, probing, source health and
// subtitles. All may be submitted by outside clients.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "media/catalogue/entries.h"
#include "media/catalogue/params.h"
#include "media/catalogue/store.h"

namespace salverin::catalogue {

namespace {

// Episode fingerprints are read only from where "audio.fingerprint" publishes them.
constexpr std::string_view kFingerprintOp = "audio.fingerprint";

// Judges a path by its spelling alone: the last name must be one of the two fingerprint names, and
// the folder must parse as an output folder of audio.fingerprint version 1. The name and version
// have to stay in step with the entry in RegisterAnalysis, or intro.match would refuse the files
// that operation writes.
bool IsFingerprintFile(const std::string& path) {
  std::string name = base::path::Base(path);
  if (name != "head.fp" && name != "tail.fp") return false;
  auto folder = ParseOutputDir(base::path::Dir(path));
  return folder && folder->op == kFingerprintOp && folder->op_version == 1;
}

// "episodes": each object's non-empty text "path" is translated; anything else is left alone.
void MapEpisodePaths(nlohmann::json& params, const PathTranslation& translate) {
  // This works on raw JSON, not on IntroMatchParams, so no shape can be taken for granted. Each
  // test guards the access after it, and a value of the wrong type is passed over here without an
  // error.
  if (!params.is_object()) return;
  auto episodes = params.find("episodes");
  if (episodes == params.end() || !episodes->is_array()) return;
  for (auto& e : *episodes) {
    if (!e.is_object()) continue;
    auto path = e.find("path");
    if (path == e.end() || !path->is_string()) continue;
    // text refers into the very value that is replaced below. That works because translate has
    // returned its result before the assignment begins.
    const auto& text = path->get_ref<const std::string&>();
    if (text.empty()) continue;
    *path = translate(text);
  }
}

// Pairs the name of one OCR language with the tags that select it. The views point at string
// literals, so they stay valid for the whole run.
struct Language {
  std::string_view tesseract;
  std::vector<std::string_view> tags;
};

// The table is built once, on the first call, and shared afterwards. Its tags must be written in
// lower case, since TesseractLanguage lowers its input before it searches. The first matching row
// wins, so a tag should stand in one row only.
const std::vector<Language>& Languages() {
  static const std::vector<Language> kTable = {
      {"eng", {"en", "eng"}},        {"spa", {"es", "spa"}},
      {"fra", {"fr", "fre", "fra"}}, {"deu", {"de", "ger", "deu"}},
      {"ita", {"it", "ita"}},        {"por", {"pt", "por"}},
      {"nld", {"nl", "dut", "nld"}}, {"swe", {"sv", "swe"}},
      {"dan", {"da", "dan"}},        {"nor", {"no", "nor", "nob", "nb"}},
      {"fin", {"fi", "fin"}},        {"pol", {"pl", "pol"}},
      {"ces", {"cs", "cze", "ces"}}, {"hun", {"hu", "hun"}},
      {"ell", {"el", "gre", "ell"}}, {"tur", {"tr", "tur"}},
      {"rus", {"ru", "rus"}},        {"jpn", {"ja", "jpn"}},
      {"kor", {"ko", "kor"}},        {"chi_sim", {"zh", "chi", "zho"}},
      {"ara", {"ar", "ara"}},        {"heb", {"he", "heb"}},
  };
  return kTable;
}

}  // namespace

// Index 3 gives s3.srt, the s{index}.srt pattern that the subtitle entries below promise to
// clients.
std::string SubtitleName(int index) { return fmt::format("s{}.srt", index); }

// Trims and lowers the tag, then looks it up: " GER " becomes "ger" and yields "deu". An empty or
// "und" tag falls back to English. A tag outside the table comes back trimmed and lowered, so
// "chi_sim", which is a result but no listed tag, maps to itself, and passing a result in again
// does not change it.
std::string TesseractLanguage(std::string_view tag) {
  std::string t = base::text::ToLower(base::text::TrimSpace(tag));
  if (t.empty() || t == "und") return "eng";
  for (const auto& lang : Languages()) {
    if (std::find(lang.tags.begin(), lang.tags.end(), t) != lang.tags.end()) {
      return std::string(lang.tesseract);
    }
  }
  return t;
}

// Going through the same mapping makes "de", "ger" and "deu" all ask for "ocr:deu", so one
// capability covers every spelling of a language.
std::string OCRCapabilityFor(std::string_view language) {
  return "ocr:" + TesseractLanguage(language);
}

// ---- audio.fingerprint ----

double AudioFingerprintParams::Head() const { return head_s.value_or(720); }
// As with Head, the default applies only when the value is absent. An explicit 0 stays 0 and means
// that this window is not wanted.
double AudioFingerprintParams::Tail() const { return tail_s.value_or(360); }

// The tests use Head() and Tail(), so defaults count: head_s of 0 with no tail_s passes, because
// the tail is then 360 seconds. Only two explicit zeros are refused as leaving nothing to do. A
// duration_s of 0 is allowed and stands for a length not given.
base::Status AudioFingerprintParams::Check() const {
  if (Head() < 0 || Head() > 3600) return base::Error("head_s must be between 0 and 3600");
  if (Tail() < 0 || Tail() > 3600) return base::Error("tail_s must be between 0 and 3600");
  if (Head() == 0 && Tail() == 0) return base::Error("head_s and tail_s cannot both be 0");
  if (duration_s < 0) return base::Error("duration_s must not be negative");
  return base::Ok();
}

void Read(Reader& r, AudioFingerprintParams& p) {
  r.Number("head_s", p.head_s);
  r.Number("tail_s", p.tail_s);
  r.Number("duration_s", p.duration_s);
}

// The windows are written by presence, not by value, so an explicit head_s of 0 is kept and does
// not turn into the default of 720 when read back. duration_s has no such distinction, and its 0
// is left out.
void to_json(nlohmann::json& j, const AudioFingerprintParams& p) {
  j = nlohmann::json::object();
  if (p.head_s) j["head_s"] = *p.head_s;
  if (p.tail_s) j["tail_s"] = *p.tail_s;
  if (p.duration_s != 0) j["duration_s"] = p.duration_s;
}

// ---- intro.match ----

base::Status IntroMatchParams::Check() const {
  if (kind != "intro" && kind != "credits") {
    return base::Errorf("kind must be {} or {}", "intro", "credits");
  }
  // The negated comparison also refuses equal values, and a NaN in either field, since no
  // comparison with NaN holds.
  if (min_s <= 0 || !(min_s < max_s)) return base::Error("min_s must be above 0 and below max_s");
  if (max_scan_s < 0 || end_slack_s < 0) {
    return base::Error("max_scan_s and end_slack_s must not be negative");
  }
  // A match needs at least one pair, hence the lower bound of 2. The description of episodes in
  // RegisterAnalysis states the upper limit as a literal, so it has to be edited along with
  // kMaxMatchEpisodes.
  if (episodes.size() < 2 || episodes.size() > kMaxMatchEpisodes) {
    return base::Errorf("episodes must hold 2 to {} entries", kMaxMatchEpisodes);
  }
  // Stops at the first bad entry and names it by its index, counted from 0.
  for (size_t i = 0; i < episodes.size(); ++i) {
    const auto& e = episodes[i];
    if (e.id.empty()) return base::Errorf("episodes[{}].id is required", i);
    // The empty test must come first because path[0] is read next. A path that Clean would alter
    // is refused and not repaired, so the folder test below judges exactly the spelling that is
    // kept in the parameters.
    if (e.path.empty() || e.path[0] != '/' || base::path::Clean(e.path) != e.path) {
      return base::Errorf("episodes[{}].path must be a clean absolute path", i);
    }
    if (!IsFingerprintFile(e.path)) {
      return base::Errorf(
          "episodes[{}].path must be a head.fp or tail.fp in an audio.fingerprint@1 output folder",
          i);
    }
    if (e.from_s < 0 || e.duration_s < 0) {
      return base::Errorf("episodes[{}] must not have a negative from_s or duration_s", i);
    }
  }
  return base::Ok();
}

void Read(Reader& r, IntroMatchParams& p) {
  r.Text("kind", p.kind);
  r.Number("min_s", p.min_s);
  r.Number("max_s", p.max_s);
  r.Number("max_scan_s", p.max_scan_s);
  r.Number("end_slack_s", p.end_slack_s);
  // Entries are appended in the order given, and that order matters: each episode is compared with
  // the ones that follow it. The list is not cleared first, so p should come in with no episodes.
  r.ObjectList("episodes", [&](Reader& e, size_t) {
    MatchEpisode ep;
    e.Text("id", ep.id);
    e.Text("path", ep.path);
    e.Number("from_s", ep.from_s);
    e.Number("duration_s", ep.duration_s);
    p.episodes.push_back(std::move(ep));
  });
}

// All four members are written, zeros included, so every entry in the list has the same shape.
void to_json(nlohmann::json& j, const MatchEpisode& p) {
  j = nlohmann::json{
      {"id", p.id}, {"path", p.path}, {"from_s", p.from_s}, {"duration_s", p.duration_s}};
}

// The two optional limits are left out at 0, which loses nothing for max_scan_s because 0 already
// means that the whole fingerprint is compared.
void to_json(nlohmann::json& j, const IntroMatchParams& p) {
  j = nlohmann::json{{"kind", p.kind}, {"min_s", p.min_s}, {"max_s", p.max_s}};
  if (p.max_scan_s != 0) j["max_scan_s"] = p.max_scan_s;
  if (p.end_slack_s != 0) j["end_slack_s"] = p.end_slack_s;
  // Setting the array first makes an empty list come out as [] and not as null.
  j["episodes"] = nlohmann::json::array();
  for (const auto& e : p.episodes) j["episodes"].push_back(e);
}

// ---- credits.visual ----

double CreditsVisualParams::MinLength() const { return min_length_s > 0 ? min_length_s : 45; }

base::Status CreditsVisualParams::Check() const {
  const auto& s = sprite;
  // A layout with any of these at 0 describes no usable frames, so the sprite is refused as a
  // whole with one message.
  if (s.width <= 0 || s.height <= 0 || s.columns <= 0 || s.count <= 0 || s.interval_s <= 0) {
    return base::Error("sprite needs a positive width, height, columns, count and interval_s");
  }
  if (duration_s <= 0) return base::Error("duration_s must be above 0");
  // 0 passes because MinLength() turns it into the default of 45 seconds. Code that needs the
  // length should therefore call MinLength() and not read the field.
  if (min_length_s < 0) return base::Error("min_length_s must not be negative");
  return base::Ok();
}

void Read(Reader& r, CreditsVisualParams& p) {
  r.Object("sprite", [&](Reader& s) {
    s.Int("width", p.sprite.width);
    s.Int("height", p.sprite.height);
    s.Int("columns", p.sprite.columns);
    s.Int("count", p.sprite.count);
    s.Number("interval_s", p.sprite.interval_s);
  });
  r.Number("duration_s", p.duration_s);
  r.Number("min_length_s", p.min_length_s);
}

void to_json(nlohmann::json& j, const CreditsVisualParams& p) {
  j = nlohmann::json{{"sprite", p.sprite}, {"duration_s", p.duration_s}};
  // Leaving out the 0 keeps the default in force for whoever reads the record: a value of 60 is
  // written, an unset one is not.
  if (p.min_length_s != 0) j["min_length_s"] = p.min_length_s;
}

// ---- probe and source.health ----

void Read(Reader&, ProbeParams&) {}
void Read(Reader&, SourceHealthParams&) {}
// A new JSON value is null, so the assignment is what makes an operation without parameters
// serialise as {}.
void to_json(nlohmann::json& j, const ProbeParams&) { j = nlohmann::json::object(); }
void to_json(nlohmann::json& j, const SourceHealthParams&) { j = nlohmann::json::object(); }

// ---- subtitles ----

bool SubtitleExtractParams::Wants(int index, std::string_view language) const {
  // Both filters must pass, and an empty filter lets everything through. With tracks {2, 3} and
  // languages {"eng"}, stream 2 tagged "ENG" is wanted, stream 2 tagged "fre" is not, and stream 5
  // is refused before its language is looked at.
  if (!tracks.empty() && std::find(tracks.begin(), tracks.end(), index) == tracks.end()) {
    return false;
  }
  if (languages.empty()) return true;
  std::string lang = base::text::ToLower(base::text::TrimSpace(language));
  // An untagged stream is treated as "und", so a caller can ask for untagged streams by that code.
  if (lang.empty()) lang = "und";
  return std::any_of(languages.begin(), languages.end(), [&](const std::string& l) {
    // Codes are compared as text after trimming and lowering, without the table in Languages(), so
    // "en" does not select a stream tagged "eng".
    return base::text::ToLower(base::text::TrimSpace(l)) == lang;
  });
}

base::Status SubtitleExtractParams::Check() const {
  // Checking the size first also bounds the pairwise search for duplicates below.
  if (tracks.size() > kMaxExtractTracks) {
    return base::Errorf("tracks may name at most {} streams", kMaxExtractTracks);
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i] < 0) return base::Error("tracks must not be negative");
    // Only the entries before i are searched, so an entry never matches itself. For {4, 7, 4} the
    // search at i = 2 finds the first 4 and reports track 4 as named twice.
    if (std::find(tracks.begin(), tracks.begin() + static_cast<ptrdiff_t>(i), tracks[i]) !=
        tracks.begin() + static_cast<ptrdiff_t>(i)) {
      return base::Errorf("track {} is named twice", tracks[i]);
    }
  }
  for (const auto& l : languages) {
    // Wants never compares against an empty tag, because it turns one into "und", so a blank code
    // here could select no stream at all.
    if (base::text::TrimSpace(l).empty())
      return base::Error("languages must not hold an empty code");
  }
  return base::Ok();
}

void Read(Reader& r, SubtitleExtractParams& p) {
  r.IntList("tracks", p.tracks);
  r.TextList("languages", p.languages);
}

// Empty lists are left out, and {} therefore means every subtitle stream in every language, just
// as Wants reads two empty filters.
void to_json(nlohmann::json& j, const SubtitleExtractParams& p) {
  j = nlohmann::json::object();
  if (!p.tracks.empty()) j["tracks"] = p.tracks;
  if (!p.languages.empty()) j["languages"] = p.languages;
}

base::Status SubtitleOCRParams::Check() const {
  // index is optional so that a missing one can be told from 0, which is a valid stream. The
  // presence test must come before the dereference.
  if (!index || *index < 0) return base::Error("index must be a stream index of 0 or more");
  return base::Ok();
}

void Read(Reader& r, SubtitleOCRParams& p) {
  r.Int("index", p.index);
  r.Text("language", p.language);
}

void to_json(nlohmann::json& j, const SubtitleOCRParams& p) {
  j = nlohmann::json::object();
  // The key is written even without a value, as null, so a record made before Check has passed
  // still shows that the index is missing. An empty language is simply dropped.
  j["index"] = p.index ? nlohmann::json(*p.index) : nlohmann::json(nullptr);
  if (!p.language.empty()) j["language"] = p.language;
}

// ---- result records ----

void to_json(nlohmann::json& j, const FingerprintWindow& w) {
  j = nlohmann::json{{"from_s", w.from_s}, {"length_s", w.length_s}, {"count", w.count}};
}

void from_json(const nlohmann::json& j, FingerprintWindow& w) {
  // Starting from a fresh record keeps values from an earlier use of w from surviving where j has
  // no such key. The other from_json functions here do the same.
  w = FingerprintWindow{};
  base::ReadMember(j, "from_s", w.from_s);
  base::ReadMember(j, "length_s", w.length_s);
  base::ReadMember(j, "count", w.count);
}

void to_json(nlohmann::json& j, const Chapter& c) {
  j = nlohmann::json{{"start_s", c.start_s}, {"end_s", c.end_s}};
  // An untitled chapter carries no title key; reading it back gives an empty title again through
  // the reset in from_json.
  if (!c.title.empty()) j["title"] = c.title;
}

void from_json(const nlohmann::json& j, Chapter& c) {
  c = Chapter{};
  base::ReadMember(j, "start_s", c.start_s);
  base::ReadMember(j, "end_s", c.end_s);
  base::ReadMember(j, "title", c.title);
}

// Index and codec are written unconditionally, the rest only when it says something. A plain
// untagged track comes out as just {index, codec}. This also suits image-based streams, which have
// no SRT and so no bytes or cues to report.
void to_json(nlohmann::json& j, const SubtitleTrack& t) {
  j = nlohmann::json{{"index", t.index}, {"codec", t.codec}};
  if (!t.language.empty()) j["language"] = t.language;
  if (!t.title.empty()) j["title"] = t.title;
  if (t.forced) j["forced"] = true;
  // The JSON key is "default", a reserved word in C++, so the member has another name. from_json
  // has to use the same key.
  if (t.is_default) j["default"] = true;
  if (t.bytes != 0) j["bytes"] = t.bytes;
  if (t.cues != 0) j["cues"] = t.cues;
}

void from_json(const nlohmann::json& j, SubtitleTrack& t) {
  t = SubtitleTrack{};
  base::ReadMember(j, "index", t.index);
  base::ReadMember(j, "codec", t.codec);
  base::ReadMember(j, "language", t.language);
  base::ReadMember(j, "title", t.title);
  base::ReadMember(j, "forced", t.forced);
  base::ReadMember(j, "default", t.is_default);
  base::ReadMember(j, "bytes", t.bytes);
  base::ReadMember(j, "cues", t.cues);
}

// ---- entries ----

void RegisterAnalysis(Registry& r) {
  // One string serves the slot of every entry below. The entries use designated initializers,
  // which must follow the order in which the struct declares its members, so a new field cannot be
  // added at just any place.
  const std::string light(kSlotLight);
  const Field files_srt{"files", "array", false, "s{index}.srt with role subtitle"};
  // Raising this version or renaming the operation also means changing IsFingerprintFile, which
  // accepts only version 1. The defaults in the texts repeat Head() and Tail(). At the stated 8.06
  // values per second, a 720-second head holds about 5,800 values of 4 bytes, roughly 23 KB. With
  // the default tail of 360, a file must be longer than 720 seconds to get a tail.
  r.Register({
      .name = "audio.fingerprint",
      .version = 1,
      .summary = "Writes the Chromaprint fingerprints of a file's opening and closing minutes, for "
                 "matching intros and credits across episodes.",
      .slot = light,
      .required_capability = "chromaprint",
      .client_submittable = true,
      .source = "the media file to fingerprint; its default audio track, else its first",
      .destination = "the directory the fingerprints are written into; created when missing",
      .params = {{"head_s", "number", false,
                  "seconds from the start to fingerprint; default 720, 0 for none"},
                 {"tail_s", "number", false,
                  "seconds before the end to fingerprint, only when the file is longer than "
                  "twice this; default 360, 0 for none"},
                 {"duration_s", "number", false, "the file's length; probed when absent"}},
      .results = {{"duration_s", "number", false, "the length the windows were taken from"},
                  {"audio_index", "integer", false, "the audio stream fingerprinted"},
                  {"rate", "integer", false,
                   "the sample rate the audio was fingerprinted at, 11025"},
                  {"prints_per_s", "number", false, "fingerprint values per second of audio, 8.06"},
                  {"head", "object", false, "{from_s, length_s, count} of head.fp, or null"},
                  {"tail", "object", false, "{from_s, length_s, count} of tail.fp, or null"},
                  {"skipped", "string", false,
                   "why nothing was written, when the file has no audio"},
                  {"files", "array", false,
                   "head.fp with role fingerprint-head and tail.fp with role fingerprint-tail, "
                   "each raw little-endian 32-bit values"}},
      .outputs = {{"fingerprint-head", "the opening minutes' fingerprint"},
                  {"fingerprint-tail", "the closing minutes' fingerprint"}},
      .record = RecordOf<AudioFingerprintParams>(),
  });
  // There is no source here: the inputs are the paths inside episodes, which is why
  // MapEpisodePaths is given as the translation hook. Comparing each episode with the next four
  // keeps the work linear: ten episodes make 30 comparisons, where every pair would make 45.
  r.Register({
      .name = "intro.match",
      .version = 1,
      .summary = "Finds the stretch of audio a season's episodes share, an intro or credits, from "
                 "their stored fingerprints.",
      .slot = light,
      .client_submittable = true,
      .params = {{"kind", "string", true, "intro or credits"},
                 {"min_s", "number", true, "the shortest shared stretch that counts"},
                 {"max_s", "number", true, "the longest stretch reported"},
                 {"max_scan_s", "number", false,
                  "only the first this many seconds of each fingerprint are compared; 0 compares "
                  "all of it"},
                 {"end_slack_s", "number", false,
                  "a marker ending this close to the end of its file runs to the end"},
                 {"episodes", "array", true,
                  "2–200 {id, path, from_s, duration_s} in episode order: path a fingerprint "
                  "file as the API sees it, mapped for the worker like src_path; from_s where in "
                  "the file it starts; each episode is compared with the next four"}},
      .results = {{"markers", "array", false,
                   "{id, start_s, end_s, confidence}, times in the file, for the episodes that "
                   "share one"},
                  {"skipped", "string", false,
                   "why nothing was compared, when fewer than two fingerprints could be read"}},
      .record = RecordOf<IntroMatchParams>(),
      .paths = MapEpisodePaths,
  });
  // The work is done on the small frames of the sheet, not on the film, so the sprite layout and
  // the film's length must be those of that same sheet. For a film of 6000 seconds, the last 30%
  // starts at 4200.
  r.Register({
      .name = "credits.visual",
      .version = 1,
      .summary = "Finds a film's end credits in its trickplay sheet: the longest dark run of "
                 "text-like frames in its last 30%.",
      .slot = light,
      .client_submittable = true,
      .source = "the trickplay sheet JPEG, as trickplay wrote it",
      .params = {{"sprite", "object", true,
                  "the sheet's layout as trickplay returned it, {width, height, columns, count, "
                  "interval_s}"},
                 {"duration_s", "number", true, "the film's length"},
                 {"min_length_s", "number", false, "the shortest run that counts; default 45"}},
      .results = {{"credits", "object", false,
                   "{start_s, end_s, confidence}, or null when none was found"}},
      .record = RecordOf<CreditsVisualParams>(),
  });
  // Takes no parameters, in line with the empty Read for ProbeParams; the source alone decides the
  // result.
  r.Register({
      .name = "probe",
      .version = 1,
      .summary = "Reads a media file's container, streams and chapters with ffprobe.",
      .slot = light,
      .client_submittable = true,
      .source = "the media file to probe",
      .results = {{"media_info", "object", false,
                   "container, duration, size, bit rate and every stream, with HDR and Dolby "
                   "Vision details for video"},
                  {"chapters", "array", false,
                   "the file's own chapters as {start_s, end_s, title}; empty when it has none"}},
      .record = RecordOf<ProbeParams>(),
  });
  // The two limits differ: a step from 10.0 back to 9.6 seconds is not counted, while one from
  // 10.0 to 11.5 counts as a gap. first_s and last_s are 0 when nothing was found, so read the
  // three counts before taking 0 as a position.
  r.Register({
      .name = "source.health",
      .version = 1,
      .summary = "Reads every video packet header of a media file once and counts where its "
                 "timestamps break and which packets are corrupt, without decoding.",
      .slot = light,
      .client_submittable = true,
      .source = "the media file to check",
      .results = {{"packets", "integer", false, "video packets read"},
                  {"back_jumps", "integer", false,
                   "packets whose decode timestamp went backwards by more than half a second"},
                  {"gaps", "integer", false,
                   "packets whose decode timestamp skipped ahead by more than a second"},
                  {"corrupt", "integer", false, "video packets the demuxer flagged corrupt"},
                  {"first_s", "number", false,
                   "where the first break or corrupt packet is, in seconds of playing time; 0 "
                   "when there is none"},
                  {"last_s", "number", false,
                   "where the last one is, in seconds of playing time; 0 when there is none"}},
      .record = RecordOf<SourceHealthParams>(),
  });
  // The params mirror SubtitleExtractParams: Wants treats an absent list as no filter, and the 64
  // in the text is a literal to keep in line with kMaxExtractTracks. The indexes listed under
  // images are the ones to pass on to subtitle.ocr, one job for each stream.
  r.Register({
      .name = "subtitle.extract",
      .version = 1,
      .summary = "Writes a file's text subtitle streams as SRT in one read of the file, and lists "
                 "its image-based ones for subtitle.ocr.",
      .slot = light,
      .client_submittable = true,
      .source = "the media file whose subtitles are extracted",
      .destination = "the directory the SRT files are written into, one s{index}.srt per stream; "
                     "created when missing",
      .params = {{"tracks", "array", false,
                  "stream indexes to extract, at most 64; every subtitle stream when absent"},
                 {"languages", "array", false,
                  "only streams tagged with one of these languages; und matches untagged "
                  "streams; every language when absent"}},
      .results = {{"tracks", "array", false,
                   "{index, codec, language, title, forced, default, bytes, cues} for each text "
                   "stream written"},
                  {"images", "array", false,
                   "{index, codec, language, title, forced, default} for each selected "
                   "image-based stream, left for subtitle.ocr"},
                  {"skipped", "string", false,
                   "why nothing was written, when no selected stream is text"},
                  {"files", "array", false,
                   "s{index}.srt with role subtitle for each stream in tracks"}},
      .outputs = {{"subtitle", "one stream's subtitles as SRT"}},
      .record = RecordOf<SubtitleExtractParams>(),
  });
  // The plain "ocr" capability is fixed for the entry, while OCRCapabilityFor builds the one for a
  // particular language. The result reports both codes because they can differ: a stream read as
  // "de" uses the data named "deu". Unlike the extract entry, this one handles a single stream, so
  // index is marked as required, matching Check.
  r.Register({
      .name = "subtitle.ocr",
      .version = 1,
      .summary = "Reads an image-based subtitle stream (PGS, VobSub or DVB) with OCR and writes "
                 "it as SRT.",
      .slot = light,
      .required_capability = "ocr",
      .client_submittable = true,
      .source = "the media file holding the stream",
      .destination = "the directory s{index}.srt is written into; created when missing",
      .params = {{"index", "integer", true, "the stream index of the image-based subtitle stream"},
                 {"language", "string", false,
                  "the language to read it as; the stream's own tag when absent, English when "
                  "that is missing too"}},
      .results = {{"index", "integer", false, "the stream read"},
                  {"codec", "string", false, "its codec"},
                  {"language", "string", false, "the language code it was read as"},
                  {"tesseract_language", "string", false, "the OCR language data used"},
                  {"bytes", "integer", false, "the size of the SRT"},
                  {"cues", "integer", false, "the number of cues recognised"},
                  files_srt},
      .outputs = {{"subtitle", "the stream's subtitles as SRT"}},
      .record = RecordOf<SubtitleOCRParams>(),
  });
}

}  // namespace salverin::catalogue
