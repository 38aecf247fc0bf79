#include "server/core/app.h"

#include <cstdlib>
#include <filesystem>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/tools.h"
#include "http/events.h"
#include "http/origin.h"
#include "journal/journal.h"
#include "server/core/chain.h"
#include "server/core/loops.h"

namespace brindel::server {

namespace fs = std::filesystem;

App::App()
    : titleLocks(std::make_unique<db::KeyLocks>()),
      seriesLocks(std::make_unique<db::KeyLocks>()),
      mediaLocks(std::make_unique<db::KeyLocks>()),
      tools(std::make_shared<ff::Tools>()),
      ctx(ff::withTools(base::background(), tools)) {
  life->app = this;
  chain = std::make_unique<ChainHooks>();
}

App::~App() {
  // The job lanes run handlers with this App until they return, also when Close stopped
  // waiting for them: they end once the context is cancelled and their children are gone.
  cancel();
  if (waitLanes) waitLanes(*this);
  // Uncounted tasks that come late find no App; one that is using it is waited for.
  std::unique_lock lk(life->mu);
  life->app = nullptr;
  life->idle.wait(lk, [this] { return life->leases == 0; });
}

AppLease::AppLease(std::shared_ptr<AppLife> life) : life_(std::move(life)) {
  std::lock_guard lk(life_->mu);
  app_ = life_->app;
  if (app_) ++life_->leases;
}

AppLease::~AppLease() {
  if (!app_) return;
  std::lock_guard lk(life_->mu);
  if (--life_->leases == 0) life_->idle.notify_all();
}

ChainHooks& chainHooks(App& app) { return *app.chain; }

std::string defaultDataDir() {
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  if (auto d = env("BRINDEL_DATA"); !d.empty()) return d;
  if (auto d = env("APPDATA"); !d.empty()) return (fs::path(d) / "Brindel").string();
  if (auto d = env("XDG_DATA_HOME"); !d.empty()) return (fs::path(d) / "brindel").string();
  return (fs::path(env("HOME")) / ".local/share/brindel").string();
}


JournalSettings journalSettings(App& app) {
  JournalSettings s;
  base::Json j;
  if (app.db && db::getSetting(*app.db, "journal", j) && j.is_object()) {
    base::readMember(j, "max_mb", s.maxMB);
    base::readMember(j, "debug", s.debug);
  }
  if (s.maxMB < 2) s.maxMB = 100;
  return s;
}

void applyJournalSettings(App& app) {
  if (!app.db) return;
  auto s = journalSettings(app);
  const char* dbg = std::getenv("BRINDEL_DEBUG_FF");
  console::setDebug(s.debug || (dbg && *dbg));
  if (app.journal) app.journal->setMax(s.maxMB * 1048576);
}


}  // namespace brindel::server
