// The import from a Jellyfin server: its client (an address, an API key and the server's
// version; authenticated GETs that answer JSON or bytes, item queries in pages), the one read
// of everything the import needs into one model (`jfRaw`, cached per process for 15 minutes),
// and the setting "jellyfin" that keeps the connection, written only through `jfUpdate`.
//
// The API key travels only in the Authorization header: no error text made here carries it.
// Threads: a `jfClient` is a value without state, used by any number of tasks at once; a
// `jfRaw` returned by `jfFetch` or `jfRead` is read-only and may be shared.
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
#include "base/json.h"

namespace brindel::meta {
class TMDB;
}
namespace brindel::db {
class Dbtx;
}

namespace brindel::server {

class App;

// Query parameters of a request to Jellyfin, sent in key order.
using jfQuery = std::map<std::string, std::string>;

struct jfInfo {
  std::string ID;          // Id
  std::string ServerName;  // ServerName
  std::string Version;     // Version
};

struct jfMediaSource {
  std::string Path;
  int64_t Size = 0;
};

struct jfUserData {
  bool Played = false;
  int64_t PlaybackPositionTicks = 0;
  std::string LastPlayedDate;
  bool IsFavorite = false;
};

// One item as Jellyfin sends it (members read by their JSON names: Id, Name, Type, Path,
// SeriesName, SeriesId, ProductionYear, ParentIndexNumber, IndexNumber, IndexNumberEnd,
// ProviderIds, MediaSources, UserData).
struct jfItemDto {
  std::string ID, Name, Type, Path, SeriesName, SeriesID;
  int ProductionYear = 0, ParentIndexNumber = 0, IndexNumber = 0, IndexNumberEnd = 0;
  std::map<std::string, std::string> ProviderIds;
  std::vector<jfMediaSource> MediaSources;
  std::optional<jfUserData> UserData;  // absent when the query names no user
};
jfItemDto jfItemOf(const base::Json& j);

// One page of an item query (Items, TotalRecordCount).
struct jfItemsDto {
  std::vector<jfItemDto> Items;
  int64_t Total = 0;
};

class jfClient {
 public:
  std::string base;     // scheme, host, optional port and path; never a trailing slash
  std::string key;      // the API key
  std::string version;  // the server's version text; empty while not read

  // One authenticated GET of base + path (+ "?" and the query when it has parameters),
  // decoded as JSON (at most 64 MiB; texts with invalid UTF-8 read with U+FFFD). Errors:
  // "Jellyfin cannot be reached: …", 400 "Jellyfin refused the key: …" on 401 and 403,
  // "Jellyfin answered <status line> to <path>" on any other status but 200.
  base::Result<base::Json> get(const base::Context& ctx, const jfQuery& query, std::string_view path) const;
  // The same for raw bytes (a picture): the body cut at 8 MiB without error.
  base::Result<std::string> getBytes(const base::Context& ctx, const jfQuery& query, std::string_view path) const;
  // Pages the item query (Fields, EnableImages, StartIndex, Limit 300 set on the caller's
  // query, which keeps them) and calls each with every item in the order received. Stops on
  // an empty page, at TotalRecordCount, or on a page that brings no item id not received yet
  // (a server that ignores StartIndex).
  base::Result<void> items(const base::Context& ctx, jfQuery& query, std::string_view path,
                           const std::function<void(const jfItemDto&)>& each) const;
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
struct jfConnected {
  jfClient client;
  jfInfo info;
};
base::Result<jfConnected> jfConnect(const base::Context& ctx, std::string_view address, std::string_view key);

// Unix seconds of an RFC 3339 time with optional fractions; 0 when empty or not parsed.
int64_t jfTime(std::string_view text);
// The trimmed value of the first key equal to the name without regard to case; "" if none.
std::string providerID(const std::map<std::string, std::string>& ids, std::string_view name);

// ---- the read ----

struct jfLibrary {
  std::string Name;                // name
  std::vector<std::string> Paths;  // paths
};

struct jfUser {
  std::string ID{}, Name{};
  bool Admin = false, Disabled = false, Restricted = false, Image = false;
  std::string Audio{}, Subs{}, SubMode{};
};

struct jfItem {
  std::string ID{}, Type{}, Name{}, SeriesName{}, SeriesID{};
  int Year = 0, Season = 0, Episode = 0, EpisodeEnd = 0;
  std::vector<std::string> Paths{};
  std::vector<int64_t> Sizes{};  // in step with Paths; 0 when Jellyfin gave none
  std::string Tmdb{}, Imdb{}, Tvdb{};
};

struct jfData {
  bool Played = false;
  double Pos = 0;  // seconds
  int64_t At = 0;  // Unix seconds of the last play; 0 when none
  bool Fav = false;
};

struct jfCollection {
  std::string ID, Name;
  int64_t Tmdb = 0;
  std::vector<std::string> Items;  // members of type Movie or Series, in the order served
};

struct jfRaw {
  jfClient client;
  jfInfo info;
  std::vector<jfLibrary> libraries;
  std::vector<jfUser> users;
  std::map<std::string, jfItem> items;
  std::map<std::string, std::map<std::string, jfData>> data;  // user id → item id → state
  std::vector<jfCollection> collections;
  std::string lang, country;
  base::SysTime at{};

