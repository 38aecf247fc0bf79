// The metadata settings (the setting "meta": the TMDB credential, the metadata languages
// and the country whose age ratings count first) and the one TMDB client of the server that
// follows them, so that every request of the process shares its spacing. The administrator
// reads and changes them on /api/admin/meta; the GET never shows the credential whole.
//
// Threads: metaSettings and TmdbClient::client may be called from any task. The settings'
// cache has a lock of its own, held only to compare and copy; the holder's lock is held only
// while comparing and building a client record, never during a request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/cache.h"

namespace brindel::meta {
class TMDB;
}
namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct User;

struct MetaSettings {
  std::string tmdbKey;             // tmdb_key: as typed, trimmed; empty: no TMDB access
  std::vector<std::string> langs;  // langs: most wanted first; the first is the main language
  std::string country;             // country: upper case
  std::string tmdbBase;            // tmdb_base, left out when empty: another API base
  std::string imgBase;             // img_base, left out when empty: another image base
  bool operator==(const MetaSettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MetaSettings& m);
// Members present replace the record's; others stay.
void from_json(const nlohmann::ordered_json& j, MetaSettings& m);

// TMDB's public API (version 3) and its image server.
inline constexpr const char* kTMDBPublic = "https://api.themoviedb.org/3";
inline constexpr const char* kTMDBImages = "https://image.tmdb.org/t/p/";

// The stored setting with its defaults (languages ["en"], country "US") and, when
// BRINDEL_TMDB_BASE is set, that base and the image base derived from it. Never fails.
MetaSettings readMetaSettings(App& app);
// The settings through the App's cache: no database read between writes.
MetaSettings metaSettings(App& app);
// The first metadata language, the one TMDB is asked in; "en" when the settings hold none.
std::string mainLang(App& app);
// The languages a viewer reads titles in: the user's interface language first, then the
// metadata languages, each left out when its base is the first entry's.
std::vector<std::string> uiLangs(App& app, const User* user);
// What the administrator is shown: the credential cut to its first four bytes and "…".
MetaSettings maskedMeta(App& app);

// A client record for the credential: TMDB's public bases and a 20-second time limit.
std::shared_ptr<meta::TMDB> newTMDB(const std::string& key);

// The holder of the server's TMDB client.
struct TmdbClient {
  App* a = nullptr;
  std::mutex mu;                 // c and k
  std::shared_ptr<meta::TMDB> c; // the record for k, or none yet
  std::string k;                 // TMDBKey + "|" + TMDBBase that c was built for

  // The shared client for the current settings; none without a credential. A new record is
  // made when the credential or the API base changed; holders of the old one keep it.
  std::shared_ptr<meta::TMDB> client();
};

// The App's state of the metadata settings.
struct MetaState {
  db::SettingCache<MetaSettings> cache;
  TmdbClient tmdb;
  // The checks of outside services (installAdmin sets it): records the outcome of trying a
  // new TMDB key under the key "tmdb" and gives the 400 refusal of a failure. Unset: nothing
  // is recorded and a failed outcome is refused by its own message.
  std::function<std::optional<base::Error>(App&, std::string_view key, std::string_view label,
                                           const std::optional<base::Error>& outcome)>
      recordCheck;
};
TmdbClient& tmdbOf(App& app);
// The refusal of a request that needs TMDB while no key is set: 409 "the TMDB key is missing".
base::Error errNoTMDBKey();

// Makes the settings' cache and the TMDB client holder, and fills the metadata languages' seams
// of the activity feed and the title model (library/hooks.h).
void installMeta(App& app);
// GET and PUT /api/admin/meta.
void apiMeta(App& app, http::Mux& mux);

}  // namespace brindel::server
