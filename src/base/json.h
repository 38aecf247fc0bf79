// JSON in the form the system's files and answers use: members in the order they
// were set, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 as U+FFFD, floats in their shortest form ("1e+21" past 1e21).
//
// This header declares the text functions and the member lookup with the JSON value type
// declared only: a header or unit that passes values along includes it. A unit that builds
// or reads values (members, elements, conversions) includes base/jsonvalue.h, which
// brings the JSON library itself and the member readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::base {

// Indented text (each level by indent, lines begun by prefix), as the pretty printers do.
std::string dumpJSONIndent(const Json& v, std::string_view prefix, std::string_view indent, bool html = true);
// Appends the JSON string literal of s to out.
void appendJSONString(std::string& out, std::string_view s, bool html = true);
// Appends a number as dumpJSON writes it: an integer's digits; a float in its shortest form.
void appendJSONInt(std::string& out, int64_t v);
void appendJSONFloat(std::string& out, double v);

// One JSON object written member by member straight into text, byte for byte as dumpJSON
// writes an object of the same members in the same order (its "html" escapes included): for
// long lists answered without building their values. The constructor writes "{", end() the
// "}"; nothing else writes into out between the two. Leaving a member out when empty is the
// caller's choice, as with putOmitEmpty.
class JSONObjectText {
 public:
  explicit JSONObjectText(std::string& out) : out_(out) { out_ += '{'; }
  JSONObjectText& str(std::string_view key, std::string_view v);
  JSONObjectText& num(std::string_view key, int64_t v);
  JSONObjectText& real(std::string_view key, double v);
  JSONObjectText& flag(std::string_view key, bool v);
  // Any value as dumpJSON writes it (a small nested record).
  JSONObjectText& value(std::string_view key, const Json& v);
  // A list, each element written into out by each(out, element) (an integer by appendJSONInt,
  // a record by its own JSONObjectText).
  template <class Range, class Each>
  JSONObjectText& list(std::string_view k, const Range& elements, Each&& each) {
    key(k);
    out_ += '[';
    bool first = true;
    for (const auto& e : elements) {
      if (!first) out_ += ',';
      first = false;
      each(out_, e);
    }
    out_ += ']';
    return *this;
  }
  void end() { out_ += '}'; }

 private:
  void key(std::string_view k);

  std::string& out_;
  bool first_ = true;
};

// Parses JSON text; the error says where and why.
Result<Json> parseJSON(std::string_view text);

// ---- reading members ----
//
// One reader for the members of JSON objects that files, answers and requests hold: a member
// that is absent, null, of another type or (for a number) outside the field's range leaves
// the field as it was. Callers that must refuse such input tell it from the result.

// How a member's name is matched: exactly, or — for files people edit by hand — exactly
// first, else the last member whose name is equal without regard to ASCII case.
enum class Names { Exact, AnyCase };

// The member of an object; none when there is no such member or obj is no object.
const Json* findMember(const Json& obj, std::string_view key, Names names = Names::Exact);

}  // namespace brindel::base
