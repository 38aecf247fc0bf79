// The process's shared random source (not for secrets).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace kelvo {

uint64_t randomU64();
// Uniform in [0, n); 0 when n is 0.
uint64_t randomBelow(uint64_t n);
double randomUnit();  // uniform in [0, 1)

// A source of uniform draws in [0, n), handed to the parts that choose at random so that
// tests can fix the draws; randomBelow is the default.
using RandomBelow = std::function<uint64_t(uint64_t n)>;

template <class T>
void shuffle(std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) {
    size_t j = static_cast<size_t>(randomBelow(i));
    std::swap(v[i - 1], v[j]);
  }
}

}  // namespace kelvo
