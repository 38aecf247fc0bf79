/*
 * Serves the administrator's torrents page: its listing, settings, additions and batch actions,
 * each behind an admin route. A successful change answers with the whole listing again, so the
 * page needs no second request. The listing joins three sources by torrent id: the database rows,
 * the grabs and library files belonging to them, and the engine's live figures, which are
 * requested early and collected last. The engine's session is shared with other threads and is
 * reached through its mutex, which must not be held while the listing's parts are gathered.
 */
#include "server/torrents/routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "http/multipart.h"
#include "http/request.h"
#include "kelvo/torrent/session.h"
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/watch.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/indexers/releases.h"
#include "server/jobs/model.h"
#include "server/library/copies.h"
#include "server/library/layouts.h"
#include "server/library/stores.h"
#include "server/library/titles.h"
#include "server/torrents/add.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/engine.h"
#include "server/torrents/detail/place.h"
#include "server/torrents/detail/seams.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

const console::Logger kLog{"torrents"};
constexpr std::string_view kLast = "these copies are the last ones some titles can play";

// Copies the shared pointer under the lock, so the caller can use the session without the lock and
// it stays alive even if the engine drops it meanwhile. Null when no session runs.
std::shared_ptr<kelvo::Session> currentSession(App& app) {
  auto& e = engineOf(app);
  std::lock_guard lk(e.mu);
  return e.s;
}

// The condition of the listing's live flag on the torrents row `t`.
constexpr std::string_view kLive = "(?1 = 0 OR t.state NOT IN ('done', 'failed'))";

// Reduces state, grab outcome and placement to the one word shown. The order of the tests decides:
// a finished download with one serving file and two spare ones has `placed` "spare" but `serves`
// 1, so it is "kept". While it is neither "done" nor "seeding", the plain state is the phase. A
// finished one that matches no test also counts as "kept".
std::string phaseOf(const TorrentItem& t) {
  if (t.state != "done" && t.state != "seeding") return t.state;
  if (t.outcome == "review") return "review";
  if (t.placed == "unidentified") return "unidentified";
  if (t.serves >= 1) return "kept";
  if (t.outcome == "rejected") return "not_kept";
  if (t.placed == "spare") return "spare";
  if (t.outcome == "checking" || t.placed == "pending") return "identifying";
  return "kept";
}

// The stored settings with the VPN part in its shown form: no configuration, token or password,
// only whether any is stored.
base::Json shownSettings(const TorrentSettings& set) {
  base::Json j = set;
  base::Json vpn = set.vpn.is_object() ? set.vpn : base::Json::object();
  bool saved = false;
  // Each secret is blanked even when absent, so the three keys are present in the answer; `saved`
  // turns true if at least one was non-empty.
  for (const char* k : {"conf", "token", "pass"}) {
    std::string v;
    base::readMember(vpn, k, v);
    saved = saved || !v.empty();
    vpn[k] = "";
  }
  vpn["saved"] = saved;
  j["vpn"] = vpn;
  return j;
}

// Adds to each destination the room on its volume and whether a library source covers it. When the
// volume cannot be read, the two sizes keep their defaults.
std::vector<TorrentFolder> foldersOf(App& app, const TorrentSettings& set) {
  auto sources = db::queryCol<std::string>(*app.db, "SELECT path FROM sources ORDER BY id");
  std::vector<TorrentFolder> out;
  for (const std::string& f : set.folders) {
    TorrentFolder tf;
    tf.path = f;
    if (auto room = volumeOf(app, f)) {
      tf.free = static_cast<int64_t>(room->free);
      tf.total = static_cast<int64_t>(room->total);
    }
    tf.source = std::any_of(sources.begin(), sources.end(), [&](const std::string& s) {
      // The character after the prefix must be a slash, so that only whole path parts match:
      // source "/media" covers "/media" and "/media/tv", but not "/media2".
      return !s.empty() && (f == s || (f.size() > s.size() && f.starts_with(s) && f[s.size()] == '/'));
    });
    out.push_back(std::move(tf));
  }
  return out;
}

