/*
 * Decides whether a file that identification has placed really is what its grab was made for, and
 * deals with those that are not. grabPlaced leads: it finds the file's slot, then compares title,
 * episode, season and length with the grab, and last gives a film of another edition its own cut.
 * A contradiction goes to grabMismatch, which either sends a single grab to review or hands a
 * whole pack over to manual placing. The grab's hand field is the shared memory between files of a
 * pack: once it is set, later files are given up without being compared. grabUnidentified handles
 * files that were never identified.
 */
#include "server/acquire/detail/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "meta/parse.h"
#include "release/parse.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/grabs.h"
#include "server/acquire/detail/hints.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/indexers/indexers.h"
#include "server/indexers/releases.h"
#include "server/jobs/queue.h"
#include "server/library/copies.h"
#include "server/library/layouts.h"
#include "server/library/mediaident.h"
#include "server/library/parts.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {


// Gives the file up with the reason; a failure to record it is logged.
void giveUp(App& app, int64_t media, const base::Error& why) { db::bestEffort(notIdentified(app, media, why)); }

// The grab's label: its title and season, without episode.
std::string grabLabel(App& app, const GrabRow& g) { return workLabel(app, g.work, g.season, 0); }

// The file's rel_path and duration in seconds.
struct FileFacts {
  std::string relPath;
  double duration = 0;
};
// If the row cannot be read the duration stays 0, and outOfLength then finds nothing to object to.
FileFacts factsOf(App& app, int64_t media) {
  FileFacts f;
  (void)app.db->queryRow("SELECT rel_path, duration FROM media WHERE id = ?", media).scan(f.relPath, f.duration);
  return f;
}

// The minutes the file is expected to last and the tolerances below and above; minutes 0
// when there is nothing to check against.
struct ExpectedLength {
  int minutes = 0;
  // Fractions of the expected length, not minutes; outOfLength turns them into seconds and applies
  // its own minimum.
  double below = 0, above = 0;
};
// A series file is measured against the sum of the distinct episodes placed on it, so one holding
// episodes of 22 and 24 minutes is expected to last 46.
ExpectedLength lengthOf(App& app, int64_t media, const FileSlot& at, const FileFacts& f) {
  if (at.kind == "series") {
    int64_t rows = 0, known = 0, sum = 0;
    (void)app.db
        ->queryRow("SELECT COUNT(*), COUNT(NULLIF(e.runtime, 0)), COALESCE(SUM(e.runtime), 0) FROM "
                   "(SELECT DISTINCT s.episode_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                   "WHERE p.media_id = ?) x JOIN works e ON e.id = x.episode_id",
                   media)
        .scan(rows, known, sum);
    // One episode without a runtime would make the sum too small, so a single unknown turns the
    // check off.
    if (rows == 0 || known != rows) return {};
    return {static_cast<int>(sum), 0.3, 0.6};
  }
  // A film's part lasts only a share of the film's runtime, so there is nothing to hold it
  // against.
  if (partOfName(f.relPath).found) return {};
  int64_t runtime = 0;
  (void)app.db->queryRow("SELECT COALESCE(runtime, 0) FROM works WHERE id = ?", at.title).scan(runtime);
  return {static_cast<int>(runtime), 0.4, 0.4};
}

// Whether a file of that many seconds lies outside the expected length, by the tolerances and
// at least 8 minutes either way.
bool outOfLength(const ExpectedLength& want, double seconds) {
  const double l = want.minutes * 60.0;
  if (l <= 0 || seconds <= 0) return false;
  // For a 45 minute episode (2700 s, 0.3 and 0.6) the bounds are 1890 and 4320 s. For one of 10
  // minutes the 480 s minimum takes over on both sides, giving 120 and 1080 s.
  return seconds < l - std::max(want.below * l, 480.0) || seconds > l + std::max(want.above * l, 480.0);
}

// The file's hand placement of a pack given up again; always false.
bool packPlacedByHand(App& app, int64_t media, const GrabRow& g) {
  int counted = 0, listed = 0;
  // The counts come from the code grabFiles stored: "pack_short:18:24" gives 18 and 24. Unless
  // both are read, both go back to 0, so no half-read pair reaches the reason.
  if (std::sscanf(g.hand.c_str(), "pack_short:%d:%d", &counted, &listed) != 2) counted = listed = 0;
  const base::Error why = g.hand.starts_with("pack_hand:") ? errPackHand() : grabPackReason(g.season, counted, listed);
  giveUp(app, media, why);
  block(app, g.guid, g.infohash, g.title, "a pack in another numbering: its files placed by hand");
  return false;
}

