#include "server/subs/detail/subsjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/fdio.h"
#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "norm/substage.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/subs/external.h"
#include "server/subs/tracks.h"

namespace brindel::server {

namespace subsjob_impl {

namespace fs = std::filesystem;

// A row taken for conversion, in the order of the side-car list.
struct TakenRows {
  std::vector<norm::Sidecar> sidecars;
  std::vector<ExtSub> rows;
};

// The external stems of the media that lost their row, by the external key their file name
// carries.
std::map<std::string, std::vector<int64_t>> waitingStems(App& app, int64_t media) {
  std::map<std::string, std::vector<int64_t>> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, path FROM stems WHERE media_id = ? AND origin = 'external' AND ext_sub IS NULL "
                                "ORDER BY id",
                                media)) {
    int64_t id = 0;
    std::string path;
    if (!r.scan(id, path)) continue;
    auto d = parseStemName(base::baseName(path));
    if (d && !d->extKey.empty()) out[d->extKey].push_back(id);
  }
  return out;
}

// The rows of the fingerprint that stems of the media already come from.
std::set<int64_t> attachedRows(App& app, const MediaRow& m) {
  auto ids = db::queryCol<int64_t>(*app.db,
                                   "SELECT DISTINCT s.ext_sub FROM stems s JOIN external_subs e ON e.id = s.ext_sub "
                                   "WHERE s.media_id = ? AND e.fp = ?",
                                   m.id, m.fp);
  return {ids.begin(), ids.end()};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Each row not attached yet: its waiting stems attached again by key, else its file taken
// for conversion when it exists, else passed over.
TakenRows rowsToConvert(App& app, const MediaRow& m) {
  auto waiting = waitingStems(app, m.id);
  const std::set<int64_t> attached = attachedRows(app, m);
  TakenRows out;
  for (const ExtSub& row : externalSubsWhere(app, "fp = ?", m.fp)) {
    if (attached.count(row.id)) continue;
    if (auto w = waiting.find(extKeyOf(row.origin, row.extID, row.path)); w != waiting.end() && !w->second.empty()) {
      for (int64_t stem : w->second)
        db::bestEffort(app.db->exec("UPDATE stems SET ext_sub = ? WHERE id = ?", row.id, stem));
      w->second.clear();
      continue;
    }
    if (!exists(row.path)) continue;
    out.sidecars.push_back(norm::Sidecar{row.path, row.lang, row.forced, row.sdh});
    out.rows.push_back(row);
  }
  return out;
}

// The width and height of the first video stream that is not an attached picture; 0 and 0
// without a probe or such a stream.
std::pair<int, int> videoSize(App& app, std::string_view fp) {
  auto probe = mediaProbe(app, fp);
  if (!probe) return {0, 0};
  for (const ff::Stream& s : probe->streams) {
    if (s.codecType != "video") continue;
    if (auto a = s.disposition.find("attached_pic"); a != s.disposition.end() && a->second == 1) continue;
    return {static_cast<int>(s.width), static_cast<int>(s.height)};
  }
  return {0, 0};
}

// Removes a folder with what it holds when the scope ends.
struct DropOnExit {
  std::string dir;
  bool armed = true;
  ~DropOnExit() {
    if (!armed || dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A converted file moved into the store.
struct Placed {
  const norm::SubTarget* target = nullptr;
  const ExtSub* row = nullptr;
  std::string rel;  // relative to the store, "/"-separated
  int64_t size = 0;
};

// Moves each produced file into the new folder of the store and reads its size back.
base::Result<std::vector<Placed>> moveIntoStore(const Store& store, const std::string& relFolder,
                                               const std::vector<norm::SubTarget>& made, const TakenRows& rows) {
  std::vector<Placed> out;
  for (const norm::SubTarget& t : made) {
    if (t.stream < 0 || t.stream >= static_cast<int64_t>(rows.rows.size()))
      return base::fail("subtitle output without its file: " + t.file);
    Placed p{&t, &rows.rows[static_cast<size_t>(t.stream)], relFolder + "/" + std::string(base::baseName(t.file)), 0};
    const std::string dst = base::joinPath(store.path, p.rel);
    if (auto r = moveFile(t.file, dst); !r) return base::fail(r.error());
    struct stat st{};
    if (::stat(dst.c_str(), &st) != 0) return base::fail(base::errnoError("stat " + dst, errno));
    p.size = static_cast<int64_t>(st.st_size);
    out.push_back(p);
  }
  return out;
}

// The info of an external subtitle stem.
StemInfo infoOf(const norm::SubTarget& t, const ExtSub& row) {
  StemInfo info;
  info.title = row.audio > 0 && !row.title.empty() ? row.title : std::string(base::baseName(row.path));
  info.forced = t.forced;
  info.sdh = t.sdh;
  info.subKind = t.kind;
  info.srcCodec = t.codec;
  info.machine = row.origin == "translation";
  info.forAudio = static_cast<int>(row.audio);
  info.track = -1;
  return info;
}

// One transaction: a stem per placed file.
base::Result<void> recordStems(App& app, const MediaRow& m, const Store& store, const std::vector<Placed>& files) {
  const int64_t now = jobNow(app);
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const Placed& p : files) {
      auto r = tx.exec(
          "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, ext_sub, created_at) "
          "VALUES (?, 'sub', -1, ?, ?, ?, ?, ?, ?, 'external', ?, ?)",
          m.id, store.id, p.rel, p.size, p.target->kind, p.target->lang, db::jsonString(infoOf(*p.target, *p.row)),
          p.row->id, now);
      if (!r) return base::fail(r.error());
    }
    return {};
  });
}

// Makes <store>/media/<fp>/.subs-<now in Unix nanoseconds>: its store-relative path. The
// folder must be new: a leftover of the same name is an error, never a folder to write into.
base::Result<std::string> newStemFolder(const Store& store, std::string_view fp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      base::realClock().now().time_since_epoch())
                      .count();
  const std::string rel = fmt::format("media/{}/.subs-{}", fp, ns);
  const std::string dir = base::joinPath(store.path, rel);
  if (auto r = platform::makeDirs(base::dirName(dir)); !r) return base::fail(r.error());
  if (::mkdir(dir.c_str(), 0777) != 0) return base::fail(base::errnoError("mkdir " + dir, errno));
  return rel;
}

