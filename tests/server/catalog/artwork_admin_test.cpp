// The images panel of a title over the real routes of a server on port 0: what it lists and
// shows per language, TMDB's candidates from the fake TMDB, and choices stored as pins or as
// overrides of a cut or version; the catch-up of portrait photos.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/catalog/artimages.h"
#include "server/library/overrides.h"
#include "server/e2e.h"
#include "server/images/artadmin.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"
#include "support/fakes.h"

namespace {

using namespace brindel;
using brindel::testing::mk;
using base::Json;

// Each test drives the admin routes with HTTP requests as the user "admin" and then reads the
// tables with SQL, so both the answer and what was stored are checked. The film and the fake TMDB
// are built anew for every test.
class ArtworkAdmin : public brindel::testing::ServerE2E {
 protected:
  // The base SetUp has to come first, since the setting and the seed both use app_->db. The seed
  // is held in an optional because it cannot be built before then.
  void SetUp() override {
    ServerE2E::SetUp();
    ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json{{"tmdb_key", fake.key}, {"langs", {"en", "fr"}}}));
    seed_.emplace(*app_->db);
    film = seed().film();
    // Candidates are looked up by this id. The test for candidates later sets it to NULL and gets
    // a 400 for it.
    exec("UPDATE works SET tmdb_id = 1002 WHERE id = ?", film.title);
  }
  cattest::Seed& seed() { return *seed_; }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    return seed().exec(sql, a...);
  }
  // Reads one text column of one row. A failed query is reported with its SQL but does not end the
  // test, so callers cast numbers to TEXT and wrap columns that may be NULL in COALESCE.
  template <class... A>
  std::string text(const std::string& sql, const A&... a) {
    std::string s;
    auto r = app_->db->queryRow(sql, a...).scan(s);
    EXPECT_TRUE(r) << sql;
    return s;
  }
  // A stored picture of the title.
  int64_t picture(const std::string& kind, const std::string& lang, const std::string& state = "ready",
                  std::optional<std::string> pin = std::nullopt) {
    // An empty lang is stored as NULL, while an empty pin stays '' and means pinned for every
    // language; only nullopt leaves the picture unpinned. random() gives each row a source of its
    // own, so two pictures are not taken for the same one.
    return exec("INSERT INTO artwork(owner, owner_id, kind, lang, src, state, width, height, created_at, pin_lang) "
                "VALUES ('work', ?, ?, NULLIF(?, ''), 'https://example.invalid/' || random(), ?, 500, 750, 0, ?)",
                film.title, kind, lang, state, pin);
  }
  // GET and DELETE go out without a body. Other methods carry one even when it is the empty
  // string.
  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(mk(method, path, {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"},
                   method == "GET" || method == "DELETE" ? std::nullopt : std::optional<std::string>(body)));
  }
  // A body that is not JSON comes back as a default Json, so the caller's own comparisons report
  // it.
  Json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = send(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << body << ": " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  // Compares the whole body, including the newline after the JSON, so an additional member in the
  // error object would fail too.
  void refused(const std::string& method, const std::string& path, const std::string& body, int status,
               const std::string& message) {
    auto r = send(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body << ": " << r.body;
    EXPECT_EQ(r.body, (Json{{"error", message}}.dump() + "\n")) << method << " " << path << " " << body;
  }
  std::string images() { return "/api/admin/works/" + std::to_string(film.title) + "/images"; }
  // Gives "id:lang" pairs in id order, separated by spaces. A pin for French on row 5 and one for
  // every language on row 9 read "5:fr 9:", and no pins at all read "".
  std::string pins(const std::string& kind) {
    return text("SELECT COALESCE(group_concat(id || ':' || pin_lang, ' '), '') FROM (SELECT id, pin_lang FROM artwork "
                "WHERE owner = 'work' AND owner_id = ? AND kind = ? AND pin_lang IS NOT NULL ORDER BY id)",
                film.title, kind);
  }

  // Must stay above env, whose initializer calls fake.base(): members are built in the order they
  // are declared. Both exist before SetUp runs.
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};  // before New
  std::optional<cattest::Seed> seed_;
  cattest::Film film;
};

