/*
 * Turns the overrides column into structures and back, and lays its values over a record for a
 * viewer. saveOverrides writes the JSON through the to_json pair; overridesOf and applyOverrides
 * read it back through parseOverrides. An empty text or a picture id of 0 means "not set"
 * throughout: such values are left out when writing and passed over when choosing what to show.
 */
#include "server/library/overrides.h"

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

// The two tables that carry a document; the statements never take a caller's text.
bool cutsTable(std::string_view table) { return table == "cuts"; }
bool knownTable(std::string_view table) { return table == "cuts" || table == "versions"; }

// The results of the reads are dropped, so a member that cannot be read does not stop the others
// from being read.
OwnTexts readOwnTexts(const base::Json& j) {
  OwnTexts t;
  (void)base::readMember(j, "name", t.name);
  (void)base::readMember(j, "title", t.title);
  (void)base::readMember(j, "overview", t.overview);
  (void)base::readMember(j, "poster", t.poster);
  (void)base::readMember(j, "backdrop", t.backdrop);
  (void)base::readMember(j, "logo", t.logo);
  return t;
}

// The first non-empty value among the candidates, in order.
template <class T>
T firstOf(const std::vector<const OwnTexts*>& from, T OwnTexts::*field) {
  for (const OwnTexts* t : from)
    if (t->*field != T{}) return t->*field;
  return T{};
}

}  // namespace

bool OwnTexts::empty() const {
  return name.empty() && title.empty() && overview.empty() && poster == 0 && backdrop == 0 && logo == 0;
}

namespace {
constexpr base::Fields kOwnTexts{
    base::omitEmpty("name", &OwnTexts::name),
    base::omitEmpty("title", &OwnTexts::title),
    base::omitEmpty("overview", &OwnTexts::overview),
    base::omitEmpty("poster", &OwnTexts::poster),
    base::omitEmpty("backdrop", &OwnTexts::backdrop),
    base::omitEmpty("logo", &OwnTexts::logo)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OwnTexts& t) { kOwnTexts.write(j, t); }

void to_json(nlohmann::ordered_json& j, const OwnOverrides& o) {
  // The cast picks the overload for the plain six values; without it this function would call
  // itself without end.
  to_json(j, static_cast<const OwnTexts&>(o));
  if (o.langs.empty()) return;
  auto& langs = j["langs"] = nlohmann::ordered_json::object();
  for (const auto& [tag, t] : o.langs) langs[tag] = t;
}

OwnOverrides parseOverrides(std::string_view text, bool* ok) {
  OwnOverrides o;
  if (ok) *ok = true;
  if (text.empty()) return o;
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) {
    if (ok) *ok = false;
    return o;
  }
  static_cast<OwnTexts&>(o) = readOwnTexts(*j);
  // A "langs" that is no object, or an entry in it that is none, is passed over without clearing
  // ok: the general values still count.
  if (const base::Json* langs = base::findMember(*j, "langs"); langs && langs->is_object())
    for (const auto& [tag, v] : langs->items())
      if (v.is_object()) o.langs[tag] = readOwnTexts(v);
  return o;
}

// The row's whole document is replaced, so a language absent from the map is lost; a caller
// changing one language must pass the others too.
base::Result<void> saveOverrides(App& app, std::string_view table, int64_t id, const OwnTexts& general,
                                 std::map<std::string, OwnTexts> langs) {
  if (!knownTable(table)) return base::fail(base::ErrorKind::Invalid, "overrides belong to cuts and versions");
  OwnOverrides doc;
  static_cast<OwnTexts&>(doc) = general;
  std::erase_if(langs, [](const auto& e) { return e.second.empty(); });
  doc.langs = std::move(langs);
  const std::string text = base::dumpJSON(base::Json(doc));
  return db::asVoid(cutsTable(table) ? app.db->exec("UPDATE cuts SET overrides = ? WHERE id = ?", text, id)
                                     : app.db->exec("UPDATE versions SET overrides = ? WHERE id = ?", text, id));
}

void applyOverrides(OwnTexts& rec, std::string_view doc, const std::vector<std::string>& langs) {
  if (doc.empty()) return;
  bool ok = false;
  OwnOverrides o = parseOverrides(doc, &ok);
  if (!ok) return;
  // The candidates point into o, which must outlive them. Each field is chosen on its own: for
  // "pt-BR" with base "pt", the title may come from the "pt-BR" entry, the overview from "pt" and
  // the poster from the general values.
  std::vector<const OwnTexts*> from;
  if (!langs.empty()) {
    const std::string& tag = langs.front();
    if (auto it = o.langs.find(tag); it != o.langs.end()) from.push_back(&it->second);
    // A tag that is its own base language is not looked up twice.
    if (std::string b = lang::base(tag); b != tag)
      if (auto it = o.langs.find(b); it != o.langs.end()) from.push_back(&it->second);
  }
  from.push_back(&o);
  rec.name = firstOf(from, &OwnTexts::name);
  rec.title = firstOf(from, &OwnTexts::title);
  rec.overview = firstOf(from, &OwnTexts::overview);
  rec.poster = firstOf(from, &OwnTexts::poster);
  rec.backdrop = firstOf(from, &OwnTexts::backdrop);
  rec.logo = firstOf(from, &OwnTexts::logo);
}

// A NULL column reads as an empty text and gives an empty document. The flag speaks of the row
// only: it is true even when the row's text cannot be parsed.
std::pair<OwnOverrides, bool> overridesOf(db::Dbtx& db, std::string_view table, int64_t id) {
  if (!knownTable(table)) return {OwnOverrides{}, false};
  std::string text;
  auto r = cutsTable(table) ? db.queryRow("SELECT COALESCE(overrides, '') FROM cuts WHERE id = ?", id).scan(text)
                            : db.queryRow("SELECT COALESCE(overrides, '') FROM versions WHERE id = ?", id).scan(text);
  if (!r) return {OwnOverrides{}, false};
  return {parseOverrides(text), true};
}

// A failed read gives 0 as well, since its error is dropped.
int64_t overridesTitle(App& app, std::string_view table, int64_t id) {
  int64_t title = 0;
  if (cutsTable(table)) (void)app.db->queryRow("SELECT title_id FROM cuts WHERE id = ?", id).scan(title);
  else if (table == "versions")
    (void)app.db
        ->queryRow("SELECT c.title_id FROM versions v JOIN cuts c ON c.id = v.cut_id WHERE v.id = ?", id)
        .scan(title);
  return title;
}

}  // namespace brindel::server
