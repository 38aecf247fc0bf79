// Retiring a store: the plan of where its files would go, the background job "evacuate"
// that copies them folder by folder into the other stores, points their rows there and
// deletes what it left behind, then deletes the store; the routes that start, follow and
// cancel it. All the stems of one media move together, so a retirement stopped half-way
// leaves every media whole in one store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "server/library/stores.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct Job;

// The stems of a store in one folder (the parent of their paths).
struct StemDir {
  std::string dir;  // relative folder
  int64_t media = 0;  // the media of its first stem
  std::vector<int64_t> ids;
  std::vector<std::string> rels;
  int64_t bytes = 0;
};

struct RetireTarget {
  int64_t id = 0;
  std::string path;
  int64_t bytes = 0;      // planned to go there
  int64_t roomAfter = 0;  // its room minus those bytes
};

struct RetirePlan {
  Store store;
  int media = 0;
  int files = 0;
  int64_t bytes = 0;
  std::vector<RetireTarget> targets;
  int64_t missing = 0;  // bytes no other store has room for
  int encodes = 0;      // encodes writing into the store now
};
void to_json(nlohmann::ordered_json& j, const RetireTarget& t);
void to_json(nlohmann::ordered_json& j, const RetirePlan& p);

// Registers "evacuate" with its handler and its stop hook (from installStores).
void installRetire(App& app);

// The store's stems grouped by folder, in media, then path order.
std::vector<StemDir> storeDirs(App& app, int64_t storeId);
// 404 "not found" for an id with no store.
base::Result<RetirePlan> planRetire(App& app, int64_t storeId);
// The running jobs whose work folders (.brindel-tmp/job-<id>) lie in the store.
std::vector<int64_t> encodesOn(App& app, const Store& store);

base::Result<void> jobEvacuate(App& app, const base::Context& ctx, Job& job);

// GET (the plan), POST (start: {"task": id}) and DELETE (cancel) of /api/admin/stores/{id}/retire.
void apiStoreRetire(App& app, http::Mux& mux);

}  // namespace brindel::server
