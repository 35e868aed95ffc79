/*
 * Adapts the store repositories, the worker tunnel, the farm client and the playback service to
 * the interfaces their neighbours expect, and keeps the registry of play sessions. The adapters
 * mostly forward calls, converting types and turning absent records into empty optionals while
 * real failures stay errors. Tunnel workers are looked up afresh in the hub, whereas Plays holds
 * its own map under a mutex. The functions outside the unnamed namespaces build the adapters,
 * whose classes stay private to this code.
 */
#include "kavrin/services/playback/wiring.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

// Owns its set of repositories and adds no cache, so each answer reflects what the repositories
// return at that moment. Lookups that may find nothing have three outcomes: an error, an empty
// optional or a value.
class StoreCatalogueImpl : public Catalogue {
 public:
  explicit StoreCatalogueImpl(CatalogueRepos repos) : repos_(std::move(repos)) {}
  base::Result<store::MediaFile> GetFile(const base::Context& ctx, std::string_view id) override {
    return repos_.files.GetFile(ctx, id);
  }
  base::Status AsEpisode(const base::Context& ctx, store::MediaFile* f,
                         std::string_view episode_id) override {
    return repos_.files.AsEpisode(ctx, f, episode_id);
  }
  base::Status SetKeyframes(const base::Context& ctx, std::string_view id,
                            const std::vector<double>& times, std::string_view source) override {
    return repos_.files.SetKeyframes(ctx, id, times, source);
  }
  base::Result<std::optional<Progress>> FileProgress(const base::Context& ctx,
                                                     std::string_view user_id,
                                                     const store::MediaFile& f) override {
    // A viewer without a user id has no stored progress; that is a normal empty answer, and the
    // store is not asked.
    if (user_id.empty()) return std::optional<Progress>();
    auto p = repos_.progress.FileProgress(ctx, user_id, f);
    if (!p) return p.error();
    // The outer result says whether the lookup worked, the inner optional whether there was a
    // record. Both must be checked before the position is read.
    if (!*p) return std::optional<Progress>();
    return std::optional<Progress>(
        Progress{.position_s = (*p)->position_s, .completed = (*p)->completed});
  }
  store::PlayableTitle TitleFor(const base::Context& ctx, const store::MediaFile& f) override {
    return repos_.play_sessions.TitleFor(ctx, f);
  }
  base::Result<std::optional<store::ItemRef>> ItemOf(const base::Context& ctx,
                                                     const store::MediaFile& f) override {
    // FileItems answers for a batch of files, so this asks with a list of one and picks its entry
    // from the map. A file that belongs to no item is missing from the map and gives an empty
    // optional, not an error.
    auto refs = repos_.titles.FileItems(ctx, {f.id});
    if (!refs) return refs.error();
    auto it = refs->find(f.id);
    if (it == refs->end()) return std::optional<store::ItemRef>();
    return std::optional<store::ItemRef>(it->second);
  }
  base::Result<store::Movie> GetMovie(const base::Context& ctx, std::string_view id) override {
    return repos_.titles.GetMovie(ctx, id);
  }
  base::Result<store::Episode> GetEpisode(const base::Context& ctx, std::string_view id) override {
    return repos_.titles.GetEpisode(ctx, id);
  }
  base::Result<store::Show> GetShow(const base::Context& ctx, std::string_view id) override {
    return repos_.titles.GetShow(ctx, id);
  }
  base::Result<std::optional<store::UpNextPreference>> UpNext(const base::Context& ctx,
                                                              std::string_view user_id) override {
    // As with progress, no user id means no preference, and the profile store is left alone.
    if (user_id.empty()) return std::optional<store::UpNextPreference>();
    auto p = repos_.profile_state.UserPreferences(ctx, user_id);
    if (!p) return p.error();
    return p->up_next;
  }
  base::Result<std::optional<Marker>> MarkerOf(const base::Context& ctx, std::string_view kind,
                                               std::string_view file_id) override {
    auto m = repos_.derived.GetMarker(ctx, kind, file_id);
    if (!m) return m.error();
    // A file without a marker of this kind is an ordinary case, kept apart from a failed lookup so
    // that callers can carry on without one.
    if (!*m) return std::optional<Marker>();
    return std::optional<Marker>(Marker{.start_s = (*m)->start_s, .end_s = (*m)->end_s});
  }
  base::Result<std::optional<store::AnalysisRow>> Analysis(const base::Context& ctx,
                                                           std::string_view file_id) override {
    return repos_.titles.GetAnalysis(ctx, file_id);
  }
  base::Result<store::TitleEditionList> TitleEditions(const base::Context& ctx,
                                                      const store::MediaFile& f) override {
    return repos_.titles.TitleEditions(ctx, f);
  }
  base::Status SetUserEdition(const base::Context& ctx, std::string_view user_id,
                              std::string_view kind, std::string_view title_id,
                              std::string_view edition) override {
    return repos_.titles.SetUserEdition(ctx, user_id, kind, title_id, edition);
  }
  base::Result<std::vector<store::Episode>> ShowEpisodes(const base::Context& ctx,
                                                         std::string_view show_id) override {
    return repos_.titles.ShowEpisodes(ctx, show_id);
  }
  base::Result<std::vector<store::MediaFile>> ShowFiles(const base::Context& ctx,
                                                        std::string_view show_id) override {
    return repos_.titles.ShowFiles(ctx, show_id);
  }

