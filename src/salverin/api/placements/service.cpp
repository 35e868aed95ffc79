/*
 * Decides which worker carries a client's session and hands back a signed grant for it. Open
 * checks the request and Replace starts from the stored one; both then hold the lock for the
 * client and key while Place filters the workers, ranks those left, stores the choice and signs.
 * Paths are checked and stored in the coordinator's view and mapped to the worker's view only for
 * the grant and the answer. WorkerReported clears out idle placements when a worker reports.
 */
#include "salverin/api/placements/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "media/hwaccel/hwaccel.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::placements {

namespace session = media::session;

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
// Upper bound for room in the ranking: beyond it, a worker with many free slots ties with an
// unlimited one and the later keys decide.
constexpr int64_t kRoomCap = 1 << 20;

// The availability flags that keep a worker from every session.
bool Blocking(const std::string& flag) {
  // Flags other than these don't rule a worker out here; they only count against it in the
  // ranking.
  return flag == store::kReasonAdminDisabled || flag == store::kReasonOffline ||
         flag == store::kReasonOutdatedVersion || flag == store::kReasonPaused ||
         flag == store::kReasonOutsideSchedule;
}

// The devices a worker's sessions may run on, from what its heartbeats reported; a record that
// does not read counts as no device.
std::vector<media::hwaccel::Device> Devices(const store::Worker& w) {
  // One malformed node or capability makes get throw and drops the whole list, so the worker is
  // then treated as having no hardware rather than failing the placement.
  try {
    std::vector<media::hwaccel::Device> nodes;
    for (const auto& n : w.render_nodes) nodes.push_back(n.get<media::hwaccel::Device>());
    std::map<std::string, media::hwaccel::Capabilities> accels;
    for (const auto& [name, caps] : w.capabilities) {
      accels[name] = caps.get<media::hwaccel::Capabilities>();
    }
    return media::hwaccel::SessionDevices(nodes, accels);
  } catch (const std::exception&) {
    return {};
  }
}

bool AnyUsable(const std::vector<media::hwaccel::Device>& ds) {
  return std::ranges::any_of(ds, [](const auto& d) { return d.usable; });
}

// hevc is set only together with video.
struct Transcodes {
  bool video = false;
  bool hevc = false;
};

// Only an on-demand session transcodes, when one of its tracks encodes its video.
Transcodes TranscodesOf(const session::Open& open) {
  Transcodes t;
  if (open.kind != session::kKindVOD || !open.vod) return t;
  for (const auto& track : open.vod->tracks) {
    // A track without video, or one whose video is copied, needs no transcode slot.
    if (!track.video || track.video->encode.copy) continue;
    t.video = true;
    if (track.video->encode.codec == "hevc") t.hevc = true;
  }
  return t;
}

// Zero or negative slots mean no limit. Otherwise the result stops at 0: with 2 slots and 3 in use
// it is 0, not -1.
int64_t Free(int64_t slots, int64_t used) {
  if (slots <= 0) return kUnlimited;
  return std::max<int64_t>(0, slots - used);
}

