// The Maintenance page's repairs on a selection and the deletion of source files.
#include "server/admin/detail/repairs.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/body.h"
#include "http/mux.h"
#include "meta/parse.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/films.h"
#include "server/ident/matching.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/library/stores.h"
#include "server/pipeline/normalize.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/tracks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

const console::Logger& maintLog() {
  static const console::Logger l{"maintenance"};
  return l;
}

// ---- Deleting source files ---------------------------------------------------------------------

// The source folders as stored, and their real paths (links resolved; empty when they cannot
// be read), resolved once for a whole deletion.
struct SourceRoots {
  // Runs in parallel with real: the same index in both vectors names the same source folder, and
  // realFolder relies on that pairing.
  std::vector<std::string> paths;
  std::vector<std::string> real;
  std::map<std::string, std::string> folders;  // a file's folder as given → its real path ("": none)
};
// Taken once per deletion, so the files of one call are checked against the same set of source
// folders, even if the sources table changes meanwhile.
SourceRoots rootsOf(App& app) {
  SourceRoots r;
  r.paths = db::queryCol<std::string>(*app.db, "SELECT path FROM sources ORDER BY id");
  for (const std::string& p : r.paths) {
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    // An unreadable source still gets an entry, an empty string, because skipping it would shift
    // the later real paths against their stored ones. realFolder passes over such entries.
    r.real.push_back(ec ? std::string() : real.string());
  }
  return r;
}

// The real folder the file may be removed from: the file is a regular file (not a link, a
// folder or a device; st is what lstat said of it) and the real path of its folder (links
// resolved) lies inside the real path of a source folder that holds the file as text. None
// otherwise.
std::optional<fs::path> realFolder(const fs::path& file, const fs::file_status& st, SourceRoots& roots) {
  // The status comes from lstat, so a symbolic link shows up as a link and is turned away here,
  // even when it points to a regular file.
  if (!fs::is_regular_file(st)) return std::nullopt;
  std::error_code ec;
  // The lookup and the insertion are one step: a folder met for the first time gets an empty entry
  // that is filled below. With 200 files in one folder the links are resolved once, and a folder
  // that could not be resolved is remembered as empty too.
  auto [at, fresh] = roots.folders.try_emplace(file.parent_path().string());
  if (fresh) {
    const fs::path real = fs::canonical(file.parent_path(), ec);
    at->second = ec ? std::string() : real.string();
  }
  if (at->second.empty()) return std::nullopt;
  const fs::path folder(at->second);
  for (size_t i = 0; i < roots.paths.size(); ++i) {
    // The stored path and the real path must match for the same source. A link that leads from one
    // source into another does not pass merely because its target lies in some source.
    if (roots.real[i].empty() || !mayDelete(file.string(), {roots.paths[i]})) continue;
    // Example: the source /m is a link to /disk/m. For /m/a/x.mkv the real folder is /disk/m/a,
    // inside /disk/m, and is returned. If /m/a were a link to /etc, the real folder /etc would lie
    // outside and the file would be refused. The equality covers files directly in the source
    // folder.
    if (folder == roots.real[i] || mayDelete(folder.string(), {roots.real[i]})) return folder;
  }
  return std::nullopt;
}

// The folder when it is left empty, lies inside a source folder and is none itself (nor a link
// to a folder); a folder that is not empty stays, silently.
void removeEmptiedFolder(const fs::path& folder, const std::vector<std::string>& roots) {
  if (!mayDelete(folder.string(), roots)) return;
  std::error_code ec;
  // The status is that of the path itself, so a link to a folder does not count as a folder and
  // stays. An error while reading it also leaves everything in place.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return;
  fs::remove(folder, ec);  // rmdir: a folder that still holds something stays
}

// What became of one file. deleteSources reports refused and failed back as kept; missing is not
// reported, since there is nothing left on the disk to delete.
enum class Gone { deleted, missing, refused, failed };

