#include "server/core/encodercaps.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "ff/tools.h"
#include "norm/report.h"
#include "server/core/app.h"
#include "server/core/detail/encodercaps.h"

namespace brindel::server {

namespace caps_state {

norm::Capabilities runDetection(App& app, const std::string& workDir, const norm::Capabilities* prev) {
  if (app.capsDetector) return app.capsDetector(app, workDir, prev);
  norm::DetectOptions opt;
  opt.clock = app.clock;
  return norm::detectAndReport(app.ctx, workDir, prev, opt);
}

constexpr auto kFreshFor = std::chrono::seconds(604800);
constexpr auto kAgainAfter = std::chrono::minutes(10);

// After a result with inconclusive tests: one forced detection 10 minutes later, unless the
// root context ends first. The wait is not counted among the server's tasks (it ends by
// itself); the detection it starts is, so that a stop waits for it to let go of the
// database.
void detectAgainLater(App& app) {
  auto hold = std::make_shared<base::DoneCallback>();
  auto timer = app.clock->afterFunc(kAgainAfter, [&app, hold] {
    if (app.ctx.done()) return;
    app.wg.go("encoder detection again", [&app] {
      try {
        if (!app.ctx.done()) detectCaps(app, true);
      } catch (...) {
        console::warnf("encoder detection crashed: {}", base::currentExceptionText());
      }
    });
  });
  *hold = app.ctx.onDone([timer] { timer->stop(); });
}

constexpr const char* kVersionKey = "ffmpeg_version";

// The stored file identity and version word; empty texts when absent or malformed.
std::pair<std::string, std::string> storedVersion(App& app) {
  base::Json j;
  if (!app.db || !db::getSetting(*app.db, kVersionKey, j) || !j.is_object()) return {};
  auto file = j.find("file");
  auto word = j.find("version");
  if (file == j.end() || word == j.end() || !file->is_string() || !word->is_string()) return {};
  return {file->get<std::string>(), word->get<std::string>()};
}

// The version word of the located ffmpeg from the setting, when it was read from the same
// file: the banner and the re-use check then need not run ffmpeg.
void recallVersion(App& app) {
  auto [file, word] = storedVersion(app);
  if (!file.empty() && file == ff::ffmpegIdentity(app.ctx)) ff::knowVersion(app.ctx, file, word);
}

// Stores the version word with the file it belongs to when either changed.
void keepVersion(App& app) {
  if (!app.db || app.ctx.done()) return;
  std::string file = ff::ffmpegIdentity(app.ctx);
  std::string word = ff::version(app.ctx);
  if (file.empty() || word == "unknown") return;
  if (storedVersion(app) == std::pair{file, word}) return;
  db::bestEffort(db::setSetting(*app.db, kVersionKey, base::Json{{"file", file}, {"version", word}}));
}

}  // namespace caps_state

CapsPtr caps(App& app) {
  if (auto c = app.caps.load()) return c;
  return detectCaps(app, false);
}

CapsPtr detectCaps(App& app, bool force) {
  std::lock_guard lk(app.capsMu);
  // Those in force.
  CapsPtr current = app.caps.load();
  if (current && !force) return current;

  // Those stored.
  std::optional<norm::Capabilities> stored;
  if (app.db) {
    if (auto text = db::settingJSON(*app.db, "caps")) {
      if (auto c = norm::parseCapabilities(*text)) stored = std::move(*c);
    }
  }

  // Re-used while they hold.
  if (!force && stored && stored->rev == norm::kCapsRev && stored->unsure.empty() &&
      app.clock->now() - stored->tested.at < caps_state::kFreshFor && stored->ffmpeg == ff::version(app.ctx)) {
    auto c = std::make_shared<const norm::Capabilities>(std::move(*stored));
    app.caps.store(c);
    norm::reportCached(*c);
    caps_state::keepVersion(app);
    return c;
  }

  // A detection that may keep what the previous record proved.
  const norm::Capabilities* prev = current ? current.get() : (stored ? &*stored : nullptr);
  std::string workDir = (std::filesystem::path(app.cfg.dataDir) / "tmp").string();
  auto result = std::make_shared<const norm::Capabilities>(caps_state::runDetection(app, workDir, prev));
  app.caps.store(result);
  // A detection cut short by a stop proved nothing: it is not kept for the next start.
  if (app.ctx.done()) return result;
  if (app.db) db::bestEffort(db::setSetting(*app.db, "caps", *result));
  caps_state::keepVersion(app);

  // Inconclusive tests: once more, later.
  if (!result->unsure.empty()) caps_state::detectAgainLater(app);
  return result;
}

}  // namespace brindel::server
