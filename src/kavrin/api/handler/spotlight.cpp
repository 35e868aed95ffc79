// The spotlight of the Home feed and the pause frames of the titles a profile is part-way
// through.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::handler {

namespace {

// The most cards asked of SpotlightCards; cards whose title is gone are dropped afterwards without
// a replacement, so the spotlight can be shorter.
constexpr size_t kSpotlightItems = 6;
constexpr int64_t kPauseFrameWidth = 640;
// Counted anew for each frame, so five slow titles can keep the background task busy for up to 300
// seconds.
constexpr auto kPauseFrameTimeout = std::chrono::seconds(60);
constexpr int64_t kFrameWidth = 320;
constexpr int64_t kMinFrameWidth = 64;
constexpr int64_t kMaxFrameWidth = 960;
constexpr std::string_view kFrameCaching = "private, max-age=3600";

// The position of the query: a finite number of seconds at or after the start.
std::optional<double> FrameTime(const std::string& text) {
  // Needed because strtod reads nothing from an empty string and leaves its end pointer at the
  // start, which is also the end, so the test below would take it for 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double t = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so 12.5 passes and 12.5s does not; strtod also reads inf and
  // nan, which isfinite turns away.
  if (end != text.c_str() + text.size() || !std::isfinite(t) || t < 0) return std::nullopt;
  return t;
}

// The width of the query when it lies in the offered range, else the default.
int64_t FrameWidth(const std::string& text) {
  int64_t w = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w);
  // 640 gives 640, while 63, 961, 640px and a number too large for int64_t all give 320.
  if (ec != std::errc() || end != text.data() + text.size() || w < kMinFrameWidth ||
      w > kMaxFrameWidth) {
    return kFrameWidth;
  }
  return w;
}

std::string FileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> FirstOf(const std::optional<std::string>& a,
                                   const std::optional<std::string>& b) {
  return a ? a : b;
}

}  // namespace

base::Result<std::vector<recommend::SpotlightItem>> HomeModule::Spotlight(
    const base::Context& ctx, const std::string& user, const std::vector<recommend::Row>& rows) {
  if (!user.empty()) {
    auto layout = HomeLayout(ctx, user);
    if (!layout) {
      // A profile without a stored layout still gets the spotlight; any other failure ends the
      // call.
      if (!base::Is(layout.error(), store::ErrNotFound)) return std::unexpected(layout.error());
    } else if (recommend::SpotlightHidden(layout->sections, layout->custom)) {
      return std::vector<recommend::SpotlightItem>{};
    }
  }
  std::vector<recommend::SpotlightItem> items;
  for (const recommend::Card& c : recommend::SpotlightCards(rows, kSpotlightItems)) {
    auto item = SpotlightItem(ctx, c);
    if (!item) return std::unexpected(item.error());
    if (!*item) continue;
    // For an episode the flag tells whether its show is on the watchlist; the other kinds keep
    // what the card came with.
    if (!user.empty() && c.kind == "episode") {
      auto in = deps_.repos.viewing.InWatchlist(ctx, user, "show", c.show_id);
      if (!in) return std::unexpected(in.error());
      (*item)->card.watchlisted = *in;
    }
    items.push_back(std::move(**item));
  }
  FrameSpotlight(items);
  return items;
}

base::Result<std::optional<recommend::SpotlightItem>> HomeModule::SpotlightItem(
    const base::Context& ctx, const recommend::Card& c) {
  recommend::SpotlightItem item{.card = c};
  if (c.kind == "movie") {
    auto m = deps_.repos.titles.GetMovie(ctx, c.id);
    if (!m) {
      // A title the store does not find is no error: the empty optional tells Spotlight to pass
      // over the card.
      if (base::Is(m.error(), store::ErrNotFound)) return std::nullopt;
      return std::unexpected(m.error());
    }
    item.logo_path = m->logo_path;
    item.overview = m->overview.value_or("");
    item.tagline = m->tagline.value_or("");
    if (m->runtime_min) item.runtime_s = *m->runtime_min * 60.0;
    item.textless_poster = FirstOf(m->key_art_path, m->textless_poster_path);
  } else if (c.kind == "show" || c.kind == "episode") {
    auto s = deps_.repos.titles.GetShow(ctx, c.kind == "show" ? c.id : c.show_id);
    if (!s) {
      if (base::Is(s.error(), store::ErrNotFound)) return std::nullopt;
      return std::unexpected(s.error());
    }
    item.logo_path = s->logo_path;
    item.overview = s->overview.value_or("");
    item.textless_poster = FirstOf(s->key_art_path, s->textless_poster_path);
    // The show's backdrop takes the place of the episode card's own, which stays only when the
    // show has none.
    if (c.kind == "episode" && s->backdrop_path) item.card.backdrop_path = s->backdrop_path;
  }
  // The duration in the progress wins over the film's listed runtime: 118 minutes gives 7080
  // seconds, but a progress duration of 7062.5 replaces it. A duration of zero or less is ignored.
  if (c.progress && c.progress->duration_s > 0) item.runtime_s = c.progress->duration_s;
  return std::optional<recommend::SpotlightItem>(std::move(item));
}

