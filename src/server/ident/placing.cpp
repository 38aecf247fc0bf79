/*
 * Puts a series' files on its episodes and serves the routes that ask for it. byTitles matches
 * names against episode titles and writes each hit in its own transaction; byDurations walks
 * sorted files and a layout's episodes side by side and leaves the writing to setTitleFiles. The
 * identify route checks the request, then runs byDurations at once, byTitles as a task, or hands
 * the files to identification jobs. Both placing functions commit file by file, so an error midway
 * leaves the earlier placements in force.
 */
#include "server/ident/placing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/library/titlelabels.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/reading.h"
#include "server/ident/showfiles.h"
#include "server/ident/detail/titlematch.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/library/cutedits.h"
#include "server/library/hooks.h"
#include "server/library/mediaident.h"
#include "server/library/titleedits.h"
#include "server/library/titlefiles.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
// The count placed goes out as "identified", the key the identify route also uses in its other
// answers.
constexpr base::Fields kDurationsDone{
    base::field("identified", &DurationsDone::placed),
    base::field("left", &DurationsDone::left),
    base::field("odd", &DurationsDone::odd),
    base::omitEmpty("first", &DurationsDone::first)};
}  // namespace

void to_json(base::Json& j, const DurationsDone& d) { kDurationsDone.write(j, d); }

base::Result<void> byTitles(const base::Context& ctx, App& app, int64_t series, const std::vector<int64_t>& media,
                            const TaskStep& step) {
  const IdentCutTarget target = identTarget(*app.db, series);
  // Going through the series' own files drops ids that belong elsewhere, and the set makes a
  // repeated id count once.
  const std::set<int64_t> asked(media.begin(), media.end());
  std::vector<SeriesFile> files;
  for (auto& f : seriesFiles(app, series))
    if (asked.contains(f.id)) files.push_back(std::move(f));
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f.rel);
  // One matcher is built from all the paths together and serves the whole loop. It may be null, in
  // which case each file counts as not found.
  const auto matcher = showTitleMatcher(ctx, app, series, target.cut, rels);
  for (const SeriesFile& f : files) {
    // The context is looked at only between files, so a stop never cuts a placement in half.
    if (ctx.done()) return {};
    auto ep = matcher ? matcher->episode(f.rel) : base::Result<EpNum>(base::fail(http::errNotFound()));
    const int64_t episode = ep ? cutEpisodeAt(*app.db, target.cut, ep->first, ep->second) : 0;
    if (episode == 0) {
      step(false, false);
      continue;
    }
    // Slot, placement and identification state change together or not at all. The manual state
    // records the file as placed by hand rather than by the automatic identification.
    auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      // Without a master in the target, the cut's main version takes its place, looked up inside
      // the same transaction.
      const int64_t master = target.master ? target.master : mainVersion(tx, target.cut);
      auto slot = ensureSlot(tx, master, episode);
      if (!slot) return base::fail(slot.error());
      if (auto r = placeMedia(tx, f.id, {*slot}); !r) return r;
      if (auto r = setIdent(tx, {f.id}, identState::manual, "", kFromAny); !r) return base::fail(r.error());
      return {};
    });
    if (!w) {
      step(true, false);
      return w;
    }
    // Called after the transaction has ended, so that whoever reacts reads the new placement.
    onMediaChanged(app, {f.id});
    step(false, true);
  }
  return {};
}

namespace placing_detail {

// The last element of a path, after its last "/" or "\".
std::string nameOf(const std::string& rel) {
  auto at = rel.find_last_of("/\\");
  return at == std::string::npos ? rel : rel.substr(at + 1);
}

// Whether minutes used against the expected ones differ markedly.
bool oddLength(double used, double expected) {
  // The tolerance is 20 % of the longer time but at least 3 minutes. 45 against 60 differs by 15,
  // above 12, and is odd; 10 against 13 differs by exactly 3 and is not.
  return std::abs(used - expected) > std::max(3.0, 0.2 * std::max(used, expected));
}

}  // namespace placing_detail

using namespace placing_detail;

