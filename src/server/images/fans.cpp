/*
 * Names a set of posters by a digest of their image hashes, draws it as one picture and keeps the
 * file for later requests. Requests and the background sweep take the same path: ids to name, name
 * to stored file, and fanFile when there is none. The folder is the only record: a file under its
 * final name is a finished picture, and its modification time stands for its last use, renewed by
 * serving and sweeping and read by the prune. The state these functions share hangs off the App's
 * image state, so installFans must have run first.
 */
#include "server/images/fans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/atomicfile.h"
#include "base/crash.h"
#include "base/digest.h"
#include "base/fdio.h"
#include "console/console.h"
#include "db/tx.h"
#include "http/files.h"
#include "http/writer.h"
#include "server/accounts/auth.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/fandraw.h"
#include "server/images/detail/fans.h"
#include "server/images/detail/make.h"
#include "server/images/job.h"
#include "server/images/picture.h"
#include "server/library/titlerows.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

constexpr int kFanLimit = 300;                        // new fans per user and hour
constexpr int64_t kPosterWidth = kFanWidth * 46 / 100;  // the cached poster width sought (529)
constexpr int64_t kFanDay = 24 * 3600;

FansState& fansOf(App& app) { return *imagesOf(app).fans; }

// Whole seconds only, to compare with fanNow; the nanoseconds are dropped.
int64_t fanMtimeOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec); }

// The modification time of a file in Unix seconds; none when it cannot be read.
std::optional<int64_t> fanMtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fanMtimeOf(st);
}

