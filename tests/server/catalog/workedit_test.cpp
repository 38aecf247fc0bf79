// The administrator's edits: a title's facts with their checks and marks, ages, audience and
// boost, texts by language, batches, own titles, credits and the people search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/progress.h"
#include "server/e2e.h"

namespace {

using namespace brindel;
using base::Json;

// These tests call the edit functions directly, without HTTP, and then read the rows back with
// SQL, so both the answer and what was stored are checked. An edit is a JSON body, and its outcome
// is reduced to one string that can be compared in a table. The routes have a fixture of their own
// further down.
class WorkEditTest : public cattest::CatalogTest {
 protected:
  // The refusal's message, or "" when the edit passed.
  std::string patch(int64_t id, const std::string& body) {
    auto r = server::patchWork(app, id, Json::parse(body));
    if (r) return "";
    // An API error reads as status and message, such as "400 invalid year". Any other error gives
    // its bare message, so it cannot pass for an expected refusal that starts with a status.
    auto e = http::asApiError(r.error());
    return e ? std::to_string(e->status) + " " + e->msg : r.error().message();
  }
  // Reads one value from the row with this id, so the query must have a single placeholder. A
  // failed read is reported with its SQL and gives the type's default value, and the test goes on.
  // Columns that may be NULL are therefore asked about with IS NULL or COALESCE.
  template <class T>
  T col(const std::string& sql, int64_t id) {
    T v{};
    EXPECT_TRUE(app.db->queryRow(sql, id).scan(v)) << sql;
    return v;
  }
  int64_t byHand(int64_t id) { return col<int64_t>("SELECT tmdb_by_hand FROM works WHERE id = ?", id); }
  // The year comes from the app's clock and not from the machine's, so that the upper bound on
  // years is worked out from the same time the app uses. The first four characters of the day are
  // its year.
  int thisYear() { return std::stoi(server::localDay(app.clock->now(), "").substr(0, 4)); }
};

TEST_F(WorkEditTest, FactsAreCheckedOneByOne) {
  auto film = seed.film();
  auto series = seed.series(1, 1);
  const int64_t ep = series.episodes[0];
  // The cases run in order on the same film and episode, so accepted values pile up and later
  // refusals must not disturb them. Limits are tried on both sides where they matter: 1869 fails
  // and 1870 passes, ten years ahead passes and eleven fails, a length of 2000 passes and 2001
  // fails. An original title of 301 characters is one too many.
  struct Case {
    int64_t id;
    std::string body, want;
  } cases[] = {
      {film.title, R"({"year":1869})", "400 invalid year"},
      {film.title, R"({"year":1870})", ""},
      {film.title, R"({"year":)" + std::to_string(thisYear() + 10) + "}", ""},
      {film.title, R"({"year":)" + std::to_string(thisYear() + 11) + "}", "400 invalid year"},
      {film.title, R"({"runtime":2000})", ""},
      {film.title, R"({"runtime":2001})", "400 invalid length"},
      {film.title, R"({"runtime":-1})", "400 invalid length"},
      {film.title, R"({"original_title":"   "})", "400 an original title is needed (300 characters at most)"},
      {film.title, R"({"original_title":")" + std::string(300 * 2, 'x').substr(0, 301) + "\"}",
       "400 an original title is needed (300 characters at most)"},
      {film.title, R"({"original_lang":"und"})", "400 unknown language"},
      {film.title, R"({"original_lang":"qq"})", "400 unknown language"},
      {film.title, R"({"air_date":"2001-02-30"})", "400 invalid date"},
      {film.title, R"({"air_date":"1869-12-31"})", "400 invalid date"},
      {film.title, R"({"air_date":"2001-2-3"})", "400 invalid date"},
      {film.title, R"({"imdb_id":"tt123456"})", "400 an IMDb id reads tt followed by digits"},
      {film.title, R"({"imdb_id":"tt12345678901"})", "400 an IMDb id reads tt followed by digits"},
      {film.title, R"({"imdb_id":" tt0113277 "})", ""},
      {film.title, R"({"rating":3.5})", ""},
      {film.title, R"({"rating":3.3})", "400 a rating is from half a star to 5 stars, by halves"},
      {film.title, R"({"rating":0})", "400 a rating is from half a star to 5 stars, by halves"},
      {film.title, R"({"rating":5.5})", "400 a rating is from half a star to 5 stars, by halves"},
      {film.title, R"({"age":-1})", "400 invalid age limit"},
      {film.title, R"({"age":22})", "400 invalid age limit"},
      {film.title, R"({"audience":"teens"})", "400 audience: kids, all or adults"},
      {film.title, R"({"boost_until":1000})", "400 this day has passed"},
      {film.title, R"({"year":"1999"})", "400 invalid request: year must be an integer"},
      {ep, R"({"year":2000})", "400 a season or an episode has its date and length only"},
      {ep, R"({"no_rating":true})", "400 a season or an episode has its date and length only"},
      {ep, R"({"air_date":"2001-02-03","runtime":44})", ""},
      {999999, "{}", "404 not found"},
  };
  // The body is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(patch(c.id, c.body), c.want) << c.body;
  // The id was sent with spaces around it and is stored without them.
  EXPECT_EQ(col<std::string>("SELECT imdb_id FROM works WHERE id = ?", film.title), "tt0113277");
  // 3.5 was accepted before 3.3, 0 and 5.5 were refused, so finding it here shows that the
  // refusals wrote nothing over it.
  EXPECT_EQ(col<double>("SELECT rating FROM works WHERE id = ?", film.title), 3.5);
  // Likewise 2000 outlives the refused 2001 and -1.
  EXPECT_EQ(col<int64_t>("SELECT runtime FROM works WHERE id = ?", film.title), 2000);
  EXPECT_EQ(col<std::string>("SELECT air_date FROM works WHERE id = ?", ep), "2001-02-03");
  EXPECT_EQ(byHand(ep), 0) << "an episode's date and length are no mark";
  EXPECT_EQ(byHand(film.title), 1);
}

