// The catalogue store: the one access object for the server's database. Its operations are
// grouped by area, one header each; Store brings them together.
#pragma once

#include "kavrin/store/artifacts.h"
#include "kavrin/store/base.h"
#include "kavrin/store/browse.h"
#include "kavrin/store/demo.h"
#include "kavrin/store/derived.h"
#include "kavrin/store/files.h"
#include "kavrin/store/libraries.h"
#include "kavrin/store/local_meta.h"
#include "kavrin/store/lookups.h"
#include "kavrin/store/match_features.h"
#include "kavrin/store/media_records.h"
#include "kavrin/store/play_sessions.h"
#include "kavrin/store/profile_state.h"
#include "kavrin/store/profiles.h"
#include "kavrin/store/progress.h"
#include "kavrin/store/projection.h"
#include "kavrin/store/titles.h"
#include "kavrin/store/trash.h"
#include "kavrin/store/viewing.h"

namespace kavrin::store {

// TitleOps, ProgressOps and TrashOps inherit StoreBase virtually, so they share one StoreBase
// subobject, and with it one database handle, inside a Store. With plain inheritance each would
// bring its own copy, and naming a StoreBase member through Store would be ambiguous.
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
  // A virtual base is initialised by the most derived class, so StoreBase gets db here. An
  // initialiser for it in one of the groups would be ignored when a Store is built.
  explicit Store(DB* db) : StoreBase(db) {}
};

}  // namespace kavrin::store