// The page's whole answer, written as text: the 500 items go straight from their records.
std::string listing(App& app, bool live) {
  // Read once, so that the settings, folders and VPN parts of one answer agree with each other.
  const TorrentSettings set = torrentSettings(app);
  std::string out;
  base::JSONObjectText o(out);
  o.value("settings", shownSettings(set)).value("folders", base::Json(foldersOf(app, set)));
  const std::vector<TorrentItem> items = listTorrents(app, live);
  out.reserve(out.size() + 1024 + items.size() * 400);
  o.list("items", items, [](std::string& text, const TorrentItem& t) { appendJSON(text, t); });
  o.value("totals", base::Json(torrentTotals(app)));
  const auto& vpn = torrentSeams(app).vpnState;
  o.value("vpn", vpnKindSet(set) && vpn ? vpn(app) : base::Json(nullptr));
  auto& e = engineOf(app);
  // Taken only now because listTorrents and torrentTotals lock the same mutex through
  // currentSession; holding it earlier would make this thread wait for itself.
  std::lock_guard lk(e.mu);
  if (e.s) o.value("router", base::Json(e.router));
  o.end();
  return out;
}

// Returns a reference into `u`, so the result must not outlive the user record.
const std::string& shownName(const User& u) { return u.name.empty() ? u.username : u.name; }

// What a batch request asks for; `last` is the administrator's consent to delete copies that are
// the last playable ones of a title.
struct Batch {
  std::vector<std::string> ids;
  std::string action;
  bool last = false;
};

// A missing or null member keeps its default, while one of the wrong type makes `get` throw and
// the whole request is refused before anything is done.
base::Result<Batch> readBatch(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  Batch b;
  try {
    if (auto it = body->find("ids"); it != body->end() && !it->is_null()) b.ids = it->get<std::vector<std::string>>();
    if (auto it = body->find("action"); it != body->end() && !it->is_null()) b.action = it->get<std::string>();
    if (auto it = body->find("last"); it != body->end() && !it->is_null()) b.last = it->get<bool>();
  } catch (const std::exception& e) {
    return base::fail(http::jsonRefusal(e));
  }
  return b;
}

// Runs one action over the ids in order. "removal" changes nothing and only answers which titles
// would lose their last copy; the page can ask it before a "delete".
base::Result<std::string> batch(App& app, http::Request& r) {
  auto b = readBatch(r);
  if (!b) return base::fail(b.error());
  if (b->action == "removal" || (b->action == "delete" && !b->last)) {
    auto lost = lostBy(app, torrentCopies(app, b->ids));
    if (b->action == "removal") return base::dumpJSON(base::Json{{"lost", lost}});
    // Refused before the first deletion, so a 409 leaves every download of the batch untouched.
    // Sending the request again with `last` set skips this check.
    if (!lost.empty()) return base::fail(http::errStatus(409, std::string(kLast)));
  }
  std::vector<base::Error> errs;
  for (const std::string& id : b->ids) {
    base::Result<void> done;
    if (b->action == "retry")
      done = retryTorrent(app, id);
    else if (b->action == "delete")
      done = deleteTorrent(app, id, "deleted by the administrator", true);
    else if (b->action == "remove")
      done = removeTorrent(app, id);
    else if (b->action == "stop_sharing")
      done = stopSharing(app, id);
    else
      return base::fail(http::errStatus(400, "unknown action"));
    // A failure does not stop the batch: the remaining ids are still tried, and the downloads
    // already handled stay handled although the answer is an error.
    if (!done) errs.push_back(done.error());
  }
  if (!errs.empty()) {
    // An error with an HTTP status of its own takes precedence and is returned alone, the first
    // one found. Otherwise the messages are joined, one per line, into a single plain error.
    for (const base::Error& e : errs)
      if (http::asApiError(e)) return base::fail(e);
    std::vector<std::string> texts;
    for (const base::Error& e : errs) texts.push_back(e.message());
    return base::fail(base::Error(base::join(texts, "\n")));
  }
  return listing(app, false);
}

}  // namespace

// ---- The item -----------------------------------------------------------------------------------

