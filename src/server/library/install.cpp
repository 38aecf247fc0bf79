/*
 * Builds the library's shared state objects on App and joins its subsystems through callbacks, so
 * that sources, jobs and activity reach library functions without calling them directly. The order
 * of calls matters: installSources makes the state whose seams installTitleFiles and
 * installScanner fill, and the job seams and handlers need the job runner in place. Callbacks take
 * the App as an argument and look up what they need when they run, not when they are set.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/core/app.h"
#include "server/jobs/activity.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/detail/adopt.h"
#include "server/library/detail/parts.h"
#include "server/library/detail/retire.h"
#include "server/library/hooks.h"
#include "server/library/retire.h"
#include "server/library/scanner.h"
#include "server/library/sidecars.h"
#include "server/library/sources.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/library/titlerows.h"

namespace brindel::server {

// Puts a new SourcesState in place, so seams set on an earlier one are lost; run it before the
// installers that fill them.
void installSources(App& app) {
  app.sources = std::make_shared<SourcesState>();
  jobs::seams(app).settleLayout = [](App& a) { settleLayout(a); };
  jobs::seams(app).sourcePath = [](App& a, std::string_view fp) { return resolvePath(a, fp); };
}

void installTitleFiles(App& app) {
  app.hooks = std::make_shared<HooksState>();
  app.copies = std::make_shared<CopiesState>();
  // Without sources at this point the hook is left out silently, and a later installSources does
  // not add it.
  if (app.sources)
    sourcesOf(app).seams.onMediaChanged = [](App& a, const std::vector<int64_t>& m) { onMediaChanged(a, m); };
  if (app.jobs) {
    auto& js = jobs::seams(app);
    js.settleBroken = [](App& a) { settleBroken(a); };
    js.findAllParts = [](App& a) { return findAllParts(a); };
    // Names a file by its work's label first, then by fileOf; a file with no row or an empty
    // rel_path gets no name.
    js.mediaName = [](App& a, int64_t media) -> std::optional<std::string> {
      if (int64_t w = mediaWork(a, media)) {
        auto label = workLabelOf(a, w);
        if (!label.empty()) return label;
      }
      std::string rel;
      if (!a.db->queryRow("SELECT rel_path FROM media WHERE id = ?", media).scan(rel) || rel.empty())
        return std::nullopt;
      return fileOf(a, media);
    };
    js.workTitles = [](App& a, const std::vector<int64_t>& works) {
      // Looked up at each call, so a seam set after this installer still takes precedence over the
      // plain labels.
      if (a.sources && a.sources->seams.workTitles) return a.sources->seams.workTitles(a, works);
      std::map<int64_t, std::string> out;
      for (int64_t w : works)
        if (!out.contains(w)) out[w] = workLabelOf(a, w);
      return out;
    };
  }
  if (app.activity)
    app.activity->posters = [](App& a, const std::vector<int64_t>& titles, const std::vector<std::string>& langs) {
      std::map<int64_t, int64_t> out;
      // A title without a poster gets no entry, since pickArt answers id 0 for it.
      for (const auto& [title, rows] : artsOf(a, titles))
        if (int64_t poster = pickArt(rows, "poster", langs).first) out[title] = poster;
      return out;
    };
}

void installStores(App& app) {
  app.stores = std::make_shared<StoresState>();
  jobs::seams(app).touchMarks = [](App& a) { touchMarks(a, false); };
  installRetire(app);
  installAdopt(app);
}

void installRetire(App& app) {
  jobs::handle(app, "evacuate", [](App& a, const base::Context& ctx, Job& job) { return jobEvacuate(a, ctx, job); });
  // Evacuation also registers a stop handler, which adoption below does without.
  jobs::onStop(app, "evacuate", retire_impl::stopped);
}

void installAdopt(App& app) {
  jobs::handle(app, "adopt", [](App& a, const base::Context& ctx, Job& job) { return jobAdopt(a, ctx, job); });
}

void installScanner(App& app) {
  app.scanner = std::make_shared<ScannerState>();
  auto& seams = sourcesOf(app).seams;
  seams.trigger = [](App& a) { trigger(a); };
  seams.used = [](App& a, int64_t id) { used(a, id); };
  // Fills in the live fields of a Source the caller already holds: checking goes by its path, the
  // others by its id, so both must be set beforehand.
  seams.describe = [](App& a, Source& s) {
    s.checking = checking(a, s.path);
    std::tie(s.watch, s.online) = state(a, s.id);
    std::tie(s.readOnly, s.unreadable) = rights(a, s.id);
  };
  seams.sidecarsOf = [](App& a, std::string_view fp, std::string_view path, const FolderFiles& folders,
                        KnownSidecars& known, const DroppedKeys& dropped) {
    sidecarsOf(a, fp, path, folders, known, dropped);
  };
}

}  // namespace brindel::server
