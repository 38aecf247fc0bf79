/*
 * Records encoded media that already lie in a store's folders, and removes surplus copies of them.
 * jobAdopt walks the folders of one store and gives each to adoptMedia, which reads source.json
 * and the stem files, then writes the media and its stems in one transaction and the pass counts
 * with follow-up jobs in a second. A media whose stems are all in other stores gets a store_copies
 * row instead. deleteExtraCopies works from those rows, and deletes a folder only after playsFrom
 * has found the recorded stems on disk.
 */
#include "server/library/detail/adopt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/atomicfile.h"
#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "meta/parse.h"
#include "mp4/index.h"
#include "norm/profile.h"
#include "mp4/indexjson.h"
#include "pack/pack.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/core/encodings.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace adopt_impl {

std::string extOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
}

// The files directly in the folder, in name order; none when it cannot be listed.
std::optional<std::vector<std::pair<std::string, int64_t>>> filesIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::pair<std::string, int64_t>> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "source.json") continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(std::move(name), int64_t(st.st_size));
  }
  ::closedir(dir);
  // readdir promises no order; sorting fixes the order of the stem rows, and with it which stem
  // names the profile in adoptMedia.
  std::sort(out.begin(), out.end());
  return out;
}

// The stem files of the folder worth adopting; a rendition cut short against the source's
// duration is left out. longest: the longest audio or video duration seen.
std::vector<FoundStem> foundStems(const std::string& folder, std::string_view fp, const SourceInfo& src,
                                  double& longest) {
  std::vector<FoundStem> out;
  auto files = filesIn(folder);
  if (!files) return out;
  for (const auto& [name, size] : *files) {
    auto d = parseStemName(name);
    if (!d) continue;
    FoundStem f;
    f.d = *d;
    f.rel = "media/" + std::string(fp) + "/" + name;
    f.size = size;
    f.codec = d->codec;
    const std::string ext = extOf(name);
    const std::string path = base::joinPath(folder, name);
    if (ext == "mp4") {
      auto idx = mp4::indexFile(path);
      // An mp4 whose index cannot be read is not adopted at all, whereas a trick pack with an
      // unreadable header is kept, just without an index.
      if (!idx) continue;
      f.codec = idx->codec;
      f.w = idx->width;
      f.h = idx->height;
      auto bw = idx->bandwidth();
      f.peak = bw.peak;
      f.avg = bw.avg;
      if (d->kind == "audio" || d->kind == "video") {
        double dur = idx->seconds(idx->duration);
        longest = std::max(longest, dur);
        // The tolerance is 1% of the source but at least 3 s: a source of 7200 s accepts 7128 s
        // and more, one of 100 s accepts 97 s and more. With an unknown source duration nothing is
        // left out here, and adoptMedia falls back on longest.
        if (src.duration > 0 && dur < src.duration - std::max(3.0, src.duration / 100)) continue;
      }
      f.idx = mp4::indexJSON(*idx);
    } else if (ext == "pack" && d->kind == "trick") {
      if (auto r = pack::FileReader::open(path))
        if (auto h = pack::readHeader(*r); h && !h->meta.empty()) f.idx = h->meta;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Passes done: consecutive passes from 0 among the stems of the source, and none unless
// pass 0 holds both a video and an audio stem.
int passesDone(const std::map<int, std::set<std::string>>& kinds) {
  // Passes {0, 1, 3} count as 2, for the gap at 2 ends the run. After pass 0 a single stem of any
  // kind is enough to count a pass.
  auto first = kinds.find(0);
  if (first == kinds.end() || !first->second.count("video") || !first->second.count("audio")) return 0;
  int n = 0;
  while (kinds.count(n)) ++n;
  return n;
}

}  // namespace adopt_impl

std::string adoptMedia(App& app, const Store& store, std::string_view fpView) {
  using namespace adopt_impl;
  const std::string fp(fpView);
  db::DB& d = *app.db;
  int64_t mediaId = 0, here = 0, all = 0;
  bool exists = static_cast<bool>(d.queryRow("SELECT m.id, (SELECT COUNT(*) FROM stems t WHERE t.media_id = m.id AND "
                                             "t.store_id = ?), (SELECT COUNT(*) FROM stems t WHERE t.media_id = m.id) "
                                             "FROM media m WHERE m.fp = ?",
                                             store.id, fp)
                                      .scan(mediaId, here, all));
  // Stems recorded in this store mean the folder was handled before, so a repeated adoption leaves
  // it alone.
  if (exists && here > 0) return "known";

  const std::string folder = base::joinPath(store.path, "media/" + fp);
  SourceInfo src;
  if (auto text = base::readFile(base::joinPath(folder, "source.json")))
    if (auto s = readSourceInfo(*text)) src = *s;

  double longest = 0;
  std::vector<FoundStem> stems = foundStems(folder, fp, src, longest);
  if (stems.empty()) return "empty";
  useStore(app, store.path);
  const int64_t now = jobNow(app);

  // here is 0 at this point, so the stems of the media belong to other stores. The folder is noted
  // with the total size of the stems found, no stem rows are added, and a folder noted before
  // keeps its found_at.
  if (exists && all > 0) {
    int64_t bytes = 0;
    for (const auto& s : stems) bytes += s.size;
    db::bestEffort(d.exec("INSERT INTO store_copies(store_id, fp, size, found_at) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT(store_id, fp) DO UPDATE SET size = excluded.size",
                          store.id, fp, bytes, now));
    return "copy";
  }

  const double duration = src.duration > 0 ? src.duration : longest;
  // Without a recorded source name the fingerprint stands in, so rel_path is filled either way.
  // Backslashes become slashes before the parsing, so that S\E.mkv reads as S/E.mkv.
  const std::string name = src.source.empty() ? fp : src.source;
  std::string rel = name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const meta::Parsed parsed = meta::parse(rel);

  std::map<int, std::set<std::string>> kinds;  // pass → the kinds of the source's stems
  std::string profile;
  auto rows = db::tryTx(d, [&](db::Tx& tx) -> base::Result<void> {
    // Both are filled inside the closure, so they are emptied first in case it runs again;
    // otherwise the passes of an abandoned attempt would be counted.
    kinds.clear();
    profile.clear();
    if (!exists) {
      if (auto r = tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, ?) ON CONFLICT(fp) DO NOTHING", fp,
                           src.size, now);
          !r)
        return base::fail(r.error());
      auto ins = tx.exec("INSERT INTO media(fp, rel_path, kind_guess, parsed, duration, chapters, chapter_names, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         fp, rel, parsed.kind, db::jsonString(parsed), duration,
                         src.chapters.empty() ? std::nullopt : std::optional<std::string>(src.chapters),
                         src.chapterNames.empty() ? std::nullopt : std::optional<std::string>(src.chapterNames), now, now);
      if (!ins) return base::fail(ins.error());
      mediaId = ins->lastInsertId;
    }
    for (const auto& s : stems) {
      std::optional<int64_t> extSub;
      int pass = s.d.pass;
      std::string origin = "source";
      // A stem with an external key belongs to no pass of the source: it is stored under pass -1
      // and kept out of kinds and profile, so it cannot raise passes_done.
      if (!s.d.extKey.empty()) {
        pass = -1;
        origin = "external";
        if (s.d.extKey.starts_with("os-")) {
          std::string id = unesc(std::string_view(s.d.extKey).substr(3));
          auto e = tx.exec("INSERT INTO external_subs(fp, origin, path, lang, forced, sdh, ext_id, added_at) "
                           "VALUES (?, 'opensubtitles', ?, ?, ?, ?, ?, ?) ON CONFLICT(fp, path) DO NOTHING",
                           fp, "opensubtitles:" + id, s.d.lang, s.d.info.forced, s.d.info.sdh, id, now);
          if (!e) return base::fail(e.error());
          // After a skipped insert lastInsertId would not name this row, so the link is set only
          // when a row was added.
          if (e->rowsAffected > 0) extSub = e->lastInsertId;
        }
      } else {
        kinds[pass].insert(s.d.kind);
        if (profile.empty()) profile = s.d.profile;
      }
      auto ins = tx.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, "
                         "channels, dynamic, bw_peak, bw_avg, info, profile, origin, ext_sub, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         mediaId, s.d.kind, pass, store.id, s.rel, s.size, s.codec, s.d.lang, s.w, s.h, s.d.channels,
                         s.d.dynamic, s.peak, s.avg, db::jsonString(s.d.info), s.d.profile, origin, extSub, now);
      if (!ins) return base::fail(ins.error());
      if (!s.idx.empty())
        if (auto x = setStemIdx(tx, ins->lastInsertId, s.idx); !x) return x;
    }
    return {};
  });
  if (!rows) {
    console::errorf("Adopted {} not recorded: {}", console::bold(fp), rows.error());
    return "failed";
  }

  const int done = passesDone(kinds);
  int total = done;
  // The total is at least what is done: 2 passes found and a profile of 3 give 2 of 3, a profile
  // of 1 gives 2 of 2. When no profile resolves, the media counts as complete.
  if (auto p = resolveProfile(app, mediaId, parsed.kind)) total = std::max(total, int(norm::passes(*p).size()));
  const bool reachable = resolvePath(app, fp).has_value();
  // The jobs are queued in the transaction that writes the counts, so both are committed together
  // or not at all.
  auto playable = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto u = tx.exec("UPDATE media SET passes_done = ?, passes_total = ?, profile = ?, updated_at = ? WHERE id = ?",
                         done, total, profile.empty() ? std::nullopt : std::optional<std::string>(profile), jobNow(app),
                         mediaId);
        !u)
      return base::fail(u.error());
    std::string state;
    if (auto r = tx.queryRow("SELECT ident_state FROM media WHERE id = ?", mediaId).scan(state); !r)
      return base::fail(r.error());
    if (state == "pending")
      if (auto j = enqueueIn(tx, "identify", mediaId, "", 20); !j) return base::fail(j.error());
    if (reachable)
      if (auto j = enqueueIn(tx, "probe", mediaId, "", 10); !j) return base::fail(j.error());
    return {};
  });
  if (!playable) {
    console::errorf("Adopted {} not recorded as playable: {}", mediaTag(app, mediaId), playable.error());
    return "failed";
  }
  canonicalize(app, mediaId);
  return "adopted";
}