void appendJSON(std::string& out, const TorrentItem& t) {
  // Members are written straight into `out` in a fixed order. The conditional ones are left out
  // when empty, zero or false, which keeps a long listing short; a reader must take an absent
  // member as that default.
  base::JSONObjectText o(out);
  o.str("id", t.id).str("name", t.name).str("state", t.state).str("phase", t.phase);
  if (!t.error.empty()) o.str("error", t.error);
  o.num("size", t.size).num("done", t.done).num("down", t.down).num("up", t.up);
  o.num("uploaded", t.uploaded).num("peers", t.peers).num("eta", t.eta).str("folder", t.folder);
  o.real("ratio", t.ratio).num("added_at", t.addedAt).num("done_at", t.doneAt).flag("metadata", t.metadata);
  if (!t.pieces.empty()) o.list("pieces", t.pieces, [](std::string& text, int p) { base::appendJSONInt(text, p); });
  if (!t.forWhat.empty()) o.str("for", t.forWhat);
  if (t.work) o.num("work_id", t.work);
  if (t.release) o.num("release", t.release);
  if (!t.outcome.empty()) o.str("outcome", t.outcome);
  if (!t.reason.empty()) o.str("reason", t.reason);
  if (!t.tasteFor.empty()) o.str("taste_for", t.tasteFor);
  if (!t.tasteLike.empty()) o.str("taste_like", t.tasteLike);
  if (t.automatic) o.flag("auto", true);
  if (!t.why.empty()) o.str("why", t.why);
  // The verdict is kept as text: shown in the answer's own form, left out when unreadable.
  if (!t.verdict.empty())
    if (auto v = base::parseJSON(t.verdict)) o.value("verdict", *v);
  if (!t.placed.empty()) o.str("placed", t.placed);
  if (t.title) o.num("title_id", t.title);
  if (!t.titleOf.empty()) o.str("title", t.titleOf);
  if (!t.detail.empty()) o.str("detail", t.detail);
  if (t.onSeries) o.num("on_series", t.onSeries);
  if (t.serves) o.num("serves", t.serves);
  if (t.spares) o.num("spares", t.spares);
  o.num("queued_at", t.queuedAt);
  if (t.quiet) o.num("quiet", t.quiet);
  if (t.yielded) o.num("yielded", t.yielded);
  if (t.waits) o.flag("waits", true);
  if (t.tracker) o.value("tracker", base::Json(*t.tracker));
  o.end();
}

// Orders the placement words so that the one most in need of attention stands for a download of
// several files. An empty or unknown word ranks 0, so the first file's word replaces the empty
// start value.
int placedRank(std::string_view state) {
  if (state == "served") return 1;
  if (state == "spare") return 2;
  if (state == "pending") return 3;
  if (state == "unidentified") return 4;
  return 0;
}

namespace {
constexpr base::Fields kTorrentFolder{
    base::field("path", &TorrentFolder::path),
    base::field("free", &TorrentFolder::free),
    base::field("total", &TorrentFolder::total),
    base::field("source", &TorrentFolder::source)};
}  // namespace

void to_json(base::Json& j, const TorrentFolder& f) { kTorrentFolder.write(j, f); }

// ---- The listing --------------------------------------------------------------------------------

namespace {

// The engine's figures of the listed torrents that it holds and that are neither done nor
// failed: every one of them asked at once (stats, and trackers while downloading or fetching
// the metadata) by askEngine; the listing reads the library meanwhile and takeFigures waits
// for all answers at once.
struct EngineAsk {
  // `at`, `torrents`, `trackers` and the answers of `read` run in parallel: place i of each
  // belongs to the same item. Anything added to one must be added to the others.
  std::vector<size_t> at;  // the items asked, by position
  std::vector<kelvo::Torrent> torrents;
  std::vector<bool> trackers;
  std::future<std::vector<kelvo::TorrentReading>> read;
};

// Positions, not pointers, are kept, so the items must be neither reordered nor removed before
// takeFigures. Without a session the future stays invalid, and a torrent the engine does not hold
// is passed over.
EngineAsk askEngine(kelvo::Session* s, const std::vector<TorrentItem>& items) {
  EngineAsk ask;
  if (!s) return ask;
  for (size_t i = 0; i < items.size(); ++i) {
    const TorrentItem& t = items[i];
    if (t.state == "done" || t.state == "failed") continue;
    auto tor = s->getTorrent(t.id);
    if (!tor) continue;
    ask.at.push_back(i);
    ask.torrents.push_back(std::move(*tor));
    ask.trackers.push_back(t.state == "downloading" || t.state == "metadata");
  }
  ask.read = kelvo::readTorrents(ask.torrents, ask.trackers);
  return ask;
}

// Blocks until the engine has answered. `get` empties the future, so a second call would return at
// the first line.
void takeFigures(EngineAsk& ask, std::vector<TorrentItem>& items) {
  if (!ask.read.valid()) return;
  const auto read = ask.read.get();
  for (size_t i = 0; i < ask.at.size(); ++i) {
    TorrentItem& t = items[ask.at[i]];
    const auto& st = read[i].stats;
    t.done = st.bytes.completed;
    t.down = st.speed.download;
    t.up = st.speed.upload;
    t.uploaded = st.bytes.uploaded;
    t.peers = st.peers.total;
    // The row's own size and name win; the engine's only fill the gap, as for a magnet link whose
    // row has neither yet.
    if (t.size == 0) t.size = st.bytes.total;
    if (t.name.empty()) t.name = st.name;
    if (st.eta) t.eta = std::chrono::duration_cast<std::chrono::seconds>(*st.eta).count();
    t.metadata = st.status == kelvo::TorrentStatus::downloadingMetadata;
    // The piece map is built only while downloading, the one state in which it is shown.
    if (t.state == "downloading") {
      auto [bits, count] = ask.torrents[i].pieces();
      t.pieces = pieceMap(bits, count);
    }
    if (ask.trackers[i]) t.tracker = trackerSaid(read[i].trackers);
  }
}

}  // namespace

