// The per-file routes of item management: hand-set markers, saved subtitle files and audio
// labels.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/item_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {

using nlohmann::ordered_json;

namespace {

// Serves the routes that work on one media file, which the handlers load by the id in the path.
// Setting a marker or an audio label checks the body before the file is loaded, and a handler
// answers the first failure and returns. Removing a marker also asks the job service to find it
// again, by season for an episode and by file for a film. Audio labels are stored as one list per
// file: a change rebuilds the list, saves it whole and answers with the same view that the read
// route gives.
constexpr int64_t kFileBodyLimit = 64 << 10;
// A hand-set marker may end this far past the file's duration.
constexpr double kMarkerSlack = 1.0;
// Counted in bytes after trimming, so a name of 40 two-byte UTF-8 characters just fits.
constexpr size_t kMaxTrackName = 80;

// A number of the body, 0 when absent; none when it is not a finite number.
std::optional<double> Seconds(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // An absent or null member counts as 0, so an empty object yields the pair 0 and 0, which
  // HandleSetMarker lets through without its range check.
  if (it == body.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Checks the shape only: two or three lower-case ASCII letters, so "en" and "eng" pass and "EN"
// does not. The caller lowers the case first.
bool LanguageCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 3) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

void ItemModule::HandleSetMarker(W& w, R& r) {
  nlohmann::json body;
  if (!base::http::ReadJSON(r, body, kFileBodyLimit) || !body.is_object()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  std::optional<double> start = Seconds(body, "start_s");
  std::optional<double> end = Seconds(body, "end_s");
  if (!start || !end) return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  auto file = deps_.repos.files.GetFile(r.Ctx(), r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  // The pair 0 and 0 skips the range check, which would refuse it because the start must lie
  // before the end, and goes to the store as it is.
  if (*start != 0 || *end != 0) {
    // A file without a probe, or with a duration of 0, has no known length; the upper bound is
    // then left out and only the order of the two times is checked.
    const double duration = file->probe ? file->probe->duration_s : 0;
    // With a duration of 100 seconds an end of 100.8 passes and 101.5 is refused. Equal times are
    // refused too, while a start of 0 with a later end is fine.
    if (*start < 0 || *start >= *end || (duration > 0 && *end > duration + kMarkerSlack)) {
      return WriteError(w, base::WithDetail(ErrBadRequest,
                                            "the marker must end after it starts and inside the "
                                            "file"));
    }
  }
  if (auto st = deps_.repos.derived.SetManualMarker(r.Ctx(), r.PathValue("marker"), file->id,
                                                    *start, *end);
      !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

// Success has two forms: 204 with an empty body, or 200 with a "warning" member when the marker
// was removed but the request to detect it again failed. The removal comes first, so its failure
// ends the request before any job is asked for.
void ItemModule::HandleResetMarker(W& w, R& r) {
  const base::Context& ctx = r.Ctx();
  const std::string marker = r.PathValue("marker");
  auto file = deps_.repos.files.GetFile(ctx, r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  if (auto st = deps_.repos.derived.ResetMarker(ctx, marker, file->id); !st) {
    return WriteError(w, st.error());
  }
  // The marker is gone whatever happens next: a failed request for detecting it again is
  // reported beside the success.
  if (auto st = Redetect(ctx, marker, file->id); !st) {
    base::log::Warn("request marker detection",
                    {{"file", file->id}, {"marker", marker}, {"err", st.error()}});
    return ReplyJSON(w, 200, ordered_json{{"warning", st.error().Message()}});
  }
  w.WriteHeader(204);
}

// Picks the job and its target from the item the file belongs to. For an episode of season s1,
// "credits" asks the credits job for "season:s1" and another marker asks the intros job for plain
// "s1"; the two jobs name a season differently. Work is asked for the whole season, not for the
// single file.
base::Status ItemModule::Redetect(const Ctx& ctx, const std::string& marker,
                                  const std::string& file_id) {
  // Without a job service nothing is asked and this counts as success, so the caller answers 204.
  if (!deps_.jobs) return base::Ok();
  auto items = deps_.repos.titles.FileItems(ctx, {file_id});
  if (!items) return std::unexpected(items.error());
  auto it = items->find(file_id);
  if (it != items->end() && it->second.kind == "episode") {
    auto seasons = deps_.repos.titles.ItemSeasons(ctx, "episode", it->second.id);
    if (!seasons) return std::unexpected(seasons.error());
    // The front of the list is read next, so an episode without a season has to leave here.
    if (seasons->empty()) return base::Ok();
    const std::string& season = seasons->front();
    if (marker == "credits") return deps_.jobs->Request(ctx, "credits", {"season:" + season});
    return deps_.jobs->Request(ctx, "intros", {season});
  }
  // Reached for films and also for files that no item was found for. Only credits are asked for
  // here; another marker ends in success without a job.
  if (marker == "credits") return RequestMovieCredits(ctx, {file_id});
  return base::Ok();
}

void ItemModule::HandleSavedSubtitle(W& w, R& r) {
  auto file = deps_.repos.files.GetFile(r.Ctx(), r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  // The service is used without a null check because Mount adds this route only when it is
  // present.
  deps_.subtitles->ServeSaved(w, r, r.PathValue("name"), *file);
}

// Resolves the labels twice, with the overrides and without them, so that a track shows its
// effective values beside the detected ones it would fall back to. The overrides are a parameter,
// not read from the file, because HandleSetAudioLabel passes a list newer than the one its file
// record holds.
ordered_json ItemModule::AudioReply(const store::MediaFile& file,
                                    const std::vector<media::AudioLabel>& overrides) {
  ordered_json tracks = ordered_json::array();
  if (file.probe) {
    media::AudioDetection detection;
    if (deps_.settings != nullptr) detection = deps_.settings->Current().library.audio_names;
    const auto& streams = file.probe->streams;
    std::vector<media::AudioLabel> detected = media::ResolveAudioLabels(streams, detection, {});
    std::vector<media::AudioLabel> labels =
        media::ResolveAudioLabels(streams, detection, overrides);
    // Entry i of both lists is taken as the same track, and the loop ends with the shorter list.
    for (size_t i = 0; i < labels.size() && i < detected.size(); ++i) {
      const media::AudioLabel& l = labels[i];
      const media::AudioLabel& d = detected[i];
      // A label carries only the stream's index, while the name and format need the stream itself.
      // The kind is compared as well as the index, and a label with no such audio stream is left
      // out of the reply.
      const media::Stream* s = nullptr;
      for (const auto& st : streams) {
        if (st.kind == "audio" && st.index == l.stream_index) s = &st;
      }
      if (s == nullptr) continue;
      ordered_json t;
      t["stream_index"] = l.stream_index;
      t["name"] = media::AudioName(*s, l);
      // Empty language, title and custom name are left out, and "original" is present only when
      // true; a client has to read a missing key as none or false.
      if (!l.language.empty()) t["language"] = l.language;
      t["purpose"] = l.purpose.Str();
      if (l.original) t["original"] = true;
      t["source"] = l.source;
      t["format"] = media::AudioFormat(*s);
      if (auto title = base::text::TrimSpace(s->title); !title.empty()) {
        t["title"] = std::string(title);
      }
      t["default"] = s->is_default;
      if (!l.name.empty()) t["custom_name"] = l.name;
      t["detected_name"] = media::AudioName(*s, d);
      if (!d.language.empty()) t["detected_language"] = d.language;
      t["detected_purpose"] = d.purpose.Str();
      t["detected_source"] = d.source;
      tracks.push_back(std::move(t));
    }
  }
  // The purposes are listed even for a file without a probe, whose "tracks" is then an empty
  // array.
  ordered_json purposes = ordered_json::array();
  for (std::string_view p : media::kAudioPurposes) purposes.push_back(p);
  return ordered_json{{"tracks", std::move(tracks)}, {"purposes", std::move(purposes)}};
}

void ItemModule::HandleAudioLabels(W& w, R& r) {
  auto file = deps_.repos.files.GetFile(r.Ctx(), r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  ReplyJSON(w, 200, AudioReply(*file, file->audio_labels));
}

// Replaces the manual label of one audio stream. The form of the label and stream number is
// checked before the file is loaded, so a bad language code gives 422 even when the file id is
// unknown.
void ItemModule::HandleSetAudioLabel(W& w, R& r) {
  nlohmann::json body;
  std::string language, purpose, name;
  bool ok = base::http::ReadJSON(r, body, kFileBodyLimit).has_value() && body.is_object();
  try {
    if (ok) {
      // An absent member becomes an empty string, but one of another type, such as a number for
      // "name" or null, makes value() throw; the handler turns that into 400.
      language = body.value("language", "");
      purpose = body.value("purpose", "");
      name = body.value("name", "");
    }
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return ReplyText(w, 400, "invalid audio label");
  const std::string text = r.PathValue("stream");
  int stream = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stream);
  // The whole text has to be used up: "2" gives stream 2, while "2a" stops after one character and
  // is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return ReplyText(w, 400, "invalid stream");
  }
  // Normalised before the check, so " EN " is stored as "en".
  language = base::text::ToLowerASCII(base::text::TrimSpace(language));
  name = std::string(base::text::TrimSpace(name));
  if (!language.empty() && !LanguageCode(language)) {
    return ReplyText(w, 422, "language must be an ISO 639 code");
  }
  if (!purpose.empty() && !media::AudioPurpose(purpose).Valid()) {
    return ReplyText(w, 422, "unknown purpose " + base::Quote(purpose));
  }
  if (name.size() > kMaxTrackName) return ReplyText(w, 422, "track name is too long");
  const base::Context& ctx = r.Ctx();
  auto file = deps_.repos.files.GetFile(ctx, r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  bool audio = false;
  if (file->probe) {
    // The index must belong to an audio stream. The index of a video or subtitle stream gives 404,
    // as does a file that has no probe.
    for (const auto& s : file->probe->streams) audio |= s.kind == "audio" && s.index == stream;
  }
  if (!audio) return ReplyText(w, 404, "no such audio track");
  // The list is rebuilt without the old label of this stream, so that adding the new one cannot
  // leave two for the same index.
  std::vector<media::AudioLabel> labels;
  for (const auto& l : file->audio_labels) {
    if (l.stream_index != stream) labels.push_back(l);
  }
  // When all three texts are empty nothing is added, which removes the label: with labels on
  // streams 1 and 2, an empty one for stream 1 saves just that of stream 2.
  if (!language.empty() || !purpose.empty() || !name.empty()) {
    labels.push_back(media::AudioLabel{.stream_index = stream,
                                       .language = language,
                                       .purpose = purpose,
                                       .name = name,
                                       .source = std::string(media::kSourceManual)});
  }
  if (auto st = deps_.repos.files.SetAudioLabels(ctx, file->id, labels); !st) {
    return WriteError(w, st.error());
  }
  // The file record was read before the save, so the reply is built from the new list and not from
  // the record's own labels.
  ReplyJSON(w, 200, AudioReply(*file, labels));
}

}  // namespace kavrin::handler
