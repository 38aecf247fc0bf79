#include "server/library/retire.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "base/fspath.h"
#include "base/jsonvalue.h"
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
#include "server/library/storednames.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

void to_json(base::Json& j, const retireTarget& t) {
  j = base::Json{{"id", t.ID}, {"path", t.Path}, {"bytes", t.Bytes}, {"room_after", t.RoomAfter}};
}

void to_json(base::Json& j, const retirePlan& p) {
  j = base::Json::object();
  j["store"] = p.store;
  j["media"] = p.Media;
  j["files"] = p.Files;
  j["bytes"] = p.Bytes;
  base::Json targets = base::Json::array();
  for (const auto& t : p.Targets) targets.push_back(t);
  j["targets"] = std::move(targets);
  j["missing"] = p.Missing;
  j["encodes"] = p.Encodes;
}

namespace retire_impl {

// The folders of the store taken together per media: what moves as one.
struct mediaUnit {
  int64_t media = 0;
  std::vector<const stemDir*> dirs;
  int64_t bytes = 0;
};

std::vector<mediaUnit> byMedia(const std::vector<stemDir>& dirs) {
  std::vector<mediaUnit> out;
  for (const auto& d : dirs) {
    if (out.empty() || out.back().media != d.Media) out.push_back({d.Media, {}, 0});
    out.back().dirs.push_back(&d);
    out.back().bytes += d.Bytes;
  }
  return out;
}

void stopped(App& a, const Job& job, const base::Error& err) {
  auto& code = jobs::seams(a).reasonCode;
  std::string reason = code ? code(err) : err.message();
  db::bestEffort(a.DB->Exec("UPDATE stores SET retire_error = ? WHERE id = ? AND retiring = 1", reason, job.Ref));
  if (a.events) a.events->publish("stores", base::Json{{"id", job.Ref}, {"state", "failed"}});
}

// Copies one media's files into the target, points their rows there and removes them from
// the retiring store, under the media's lock so that no rename of its files runs meanwhile.
// source.json goes with the files.
base::Result<void> moveMedia(App& a, const Store& from, const Store& to, const mediaUnit& u) {
  auto release = a.mediaLocks->lock(std::to_string(u.media));
  std::vector<int64_t> ids;
  std::set<std::string> folders;
  for (const stemDir* d : u.dirs) {
    for (size_t i = 0; i < d->Rels.size(); ++i) {
      const std::string& rel = d->Rels[i];
      if (auto c = copyFile(base::joinPath(from.Path, rel), base::joinPath(to.Path, rel)); !c)
        return base::fail(base::Error::wrap(fmt::format("copy {}", rel), c.error()));
      ids.push_back(d->IDs[i]);
    }
    folders.insert(d->Dir);
  }
  std::vector<std::string> infos;
  for (const auto& f : folders) {
    std::string info = base::joinPath(f, "source.json");
    struct stat st{};
    if (::stat(base::joinPath(from.Path, info).c_str(), &st) == 0 && copyFile(base::joinPath(from.Path, info), base::joinPath(to.Path, info)))
      infos.push_back(info);
  }
  if (auto u2 = a.DB->Exec("UPDATE stems SET store_id = ? WHERE store_id = ? AND id IN (SELECT value FROM json_each(?))",
                           to.ID, from.ID, db::jsonString(ids));
      !u2)
    return base::fail(u2.error());
  stemsMoved(a);
  for (const stemDir* d : u.dirs)
    for (const auto& rel : d->Rels) ::unlink(base::joinPath(from.Path, rel).c_str());
  for (const auto& info : infos) ::unlink(base::joinPath(from.Path, info).c_str());
  for (const auto& f : folders) removeEmptyDirs(base::joinPath(from.Path, f), from.Path);
  useStore(a, from.Path);
  return {};
}

}  // namespace retire_impl

void installRetire(App& app) {
  jobs::handle(app, "evacuate", [](App& a, const base::Context& ctx, Job& job) { return jobEvacuate(a, ctx, job); });
  jobs::onStop(app, "evacuate", retire_impl::stopped);
}

std::vector<stemDir> storeDirs(App& app, int64_t storeId) {
  std::vector<stemDir> out;
  std::map<std::string, size_t> at;
  for (db::Rows& r :
       db::rowsOf(*app.DB, "SELECT id, media_id, path, size FROM stems WHERE store_id = ? ORDER BY media_id, path", storeId)) {
    int64_t id = 0, media = 0, size = 0;
    std::string rel;
    if (!r.scan(id, media, rel, size)) continue;
    std::string dir = base::dirName(rel);
    auto it = at.find(dir);
    if (it == at.end()) {
      it = at.emplace(dir, out.size()).first;
      out.push_back(stemDir{dir, media, {}, {}, 0});
    }
    stemDir& d = out[it->second];
    d.IDs.push_back(id);
    d.Rels.push_back(rel);
    d.Bytes += size;
  }
  return out;
}

std::vector<int64_t> encodesOn(App& app, const Store& store) {
  std::vector<int64_t> out;
  std::string tmp = base::joinPath(store.Path, ".brindel-tmp");
  DIR* dir = ::opendir(tmp.c_str());
  if (!dir) return out;
  std::vector<int64_t> ids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("job-") || name.size() == 4) continue;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), id);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    ids.push_back(id);
  }
  ::closedir(dir);
  for (int64_t id : ids) {
    std::string state;
    if (app.DB->QueryRow("SELECT state FROM jobs WHERE id = ?", id).scan(state) && state == "running") out.push_back(id);
  }
  return out;
}