 private:
  CatalogueRepos repos_;
};

// Makes a self-contained description of a tunnel worker: callers keep the name, client and
// capabilities, and open new streams through the function.
Worker FromTunnel(const std::shared_ptr<const tunnel::Worker>& w) {
  // The open function holds only a weak reference, so a stored Worker does not keep a disconnected
  // tunnel worker alive through it. It takes a strong reference for the length of one call and
  // returns an error once the worker is gone.
  std::weak_ptr<const tunnel::Worker> weak = w;
  return Worker{.name = w->name,
                .capabilities = w->capabilities,
                .client = w->Client(),
                .base_url = std::string(tunnel::kWorkerURL),
                .open = [weak]() -> base::Result<base::net::ConnPtr> {
                  auto live = weak.lock();
                  if (!live) return base::Error("the worker's tunnel is gone");
                  return live->OpenStream();
                }};
}

// Keeps no worker list of its own. Workers go out as copies built by FromTunnel, so the methods
// that get one back find its tunnel counterpart again by name.
class TunnelWorkersImpl : public Workers {
 public:
  TunnelWorkersImpl(std::shared_ptr<tunnel::Hub> hub, DeviceReports reports,
                    base::Duration first_wait)
      : hub_(std::move(hub)), reports_(std::move(reports)), first_wait_(first_wait) {}
  std::vector<Worker> All() override {
    std::vector<Worker> out;
    for (const auto& w : hub_->All()) out.push_back(FromTunnel(w));
    return out;
  }
  base::Result<Worker> Pick() override {
    auto w = hub_->Pick();
    // A hub that has nothing to pick is reported as ErrNoWorker, the same error Keyframes gives
    // for a worker that has left.
    if (!w) return ErrNoWorker;
    return FromTunnel(*w);
  }
  std::vector<Worker> For(std::string_view path) override {
    std::vector<Worker> out;
    for (const auto& w : hub_->For(path)) out.push_back(FromTunnel(w));
    return out;
  }
  std::vector<Worker> ForSoon(const base::Context& ctx, std::string_view path) override {
    std::vector<Worker> out = For(path);
    // Waits only when no worker at all is connected. If some are connected but none has the path,
    // the empty list goes back at once, and a first_wait of zero turns waiting off.
    if (!out.empty() || first_wait_ <= base::Duration::zero() || !hub_->All().empty()) return out;
    // A worker that has just connected is given its folders a moment later.
    auto [waiting, cancel] = base::WithTimeout(ctx, first_wait_);
    while (out.empty() && waiting.Sleep(std::chrono::milliseconds(100))) out = For(path);
    cancel();
    return out;
  }
  void Unanswered(const Worker& w) override {
    for (const auto& tw : hub_->All()) {
      // A worker that has disconnected in the meantime matches nothing, and the call then has no
      // effect.
      if (tw->name == w.name) tw->Unanswered();
    }
  }
  hls::Capabilities CapabilitiesOf(const Worker& w, const settings::Settings& s) override {
    // The report stays empty both when no report source was configured and when the source does
    // not know this worker. The test before the call is needed because calling an empty
    // std::function throws.
    std::optional<workers::DeviceReport> report;
    if (reports_) report = reports_(w.name);
    return workers::Capabilities(w.capabilities, report, s.transcoder.Device(w.name));
  }
  base::Result<std::pair<std::vector<double>, std::string>> Keyframes(
      const base::Context& ctx, const Worker& w, std::string_view path) override {
    for (const auto& tw : hub_->All()) {
      // The scan works on the workers connected now, so a Worker obtained earlier may no longer be
      // found; that case falls through to ErrNoWorker below the loop.
      if (tw->name != w.name) continue;
      auto got = workers::Keyframes(ctx, *tw, path);
      // An error from the matching worker is returned as it is; no other worker is tried in its
      // place.
      if (!got) return got.error();
      return std::pair{std::move(got->keyframes), std::move(got->source)};
    }
    return ErrNoWorker;
  }

