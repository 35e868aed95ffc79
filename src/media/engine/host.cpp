// The hosts of segment runs and the stores of initialisation segments.
#include <algorithm>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "media/engine/runs.h"
#include "media/stream/initsegment.h"
#include "media/stream/tonetable.h"

namespace salverin::media::engine {
namespace {

using base::log::Level;

std::string TrackInit(const Track& t) { return base::path::Join({t.dir, "init.mp4"}); }

bool Neutralise(const Track& t) { return t.spec.video && t.spec.video->strip_dolby_vision; }

// Keeps nothing between runs: Reuse answers with an empty string, meaning no segment was found,
// and Keep copies the run's own file into the track's folder.
class Folder final : public InitStore {
 public:
  base::Result<std::string> Reuse(const Track& /*t*/) override { return std::string(); }
  base::Result<std::string> Keep(const Track& t, const Run& run) override {
    std::string dst = TrackInit(t);
    if (auto c = CopyInit(base::path::Join({run.dir, "init.mp4"}), dst, Neutralise(t)); !c) {
      return c.error();
    }
    return dst;
  }
};

// Remembers up to keep_ initialisation segments in memory, so a track can get its file before a
// run has written one. The least recently used entry goes first.
class Memory final : public InitStore {
 public:
  explicit Memory(size_t keep) : keep_(keep) {}

  base::Result<std::string> Reuse(const Track& t) override {
    if (t.init_key.empty()) return std::string();
    // The encoder is part of the key, so a segment made by one encoder is not handed to a track
    // that expects another. Keep stores under the run's actual encoder, and both sides must build
    // the key alike.
    std::shared_ptr<const std::string> made = Get(t.init_key + "\n" + t.init_encoder);
    if (!made) return std::string();
    std::string dst = TrackInit(t);
    if (auto w = WriteInit(dst, *made); !w) return w.error();
    return dst;
  }

  base::Result<std::string> Keep(const Track& t, const Run& run) override {
    auto data = base::fs::ReadFile(base::path::Join({run.dir, "init.mp4"}));
    if (!data) return data.error();
    // Edited before it is written and stored, so the file and the cached copy hold the same bytes
    // and Reuse can write them out unchanged.
    if (Neutralise(t)) stream::NeutralizeDolbyVision(*data);
    std::string dst = TrackInit(t);
    if (auto w = WriteInit(dst, *data); !w) return w.error();
    // Stored last, because the move empties data; a failed write has returned by now and leaves
    // the cache untouched.
    if (!t.init_key.empty()) Put(t.init_key + "\n" + run.encoder, std::move(*data));
    return dst;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    uint64_t used = 0;
  };

  // Hands out shared ownership, so the caller can write the bytes after the lock is released even
  // if Put evicts the entry meanwhile.
  std::shared_ptr<const std::string> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.used = ++clock_;
    return it->second.data;
  }

  // With keep_ at 2, storing A (1) and B (2), reading A (3) and storing C (4) leaves three
  // entries; B has the smallest mark and is erased. With keep_ at 0 the new entry itself goes at
  // once.
  void Put(const std::string& key, std::string data) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{std::make_shared<const std::string>(std::move(data)), ++clock_};
    while (entries_.size() > keep_) {
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      entries_.erase(oldest);
    }
  }

  const size_t keep_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  // A counter of uses and not a time, raised under mu_, so no two entries share a mark.
  uint64_t clock_ = 0;
};

// The builder's arguments of a run into dir; a tone-mapped film's table is kept in the track's
// folder (dir's parent) for all its runs.
std::vector<std::string> RunArgs(int64_t start, const std::string& dir, const stream::VOD& vod,
                                 const stream::Encoder& enc) {
  return stream::VODArgs(static_cast<int>(start), dir,
                         stream::WithToneTable(vod, base::path::Dir(dir)), enc);
}

// The arguments of a farm run: the builder's, with the source readable as a local file only.
std::vector<std::string> LocalFileArgs(int64_t start, const std::string& dir,
                                       const stream::VOD& vod, const stream::Encoder& enc) {
  std::vector<std::string> args = RunArgs(start, dir, vod, enc);
  // Stops one short of the end, so a flag in last place has no value to overwrite and an empty
  // list is left alone.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-protocol_whitelist") args[i + 1] = "file";
  }
  return args;
}

// Runs sessions on behalf of a Manager, which it holds by reference and which must therefore
// outlive it.
class OfManager final : public RunHost {
 public:
  explicit OfManager(Manager& m) : m_(m) {}

  const std::string& FFmpegBin() const override { return m_.GetConfig().ffmpeg_bin; }
  SlotWait Slots() const override { return SlotWait::kBeforeStart; }
  InitStore& Inits() override { return *inits_; }
  base::Result<std::string> SourcePath(const std::string& path) const override {
    return m_.SourcePath(path);
  }
  base::Result<RunAdmission> Admit(const VODSession& s, const Track& t,
                                   const stream::VOD& vod) override {
    auto admitted = m_.Admission().Admit(vod);
    if (!admitted) {
      m_.Log(Level::kWarn, "session transcode refused",
             {{"session", s.key}, {"track", t.spec.id}, {"error", admitted.error()}});
      return admitted.error();
    }
    // The release callback passes to the caller with the admission. Whether a device is used is
    // worked out from the VOD and the admitted encoder together.
    return RunAdmission{.encoder = admitted->encoder,
                        .release = admitted->release,
                        .hardware = stream::OnDevice(vod, admitted->encoder)};
  }
  std::vector<std::string> Args(int64_t start, const std::string& dir, const stream::VOD& vod,
                                const stream::Encoder& enc) const override {
    return LocalFileArgs(start, dir, vod, enc);
  }
  Leaser Lease(const VODSession& s, bool hardware) override {
    // Copies the owner's name and not the session, so the leaser can be called later without s;
    // the admission object is held by reference.
    return [&enc = m_.Admission(), hardware, owner = SessionOwner(s.client, s.key)](
               const base::Context& ctx) { return enc.Lease(ctx, hardware, owner); };
  }
  void LogStart(const VODSession& s, const Track& t, const Run& run) override {
    m_.Log(Level::kInfo, "session ffmpeg start",
           {{"session", s.key},
            {"track", t.spec.id},
            {"segment", run.start_index},
            {"run", run.number},
            {"encoder", run.encoder}});
  }
  // Gives an empty callback when there is no logger. Otherwise the logger, key and track are
  // copied, so a late exit can be logged without the session.
  ExitLog LogExit(const VODSession& s, const Track& t) override {
    Logger log = m_.GetConfig().logger;
    if (!log) return {};
    return [log, key = s.key, track = t.spec.id](const base::Error& err) {
      log(Level::kWarn, "session ffmpeg exited",
          {{"session", key}, {"track", track}, {"error", err}});
    };
  }

 private:
  Manager& m_;
  std::shared_ptr<InitStore> inits_ = FolderInits();
};

}  // namespace

std::shared_ptr<InitStore> FolderInits() { return std::make_shared<Folder>(); }

std::shared_ptr<InitStore> MemoryInits(size_t keep) { return std::make_shared<Memory>(keep); }

std::unique_ptr<RunHost> ManagerHost(Manager& m) { return std::make_unique<OfManager>(m); }

// The default for hosts that do not override it leaves the builder's protocol whitelist as it is.
std::vector<std::string> RunHost::Args(int64_t start, const std::string& dir,
                                       const stream::VOD& vod, const stream::Encoder& enc) const {
  return RunArgs(start, dir, vod, enc);
}

}  // namespace salverin::media::engine
