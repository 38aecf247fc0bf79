/*
 * Empties a store of its stem files so that its row can be deleted, the files going to other
 * stores one media at a time. A plan first works out whether they fit; the starting request
 * refuses when they don't or the store is offline, and otherwise sets stores.retiring and queues
 * an evacuate job. That job groups the stems by folder and media, moves each media, then deletes
 * the store's row and its leftovers. The retiring flag ties the steps together: clearing it stops
 * a running job before its next media. Progress lives in the stems rows alone, so a later run
 * takes up what is left.
 */
#include "server/library/retire.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/events.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/detail/retire.h"
#include "server/library/storednames.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {
constexpr base::Fields kRetireTarget{
    base::field("id", &RetireTarget::id),
    base::field("path", &RetireTarget::path),
    base::field("bytes", &RetireTarget::bytes),
    base::field("room_after", &RetireTarget::roomAfter)};
}  // namespace

void to_json(base::Json& j, const RetireTarget& t) { kRetireTarget.write(j, t); }

void to_json(base::Json& j, const RetirePlan& p) {
  j = base::Json::object();
  j["store"] = p.store;
  j["media"] = p.media;
  j["files"] = p.files;
  j["bytes"] = p.bytes;
  base::Json targets = base::Json::array();
  for (const auto& t : p.targets) targets.push_back(t);
  j["targets"] = std::move(targets);
  j["missing"] = p.missing;
  j["encodes"] = p.encodes;
}

namespace retire_impl {

// The folders of the store taken together per media: what moves as one.
struct MediaUnit {
  int64_t media = 0;
  // Pointers into the list given to byMedia, which must outlive the units and not grow meanwhile.
  std::vector<const StemDir*> dirs;
  int64_t bytes = 0;
};

// Joins neighbouring folders only, so a media's folders must follow one another, as storeDirs
// ensures by ordering its rows by media_id.
std::vector<MediaUnit> byMedia(const std::vector<StemDir>& dirs) {
  std::vector<MediaUnit> out;
  for (const auto& d : dirs) {
    if (out.empty() || out.back().media != d.media) out.push_back({d.media, {}, 0});
    out.back().dirs.push_back(&d);
    out.back().bytes += d.bytes;
  }
  return out;
}

// Records the reasonCode seam's code for the error, or the error's message when that seam is
// unset. The row is written only while retiring is still 1, so a retirement called off meanwhile
// gets no error; the event goes out either way.
void stopped(App& a, const Job& job, const base::Error& err) {
  auto& code = jobs::seams(a).reasonCode;
  std::string reason = code ? code(err) : err.message();
  db::bestEffort(a.db->exec("UPDATE stores SET retire_error = ? WHERE id = ? AND retiring = 1", reason, job.ref));
  if (a.events) a.events->publish("stores", base::Json{{"id", job.ref}, {"state", "failed"}});
}

// Copies one media's files into the target, points their rows there and removes them from
// the retiring store, under the media's lock so that no rename of its files runs meanwhile.
// source.json goes with the files.
base::Result<void> moveMedia(App& a, const Store& from, const Store& to, const MediaUnit& u) {
  // Old files are unlinked only after every stem is copied and the rows name the new store, so a
  // failure before that leaves the rows pointing at files that are still there.
  auto release = a.mediaLocks->lock(std::to_string(u.media));
  std::vector<int64_t> ids;
  std::set<std::string> folders;
  for (const StemDir* d : u.dirs) {
    for (size_t i = 0; i < d->rels.size(); ++i) {
      const std::string& rel = d->rels[i];
      if (auto c = copyFile(base::joinPath(from.path, rel), base::joinPath(to.path, rel)); !c)
        return base::fail(base::Error::wrap(fmt::format("copy {}", rel), c.error()));
      ids.push_back(d->ids[i]);
    }
    folders.insert(d->dir);
  }
  std::vector<std::string> infos;
  for (const auto& f : folders) {
    std::string info = base::joinPath(f, "source.json");
    struct stat st{};
    // A source.json that is absent or fails to copy doesn't fail the move. Only copied ones enter
    // infos, so only those are unlinked from the old store below.
    if (::stat(base::joinPath(from.path, info).c_str(), &st) == 0 && copyFile(base::joinPath(from.path, info), base::joinPath(to.path, info)))
      infos.push_back(info);
  }
  // Files keep their relative path, so store_id is the only column to change. The condition on the
  // old store leaves alone a stem that has left it since the list was read.
  if (auto u2 = a.db->exec("UPDATE stems SET store_id = ? WHERE store_id = ? AND id IN (SELECT value FROM json_each(?))",
                           to.id, from.id, db::jsonString(ids));
      !u2)
    return base::fail(u2.error());
  stemsMoved(a);
  for (const StemDir* d : u.dirs)
    for (const auto& rel : d->rels) ::unlink(base::joinPath(from.path, rel).c_str());
  for (const auto& info : infos) ::unlink(base::joinPath(from.path, info).c_str());
  for (const auto& f : folders) removeEmptyDirs(base::joinPath(from.path, f), from.path);
  useStore(a, from.path);
  return {};
}

}  // namespace retire_impl