// Steps after the stems are in: one track per slot, the files to their names, the emptied
// folders away, the line, the caches and the event.
void settle(App& app, const MediaRow& m, const Store& store, const std::string& folder, size_t count) {
  keepOneSubPerSlot(app, m.id);
  canonicalize(app, m.id);
  removeEmptyDirs(folder, base::joinPath(store.path, "media"));
  subsLog().infof("{}: {} added", mediaTag(app, m.id),
                  console::plural(static_cast<int64_t>(count), "subtitle file", "subtitle files"));
  forgetKept(app, {"maintenance"});
  if (app.events) app.events->publish("media", base::Json{{"id", m.id}, {"state", "subs"}});
}

// Converts the side-cars in the store's work folder and records the results; the stems'
// folder goes again on any failure.
base::Result<void> convertAndRecord(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                                    const TakenRows& rows) {
  auto [width, height] = videoSize(app, m.fp);
  auto store = pickStore(app, kSubsRoom);
  if (!store) return base::fail(store.error());
  const std::string work = jobWorkDir(*store, job.id);
  if (auto r = platform::makeDirs(work); !r) return base::fail(r.error());
  DropOnExit workGone{work};

  norm::ExternalResult res = norm::externalSubtitles(ctx, rows.sidecars, width, height, work);
  for (const std::string& w : res.warnings) subsLog().warnf("{}: {}", mediaTag(app, m.id), w);
  if (ctx.done()) return base::fail(ctx.err().value_or(base::Error("cancelled")));
  if (res.subs.empty()) return {};

  auto rel = newStemFolder(*store, m.fp);
  if (!rel) return base::fail(rel.error());
  const std::string folder = base::joinPath(store->path, *rel);
  DropOnExit folderGone{folder};
  auto files = moveIntoStore(*store, *rel, res.subs, rows);
  if (!files) return base::fail(files.error());
  if (auto r = recordStems(app, m, *store, *files); !r) return r;
  folderGone.armed = false;
  settle(app, m, *store, folder, rows.sidecars.size());
  return {};
}

// The sum of the little-endian 64-bit words of a block.
uint64_t wordSum(std::span<const char> block) {
  uint64_t sum = 0;
  for (size_t at = 0; at + 8 <= block.size(); at += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | static_cast<unsigned char>(block[at + static_cast<size_t>(b)]);
    sum += w;
  }
  return sum;
}

}  // namespace subsjob_impl

base::Result<void> jobSubs(App& app, const base::Context& ctx, Job& job) {
  using namespace subsjob_impl;
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  if (m->passesDone == 0) return {};
  const TakenRows rows = rowsToConvert(app, *m);
  if (rows.sidecars.empty()) return {};
  return convertAndRecord(app, ctx, job, *m, rows);
}

void scheduleExternalSubs(App& app) {
  for (int64_t media : db::queryCol<int64_t>(
           *app.db,
           "SELECT DISTINCT m.id FROM media m JOIN external_subs e ON e.fp = m.fp WHERE m.passes_done >= 1 "
           "AND NOT EXISTS (SELECT 1 FROM stems s WHERE s.ext_sub = e.id) ORDER BY m.id"))
    enqueueSubs(app, media);
}

base::Result<std::string> movieHash(const std::string& path) {
  using namespace subsjob_impl;
  constexpr int64_t kBlock = 65536;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeOnExit{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::fail(base::errnoError("stat " + path, errno));
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size < kBlock) return base::fail("too small for a movie hash");
  std::vector<char> block(static_cast<size_t>(kBlock));
  uint64_t hash = static_cast<uint64_t>(size);
  for (int64_t at : {int64_t{0}, size - kBlock}) {
    if (auto r = base::readFullAt(fd, block, at, "read " + path); !r) return base::fail(r.error());
    hash += wordSum(block);
  }
  return fmt::format("{:016x}", hash);
}

void rememberMovieHash(App& app, std::string_view fp, std::string_view path) {
  std::optional<std::string> stored;
  auto read = app.db->queryRow("SELECT moviehash FROM source_files WHERE fp = ?", fp).scan(stored);
  if (!read || (stored && !stored->empty())) return;
  auto hash = movieHash(std::string(path));
  if (!hash) return;
  db::bestEffort(app.db->exec("UPDATE source_files SET moviehash = ? WHERE fp = ?", *hash, fp));
}

}  // namespace brindel::server
