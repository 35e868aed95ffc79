// The sheet migration as `kavrin salverin migrate-outputs` runs it: the server's database, the
// farm client of the given address and the share map in force.
#include <fmt/format.h>

#include "kavrin/app/cli/salverin.h"
#include "kavrin/app/cli/tooldb.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/outputs/migrate.h"

namespace kavrin::cli {

// Settles everything the run depends on before the migrator is built: database, farm client, then
// share map. A failure in any of them returns before a sheet is handled.
base::Status RunMigration(const base::Context& ctx, const MigrateOptions& o, const Output& out) {
  auto tdb = OpenToolDB(ctx);
  if (!tdb) return tdb.error();
  store::DB* db = (*tdb)->Pool();
  auto client = farmclient::Open(o.api, o.credential_dir);
  if (!client) return client.error();
  // Open can succeed and still hold no client; that case is reported as a missing address.
  if (!*client) return base::Errorf("no Salverin address");

  sharepath::Map share = (*tdb)->Config().salverin_share;
  // A configured share map takes precedence. Only when it is zero are the libraries read and a map
  // derived from them and the media root; libraries that contradict each other stop the run.
  if (share.IsZero()) {
    store::Libraries libraries(db);
    auto libs = libraries.ListLibraries(ctx);
    if (!libs) return base::Wrap(libs.error(), "list libraries");
    auto derived = linker::DerivedMap(*libs, o.media_root);
    if (derived.error) {
      return base::Wrap(*derived.error,
                        "the linked libraries disagree on where Salverin sees the media");
    }
    share = derived.map;
  }

  auto sheets = outputs::CatalogueSheets(db);
  auto api = outputs::ClientWorkflows(*client);
  // The migrator gets plain pointers, so sheets and api must outlive it.
  outputs::Migrator migrator(sheets.get(), api.get(), farmclient::ShareFreeSpace);
  outputs::MigrateOptions run;
  run.kind = o.kind;
  run.library = o.library;
  run.dry_run = o.dry_run;
  run.limit = o.limit;
  run.media_root = o.media_root;
  run.preview_dir = o.preview_dir;
  run.share = share;
  auto got = migrator.Run(ctx, run);
  // The report goes out before the status is returned, so a run that fails but has a report still
  // shows it.
  if (got.report) out(outputs::ReportText(*got.report, o.dry_run));
  return got.status;
}

}  // namespace kavrin::cli
