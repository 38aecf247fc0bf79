/*
 * Bit operations on a shared byte vector, with piece 0 in the top bit of the first byte.
 * Single-bit access is bounds-checked, while counting and comparing go eight bytes at a time and
 * finish bytewise. Counting relies on the spare bits of the last byte being zero, which
 * construction and the index check keep true.
 */
#include "kelvo/bitfield.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "base/digest.h"

namespace kelvo::detail {

Bitfield makeBitfield(uint32_t length) {
  return Bitfield(std::make_shared<std::vector<uint8_t>>(numBytes(length)), length);
}

Result<Bitfield> bitfieldOver(std::shared_ptr<std::vector<uint8_t>> bytes, uint32_t length) {
  if (!bytes || bytes->size() != numBytes(length)) return fail(Error("invalid length"));
  // With length 10 there are two bytes and spare is 2, so the mask is 0xC0 and keeps bits 8 and 9.
  // This changes the caller's own vector.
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

namespace {

uint64_t word(const uint8_t* p) {
  uint64_t w;
  // Copying avoids an unaligned read. The host's byte order does not matter, as the words are only
  // counted or combined bit by bit.
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

uint32_t Bitfield::count() const {
  const std::vector<uint8_t>& b = *bytes_;
  const size_t words = b.size() / 8;
  uint32_t n = 0;
  for (size_t i = 0; i < words; ++i) n += uint32_t(std::popcount(word(b.data() + 8 * i)));
  for (size_t i = 8 * words; i < b.size(); ++i) n += uint32_t(std::popcount(b[i]));
  return n;
}

bool Bitfield::lacksAnyOf(const Bitfield& offer, const Bitfield* mask) const {
  uint32_t n = std::min(length_, offer.length_);
  if (mask) n = std::min(n, mask->length_);
  const uint8_t* mine = bytes_->data();
  const uint8_t* theirs = offer.bytes_->data();
  const uint8_t* m = mask ? mask->bytes_->data() : nullptr;
  const size_t whole = n / 8, words = whole / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w = word(theirs + 8 * i) & ~word(mine + 8 * i);
    if (m) w &= word(m + 8 * i);
    if (w) return true;
  }
  // For n = 70, whole is 8 and words is 1, so only byte 8 remains, masked with 0xFC for bits 64 to
  // 69. When n is a multiple of 8, the second condition stops before byte whole, which may not
  // exist.
  for (size_t i = 8 * words; i <= whole && i < numBytes(n); ++i) {
    // The last byte counts only its bits below n.
    uint8_t b = uint8_t(theirs[i] & ~mine[i]);
    if (m) b &= m[i];
    if (i == whole) b &= uint8_t(0xFF << (8 - n % 8));
    if (b) return true;
  }
  return false;
}

std::string Bitfield::hex() const { return brindel::base::hexLower(bytes_->data(), bytes_->size()); }

}  // namespace kelvo::detail
