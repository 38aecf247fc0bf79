/*
 * Creates the indexers' shared state and plugs their functions into the seams through which other
 * parts of the server call them. The state must be stored in the App first, because indexerSeams
 * reaches through app.indexers. The callbacks capture nothing and take the App as a parameter, so
 * they hold no reference that could outlive it.
 */
#include "server/indexers/install.h"

#include "server/accounts/seams.h"
#include "server/admin/onboarding.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/indexers.h"
#include "server/indexers/releases.h"
#include "server/indexers/replace.h"
#include "server/indexers/verdict.h"
#include "server/library/copies.h"
#include "server/pipeline/media.h"

namespace brindel::server {

void installIndexers(App& app) {
  auto st = std::make_shared<IndexersState>();
  // These settings are the template that prowlarrIndexers copies for each request.
  st->client.timeout = std::chrono::seconds(30);
  st->client.maxRedirects = 4;
  app.indexers = st;
  installQuality(app);
  installVerdicts(app);
  installReplace(app);
  // The Maintenance page's notes: the enabled indexers whose last check left an error.
  adminSeams(app).failingIndexers = [](App& x) {
    std::vector<std::string> names;
    for (const Indexer& ix : loadIndexers(x, true))
      if (!ix.error.empty()) names.push_back(ix.name);
    return names;
  };
  installReleases(app);
}

void installQuality(App& app) {
  // A copy without a measure appends nothing, so it ranks below every measured copy whose
  // vector begins as its own.
  copiesOf(app).seams.copyRank = [](App& a, int64_t title, WantsCache& cache, const std::vector<int64_t>& media) {
    auto measured = measureFiles(a, media);
    auto it = cache.find(title);
    // The cache holds values of any type. The pointer form of any_cast gives null for a foreign
    // type instead of throwing, and such an entry is replaced just like a missing one, so the cast
    // below cannot yield null.
    if (it == cache.end() || !std::any_cast<CopyWants>(&it->second)) it = cache.insert_or_assign(title, wantsOf(a, title)).first;
    const CopyWants& w = *std::any_cast<CopyWants>(&it->second);
    std::vector<std::vector<int64_t>> out;
    out.reserve(media.size());
    // One vector per requested id, in the order asked, so the caller can match them by position.
    for (int64_t id : media) {
      auto m = measured.find(id);
      out.push_back(m == measured.end() ? std::vector<int64_t>{} : copyRank(m->second, w));
    }
    return out;
  };
  pipelineSeams(app).forgetMeasures = [](App& a, std::string_view fp) { forgetMeasures(a, fp); };
  setupOf(app).seams.householdLangs = [](App& a) { householdLangs(a); };
  // The accounts' seams can be absent, in which case this hook is skipped.
  if (AccountSeams* s = accountSeams(app)) s->householdLangs = [](App& a) { householdLangs(a); };
  app.probeHDR10Plus = probeHDR10Plus;
}

void installReleases(App& app) {
  indexerSeams(app).rejudge = [](App& a, int64_t indexer) { rejudgeIndexer(a, indexer); };
}

void installReplace(App& app) {
  pipelineSeams(app).replaceUpgraded = [](App& a, const std::vector<int64_t>& slots) { replaceUpgraded(a, slots); };
}

void installVerdicts(App& app) {
  copiesOf(app).seams.copyVerdicts = [](App& a, const std::vector<int64_t>& media) {
    std::map<int64_t, base::Json> out;
    for (auto& [id, v] : copyVerdicts(a, media)) out.emplace(id, base::Json(v));
    return out;
  };
  app.pastVerdicts = pastVerdicts;
}

}  // namespace brindel::server
