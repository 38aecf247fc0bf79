// The tracking and indexer routes on a real server on port 0 with the real torrent side (engine
// on loopback), a FakeTorznab and the fake TMDB: a torrent given to a film by hand, the queries
// and the search of a title's sheet, finding titles on TMDB, and the indexers with their keys
// never sent, masked addresses typed back, and their checks.
#include "server/acquire/trackingapi.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "server/e2e.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "take_kit.h"
#include "db/settings.h"

namespace brindel {
namespace {

using base::Json;
using brindel::testing::mk;

// Sends requests to the tracking and indexer routes as an admin and checks both the answer and the
// rows left in the database. beforeStart prepares the TakeKit with its indexer before the server
// runs; ask then does one JSON exchange, and entry makes the items the fake indexer will return.
// Tests change state behind the routes with SQL, for example ending a grab so that the next
// request is not refused because of it.
class TrackingAPI : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    kit = std::make_unique<testsupport::TakeKit>(*app_, dir_ / "downloads");
    kit->ready();
    // There is no WHERE because the kit's indexer is the sole row at this point. Films can be
    // searched by text alone, in category 2000; series also by season and episode, in 5000.
    kit->exec("UPDATE indexers SET caps = ?",
              R"({"search":true,"movie":["q"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})");
  }
  std::pair<int, Json> ask(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> headers = {"X-Test-User: admin", "X-Brindel: 1"};
    // Requests without a body, such as GET and DELETE, carry no content type.
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = call(mk(method, path, headers, body));
    auto j = base::parseJSON(r.body);
    // A body that is not JSON comes back as a JSON string, so a failing assertion can still print
    // what the server said.
    return {r.status, j ? *j : Json(r.body)};
  }
  // The rest brings its own leading slash; an empty rest addresses the sheet itself.
  std::string titlePath(int64_t id, const std::string& rest) {
    return "/api/admin/tracking/titles/" + std::to_string(id) + rest;
  }
  testsupport::TorznabEntry entry(const std::string& title) {
    testsupport::TorznabEntry e;
    e.title = title;
    // The title doubles as guid and as the end of the link, so entries in one feed need different
    // titles to count as different releases.
    e.guid = title;
    e.link = kit->fake.svc.base() + "/file/" + title;
    // Both categories are set so that the same helper serves film and series searches.
    e.extra = R"(<torznab:attr name="category" value="2000"/><torznab:attr name="category" value="5000"/>)";
    e.size = "4000000000";
    e.seeders = "10";
    return e;
  }
  testsupport::FakeTMDB tmdb;
  // Declared after tmdb because it reads the fake's address while being constructed.
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", tmdb.base()};
  // A pointer, because the kit needs app_ and dir_ and is therefore made in beforeStart, not with
  // the fixture.
  std::unique_ptr<testsupport::TakeKit> kit;
};