 private:
  std::shared_ptr<tunnel::Hub> hub_;
  DeviceReports reports_;
  base::Duration first_wait_;
};

// Translates between the API contract and the service: query values become arguments and contract
// types become service types. It holds a plain pointer, so the Service must outlive this object.
class RoutesImpl : public contract::Playback {
 public:
  explicit RoutesImpl(Service* s) : s_(s) {}
  base::Result<std::string> PlayInfo(const base::Context& ctx, std::string_view file_id,
                                     std::string_view source,
                                     const contract::PlayViewer& v) override {
    // The capabilities text is parsed into a player here; the other viewer fields are carried over
    // unchanged.
    return s_->Info(ctx, file_id, source,
                    Service::Viewer{.user_id = v.user_id,
                                    .remote_addr = v.remote_addr,
                                    .user_agent = v.user_agent,
                                    .device = v.device,
                                    .player = hls::ParsePlayer(v.caps),
                                    .user_name = v.user_name,
                                    .device_id = v.device_id,
                                    .start_s = v.start_s,
                                    .episode_id = v.episode_id});
  }
  base::Result<std::string> MasterPlaylist(const base::Context& ctx, std::string_view file_id,
                                           const http::Values& q) override {
    auto player = hls::ParsePlayer(q.Get("caps"));
    // The service gets a pointer to the local player, valid only during this call, or null when
    // the capabilities gave no player.
    return s_->Master(ctx, file_id, q.Get("quality"), q.Get("s"), q.Get("audio"), q.Get("subtitle"),
                      player ? &*player : nullptr);
  }
  base::Result<std::string> MediaPlaylist(const base::Context& ctx, std::string_view file_id,
                                          std::string_view variant,
                                          const http::Values& q) override {
    return s_->MediaPlaylist(ctx, file_id, variant, q.Get("s"), q.Get("fresh"));
  }
  void ServeSegment(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                    std::string_view variant, std::string_view name) override {
    s_->ServeSegment(w, r, file_id, variant, name);
  }
  void ServeSubtitle(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                     std::string_view track) override {
    s_->ServeSubtitle(w, r, file_id, track);
  }
  void ServeFile(http::ResponseWriter& w, http::Request& r, std::string_view file_id) override {
    s_->ServeFile(w, r, file_id);
  }
  void WriteError(http::ResponseWriter& w, const base::Error& err) override {
    // The namespace must be spelled out: inside the class a bare WriteError finds this method
    // first, and it would call itself without end.
    playback::WriteError(w, err);
  }
  nlohmann::ordered_json NextUp(const std::vector<store::Episode>& episodes,
                                const std::vector<store::MediaFile>& files,
                                const std::map<std::string, store::WatchProgress>& progress,
                                std::string_view edition,
                                const std::vector<store::EditionOption>& options,
                                std::string_view show_source) override {
    auto next = ResolveNextUp(episodes, files, progress, edition, options);
    // With nothing left to watch the answer is a JSON null, which is what nullptr becomes in this
    // return type.
    if (!next) return nullptr;
    // The resolver is not given the show's source, so it is filled in afterwards, before the
    // conversion to JSON.
    next->show_source = std::string(show_source);
    return *next;
  }

