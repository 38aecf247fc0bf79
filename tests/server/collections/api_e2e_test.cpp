// The collections API over the real server on 127.0.0.1 port 0 with a library of 130 films:
// a collection saved, listed, paged and pinned through the routes, the worlds' order and its
// refusals, the title picker's limits over HTTP, a delete of nothing.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/e2e.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using brindel::testing::mk;

// Every test here starts from the 130 films that beforeStart commits. films keeps their ids in the
// order made, so films[i] is the film of year 1900 + i, and the expected counts below follow from
// that. Requests pass through as, which returns the reply whatever its status; ok adds the demand
// for a 200 and parses the body, and made uses ok to create a collection and hand back its id.
class GroupsRoutes : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    auto tx = app_->db->begin();
    ASSERT_TRUE(tx);
    cattest::Seed s(*tx);
    // Film i is called "Film " and 1000 + i and dated 1900 + i, so the years run from 1900 to
    // 2029. For example films[100] is "Film 1100" of 2000. Changing the loop's bounds or either
    // formula moves nearly all the counts in this file.
    for (int i = 0; i < 130; ++i) {
      const int64_t t = s.film(std::nullopt, std::string("all"), "Film " + std::to_string(1000 + i)).title;
      s.exec("UPDATE works SET year = ? WHERE id = ?", 1900 + i, t);
      films.push_back(t);
    }
    // The picker's text query needs rows in the search table. Each row takes the work's id as its
    // rowid, and the insert shares the films' transaction, so films and their words are committed
    // together.
    s.exec("INSERT INTO search(rowid, work_id, text) SELECT id, id, original_title FROM works WHERE kind = 'movie'");
    ASSERT_TRUE(tx->commit());
  }
  // The ids as a JSON list's text.
  std::string list(std::vector<int64_t> ids) { return base::dumpJSON(base::Json(ids)); }
  // The user is named by a header and no session is made, so one test can switch between
  // administrator and viewer from call to call. The content type is added while body still holds
  // its value; the move into mk comes last.
  http::testkit::Reply as(const char* who, const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> h = {std::string("X-Test-User: ") + who, "X-Brindel: 1"};
    if (body) h.push_back("Content-Type: application/json");
    return call(mk(method, path, h, std::move(body)));
  }
  // A wrong status is reported but does not stop the test. The parse is told not to throw, so a
  // body that is no JSON gives a discarded value at this point.
  base::Json ok(const char* who, const std::string& method, const std::string& path,
                std::optional<std::string> body = std::nullopt) {
    auto r = as(who, method, path, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return base::Json::parse(r.body, nullptr, false);
  }
  int64_t made(const std::string& body) { return ok("admin", "POST", "/api/admin/groups", body)["id"].get<int64_t>(); }
  std::vector<int64_t> films;
};