// Runs for the store in job.ref. A store that cannot be found ends the job as a success, one that
// is offline asks for another try in an hour. Cancelling between folders keeps what was already
// adopted, and the next run finds it known.
base::Result<void> jobAdopt(App& app, const base::Context& ctx, Job& job) {
  auto store = getStore(app, job.ref);
  if (!store) return {};
  if (!store->online) return base::fail(retryLater(std::chrono::seconds(3600), "store offline"));
  auto dirs = sourceDirs(store->path);
  std::map<std::string, int> count;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (auto c = base::checkContext(ctx); !c) return c;
    // The outcome word itself is the key, so the words adoptMedia returns must match those counted
    // below.
    count[adoptMedia(app, *store, dirs[i])]++;
    if (app.jobs)
      jobs::progress(*app.jobs, job, fmt::format("adoption:{}/{}", i + 1, dirs.size()), double(i + 1) / double(dirs.size()));
  }
  auto& seams = storesOf(app).seams;
  if (seams.markObsolete) seams.markObsolete(app);
  if (seams.scheduleAges) seams.scheduleAges(app);
  const int copies = count["copy"];
  console::infof("Store {}: {} adopted, {} already known, {}", console::bold(store->path),
                 std::to_string(count["adopted"]) + " media", count["known"],
                 std::to_string(copies) + (copies == 1 ? " extra copy" : " extra copies"));
  if (app.events) app.events->publish("catalog", base::Json{{"store", store->id}});
  // Reported last, so that the hooks, the log line and the catalog event still serve the media
  // that were recorded.
  if (int failed = count["failed"]) return base::fail(fmt::format("{} media not recorded", failed));
  return {};
}

