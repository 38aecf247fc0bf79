// The administrator's cuts: the view of a title's cuts and versions, the naming rules that
// cuts and versions share, and the changes of cuts.
#include "server/catalog/detail/cuts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/unicode.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "lang/lang.h"
#include "meta/edition.h"
#include "server/accounts/ages.h"
#include "server/library/overrides.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/layouts.h"
#include "server/library/titleedits.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// A language whose entry has an empty name is left out, so the result can hold fewer languages
// than the overrides do.
std::map<std::string, std::string> namesOf(const OwnOverrides& o) {
  std::map<std::string, std::string> out;
  for (const auto& [lang, t] : o.langs)
    if (!t.name.empty()) out[lang] = t.name;
  return out;
}


// Per version of the title's cuts: the distinct files placed in its slots.
std::map<int64_t, int64_t> versionFiles(App& app, int64_t title) {
  // The inner joins give no row for a version without placements, so callers must read a missing
  // key as 0. A file placed in two slots of one version counts once.
  return db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT v.id, COUNT(DISTINCT pl.media_id) FROM cuts c JOIN versions v ON v.cut_id = c.id "
      "JOIN slots sl ON sl.version_id = v.id JOIN placements pl ON pl.slot_id = sl.id "
      "WHERE c.title_id = ? GROUP BY v.id",
      title);
}

struct SlotCopy {
  int64_t copy = 0;
  bool chosen = false;
};
// Per version of a film's or bonus's cuts: its slot's playing copy (the last slot read wins).
std::map<int64_t, SlotCopy> versionCopies(App& app, int64_t title) {
  // Rows come in the order of slot ids and each overwrites the one before, so with slots 5 and 8
  // in one version the copy of slot 8 stays. A slot without a copy reads as 0, which the JSON
  // leaves out.
  std::map<int64_t, SlotCopy> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT sl.version_id, COALESCE(sl.copy, 0), sl.chosen FROM cuts c "
                                "JOIN versions v ON v.cut_id = c.id JOIN slots sl ON sl.version_id = v.id "
                                "WHERE c.title_id = ? ORDER BY sl.id",
                                title)) {
    int64_t version = 0;
    SlotCopy s;
    // A row that cannot be scanned is skipped, and its version then keeps what an earlier slot
    // gave or has no entry.
    if (r.scan(version, s.copy, s.chosen)) out[version] = s;
  }
  return out;
}

constexpr base::Fields kAdminVersion{
    base::field("id", &AdminVersion::id),
    base::field("main", &AdminVersion::main),
    base::field("name", &AdminVersion::name),
    base::field("names", &AdminVersion::names),
    base::field("overrides", &AdminVersion::overrides),
    base::field("position", &AdminVersion::position),
    base::field("files", &AdminVersion::files),
    base::omitEmpty("copy", &AdminVersion::copy),
    base::omitEmpty("chosen", &AdminVersion::chosen)};
}  // namespace

// It stands outside the unnamed namespace, next to AdminVersion's own, so that the JSON library
// finds it by argument-dependent lookup.
void to_json(nlohmann::ordered_json& j, const AdminVersion& v) { kAdminVersion.write(j, v); }

