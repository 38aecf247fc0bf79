/*
 * Looks up the newest release, logs it when it is newer than the running version, and keeps the
 * reading in the setting latest_release. After a kept reading, lookLatest waits 23 hours before
 * the next one. newerRelease only compares the kept reading with the running version, so it never
 * fetches anything. Lookups take turns on a lock, so one that had to wait finds the time just
 * stored and stops there.
 */
#include "server/admin/detail/latest.h"

#include "server/admin/detail/admin.h"

#include <chrono>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {

constexpr int64_t kGate = 23 * 3600;  // seconds between two readings of the manifest

std::optional<KeptRelease> kept(App& app) {
  base::Json j;
  if (!db::getSetting(*app.db, "latest_release", j) || !j.is_object()) return std::nullopt;
  KeptRelease k;
  base::readMember(j, "version", k.info.version);
  base::readMember(j, "date", k.info.date);
  base::readMember(j, "notes", k.info.notes);
  base::readMember(j, "at", k.at);
  return k;
}

}  // namespace

void lookLatest(App& app) {
  AdminState& st = adminOf(app);
  if (st.version == "dev") return;
  std::lock_guard turn(st.lookTurn);
  const int64_t now = jobNow(app);
  const auto before = kept(app);
  if (before && now - before->at < kGate) return;

  auto [ctx, cancel] = base::withTimeout(app.ctx, std::chrono::seconds(60));
  auto info = latest::latest(ctx);
  cancel();
  if (!info) {
    console::debugf("The latest version of Brindel could not be read: {}", info.error());
    return;
  }
  // A release already kept was announced by an earlier reading, so each later one stays silent
  // until the version changes.
  if (latest::newer(info->version, st.version) && (!before || before->info.version != info->version))
    console::Logger{"update"}.infof("Brindel {} is available (this one is {}): {}", info->version, st.version,
                                    info->notes);
  // Reached only after a successful reading: a failed one leaves the old time in place, so the
  // next call tries again.
  db::bestEffort(db::setSetting(
      *app.db, "latest_release",
      base::Json{{"version", info->version}, {"date", info->date}, {"notes", info->notes}, {"at", now}}));
}

std::optional<KeptRelease> newerRelease(App& app) {
  auto k = kept(app);
  if (!k || !latest::newer(k->info.version, adminOf(app).version)) return std::nullopt;
  return k;
}

}  // namespace brindel::server
