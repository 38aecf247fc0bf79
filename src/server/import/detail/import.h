// The import from a Jellyfin server: its client (an address, an API key and the server's
// version; authenticated GETs that answer JSON or bytes, item queries in pages), the one read
// of everything the import needs into one model (`JfRaw`, cached per process for 15 minutes),
// and the setting "jellyfin" that keeps the connection, written only through `jfUpdate`.
//
// The API key travels only in the Authorization header: no error text made here carries it.
// Threads: a `JfClient` is a value without state, used by any number of tasks at once; a
// `JfRaw` returned by `jfFetch` or `jfRead` is read-only and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"

namespace brindel::meta {
class TMDB;
}
namespace brindel::db {
class Dbtx;
}

namespace brindel::server {

class App;

// Query parameters of a request to Jellyfin, sent in key order.
using JfQuery = std::map<std::string, std::string>;

struct JfInfo {
  std::string id;          // Id
  std::string serverName;  // ServerName
  std::string version;     // Version
};

struct JfMediaSource {
  std::string path;
  int64_t size = 0;
};

struct JfUserData {
  bool played = false;
  int64_t playbackPositionTicks = 0;
  std::string lastPlayedDate;
  bool isFavorite = false;
};

// One item as Jellyfin sends it (members read by their JSON names: Id, Name, Type, Path,
// SeriesName, SeriesId, ProductionYear, ParentIndexNumber, IndexNumber, IndexNumberEnd,
// ProviderIds, MediaSources, UserData).
struct JfItemDto {
  std::string id, name, type, path, seriesName, seriesID;
  int productionYear = 0, parentIndexNumber = 0, indexNumber = 0, indexNumberEnd = 0;
  std::map<std::string, std::string> providerIds;
  std::vector<JfMediaSource> mediaSources;
  std::optional<JfUserData> userData;  // absent when the query names no user
};
JfItemDto jfItemOf(const base::Json& j);

// One page of an item query (Items, TotalRecordCount).
struct JfItemsDto {
  std::vector<JfItemDto> items;
  int64_t total = 0;
};

class JfClient {
 public:
  std::string base;     // scheme, host, optional port and path; never a trailing slash
  std::string key;      // the API key
  std::string version;  // the server's version text; empty while not read

