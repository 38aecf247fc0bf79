// The collection rule language over a real database made by the migrations: each case's rules
// are compiled and run inside a query over works, and the titles held are compared; values an
// administrator or an import could write (quotes, LIKE and FTS syntax, 10 kB of text) give a
// valid statement for every field and operator.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/collections/group.h"
#include "server/collections/detail/rules.h"
#include "server/ident/tmdbimport.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::Group;
using server::Rules;

// Seeds three films and one series, then gives the tests two ways to run a condition: a compiled
// clause directly, or a Group through server::held. GoogleTest builds a new fixture object for
// each test, so a test that alters a row, as the one on the in-memory test does, leaves the others
// alone. The four titles differ in language, studio, year, rating, path and credits, so a
// condition that reads the wrong fact holds a visibly different list.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with the ids
    // still at zero.
    ASSERT_TRUE(t.app);
    auto tx = t.app->db->begin();
    ASSERT_TRUE(tx);
    cattest::Seed s(*tx);
    int64_t lib = s.source("/lib");
    // Adds a film by name, fills in the facts the rules read with an UPDATE, and gives it one file
    // under the /lib source. It returns the id of the works row, which is what the expected lists
    // hold.
    auto film = [&](const char* name, std::optional<int> year, std::optional<int> rating, const char* lang,
                     const char* studios, const char* rel) {
      cattest::Film f = s.film(std::nullopt, std::nullopt, name);
      s.exec("UPDATE works SET year = ?, rating = ?, original_lang = ?, studios = ? WHERE id = ?", year, rating, lang,
             studios, f.title);
      s.fileAt(f.media, lib, rel);
      return f.title;
    };
    alien = film("Alien", 1979, 4, "en", R"(["20th Century Fox","Brandywine"])", "films/Alien (1979)/Alien.mkv");
    // The percent sign in this path belongs with the "aliens 500.mkv" below. If the value "50%"
    // went into a LIKE pattern unescaped, its sign would be a wildcard and both paths would match;
    // the case expects Heat alone.
    heat = film("Heat", 1995, 5, "fr", R"(["Warner Bros."])", "films/Heat 50%/heat.mkv");
    aliens = film("Aliens", 1986, 4, "en", R"(["20th Century Fox"])", "films/Aliens/aliens 500.mkv");
    cattest::Series d = s.series(1, 1, std::nullopt, std::nullopt, {}, "Dark");
    dark = d.title;
    // Dark has no year, rating or original language, its studios text is no JSON list, and its
    // one file lies outside any source.
    s.exec("UPDATE works SET original_lang = '', studios = 'not json' WHERE id = ?", dark);
    s.fileAt(d.media.front(), std::nullopt, "Dark/s01e01.mkv");
    s.exec("UPDATE works SET collection_id = 8091, collection_name = 'Alien Collection' WHERE id IN (?, ?)", alien,
           aliens);
    // Weaver's id is kept because the person conditions are tried both with an id and with part of
    // a name. Al Pacino is looked up by name only.
    weaver = s.person("Sigourney Weaver");
    s.credit(weaver, alien);
    s.credit(weaver, aliens);
    s.credit(s.person("Al Pacino"), heat);
    // Only Alien and Heat get a sheet, and they are the two titles that the "nin" case of the
    // similar rule expects. Aliens and Dark stay without one and are in neither list.
    s.exec("UPDATE works SET mediadb_sheet = X'0101' WHERE id IN (?, ?)", alien, heat);
    ASSERT_TRUE(tx->commit());
    // The refresh is given the app and not the transaction, so it comes after the commit, when the
    // new rows can be seen outside the transaction.
    for (int64_t id : {alien, heat, aliens, dark}) server::refreshSearch(*t.app, id);
  }

  // The titles the condition holds, in id order; fails the test on a statement error.
  std::vector<int64_t> run(const db::Clause& c) {
    // The clause carries its SQL text and its arguments apart. The arguments must be appended in
    // full before the query, since the text has only placeholders for them. The parentheses around
    // the text keep an OR inside the condition from getting past the kind filter.
    std::vector<db::Value> args;
    c.appendTo(args);
    auto rows = t.app->db->queryArgs("SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND (" + c.sql +
                                         ") ORDER BY w.id",
                                     db::Args(args.data(), args.size()));
    // The message is streamed only when the expectation fails, so error() isn't called on a good
    // result. EXPECT doesn't stop the function, hence the separate return below; a case that wants
    // an empty list still fails, through this line.
    EXPECT_TRUE(rows) << c.sql << ": " << rows.error().message();
    std::vector<int64_t> out;
    if (!rows) return out;
    while (rows->next()) out.push_back(rows->int64(0));
    // An error while stepping ends the loop just as the last row does. Without this check a query
    // that broke halfway would pass for a shorter result.
    EXPECT_FALSE(rows->err()) << c.sql;
    return out;
  }
  // Takes the whole way through server::held, so the rules and the titles added or removed by hand
  // are joined before the query runs.
  std::vector<int64_t> run(const Group& g) {
    auto c = server::held(*t.app, g);
    EXPECT_TRUE(c) << c.error().message();
    return c ? run(*c) : std::vector<int64_t>{};
  }
  static Rules rules(const std::string& json) { return server::rulesOf(json); }

  brindel::testing::TempApp t{"rules"};
  int64_t alien = 0, heat = 0, aliens = 0, dark = 0, weaver = 0;
};