TEST_F(WorkEditTest, StoredFactsTakeTheirCleanForm) {
  auto film = seed.film();
  // One body covers several clean-ups: the language loses its spaces and region, the studios lose
  // the repeated "A" and the blank name while " B " is trimmed, and a length of 0 means none. A
  // length of -1 is refused instead, as the facts test shows.
  ASSERT_EQ(patch(film.title, R"({"original_lang":" pt-BR ","studios":["A","A","  "," B "],"runtime":0})"), "");
  EXPECT_EQ(col<std::string>("SELECT original_lang FROM works WHERE id = ?", film.title), "pt");
  EXPECT_EQ(col<std::string>("SELECT studios FROM works WHERE id = ?", film.title), R"(["A","B"])");
  // The query returns the truth of IS NULL, because a length of 0 has to be stored as NULL and not
  // as a zero.
  EXPECT_EQ(col<int64_t>("SELECT runtime IS NULL FROM works WHERE id = ?", film.title), 1);
  EXPECT_EQ(byHand(film.title), 1);

  // The rating alone marks only the rating; clearing it marks it too.
  auto other = seed.film();
  ASSERT_EQ(patch(other.title, R"({"no_rating":true})"), "");
  // Clearing the rating leaves NULL together with the mark, which is what tells a rating removed
  // by hand from one that was never there.
  EXPECT_EQ(col<int64_t>("SELECT rating IS NULL AND rating_by_hand = 1 FROM works WHERE id = ?", other.title), 1);
  EXPECT_EQ(byHand(other.title), 0);
}

// Steps write as they pass: a refused audience leaves the title written before it.
TEST_F(WorkEditTest, ARefusedStepLeavesTheEarlierOnesWritten) {
  auto film = seed.film();
  // A caller that gets this 400 cannot take it that nothing changed: the title was valid and stays
  // written.
  EXPECT_EQ(patch(film.title, R"({"original_title":"Heat","audience":"teens"})"), "400 audience: kids, all or adults");
  EXPECT_EQ(col<std::string>("SELECT original_title FROM works WHERE id = ?", film.title), "Heat");
}

