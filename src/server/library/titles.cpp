/*
 * Builds and rearranges the rows that connect a media file to what it plays: cuts, their versions,
 * episodes, slots and placements. newCut lays down a cut with the rows under it, and bonusFor
 * finds those again through the single-id lookups to get a slot from ensureSlot. placeMedia works
 * out which span of a file belongs to which slot and passes the list to placeFile, which clears
 * the old placements through leaveCopies before it inserts. Functions that run several statements
 * return at the first failure without undoing the earlier ones, so a caller that gets an error
 * must abandon its transaction to keep the rows consistent.
 */
#include "server/library/titles.h"

#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/library/hooks.h"

namespace brindel::server {

namespace {
// title and overrides have no entry in this table, so they never reach the JSON.
constexpr base::Fields kCut{
    base::field("id", &Cut::id),
    base::field("origin", &Cut::origin),
    base::field("main", &Cut::main),
    base::field("name", &Cut::name),
    base::ifSet("min_age", &Cut::minAge),
    base::field("position", &Cut::position),
    base::field("layout", &Cut::layout)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Cut& c) { kCut.write(j, c); }

namespace {
constexpr base::Fields kCutVersion{
    base::field("id", &CutVersion::id),
    base::field("cut", &CutVersion::cut),
    base::field("main", &CutVersion::main),
    base::field("name", &CutVersion::name),
    base::field("position", &CutVersion::position)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const CutVersion& v) { kCutVersion.write(j, v); }

base::Result<NewCut> newCut(db::Dbtx& tx, int64_t title, std::string_view origin, bool main, std::string_view name) {
  std::string kind;
  if (auto r = tx.queryRow("SELECT kind FROM works WHERE id = ?", title).scan(kind); !r)
    return std::unexpected(base::Error::wrap(fmt::format("title {}", title), r.error()));
  // Seasons and episodes are rows of works too, so finding the id is not enough; only these three
  // kinds can own a cut.
  if (kind != "movie" && kind != "series" && kind != "bonus")
    return base::failf(base::ErrorKind::Invalid, "work {} is a {}, not a title: it has no cuts", title, kind);
  int64_t now = db::now();
  // MAX over no rows is NULL, so COALESCE gives the first cut position 0. After positions 0 and 4
  // the next is 5: gaps are not filled.
  auto cut = tx.exec(
      "INSERT INTO cuts(title_id, origin, main, name, position, created_at) "
      "VALUES (?, ?, ?, ?, (SELECT COALESCE(MAX(position) + 1, 0) FROM cuts WHERE title_id = ?), ?)",
      title, origin, main, name, title, now);
  if (!cut) return std::unexpected(cut.error());
  NewCut out{cut->lastInsertId, 0};
  // The version is marked main because mainVersion finds it by that flag.
  auto ver = tx.exec("INSERT INTO versions(cut_id, main, name, created_at) VALUES (?, 1, '', ?)", out.cut, now);
  if (!ver) return std::unexpected(ver.error());
  out.version = ver->lastInsertId;
  // The episode is copied from the title's own row, with cut_id and both timestamps replaced.
  // season is not in the column list; cutEpisode relies on such rows sorting first.
  if (kind != "series") {
    auto ep = tx.exec(
        "INSERT INTO works(kind, parent_id, cut_id, episode, runtime, air_date, year, eff_age, age_any, audience, "
        "created_at, updated_at) "
        "SELECT 'episode', id, ?, 1, runtime, air_date, year, eff_age, age_any, audience, ?, ? FROM works WHERE id = ?",
        out.cut, now, now, title);
    if (!ep) return std::unexpected(ep.error());
  }
  return out;
}

namespace {

// A missing row and a failed read both end as 0, so callers must test for 0 before using the
// result as an id. The SQL must select exactly one column.
template <class... A>
int64_t firstID(db::Dbtx& tx, std::string_view sql, const A&... args) {
  int64_t id = 0;
  if (!tx.queryRow(sql, args...).scan(id)) return 0;
  return id;
}

}  // namespace

int64_t mainCut(db::Dbtx& tx, int64_t title) {
  return firstID(tx, "SELECT id FROM cuts WHERE title_id = ? AND main = 1", title);
}

int64_t tmdbCut(db::Dbtx& tx, int64_t title) {
  return firstID(tx, "SELECT id FROM cuts WHERE title_id = ? AND origin = 'tmdb'", title);
}

int64_t cutEpisodeAt(db::Dbtx& tx, int64_t cut, int64_t season, int64_t episode) {
  return firstID(tx,
                 "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND episode = ? "
                 "ORDER BY id LIMIT 1",
                 cut, season, episode);
}

int64_t seriesCut(db::Dbtx& tx, int64_t title) {
  // Each comparison yields 1 or 0, so DESC puts the matching rows first. An own main cut at
  // position 0 still loses to a tmdb cut at position 3.
  return firstID(tx,
                 "SELECT id FROM cuts WHERE title_id = ? "
                 "ORDER BY origin = 'tmdb' DESC, main DESC, position, id LIMIT 1",
                 title);
}

base::Result<int64_t> cutSeason(db::Dbtx& tx, int64_t title, int64_t cut, int64_t season) {
  const int64_t now = db::now();
  auto ins = tx.exec(
      "INSERT INTO works(kind, parent_id, cut_id, season, meta_source, created_at, updated_at) "
      "VALUES ('season', ?, ?, ?, 'manual', ?, ?)",
      title, cut, season, now, now);
  if (!ins) return base::fail(ins.error());
  return ins->lastInsertId;
}

int64_t mainVersion(db::Dbtx& tx, int64_t cut) {
  return firstID(tx, "SELECT id FROM versions WHERE cut_id = ? AND main = 1", cut);
}

int64_t cutEpisode(db::Dbtx& tx, int64_t cut) {
  // NULL seasons sort first, as the index on (cut_id, kind, season, episode) keeps them.
  return firstID(tx, "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY season, episode LIMIT 1", cut);
}

CutAndTitle cutOf(db::Dbtx& tx, int64_t work) {
  CutAndTitle out;
  // In SQLite, CROSS JOIN fixes the order: the one work is read first, then its cut by id. A work
  // whose cut_id is NULL joins nothing and gives zeros.
  if (!tx.queryRow("SELECT c.id, c.title_id FROM works w CROSS JOIN cuts c WHERE w.id = ? AND c.id = w.cut_id", work)
           .scan(out.cut, out.title))
    return {};
  return out;
}

base::Result<int64_t> ensureSlot(db::Dbtx& tx, int64_t version, int64_t episode) {
  int64_t slot = 0;
  auto found = tx.queryRow("SELECT id FROM slots WHERE version_id = ? AND episode_id = ?", version, episode).scan(slot);
  if (found) return slot;
  // Only "no rows" leads on to the insert; any other read error is returned, so that a failed
  // lookup is not taken for a missing slot.
  if (!db::isNoRows(found.error())) return std::unexpected(found.error());
  int64_t versionCut = 0;
  std::optional<int64_t> episodeCut;
  if (auto r = tx.queryRow("SELECT cut_id FROM versions WHERE id = ?", version).scan(versionCut); !r)
    return std::unexpected(base::Error::wrap(fmt::format("version {}", version), r.error()));
  if (auto r = tx.queryRow("SELECT cut_id FROM works WHERE id = ?", episode).scan(episodeCut); !r)
    return std::unexpected(base::Error::wrap(fmt::format("episode {}", episode), r.error()));
  // episodeCut is optional because cut_id can be NULL in works. An empty optional is unequal to
  // every number, so a work without a cut is refused here as well.
  if (episodeCut != versionCut) return std::unexpected(http::errStatus(400, "an episode goes in a master of its own cut"));
  auto ins = tx.exec("INSERT INTO slots(version_id, episode_id) VALUES (?, ?)", version, episode);
  if (!ins) return std::unexpected(ins.error());
  return ins->lastInsertId;
}

base::Result<void> placeFile(db::Dbtx& tx, int64_t media, const std::vector<Placement>& placements) {
  // Slot 0 means every slot. This has to run before the inserts, since its DELETE would otherwise
  // remove the new rows too.
  if (auto r = leaveCopies(tx, media, 0); !r) return r;
  for (const auto& p : placements) {
    // For file 7, an entry with copy 0 and part 3 is stored as copy 7, part 1: the entry's part is
    // ignored. The media parameter is what gets written, not p.media.
    bool alone = p.copy == 0;
    auto r = tx.exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, ?, ?, ?)",
                     media, p.slot, alone ? media : p.copy, alone ? 1 : p.part, p.from, p.to);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// With files 5, 8 and 9 as parts 1 to 3 of copy 5, taking out 5 leaves 8 as part 1 and 9 as part
// 2, both with copy 8. Taking out 8 instead leaves copy 5 with 9 as part 2. A file that is alone
// in its copy has nothing to renumber and is just deleted.
base::Result<void> leaveCopies(db::Dbtx& tx, int64_t media, int64_t slot) {
  // The other files of each (slot, copy) the file is in, numbered again in part order; the
  // first of them names the copy. Driven from the file's own placements, so that only its
  // copies are read.
  auto renumber = tx.exec(
      "WITH g AS (SELECT DISTINCT slot_id, copy FROM placements WHERE media_id = ?1 AND (?2 = 0 OR slot_id = ?2)), "
      "r AS (SELECT o.media_id AS media_id, o.slot_id AS slot_id, o.part AS old_part, "
      "  first_value(o.media_id) OVER w AS new_copy, row_number() OVER w AS new_part "
      "  FROM g CROSS JOIN placements o "
      "  WHERE o.slot_id = g.slot_id AND o.copy = g.copy AND o.media_id <> ?1 "
      "  WINDOW w AS (PARTITION BY o.slot_id, o.copy ORDER BY o.part)) "
      "UPDATE placements SET copy = r.new_copy, part = r.new_part FROM r "
      "WHERE placements.media_id = r.media_id AND placements.slot_id = r.slot_id AND placements.part = r.old_part",
      media, slot);
  if (!renumber) return std::unexpected(renumber.error());
  // The delete comes last because the renumbering finds the affected copies through these very
  // rows.
  auto del = tx.exec("DELETE FROM placements WHERE media_id = ?1 AND (?2 = 0 OR slot_id = ?2)", media, slot);
  if (!del) return std::unexpected(del.error());
  return {};
}

std::vector<int64_t> slotsOfMedia(App& app, const std::vector<int64_t>& media) {
  if (media.empty()) return {};
  // The ids are bound once as a JSON array that all three selects share, so the statement text is
  // the same for any number of files. UNION drops slots found by more than one select.
  return db::queryCol<int64_t>(*app.db,
                               "SELECT slot_id FROM placements WHERE media_id IN (SELECT value FROM json_each(?1)) "
                               "UNION SELECT slot_id FROM placements WHERE copy IN (SELECT value FROM json_each(?1)) "
                               "UNION SELECT id FROM slots WHERE copy IN (SELECT value FROM json_each(?1))",
                               db::jsonString(media));
}

// Weights 20 and 40 over 90 seconds give 0 to 30 and 30 to 90. Weights 20 and 0 become 1 and 1,
// giving 0 to 45 and 45 to 90; without that replacement the second span would be empty.
std::vector<std::pair<double, double>> spanShares(const std::vector<double>& weights, double duration) {
  std::vector<std::pair<double, double>> out;
  if (weights.empty()) return out;
  std::vector<double> w = weights;
  for (double x : weights)
    if (x == 0) {
      w.assign(weights.size(), 1);
      break;
    }
  double sum = 0;
  for (double x : w) sum += x;
  double t = 0;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    // This is the same expression on the same t as the previous span's end, so neighbouring spans
    // meet without a gap.
    double from = t * duration / sum;
    t += w[i];
    // The last span ends at the duration itself, whatever the rounding of the sum.
    double to = i + 1 == w.size() ? duration : t * duration / sum;
    out.emplace_back(from, to);
  }
  return out;
}

base::Result<bool> orderMains(db::Dbtx& tx, std::string_view table, std::string_view column, int64_t owner,
                              const std::vector<int64_t>& ids) {
  // Table and column names cannot be bound as parameters and are formatted into the SQL text
  // below, so only these two exact pairs are let through.
  if (!((table == "cuts" && column == "title_id") || (table == "versions" && column == "cut_id")))
    return base::failf(base::ErrorKind::Invalid, "orderMains: {}.{} is not an ordered table", table, column);
  int64_t n = 0;
  if (auto r = tx.queryRow(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", table, column), owner).scan(n); !r)
    return std::unexpected(r.error());
  std::set<int64_t> distinct(ids.begin(), ids.end());
  // Both tests are needed: for an owner with three rows, the ids 4, 4, 6 match the count but hold
  // only two distinct values.
  if (static_cast<int64_t>(ids.size()) != n || distinct.size() != ids.size()) return false;
  // Clearing main on all the owner's rows first means that no two of them carry the flag at once
  // while the loop runs.
  if (auto r = tx.exec(fmt::format("UPDATE {} SET main = 0 WHERE {} = ?", table, column), owner); !r)
    return std::unexpected(r.error());
  std::string set = fmt::format("UPDATE {} SET position = ?, main = ? WHERE id = ? AND {} = ?", table, column);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The ids 9, 4 make row 9 main at position 0 and row 4 plain at position 1. The owner in the
    // WHERE keeps another owner's row from being changed; such an id affects no row.
    auto r = tx.exec(set, static_cast<int64_t>(i), i == 0, ids[i], owner);
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 0) return false;
  }
  return true;
}

base::Result<int64_t> bonusFor(App& app, db::Dbtx& tx, int64_t media, int64_t owner, std::string_view kind,
                               std::string_view title, bool keep) {
  int64_t bonus = 0;
  std::optional<int64_t> parent;
  auto found = tx.queryRow(
                     "SELECT t.id, t.parent_id FROM file_titles f JOIN works t ON t.id = f.title_id "
                     "WHERE f.media_id = ? AND t.kind = 'bonus' LIMIT 1",
                     media)
                   .scan(bonus, parent);
  // No row means the file sits on no bonus yet, which the next branch handles; other errors end
  // here.
  if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
  if (!found) {
    const int64_t now = db::now();
    auto ins = tx.exec(
        "INSERT INTO works(kind, parent_id, bonus_kind, original_title, meta_source, created_at, updated_at) "
        "VALUES ('bonus', ?, ?, ?, 'manual', ?, ?)",
        owner, kind, title, now, now);
    if (!ins) return base::fail(ins.error());
    bonus = ins->lastInsertId;
    // The first metadata language, or "en" when none is set, is reduced by lang::base and labels
    // the title text.
    const auto langs = metadataLangs(app);
    const std::string base = lang::base(langs.empty() ? "en" : langs.front());
    if (auto l = tx.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?)", bonus, base, title); !l)
      return base::fail(l.error());
    // newCut reads the works row back by id, so it must follow that insert. It also supplies the
    // main version and episode looked up below.
    if (auto c = newCut(tx, bonus, "own", true, ""); !c) return base::fail(c.error());
  } else if (!keep || parent.value_or(0) != owner) {
    // An UPDATE evaluates its right-hand sides against the old row, so parent_id in the CASE is
    // still the former parent. Under the same owner bonus_cut and bonus_episode survive; a move
    // sets them to NULL. The title argument is not applied to an existing bonus.
    auto u = tx.exec(
        "UPDATE works SET bonus_cut = CASE WHEN parent_id IS ?1 THEN bonus_cut END, "
        "bonus_episode = CASE WHEN parent_id IS ?1 THEN bonus_episode END, parent_id = ?1, bonus_kind = ?2, "
        "updated_at = ?3 WHERE id = ?4",
        owner, kind, db::now(), bonus);
    if (!u) return base::fail(u.error());
  }
  // New and existing bonuses both pass through these lookups, and a 0 from one of them is reported
  // as NotFound instead of reaching ensureSlot.
  int64_t cut = mainCut(tx, bonus);
  int64_t version = mainVersion(tx, cut);
  int64_t episode = cutEpisode(tx, cut);
  if (!cut || !version || !episode) return base::failf(base::ErrorKind::NotFound, "bonus {} has no main cut", bonus);
  return ensureSlot(tx, version, episode);
}

// The path runs through the version, not the episode; ensureSlot requires both to share a cut, so
// either side leads to the same title.
int64_t slotTitle(db::Dbtx& tx, int64_t slot) {
  int64_t title = 0;
  if (!tx.queryRow("SELECT c.title_id FROM slots s JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
                   "WHERE s.id = ?",
                   slot)
           .scan(title))
    return 0;
  return title;
}

base::Result<void> placeMedia(db::Dbtx& tx, int64_t media, const std::vector<int64_t>& slots) {
  // The target titles are gathered before the delete, so a bonus that is about to receive the file
  // again is spared.
  std::vector<int64_t> keep;
  for (int64_t s : slots) keep.push_back(slotTitle(tx, s));
  auto gone = tx.exec(
      "DELETE FROM works WHERE kind = 'bonus' AND id IN (SELECT title_id FROM file_titles WHERE media_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM file_titles f WHERE f.title_id = works.id AND f.media_id <> ?1) "
      "AND id NOT IN (SELECT value FROM json_each(?2))",
      media, db::jsonString(keep));
  if (!gone) return base::fail(gone.error());

  std::vector<Placement> out;
  // copy stays 0, so placeFile makes the file a copy by itself in each slot; from and to stay
  // absent, meaning the whole file.
  for (int64_t s : slots) out.push_back(Placement{media, s});
  double duration = 0;
  // With a single slot, or a duration that is unreadable or not positive, the entries keep
  // covering the whole file.
  if (slots.size() >= 2 && tx.queryRow("SELECT duration FROM media WHERE id = ?", media).scan(duration) && duration > 0) {
    std::vector<double> runtimes;
    for (int64_t s : slots) {
      // An unknown runtime stays 0, which makes spanShares divide the file evenly.
      double rt = 0;
      std::optional<double> r;
      if (tx.queryRow("SELECT e.runtime FROM slots s JOIN works e ON e.id = s.episode_id WHERE s.id = ?", s).scan(r) && r)
        rt = *r;
      runtimes.push_back(rt);
    }
    // Only the ratio of the runtimes matters, not their unit: 24, 24 and 48 over 5760 seconds give
    // 0 to 1440, 1440 to 2880 and 2880 to 5760. There is one span per slot, in the same order as
    // out.
    auto spans = spanShares(runtimes, duration);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].from = spans[i].first;
      out[i].to = spans[i].second;
    }
  }
  return placeFile(tx, media, out);
}

}  // namespace brindel::server
