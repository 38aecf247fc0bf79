/*
 * Runs posted work on a few tasks that share one queue and one set of keys. A key enters the set
 * before its item is queued and leaves after the item has run or been dropped, which is what keeps
 * duplicates out.
 */
#include "server/direct/side.h"

#include "base/taskgroup.h"

namespace brindel::server {

bool SideTasks::post(std::string key, std::function<void()> fn) {
  std::call_once(started_, [this] { startWorkers(); });
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->keys.contains(key)) return false;
    sh_->keys.insert(key);
  }
  // The key is already in the set here, so a full queue has to take it out again or later posts
  // would be refused.
  if (!sh_->q.trySend(Item{key, std::move(fn)})) {
    std::lock_guard lk(sh_->mu);
    sh_->keys.erase(key);
    return false;
  }
  std::lock_guard lk(sh_->mu);
  sh_->posted++;
  return true;
}

size_t SideTasks::pending() const {
  std::lock_guard lk(sh_->mu);
  return sh_->keys.size();
}

size_t SideTasks::posted() const {
  std::lock_guard lk(sh_->mu);
  return sh_->posted;
}

void SideTasks::startWorkers() {
  for (size_t i = 0; i < kWorkers; i++) {
    // Workers hold the shared part by its own pointer, not through this object.
    wg_.go("piece ahead", [sh = sh_, root = root_] {
      while (!root.done()) {
        auto it = sh->q.recv(root);
        if (!it) break;
        try {
          it->fn();
        } catch (...) {
          base::reportPanic("piece ahead", base::currentExceptionText());
        }
        std::lock_guard lk(sh->mu);
        sh->keys.erase(it->key);
      }
      // Work still queued at the stop is dropped with its keys.
      while (auto it = sh->q.tryRecv()) {
        std::lock_guard lk(sh->mu);
        sh->keys.erase(it->key);
      }
    });
  }
}

}  // namespace brindel::server
