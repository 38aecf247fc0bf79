// The import state of an App.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

#include "server/import/import.h"

namespace brindel::server {

struct importState {
  std::mutex readMu;  // held for a whole read, and to drop the cached one
  std::shared_ptr<const jfRaw> cached;
  std::string cachedURL, cachedKey;
  std::mutex settingsMu;  // jfUpdate's read, change and store of the setting "jellyfin"
  jfSeams seams;
};

namespace import_detail {
// The App's import state (made by installImport at New).
importState& stateOf(App& app);
// A string member of an object; "" when absent or of another type.
std::string textOf(const base::Json& j, std::string_view k);
// Fills the identify job's seam for the hints of this import.
void installImportIdentify(App& app);
}

}  // namespace brindel::server
