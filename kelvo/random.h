// Random draws (not for secrets). Each session has a source of its own, which its objects
// reach through the session or their torrent; the process's source serves what is made
// without a session (the engine's tests, benches and fuzz targets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace kelvo {

// A source of uniform draws in [0, n), handed to the parts that choose at random so that
// tests can fix the draws.
using RandomBelow = std::function<uint64_t(uint64_t n)>;

// A generator behind a lock: any thread may draw.
class Random {
 public:
  // Seeded from the system's random device.
  Random();
  explicit Random(uint64_t seed);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  uint64_t u64();
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n);
  double unit();  // uniform in [0, 1)

  template <class T>
  void shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) {
      size_t j = static_cast<size_t>(below(i));
      std::swap(v[i - 1], v[j]);
    }
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The draws of src, which the function keeps alive.
RandomBelow drawsOf(std::shared_ptr<Random> src);

// The process's source, for parts made without a session.
const std::shared_ptr<Random>& processRandom();
// Its draws: the default of the parts that take a RandomBelow.
uint64_t randomBelow(uint64_t n);

}  // namespace kelvo
