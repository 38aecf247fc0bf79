/*
 * Creates the import state on the App, then fills the seams through which the admin side asks
 * whether an import is pending and the import has a series' episodes listed.
 */
#include "server/import/install.h"

#include "server/acquire/episodelists.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/import/detail/state.h"

namespace brindel::server {

void installImport(App& app) {
  app.importer = std::make_shared<ImportState>();
  import_detail::installImportIdentify(app);
  adminSeams(app).importPending = [](App& a) { return jfStored(a).pending.has_value(); };
  jfSeamsOf(app).syncEpisodes = [](const base::Context& ctx, App& a, meta::TMDB& tmdb, int64_t series) {
    return syncSeries(ctx, a, tmdb, series, "");
  };
}

}  // namespace brindel::server