  // One authenticated GET of base + path (+ "?" and the query when it has parameters),
  // decoded as JSON (at most 64 MiB; texts with invalid UTF-8 read with U+FFFD). Errors:
  // 502 "Jellyfin cannot be reached: …", 400 "Jellyfin refused the key: …" on 401 and 403,
  // 502 "Jellyfin answered <status line> to <path>" on any other status but 200.
  base::Result<base::Json> get(const base::Context& ctx, const JfQuery& query, std::string_view path) const;
  // The same for raw bytes (a picture): the body cut at 8 MiB without error.
  base::Result<std::string> getBytes(const base::Context& ctx, const JfQuery& query, std::string_view path) const;
  // Pages the item query (Fields, EnableImages, StartIndex, Limit 300 set on the caller's
  // query, which keeps them) and calls each with every item in the order received. Stops on
  // an empty page, at TotalRecordCount, or on a page that brings no item id not received yet
  // (a server that ignores StartIndex).
  base::Result<void> items(const base::Context& ctx, JfQuery& query, std::string_view path,
                           const std::function<void(const JfItemDto&)>& each) const;
  // Whether the server's version is at least major.minor; true with fewer than two parts.
  bool newer(int major, int minor) const;
  // The path of a user's own item queries on servers before 10.9 (the id as one segment).
  static std::string userItemsPath(std::string_view userID);
};

// Normalises the typed address (trimmed, every trailing "/" dropped, "http://" put in front
// without "://"), refuses one that is no http or https address with a host (400 "invalid
// Jellyfin address", before any request), asks /System/Info and refuses an answer without
// `Id` (400 "this address does not answer as a Jellyfin server"). On a failure of the request
// the client is given too, without version.
struct JfConnected {
  JfClient client;
  JfInfo info;
};
base::Result<JfConnected> jfConnect(const base::Context& ctx, std::string_view address, std::string_view key);

// Unix seconds of an RFC 3339 time with optional fractions; 0 when empty or not parsed.
int64_t jfTime(std::string_view text);
// The trimmed value of the first key equal to the name without regard to case; "" if none.
std::string providerID(const std::map<std::string, std::string>& ids, std::string_view name);

// ---- the read ----

struct JfLibrary {
  std::string name;                // name
  std::vector<std::string> paths;  // paths
};

struct JfUser {
  std::string id{}, name{};
  bool admin = false, disabled = false, restricted = false, image = false;
  std::string audio{}, subs{}, subMode{};
};

struct JfItem {
  std::string id{}, type{}, name{}, seriesName{}, seriesID{};
  int year = 0, season = 0, episode = 0, episodeEnd = 0;
  std::vector<std::string> paths{};
  std::vector<int64_t> sizes{};  // in step with Paths; 0 when Jellyfin gave none
  std::string tmdb{}, imdb{}, tvdb{};
};

struct JfData {
  bool played = false;
  double pos = 0;  // seconds
  int64_t at = 0;  // Unix seconds of the last play; 0 when none
  bool fav = false;
};

struct JfCollection {
  std::string id, name;
  int64_t tmdb = 0;
  std::vector<std::string> items;  // members of type Movie or Series, in the order served
};

struct JfRaw {
  JfClient client;
  JfInfo info;
  std::vector<JfLibrary> libraries;
  std::vector<JfUser> users;
  std::map<std::string, JfItem> items;
  std::map<std::string, std::map<std::string, JfData>> data;  // user id → item id → state
  std::vector<JfCollection> collections;
  std::string lang, country;
  base::SysTime at{};

  // The item's entry, made when missing, overwritten with what was sent (the last answer
  // wins); its paths rebuilt from MediaSources, then Path with size 0, without repeats.
  JfItem& keep(const JfItemDto& d);
};

// Reads everything in one pass (see docs/import.md for the requests); the first error ends it.
base::Result<std::shared_ptr<const JfRaw>> jfFetch(const base::Context& ctx, App& app, std::string_view address,
                                                   std::string_view key);
// The read of the stored connection: 400 "connect Brindel to Jellyfin first" without url or
// key; served from the cache for 900 s on the App's clock for the same url and key unless
// forced; one read at a time; a failure leaves the cache as it was.
base::Result<std::shared_ptr<const JfRaw>> jfRead(const base::Context& ctx, App& app, bool force);
// Drops the cached read (the connection was removed).
void jfDropRead(App& app);

// ---- matching the read to the library ----

// One local file as the matching sees it: its media and the work it is placed on (the film's
// title id, or the episode id for a file of a series; 0 when placed on nothing).
struct BrFile {
  int64_t media = 0;
  int64_t work = 0;
};

// A prefix rule from Jellyfin's paths to ours (JSON from, to, count: left out when 0).
struct JfRule {
  std::string from, to;
  int64_t count = 0;  // the files that voted for a guessed rule
  bool operator==(const JfRule&) const = default;
};
base::Json jfRuleJSON(const JfRule& r);
// The rules of a JSON list (members from, to, count; anything else ignored).
std::vector<JfRule> jfRulesOf(const base::Json& list);

// The outcome for one item. how: "path", "moved", "name", "tmdb", "imdb" or empty; reason:
// "unidentified" (a file found, placed on nothing), "tvdb" or "missing" (nothing found).
struct JfMatch {
  int64_t media = 0;
  int64_t work = 0;
  std::string how;
  bool check = false;  // found by numbers in a series numbered otherwise than as aired
  std::string reason;
};

// The library as the matching sees it, made by `loadLib` and never changed afterwards.
struct BrLib {
  std::unordered_map<std::string, BrFile> path;  // stored source path → file
  // Lower-cased path → the stored paths of that form; ordered, so that the folders of a
  // series are walked as a prefix range.
  std::map<std::string, std::vector<std::string>> lower;
  std::unordered_map<std::string, std::vector<std::string>> tail;  // tailKey → stored paths
  std::unordered_map<std::string, BrFile> byName;  // lower-case name, NUL, size in decimal
  std::unordered_map<std::string, int64_t> movie, series;  // "tmdb:<id>" / "imdb:<id>" → title
  std::map<std::tuple<int64_t, int, int>, int64_t> episode;  // (series, season, number) of TMDB cuts
  std::unordered_map<int64_t, std::string> order;  // series → numbering ("aired" when none chosen)
  std::unordered_map<int64_t, int64_t> main;       // film title or episode → the media that plays it
  std::unordered_map<int64_t, int64_t> root;       // episode → its series title

