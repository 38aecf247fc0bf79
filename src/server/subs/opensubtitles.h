// OpenSubtitles in the library: the administrator's setting and the one client built from it,
// the stored daily download quota, the subtitle languages the household wants and which of
// them a media lacks, the search and the download of files for a media, the "subsearch" job
// that fetches the best file of each lacking language after a media's first encode, and the
// administrator's routes over all of it.
//
// A downloaded file becomes an external_subs row of origin "opensubtitles" in the subtitles
// folder; the "subs" job turns it into a stored track. The files are only written here, never
// read, run or interpreted.
//
// Secrets: the password never leaves the server (the settings view has has_password) and no
// log line, journal entry, check verdict or error text carries the key or the password.
//
// Threads: every function may be called from any task at once. The client cache and the
// quota merges each have a mutex of their own in the App's subtitle state; the client lock is
// held only to compare and swap the cached client, the quota lock across one read and write
// of the stored quota. Neither is held during a request to the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "meta/opensubtitles.h"

namespace brindel::server {

class App;
struct Job;

// The setting "opensubtitles".
struct OSSettings {
  std::string apiKey;    // api_key: empty means OpenSubtitles is not set up
  std::string username;  // username: downloads go through the account when set
  std::string password;  // password: left out of the JSON when empty
  bool operator==(const OSSettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const OSSettings& s);
void from_json(const nlohmann::ordered_json& j, OSSettings& s);

// The stored setting; all empty when absent or unreadable.
OSSettings osSettings(App& app);

// A client of the three values: agent "Brindel v" + the version, 30 s per exchange, the
// App's clock.
std::shared_ptr<meta::OpenSubtitles> newOSClient(App& app, const OSSettings& s);

// The client of the current setting; none when no key is set. The same client is handed out
// while key, user name and password stay the same (and with it the account's sign-in).
std::shared_ptr<meta::OpenSubtitles> osClient(App& app);

// The stored quota ("opensubtitles_quota"), its count refilled to allowed once its reset
// time has passed (the stored row is not rewritten); none when absent or unreadable.
std::optional<meta::Quota> osQuota(App& app);

// Merges a quota the service just reported into the stored one: an unknown count (−1) keeps
// the stored count; within one reset period the count never rises (answers of downloads that
// ran side by side may arrive out of order). None does nothing; a failed write is logged.
void osSetQuota(App& app, const std::optional<meta::Quota>& q);

// The household's subtitle languages as distinct base codes in order; empty when its
// subtitle mode is "off".
std::vector<std::string> subLangsWanted(App& app);
// The household's subtitle languages (whatever its mode), then those of every account whose
// subtitle mode is not "off", as distinct base codes in first-seen order.
std::vector<std::string> platformSubLangs(App& app);

// The given languages (base codes), in their order, that the media lacks: neither a full
// subtitle stem (not forced, not bound to an audio track, not a commentary) nor an external
// row of the same kind not attached yet, nor, with countAudio, an audio stem that is not a
// commentary. Empty when the media does not exist.
std::vector<std::string> lacking(App& app, int64_t media, const std::vector<std::string>& langs, bool countAudio);
// lacking over subLangsWanted, audio counted.
std::vector<std::string> missingSubLangs(App& app, int64_t media);
// The language worth downloading only to translate from it: empty when the media has a text
// subtitle to translate from; else the base of the title's original language, else that of
// its first audio stem with a language; never "und".
std::string bridgeLang(App& app, int64_t media);
// The languages to search for: the missing ones, then the bridge language when it is not
// among them; empty when nothing is missing.
std::vector<std::string> searchLangs(App& app, int64_t media);

// What a media is searched by, without languages: its movie hash, and the TMDB id of its
// film, or of its series with season and episode when the episode is in TMDB's numbering.
meta::SubQuery mediaSubQuery(App& app, int64_t media);

// A service tag with its region upper-cased ("pt-br" → "pt-BR"); a tag without "-" as it is.
std::string tagOfOS(std::string_view tag);

// The extension a downloaded file is stored under: that of the service's file name,
// lower-cased, when it is one to five characters long counting its point and no folder
// separator follows the point; else ".srt".
std::string osFileExt(std::string_view fileName);

// Whether a language from the service or a browser may name an external row and, through it,
// stored file names: letters, digits and hyphens only, and a base the language table knows.
bool osLanguageOK(std::string_view tag);

// The service's results for the media in the languages (base codes): 400 "OpenSubtitles is
// not set up" without a client; empty without a hash and a TMDB id; the client's errors.
base::Result<std::vector<meta::SubResult>> searchSubs(App& app, const base::Context& ctx, int64_t media,
                                                      const std::vector<std::string>& langs);

// Downloads one file for the media unless its row is there already: the quota reported goes
// to osSetQuota whatever the outcome; the bytes are written atomically into the subtitles
// folder as "<fp>-<file id><ext>", the row inserted (a row of the same fp and path is left as
// it is; the file removed when the insert fails) and the "subs" job queued. 400 "OpenSubtitles
// is not set up", 404 "not found", the client's errors (meta::ErrQuota recognisable).
base::Result<void> fetchSub(App& app, const base::Context& ctx, int64_t media, const meta::SubResult& r);

// Queues "subsearch" for the media (priority 40) when a client is set up and searchLangs is
// not empty; whether it was queued. A queueing error is logged.
bool enqueueSubSearch(App& app, int64_t media);

// The handler of "subsearch" (ref: the media): waits while the media's "subs" job is under
// way or the quota is spent (each wait at least 60 s), then fetches for each lacking language
// the first hash match that is neither translated nor forced nor dropped, the bridge language
// only when nothing wanted was taken.
base::Result<void> jobSubSearch(App& app, const base::Context& ctx, Job& job);

// GET and PUT /api/admin/opensubtitles, GET and POST /api/admin/media/{id}/subtitles, POST
// /api/admin/media/{id}/translate, DELETE /api/admin/media/{id}/subtitle-tracks/{key}.
void apiOpenSubtitles(App& app, http::Mux& mux);

}  // namespace brindel::server
