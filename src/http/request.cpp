/*
 * Splits a target into path and query, answers lookups on them, and streams the body from
 * whichever BodySource is set. make fills a request from plain text, with TextBody standing in for
 * a connection. Query parameters are parsed at the first lookup and kept, while readAll is a loop
 * over read that stops at a 0.
 */
#include "http/request.h"

#include <cstring>

#include "base/url.h"

namespace brindel::http {

using base::ErrorKind;
using base::fail;

namespace {
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string s) : s_(std::move(s)) {}
  // Copies what is left, up to n bytes. Ten bytes read with n = 4 come as 4, 4, 2 and then 0,
  // which marks the end.
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};
}  // namespace

void Request::setBodyText(std::string text) { body_ = std::make_unique<TextBody>(std::move(text)); }

void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // An absolute target that does not read as a URL stays whole: its path does not begin
    // with "/", which the connection refuses.
    if (auto u = base::parseURL(target)) {
      rawPath = u->path.empty() ? "/" : std::move(u->path);
      rawQuery = std::move(u->rawQuery);
      return;
    }
  }
  // Only the first "?" splits: "/a?b?c" gives "/a" and "b?c".
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    rawPath.assign(target);
    rawQuery.clear();
  } else {
    rawPath.assign(target.substr(0, q));
    rawQuery.assign(target.substr(q + 1));
  }
}

Request Request::make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  splitTarget(r.target, r.rawPath, r.rawQuery);
  // A path whose escapes do not decode is kept in its raw form.
  r.path = unescapePath(r.rawPath).value_or(r.rawPath);
  // The length is taken before the body is moved away below.
  r.contentLength = int64_t(body.size());
  r.remoteAddr = "127.0.0.1:1234";
  r.setBodyText(std::move(body));
  return r;
}

const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
  // Parsed once, so a change to rawQuery after the first lookup has no effect.
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [k, v] : queryPairs())
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryPairs())
    if (k == name) out.push_back(v);
  return out;
}

// The view points into pathValues_, so a later setPathValue may leave it dangling.
std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  if (pathValues_.empty()) pathValues_.reserve(4);  // a route's few wildcards, without regrowth
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<size_t> Request::read(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t(0);
  return body_->read(buf, n);
}

Result<std::string> Request::readAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return fail(r.error());
    if (*r == 0) return out;
    // Checked before appending, so out never grows past the limit. With a limit of 10, 8 bytes
    // held and 3 more read make 11 and are refused; exactly 10 pass.
    if (out.size() + *r > limit) return fail(ErrorKind::Invalid, std::string(kBodyTooLarge));
    out.append(buf, *r);
  }
}

const std::any* Request::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace brindel::http
