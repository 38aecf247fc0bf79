// A fixed-length set of piece indexes held as bits: bit i lives in byte i / 8 under the mask
// 0x80 >> (i % 8), the order of the bitfield message. Bits past the length in the last byte
// are always zero. Not locked: its owner serialises access.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvo/error.h"

namespace kelvo::detail {

// Bytes needed for a length in bits.
inline uint32_t numBytes(uint32_t length) { return uint32_t((uint64_t(length) + 7) / 8); }

class Bitfield {
 public:
  Bitfield() : bytes_(std::make_shared<std::vector<uint8_t>>()) {}

  // A bitfield with its own copy of the bytes (copying a Bitfield shares them).
  Bitfield copy() const;
  const std::vector<uint8_t>& bytes() const { return *bytes_; }
  uint32_t len() const { return length_; }

  // An index at or past len() is a programming error: std::logic_error "index out of bound".
  void set(uint32_t i);
  void clear(uint32_t i);
  bool test(uint32_t i) const;

  uint32_t count() const;
  bool all() const { return count() == length_; }
  // Whether some index below every length involved is set in offer (and in mask, when
  // given) but not here: what a peer has that we lack, or a wanted piece still missing.
  bool lacksAnyOf(const Bitfield& offer, const Bitfield* mask = nullptr) const;
  // Lower-case hexadecimal, two digits per byte.
  std::string hex() const;

 private:
  friend Bitfield makeBitfield(uint32_t);
  friend Result<Bitfield> bitfieldOver(std::shared_ptr<std::vector<uint8_t>>, uint32_t);
  Bitfield(std::shared_ptr<std::vector<uint8_t>> b, uint32_t length) : bytes_(std::move(b)), length_(length) {}
  void check(uint32_t i) const;
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  uint32_t length_ = 0;
};

// All bits clear.
Bitfield makeBitfield(uint32_t length);
// Over the caller's bytes, without a copy: "invalid length" unless there are exactly
// numBytes(length) of them; the spare bits of the last byte are cleared.
Result<Bitfield> bitfieldOver(std::shared_ptr<std::vector<uint8_t>> bytes, uint32_t length);
inline Result<Bitfield> bitfieldOver(std::vector<uint8_t> bytes, uint32_t length) {
  return bitfieldOver(std::make_shared<std::vector<uint8_t>>(std::move(bytes)), length);
}

}  // namespace kelvo::detail