namespace {
// The order of the fields is the order of the keys. An unset min_age is still written, while an
// episode of 0, as a series' cut has, is left out.
constexpr base::Fields kAdminCut{
    base::field("id", &AdminCut::id),
    base::field("origin", &AdminCut::origin),
    base::field("main", &AdminCut::main),
    base::field("name", &AdminCut::name),
    base::field("names", &AdminCut::names),
    base::field("overrides", &AdminCut::overrides),
    base::field("min_age", &AdminCut::minAge),
    base::field("position", &AdminCut::position),
    base::field("layout", &AdminCut::layout),
    base::omitEmpty("episode", &AdminCut::episode),
    base::field("files", &AdminCut::files),
    base::field("versions", &AdminCut::versions),
    base::field("seasons", &AdminCut::seasons)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminCut& c) { kAdminCut.write(j, c); }

std::vector<AdminCut> adminCuts(App& app, int64_t title) {
  // The result of the scan is dropped on purpose: without a works row kind stays empty and the
  // title is treated like a film.
  std::string kind;
  (void)app.db->queryRow("SELECT kind FROM works WHERE id = ?", title).scan(kind);
  const bool series = kind == "series";
  // Files and copies are read once for the whole title and looked up per version below, instead of
  // one query for each version.
  const auto files = versionFiles(app, title);
  // For a series the map stays empty, so its versions keep copy 0 and chosen false and the JSON
  // shows neither.
  const auto copies = series ? std::map<int64_t, SlotCopy>{} : versionCopies(app, title);
  std::vector<AdminCut> out;
  for (const Cut& c : cutsOf(app, title)) {
    AdminCut a;
    a.id = c.id;
    a.origin = c.origin;
    a.main = c.main;
    a.name = c.name;
    a.overrides = parseOverrides(c.overrides);
    a.minAge = c.minAge;
    a.position = c.position;
    a.layout = c.layout;
    // The names are taken from the parsed overrides, so this has to follow the parseOverrides
    // above.
    a.names = namesOf(a.overrides);
    for (const CutVersion& v : versionsOfCut(app, c.id)) {
      AdminVersion av;
      av.id = v.id;
      av.main = v.main;
      av.name = v.name;
      av.overrides = parseOverrides(v.overrides);
      av.position = v.position;
      av.names = namesOf(av.overrides);
      // A version without placed files has no entry and keeps the default 0.
      if (auto f = files.find(v.id); f != files.end()) av.files = f->second;
      if (auto s = copies.find(v.id); s != copies.end()) {
        av.copy = s->second.copy;
        av.chosen = s->second.chosen;
      }
      // This is a plain sum: versions with 3 and 2 files give 5 even if one file is placed in
      // both.
      a.files += av.files;
      a.versions.push_back(std::move(av));
    }
    if (series) a.seasons = adminSeasons(app, c.id, c.origin == "own");
    else a.episode = cutEpisode(*app.db, c.id);
    out.push_back(std::move(a));
  }
  return out;
}

// ---- Names -------------------------------------------------------------------------------

base::Error cutNameTaken() { return http::errStatus(409, "this title already has a cut with this name"); }
base::Error versionNameTaken() { return http::errStatus(409, "this cut already has a master with this name"); }

// Only the ends are trimmed; case and inner spaces are stored as typed, and folding is used for
// comparing alone.
std::string cleanName(std::string_view name) { return std::string(base::trimUnicodeSpace(name)); }

base::Result<bool> sameNameIn(std::string_view name, base::Result<db::Rows> rows) {
  if (!rows) return base::fail(rows.error());
  // The wanted name is folded once and each row is folded the same way, so " Final " matches a
  // stored "final".
  const std::string want = base::foldText(base::trimUnicodeSpace(name));
  while (rows->next())
    if (base::foldText(base::trimUnicodeSpace(rows->text(0))) == want) return true;
  // The loop also ends when reading fails, so the error is tested before answering that the name
  // is free.
  if (auto e = rows->err()) return base::fail(*e);
  return false;
}

std::map<std::string, std::string> unnamedIn(std::string_view name,
                                             const std::function<bool(const std::string&)>& named) {
  // A display name equal to the name itself is dropped, because storing it would add nothing to
  // what the row's own name already shows.
  std::map<std::string, std::string> out;
  for (auto& [lang, shown] : meta::editionNames(name))
    if (shown != name && !named(lang)) out[lang] = shown;
  return out;
}

void nameLangs(App& app, std::string_view table, int64_t id, std::string_view name) {
  auto read = overridesOf(*app.db, table, id);
  // There is no row to extend, and since filling in names is best effort the caller is told
  // nothing; nameInLang answers 404 in the same case.
  if (!read.second) return;
  OwnOverrides& o = read.first;
  // An entry that exists with an empty name still counts as unnamed. The map of additions is
  // complete before the loop below writes to o.langs, so the test sees just the names that were
  // stored before.
  const auto add = unnamedIn(cleanName(name), [&o](const std::string& lang) {
    auto it = o.langs.find(lang);
    return it != o.langs.end() && !it->second.name.empty();
  });
  // Without additions nothing is written, and names already given in a language are never
  // replaced.
  if (add.empty()) return;
  for (const auto& [lang, shown] : add) o.langs[lang].name = shown;
  db::bestEffort(saveOverrides(app, table, id, o, o.langs));
}

base::Result<void> nameInLang(App& app, std::string_view table, int64_t id, std::string_view lang,
                              std::string_view name) {
  auto read = overridesOf(*app.db, table, id);
  if (!read.second) return base::fail(http::errNotFound());
  OwnOverrides& o = read.first;
  // The primary subtag: letters only, so that no other text becomes a language of the document.
  const std::string code = brindel::lang::base(base::trimUnicodeSpace(lang));
  // "pt-BR" is reduced to "pt" and passes, while an empty code or one with a digit is refused
  // before the document is touched.
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return base::fail(http::errStatus(400, "unknown language"));
  // Other texts of the language are kept. An empty name is accepted and makes namesOf leave the
  // language out.
  o.langs[code].name = cleanName(name);
  return saveOverrides(app, table, id, o, o.langs);
}

// ---- Cuts --------------------------------------------------------------------------------

base::Result<int64_t> newOwnCut(App& app, int64_t title, std::string_view name) {
  const std::string n = cleanName(name);
  if (n.empty()) return base::fail(http::errStatus(400, "a cut needs a name"));
  std::string kind;
  // A missing title and a title of another kind both end in the same 404. The kind read here also
  // decides below whether a first season is made.
  if (!app.db->queryRow("SELECT kind FROM works WHERE id = ? AND kind IN ('movie', 'series', 'bonus')", title)
           .scan(kind))
    return base::fail(http::errNotFound());
  // Set inside the transaction and read only once that has succeeded.
  int64_t cut = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto taken = sameName(tx, n, "SELECT name FROM cuts WHERE title_id = ?", title);
    if (!taken) return base::fail(taken.error());
    if (*taken) return base::fail(cutNameTaken());
    auto made = newCut(tx, title, "own", false, n);
    if (!made) return base::fail(made.error());
    cut = made->cut;
    // The season is made in the same transaction as the cut, and an error here becomes the error
    // of the whole creation.
    if (kind == "series")
      if (auto s = cutSeason(tx, title, cut, 1); !s) return base::fail(s.error());
    return {};
  });
  if (!w) return base::fail(w.error());
  // This runs after the transaction because it reads and saves through the App's database; if it
  // fails, the cut still stands and its id is answered.
  nameLangs(app, "cuts", cut, n);
  refreshAgesOf(app, {title});
  return cut;
}

