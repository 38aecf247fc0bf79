/*
 * Turns typed calls into GET requests to TMDB and its JSON answers into plain records. An
 * operation builds a path and a parameter map, hands both to TMDB::get and passes an error up as
 * it came. On success a read overload, or listOf for an array under one key, fills the record
 * member by member, and what the answer lacks stays at its zero value. Calls on one client share
 * the start time last_ under mu_: each reserves its slot there, then waits and runs its exchange
 * without the lock.
 */
#include "meta/tmdb.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/httpclient.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "lang/lang.h"
#include "meta/jsonread.h"

namespace brindel::meta {

using base::Json;
using base::Result;

// The object is built on first use, which the language makes thread-safe for a local static, and
// is never deleted, so the reference stays valid even while other statics are destroyed at exit.
const base::Error& errKeyRejected() {
  static const base::Error* e = new base::Error(base::Error::sentinel(base::ErrorKind::Denied, "TMDB key rejected"));
  return *e;
}

// Lives as errKeyRejected does. get wraps it with the path, so the text a caller sees is for
// example "TMDB /movie/5: not found".
const base::Error& errNotFound() {
  static const base::Error* e = new base::Error(base::Error::sentinel(base::ErrorKind::NotFound, "not found"));
  return *e;
}

namespace tmdb_detail {

// 16 * 1,048,576 = 16,777,216 bytes, set as maxBody on the request.
constexpr size_t kMaxAnswer = size_t(16) << 20;
// The least distance between two reserved starts of one client, so at most 20 slots a second.
constexpr auto kSpacing = std::chrono::milliseconds(50);
// Counts the repeats after the first attempt: one call makes at most four exchanges.
constexpr int kRetries = 3;


// The wait before a retry: Retry-After as whole seconds from 1 to 30, else the retry's number.
base::Duration retryWait(const base::HttpResponse& r, int retry) {
  auto it = r.headers.find("retry-after");
  if (it != r.headers.end()) {
    std::string_view v = base::trimSpace(it->second);
    int n = 0;
    // The number must fill the whole text: "5" is taken, while "5s" or an HTTP date stops early
    // and falls through to the retry's number. A value out of range is dropped, not clamped: "120"
    // on the first retry waits 1 second.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && !v.empty() && n >= 1 && n <= 30)
      return std::chrono::seconds(n);
  }
  // get passes 1, 2 and 3, so a call that uses all its retries without a usable header waits 6
  // seconds in total.
  return std::chrono::seconds(retry);
}

// Called after sleepOn reports a wait that did not complete. The fixed Canceled error covers a
// context that holds no error of its own, so the caller has one to return in either case.
base::Error contextError(const base::Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return base::Error(base::ErrorKind::Canceled, "context canceled");
}

// In key order, as the map holds them.
std::string encode(const Params& q) { return base::encodeQuery(base::QueryPairs(q.begin(), q.end())); }

}  // namespace tmdb_detail

using namespace tmdb_detail;

// ---- reading the answers -------------------------------------------------------------------

using jsonread::member;

// Reads both the film's and the series' keys. An answer fills one set and leaves the other empty,
// which displayTitle, original and year rely on to choose.
static void read(const Json& j, SearchResult& r) {
  member(j, "id", r.id);
  member(j, "title", r.title);
  member(j, "name", r.name);
  member(j, "original_title", r.original_title);
  member(j, "original_name", r.original_name);
  member(j, "release_date", r.release_date);
  member(j, "first_air_date", r.first_air_date);
  member(j, "popularity", r.popularity);
  member(j, "poster_path", r.poster_path);
  member(j, "overview", r.overview);
  member(j, "media_type", r.media_type);
}

static void read(const Json& j, Named& n) {
  member(j, "id", n.id);
  member(j, "name", n.name);
}

// One record for cast, crew and a series' creators: actors come with character and order, crew
// with job, and the members that do not apply stay empty or 0.
static void read(const Json& j, Cast& c) {
  member(j, "id", c.id);
  member(j, "name", c.name);
  member(j, "character", c.character);
  member(j, "order", c.order);
  member(j, "profile_path", c.profile_path);
  member(j, "job", c.job);
}

static void read(const Json& j, Image& i) {
  member(j, "file_path", i.file_path);
  member(j, "iso_639_1", i.iso_639_1);
  member(j, "vote_average", i.vote_average);
  member(j, "width", i.width);
  member(j, "height", i.height);
}

static void read(const Json& j, Translation::Data& d) {
  member(j, "title", d.title);
  member(j, "name", d.name);
  member(j, "overview", d.overview);
  member(j, "tagline", d.tagline);
}

static void read(const Json& j, Translation& t) {
  member(j, "iso_639_1", t.iso_639_1);
  member(j, "iso_3166_1", t.iso_3166_1);
  member(j, "data", t.data);
}

static void read(const Json& j, Details::Company& c) { member(j, "name", c.name); }

static void read(const Json& j, Details::Collection& c) {
  member(j, "id", c.id);
  member(j, "name", c.name);
  member(j, "poster_path", c.poster_path);
  member(j, "backdrop_path", c.backdrop_path);
}

static void read(const Json& j, Details::SeasonBrief& s) {
  member(j, "season_number", s.season_number);
  member(j, "name", s.name);
  member(j, "episode_count", s.episode_count);
  member(j, "poster_path", s.poster_path);
  member(j, "air_date", s.air_date);
}

static void read(const Json& j, Details::Credits& c) {
  member(j, "cast", c.cast);
  member(j, "crew", c.crew);
}

static void read(const Json& j, Details::AggregateCast::Role& r) { member(j, "character", r.character); }

// A series' actor has a list of roles where a film's has a single character, hence a record apart
// from Cast.
static void read(const Json& j, Details::AggregateCast& c) {
  member(j, "id", c.id);
  member(j, "name", c.name);
  member(j, "order", c.order);
  member(j, "profile_path", c.profile_path);
  member(j, "roles", c.roles);
}

static void read(const Json& j, Details::AggregateCredits& c) { member(j, "cast", c.cast); }
static void read(const Json& j, Details::ExternalIDs& e) { member(j, "imdb_id", e.imdb_id); }

static void read(const Json& j, Details::Images& i) {
  member(j, "posters", i.posters);
  member(j, "backdrops", i.backdrops);
  member(j, "logos", i.logos);
}

static void read(const Json& j, Details::Translations& t) { member(j, "translations", t.translations); }
static void read(const Json& j, Details::AltTitle& t) { member(j, "title", t.title); }

static void read(const Json& j, Details::AltTitles& t) {
  member(j, "titles", t.titles);
  member(j, "results", t.results);
}

static void read(const Json& j, Details::ReleaseDate& r) {
  member(j, "certification", r.certification);
  member(j, "type", r.type);
}

// Film certificates nest two levels deep, country and then release, because one country can list
// several releases. Series ratings below are flat, with one rating text to an entry.
static void read(const Json& j, Details::CountryReleases& c) {
  member(j, "iso_3166_1", c.iso_3166_1);
  member(j, "release_dates", c.release_dates);
}

static void read(const Json& j, Details::ReleaseDates& r) { member(j, "results", r.results); }

static void read(const Json& j, Details::Rating& r) {
  member(j, "iso_3166_1", r.iso_3166_1);
  member(j, "rating", r.rating);
}

static void read(const Json& j, Details::ContentRatings& r) { member(j, "results", r.results); }

// Serves films and series alike. The parts named in append_to_response by movie and tv arrive as
// members of this same object, so a part added there also needs a line here to be kept. Films fill
// credits and release_dates, series aggregate_credits and content_ratings; the other pair stays
// empty.
static void read(const Json& j, Details& d) {
  member(j, "id", d.id);
  member(j, "imdb_id", d.imdb_id);
  member(j, "title", d.title);
  member(j, "name", d.name);
  member(j, "original_title", d.original_title);
  member(j, "original_name", d.original_name);
  member(j, "original_language", d.original_language);
  member(j, "overview", d.overview);
  member(j, "tagline", d.tagline);
  member(j, "release_date", d.release_date);
  member(j, "first_air_date", d.first_air_date);
  member(j, "status", d.status);
  member(j, "runtime", d.runtime);
  member(j, "episode_run_time", d.episode_run_time);
  member(j, "popularity", d.popularity);
  member(j, "poster_path", d.poster_path);
  member(j, "backdrop_path", d.backdrop_path);
  member(j, "production_companies", d.production_companies);
  member(j, "networks", d.networks);
  member(j, "belongs_to_collection", d.belongs_to_collection);
  member(j, "seasons", d.seasons);
  member(j, "credits", d.credits);
  member(j, "aggregate_credits", d.aggregate_credits);
  member(j, "external_ids", d.external_ids);
  member(j, "images", d.images);
  member(j, "translations", d.translations);
  member(j, "alternative_titles", d.alternative_titles);
  member(j, "release_dates", d.release_dates);
  member(j, "content_ratings", d.content_ratings);
}

static void read(const Json& j, Episode& e) {
  member(j, "id", e.id);
  member(j, "episode_number", e.episode_number);
  member(j, "season_number", e.season_number);
  member(j, "name", e.name);
  member(j, "overview", e.overview);
  member(j, "air_date", e.air_date);
  member(j, "runtime", e.runtime);
  member(j, "still_path", e.still_path);
}

static void read(const Json& j, Season& s) {
  member(j, "season_number", s.season_number);
  member(j, "name", s.name);
  member(j, "overview", s.overview);
  member(j, "poster_path", s.poster_path);
  member(j, "air_date", s.air_date);
  member(j, "episodes", s.episodes);
}

static void read(const Json& j, EpisodeGroup::Member& m) {
  member(j, "id", m.id);
  member(j, "season_number", m.season_number);
  member(j, "episode_number", m.episode_number);
  member(j, "order", m.order);
}

static void read(const Json& j, EpisodeGroup::Group& g) {
  member(j, "order", g.order);
  member(j, "name", g.name);
  member(j, "episodes", g.episodes);
}

// Used for the entries of episodeGroups as well as for the whole answer of episodeGroupDetail;
// groups stays empty when an answer has none.
static void read(const Json& j, EpisodeGroup& g) {
  member(j, "id", g.id);
  member(j, "name", g.name);
  member(j, "description", g.description);
  member(j, "type", g.type);
  member(j, "episode_count", g.episode_count);
  member(j, "groups", g.groups);
}

static void read(const Json& j, CollectionPart& p) {
  member(j, "id", p.id);
  member(j, "title", p.title);
  member(j, "release_date", p.release_date);
}

// Details answers give genres as objects with names, list answers only genre_ids, so both are read
// and one of them is normally empty. credits is filled only where the request appended it.
static void read(const Json& j, Facts& f) {
  member(j, "id", f.id);
  member(j, "title", f.title);
  member(j, "original_title", f.original_title);
  member(j, "original_language", f.original_language);
  member(j, "release_date", f.release_date);
  member(j, "poster_path", f.poster_path);
  member(j, "vote_average", f.vote_average);
  member(j, "vote_count", f.vote_count);
  member(j, "genres", f.genres);
  member(j, "genre_ids", f.genre_ids);
  member(j, "credits", f.credits);
}

static void read(const Json& j, Person& p) {
  member(j, "id", p.id);
  member(j, "name", p.name);
  member(j, "profile_path", p.profile_path);
  member(j, "known_for_department", p.known_for_department);
}

// A series' facts: Facts with the series' names and date in the film's members.
static Facts tvFacts(const Json& j) {
  Facts f;
  read(j, f);
  // An absent key leaves its target as it was, so the film members are emptied first; otherwise a
  // title read above could survive in a series that lacks name.
  f.title.clear();
  f.original_title.clear();
  f.release_date.clear();
  member(j, "name", f.title);
  member(j, "original_name", f.original_title);
  member(j, "first_air_date", f.release_date);
  return f;
}

// T has to be named by the caller, as no argument carries it. A missing key and an empty array
// both give an empty vector, so callers can't tell them apart.
template <class T>
static std::vector<T> listOf(const Json& j, const char* key) {
  std::vector<T> out;
  member(j, key, out);
  return out;
}

// Gives 0 for a missing key, a value that is no array, an empty array, or a first entry without
// id. The emptiness test must come before the access to element 0.
static int64_t firstID(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty()) return 0;
  int64_t id = 0;
  member((*it)[0], "id", id);
  return id;
}


