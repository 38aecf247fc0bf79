// Bencode, the encoding of tracker answers, torrent files and DHT messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/error.h"

namespace kelvo {

class BencodeValue;
using BencodeList = std::vector<BencodeValue>;
using BencodeDict = std::map<std::string, BencodeValue, std::less<>>;  // keys sorted bytewise, as encoded

class BencodeValue {
 public:
  BencodeValue() : v_(int64_t(0)) {}
  BencodeValue(int64_t i) : v_(i) {}
  BencodeValue(int i) : v_(int64_t(i)) {}
  BencodeValue(std::string s) : v_(std::move(s)) {}
  BencodeValue(const char* s) : v_(std::string(s)) {}
  BencodeValue(std::string_view s) : v_(std::string(s)) {}
  BencodeValue(BencodeList l) : v_(std::move(l)) {}
  BencodeValue(BencodeDict d) : v_(std::move(d)) {}

  bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<BencodeList>(v_); }
  bool isDict() const { return std::holds_alternative<BencodeDict>(v_); }

  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  std::string& asString() { return std::get<std::string>(v_); }
  const BencodeList& asList() const { return std::get<BencodeList>(v_); }
  const BencodeDict& asDict() const { return std::get<BencodeDict>(v_); }
  BencodeList& asList() { return std::get<BencodeList>(v_); }
  BencodeDict& asDict() { return std::get<BencodeDict>(v_); }

  // A member of a dictionary; none when this is no dictionary or lacks the key.
  const BencodeValue* get(std::string_view key) const;

  friend bool operator==(const BencodeValue&, const BencodeValue&) = default;

 private:
  std::variant<int64_t, std::string, BencodeList, BencodeDict> v_;
};

struct BencodeLimits {
  size_t maxDepth = 64;
};

// Decodes exactly one value that spans the whole input.
Result<BencodeValue> decodeBencode(std::string_view in, BencodeLimits lim = {});
// Decodes one value at the start of the input; consumed tells how many bytes it took.
Result<BencodeValue> decodeBencodePrefix(std::string_view in, size_t& consumed, BencodeLimits lim = {});
// The raw bytes of one value at the start of the input, or none when it does not read.
std::optional<std::string_view> rawBencodeValue(std::string_view in, BencodeLimits lim = {});

std::string encodeBencode(const BencodeValue& v);
void encodeBencodeTo(std::string& out, const BencodeValue& v);

}  // namespace kelvo