TEST_F(WorkEditTest, AgeAudienceAndBoostOfTitlesOnly) {
  auto series = seed.series(1, 2);
  // A boost_until of 0 means no end and is stored as NULL. It is not treated as a day in the past,
  // unlike the 1000 refused in the facts test.
  ASSERT_EQ(patch(series.title, R"({"age":12,"audience":"kids","boost":true,"boost_until":0})"), "");
  EXPECT_EQ(col<int64_t>("SELECT age FROM works WHERE id = ?", series.title), 12);
  EXPECT_EQ(col<int64_t>("SELECT boost = 1 AND boost_until IS NULL FROM works WHERE id = ?", series.title), 1);
  // Only the series was edited, yet its second episode already has the new effective age when the
  // call returns.
  EXPECT_EQ(col<int64_t>("SELECT eff_age FROM works WHERE id = ?", series.episodes[1]), 12)
      << "the tree's ages are recomputed";
  auto w = server::adminWork(app, series.title).value();
  EXPECT_TRUE(w.boost);
  EXPECT_EQ(w.audience, "kids");

  // An episode takes an age but no audience or boost.
  ASSERT_EQ(patch(series.episodes[0], R"({"age":16,"audience":"adults","boost":true})"), "");
  EXPECT_EQ(col<int64_t>("SELECT age FROM works WHERE id = ?", series.episodes[0]), 16);
  // COALESCE lets a NULL audience be read as text, so that a missing value fails the comparison
  // and not the read.
  EXPECT_EQ(col<std::string>("SELECT COALESCE(audience, '') FROM works WHERE id = ?", series.episodes[0]), "kids")
      << "an episode's audience is its series'";
  EXPECT_EQ(col<int64_t>("SELECT boost FROM works WHERE id = ?", series.episodes[0]), 0);
  // Taking the age away is a field of its own, and it leaves NULL rather than an age of 0.
  ASSERT_EQ(patch(series.title, R"({"unrated":true})"), "");
  EXPECT_EQ(col<int64_t>("SELECT age IS NULL FROM works WHERE id = ?", series.title), 1);
}

TEST_F(WorkEditTest, TextsByHandMarkWhatChanged) {
  auto film = seed.film();
  // Stands for an imported text: the mark columns are not named in the insert, so they start at
  // their defaults.
  exec("INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES (?, 'en', 'Heat', 'A heist', '')",
       film.title);
  // The raw string needs the delimiter j because the title "Heat (1995)" puts a closing bracket
  // right before a quote, which would end a plain raw string. The first entry writes its keys as
  // LANG and Title, so key names must be matched whatever their case.
  const std::string texts = R"j({"localized":[{"LANG":"en","Title":"Heat (1995)","overview":"A heist"},
                                              {"lang":"fr","title":"Heat","overview":""}]})j";
  ASSERT_EQ(patch(film.title, texts), "");
  // Gives the marks of one language in the order title, overview, tagline.
  auto marks = [&](const char* lang) {
    int64_t t = 0, o = 0, g = 0;
    EXPECT_TRUE(app.db
                    ->queryRow("SELECT title_by_hand, overview_by_hand, tagline_by_hand FROM localized WHERE "
                               "work_id = ? AND lang = ?",
                               film.title, std::string(lang))
                    .scan(t, o, g));
    return std::vector<int64_t>{t, o, g};
  };
  // Marks go by field: the title differs from the stored one, the overview is sent unchanged, and
  // the tagline is not sent.
  EXPECT_EQ(marks("en"), (std::vector<int64_t>{1, 0, 0}));
  // There was no French row, so its title counts as changed. The empty overview adds nothing and
  // stays unmarked.
  EXPECT_EQ(marks("fr"), (std::vector<int64_t>{1, 0, 0}));
  // A mark is never cleared by writing the imported text back.
  ASSERT_EQ(patch(film.title, R"({"localized":[{"lang":"en","title":"Heat","overview":"A heist"}]})"), "");
  EXPECT_EQ(marks("en"), (std::vector<int64_t>{1, 0, 0}));
}

