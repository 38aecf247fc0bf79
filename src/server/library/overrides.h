// The own texts and pictures of a cut or a version: one JSON document in the column
// overrides of cuts and of versions, holding general values and values per language
// ("fr", "pt-BR") for a name, a title, an overview, a poster, a backdrop and a logo.
//
// saveOverrides writes a document (an empty one as "{}", never NULL); applyOverrides shows one
// to a viewer in the viewer's first language. A document that cannot be read never fails its
// reader: it shows nothing of its own.
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// The six values of the document's general part or of one language.
struct OwnTexts {
  std::string name;
  std::string title;
  std::string overview;
  int64_t poster = 0;
  int64_t backdrop = 0;
  int64_t logo = 0;
  bool empty() const;
  bool operator==(const OwnTexts&) const = default;
};

// The whole document: the general values and the values by language tag or base language.
struct OwnOverrides : OwnTexts {
  std::map<std::string, OwnTexts> langs;
  bool operator==(const OwnOverrides&) const = default;
};

// {"name", "title", "overview", "poster", "backdrop", "logo"}, each left out when empty or 0;
// the document adds "langs" (left out when it has none).
void to_json(nlohmann::ordered_json& j, const OwnTexts& t);
void to_json(nlohmann::ordered_json& j, const OwnOverrides& o);

// The document of a column's text; an empty, unreadable or non-object text gives an empty one.
// ok (when given) tells whether the text was a readable object (an empty text counts as one).
OwnOverrides parseOverrides(std::string_view text, bool* ok = nullptr);

// Writes the document of the row of table ("cuts" or "versions") from the general values and
// the per-language map, leaving out languages whose six values are all empty. Any other table
// is refused; the database's error is returned.
base::Result<void> saveOverrides(App& app, std::string_view table, int64_t id, const OwnTexts& general,
                                 std::map<std::string, OwnTexts> langs);

// The shown values of a cut or a version for the viewer's languages: only the first language
// counts; each value is the first non-empty among the entry of that tag, the entry of its
// base language and the general value. rec.name is the shown label. An empty document leaves
// rec unchanged; so does one that cannot be read. Otherwise every value of rec is replaced,
// by an empty one when the document gives none.
void applyOverrides(OwnTexts& rec, std::string_view doc, const std::vector<std::string>& langs);

// The row's document on the handle given (inside a transaction it sees its writes); found is
// false when the row does not exist or the table is neither "cuts" nor "versions".
std::pair<OwnOverrides, bool> overridesOf(db::Dbtx& db, std::string_view table, int64_t id);

// The title of a cut (table "cuts") or of a version's cut ("versions"); 0 when none.
int64_t overridesTitle(App& app, std::string_view table, int64_t id);

}  // namespace brindel::server
