// A set of strings that holds at most a given number of them: adding one more lets the
// oldest go first. The torrent keeps the addresses of banned peers and of seeds met while
// seeding in these, so a swarm that keeps changing addresses cannot grow them without end.
// Not locked: one owner.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvo {

class BoundedSet {
 public:
  explicit BoundedSet(size_t limit) : limit_(limit) {}

  // Adds s unless present; once the set is full the oldest entry leaves for it.
  void insert(const std::string& s) {
    if (limit_ == 0 || !set_.insert(s).second) return;
    if (order_.size() < limit_) {
      order_.push_back(s);
      return;
    }
    set_.erase(order_[oldest_]);
    order_[oldest_] = s;
    oldest_ = (oldest_ + 1) % limit_;
  }
  bool contains(const std::string& s) const { return set_.contains(s); }
  size_t size() const { return set_.size(); }

 private:
  size_t limit_;
  std::unordered_set<std::string> set_;
  // The entries in the order added, as a ring once full (oldest_ the next to leave). Nothing
  // is allocated before the first entry: every torrent holds two of these, mostly empty, and
  // a deque allocated a block for each as it was made.
  std::vector<std::string> order_;
  size_t oldest_ = 0;
};

}  // namespace kelvo
