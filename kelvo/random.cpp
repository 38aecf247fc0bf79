#include "kelvo/random.h"

#include <mutex>

namespace kelvo {

namespace randomimpl {
std::mutex& randomMu() {
  static std::mutex m;
  return m;
}
std::mt19937_64& randomGen() {
  static std::mt19937_64 g{std::random_device{}()};
  return g;
}
}  // namespace randomimpl

using namespace randomimpl;

uint64_t randomU64() {
  std::lock_guard lk(randomMu());
  return randomGen()();
}

uint64_t randomBelow(uint64_t n) {
  if (n == 0) return 0;
  std::lock_guard lk(randomMu());
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(randomGen());
}

double randomUnit() {
  std::lock_guard lk(randomMu());
  return std::uniform_real_distribution<double>(0.0, 1.0)(randomGen());
}

}  // namespace kelvo
