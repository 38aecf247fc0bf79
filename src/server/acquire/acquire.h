// The acquisitions' shared services: the journal's writer, an indexer's answers journalled,
// the release blocklist, and the asking of every enabled indexer at once.
//
// Threads: any. Journal and blocklist writes are single statements on the App's writer;
// askIndexers runs one task per endpoint and returns when all of them ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "server/indexers/indexers.h"

namespace brindel::server {

class App;

// Writes one journal entry (work id 0: none) with the value as its JSON data; the new entry's
// id, or 0 when the insert failed (logged).
int64_t acqLog(App& app, std::string_view kind, int64_t workID, bool automatic, const base::Json& value);
// An entry made by the administrator: auto 0, the value's members with `by` = the acting
// administrator's display name added when it is not empty (a value that is no object is
// written as it is).
int64_t acqBy(App& app, std::string_view by, std::string_view kind, int64_t workID, const base::Json& value);

// "S02" for a season alone, "S02E05" with an episode ("S12E105" past 99); empty without a
// season (0 or less).
std::string seCode(int64_t season, int64_t episode);

// How an entry names its title: the title's label in the metadata languages and the season
// and episode concerned (`se` left out when empty).
struct AcqTitle {
  std::string title;
  std::string se;
};
void to_json(base::Json& j, const AcqTitle& t);
// The label of the work and seCode(season, episode).
AcqTitle acqTitleOf(App& app, int64_t workID, int64_t season, int64_t episode);

// The data of a "grab_end" entry: how a grab ended (`detail` left out when empty).
struct AcqGrabEnd {
  AcqTitle title;
  std::string release;
  std::string state;
  std::string detail;
};
void to_json(base::Json& j, const AcqGrabEnd& e);

// Records an indexer's answer (none: it answered) in the record's error and journals a change
// between answering and failing: an "indexer" entry with the error's text when it stopped
// answering, without it when it answers again.
void indexerAnswered(App& app, Indexer& ix, const std::optional<base::Error>& failure);

// Blocklists a release under its guid and its info hash, each only when not empty; a key
// blocked again takes the new name, reason and time. Failed writes are logged.
void block(App& app, std::string_view guid, std::string_view infohash, std::string_view name, std::string_view reason);
// Every blocklist key with its origin: "you" when its reason holds "by the administrator",
// else "brindel".
std::map<std::string, std::string> blocklist(App& app);

// What one search of every enabled indexer gave: one item per release, the indexers' names by
// id, and the error of every endpoint that gave nothing, by its label ("name · via").
struct IndexerAnswers {
  std::vector<TorznabItem> items;
  std::map<int64_t, std::string> names;
  std::map<std::string, std::string> errors;
};
// Asks every endpoint of the enabled indexers the queries, each endpoint in a task of its own
// within 45 s; a query an endpoint can ask by id is asked once more by text.
IndexerAnswers askIndexers(App& app, const base::Context& ctx, const std::vector<torznabQuery>& queries);
// One item per info hash (else per GUID): the first one's place, the most seeders' item.
std::vector<TorznabItem> oneEach(std::vector<TorznabItem> items);

}  // namespace brindel::server