namespace {

// What the renames of cuts and of versions differ by: the table, the owner's column and the
// refusals. The statements are made of these fixed words only.
struct NamedRows {
  const char* table;
  // The column that bounds uniqueness: names are compared within one title for cuts and within one
  // cut for versions, so two cuts may each have a version of the same name.
  const char* owner;
  const char* unnamed;  // 400: an empty name for a row that is not main
  // A function rather than a ready error, so the refusal is built only when it is given and the
  // tables below can be constexpr.
  base::Error (*taken)();
};
constexpr NamedRows kCutNames{"cuts", "title_id", "a cut other than the main one needs a name", cutNameTaken};
constexpr NamedRows kVersionNames{"versions", "cut_id", "a master other than the main one needs a name",
                                  versionNameTaken};

// Renames the row: 404 for a missing row; only the main row may have an empty name, which
// skips the uniqueness test; then the edition names.
base::Result<void> renameRow(App& app, const NamedRows& rows, int64_t id, std::string_view name) {
  const std::string n = cleanName(name);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t owner = 0;
    bool main = false;
    // The owner and the main flag are read inside the transaction, so the rules below are tested
    // against the state that the update changes. Table and column come from the fixed words, while
    // the id and the name are bound as arguments.
    auto r = tx.queryRow(fmt::format("SELECT {}, main FROM {} WHERE id = ?", rows.owner, rows.table), id).scan(owner, main);
    if (!r) return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
    if (n.empty() && !main) return base::fail(http::errStatus(400, rows.unnamed));
    if (!n.empty()) {
      // The row itself is excluded, so changing only the case of its name, "final" to "Final", is
      // not refused as a duplicate.
      auto taken = sameName(tx, n, fmt::format("SELECT name FROM {} WHERE {} = ? AND id <> ?", rows.table, rows.owner),
                            owner, id);
      if (!taken) return base::fail(taken.error());
      if (*taken) return base::fail(rows.taken());
    }
    return db::asVoid(tx.exec(fmt::format("UPDATE {} SET name = ? WHERE id = ?", rows.table), n, id));
  });
  if (!w) return w;
  // Reached only after a successful rename, with the table name choosing whose overrides are
  // filled in.
  nameLangs(app, rows.table, id, n);
  return {};
}

}  // namespace