// The title's other cut of that name (letter case aside) with its main version, else a new
// one; the file placed there alone and marked identified by hand, under the title's cut lock.
base::Result<void> ownCut(App& app, int64_t media, const FileSlot& at, const std::string& name) {
  // The search for a cut of that name and the making of a new one must happen under one lock;
  // otherwise two files of the same edition could each find none and create it twice.
  auto held = app.titleLocks->lock("cuts:" + std::to_string(at.title));
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t cut = 0, version = 0;
    auto found = tx.queryRow("SELECT id FROM cuts WHERE title_id = ? AND id <> ? AND name = ? COLLATE NOCASE "
                             "ORDER BY position, id LIMIT 1",
                             at.title, at.cut, name)
                     .scan(cut);
    // Finding no row is the ordinary way to a new cut; any other error ends the transaction's work
    // here.
    if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
    if (found) {
      version = mainVersion(tx, cut);
    } else {
      auto made = newNamedCut(tx, at.title, name);
      if (!made) return base::fail(made.error());
      cut = made->cut;
      version = made->version;
    }
    // Zero is how a missing row shows itself, here for the version and below for the episode, and
    // a slot cannot be made without both.
    if (version == 0) return base::failf(base::ErrorKind::NotFound, "cut {} has no main version", cut);
    const int64_t episode = cutEpisode(tx, cut);
    if (episode == 0) return base::failf(base::ErrorKind::NotFound, "cut {} has no episode row", cut);
    auto slot = ensureSlot(tx, version, episode);
    if (!slot) return base::fail(slot.error());
    if (auto p = placeFile(tx, media, {Placement{media, *slot, 0}}); !p) return p;
    auto set = setIdent(tx, {media}, identState::manual, "", kFromAny);
    if (!set) return base::fail(set.error());
    return {};
  });
}

// A film's file: the same cut when the release names no edition and the length is the copy
// there's (within 10 % and 5 minutes), else moved to a cut of its own. True in both cases.
bool filmCut(App& app, int64_t media, const GrabRow& g, const FileSlot& at, const FileFacts& f) {
  // Stays 0 when the slot serves no copy or serves this very file, and then there is no length to
  // compare with.
  double other = 0;
  if (at.served != 0 && at.served != at.copy)
    (void)app.db->queryRow("SELECT duration FROM media WHERE id = ?", at.served).scan(other);
  const std::string edition = release::parse(g.title).edition;
  // The larger tolerance applies: against a copy of 7200 s a difference of up to 720 s is still
  // the same cut, against one of 2400 s the limit is 300 s rather than 240 s.
  if (edition.empty() && (other <= 0 || std::abs(f.duration - other) <= std::max(0.1 * other, 300.0))) return true;
  // Without an edition in the release title, it was the differing length that led here, and the
  // file's own name has to supply what the cut is called.
  const std::string name = edition.empty() ? editionNameFromFile(f.relPath) : edition;
  // A file identification already put in a cut of that name is in its own cut: a second cut
  // of the same name would only split the title's copies.
  std::string current;
  (void)app.db->queryRow("SELECT name FROM cuts WHERE id = ?", at.cut).scan(current);
  if (!current.empty() && base::equalFold(current, name)) return true;
  auto moved = ownCut(app, media, at, name);
  // A failed move does not fail the grab: the file stays in the cut where identification put it,
  // and the grab still counts as fulfilled.
  if (!moved) {
    db::bestEffort(moved);
    return true;
  }
  // Announces the slot the file has just left, and so must come after ownCut has succeeded.
  onSlotsChanged(app, {at.slot});
  trackingLog().infof("{}: {} is a cut of its own, {}", logShown(workLabel(app, at.title, 0, 0)), logShown(g.title),
             base::quote(name));
  return true;
}

// One episode asked and the release naming one: the file must be on that episode.
bool oneEpisodeAsked(const GrabRow& g) {
  // The release title is parsed again because the grab alone does not tell: a release asked for
  // one episode may hold several, and then a file on another of them is no contradiction.
  return g.episodes.size() == 1 && g.season > 0 && release::parse(g.title).episodes.size() == 1;
}

}  // namespace

