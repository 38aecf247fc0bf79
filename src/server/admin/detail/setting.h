// Reading one member of a setting, for the administration's reports and status.
#pragma once

#include <string_view>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/core/app.h"

namespace brindel::server {

// A setting's member read as a value; the default when the setting or the member is missing
// or unreadable.
template <class T>
T settingMember(App& app, std::string_view key, std::string_view member, T def) {
  base::Json j;
  if (!app.db || !db::getSetting(*app.db, key, j) || !j.is_object()) return def;
  T v = def;
  return base::readMember(j, member, v) ? v : def;
}

}  // namespace brindel::server
