/*
 * Serves random numbers from a 64-bit Mersenne Twister, each draw made under its source's lock.
 */
#include "kelvo/random.h"

namespace kelvo {

Random::Random() : gen_(std::random_device{}()) {}

Random::Random(uint64_t seed) : gen_(seed) {}

uint64_t Random::u64() {
  std::lock_guard lk(mu_);
  return gen_();
}

uint64_t Random::below(uint64_t n) {
  // Without this, n - 1 would wrap round to the largest uint64_t and the draw would span the full
  // range.
  if (n == 0) return 0;
  std::lock_guard lk(mu_);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_);
}

double Random::unit() {
  std::lock_guard lk(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

RandomBelow drawsOf(std::shared_ptr<Random> src) {
  return [src = std::move(src)](uint64_t n) { return src->below(n); };
}

const std::shared_ptr<Random>& processRandom() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static const std::shared_ptr<Random> r = std::make_shared<Random>();
  return r;
}

uint64_t randomBelow(uint64_t n) { return processRandom()->below(n); }

}  // namespace kelvo