TEST_F(RulesTest, EachFieldAndOperatorHoldsTheTitlesOfThePart) {
  // The wanted ids must be listed in id order, which is the seeding order alien, heat, aliens,
  // dark, because run sorts by id and the vectors are compared element by element.
  struct Tc {
    std::string cond;  // one condition's JSON
    std::vector<int64_t> want;
  };
  const std::vector<int64_t> all = {alien, heat, aliens, dark};
  const std::string w = std::to_string(weaver);
  // Some rows turn on one detail. A rating of at least 4.5 holds Heat alone; a bound cut to 4
  // would take Alien and Aliens too. "  1990s" counts as 1990. A list operator given a plain text
  // acts as if its list were empty: "in" holds nothing, "nin" everything. Dark has no credits and
  // no studio list, yet the negated person and studio conditions hold it, unlike the negated
  // language ones. The path "lib/films/alien" matches only if the source's root is joined to the
  // file's relative path, without regard to case.
  const std::vector<Tc> cases = {
      {R"({"field":"kind","op":"eq","value":"movie"})", {alien, heat, aliens}},
      {R"({"field":"kind","op":"contains","value":"movie"})", {alien, heat, aliens}},
      {R"({"field":"kind","op":"ne","value":"movie"})", {dark}},
      {R"({"field":"lang","op":"in","value":["en","fr"]})", {alien, heat, aliens}},
      {R"({"field":"lang","op":"in","value":[]})", {}},
      {R"({"field":"lang","op":"in","value":"en"})", {}},
      {R"({"field":"lang","op":"nin","value":[]})", all},
      {R"({"field":"lang","op":"nin","value":"en"})", all},
      // A missing fact passes neither the test nor its negation.
      {R"({"field":"lang","op":"nin","value":["en"]})", {heat}},
      {R"({"field":"lang","op":"ne","value":"fr"})", {alien, aliens}},
      {R"({"field":"person","op":"in","value":[)" + w + "]}", {alien, aliens}},
      {R"({"field":"person","op":"nin","value":[)" + w + "]}", {heat, dark}},
      {R"({"field":"person","op":"in","value":["weaver"]})", {alien, aliens}},
      {R"({"field":"person","op":"eq","value":"Pacino"})", {heat}},
      {R"({"field":"person","op":"in","value":[]})", {}},
      {R"({"field":"studio","op":"eq","value":"warner bros."})", {heat}},
      {R"({"field":"studio","op":"eq","value":"Warner"})", {}},
      {R"({"field":"studio","op":"contains","value":"warner"})", {heat}},
      {R"({"field":"studio","op":"ncontains","value":"fox"})", {heat, dark}},
      {R"({"field":"collection","op":"eq","value":"8091"})", {alien, aliens}},
      {R"({"field":"collection","op":"eq","value":8091})", {alien, aliens}},
      {R"({"field":"collection","op":"contains","value":"alien coll"})", {alien, aliens}},
      {R"({"field":"year","op":"gte","value":"1990"})", {heat}},
      {R"({"field":"year","op":"gte","value":"  1990s"})", {heat}},
      {R"({"field":"year","op":"lt","value":1990})", {alien, aliens}},
      {R"({"field":"year","op":"ne","value":1979})", {heat, aliens}},
      {R"({"field":"rating","op":"gte","value":4.5})", {heat}},
      {R"({"field":"path","op":"contains","value":"50%"})", {heat}},
      {R"({"field":"path","op":"contains","value":"lib/films/alien"})", {alien, aliens}},
      {R"({"field":"path","op":"eq","value":"/Dark/"})", {dark}},
      {R"({"field":"path","op":"nin","value":["films"]})", {dark}},
      {R"({"field":"title","op":"eq","value":"alien"})", {alien, aliens}},
      {R"({"field":"title","op":"ncontains","value":"heat"})", {alien, aliens, dark}},
      // A similar rule without weights takes no title; "nin" then holds every measured one.
      {R"({"field":"similar","op":"in","value":{"in":[1],"weights":[0,0],"bias":1}})", {}},
      {R"({"field":"similar","op":"nin","value":{"in":[1],"weights":[0,0],"bias":1}})", {alien, heat}},
      {R"({"field":"similar","op":"in","value":"not a rule"})", {}},
  };
  for (const Tc& c : cases) {
    SCOPED_TRACE(c.cond);
    // The condition is wrapped as the single member of an "all" list and goes through rulesOf, so
    // parsing the stored JSON form is tested along with compiling.
    auto compiled = server::compile(*t.app, rules(R"({"all":[)" + c.cond + "]}"));
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_EQ(run(*compiled), c.want);
  }
}