// ---- records -------------------------------------------------------------------------------------

const std::string& SearchResult::displayTitle() const { return title.empty() ? name : title; }
const std::string& SearchResult::original() const { return original_title.empty() ? original_name : original_title; }
int yearOf(std::string_view date) {
  if (date.size() < 4) return 0;
  int y = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    // "2021-06-04" runs through 2, 20, 202 and 2021; four digits reach 9999 at most, so the int
    // cannot overflow.
    y = y * 10 + (c - '0');
  }
  return y;
}

// The choice depends on emptiness alone: a release_date of "20" gives 0 and first_air_date is not
// tried.
int SearchResult::year() const { return yearOf(release_date.empty() ? first_air_date : release_date); }
// Enough for series too, because tvFacts stores first_air_date in release_date.
int Facts::year() const { return yearOf(release_date); }

namespace {
// The key texts repeat those in the read overload for SearchResult; a renamed or added key has to
// be changed in both places.
constexpr base::Fields kSearchResult{
    base::field("id", &SearchResult::id),
    base::field("title", &SearchResult::title),
    base::field("name", &SearchResult::name),
    base::field("original_title", &SearchResult::original_title),
    base::field("original_name", &SearchResult::original_name),
    base::field("release_date", &SearchResult::release_date),
    base::field("first_air_date", &SearchResult::first_air_date),
    base::field("popularity", &SearchResult::popularity),
    base::field("poster_path", &SearchResult::poster_path),
    base::field("overview", &SearchResult::overview),
    base::field("media_type", &SearchResult::media_type)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SearchResult& r) { kSearchResult.write(j, r); }

namespace {
constexpr base::Fields kNamed{base::field("id", &Named::id), base::field("name", &Named::name)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Named& n) { kNamed.write(j, n); }

namespace {
constexpr base::Fields kPerson{
    base::field("id", &Person::id),
    base::field("name", &Person::name),
    base::omitEmpty("profile_path", &Person::profile_path),
    base::omitEmpty("known_for_department", &Person::known_for_department)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Person& p) { kPerson.write(j, p); }

// ---- the request routine -------------------------------------------------------------------------

Result<Json> TMDB::get(const base::Context& ctx, const std::string& path, const Params& query) {
  // Checked before a slot is reserved, so a client without a key neither waits nor delays others.
  if (key.empty()) return base::fail("TMDB key missing");

  // Spacing: each request takes the later of 50 ms after the last one's start and now.
  base::MonoTime start;
  {
    // The lock covers only the reservation, not the sleep or the exchange. With last_ at 1000 ms,
    // three calls at 1010 ms get 1050, 1100 and 1150 and wait about 40, 90 and 140 ms. After a
    // longer pause now is the later time, so idle time does not add up to a burst.
    std::lock_guard lk(mu_);
    start = std::max(last_ + kSpacing, clock->mono());
    last_ = start;
  }
  // The clock is read again because time may have passed since the reservation. A call cancelled
  // here leaves its slot used: last_ is not set back, since later calls may already build on it.
  if (auto wait = start - clock->mono(); wait > base::Duration::zero())
    if (!base::sleepOn(*clock, ctx, wait)) return base::fail(contextError(ctx));

  // A copy, because the key may be added and the caller's map is const.
  Params q = query;
  base::HttpRequest req;
  req.headers.push_back("Accept: application/json");
  // A token travels in the Authorization header and stays out of the URL; any other key becomes a
  // query parameter and replaces an api_key the caller may have passed.
  if (key.starts_with("eyJ")) {
    req.headers.push_back("Authorization: Bearer " + key);
  } else {
    q["api_key"] = key;
  }
  // The plain name base is the member string here; before "::" the same name finds the namespace.
  // The path is not escaped at this point, so operations that put text into it, such as find,
  // escape that segment themselves.
  const std::string safe = base + path;
  // Without parameters there is no "?" either, as in check with a token.
  req.url = q.empty() ? safe : safe + "?" + encode(q);
  req.shownURL = safe;  // the query holds the key
  req.timeout = timeout;
  req.ctx = ctx;
  req.maxBody = kMaxAnswer;

  // retry counts the repeats already made, so the passes are 0 to 3. On pass 3 a 429 or 5xx no
  // longer meets the condition and ends in the HTTP error at the bottom. Repeats send the same
  // request and wait by retryWait instead of reserving a new slot.
  for (int retry = 0;; ++retry) {
    auto resp = base::httpDo(req);
    // Only answers are retried; an exchange that yields no answer ends the call at once.
    if (!resp) return base::fail(resp.error());
    long status = resp->status;
    if ((status == 429 || status >= 500) && retry < kRetries) {
      if (!base::sleepOn(*clock, ctx, retryWait(*resp, retry + 1))) return base::fail(contextError(ctx));
      continue;
    }
    if (status == 200) {
      auto j = base::parseJSON(resp->body);
      // The error names the path alone, not the URL with its query.
      if (!j) return base::fail(base::Error::wrap("TMDB " + path, j.error()));
      return std::move(*j);
    }
    // Returned bare, as it concerns the client's key and not the path asked for.
    if (status == 401) return base::fail(errKeyRejected());
    if (status == 404) return base::fail(base::Error::wrap("TMDB " + path, errNotFound()));
    // Any status not handled above, also 429 and 5xx once the retries are used up: "TMDB /movie/5:
    // HTTP 503".
    return base::failf("TMDB {}: HTTP {}", path, status);
  }
}

// ---- operations ----------------------------------------------------------------------------------

Result<std::vector<SearchResult>> TMDB::searchPage(const base::Context& ctx, bool tv, std::string_view query, int year,
                                                   std::string_view language, int page) {
  // A page of 0 or less asks for page 1, since TMDB counts pages from 1.
  Params q{{"query", std::string(query)},
           {"include_adult", "false"},
           {"language", std::string(language)},
           {"page", std::to_string(page <= 0 ? 1 : page)}};
  // TMDB names the year filter differently for series and films. A year of 0, the mark for
  // unknown, sends no filter.
  if (year > 0) q[tv ? "first_air_date_year" : "primary_release_year"] = std::to_string(year);
  auto j = get(ctx, tv ? "/search/tv" : "/search/movie", q);
  if (!j) return base::fail(j.error());
  return listOf<SearchResult>(*j, "results");
}

Result<std::pair<int64_t, int64_t>> TMDB::find(const base::Context& ctx, std::string_view externalID,
                                               std::string_view source) {
  // The id is outside text and becomes part of the path, hence the escaping. An id TMDB answers
  // with empty lists gives (0, 0), not an error.
  auto j = get(ctx, "/find/" + base::escapePathSegment(externalID), {{"external_source", std::string(source)}});
  if (!j) return base::fail(j.error());
  return std::make_pair(firstID(*j, "movie_results"), firstID(*j, "tv_results"));
}

Result<Details> TMDB::movie(const base::Context& ctx, int64_t id, std::string_view language,
                            const std::vector<std::string>& languages) {
  // The appended parts come back in the same answer, which saves a request for each.
  // include_image_language is needed because TMDB otherwise limits the images to those of the
  // language parameter.
  auto j = get(ctx, "/movie/" + std::to_string(id),
               {{"language", std::string(language)},
                {"append_to_response", "credits,release_dates,external_ids,images,translations,alternative_titles"},
                {"include_image_language", imageLangs(languages)}});
  if (!j) return base::fail(j.error());
  Details d;
  read(*j, d);
  return d;
}

Result<Details> TMDB::tv(const base::Context& ctx, int64_t id, std::string_view language,
                         const std::vector<std::string>& languages) {
  // Differs from movie in two parts: aggregate_credits covers the cast of the whole series, and
  // content_ratings takes the place of release_dates.
  auto j = get(ctx, "/tv/" + std::to_string(id),
               {{"language", std::string(language)},
                {"append_to_response",
                 "aggregate_credits,content_ratings,external_ids,images,translations,alternative_titles"},
                {"include_image_language", imageLangs(languages)}});
  if (!j) return base::fail(j.error());
  Details d;
  read(*j, d);
  return d;
}

Result<meta::Season> TMDB::season(const base::Context& ctx, int64_t seriesID, int64_t season,
                                  std::string_view language) {
  // The number goes into the path unchecked, so season 0, the specials, is asked for like any
  // other.
  auto j = get(ctx, "/tv/" + std::to_string(seriesID) + "/season/" + std::to_string(season),
               {{"language", std::string(language)}});
  if (!j) return base::fail(j.error());
  meta::Season s;
  read(*j, s);
  return s;
}

Result<std::vector<CollectionPart>> TMDB::collection(const base::Context& ctx, int64_t id, std::string_view language) {
  auto j = get(ctx, "/collection/" + std::to_string(id), {{"language", std::string(language)}});
  if (!j) return base::fail(j.error());
  return listOf<CollectionPart>(*j, "parts");
}

Result<std::vector<EpisodeGroup>> TMDB::episodeGroups(const base::Context& ctx, int64_t seriesID) {
  auto j = get(ctx, "/tv/" + std::to_string(seriesID) + "/episode_groups", {});
  if (!j) return base::fail(j.error());
  return listOf<EpisodeGroup>(*j, "results");
}

Result<EpisodeGroup> TMDB::episodeGroupDetail(const base::Context& ctx, std::string_view groupID) {
  // A group id is text, unlike the numeric ids elsewhere, so it is escaped.
  auto j = get(ctx, "/tv/episode_group/" + base::escapePathSegment(groupID), {});
  if (!j) return base::fail(j.error());
  EpisodeGroup g;
  read(*j, g);
  return g;
}

Result<Facts> TMDB::movieFacts(const base::Context& ctx, int64_t id, std::string_view language) {
  auto j = get(ctx, "/movie/" + std::to_string(id),
               {{"language", std::string(language)}, {"append_to_response", "credits"}});
  if (!j) return base::fail(j.error());
  Facts f;
  read(*j, f);
  return f;
}

Result<Facts> TMDB::tvFacts(const base::Context& ctx, int64_t id, std::string_view language) {
  auto j = get(ctx, "/tv/" + std::to_string(id),
               {{"language", std::string(language)}, {"append_to_response", "aggregate_credits"}});
  if (!j) return base::fail(j.error());
  // The qualifier is required: inside the class the plain name finds the member function
  // TMDB::tvFacts and hides the free one.
  Facts f = meta::tvFacts(*j);
  // Emptied so that the credits hold only what the next steps put there, whatever read found under
  // "credits".
  f.credits = {};
  // The aggregate entries are read as Cast, which shares their id, name, order and profile_path.
  // Their characters sit under roles, which Cast does not read, so character stays empty.
  if (auto ac = j->find("aggregate_credits"); ac != j->end()) member(*ac, "cast", f.credits.cast);
  // TMDB lists a series' creators outside its credits. They join the crew with a job of their own,
  // so callers find them in the same place as a film's crew.
  for (auto& c : listOf<Cast>(*j, "created_by")) {
    c.job = "Creator";
    f.credits.crew.push_back(std::move(c));
  }
  return f;
}

Result<std::pair<std::vector<Facts>, int64_t>> TMDB::discover(const base::Context& ctx, const Params& filters,
                                                              int page, std::string_view language) {
  auto j = get(ctx, "/discover/movie", discoverQuery(filters, page, language));
  if (!j) return base::fail(j.error());
  int64_t pages = 0;
  // Stays 0 when the answer has no total_pages.
  member(*j, "total_pages", pages);
  return std::make_pair(listOf<Facts>(*j, "results"), pages);
}

Result<std::pair<std::vector<Facts>, int64_t>> TMDB::discoverTV(const base::Context& ctx, const Params& filters,
                                                                int page, std::string_view language) {
  auto j = get(ctx, "/discover/tv", discoverQuery(filters, page, language));
  if (!j) return base::fail(j.error());
  std::vector<Facts> out;
  // Walked by hand instead of with listOf<Facts>, which would read the film keys and leave title
  // and release_date of a series empty.
  if (auto rs = j->find("results"); rs != j->end() && rs->is_array())
    for (const auto& r : *rs) out.push_back(meta::tvFacts(r));
  int64_t pages = 0;
  member(*j, "total_pages", pages);
  return std::make_pair(std::move(out), pages);
}

Result<std::vector<Named>> TMDB::movieGenres(const base::Context& ctx, std::string_view language) {
  auto j = get(ctx, "/genre/movie/list", {{"language", std::string(language)}});
  if (!j) return base::fail(j.error());
  return listOf<Named>(*j, "genres");
}

Result<std::vector<Named>> TMDB::tvGenres(const base::Context& ctx, std::string_view language) {
  auto j = get(ctx, "/genre/tv/list", {{"language", std::string(language)}});
  if (!j) return base::fail(j.error());
  return listOf<Named>(*j, "genres");
}

Result<std::vector<Person>> TMDB::searchPerson(const base::Context& ctx, std::string_view query,
                                               std::string_view language) {
  // Sends no page, so the result is TMDB's first page only.
  auto j = get(ctx, "/search/person",
               {{"query", std::string(query)}, {"language", std::string(language)}, {"include_adult", "false"}});
  if (!j) return base::fail(j.error());
  return listOf<Person>(*j, "results");
}

Result<std::vector<Facts>> TMDB::personTV(const base::Context& ctx, int64_t personID, std::string_view language) {
  auto j = get(ctx, "/person/" + std::to_string(personID) + "/tv_credits", {{"language", std::string(language)}});
  if (!j) return base::fail(j.error());
  std::vector<Facts> out;
  // A person can act in a series and also work on it, or hold several jobs there. The first entry
  // wins: cast 7, 9 and crew 9, 12, 12 give 7, 9, 12.
  std::set<int64_t> seen;
  for (const char* part : {"cast", "crew"}) {
    auto it = j->find(part);
    if (it == j->end() || !it->is_array()) continue;
    for (const auto& r : *it) {
      Facts f = meta::tvFacts(r);
      if (seen.insert(f.id).second) out.push_back(std::move(f));
    }
  }
  return out;
}

Result<void> TMDB::check(const base::Context& ctx) {
  // Only success or failure counts and the answer is dropped. A refused key comes back as
  // errKeyRejected, which callers can tell from a network error.
  auto j = get(ctx, "/configuration", {});
  if (!j) return base::fail(j.error());
  return {};
}

// Joins without adding a separator: imageURL ends in "/" and TMDB's paths begin with one, so
// "w500" and "/a.jpg" end up as "w500/a.jpg".
std::string TMDB::imageSource(std::string_view size, std::string_view path) const {
  if (path.empty()) return {};
  return imageURL + std::string(size) + std::string(path);
}

// ---- helpers -------------------------------------------------------------------------------------

std::string imageLangs(const std::vector<std::string>& languages) {
  // The two additions go last, so the caller's languages keep the front places; an empty list
  // still gives "en,null". "null" is TMDB's word for images without a language.
  std::vector<std::string> all = languages;
  all.push_back("en");
  all.push_back("null");
  std::vector<std::string> out;
  for (const auto& l : all) {
    std::string b = lang::base(l);
    // Searched in a vector rather than kept in a set, because the order of first appearance must
    // survive. The list is a handful of entries long, so the linear search costs little.
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return base::join(out, ",");
}

Params discoverQuery(const Params& filters, int page, std::string_view language) {
  Params q = filters;
  // Set after the copy, so these three win over filters of the same name. page is passed on as
  // given, whereas searchPage raises 0 and below to 1.
  q["language"] = std::string(language);
  q["page"] = std::to_string(page);
  q["include_adult"] = "false";
  if (auto it = q.find("sort_by"); it == q.end() || it->second.empty()) q["sort_by"] = "popularity.desc";
  return q;
}

}  // namespace brindel::meta