TEST_F(TrackingAPI, TorrentGivenToAFilm) {
  const int64_t film = kit->film();
  const int64_t show = kit->series();
  // A series, an episode row and an id that does not exist get the same 400; this route does not
  // answer 404 for an unknown title.
  for (int64_t id : {show, kit->eps[{1, 1}], int64_t{99999}}) {
    auto [status, j] = ask("POST", titlePath(id, "/torrent"), R"({"magnet":"magnet:?xt=urn:btih:AB"})");
    EXPECT_EQ(status, 400) << id;
    EXPECT_EQ(j.value("error", ""), "a torrent goes to a film") << id;
  }

  // An upper-case hash is kept lower-cased; without a dn the torrent's id is the grab's title.
  const std::string hash = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
  auto [status, j] = ask("POST", titlePath(film, "/torrent"), R"({"magnet":"magnet:?xt=urn:btih:)" + hash + R"("})");
  ASSERT_EQ(status, 200) << j.dump();
  const int64_t grab = j.value("id", int64_t{0});
  ASSERT_GT(grab, 0);
  EXPECT_EQ(kit->text("SELECT infohash FROM grabs WHERE id = ?", grab), base::toLower(hash));
  // The magnet carries no dn, so there is no name to show and the two columns must hold the same
  // text.
  EXPECT_EQ(kit->text("SELECT title FROM grabs WHERE id = ?", grab), kit->text("SELECT torrent_id FROM grabs WHERE id = ?", grab));
  // SQLite's || turns the integer auto into text; the 0 tells a torrent given by hand from one
  // taken automatically.
  EXPECT_EQ(kit->text("SELECT reason || ' ' || state || ' ' || auto FROM grabs WHERE id = ?", grab), "new downloading 0");
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM acq_log"), 0);  // no journal entry

  // A grab of the film under way refuses another torrent.
  auto [busy, refusal] = ask("POST", titlePath(film, "/torrent"), R"({"magnet":"magnet:?xt=urn:btih:dd&dn=Other"})");
  EXPECT_EQ(busy, 409);
  EXPECT_EQ(refusal.value("error", ""), "a release of it is already downloading");
  // A release already under way for another title.
  kit->exec("UPDATE grabs SET state = 'done'");
  const int64_t second = kit->exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('movie', 'B', 0, 0)");
  ASSERT_TRUE(server::newCut(*app_->db, second, "tmdb", true, ""));
  // The hash is stored as "ee" and sent below as "EE", so the duplicate is found only if the case
  // is folded before comparing. The film's own grab was ended above, which lets the request get as
  // far as this check.
  kit->grab(second, std::nullopt, "[]", "downloading", "", "ee");
  auto [same, again] = ask("POST", titlePath(film, "/torrent"), R"({"magnet":"magnet:?xt=urn:btih:EE&dn=The.Matrix"})");
  EXPECT_EQ(same, 409);
  EXPECT_EQ(again.value("error", ""), "this release is already downloading");
  // A .torrent file: its file name less ".torrent" is the grab's title, its quality parsed from it.
  kit->exec("UPDATE grabs SET state = 'done'");
  // The body puts two more dashes before this boundary, and the closing line two after it as well;
  // the header names it without them.
  const std::string b = "----t125";
  // The field name is a parameter so that the same upload can be sent once under a wrong name and
  // once under "file".
  const auto form = [&](const std::string& field, const std::string& bytes) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"The.Matrix.1999.2160p.WEB.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
           bytes + "\r\n--" + b + "--\r\n";
  };
  const std::vector<std::string> multipart = {"X-Test-User: admin", "X-Brindel: 1",
                                              "Content-Type: multipart/form-data; boundary=" + b};
  auto noFile = call(mk("POST", titlePath(film, "/torrent"), multipart, form("other", "x")));
  EXPECT_EQ(noFile.status, 400);
  EXPECT_NE(noFile.body.find("missing file"), std::string::npos) << noFile.body;
  auto upload = call(mk("POST", titlePath(film, "/torrent"), multipart, form("file", testsupport::makeTorrentFile())));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const int64_t given = base::parseJSON(upload.body).value_or(Json::object()).value("id", int64_t{0});
  EXPECT_EQ(kit->text("SELECT title FROM grabs WHERE id = ?", given), "The.Matrix.1999.2160p.WEB");
  // The resolution can come only from the 2160p in the uploaded file's name, as the form has no
  // quality field.
  EXPECT_EQ(kit->integer("SELECT quality ->> 'resolution' FROM grabs WHERE id = ?", given), 2160);
  // Ends the uploaded grab, or the next request would get the 409 of a film already downloading
  // instead of the 400 it checks.
  kit->exec("UPDATE grabs SET state = 'done'");

  // The torrent side's own refusal.
  auto [bad, why] = ask("POST", titlePath(film, "/torrent"), R"({"magnet":"http://x"})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(why.value("error", ""), "a magnet link starts with magnet:?");
}