// This and the reasons below are built on errNoMatch, each with words for the log and a code with
// its values. grabMismatch stores the code on the grab and uses the words for the log and, for a
// single grab, the block.
base::Error grabOtherReason(std::string_view grabLabel, std::string_view foundLabel) {
  return reason(errNoMatch(), fmt::format("downloaded for {}, identified as {}", grabLabel, foundLabel), "grab_other",
                grabLabel);
}
base::Error grabEpisodeReason(std::string_view asked, std::string_view found) {
  return reason(errNoMatch(), fmt::format("downloaded for {}, it is {}", asked, found), "grab_episode", asked, found);
}
base::Error grabSeasonReason(int asked, int found) {
  return reason(errNoMatch(), fmt::format("downloaded for season {}, its name says season {}", asked, found),
                "grab_season", asked, found);
}
base::Error grabLengthReason(double fileSeconds, int tmdbMinutes) {
  const double minutes = fileSeconds / 60;
  return reason(errNoMatch(), fmt::format("it lasts {:.0f} min, TMDB says {} min", minutes, tmdbMinutes),
                "grab_length", static_cast<int64_t>(minutes), tmdbMinutes);
}
base::Error grabPackReason(int season, int counted, int listed) {
  return reason(errNoMatch(),
                fmt::format("downloaded for season {}, a pack of {} episodes when TMDB lists {}: its names may "
                            "follow another numbering",
                            season, counted, listed),
                "grab_pack", season, counted, listed);
}
// Built once on first use and handed out by reference, which stays valid because the object is
// static.
const base::Error& errPackHand() {
  static const base::Error e =
      reason(errNoMatch(), "its pack's files do not all fit the numbering their names are read in", "grab_pack_hand");
  return e;
}

// Follows the placement up through slot, version and cut to the title in one query. A file holding
// several episodes is represented by the one that starts earliest in it, with season and episode
// number breaking ties. No placement, or a row that cannot be read, gives nullopt.
std::optional<FileSlot> slotOfFile(App& app, int64_t media) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.slot_id, p.copy, COALESCE(s.copy, 0), s.episode_id, v.cut_id, c.title_id, "
                                "COALESCE(e.season, 0), COALESCE(e.episode, 0), t.kind "
                                "FROM placements p JOIN slots s ON s.id = p.slot_id "
                                "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
                                "JOIN works e ON e.id = s.episode_id JOIN works t ON t.id = c.title_id "
                                "WHERE p.media_id = ? ORDER BY COALESCE(p.from_s, 0), e.season, e.episode LIMIT 1",
                                media)) {
    FileSlot at;
    int64_t season = 0, number = 0;
    if (!r.scan(at.slot, at.copy, at.served, at.episode, at.cut, at.title, season, number, at.kind)) break;
    at.season = season;
    // Only a series has a meaningful episode number; for other kinds it is set to 0, whatever the
    // episode row says.
    at.number = at.kind == "series" ? number : 0;
    return at;
  }
  return std::nullopt;
}