// Each file either continues the episode left open by the file before it, or takes the next
// episode and perhaps some after it. k only moves forward, so no episode is handed out twice by
// the walk.
base::Result<void> byDurations(App& app, int64_t series, const std::vector<int64_t>& media, std::string_view layout,
                               int64_t start, DurationsDone& done) {
  done = DurationsDone{};
  const IdentCutTarget target = identTarget(*app.db, series);
  const int64_t master = target.master ? target.master : mainVersion(*app.db, target.cut);
  auto parts = layoutParts(app, target.cut, layout);
  if (!parts) return base::fail(parts.error());
  std::vector<int64_t> list;
  for (const LayoutPart& p : *parts)
    if (p.number > 0) list.insert(list.end(), p.episodes.begin(), p.episodes.end());
  if (start != 0) {
    auto it = std::find(list.begin(), list.end(), start);
    if (it == list.end()) return base::fail(http::errStatus(400, "this episode is not one of this layout's"));
    // Episodes before the start are dropped, so the first file goes on the start itself.
    list.erase(list.begin(), it);
  }
  std::map<int64_t, double> runtime;
  std::vector<double> known;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(runtime, 0) FROM works WHERE id IN (SELECT value FROM json_each(?))",
                                db::jsonString(list))) {
    int64_t id = 0, minutes = 0;
    // Episodes without a runtime stay out of the map and of the median, which they would pull
    // down.
    if (!r.scan(id, minutes) || minutes <= 0) continue;
    runtime[id] = static_cast<double>(minutes);
    known.push_back(static_cast<double>(minutes));
  }
  std::sort(known.begin(), known.end());
  // With an even count this is the upper of the two middle values: 20, 24, 45 and 50 give 45. With
  // no runtime known it is 0, and each file then simply takes one episode.
  const double median = known.empty() ? 0 : known[known.size() / 2];
  auto expected = [&](int64_t episode) {
    auto it = runtime.find(episode);
    return it == runtime.end() ? median : it->second;
  };
  struct File {
    int64_t id = 0;
    std::string name, key;
    double minutes = 0;
  };
  std::vector<File> files;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, rel_path, duration FROM media WHERE id IN (SELECT value FROM json_each(?))",
                                db::jsonString(media))) {
    File f;
    std::string rel;
    double seconds = 0;
    if (!r.scan(f.id, rel, seconds)) continue;
    f.name = nameOf(rel);
    f.key = naturalKey(f.name);
    f.minutes = seconds / 60;
    files.push_back(std::move(f));
  }
  // The query promises no order, and the walk depends on it: parts of one episode must be
  // neighbours.
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  size_t k = 0;
  struct OpenEpisode {
    // E is the episode's expected minutes, F the minutes still missing after the files placed so
    // far.
    double E = 0, F = 0;
    std::string first;
  };
  std::optional<OpenEpisode> open;
  int64_t previous = 0;
  // Judges the open episode by the minutes its files add up to, E - F, and reports the name of its
  // first file. Does nothing when none is open.
  auto close = [&] {
    if (!open) return;
    if (oddLength(open->E - open->F, open->E)) {
      ++done.odd;
      if (done.first.empty()) done.first = open->first;
    }
    open.reset();
  };
  for (const File& f : files) {
    const double m = f.minutes;
    // A file may exceed the missing minutes by 15 % and still be a further part. For a 60-minute
    // episode begun with 30 minutes, a file of up to 34.5 fits. A file without a duration never
    // continues an episode.
    if (open && m > 0 && m <= 1.15 * open->F) {
      TitleFileReq req;
      req.is = "part";
      // While an episode is open, previous is the last file placed on it, so the parts line up in
      // name order.
      req.after = previous;
      if (auto r = setTitleFiles(app, series, {f.id}, req); !r) return r;
      ++done.placed;
      open->F -= m;
      // Less than 3 missing minutes count as complete. After parts of 30 and 28 minutes of 60, F
      // is 2 and the episode is closed.
      if (open->F < 3) close();
      previous = f.id;
      continue;
    }
    // This file does not fit the open episode, which ends here even if minutes are missing; the
    // file starts on the next one.
    close();
    if (k >= list.size()) {
      ++done.left;
      continue;
    }
    double S = expected(list[k]);
    std::vector<int64_t> group{list[k]};
    ++k;
    // Below three quarters of the expected time the file is taken as a first part: 30 of 60
    // minutes opens the episode with 30 missing, while 45 counts as the whole.
    if (m > 0 && m < 0.75 * S) {
      open = OpenEpisode{S, S - m, f.name};
    } else if (m > 0) {
      while (k < list.size()) {
        const double g = expected(list[k]);
        // Another episode is added only while it brings the sum strictly closer to the file's
        // length. With 22-minute episodes a 44-minute file takes two; a 33-minute file is 11 away
        // either way and takes one.
        if (!(std::abs(S - m) > std::abs(S + g - m))) break;
        group.push_back(list[k]);
        S += g;
        ++k;
      }
    }
    TitleFileReq req;
    req.is = "episodes";
    req.version = master;
    req.episodes = group;
    if (auto r = setTitleFiles(app, series, {f.id}, req); !r) return r;
    ++done.placed;
    // A file that opened an episode is left out here, since close judges it together with its
    // further parts.
    if (!open && m > 0 && oddLength(m, S)) {
      ++done.odd;
      if (done.first.empty()) done.first = f.name;
    }
    previous = f.id;
  }
  // The last episode may still be open when the files run out and would otherwise never be judged.
  close();
  return {};
}