TEST_F(TrackingAPI, QueriesStopAtTwelveTargetsOfAListInTheLibrary) {
  const int64_t show = kit->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, followed, created_at, "
                                 "updated_at) VALUES ('series', 77, 'Long Show', 'en', 1, 0, 0)");
  auto cut = server::newCut(*app_->db, show, "tmdb", true, "");
  ASSERT_TRUE(cut.has_value());
  const int64_t season = kit->exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                                   "('season', ?, ?, 1, 0, 0)",
                                   show, cut->cut);
  std::string pairs;
  for (int e = 1; e <= 20; ++e) {
    // Every episode has a copy, so none is missing; the queries must come from the episodes listed
    // in the request.
    kit->copy(kit->exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, air_date, created_at, updated_at) "
                        "VALUES ('episode', ?, ?, 1, ?, '2011-01-01', 0, 0)",
                        season, cut->cut, e));
    // Builds the list as [1,1],[1,2] and so on up to [1,20], each pair being season and episode.
    pairs += (pairs.empty() ? "" : ",") + fmt::format("[1,{}]", e);
  }
  auto [status, j] = ask("POST", titlePath(show, "/queries"), R"({"episodes":[)" + pairs + "]}");
  ASSERT_EQ(status, 200) << j.dump();
  // Of 20 episodes the first 12 are kept in the order asked, so the last query is for S01E12 and
  // episodes 13 to 20 get none.
  ASSERT_EQ(j["queries"].size(), 12u) << j.dump();
  EXPECT_EQ(j["queries"][0], "Long Show S01E01");
  EXPECT_EQ(j["queries"][11], "Long Show S01E12");

  auto film = ask("POST", titlePath(kit->film(), "/queries"), "{}");
  ASSERT_EQ(film.first, 200);
  // Without a list of episodes the film is its own single target, asked by title and year.
  EXPECT_EQ(film.second["queries"][0], "The Matrix 1999");
  EXPECT_EQ(ask("POST", titlePath(99999, "/queries"), "{}").first, 404);
}

TEST_F(TrackingAPI, SearchFromTheSheet) {
  const int64_t film = kit->film();
  // The indexer stays in the table but is turned off, so "add an indexer first" depends on enabled
  // indexers, not on rows.
  kit->exec("UPDATE indexers SET enabled = 0");
  auto [off, none] = ask("POST", titlePath(film, "/search"), "{}");
  EXPECT_EQ(off, 409);
  EXPECT_EQ(none.value("error", ""), "add an indexer first");

  kit->exec("UPDATE indexers SET enabled = 1");
  kit->fake.setItems({entry("The.Matrix.1999.1080p.BluRay.x264-GRP"), entry("The.Matrix.1999.CAM-BAD")});
  auto [status, j] = ask("POST", titlePath(film, "/search"), "{}");
  ASSERT_EQ(status, 200) << j.dump();
  // The CAM release counts too: a search from the sheet keeps what it found, whatever its quality.
  EXPECT_EQ(j["found"], 2);
  EXPECT_EQ(j["ids"].size(), 2u);
  EXPECT_EQ(j["queries"], Json::array({"The Matrix 1999"}));
  EXPECT_EQ(j["errors"], Json::object());
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ?", film), 2);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM grabs"), 0);  // nothing taken
  EXPECT_EQ(kit->text("SELECT data ->> 'via' FROM acq_log WHERE kind = 'search'"), "sheet");

  // The sheet counts them.
  auto [got, sheet] = ask("GET", titlePath(film, ""));
  ASSERT_EQ(got, 200);
  // The number comes from the releases kept by the search above; reading the sheet asks no
  // indexer.
  EXPECT_EQ(sheet["found"], 2);
  EXPECT_EQ(sheet["title"], "The Matrix");
  EXPECT_EQ(ask("GET", titlePath(99999, "")).first, 404);

  // An indexer that fails is named in the errors, and the route still answers.
  kit->fake.failWith(100, "Invalid API key");
  auto [failed, answer] = ask("POST", titlePath(film, "/search"), "{}");
  EXPECT_EQ(failed, 200) << answer.dump();
  EXPECT_EQ(answer["errors"].size(), 1u) << answer.dump();
}

