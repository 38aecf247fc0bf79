// Inside the home page: the App's home state (App::home), which installHome makes: the home
// page's seams and the menus and rows kept per viewer while no write has ended since they were
// made (home.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "db/cache.h"
#include "server/catalog/home.h"

namespace brindel::server {

// A user's menu as it was made, and for whom (home.cpp).
struct KeptMenu;
// A viewer's continue row and pinned collections' rows as they were made (home.cpp).
struct KeptRows;

struct HomeState {
  HomeSeams seams;
  db::WriteKept<int64_t, std::shared_ptr<const KeptMenu>> menus{1024};
  db::WriteKept<int64_t, std::shared_ptr<const KeptRows>> rows{1024};
};

}  // namespace brindel::server
