// The indexers: their rows, the Torznab endpoints each stands for (itself, or one per torrent
// indexer of a Prowlarr; none for a feed), their latest releases, their checks, and the masking
// of the secrets in their addresses.
//
// Threads: any. latestOf and prowlarrIndexers run one task per endpoint and wait for all of
// them; checkIndexer changes the record it is given, which no other task may use meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "server/indexers/torznab.h"

namespace brindel::server {

class App;

// One torrent indexer of a Prowlarr, as its check last read it.
struct SubIndexer {
  int id = 0;  // its id at Prowlarr
  std::string name;
  IndexerCaps caps;
  std::string lang;  // a base language code; empty when Prowlarr gives none
  bool operator==(const SubIndexer&) const = default;
};
void to_json(base::Json& j, const SubIndexer& s);
void from_json(const base::Json& j, SubIndexer& s);

// A row of indexers, or one endpoint made from it. The JSON form carries has_key, never the
// key, and the address as stored: pages show it through shownURL.
struct Indexer {
  int64_t id = 0;            // an endpoint of a Prowlarr keeps the Prowlarr's row id
  std::string kind;          // "torznab", "prowlarr" or "rss"
  std::string name;          // the name in every message
  std::string url;
  std::string key;           // never sent
  bool hasKey = false;
  bool enabled = false;
  IndexerCaps caps;
  std::string error;         // its check's reason key, else its feed's, else empty
  int64_t checkedAt = 0;
  std::string lang;
  std::vector<SubIndexer> subs;
  std::string via;           // an endpoint of a Prowlarr: that indexer's name; never sent
};
void to_json(base::Json& j, const Indexer& ix);

// The mask that stands for a secret's value in a shown address: four bullets.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// Whether a query parameter's value is a secret: passkey, apikey, api_key, key, token, in any case.
bool secretParam(std::string_view name);

// Every row (or only the enabled ones) by id; a failed read is logged and gives none.
std::vector<Indexer> loadIndexers(App& app, bool enabledOnly);
// The enabled torrent indexers of a Prowlarr's indexer list (GET /api/v1/indexer), in its
// order; the decoder's reason when the body is not a JSON list.
struct ProwlarrEntry {
  int id = 0;
  std::string name;
  std::string language;
};
base::Result<std::vector<ProwlarrEntry>> prowlarrList(std::string_view body);
// Where searches go: none for a feed, one per torrent indexer of a Prowlarr, else itself.
std::vector<Indexer> endpoints(const Indexer& ix);
// The enabled torrent indexers of a Prowlarr whose capabilities read, in Prowlarr's order.
base::Result<std::vector<SubIndexer>> prowlarrIndexers(App& app, const base::Context& ctx, const Indexer& ix);
// The latest releases of every endpoint (a feed: its items), joined in the endpoints' order;
// an error only when nothing came and some endpoint failed (every failure, one per line).
base::Result<std::vector<TorznabItem>> latestOf(App& app, const base::Context& ctx, const Indexer& ix);
// Checks the indexer (its capabilities, its Prowlarr's indexers, or its feed), stores the
// outcome in its row and in the record, journals a change of its answering; the failure.
std::optional<base::Error> checkIndexer(App& app, const base::Context& ctx, Indexer& ix);
// The address with the value of every secret parameter replaced by kMask.
std::string shownURL(std::string_view address);
// A text to store or show that may hold addresses (an error, a log line): every address in it
// keeps its scheme and host and loses its user, path and query (kMask in their place), and a
// secret parameter outside an address ("apikey=…") has its value replaced by kMask.
std::string shownText(std::string_view text);
// An indexer's error as stored and shown: as shownText, but its addresses keep their path (the
// indexers' list shows the address whole but for its secret parameters, so the path tells the
// administrator which address failed); only their user and their secret parameters' values go.
std::string shownIndexerText(std::string_view text);
// The error's text without the indexer's name before it ("One: HTTP 500" is "HTTP 500"), on
// every line: shown beside that name already (the journal's line, the search's errors by
// endpoint, the check's reason key), it would read twice.
std::string withoutName(std::string_view name, std::string_view text);
// The check reason key (checkWhy) of an indexer's failure, the name in it once, stored as
// shownIndexerText gives it: what its row's error and rss_error hold.
std::string indexerWhy(const Indexer& ix, const base::Error& failure);
// The address to store when the administrator saves a possibly masked one: masked values
// restored from the stored address; the API error 400 "this address leads to another server:
// type its key again" when a masked address names another host.
base::Result<std::string> givenURL(std::string_view typed, std::string_view stored);

}  // namespace brindel::server
