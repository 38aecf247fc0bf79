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

namespace kelvo::bencode {

class Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;  // keys sorted bytewise, as encoded

class Value {
 public:
  Value() : v_(int64_t(0)) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Dict d) : v_(std::move(d)) {}

  bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isDict() const { return std::holds_alternative<Dict>(v_); }

  int64_t asInt() const { return std::get<int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return std::get<List>(v_); }
  const Dict& asDict() const { return std::get<Dict>(v_); }
  List& asList() { return std::get<List>(v_); }
  Dict& asDict() { return std::get<Dict>(v_); }

  // A member of a dictionary; none when this is no dictionary or lacks the key.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<int64_t, std::string, List, Dict> v_;
};

struct DecodeLimits {
  size_t maxDepth = 64;
};

// Decodes exactly one value that spans the whole input.
Result<Value> decode(std::string_view in, DecodeLimits lim = {});
// Decodes one value at the start of the input; consumed tells how many bytes it took.
Result<Value> decodePrefix(std::string_view in, size_t& consumed, DecodeLimits lim = {});
// The raw bytes of one value at the start of the input, or none when it does not read.
std::optional<std::string_view> rawValue(std::string_view in, DecodeLimits lim = {});

std::string encode(const Value& v);
void encodeTo(std::string& out, const Value& v);

}  // namespace kelvo::bencode