TEST_F(WorkEditTest, BatchesApplyOneChangeToFilmsAndSeries) {
  auto a = seed.film(std::nullopt, std::nullopt, "A");
  auto b = seed.film(std::nullopt, std::nullopt, "B");
  auto s = seed.series(1, 1, std::nullopt, std::nullopt, {}, "S");
  // Turns a batch's outcome into one string: the number of titles done, with " task" added when a
  // retake was started, or the error message. A body that cannot be read gets the prefix "bad ",
  // so the plain messages expected below show that those refusals come from applying the batch and
  // not from reading it.
  auto run = [&](const std::string& body) {
    auto batch = server::readWorkBatch(Json::parse(body));
    if (!batch) return std::string("bad ") + batch.error().message();
    auto done = server::applyWorkBatch(app, *batch);
    if (!done) return http::asApiError(done.error())->msg;
    return std::to_string(done->done) + (done->retake ? " task" : "");
  };
  // A film, a series and an episode. The episode is there to be passed over.
  const std::string ids = "[" + std::to_string(a.title) + "," + std::to_string(s.title) + "," +
                          std::to_string(s.episodes[0]) + "]";
  // Three ids give 2 because the episode is skipped without failing the batch. The body holds two
  // changes, and only the rating is applied.
  EXPECT_EQ(run(R"({"ids":)" + ids + R"(,"rating":4,"boost":true})"), "2") << "an episode is no title";
  EXPECT_EQ(col<int64_t>("SELECT boost FROM works WHERE id = ?", a.title), 0) << "only the first change";
  EXPECT_EQ(col<int64_t>("SELECT rating_by_hand FROM works WHERE id = ?", s.title), 1);
  EXPECT_EQ(run(R"({"ids":)" + ids + R"(,"age":-1})"), "invalid age limit");
  EXPECT_EQ(run(R"({"ids":)" + ids + R"(,"audience":"teens"})"), "audience: kids, all or adults");
  // Batches keep the same half-star steps as a single edit, so 4.2 is refused.
  EXPECT_EQ(run(R"({"ids":)" + ids + R"(,"rating":4.2})"), "a rating is from half a star to 5 stars, by halves");
  // Ids without any change are an error, whereas a change for an empty list of ids, as in the next
  // check, succeeds with 0.
  EXPECT_EQ(run(R"({"ids":)" + ids + "}"), "nothing to change");
  EXPECT_EQ(run(R"({"ids":[],"boost":true})"), "0");
  // Everything the list's filter gives: the films only.
  EXPECT_EQ(run(R"({"all":{"kind":"movie"},"age":7})"), "2");
  EXPECT_EQ(col<int64_t>("SELECT age FROM works WHERE id = ?", b.title), 7);
  // The new age also reaches the effective age of the film's own episode row, as it does for a
  // series.
  EXPECT_EQ(col<int64_t>("SELECT eff_age FROM works WHERE id = ?", b.episode), 7);
  EXPECT_EQ(col<int64_t>("SELECT age IS NULL FROM works WHERE id = ?", s.title), 1);
  // Nothing runs a retake yet: it is refused, and no job waits for ever.
  EXPECT_EQ(run(R"({"ids":[)" + std::to_string(a.title) + R"(],"retake":true})"),
            "taking titles again from TMDB is not available yet");
}

TEST_F(WorkEditTest, StudiosAreCountedByDistinctTitles) {
  auto a = seed.film();
  auto b = seed.film();
  // "Pixar" is listed twice in one title. With the other film it must count as 2 titles and not as
  // 3 mentions.
  exec(R"(UPDATE works SET studios = '["Pixar","A24","Pixar"]' WHERE id = ?)", a.title);
  exec(R"(UPDATE works SET studios = '["pixar","Pixar"]' WHERE id = ?)", b.title);
  // A row whose studios are not valid JSON must be passed over, and must not fail the count for
  // all the others.
  exec(R"(UPDATE works SET studios = 'not json' WHERE id = ?)", b.episode);
  auto s = server::knownStudios(app).value();
  // Names are compared with their case, so "Pixar" and "pixar" stay two studios beside "A24".
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "A24");
  EXPECT_EQ(s[1].name, "Pixar");
  EXPECT_EQ(s[1].titles, 2);
  EXPECT_EQ(s[2].name, "pixar");
}

// ---- Over the routes ----

