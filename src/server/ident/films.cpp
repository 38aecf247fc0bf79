/*
 * Turns what a file's name says into a place in the library. For a film, identifyMovie takes the
 * parsed name through the TMDB match and the import to filmSlot, which picks a cut and one of its
 * versions and returns the slot for that version and the cut's episode row. For an extra,
 * extraOwner returns a title id instead of a slot. Putting the file there is left to the caller.
 * The helpers that take a db::Dbtx do not commit, so a cut or version they insert stands or falls
 * with the caller's transaction.
 */
#include "server/ident/films.h"

#include <algorithm>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "meta/edition.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"

namespace brindel::server {

base::Result<int64_t> identifyMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p) {
  auto id = matchMovie(ctx, app, tmdb, p);
  if (!id) {
    // Only a plain no-match is turned into a reason to record. Other errors keep their identity,
    // because notIdentified hands back whatever identForGood does not accept, and a passing
    // failure must not be stored as final.
    if (!id.error().is(errNoMatch())) return base::fail(id.error());
    return base::fail(p.title.empty() ? noTitle() : noMovie(p.title));
  }
  auto title = importMovie(ctx, app, tmdb, *id, false);
  if (!title) return base::fail(title.error());
  return filmSlot(app, *title, p.edition);
}

bool cutName(std::string_view edition) {
  const std::string e = base::toLower(base::trimSpace(edition));
  // These three count as cuts before the known editions are asked, so they need no entry there. An
  // edition that is unknown is no cut, and filmSlot then makes it a version of the main cut.
  if (e == "redux" || e == "final cut" || e == "ultimate cut") return true;
  auto names = meta::editionNames(e);
  if (names.empty()) return false;
  // Compared by English display name, so another spelling that maps to the same name as
  // "remastered" is no cut either.
  return names["en"] != meta::editionNames("remastered")["en"];
}

std::optional<std::string> namesByLang(std::string_view edition) {
  base::Json langs = base::Json::object();
  // The comparison is exact: a display name that differs from the edition only in case is still
  // stored.
  for (const auto& [code, name] : meta::editionNames(edition))
    if (name != edition) langs[code] = base::Json{{"name", name}};
  if (langs.empty()) return std::nullopt;
  return base::dumpJSON(base::Json{{"langs", langs}});
}

base::Result<int64_t> cutVersion(db::Dbtx& tx, int64_t cut, std::string_view name) {
  const std::string n(base::trimSpace(name));
  if (n.empty()) return mainVersion(tx, cut);
  int64_t id = 0;
  // NOCASE folds ASCII letters only: "REDUX" finds "Redux", but "É" and "é" are two names. The
  // search includes the main version, so a main master that filmSlot has named is found again.
  auto found =
      tx.queryRow("SELECT id FROM versions WHERE cut_id = ? AND name = ? COLLATE NOCASE ORDER BY position, id LIMIT 1",
                  cut, n)
          .scan(id);
  if (found) return id;
  if (!db::isNoRows(found.error())) return base::fail(found.error());
  // The new version goes last: with positions 0 and 1 taken it gets 2, and in a cut without
  // versions it gets 1.
  auto ins = tx.exec(
      "INSERT INTO versions(cut_id, main, name, overrides, position, created_at) "
      "VALUES (?, 0, ?, ?, (SELECT COALESCE(MAX(position), 0) + 1 FROM versions WHERE cut_id = ?), ?)",
      cut, n, namesByLang(n), cut, db::now());
  if (!ins) return base::fail(ins.error());
  return ins->lastInsertId;
}

base::Result<NamedCut> newNamedCut(db::Dbtx& tx, int64_t title, std::string_view name) {
  auto c = newCut(tx, title, "own", false, name);
  if (!c) return base::fail(c.error());
  // newCut is not given the names by language, so a second statement writes them. The cut already
  // exists if this fails, so the caller must pass the error on for the transaction to undo it.
  if (auto u = tx.exec("UPDATE cuts SET overrides = ? WHERE id = ?", namesByLang(name), c->cut); !u)
    return base::fail(u.error());
  return NamedCut{c->cut, c->version};
}

