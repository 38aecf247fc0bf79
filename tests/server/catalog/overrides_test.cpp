// The own texts and pictures of cuts and versions: which language's values a viewer sees,
// what a save stores, and documents that cannot be read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/library/overrides.h"
#include "server/catalog/catalog_fixture.h"

namespace {

using namespace brindel;
using server::OwnTexts;

// Runs applyOverrides on records in memory, and saveOverrides, overridesOf and overridesTitle on a
// seeded database. The in-memory tests start from a record that already holds values, so a value
// that wrongly survives or wrongly vanishes shows in the comparison. The database tests save
// first, then read both the raw column and the parsed document, which pins the stored text as well
// as its reading.
constexpr const char* kFrOnly = R"({"langs":{"fr":{"name":"Version longue","title":"Titre","poster":5}}})";
// Each level holds something the others lack: the overview is only general, the logo only under
// pt, the title only under pt-BR. A viewer with pt-BR therefore gets a record put together from
// all three.
constexpr const char* kPortuguese =
    R"({"name":"General","overview":"Everywhere","langs":{"pt":{"name":"Português","logo":3},)"
    R"("pt-BR":{"name":"Brasileiro","title":"Título BR"}}})";

TEST(Overrides, TheFirstLanguageThenItsBaseThenTheGeneralValues) {
  // None of these values occurs in the documents below, so any of them in a result was left over
  // from the old record.
  const OwnTexts before{.name = "Old", .title = "Old title", .overview = "Old overview", .poster = 9, .backdrop = 8,
                        .logo = 7};
  struct Row {
    const char* what;
    const char* doc;
    std::vector<std::string> langs;
    OwnTexts want;
  };
  const std::vector<Row> rows = {
      {"a regional tag finds its base", kFrOnly, {"fr-CA"}, {.name = "Version longue", .title = "Titre", .poster = 5}},
      {"another language sees nothing, not the values held before", kFrOnly, {"en"}, {}},
      {"only the first language counts", kFrOnly, {"en", "fr"}, {}},
      {"no language: the general values", kFrOnly, {}, {}},
      {"the exact tag wins over its base, value by value", kPortuguese, {"pt-BR"},
       {.name = "Brasileiro", .title = "Título BR", .overview = "Everywhere", .logo = 3}},
      {"another region takes the base", kPortuguese, {"pt-PT"},
       {.name = "Português", .overview = "Everywhere", .logo = 3}},
      {"a language without an entry takes the general values", kPortuguese, {"de"},
       {.name = "General", .overview = "Everywhere"}},
      {"an empty object is a document without values", "{}", {"fr"}, {}},
  };
  for (const Row& r : rows) {
    OwnTexts rec = before;
    server::applyOverrides(rec, r.doc, r.langs);
    EXPECT_EQ(rec, r.want) << r.what;
  }
}

TEST(Overrides, DocumentsThatCannotBeReadLeaveTheRecordAsItWas) {
  const OwnTexts before{.name = "Kept", .title = "Kept title", .poster = 4};
  // The last three parse as JSON but are not objects, and they count as unreadable just like
  // broken text. An empty object is different: it is read, and it clears the record.
  for (const char* doc : {"", "{not json", "[1,2]", "\"text\"", "null"}) {
    OwnTexts rec = before;
    server::applyOverrides(rec, doc, {"en"});
    EXPECT_EQ(rec, before) << doc;
  }
  // Members of the wrong type are left out, the rest shows.
  OwnTexts rec = before;
  // The numeric name and the text in place of the en object are skipped one by one. The document
  // still counts as read, so the old name and poster 4 are cleared.
  server::applyOverrides(rec, R"({"name":7,"title":"Shown","langs":{"en":"oops"}})", {"en"});
  EXPECT_EQ(rec, (OwnTexts{.title = "Shown"}));
}

class OverridesSaved : public cattest::CatalogTest {};

TEST_F(OverridesSaved, EmptyLanguagesAreDroppedAndAnEmptyDocumentIsAnObject) {
  cattest::Film f = seed.film();
  std::map<std::string, OwnTexts> langs{{"fr", {.name = "Longue", .backdrop = 12}}, {"de", {}}};
  ASSERT_TRUE(server::saveOverrides(app, "cuts", f.cut, {.title = "Own"}, langs));
  std::string text;
  ASSERT_TRUE(app.db->queryRow("SELECT overrides FROM cuts WHERE id = ?", f.cut).scan(text));
  // The comparison is on the exact text, so the order of the keys and the omission of unset values
  // are part of what is checked.
  EXPECT_EQ(text, R"({"title":"Own","langs":{"fr":{"name":"Longue","backdrop":12}}})");
  auto [doc, found] = server::overridesOf(*app.db, "cuts", f.cut);
  EXPECT_TRUE(found);
  EXPECT_EQ(doc.title, "Own");
  EXPECT_EQ(doc.langs.size(), 1u);

  ASSERT_TRUE(server::saveOverrides(app, "versions", f.version, {}, {{"fr", {}}}));
  // The optional tells a NULL column from stored text: saving no values at all must store an empty
  // object.
  std::optional<std::string> stored;
  ASSERT_TRUE(app.db->queryRow("SELECT overrides FROM versions WHERE id = ?", f.version).scan(stored));
  EXPECT_EQ(stored, "{}");

  EXPECT_FALSE(server::saveOverrides(app, "works", f.title, {.name = "x"}, {}));
  EXPECT_FALSE(server::overridesOf(*app.db, "cuts", 999999).second);
  EXPECT_FALSE(server::overridesOf(*app.db, "works", f.title).second);
}

TEST_F(OverridesSaved, TheTitleOfACutOrAVersion) {
  cattest::Film f = seed.film();
  EXPECT_EQ(server::overridesTitle(app, "cuts", f.cut), f.title);
  EXPECT_EQ(server::overridesTitle(app, "versions", f.version), f.title);
  // 0 stands for no title, both for an unknown id and for a table that is not accepted, even
  // though the slot's id exists.
  EXPECT_EQ(server::overridesTitle(app, "versions", 999999), 0);
  EXPECT_EQ(server::overridesTitle(app, "slots", f.slot), 0);
}

}  // namespace
