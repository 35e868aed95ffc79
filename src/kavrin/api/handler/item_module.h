// The item management module as its own sources see it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/api/handler/item_routes.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/storage.h"

namespace kavrin::handler {

// Holds the item management routes and the helpers they share, with the bodies split over several
// sources. Handlers write their own replies, while helpers that return a status or an error leave
// the reply to the caller, which lets one handler gather several failures. Those that change an
// item mostly finish through RespondManage, so the client gets the view as it stands after the
// change.
class ItemModule final : public Module {
 public:
  ItemModule(Gate& gate, ItemDeps deps);
  void Mount(Routes& routes) override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  using Ctx = base::Context;

  // The management view and the title-wide changes (items.cpp).
  base::Result<nlohmann::ordered_json> Manage(const Ctx& ctx, const std::string& kind,
                                              const std::string& id);
  void RespondManage(W& w, R& r, const std::string& kind, const std::string& id);
  base::Status MarkSubtitleJobs(const Ctx& ctx, nlohmann::ordered_json& files);
  void HandleManage(W& w, R& r);
  void HandleEdit(W& w, R& r);
  void HandleRefresh(W& w, R& r);
  void HandleRevert(W& w, R& r);
  base::Status Refresh(const Ctx& ctx, const std::string& kind, const std::string& id);
  base::Status MatchAgain(const Ctx& ctx, const std::string& kind, const std::string& id);
  base::Status ForgetTitle(const Ctx& ctx, const std::string& kind, int64_t tmdb_id);
  void HandleMatchSearch(W& w, R& r);
  void HandleMatch(W& w, R& r);
  void HandleRematch(W& w, R& r);
  // Shared by HandleMatch, which may give a pin, and HandleRematch, which gives none. It writes
  // the whole reply itself.
  void Rematch(W& w, R& r, const std::string& kind, const std::string& id,
               std::optional<int64_t> pin);
  void HandleRescan(W& w, R& r);
  // One unmatched file pinned and matched by hand (file_match.cpp).
  void HandleMatchFile(W& w, R& r);
  void HandleAnalyze(W& w, R& r);
  // Credits of film files whose sheets are ready, the sheets first of the others.
  base::Status RequestMovieCredits(const Ctx& ctx, const std::vector<std::string>& file_ids);
  // Gives nothing on success. The error is returned and not written, since HandleAnalyze may have
  // others to join it with.
  std::optional<base::Error> RequestSubtitles(const Ctx& ctx,
                                              const std::vector<std::string>& targets,
                                              const std::vector<store::MediaFile>& files);

  // Per-file routes (item_files.cpp).
  void HandleSetMarker(W& w, R& r);
  void HandleResetMarker(W& w, R& r);
  base::Status Redetect(const Ctx& ctx, const std::string& marker, const std::string& file_id);
  void HandleSavedSubtitle(W& w, R& r);
  void HandleAudioLabels(W& w, R& r);
  void HandleSetAudioLabel(W& w, R& r);
  nlohmann::ordered_json AudioReply(const store::MediaFile& file,
                                    const std::vector<media::AudioLabel>& overrides);

  Gate& gate_;
  // Must stay declared before the two stores below: members are built in this order, and the
  // constructor takes their database from this one.
  ItemDeps deps_;
  store::Jobs jobs_;
  store::Storage storage_;
};

}  // namespace kavrin::handler
