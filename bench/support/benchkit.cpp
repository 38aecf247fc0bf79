/*
 * Sets up and tears down the Apps that benches measure, serves one over loopback HTTP, and reduces
 * timings to medians and counters. TempApp and NewApp each tie an App to a folder from freshDir,
 * while benchApp uses the folder its caller gives and leaves it in place. A setup step that fails
 * throws, except the stored setting in benchApp, whose result is dropped. Served borrows an App,
 * so that App must outlive the call to stop.
 */
#include "support/benchkit.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/users.h"
#include "server/core/memo.h"
#include "server/web/http.h"

namespace brindel::benchkit {

double threadCPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

namespace fs = std::filesystem;

// The process id keeps concurrent runs apart; the same name used twice in one process empties the
// first folder.
fs::path freshDir(std::string_view name) {
  fs::path dir = fs::temp_directory_path() / ("brindel-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TempApp::TempApp(std::string_view name) : dir(freshDir(name)) {
  app.cfg.dataDir = dir.string();
  server::installMemo(app);
  auto d = db::open((dir / "brindel.db").string());
  if (!d) throw std::runtime_error(d.error().message());
  app.db = *d;
}

TempApp::~TempApp() {
  if (app.db) (void)app.db->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

NewApp::NewApp(std::string_view name, server::Config cfg) : dir(freshDir(name)) {
  cfg.dataDir = dir.string();
  auto made = server::makeNew(cfg);
  if (!made) throw std::runtime_error("New: " + made.error().message());
  app = std::move(*made);
}

// The App is closed and destroyed before its data folder goes. The error_code overload keeps a
// failed removal from throwing out of the destructor.
NewApp::~NewApp() {
  if (app) server::close(*app);
  app.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void Served::start(server::App& app) {
  app_ = &app;
  server::start(app);
  srv_ = server::httpServer(app);
  // Listening comes before the thread starts, so addr() below can give the port the system picked
  // for 0.
  if (!srv_->listen("127.0.0.1:0")) throw std::runtime_error("listen");
  serving_ = std::thread([this] { (void)srv_->serve(); });
  base = "http://" + srv_->addr();
}

// Safe to repeat: after the first call srv_ is null and the thread is no longer joinable, so the
// destructor's call does nothing.
void Served::stop() {
  if (srv_) server::shutdown(*app_, *srv_);
  if (serving_.joinable()) serving_.join();
  srv_.reset();
}

void admitTestViewer(server::App& app, std::string role) {
  server::chainHooks(app).withUser = [role](http::Handler next) {
    return [next, role](http::ResponseWriter& w, http::Request& r) {
      if (!r.header("X-Test-User").empty()) {
        auto u = std::make_shared<server::User>();
        u->id = 1;
        u->role = role;
        server::setRequestUser(r, {u, u, false});
      }
      next(w, r);
    };
  };
}

// A failed query counts as 0 rows, just like an empty result.
size_t drain(db::Result<db::Rows> rows) {
  size_t n = 0;
  if (rows)
    while (rows->next()) ++n;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // An even count gives the upper of the two middle values: 1, 2, 3, 4 gives index 2, so 3.
  return v[v.size() / 2];
}

double medianTime(int runs, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(std::move(t));
}

void report(benchmark::State& state, const Pair& p, const char* firstName, const char* secondName, double scale) {
  state.counters[firstName] = p.first * scale;
  state.counters[secondName] = p.second * scale;
  // The ratio is taken before scaling, and is 0 when the second time is 0.
  state.counters["ratio"] = p.second > 0 ? p.first / p.second : 0;
}

std::unique_ptr<server::App> benchApp(const fs::path& dataDir, std::shared_ptr<const db::StatementTiming> timing) {
  server::Config cfg;
  cfg.dataDir = dataDir.string();
  cfg.listen = "127.0.0.1:0";
  cfg.timing = std::move(timing);
  auto a = server::makeNew(cfg);
  if (!a) throw std::runtime_error(a.error().message());
  auto app = std::move(*a);
  app->detectCaps = nullptr;
  (void)db::setSetting(*app->db, "onboarding", base::Json{{"step", "done"}, {"completed", true}});
  return app;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace brindel::benchkit