base::Result<void> renameCut(App& app, int64_t cut, std::string_view name) {
  return renameRow(app, kCutNames, cut, name);
}

base::Result<void> renameVersion(App& app, int64_t version, std::string_view name) {
  return renameRow(app, kVersionNames, version, name);
}

base::Result<int64_t> deleteCut(App& app, int64_t cut) {
  int64_t title = 0;
  std::string origin;
  if (auto r = app.db->queryRow("SELECT title_id, origin FROM cuts WHERE id = ?", cut).scan(title, origin); !r)
    return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  if (origin == "tmdb") return base::fail(http::errStatus(409, "the TMDB cut cannot be removed"));
  // The files are collected before the deletion, because they are found through the cut's versions
  // and slots. byHand needs the list for the files that lose their place.
  const auto files = db::queryCol<int64_t>(*app.db,
                                           "SELECT DISTINCT pl.media_id FROM versions v JOIN slots s ON "
                                           "s.version_id = v.id JOIN placements pl ON pl.slot_id = s.id "
                                           "WHERE v.cut_id = ?",
                                           cut);
  auto w = byHand(app, title, files, false, [&](db::Tx& tx) -> base::Result<void> {
    int64_t n = 0;
    // Counting inside the transaction keeps two parallel deletions from emptying a title: with two
    // cuts the first sees 2 and deletes, the second sees 1 and gets the 409.
    if (auto r = tx.queryRow("SELECT COUNT(*) FROM cuts WHERE title_id = ?", title).scan(n); !r)
      return base::fail(r.error());
    if (n < 2) return base::fail(http::errStatus(409, "a title keeps one cut at least"));
    // The deletion comes before the update so that the update sees the remaining cuts. With cuts 4
    // (main), 7 and 9 in that order, deleting 4 makes 7 main, while deleting 7 finds 4 still main
    // and changes nothing.
    if (auto r = tx.exec("DELETE FROM cuts WHERE id = ?", cut); !r) return base::fail(r.error());
    // A title left without its main cut takes the first remaining one.
    return db::asVoid(tx.exec(
        "UPDATE cuts SET main = 1 WHERE id = (SELECT id FROM cuts WHERE title_id = ?1 ORDER BY position, id LIMIT 1) "
        "AND NOT EXISTS (SELECT 1 FROM cuts WHERE title_id = ?1 AND main = 1)",
        title));
  });
  // The layout keys are dropped before the result is tested, so this happens for a refused
  // deletion too.
  forgetKept(app, {layoutPrefix(cut)});
  if (!w) return base::fail(w.error());
  return title;
}

