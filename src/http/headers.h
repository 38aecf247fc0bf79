// HTTP header fields (names compared without regard to case, kept in the order set)
// and the HTTP date form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/url.h"

namespace brindel::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty text.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when a comma-separated header (Vary, Connection) lists the token, in any case.
bool hasToken(std::string_view header, std::string_view token);

// "Tue, 15 Dec 2026 05:32:34 GMT".
std::string formatHTTPDate(base::SysTime t);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850, asctime).
std::optional<base::SysTime> parseHTTPDate(std::string_view s);

// Paths and queries of requests are read by base/url.h's rules.
using base::escapeQuery;
using base::parseQuery;
using base::unescapePath;
using base::unescapeQuery;

// The standard reason phrase of a status ("Not Found"), or empty text.
std::string_view statusText(int status);

}  // namespace brindel::http
