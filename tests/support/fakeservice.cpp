/*
 * Runs an HTTP server that records each request and then answers it from a route or the fallback.
 * serve() reads the body, matches the request, logs it and attaches the Seen record, which the
 * route's handler hands to answer(). The routes, log and fallback are guarded by mu_, while the
 * mux is a table built from the routes and swapped in whole, so a request under way keeps the one
 * it loaded. Each route guards its function, script and delay with its own mutex, so changing
 * those needs no new table. No lock is held while an answer is computed or written.
 */
#include "support/fakeservice.h"

#include <stdexcept>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "http/api.h"
#include "http/writer.h"

namespace brindel::testsupport {

namespace {

// The names of a pattern's {name} wildcards, in order.
std::vector<std::string> wildcards(std::string_view pattern) {
  std::vector<std::string> names;
  // Takes the names from left to right: "GET /3/tv/{id}/season/{n}" gives id, then n. An opening
  // brace that is never closed ends the search.
  for (size_t i = pattern.find('{'); i != std::string_view::npos; i = pattern.find('{', i + 1)) {
    size_t j = pattern.find('}', i);
    if (j == std::string_view::npos) break;
    std::string n(pattern.substr(i + 1, j - i - 1));
    // A wildcard written {rest...} is known as "rest", so the three dots are dropped.
    if (n.ends_with("...")) n.resize(n.size() - 3);
    names.push_back(std::move(n));
  }
  return names;
}

void writeAnswer(http::ResponseWriter& w, const Answer& a) {
  if (!a.contentType.empty()) w.header().set("Content-Type", a.contentType);
  for (const auto& [k, v] : a.headers) w.header().add(k, v);
  w.writeHeader(a.status);
  if (!a.body.empty()) (void)w.write(a.body);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Seen::params() const { return base::parseQuery(rawQuery); }

std::optional<std::string> Seen::param(std::string_view name) const {
  for (auto& [k, v] : params())
    if (k == name) return v;
  return std::nullopt;
}

std::string Seen::var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

base::Json Seen::json() const {
  auto j = base::parseJSON(body);
  return j ? *j : base::Json();
}

Answer Answer::json(const base::Json& v, int status) {
  Answer a;
  a.status = status;
  a.body = base::dumpJSON(v);
  return a;
}

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "text/plain; charset=utf-8";
  return a;
}

// Below 300 the number itself is dropped: the kind stays Own, and the status sent is whichever one
// the route's function gives.
Step::Step(int status) {
  if (status < 300) return;
  kind = Kind::Answer;
  answer.status = status;
  answer.body = "{}";
}

Step Step::cut() {
  Step s;
  s.kind = Kind::Cut;
  return s;
}

Step Step::oversize(size_t bytes) {
  Step s;
  s.kind = Kind::Oversize;
  s.bytes = bytes;
  return s;
}

// Owned by routes_ and shared with whoever is using it. pattern and names are set once, when
// route() creates it; the rest can change while handler threads read it, hence the mutex.
struct FakeService::Route {
  std::string pattern;
  std::vector<std::string> names;
  std::mutex mu;  // the members below
  Compute fn;
  std::deque<Step> script;
  base::Duration delay{};
};

FakeService::FakeService(base::Clock* clock, bool bothFamilies) : clock_(clock) {
  // Has to come before the server starts, because a request may arrive at once and serve()
  // dereferences this table.
  mux_.store(std::make_shared<const http::Mux>());
  http::ServerOptions opt;
  opt.errorLog = [](std::string_view) {};  // a cut answer is logged as a crash: not news here
  server_ = std::make_unique<http::testkit::TestServer>(
      [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }, std::move(opt), bothFamilies);
  // Copied so that base() and port() still answer after stop() has destroyed the server.
  base_ = server_->base();
  port_ = server_->port();
}

// Takes the server down while the routes, log and locks its handlers use still exist. Calling
// stop() earlier does no harm, as resetting an empty pointer does nothing.
FakeService::~FakeService() { stop(); }

void FakeService::stop() { server_.reset(); }

std::string FakeService::base() const { return base_; }
std::string FakeService::localBase() const { return "http://localhost:" + std::to_string(port_); }
uint16_t FakeService::port() const { return port_; }

std::shared_ptr<FakeService::Route> FakeService::route(const std::string& pattern) {
  std::lock_guard lk(mu_);
  // For a new pattern this inserts an empty pointer, filled in under the same lock. A route first
  // named by script() or delay() therefore answers 200 with {} until on() gives it a function.
  auto& r = routes_[pattern];
  if (!r) {
    r = std::make_shared<Route>();
    r->pattern = pattern;
    r->names = wildcards(pattern);
    r->fn = [](const Seen&) { return Answer::json(base::Json::object()); };
  }
  return r;
}

void FakeService::rebuild() {
  auto mux = std::make_shared<http::Mux>();
  // Held until the new table is stored, so of two rebuilds at once the one that saw fewer routes
  // cannot overwrite the other.
  std::lock_guard lk(mu_);
  for (auto& [pattern, r] : routes_) {
    std::weak_ptr<Route> weak = r;
    mux->route(pattern, [this, weak](http::ResponseWriter& w, http::Request& req) {
      // The pointer form of any_cast gives null on a wrong type instead of throwing. serve() puts
      // the value there under the same name and type, and both must stay in step.
      auto* seen = std::any_cast<Seen>(req.value("fake.seen"));
      if (auto rt = weak.lock(); rt && seen) answer(w, req, *rt, *seen);
    });
  }
  mux_.store(std::move(mux));
}

void FakeService::on(const std::string& pattern, Answer a) {
  on(pattern, [a = std::move(a)](const Seen&) { return a; });
}

void FakeService::on(const std::string& pattern, Compute fn) {
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // Asked before route() adds the entry. Only a new pattern needs a new table, and the function
    // is set before this call publishes it.
    fresh = !routes_.contains(pattern);
  }
  auto r = route(pattern);
  {
    std::lock_guard lk(r->mu);
    r->fn = std::move(fn);
  }
  if (fresh) rebuild();
}

void FakeService::fallback(http::Handler h) {
  std::lock_guard lk(mu_);
  fallback_ = std::make_shared<const http::Handler>(std::move(h));
}

void FakeService::script(const std::string& pattern, std::vector<Step> steps) {
  bool fresh;
  {
    std::lock_guard lk(mu_);
    fresh = !routes_.contains(pattern);
  }
  auto r = route(pattern);
  {
    std::lock_guard lk(r->mu);
    // Steps are appended, so a second call extends whatever is left of the first.
    for (auto& s : steps) r->script.push_back(std::move(s));
  }
  if (fresh) rebuild();
}

void FakeService::delay(const std::string& pattern, base::Duration d) {
  bool fresh;
  {
    std::lock_guard lk(mu_);
    fresh = !routes_.contains(pattern);
  }
  auto r = route(pattern);
  {
    std::lock_guard lk(r->mu);
    r->delay = d;
  }
  if (fresh) rebuild();
}

void FakeService::serve(http::ResponseWriter& w, http::Request& r) {
  Seen seen;
  seen.method = r.method;
  seen.path = r.path;
  seen.rawQuery = r.rawQuery;
  seen.headers = r.headers;
  seen.remote = r.remoteAddr;
  // Reads up to 64 << 20 = 67108864 bytes; when reading fails, the body is logged as empty.
  if (auto body = r.readAll(size_t(64) << 20)) seen.body = std::move(*body);
  r.setBodyText(seen.body);  // for a handler that reads it again
  seen.at = clock_->mono();

  // One table serves both the match for the log and the dispatch at the end, so a rebuild in
  // between cannot make the logged pattern differ from the route that answers.
  auto mux = mux_.load();
  auto m = mux->match(r);
  if (m.handler) {
    seen.pattern = m.pattern;
    for (auto& n : wildcards(m.pattern)) seen.vars[n] = std::string(r.pathValue(n));
  }
  std::shared_ptr<const http::Handler> fallback;
  {
    std::lock_guard lk(mu_);
    // Logged before the answer is made, so a client that has its answer will find its request
    // here, and waitForRequests() also sees requests whose answer is delayed or cut.
    log_.push_back(seen);
    fallback = fallback_;
  }
  logged_.notify_all();
  if (!m.handler && fallback) {
    (*fallback)(w, r);
    return;
  }
  r.setValue("fake.seen", std::move(seen));
  mux->serve(w, r);
}

void FakeService::answer(http::ResponseWriter& w, http::Request& r, Route& route, const Seen& seen) {
  // Starts as Kind::Own, so with an empty script the route's function answers.
  Step step;
  Compute fn;
  base::Duration wait{};
  {
    std::lock_guard lk(route.mu);
    if (!route.script.empty()) {
      step = std::move(route.script.front());
      route.script.pop_front();
    }
    // Copied so that it runs without the lock; a slow function then holds up neither the route's
    // other requests nor a test calling on().
    fn = route.fn;
    wait = route.delay;
  }
  // A step's delay replaces the route's and is not added to it: 2 s on the route and 5 s on the
  // step wait 5 s.
  if (step.delay > base::Duration::zero()) wait = step.delay;
  if (wait > base::Duration::zero() && r.ctx.waitFor(wait)) return;  // the client left

  switch (step.kind) {
    case Step::Kind::Own:
      writeAnswer(w, fn(seen));
      return;
    case Step::Kind::Answer:
      writeAnswer(w, step.answer);
      return;
    case Step::Kind::Cut:
      w.header().set("Content-Type", "application/json");
      // Announces 4096 bytes while only 12 follow, which lets the client tell a broken body from a
      // complete one.
      w.header().set("Content-Length", "4096");
      w.writeHeader(200);
      (void)w.write("{\"results\":[");
      (void)w.flush();
      // A crash after the answer began makes the server close the connection mid-body.
      throw std::runtime_error("connection cut by the test");
    case Step::Kind::Oversize: {
      w.header().set("Content-Type", "application/json");
      w.header().set("Content-Length", std::to_string(step.bytes));
      w.writeHeader(200);
      const std::string head = "{\"pad\":\"", tail = "\"}";
      // The head is 8 bytes and the tail 2, so 300000 leaves 299990 to fill: four chunks of 65536
      // and one of 37846. The comparison keeps the unsigned subtraction from wrapping.
      size_t fill = step.bytes > head.size() + tail.size() ? step.bytes - head.size() - tail.size() : 0;
      if (!w.write(head)) return;
      const std::string chunk(64 << 10, 'x');
      while (fill > 0) {
        size_t n = std::min(fill, chunk.size());
        if (!w.write(std::string_view(chunk).substr(0, n))) return;
        fill -= n;
      }
      (void)w.write(tail);
      return;
    }
  }
}

std::vector<Seen> FakeService::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

// "/a" finds requests by path and "GET /a" by route; an empty text finds those that no route took.
std::vector<Seen> FakeService::requests(std::string_view pathOrPattern) const {
  std::vector<Seen> out;
  std::lock_guard lk(mu_);
  for (auto& s : log_)
    if (s.path == pathOrPattern || s.pattern == pathOrPattern) out.push_back(s);
  return out;
}

size_t FakeService::count(std::string_view pathOrPattern) const { return requests(pathOrPattern).size(); }

std::optional<Seen> FakeService::last(std::string_view pathOrPattern) const {
  auto all = requests(pathOrPattern);
  if (all.empty()) return std::nullopt;
  return all.back();
}

void FakeService::clearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

bool FakeService::waitForRequests(size_t n, base::Duration limit) const {
  std::unique_lock lk(mu_);
  // The predicate is checked before waiting and after each wake-up, so requests already logged
  // count. The result is false if the limit passes first, and clearLog() starts the count again.
  return logged_.wait_for(lk, limit, [&] { return log_.size() >= n; });
}

}  // namespace brindel::testsupport
