// The models the personal suggestions are planned from: the library model (every playable
// film and series with what a score needs of it, shared by every viewer and kept 5 minutes
// under the memo key "library"), the viewer model (what one viewer likes, its taste half kept
// 60 seconds under "taste:" + the user id, the rest read afresh at each use), and the score
// of one title for one viewer.
//
// Nothing here fails: a read that fails is logged and gives fewer rows, and the model is built
// without them. A `library` is never changed once built, except its memo of titles alike (a
// map under its own lock); a `viewer` belongs to one request.
//
// Threads: any task. All times are Unix seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "taste/taste.h"

namespace brindel::server {

class App;
struct User;

// One title of the library model.
struct LibTitle {
  int64_t id = 0;
  int64_t collection = 0;
  std::string kind;   // "movie" or "series"
  double stars = 0;   // 0 when unrated
  taste::Title title; // empty without a sheet; without embedding when it has none
  std::string lang;   // the original language, "" when unknown
  int year = 0;
  int64_t arrived = 0;   // the latest arrival of its playable works
  int64_t news = 0;      // new since: its first arrival, or its latest season's
  bool season = false;   // news is a new season's arrival
  int64_t improved = 0;  // the latest better copy made more than a day after its work arrived
  bool boost = false;    // put forward and not expired at the model's time
};

// A playable film or series with what the audience condition reads of it.
struct ShownTitle {
  int64_t id = 0;
  std::optional<std::string> audience;
  std::optional<int64_t> ageAny;
};

// The playable films and series for every viewer outside worlds, in id order, for the ages'
// revision they were read at (kept under kShownKey, forgotten with the library).
struct ShownTitles {
  int64_t rev = -1;
  std::vector<ShownTitle> titles;
};

// Another title resembling one, and how much (0.78 to 1).
struct AlikeTitle {
  int64_t id = 0;
  double c = 0;
};

// The memo of alikeTo: two requests may compute one title's list at once, the later store wins.
struct AlikeMemo {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<const std::vector<AlikeTitle>>> lists;
};

struct Library {
  std::unordered_map<int64_t, LibTitle> titles;
  double mean = 6.5;  // mean of 2 × stars over the rated titles
  int64_t base = 0;   // median first arrival + 7 days; arrivals up to it are the first filling
  std::map<std::string, double> langs;  // share of each original language
  std::unordered_map<int64_t, std::vector<int64_t>> leads;   // first three cast members
  std::unordered_map<int64_t, std::vector<int64_t>> makers;  // directors
  std::unique_ptr<AlikeMemo> alike = std::make_unique<AlikeMemo>();

  // The titles alike to t (Alike ≥ 0.78), in no particular order; memoised per title for the
  // life of this library. Empty for a title not in the library.
  std::shared_ptr<const std::vector<AlikeTitle>> alikeTo(int64_t t) const;
};

// A titles resembling what the viewer watched: 3 × watched weight × likeness, the seed title.
struct Liked {
  double points = 0;
  int64_t seed = 0;
  double alike = 0;
};

// One row of impressions as read; a title without a row reads as all zero.
struct Impression {
  double unopened = 0;
  int64_t shownAt = 0;
  int64_t heroAt = 0;
  int heroes = 0;
  bool opened = false;
};

struct Viewer {
  // The taste half (tasteOf).
  std::unordered_map<int64_t, Liked> likes;
  std::map<std::string, double> langs;
  std::unordered_map<int64_t, bool> collections;
  std::unordered_map<int64_t, double> leads, makers;
  std::unordered_map<int64_t, double> seeds;  // watchedWeights
  // Read afresh by viewerOf.
  std::unordered_map<int64_t, int64_t> watched;  // title → latest watched mark
  std::unordered_set<int64_t> going;             // a film or episode in progress
  std::unordered_map<int64_t, int64_t> left;     // films left part-way → latest progress
  std::unordered_map<int64_t, Impression> seen;
  int64_t visit = 0;  // the start of the current visit
  int year = 0;       // the calendar year of the model's time in the server's zone
  // The kept taste half the fields above were copied from (viewerOf); none for a viewer built
  // otherwise.
  std::shared_ptr<const Viewer> tasteHalf;