base::Result<retirePlan> planRetire(App& app, int64_t storeId) {
  using namespace retire_impl;
  auto all = listStores(app);
  if (!all) return base::fail(all.error());
  retirePlan plan;
  bool found = false;
  struct candidate {
    retireTarget t;
    int64_t room = 0, listed = 0;
  };
  std::vector<candidate> cands;
  for (const Store& s : *all) {
    if (s.ID == storeId) {
      plan.store = s;
      found = true;
    } else if (s.Enabled && !s.Retiring && s.Online) {
      cands.push_back({retireTarget{s.ID, s.Path, 0, 0}, s.Room, s.Room});
    }
  }
  if (!found) return base::fail(http::errNotFound());
  auto dirs = storeDirs(app, storeId);
  std::set<int64_t> media;
  for (const auto& u : byMedia(dirs)) {
    media.insert(u.media);
    for (const stemDir* d : u.dirs) plan.Files += int(d->IDs.size());
    plan.Bytes += u.bytes;
    bool given = false;
    for (auto& c : cands) {
      if (c.room > u.bytes) {
        c.room -= u.bytes;
        c.t.Bytes += u.bytes;
        given = true;
        break;
      }
    }
    if (!given) plan.Missing += u.bytes;
  }
  plan.Media = int(media.size());
  for (auto& c : cands) {
    if (c.t.Bytes == 0) continue;
    c.t.RoomAfter = c.listed - c.t.Bytes;
    plan.Targets.push_back(c.t);
  }
  plan.Encodes = int(encodesOn(app, plan.store).size());
  return plan;
}

base::Result<void> jobEvacuate(App& app, const base::Context& ctx, Job& job) {
  using namespace retire_impl;
  auto store = getStore(app, job.Ref);
  if (!store || !store->Retiring) return {};
  if (!store->Online)
    return base::fail(retryLater(std::chrono::seconds(900), "the store is offline: its files will move when it comes back"));

  auto dirs = storeDirs(app, store->ID);
  int64_t total = 0, moved = 0;
  for (const auto& d : dirs) total += d.Bytes;
  for (const auto& u : byMedia(dirs)) {
    if (auto c = base::checkContext(ctx); !c) return c;
    int64_t retiring = 0;
    if (!app.DB->QueryRow("SELECT retiring FROM stores WHERE id = ?", store->ID).scan(retiring) || retiring != 1) return {};
    auto target = pickStore(app, u.bytes, {store->ID});
    if (!target) return base::fail(target.error());
    if (auto m = moveMedia(app, *store, *target, u); !m) return m;
    canonicalize(app, u.media);  // source.json in the new store, names as they should be
    moved += u.bytes;
    if (total > 0 && app.jobs) jobs::progress(*app.jobs, job, "moving", double(moved) / double(total));
  }

  if (!encodesOn(app, *store).empty())
    return base::fail(retryLater(std::chrono::seconds(60), "waiting for the encodes writing to this store"));
  auto del = app.DB->Exec("DELETE FROM stores WHERE id = ? AND retiring = 1 AND NOT EXISTS "
                          "(SELECT 1 FROM stems WHERE store_id = stores.id)",
                          store->ID);
  if (!del) return base::fail(del.error());
  if (del->rowsAffected == 0)
    return base::fail(retryLater(std::chrono::seconds(1), "files arrived while moving: moving them too"));
  ::unlink(base::joinPath(store->Path, ".brindel-store").c_str());
  std::error_code ec;
  fs::remove_all(base::joinPath(store->Path, ".brindel-tmp"), ec);
  removeEmptyDirs(base::joinPath(store->Path, "media"), store->Path);
  forgetSpace(app, store->Path);
  console::Infof("Store {} retired: its files moved to the other stores", console::Bold(store->Path));
  if (app.events) app.events->publish("stores", base::Json{{"id", store->ID}, {"state", "retired"}});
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
    if (!plan->store.Online) return base::fail(http::errStatus(409, "the store is offline"));
    if (plan->Missing > 0)
      return base::fail(http::errStatus(409, "the other stores do not have enough free space (" +
                                                 console::Bytes(plan->Missing) + " missing)"));
    int64_t jobId = 0;
    auto done = inTx(*a, [&](db::Tx& tx) -> base::Result<void> {
      if (auto u = tx.Exec("UPDATE stores SET retiring = 1, retire_error = NULL WHERE id = ?", id); !u)
        return base::fail(u.error());
      auto j = enqueueIn(tx, "evacuate", id, "", 50);
      if (!j) return base::fail(j.error());
      jobId = *j;
      return {};
    });
    if (!done) return base::fail(done.error());
    console::Infof("Store {} being retired: {} to move", console::Bold(plan->store.Path), console::Bytes(plan->Bytes));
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
      auto u = tx.Exec("UPDATE stores SET retiring = 0, retire_error = NULL WHERE id = ?", id);
      if (!u) return base::fail(u.error());
      if (u->rowsAffected == 0) return base::fail(http::errNotFound());
      return db::asVoid(tx.Exec("DELETE FROM jobs WHERE kind = 'evacuate' AND ref = ? AND state IN ('queued')", id));
    });
    if (!done) return base::fail(done.error());
    return base::Json(nullptr);
  });
}

}  // namespace brindel::server