TEST_F(RulesTest, RefusalsNameTheFieldAndOperator) {
  struct Tc {
    std::string cond, error;
  };
  // The field is judged before the operator: "genre" gives the same message with "gt" as with
  // "eq". The last row shows that an operator is quoted with its own quote mark escaped. A boolean
  // or a list isn't turned into a number, even when the list holds just one.
  const std::vector<Tc> cases = {
      {R"({"field":"genre","op":"eq","value":"Drama"})", R"(unknown field "genre")"},
      {R"({"field":"genre","op":"gt","value":"Drama"})", R"(unknown field "genre")"},
      {R"({"field":"kind","op":"gt","value":"movie"})", R"(invalid operator "gt" for kind)"},
      {R"({"field":"year","op":"gte","value":true})", "numeric value expected"},
      {R"({"field":"rating","op":"gte","value":[4]})", "numeric value expected"},
      {R"({"field":"year","op":"gte","value":"the nineties"})", R"("the nineties" does not begin with a number)"},
      {R"({"field":"year","op":"has","value":1990})", R"(invalid operator "has" for year)"},
      {R"({"field":"similar","op":"eq","value":{}})", R"(invalid operator "eq" for similar)"},
      {R"({"field":"person","op":"in\"x","value":"Ann"})", R"(invalid operator "in\"x" for person)"},
  };
  for (const Tc& c : cases) {
    SCOPED_TRACE(c.cond);
    auto compiled = server::compile(*t.app, rules(R"({"all":[)" + c.cond + "]}"));
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().message(), c.error);
  }
}

TEST_F(RulesTest, ConditionsJoinAndHandHeldTitlesOverrideThem) {
  // With no rules, or an empty list, the condition is the constant 0, which SQLite reads as false.
  // Such a collection holds nothing rather than the whole library, which is what an empty AND
  // would otherwise suggest.
  EXPECT_EQ(server::compile(*t.app, std::nullopt)->sql, "0");
  EXPECT_EQ(server::compile(*t.app, rules(R"({"all":[]})"))->sql, "0");
  // Both conditions must hold: Alien is a movie but from 1979, so the bound of 1980 leaves Heat
  // (1995) and Aliens (1986), in id order and not by year.
  EXPECT_EQ(run(*server::compile(*t.app, rules(R"({"all":[{"field":"kind","op":"eq","value":"movie"},)"
                                               R"({"field":"year","op":"gte","value":1980}]})"))),
            (std::vector<int64_t>{heat, aliens}));

  const Rules movies = rules(R"({"all":[{"field":"kind","op":"eq","value":"movie"}]})");
  struct Tc {
    const char* name;
    std::optional<Rules> rules;
    std::vector<int64_t> added, removed, want;
  };
  // The movie rule alone gives Alien, Heat and Aliens. Removing Alien leaves two, and adding Dark
  // brings in a series that the rule would never take. In the second row Dark is on both lists,
  // which settles the order: additions first, then removals.
  const std::vector<Tc> cases = {
      {"no rules: only the added", rules(R"({"all":[]})"), {dark}, {}, {dark}},
      {"added and removed: removal wins", rules(R"({"all":[]})"), {dark}, {dark}, {}},
      {"removed from the rules' titles", movies, {}, {alien}, {heat, aliens}},
      {"added beside the rules", movies, {dark}, {}, {alien, heat, aliens, dark}},
      {"absent rules hold nothing", std::nullopt, {}, {heat}, {}},
  };
  for (const Tc& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    g.rules = c.rules;
    g.added = c.added;
    g.removed = c.removed;
    EXPECT_EQ(run(g), c.want);
  }
  // A rules error is the collection's error.
  Group bad;
  bad.rules = rules(R"({"all":[{"field":"genre","op":"eq","value":"x"}]})");
  // Heat, added by hand, could give a result without the rules. The failure expected below shows
  // that held doesn't fall back on the added titles when a rule can't be compiled.
  bad.added = {heat};
  EXPECT_FALSE(server::held(*t.app, bad));
}