// The room a worker has for another transcode of this kind.
int64_t Room(const store::Worker& w, const std::vector<media::hwaccel::Device>& devices,
             const Transcodes& t) {
  // A worker that sent no report counts as having nothing in use.
  const store::SessionReport rep = w.sessions.value_or(store::SessionReport{});
  // Without a usable device there is no hardware room, even where the slot count means no limit.
  const int64_t hardware = AnyUsable(devices) ? Free(w.hardware_slots, rep.hardware_transcodes) : 0;
  // HEVC is encoded in hardware only. With 2 of 2 hardware and 1 of 4 software slots in use, an
  // HEVC session finds room 0, another transcode max(0, 3) = 3.
  if (t.hevc) return hardware;
  return std::max(hardware, Free(w.software_slots, rep.software_transcodes));
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// Why the worker cannot carry the session at all; empty when it can.
std::string Unfit(const store::Worker& w, const std::vector<media::hwaccel::Device>& devices,
                  std::string_view client, const session::Open& open, base::Time now) {
  // The checks run in a fixed order and the first that fails gives the reason shown for the
  // worker.
  for (const auto& flag : w.availability.reasons) {
    if (Blocking(flag)) return flag;
  }
  // A last_seen_at ahead of now gives a negative span, which counts as fresh.
  const base::Duration since = now - w.last_seen_at;
  if (since > kFreshHeartbeat) {
    return "no heartbeat for " +
           base::FormatDuration(std::chrono::round<std::chrono::seconds>(since));
  }
  // Live and record sessions read no media: a recording's destination is checked by the worker
  // that takes it, which refuses it, so that it is placed elsewhere, when it cannot be written.
  if (open.kind != session::kKindLive && open.kind != session::kKindRecord &&
      !w.media_error.empty()) {
    return store::kReasonMediaUnavailable;
  }
  // The lines below read the report, and so does the scoring in Place, so workers without one must
  // be turned away here.
  if (!w.sessions) return "runs no sessions";
  if (!Contains(w.sessions->kinds, open.kind)) return fmt::format("runs no {} sessions", open.kind);
  if (!Contains(w.sessions->linked, client)) return "has no link to " + std::string(client);
  // Every need must be met, and one this code doesn't know refuses the worker instead of being
  // ignored.
  for (const auto& need : open.needs) {
    if (need == "hevc10") {
      bool met = std::ranges::any_of(devices, [](const auto& d) { return d.usable && d.hevc10; });
      if (!met) return "has no HEVC Main10 encoder";
      continue;
    }
    return fmt::format("can't meet need {}", base::Quote(need));
  }
  // One reachable tuner is enough. A tuner whose URL can't be formed counts as not reached.
  if (!open.tuners.empty()) {
    bool reached = false;
    for (const auto& t : open.tuners) {
      auto u = session::TunerURL(t);
      if (u && Contains(w.sessions->tuners, *u)) reached = true;
    }
    if (!reached) return "reaches none of the session's tuners";
  }
  return "";
}

struct Candidate {
  // Points into the worker list that Place holds, so a candidate must not outlive that list.
  const store::Worker* w = nullptr;
  std::vector<media::hwaccel::Device> devices;
  int64_t room = 0;
};

// Every media path of the open, in the coordinator's view.
std::vector<std::string> MediaPaths(const session::Open& open) {
  // Leaves out the record destination, which is checked against the recordings folder and not
  // against the libraries.
  std::vector<std::string> out;
  if (open.vod) {
    for (const auto& t : open.vod->tracks) out.push_back(t.path);
  }
  if (open.file) out.push_back(open.file->path);
  return out;
}

}  // namespace

base::Error NoWorkerError(std::map<std::string, std::string> reasons) {
  std::string msg;
  if (reasons.empty()) {
    msg = "no worker can take the session: no workers are registered";
  } else {
    std::vector<std::string> parts;
    // The map is sorted by worker id, so the message lists them in a stable order, as in "(w1:
    // runs no sessions; w2: has no link to kavrin)". The text must be built before the map is
    // moved into the payload.
    for (const auto& [id, why] : reasons) parts.push_back(id + ": " + why);
    msg = "no worker can take the session (" + fmt::format("{}", fmt::join(parts, "; ")) + ")";
  }
  return base::Error::WithPayload(msg, NoWorker{std::move(reasons)}, ErrNoSessionWorker.ToError());
}

SessionService::SessionService(Repos st, std::shared_ptr<SessionStore> sessions,
                               std::shared_ptr<identity::GrantSigner> signer, ServiceOptions opts)
    : st_(std::move(st)),
      sessions_(std::move(sessions)),
      signer_(std::move(signer)),
      opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = base::Now;
}

// FNV-1a over client, zero byte and key. The zero byte keeps "ab" + "c" apart from "a" + "bc". The
// mask gives 0 to 63, so locks_ needs 64 entries; two pairs that share an index merely wait for
// each other.
size_t SessionService::LockIndex(std::string_view client, std::string_view key) {
  uint32_t h = 2166136261u;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : client) add(static_cast<unsigned char>(c));
  add(0);
  for (char c : key) add(static_cast<unsigned char>(c));
  return h & 63u;
}

base::Result<store::Client> SessionService::CheckClient(const base::Context& ctx,
                                                        std::string_view client,
                                                        bool need_endpoint) {
  auto c = st_.clients->Get(ctx, client);
  if (!c) return std::unexpected(c.error());
  // Asked for only when a session is to be placed; closing a reader works without an endpoint.
  if (need_endpoint && c->session_endpoint.empty()) return ErrNoSessionEndpoint.ToError();
  return c;
}