std::vector<StemDir> storeDirs(App& app, int64_t storeId) {
  std::vector<StemDir> out;
  // Holds indexes into out, not pointers, because push_back may move the elements. Rows of one
  // media at a/x (10 bytes), a/y (5) and b/z (1) give folder a with two files and 15 bytes, then b
  // with one file and 1 byte.
  std::map<std::string, size_t> at;
  for (db::Rows& r :
       db::rowsOf(*app.db, "SELECT id, media_id, path, size FROM stems WHERE store_id = ? ORDER BY media_id, path", storeId)) {
    int64_t id = 0, media = 0, size = 0;
    std::string rel;
    if (!r.scan(id, media, rel, size)) continue;
    std::string dir = base::dirName(rel);
    auto it = at.find(dir);
    if (it == at.end()) {
      it = at.emplace(dir, out.size()).first;
      out.push_back(StemDir{dir, media, {}, {}, 0});
    }
    StemDir& d = out[it->second];
    // ids and rels grow together: the same index gives a stem's row and its file, which moveMedia
    // relies on.
    d.ids.push_back(id);
    d.rels.push_back(rel);
    d.bytes += size;
  }
  return out;
}

// Finds the running jobs that have an entry named job- plus their id in the store's temporary
// folder. Entries of jobs in another state or without a row don't count, and a folder that can't
// be opened gives an empty list.
std::vector<int64_t> encodesOn(App& app, const Store& store) {
  std::vector<int64_t> out;
  std::string tmp = base::joinPath(store.path, ".brindel-tmp");
  DIR* dir = ::opendir(tmp.c_str());
  if (!dir) return out;
  std::vector<int64_t> ids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("job-") || name.size() == 4) continue;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), id);
    // The rest of the name must be a number to its very end: job-42 gives 42, while job-42x is
    // skipped, as is a number too large for int64_t.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    ids.push_back(id);
  }
  ::closedir(dir);
  for (int64_t id : ids) {
    std::string state;
    if (app.db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(state) && state == "running") out.push_back(id);
  }
  return out;
}

// Places each media whole in the first store with strictly more room than it needs. With rooms of
// 100 and 50, media of 60, 50 and 30 bytes go so: 60 to the first (40 left), 50 nowhere since 50
// is not above 50, 30 to the first, whose room_after is 10.
base::Result<RetirePlan> planRetire(App& app, int64_t storeId) {
  using namespace retire_impl;
  auto all = listStores(app);
  if (!all) return base::fail(all.error());
  RetirePlan plan;
  bool found = false;
  struct Candidate {
    RetireTarget t;
    // room shrinks as media are placed; listed keeps the starting figure for room_after.
    int64_t room = 0, listed = 0;
  };
  std::vector<Candidate> cands;
  for (const Store& s : *all) {
    if (s.id == storeId) {
      plan.store = s;
      found = true;
    } else if (s.enabled && !s.retiring && s.online) {
      cands.push_back({RetireTarget{s.id, s.path, 0, 0}, s.room, s.room});
    }
  }
  if (!found) return base::fail(http::errNotFound());
  auto dirs = storeDirs(app, storeId);
  std::set<int64_t> media;
  for (const auto& u : byMedia(dirs)) {
    media.insert(u.media);
    for (const StemDir* d : u.dirs) plan.files += int(d->ids.size());
    plan.bytes += u.bytes;
    bool given = false;
    for (auto& c : cands) {
      if (c.room > u.bytes) {
        c.room -= u.bytes;
        c.t.bytes += u.bytes;
        given = true;
        break;
      }
    }
    // The media's full size counts, not just the shortfall: 50 bytes refused by a store with 40
    // free add 50.
    if (!given) plan.missing += u.bytes;
  }
  plan.media = int(media.size());
  for (auto& c : cands) {
    if (c.t.bytes == 0) continue;
    c.t.roomAfter = c.listed - c.t.bytes;
    plan.targets.push_back(c.t);
  }
  plan.encodes = int(encodesOn(app, plan.store).size());
  return plan;
}

