#include "server/catalog/install.h"

#include "base/clock.h"
#include "server/accounts/users.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/home.h"
#include "server/catalog/overrides.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/seasons.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/app.h"
#include "server/library/layouts.h"
#include "server/playback/seams.h"

namespace brindel::server {

void installCatalog(App& app) {
  installProgress(app);
  app.catalog = std::make_shared<catalogState>();
  installHome(app);
  admitSeams& s = admitting(app);
  s.playParts = [](App& a, int64_t slot) { return playParts(a, slot); };
  s.cutChoices = [](App& a, int64_t title, const std::vector<std::string>& langs) {
    return cutChoices(a, title, langs);
  };
  s.versionsView = [](App& a, int64_t cut, const User& u, bool film) {
    std::vector<versionView> out;
    for (const Edition& e : versionsView(a, cut, &u, film))
      out.push_back(versionView{.id = e.id,
                                .main = e.canonical,
                                .label = e.label,
                                .slot = e.slot,
                                .duration = e.media.empty() ? 0 : e.media.front().duration});
    return out;
  };
  s.applyOverrides = [](std::string_view doc, const std::vector<std::string>& langs) {
    ownTexts shown;
    applyOverrides(shown, doc, langs);
    return shown.name;
  };
  s.progressesOf = [](App& a, int64_t user, const std::vector<int64_t>& episodes) {
    std::map<int64_t, savedProgress> out;
    for (const auto& [e, v] : progressesOf(a, user, episodes))
      out[e] = savedProgress{.position = v.position,
                             .duration = v.duration,
                             .at = base::unixSeconds(v.at),
                             .media = v.media};
    return out;
  };
  s.viewerLayout = [](App& a, const User& u, int64_t cut) { return viewerLayout(a, &u, cut); };
  s.viewerEpisodeLabel = [](App& a, int64_t episode, const User& u) { return viewerEpisodeLabel(a, episode, &u); };
}

}  // namespace brindel::server
