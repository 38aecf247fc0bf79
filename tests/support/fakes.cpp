/*
 * Answers TMDB and OpenSubtitles requests from fixture files, through routes that the constructors
 * register on each fake's FakeService. The file name is fixed per route or built from the
 * request's path variables. The JSON routes check the key first, so a refused request gets its 401
 * or 403 before a fixture is looked up. Handlers hold a pointer to the fake and read its key at
 * request time: a test may change the key after construction, but the object has to stay where it
 * was built.
 */
#include "support/fakes.h"
#include "base/jsonvalue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindel::testsupport {

namespace fs = std::filesystem;

std::string fixtureText(const std::string& name) {
  fs::path p = fs::path(BRINDEL_FIXTURES_DIR) / name;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "no fixture " << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A parse failure is recorded with EXPECT_TRUE, which does not leave the function, so the caller
// goes on with a default-built Json.
base::Json fixtureJSON(const std::string& name) {
  auto j = base::parseJSON(fixtureText(name));
  EXPECT_TRUE(j.has_value()) << name << ": " << (j ? "" : j.error().message());
  return j ? *j : base::Json();
}

namespace {

bool fixtureExists(const std::string& name) { return fs::exists(fs::path(BRINDEL_FIXTURES_DIR) / name); }

// TMDB's answers to a refused key and an unknown id.
Answer tmdbRefusal() {
  return Answer::json({{"status_code", 7}, {"status_message", "Invalid API key: You must be granted a valid key."},
                       {"success", false}},
                      401);
}
Answer tmdbNotFound() {
  return Answer::json({{"status_code", 34}, {"status_message", "The resource you requested could not be found."},
                       {"success", false}},
                      404);
}

}  // namespace

// Either form is enough. A request without api_key gives an empty optional, which equals no
// string, while the bearer header has to match in full, with its capital B and single space.
bool FakeTMDB::keyed(const Seen& s) const {
  return s.param("api_key") == key || s.header("Authorization") == "Bearer " + key;
}

FakeTMDB::FakeTMDB(base::Clock* clock) : svc(clock) {
  // A route that answers a fixture file, named from the request, when the key is right.
  auto serve = [this](const std::string& pattern, std::function<std::string(const Seen&)> file) {
    // The handler outlives the constructor, so it keeps its own copy of the file function.
    svc.on(pattern, [this, file](const Seen& s) {
      if (!keyed(s)) return tmdbRefusal();
      std::string name = "tmdb/" + file(s) + ".json";
      // Looked up before reading because fixtureJSON fails the test when a file is missing, while
      // an id without a fixture is an ordinary 404: /3/movie/5 asks for tmdb/movie_5.json.
      if (!fixtureExists(name)) return tmdbNotFound();
      return Answer::json(fixtureJSON(name));
    });
  };
  serve("GET /3/configuration", [](const Seen&) { return "configuration"; });
  serve("GET /3/search/movie", [](const Seen&) { return "search_movie"; });
  serve("GET /3/search/tv", [](const Seen&) { return "search_tv"; });
  serve("GET /3/find/{id}", [](const Seen&) { return "find"; });
  serve("GET /3/movie/{id}", [](const Seen& s) { return "movie_" + s.var("id"); });
  serve("GET /3/tv/{id}", [](const Seen& s) { return "tv_" + s.var("id"); });
  serve("GET /3/tv/{id}/season/{n}", [](const Seen& s) { return "tv_" + s.var("id") + "_season_" + s.var("n"); });
  // A known series without a groups file has none, as TMDB answers.
  svc.on("GET /3/tv/{id}/episode_groups", [this](const Seen& s) {
    if (!keyed(s)) return tmdbRefusal();
    const std::string id = s.var("id");
    // The order of the checks gives three outcomes: the groups file when there is one, an empty
    // list when only the series file exists, and 404 when neither does.
    if (fixtureExists("tmdb/tv_" + id + "_episode_groups.json"))
      return Answer::json(fixtureJSON("tmdb/tv_" + id + "_episode_groups.json"));
    if (!fixtureExists("tmdb/tv_" + id + ".json")) return tmdbNotFound();
    return Answer::json({{"id", std::stoll(id)}, {"results", base::Json::array()}});
  });
  serve("GET /3/tv/episode_group/{id}", [](const Seen& s) { return "episode_group_" + s.var("id"); });
  // Genres, people and one page of discovery for each kind, the same whatever the filters.
  serve("GET /3/genre/movie/list", [](const Seen&) { return "genre_movie"; });
  serve("GET /3/genre/tv/list", [](const Seen&) { return "genre_tv"; });
  serve("GET /3/search/person", [](const Seen&) { return "search_person"; });
  serve("GET /3/discover/movie", [](const Seen&) { return "discover_movie"; });
  serve("GET /3/discover/tv", [](const Seen&) { return "discover_tv"; });
  // The image server: every path is one 1×1 PNG.
  svc.on("GET /t/p/{size}/{name}", [](const Seen&) {
    static const char png[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    // The image holds zero bytes, so its length has to be given; sizeof also counts the literal's
    // closing NUL, hence the - 1.
    Answer a = Answer::text(200, std::string(png, sizeof png - 1));
    a.contentType = "image/png";
    return a;
  });
  // A fallback is a plain http handler and returns no Answer, so it writes header, status and body
  // itself. It asks for no key: an unrouted path is 404 for everyone.
  svc.fallback([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(404);
    (void)w.write(R"({"status_code":34,"status_message":"The resource you requested could not be found."})");
  });
}

FakeOpenSubtitles::FakeOpenSubtitles(base::Clock* clock) : svc(clock) {
  auto keyed = [this](const Seen& s) { return s.header("Api-Key") == key; };
  auto refused = [] { return Answer::json({{"message", "You cannot consume this service"}}, 403); };
  auto serve = [&, this](const std::string& pattern, std::string file) {
    // keyed and refused are locals of the constructor, so the handler takes copies of them.
    svc.on(pattern, [this, keyed, refused, file](const Seen& s) {
      if (!keyed(s)) return refused();
      std::string text = fixtureText("opensubtitles/" + file);
      // The port differs from run to run, so fixtures carry {base} where the service's address
      // belongs. 6 is the length of that mark. Searching from the start each time still ends,
      // because the address put in does not contain the mark.
      for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}"))
        text.replace(at, 6, svc.base());
      auto j = base::parseJSON(text);
      return Answer::json(j ? *j : base::Json());
    });
  };
  serve("POST /api/v1/login", "login.json");
  serve("GET /api/v1/infos/user", "infos_user.json");
  serve("GET /api/v1/subtitles", "subtitles.json");
  serve("POST /api/v1/download", "download.json");
  // No key is asked and the name is ignored: /files/ with any name gives the same subtitle text.
  svc.on("GET /files/{name}", [](const Seen&) {
    Answer a = Answer::text(200, fixtureText("opensubtitles/file.srt"));
    a.contentType = "application/x-subrip";
    return a;
  });
}

}  // namespace brindel::testsupport
