/*
 * Moves the downloads of the table `torrents` from state to state by what the engine reports:
 * metadata, then queued or downloading, moving, seeding, with done and failed as the ends.
 * followTorrents makes one pass with torrentsMu held: it brings the counters up to date, reads the
 * rows in queue order, and starts, stops or finishes each within the limits for downloads and
 * seeds. A download that stalls yields its place, and is given up after a week of idle running
 * time. retryTorrent puts a failed one back under the same lock, for later passes to carry on.
 * trackerSaid and torrentProgress only read from the engine.
 */
#include "server/torrents/follow.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/grabs.h"
#include "server/acquire/seams.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/engine.h"
#include "server/torrents/detail/place.h"
#include "server/torrents/records.h"

namespace brindel::server {

namespace fs = std::filesystem;
using kelvo::TorrentStatus;
namespace {

const console::Logger kLog{"torrents"};
// Seven days in seconds, compared with idle_secs, which grows only while followTorrents runs; time
// with the server off does not count towards it.
constexpr int64_t kWeek = 604800;
// Half an hour in seconds: how long a download may receive nothing, or a seed send nothing, before
// it can lose its place to a waiting one.
constexpr int64_t kTurn = 1800;
// This text and kNoSource are also keys: retryTorrent deletes the release_blocklist rows whose
// reason equals one of them. Rewording either leaves rows stored under the old text out of its
// reach.
constexpr std::string_view kNoMetadata = "no source gave its metadata in a week";
constexpr std::string_view kNoSource = "nothing received in a week of downloading: no source shares it any more";

void fail(App& app, std::string_view id, std::string_view why) { setTorrent(app, id, "failed", why); }

bool stoppedWithError(const kelvo::TorrentStats& st) { return st.status == TorrentStatus::stopped && bool(st.error); }

// The match leaves out the first letter so that "Permission denied" and "permission denied" both
// give the kind Denied.
base::Error engineErr(const kelvo::Error& e) {
  const std::string m = e.message();
  return base::Error(m, m.find("ermission denied") != std::string::npos ? base::ErrorKind::Denied
                                                                         : base::ErrorKind::Other);
}

// True when the settings name a VPN that is not switched off; followTorrents then keeps the
// session open even with no download to follow.
bool vpnToKeep(const TorrentSettings& set) {
  if (!set.vpn.is_object()) return false;
  std::string kind;
  bool off = false;
  base::readMember(set.vpn, "kind", kind);
  base::readMember(set.vpn, "off", off);
  return !kind.empty() && !off;
}

// `ok` tells a failed read from an empty table, both of which return no rows. The order is the
// queue's: followTorrents gives free places to the earlier rows first.
std::vector<TorrentRow> unfinished(App& app, bool& ok) {
  std::vector<TorrentRow> out;
  auto r = app.db->query(
      "SELECT id, name, folder, path, state, size, magnet, added_at, COALESCE(started_at, 0), "
      "COALESCE(received_at, 0), idle_secs, COALESCE(sent_at, 0), waits FROM torrents "
      "WHERE state NOT IN ('done', 'failed') ORDER BY queued_at, added_at, id");
  ok = bool(r);
  if (!r) {
    db::readFailed(r.error(), std::source_location::current());
    return out;
  }
  while (r->next()) {
    TorrentRow t;
    // The indexes follow the SELECT's column order, so a column added in its middle shifts every
    // one after it.
    t.id = r->str(0), t.name = r->str(1), t.folder = r->str(2), t.path = r->str(3), t.state = r->str(4);
    t.size = r->int64(5), t.magnet = r->int64(6) == 1, t.addedAt = r->int64(7), t.startedAt = r->int64(8);
    t.receivedAt = r->int64(9), t.idleSecs = r->int64(10), t.sentAt = r->int64(11), t.waits = r->int64(12) == 1;
    out.push_back(std::move(t));
  }
  return out;
}

std::string shown(const TorrentRow& r) { return r.name.empty() ? r.id : r.name; }

constexpr base::Fields kTrackerSaid{
    base::field("seeders", &TrackerSaid::seeders),
    base::field("leechers", &TrackerSaid::leechers),
    base::omitEmpty("refused", &TrackerSaid::refused),
    base::omitEmpty("unreached", &TrackerSaid::unreached)};
}  // namespace

void to_json(base::Json& j, const TrackerSaid& t) { kTrackerSaid.write(j, t); }

// Stores the engine's totals and credits the 5 s between two passes as active time. With 1000
// bytes stored and 1500 reported, down_secs grows by 5, received_at becomes now and idle_secs 0.
// The comparisons see the values from before the update, and a total lower than the stored one
// changes nothing.
void countTorrent(App& app, std::string_view id, const kelvo::TorrentStats& st) {
  const int64_t d = st.bytes.downloaded, u = st.bytes.uploaded, now = jobNow(app);
  db::bestEffort(app.db->exec(
      "UPDATE torrents SET "
      "down_secs = down_secs + CASE WHEN ?1 > downloaded THEN 5 ELSE 0 END, "
      "received_at = CASE WHEN ?1 > downloaded THEN ?3 ELSE received_at END, "
      "idle_secs = CASE WHEN ?1 > downloaded THEN 0 ELSE idle_secs END, "
      "up_secs = up_secs + CASE WHEN ?2 > uploaded THEN 5 ELSE 0 END, "
      "sent_at = CASE WHEN ?2 > uploaded THEN ?3 ELSE sent_at END, "
      "downloaded = MAX(downloaded, ?1), uploaded = MAX(uploaded, ?2) "
      "WHERE id = ?4 AND (?1 > downloaded OR ?2 > uploaded)",
      d, u, now, id));
}

// Adds the time since the last pass to idle_secs of the running downloads; countTorrent, called
// later in the pass, sets it back to 0 for those that received something.
void countIdle(App& app) {
  auto& lastIdle = torrentsOf(app).idleCounted;
  const base::SysTime now = app.clock->now();
  // The first call, a gap of 20 s or more and a clock set back only restart the measure, so a
  // pause of the loop is not charged to the downloads as idle time.
  if (lastIdle && now - *lastIdle < std::chrono::seconds(20) && now >= *lastIdle) {
    // Only whole seconds are added, and the mark advances by just those: after 5.7 s, 5 are
    // counted and 0.7 carries over to the next pass.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *lastIdle);
    if (secs.count() > 0)
      db::bestEffort(app.db->exec(
          "UPDATE torrents SET idle_secs = idle_secs + ? WHERE state IN ('downloading', 'metadata')", secs.count()));
    *lastIdle += secs;
    return;
  }
  lastIdle = now;
}

// Hands the engine the peers saved with the row, separated by white space. One refused address
// does not keep the others from being added.
void givePeers(App& app, const kelvo::Torrent& t, std::string_view id) {
  std::string peers;
  if (auto r = app.db->queryRow("SELECT peers FROM torrents WHERE id = ?", id).scan(peers); !r) return;
  std::istringstream in(peers);
  for (std::string p; in >> p;)
    if (auto r = t.addPeer(p); !r) db::bestEffort(base::Error(r.error().message()));
}

// The paths to download, or an error when the check refuses the files. An empty list means no
// choice was made, as when the files are not known or no check is set; callers pass it to
// setWanted as nullopt.
base::Result<std::vector<std::string>> torrentChecked(App& app, const kelvo::Torrent& t, std::string_view id) {
  auto files = t.files();
  if (!files) return std::vector<std::string>{};
  std::vector<GrabFile> list;
  for (auto& f : *files) list.push_back({f.path, f.length});
  if (auto& check = acqSeams(app).grabFiles) return check(app, id, list);
  return std::vector<std::string>{};
}

// Gives a download up: stopped, reported to the acquisitions as "dead", then marked failed. An
// engine error at the stop does not prevent the other two steps.
void torrentDied(App& app, const kelvo::Torrent& t, std::string_view reason, const TorrentRow& row) {
  if (auto r = t.stop(); !r) db::bestEffort(base::Error(r.error().message()));
  if (auto& told = acqSeams(app).grabTorrentState) told(app, row.id, "dead", reason);
  fail(app, row.id, reason);
}

std::optional<TrackerSaid> trackerSaid(const kelvo::Torrent& t) { return trackerSaid(t.trackers()); }

// One answer out of all trackers: a working one outweighs any failure, and without one the first
// failure is kept. The counts are maxima, not sums, as the same peers may be known to several
// trackers: 12 seeders and 3 leechers beside 8 and 5 give 12 and 5. Empty when no tracker has
// answered or failed.
std::optional<TrackerSaid> trackerSaid(const std::vector<kelvo::TrackerStats>& trackers) {
  std::optional<TrackerSaid> out;
  for (auto& tr : trackers) {
    if (tr.status == kelvo::AnnouncerStatus::Working) {
      // Drops a failure noted from an earlier tracker, but keeps the counts of an earlier working
      // one.
      if (!out || !out->refused.empty() || !out->unreached.empty()) out = TrackerSaid{};
      out->seeders = std::max<int64_t>(out->seeders, tr.seeders);
      out->leechers = std::max<int64_t>(out->leechers, tr.leechers);
    } else if (tr.status == kelvo::AnnouncerStatus::NotWorking && tr.error && !out) {
      TrackerSaid said;
      const std::string m = tr.error.message();
      constexpr std::string_view kRefused = "announce error: ";
      if (m.starts_with(kRefused)) said.refused = m.substr(kRefused.size());
      else said.unreached = m;
      out = said;
    }
  }
  return out;
}

// The completed share from 0 to 1 (300 of 1200 bytes give 0.25); 0 with no open session, an
// unknown download or a size not yet known. It does not open the session.
double torrentProgress(App& app, std::string_view id) {
  std::shared_ptr<kelvo::Session> s;
  {
    TorrentEngine& e = engineOf(app);
    // Held just to copy the pointer, which keeps the session alive for the engine calls made after
    // the lock is released.
    std::lock_guard lk(e.mu);
    s = e.s;
  }
  if (!s) return 0;
  auto t = s->getTorrent(std::string(id));
  if (!t) return 0;
  auto st = t->stats();
  return st.bytes.total > 0 ? double(st.bytes.completed) / double(st.bytes.total) : 0;
}

void followTorrents(App& app) {
  if (!acqOn(app)) return;
  TorrentSettings set = torrentSettings(app);
  // With nothing unfinished and no VPN to keep up, the pass ends before followSession, which would
  // open the session.
  if (countState(app, "vpn") + countState(app, "metadata") + countState(app, "waiting") + countState(app, "queued") +
              countState(app, "downloading") + countState(app, "moving") + countState(app, "seeding") ==
          0 &&
      !vpnToKeep(set))
    return;
  // Holds torrentsMu and the session until the pass returns. The variable does not hide the
  // namespace alias in `fs::exists` below, since a name before `::` is looked up among namespaces
  // and types only.
  auto fs = followSession(app);
  if (!fs) return;
  kelvo::Session& s = *fs->session;
  startWaiting(app, s);
  countIdle(app);
  bool ok = false;
  auto rows = unfinished(app, ok);
  if (!ok) return;
  // Read again under the lock, as the settings may have changed while followSession was opening
  // the session.
  set = torrentSettings(app);
  // D and Q count the downloading and queued rows, A and W the active and waiting seeds; K counts
  // the seeds kept running so far in this pass, Y those that gave up their place in it. They are
  // adjusted as rows change, so later rows see the places already taken or freed.
  int64_t D = 0, Q = 0, A = 0, W = 0, K = 0, Y = 0;
  for (auto& r : rows) D += r.state == "downloading", Q += r.state == "queued";
  for (auto& r : rows) {
    if (r.state != "seeding") continue;
    auto t = s.getTorrent(r.id);
    // Seeds missing from the engine or stopped by an error take no place; the main loop ends them
    // without touching A or W.
    if (!t || stoppedWithError(t->stats())) continue;
    (r.waits ? W : A) += 1;
  }
  const int64_t maxA = set.maxActive, maxS = set.maxSeeding;
  auto room = [&] { return maxA == 0 || D < maxA; };
  for (auto& row : rows) {
    auto t = s.getTorrent(row.id);
    if (!t) {
      // A seed's files are already in place, so losing it in the engine ends it as done, not as
      // failed.
      if (row.state == "seeding") setTorrent(app, row.id, "done", "");
      else fail(app, row.id, "no longer in the downloads");
      continue;
    }
    auto st = t->stats();
    countTorrent(app, row.id, st);
    if (stoppedWithError(st) && row.state != "metadata" && row.state != "waiting" && row.state != "seeding") {
      fail(app, row.id, failWhy(engineErr(st.error), row.path));
      continue;
    }
    const int64_t now = jobNow(app), total = st.bytes.total, done = st.bytes.completed;
    // The files are moved only once the engine reports the download stopped, in a pass after the
    // one that asked for the stop.
    if (row.state == "moving") {
      if (st.status == TorrentStatus::stopped) completeTorrent(app, s, *t, row, set);
    } else if (row.state == "queued") {
      if (!room()) continue;
      // A folder is set when the download was placed before, so it is just started again;
      // otherwise placeTorrent does the placing first.
      if (!row.folder.empty()) {
        if (auto r = t->start(); !r) {
          fail(app, row.id, r.error().message());
          continue;
        }
        if (torrentTo(*app.db, row.id, "downloading", "started_at = ?, yielded = 0", now)) {
          givePeers(app, *t, row.id);
          ++D, --Q;
        }
      } else if (placeTorrent(app, s, *t, total, row, set)) {
        ++D, --Q;
      }
    } else if (row.state == "waiting") {
      if (room() && placeTorrent(app, s, *t, total, row, set)) ++D;
    } else if (row.state == "metadata") {
      if (total > 0 && st.status == TorrentStatus::stopped) {
        auto paths = torrentChecked(app, *t, row.id);
        if (!paths) {
          (void)s.removeTorrent(row.id);
          fail(app, row.id, paths.error().message());
          continue;
        }
        // `cur` replaces `*t` from here on: for a magnet, asTorrentFile returns another handle,
        // and the choice of files must go to that one.
        kelvo::Torrent cur = *t;
        if (row.magnet) {
          auto n = asTorrentFile(app, s, *t, row.id);
          if (!n) {
            fail(app, row.id, n.error().message());
            continue;
          }
          cur = *n;
        }
        std::optional<std::vector<std::string>> wanted;
        if (!paths->empty()) wanted = *paths;
        if (auto r = cur.setWanted(wanted); !r) {
          fail(app, row.id, r.error().message());
          continue;
        }
        // Read after setWanted and from `cur`, because `total` came from the earlier handle before
        // files were chosen.
        const int64_t size = cur.stats().bytes.total;
        if (room()) {
          if (placeTorrent(app, s, cur, size, row, set)) ++D;
        } else if (torrentTo(*app.db, row.id, "queued", "name = ?, size = ?", diskName(cur).value_or(""), size)) {
          ++Q;
        }
      } else if (total == 0 && row.idleSecs >= kWeek) {
        torrentDied(app, *t, kNoMetadata, row);
      }
    } else if (row.state == "downloading") {
      // Applies a limit lowered while downloads run: with 5 running and a limit of 3, the last two
      // in queue order are stopped. queued_at stays as it was, so they keep their turn. LIMIT -1
      // means no limit in SQLite, which needs a LIMIT before an OFFSET.
      if (maxA > 0 && D > maxA) {
        std::vector<std::string> over;
        auto r = app.db->query(
            "SELECT id FROM torrents WHERE state = 'downloading' ORDER BY queued_at, added_at, id LIMIT -1 OFFSET ?",
            maxA);
        if (r)
          while (r->next()) over.push_back(r->str(0));
        if (std::find(over.begin(), over.end(), row.id) != over.end()) {
          if (!t->stop()) continue;
          if (torrentTo(*app.db, row.id, "queued", "started_at = NULL, yielded = 0")) ++Q, --D;
          continue;
        }
      }
      // Counting from the later of the two gives a restarted download a full turn: last received
      // at 10:00 and started at 11:00, it can yield from 11:30.
      const int64_t since = std::max(row.startedAt, row.receivedAt);
      if (done < total && now - since >= kTurn) {
        if (row.idleSecs >= kWeek) {
          torrentDied(app, *t, kNoSource, row);
          --D;
          continue;
        }
        // Yields only when another is queued. The new queued_at sends this one to the back of the
        // queue.
        if (Q > 0) {
          if (!t->stop()) continue;
          if (torrentTo(*app.db, row.id, "queued", "queued_at = ?, yielded = 1", now)) {
            kLog.infof("{}: nothing received for {}, its place given to the next one (on again at its turn)",
                       shown(row), base::goDuration(std::chrono::seconds(now - since)));
            // Q goes down although this row joins the queue: one queued download is now spoken
            // for, so with a single one queued, only one stalled download yields in the pass.
            --D, --Q;
          }
          continue;
        }
      }
      if (st.peers.total == 0) givePeers(app, *t, row.id);
      // The row becomes "moving" only after the stop is accepted. D is left alone, so its place
      // frees up at the next pass.
      if (total > 0 && done == total) {
        if (auto r = t->stop(); !r) fail(app, row.id, r.error().message());
        else torrentTo(*app.db, row.id, "moving", "");
      }
    } else if (row.state == "seeding") {
      if (stoppedWithError(st)) {
        kLog.warnf("{}: its sharing stopped: {}", shown(row), st.error.message());
        finishTorrent(app, s, row.id);
        continue;
      }
      std::error_code ec;
      // symlink_status does not follow links, so a symbolic link counts as present even when its
      // target is gone.
      const bool gone = !fs::exists(fs::symlink_status(fs::path(row.path) / row.name, ec));
      // With the ratio 1.5, a download of 4 GiB is finished once 6 GiB were uploaded.
      if (gone || set.seed == "stop" ||
          (set.seed == "ratio" && double(st.bytes.uploaded) >= double(total) * set.ratio)) {
        finishTorrent(app, s, row.id);
        (row.waits ? W : A) -= 1;
        continue;
      }
      if (!row.waits) {
        // Too many seeds for the limit: the first maxS in queue order stay, the others wait with
        // their queued_at unchanged.
        if (maxS > 0 && K >= maxS) {
          if (!t->stop()) continue;
          db::bestEffort(app.db->exec("UPDATE torrents SET waits = 1 WHERE id = ?", row.id));
          // A seed idle for a turn yields only if the free places do not cover the waiting seeds.
          // Y leaves out those that yielded in this pass: with maxS 2, A 2 and W 1, the first to
          // yield makes it 1 free for 2 - 1 waiting, and no second one follows.
          --A, ++W;
        } else if (maxS > 0 && maxS - A < W - Y && now - std::max(row.startedAt, row.sentAt) >= kTurn) {
          if (!t->stop()) continue;
          db::bestEffort(app.db->exec("UPDATE torrents SET waits = 1, queued_at = ? WHERE id = ?", now, row.id));
          --A, ++W, ++Y;
        } else {
          ++K;
        }
      } else if (st.status == TorrentStatus::stopped && (maxS == 0 || A < maxS)) {
        --W;
        if (!t->start()) {
          finishTorrent(app, s, row.id);
          continue;
        }
        // The new started_at gives the seed a full turn before it can be made to yield.
        db::bestEffort(app.db->exec("UPDATE torrents SET waits = 0, started_at = ? WHERE id = ?", now, row.id));
        ++A, ++K;
      }
    }
  }
}

// Takes up a failed download again: one without a known size goes back to fetching metadata at
// once, any other joins the queue for followTorrents to start. The session is obtained before
// torrentsMu is locked, so an opening does not hold up the others who need that lock.
base::Result<void> retryTorrent(App& app, std::string_view id) {
  auto sess = torrentSession(app);
  if (!sess) return base::fail(sess.error());
  std::lock_guard lk(torrentsOf(app).torrentsMu);
  const auto refused = [] { return http::errStatus(400, "only a failed download is tried again"); };
  int64_t size = 0;
  if (auto r = app.db->queryRow("SELECT size FROM torrents WHERE id = ? AND state = 'failed'", id).scan(size); !r)
    return base::fail(db::isNoRows(r.error()) ? refused() : r.error());
  auto t = (*sess)->getTorrent(std::string(id));
  if (!t) return base::fail(http::errStatus(400, "this download is no longer there: add it again"));
  // Counts grabs of the same work under another torrent that are still in progress, so that two
  // releases of one title are not fetched together.
  int64_t busy = 0;
  if (auto r = app.db->queryRow(
                   "SELECT COUNT(*) FROM grabs g JOIN grabs o ON o.work_id = g.work_id AND o.torrent_id <> g.torrent_id "
                   "WHERE g.torrent_id = ? AND g.state = 'failed' AND o.state IN ('downloading', 'checking', 'review')",
                   id)
                 .scan(busy);
      !r)
    return base::fail(r.error());
  if (busy > 0) return base::fail(http::errStatus(409, "another release of this title is on its way: remove it first"));
  TorrentState target = "queued";
  if (size == 0) {
    if (auto r = t->start(); !r) return base::fail(base::Error(r.error().message()));
    target = "metadata";
  }
  const int64_t now = jobNow(app);
  // The blocklist, the grabs and the torrent's row change together or not at all. Only entries
  // made for the two give-up reasons are lifted; releases blocked for another reason stay blocked.
  auto tx = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    if (auto r = tx.exec(
            "DELETE FROM release_blocklist WHERE reason IN (?, ?) AND key IN "
            "(SELECT guid FROM grabs WHERE torrent_id = ? UNION SELECT infohash FROM grabs WHERE torrent_id = ? AND "
            "infohash <> '')",
            kNoSource, kNoMetadata, id, id);
        !r)
      return base::fail(r.error());
    if (auto r = torrentGrabsAgain(tx, id); !r) return r;
    // idle_secs must go back to 0, or a download given up after a week would still carry that week
    // and be given up again. No change here means the row is no longer failed, and the refusal
    // rolls the transaction back.
    if (!torrentTo(tx, id, target,
                   "error = NULL, done_at = NULL, queued_at = ?, started_at = NULL, idle_secs = 0, yielded = 0", now))
      return base::fail(refused());
    return {};
  });
  if (!tx) {
    // The engine never runs a download whose row says failed.
    if (size == 0) (void)t->stop();
    return tx;
  }
  // The files are checked anew, after the row was queued; a refusal now removes the torrent from
  // the engine and marks the row failed again.
  if (size > 0) {
    auto paths = torrentChecked(app, *t, id);
    if (!paths) {
      (void)(*sess)->removeTorrent(std::string(id));
      fail(app, id, paths.error().message());
      return base::fail(paths.error());
    }
    std::optional<std::vector<std::string>> wanted;
    if (!paths->empty()) wanted = *paths;
    if (auto r = t->setWanted(wanted); !r) db::bestEffort(base::Error(r.error().message()));
  }
  return {};
}

}  // namespace brindel::server