// Goes from cheap to strict: presence, then the path as text, then the real folder. The file is
// then looked at again through that real folder just before it is removed, since it may have
// changed between the first look and the removal. Only a failure of the removal itself is logged
// here; refusals are left to the caller's summary.
Gone deleteSource(const std::string& path, SourceRoots& roots) {
  std::error_code ec;
  const fs::path file(path);
  if (path.empty()) return Gone::missing;
  const fs::file_status st = fs::symlink_status(file, ec);
  // Tested before the permission checks, so a file that is already gone counts as missing even
  // when its path lies outside the sources.
  if (st.type() == fs::file_type::not_found) return Gone::missing;
  if (!mayDelete(path, roots.paths)) return Gone::refused;
  auto folder = realFolder(file, st, roots);
  if (!folder) return Gone::refused;
  // Removed through its real folder: a link swapped into the path meanwhile is not followed.
  const fs::path real = *folder / file.filename();
  if (!fs::is_regular_file(fs::symlink_status(real, ec)) || ec) return Gone::refused;
  if (!fs::remove(real, ec)) {
    // fs::remove returns false without an error when there was nothing to remove, which separates
    // a file that vanished from one that could not be deleted.
    if (!ec) return Gone::missing;  // gone meanwhile
    maintLog().warnf("{} not deleted: {}", path, ec.message());
    return Gone::failed;
  }
  maintLog().infof("{} deleted from the disk (its copy removed)", path);
  return Gone::deleted;
}

// ---- The actions -------------------------------------------------------------------------------

using Count = base::Result<int64_t>;
using Ids = std::vector<int64_t>;

// One job per id through queue; a failure to queue is logged and not counted.
int64_t queueEach(App& app, const Ids& ids, std::string_view kind, int priority) {
  int64_t n = 0;
  for (int64_t id : ids) {
    auto r = enqueue(app, kind, id, "", priority);
    if (r)
      ++n;
    else
      db::bestEffort(r);
  }
  return n;
}

// A work that does not exist or cannot be read counts as not a series.
bool isSeries(App& app, int64_t work) {
  std::string kind;
  return app.db->queryRow("SELECT kind FROM works WHERE id = ?", work).scan(kind) && kind == "series";
}

// The job belongs to the root work, not to the medium. Three selected episodes of one series
// therefore ask for the same root three times, and each accepted request adds one to the count.
// Media without a work are skipped.
Count autoFrames(App& app, const Ids& ids) {
  int64_t n = 0;
  for (int64_t id : ids) {
    const int64_t work = mediaWork(app, id);
    if (!work) continue;
    auto r = enqueue(app, "autoframes", rootWork(app, work), "", 800);
    if (r)
      ++n;
    else
      db::bestEffort(r);
  }
  return n;
}

// For a film the job goes to its root work. For an episode it goes to the episode's own work and
// then to the series as well, but the medium counts once: with episode 12 of series 5, jobs for 12
// and 5 are asked for and the count rises by one.
Count retakeFrames(App& app, const Ids& ids) {
  int64_t n = 0;
  for (int64_t id : ids) {
    const int64_t work = mediaWork(app, id);
    if (!work) continue;
    const int64_t root = rootWork(app, work);
    if (!isSeries(app, root)) {
      if (auto r = enqueue(app, "frames", root, "", 30); r) ++n;
      continue;
    }
    if (auto r = enqueue(app, "frames", work, "", 30); !r) continue;
    ++n;
    // The series' own job is an extra: if it cannot be queued, that is logged and the episode
    // still counts. It is not reached when the episode's job was refused.
    db::bestEffort(enqueue(app, "frames", root, "", 30));
  }
  return n;
}

// Stops at the first error and returns it instead of a count; the media handled before it keep
// what was done for them. A medium for which upgradeMedia reports false is passed over without
// being counted.
Count upgrade(App& app, const Ids& ids) {
  int64_t n = 0;
  for (int64_t id : ids) {
    auto r = upgradeMedia(app, id);
    if (!r) return base::fail(r.error());
    if (*r) ++n;
  }
  return n;
}

// The client is checked before the loop, so an installation without OpenSubtitles gets one clear
// refusal instead of a count of zero.
Count subsearch(App& app, const Ids& ids) {
  if (!osClient(app)) return base::fail(http::errStatus(400, "OpenSubtitles is not set up"));
  int64_t n = 0;
  for (int64_t id : ids) n += enqueueSubSearch(app, id) ? 1 : 0;
  return n;
}

