// A set of strings that holds at most a given number of them: adding one more lets the
// oldest go first. The torrent keeps the addresses of banned peers and of seeds met while
// seeding in these, so a swarm that keeps changing addresses cannot grow them without end.
// Not locked: one owner.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace kelvo {

class BoundedSet {
 public:
  explicit BoundedSet(size_t limit) : limit_(limit) {}

  // Adds s unless present; the oldest entries leave while the set is above its limit.
  void insert(const std::string& s) {
    if (!set_.insert(s).second) return;
    order_.push_back(s);
    while (set_.size() > limit_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(const std::string& s) const { return set_.contains(s); }
  size_t size() const { return set_.size(); }

 private:
  size_t limit_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;  // in the order added
};

}  // namespace kelvo
