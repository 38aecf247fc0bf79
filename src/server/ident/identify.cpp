#include "server/ident/identify.h"

#include "server/ident/detail/reading.h"

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/events.h"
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
#include "server/library/sources.h"

namespace brindel::server {

identifyState& identifyOf(App& app) { return *app.identify; }

namespace identify_detail {

const console::Logger& identLog() {
  static const console::Logger l{"identify"};
  return l;
}

// A job that was cancelled keeps the reason a file already has: only a file still pending
// is marked.
inline constexpr std::string_view kFromPending[] = {"pending"};

// The hinted title, honoured only when it is a series.
struct hintedSeries {
  int64_t id = 0;
  int64_t tmdb = 0;
};
hintedSeries seriesOfHint(App& app, int64_t hint) {
  if (hint == 0) return {};
  std::optional<int64_t> tmdb;
  std::string kind;
  if (!app.DB->QueryRow("SELECT kind, tmdb_id FROM works WHERE id = ?", hint).scan(kind, tmdb) || kind != "series")
    return {};
  return {hint, tmdb.value_or(0)};
}

// A grab's hint applied to the record (extras are left as they are).
void applyGrab(meta::Parsed& p, const identGrab& g) {
  if (p.Kind == "extra" || g.TMDB <= 0) return;
  if (g.Kind == "movie") {
    p.Kind = "movie";
    p.TMDB = g.TMDB;
  } else if (g.Kind == "series") {
    p.Kind = "episode";
    p.TMDB = g.TMDB;
    if (p.Season == 0 && !p.Special && g.Season >= 0) {
      p.Season = g.Season;
      p.Special = g.Season == 0;
    }
    if (p.Episode == 0 && g.Episode > 0) p.Episode = g.Episode;
  }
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

base::Result<identMedia> loadIdentMedia(App& app, int64_t mediaId) {
  identMedia m;
  auto r = app.DB->QueryRow(
                    "SELECT id, fp, COALESCE(source_id, 0), rel_path, kind_guess, COALESCE(parsed, ''), duration, "
                    "ident_state, COALESCE(series_hint, 0), not_of FROM media WHERE id = ?",
                    mediaId)
               .scan(m.ID, m.FP, m.SourceID, m.RelPath, m.KindGuess, m.Parsed, m.Duration, m.IdentState, m.SeriesHint,
                     m.NotOf);
  if (!r) return base::fail(base::Error::wrap(fmt::format("media {}", mediaId), r.error()));
  return m;
}

identRead readOf(std::string_view arg) {
  if (arg.starts_with("tool:")) return {std::string(arg.substr(5)), ""};
  if (arg.starts_with("order:")) return {"", std::string(arg.substr(6))};
  return {"", std::string(arg)};
}

bool identForGood(const base::Error& e) { return e.is(errNoMatch()) || e.is(meta::ErrNotFound()); }

base::Result<void> jobIdentify(App& app, const base::Context& ctx, Job& job) {
  using namespace identify_detail;
  auto& seams = identifyOf(app).seams;
  auto loaded = loadIdentMedia(app, job.Ref);
  if (!loaded) return base::fail(loaded.error());
  const identMedia& m = *loaded;
  if (m.IdentState == identState::manual) return {};

  const identRead read = readOf(job.Arg);
  meta::Parsed p = decodeParsed(m.Parsed);
  if (!read.tool.empty()) {
    meta::Parsed ep = meta::ParseEpisodeName(m.RelPath);
    p.Kind = "episode";
    p.Season = ep.Season;
    p.Special = ep.Special;
    p.Episode = ep.Episode;
    p.EpisodeEnd = ep.EpisodeEnd;
    p.Absolute = ep.Absolute;
  }

  int64_t notOf = m.NotOf;
  const hintedSeries hinted = seriesOfHint(app, m.SeriesHint);
  if (hinted.id && hinted.tmdb > 0) {
    p.Kind = "episode";
    p.TMDB = hinted.tmdb;
  }
  if (hinted.id) notOf = 0;

  int64_t own = 0;
  if (hinted.id && hinted.tmdb == 0) {
    own = hinted.id;
  } else if (p.Kind == "episode") {
    auto fs = folderSeries(app, m.ID, m.SourceID, m.RelPath);
    if (fs.id && fs.tmdb == 0 && fs.id != notOf) own = fs.id;
  }
  if (own) p.Kind = "episode";

  std::optional<identGrab> grab;
  if (read.tool.empty() && seams.grabOf) {
    grab = seams.grabOf(app, m.FP);
    if (grab) applyGrab(p, *grab);
  }

  if (read.tool == "folder" && p.Season == 0 && !p.Special && seams.folderSeason) {
    int64_t season = seams.folderSeason(m.RelPath);
    if (season >= 0) {
      p.Season = season;
      p.Special = season == 0;
      if (p.Absolute > 0) {
        p.Episode = p.Absolute;
        p.Absolute = 0;
      }
    }
  }

  std::shared_ptr<meta::TMDB> tmdb = tmdbOf(app).client();
  auto noKey = [&]() -> base::Result<void> {
    db::bestEffort(setIdent(*app.DB, {m.ID}, identState::failed, "no_tmdb_key", kFromNoKey));
    console::BurstWarn("no-tmdb", "No TMDB key: {} waits for manual matching",
                       "No TMDB key: {} media wait for manual matching (add the key in Administration → Settings → Services)",
                       mediaLabel(app, m.ID));
    return base::fail(errLater("TMDB key not configured", std::chrono::hours(6)));
  };
  if (!tmdb && p.Kind != "extra" && own == 0) return noKey();

  std::vector<int64_t> slots;
  int64_t owner = 0;
  std::optional<base::Error> err;
  bool placed = false;
  if (read.tool.empty() && tmdb && own == 0 && hinted.id == 0 && p.Kind != "extra" && seams.jellyfin) {
    jellyfinOutcome jf = seams.jellyfin(ctx, app, m, p.Edition);
    if (jf.had) {
      if (jf.slots) {
        slots = *jf.slots;
        placed = true;
      } else {
        identLog().Warnf("{}: Jellyfin's {} not taken ({}): read by its name", base::baseName(m.RelPath), jf.label,
                         jf.slots.error().message());
      }
    }
  }
  if (!placed) {
    if (p.Kind == "extra") {
      auto o = extraOwner(ctx, app, tmdb.get(), m, p);
      if (o) owner = *o;
      else err = o.error();
    } else if (p.Kind == "movie") {
      // A film grab turns a file of an own series into a film, which needs TMDB after all.
      if (!tmdb) return noKey();
      auto s = identifyMovie(ctx, app, *tmdb, p);
      if (s) slots = {*s};
      else err = s.error();
    } else if (p.Kind == "episode") {
      if (!seams.identifyEpisode)
        return base::fail(errLater("episode files wait for the identification of episodes", std::chrono::hours(6)));
      auto s = seams.identifyEpisode(ctx, app, tmdb.get(), m, own, notOf, grab, p, read.tool, read.order);
      if (s) slots = std::move(*s);
      else err = s.error();
    }
  }
  if (!err && slots.empty() && owner == 0) err = noTitle();
  if (err) return notIdentified(app, m.ID, *err);

  if (notOf) {
    int64_t found = slots.empty() ? owner : slotTitle(*app.DB, slots.front());
    if (found == notOf) return notIdentified(app, m.ID, notThisTitle());
  }
  return attachIdentified(app, m, std::move(slots), owner, grab,
                          read.tool.empty() ? identState::matched : identState::manual, p);
}

base::Result<void> attachIdentified(App& app, const identMedia& m, std::vector<int64_t> slots, int64_t owner,
                                    const std::optional<identGrab>& grab, std::string_view state,
                                    const meta::Parsed& p) {
  bool changed = false;
  const bool extra = slots.empty();
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    changed = false;
    auto set = setIdent(tx, {m.ID}, state, "", kFromAuto);
    if (!set) return base::fail(set.error());
    if (*set == 0) return {};
    changed = true;
    std::vector<int64_t> onto = slots;
    if (extra) {
      const std::string title = !p.Title.empty() ? p.Title : p.ExtraKind;
      auto s = bonusFor(app, tx, m.ID, owner, p.ExtraKind, title, true);
      if (!s) return base::fail(s.error());
      onto = {*s};
    }
    return placeMedia(tx, m.ID, onto);
  });
  if (!w) return w;
  if (!changed) return {};
  console::Burst("identified", "Identified {}", "Identified {} media",
                 std::string(base::baseName(m.RelPath)) + console::Dim(" → ") + mediaLabel(app, m.ID));
  auto& seams = identifyOf(app).seams;
  if (grab && !extra && (grab->State == "downloading" || grab->State == "checking") && seams.grabIdentified) {
    seams.grabIdentified(app, m.ID, *grab);
  } else {
    onMediaChanged(app, {m.ID});
  }
  return {};
}

base::Result<void> notIdentified(App& app, int64_t mediaId, const base::Error& err) {
  if (!identForGood(err)) return base::fail(err);
  markUnidentified(app, mediaId, err);
  std::string fp;
  if (app.DB->QueryRow("SELECT fp FROM media WHERE id = ?", mediaId).scan(fp))
    if (auto& f = identifyOf(app).seams.grabUnidentified) f(app, fp, err);
  return {};
}

void markUnidentified(App& app, int64_t mediaId, const base::Error& err, bool keepReason) {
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
  if (placed) onMediaChanged(app, {mediaId});
  console::BurstWarn("unidentified", "Could not identify {} · fix it in Administration → Identification",
                     "Could not identify {} media · fix them in Administration → Identification",
                     mediaLabel(app, mediaId) + console::Dim(": " + firstLine(err.message())));
  if (app.events) app.events->publish("media", base::Json{{"id", mediaId}, {"state", "unmatched"}});
}

void installIdentify(App& app) {
  app.identify = std::make_shared<identifyState>();
  jobs::handle(app, "identify", jobIdentify);
  jobs::onStop(app, "identify", [](App& a, const Job& job, const base::Error& err) {
    if (mediaWork(a, job.Ref) != 0) return;
    std::string state = job.State;
    if (state.empty()) (void)a.DB->QueryRow("SELECT state FROM jobs WHERE id = ?", job.ID).scan(state);
    markUnidentified(a, job.Ref, err, state != jobstate::Failed);
  });
  hooksOf(app).seams.refreshSearch = [](App& a, int64_t title) { refreshSearch(a, title); };
  sourcesOf(app).seams.reidentify = [](App& a, const std::vector<int64_t>& media) {
    return enqueueMany(a, "identify", media, "", 20);
  };
  installMediadb(app);
  installEpisodes(app);
  installReading(app);
}

}  // namespace brindel::server
