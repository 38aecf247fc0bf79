/*
 * Decides which copy a slot plays, and keeps that choice current. chooseCopy ranks the copies that
 * can serve a slot and changes nothing; settleSlots writes the choices that differ and returns the
 * media touched, which onSlotsChanged passes on to notifyMedia. chooseFor records an explicit pick
 * and then settles the slots, while lostBy asks chooseCopy the same question with some media left
 * out, to tell what would stop playing. mayDelete stands apart: it tests a path against the source
 * folders.
 */
#include "server/library/copies.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/hooks.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

bool holds(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The copies of the slot whose head can serve, by media id, with their first two ranks.
std::vector<Cand> candidates(App& app, int64_t slot, const std::vector<int64_t>& excluded) {
  // A candidate is identified and not excluded, and has either a known source path or, unless its
  // delivery is direct, at least one finished pass.
  std::vector<Cand> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.passes_done >= 1, m.source_damage IS NULL FROM media m "
                                "WHERE m.id IN (SELECT copy FROM placements WHERE slot_id = ?1) "
                                "AND m.ident_state IN ('matched', 'manual') "
                                "AND (EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) "
                                "OR (m.delivery <> 'direct' AND m.passes_done >= 1)) "
                                "AND m.id NOT IN (SELECT value FROM json_each(?2)) ORDER BY m.id",
                                slot, db::jsonString(excluded))) {
    Cand c;
    int64_t ready = 0, whole = 0;
    if (!r.scan(c.id, ready, whole)) continue;
    // Compared in this order, so an encoded copy of a damaged source, {1, 0}, goes before an
    // unencoded whole one, {0, 1}.
    c.rank = {ready, whole};
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

CopiesState& copiesOf(App& app) { return *app.copies; }

void stemsMoved(App& app) {
  if (app.copies && app.copies->seams.forgetStems) app.copies->seams.forgetStems(app);
}

std::vector<int64_t> eachOnce(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// Gives none when the slot cannot be read; best is 0 when no copy can serve.
std::optional<SlotChoice> chooseCopy(App& app, int64_t slot, WantsCache& cache, const std::vector<int64_t>& excluded) {
  SlotChoice ch;
  ch.slot = slot;
  std::optional<int64_t> cur;
  int64_t chosen = 0;
  if (!app.db->queryRow("SELECT episode_id, copy, chosen FROM slots WHERE id = ?", slot).scan(ch.episode, cur, chosen))
    return std::nullopt;
  ch.cur = cur.value_or(0);
  ch.chosen = chosen != 0;
  auto cands = candidates(app, slot, excluded);
  auto isCand = [&](int64_t id) {
    return std::any_of(cands.begin(), cands.end(), [&](const Cand& c) { return c.id == id; });
  };
  // An explicit pick stands as long as it can serve, whatever the ranks say; once it cannot, the
  // ranking takes over.
  if (ch.chosen && ch.cur && isCand(ch.cur)) {
    ch.best = ch.cur;
    return ch;
  }
  // The further ranks are asked for only when there is something to compare. They follow the first
  // two, so they decide between copies equal in both.
  if (cands.size() >= 2 && app.copies && app.copies->seams.copyRank) {
    std::vector<int64_t> ids;
    for (auto& c : cands) ids.push_back(c.id);
    auto more = app.copies->seams.copyRank(app, rootWork(app, ch.episode), cache, ids);
    for (size_t i = 0; i < cands.size() && i < more.size(); ++i)
      cands[i].rank.insert(cands[i].rank.end(), more[i].begin(), more[i].end());
  }
  // On equal ranks the current copy wins, so a slot does not switch without gain; if it is not
  // among the equals the lowest id wins, as the candidates come in id order.
  const Cand* best = nullptr;
  for (const Cand& c : cands) {
    // std::vector compares element by element, a longer vector with an equal prefix greater.
    if (!best || c.rank > best->rank || (c.rank == best->rank && c.id == ch.cur)) best = &c;
  }
  ch.best = best ? best->id : 0;
  return ch;
}

std::vector<int64_t> settleSlots(App& app, const std::vector<int64_t>& slots, const std::vector<int64_t>& excluded) {
  WantsCache cache;
  std::vector<SlotChoice> changes;
  for (int64_t s : eachOnce(slots))
    if (auto ch = chooseCopy(app, s, cache, excluded); ch && ch->best != ch->cur) changes.push_back(*ch);
  if (changes.empty()) return {};
  std::vector<SlotChoice> applied;
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    applied.clear();  // the work may run again in a fresh transaction
    for (const SlotChoice& c : changes) {
      // The choice was made outside the transaction, so the update applies only if copy and chosen
      // still hold what was read; a slot changed meanwhile is left alone. Copy 0 stands for NULL,
      // and IS also matches NULL with NULL. chosen falls to 0, for the new copy comes from the
      // ranking and is not a pick.
      auto r = tx.exec(
          "UPDATE slots SET copy = NULLIF(?1, 0), chosen = 0 WHERE id = ?2 AND copy IS NULLIF(?3, 0) AND chosen = ?4",
          c.best, c.slot, c.cur, c.chosen ? 1 : 0);
      if (!r) return std::unexpected(r.error());
      if (r->rowsAffected > 0) applied.push_back(c);
    }
    return {};
  });
  if (!done) {
    db::bestEffort(done.error());
    return {};
  }
  std::vector<int64_t> out;
  for (const SlotChoice& c : applied) {
    // A slot that had no copy before logs nothing, nor does one emptied because its copy was
    // excluded.
    if (c.cur && c.best) {
      catalogLog().infof("{}: {} plays now, over {}", mediaTag(app, c.best), fileOf(app, c.best), fileOf(app, c.cur));
    } else if (c.cur && !holds(excluded, c.cur)) {
      catalogLog().warnf("{}: no copy left that can play ({} cannot)", mediaTag(app, c.cur), fileOf(app, c.cur));
    }
    for (int64_t id : {c.cur, c.best})
      if (id && !holds(excluded, id)) out.push_back(id);
  }
  return eachOnce(out);
}

