/*
 * Runs the identification of one media row from its stored name to a recorded outcome. jobIdentify
 * loads the row, corrects the parsed record with hints, grab and folder, and obtains either slots
 * or, for an extra, the owning title. attachIdentified then writes state and placement together,
 * while notIdentified records a final failure through markUnidentified and returns any other
 * error. Both writers change the state through setIdent with a list of states it may leave, and
 * act further only if a row changed, so a file settled by hand during the slow lookups is left
 * alone.
 */
#include "server/ident/identify.h"

#include "server/ident/detail/reading.h"

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/events.h"
#include "server/accounts/ages.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identstate.h"
#include "server/ident/mediadbsync.h"
#include "server/ident/detail/reading.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/mediaident.h"
#include "server/library/sources.h"

namespace brindel::server {

// The pointer is not checked: app.identify must be set before the first call.
IdentifyState& identifyOf(App& app) { return *app.identify; }

namespace identify_detail {

const console::Logger& identLog() {
  static const console::Logger l{"identify"};
  return l;
}

// A job that was cancelled keeps the reason a file already has: only a file still pending
// is marked.
inline constexpr std::string_view kFromPending[] = {"pending"};

// The hinted title, honoured only when it is a series.
struct HintedSeries {
  // An id of 0 means no usable hint. An id with tmdb 0 is a series without a TMDB id, which
  // jobIdentify treats as the file's own series.
  int64_t id = 0;
  int64_t tmdb = 0;
};
// A failed query, a missing row and a title of another kind all count as no hint, so a stale hint
// does not stop the job.
HintedSeries seriesOfHint(App& app, int64_t hint) {
  if (hint == 0) return {};
  std::optional<int64_t> tmdb;
  std::string kind;
  if (!app.db->queryRow("SELECT kind, tmdb_id FROM works WHERE id = ?", hint).scan(kind, tmdb) || kind != "series")
    return {};
  return {hint, tmdb.value_or(0)};
}

}  // namespace identify_detail

meta::Parsed decodeParsed(const std::string& text) {
  meta::Parsed p;
  if (text.empty()) return p;
  auto j = base::parseJSON(text);
  if (!j) return p;
  try {
    from_json(*j, p);
  } catch (...) {
    // What was read before the failure stays.
  }
  return p;
}

base::Result<IdentMedia> loadIdentMedia(App& app, int64_t mediaId) {
  IdentMedia m;
  // The COALESCE calls turn NULL into 0 or '', since the fields scanned into are plain values that
  // cannot hold NULL.
  auto r = app.db->queryRow(
                    "SELECT id, fp, COALESCE(source_id, 0), rel_path, kind_guess, COALESCE(parsed, ''), duration, "
                    "ident_state, COALESCE(series_hint, 0), not_of FROM media WHERE id = ?",
                    mediaId)
               .scan(m.id, m.fp, m.sourceID, m.relPath, m.kindGuess, m.parsed, m.duration, m.identState, m.seriesHint,
                     m.notOf);
  if (!r) return base::fail(base::Error::wrap(fmt::format("media {}", mediaId), r.error()));
  return m;
}

// "tool:folder" gives the tool "folder"; "order:dvd" and "dvd" both give the order "dvd". The
// numbers 5 and 6 are the lengths of the prefixes.
IdentRead readOf(std::string_view arg) {
  if (arg.starts_with("tool:")) return {std::string(arg.substr(5)), ""};
  if (arg.starts_with("order:")) return {"", std::string(arg.substr(6))};
  return {"", std::string(arg)};
}

bool identForGood(const base::Error& e) { return e.is(errNoMatch()) || e.is(meta::errNotFound()); }

base::Result<void> jobIdentify(App& app, const base::Context& ctx, Job& job) {
  using namespace identify_detail;
  auto& seams = identifyOf(app).seams;
  auto loaded = loadIdentMedia(app, job.ref);
  if (!loaded) return base::fail(loaded.error());
  const IdentMedia& m = *loaded;
  // Success without any work: a manual placement is final for this job.
  if (m.identState == identState::manual) return {};

  const IdentRead read = readOf(job.arg);
  meta::Parsed p = decodeParsed(m.parsed);
  // A tool reads the numbers again from the path and forces an episode. The other fields, such as
  // title, year and edition, stay as stored.
  if (!read.tool.empty()) {
    meta::Parsed ep = meta::parseEpisodeName(m.relPath);
    p.kind = "episode";
    p.season = ep.season;
    p.special = ep.special;
    p.episode = ep.episode;
    p.episodeEnd = ep.episodeEnd;
    p.absolute = ep.absolute;
  }

  int64_t notOf = m.notOf;
  const HintedSeries hinted = seriesOfHint(app, m.seriesHint);
  if (hinted.id && hinted.tmdb > 0) {
    p.kind = "episode";
    p.tmdb = hinted.tmdb;
  }
  // A series hint outranks an earlier removal. If notOf stayed set, the check near the end could
  // refuse the very series that was hinted.
  if (hinted.id) notOf = 0;

  int64_t own = 0;
  if (hinted.id && hinted.tmdb == 0) {
    own = hinted.id;
  } else if (p.kind == "episode") {
    // Without a hint, the series of the file's folder is taken, but only one that has no TMDB id
    // and is not the title the file was taken out of.
    auto fs = folderSeries(app, m.id, m.sourceID, m.relPath);
    if (fs.id && fs.tmdb == 0 && fs.id != notOf) own = fs.id;
  }
  if (own) p.kind = "episode";

  std::optional<IdentGrab> grab;
  // This runs after the own series is settled, and hintGrab may still rewrite p, its kind
  // included. A run with a tool ignores grabs.
  if (read.tool.empty() && seams.grabOf) {
    grab = seams.grabOf(app, m.fp);
    if (grab && seams.hintGrab) seams.hintGrab(app, *grab, p);
  }

  // Season 0 alone is ambiguous: it means specials only if p.special is set, and otherwise that no
  // season was read. If folderSeason answers 2 and the name gave the absolute number 7, p becomes
  // season 2, episode 7. A negative answer changes nothing.
  if (read.tool == "folder" && p.season == 0 && !p.special && seams.folderSeason) {
    int64_t season = seams.folderSeason(m.relPath);
    if (season >= 0) {
      p.season = season;
      p.special = season == 0;
      if (p.absolute > 0) {
        p.episode = p.absolute;
        p.absolute = 0;
      }
    }
  }

  std::shared_ptr<meta::TMDB> tmdb = tmdbOf(app).client();
  // The state is written as failed so the reason can be seen, yet the error returned asks for a
  // retry in six hours.
  auto noKey = [&]() -> base::Result<void> {
    db::bestEffort(setIdent(*app.db, {m.id}, identState::failed, "no_tmdb_key", kFromNoKey));
    console::burstWarn("no-tmdb", "No TMDB key: {} waits for manual matching",
                       "No TMDB key: {} media wait for manual matching (add the key in Administration → Settings → Services)",
                       mediaLabel(app, m.id));
    return base::fail(errLater("TMDB key not configured", std::chrono::hours(6)));
  };
  // Extras and files of an own series go on without a key: the files beside an extra may name its
  // title, and an own series has no TMDB id.
  if (!tmdb && p.kind != "extra" && own == 0) return noKey();

  std::vector<int64_t> slots;
  int64_t owner = 0;
  std::optional<base::Error> err;
  bool placed = false;
  // Tried only when no tool, hint or own series has decided already. A hint that cannot be used is
  // logged, and the name is read as usual.
  if (read.tool.empty() && tmdb && own == 0 && hinted.id == 0 && p.kind != "extra" && seams.jellyfin) {
    JellyfinOutcome jf = seams.jellyfin(ctx, app, m, p.edition);
    if (jf.had) {
      if (jf.slots) {
        slots = *jf.slots;
        placed = true;
      } else {
        identLog().warnf("{}: Jellyfin's {} not taken ({}): read by its name", base::baseName(m.relPath), jf.label,
                         jf.slots.error().message());
      }
    }
  }
  if (!placed) {
    if (p.kind == "extra") {
      auto o = extraOwner(ctx, app, tmdb.get(), m, p);
      if (o) owner = *o;
      else err = o.error();
    } else if (p.kind == "movie") {
      // A film grab turns a file of an own series into a film, which needs TMDB after all.
      if (!tmdb) return noKey();
      auto s = identifyMovie(ctx, app, *tmdb, p);
      if (s) slots = {*s};
      else err = s.error();
    } else if (p.kind == "episode") {
      if (!seams.identifyEpisode)
        return base::fail(errLater("episode files wait for the identification of episodes", std::chrono::hours(6)));
      auto s = seams.identifyEpisode(ctx, app, tmdb.get(), m, own, notOf, grab, p, read.tool, read.order);
      if (s) slots = std::move(*s);
      else err = s.error();
    }
  }
  // Also catches a kind that no branch handles. attachIdentified takes empty slots to mean an
  // extra, so it must not be reached with neither slots nor owner.
  if (!err && slots.empty() && owner == 0) err = noTitle();
  if (err) return notIdentified(app, m.id, *err);

  // The lookup may lead back to the title the file was taken out of by hand. The first slot stands
  // for all of them here.
  if (notOf) {
    int64_t found = slots.empty() ? owner : slotTitle(*app.db, slots.front());
    if (found == notOf) return notIdentified(app, m.id, notThisTitle());
  }
  // A run with a tool ends as manual, so later runs of this job return early and leave its result
  // alone.
  return attachIdentified(app, m, std::move(slots), owner, grab,
                          read.tool.empty() ? identState::matched : identState::manual, p);
}

base::Result<void> attachIdentified(App& app, const IdentMedia& m, std::vector<int64_t> slots, int64_t owner,
                                    const std::optional<IdentGrab>& grab, std::string_view state,
                                    const meta::Parsed& p) {
  bool changed = false;
  const bool extra = slots.empty();
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    changed = false;
    auto set = setIdent(tx, {m.id}, state, "", kFromAuto);
    if (!set) return base::fail(set.error());
    // No row changed means the state no longer allows it or the media is gone; nothing is placed
    // then, and no line or signal follows.
    if (*set == 0) return {};
    changed = true;
    std::vector<int64_t> onto = slots;
    if (extra) {
      // An extra without a title of its own is named after its kind.
      const std::string title = !p.title.empty() ? p.title : p.extraKind;
      auto s = bonusFor(app, tx, m.id, owner, p.extraKind, title, true);
      if (!s) return base::fail(s.error());
      onto = {*s};
    }
    return placeMedia(tx, m.id, onto);
  });
  if (!w) return w;
  if (!changed) return {};
  console::burst("identified", "Identified {}", "Identified {} media",
                 std::string(base::baseName(m.relPath)) + console::dim(" → ") + mediaLabel(app, m.id));
  // One of the two paths signals the change, after the commit. The grab's path is for slots given
  // by the caller while the grab is still running.
  auto& seams = identifyOf(app).seams;
  if (grab && !extra && (grab->state == "downloading" || grab->state == "checking") && seams.grabIdentified) {
    seams.grabIdentified(app, m.id, *grab);
  } else {
    onMediaChanged(app, {m.id});
  }
  return {};
}

