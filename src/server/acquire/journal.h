// The acquisitions journal: what the acquisitions did over the last 90 days and who did it,
// one entry per event, each carrying in its own data everything the Activity page shows of it
// (names included), so that it still reads well once its title, rule or indexer is gone.
//
// Threads: any. Every write is one statement on the App's writer and never fails its caller
// (a failed write is logged; acqLog then gives 0).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "http/mux.h"

namespace brindel::server {

class App;
struct Candidate;
struct Indexer;
struct User;
struct Wanted;

// Writes one entry (work id 0: none) with the value as its JSON data; the new entry's id, or 0
// when the insert failed (logged).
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

// The data of a "wanted" or "unwanted" entry: the title, and when a watch rule wanted it the
// rule's name, how the rule came to it, the release that brought it and, for a rule by taste,
// whose taste, alike to which title and how much. Every member but `title` is left out when
// empty.
struct AcqAdded {
  std::string title;
  std::string rule;
  std::string via;
  std::string release;
  std::string profile;
  std::string seed;
  double like = 0;  // 0 to 1
};
void to_json(base::Json& j, const AcqAdded& a);

// The data of a "found" entry: a watch rule's match taken, with the state it took ("wanted",
// "waiting" or "proposed"). `year`, `release`, `profile`, `seed` and `like` are left out when
// empty.
struct AcqFound {
  std::string title;
  int64_t year = 0;
  std::string rule;
  std::string via;
  std::string release;
  std::string state;
  std::string profile;
  std::string seed;
  double like = 0;
};
void to_json(base::Json& j, const AcqFound& f);

// The data of a "search" entry: why and how the title was searched ("feed", "search", "now",
// "sheet"), the releases given, those that fit with every language said, those that fit
// unsure, the release taken, and the error of every indexer endpoint that failed, by its
// label. The errors are stored through shownText (an indexer's error may echo its address and
// key). `unsure`, `taken` and `errors` are left out when empty.
struct AcqSearch {
  AcqTitle title;
  std::string reason;
  std::string via;
  int64_t results = 0;
  int64_t fits = 0;
  int64_t unsure = 0;
  std::string taken;
  std::map<std::string, std::string> errors;
};
void to_json(base::Json& j, const AcqSearch& s);

// Journals one search of the target w by its judged candidates (via "feed" and "search" are
// automatic): results, fits (unrefused, every language said) and unsure (unrefused, not every
// language said). When take is given and something fits, take runs after the entry is written
// and the name it returns becomes the entry's `taken`. An entry without a release taken is
// kept only when keep is set. The name taken, else empty.
using TakeAction = std::function<std::string()>;
std::string acqSearched(App& app, std::string_view reason, std::string_view via, const std::vector<Candidate>& cs,
                        const std::map<std::string, std::string>& errors, const Wanted& w, bool keep,
                        const TakeAction& take = {});
// How many of the candidates are not yet among the releases kept for w's key (by GUID).
int64_t unseen(App& app, const std::vector<Candidate>& cs, const Wanted& w);

// The data of a "grab" entry: a release taken (`size` in bytes and `indexer` left out when
// empty).
struct AcqGrab {
  AcqTitle title;
  std::string release;
  std::string reason;
  int64_t size = 0;
  std::string indexer;
};
void to_json(base::Json& j, const AcqGrab& g);

// The data of a "grab_end" entry: how a grab ended (`detail` left out when empty).
struct AcqGrabEnd {
  AcqTitle title;
  std::string release;
  std::string state;
  std::string detail;
};
void to_json(base::Json& j, const AcqGrabEnd& e);

// Records an indexer's answer (none: it answered) in the record's error, as shownText gives
// it, and journals a change between answering and failing: an "indexer" entry with the error
// when it stopped answering, without it when it answers again.
void indexerAnswered(App& app, Indexer& ix, const std::optional<base::Error>& failure);

// The shown name of a user: its name, else its user name; empty when no such user exists.
std::string profileName(App& app, int64_t userID);

// One "wanted" or "unwanted" entry per distinct title, in the order first given, made by the
// administrator `by`. A title wanted through a watch rule names the latest match that wanted
// it (its rule, `via`, release and likeness; for a rule by taste the profile and seed title).
void acqTitles(App& app, std::string_view by, std::string_view kind, const std::vector<int64_t>& workIDs);

// Deletes the entries older than 90 days (a failure is logged). Run once a day.
void acqPrune(App& app);

// What the Activity page asks: entries below `before` (0: no bound), of a group ("titles",
// "searches", "downloads", "watch"; anything else: every kind), by whom ("admin", "auto";
// anything else: both), holding a text in their data or their title's names ('' for any).
struct AcqLogAsk {
  int64_t before = 0;
  std::string group;
  std::string by;
  std::string q;
};

// One entry of the page: `work_id` left out when 0 (none, or its title deleted), `name` (the
// title's label now, in the reader's language) when empty; `data` as stored.
struct AcqEntry {
  int64_t id = 0;
  int64_t at = 0;
  std::string kind;
  bool automatic = false;
  int64_t work = 0;
  std::string name;
  base::Json data;
};
void to_json(base::Json& j, const AcqEntry& e);

struct AcqPage {
  std::vector<AcqEntry> entries;
  bool more = false;  // older entries are left; ask again with `before` = the last entry's id
};
// The newest 60 entries that meet the ask, their names in the language `lang` (then the
// metadata languages). A failed read gives an empty page (logged).
AcqPage acqLogPage(App& app, const AcqLogAsk& ask, std::string_view lang);

// GET /api/admin/acquisitions/activity (administrators; hidden by the acquisitions gate while
// acquisitions are off).
void apiAcqLog(App& app, http::Mux& mux);

}  // namespace brindel::server
