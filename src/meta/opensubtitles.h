// The client of the OpenSubtitles REST API, version 1: the account's daily download quota,
// subtitle searches by a file's movie hash and TMDB id, and the download of one subtitle
// file. It logs in only when a user name is set (the token lives 20 hours, a 401 on a
// download logs in once more); without one it works with the API key alone. Every request
// goes through one routine that sends the key, reads at most 8 MiB and names the service's
// refusal in its own words; errors never carry a query, the key or the password.
//
// Threads: one client may be shared by every task; the fields are set before it is shared
// and not changed after. The token, host and login time have a lock of their own, held
// only to read or write them, never during a request.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "meta/tmdb.h"

namespace brindel::meta {

// The public API's address.
inline constexpr std::string_view kOpenSubtitlesPublic = "https://api.opensubtitles.com/api/v1";
// The API base: BRINDEL_OPENSUBTITLES_BASE when set and not empty, else the public address.
std::string openSubtitlesBase();

// The download allowance. The subtitle settings keep it as JSON: allowed, remaining, reset
// (RFC 3339; Go's zero time "0001-01-01T00:00:00Z" when unknown).
struct Quota {
  int64_t allowed = 0;
  int64_t remaining = -1;  // -1: unknown
  std::optional<base::SysTime> reset;  // none: unknown
  bool operator==(const Quota&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Quota& q);
void from_json(const nlohmann::ordered_json& j, Quota& q);

// What to search.
struct SubQuery {
  std::string movieHash;   // 16 hexadecimal digits, or empty
  int64_t tmdb = 0;        // a film's id, or for an episode its series' id; 0: none
  int64_t season = 0, episode = 0;  // 0 for a film
  std::vector<std::string> languages;  // service codes (OSLang)
};

// One subtitle found.
struct SubResult {
  int64_t fileID = 0;
  std::string fileName, language, release;
  int64_t downloads = 0;
  bool hashMatch = false, sdh = false, forced = false;
  double fps = 0;            // left out of the JSON when 0
  bool translated = false;   // machine- or AI-translated; left out when false
  bool trusted = false;      // left out when false
  bool taken = false;        // set by the caller; left out when false
};
void to_json(nlohmann::ordered_json& j, const SubResult& r);

// The error of an exhausted download quota, "OpenSubtitles download quota reached": found
// with Error::as<ErrQuota>(), which gives the time the count starts again.
struct ErrQuota final : base::ErrorDetail {
  base::SysTime reset{};
};
base::Error quotaReached(base::SysTime reset);

// The service's code of a language tag: "pt-BR" → "pt-br", other "pt…" → "pt-pt", "zh-TW",
// "zh-HK" and "zh-Hant…" → "zh-tw", other "zh…" → "zh-cn", else the base language.
std::string osLang(std::string_view tag);
// Keys in byte order, each with its value, both lower-cased and query-escaped, joined by "&".
std::string sortedQuery(const Params& values);

class OpenSubtitles {
 public:
  std::string key;         // the API key, sent as "Api-Key"
  std::string user, pass;  // an account; both may be empty
  std::string agent;       // the "User-Agent" of every request
  std::string api = openSubtitlesBase();  // the configured base (read when the client is made)
  base::Duration timeout = std::chrono::seconds(30);  // each exchange
  base::Clock* clock = &base::realClock();            // the token's age and default reset times

  OpenSubtitles() = default;
  OpenSubtitles(const OpenSubtitles&) = delete;
  OpenSubtitles& operator=(const OpenSubtitles&) = delete;

  // The quota, and whether key and account work (with a user name, always a new login).
  base::Result<Quota> check(const base::Context& ctx);
  // The subtitles of exactly one file, hash matches first, then human translations, then
  // the most downloaded (the service's order otherwise).
  base::Result<std::vector<SubResult>> search(const base::Context& ctx, const SubQuery& q);
  // The file's bytes. The quota the service reported is put into *quota whenever it
  // reported one, also beside an error; an exhausted quota is an ErrQuota.
  base::Result<std::string> download(const base::Context& ctx, int64_t fileID, std::optional<Quota>* quota = nullptr);

  // The base requests go to: the host the login named while the configured base is the
  // public API's own, else the configured base.
  std::string base() const;

 private:
  struct Reply {
    long status = 0;
    std::optional<base::Error> err;
  };
  Reply request(const base::Context& ctx, const std::string& method, const std::string& path, const Params& query,
                bool withToken, const nlohmann::ordered_json* body, nlohmann::ordered_json* result);
  base::Result<std::optional<Quota>> login(const base::Context& ctx, bool forced);

  mutable std::mutex mu_;  // token_, host_, at_
  std::string token_;
  std::string host_;
  base::SysTime at_{};
};

}  // namespace brindel::meta