class WorkEditRoutes : public brindel::testing::ServerE2E {
 protected:
  // Sends a request as the test administrator, with the body left out for GET. Use it directly
  // when only the status matters.
  brindel::http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> h{"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"};
    if (method == "GET") return call(brindel::testing::mk(method, path, h));
    return call(brindel::testing::mk(method, path, h, body));
  }
  // A wrong status is reported with the reply's text but does not stop the test. A reply that is
  // not JSON gives a null value, so calls made only for their effect can ignore the result.
  Json json(const std::string& method, const std::string& path, const std::string& body = "", int status = 200) {
    auto r = send(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  // Reads the mark from the database, so that it is checked apart from what the routes answer.
  int64_t byHand(int64_t id) {
    int64_t v = 0;
    EXPECT_TRUE(app_->db->queryRow("SELECT tmdb_by_hand FROM works WHERE id = ?", id).scan(v));
    return v;
  }
};

TEST_F(WorkEditRoutes, TheListShowsAnEditAtOnce) {
  // The seeder writes into the running server's own database, so its rows are there for the next
  // request.
  cattest::Seed seed(*app_->db);
  auto film = seed.film(std::nullopt, std::string("adults"), "Heat");
  // This request matters beyond its own check: it makes the server build the list for this filter
  // while it is empty, which gives the later one a stale answer to get wrong.
  EXPECT_EQ(json("GET", "/api/admin/works?seen=kids")["total"], 0);
  auto page = json("PATCH", "/api/admin/works/" + std::to_string(film.title), R"({"audience":"kids","age":-1})", 400);
  EXPECT_EQ(page["error"], "invalid age limit");
  page = json("PATCH", "/api/admin/works/" + std::to_string(film.title), R"({"audience":"kids"})");
  EXPECT_EQ(page["audience"], "kids");
  EXPECT_EQ(json("GET", "/api/admin/works?seen=kids")["total"], 1) << "the kept list is forgotten by the edit";
  // A batch takes the same filter names as the list's query, here "seen", and so reaches the one
  // title that the edit has just moved into it.
  EXPECT_EQ(json("POST", "/api/admin/works/batch", R"({"all":{"seen":"kids"},"boost":true})")["done"], 1);
  EXPECT_EQ(json("GET", "/api/admin/works")["items"][0]["boost"], true);

  auto made = json("POST", "/api/admin/works", R"({"kind":"series","title":"Our Holidays","year":2019})");
  // The id is read as a number on the next line, so the test stops here when none came back.
  ASSERT_TRUE(made["id"].is_number());
  auto own = json("GET", "/api/admin/works/" + std::to_string(made["id"].get<int64_t>()));
  EXPECT_EQ(own["meta_source"], "manual");
  EXPECT_EQ(own["title"], "Our Holidays");
  EXPECT_EQ(json("POST", "/api/admin/works", R"({"kind":"bonus","title":"x"})", 400)["error"],
            "kind: movie or series");
  // Blanks alone are no title.
  EXPECT_EQ(json("POST", "/api/admin/works", R"({"kind":"movie","title":"  "})", 400)["error"], "title required");
  EXPECT_TRUE(json("GET", "/api/admin/studios").is_array());
}

TEST_F(WorkEditRoutes, CreditsKeepTheirRolesAndMarkTheTitle) {
  cattest::Seed seed(*app_->db);
  auto film = seed.film(std::nullopt, std::nullopt, "Heat");
  const std::string credits = "/api/admin/works/" + std::to_string(film.title) + "/credits";
  // No role is sent: a credit with an audio language becomes a voice, and one without becomes
  // cast, as the page shows below.
  json("POST", credits, R"({"name":"  Jean Dub ","audio_lang":"fr","character":" Neil "})");
  EXPECT_EQ(byHand(film.title), 0) << "a dubbing credit is no change of the title's cast";
  json("POST", credits, R"({"name":"Al Pacino","character":"Vincent"})");
  EXPECT_EQ(byHand(film.title), 1);
  EXPECT_EQ(json("POST", credits, R"({"name":" "})", 400)["error"], "name required");
  EXPECT_EQ(json("POST", credits, R"({"name":"X","role":"producer"})", 400)["error"], "invalid role");
  EXPECT_EQ(json("POST", credits, R"({"name":"X","audio_lang":"zxx"})", 400)["error"], "unknown language");

  // The voice was added first but the page lists the cast before it, so the two indexes below do
  // not follow the order of creation.
  auto page = json("GET", "/api/admin/works/" + std::to_string(film.title));
  ASSERT_EQ(page["credits"].size(), 2u);
  const Json cast = page["credits"][0], voice = page["credits"][1];
  EXPECT_EQ(cast["role"], "cast");
  EXPECT_EQ(voice["role"], "voice");
  EXPECT_EQ(voice["audio_lang"], "fr");
  EXPECT_EQ(voice["character"], " Neil ") << "a new credit's character is kept as sent";
  // The name is trimmed, unlike the character, because it is what finds an existing person again.
  EXPECT_EQ(voice["name"], "Jean Dub");

  const std::string v = "/api/admin/credits/" + std::to_string(voice["id"].get<int64_t>());
  const std::string c = "/api/admin/credits/" + std::to_string(cast["id"].get<int64_t>());
  EXPECT_EQ(json("PATCH", v, R"({"role":"voice"})", 400)["error"], "invalid role") << "a voice keeps its role";
  EXPECT_EQ(json("PATCH", v, R"({"role":"cast"})", 400)["error"], "invalid role");
  // On a change the character is trimmed, so two spaces become an empty text. A new credit keeps
  // its spaces.
  json("PATCH", c, R"({"role":"director","character":"  "})");
  EXPECT_EQ(json("PATCH", "/api/admin/credits/999999", "{}", 404)["error"], "not found");

  // The same hand-made name is one person; the order is the list's.
  json("POST", credits, R"({"name":"Al Pacino","role":"writer"})");
  page = json("GET", "/api/admin/works/" + std::to_string(film.title));
  ASSERT_EQ(page["credits"].size(), 3u);
  EXPECT_EQ(page["credits"][0]["role"], "director");
  EXPECT_EQ(page["credits"][0]["character"], "");
  EXPECT_EQ(page["credits"][1]["person_id"], page["credits"][0]["person_id"]);
  // The second credit, the writer, is put before the director. The voice is left out and an
  // unknown id is added: neither makes the request fail.
  Json order = {page["credits"][1]["id"], page["credits"][0]["id"], 999999};
  json("PUT", credits + "/order", Json{{"ids", order}}.dump());
  page = json("GET", "/api/admin/works/" + std::to_string(film.title));
  EXPECT_EQ(page["credits"][0]["role"], "writer");

  json("DELETE", "/api/admin/credits/" + std::to_string(page["credits"][0]["id"].get<int64_t>()));
  // Deleting an unknown credit still answers 200, while changing one gives a 404, so a repeated
  // delete does no harm.
  json("DELETE", "/api/admin/credits/999999");
  // Three credits less the one deleted. The unknown id took nothing away.
  EXPECT_EQ(json("GET", "/api/admin/works/" + std::to_string(film.title))["credits"].size(), 2u);
}

TEST_F(WorkEditRoutes, PeopleAreFoundByNameStartFirst) {
  // Runs plain SQL on the server's database and returns the new row's id, or 0 after a reported
  // failure. It takes no parameters, which is why the credits below are put together as text.
  auto exec = [&](const std::string& sql) {
    auto r = app_->db->exec(sql);
    EXPECT_TRUE(r) << sql;
    return r ? r->lastInsertId : 0;
  };
  cattest::Seed seed(*app_->db);
  auto a = seed.film();
  auto b = seed.film();
  int64_t inside = exec("INSERT INTO people(name) VALUES ('Mary Anne')");  // contains "ann", 2 credits
  int64_t start = exec("INSERT INTO people(name) VALUES ('Anna')");        // begins with it, no credit
  int64_t more = exec("INSERT INTO people(name) VALUES ('Annie Hall')");   // begins with it, 1 credit
  exec("INSERT INTO people(name) VALUES ('50%_off')");
  // Mary Anne gets three credit rows on two titles, two as director and one as cast, so counting
  // rows and counting titles give different numbers.
  for (auto [p, w, role] : std::vector<std::tuple<int64_t, int64_t, const char*>>{
           {inside, a.title, "director"}, {inside, b.title, "cast"}, {inside, b.title, "director"}, {more, a.title, "writer"}})
    exec("INSERT INTO credits(person_id, work_id, role) VALUES (" + std::to_string(p) + ", " + std::to_string(w) +
         ", '" + role + "')");
  auto found = json("GET", "/api/admin/people?q=ann");
  ASSERT_EQ(found.size(), 3u);
  // Names that begin with the search text go first, and among those the person with more credits.
  // Annie Hall with one credit therefore comes before Anna with none, and Mary Anne comes last in
  // spite of having the most.
  EXPECT_EQ(found[0]["id"], more);
  EXPECT_EQ(found[0]["known"], "Writing");
  EXPECT_EQ(found[1]["id"], start);
  // Without credits there is nothing to be known for, and the key is left out instead of sent
  // empty.
  EXPECT_FALSE(found[1].contains("known"));
  EXPECT_EQ(found[2]["id"], inside);
  // Two directing credits outweigh one as cast.
  EXPECT_EQ(found[2]["known"], "Directing");
  EXPECT_EQ(found[2]["titles"], 2);
  // One letter is too short to search, although several of these names contain it. The answer is
  // an empty array and not an error.
  EXPECT_EQ(json("GET", "/api/admin/people?q=a"), Json::array());
  // %25_ arrives as the two characters "%_". Taken as LIKE wildcards they would match every name
  // here, but only "50%_off" contains them.
  EXPECT_EQ(json("GET", "/api/admin/people?q=%25_").size(), 1u) << "% and _ match themselves";
  EXPECT_EQ(json("GET", "/api/admin/people?ids=" + std::to_string(start) + "," + std::to_string(more)).size(), 2u);
  // The ids must be read as numbers: a stray bracket is refused before it can become part of a
  // query.
  EXPECT_EQ(send("GET", "/api/admin/people?ids=1)").status, 400);
}

}  // namespace
