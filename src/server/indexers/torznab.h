// The server's Torznab client: the capabilities of one endpoint, its searches by id or by text,
// its latest releases, the items of its answers, and the .torrent file of a chosen release,
// fetched without ever being led into this machine's own network.
//
// Threads: any number of tasks call these at once. Requests to one address are paced by the
// App's indexer turns (IndexersState): one at a time, each starting at least a second after
// the previous one's answer was read. Nothing here writes to the database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"

namespace brindel::server {

class App;
struct Indexer;

// One release of an indexer's answer. lang, guid, link, magnet and cats never leave the server.
struct TorznabItem {
  int64_t indexer = 0;   // the indexers row that answered (a Prowlarr's own row for its indexers)
  std::string via;       // the Prowlarr indexer that answered; empty otherwise
  std::string lang;      // the endpoint's language (a base code), empty when not said
  std::string title;
  std::string guid;      // the item's identity at its indexer; else its info hash, else its link
  std::string link;      // the .torrent file's address; empty when only a magnet is offered
  std::string magnet;
  std::string infoHash;  // 40 lower-case hexadecimal digits, when known
  int64_t size = 0;      // bytes; 0 unknown
  int seeders = -1;      // -1 unknown
  int leechers = -1;     // -1 unknown
  int files = -1;        // -1 not said
  int64_t published = 0; // Unix seconds; 0 unreadable
  int tmdb = 0;
  std::string imdb;      // "tt%07d"
  std::vector<int> cats; // Torznab categories in the answer's order
  bool freeleech = false;
};
void to_json(base::Json& j, const TorznabItem& it);

// What an endpoint can be asked, from its t=caps answer. An absent list of a search kind: that
// search is not available. Stored as JSON with empty lists left out, so a kind available
// without any parameter counts as unavailable once stored.
struct IndexerCaps {
  bool search = false;
  std::optional<std::vector<std::string>> movie;  // lower-cased parameter names
  std::optional<std::vector<std::string>> tv;
  std::vector<int> movieCats;  // 2000–2999 and their sub-categories
  std::vector<int> tvCats;     // 5000–5999 and their sub-categories
  int limit = 0;
  int items = 0;  // an RSS feed's items at its last check
  bool operator==(const IndexerCaps&) const = default;
};
void to_json(base::Json& j, const IndexerCaps& c);
// Members that are missing or of another type are left as they are.
void from_json(const base::Json& j, IndexerCaps& c);

// One query to an indexer: a film ("movie") or an episode, season or series ("tv").
struct TorznabQuery {
  std::string kind;  // "movie" or "tv"
  int tmdb = 0;      // 0: none
  std::string imdb;  // "": none
  std::string title;
  int year = 0;
  int season = 0;
  int episode = 0;
};

// Query parameters by name; a name given replaces all values of that name in the address.
using TorznabParams = std::map<std::string, std::string>;

// One GET of the endpoint with the parameters (none: the address as it is, a feed): the API
// error 400 "an indexer's address starts with http:// or https://" for another scheme,
// nothing sent; the stored key as apikey; the endpoint's turn held until the answer is read
// (16 MiB at most); "<name>: <error element's text>", "<name>: HTTP <status>" or
// "<name>: <transport failure>" (its address without the query).
base::Result<std::string> torznabGet(App& app, const base::Context& ctx, const Indexer& endpoint,
                                     const std::optional<TorznabParams>& params);
// "<description> (<code>)" of an answer whose root element is error; empty otherwise.
std::string torznabError(std::string_view body);
// The capabilities of a t=caps answer; "not a Torznab answer: <reason>" when it is not one.
base::Result<IndexerCaps> parseTorznabCaps(std::string_view body);
// The items of a search or feed answer, each with indexer = id; "not a Torznab answer:
// <reason>" when the body is not XML or holds a number that is not one.
base::Result<std::vector<TorznabItem>> parseTorznab(std::string_view body, int64_t indexerID);
// torznabGet, parseTorznab with the endpoint's id, and each item's via and lang from it.
base::Result<std::vector<TorznabItem>> torznabItems(App& app, const base::Context& ctx, const Indexer& endpoint,
                                                    const std::optional<TorznabParams>& params);
// The info hash of a magnet link (its first xt of "urn:btih:" and 40 characters, lower-cased);
// empty otherwise (a base32 hash included).
std::string magnetHash(std::string_view magnet);
// Whether the endpoint asks this kind of query by id: its TV search's parameters for "tv",
// else its movie search's, holding tmdbid with a TMDB id above 0 or imdbid with an IMDb id.
bool byID(const Indexer& endpoint, std::string_view kind, int tmdb, std::string_view imdb);
// The title; a space and the year for a film with a year; " S%02d" and "E%02d" when season
// (and then episode) are above 0.
std::string queryText(const TorznabQuery& q);
// One search of the endpoint; no items and no error, without a request, when it can neither
// search this kind nor search by text.
base::Result<std::vector<TorznabItem>> indexerSearch(App& app, const base::Context& ctx, const Indexer& endpoint,
                                                     const TorznabQuery& query);
// The endpoint's latest releases in its film and TV categories.
base::Result<std::vector<TorznabItem>> indexerLatest(App& app, const base::Context& ctx, const Indexer& endpoint);
// "2000,5000"; "" for none.
std::string joinCats(const std::vector<int>& cats);
// The categories a request names: the top-level ones (multiples of 1000) and the indexer's own
// (100000 and above), else all of them.
std::vector<int> namedCats(const std::vector<int>& cats);
// The error with every address in its text cut before its "?", so that no message shows a
// query string (where keys and passkeys travel); its kind and causes stay behind it.
base::Error noQuery(const base::Error& e);
// The address's turn: waits until no other request to it runs and a second has passed since
// the previous one ended, or the context ends (its error, no turn held). The caller runs the
// release function once its answer is read.
base::Result<std::function<void()>> indexerWait(App& app, const base::Context& ctx, const std::string& address);
// The host of an address without port, lower-cased; "" when it does not parse.
std::string hostOf(std::string_view address);
// The dial guard of release fetches: the address (an IP, or "ip:port") must be an address of
// the Internet, else "<ip>: a release's link never leads to this machine or its network".
base::Result<void> notLocal(std::string_view address);
// The .torrent file or the magnet link of a release, at most one of them set (both empty for
// an item with neither a link nor a magnet). The fetch goes straight to the target (no proxy,
// no reuse), and every connection to a host other than the indexer's own is guarded by
// notLocal; a failed fetch gives the item's magnet when it has one.
struct ReleaseFile {
  std::string torrent;
  std::string magnet;
};
base::Result<ReleaseFile> releaseTorrent(App& app, const base::Context& ctx, const Indexer& indexer,
                                         const TorznabItem& item);

}  // namespace brindel::server