// True means the file may stand for the grab; false means it is not placed, is a bonus, or has
// been given up here. The order of the tests matters: season and episode numbers can only be
// compared once the title is known to be the grab's.
bool grabPlaced(App& app, int64_t media, const GrabRow& g) {
  const std::optional<FileSlot> at = slotOfFile(app, media);
  if (!at || at->kind == "bonus") return false;
  const FileFacts f = factsOf(app, media);
  // Comes before the comparisons, so a file of a pack marked for placing by hand is given up even
  // if it would have passed them.
  if (!g.hand.empty()) return packPlacedByHand(app, media, g);
  if (at->title != g.work) {
    grabMismatch(app, media, g, grabOtherReason(grabLabel(app, g), workLabel(app, at->title, 0, 0)));
    return false;
  }
  const bool episode = at->kind == "series";
  const int season = static_cast<int>(at->season.value_or(0));
  const int number = static_cast<int>(at->number.value_or(0));
  if (episode && oneEpisodeAsked(g) && (season != g.season || number != g.episodes[0])) {
    std::shared_ptr<const Layout> layout = cutLayout(app, tmdbCut(*app.db, g.work));
    grabMismatch(app, media, g,
                 grabEpisodeReason(episodeLabel(layout.get(), g.season, static_cast<int>(g.episodes[0])),
                                   episodeLabel(layout.get(), season, number)));
    return false;
  }
  // Catches what the test above leaves out, such as packs, where any episode of the right season
  // is accepted.
  if (episode && g.season > 0 && season != g.season) {
    grabMismatch(app, media, g, grabSeasonReason(g.season, season));
    return false;
  }
  const ExpectedLength want = lengthOf(app, media, *at, f);
  if (outOfLength(want, f.duration)) {
    const base::Error why = grabLengthReason(f.duration, want.minutes);
    const meta::Parsed p = meta::parse(f.relPath);
    // A wrong length is decisive for a film, and for an episode whose file name carries no number.
    // An episode with a number in its name is kept with a warning, since the listed runtime may be
    // what is off.
    if (!episode || (p.episode == 0 && p.absolute == 0)) {
      grabMismatch(app, media, g, why);
      return false;
    }
    trackingLog().warnf("{}: {}, its name believed", shownFileName(f.relPath), why.message());
  }
  if (episode) return true;
  return filmCut(app, media, g, *at, f);
}

void grabMismatch(App& app, int64_t media, const GrabRow& g, const base::Error& why) {
  const std::string code = reasonCode(why);
  // A pack is a series grab with a season and either no listed episode or several. One
  // contradicting file casts doubt on how all its names are numbered, so the whole pack is handed
  // over instead of this file alone.
  if (g.kind == "series" && g.season > 0 && g.episodes.size() != 1) {
    packByHand(app, g.id, g.guid, g.infohash, g.title, g.root, code);
    // Follows packByHand, which may already have given this file up with the general pack reason;
    // this call records the specific one.
    giveUp(app, media, why);
    trackingLog().warnf("{}: {}: its files placed by hand", logShown(g.title), why.message());
    return;
  }
  giveUp(app, media, why);
  grabTo(app, g.id, "review", code);
  block(app, g.guid, g.infohash, g.title, why.message());
  trackingLog().warnf("{}: {}", logShown(g.title), why.message());
}

void packByHand(App& app, int64_t grabID, std::string_view guid, std::string_view infohash, std::string_view name,
                std::string_view folder, std::string_view code) {
  // Nothing else is touched when the grab cannot be moved to "checking".
  if (!grabTo(app, grabID, "checking", "")) return;
  // The prefix "pack_hand:" is what packPlacedByHand looks for, so files placed after this point
  // receive the same general reason as those given up below.
  db::bestEffort(app.db->exec("UPDATE grabs SET hand = ? WHERE id = ?", "pack_hand:" + std::string(code), grabID));
  block(app, guid, infohash, name, "its files placed by hand");
  // Files of the pack that were accepted earlier are withdrawn too. Only the state 'matched' is
  // selected, which leaves placements made by hand untouched. The ids are collected first because
  // giving a file up is meant to change that very state.
  const std::vector<int64_t> matched =
      db::queryCol<int64_t>(*app.db,
                            "SELECT DISTINCT m.id FROM source_paths sp JOIN media m ON m.fp = sp.fp WHERE " +
                                underPath("sp.path", "?1") + " AND m.ident_state = 'matched' ORDER BY m.id",
                            folder);
  for (int64_t media : matched) giveUp(app, media, errPackHand());
}

void grabUnidentified(App& app, std::string_view fingerprint, const base::Error& why) {
  for (const GrabRow& g : grabsOf(app, fingerprint)) {
    // The hint is written before the hand test below, so files of a pack to be placed by hand get
    // it as well. A hint already present is kept, and a series the file has been marked as not
    // belonging to is not suggested.
    if (g.kind == "series")
      db::bestEffort(app.db->exec(
          "UPDATE media SET series_hint = ?1 WHERE fp = ?2 AND series_hint IS NULL AND not_of <> ?1", g.work,
          fingerprint));
    if (!g.hand.empty()) continue;
    // The release is blocked only when the grab really went to review, so a refused change of
    // state has no side effect.
    if (grabTo(app, g.id, "review", shownText(reasonCode(why))))
      block(app, g.guid, g.infohash, g.title, shownText(why.message()));
  }
}

}  // namespace brindel::server
