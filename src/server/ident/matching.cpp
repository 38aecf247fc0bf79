#include "server/ident/matching.h"

#include <string>

#include "db/tx.h"
#include "server/core/app.h"
#include "server/ident/identstate.h"
#include "server/jobs/queue.h"

namespace brindel::server {

base::Result<void> cancelIdentify(db::Dbtx& tx, const std::vector<int64_t>& media) {
  if (media.empty()) return {};
  auto r = cancelQueued(tx, "kind = 'identify' AND ref IN (SELECT value FROM json_each(?))", db::jsonString(media));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<int64_t>> reidentifyJobs(App& app, std::string_view hint, const std::vector<int64_t>& media) {
  std::vector<int64_t> jobs;
  const std::string arg(hint);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    jobs.clear();
    if (auto r = identAgain(tx, media); !r) return r;
    for (int64_t m : media) {
      auto id = enqueueIn(tx, "identify", m, arg, 20);
      if (!id) return base::fail(id.error());
      jobs.push_back(*id);
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  return jobs;
}

}  // namespace brindel::server
