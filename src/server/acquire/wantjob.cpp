/*
 * Queues wanted TMDB titles as "want" jobs and runs them. wantLater stores one job per title, with
 * the TMDB id as the job's ref and the kind, title and requester as its JSON payload. jobWant
 * reads both back, creates the wanted work through addWanted, then passes it to wantedFound and
 * acqTitles. Payload members that are missing or null keep their defaults, while a value of the
 * wrong type throws.
 */
#include "server/acquire/detail/wantjob.h"

#include "base/jsonfields.h"
#include "db/tx.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/tracked.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace {
constexpr base::Fields kTMDBTitle{
    base::field("kind", &TMDBTitle::kind),
    base::field("id", &TMDBTitle::id),
    base::omitEmpty("title", &TMDBTitle::title)};
}  // namespace

void to_json(base::Json& j, const TMDBTitle& t) { kTMDBTitle.write(j, t); }

void from_json(const base::Json& j, TMDBTitle& t) {
  t = {};
  if (!j.is_object()) throw std::invalid_argument("a TMDB title must be an object");
  if (auto k = j.find("kind"); k != j.end() && !k->is_null()) t.kind = k->get<std::string>();
  if (auto i = j.find("id"); i != j.end() && !i->is_null()) t.id = i->get<int64_t>();
  if (auto n = j.find("title"); n != j.end() && !n->is_null()) t.title = n->get<std::string>();
}

namespace {
constexpr base::Fields kWantArg{
    base::field("kind", &WantArg::kind),
    base::omitEmpty("title", &WantArg::title),
    base::omitEmpty("by", &WantArg::by)};
}  // namespace

void to_json(base::Json& j, const WantArg& a) { kWantArg.write(j, a); }

void from_json(const base::Json& j, WantArg& a) {
  a = {};
  if (!j.is_object()) throw std::invalid_argument("a want job's payload must be an object");
  if (auto k = j.find("kind"); k != j.end() && !k->is_null()) a.kind = k->get<std::string>();
  if (auto n = j.find("title"); n != j.end() && !n->is_null()) a.title = n->get<std::string>();
  if (auto b = j.find("by"); b != j.end() && !b->is_null()) a.by = b->get<std::string>();
}

// All the jobs are queued in one transaction, so a failure at the third title leaves none of the
// first two behind.
base::Result<void> wantLater(App& app, std::string_view by, const std::vector<TMDBTitle>& titles) {
  auto r = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const TMDBTitle& t : titles) {
      const std::string arg = db::jsonString(WantArg{.kind = t.kind, .title = t.title, .by = std::string(by)});
      if (auto j = enqueueIn(tx, "want", t.id, arg, 1); !j) return base::fail(j.error());
    }
    return {};
  });
  if (!r) return r;
  // Poked only after the commit, since a runner woken earlier could look before the jobs are
  // visible.
  app.jobs->pokeKind("want");
  return {};
}

base::Result<void> jobWant(App& app, const base::Context& ctx, Job& job) {
  WantArg arg;
  auto parsed = base::parseJSON(job.arg);
  try {
    if (!parsed) throw std::invalid_argument("not JSON");
    arg = parsed->get<WantArg>();
  } catch (const std::exception&) {
    // Final, because a payload that does not parse now will not parse on a retry either;
    // addWanted's errors below keep their own kind.
    return base::fail(base::ErrorKind::Final, "invalid want job");
  }
  auto work = addWanted(ctx, app, arg.kind, job.ref);
  if (!work) return base::fail(work.error());
  wantedFound(app, {*work});
  acqTitles(app, arg.by, "wanted", {*work});
  return {};
}

}  // namespace brindel::server
