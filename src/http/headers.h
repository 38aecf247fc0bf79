// HTTP header fields (names compared without regard to case, kept in the order set)
// and the HTTP date form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/url.h"

namespace brindel::http {

// The names and values are views of text the headers keep in blocks of their own, which never
// move: a view that get() gave stays good while the headers live (a later set of the field
// gives it new text beside the old), moved headers included. One block holds a usual head's
// fields, so a request's or an answer's fields cost two allocations, not one per long text.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers& o) { *this = o; }
  Headers& operator=(const Headers& o);
  Headers(Headers&& o) noexcept { *this = std::move(o); }
  Headers& operator=(Headers&& o) noexcept;

  // The first value of the field, or empty text.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // Drops the fields (their text stays until the headers go).
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  static constexpr size_t kBlock = 1024;
  // A copy of s in the blocks.
  std::string_view keep(std::string_view s);

  std::vector<Field> fields_;
  std::unique_ptr<char[]> first_;                 // the first block
  std::vector<std::unique_ptr<char[]>> more_;     // the blocks past it, and texts longer than one
  char* free_ = nullptr;                          // the unused end of the last block
  size_t left_ = 0;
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
