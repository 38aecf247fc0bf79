// Inside the sessions: the App's session cache (App::sessions), which installSessions makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "server/accounts/sessions.h"

namespace brindel::server {

// An App's session cache (token hash to the entry loaded for it) and its world loader.
struct SessionsState {
  std::shared_mutex mu;  // entries
  std::unordered_map<std::string, CachedUser> entries;
  std::atomic<uint64_t> stores{0};
  std::mutex loaderMu;  // loader
  WorldLoader loader;
};

}  // namespace brindel::server