TEST_F(GroupsRoutes, ACollectionFromSavingToItsPages) {
  const int64_t all = made(R"({"name":"Every film","rules":{"all":[{"field":"kind","op":"eq","value":"movie"}]},"sort":"year"})");
  // Years below 1905 are 1900 to 1904, which is where the count of 5 further down comes from. The
  // body is glued together because the parent's id is known once the first collection is saved.
  const int64_t sub = made(R"({"name":"Old","parent_id":)" + std::to_string(all) +
                           R"(,"rules":{"all":[{"field":"year","op":"lt","value":1905}]}})");

  const base::Json first = ok("viewer", "GET", "/api/groups/" + std::to_string(all) + "?offset=0&limit=120");
  EXPECT_EQ(first["items"].size(), 120u);
  EXPECT_EQ(first["total"], 130);
  EXPECT_EQ(first["items"][0]["id"], films[0]);
  ASSERT_EQ(first["children"].size(), 1u);
  // Comparing the whole object also fails if a child carries a further member, such as its
  // conditions.
  EXPECT_EQ(first["children"][0], (base::Json{{"id", sub}, {"name", "Old"}}));
  EXPECT_FALSE(first.contains("rules"));

  struct Case {
    std::string query;
    size_t items;
    bool onlyItems;
  };
  // With 130 films, 120 from offset 120 leaves 10, and an offset past the end gives an empty page
  // with the total intact. An offset of 7 without a limit still returns all 130, but in the short
  // form of items and total. Offsets that are no number or are negative count as 0 and so give the
  // full form.
  for (const Case& c : std::vector<Case>{{"?offset=120&limit=120", 10, true},
                                         {"?offset=500&limit=10", 0, true},
                                         {"", 130, false},
                                         {"?offset=7", 130, true},
                                         {"?offset=abc&limit=2", 2, false},
                                         {"?offset=-3&limit=2", 2, false}}) {
    const base::Json page = ok("viewer", "GET", "/api/groups/" + std::to_string(all) + c.query);
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["total"], 130) << c.query;
    if (c.onlyItems) { EXPECT_EQ(page.size(), 2u) << c.query; }
  }

  // Listed for the administrator with counts, shown as tiles to the viewer.
  std::map<int64_t, int64_t> counts;
  // Keyed by id so that the order of the list does not matter. A collection absent from the list
  // would read as 0 from the map and fail the counts below.
  for (const auto& g : ok("admin", "GET", "/api/admin/groups")) counts[g["id"].get<int64_t>()] = g["count"].get<int64_t>();
  EXPECT_EQ(counts[all], 130);
  EXPECT_EQ(counts[sub], 5);
  const base::Json tiles = ok("viewer", "GET", "/api/collections");
  // The sub-collection gets no tile of its own; it shows up as the 1 in its parent's children.
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0]["count"], 130);
  EXPECT_EQ(tiles[0]["children"], 1);

  // Updating refuses what saving refuses; a missing one is 404.
  auto bad = as("admin", "PUT", "/api/admin/groups/" + std::to_string(all), R"({"name":"  "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"name required\"}\n");
  EXPECT_EQ(as("admin", "PUT", "/api/admin/groups/999999", R"({"name":"X"})").status, 404);
  EXPECT_EQ(as("admin", "PUT", "/api/admin/groups/" + std::to_string(all), "{").status, 400);

  // Pinning makes the home row; the viewer's home shows it.
  ok("admin", "PUT", "/api/admin/groups/" + std::to_string(all) + "/pin", R"({"pinned":true})");
  bool row = false;
  const base::Json home = ok("viewer", "GET", "/api/home");
  for (const auto& r : home["rows"])
    if (r["id"] == "group-" + std::to_string(all)) row = true;
  EXPECT_TRUE(row) << base::dumpJSON(home).substr(0, 400);

  // Deleting the parent leaves the sub-collection at the top; deleting nothing is fine.
  EXPECT_EQ(ok("admin", "DELETE", "/api/admin/groups/" + std::to_string(all)), (base::Json{{"ok", true}}));
  EXPECT_EQ(as("viewer", "GET", "/api/groups/" + std::to_string(all)).status, 404);
  // A collection at the top has no parent_id member at all, so the check is for its absence and
  // not for a null.
  EXPECT_FALSE(ok("admin", "GET", "/api/admin/groups/" + std::to_string(sub)).contains("parent_id"));
  EXPECT_EQ(ok("admin", "DELETE", "/api/admin/groups/999999"), (base::Json{{"ok", true}}));
}

