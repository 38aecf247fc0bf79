// A signed-in viewer's own settings: its preferences (languages, subtitle mode, interface
// language, name, next episode), its other browser sign-ins, its viewing history and the
// junior mode of its session; and the household's default languages that an administrator
// sets (the setting "default_langs", accounts/langs.h).
//
// Threads: any request task. Every change empties the session cache (or, for junior mode,
// drops the calling session's entry) so that the next request of each session reads again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "server/accounts/users.h"

namespace brindel::server {

class App;

// The members of PUT /api/me; an absent or null member leaves its column as it is.
struct PrefsReq {
  std::optional<std::vector<std::string>> audioLangs;  // audio_langs
  std::optional<std::vector<std::string>> subLangs;    // sub_langs
  std::optional<std::string> subMode;                  // sub_mode
  std::optional<std::string> uiLang;                   // ui_lang
  std::optional<std::string> name;                     // name
  std::optional<bool> nextAuto;                        // next_auto
};

// The preference members of a request body (400 "invalid request: …" for a member of
// another type, or a body that is no object).
base::Result<PrefsReq> readPrefs(const base::Json& body);

// Exactly "off", "forced" or "always" (case counts).
bool validSubMode(std::string_view mode);

// Writes the present members, each by an update of its own (a failed one is logged and the
// others still run), empties the session cache and answers the user read again. 400
// "invalid subtitle mode" before anything is written.
base::Result<User> updatePrefs(App& app, int64_t user, const PrefsReq& req);

// GET /api/me/sessions, POST /api/me/sessions/logout-others, DELETE /api/me/history,
// PUT /api/me/junior, PUT /api/me and GET/PUT /api/admin/default-langs.
void apiUsers(App& app, http::Mux& mux);

}  // namespace brindel::server
