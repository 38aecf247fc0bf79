// A stand-in for an outside service, shared by the fuzz targets whose readers take their bytes
// from an HTTP client: a server on 127.0.0.1 that answers every request with the status, the
// Content-Type and the body last set. A target may route some paths to answers of its own
// (a directory listing the stand-in's own addresses, say) through `route`.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/server.h"
#include "http/writer.h"

namespace standin {

struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Stand {
 public:
  Stand() {
    if (!srv_.listen("127.0.0.1:0")) std::abort();
    base = "http://" + srv_.addr();
  }
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  // The answer to every request that `route` leaves alone.
  void set(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  void set(int status, std::string_view body) { set(Answer{status, "application/json", std::string(body), {}}); }
  // An answer of the target's own for a request, or none for the set answer. Set before the
  // first request.
  std::function<std::optional<Answer>(const brindel::http::Request&)> route;
  // The requests answered so far.
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  std::string base;  // "http://127.0.0.1:port"

 private:
  void serve(brindel::http::ResponseWriter& w, brindel::http::Request& r) {
    std::optional<Answer> own = route ? route(r) : std::nullopt;
    Answer a;
    {
      std::lock_guard lk(mu_);
      ++requests_;
      a = own ? std::move(*own) : answer_;
    }
    w.header().set("Content-Type", a.type);
    for (auto& [k, v] : a.headers) w.header().set(k, v);
    w.writeHeader(a.status);
    (void)w.write(a.body);
  }

  std::mutex mu_;
  Answer answer_;
  int requests_ = 0;
  brindel::http::IoRuntime io_{1};
  brindel::http::Server srv_{io_, [this](brindel::http::ResponseWriter& w, brindel::http::Request& r) { serve(w, r); }};
};

// The fuzzer's bytes as a sequence of answer bodies, cut at each 0xff byte (never in JSON or
// XML text): the first request gets the first, the next one the next, and the last repeats.
class Sequence {
 public:
  void load(std::string_view in, int status) {
    std::lock_guard lk(mu_);
    parts_.clear();
    next_ = 0;
    status_ = status;
    for (size_t at = 0;;) {
      size_t cut = in.find('\xff', at);
      parts_.emplace_back(in.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
      if (cut == std::string_view::npos) break;
      at = cut + 1;
    }
  }
  Answer next() {
    std::lock_guard lk(mu_);
    Answer a;
    a.status = status_;
    if (!parts_.empty()) a.body = parts_[std::min(next_++, parts_.size() - 1)];
    return a;
  }
  // Routes every request of the stand-in to the next answer.
  void serveFrom(Stand& st) {
    st.route = [this](const brindel::http::Request&) { return std::optional<Answer>(next()); };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> parts_;
  size_t next_ = 0;
  int status_ = 200;
};

// The statuses a target picks from with one byte: success mostly, then the refusals.
inline int pickStatus(uint8_t b) {
  static constexpr int kStatus[] = {200, 200, 200, 200, 201, 400, 401, 403, 404, 429, 500, 503, 204, 302, 200, 200};
  return kStatus[b % 16];
}

}  // namespace standin