TEST_F(ArtworkAdmin, ThePanelListsEveryPictureAndShowsThePinnedOnePerLanguage) {
  const int64_t en = film.poster;  // the seed's poster: no language
  // A stale picture still counts as usable, so this one can become the current French poster.
  const int64_t fr = picture("poster", "fr", "stale");
  const int64_t failed = picture("backdrop", "", "failed");
  // The row was stored as 500x750. With a source size set, the panel has to report 2000x3000
  // instead.
  exec("UPDATE artwork SET src_w = 2000, src_h = 3000, bytes = 12345 WHERE id = ?", fr);

  // The region is dropped from the tag, so "fr-CA" is answered as "fr". Kinds with nothing to show
  // have 0 as their current id.
  Json p = ok("GET", images() + "?lang=fr-CA");
  EXPECT_EQ(p["lang"], "fr");
  EXPECT_EQ(p["current"], (Json{{"poster", fr}, {"backdrop", 0}, {"logo", 0}, {"still", 0}}))
      << "a French viewer's poster is the French one; a failed backdrop shows nowhere";
  ASSERT_EQ(p["stored"].size(), 3u);
  // The failed backdrop is listed first although its id is the highest, so the kind comes before
  // the id in the order. It has no source size, hence the stored 500x750, and no "bytes" member.
  EXPECT_EQ(p["stored"][0], (Json{{"id", failed}, {"kind", "backdrop"}, {"lang", ""}, {"state", "failed"},
                                  {"pin_lang", nullptr}, {"width", 500}, {"height", 750}}));
  EXPECT_EQ(p["stored"][2], (Json{{"id", fr}, {"kind", "poster"}, {"lang", "fr"}, {"state", "ready"},
                                  {"pin_lang", nullptr}, {"width", 2000}, {"height", 3000}, {"bytes", 12345}}))
      << "stale shows as ready, the source's size before the stored one";
  EXPECT_EQ(p["stored"][1]["id"], en);

  // Pinned for French with "fr-CA": the pin is 'fr', the earlier French pin goes, the
  // every-language pin stays; an English viewer keeps the every-language one.
  const int64_t oldFr = picture("poster", "fr", "ready", "fr");
  // The picture's own language is German, but its pin '' makes it the choice for every language
  // without a pin of its own.
  const int64_t all = picture("poster", "de", "ready", "");
  // "for" is the language the pin is made for, "shown" the one the returned panel is computed in.
  // The answer is the panel after the change, so no second GET is needed.
  Json chose = ok("POST", images() + "/choose", Json{{"artwork_id", en}, {"for", "fr-CA"}, {"shown", "fr"}}.dump());
  // Pinning works per kind and language: the new French pin took the place of the one on oldFr,
  // and the '' pin is a separate slot that stays.
  EXPECT_EQ(pins("poster"), std::to_string(en) + ":fr " + std::to_string(all) + ":");
  EXPECT_EQ(chose["current"]["poster"], en);
  EXPECT_EQ(ok("GET", images() + "?lang=en")["current"]["poster"], all);
  (void)oldFr;

  // For every language, a poster pinned to '' already: exactly that row stays pinned.
  ok("POST", images() + "/choose", Json{{"artwork_id", all}, {"for", ""}}.dump());
  EXPECT_EQ(pins("poster"), std::to_string(en) + ":fr " + std::to_string(all) + ":");

  // Cleared for French (any tag of it), whatever the cut; the updated time moves.
  exec("UPDATE works SET updated_at = 0 WHERE id = ?", film.title);
  // "fr-FR" is cut down to "fr" just as in the choice, so it removes the pin made with "fr-CA". A
  // French viewer then gets the every-language pin, although posters tagged French are stored: a
  // pin goes before a matching language.
  Json cleared = ok("DELETE", images() + "/choose/poster?for=fr-FR&lang=fr");
  EXPECT_EQ(pins("poster"), std::to_string(all) + ":");
  EXPECT_EQ(cleared["current"]["poster"], all);
  EXPECT_NE(text("SELECT CAST(updated_at AS TEXT) FROM works WHERE id = ?", film.title), "0");
  ok("DELETE", images() + "/choose/nonsense?for=");
  EXPECT_EQ(pins("poster"), std::to_string(all) + ":") << "an unknown kind changes nothing";
}