base::Status SessionService::CheckPaths(const base::Context& ctx, std::string_view client,
                                        const session::Open& open) {
  std::vector<std::string> paths = MediaPaths(open);
  // Added for the NUL check alone and taken off again below, because a recording has its own
  // allowed folder.
  if (open.record) paths.push_back(open.record->path);
  for (const auto& p : paths) {
    // A NUL would cut the path short where the worker opens it.
    if (p.find('\0') != std::string::npos) {
      return base::WithDetail(ErrInvalidSession, "path " + base::Quote(p) + " holds a NUL byte");
    }
  }
  if (open.record) paths.pop_back();
  // A session without media paths, such as a live one, needs no library queries.
  if (!paths.empty()) {
    auto followed = st_.client_libraries->ListFollowed(ctx, client);
    if (!followed) return base::Wrap(followed.error(), "list followed libraries");
    std::vector<std::string> roots;
    for (const auto& id : *followed) {
      auto lib = st_.libraries->GetByID(ctx, id);
      if (!lib) return base::Wrap(lib.error(), "read followed library");
      // A followed library that no longer exists gives no root, so paths in it are refused.
      if (*lib) roots.push_back(pathmap::Clean(workers::JoinRoot(opts_.media_root, (*lib)->path)));
    }
    for (const auto& p : paths) {
      const std::string clean = pathmap::Clean(p);
      bool inside = std::ranges::any_of(roots, [&](const std::string& root) {
        // A root that cleans to "." names no particular folder and therefore admits nothing.
        return root != "." && pathmap::Below(root, clean);
      });
      // A single path outside the roots refuses the whole open.
      if (!inside) {
        return base::WithDetail(ErrInvalidSession, "path " + base::Quote(p) +
                                                       " is outside every library the client "
                                                       "follows");
      }
    }
  }
  if (open.record) {
    std::optional<std::string> folder;
    if (opts_.recordings_folder) folder = opts_.recordings_folder(client);
    const std::string clean = pathmap::Clean(open.record->path);
    // A missing setting is reported separately from a bad path, since only the operator can mend
    // it.
    if (!opts_.recordings_folder) {
      return base::WithDetail(ErrInvalidSession,
                              "record sessions need the recordings folder: set RECORDINGS_FOLDER "
                              "on the coordinator to the folder its workers write recordings to");
    }
    // A client for whom the callback gives no folder, or an empty one, can't record anywhere.
    if (!folder || folder->empty() || !pathmap::Below(pathmap::Clean(*folder), clean)) {
      return base::WithDetail(ErrInvalidSession, "record path " + base::Quote(open.record->path) +
                                                     " is outside the client's recordings "
                                                     "folder");
    }
  }
  return base::Ok();
}

base::Result<session::Placement> SessionService::Open(const base::Context& ctx,
                                                      std::string_view client,
                                                      const session::Open& open) {
  if (auto st = open.Validate(); !st) {
    return base::WithDetail(ErrInvalidSession, st.error().Message());
  }
  if (auto c = CheckClient(ctx, client, true); !c) return std::unexpected(c.error());
  if (auto st = CheckPaths(ctx, client, open); !st) return std::unexpected(st.error());
  // Held from the lookup until Place has stored its choice. Otherwise two opens of the same
  // session could both find nothing and pick different workers.
  std::lock_guard lock(locks_[LockIndex(client, open.key)]);
  auto placed = sessions_->Get(ctx, client, open.key);
  if (!placed) return std::unexpected(placed.error());
  std::string preferred;
  // Staying with the current worker keeps its readers together. If the key was placed with another
  // kind, the worker is chosen afresh.
  if (*placed && (*placed)->kind == open.kind) preferred = (*placed)->worker_id;
  return Place(ctx, client, open, preferred, "");
}

base::Result<session::Placement> SessionService::Replace(const base::Context& ctx,
                                                         std::string_view client,
                                                         std::string_view key,
                                                         std::string_view failed_worker) {
  if (auto c = CheckClient(ctx, client, true); !c) return std::unexpected(c.error());
  std::lock_guard lock(locks_[LockIndex(client, key)]);
  auto placed = sessions_->Get(ctx, client, key);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return ErrSessionNotFound.ToError();
  std::string preferred = (*placed)->worker_id;
  // When the session has already moved, the current worker stays preferred. If w1 failed and the
  // session is now on w2, a second report about w1 keeps it on w2.
  if (preferred == failed_worker) preferred.clear();
  session::Open open = (*placed)->open;
  // The stored open still names the reader that last opened it; left in place, Place would attach
  // that reader again.
  open.reader.clear();
  return Place(ctx, client, open, preferred, failed_worker);
}