base::Result<void> orderCuts(App& app, int64_t title, const std::vector<int64_t>& ids) {
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // orderMains has two ways to say no: an error when the database fails, and false when ids are
    // not exactly the title's cuts, which becomes the 409.
    auto ok = orderMains(tx, "cuts", "title_id", title, ids);
    if (!ok) return base::fail(ok.error());
    if (!*ok) return base::fail(http::errStatus(409, "the title's cuts have changed: reload the page"));
    return {};
  });
}

base::Result<void> patchName(App& app, std::string_view table, int64_t id, std::string_view lang,
                             std::string_view name) {
  // A language of white space alone counts as none and leads to a rename.
  if (!base::trimUnicodeSpace(lang).empty()) return nameInLang(app, table, id, lang, name);
  // Any table other than "cuts" is taken as versions, so callers must pass one of the two names.
  return table == "cuts" ? renameCut(app, id, name) : renameVersion(app, id, name);
}

base::Result<std::optional<OwnOverrides>> overridesMember(const nlohmann::ordered_json& body) {
  const nlohmann::ordered_json* o = base::findMember(body, "overrides");
  // An empty object is not the same as null: it counts as given, and patchCut then saves it.
  if (!o || o->is_null()) return std::optional<OwnOverrides>();
  if (!o->is_object()) return base::fail(http::errStatus(400, "invalid request: overrides must be an object"));
  // The object is turned back into text so that the parser used for the stored overrides reads
  // this one too.
  return std::optional<OwnOverrides>(parseOverrides(base::dumpJSON(*o)));
}

base::Result<CutPatch> readCutPatch(const nlohmann::ordered_json& body) {
  CutPatch p;
  std::optional<std::string> lang;
  std::optional<bool> clear;
  for (auto r : {http::memberInto(body, "name", "a text", p.name), http::memberInto(body, "lang", "a text", lang),
                 http::memberInto(body, "min_age", "an integer", p.minAge),
                 http::memberInto(body, "clear_age", "a boolean", clear)})
    if (!r) return base::fail(r.error());
  // Absent and null both become the value that asks for nothing: no language, and no clearing of
  // the age.
  p.lang = lang.value_or("");
  p.clearAge = clear.value_or(false);
  auto o = overridesMember(body);
  if (!o) return base::fail(o.error());
  p.overrides = std::move(*o);
  return p;
}

base::Result<int64_t> patchCut(App& app, int64_t cut, const CutPatch& p) {
  // The title is looked up first, both to refuse a missing cut before any step writes and to have
  // the answer ready.
  const int64_t title = overridesTitle(app, "cuts", cut);
  if (title == 0) return base::fail(http::errNotFound());
  if (p.name)
    if (auto named = patchName(app, "cuts", cut, p.lang, *p.name); !named) return base::fail(named.error());
  if (p.overrides)
    if (auto s = saveOverrides(app, "cuts", cut, *p.overrides, p.overrides->langs); !s) return base::fail(s.error());
  // Past this line either clearAge is set or minAge has a value, which the dereference in the next
  // test relies on.
  if (!p.clearAge && !p.minAge) return title;
  // Clearing wins over a given age, so clear_age with min_age 99 clears and is not refused.
  // Otherwise 0 and 21 are accepted, -1 and 22 are not.
  if (!p.clearAge && (*p.minAge < 0 || *p.minAge > 21)) return base::fail(http::errStatus(400, "invalid age limit"));
  const std::optional<int64_t> age = p.clearAge ? std::nullopt : p.minAge;
  if (auto w = app.db->exec("UPDATE cuts SET min_age = ? WHERE id = ?", age, cut); !w) return base::fail(w.error());
  // Only a patch that wrote the age gets here; one with just a name or overrides has returned
  // above.
  refreshAgesOf(app, {title});
  return title;
}

}  // namespace brindel::server