// A season searched from the sheet: a release of another missing season of the series is kept
// for that season too.
TEST_F(TrackingAPI, SeasonSearchRoutesReleasesToTheSeriesOtherTargets) {
  const int64_t show = kit->series();
  kit->fake.setItems({entry("Game.of.Thrones.S01.1080p.BluRay.x264-GRP"), entry("Game.of.Thrones.S02E01.1080p.WEB-GRP")});
  auto [status, j] = ask("POST", titlePath(show, "/search"), R"({"season":1})");
  ASSERT_EQ(status, 200) << j.dump();
  // Both releases count as found although the request named season 1 alone.
  EXPECT_EQ(j["found"], 2) << j.dump();
  // The episode -1 stands for the whole season, which is what a season pack is kept under.
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = 1 AND episode = -1", show), 1);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = 2", show), 1);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search'"), 1);  // the searched target's own
}

TEST_F(TrackingAPI, FindOnTMDB) {
  // The fixture stores no TMDB key, so this must be asked before the setting is written below.
  auto [nokey, refusal] = ask("GET", "/api/admin/tracking/find?q=glass");
  EXPECT_EQ(nokey, 409);
  EXPECT_EQ(refusal.value("error", ""), "the TMDB key is missing");

  ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json{{"tmdb_key", tmdb.key}}));
  // Wanted but without a copy: this makes the first hit tracked, with its work_id, while its
  // copies member is left out.
  const int64_t known = kit->exec("INSERT INTO works(kind, tmdb_id, original_title, wanted, created_at, updated_at) "
                                  "VALUES ('movie', 1001, 'Glass Harbour', 1, 0, 0)");
  auto [status, hits] = ask("GET", "/api/admin/tracking/find?q=glass&kind=movie");
  ASSERT_EQ(status, 200) << hits.dump();
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(hits[0]["id"], 1001);
  EXPECT_EQ(hits[0]["work_id"], known);
  EXPECT_EQ(hits[0]["tracked"], true);
  EXPECT_FALSE(hits[0].contains("copies"));
  // The second hit has no row in works, so it has nothing to link to.
  EXPECT_FALSE(hits[1].contains("work_id"));

  auto [overview, o] = ask("GET", "/api/admin/tracking");
  ASSERT_EQ(overview, 200);
  EXPECT_EQ(o["indexers"], 1);
  EXPECT_TRUE(o["settings"].contains("movie_profile"));
}