  const Impression& impressionOf(int64_t title) const;
};

// The score of one title for one viewer: eight parts and their sum.
struct Scored {
  int64_t id = 0;
  double score = 0;
  double quality = 0;
  double taste = 0;
  double cast = 0;
  double language = 0;
  double collection = 0;
  double fresh = 0;
  double boost = 0;
  double rewatch = 0;
  int64_t like = 0;  // the watched title taste comes from
  double alike = 0;  // the likeness to it
  // From the LibTitle (the library the plan holds), for the rows; not written.
  std::string_view kind;
  int64_t news = 0;
  bool season = false;
  int64_t improved = 0;

  double affinity() const { return taste + cast + language + collection; }
};
// "id", "score", the parts, then "like" and "alike" when not 0.
void to_json(nlohmann::ordered_json& j, const Scored& s);

// What the playable works of one title say of its arrivals, and of its latest season.
struct Arrivals {
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kSeasonGap = 86400;  // a season is new when it came more than a day later
  int64_t first = kNone, last = 0;  // the works' arrived_at; kNone and 0 while none had one
  bool arrived = false;
  int64_t improved = 0;
  int64_t season = 0;           // the highest season above 0, 0 for none
  int64_t seasonFirst = kNone;  // that season's first arrival

  // One playable slot of the title: its work's arrival (known or not) and season, and when
  // the file playing it was made.
  void add(int64_t arrivedAt, bool known, int64_t season, int64_t made);
  void merge(const Arrivals& o);
  bool operator==(const Arrivals&) const = default;
};
using ArrivalMap = std::unordered_map<int64_t, Arrivals>;

// One title's row of works as the library model and the visible titles read it: each part
// absent when it could not be read.
struct TitleRow {
  int64_t id = 0;
  std::optional<LibTitle> title;  // without its arrivals and its boost (boostedAt)
  std::optional<ShownTitle> shown;
  bool boost = false;                // put forward…
  std::optional<double> boostUntil;  // …until then (none: for good)