// The null times set both file times to the system's present, not to the App's clock. A missing
// file is not created and the failure is ignored, which refreshFan relies on when a picture has no
// placeholder.
void touchFanFile(const std::string& path) { (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

// <base>.hash beside a picture <base>.webp or <base>.png.
std::string hashSibling(const std::string& picture) {
  return picture.substr(0, picture.rfind('.')) + ".hash";
}

// The fan's picture and its placeholder get the time now once the picture's time is a day
// old, so the prune never parts them.
void refreshFan(App& app, const std::string& picture) {
  auto t = fanMtime(picture);
  // Exactly 86400 s old still counts as fresh. Waiting a day spares a write on every request and
  // stays far inside the 30 days that pruneFans allows.
  if (!t || fanNow(app) - *t <= kFanDay) return;
  touchFanFile(picture);
  touchFanFile(hashSibling(picture));
}

// The first value of p as a list of distinct ids of at least 1; none when any piece is not.
std::optional<std::vector<int64_t>> parseFanIds(std::string_view p) {
  // The vector keeps the order asked, which is part of the fan's name; the set only finds
  // duplicates. "7,3" gives 7 then 3, while "", "3,", "3,,7", "3,x", "0" and "3,03" all give none.
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  size_t at = 0;
  while (true) {
    const size_t comma = p.find(',', at);
    const std::string_view piece = p.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The number must fill the whole piece, so trailing characters fail on end, and a value too
    // large for 64 bits fails on ec.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || v < 1 || !seen.insert(v).second)
      return std::nullopt;
    ids.push_back(v);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return ids;
}

}  // namespace

// ---- State ---------------------------------------------------------------------------------

int64_t fanNow(App& app) { return base::unixSeconds(app.clock->now()); }

// Locks one base path without holding up others. n counts the holder and the waiters, so the map
// entry lives while someone needs it: with A holding and B waiting n is 2, A's release leaves 1,
// and B's release reaches 0 and erases the entry.
FanLockRelease lockFan(FansState& st, const std::string& base) {
  std::shared_ptr<FansState::KeyLock> k;
  {
    std::lock_guard lk(st.locksMu);
    auto& slot = st.locks[base];
    if (!slot) slot = std::make_shared<FansState::KeyLock>();
    ++slot->n;
    k = slot;
  }
  // Taken after locksMu is released; waiting here with it held would block every other key, and
  // also the holder's own release.
  k->mu.lock();
  // The release keeps its own shared pointer, so the mutex outlives its map entry. It refers to
  // st, which must outlive the release.
  return FanLockRelease([&st, base, k] {
    k->mu.unlock();
    std::lock_guard lk(st.locksMu);
    if (--k->n == 0) st.locks.erase(base);
  });
}

// Waits until no fan is being drawn or the context ends. A free turn is taken even under an ended
// context; false means that the turn was still held when the wait was cut short, and then giveTurn
// must not be called.
bool FansState::takeTurn(const base::Context& ctx) {
  // The callback takes turnMu before it notifies, so a cancellation cannot slip between the
  // waiter's check and its sleep. It is declared before lk and thus destroyed after the lock is
  // released.
  auto cb = ctx.onDone([this] {
    std::lock_guard lk(turnMu);
    turnCv.notify_all();
  });
  std::unique_lock lk(turnMu);
  turnCv.wait(lk, [&] { return !drawing || ctx.done(); });
  if (drawing) return false;
  drawing = true;
  return true;
}

void FansState::giveTurn() {
  std::lock_guard lk(turnMu);
  drawing = false;
  // Wakes all waiters, since a single one woken might be leaving on its own cancellation; the
  // others check again and one takes the turn.
  turnCv.notify_all();
}

FanSeams& fanSeams(App& app) { return fansOf(app).seams; }

// ---- Names and files -----------------------------------------------------------------------

std::string fanDir(App& app) { return (fs::path(app.cfg.dataDir) / "images" / "fans-4").string(); }

// Posters 5 and 9 with hashes ab and cd give the text "1152|5:ab|9:cd", and the first 12 bytes of
// its SHA-256 give the 24 hex digits. A new image hash, another order or another width therefore
// leads to a new file, and a stored one never has to be redrawn in place.
FanName fanBaseOf(App& app, const std::vector<int64_t>& posters, const std::map<int64_t, std::string>& hashes) {
  std::string text = std::to_string(kFanWidth);
  bool storable = true;
  for (int64_t id : posters) {
    auto h = hashes.find(id);
    if (h == hashes.end()) storable = false;
    text += "|" + std::to_string(id) + ":" + (h == hashes.end() ? std::string() : h->second);
  }
  const auto sum = base::sha256(text);
  return FanName{fanDir(app) + "/" + base::hexLower(sum.data(), 12), storable};
}

FanName fanBase(App& app, const std::vector<int64_t>& posters) {
  return fanBaseOf(app, posters, imageHashes(app, posters));
}

std::optional<std::string> fanMade(const std::string& base) {
  for (const char* ext : {".webp", ".png"}) {
    std::string p = base + ext;
    struct stat st{};
    // Existence is enough, because fanFile gives a picture its final name by a rename once it is
    // complete.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}

// Reads one cached size of a poster, JPEG before PNG. None leaves a gap in the fan and keeps
// fanFile from storing it.
std::optional<norm::Image> fanPoster(App& app, int64_t id) {
  const std::string dir = imageDir(app, id);
  for (const char* ext : {".jpg", ".png"}) {
    const auto widths = imageSizes(dir, ext);
    if (widths.empty()) continue;
    // Takes the first width of at least 529, else the last one, which relies on the widths rising:
    // 200, 400, 800 gives 800, and 200, 400 gives 400.
    auto at = std::find_if(widths.begin(), widths.end(), [](int64_t w) { return w >= kPosterWidth; });
    const int64_t w = at == widths.end() ? widths.back() : *at;
    auto bytes = base::readFile(dir + "/" + std::to_string(w) + ext);
    // An unreadable or undecodable file leads to the other format, not to another width.
    if (!bytes) continue;
    auto img = norm::decodeImage(*bytes);
    if (img) return std::move(img->image);
  }
  return std::nullopt;
}

std::string fanPlaceholder(const norm::Image& straight) {
  // 100 wide at the picture's own proportions, so 1152 × 864 becomes 100 × 75; the floor of 1
  // keeps a very flat picture from a height of 0. The width must not be 0.
  return placeholderHash(scaledPicture(straight, 100, std::max<int64_t>(1, straight.H * 100 / straight.W)));
}

namespace {

// Writes the PNG to path (created, truncated, mode 0666 before the umask); a failure
// removes it.
base::Result<void> writeFanTemp(const std::string& path, std::string_view png) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(base::Error("open " + path + ": " + std::strerror(errno)));
  auto w = base::writeAll(fd, png, "write " + path);
  // Closed whether or not the write succeeded, and checked, because some file systems report a
  // failed write only here.
  const bool closed = ::close(fd) == 0;
  if (!w || !closed) {
    ::unlink(path.c_str());
    return w ? base::fail(base::Error("close " + path + ": " + std::strerror(errno))) : base::fail(w.error());
  }
  return {};
}

}  // namespace

base::Result<FanPicture> fanFile(App& app, const base::Context& ctx, const FanName& name,
                                 const std::vector<int64_t>& posters) {
  auto& st = fansOf(app);
  auto unlock = lockFan(st, name.base);
  // Looked up again under the key lock: a caller that waited for another's drawing finds its file
  // and returns without a turn.
  if (auto made = fanMade(name.base)) return FanPicture{*made, {}};
  if (!st.takeTurn(ctx)) return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "canceled")));
  // Hands the turn back on every way out. Being declared after unlock, it goes first, and the key
  // lock is released last.
  struct Turn {
    FansState& st;
    ~Turn() { st.giveTurn(); }
  } held{st};

  std::vector<std::optional<norm::Image>> pictures;
  bool storable = name.storable;
  for (int64_t id : posters) {
    pictures.push_back(fanPoster(app, id));
    // A missing picture keeps its empty place, so the later posters keep their positions. The set
    // is then not stored, or the gap would stay under a name that promises the full set.
    if (!pictures.back()) storable = false;
  }
  const norm::Image fan = straightened(drawFan(pictures, kFanWidth));
  // Serves every outcome: returned from memory for a set not stored, else written out as the
  // encoder's input and as the fallback picture.
  auto png = fanPNG(fan);
  if (!png) return base::fail(png.error());
  if (!storable) return FanPicture{{}, std::move(*png)};

  std::error_code ec;
  fs::create_directories(fs::path(name.base).parent_path(), ec);
  if (ec) return base::fail(base::Error("mkdir " + fs::path(name.base).parent_path().string() + ": " + ec.message()));
  // A fixed name will do because the key lock admits one writer per base. The ".tmp" in it hides
  // the file from fanMade and lets pruneFans recognise a leftover.
  const std::string tmp = name.base + ".tmp.png";
  if (auto w = writeFanTemp(tmp, *png); !w) return base::fail(w.error());
  (void)base::writeFileAtomic(name.base + ".hash", fanPlaceholder(fan), 0644);

  if (st.hasEncoder("libwebp")) {
    // The App's root context: a client that leaves does not stop the store.
    const std::string webp = name.base + ".webp", webpTmp = name.base + ".webp.tmp";
    // A failed encode or rename is no error here: the PNG is still on disk and takes its final
    // name below.
    if (auto e = webpOf(app.ctx, tmp, webpTmp, "86"); e && ::rename(webpTmp.c_str(), webp.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return FanPicture{webp, {}};
    }
  }
  const std::string pngPath = name.base + ".png";
  if (::rename(tmp.c_str(), pngPath.c_str()) != 0)
    return base::fail(base::Error("rename " + tmp + ": " + std::strerror(errno)));
  return FanPicture{pngPath, {}};
}

// ---- The route -----------------------------------------------------------------------------

namespace {

void fanNotFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

// Whether every id names an artwork row: one query, the list as a JSON array.
bool fanArtworkExists(App& app, const std::vector<int64_t>& ids) {
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  list += "]";
  int64_t n = -1;
  // Comparing the count with the list's length holds only for distinct ids, as parseFanIds
  // ensures: 3,3 would count one row against two ids. A failed query reads as not found.
  if (!app.db->queryRow("SELECT count(*) FROM artwork WHERE id IN (SELECT value FROM json_each(?))", list).scan(n))
    return false;
  return n == int64_t(ids.size());
}

}  // namespace

// Malformed, unknown and forbidden ids all get the same 404, so the answer does not tell them
// apart.
void serveFan(App& app, http::ResponseWriter& w, http::Request& r) {
  auto ids = parseFanIds(r.query("p").value_or(""));
  if (!ids || ids->size() > 8 || !fanArtworkExists(app, *ids)) return fanNotFound(w);
  auto u = currentUser(r);
  for (int64_t id : *ids)
    if (!imageAllowed(app, id, u.get())) return fanNotFound(w);
  const FanName name = fanBase(app, *ids);
  // Only a fan with no stored file costs a unit of the hourly limit. A set that cannot be stored
  // is drawn again, and counted again, on each request.
  if (!fanMade(name.base)) {
    const std::string key = "fan:" + std::to_string(u ? u->id : 0);
    if (!fansOf(app).limit.take({{key, kFanLimit, std::chrono::hours(1), {}}}))
      return http::writeText(w, 429, "too many requests\n");
  }
  auto made = fanFile(app, r.ctx, name, *ids);
  if (!made) {
    // The client has gone, so there is nobody to answer and nothing worth a warning.
    if (r.ctx.done()) return;
    console::warnf("A collection's fan could not be made: {}", made.error().message());
    return http::writeText(w, 500, "the fan could not be made\n");
  }
  auto& h = w.header();
  // An empty path marks a set not stored. The browser must ask again, since a poster missing now
  // may have its picture later.
  if (made->path.empty()) {
    h.set("Cache-Control", "private, no-cache");
    h.set("Content-Type", "image/png");
    w.writeHeader(200);
    (void)w.write(made->png);
    return;
  }
  // Any non-empty v allows a year of caching (365 × 86400 s) without asking again; its value is
  // not compared with the fan's name, so the caller has to change it when the fan changes.
  h.set("Cache-Control", r.query("v").value_or("").empty() ? "private, no-cache" : "private, max-age=31536000, immutable");
  refreshFan(app, made->path);
  h.set("Content-Type", made->path.ends_with(".webp") ? "image/webp" : "image/png");
  http::serveFile(w, r, made->path);
}

void apiFans(App& app, http::Mux& mux) {
  mux.route("GET /api/fan", requireUser([&app](http::ResponseWriter& w, http::Request& r) { serveFan(app, w, r); }));
}

// ---- Keeping and pruning -------------------------------------------------------------------

void fanWake(App& app) {
  // Only sets a mark; fansLoop turns it into the 30 s delay.
  fansOf(app).mark(fansOf(app).woken);
}

void sweepFans(App& app) {
  auto& st = fansOf(app);
  if (!st.seams.collectionPosters) return;
  std::vector<int64_t> users;
  // The ids are collected first, so that the query is finished before the long drawing starts.
  if (auto rows = app.db->query("SELECT id FROM users ORDER BY id")) {
    while (rows->next()) users.push_back(rows->int64(0));
  }
  std::set<std::string> met;
  for (int64_t id : users) {
    auto u = getUser(app, id);
    if (!u) continue;
    for (const auto& posters : st.seams.collectionPosters(app, *u)) {
      if (app.ctx.done()) return;
      if (posters.empty()) continue;
      const FanName name = fanBase(app, posters);
      // An unstorable set is passed over, as its drawing would be thrown away. met handles a base
      // once per sweep when several collections or users share the same posters.
      if (!name.storable || !met.insert(name.base).second) continue;
      if (auto made = fanMade(name.base)) {
        refreshFan(app, *made);
        continue;
      }
      auto r = fanFile(app, app.ctx, name, posters);
      // One failed fan is reported and the sweep goes on; a failure caused by shutdown is not
      // reported.
      if (!r && !app.ctx.done()) console::warnf("A collection's fan could not be made: {}", r.error().message());
    }
  }
}

void pruneFans(App& app) {
  const fs::path images = fs::path(app.cfg.dataDir) / "images";
  std::error_code ec;
  for (fs::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // This name must match the last part of fanDir. If only one of them changed, the folder in use
    // would be removed every hour.
    if (!n.starts_with("fans-") || n == "fans-4") continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) db::bestEffort(base::Error("remove " + it->path().string() + ": " + rm.message()));
  }
  // A fan's files by key: its picture and its placeholder live and go together, kept while
  // either was used within 30 days.
  const int64_t now = fanNow(app);
  std::map<std::string, std::pair<int64_t, std::vector<std::string>>> byKey;
  const std::string dir = fanDir(app);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string(), n = it->path().filename().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Temporaries are settled before the grouping: "<key>.tmp.png" shares its key with the
    // finished files and would otherwise lend them its age or be deleted with them. The hour
    // leaves a drawing in progress alone.
    if (n.find(".tmp") != std::string::npos) {
      std::error_code rm;
      if (now - fanMtimeOf(st) > 3600) fs::remove_all(it->path(), rm);
      continue;
    }
    auto& k = byKey[n.substr(0, n.find('.'))];
    // The newest time counts for the group: a picture 40 days old with a placeholder 10 days old
    // keeps both.
    k.first = std::max(k.first, fanMtimeOf(st));
    k.second.push_back(path);
  }
  for (const auto& [key, files] : byKey) {
    if (now - files.first <= 30 * kFanDay) continue;
    for (const auto& f : files.second) {
      std::error_code rm;
      fs::remove_all(f, rm);
    }
  }
}

