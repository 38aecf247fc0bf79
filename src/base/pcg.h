// A permuted congruential generator with 128-bit state and the DXSM ("double xorshift
// multiply") output: a small, fast generator whose whole sequence follows from its two seed
// words, for draws that must come out the same each time from the same seed.
//
// Not for secrets. A value type: copy it to replay a sequence.
#pragma once

#include <cstdint>

namespace brindel::base {

class Pcg {
 public:
  // The state is the two words as they are: hi the high 64 bits, lo the low 64 bits.
  Pcg(uint64_t hi, uint64_t lo) : state_((static_cast<unsigned __int128>(hi) << 64) | lo) {}

  // Advances the state (state × multiplier + increment, modulo 2^128) and gives the DXSM
  // output of the new state.
  uint64_t next() {
    state_ = state_ * kMul + kInc;
    uint64_t hi = static_cast<uint64_t>(state_ >> 64);
    const uint64_t lo = static_cast<uint64_t>(state_);
    hi ^= hi >> 32;
    hi *= kCheapMul;
    hi ^= hi >> 48;
    hi *= lo | 1;
    return hi;
  }
  // A number in [0, 1): the low 53 bits of the next output divided by 2^53.
  double unit() { return static_cast<double>(next() & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0; }

 private:
  static constexpr unsigned __int128 kMul =
      (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
  static constexpr unsigned __int128 kInc =
      (static_cast<unsigned __int128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;
  static constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ULL;
  unsigned __int128 state_;
};

}  // namespace brindel::base
