/*
 * Carries a change of the library's files through to what depends on it, and answers small
 * questions about titles and artwork. A change first chains film parts, then settles the slots,
 * then tells the search, the kept data and the event stream through notifyMedia. Steps owned by
 * other modules are optional functions in the hooks' seams, tested before each call. Two integrity
 * passes at the end look for marks and slots that no longer agree with the data and repair just
 * those.
 */
#include "server/library/hooks.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/copies.h"
#include "server/library/layouts.h"
#include "server/library/detail/parts.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// Null until the hooks' state is installed; callers test this pointer and then the single seam
// they want.
const HookSeams* seamsOf(App& app) { return app.hooks ? &app.hooks->seams : nullptr; }

}  // namespace

// Unlike seamsOf this dereferences without a test, so the state must already be installed.
HooksState& hooksOf(App& app) { return *app.hooks; }

std::vector<std::string> metadataLangs(App& app) {
  if (const HookSeams* s = seamsOf(app); s && s->metaLangs) return s->metaLangs(app);
  return {"en"};
}

const console::Logger& catalogLog() {
  static const console::Logger l{"catalog"};
  return l;
}

// ---- Change hooks --------------------------------------------------------------------------

void onMediaChanged(App& app, const std::vector<int64_t>& media) {
  // Chaining comes first because it rewrites placements: the slots must be looked up and settled
  // on the chains, not on the separate parts.
  partsFound(app, media);
  auto moved = settleSlots(app, slotsOfMedia(app, media), {});
  // The list may name a media twice; notifyMedia reduces it to one of each.
  std::vector<int64_t> told = media;
  told.insert(told.end(), moved.begin(), moved.end());
  notifyMedia(app, told);
}

void onChanged(App& app, const std::vector<int64_t>& media, const std::vector<int64_t>& slots) {
  partsFound(app, media);
  // Read before the slots are settled, because settling may replace the playing copy, and the copy
  // that loses its place must be told as well.
  std::vector<int64_t> before;
  if (!slots.empty())
    before = db::queryCol<int64_t>(
        *app.db, "SELECT copy FROM slots WHERE id IN (SELECT value FROM json_each(?)) AND copy IS NOT NULL",
        db::jsonString(slots));
  // The given slots are settled even when none of the media leads to them.
  auto all = slotsOfMedia(app, media);
  all.insert(all.end(), slots.begin(), slots.end());
  auto moved = settleSlots(app, all, {});
  std::vector<int64_t> told = media;
  told.insert(told.end(), before.begin(), before.end());
  told.insert(told.end(), moved.begin(), moved.end());
  notifyMedia(app, told);
}

void notifyMedia(App& app, const std::vector<int64_t>& media) {
  auto ids = eachOnce(media);
  if (ids.empty()) return;
  const HookSeams* s = seamsOf(app);
  // Runs ahead of the search refresh and the forgetting, so that both come after the change it may
  // make to the tracks.
  if (s && s->originalTrackLangs) s->originalTrackLangs(app, ids);
  auto titles = db::queryCol<int64_t>(*app.db,
                                      "SELECT DISTINCT title_id FROM file_titles "
                                      "WHERE media_id IN (SELECT value FROM json_each(?)) ORDER BY title_id",
                                      db::jsonString(ids));
  if (s && s->refreshSearch)
    for (int64_t t : titles) s->refreshSearch(app, t);
  if (!titles.empty()) {
    if (s && s->scheduleAges) s->scheduleAges(app, titles);
    forgetTitles(app, titles);
  }
  // Called even when the media belong to no title, with an empty list.
  if (s && s->filmsArrived) s->filmsArrived(app, titles);
  if (app.events)
    for (int64_t id : ids) app.events->publish("catalog", base::Json{{"media", id}});
}

// With the seam, only the given titles are dropped from the memo; without it everything kept under
// "library" goes, which costs more but leaves nothing stale.
void forgetTitles(App& app, const std::vector<int64_t>& titles) {
  if (titles.empty() || !app.memo) return;
  if (const HookSeams* s = seamsOf(app); s && s->forgetTitles) s->forgetTitles(app, titles);
  else forgetKept(app, {"library"});
}

// ---- Readers -------------------------------------------------------------------------------

int64_t mediaWork(App& app, int64_t media) {
  // The first placement is the one with the smallest span start, a missing start counting as 0,
  // then the lowest season and episode. A media placed nowhere leaves w empty and gives 0.
  std::optional<int64_t> w;
  (void)app.db
      ->queryRow("SELECT s.episode_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                 "JOIN works e ON e.id = s.episode_id WHERE p.media_id = ? "
                 "ORDER BY COALESCE(p.from_s, 0), e.season, e.episode LIMIT 1",
                 media)
      .scan(w);
  return w.value_or(0);
}

