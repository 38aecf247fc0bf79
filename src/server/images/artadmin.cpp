/*
 * Writes the artwork pins and queues portraits to be cut again. pinArtwork first reads which owner
 * and kind the picture belongs to, moves the pin in a transaction, and calls onWorkArtChanged only
 * for a picture owned by a work. recropPhotos is independent of pins and uses a stored version
 * number to run once per change of the cut.
 */
#include "server/images/artadmin.h"

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/images/fans.h"
#include "server/jobs/queue.h"

namespace brindel::server {

base::Result<void> pinArtwork(App& app, int64_t artwork, std::string_view forLang) {
  std::string owner, kind;
  int64_t ownerId = 0;
  if (auto r = app.db->queryRow("SELECT owner, owner_id, kind FROM artwork WHERE id = ?", artwork).scan(owner, ownerId, kind);
      !r) {
    if (db::isNoRows(r.error())) return base::fail(http::errStatus(404, "not found"));
    return base::fail(r.error());
  }
  const std::string lang = lang::base(forLang);
  auto r = db::tryTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    // Clearing has to come before setting: in the other order this update would also remove the
    // new pin.
    if (auto c = tx.exec("UPDATE artwork SET pin_lang = NULL WHERE owner = ? AND owner_id = ? AND kind = ? AND pin_lang = ?",
                         owner, ownerId, kind, lang);
        !c)
      return base::fail(c.error());
    return db::asVoid(tx.exec("UPDATE artwork SET pin_lang = ? WHERE id = ?", lang, artwork));
  });
  if (!r) return r;
  if (owner == "work") onWorkArtChanged(app, ownerId);
  return {};
}

void onWorkArtChanged(App& app, int64_t work) {
  db::bestEffort(app.db->exec("UPDATE works SET updated_at = ? WHERE id = ?", base::unixSeconds(app.clock->now()), work));
  fanWake(app);
}

void recropPhotos(App& app) {
  int64_t done = 0;
  // A setting that cannot be read counts as outdated, so the photos are queued.
  if (db::getSetting(*app.db, "photo_crop", done) && done >= kPhotoCrop) return;
  std::vector<int64_t> photos;
  auto rows = app.db->query("SELECT id FROM artwork WHERE kind = 'photo' AND state = 'ready' ORDER BY id");
  if (!rows) return db::bestEffort(rows.error());
  while (rows->next()) photos.push_back(rows->int64(0));
  // The read is finished before the queue starts writing.
  rows->close();
  // The version is stored through the queue's own transaction, so a run that fails earlier leaves
  // the old number and the next call queues the photos again.
  db::bestEffort(enqueueMany(app, "images", photos, "", 30,
                             {[](db::Tx& tx) { return db::setSetting(tx, "photo_crop", kPhotoCrop); }}));
}

}  // namespace brindel::server
