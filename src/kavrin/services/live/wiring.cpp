/*
 * Adapts one live tracker to the two interfaces its callers expect, converting argument and result
 * types on the way. The views keep no state beyond a borrowed pointer, so what playback reports
 * through one is what the other answers from when both are built on the same tracker.
 */
#include "kavrin/services/live/wiring.h"

#include <nlohmann/json.hpp>

namespace kavrin::live {

namespace {

class PlaybackView : public playback::Tracker {
 public:
  explicit PlaybackView(live::Tracker* t) : t_(t) {}
  double PressureOf(std::string_view worker) override { return t_->PressureOf(worker); }
  bool Saturated(std::string_view worker) override { return t_->Saturated(worker); }
  std::optional<int64_t> GPUTranscodes(std::string_view worker) override {
    return t_->GPUTranscodes(worker);
  }
  void Start(const playback::PlayStart& p) override {
    // The playback interface passes no context, so the tracker gets a background one that the end
    // of a request cannot cancel. The player arrives in playback's form and is parsed here into
    // the hls type the tracker stores.
    t_->Start(base::Context::Background(), SessionStart{.id = p.id,
                                                        .user_id = p.user_id,
                                                        .user_name = p.user_name,
                                                        .device_id = p.device_id,
                                                        .file = p.file,
                                                        .manifest = p.manifest,
                                                        .mode = p.mode,
                                                        .remote_addr = p.remote_addr,
                                                        .user_agent = p.user_agent,
                                                        .device = p.device,
                                                        .player = hls::ParsePlayer(p.player)});
  }
  void Warming(std::string_view session_id, std::string_view worker) override {
    t_->Warming(session_id, worker);
  }
  void AddTransfer(std::string_view session_id, const playback::Transfer& x) override {
    t_->Transfer(session_id, SegmentTransfer{.variant = x.variant,
                                             .user_agent = x.user_agent,
                                             .worker = x.worker,
                                             .bytes = x.bytes,
                                             .ttfb = x.ttfb,
                                             .total = x.total});
  }

 private:
  // Borrowed, never deleted here, and used without a null test, so it has to be non-null.
  live::Tracker* t_;
};

class APIView : public contract::SessionTracker {
 public:
  explicit APIView(live::Tracker* t) : t_(t) {}
  bool Streaming(std::string_view session_id, std::string_view file_id) override {
    return t_->Streaming(session_id, file_id);
  }
  int64_t Watching() override { return t_->Watching(); }
  Access SessionAccess(std::string_view session_id, std::string_view user_id,
                       std::string_view device_id, bool admin) override {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added Permit. Until it is mapped, such a value falls through to kUnknown rather than to
    // kAllowed.
    switch (t_->Check(session_id, user_id, device_id, admin)) {
      case Tracker::Permit::kAllowed:
        return Access::kAllowed;
      case Tracker::Permit::kForbidden:
        return Access::kForbidden;
      case Tracker::Permit::kUnknown:
        break;
    }
    return Access::kUnknown;
  }
  std::optional<bool> Heartbeat(const base::Context& ctx, std::string_view session_id,
                                std::string_view body) override {
    auto c = DecodeHeartbeat(body);
    // A body that does not decode gives nullopt and never reaches the tracker, which lets the
    // caller tell a malformed heartbeat from the tracker's own answer.
    if (!c) return std::nullopt;
    return t_->Heartbeat(ctx, session_id, std::move(*c));
  }
  void End(const base::Context& ctx, std::string_view session_id) override {
    t_->End(ctx, session_id);
  }
  std::string Activity() override {
    // The replace handler turns invalid UTF-8 in a string into U+FFFD; with the default handler,
    // dump would throw and one bad string would cost the whole answer. The ordered type keeps keys
    // in insertion order.
    return nlohmann::ordered_json(t_->Snapshot())
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

 private:
  live::Tracker* t_;
};

}  // namespace

std::unique_ptr<playback::Tracker> ForPlayback(Tracker* t) {
  return std::make_unique<PlaybackView>(t);
}

std::shared_ptr<contract::SessionTracker> ForAPI(Tracker* t) {
  return std::make_shared<APIView>(t);
}

}  // namespace kavrin::live