  struct Found {
    BrFile file;
    std::string how;  // "path" or "moved"
    bool found = false;
  };
  // A Jellyfin path (compared as text only): exactly, then by its unique lower-case form,
  // then through each rule in order.
  Found byPath(std::string_view jfPath, const std::vector<JfRule>& rules) const;
  JfMatch match(const JfRaw& raw, const JfItem& item, const std::vector<JfRule>& rules) const;
};

// Four reads of the database (a failed read logs and leaves its maps short).
BrLib loadLib(App& app);
// The rules that the files both sides hold vote for, most votes first.
std::vector<JfRule> guessRules(const JfRaw& raw, const BrLib& lib);
// "%s (%d)" for a film with a year, "%s S%02dE%02d" for an episode, else the name.
std::string jfTitle(const JfItem& item);
// The path lower-cased with slashes for backslashes, from after its second-to-last slash.
std::string tailKey(std::string_view path);

struct JfMatched {
  BrLib lib;
  std::map<std::string, JfMatch> matches;  // every item of the read
  std::vector<JfRule> rules;               // the rules used
  bool guessed = false;                    // no list was given: the rules were guessed
};
// Matches every item; rules absent are guessed, an empty list means none.
JfMatched matchAll(App& app, const JfRaw& raw, const std::optional<std::vector<JfRule>>& rules);

// ---- identification by Jellyfin's ids ----

// What Jellyfin knows of one file (JSON kind, tmdb, imdb, series_tmdb, series_imdb,
// series_tvdb, more, label; empty members and a zero `more` left out).
struct JfHint {
  std::string kind{};  // "movie" or "episode"
  std::string tmdb{}, imdb{}, seriesTmdb{}, seriesImdb{}, seriesTvdb{};
  int64_t more = 0;  // further episodes the file holds after its first
  std::string label{};
};
base::Json jfHintJSON(const JfHint& h);
std::optional<JfHint> jfHintFromJSON(const base::Json& j);
// The item's hint and whether it is usable (a film with an id; an episode with its own TMDB
// id whose series is in the read with at least one id).
std::pair<JfHint, bool> jfHintOf(const JfRaw& raw, const JfItem& item);
// The stored hint of one of the file's paths (table jellyfin_hints), by its fingerprint.
std::optional<JfHint> jfHintFor(App& app, std::string_view fp);

// One file whose identification Jellyfin's ids would set ("apply"), change ("disagree",
// with `differ` "movie", "series" or "episode"), or cannot ("tvdb": an episode known by
// TVDB ids only).
struct JfIdent {
  std::string item{};
  int64_t media = 0;
  std::string path{}, kind{}, state{}, brindel{}, jellyfin{}, differ{}, series{};
};
base::Json jfIdentJSON(const JfIdent& i);
// One report per media at most; files identified by hand are left out. No fixed order.
std::vector<JfIdent> jfIdents(App& app, const JfRaw& raw, const BrLib& lib, const std::vector<JfRule>& rules);

// ---- the preview and the choices ----

// What to do with one Jellyfin user (JSON id, action, parent, target, username; all written).
// action: "new" (username), "profile" (parent "u:<local account id>" or "jf:<Jellyfin user
// id made an account by the same import>"), "merge" (target: a local user) or "skip".
struct JfChoice {
  std::string id{}, action{}, parent{};
  int64_t target = 0;
  std::string username{};
};
base::Json jfChoiceJSON(const JfChoice& c);
JfChoice jfChoiceOf(const base::Json& j);

struct JfPlan {
  std::string id{}, name{};
  bool admin = false, disabled = false, restricted = false, image = false;
  std::string action{}, parent{};
  int64_t target = 0;
  std::string username{};
  int64_t linked = 0;
  int64_t played = 0, playedFound = 0, resume = 0, resumeFound = 0, favs = 0, favsFound = 0;
};

struct JfBrUser {
  int64_t id = 0;
  std::string username, name;
  int64_t account = 0;  // the account of a profile; 0 for an account
  std::string photo, color;
};

struct JfCollectionView {
  std::string id, name;
  int64_t items = 0, found = 0;
  bool exists = false;
};

struct JfMissing {
  std::string title, path, reason;
  int64_t users = 0;
};

struct JfIdentView {
  int64_t movies = 0, episodes = 0, tvdb = 0;
  std::vector<JfIdent> disagree;
};

struct JfPreview {
  std::string server, version;
  std::vector<JfLibrary> libraries;
  std::vector<JfRule> rules;
  bool guessed = false;
  std::vector<JfPlan> users;
  std::vector<JfBrUser> brindel;
  std::vector<JfCollectionView> collections;
  std::vector<JfMissing> missing, check;  // by title in byte order, 1000 at most each
  JfIdentView identify;
  std::string lang, country;
  int64_t items = 0, byPath = 0, byName = 0, byIDs = 0, notFound = 0, waiting = 0;
};
base::Json jfPreviewJSON(const JfPreview& p);  // lists never null

// What an import would bring over; reads only (a failed read leaves its part empty).
JfPreview buildPreview(App& app, const JfRaw& raw, const std::optional<std::vector<JfRule>>& rules);
// The choices by Jellyfin user id, a user without one skipped; the first refusal as an API
// error (400 or 409, see docs/import.md). Writes nothing.
base::Result<std::map<std::string, JfChoice>> jfValidate(App& app, const JfRaw& raw, const std::vector<JfChoice>& choices);
// The user's account: its parent when it is a profile, else the id itself (also when missing).
int64_t accountOf(App& app, int64_t user);
// A language preference as a list of one canonical tag; empty for "", "und" or nothing.
std::vector<std::string> jfLangs(std::string_view text);

// Where the file goes by its hint, in the version of its edition (as its file name says it):
// a film imported by its TMDB id (found from its IMDb id when it has none), its edition's slot;
// an episode's series imported, its episode found by TMDB id in the series' TMDB cut (the
// listing run in place once when the cut has no TMDB episode at all), the slots of it and of
// the `more` episodes after it. Errors: "TMDB does not know it", "TMDB does not know its
// series", "TMDB lists no such episode", and those of TMDB and of importing in their words.
// Attaching the file to the slots is the caller's step.
base::Result<std::vector<int64_t>> jfPlace(const base::Context& ctx, App& app, meta::TMDB& tmdb,
                                           std::string_view edition, const JfHint& hint);

// The outcome of `jfIdentify`: the files placed, and one text per failure ("label: error").
struct JfIdentified {
  int64_t placed = 0;
  std::vector<std::string> errors;
};
// Places the files Jellyfin's ids would identify, and those whose disagreement the
// administrator settled Jellyfin's way (their item ids in `take`), all attached at once
// (identified by hand). Without a TMDB key: 0 and "identification: TMDB key not configured".
JfIdentified jfIdentify(const base::Context& ctx, App& app, const JfRaw& raw, const std::vector<JfRule>& rules,
                        const std::set<std::string>& take);

// ---- the import run ----

// The summary of an import, kept as `last` of the setting "jellyfin". Counts and names only:
// no secret (a sign-in link's token) ever reaches it.
struct JfReport {
  int64_t at = 0;  // Unix seconds when the backup was done and the changes began
  int64_t accounts = 0, profiles = 0, merged = 0;
  int64_t watched = 0, progress = 0, favorites = 0, collections = 0;
  int64_t identified = 0;
  int64_t waiting = 0;  // distinct items of the users' viewing data whose match has a reason
  std::string backup;   // the backup's file name, without folder
  std::vector<std::string> errors;  // one line per failure that did not stop the run
};
// JSON at, accounts, profiles, merged, watched, progress, favorites, collections, identified,
// waiting, backup, errors (left out when empty).
base::Json jfReportJSON(const JfReport& r);

// The progress state of the process's Jellyfin work: the step under way ("backup",
// "identify", "users", "watched", "collections"; "unreachable" or "failed" after a failed
// attempt of the pending import; "" when idle), the error that set it, and the back-off of
// the pending import (next: the earliest time it may try again; zero when none).
struct JfProgress {
  std::string step, error;
  base::SysTime next{};
  base::Duration backoff{};
};
// Sets the step and clears the error. With an error: its text, the back-off doubled within
// 60 s and 1 h, next = now + back-off. Without one and with an empty step: next and back-off
// reset; with a step: kept.
void jfSay(App& app, std::string_view step, const base::Error* error = nullptr);
JfProgress jfProgressOf(App& app);

// The import lock: one import at a time, only ever tried without waiting (the import route
// answers 409, the pending import skips its turn). The holder releases it, from any thread.
bool jfTryImportLock(App& app);
void jfImportUnlock(App& app);

// What the viewing state of one item brought: watched rows added, progress rows written,
// favourites added.
struct JfStateCounts {
  int64_t watched = 0, progress = 0, favorites = 0;
};

// One Jellyfin user into the open transaction, by its choice: "new" makes an account (no
// password: its sign-in link gives one), "merge" writes nothing and gives the target, "profile"
// makes a profile of the account ("jf:" parents by the ids of this run, in `local`; none:
// "its account was not imported"), raising the account's max_profiles when the profile would
// not fit. The local user's id.
base::Result<int64_t> jfUserIn(db::Dbtx& tx, App& app, const std::map<std::string, int64_t>& local,
                               std::string_view uiLang, const JfUser& user, const JfChoice& choice);
// One item's viewing state for the local user, in the open transaction: the favourite, then a
// position (a title not watched, not nearly done: the placement that covers it, replaced only
// by a later time) or the watched marks (a film and its main cut's episode; episodes by ids
// across a multi-episode item, or every episode the file is placed on). `now` stands for the
// time of an item never played.
base::Result<JfStateCounts> jfStateIn(db::Dbtx& tx, int64_t user, const JfItem& item, const JfData& data,
                                      const BrLib& lib, const JfMatch& match, int64_t now);
// The Jellyfin user's picture as the local user's photo, unless it has one: the centred square
// scaled to 64..512 pixels, JPEG. Every failure is silent (a picture announcing more than
// 8192 pixels on a side is not decoded at all).
void jfPhoto(const base::Context& ctx, App& app, const JfClient& client, std::string_view jfUserID, int64_t user);

// The run. Refused choices and a failed backup are its only errors ("no backup could be taken,
// nothing was imported: " + cause), and leave the database as it was; every later failure is a
// line of the report's errors. The take set, when given, adds the identification step. The
// context bounds the requests to Jellyfin and TMDB, not the writes. The caller holds the import
// lock; the step is left at "collections".
base::Result<JfReport> jfImport(const base::Context& ctx, App& app, const JfRaw& raw, const std::vector<JfChoice>& choices,
                                const std::optional<std::set<std::string>>& take, const std::vector<JfRule>& rules,
                                const std::vector<std::string>& collections, std::string_view uiLang);

// What the import needs of the episode listing (the "episodes" job's work on a series, run in
// place). Unset while that job is not built: a series never listed then gives "TMDB lists no
// such episode".
struct JfSeams {
  std::function<base::Result<void>(const base::Context&, App&, meta::TMDB&, int64_t series)> syncEpisodes;
};
JfSeams& jfSeamsOf(App& app);

// ---- starting a new server from Jellyfin ----

// The import that waits until the library is scanned and identified (the member `pending` of
// the setting "jellyfin"; JSON users, rules, collections, ui, and invalid left out when empty).
struct JfPending {
  std::vector<JfChoice> users{};
  std::vector<JfRule> rules{};  // one per folder seen from here under another path
  std::vector<std::string> collections{};
  std::string ui{};       // the interface language of new accounts
  std::string invalid{};  // why its choices no longer hold: it never runs again
};
base::Json jfPendingJSON(const JfPending& p);
JfPending jfPendingOf(const base::Json& j);

// One of Jellyfin's folders and where this server sees it; mode as a source's.
struct JfFolder {
  std::string from, to, mode;
};

// What GET …/pending answers (JSON step, done, total, error, next; each left out when empty).
// step: "invalid", a step of the progress state, "library" (done of total media identified or
// given up) or "folders" (no media yet).
struct JFPending {
  std::string step;
  int64_t done = 0, total = 0;
  std::string error;
  int64_t next = 0;  // Unix seconds of the next try, for "unreachable" and "failed"
};
base::Json jfPendingJSON(const JFPending& p);

// ---- the setting "jellyfin" ----

struct JfSettings {
  std::string url, key, id, server, version;  // url, key, id, server, version
  std::optional<base::Json> last;     // last: the last import's report, left out when absent
  std::optional<JfPending> pending;   // pending: the import waiting for identification
};
base::Json jfSettingsJSON(const JfSettings& s);
JfSettings jfSettingsOf(const base::Json& j);
// The stored setting (zeroed when missing or unreadable).
JfSettings jfStored(App& app);
// Under the settings lock: reads the setting into a zeroed record, lets change alter it,
// stores it; gives the record and the store's error. Every write of the setting goes here.
base::Result<JfSettings> jfUpdate(App& app, const std::function<void(JfSettings&)>& change);

// The local path of a Jellyfin path: backslashes made slashes, the first folder whose `from`
// (backslashes made slashes, without trailing slashes, plus one slash) starts it, byte for
// byte; its `to` in the form a source stores it, then the rest. None when no folder matches.
std::optional<std::string> jfLocalPath(std::string_view jfPath, const std::vector<JfFolder>& folders);

// The outcome of a bootstrap: the folders handled (added, or sources already), the hints
// written, and the error that ended it.
struct JfBooted {
  int64_t sources = 0, hints = 0;
  std::optional<base::Error> error;
};
// Each folder a source (one already is counted), a rule per folder seen under another path
// added to the pending import, a hint for every path of an item with usable ids (one
// transaction), Jellyfin's metadata language and country adopted, the progress state cleared
// and the pending import stored in place of any earlier one.
JfBooted jfBootstrap(App& app, const JfRaw& raw, const std::vector<JfFolder>& folders, JfPending pending);
// What the pending import is at; none when there is none.
std::optional<JFPending> jfPendingNow(App& app);
// All media rows and those whose identification is pending, by one read (0 and 0 on failure).
std::pair<int64_t, int64_t> jfLibraryRead(App& app);
// One turn of the loop "Jellyfin import": the pending import run once the library is ready,
// under the import lock (only tried), retried with the growing pause while Jellyfin cannot be
// read or the run fails, marked invalid for good when its choices no longer hold.
void jfPendingRun(App& app);

}  // namespace brindel::server