// job.ref is the store's id. A store that is gone or no longer retiring ends the job without an
// error. Each run lists the stems still on the store, so media moved by an earlier run are not
// handled again.
base::Result<void> jobEvacuate(App& app, const base::Context& ctx, Job& job) {
  using namespace retire_impl;
  auto store = getStore(app, job.ref);
  if (!store || !store->retiring) return {};
  if (!store->online)
    return base::fail(retryLater(std::chrono::seconds(900), "the store is offline: its files will move when it comes back"));

  auto dirs = storeDirs(app, store->id);
  int64_t total = 0, moved = 0;
  for (const auto& d : dirs) total += d.bytes;
  for (const auto& u : byMedia(dirs)) {
    if (auto c = base::checkContext(ctx); !c) return c;
    // Read again before each media because calling off the retirement deletes only queued jobs; a
    // running one has to notice by itself.
    int64_t retiring = 0;
    if (!app.db->queryRow("SELECT retiring FROM stores WHERE id = ?", store->id).scan(retiring) || retiring != 1) return {};
    // Chosen afresh for each media, not taken from the plan, whose room figures may have changed
    // since.
    auto target = pickStore(app, u.bytes, {store->id});
    if (!target) return base::fail(target.error());
    if (auto m = moveMedia(app, *store, *target, u); !m) return m;
    canonicalize(app, u.media);  // source.json in the new store, names as they should be
    moved += u.bytes;
    // total is 0 when no listed file has a recorded size, and the division must then be skipped.
    // It covers this run only, so a later run counts from 0 again.
    if (total > 0 && app.jobs) jobs::progress(*app.jobs, job, "moving", double(moved) / double(total));
  }

  // A running encode may still add files here, so the store's row has to stay until none is left.
  if (!encodesOn(app, *store).empty())
    return base::fail(retryLater(std::chrono::seconds(60), "waiting for the encodes writing to this store"));
  // Testing for stems within the delete itself keeps the store if one arrived after the list was
  // read. A retirement called off also deletes no row; the next run then ends at the first check.
  auto del = app.db->exec("DELETE FROM stores WHERE id = ? AND retiring = 1 AND NOT EXISTS "
                          "(SELECT 1 FROM stems WHERE store_id = stores.id)",
                          store->id);
  if (!del) return base::fail(del.error());
  if (del->rowsAffected == 0)
    return base::fail(retryLater(std::chrono::seconds(1), "files arrived while moving: moving them too"));
  ::unlink(base::joinPath(store->path, ".brindel-store").c_str());
  // Passed so that remove_all reports a failure here instead of throwing; the row is already gone,
  // and the result is ignored.
  std::error_code ec;
  fs::remove_all(base::joinPath(store->path, ".brindel-tmp"), ec);
  removeEmptyDirs(base::joinPath(store->path, "media"), store->path);
  forgetSpace(app, store->path);
  console::infof("Store {} retired: its files moved to the other stores", console::bold(store->path));
  if (app.events) app.events->publish("stores", base::Json{{"id", store->id}, {"state", "retired"}});
  return {};
}

void apiStoreRetire(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) { adminRoute(mux, pattern, std::move(fn)); };
  App* a = &app;

  admin("GET /api/admin/stores/{id}/retire", [a](http::Request& r) -> Out {
    auto plan = planRetire(*a, http::pathID(r, "id"));
    if (!plan) return base::fail(plan.error());
    return base::Json(*plan);
  });
  admin("POST /api/admin/stores/{id}/retire", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    auto plan = planRetire(*a, id);
    if (!plan) return base::fail(plan.error());
    if (!plan->store.online) return base::fail(http::errStatus(409, "the store is offline"));
    if (plan->missing > 0)
      return base::fail(http::errStatus(409, "the other stores do not have enough free space (" +
                                                 console::bytes(plan->missing) + " missing)"));
    int64_t jobId = 0;
    // The flag and the job are committed together: a flag alone would leave a retiring store with
    // no job to empty it, and a job alone would end at once.
    auto done = inTx(*a, [&](db::Tx& tx) -> base::Result<void> {
      if (auto u = tx.exec("UPDATE stores SET retiring = 1, retire_error = NULL WHERE id = ?", id); !u)
        return base::fail(u.error());
      auto j = enqueueIn(tx, "evacuate", id, "", 50);
      if (!j) return base::fail(j.error());
      jobId = *j;
      return {};
    });
    if (!done) return base::fail(done.error());
    console::infof("Store {} being retired: {} to move", console::bold(plan->store.path), console::bytes(plan->bytes));
    // Stays 0 in the answer when no startTask seam is set; the job is queued all the same.
    int64_t task = 0;
    if (auto& start = jobs::seams(*a).startTask) {
      auto t = start(*a, "evacuate", 0, {jobId}, {id});
      if (!t) return base::fail(t.error());
      task = *t;
    }
    return base::Json{{"task", task}};
  });
  admin("DELETE /api/admin/stores/{id}/retire", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    auto done = inTx(*a, [&](db::Tx& tx) -> base::Result<void> {
      auto u = tx.exec("UPDATE stores SET retiring = 0, retire_error = NULL WHERE id = ?", id);
      if (!u) return base::fail(u.error());
      // No row matched means no store has this id. A store that wasn't retiring still matches, so
      // calling off twice succeeds.
      if (u->rowsAffected == 0) return base::fail(http::errNotFound());
      // Media already moved stay in their new stores; nothing is copied back.
      return db::asVoid(tx.exec("DELETE FROM jobs WHERE kind = 'evacuate' AND ref = ? AND state IN ('queued')", id));
    });
    if (!done) return base::fail(done.error());
    return base::Json(nullptr);
  });
}

}  // namespace brindel::server
