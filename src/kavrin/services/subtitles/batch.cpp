// Batch extraction: when a text track is extracted and background extraction is on, the same
// worker is asked in the same request for the file's other wanted text tracks that are still
// missing. The worker reads the file once and sends each track back as one part of a multipart
// answer; each part is stored in its track's cache file.
#include <fmt/format.h>

#include "base/log.h"
#include "kavrin/data/media/language.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/subtitles/save.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::subtitles {

namespace {

// The worker takes at most 64 indexes in one request: the requested one and 63 more.
constexpr size_t kMaxSiblings = 63;

// Runs its function when the scope ends.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

std::vector<int64_t> Service::ClaimSiblings(const base::Context& ctx, int64_t index,
                                            const store::MediaFile& file) {
  std::vector<int64_t> claimed;
  const settings::Subtitles section = settings_->Current().subtitles;
  if (!section.pre_extract || !file.probe) return claimed;
  for (const media::Stream& s : file.probe->streams) {
    if (claimed.size() >= kMaxSiblings) break;
    if (s.kind != "subtitle" || s.index == index || !media::TextSubtitle(s.codec)) continue;
    // The wanted languages alone: an untagged track does not ride along.
    if (!section.Wants(media::LanguageTag(s.language), s.language)) continue;
    if (Exists(Path(file.id, s.index)) || RecentlyFailed(ctx, file.id, s.index)) continue;
    std::lock_guard lock(mu_);
    auto [it, fresh] = inflight_.try_emplace(TrackKey(file.id, s.index));
    if (!fresh) continue;
    it->second = std::make_shared<base::Chan<bool>>();
    claimed.push_back(s.index);
  }
  return claimed;
}

void Service::ReleaseSiblings(const std::vector<int64_t>& claimed,
                              const std::map<int64_t, int64_t>& stored, std::string_view file_id) {
  for (int64_t index : claimed) {
    if (auto it = stored.find(index); it != stored.end()) {
      (void)repos_.derived.SetSubtitle(base::Context::Background(), file_id, index, "ready",
                                       std::nullopt);
      base::log::Info(
          "subtitle extracted",
          {{"file", file_id}, {"index", index}, {"bytes", it->second}, {"batch", true}});
    }
    std::shared_ptr<base::Chan<bool>> signal;
    {
      std::lock_guard lock(mu_);
      auto it = inflight_.find(TrackKey(file_id, index));
      if (it != inflight_.end()) {
        signal = std::move(it->second);
        inflight_.erase(it);
      }
    }
    if (signal) signal->Close();
  }
}

std::optional<int64_t> Service::ProduceBatch(const base::Context& ctx, const tunnel::Worker& worker,
                                             int64_t index, const ProgressFunc& report,
                                             const store::MediaFile& file) {
  std::vector<int64_t> siblings = ClaimSiblings(ctx, index, file);
  if (siblings.empty()) return std::nullopt;
  std::map<int64_t, int64_t> stored;
  OnExit release([&] { ReleaseSiblings(siblings, stored, file.id); });

  std::set<int64_t> wanted(siblings.begin(), siblings.end());
  wanted.insert(index);
  std::vector<int64_t> indexes{index};
  indexes.insert(indexes.end(), siblings.begin(), siblings.end());

  auto st = workers::SubtitleBatch(
      ctx, worker, file.path, indexes,
      [&](int64_t part, std::string_view type, base::http::Reader& body) -> base::Status {
        if (!wanted.contains(part) || !type.starts_with("application/x-subrip")) return base::Ok();
        // A later part with the same index is passed over, even when this one fails.
        wanted.erase(part);
        std::function<WriteFunc(WriteFunc)> wrap;
        if (part == index) {
          wrap = [&](WriteFunc dest) {
            return CueWriter(std::move(dest), "extracting", worker.name, report);
          };
        }
        auto bytes = Save(Path(file.id, part), body, kSRTLimit, wrap, nullptr);
        if (bytes) {
          stored[part] = *bytes;
        } else if (!ctx.Done()) {
          base::log::Warn("batch subtitle extraction", {{"file", file.id},
                                                        {"worker", worker.name},
                                                        {"index", part},
                                                        {"err", bytes.error().Message()}});
        }
        return base::Ok();
      });
  // A worker without the route falls back quietly; the caller's end is no worker's fault.
  if (!st && !base::Is(st.error(), workers::ErrNoSubtitleBatch) && !ctx.Done()) {
    base::log::Warn("batch subtitle extraction",
                    {{"file", file.id}, {"worker", worker.name}, {"err", st.error().Message()}});
  }
  auto it = stored.find(index);
  if (it == stored.end()) return std::nullopt;
  return it->second;
}

}  // namespace kavrin::subtitles