// Every value travels as an argument: nothing the rules hold reaches the statement's text, and
// no value gives an SQL or full-text syntax error.
TEST_F(RulesTest, HostileValuesGiveValidStatementsForEveryFieldAndOperator) {
  const std::vector<std::string> texts = {"'; DROP TABLE works; --", "\"", "'", "5%0", "_", "\\", "*", "NEAR(a b)",
                                          "a OR b", "((", "))", "\"unbalanced", "^", "title:x", std::string(10240, 'q'),
                                          "'||(SELECT 1)||'"};
  std::vector<base::Json> values;
  for (const auto& s : texts) values.emplace_back(s);
  // One more value holds all the texts as a list, so "in" and "nin" get list members to work
  // through and not only plain texts.
  values.push_back(base::Json(texts));
  const std::vector<const char*> fields = {"kind", "lang", "path", "title", "person", "studio", "collection",
                                           "year", "rating", "similar"};
  const std::vector<const char*> ops = {"eq", "ne", "in", "nin", "contains", "ncontains", "gte", "lt"};
  int ran = 0;
  for (const char* f : fields)
    for (const char* op : ops)
      for (const base::Json& v : values) {
        // The condition is built directly and not parsed from JSON, so the value reaches the
        // compiler exactly as it stands in the list.
        server::Cond c{f, op, v};
        SCOPED_TRACE(std::string(f) + " " + op + " " + base::dumpJSON(v).substr(0, 40));
        auto compiled = server::compile(*t.app, Rules{{c}});
        if (!compiled) {
          // A refusal is allowed, but only with one of these three messages. "unknown field" isn't
          // among them, so a misspelt or dropped field name fails here instead of being skipped.
          const std::string m = compiled.error().message();
          EXPECT_TRUE(m.starts_with("invalid operator ") || m.ends_with("does not begin with a number") ||
                      m == "numeric value expected")
              << m;
          continue;
        }
        for (const auto& t : texts) {
          // Texts of one or two characters, such as "_" or "((", can occur in the statement's own
          // SQL, so finding them would prove nothing. Inside this loop t is a text and hides the
          // fixture's app.
          if (t.size() > 2) {
            EXPECT_EQ(compiled->sql.find(t), std::string::npos);
          }
        }
        std::vector<int64_t> got = run(*compiled);
        ++ran;
        // No title has any of these texts, so only the negations hold titles (a year or rating
        // reads the number a text begins with, and the similar rule of a text takes nothing).
        const std::string o = op, field = f;
        // An empty result also shows that wildcards are taken literally. As a LIKE pattern "_"
        // would match any character, and "5%0" would match the path "aliens 500.mkv".
        if (field != "similar" && field != "year" && field != "rating" && (o == "eq" || o == "in" || o == "contains")) {
          EXPECT_TRUE(got.empty());
        }
      }
  // Ten fields, eight operators and seventeen values make 1360 combinations, and refused ones are
  // skipped. This bound keeps the test from passing when nearly all of them are refused and hardly
  // a statement has run.
  EXPECT_GT(ran, 100);
  // The table is still there with its four seeded titles, so the DROP TABLE text was never run as
  // SQL.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM works WHERE kind IN ('movie', 'series')"), 4);
}