// Builds the items in passes that depend on their order: the rows first, which fix each item's
// position, then the engine request, the grabs, the library files and the titles, and at the end
// the engine's figures. Ratio and phase come last since they need the results of the others.
std::vector<TorrentItem> listTorrents(App& app, bool live) {
  const auto s = currentSession(app);
  const int64_t liveArg = live ? 1 : 0;
  std::vector<TorrentItem> items;
  std::unordered_map<std::string, size_t> at;  // by id: the item's position

  // The first CASE gives the seconds without data: now minus the later of start and last receipt,
  // never below 0. With now 1000, started 400 and received 700 it is 300; with neither time set it
  // is 0 instead of the whole clock. ?1 is the live flag, ?2 the current time.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT t.id, t.name, t.state, COALESCE(t.error, ''), t.size, t.folder, t.added_at, COALESCE(t.done_at, 0), "
           "COALESCE(t.queued_at, 0), "
           "CASE WHEN t.state = 'downloading' AND MAX(COALESCE(t.started_at, 0), COALESCE(t.received_at, 0)) > 0 "
           "THEN MAX(0, ?2 - MAX(COALESCE(t.started_at, 0), COALESCE(t.received_at, 0))) ELSE 0 END, "
           "CASE WHEN t.state = 'queued' AND t.yielded = 1 THEN t.idle_secs ELSE 0 END, "
           "t.state = 'seeding' AND t.waits = 1 "
           "FROM torrents t WHERE " +
               std::string(kLive) + " ORDER BY t.added_at DESC, t.id",
           liveArg, jobNow(app))) {
    TorrentItem t;
    // A row that does not decode is skipped before it gets a position, so `at` and `items` stay in
    // step.
    if (!r.scan(t.id, t.name, t.state, t.error, t.size, t.folder, t.addedAt, t.doneAt, t.queuedAt, t.quiet, t.yielded,
                t.waits))
      continue;
    // Finished torrents are not asked of the engine, so their progress is set here from the size.
    if (t.state == "done") t.done = t.size;
    at[t.id] = items.size();
    items.push_back(std::move(t));
  }
  EngineAsk engine = askEngine(s.get(), items);
  // Null for an id the first query did not return: a torrent can be added between the queries, so
  // callers must check. The pointers stay valid because `items` no longer grows from here on.
  auto itemOf = [&](const std::string& id) -> TorrentItem* {
    auto it = at.find(id);
    return it == at.end() ? nullptr : &items[it->second];
  };

  // Works whose titles are needed, repeats included; they are reduced to one each before the
  // lookups.
  std::vector<int64_t> collected;
  struct Episodes {
    int64_t work = 0, season = 0;
    std::vector<int> numbers;
  };
  std::map<std::string, Episodes> asked;  // by torrent: what its last grab asked for
  // Grabs come in ascending id, and each overwrites the one before, so a torrent with several
  // grabs shows its last.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT g.torrent_id, g.work_id, COALESCE(g.season, 0), g.episodes, "
           "COALESCE((SELECT rl.id FROM releases rl WHERE rl.grab_id = g.id ORDER BY rl.id LIMIT 1), 0), g.state, "
           "g.reason, COALESCE(NULLIF(g.detail, ''), g.hand, ''), g.auto, g.why, g.verdict "
           "FROM grabs g JOIN torrents t ON t.id = g.torrent_id WHERE " +
               std::string(kLive) + " ORDER BY g.id",
           liveArg)) {
    std::string id, eps, outcome, reason, detail, why, verdict;
    int64_t work = 0, season = 0, release = 0;
    bool automatic = false;
    if (!r.scan(id, work, season, eps, release, outcome, reason, detail, automatic, why, verdict)) continue;
    TorrentItem* t = itemOf(id);
    if (!t) continue;
    t->work = work;
    t->release = release;
    t->outcome = std::move(outcome);
    t->reason = std::move(reason);
    t->detail = std::move(detail);
    t->automatic = automatic;
    t->why = std::move(why);
    // The exception to the overwriting: a later grab without a verdict leaves the earlier one's in
    // place.
    if (!verdict.empty()) t->verdict = std::move(verdict);
    // Cleared along with `asked`, or a grab for a whole work would keep the season and episodes of
    // the grab before it.
    t->forWhat.clear();
    asked.erase(id);
    if (season > 0) {
      t->forWhat = fmt::format("S{:02}", season);
      std::vector<int> numbers;
      if (auto v = base::parseJSON(eps); v && v->is_array())
        for (const auto& n : *v)
          if (n.is_number_integer()) numbers.push_back(n.get<int>());
      // Up to three episodes are named one by one; with more, or with an unreadable list, the
      // season text such as "S02" stays.
      if (!numbers.empty() && numbers.size() <= 3) asked[id] = {work, season, numbers};
    }
    collected.push_back(work);
  }
  // Episode labels follow the series' chosen numbering: one layout per work.
  std::map<int64_t, std::shared_ptr<const Layout>> layouts;
  // Several torrents of one series share its layout, which is fetched once. The ids in `asked`
  // were found by itemOf above, so it cannot give null here.
  for (auto& [id, e] : asked) {
    auto l = layouts.find(e.work);
    if (l == layouts.end()) l = layouts.emplace(e.work, cutLayout(app, tmdbCut(*app.db, e.work))).first;
    std::vector<std::string> labels;
    for (int n : e.numbers) labels.push_back(episodeLabel(l->second.get(), static_cast<int>(e.season), n));
    itemOf(id)->forWhat = base::join(labels, ", ");
  }

  // One row per library file that is the download itself or lies under its directory. The range is
  // a prefix test an index can serve: "0" is the character right after "/", so paths above
  // "/d/Show/" and below "/d/Show0" are exactly those inside "/d/Show". `serves` tells whether a
  // slot currently uses the copy this file belongs to, and a bonus work gives its parent as the
  // title.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT f.tid, f.state, f.hint, f.work, f.serves, COALESCE(w.kind = 'bonus', 0), "
           "COALESCE(CASE WHEN w.kind = 'bonus' THEN w.parent_id END, w.id, 0) FROM ("
           "SELECT t.id AS tid, m.ident_state AS state, COALESCE(m.series_hint, 0) AS hint, "
           "COALESCE((SELECT c.title_id FROM placements p JOIN slots s ON s.id = p.slot_id "
           "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE p.media_id = m.id "
           "ORDER BY p.slot_id, p.part LIMIT 1), 0) AS work, "
           "EXISTS (SELECT 1 FROM placements p JOIN slots s ON s.id = p.slot_id "
           "WHERE p.media_id = m.id AND s.copy = p.copy) AS serves "
           "FROM torrents t JOIN source_paths sp ON (sp.path = t.path || '/' || t.name OR "
           "(sp.path > t.path || '/' || t.name || '/' AND sp.path < t.path || '/' || t.name || '0')) "
           "JOIN media m ON m.fp = sp.fp WHERE t.path <> '' AND t.name <> '' AND " +
               std::string(kLive) + " ORDER BY t.id, sp.path) f LEFT JOIN works w ON w.id = f.work",
           liveArg)) {
    std::string id, state;
    int64_t hint = 0, work = 0, title = 0;
    bool serves = false, extra = false;
    if (!r.scan(id, state, hint, work, serves, extra, title)) continue;
    TorrentItem* t = itemOf(id);
    if (!t) continue;
    if (serves) ++t->serves;
    std::string each;
    // Identification comes before use: a pending or failed file gets that word whatever its
    // placements say. "spare" needs a placement that no slot uses and a work that is not a bonus;
    // a bonus file, or an identified one without a placement, counts as "served".
    if (state == "pending") {
      each = "pending";
    } else if (state == "failed") {
      each = "unidentified";
      if (hint) t->onSeries = hint;
    } else if (!serves && !extra && work) {
      each = "spare";
      ++t->spares;
    } else {
      each = "served";
    }
    // Only a higher rank replaces the word, so the order of the files does not matter: one
    // unidentified file marks the whole download.
    if (placedRank(each) > placedRank(t->placed)) t->placed = each;
    // The first file with a work, in path order, gives the download its title; later ones do not
    // change it.
    if (work && !t->title) {
      t->title = title;
      collected.push_back(title);
    }
  }

  // The seeds are works themselves, so their ids join `collected` before the titles are read, and
  // one lookup covers them too.
  std::map<int64_t, WatchSeed> tastes;
  if (!collected.empty()) {
    tastes = watchSeeds(app, eachOnce(collected));
    for (const auto& [work, m] : tastes) collected.push_back(m.seed);
  }
  const auto labels = collected.empty() ? std::map<int64_t, std::string>{} : workTitles(app, eachOnce(collected), "");
  auto label = [&](int64_t id) {
    auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
  };
  // Must come before the loop, since the ratio is computed from the uploaded bytes and, for rows
  // without a size, from the size the engine reports.
  takeFigures(engine, items);
  for (TorrentItem& t : items) {
    if (t.size > 0) t.ratio = static_cast<double>(t.uploaded) / static_cast<double>(t.size);
    if (t.work) {
      // Joins title and season or episodes, as in "Title S02"; the trim removes the space left
      // over when either part is empty.
      t.forWhat = std::string(base::trimSpace(label(t.work) + " " + t.forWhat));
      if (auto m = tastes.find(t.work); m != tastes.end()) {
        t.tasteFor = m->second.user;
        t.tasteLike = label(m->second.seed);
      }
    }
    if (t.title) t.titleOf = label(t.title);
    t.phase = phaseOf(t);
  }
  return items;
}

