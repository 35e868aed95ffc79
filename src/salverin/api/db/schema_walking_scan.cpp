// Step 88 on both engines: at most one scan of a library walks at a time. Older scans that a
// database holds as still walking beside a newer one are failed first, so the index can be built.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kOneWalkingScanUp = R"SQL(
UPDATE scans SET state = 'failed', error_msg = 'a newer scan of the library replaced it',
  completed_at = updated_at
WHERE state IN ('pending', 'running') AND library_id IS NOT NULL AND EXISTS (
  SELECT 1 FROM scans n WHERE n.library_id = scans.library_id
    AND n.state IN ('pending', 'running')
    AND (n.created_at > scans.created_at OR (n.created_at = scans.created_at AND n.id > scans.id)));
CREATE UNIQUE INDEX idx_scans_one_walking ON scans (library_id)
  WHERE state = 'pending' OR state = 'running';
)SQL";
const char* const kPostgresOneWalkingScanDown = "DROP INDEX IF EXISTS idx_scans_one_walking;";

}  // namespace salverin::api::db::internal
