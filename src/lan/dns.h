// The DNS message form multicast DNS uses: names (with compression on reading), the
// record types a service needs (A, PTR, TXT, SRV) and whole messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::lan::dns {

enum Type : uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kCacheFlush = 0x8000;  // in a record's class
constexpr uint16_t kUnicastAnswer = 0x8000;  // in a question's class

// Names are kept in presentation form: labels joined by ".", ending with ".", and within a
// label "." and "\" escaped by a backslash, other bytes outside "!".."~" as "\DDD".
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  // Decoded data by type:
  std::string target;              // PTR: the name pointed to; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;    // TXT
  uint8_t a[4] = {0, 0, 0, 0};     // A
  std::string raw;                 // any other type: the data as received
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x8400 for an authoritative answer
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool response() const { return flags & 0x8000; }
};

std::string encode(const Message& m);
std::optional<Message> decode(std::string_view data);

// Case-insensitive comparison of names in presentation form.
bool sameName(std::string_view a, std::string_view b);
// A label escaped for presentation form.
std::string escapeLabel(std::string_view label);

}  // namespace brindel::lan::dns
