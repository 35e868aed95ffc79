// The catalogue store: the one access object for the server's database. Its operations are
// grouped by area, one header each; Store brings them together.
#pragma once

#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/demo.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/projection.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/trash.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::store {

class Store final : public FileOps,
                    public LibraryOps,
                    public ProfileOps,
                    public TitleOps,
                    public ProgressOps,
                    public DerivedOps,
                    public DemoOps,
                    public TrashOps,
                    public BrowseOps,
                    public LocalMetaOps,
                    public LookupOps,
                    public MediaRecordOps,
                    public MovieFeatureOps,
                    public PlaySessionOps,
                    public FileArtifactOps,
                    public ViewingOps,
                    public ProfileStateOps,
                    public ProjectionOps {
 public:
  explicit Store(DB* db) : StoreBase(db) {}
};

}  // namespace kavrin::store
