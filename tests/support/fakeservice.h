// A fake outside service for tests: our own HTTP server on 127.0.0.1 (port 0) whose routes,
// written in the route syntax of the program ("GET /3/search/movie", "{name}" wildcards),
// give canned or computed answers; every request is logged for the test to look at, and a
// route can be told to fail its next requests (a status sequence, a delay, a cut connection,
// an oversized body).
//
// Threads: routes and scripts may be set and the log read from any thread while the service
// serves; answers are computed on the server's handler threads, several at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "http/headers.h"
#include "http/mux.h"
#include "http/testkit.h"

namespace brindel::testsupport {

// One request as the fake received it.
struct Seen {
  std::string method;
  std::string path;      // decoded
  std::string rawQuery;  // as sent, after "?"
  http::Headers headers;
  std::string body;
  std::string pattern;                        // the route that took it; empty when none did
  std::map<std::string, std::string> vars;    // the route's {name} wildcards
  base::MonoTime at;                          // on the service's clock

  std::string remote;     // the client's address and port ("127.0.0.1:54321", "[::1]:54321")
  std::string header(std::string_view name) const { return std::string(headers.get(name)); }
  // The decoded query parameters in their order, and the first value of one.
  std::vector<std::pair<std::string, std::string>> params() const;
  std::optional<std::string> param(std::string_view name) const;
  std::string var(const std::string& name) const;
  // The body as JSON (null when it is none).
  base::Json json() const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";

  static Answer json(const base::Json& v, int status = 200);
  static Answer text(int status, std::string body);
  Answer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// What one request of a scripted route gets instead of the route's own answer.
struct Step {
  enum class Kind { Own, Answer, Cut, Oversize };
  Kind kind = Kind::Own;
  struct Answer answer;
  size_t bytes = 0;        // Oversize: the body's length
  base::Duration delay{};  // waited before answering (real time; ends when the client leaves)

  Step() = default;
  // A status: below 300 the route's own answer, else that status with the body "{}".
  Step(int status);  // NOLINT: a list of statuses reads as a script
  Step(struct Answer a) : kind(Kind::Answer), answer(std::move(a)) {}
  static Step own() { return Step(); }
  // The head of an answer announcing more body than follows, part of it, then the
  // connection is closed.
  static Step cut();
  // A 200 whose JSON body is `bytes` long.
  static Step oversize(size_t bytes);
  Step after(base::Duration d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeService {
 public:
  using Compute = std::function<Answer(const Seen&)>;

  // Times in the log are read on the clock (which must outlive the service). With
  // bothFamilies the service also listens on ::1 at the same port, and localBase() reaches
  // it over either family.
  explicit FakeService(base::Clock* clock = &base::realClock(), bool bothFamilies = false);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:port"
  std::string base() const;
  // "http://localhost:port" (both families with bothFamilies)
  std::string localBase() const;
  uint16_t port() const;
  // Stops serving (also done by the destructor); later requests find nothing listening.
  void stop();

  // Routes: a pattern already set gets the new answer.
  void on(const std::string& pattern, Answer a);
  void on(const std::string& pattern, Compute fn);
  // Requests that no route takes (404 and 405 of the table) go to this handler instead.
  void fallback(http::Handler h);
  // The route's next requests take these steps, one each, before its own answer resumes.
  void script(const std::string& pattern, std::vector<Step> steps);
  // Every answer of the route waits this long first (real time).
  void delay(const std::string& pattern, base::Duration d);

  // The log.
  std::vector<Seen> log() const;
  // The requests whose path or route pattern is the text.
  std::vector<Seen> requests(std::string_view pathOrPattern) const;
  size_t count(std::string_view pathOrPattern) const;
  std::optional<Seen> last(std::string_view pathOrPattern) const;
  void clearLog();
  // Waits (real time, at most the limit) until the log holds at least n requests.
  bool waitForRequests(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

 private:
  struct Route;
  void serve(http::ResponseWriter& w, http::Request& r);
  void answer(http::ResponseWriter& w, http::Request& r, Route& route, const Seen& seen);
  std::shared_ptr<Route> route(const std::string& pattern);
  void rebuild();

  base::Clock* clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::map<std::string, std::shared_ptr<Route>> routes_;
  std::atomic<std::shared_ptr<const http::Mux>> mux_;
  std::shared_ptr<const http::Handler> fallback_;
  std::vector<Seen> log_;
  std::unique_ptr<http::testkit::TestServer> server_;
  std::string base_;
  uint16_t port_ = 0;
};

}  // namespace brindel::testsupport