// Goes through the work's cut to the title owning it. A work without a cut, or an unknown id,
// gives no row and is returned unchanged.
int64_t rootWork(App& app, int64_t work) {
  std::optional<int64_t> t;
  if (!app.db->queryRow("SELECT c.title_id FROM works w JOIN cuts c ON c.id = w.cut_id WHERE w.id = ?", work).scan(t))
    return work;
  return t.value_or(work);
}

std::pair<int64_t, std::string> pickArt(const std::vector<ArtRow>& rows, std::string_view kind,
                                        const std::vector<std::string>& langs) {
  // Pins are tried before any scoring: first the one for the preferred language, then the one with
  // an empty language. A pinned picture wins whatever its language or size.
  std::vector<std::string> pins;
  if (!langs.empty()) pins.push_back(lang::base(langs.front()));
  pins.emplace_back("");
  for (const std::string& pin : pins)
    for (const ArtRow& r : rows)
      if (r.kind == kind && r.pin && *r.pin == pin) return {r.id, r.color};
  std::vector<std::string> bases;
  for (const std::string& l : langs) bases.push_back(lang::base(l));
  const bool backdrop = kind == "backdrop";
  // Lower is better. With langs fr, de: fr scores 0, de 10, a picture without language 50, en 60
  // and others 100. For a backdrop, no language scores -1 and beats them all. r.lang is compared
  // as it stands, so rows must hold base tags.
  auto langScore = [&](const ArtRow& r) {
    if (r.lang.empty()) return backdrop ? -1 : 50;
    for (size_t i = 0; i < bases.size(); ++i)
      if (bases[i] == r.lang) return static_cast<int>(10 * i);
    return r.lang == "en" ? 60 : 100;
  };
  // Only backdrops are ranked by width; for other kinds the class is 0 and the position decides.
  auto sizeClass = [&](const ArtRow& r) {
    if (!backdrop) return 0;
    return r.w >= 3840 ? 3 : r.w >= 2560 ? 2 : r.w >= 1920 ? 1 : 0;
  };
  const ArtRow* best = nullptr;
  int bestLang = 0, bestSize = 0;
  for (const ArtRow& r : rows) {
    if (r.kind != kind) continue;
    int l = langScore(r), sz = sizeClass(r);
    // Language first, then the larger size class, then the lower position; on a full tie the
    // earlier row stays. A 1920 backdrop without language thus beats a 3840 one in French.
    if (!best || l < bestLang || (l == bestLang && (sz > bestSize || (sz == bestSize && r.pos < best->pos)))) {
      best = &r;
      bestLang = l;
      bestSize = sz;
    }
  }
  if (!best) return {0, ""};
  return {best->id, best->color};
}

// The order of langs decides, not that of the rows; empty titles are passed over, and any title at
// all is better than none.
std::string localTitle(const std::vector<LocRow>& rows, const std::vector<std::string>& langs) {
  for (const std::string& l : langs) {
    std::string base = lang::base(l);
    for (const LocRow& r : rows)
      if (!r.title.empty() && lang::base(r.lang) == base) return r.title;
  }
  for (const LocRow& r : rows)
    if (!r.title.empty()) return r.title;
  return "";
}

std::string workLabelOf(App& app, int64_t work) {
  int64_t title = rootWork(app, work);
  std::string name;
  if (const HookSeams* s = seamsOf(app); s && s->workTitle) name = s->workTitle(app, title);
  if (name.empty()) (void)app.db->queryRow("SELECT original_title FROM works WHERE id = ?", title).scan(name);
  std::string kind;
  std::optional<int64_t> season, episode, cut;
  // The title itself needs no episode number, and a work that cannot be read falls back to the
  // title's name.
  if (work == title ||
      !app.db->queryRow("SELECT w.kind, w.season, w.episode, w.cut_id FROM works w WHERE w.id = ?", work)
           .scan(kind, season, episode, cut))
    return name;
  std::string titleKind;
  (void)app.db->queryRow("SELECT kind FROM works WHERE id = ?", title).scan(titleKind);
  if (titleKind != "series" || kind != "episode" || !cut) return name;
  // Held in a local so that the pointer passed to episodeNumbers stays valid during the call.
  auto layout = cutLayout(app, *cut);
  return name + " " + episodeNumbers(layout.get(), static_cast<int>(season.value_or(0)),
                                     static_cast<int>(episode.value_or(0)));
}