// Queues the selection in a single call, so the count is the number of ids given, not a number of
// jobs reported back.
Count reidentify(App& app, const Ids& ids) {
  auto r = reidentifyJobs(app, "", ids);
  return r ? int64_t(ids.size()) : 0;
}

// Counts the media where keepOneSubPerSlot reports more than zero, not the tracks: a medium with
// three tracks affected adds one.
Count oneSub(App& app, const Ids& ids) {
  int64_t n = 0;
  for (int64_t id : ids) n += keepOneSubPerSlot(app, id) > 0 ? 1 : 0;
  return n;
}

// The ids travel as one JSON array in a single parameter, so the length of the selection does not
// change the statement. The count is the rows touched, so an id given twice counts once and an
// unknown id not at all.
Count colorsOK(App& app, const Ids& ids) {
  auto r = app.db->exec("UPDATE media SET colors_ok = 1 WHERE id IN (SELECT value FROM json_each(?))",
                        db::jsonString(ids));
  if (!r) return base::fail(r.error());
  return r->rowsAffected;
}

// The model an action needs: the use it is ready for ("stt": speech recognition) and the
// refusal while it is not.
struct ModelNeed {
  std::string_view use;
  std::string_view refusal;
};
// Doubles as the test for a model action: an action that gets a value here is routed to
// modelAction by maintenanceBatch and does not reach the table of actions.
std::optional<ModelNeed> modelNeedOf(std::string_view action) {
  if (action == "translate") return ModelNeed{"subtitles", "no language model is set up"};
  if (action == "transcribe") return ModelNeed{"stt", "speech recognition is not set up"};
  if (action == "read_subs") return ModelNeed{"ocr", "no model is set up to read picture subtitles"};
  if (action == "recognize") return ModelNeed{"subtitles", "no model is set up for subtitles"};
  if (action == "name_chapters" || action == "make_chapters")
    return ModelNeed{"chapters", "no model is set up to name chapters"};
  return std::nullopt;
}

// Checks readiness first, so nothing is queued for a model that is not set up. A seam that is not
// installed counts as not ready, which gives the caller the refusal text; a missing queueAI gives
// a count of zero.
Count modelAction(App& app, std::string_view action, const ModelNeed& need, const Ids& ids) {
  const AdminSeams& s = adminSeams(app);
  const bool ready = need.use == "stt" ? s.sttReady && s.sttReady(app) : s.modelReady && s.modelReady(app, need.use);
  if (!ready) return base::fail(http::errStatus(400, std::string(need.refusal)));
  return s.queueAI ? s.queueAI(app, action, ids) : Count(0);
}

using Action = Count (*)(App&, const Ids&);
// The actions that need no model, by the name the request sends. The transparent comparison lets a
// string_view be looked up without making a string. A new entry runs directly within the request
// unless batchJobKinds lists it too.
const std::map<std::string, Action, std::less<>>& actions() {
  static const std::map<std::string, Action, std::less<>> table = {
      {"qa", [](App& a, const Ids& ids) -> Count { return queueEach(a, ids, "qa", 900); }},
      {"renormalize", [](App& a, const Ids& ids) -> Count { return renormalize(a, ids); }},
      {"retry", [](App& a, const Ids& ids) -> Count { return retryEncode(a, ids); }},
      {"upgrade", upgrade},
      {"pre_encode",
       [](App& a, const Ids& ids) -> Count {
         auto& s = adminSeams(a);
         return s.preEncode ? s.preEncode(a, ids) : Count(0);
       }},
      {"reidentify", reidentify},
      {"subsearch", subsearch},
      {"auto_frames", autoFrames},
      {"retake_frames", retakeFrames},
      {"episode_pictures",
       [](App& a, const Ids& ids) -> Count {
         auto& s = adminSeams(a);
         return s.episodePictures ? s.episodePictures(a, ids) : 0;
       }},
      {"one_sub", oneSub},
      {"colors_ok", colorsOK},
      {"delete_copies", [](App& a, const Ids& ids) -> Count { return deleteExtraCopies(a, ids); }},
  };
  return table;
}