// Every refusal has to come with its exact status and message. The second film supplies ids that
// do exist but belong to another title; they get the same 404 as an id that does not exist.
TEST_F(ArtworkAdmin, ChoicesThatAreRefused) {
  const cattest::Film other = seed().film();
  struct Row {
    // Posted as JSON to the film's choose route. A body names either a stored picture by
    // artwork_id or a TMDB picture by kind and path, and cut or version moves the choice into
    // overrides.
    Json body;
    int status;
    const char* message;
  } rows[] = {
      {Json{{"artwork_id", other.poster}}, 404, "not found"},  // a picture of another title
      {Json{{"artwork_id", 999999}}, 404, "not found"},
      {Json{{"kind", "photo"}, {"path", "/x.jpg"}}, 400, "invalid image type"},
      {Json{{"kind", "poster"}}, 400, "invalid image type"},  // no path
      {Json::object(), 400, "invalid image type"},
      {Json{{"kind", "poster"}, {"path", "/x.jpg"}, {"cut", other.cut}}, 404, "not found"},  // another title's cut
      {Json{{"artwork_id", film.poster}, {"version", other.version}}, 404, "not found"},
      {Json{{"artwork_id", "7"}}, 400, "invalid request: artwork_id must be an integer"},
  };
  for (const auto& r : rows) refused("POST", images() + "/choose", r.body.dump(), r.status, r.message);
  auto malformed = send("POST", images() + "/choose", "{");
  EXPECT_EQ(malformed.status, 400);
  // Only the beginning is compared, because the rest of the message is the parser's own text.
  EXPECT_TRUE(malformed.body.starts_with(R"({"error":"invalid request: )")) << malformed.body;
  // A still can be pinned but not put in a cut's overrides.
  const int64_t still = picture("still", "");
  // The picture belongs to the film and so does the cut, so it is the kind alone that causes the
  // refusal.
  refused("POST", images() + "/choose", Json{{"artwork_id", still}, {"cut", film.cut}}.dump(), 400,
          "invalid image type");
  EXPECT_EQ(text("SELECT COALESCE(overrides, '') FROM cuts WHERE id = ?", film.cut), "") << "nothing written";
}

// A choice with a version or cut is written into that row's overrides JSON, not as a pin on the
// artwork row. The comparisons are on the exact text, so entries that have nothing to do with the
// picture must survive both the write and the removal.
TEST_F(ArtworkAdmin, AVersionsOverrideIsStoredUnderItsLanguageAndRemoved) {
  const int64_t fr = picture("poster", "de");
  // The name and the French title are there beforehand, to show that neither step loses them.
  exec("UPDATE versions SET overrides = ? WHERE id = ?", R"({"name":"Director's","langs":{"fr":{"title":"Le"}}})",
       film.version);
  Json p = ok("POST", images() + "/choose",
              Json{{"artwork_id", fr}, {"for", "de"}, {"version", film.version}, {"shown", "de"}}.dump());
  EXPECT_EQ(p["lang"], "de");
  EXPECT_EQ(text("SELECT overrides FROM versions WHERE id = ?", film.version),
            R"({"name":"Director's","langs":{"de":{"poster":)" + std::to_string(fr) + R"(},"fr":{"title":"Le"}}})");
  EXPECT_EQ(pins("poster"), "") << "an override pins nothing";

  // Takes out langs.de.poster. Nothing else was stored for German, so the "de" object has to
  // disappear with it.
  ok("DELETE", images() + "/choose/poster?version=" + std::to_string(film.version) + "&for=de");
  EXPECT_EQ(text("SELECT overrides FROM versions WHERE id = ?", film.version),
            R"({"name":"Director's","langs":{"fr":{"title":"Le"}}})")
      << "the emptied language goes";

  // A cut's override for every language, from a backdrop.
  const int64_t wide = picture("backdrop", "");
  // Without "for" the picture id goes to the top level of the overrides and not under "langs".
  ok("POST", images() + "/choose", Json{{"artwork_id", wide}, {"cut", film.cut}}.dump());
  EXPECT_EQ(text("SELECT overrides FROM cuts WHERE id = ?", film.cut), R"({"backdrop":)" + std::to_string(wide) + "}");
}

// Follows a candidate from the sorted list of the fake TMDB to a stored, pinned row with its
// download job, and then through the same choice made twice.
TEST_F(ArtworkAdmin, CandidatesComeFromTMDBSortedAndAChoiceAddsThePictureOnce) {
  // A photo is no kind of picture for a title and is refused, whereas a still is a valid kind that
  // simply has no candidates here.
  refused("GET", images() + "/tmdb?kind=photo", "", 400, "invalid image type");
  EXPECT_EQ(ok("GET", images() + "/tmdb?kind=still"), Json::array());

  auto paths = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["path"].get<std::string>());
    return out;
  };
  // The two 4k pictures lead, then 2k, HD and small, as backdrops are sorted by size class before
  // votes.
  EXPECT_EQ(paths(ok("GET", images() + "/tmdb?kind=backdrop")),
            (std::vector<std::string>{"/lan-4k.jpg", "/lan-4k-b.jpg", "/lan-fr-2k.jpg", "/lan-hd.jpg", "/lan-small.jpg"}));
  EXPECT_EQ(paths(ok("GET", images() + "/tmdb?kind=logo")), (std::vector<std::string>{"/lan-logo-b.png", "/lan-logo-a.png"}));
  Json posters = ok("GET", images() + "/tmdb?kind=poster");
  ASSERT_EQ(posters.size(), 3u);
  EXPECT_EQ(posters[0], (Json{{"path", "/lan-fr.jpg"}, {"lang", "fr"}, {"vote", 5.6}, {"width", 1000}, {"height", 1500}}));
  EXPECT_EQ(posters[2]["lang"], "") << "a picture without language";

  // A backdrop for French only, from TMDB: a pending row with its job at the front, pinned.
  const std::string body =
      Json{{"kind", "backdrop"}, {"path", "/lan-4k.jpg"}, {"lang", ""}, {"width", 3840}, {"height", 2160}, {"for", "fr"}}
          .dump();
  Json p = ok("POST", images() + "/choose", body);
  // The stored source is the full address of the original size, built from the fake's base and the
  // candidate's path. The row is found by it below.
  const std::string src = fake.svc.base() + "/t/p/original/lan-4k.jpg";
  const std::string id = text("SELECT CAST(id AS TEXT) FROM artwork WHERE src = ?", src);
  // The language in pin_lang comes from "for"; the "lang" in the body is the picture's own and is
  // empty. The size is the one the request stated, as the picture itself is still pending.
  EXPECT_EQ(text("SELECT state || ' ' || pin_lang || ' ' || src_w || 'x' || src_h FROM artwork WHERE id = ?", id),
            "pending fr 3840x2160");
  // The job refers to the artwork row by its id.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM jobs WHERE kind = 'images' AND ref = ?", id), "1");
  ok("POST", images() + "/choose", body);
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM artwork WHERE src = ?", src), "1") << "the same source reuses its row";
  int listed = 0;
  const Json all = ok("GET", images());
  // A row still pending is listed in the panel as well, and once only after two choices.
  for (const auto& s : all["stored"]) listed += std::to_string(s["id"].get<int64_t>()) == id;
  EXPECT_EQ(listed, 1) << all.dump() << " " << id;

  // Without a TMDB id, and without a key.
  exec("UPDATE works SET tmdb_id = NULL WHERE id = ?", film.title);
  refused("GET", images() + "/tmdb?kind=poster", "", 400, "title has no TMDB id or the key is missing");
  // The title still has no TMDB id at this point, so the different message shows that a missing
  // key is noticed before the missing id.
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json{{"tmdb_key", ""}}));
  refused("GET", images() + "/tmdb?kind=poster", "", 400, "TMDB key not configured");
  // The same body was accepted above and its row exists, yet without a key the choice is refused.
  refused("POST", images() + "/choose", body, 400, "TMDB key not configured");
}