// ---- The routes ------------------------------------------------------------------------------

void apiTitleFiles(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers run after this function has returned, so they capture this pointer and viewOf by
  // value.
  App* a = &app;
  auto viewOf = [a](http::Request& r, int64_t title) -> Out {
    auto user = currentUser(r);
    auto v = titleFiles(*a, title, uiLangs(*a, user.get()));
    if (!v) return base::fail(v.error());
    return base::Json(*v);
  };
  adminRoute(mux, "GET /api/admin/works/{id}/files",
             [viewOf](http::Request& r) -> Out { return viewOf(r, http::pathID(r, "id")); });
  adminRoute(mux, "POST /api/admin/works/{id}/files/{media}", [a, viewOf](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto req = readTitleFileReq(*body);
    if (!req) return base::fail(req.error());
    const int64_t title = http::pathID(r, "id");
    if (auto done = setTitleFiles(*a, title, {http::pathID(r, "media")}, *req); !done) return base::fail(done.error());
    return viewOf(r, title);
  });
  adminRoute(mux, "POST /api/admin/works/{id}/files/batch", [a, viewOf](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto req = readTitleFileReq(*body);
    if (!req) return base::fail(req.error());
    // A batch takes only these choices; "episodes" and "part", which byDurations sets for single
    // files, are refused here.
    static const std::set<std::string> taken = {"cut", "out", "auto", "none", "bonus", "serve"};
    if (!taken.contains(req->is)) return base::fail(http::errStatus(400, "unknown choice"));
    auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of media ids");
    if (!ids) return base::fail(ids.error());
    const int64_t title = http::pathID(r, "id");
    if (auto done = setTitleFiles(*a, title, ids->value_or(std::vector<int64_t>{}), *req); !done)
      return base::fail(done.error());
    return viewOf(r, title);
  });
  adminRoute(mux, "POST /api/admin/works/{id}/files/identify", [a, viewOf](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of media ids");
    if (!ids) return base::fail(ids.error());
    auto by = http::memberOf<std::string>(*body, "by", "a text");
    if (!by) return base::fail(by.error());
    auto layout = http::memberOf<std::string>(*body, "layout", "a text");
    if (!layout) return base::fail(layout.error());
    auto start = http::memberOf<int64_t>(*body, "start", "a number");
    if (!start) return base::fail(start.error());
    const int64_t title = http::pathID(r, "id");
    const std::vector<int64_t> files = ids->value_or(std::vector<int64_t>{});
    // Checked before the ways part, so a file that fails the check stops the request before
    // anything is placed or started.
    if (auto m = checkFilesOfTitle(*a, title, files); !m) return base::fail(m.error());
    const std::string way = by->value_or("");
    base::Json out = base::Json::object();
    if (way == "durations") {
      const std::string l = layout->value_or("");
      DurationsDone done;
      // A missing layout means "aired" and a missing start 0, the first episode. On an error the
      // answer holds neither counts nor view, though files placed before it stay placed.
      if (auto d = byDurations(*a, title, files, l.empty() ? "aired" : l, start->value_or(0), done); !d)
        return base::fail(d.error());
      auto view = viewOf(r, title);
      if (!view) return view;
      out["durations"] = done;
      out["view"] = std::move(*view);
      return out;
    }
    if (way == "titles") {
      auto task = goTask(*a, "titles", title, static_cast<int64_t>(files.size()),
                         [a, title, files](const base::Context& ctx, const TaskStep& step) {
                           if (auto r = byTitles(ctx, *a, title, files, step); !r)
                             identify_detail::identLog().warnf("{}, files by their titles: {}",
                                                               workTitles(*a, {title}, "")[title], r.error().message());
                         });
      if (!task) return base::fail(task.error());
      // The number of files handed to the task, not of those placed, which is not known yet.
      out["identified"] = static_cast<int64_t>(files.size());
      out["task"] = *task;
      return out;
    }
    if (way == "numbers" || way == "folder") {
      const std::vector<int64_t> again = identifiable(*a, title, files);
      int64_t task = 0;
      // When no file qualifies, no task is started and the answer carries 0 for both the count and
      // the task.
      if (!again.empty()) {
        auto jobs = reidentifyJobs(*a, way == "numbers" ? "tool:name" : "tool:folder", again);
        if (!jobs) return base::fail(jobs.error());
        auto t = startTask(*a, "identify", title, *jobs, again);
        if (!t) return base::fail(t.error());
        task = *t;
      }
      out["identified"] = static_cast<int64_t>(again.size());
      out["task"] = task;
      return out;
    }
    return base::fail(http::errStatus(400, "unknown choice"));
  });
}

}  // namespace brindel::server