// ---- The loop ------------------------------------------------------------------------------

void fansLoop(App& app) {
  auto& st = fansOf(app);
  auto cb = app.ctx.onDone([&st] {
    std::lock_guard lk(st.loopMu);
    st.loopCv.notify_all();
  });
  // The one-shot timer (60 s after start, re-armed to 30 s by a wake) and the 10 min ticker;
  // their calls only mark the state, which outlives them.
  FansState* state = &st;
  auto timer = app.clock->afterFunc(std::chrono::seconds(60), [state] { state->mark(state->timerDue); });
  auto ticker = app.clock->afterFunc(std::chrono::minutes(10), [state] { state->mark(state->tickDue); });
  while (true) {
    std::unique_lock lk(st.loopMu);
    // Flags rather than bare notifications are waited on, so a mark made before the wait begins is
    // still seen.
    st.loopCv.wait(lk, [&] { return st.timerDue || st.tickDue || st.woken || app.ctx.done(); });
    if (app.ctx.done()) break;
    if (st.woken) {
      st.woken = false;
      // A wake does not sweep by itself, it restarts the countdown: wakes at 0, 10 and 20 s give
      // one sweep at 50 s. Steady wakes can keep pushing it back, but the ticker still brings a
      // sweep.
      timer->reset(std::chrono::seconds(30));
    }
    if (st.tickDue) ticker->reset(std::chrono::minutes(10));
    if (!st.timerDue && !st.tickDue) continue;
    // Both marks are cleared together, so a timer and a tick due at once give one sweep. Clearing
    // before the sweep keeps a mark made during it for the next round.
    st.timerDue = st.tickDue = false;
    lk.unlock();
    base::logPanic("fans", [&app] { sweepFans(app); });
  }
  timer->stop();
  ticker->stop();
}

void startFans(App& app) {
  app.wg.go("fans", [&app] { base::logPanic("fans", [&app] { fansLoop(app); }); });
}

}  // namespace brindel::server
