// The client of The Movie Database's REST API, version 3: searches, details of films and
// series with their appended parts, seasons, episode groups, collections, discovery, genres
// and people. Every call is one GET (plus retries) through one request routine that spaces
// the requests of a client 50 ms apart, retries 429 and 5xx answers, caps answers at 16 MiB
// and keeps the key out of every error text. Nothing is cached.
//
// Threads: one client is shared by the whole server; every operation may be called from
// any thread at once. The fields are set before the client is shared and not changed after.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::meta {

// "TMDB key rejected": TMDB answered 401.
const base::Error& errKeyRejected();
// "not found": TMDB answered 404 (returned wrapped as "TMDB <path>: not found").
const base::Error& errNotFound();

// Query parameters; encoded in key order.
using Params = std::map<std::string, std::string>;

// The year a TMDB date text ("2021-06-04") begins with; 0 when it is shorter than 4 bytes or
// its first four are not all digits.
int yearOf(std::string_view date);

// The records below keep TMDB's JSON keys as their member names; members an answer lacks
// (or gives as null) keep their zero value.

struct SearchResult {
  int64_t id = 0;
  std::string title, name, original_title, original_name, release_date, first_air_date;
  double popularity = 0;
  std::string poster_path, overview, media_type;

  // title, else name.
  const std::string& displayTitle() const;
  // original_title, else original_name.
  const std::string& original() const;
  // The year release_date (else first_air_date) begins with; 0 for a shorter date.
  int year() const;
};

struct Named {
  int64_t id = 0;
  std::string name;
};

struct Cast {
  int64_t id = 0;
  std::string name, character;
  int64_t order = 0;
  std::string profile_path, job;
};

struct Image {
  std::string file_path;
  std::optional<std::string> iso_639_1;  // none: TMDB said null (an image without language)
  double vote_average = 0;
  int64_t width = 0, height = 0;
};

struct Translation {
  std::string iso_639_1, iso_3166_1;
  struct Data {
    std::string title, name, overview, tagline;
  } data;
};

struct Details {
  int64_t id = 0;
  std::string imdb_id, title, name, original_title, original_name, original_language;
  std::string overview, tagline, release_date, first_air_date, status;
  int64_t runtime = 0;
  std::vector<int64_t> episode_run_time;
  double popularity = 0;
  std::string poster_path, backdrop_path;
  struct Company {
    std::string name;
  };
  std::vector<Company> production_companies, networks;
  struct Collection {
    int64_t id = 0;
    std::string name, poster_path, backdrop_path;
  };
  std::optional<Collection> belongs_to_collection;
  struct SeasonBrief {
    int64_t season_number = 0;
    std::string name;
    int64_t episode_count = 0;
    std::string poster_path, air_date;
  };
  std::vector<SeasonBrief> seasons;
  struct Credits {
    std::vector<Cast> cast, crew;
  } credits;
  struct AggregateCast {
    int64_t id = 0;
    std::string name;
    int64_t order = 0;
    std::string profile_path;
    struct Role {
      std::string character;
    };
    std::vector<Role> roles;
  };
  struct AggregateCredits {
    std::vector<AggregateCast> cast;
  } aggregate_credits;
  struct ExternalIDs {
    std::string imdb_id;
  } external_ids;
  struct Images {
    std::vector<Image> posters, backdrops, logos;
  } images;
  struct Translations {
    std::vector<Translation> translations;
  } translations;
  struct AltTitle {
    std::string title;
  };
  struct AltTitles {
    std::vector<AltTitle> titles, results;  // films answer titles, series results
  } alternative_titles;
  struct ReleaseDate {
    std::string certification;
    int64_t type = 0;
  };
  struct CountryReleases {
    std::string iso_3166_1;
    std::vector<ReleaseDate> release_dates;
  };
  struct ReleaseDates {
    std::vector<CountryReleases> results;
  } release_dates;
  struct Rating {
    std::string iso_3166_1, rating;
  };
  struct ContentRatings {
    std::vector<Rating> results;
  } content_ratings;
};

struct Episode {
  int64_t id = 0, episode_number = 0, season_number = 0;
  std::string name, overview, air_date;
  int64_t runtime = 0;
  std::string still_path;
};

struct Season {
  int64_t season_number = 0;
  std::string name, overview, poster_path, air_date;
  std::vector<Episode> episodes;
};

struct EpisodeGroup {
  std::string id, name, description;
  int64_t type = 0, episode_count = 0;
  struct Member {
    int64_t id = 0, season_number = 0, episode_number = 0, order = 0;
  };
  struct Group {
    int64_t order = 0;
    std::string name;
    std::vector<Member> episodes;
  };
  std::vector<Group> groups;
};