base::Result<void> notIdentified(App& app, int64_t mediaId, const base::Error& err) {
  if (!identForGood(err)) return base::fail(err);
  // Returning success below ends the job. The grab is told the reason even if the state did not
  // change, provided the row still exists.
  markUnidentified(app, mediaId, err);
  std::string fp;
  if (app.db->queryRow("SELECT fp FROM media WHERE id = ?", mediaId).scan(fp))
    if (auto& f = identifyOf(app).seams.grabUnidentified) f(app, fp, err);
  return {};
}

void markUnidentified(App& app, int64_t mediaId, const base::Error& err, bool keepReason) {
  // Read before the transaction, which takes the file off its slots; afterwards the answer would
  // be lost.
  const bool placed = mediaWork(app, mediaId) != 0;
  bool changed = false;
  const States from = keepReason ? States(identify_detail::kFromPending) : States(kFromAuto);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto set = setIdent(tx, {mediaId}, identState::failed, reasonCode(err), from);
    if (!set) return base::fail(set.error());
    changed = *set > 0;
    if (changed && placed) return placeMedia(tx, mediaId, {});
    return {};
  });
  if (!w) {
    db::bestEffort(w);
    return;
  }
  if (!changed) return;
  // A file that was on no title changes no title, so only the event below reports it.
  if (placed) onMediaChanged(app, {mediaId});
  console::burstWarn("unidentified", "Could not identify {} · fix it in Administration → Identification",
                     "Could not identify {} media · fix them in Administration → Identification",
                     mediaLabel(app, mediaId) + console::dim(": " + firstLine(err.message())));
  if (app.events) app.events->publish("media", base::Json{{"id", mediaId}, {"state", "unmatched"}});
}

}  // namespace brindel::server