// held's condition worked out in memory holds the titles the SQL holds, for every condition
// the facts answer (values of every type, a year stored as a text, facts a title lacks, NaN
// and infinite bounds), joined, and with titles added and removed by hand; a rule the compiler
// refuses is refused alike, and a condition the facts cannot answer is left to the SQL.
TEST_F(RulesTest, TheTestInMemoryHoldsWhatTheConditionHolds) {
  // Aliens' year stored as a text, which SQLite orders after every number.
  cattest::Seed(*t.app->db).exec("UPDATE works SET year = 'unknown' WHERE id = ?", aliens);
  // The facts are read once, after the year was changed, so both ways see the same rows. The
  // conditions below are then tested on this list without reading the titles again.
  const std::vector<server::TitleFacts> facts = server::readTitleFacts(*t.app, "");
  ASSERT_EQ(facts.size(), 4u);
  auto inMemory = [&](const server::HeldTest& test) {
    std::vector<int64_t> out;
    for (const server::TitleFacts& f : facts)
      if (test.holds(f)) out.push_back(f.id);
    // run returns ids in order, so these are sorted too, and the comparison doesn't depend on the
    // order in which the facts were read.
    std::sort(out.begin(), out.end());
    return out;
  };
  // No expected titles are written here: the SQL result is the measure for each entry. The NaN
  // bounds are where the two could easily part, since in C++ a number is unequal to NaN, while
  // SQLite stores a bound NaN as NULL and no comparison with NULL is true. 1e300 is beyond the
  // range of int64_t, so it can't be compared by casting it to one. The last three entries hold
  // two conditions each, which fall into the same "all" list.
  const std::vector<std::string> conds = {
      R"({"field":"kind","op":"eq","value":"movie"})",
      R"({"field":"kind","op":"contains","value":"series"})",
      R"({"field":"kind","op":"ne","value":"movie"})",
      R"({"field":"kind","op":"in","value":["series",1,true]})",
      R"({"field":"kind","op":"in","value":[]})",
      R"({"field":"kind","op":"nin","value":[]})",
      R"({"field":"kind","op":"nin","value":"movie"})",
      R"({"field":"lang","op":"in","value":["en","fr"]})",
      R"({"field":"lang","op":"in","value":"en"})",
      R"({"field":"lang","op":"nin","value":[]})",
      R"({"field":"lang","op":"nin","value":["en"]})",
      R"({"field":"lang","op":"ne","value":"fr"})",
      R"({"field":"lang","op":"eq","value":""})",
      R"({"field":"lang","op":"ncontains","value":"en"})",
      R"({"field":"year","op":"gte","value":"1990"})",
      R"({"field":"year","op":"gte","value":"  1990s"})",
      R"({"field":"year","op":"lt","value":1990})",
      R"({"field":"year","op":"ne","value":1979})",
      R"({"field":"year","op":"eq","value":1986})",
      R"({"field":"year","op":"gt","value":1e300})",
      R"({"field":"year","op":"lte","value":"inf"})",
      R"({"field":"year","op":"gt","value":"-inf"})",
      R"({"field":"year","op":"ne","value":"nan"})",
      R"({"field":"year","op":"eq","value":"nan"})",
      R"({"field":"rating","op":"gte","value":4.5})",
      R"({"field":"rating","op":"lte","value":4})",
      R"({"field":"rating","op":"ne","value":"4"})",
      R"({"field":"similar","op":"in","value":{"in":[1],"weights":[0,0],"bias":1}})",
      R"({"field":"similar","op":"nin","value":{"in":[1],"weights":[0,0],"bias":1}})",
      R"({"field":"similar","op":"in","value":"not a rule"})",
      R"({"field":"kind","op":"eq","value":"movie"},{"field":"year","op":"gte","value":1980})",
      R"({"field":"lang","op":"ne","value":"fr"},{"field":"rating","op":"gte","value":4})",
      R"({"field":"year","op":"gt","value":1900},{"field":"lang","op":"nin","value":["fr"]})",
  };
  struct Hand {
    const char* name;
    std::vector<int64_t> added, removed;
  };
  // Each of the 33 entries above runs with each of these four, 132 groups in all. The last puts
  // Dark on both lists, so removal has to win in memory as it does in SQL.
  const std::vector<Hand> hands = {
      {"by the rules alone", {}, {}},
      {"two added", {dark, heat}, {}},
      {"one removed", {}, {alien}},
      {"added and removed", {dark, aliens}, {dark}},
  };
  for (const std::string& cond : conds)
    for (const Hand& h : hands) {
      SCOPED_TRACE(cond + ", " + h.name);
      Group g;
      g.rules = rules(R"({"all":[)" + cond + "]}");
      g.added = h.added;
      g.removed = h.removed;
      auto test = server::heldInMemory(*t.app, g);
      ASSERT_TRUE(test) << test.error().message();
      // The result has two layers. The outer one tells whether the rules were accepted, the inner
      // one whether the facts are enough to answer them, so both are checked before the double
      // dereference.
      ASSERT_TRUE(*test) << "left to the SQL";
      EXPECT_EQ(inMemory(**test), run(g));
    }

  // Refused alike; answered by the SQL alone.
  for (const char* cond : {R"({"field":"kind","op":"gt","value":"movie"})", R"({"field":"year","op":"gte","value":true})",
                           R"({"field":"year","op":"gte","value":"the nineties"})",
                           R"({"field":"similar","op":"eq","value":{}})"}) {
    SCOPED_TRACE(cond);
    Group g;
    g.rules = rules(std::string(R"({"all":[)") + cond + "]}");
    auto test = server::heldInMemory(*t.app, g);
    auto sql = server::held(*t.app, g);
    ASSERT_FALSE(test);
    ASSERT_FALSE(sql);
    EXPECT_EQ(test.error().message(), sql.error().message());
  }
  // One condition that the facts can't answer is enough to leave the whole group to the SQL: the
  // year could be tested in memory, but the person beside it can't. This isn't an error, so the
  // outer result is good and only the inner one is empty.
  for (const char* cond : {R"({"field":"title","op":"eq","value":"alien"})",
                           R"({"field":"year","op":"gt","value":1900},{"field":"person","op":"eq","value":"Pacino"})"}) {
    SCOPED_TRACE(cond);
    Group g;
    g.rules = rules(std::string(R"({"all":[)") + cond + "]}");
    auto test = server::heldInMemory(*t.app, g);
    ASSERT_TRUE(test);
    EXPECT_FALSE(*test);
  }
}

