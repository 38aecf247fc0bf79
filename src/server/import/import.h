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
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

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
  std::string ID, Name;
  bool Admin = false, Disabled = false, Restricted = false, Image = false;
  std::string Audio, Subs, SubMode;
};

struct jfItem {
  std::string ID, Type, Name, SeriesName, SeriesID;
  int Year = 0, Season = 0, Episode = 0, EpisodeEnd = 0;
  std::vector<std::string> Paths;
  std::vector<int64_t> Sizes;  // in step with Paths; 0 when Jellyfin gave none
  std::string Tmdb, Imdb, Tvdb;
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

// ---- the setting "jellyfin" ----

struct jfSettings {
  std::string URL, Key, ID, Server, Version;  // url, key, id, server, version
  std::optional<base::Json> Last;     // last: the last import's report, left out when absent
  std::optional<base::Json> Pending;  // pending: the import waiting for identification
};
base::Json jfSettingsJSON(const jfSettings& s);
jfSettings jfSettingsOf(const base::Json& j);
// The stored setting (zeroed when missing or unreadable).
jfSettings jfStored(App& app);
// Under the settings lock: reads the setting into a zeroed record, lets change alter it,
// stores it; gives the record and the store's error. Every write of the setting goes here.
base::Result<jfSettings> jfUpdate(App& app, const std::function<void(jfSettings&)>& change);

}  // namespace brindel::server