TEST_F(GroupsRoutes, WorldsPinsAndOrders) {
  // A world's tile needs 4 titles.
  const int64_t w1 = made(R"({"name":"Noir","world":true,"world_style":"noir","added":)" +
                          list({films[0], films[2], films[3], films[4]}) + "}");
  const int64_t w2 = made(R"({"name":"Toons","world":true,"world_style":"toon","added":)" +
                          list({films[5], films[6], films[7], films[8]}) + "}");
  const int64_t plain = made(R"({"name":"Plain","added":[)" + std::to_string(films[1]) + "]}");

  auto page = as("viewer", "GET", "/api/groups/" + std::to_string(w1));
  EXPECT_EQ(page.status, 404) << "a world is no collection page, even holding titles";
  EXPECT_EQ(page.body, "{\"error\":\"not found\"}\n");
  // Pinning is refused for a world as if the id named nothing. The two requests after it aim at
  // the same world and get other answers: a viewer gets 403, and a pinned value of the wrong type
  // gets 400, so both of those checks come before the 404.
  auto pin = as("admin", "PUT", "/api/admin/groups/" + std::to_string(w1) + "/pin", R"({"pinned":true})");
  EXPECT_EQ(pin.status, 404);
  EXPECT_EQ(pin.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(as("viewer", "PUT", "/api/admin/groups/" + std::to_string(w1) + "/pin", R"({"pinned":true})").status, 403);
  EXPECT_EQ(as("admin", "PUT", "/api/admin/groups/" + std::to_string(w1) + "/pin", R"({"pinned":"yes"})").status, 400);

  // The worlds' order changes only worlds, and the viewer's world tiles follow at once.
  auto tiles = [&] {
    std::vector<int64_t> out;
    for (const auto& t : ok("viewer", "GET", "/api/worlds")) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(tiles(), (std::vector<int64_t>{w1, w2}));
  // The plain collection stands between the two worlds on purpose. It must be passed over, with
  // its world_pos still 0 afterwards, while w2 moves ahead of w1.
  ok("admin", "PUT", "/api/admin/worlds/order", "{\"order\":[" + std::to_string(w2) + "," + std::to_string(plain) + "," +
                                                    std::to_string(w1) + "]}");
  EXPECT_EQ(tiles(), (std::vector<int64_t>{w2, w1}));
  EXPECT_EQ(ok("admin", "GET", "/api/admin/groups/" + std::to_string(plain))["world_pos"], 0);
  EXPECT_EQ(as("admin", "PUT", "/api/admin/landing", R"({"order":"1,2"})").status, 400);
  // A position is the index in the list as sent. The id 999999 names nothing but still uses up 0,
  // so the plain collection lands on 1.
  ok("admin", "PUT", "/api/admin/landing", "{\"order\":[999999," + std::to_string(plain) + "]}");
  EXPECT_EQ(ok("admin", "GET", "/api/admin/groups/" + std::to_string(plain))["landing_pos"], 1);
}

TEST_F(GroupsRoutes, ThePickerOverHTTP) {
  const std::string group = R"("group":{"rules":{"all":[{"field":"year","op":"gte","value":2000}]},"added":[)" +
                            std::to_string(films[0]) + "]}";
  struct Case {
    std::string rest;
    int64_t total;
    size_t items;
  };
  // Years from 2000 on are films[100] to films[129], 30 titles, and films[0] added by hand makes
  // 31 that are in. Without show the total covers all 130. A limit of 0 acts as 1, all sets offset
  // and limit aside, and "%" is no wildcard but a query that finds nothing.
  for (const Case& c : std::vector<Case>{{R"("show":"in","limit":1)", 31, 1},
                                         {R"("limit":0)", 130, 1},
                                         {R"("limit":9000)", 130, 130},
                                         {R"("all":true,"offset":100,"limit":1)", 130, 130},
                                         {R"("q":"Film 1005","limit":10)", 1, 1},
                                         {R"("q":"%","limit":10)", 0, 0}}) {
    const base::Json r = ok("admin", "POST", "/api/admin/groups/titles", "{" + group + "," + c.rest + "}");
    EXPECT_EQ(r["total"], c.total) << c.rest;
    EXPECT_EQ(r["items"].size(), c.items) << c.rest;
  }
  // The picker checks the conditions of a group that was never saved, with the message in the
  // error member; its inner quotes arrive escaped in the JSON text.
  auto bad = as("admin", "POST", "/api/admin/groups/titles", R"({"group":{"rules":{"all":[{"field":"genre","op":"eq","value":"x"}]}}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"unknown field \\\"genre\\\"\"}\n");
  EXPECT_EQ(as("admin", "POST", "/api/admin/groups/titles", R"({"limit":"ten"})").status, 400);
  EXPECT_EQ(ok("admin", "GET", "/api/admin/groups/langs"), base::Json::array({"en"}));
}

}  // namespace