struct CollectionPart {
  int64_t id = 0;
  std::string title, release_date;
};

struct Facts {
  int64_t id = 0;
  std::string title, original_title, original_language, release_date, poster_path;
  double vote_average = 0;
  int64_t vote_count = 0;
  std::vector<Named> genres;
  std::vector<int64_t> genre_ids;
  Details::Credits credits;
  int year() const;
};

struct Person {
  int64_t id = 0;
  std::string name, profile_path, known_for_department;
};

// The JSON that callers send on to the web client: TMDB's keys; a person's profile_path and
// known_for_department left out when empty.
void to_json(nlohmann::ordered_json& j, const SearchResult& r);
void to_json(nlohmann::ordered_json& j, const Named& n);
void to_json(nlohmann::ordered_json& j, const Person& p);

class TMDB {
 public:
  std::string base;      // API base without a trailing "/"
  std::string imageURL;  // image server base ending in "/t/p/"
  std::string key;       // an API key, or a read access token ("eyJ…")
  base::Duration timeout = std::chrono::seconds(20);  // each exchange
  base::Clock* clock = &base::realClock();            // request spacing and retry waits

  TMDB() = default;
  TMDB(const TMDB&) = delete;
  TMDB& operator=(const TMDB&) = delete;

  base::Result<std::vector<SearchResult>> searchPage(const base::Context& ctx, bool tv, std::string_view query,
                                                     int year, std::string_view language, int page);
  // The first film's and the first series' id (0 when none).
  base::Result<std::pair<int64_t, int64_t>> find(const base::Context& ctx, std::string_view externalID,
                                                 std::string_view source);
  base::Result<Details> movie(const base::Context& ctx, int64_t id, std::string_view language,
                              const std::vector<std::string>& languages);
  base::Result<Details> tv(const base::Context& ctx, int64_t id, std::string_view language,
                           const std::vector<std::string>& languages);
  base::Result<meta::Season> season(const base::Context& ctx, int64_t seriesID, int64_t season,
                                    std::string_view language);
  base::Result<std::vector<CollectionPart>> collection(const base::Context& ctx, int64_t id, std::string_view language);
  base::Result<std::vector<EpisodeGroup>> episodeGroups(const base::Context& ctx, int64_t seriesID);
  base::Result<EpisodeGroup> episodeGroupDetail(const base::Context& ctx, std::string_view groupID);
  base::Result<Facts> movieFacts(const base::Context& ctx, int64_t id, std::string_view language);
  base::Result<Facts> tvFacts(const base::Context& ctx, int64_t id, std::string_view language);
  // (facts of the page, total_pages)
  base::Result<std::pair<std::vector<Facts>, int64_t>> discover(const base::Context& ctx, const Params& filters,
                                                                int page, std::string_view language);
  base::Result<std::pair<std::vector<Facts>, int64_t>> discoverTV(const base::Context& ctx, const Params& filters,
                                                                  int page, std::string_view language);
  base::Result<std::vector<Named>> movieGenres(const base::Context& ctx, std::string_view language);
  base::Result<std::vector<Named>> tvGenres(const base::Context& ctx, std::string_view language);
  base::Result<std::vector<Person>> searchPerson(const base::Context& ctx, std::string_view query,
                                                 std::string_view language);
  // The series of a person, as cast then crew, each once.
  base::Result<std::vector<Facts>> personTV(const base::Context& ctx, int64_t personID, std::string_view language);
  // Whether the key and the base work (GET /configuration).
  base::Result<void> check(const base::Context& ctx);
  // ImageURL + size + path; empty text for an empty path.
  std::string imageSource(std::string_view size, std::string_view path) const;

  // The one request routine: GET Base + path with the query, decoded into the JSON value.
  base::Result<nlohmann::ordered_json> get(const base::Context& ctx, const std::string& path, const Params& query);

 private:
  std::mutex mu_;         // last_
  base::MonoTime last_{};  // the start time given to the latest request
};

// The languages followed by "en" and "null", each reduced to its base language, repeats
// dropped: "fr-FR", "en-US" give "fr,en,null".
std::string imageLangs(const std::vector<std::string>& languages);
// A copy of the filters with language, page and include_adult=false set, and sort_by
// "popularity.desc" unless the filters hold a non-empty one.
Params discoverQuery(const Params& filters, int page, std::string_view language);

}  // namespace brindel::meta
