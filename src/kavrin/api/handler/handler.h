// The media API as the start-up builds it: the names every route shares, the collaborators the
// hub's modules call, the hub (hub.h) and every route module with its own deps record (the
// *_routes.h headers). The start-up builds each module's record from its subsystems and hands
// the hub its own collaborators and the modules (New).
#pragma once

#include <memory>

#include "base/error.h"
#include "kavrin/api/handler/access_routes.h"
#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/activity_routes.h"
#include "kavrin/api/handler/admin_routes.h"
#include "kavrin/api/handler/catalogue_routes.h"
#include "kavrin/api/handler/farm_admin_routes.h"
#include "kavrin/api/handler/farm_jobs_routes.h"
#include "kavrin/api/handler/guide_routes.h"
#include "kavrin/api/handler/home_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/image_routes.h"
#include "kavrin/api/handler/item_routes.h"
#include "kavrin/api/handler/jobs_routes.h"
#include "kavrin/api/handler/join_routes.h"
#include "kavrin/api/handler/library_link_routes.h"
#include "kavrin/api/handler/library_routes.h"
#include "kavrin/api/handler/library_status_routes.h"
#include "kavrin/api/handler/livetv_routes.h"
#include "kavrin/api/handler/online_subtitle_routes.h"
#include "kavrin/api/handler/playback.h"
#include "kavrin/api/handler/playback_routes.h"
#include "kavrin/api/handler/plex_routes.h"
#include "kavrin/api/handler/recording_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/session_routes.h"
#include "kavrin/api/handler/stats_routes.h"
#include "kavrin/api/handler/status_routes.h"
#include "kavrin/api/handler/storage_routes.h"
#include "kavrin/api/handler/trash_routes.h"
#include "kavrin/api/handler/trickplay_routes.h"
#include "kavrin/api/handler/update_routes.h"
#include "kavrin/api/handler/worker_routes.h"
#include "kavrin/data/contract/errors.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/wire/worker.h"

namespace kavrin::handler {

// The farm coordinator failed or is missing for a farm-backed action.
inline const base::Sentinel ErrSalverin{"salverin"};
// No media worker is connected to answer for the media share.
using contract::ErrNoWorker;

// Access-control operations served by the catalogue's profiles and devices.
std::shared_ptr<Accounts> StoreAccounts(store::Profiles profiles);

// The connected media workers and the now-playing tracker, as the API sees them.
using WorkerInfo = wire::WorkerInfo;
using WorkerHub = wire::WorkerHub;
using SessionTracker = contract::SessionTracker;

}  // namespace kavrin::handler