// Works in two passes, so that the focus of all pictures is asked for in one call. The portrait
// paths are set in the first pass and are there even without a focus function. Pictures whose
// focus is not known yet leave focus_x alone and are handed on for warming.
void HomeModule::FrameSpotlight(std::vector<recommend::SpotlightItem>& items) {
  std::vector<std::string> names;
  for (recommend::SpotlightItem& s : items) {
    std::optional<std::string> art = recommend::SpotlightArt(s.card);
    s.portrait_path = FirstOf(s.textless_poster, art);
    if (art) names.push_back(FileName(*art));
    if (s.textless_poster) names.push_back(FileName(*s.textless_poster));
  }
  if (!deps_.framing.focus) return;
  std::map<std::string, double> focus = deps_.framing.focus(names);
  std::vector<std::string> missing;
  for (const std::string& n : names) {
    if (!focus.contains(n)) missing.push_back(n);
  }
  for (recommend::SpotlightItem& s : items) {
    std::optional<std::string> art = recommend::SpotlightArt(s.card);
    if (!art) continue;
    if (auto it = focus.find(FileName(*art)); it != focus.end()) s.focus_x = it->second;
  }
  if (deps_.framing.warm && !missing.empty()) deps_.framing.warm(missing);
}

void HomeModule::WarmPauseFrames(const std::vector<recommend::Row>& rows) {
  std::vector<recommend::Progress> todo;
  for (const recommend::Row& r : rows) {
    if (r.id != "continue") continue;
    for (const recommend::Card& c : r.items) {
      // The task below dereferences file_id without a test, so cards without one must be left out
      // here.
      if (c.progress && c.progress->file_id && c.progress->position_s > 0) {
        todo.push_back(*c.progress);
      }
    }
  }
  if (todo.empty() || !deps_.frames) return;
  std::shared_ptr<recommend::Frames> frames = deps_.frames;
  store::Files files = deps_.repos.files;
  // Captures copies of all it uses and not the module itself. Its context comes from life_ and not
  // from a request, so the work does not end with one.
  tasks_.Go([frames, files, life = life_, todo = std::move(todo)]() mutable {
    for (const recommend::Progress& p : todo) {
      if (life.Err()) return;
      auto [ctx, cancel] = base::WithTimeout(life, kPauseFrameTimeout);
      auto f = files.GetFile(ctx, *p.file_id);
      // Result and failure are both ignored; a title that fails does not stop the ones after it.
      if (f) (void)frames->Frame(ctx, kPauseFrameWidth, p.position_s, *f);
      cancel();
    }
  });
}

void HomeModule::HandleFrame(W& w, R& r) {
  auto file = deps_.repos.files.GetFile(r.Ctx(), r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  base::http::Values q = r.url.Query();
  std::optional<double> t = FrameTime(q.Get("t"));
  if (!t) return WriteError(w, base::WithDetail(ErrBadRequest, "t must be a position in seconds"));
  auto jpeg = deps_.frames->Frame(r.Ctx(), FrameWidth(q.Get("w")), *t, *file);
  if (!jpeg) {
    if (base::Is(jpeg.error(), recommend::ErrFrameBlank)) {
      // A blank frame is answered as 404 with the same caching as a picture, so the browser need
      // not ask again for an hour.
      w.Headers().Set("Cache-Control", std::string(kFrameCaching));
      w.WriteHeader(404);
      return;
    }
    return WriteError(w, jpeg.error());
  }
  // The bytes come from a worker: they go out under the server's own origin only as the JPEG
  // picture they must be, and the browser is told not to guess another type.
  if (!jpeg->starts_with("\xFF\xD8\xFF") || !artwork::Decode(*jpeg)) {
    base::log::Warn("frame is not a JPEG picture",
                    {{"file", file->id}, {"bytes", int64_t(jpeg->size())}});
    return WriteCode(w, 502, "bad_frame", "the worker's frame is not a JPEG picture");
  }
  w.Headers().Set("Content-Type", "image/jpeg");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Cache-Control", std::string(kFrameCaching));
  w.Headers().Set("Content-Length", std::to_string(jpeg->size()));
  w.WriteHeader(200);
  (void)w.Write(*jpeg);
}

}  // namespace kavrin::handler
