/*
 * Picks one poster per title for its card, from the title's art rows and the user's interface
 * languages. A title for which pickArt gives 0 has no entry, so callers must allow for absent
 * keys.
 */
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"

namespace brindel::server {

std::map<int64_t, int64_t> cardPosters(App& app, const std::vector<int64_t>& titles, const User& user) {
  std::map<int64_t, int64_t> out;
  if (titles.empty()) return out;
  const std::vector<std::string> langs = uiLangs(app, &user);
  for (const auto& [id, rows] : artsOf(app, titles)) {
    const int64_t poster = pickArt(rows, "poster", langs).first;
    if (poster != 0) out[id] = poster;
  }
  return out;
}

}  // namespace brindel::server