// tmdbSource joins a base and a candidate's path. A result must still begin with the base's host
// and folder, and a path holding a control character gives no result.
TEST_F(ArtworkAdmin, ACandidatesPathNeverLeavesTheImageServer) {
  const std::string base = "https://image.tmdb.org/t/p/";
  struct Row {
    const char* path;
    bool ok;
  } rows[] = {{"/abc.jpg", true}, {"abc.jpg", true},        {"/a/../b.jpg", true},  {"@evil.example/x.jpg", true},
              {"/x\x01.jpg", false}, {"/x\n.jpg", false}};
  for (const auto& r : rows) {
    auto got = server::tmdbSource(base, r.path);
    EXPECT_EQ(bool(got), r.ok) << r.path;
    if (got) { EXPECT_TRUE(got->starts_with("https://image.tmdb.org/t/p/original")) << *got; }
  }
  // In a URL, whatever stands between "//" and "@" is user information. Joined to a base that ends
  // at the host, this path would make evil.example the host, while after "/t/p/" the "@" is an
  // ordinary path character.
  EXPECT_FALSE(server::tmdbSource("https://image.tmdb.org", "@evil.example/x.jpg"))
      << "a base without a path: the host would change";
}

TEST_F(ArtworkAdmin, SortingCandidates) {
  using server::TmdbCandidate;
  // The fields used here are path, language, vote, width and height. The votes run against the
  // widths, so the two sort rules give clearly different orders.
  std::vector<TmdbCandidate> list = {{"/a", "", 9, 1920, 1}, {"/b", "", 1, 3840, 1}, {"/c", "", 5, 2560, 1},
                                     {"/d", "", 5, 2600, 1}, {"/e", "", 9.5, 1000, 1}, {"/f", "", 2, 5000, 1}};
  // Takes the list by value, so both kinds are sorted from the same starting order.
  auto order = [](std::vector<TmdbCandidate> l, std::string_view kind) {
    server::sortCandidates(l, kind);
    std::string s;
    for (const auto& c : l) s += c.path;
    return s;
  };
  // /e has the best vote, 9.5, but is only 1000 wide and comes last. /c (2560) stays before the
  // slightly wider /d (2600): they share a class and a vote of 5, so the input order decides.
  EXPECT_EQ(order(list, "backdrop"), "/f/b/c/d/a/e") << "size class first, then votes; equal ones keep their order";
  EXPECT_EQ(order(list, "poster"), "/e/a/c/d/f/b") << "votes alone";
}

