// Fake TMDB, OpenSubtitles and media-database services for tests, each a FakeService on
// 127.0.0.1 whose answers come from the JSON files of tests/support/fixtures (read by path
// from the source tree). Tests add or replace routes and script failures through svc.
#pragma once

#include <string>

#include "base/json.h"
#include "support/fakeservice.h"

namespace brindel::testsupport {

// The text of a fixture file ("tmdb/movie_1001.json"); fails the test when it is missing.
std::string fixtureText(const std::string& name);
base::Json fixtureJSON(const std::string& name);

// TMDB under "/3": configuration, searches, find, films and series by id (movie_<id>.json,
// tv_<id>.json), seasons (tv_<id>_season_<n>.json), a series' episode groups
// (tv_<id>_episode_groups.json, else none for a known series) and a group's detail
// (episode_group_<id>.json), the genre lists, a person search and one page of discovery per
// kind (genre_movie, genre_tv, search_person, discover_movie, discover_tv: the same answer
// whatever is asked), and the image server under "/t/p/" (one 1×1 PNG for every
// path); other ids answer 404 as TMDB does. A
// request without the accepted key (as api_key or a bearer token) answers 401.
class FakeTMDB {
 public:
  explicit FakeTMDB(base::Clock* clock = &base::realClock());
  FakeService svc;
  std::string key = "fake-tmdb-key";  // the key the fake accepts
  // The API base for BRINDEL_TMDB_BASE: svc.base() + "/3".
  std::string base() const { return svc.base() + "/3"; }
  // Whether the request carried the accepted key.
  bool keyed(const Seen& s) const;
};

// OpenSubtitles under "/api/v1": login, infos/user, subtitles, download (whose link points at
// the fake's own "/files/{name}"), and the file. Requests without the API key answer 403.
class FakeOpenSubtitles {
 public:
  explicit FakeOpenSubtitles(base::Clock* clock = &base::realClock());
  FakeService svc;
  std::string key = "fake-os-key";
  std::string base() const { return svc.base() + "/api/v1"; }
};

// The media-database service: every request answers 404 until a test adds routes.
class FakeMediaDB {
 public:
  FakeService svc;
  std::string base() const { return svc.base(); }
};

}  // namespace brindel::testsupport
