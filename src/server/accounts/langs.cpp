#include "server/accounts/langs.h"

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/tx.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"

namespace brindel::server {

void to_json(nlohmann::ordered_json& j, const DefaultLangs& d) {
  j = nlohmann::ordered_json::object();
  j["audio"] = d.Audio;
  j["subs"] = d.Subs;
  j["sub_mode"] = d.SubMode;
}

void from_json(const nlohmann::ordered_json& j, DefaultLangs& d) {
  base::readEach(j, "audio", d.Audio);
  base::readEach(j, "subs", d.Subs);
  base::readMember(j, "sub_mode", d.SubMode);
}

DefaultLangs defaultLangs(App& app) {
  DefaultLangs d;
  base::Json j;
  if (app.DB && db::GetSetting(*app.DB, "default_langs", j) && j.is_object()) {
    from_json(j, d);
  } else {
    d.Audio = {"en"};
    d.Subs = {"en"};
  }
  if (d.SubMode.empty()) d.SubMode = "forced";
  return d;
}

void applyDefaultLangs(App& app, int64_t user) {
  auto d = defaultLangs(app);
  db::bestEffort(app.DB->Exec(
      "UPDATE users SET audio_langs = CASE WHEN audio_langs IN ('', '[]') THEN ? ELSE audio_langs END, "
      "sub_langs = CASE WHEN sub_langs IN ('', '[]') THEN ? ELSE sub_langs END, sub_mode = ? WHERE id = ?",
      base::dumpJSON(base::Json(d.Audio)), base::dumpJSON(base::Json(d.Subs)), d.SubMode, user));
  invalidateUserCache(app);
}

}  // namespace brindel::server
