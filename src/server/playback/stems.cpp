#include "server/playback/stems.h"

#include "db/tx.h"
#include "db/zdoc.h"

namespace brindel::server {

base::Result<void> setStemIdx(db::Execer& ex, int64_t stemId, std::string_view indexJSON) {
  if (indexJSON.empty()) return db::asVoid(ex.Exec("DELETE FROM stem_idx WHERE stem_id = ?", stemId));
  const std::string z = db::Z(indexJSON);
  return db::asVoid(ex.Exec("INSERT INTO stem_idx(stem_id, zidx) VALUES (?, ?) ON CONFLICT(stem_id) DO UPDATE SET "
                            "zidx = excluded.zidx",
                            stemId, db::Blob{z}));
}

}  // namespace brindel::server