// Condenses the pieces to at most 120 shares, each the percentage of its pieces present. For 300
// pieces, share 0 covers pieces 0 and 1 and share 1 covers pieces 2 to 4, where one present piece
// gives 33. As there are never more shares than pieces, no share is empty and the division is by 1
// or more.
std::vector<int> pieceMap(const std::vector<uint8_t>& bits, uint32_t count) {
  std::vector<int> out;
  if (count == 0) return out;
  const uint64_t n = std::min<uint64_t>(count, 120);
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t from = count * i / n, to = count * (i + 1) / n;
    uint64_t set = 0;
    // The highest bit of a byte is its first piece. Pieces beyond the end of a short bit field
    // count as missing.
    for (uint64_t p = from; p < to; ++p)
      if (p / 8 < bits.size() && (bits[p / 8] & (0x80 >> (p % 8)))) ++set;
    out.push_back(static_cast<int>(set * 100 / (to - from)));
  }
  return out;
}

// Adds the stored sums of downloads taken off the list to those of the rows still on it, so
// removing a download need not lower the totals. Speeds, peers and the active count exist only in
// the running session; without one they are not filled in here.
TorrentTotals torrentTotals(App& app) {
  TorrentTotals t;
  (void)db::getSetting(*app.db, "torrent_totals", t);
  TorrentTotals rows;
  int64_t first = 0;
  if (auto r = app.db->queryRow("SELECT COALESCE(SUM(downloaded), 0), COALESCE(SUM(uploaded), 0), "
                                "COALESCE(SUM(down_secs), 0), COALESCE(SUM(up_secs), 0), COALESCE(MIN(added_at), 0) "
                                "FROM torrents")
                   .scan(rows.downloaded, rows.uploaded, rows.downSecs, rows.upSecs, first);
      !r)
    db::readFailed(r.error(), std::source_location::current());
  t.downloaded += rows.downloaded;
  t.uploaded += rows.uploaded;
  t.downSecs += rows.downSecs;
  t.upSecs += rows.upSecs;
  // 0 means no date on either side, so it must not win as the smallest: stored 0 and rows from 500
  // give 500, stored 300 and rows from 500 stay at 300, and stored 300 without rows stays too.
  if (t.since == 0 || (first > 0 && first < t.since)) t.since = first;
  if (auto s = currentSession(app)) {
    // Not stats(): its memory figures cost three round trips through the engine's threads.
    const auto st = s->activity();
    t.down = st.speedDownload;
    t.up = st.speedUpload;
    t.peers = st.peers;
    t.active = st.torrents;
  }
  return t;
}