// True when the media has stems and they all exist on disk in stores marked online. One missing
// file, offline store or unknown store is enough for false, as deleteExtraCopies deletes on the
// strength of this answer.
bool playsFrom(App& app, int64_t mediaId, const std::map<int64_t, bool>& online) {
  struct StemAt {
    int64_t store = 0;
    std::string root, rel;
  };
  std::vector<StemAt> stems;
  // The left join keeps a stem whose store row is gone; its empty root then makes the answer false
  // instead of the stem dropping out unseen.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT t.store_id, COALESCE(s.path, ''), t.path FROM stems t LEFT JOIN stores s ON "
                                "s.id = t.store_id WHERE t.media_id = ?",
                                mediaId)) {
    StemAt s;
    if (r.scan(s.store, s.root, s.rel)) stems.push_back(std::move(s));
  }
  if (stems.empty()) return false;
  for (const auto& s : stems) {
    auto it = online.find(s.store);
    if (it == online.end() || !it->second || s.root.empty()) return false;
    useStore(app, s.root);
    struct stat st{};
    if (::stat(base::joinPath(s.root, s.rel).c_str(), &st) != 0) return false;
  }
  return true;
}

// Returns the number of media that passed the checks, not of folders removed; a media with no
// copies noted counts too. The online state is read once for the whole list.
int deleteExtraCopies(App& app, const std::vector<int64_t>& mediaIds) {
  const auto online = storesOnline(app);
  int n = 0;
  for (int64_t id : mediaIds) {
    std::string fp;
    if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", id).scan(fp) || fp.empty()) continue;
    if (!playsFrom(app, id, online)) continue;
    struct Cp {
      int64_t store = 0;
      std::string root;
    };
    std::vector<Cp> copies;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT c.store_id, s.path FROM store_copies c JOIN stores s ON s.id = c.store_id "
                                  "WHERE c.fp = ?",
                                  fp)) {
      Cp c;
      if (r.scan(c.store, c.root)) copies.push_back(std::move(c));
    }
    for (const auto& c : copies) {
      int64_t held = 0;
      auto r = app.db->queryRow("SELECT COUNT(*) FROM stems WHERE media_id = ? AND store_id = ?", id, c.store).scan(held);
      if (!r) continue;  // unknown: the folder may hold the renditions that play
      // The folder goes only if none of the media's own stems are recorded in that store. The
      // fingerprint becomes part of a path deleted with all its contents, so its form is checked
      // first.
      if (held == 0 && isFingerprint(fp)) {
        std::error_code ec;
        fs::remove_all(base::joinPath(c.root, "media/" + fp), ec);
      }
      // The note goes even when held is above 0: the folder then holds the media's own stems and
      // is no extra copy.
      db::bestEffort(app.db->exec("DELETE FROM store_copies WHERE store_id = ? AND fp = ?", c.store, fp));
    }
    ++n;
  }
  return n;
}

}  // namespace brindel::server