TEST(GroupJSON, MembersInOrderAndEmptyOnesLeftOut) {
  Group g;
  g.id = 3;
  g.name = "Sci-fi";
  g.sort = "year";
  // Empty rules, hand-made lists, style, audience, parent and hashes are left out, while the
  // description, positions, pinned and count are written even when empty or zero.
  EXPECT_EQ(base::dumpJSON(base::Json(g)),
            R"({"id":3,"name":"Sci-fi","description":"","world_pos":0,"sort":"year","pinned":false,"landing_pos":0,"count":0})");
  g.rules = Rules{{{"kind", "eq", "movie"}}};
  // Deliberately out of numeric order: the output must be [5,3], so the list is written as it was
  // given and not sorted.
  g.added = {5, 3};
  g.world = true;
  g.style = "noir";
  g.audience = "kids";
  // Zero is a set value here, not an absent one. It must be written as "parent_id":0 and come back
  // as an optional holding 0, as checked after the round trip.
  g.parentId = 0;
  // The number 12 becomes the text "12", since the keys of a JSON object are strings.
  g.hashes = {{12, "abc~1"}};
  EXPECT_EQ(base::dumpJSON(base::Json(g)),
            R"({"id":3,"name":"Sci-fi","description":"","rules":{"all":[{"field":"kind","op":"eq","value":"movie"}]},)"
            R"("added":[5,3],"world":true,"world_style":"noir","world_audience":"kids","world_pos":0,"sort":"year",)"
            R"("parent_id":0,"pinned":false,"landing_pos":0,"count":0,"hashes":{"12":"abc~1"}})");
  Group back = base::Json::parse(base::dumpJSON(base::Json(g))).get<Group>();
  EXPECT_EQ(back.rules->all.size(), 1u);
  EXPECT_EQ(back.added, g.added);
  EXPECT_EQ(back.parentId, std::optional<int64_t>(0));
  EXPECT_EQ(back.audience, "kids");
  // Stored rules that are no JSON or hold no list read as no condition.
  for (const char* text : {"", "not json", "[]", R"({"all":3})"}) EXPECT_TRUE(server::rulesOf(text).all.empty()) << text;
  // Entries are judged one by one: the 7 is no object and is dropped, while the object beside it
  // stays even without an operator or a value, so one condition remains.
  EXPECT_EQ(server::rulesOf(R"({"all":[7,{"field":"kind"}]})").all.size(), 1u);
}

}  // namespace
