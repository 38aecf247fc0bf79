/*
 * Turns a cut's versions into the editions a viewer may open, and maps a slot's timeline onto the
 * files that play it. versionsView checks the viewer's access first, then builds the editions,
 * asking slotMedia for the file of a film's slot. slotMedia and slotFileAt both rest on playParts,
 * so the duration, the resume position and the file position come from the same parts. playParts
 * calls estimatedSpan for a file shared by several episodes with no marked start. Nothing is kept
 * between calls: the database is read each time.
 */
#include "server/catalog/detail/editions.h"

#include <algorithm>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/library/overrides.h"
#include "server/catalog/progress.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {
constexpr base::Fields kMediaInfo{
    base::field("id", &MediaInfo::id),
    base::field("duration", &MediaInfo::duration),
    base::field("height", &MediaInfo::height),
    base::field("dynamic", &MediaInfo::dynamic),
    base::field("passes", &MediaInfo::passes),
    base::field("total", &MediaInfo::total),
    base::omitEmpty("position", &MediaInfo::position),
    base::omitEmpty("part", &MediaInfo::part)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const MediaInfo& m) { kMediaInfo.write(j, m); }

namespace {
// min_age uses ifSet rather than omitEmpty because an age of 0 is known and must be sent; an unset
// age alone leaves the key out.
constexpr base::Fields kEdition{
    base::field("id", &Edition::id),
    base::field("name", &Edition::name),
    base::field("canonical", &Edition::canonical),
    base::ifSet("min_age", &Edition::min_age),
    base::omitEmpty("slot", &Edition::slot),
    base::field("media", &Edition::media),
    base::omitEmpty("title", &Edition::title),
    base::omitEmpty("overview", &Edition::overview),
    base::omitEmpty("poster", &Edition::poster),
    base::omitEmpty("backdrop", &Edition::backdrop),
    base::omitEmpty("logo", &Edition::logo),
    base::omitEmpty("label", &Edition::label)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Edition& e) { kEdition.write(j, e); }

std::vector<Edition> versionsView(App& app, int64_t cut, const User* u, bool film) {
  std::vector<Edition> out;
  std::string cutDoc, audience;
  std::optional<int> age;
  // The cut's own age replaces the title's even when it is lower: a cut at 12 in a title at 16 is
  // judged as 12. A cut that does not exist ends here like a failed read.
  if (!app.db
           ->queryRow("SELECT COALESCE(c.overrides, ''), COALESCE(c.min_age, t.eff_age), COALESCE(t.audience, '') "
                      "FROM cuts c JOIN works t ON t.id = c.title_id WHERE c.id = ?",
                      cut)
           .scan(cutDoc, age, audience))
    return out;
  if (!allowedFor(u, age, audience)) return out;
  const std::vector<std::string> langs = uiLangs(app, u);
  // With no episode the slots map stays empty, so a film then gets no editions at all.
  const int64_t episode = film ? cutEpisode(*app.db, cut) : 0;
  OwnTexts cutShown;
  applyOverrides(cutShown, cutDoc, langs);
  const std::vector<CutVersion> versions = versionsOfCut(app, cut);
  std::map<int64_t, int64_t> slots;
  // One read covers the slots of all the versions, keyed by version id, instead of one read per
  // version.
  if (film && episode != 0 && !versions.empty())
    slots = db::queryMap<int64_t, int64_t>(*app.db,
                                           "SELECT s.version_id, s.id FROM slots s JOIN versions v ON v.id = "
                                           "s.version_id WHERE v.cut_id = ? AND s.episode_id = ?",
                                           cut, episode);
  for (const CutVersion& v : versions) {
    Edition e;
    e.id = v.id;
    e.canonical = v.main;
    e.min_age = age;
    // The main version keeps an empty name, but its label below still falls back to v.name.
    if (!v.main) e.name = v.name;
    OwnTexts own;
    applyOverrides(own, v.overrides, langs);
    // The fallback is the version's name, not the cut's: cutShown.name would give the same label
    // to all versions without a name of their own.
    e.label = !own.name.empty() ? own.name : v.name;
    // Each field falls back to the cut's separately, so a version with its own title but no poster
    // shows that title over the cut's poster.
    e.title = !own.title.empty() ? own.title : cutShown.title;
    e.overview = !own.overview.empty() ? own.overview : cutShown.overview;
    e.poster = own.poster != 0 ? own.poster : cutShown.poster;
    e.backdrop = own.backdrop != 0 ? own.backdrop : cutShown.backdrop;
    e.logo = own.logo != 0 ? own.logo : cutShown.logo;
    if (film) {
      if (auto it = slots.find(v.id); it != slots.end()) e.slot = it->second;
      if (e.slot != 0) e.media = slotMedia(app, e.slot, u);
      if (e.media.empty()) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<MediaInfo> slotMedia(App& app, int64_t slot, const User* u) {
  MediaInfo m;
  int64_t episode = 0;
  // The join on s.copy gives no row for a slot without a playing copy. One finished pass is
  // enough: a file at 1 of 3 passes is already listed.
  if (!app.db
           ->queryRow("SELECT m.id, m.height, m.dynamic, m.passes_done, m.passes_total, s.episode_id FROM slots s "
                      "JOIN media m ON m.id = s.copy WHERE s.id = ? AND m.passes_done >= 1 "
                      "AND m.ident_state IN ('matched', 'manual')",
                      slot)
           .scan(m.id, m.height, m.dynamic, m.passes, m.total, episode))
    return {};
  const std::vector<SlotPart> parts = playParts(app, slot);
  for (const SlotPart& p : parts) m.duration += p.length;
  if (u && !parts.empty()) {
    // Progress is kept by episode, not by slot, so the same number of seconds is applied to
    // whichever version's slot is asked for.
    auto kept = progressesOf(app, u->id, {episode});
    if (auto it = kept.find(episode); it != kept.end() && it->second.position != 0) {
      m.position = it->second.position;
      // With parts of 3000 s and 2400 s, position 3600 lies 600 s into the second, so part becomes
      // that file's id.
      const SlotStart at = startIn(parts, m.position, 0);
      if (at.index != 0) m.part = parts[at.index].media;
    }
  }
  return {std::move(m)};
}

std::vector<SlotPart> playParts(App& app, int64_t slot) {
  struct Row {
    int64_t media = 0;
    double from = -1, to = 0, duration = 0;
    int64_t shared = 0;
  };
  std::vector<Row> rows;
  // A from of -1 stands for no marked start and a to of 0 for no marked end. The count includes
  // this placement itself, so 1 means the file has no other placement in the version. Placements
  // of the slot's other copies are left out.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.media_id, COALESCE(p.from_s, -1), COALESCE(p.to_s, 0), m.duration, "
                                "(SELECT COUNT(*) FROM placements p2 JOIN slots s2 ON s2.id = p2.slot_id "
                                "WHERE p2.media_id = p.media_id AND s2.version_id = s.version_id) "
                                "FROM slots s JOIN placements p ON p.slot_id = s.id AND p.copy = s.copy "
                                "JOIN media m ON m.id = p.media_id WHERE s.id = ? ORDER BY p.part",
                                slot)) {
    Row x;
    if (r.scan(x.media, x.from, x.to, x.duration, x.shared)) rows.push_back(x);
  }
  std::vector<SlotPart> out;
  out.reserve(rows.size());
  double offset = 0;
  for (const Row& x : rows) {
    SlotPart p{.media = x.media, .start = x.from, .end = x.to};
    // An unmarked start means 0 and keeps a marked end. For a shared file the estimate replaces
    // both, a marked end included; if it gives (0, 0), the part becomes the whole file.
    if (x.from < 0) {
      p.start = 0;
      if (x.shared > 1) std::tie(p.start, p.end) = estimatedSpan(app, x.media, slot, x.duration);
    }
    // An end of 0 runs to the end of the file: start 1200 in a file of 3000 s gives 1800. An end
    // of 900 would give -300, raised to 0 so that the offsets of later parts never go backwards.
    p.length = std::max(0.0, (p.end != 0 ? p.end : x.duration) - p.start);
    p.offset = offset;
    offset += p.length;
    out.push_back(p);
  }
  return out;
}

std::pair<double, double> estimatedSpan(App& app, int64_t media, int64_t slot, double duration) {
  std::vector<int64_t> slots;
  std::vector<double> weights;
  // The order decides the result, since spans are handed out from the file's beginning in this
  // sequence; s.id settles ties. With runtimes 20 and 40 in a file of 3000 s, the first slot gets
  // 0 to 1000 and the second 1000 to 3000.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.slot_id, COALESCE(e.runtime, 0) FROM placements p "
                                "JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                                "WHERE p.media_id = ? AND s.version_id = (SELECT version_id FROM slots WHERE id = ?) "
                                "ORDER BY e.season, e.episode, s.id",
                                media, slot)) {
    int64_t s = 0;
    double w = 0;
    // An unreadable row is skipped before either push, keeping slots and weights aligned by index.
    if (!r.scan(s, w)) continue;
    slots.push_back(s);
    weights.push_back(w);
  }
  const auto spans = spanShares(weights, duration);
  for (size_t i = 0; i < slots.size() && i < spans.size(); ++i)
    if (slots[i] == slot) return spans[i];
  return {0, 0};
}

std::pair<int64_t, double> slotFileAt(App& app, int64_t slot, double position) {
  const std::vector<SlotPart> parts = playParts(app, slot);
  // This must come before the lookup below, which indexes parts.
  if (parts.empty()) return {0, 0};
  const SlotStart at = startIn(parts, position, 0);
  return {parts[at.index].media, at.at};
}

int64_t playedSlot(App& app, int64_t episode, int64_t media) {
  int64_t slot = 0;
  (void)app.db
      ->queryRow("SELECT pl.slot_id FROM playable pl JOIN slots s ON s.id = pl.slot_id "
                 "JOIN versions v ON v.id = s.version_id WHERE pl.work_id = ? "
                 "ORDER BY EXISTS (SELECT 1 FROM placements p WHERE p.slot_id = s.id AND p.media_id = ?) DESC, "
                 "v.main DESC, v.position, v.id LIMIT 1",
                 episode, media)
      .scan(slot);
  return slot;
}

}  // namespace brindel::server
