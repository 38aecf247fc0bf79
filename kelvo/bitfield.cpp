#include "kelvo/bitfield.h"

#include <bit>
#include <stdexcept>

#include "base/digest.h"

namespace kelvo::bitfield {

Bitfield newBitfield(uint32_t length) {
  return Bitfield(std::make_shared<std::vector<uint8_t>>(numBytes(length)), length);
}

Result<Bitfield> newBytes(std::shared_ptr<std::vector<uint8_t>> bytes, uint32_t length) {
  if (!bytes || bytes->size() != numBytes(length)) return fail(newError("invalid length"));
  if (uint32_t spare = length % 8; spare != 0) bytes->back() &= uint8_t(0xFF << (8 - spare));
  return Bitfield(std::move(bytes), length);
}

Bitfield Bitfield::copy() const { return Bitfield(std::make_shared<std::vector<uint8_t>>(*bytes_), length_); }

void Bitfield::check(uint32_t i) const {
  if (i >= length_) throw std::logic_error("index out of bound");
}

void Bitfield::set(uint32_t i) {
  check(i);
  (*bytes_)[i / 8] |= uint8_t(0x80 >> (i % 8));
}

void Bitfield::clear(uint32_t i) {
  check(i);
  (*bytes_)[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
}

bool Bitfield::test(uint32_t i) const {
  check(i);
  return ((*bytes_)[i / 8] & (0x80 >> (i % 8))) != 0;
}

uint32_t Bitfield::count() const {
  uint32_t n = 0;
  for (uint8_t b : *bytes_) n += uint32_t(std::popcount(b));
  return n;
}

std::string Bitfield::hex() const { return brindel::base::hexLower(bytes_->data(), bytes_->size()); }

}  // namespace kelvo::bitfield
