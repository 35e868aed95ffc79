// Step 86 on both engines: a renewed certificate records the serial it renewed, so that the
// predecessor's revocation after the new one's first use survives a restart.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kRenewedFromUp =
    "ALTER TABLE certificates ADD COLUMN renewed_from TEXT NOT NULL DEFAULT '';";
const char* const kPostgresRenewedFromDown = "ALTER TABLE certificates DROP COLUMN renewed_from;";

}  // namespace salverin::api::db::internal