// ---- Integrity -----------------------------------------------------------------------------

namespace {

// The works whose playable mark differs from what the view work_playable says is due, in id
// order. The view's three EXISTS per work cost a second over a library of 20,000 titles
// (168,000 works), so the same rule is worked out here from two plain scans: a work is due when
// it plays itself, through a child, or through a grandchild reached by a child that is not a
// bonus.
std::vector<int64_t> driftedWorks(App& app) {
  // shown is the stored mark and due the one worked out here; plays records that the work itself
  // was found in playable.
  struct Node {
    int64_t parent = 0;
    bool through = false;  // a grandchild plays its grandparent through this work (no bonus)
    bool shown = false;
    bool plays = false, due = false;
  };
  std::unordered_map<int64_t, Node> works;
  std::vector<int64_t> order;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, COALESCE(parent_id, 0), COALESCE(kind <> 'bonus', 0), playable "
                                         "FROM works")) {
    int64_t id = 0;
    Node n;
    if (!r.get(0, id) || !r.get(1, n.parent) || !r.get(2, n.through) || !r.get(3, n.shown)) continue;
    works.emplace(id, n);
    order.push_back(id);
  }
  auto find = [&works](int64_t id) -> Node* {
    auto it = works.find(id);
    return it == works.end() ? nullptr : &it->second;
  };
  for (int64_t id : db::queryCol<int64_t>(*app.db, "SELECT work_id FROM playable")) {
    Node* self = find(id);
    // Tests plays and not due: due may already be set by a child, and this work's own parent and
    // grandparent must still be marked. Repeated rows for one work stop here.
    if (!self || self->plays) continue;
    self->plays = self->due = true;
    Node* parent = find(self->parent);
    if (!parent) continue;
    parent->due = true;
    // An episode that plays marks its season and its series; under a bonus the marking stops at
    // the bonus.
    if (Node* grand = parent->through ? find(parent->parent) : nullptr) grand->due = true;
  }
  std::vector<int64_t> out;
  for (int64_t id : order)
    if (const Node& n = works.at(id); n.shown != n.due) out.push_back(id);
  return out;
}

}  // namespace

void syncPlayable(App& app) {
  auto drifted = driftedWorks(app);
  if (drifted.empty()) return;
  // The view is asked again, but for the drifted works alone, so a mark corrected since the scans
  // is not flipped back. 1 - playable turns 0 into 1 and 1 into 0.
  auto r = app.db->exec(
      "UPDATE works SET playable = 1 - playable WHERE id IN (SELECT value FROM json_each(?)) "
      "AND playable <> (SELECT due FROM work_playable wp WHERE wp.id = works.id)",
      db::jsonString(drifted));
  // A failed write is only logged; the marks stay as they were for a later call to find.
  if (!r) {
    console::warnf("Playable titles not checked: {}", r.error().message());
    return;
  }
  if (r->rowsAffected > 0) {
    console::warnf("Titles wrongly shown or hidden, set right: {}", r->rowsAffected);
    // What the suggestions keep of the playable titles is out of date too.
    if (app.memo) forgetKept(app, {"library"});
  }
}

void settleBroken(App& app) {
  // A copy serves when its head is identified and its source is present, or it is encoded
  // with a pass done; the same test as the copies' candidates.
  static constexpr const char* kServes =
      "m.ident_state IN ('matched', 'manual') AND (EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) "
      "OR (m.delivery <> 'direct' AND m.passes_done >= 1))";
  // The first half finds slots whose playing copy can no longer serve or has no placement there;
  // the second finds slots playing nothing although a copy could. The test is made on the head,
  // joined through p.copy, not on each part. If slot 7 plays copy 3, whose source paths are gone
  // and which has no pass done, the first half returns it.
  auto slots = db::queryCol<int64_t>(
      *app.db, fmt::format("SELECT s.id FROM slots s WHERE s.copy IS NOT NULL AND NOT EXISTS ("
                           "SELECT 1 FROM placements p JOIN media m ON m.id = p.copy "
                           "WHERE p.slot_id = s.id AND p.copy = s.copy AND {0}) "
                           "UNION SELECT s.id FROM slots s WHERE s.copy IS NULL AND EXISTS ("
                           "SELECT 1 FROM placements p JOIN media m ON m.id = p.copy WHERE p.slot_id = s.id AND {0})",
                           kServes));
  if (slots.empty()) return;
  onSlotsChanged(app, slots);
  catalogLog().infof("{} slots given the copy that can serve them, or none", slots.size());
}

}  // namespace brindel::server
