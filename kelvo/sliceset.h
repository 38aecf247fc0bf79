// A small set of pointers held in one list in no particular order: adding looks for the
// element, removing moves the last element into the freed slot. No lock: its owner
// serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelvo::detail {

template <class T>
class SliceSet {
 public:
  std::vector<T*> items;

  // False when e is already there.
  bool add(T* e) {
    if (has(e)) return false;
    items.push_back(e);
    return true;
  }
  // False when e was not there.
  bool remove(T* e) {
    auto it = std::find(items.begin(), items.end(), e);
    if (it == items.end()) return false;
    *it = items.back();
    items.pop_back();
    return true;
  }
  bool has(const T* e) const { return std::find(items.begin(), items.end(), e) != items.end(); }
  size_t len() const { return items.size(); }
};

}  // namespace kelvo::detail