base::Result<int64_t> filmSlot(App& app, int64_t title, std::string_view edition) {
  const std::string ed(base::trimSpace(edition));
  auto held = app.titleLocks->lock("cuts:" + std::to_string(title));
  int64_t slot = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t cut = mainCut(tx, title);
    if (cut == 0) return base::failf(base::ErrorKind::NotFound, "title {} has no main cut", title);
    int64_t version = 0;
    if (ed.empty()) {
      version = mainVersion(tx, cut);
    } else {
      int64_t vc = 0;
      // Searches the versions of all the title's cuts. If the main cut and another both have a
      // "Remastered", the main cut's wins by the sort order.
      auto master = tx.queryRow(
                          "SELECT v.id, v.cut_id FROM versions v JOIN cuts c ON c.id = v.cut_id "
                          "WHERE c.title_id = ? AND v.name = ? COLLATE NOCASE "
                          "ORDER BY c.main DESC, c.position, c.id, v.main DESC, v.position, v.id LIMIT 1",
                          title, ed)
                        .scan(version, vc);
      // The scan has already filled version. The cut must follow it, because the episode row below
      // is looked up by cut.
      if (master) {
        cut = vc;
      } else if (!db::isNoRows(master.error())) {
        return base::fail(master.error());
      } else {
        int64_t named = 0;
        auto byName = tx.queryRow("SELECT id FROM cuts WHERE title_id = ? AND name = ? COLLATE NOCASE "
                                  "ORDER BY position, id LIMIT 1",
                                  title, ed)
                          .scan(named);
        if (!byName && !db::isNoRows(byName.error())) return base::fail(byName.error());
        if (byName) {
          cut = named;
          version = mainVersion(tx, cut);
        } else if (cutName(ed)) {
          auto n = newNamedCut(tx, title, ed);
          if (!n) return base::fail(n.error());
          cut = n->cut;
          version = n->version;
        } else {
          // What is left is an edition that names no cut, such as "Remastered". The first such
          // file gives its name to the main version if that is nameless and holds no file; once it
          // has a name or a file, cutVersion adds a version beside it.
          version = mainVersion(tx, cut);
          std::string name;
          int64_t used = 0;
          if (auto r = tx.queryRow("SELECT name, EXISTS (SELECT 1 FROM slots s JOIN placements p ON p.slot_id = s.id "
                                   "WHERE s.version_id = versions.id) FROM versions WHERE id = ?",
                                   version)
                           .scan(name, used);
              !r)
            return base::fail(r.error());
          if (!name.empty() || used) {
            auto v = cutVersion(tx, cut, ed);
            if (!v) return base::fail(v.error());
            version = *v;
          } else if (auto u = tx.exec("UPDATE versions SET name = ?, overrides = ? WHERE id = ?", ed, namesByLang(ed),
                                      version);
                     !u) {
            return base::fail(u.error());
          }
        }
      }
    }
    if (version == 0) return base::failf(base::ErrorKind::NotFound, "cut {} has no main master", cut);
    int64_t episode = cutEpisode(tx, cut);
    if (episode == 0) return base::failf(base::ErrorKind::NotFound, "cut {} has no episode row", cut);
    auto s = ensureSlot(tx, version, episode);
    if (!s) return base::fail(s.error());
    slot = *s;
    return {};
  });
  if (!w) return base::fail(w.error());
  return slot;
}

base::Result<int64_t> extraOwner(const base::Context& ctx, App& app, meta::TMDB* tmdb, const IdentMedia& m,
                                 const meta::Parsed& p) {
  if (p.extraOf.empty()) return base::fail(noTitle());
  // '0' is the character right after '/', so the two bounds take in just the paths below the
  // folder, with no wildcard to escape: for "Film", "Film/a.mkv" lies between them and "Film
  // 2/a.mkv" does not. LIMIT 2 is enough to tell one title from several.
  auto titles = db::queryCol<int64_t>(*app.db,
                                      "SELECT DISTINCT t.id FROM media o "
                                      "JOIN file_titles f ON f.media_id = o.id JOIN works t ON t.id = f.title_id "
                                      "WHERE o.source_id = ? AND o.id <> ? AND o.kind_guess <> 'extra' "
                                      "AND o.rel_path > ? AND o.rel_path < ? AND t.kind <> 'bonus' LIMIT 2",
                                      m.sourceID, m.id, p.extraOf + "/", p.extraOf + "0");
  if (titles.size() == 1) return titles.front();
  // Several titles in one folder leave the owner undecided, which is a final reason and not one to
  // retry.
  if (titles.size() == 2) return base::fail(noTitle());
  if (tmdb && !p.show.empty()) {
    meta::Parsed film;
    film.kind = "movie";
    film.title = p.show;
    film.year = p.year;
    film.tmdb = p.tmdb;
    // A match that fails for whatever reason falls through to the retry below. An import that
    // fails returns its own error.
    if (auto id = matchMovie(ctx, app, *tmdb, film)) return importMovie(ctx, app, *tmdb, *id, false);
  }
  return base::fail(errLater("extra: main title not identified yet", std::chrono::minutes(10)));
}

namespace {

// The name without what is no valid UTF-8 (a character cut in two at its end included).
std::string validOnly(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t r = base::decodeRune(s, i);
    // decodeRune moves i past what it read. It gives U+FFFD for broken bytes, but the text may
    // also hold that character itself, so the bytes are compared and a real one is kept.
    if (r == U'\uFFFD' && s.substr(at, i - at) != "\xEF\xBF\xBD") continue;
    out.append(s.substr(at, i - at));
  }
  return out;
}

}  // namespace

std::string editionNameFromFile(std::string_view path) {
  constexpr size_t kMost = 60;
  if (auto p = meta::parse(path); !p.edition.empty()) return p.edition;
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last extension goes: "film.part1.mkv" gives "film.part1". A name whose only dot comes
  // first, such as ".mkv", gives an empty string.
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.size() <= kMost) return std::string(name);
  // With 59 ASCII bytes before a two-byte "é", the cut keeps only the first byte of the "é";
  // validOnly drops it and 59 bytes remain.
  return validOnly(name.substr(0, kMost));
}

}  // namespace brindel::server
