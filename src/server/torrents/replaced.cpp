// What the replacement of superseded copies asks of the downloads, and the hook through which
// the downloads delete the files kept for their sharing once it ends.
#include <mutex>
#include <optional>
#include <string>

#include "db/db.h"
#include "server/core/app.h"
#include "server/indexers/replace.h"
#include "server/indexers/seams.h"
#include "server/torrents/add.h"
#include "server/torrents/detail/state.h"

namespace brindel::server {

namespace {

// The two columns that together locate a download on disk: its folder and the name of its file or
// directory in it.
struct RowFiles {
  std::string path, name;
};

// An id without a row gives nullopt, which the hooks below turn into "nothing placed".
std::optional<RowFiles> filesOf(App& app, std::string_view id) {
  RowFiles f;
  if (!app.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(f.path, f.name)) return std::nullopt;
  return f;
}

}  // namespace

void installReplaced(App& app) {
  auto& s = replaceSeams(app);
  s.torrentOf = [](App& a, std::string_view fp) -> std::optional<HeldBy> {
    auto t = torrentOf(a, fp);
    if (!t) return std::nullopt;
    return HeldBy{t->id, t->files};
  };
  // The torrents lock is held for the whole of `step` and released also when it throws.
  s.torrentsLocked = [](App& a, const std::function<void()>& step) {
    std::lock_guard lk(torrentsOf(a).torrentsMu);
    step();
  };
  // The row alone does not suffice: `placed` must confirm it before a path is given out. Folder
  // "/data/tv" and name "Show" give "/data/tv/Show".
  s.placedFiles = [](App& a, std::string_view id) -> std::optional<std::string> {
    auto f = filesOf(a, id);
    if (!f || !placed(a, id, f->path, f->name)) return std::nullopt;
    return f->path + "/" + f->name;
  };
  // Row and placement are checked anew here, since either may have changed after an earlier
  // `placedFiles` answer.
  s.removePlaced = [](App& a, std::string_view id) -> base::Result<void> {
    auto f = filesOf(a, id);
    if (!f || !placed(a, id, f->path, f->name)) return base::fail(base::ErrorKind::NotFound, "not placed");
    return removePlaced(id, f->path, f->path + "/" + f->name);
  };
  s.onlyUnder = [](App& a, std::string_view folder) { return onlyUnder(a, folder); };
  s.forgetUnder = [](App& a, std::string_view folder) { forgetUnder(a, folder); };
  torrentsOf(app).discardShared = [](App& a, std::string_view id) { discardShared(a, id); };
}

}  // namespace brindel::server
