// The catalog's state in an App: the seams through which it reaches subsystems outside it.
// Made by installCatalog; set before Start and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

#include "base/json.h"
#include "server/catalog/reports.h"

namespace brindel::server {

class App;
struct User;

// The browse lists kept 15 s: key → (the ordered title ids, when they were read).
struct BrowseCache {
  std::mutex mu;
  std::map<std::string, std::pair<std::shared_ptr<const std::vector<int64_t>>, base::MonoTime>> lists;
};

struct CatalogState {
  BrowseCache browse;
  ReportSeams reports;
  // Collections: notes that the viewer opened a title's page (the suggestions read it).
  // Unset: nothing is noted.
  std::function<void(App&, int64_t user, int64_t title)> markOpened;
  // Collections: the collections that hold the title, as a JSON list of their references.
  // Unset: none.
  std::function<base::Json(App&, int64_t title, const User* u)> groupsOfWork;
};

}  // namespace brindel::server