 private:
  Service* s_;
};

}  // namespace

std::unique_ptr<Catalogue> StoreCatalogue(CatalogueRepos repos) {
  return std::make_unique<StoreCatalogueImpl>(std::move(repos));
}

std::shared_ptr<Workers> TunnelWorkers(std::shared_ptr<tunnel::Hub> hub, DeviceReports reports,
                                       base::Duration first_wait) {
  return std::make_shared<TunnelWorkersImpl>(std::move(hub), std::move(reports), first_wait);
}

// The shared pointer owns the adapter alone; releasing it leaves the service running.
std::shared_ptr<contract::Playback> Routes(Service* s) { return std::make_shared<RoutesImpl>(s); }

// The clock is passed in, so the idle rules can be driven by a time source other than the
// system's.
Plays::Plays(base::NowFunc now, base::Duration idle) : now_(std::move(now)), idle_(idle) {}

void Plays::Start(const PlayStart& p) {
  std::lock_guard lock(mu_);
  base::Time t = now_();
  // Expired plays are removed only here, which bounds the map without a timer. With an idle time
  // of four hours, a play last seen 4 h 1 min ago goes, and one seen exactly four hours ago stays.
  std::erase_if(plays_, [&](const auto& e) { return t - e.second.seen > idle_; });
  // Starting a known id again replaces its file and mode and restarts its idle time.
  plays_[p.id] = Play{.file_id = p.file.id, .mode = p.mode, .seen = t};
}

void Plays::AddTransfer(std::string_view session_id, const Transfer&) {
  std::lock_guard lock(mu_);
  // A transfer only renews the time of a session that Start has registered; an unknown id is
  // ignored, so it never creates an entry.
  if (auto it = plays_.find(session_id); it != plays_.end()) it->second.seen = now_();
}

bool Plays::Streaming(std::string_view session_id, std::string_view file_id) {
  std::lock_guard lock(mu_);
  auto it = plays_.find(session_id);
  // The age is tested here as well, because an expired play stays in the map until the next Start.
  // The file must match too: a session opened for one file does not count for another. Asking does
  // not renew the session.
  return it != plays_.end() && it->second.file_id == file_id && now_() - it->second.seen <= idle_;
}

int64_t Plays::Watching() {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  int64_t n = 0;
  for (const auto& [id, p] : plays_) {
    // Uses the same age test as Streaming, with one clock reading for the whole count, so expired
    // entries still in the map are not counted.
    if (now - p.seen <= idle_) ++n;
  }
  return n;
}

namespace {

// Narrows the farm client to what the playback engine needs: where the client returns a placement,
// only the worker's name is passed on.
class FarmClientSessions : public FarmSessions {
 public:
  explicit FarmClientSessions(std::shared_ptr<farmsession::Client> c) : c_(std::move(c)) {}
  base::Status CloseReader(const base::Context& ctx, std::string_view reader) override {
    return c_->CloseReader(ctx, reader);
  }
  base::Result<std::string> Ensure(const base::Context& ctx,
                                   const salverin::media::session::Open& open) override {
    // The engine gets the name of the worker that holds the session; a failed placement comes back
    // as the client's own error.
    auto placed = c_->Ensure(ctx, open);
    if (!placed) return placed.error();
    return placed->worker;
  }
  base::Result<http::Response> Get(const base::Context& ctx, std::string_view key,
                                   std::string_view path, const http::Header& header) override {
    return c_->Get(ctx, key, path, header);
  }
  std::optional<std::string> Placement(std::string_view key) override {
    auto at = c_->Placement(key);
    // No placement for the key is an empty answer, not an error.
    if (!at) return std::nullopt;
    return at->worker;
  }

 private:
  std::shared_ptr<farmsession::Client> c_;
};

}  // namespace

// The client is shared, so it lives at least as long as the adapter made here.
std::shared_ptr<FarmSessions> ClientSessions(std::shared_ptr<farmsession::Client> client) {
  return std::make_shared<FarmClientSessions>(std::move(client));
}

}  // namespace kavrin::playback