// ---- The route -----------------------------------------------------------------------------------

struct BatchBody {
  std::string action;
  Ids ids;
  std::vector<std::string> paths;
  bool disk = false;
  bool last = false;
};

// The first member of the wrong type ends the reading with its error. The route runs the action
// only after the whole body was read, so a malformed request has no partial effect.
base::Result<BatchBody> readBatch(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  BatchBody b;
  if (auto e = http::memberInto(*body, "action", "a text", b.action); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "ids", "a list of ids", b.ids); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "paths", "a list of paths", b.paths); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "disk", "true or false", b.disk); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "last", "true or false", b.last); !e) return base::fail(e.error());
  return b;
}

base::Result<base::Json> removalPreview(App& app, const Ids& ids) {
  base::Json lost = base::Json::array();
  for (const std::string& l : lostBy(app, ids)) lost.push_back(l);
  base::Json files = base::Json::array();
  for (const RemovalFile& f : removalFiles(app, ids)) files.push_back(f);
  base::Json parts = base::Json::array();
  for (const PartLost& p : partsLost(app, ids)) parts.push_back(p);
  return base::Json{{"lost", std::move(lost)}, {"files", std::move(files)}, {"parts", std::move(parts)}};
}

// The actions with an answer of their own shape are handled first, then those that run as a task,
// then the rest. An unknown name falls through to maintenanceBatch, which refuses it with a 400.
base::Result<base::Json> batch(App& app, const BatchBody& b) {
  if (b.action == "delete") {
    auto rm = removeCopies(app, b.ids, b.disk, b.last);
    if (!rm.done) return base::fail(rm.done.error());
    return base::Json{{"done", int64_t(b.ids.size())}, {"left", int64_t(rm.left.size())}};
  }
  if (b.action == "removal") return removalPreview(app, b.ids);
  if (b.action == "delete_left") {
    auto out = deleteLeft(app, b.paths);
    return base::Json{{"done", out.deleted}, {"left", out.left}};
  }
  if (b.action == "one_sub_lost") {
    int64_t tracks = 0;
    // Adds up tracks over the whole selection, unlike the action one_sub, whose count is of media.
    for (int64_t id : b.ids) tracks += int64_t(subsOverOne(app, id).second.size());
    return base::Json{{"tracks", tracks}};
  }
  const auto& kinds = batchJobKinds();
  if (auto k = kinds.find(b.action); k != kinds.end()) {
    // Only the task's name changes; maintenanceBatch still gets "reidentify", the name its table
    // knows.
    const std::string name = b.action == "reidentify" ? "identify" : b.action;
    App* a = &app;
    auto out = batchTask(
        app, name, 0, b.ids, [a, &b] { return maintenanceBatch(*a, b.action, b.ids); }, k->second);
    if (out.err) return base::fail(*out.err);
    return base::Json{{"done", out.count}, {"task", out.task}};
  }
  // Reached by one_sub, colors_ok and delete_copies, which are absent from batchJobKinds: their
  // work is done when the answer goes out, so it carries no task.
  auto n = maintenanceBatch(app, b.action, b.ids);
  if (!n) return base::fail(n.error());
  return base::Json{{"done", *n}};
}

}  // namespace

// Returns the paths that are still on the disk because they were refused or could not be removed.
// The work has three stages: the files, then the folders they left, then their rows in
// source_paths. A file that stays keeps its row.
std::vector<std::string> deleteSources(App& app, const std::vector<std::string>& paths) {
  SourceRoots roots = rootsOf(app);
  std::vector<std::string> kept, deleted;
  std::vector<fs::path> folders;  // of the files deleted, each once in the order met
  std::set<fs::path> met;
  for (const std::string& path : paths) {
    const Gone g = deleteSource(path, roots);
    if (g == Gone::refused || g == Gone::failed) kept.push_back(path);
    if (g != Gone::deleted) continue;
    deleted.push_back(path);
    // Normalizing the text makes different spellings meet: /m/a/../b/x.mkv and /m/b/y.mkv both
    // give /m/b, which is then tried once. Folders of files that were not deleted are not
    // collected.
    if (fs::path folder = fs::path(path).lexically_normal().parent_path(); met.insert(folder).second)
      folders.push_back(std::move(folder));
  }
  // Each folder once, after all of its files went: the ones left empty go.
  for (const fs::path& folder : folders) removeEmptiedFolder(folder, roots.paths);
  // The rows of the files deleted, in one statement.
  if (!deleted.empty())
    db::bestEffort(app.db->exec("DELETE FROM source_paths WHERE path IN (SELECT value FROM json_each(?))",
                                db::jsonString(deleted)));
  if (!kept.empty())
    maintLog().warnf(
        "{} not deleted from the disk: Brindel may not delete files there (their folders' rights), or the files are "
        "outside the sources",
        console::plural(int64_t(kept.size()), "file", "files"));
  return kept;
}

