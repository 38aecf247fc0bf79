/*
 * Turns the stored "default_langs" setting into a DefaultLangs value and copies it into a user's
 * row. defaultLangs does the reading and fills the gaps, and applyDefaultLangs builds on it, then
 * invalidates the user cache so that later reads see the new row. The JSON functions define the
 * stored form, while bases works on plain tags and touches no state.
 */
#include "server/accounts/langs.h"

#include <algorithm>

#include "base/jsonfields.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {
constexpr base::Fields kDefaultLangs{
    base::field("audio", &DefaultLangs::audio),
    base::field("subs", &DefaultLangs::subs),
    base::field("sub_mode", &DefaultLangs::subMode)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const DefaultLangs& d) { kDefaultLangs.write(j, d); }

void from_json(const nlohmann::ordered_json& j, DefaultLangs& d) {
  base::readEach(j, "audio", d.audio);
  base::readEach(j, "subs", d.subs);
  base::readMember(j, "sub_mode", d.subMode);
}

DefaultLangs defaultLangs(App& app) {
  DefaultLangs d;
  base::Json j;
  if (app.db && db::getSetting(*app.db, "default_langs", j) && j.is_object()) {
    from_json(j, d);
  } else {
    d.audio = {"en"};
    d.subs = {"en"};
  }
  // Covers both branches: the fallback above sets no mode, and a stored object may lack one. Lists
  // absent from a stored object stay empty and do not become English.
  if (d.subMode.empty()) d.subMode = "forced";
  return d;
}

void applyDefaultLangs(App& app, int64_t user) {
  auto d = defaultLangs(app);
  db::bestEffort(app.db->exec(
      "UPDATE users SET audio_langs = CASE WHEN audio_langs IN ('', '[]') THEN ? ELSE audio_langs END, "
      "sub_langs = CASE WHEN sub_langs IN ('', '[]') THEN ? ELSE sub_langs END, sub_mode = ? WHERE id = ?",
      base::dumpJSON(base::Json(d.audio)), base::dumpJSON(base::Json(d.subs)), d.subMode, user));
  invalidateUserCache(app);
}

std::vector<std::string> bases(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& t : tags) {
    std::string b = lang::base(t);
    // If "pt-BR" and "pt" both reduce to "pt", only the first is kept.
    if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace brindel::server