  // The item's entry, made when missing, overwritten with what was sent (the last answer
  // wins); its paths rebuilt from MediaSources, then Path with size 0, without repeats.
  jfItem& keep(const jfItemDto& d);
};

// Reads everything in one pass (see docs/import.md for the requests); the first error ends it.
base::Result<std::shared_ptr<const jfRaw>> jfFetch(const base::Context& ctx, App& app, std::string_view address,
                                                   std::string_view key);
// The read of the stored connection: 400 "connect Brindel to Jellyfin first" without url or
// key; served from the cache for 900 s on the App's clock for the same url and key unless
// forced; one read at a time; a failure leaves the cache as it was.
base::Result<std::shared_ptr<const jfRaw>> jfRead(const base::Context& ctx, App& app, bool force);
// Drops the cached read (the connection was removed).
void jfDropRead(App& app);

// ---- matching the read to the library ----

// One local file as the matching sees it: its media and the work it is placed on (the film's
// title id, or the episode id for a file of a series; 0 when placed on nothing).
struct brFile {
  int64_t media = 0;
  int64_t work = 0;
};

// A prefix rule from Jellyfin's paths to ours (JSON from, to, count: left out when 0).
struct jfRule {
  std::string From, To;
  int64_t Count = 0;  // the files that voted for a guessed rule
  bool operator==(const jfRule&) const = default;
};
base::Json jfRuleJSON(const jfRule& r);
// The rules of a JSON list (members from, to, count; anything else ignored).
std::vector<jfRule> jfRulesOf(const base::Json& list);

// The outcome for one item. how: "path", "moved", "name", "tmdb", "imdb" or empty; reason:
// "unidentified" (a file found, placed on nothing), "tvdb" or "missing" (nothing found).
struct jfMatch {
  int64_t media = 0;
  int64_t work = 0;
  std::string how;
  bool check = false;  // found by numbers in a series numbered otherwise than as aired
  std::string reason;
};

// The library as the matching sees it, made by `loadLib` and never changed afterwards.
struct brLib {
  std::unordered_map<std::string, brFile> path;  // stored source path → file
  // Lower-cased path → the stored paths of that form; ordered, so that the folders of a
  // series are walked as a prefix range.
  std::map<std::string, std::vector<std::string>> lower;
  std::unordered_map<std::string, std::vector<std::string>> tail;  // tailKey → stored paths
  std::unordered_map<std::string, brFile> byName;  // lower-case name, NUL, size in decimal
  std::unordered_map<std::string, int64_t> movie, series;  // "tmdb:<id>" / "imdb:<id>" → title
  std::map<std::tuple<int64_t, int, int>, int64_t> episode;  // (series, season, number) of TMDB cuts
  std::unordered_map<int64_t, std::string> order;  // series → numbering ("aired" when none chosen)
  std::unordered_map<int64_t, int64_t> main;       // film title or episode → the media that plays it
  std::unordered_map<int64_t, int64_t> root;       // episode → its series title