void onSlotsChanged(App& app, const std::vector<int64_t>& slots) {
  if (slots.empty()) return;
  // Read before settling, as the slots may name other copies afterwards; a copy that loses its
  // slot is thus notified as well.
  auto copies = db::queryCol<int64_t>(
      *app.db, "SELECT copy FROM slots WHERE id IN (SELECT value FROM json_each(?)) AND copy IS NOT NULL",
      db::jsonString(slots));
  auto moved = settleSlots(app, slots, {});
  copies.insert(copies.end(), moved.begin(), moved.end());
  notifyMedia(app, copies);
}

base::Result<void> chooseFor(App& app, const std::vector<SlotPick>& picks) {
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    for (const SlotPick& p : picks) {
      // A pick of copy 0 leaves the copy in place and clears chosen, which hands the slot back to
      // the ranking.
      auto r = tx.exec(
          "UPDATE slots SET copy = CASE WHEN ?1 <> 0 THEN ?1 ELSE copy END, chosen = (?1 <> 0) "
          "WHERE id IN (SELECT value FROM json_each(?2))",
          p.copy, db::jsonString(p.slots));
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!done) return done;
  std::vector<int64_t> slots;
  for (const SlotPick& p : picks) slots.insert(slots.end(), p.slots.begin(), p.slots.end());
  // Settling may replace a pick at once if it cannot serve.
  onSlotsChanged(app, eachOnce(slots));
  return {};
}

std::vector<std::string> lostBy(App& app, const std::vector<int64_t>& media) {
  auto slots = slotsOfMedia(app, media);
  std::sort(slots.begin(), slots.end());
  WantsCache cache;
  std::vector<std::string> out;
  for (int64_t s : slots) {
    auto ch = chooseCopy(app, s, cache, media);
    // A loss is a slot whose current copy is one of the given media and which nothing else can
    // fill; a slot already empty is none.
    if (!ch || ch->best != 0 || !holds(media, ch->cur)) continue;
    std::string label = mediaLabel(app, ch->cur);
    std::string version;
    int64_t others = 0;
    if (app.db->queryRow("SELECT v.name, (SELECT COUNT(*) FROM slots o WHERE o.episode_id = s.episode_id AND o.id <> s.id) "
                         "FROM slots s JOIN versions v ON v.id = s.version_id WHERE s.id = ?",
                         s)
            .scan(version, others) &&
        others > 0 && !version.empty())
      label += " — " + version;
    out.push_back(std::move(label));
  }
  return out;
}

namespace {

// The path with its "." and ".." elements resolved, in the platform's separator, without a
// separator at its end (the root itself excepted); empty for a relative or empty path.
std::string cleanPath(std::string_view path) {
  constexpr char sep = std::filesystem::path::preferred_separator;
  std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) return {};
  // Works on the text alone: symbolic links are not followed, and /a/../b/ gives /b.
  std::string s = p.lexically_normal().make_preferred().string();
  while (s.size() > 1 && s.back() == sep) s.pop_back();
  return s;
}

}  // namespace

bool mayDelete(std::string_view path, const std::vector<std::string>& roots) {
  constexpr char sep = std::filesystem::path::preferred_separator;
  const std::string p = cleanPath(path);
  if (p.empty()) return false;
  std::vector<std::string> clean;
  for (const std::string& root : roots) {
    std::string r = cleanPath(root);
    if (r.empty()) continue;
    if (p == r) return false;  // a source folder, even one inside another
    clean.push_back(std::move(r));
  }
  for (const std::string& r : clean) {
    // The separator keeps /media/tv2/a from passing as inside /media/tv; the root / already ends
    // in one.
    const std::string prefix = r.back() == sep ? r : r + sep;
    if (p.size() > prefix.size() && p.starts_with(prefix)) return true;
  }
  return false;
}

std::string fileOf(App& app, int64_t media) {
  std::string rel;
  (void)app.db->queryRow("SELECT rel_path FROM media WHERE id = ?", media).scan(rel);
  if (rel.empty()) return ".";
  auto cut = rel.find_last_of("/\\");
  return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

}  // namespace brindel::server