// Asking to stop what is not being shared is a success without effect, also for an id that has no
// row.
base::Result<void> stopSharing(App& app, std::string_view id) {
  auto stateOf = [&] {
    std::string state;
    (void)app.db->queryRow("SELECT state FROM torrents WHERE id = ?", id).scan(state);
    return state;
  };
  if (stateOf() != "seeding") return {};
  auto f = followSession(app);
  if (!f) return base::fail(f.error());
  // The state is read again because another thread may have ended the sharing while the session
  // was being obtained.
  if (stateOf() == "seeding") finishTorrent(app, *f->session, id);
  return {};
}

// ---- What the administrator hands in ------------------------------------------------------------

TorrentGiven torrentGiven(http::Request& r) {
  TorrentGiven g;
  const std::string_view type = r.header("Content-Type");
  if (type.size() > 9 && type.starts_with("multipart/")) {
    // The form's own lines around the file are given room beyond the file's 8 MiB.
    constexpr size_t kFormLines = 64 << 10;
    auto form = http::readForm(r, kMaxTorrentFile + kFormLines);
    const http::FormPart* file = form ? form->file("file") : nullptr;
    // Too large shows in two ways: the form was read but its file part exceeds the limit, or the
    // whole body did and reading it failed. Both get the same answer; other form errors end as
    // "missing file".
    const bool tooLarge = form ? file && file->body.size() > kMaxTorrentFile
                               : form.error().message() == http::kBodyTooLarge;
    if (tooLarge) {
      g.error = base::fail(http::errStatus(400, "a .torrent file is 8 MB at most"));
      return g;
    }
    if (!file) {
      g.error = base::fail(http::errStatus(400, "missing file"));
      return g;
    }
    g.data = file->body;
    g.name = file->fileName;
    // Drops the eight characters of the extension, so "Show.torrent" is named "Show".
    if (g.name.ends_with(".torrent")) g.name.resize(g.name.size() - 8);
    return g;
  }
  auto body = http::readJSON(r);
  if (!body) {
    g.error = base::fail(body.error());
    return g;
  }
  std::string magnet;
  // A body that is not an object or has no magnet leaves the link empty without an error here;
  // addTorrent then receives neither file nor link.
  if (body->is_object()) base::readMember(*body, "magnet", magnet);
  g.magnet = std::string(base::trimSpace(magnet));
  return g;
}