  struct Found {
    brFile file;
    std::string how;  // "path" or "moved"
    bool found = false;
  };
  // A Jellyfin path (compared as text only): exactly, then by its unique lower-case form,
  // then through each rule in order.
  Found byPath(std::string_view jfPath, const std::vector<jfRule>& rules) const;
  jfMatch match(const jfRaw& raw, const jfItem& item, const std::vector<jfRule>& rules) const;
};

// Four reads of the database (a failed read logs and leaves its maps short).
brLib loadLib(App& app);
// The rules that the files both sides hold vote for, most votes first.
std::vector<jfRule> guessRules(const jfRaw& raw, const brLib& lib);
// "%s (%d)" for a film with a year, "%s S%02dE%02d" for an episode, else the name.
std::string jfTitle(const jfItem& item);
// The path lower-cased with slashes for backslashes, from after its second-to-last slash.
std::string tailKey(std::string_view path);

struct jfMatched {
  brLib lib;
  std::map<std::string, jfMatch> matches;  // every item of the read
  std::vector<jfRule> rules;               // the rules used
  bool guessed = false;                    // no list was given: the rules were guessed
};
// Matches every item; rules absent are guessed, an empty list means none.
jfMatched matchAll(App& app, const jfRaw& raw, const std::optional<std::vector<jfRule>>& rules);

// ---- identification by Jellyfin's ids ----

// What Jellyfin knows of one file (JSON kind, tmdb, imdb, series_tmdb, series_imdb,
// series_tvdb, more, label; empty members and a zero `more` left out).
struct jfHint {
  std::string Kind{};  // "movie" or "episode"
  std::string Tmdb{}, Imdb{}, SeriesTmdb{}, SeriesImdb{}, SeriesTvdb{};
  int64_t More = 0;  // further episodes the file holds after its first
  std::string Label{};
};
base::Json jfHintJSON(const jfHint& h);
std::optional<jfHint> jfHintFromJSON(const base::Json& j);
// The item's hint and whether it is usable (a film with an id; an episode with its own TMDB
// id whose series is in the read with at least one id).
std::pair<jfHint, bool> jfHintOf(const jfRaw& raw, const jfItem& item);
// The stored hint of one of the file's paths (table jellyfin_hints), by its fingerprint.
std::optional<jfHint> jfHintFor(App& app, std::string_view fp);

// One file whose identification Jellyfin's ids would set ("apply"), change ("disagree",
// with `Differ` "movie", "series" or "episode"), or cannot ("tvdb": an episode known by
// TVDB ids only).
struct jfIdent {
  std::string Item{};
  int64_t Media = 0;
  std::string Path{}, Kind{}, State{}, Brindel{}, Jellyfin{}, Differ{}, Series{};
};
base::Json jfIdentJSON(const jfIdent& i);
// One report per media at most; files identified by hand are left out. No fixed order.
std::vector<jfIdent> jfIdents(App& app, const jfRaw& raw, const brLib& lib, const std::vector<jfRule>& rules);

// ---- the preview and the choices ----

// What to do with one Jellyfin user (JSON id, action, parent, target, username; all written).
// action: "new" (username), "profile" (parent "u:<local account id>" or "jf:<Jellyfin user
// id made an account by the same import>"), "merge" (target: a local user) or "skip".
struct jfChoice {
  std::string ID{}, Action{}, Parent{};
  int64_t Target = 0;
  std::string Username{};
};
base::Json jfChoiceJSON(const jfChoice& c);
jfChoice jfChoiceOf(const base::Json& j);

struct jfPlan {
  std::string ID{}, Name{};
  bool Admin = false, Disabled = false, Restricted = false, Image = false;
  std::string Action{}, Parent{};
  int64_t Target = 0;
  std::string Username{};
  int64_t Linked = 0;
  int64_t Played = 0, PlayedFound = 0, Resume = 0, ResumeFound = 0, Favs = 0, FavsFound = 0;
};

struct jfBrUser {
  int64_t ID = 0;
  std::string Username, Name;
  int64_t Account = 0;  // the account of a profile; 0 for an account
  std::string Photo, Color;
};

struct jfCollectionView {
  std::string ID, Name;
  int64_t Items = 0, Found = 0;
  bool Exists = false;
};

struct jfMissing {
  std::string Title, Path, Reason;
  int64_t Users = 0;
};

struct jfIdentView {
  int64_t Movies = 0, Episodes = 0, TVDB = 0;
  std::vector<jfIdent> Disagree;
};

struct jfPreview {
  std::string Server, Version;
  std::vector<jfLibrary> Libraries;
  std::vector<jfRule> Rules;
  bool Guessed = false;
  std::vector<jfPlan> Users;
  std::vector<jfBrUser> Brindel;
  std::vector<jfCollectionView> Collections;
  std::vector<jfMissing> Missing, Check;  // by title in byte order, 1000 at most each
  jfIdentView Identify;
  std::string Lang, Country;
  int64_t Items = 0, ByPath = 0, ByName = 0, ByIDs = 0, NotFound = 0, Waiting = 0;
};
base::Json jfPreviewJSON(const jfPreview& p);  // lists never null

// What an import would bring over; reads only (a failed read leaves its part empty).
jfPreview buildPreview(App& app, const jfRaw& raw, const std::optional<std::vector<jfRule>>& rules);
// The choices by Jellyfin user id, a user without one skipped; the first refusal as an API
// error (400 or 409, see docs/import.md). Writes nothing.
base::Result<std::map<std::string, jfChoice>> jfValidate(App& app, const jfRaw& raw, const std::vector<jfChoice>& choices);
// The user's account: its parent when it is a profile, else the id itself (also when missing).
int64_t accountOf(App& app, int64_t user);
// A language preference as a list of one canonical tag; empty for "", "und" or nothing.
std::vector<std::string> jfLangs(std::string_view text);

// Where the file goes by its hint, in the version of its edition (as its file name says it):
// a film imported by its TMDB id (found from its IMDb id when it has none), its edition's slot;
// an episode's series imported, its episode found by TMDB id in the series' TMDB cut (the
// listing run in place once when the cut has no TMDB episode at all), the slots of it and of
// the `More` episodes after it. Errors: "TMDB does not know it", "TMDB does not know its
// series", "TMDB lists no such episode", and those of TMDB and of importing in their words.
// Attaching the file to the slots is the caller's step.
base::Result<std::vector<int64_t>> jfPlace(const base::Context& ctx, App& app, meta::TMDB& tmdb,
                                           std::string_view edition, const jfHint& hint);

// The outcome of `jfIdentify`: the files placed, and one text per failure ("label: error").
struct jfIdentified {
  int64_t placed = 0;
  std::vector<std::string> errors;
};
// Places the files Jellyfin's ids would identify, and those whose disagreement the
// administrator settled Jellyfin's way (their item ids in `take`), all attached at once
// (identified by hand). Without a TMDB key: 0 and "identification: TMDB key not configured".
jfIdentified jfIdentify(const base::Context& ctx, App& app, const jfRaw& raw, const std::vector<jfRule>& rules,
                        const std::set<std::string>& take);

// ---- the import run ----

// The summary of an import, kept as `last` of the setting "jellyfin". Counts and names only:
// no secret (a sign-in link's token) ever reaches it.
struct jfReport {
  int64_t At = 0;  // Unix seconds when the backup was done and the changes began
  int64_t Accounts = 0, Profiles = 0, Merged = 0;
  int64_t Watched = 0, Progress = 0, Favorites = 0, Collections = 0;
  int64_t Identified = 0;
  int64_t Waiting = 0;  // distinct items of the users' viewing data whose match has a reason
  std::string Backup;   // the backup's file name, without folder
  std::vector<std::string> Errors;  // one line per failure that did not stop the run
};
// JSON at, accounts, profiles, merged, watched, progress, favorites, collections, identified,
// waiting, backup, errors (left out when empty).
base::Json jfReportJSON(const jfReport& r);

// The progress state of the process's Jellyfin work: the step under way ("backup",
// "identify", "users", "watched", "collections"; "unreachable" or "failed" after a failed
// attempt of the pending import; "" when idle), the error that set it, and the back-off of
// the pending import (next: the earliest time it may try again; zero when none).
struct jfProgress {
  std::string step, error;
  base::SysTime next{};
  base::Duration backoff{};
};
// Sets the step and clears the error. With an error: its text, the back-off doubled within
// 60 s and 1 h, next = now + back-off. Without one and with an empty step: next and back-off
// reset; with a step: kept.
void jfSay(App& app, std::string_view step, const base::Error* error = nullptr);
jfProgress jfProgressOf(App& app);

// The import lock: one import at a time, only ever tried without waiting (the import route
// answers 409, the pending import skips its turn). The holder releases it, from any thread.
bool jfTryImportLock(App& app);
void jfImportUnlock(App& app);

// What the viewing state of one item brought: watched rows added, progress rows written,
// favourites added.
struct jfStateCounts {
  int64_t watched = 0, progress = 0, favorites = 0;
};

// One Jellyfin user into the open transaction, by its choice: "new" makes an account (no
// password: its sign-in link gives one), "merge" writes nothing and gives the target, "profile"
// makes a profile of the account ("jf:" parents by the ids of this run, in `local`; none:
// "its account was not imported"), raising the account's max_profiles when the profile would
// not fit. The local user's id.
base::Result<int64_t> jfUserIn(db::Dbtx& tx, App& app, const std::map<std::string, int64_t>& local,
                               std::string_view uiLang, const jfUser& user, const jfChoice& choice);
// One item's viewing state for the local user, in the open transaction: the favourite, then a
// position (a title not watched, not nearly done: the placement that covers it, replaced only
// by a later time) or the watched marks (a film and its main cut's episode; episodes by ids
// across a multi-episode item, or every episode the file is placed on). `now` stands for the
// time of an item never played.
base::Result<jfStateCounts> jfStateIn(db::Dbtx& tx, int64_t user, const jfItem& item, const jfData& data,
                                      const brLib& lib, const jfMatch& match, int64_t now);
// The Jellyfin user's picture as the local user's photo, unless it has one: the centred square
// scaled to 64..512 pixels, JPEG. Every failure is silent (a picture announcing more than
// 8192 pixels on a side is not decoded at all).
void jfPhoto(const base::Context& ctx, App& app, const jfClient& client, std::string_view jfUserID, int64_t user);

// The run. Refused choices and a failed backup are its only errors ("no backup could be taken,
// nothing was imported: " + cause), and leave the database as it was; every later failure is a
// line of the report's errors. The take set, when given, adds the identification step. The
// context bounds the requests to Jellyfin and TMDB, not the writes. The caller holds the import
// lock; the step is left at "collections".
base::Result<jfReport> jfImport(const base::Context& ctx, App& app, const jfRaw& raw, const std::vector<jfChoice>& choices,
                                const std::optional<std::set<std::string>>& take, const std::vector<jfRule>& rules,
                                const std::vector<std::string>& collections, std::string_view uiLang);

// What the import needs of the episode listing (the "episodes" job's work on a series, run in
// place). Unset while that job is not built: a series never listed then gives "TMDB lists no
// such episode".
struct jfSeams {
  std::function<base::Result<void>(const base::Context&, App&, meta::TMDB&, int64_t series)> syncEpisodes;
};
jfSeams& jfSeamsOf(App& app);

// ---- starting a new server from Jellyfin ----

// The import that waits until the library is scanned and identified (the member `pending` of
// the setting "jellyfin"; JSON users, rules, collections, ui, and invalid left out when empty).
struct jfPending {
  std::vector<jfChoice> Users{};
  std::vector<jfRule> Rules{};  // one per folder seen from here under another path
  std::vector<std::string> Collections{};
  std::string UI{};       // the interface language of new accounts
  std::string Invalid{};  // why its choices no longer hold: it never runs again
};
base::Json jfPendingJSON(const jfPending& p);
jfPending jfPendingOf(const base::Json& j);

// One of Jellyfin's folders and where this server sees it; mode as a source's.
struct jfFolder {
  std::string From, To, Mode;
};

// What GET …/pending answers (JSON step, done, total, error, next; each left out when empty).
// step: "invalid", a step of the progress state, "library" (done of total media identified or
// given up) or "folders" (no media yet).
struct JFPending {
  std::string Step;
  int64_t Done = 0, Total = 0;
  std::string Error;
  int64_t Next = 0;  // Unix seconds of the next try, for "unreachable" and "failed"
};
base::Json JFPendingJSON(const JFPending& p);

// ---- the setting "jellyfin" ----

struct jfSettings {
  std::string URL, Key, ID, Server, Version;  // url, key, id, server, version
  std::optional<base::Json> Last;     // last: the last import's report, left out when absent
  std::optional<jfPending> Pending;   // pending: the import waiting for identification
};
base::Json jfSettingsJSON(const jfSettings& s);
jfSettings jfSettingsOf(const base::Json& j);
// The stored setting (zeroed when missing or unreadable).
jfSettings jfStored(App& app);
// Under the settings lock: reads the setting into a zeroed record, lets change alter it,
// stores it; gives the record and the store's error. Every write of the setting goes here.
base::Result<jfSettings> jfUpdate(App& app, const std::function<void(jfSettings&)>& change);

// The local path of a Jellyfin path: backslashes made slashes, the first folder whose `from`
// (backslashes made slashes, without trailing slashes, plus one slash) starts it, byte for
// byte; its `to` in the form a source stores it, then the rest. None when no folder matches.
std::optional<std::string> jfLocalPath(std::string_view jfPath, const std::vector<jfFolder>& folders);

// The outcome of a bootstrap: the folders handled (added, or sources already), the hints
// written, and the error that ended it.
struct jfBooted {
  int64_t sources = 0, hints = 0;
  std::optional<base::Error> error;
};
// Each folder a source (one already is counted), a rule per folder seen under another path
// added to the pending import, a hint for every path of an item with usable ids (one
// transaction), Jellyfin's metadata language and country adopted, the progress state cleared
// and the pending import stored in place of any earlier one.
jfBooted jfBootstrap(App& app, const jfRaw& raw, const std::vector<jfFolder>& folders, jfPending pending);
// What the pending import is at; none when there is none.
std::optional<JFPending> jfPendingNow(App& app);
// All media rows and those whose identification is pending, by one read (0 and 0 on failure).
std::pair<int64_t, int64_t> jfLibraryRead(App& app);
// One turn of the loop "Jellyfin import": the pending import run once the library is ready,
// under the import lock (only tried), retried with the growing pause while Jellyfin cannot be
// read or the run fails, marked invalid for good when its choices no longer hold.
void jfPendingRun(App& app);

}  // namespace brindel::server