TEST_F(TrackingAPI, IndexersAddedChangedCheckedAndDeleted) {
  struct {
    const char* name;
    std::string body;
    std::string error;
  } refused[] = {
      {"another scheme", R"({"url":"ftp://x"})", "an indexer's address starts with http:// or https://"},
      {"capitals", R"({"url":"HTTP://x"})", "an indexer's address starts with http:// or https://"},
      {"usenet", R"({"kind":"usenet","url":"http://x"})", "an indexer is a Torznab address, a Prowlarr or an RSS feed"},
  };
  for (const auto& c : refused) {
    auto [status, j] = ask("POST", "/api/admin/indexers", c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(j.value("error", ""), c.error) << c.name;
  }

  // Added without a name: the address with its key masked; checked at once; no key sent.
  const std::string address = kit->fake.api() + "?apikey=sekrit";
  auto [status, added] =
      ask("POST", "/api/admin/indexers", Json{{"url", address}, {"key", " topsecret "}, {"lang", "fr-CA"}}.dump());
  ASSERT_EQ(status, 200) << added.dump();
  const int64_t id = added.value("id", int64_t{0});
  EXPECT_EQ(added["name"], kit->fake.api() + "?apikey=\u2022\u2022\u2022\u2022");
  EXPECT_EQ(added["url"], added["name"]);
  EXPECT_EQ(added["has_key"], true);
  EXPECT_EQ(added["lang"], "fr");
  EXPECT_TRUE(added.contains("checked_at")) << added.dump();
  EXPECT_FALSE(added.contains("error")) << added.dump();
  // The key was sent with spaces around it and must be stored trimmed.
  EXPECT_EQ(kit->text("SELECT api_key FROM indexers WHERE id = ?", id), "topsecret");
  auto [listed, list] = ask("GET", "/api/admin/indexers");
  ASSERT_EQ(listed, 200);
  EXPECT_EQ(list.size(), 2u);
  // The whole answer is searched, so a secret in any member, the name included, fails the test.
  EXPECT_EQ(list.dump().find("sekrit"), std::string::npos);
  EXPECT_EQ(list.dump().find("topsecret"), std::string::npos);

  // A release found on it, with a judgement no judging would write: it shows whether the
  // titles of the indexer's releases were judged again.
  const int64_t film = kit->film();
  const int64_t release = kit->kept(film, -1, -1, "The.Matrix.1999.1080p.BluRay-GRP", "g1");
  kit->exec("UPDATE releases SET indexer_id = ?, rank = '[-7]' WHERE id = ?", id, release);

  // Renamed with the masked address typed back: the stored key values stay; the same language
  // judges nothing again.
  auto [renamed, r] = ask("PUT", "/api/admin/indexers/" + std::to_string(id),
                          Json{{"name", "Mine"}, {"url", added["url"]}, {"lang", "fr"}}.dump());
  ASSERT_EQ(renamed, 200) << r.dump();
  EXPECT_EQ(r["name"], "Mine");
  // The bullets of the typed address are replaced by the stored value, so the row holds "sekrit"
  // again and not the mask.
  EXPECT_EQ(kit->text("SELECT url FROM indexers WHERE id = ?", id), address);
  // The request has no key member; on the same host that leaves the stored key as it was.
  EXPECT_EQ(kit->text("SELECT api_key FROM indexers WHERE id = ?", id), "topsecret");
  EXPECT_EQ(kit->text("SELECT rank FROM releases WHERE id = ?", release), "[-7]");
  // Another language: stored by its base, and the releases judged again.
  auto [relang, l] = ask("PUT", "/api/admin/indexers/" + std::to_string(id),
                         Json{{"name", "Mine"}, {"url", added["url"]}, {"lang", " DE-at "}}.dump());
  ASSERT_EQ(relang, 200) << l.dump();
  // " DE-at " is trimmed, lower-cased and cut at the dash, which gives "de".
  EXPECT_EQ(l["lang"], "de");
  EXPECT_NE(kit->text("SELECT rank FROM releases WHERE id = ?", release), "[-7]");

  // A masked address typed for another host is refused; a new host without a key clears it.
  auto [other, o] = ask("PUT", "/api/admin/indexers/" + std::to_string(id),
                        Json{{"url", "http://elsewhere.example/api?apikey=\u2022\u2022\u2022\u2022"}}.dump());
  EXPECT_EQ(other, 400);
  // The mask stands for a key that belongs to the old host, and filling it in here would send that
  // key to another server.
  EXPECT_EQ(o.value("error", ""), "this address leads to another server: type its key again");
  auto [moved, m] = ask("PUT", "/api/admin/indexers/" + std::to_string(id),
                        Json{{"name", "Mine"}, {"url", "http://localhost:1/api"}, {"enabled", false}}.dump());
  ASSERT_EQ(moved, 200) << m.dump();
  // No key was sent and the host changed, so the old one is dropped; compare the rename above,
  // where the same omission kept it.
  EXPECT_EQ(m["has_key"], false);
  EXPECT_EQ(m["enabled"], false);
  EXPECT_TRUE(m.contains("error")) << m.dump();  // nothing answers there; the save stands
  EXPECT_EQ(ask("PUT", "/api/admin/indexers/99999", R"({"url":"http://x"})").first, 404);

  // The address still leads nowhere, so ok means that the check was carried out, not that the
  // indexer answered.
  EXPECT_EQ(ask("POST", "/api/admin/indexers/" + std::to_string(id) + "/check", "{}").second, Json({{"ok", true}}));
  EXPECT_EQ(ask("POST", "/api/admin/indexers/99999/check", "{}").first, 404);
  EXPECT_EQ(ask("DELETE", "/api/admin/indexers/" + std::to_string(id)).second, Json({{"ok", true}}));
  // Deleting an unknown id succeeds, so a repeated delete does no harm; PUT and check answer 404
  // for the same id.
  EXPECT_EQ(ask("DELETE", "/api/admin/indexers/99999").second, Json({{"ok", true}}));
  // The kit's own indexer is the one left.
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM indexers"), 1);
}

}  // namespace
}  // namespace brindel