// ---- The routes ---------------------------------------------------------------------------------

void apiTorrents(App& app, http::Mux& mux) {
  // The handlers run long after this function has returned, so they capture a pointer by value;
  // the App must outlive the mux.
  App* a = &app;
  adminTextRoute(mux, "GET /api/admin/torrents", [a](http::Request& r) -> base::Result<std::string> {
    const auto live = r.query("live");
    // Any non-empty value switches the filter on, even "0"; a missing or empty `live` lists every
    // torrent.
    return listing(*a, live && !live->empty());
  });
  adminTextRoute(mux, "PUT /api/admin/torrents/settings", [a](http::Request& r) -> base::Result<std::string> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    TorrentSettings s;
    try {
      s = body->get<TorrentSettings>();
    } catch (const std::exception& e) {
      return base::fail(http::jsonRefusal(e));
    }
    // Nothing has been stored when this fails, so the error goes back as it is, without a listing.
    if (auto saved = saveTorrentSettings(*a, std::move(s)); !saved) {
      kLog.warnf("destinations not saved: {}", saved.error().message());
      return base::fail(saved.error());
    }
    return listing(*a, false);
  });
  adminTextRoute(mux, "POST /api/admin/torrents", [a](http::Request& r) -> base::Result<std::string> {
    auto user = currentUser(r);
    if (!user) return base::fail(base::ErrorKind::Other, "no user");
    TorrentGiven g = torrentGiven(r);
    if (!g.error) return base::fail(g.error.error());
    auto id = addTorrent(*a, g.data, g.magnet);
    if (!id) return base::fail(id.error());
    // The name comes from the row just added, not from the upload, so the activity entry matches
    // the list. When it cannot be read, the entry is still written, with an empty name.
    std::string name;
    (void)a->db->queryRow("SELECT name FROM torrents WHERE id = ?", *id).scan(name);
    acqBy(*a, shownName(*user), "torrent", 0, base::Json{{"name", name}});
    return listing(*a, false);
  });
  adminTextRoute(mux, "POST /api/admin/torrents/batch", [a](http::Request& r) { return batch(*a, r); });
}

}  // namespace brindel::server
