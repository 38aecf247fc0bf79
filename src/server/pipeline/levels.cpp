#include "server/pipeline/levels.h"

#include "db/read.h"
#include "server/core/app.h"

namespace brindel::server {

std::map<int, double> trackLoudness(App& app, int64_t media) {
  return db::queryMap<int, double>(*app.DB,
                                   "SELECT track, integrated FROM track_levels WHERE media_id = ? AND integrated IS NOT NULL",
                                   media);
}

}  // namespace brindel::server