TEST_F(ArtworkAdmin, PortraitPhotosAreMadeAgainOnce) {
  auto jobs = [&] { return text("SELECT CAST(COUNT(*) AS TEXT) FROM jobs WHERE kind = 'images' AND priority = 30"); };
  // Gives -1 when the setting is absent, so a catch-up that never ran cannot pass for one that
  // did.
  auto crop = [&] {
    int64_t v = -1;
    return db::getSetting(*app_->db, "photo_crop", v) ? v : -1;
  };
  // The start's catch-up ran already on an empty table: the setting is there, nothing queued.
  catchUpsOver();
  EXPECT_EQ(crop(), server::kPhotoCrop);
  EXPECT_EQ(jobs(), "0");

  // One ready and one failed photo. Only a ready one may be queued to be made again.
  exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('person', 1, 'photo', 'a', 'ready', 0)");
  exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('person', 2, 'photo', 'b', 'failed', 0)");
  server::recropPhotos(*app_);
  EXPECT_EQ(jobs(), "0") << "already at the current cut";
  // Any number other than kPhotoCrop makes the stored photos count as cut the old way.
  ASSERT_TRUE(db::setSetting(*app_->db, "photo_crop", 3));
  server::recropPhotos(*app_);
  EXPECT_EQ(jobs(), "1") << "the ready photo only";
  // The current number is written back along with the queueing, which is the state in which the
  // earlier call queued nothing.
  EXPECT_EQ(crop(), server::kPhotoCrop);
}

}  // namespace