// Callers must hold the lock for this client and key. preferred wins if it is fit, and excluded is
// never chosen; either may be empty.
base::Result<session::Placement> SessionService::Place(const base::Context& ctx,
                                                       std::string_view client,
                                                       const session::Open& open,
                                                       std::string_view preferred,
                                                       std::string_view excluded) {
  // Grants are never sent unsigned: without a signer nothing is placed.
  if (!signer_) return base::Wrap(identity::ErrNoAuthority.ToError(), "sign session grant");
  auto all = st_.workers->List(ctx);
  if (!all) return std::unexpected(all.error());
  // Read once, so that heartbeat age, stored times and grant expiry all count from the same
  // instant.
  const base::Time now = opts_.now();
  const Transcodes tc = TranscodesOf(open);

  std::map<std::string, std::string> reasons;
  std::vector<Candidate> eligible;
  for (const auto& w : *all) {
    if (!excluded.empty() && w.id == excluded) {
      reasons[w.id] = "the client could not reach it";
      continue;
    }
    Candidate c{&w, Devices(w), 0};
    if (std::string why = Unfit(w, c.devices, client, open, now); !why.empty()) {
      reasons[w.id] = why;
      continue;
    }
    c.room = tc.video ? Room(w, c.devices, tc) : kUnlimited;
    // The preferred worker is let through without free room, because the slots in use may include
    // this very session.
    if (w.id != preferred && c.room == 0) {
      reasons[w.id] =
          tc.hevc ? "has no room for another HEVC transcode" : "has no room for another transcode";
      continue;
    }
    eligible.push_back(std::move(c));
  }
  if (eligible.empty()) return NoWorkerError(std::move(reasons));

  const Candidate* chosen = nullptr;
  // A preferred worker that is still eligible ends the choice, and the ranking below is skipped.
  for (const auto& c : eligible) {
    if (!preferred.empty() && c.w->id == preferred) chosen = &c;
  }
  if (!chosen) {
    std::vector<std::string> reader_workers;
    if (!open.reader.empty()) {
      // This lookup and the next only refine the ranking, so a failure is logged and the session
      // is still placed.
      auto rw = sessions_->ReaderWorkers(ctx, client, open.reader);
      if (rw) {
        reader_workers = std::move(*rw);
      } else {
        base::log::Warn("list a reader's session workers", {{"err", rw.error().Message()}});
      }
    }
    // The oldest heartbeat among the candidates lets one query cover them all; the scoring then
    // drops, per worker, what is too old.
    base::Time since = now;
    for (const auto& c : eligible) since = std::min(since, c.w->last_seen_at);
    std::map<std::string, std::vector<base::Time>> recent;
    if (auto r = sessions_->ReadersSince(ctx, since); r) {
      recent = std::move(*r);
    } else {
      base::log::Warn("list recent session readers", {{"err", r.error().Message()}});
    }
    struct Score {
      bool cached = false;
      bool same_reader = false;
      int prefs = 0;
      int64_t room = 0;
      int64_t load = 0;
      size_t flags = 0;
      double cpu = 0;
    };
    auto score = [&](const Candidate& c) {
      Score s;
      const store::SessionReport& rep = *c.w->sessions;
      s.cached = Contains(rep.cached, open.key);
      s.same_reader = Contains(reader_workers, c.w->id);
      for (const auto& p : open.prefer) {
        if (!p.starts_with("decode:")) continue;
        // Skips the seven characters of "decode:", leaving the codec name.
        std::string_view codec = std::string_view(p).substr(7);
        if (std::ranges::any_of(c.devices, [&](const auto& d) {
              return d.usable && Contains(d.decoders, codec);
            })) {
          ++s.prefs;
        }
      }
      s.room = std::min<int64_t>(c.room, kRoomCap);
      s.load = rep.readers;
      if (auto it = recent.find(c.w->id); it != recent.end()) {
        for (base::Time t : it->second) {
          // Readers up to the heartbeat are taken as part of the reported count. For a worker last
          // seen at 10:00:09, one attached at 10:00:07 adds nothing, one at 10:00:10 adds 1.
          if (t > c.w->last_seen_at) ++s.load;
        }
      }
      s.flags = c.w->availability.reasons.size();
      // NaN compares unequal to everything, itself included, and would make the ranking depend on
      // list order. As minus infinity, an unknown load ranks ahead of any measured one.
      s.cpu = std::isnan(c.w->cpu_pct) ? -std::numeric_limits<double>::infinity() : c.w->cpu_pct;
      return s;
    };
    // Whether a beats b, the first key that differs deciding.
    auto better = [&](const Score& a, const std::string& a_id, const Score& b,
                      const std::string& b_id) {
      // A worker that already has the session cached wins even if it is much busier, as no later
      // key is looked at.
      if (a.cached != b.cached) return a.cached;
      if (a.same_reader != b.same_reader) return a.same_reader;
      if (a.prefs != b.prefs) return a.prefs > b.prefs;
      if (tc.video && a.room != b.room) return a.room > b.room;
      if (a.load != b.load) return a.load < b.load;
      if (a.flags != b.flags) return a.flags < b.flags;
      if (a.cpu != b.cpu) return a.cpu < b.cpu;
      // Ids settle a full tie, so the same input gives the same worker.
      return a_id < b_id;
    };
    Score best_score;
    for (const auto& c : eligible) {
      Score s = score(c);
      // The first candidate is taken without comparing, since best_score holds no real score yet.
      if (!chosen || better(s, c.w->id, best_score, chosen->w->id)) {
        chosen = &c;
        best_score = s;
      }
    }
  }
  const std::string worker = chosen->w->id;

  // Keeps the open with the coordinator's paths, so that Replace can map them again for a
  // different worker.
  SessionPlacement rec{std::string(client), open.key, open.kind, worker, open, {}, now, now};
  if (auto st = sessions_->Put(ctx, rec, now); !st) return std::unexpected(st.error());
  // Must follow Put, which drops the readers when the worker changes and would take this one with
  // them.
  if (!open.reader.empty()) {
    if (auto st = sessions_->AddReader(ctx, client, open.key, open.reader, now); !st) {
      return std::unexpected(st.error());
    }
  }

  // The placement is already stored here. After an error from this point on, another Open of the
  // same kind finds it and prefers the same worker.
  auto maps = st_.workers->GetPathMappings(ctx, worker);
  if (!maps) return std::unexpected(maps.error());
  const workers::Mapper mapper(std::move(*maps));
  session::Open mapped = open.MapPaths([&mapper](const std::string& p) { return mapper.Map(p); });

  session::Placement out;
  out.key = open.key;
  out.worker = worker;
  out.grant.key = open.key;
  out.grant.worker = worker;
  out.grant.client = std::string(client);
  out.grant.expires = now + kGrantLifetime;
  // Binds the mapped open, the form the worker receives. It has to come after the mapping and
  // before signing, so that the signature covers it.
  session::BindOpen(out.grant, mapped);
  auto sig = signer_->Sign(out.grant.Payload());
  if (!sig) return base::Wrap(sig.error(), "sign session grant");
  // An empty signature counts as having no authority, so an unsigned grant is never returned.
  if (sig->empty()) return base::Wrap(identity::ErrNoAuthority.ToError(), "sign session grant");
  out.grant.signature = std::move(*sig);
  out.open = std::move(mapped);
  return out;
}

base::Status SessionService::CloseReader(const base::Context& ctx, std::string_view client,
                                         std::string_view key, std::string_view reader) {
  // Passes false so that readers can still be detached after the client's endpoint is gone.
  if (auto c = CheckClient(ctx, client, false); !c) return std::unexpected(c.error());
  return sessions_->RemoveReader(ctx, client, key, reader);
}

base::Result<std::vector<SessionPlacement>> SessionService::List(const base::Context& ctx) {
  return sessions_->List(ctx);
}

base::Status SessionService::WorkerReported(const base::Context& ctx, std::string_view worker_id,
                                            const std::optional<store::SessionReport>& report) {
  std::vector<std::string> live;
  // Without a report no key counts as live, so only recent storing protects the worker's
  // placements.
  if (report) live = report->cached;
  // The idle margin spares a session placed just now, which the worker may not list as cached yet.
  auto n = sessions_->Prune(ctx, worker_id, live, opts_.now() - kPlacementIdle);
  if (!n) return base::Wrap(n.error(), "prune worker sessions");
  return base::Ok();
}

}  // namespace salverin::api::placements