// Deletes files whose rows in source_paths no longer lead to a medium. Paths come from the
// request, so each is checked against the database and the sources before deleteSources sees it.
// Example: five paths with one repeated are four distinct; if three pass and one of those is
// refused, deleted is 2 and left is 2.
LeftOutcome deleteLeft(App& app, const std::vector<std::string>& paths) {
  std::vector<std::string> distinct = paths;
  std::sort(distinct.begin(), distinct.end());
  // Duplicates must go before the counting, since both results are derived from the sizes of these
  // lists.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto roots = db::queryCol<std::string>(*app.db, "SELECT path FROM sources ORDER BY id");
  std::vector<std::string> kept;
  for (const std::string& p : distinct) {
    int64_t known = 0;
    // A path passes when source_paths knows it and none of its rows has a fingerprint that a
    // medium still carries. With two rows for one path, a medium behind either of them is enough
    // to keep the file. A failed query also skips the path, which then counts as left.
    if (!app.db
             ->queryRow("SELECT EXISTS (SELECT 1 FROM source_paths WHERE path = ?1) AND NOT EXISTS ("
                        "SELECT 1 FROM source_paths sp JOIN media m ON m.fp = sp.fp WHERE sp.path = ?1)",
                        p)
             .scan(known) ||
        !known || !mayDelete(p, roots))
      continue;
    kept.push_back(p);
  }
  const auto notDeleted = deleteSources(app, kept);
  // Drops the remembered maintenance results, which could otherwise still show the files just
  // deleted.
  if (app.memo) forgetKept(app, {"maintenance"});
  LeftOutcome out;
  out.deleted = int64_t(kept.size() - notDeleted.size());
  out.left = int64_t(distinct.size()) - out.deleted;
  return out;
}


// The actions that batch runs as a task, each with the job kinds handed to batchTask. The three
// filled in below queue jobs under another name than their own: retake_frames, for example, queues
// "frames".
const std::map<std::string, std::vector<std::string>, std::less<>>& batchJobKinds() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kinds = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> m;
    for (const char* a : {"reidentify", "translate", "transcribe", "read_subs", "name_chapters", "make_chapters",
                          "recognize", "subsearch", "qa", "renormalize", "retry", "upgrade", "pre_encode"})
      m[a] = {};
    m["retake_frames"] = {"frames"};
    m["auto_frames"] = {"autoframes"};
    m["episode_pictures"] = {"autostill"};
    return m;
  }();
  return kinds;
}

// Runs one action on the selection and returns its count. Model actions are split off first
// because they share one readiness check and one queue; any name found in neither place is a 400.
base::Result<int64_t> maintenanceBatch(App& app, std::string_view action, const std::vector<int64_t>& ids) {
  if (auto need = modelNeedOf(action)) return modelAction(app, action, *need, ids);
  const auto& table = actions();
  auto it = table.find(action);
  if (it == table.end()) return base::fail(http::errStatus(400, "unknown action"));
  return it->second(app, ids);
}

// Registers through adminRoute. Reading and running are separate steps, and an error from either
// becomes the route's result.
void apiMaintenanceBatch(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/maintenance/batch", [a](http::Request& r) -> base::Result<base::Json> {
    auto b = readBatch(r);
    if (!b) return base::fail(b.error());
    return batch(*a, *b);
  });
}

}  // namespace brindel::server