  // Whether the title is put forward at that time (LibTitle::boost).
  bool boostedAt(int64_t now) const;
};
using TitleRows = std::vector<TitleRow>;  // in id order, one row per title

// Every title's row and arrivals as the latest pass left them, kept between library models
// (SuggestState::kept): a library forgotten through forgetLibraryOf reads again only the
// titles named since (a few per import), and the audiences and ages of every title when the
// ages were written since; the first model, one after any other forget of "library", and one
// computed because the kept model aged (nothing was forgotten: a change no hook names shows
// within the model's 5 minutes) read every title, but for the rows and the arrivals that no
// write since their latest whole read may have changed (titlesGen, slotsGen). One pass at a
// time (`pass`, held while a library is read); `mu` guards the rest and is held around the
// memo's forget, never while reading.
struct KeptLibrary {
  std::mutex pass;
  std::mutex mu;
  std::shared_ptr<const TitleRows> titles;    // none before the first pass
  std::shared_ptr<const ArrivalMap> arrivals;  // likewise
  int64_t agesRev = -1;                        // the ages' revision the titles' audiences were read at
  std::unordered_set<int64_t> stale;           // titles named since the latest pass began
  bool named = false;                          // forgetLibraryOf since the latest pass began
  bool whole = false;                          // another forget of "library" came between
  uint64_t forgets = 0;                        // forgetsOf("library") accounted for
  int64_t wholeAt = 0;                         // the latest pass over every title (Unix seconds)
  // When the kept model is due for a pass over every title (wholeAt + the model's life, Unix
  // seconds; none before a pass kept its titles): set with wholeAt, read by every home page's
  // libraryOf without the lock.
  std::atomic<int64_t> wholeDue{std::numeric_limits<int64_t>::max()};
  // The count of writes to what the slots' read reads (arrivalsGeneration) taken before the
  // latest read of every slot, of the handle `slotsDb`: while it stands still, a pass over
  // every title takes the kept arrivals instead of reading the slots again.
  std::optional<uint64_t> slotsGen;
  uint64_t slotsDb = 0;
  uint64_t slotReads = 0;  // reads of every slot so far
  // The same for the titles' rows (titlesGeneration, taken before the latest read of every
  // title's row): while it stands still, a pass over every title takes the kept rows. When it
  // moved, the pass reads again only the works rows written since `titlesMark` (DB::writeMark,
  // taken before the kept rows were last all brought up to date), when they are known and few
  // and no row was renumbered since (`titlesIdSets`: DB::setsOf("works.id")).
  std::optional<uint64_t> titlesGen;
  uint64_t titlesDb = 0;
  std::optional<uint64_t> titlesMark;
  uint64_t titlesIdSets = 0;
  uint64_t titleReads = 0;    // reads of every title's row so far
  uint64_t titleUpdates = 0;  // passes over every title that read only the rows written
  // The handle's write mark (DB::writeMark) taken before the kept rows' audiences and ages were
  // last all brought up to date: after the ages were written, a pass over named titles reads
  // again only the audiences of the works rows written since (DB::rowsWrittenSince), when they
  // are known and few.
  std::optional<uint64_t> shownMark;
  uint64_t shownReads = 0;  // reads of every title's audience by a pass over named titles
};

// Reads the model at time now; an empty library when the titles' query fails. With the
// suggestions' state installed, the titles' rows and arrivals come from and go to its
// KeptLibrary.
Library readLibrary(App& app, int64_t now);
// The kept model: "library", 5 minutes, served while a new one is computed. A model made
// from kept rows and arrivals last read whole more than 5 minutes ago is refreshed in the
// background.
std::shared_ptr<const Library> libraryOf(App& app);
// The library model forgotten after a change of the titles' files (the library room's
// HookSeams::forgetTitles): the next model reads again the rows and arrivals of these titles
// only, or every title once more than 2,000 were named since the latest pass.
void forgetLibraryOf(App& app, const std::vector<int64_t>& titles);
// Every title's arrivals read afresh in one pass over the slots (what a pass over every
// title gives; the tests compare the kept arrivals with it).
ArrivalMap readAllArrivals(App& app);
// What moves whenever a write through the handle may change what readAllArrivals reads: the
// count of writes to its columns of slots, media, works and cuts, rows added or removed
// included (DB::changesOf).
uint64_t arrivalsGeneration(const App& app);
// Every title's row read afresh (what a pass over every title reads when nothing is kept; the
// tests compare the kept rows with it).
TitleRows readAllTitleRows(App& app);
// What moves whenever a write through the handle may change what readAllTitleRows reads: the
// count of writes to its columns of works, rows added or removed included (DB::changesOf).
uint64_t titlesGeneration(const App& app);

// Title → how much the viewer watched it lately (60-day half-life since its latest progress),
// a favourite counting an hour.
std::unordered_map<int64_t, double> watchedWeights(App& app, int64_t user, int64_t now);
// The taste half of the viewer.
Viewer tasteOf(App& app, int64_t user, const Library& lib, int64_t now);
// Adds the titles resembling t to likes, each keeping its strongest seed.
void likesOf(Viewer& v, const Library& lib, int64_t t, double x);
// The whole viewer model; the taste half kept 60 s under "taste:" + the user id (computed
// from the library given, which a refresh in the background keeps alive).
Viewer viewerOf(App& app, const User& u, const std::shared_ptr<const Library>& lib, int64_t now, int64_t visit);

// The parts of a title's score that neither the time nor the viewer's marks change: they
// follow from the library and the viewer's taste half alone, so they are computed once per
// library and taste (scoredSuggestions keeps them) rather than at every planning.
struct FixedParts {
  double quality = 0, taste = 0, cast = 0, language = 0, collection = 0, boost = 0;
  int64_t like = 0;
  double alike = 0;
  double sum = 0;  // taste + cast + language + collection + quality, added in that order
};
FixedParts fixedParts(const LibTitle& t, const Library& lib, const Viewer& v);
// The score of t from its fixed parts at time now, with the viewer's marks (watched) and
// year; false when t must not be suggested (watched within the year).
bool timedPoints(const LibTitle& t, const FixedParts& f, const Viewer& v, int64_t now, Scored& out);
// The score of t (fixedParts, then timedPoints); false when t must not be suggested.
bool points(const LibTitle& t, const Library& lib, const Viewer& v, int64_t now, Scored& out);
// points, and false for a title in progress.
bool score(const LibTitle& t, const Library& lib, const Viewer& v, int64_t now, Scored& out);

// The decayed count of showings without opening (half-life two weeks); a showing within the
// current visit (begun at start) does not count yet.
double pastUnopened(const Impression& imp, int64_t start, int64_t now);

// The calendar year of the time in the process's zone (the server's).
int localYear(int64_t t);

// Memo keys.
inline constexpr const char* kLibraryKey = "library";
inline constexpr const char* kShownKey = "library shown";
inline constexpr const char* kTastePrefix = "taste:";

}  // namespace brindel::server
