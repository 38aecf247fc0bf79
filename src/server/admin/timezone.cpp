/*
 * Finds the zone the server is set to, the one the process runs in and the one the machine names,
 * and serves all three to the admin. Names are checked with knownZone before use, and an unknown
 * one falls through to the next source. A PUT changes the stored setting alone; applyZone is what
 * alters the environment, for the whole process at once.
 */
#include "server/admin/timezone.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <date/tz.h>
#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "server/accounts/screentime.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

std::string systemZoneFrom(std::string_view tzEnv, std::string_view localtimeTarget) {
  if (tzEnv.starts_with(':')) tzEnv.remove_prefix(1);
  if (!tzEnv.empty() && knownZone(tzEnv)) return std::string(tzEnv);
  auto at = localtimeTarget.find("zoneinfo/");
  if (at != std::string_view::npos) {
    // For "/usr/share/zoneinfo/posix/Europe/Berlin" the part after the nine characters of
    // "zoneinfo/" is "posix/Europe/Berlin", and dropping the prefix leaves "Europe/Berlin".
    std::string_view z = localtimeTarget.substr(at + 9);
    for (std::string_view pre : {"posix/", "right/"})
      if (z.starts_with(pre)) {
        z.remove_prefix(pre.size());
        break;
      }
    if (knownZone(z)) return std::string(z);
  }
  return "";
}

std::string systemZone() {
  const char* tz = std::getenv("TZ");
  std::error_code ec;
  // Where the path is missing or a plain file instead of a link, ec is set and only TZ can name
  // the zone.
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  return systemZoneFrom(tz ? tz : "", ec ? std::string() : target.string());
}

std::string serverZone(App& app) {
  std::string z;
  // Checked again on reading, so a stored name that this machine's zone data lacks is passed over.
  if (app.db && db::getSetting(*app.db, "timezone", z) && knownZone(z)) return z;
  return systemZone();
}

std::string appliedZone() {
  const char* tz = std::getenv("TZ");
  std::string_view z = tz ? tz : "";
  if (z.starts_with(':')) z.remove_prefix(1);
  if (knownZone(z)) return std::string(z);
  return systemZone();
}

base::Result<void> setServerZone(App& app, std::string_view name) {
  if (!knownZone(name)) return base::fail(http::errStatus(400, "unknown time zone"));
  return db::setSetting(*app.db, "timezone", base::Json(std::string(name)));
}

bool applyZone(const std::string& zone) {
  // Tested before the environment is touched, so a refused name leaves the current zone in force.
  if (!knownZone(zone)) return false;
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  return true;
}

namespace {

base::Json zoneView(App& app) {
  return base::Json{{"zone", serverZone(app)}, {"applied", appliedZone()}, {"system", systemZone()}};
}

}  // namespace

void apiTimezone(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  App* a = &app;
  adminRoute(mux, "GET /api/admin/timezone", [a](http::Request&) -> Out { return zoneView(*a); });
  adminRoute(mux, "PUT /api/admin/timezone", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto zone = http::memberOf<std::string>(*body, "zone", "a text");
    if (!zone) return base::fail(zone.error());
    if (auto s = setServerZone(*a, zone->value_or("")); !s) return base::fail(s.error());
    return zoneView(*a);
  });
}

}  // namespace brindel::server
