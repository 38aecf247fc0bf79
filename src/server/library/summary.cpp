/*
 * Prints to the console how much room the server has and where it reads from: one row per store
 * with its state, headed by the sum of free space, then one row per source folder. A list that
 * cannot be read is treated as an empty one, so a failed read looks the same as having none.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "console/console.h"
#include "server/library/sources.h"
#include "server/library/stores.h"

namespace brindel::server {

void logStorage(App& app) {
  std::vector<Store> stores = listStores(app).value_or(std::vector<Store>{});
  if (stores.empty()) {
    console::infof("Stores: none yet");
  } else {
    int64_t free = 0;
    std::string rows;
    for (const Store& s : stores) {
      std::string state;
      // The first matching state wins, so a store that is both disabled and offline shows only as
      // disabled.
      if (!s.enabled) {
        state = console::dim("disabled");
      } else if (!s.online) {
        state = console::red("offline");
      } else if (::access(s.path.c_str(), W_OK) != 0) {
        state = console::red("not writable (its rights)");
      } else if (s.full) {
        state = console::yellow("full");
        if (s.maxSize >= 1) state += console::dim(" (at most " + console::bytes(s.maxSize) + ")");
      } else {
        state = console::bytes(s.free) + " free";
        if (s.active) state += console::dim(" · writing here");
        // Only an enabled, online, writable store that is not full adds to the total in the
        // heading.
        free += s.free;
      }
      rows += (rows.empty() ? "" : "\n") + console::row(s.path, state);
    }
    console::infof("Stores: {}, {} free\n{}", console::plural(int64_t(stores.size()), "store", "stores"),
                   console::bytes(free), rows);
  }

  std::vector<Source> sources = listSources(app).value_or(std::vector<Source>{});
  // Without sources nothing more is printed, whereas missing stores get a line of their own.
  if (sources.empty()) return;
  std::string rows;
  for (const Source& s : sources) {
    std::string state;
    if (!s.enabled) {
      state = console::dim(s.mode + " · disabled");
    } else if (s.online) {
      state = s.mode + console::dim(s.lastScan == 0 ? " · not scanned yet" : " · " + console::plural(s.files, "file", "files"));
      if (s.readOnly > 0 || s.unreadable > 0)
        state += " · " + console::yellow(fmt::format("{} folders read-only, {} unreadable (their rights)", s.readOnly,
                                                     s.unreadable));
    } else {
      state = s.mode + " · " + console::yellow("offline");
    }
    rows += (rows.empty() ? "" : "\n") + console::row(s.path, state);
  }
  console::infof("Sources: {}\n{}", console::plural(int64_t(sources.size()), "folder", "folders"), rows);
}

}  // namespace brindel::server
