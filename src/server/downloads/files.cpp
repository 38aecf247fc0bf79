/*
 * Prepares and serves downloads, either the source file itself or chosen stems that ffmpeg copies
 * into one mkv or mp4. Requests for the same container and stems share one DlFile: prepareDownload
 * starts its remux in the background, and both the progress route and the download link find it by
 * key and watch done. filesMu guards the map, the reader counts and the times of last use;
 * writingMu guards the set of remuxes being written. The task sets err before it fires done, so
 * err may be read only after done has fired. sweepDownloads removes what has gone unused.
 */
#include "server/downloads/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "ff/tools.h"
#include "http/api.h"
#include "http/files.h"
#include "http/origin.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/core/hourly.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/playback/access.h"
#include "server/playback/bandwidth.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace files_detail {

constexpr int64_t kMargin = int64_t{1} << 30;  // the free room a remux leaves, 1 GiB
constexpr auto kUnused = std::chrono::hours(3);
constexpr auto kLeftover = std::chrono::minutes(10);

const console::Logger& playbackLog() {
  static const console::Logger l{"playback"};
  return l;
}

// The size of a file; none when it cannot be read.
std::optional<int64_t> sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void text(http::ResponseWriter& w, int status, std::string_view body) {
  http::writeText(w, status, std::string(body) + "\n");
}

// Gives a remux place back at the end of a scope.
struct TurnBack {
  std::shared_ptr<base::Chan<char>> c;
  // Taking one item out of the channel frees the room that a waiting send needs. The guard must be
  // made only after its own send went through, or it would free the place of another remux.
  ~TurnBack() {
    if (c) c->tryRecv();
  }
};

}  // namespace files_detail

// Compares the size of the part file with the summed size of the inputs: 500 MB of 2000 MB gives
// 0.25. The cap of 0.99 keeps 1 for a finished remux, since the output can outgrow the estimate. A
// failed remux also gives 1, so callers have to look at err as well. Before the sizes are known,
// or before the part file exists, it is 0.
double DlFile::progress() const {
  if (done.fired()) return 1;
  const int64_t want = expect.load();
  auto have = files_detail::sizeOf(partialPath());
  if (!have || want <= 0) return 0;
  return std::min(0.99, static_cast<double>(*have) / static_cast<double>(want));
}

DownloadsState& downloadsOf(App& app) { return *app.downloads; }

// Stems 3 and 7 in an mkv give "mkv-[3 7]". The order counts: 7 then 3 is another key and so
// another file, as the order also sets the order of the streams.
std::string dlKey(const DlSelection& sel) {
  std::string key = sel.container + "-[";
  for (size_t i = 0; i < sel.stems.size(); ++i) key += (i ? " " : "") + std::to_string(sel.stems[i]);
  return key + "]";
}

std::string dlPath(App& app, const DlSelection& sel) {
  const auto sum = base::sha1(dlKey(sel));
  // The name depends on the key alone, so a selection gets the same path after a restart.
  // sweepDownloads recognises these files by the "dl-" prefix, so the two must change together.
  return (fs::path(app.cfg.dataDir) / "tmp" / ("dl-" + base::hexLower(sum.data(), 8) + "." + sel.container)).string();
}

std::shared_ptr<DlFile> prepareDownload(App& app, bool again, const DlSelection& sel) {
  auto& st = downloadsOf(app);
  const std::string key = dlKey(sel);
  std::lock_guard lk(st.filesMu);
  auto it = st.files.find(key);
  // An entry is replaced only when the caller asks again and its remux has ended in an error; a
  // running or successful one is shared. done is tested before err because the task may still be
  // writing err until then.
  if (it != st.files.end() && !(again && it->second->done.fired() && it->second->err)) {
    it->second->used = app.clock->now();
    return it->second;
  }
  auto f = std::make_shared<DlFile>();
  f->path = dlPath(app, sel);
  f->used = app.clock->now();
  // The entry is stored before the task starts and under the lock, so a second request finds it
  // instead of starting another ffmpeg on the same part file.
  st.files[key] = f;
  App* a = &app;
  // The task holds the DlFile itself, which keeps it alive even if its entry leaves the map.
  app.wg.go("download", [a, f, sel] {
    auto r = remuxDownload(*a, *f, sel);
    if (!r) {
      f->err = r.error();
      // A stop of the App also ends the remux with an error, and that one is not worth a warning.
      if (!a->ctx.done())
        files_detail::playbackLog().warnf("Download {} not prepared: {}", console::bold(sel.name),
                                          firstLine(r.error().message()));
    }
    // Fired on success and failure alike; without it, waiting downloads would hang until their
    // clients leave.
    f->done.fire();
  });
  return f;
}

// Builds the ffmpeg command and, on the way, adds the size of each readable stem to f.expect,
// which progress and the free-space check rely on. It must therefore run once per DlFile: a second
// call would count the sizes twice.
base::Result<std::vector<std::string>> remuxArgs(App& app, DlFile& f, const DlSelection& sel) {
  std::vector<std::string> inputs, maps, codecs;
  int subs = 0;
  const PlayToken owner{.media = sel.media};
  for (size_t i = 0; i < sel.stems.size(); ++i) {
    auto s = stemFor(app, owner, sel.stems[i]);
    if (!s) return base::fail(s.error());
    if (auto n = files_detail::sizeOf(s->path)) f.expect += *n;
    inputs.insert(inputs.end(), {"-i", s->path});
    // The whole input is mapped, while the language below is set on output stream i. The two agree
    // as long as each stem file brings exactly one stream.
    maps.insert(maps.end(), {"-map", std::to_string(i)});
    const StemRow& row = s->row;
    if (row.kind == "sub") {
      maps.insert(maps.end(), {fmt::format("-metadata:s:{}", i), "language=" + lang3(row.lang)});
      // Dispositions count subtitles separately from other streams: after a video and an audio
      // stem, the second subtitle is stream 3 but subtitle 1.
      if (row.info.forced) maps.insert(maps.end(), {fmt::format("-disposition:s:{}", subs), "forced"});
      if (sel.container == "mkv" && row.codec == "vtt") codecs.insert(codecs.end(), {fmt::format("-c:s:{}", subs), "srt"});
      ++subs;
    } else if ((row.kind == "audio" || row.kind == "original") && !row.lang.empty()) {
      maps.insert(maps.end(), {fmt::format("-metadata:s:{}", i), "language=" + lang3(row.lang)});
    }
  }
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), maps.begin(), maps.end());
  args.insert(args.end(), {"-c", "copy"});
  // These follow "-c copy" because ffmpeg lets the last matching option win; placed before it, the
  // conversion of vtt to srt would be lost.
  args.insert(args.end(), codecs.begin(), codecs.end());
  // MP4 needs its text subtitles as mov_text, and faststart moves the index to the front so that
  // playback can begin before the whole file is there. The format is named outright so that it
  // does not hang on the name of the part file.
  if (sel.container == "mp4")
    args.insert(args.end(), {"-c:s", "mov_text", "-f", "mp4", "-movflags", "+faststart", f.partialPath()});
  else
    args.insert(args.end(), {"-f", "matroska", f.partialPath()});
  return args;
}

// Adds up what this remux will write, the margin, and what the others have yet to write. For 4 GiB
// expected beside a remux with 2 of 6 GiB written, that is 4 + 1 + 4 = 9 GiB. The caller holds
// writingMu, and f must not be in the set yet or it would be counted twice.
int64_t bytesNeeded(const DownloadsState& st, const DlFile& f) {
  int64_t need = f.expect.load() + files_detail::kMargin;
  for (const auto& other : st.writing) {
    const int64_t written = files_detail::sizeOf(other->partialPath()).value_or(0);
    // A remux that has outgrown its estimate counts as 0, not as room gained.
    need += std::max<int64_t>(0, other->expect.load() - written);
  }
  return need;
}

namespace files_detail {

// The file among the remuxes being written, once the volume has room for it beside what the
// running remuxes still write; it leaves the set with the handle.
class WritingFile {
 public:
  static base::Result<std::unique_ptr<WritingFile>> enter(App& app, DownloadsState& st, DlFile& f) {
    // The lock spans both the check and the insertion; otherwise two remuxes could each be granted
    // the same free space.
    std::lock_guard lk(st.writingMu);
    const int64_t need = bytesNeeded(st, f);
    const std::string folder = fs::path(f.path).parent_path().string();
    auto room = volumeOf(app, folder);
    // When the volume cannot be read, the remux is let through and a full disk shows up as an
    // ffmpeg error.
    if (room && static_cast<int64_t>(room->free) < need)
      return base::fail(base::Error(fmt::format("not enough free space in {} ({} needed)", folder, console::bytes(need))));
    // The set holds the file through a handle that does not own it: the file outlives its remux.
    auto self = std::shared_ptr<DlFile>(std::shared_ptr<DlFile>(), &f);
    st.writing.insert(self);
    return std::unique_ptr<WritingFile>(new WritingFile(st, std::move(self)));
  }
  ~WritingFile() {
    std::lock_guard lk(st_.writingMu);
    st_.writing.erase(self_);
  }
  WritingFile(const WritingFile&) = delete;
  WritingFile& operator=(const WritingFile&) = delete;

 private:
  WritingFile(DownloadsState& st, std::shared_ptr<DlFile> self) : st_(st), self_(std::move(self)) {}
  DownloadsState& st_;
  std::shared_ptr<DlFile> self_;
};

// ffmpeg copies the stems under the root context (it goes on when the client leaves); the
// part file then becomes the file, or goes.
base::Result<void> runRemux(App& app, const DlFile& f, const std::vector<std::string>& args) {
  auto cmd = ff::command(app.ctx, ff::ffmpegPath(app.ctx), args);
  cmd.standardErr = [](std::string_view b) { (void)std::fwrite(b.data(), 1, b.size(), stderr); };
  if (auto r = cmd.run(); !r) {
    std::error_code ec;
    fs::remove(f.partialPath(), ec);
    return base::fail(r.error());
  }
  std::error_code ec;
  // The final name appears only after ffmpeg has ended well, so readers do not meet a half-written
  // file under it.
  fs::rename(f.partialPath(), f.path, ec);
  if (ec) return base::fail(base::Error(fmt::format("rename {}: {}", f.partialPath(), ec.message())));
  return {};
}

}  // namespace files_detail

base::Result<void> remuxDownload(App& app, DlFile& f, const DlSelection& sel) {
  auto& st = downloadsOf(app);
  // The arguments come before the wait for a place, so a remux still in line already knows its
  // expected size, and a missing stem fails at once without taking a place.
  auto args = remuxArgs(app, f, sel);
  if (!args) return base::fail(args.error());
  // One of the remux places.
  if (!st.turns->send(app.ctx, 1))
    return base::fail(app.ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "context canceled")));
  files_detail::TurnBack back{st.turns};
  // Declared after the place guard and so destroyed before it: the file has left the writing set
  // by the time the next remux gets the place and counts the free room.
  auto writing = files_detail::WritingFile::enter(app, st, f);
  if (!writing) return base::fail(writing.error());
  return files_detail::runRemux(app, f, *args);
}

base::Result<base::Json> downloadProgress(App& app, const User& u, int64_t id) {
  auto sel = heldSelection(app, id);
  // A selection of another user gets the same answer as an unknown one, so ids reveal nothing.
  if (!sel || sel->user != u.id) return base::fail(http::errNotFound());
  base::Json out = base::Json::object();
  // The source needs no remux and is ready from the start.
  if (sel->source) {
    out["progress"] = 1;
    out["ready"] = true;
    return out;
  }
  // Polling starts the remux if there is none and renews the time of last use, but does not retry
  // a failed one, as again is false.
  auto f = prepareDownload(app, false, *sel);
  // done first: a file that ends between the two reads must not answer its error with the
  // progress it had before
  const bool done = f->done.fired();
  out["progress"] = done ? 1.0 : f->progress();
  out["ready"] = done && !f->err;
  if (done && f->err) out["error"] = "the file could not be prepared";
  return out;
}

// A null type marks the source file: no Content-Type is set here, and a file that cannot be opened
// is a 503 instead of the 500 given for a remuxed one.
void serveAttachment(App& app, http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s,
                     const DlSelection& sel, const std::string& path, const char* type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Type and size are read from the open descriptor, not from the path, so they describe the very
  // file being sent even if the path is removed or replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return files_detail::text(w, type ? 500 : 503, type ? "the file could not be prepared" : "its file is unavailable");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeFd{fd};
  std::string quoted = sel.name;
  // A double quote in the name would end the quoted filename of the header early, so it becomes an
  // apostrophe.
  std::replace(quoted.begin(), quoted.end(), '"', '\'');
  if (type) w.header().set("Content-Type", type);
  w.header().set("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  // The wrapped writer is made after closeFd and so goes before the descriptor is closed.
  auto out = app.bw->wrap(w, r, std::move(s));
  const base::SysTime mod = base::fromUnixSeconds(st.st_mtim.tv_sec);
  http::serveContent(*out, r, sel.name, mod, http::FileContent(fd, static_cast<int64_t>(st.st_size)));
}

void serveSource(App& app, http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s,
                 const DlSelection& sel) {
  std::string fp;
  // An unknown media is a 404; a known one whose file cannot be found right now is a 503.
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", sel.media).scan(fp))
    return files_detail::text(w, 404, "404 page not found");
  auto path = resolvePath(app, fp);
  if (!path) return files_detail::text(w, 503, "its file is unavailable");
  serveAttachment(app, w, r, std::move(s), sel, *path, nullptr);
}

namespace files_detail {

// The remuxed file, once ready, as an attachment throttled by the download's share of the
// upload; a client that leaves first gets nothing (the remux goes on). The file counts a
// reader while the answer lasts.
void serveRemuxed(App& app, http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s,
                  const DlSelection& sel) {
  auto f = prepareDownload(app, false, sel);
  // The wait is cut into steps of a second, with a check between them for a client that has left.
  while (!f->done.fired()) {
    if (r.ctx.done()) return;
    (void)f->done.wait(r.ctx, std::chrono::seconds(1));
  }
  if (f->err) return text(w, 500, "the file could not be prepared");
  auto& st = downloadsOf(app);
  {
    std::lock_guard lk(st.filesMu);
    // A count above 0 keeps sweepDownloads from dropping the entry and removing the file during a
    // long transfer.
    ++f->readers;
  }
  struct Reading {
    App& app;
    DownloadsState& st;
    std::shared_ptr<DlFile> f;
    ~Reading() {
      std::lock_guard lk(st.filesMu);
      --f->readers;
      // Unused time starts when a reader ends, so a transfer of four hours does not make the file
      // due for removal at once.
      f->used = app.clock->now();
    }
  } readingNow{app, st, f};
  serveAttachment(app, w, r, std::move(s), sel, f->path, sel.container == "mp4" ? "video/mp4" : "video/x-matroska");
}

}  // namespace files_detail

// Goes from the link to the selection, the user's rights and the room in the upload, and touches a
// file only after these have passed.
void serveDownload(App& app, http::ResponseWriter& w, http::Request& r) {
  using files_detail::text;
  // The token: of kind "d", its sign-in still open; then its selection.
  auto hold = tokenFrom(app, r, TokenUse::download);
  if (!hold) return text(w, 403, "invalid download link");
  auto sel = heldSelection(app, hold->tok.session);
  if (!sel) return text(w, 410, "link expired");
  // The user may still see the media and download.
  auto u = getUser(app, hold->tok.user);
  // Rights are read again on each request, so a link made earlier stops working once the user
  // loses the media or the right to download.
  if (!u || !mediaAllowed(app, hold->tok.media, &*u)) return text(w, 404, "404 page not found");
  if (u->limits.noDownload) return text(w, 403, "downloads are not allowed for this account");
  // Room in the upload.
  const bool local = http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own);
  // A refusal for lack of bandwidth comes before prepareDownload, so this request starts no remux;
  // the client is told to try again after 30 s.
  if (auto admitted = app.bw->admit("download", local); !admitted) {
    w.header().set("Retry-After", "30");
    return text(w, 429, "bandwidth saturated: download queued");
  }
  if (sel->source) return serveSource(app, w, r, hold->s, *sel);
  files_detail::serveRemuxed(app, w, r, hold->s, *sel);
}

// Works in two passes: first the entries nobody has read for three hours, failed ones included,
// then the files on disk that belong to no entry. Paths are collected under filesMu and removed
// after it is released, so that slow disk work does not hold up requests.
void sweepDownloads(App& app) {
  auto& st = downloadsOf(app);
  const base::SysTime now = app.clock->now();
  std::vector<std::string> drop;
  std::set<std::string> kept;
  {
    std::lock_guard lk(st.filesMu);
    for (auto it = st.files.begin(); it != st.files.end();) {
      const DlFile& f = *it->second;
      if (f.done.fired() && f.readers == 0 && now - f.used > files_detail::kUnused) {
        drop.push_back(f.path);
        it = st.files.erase(it);
        continue;
      }
      // Both names are kept, since a running remux has its part file on disk and a finished one
      // the final file.
      kept.insert(fs::path(f.path).filename().string());
      kept.insert(fs::path(f.partialPath()).filename().string());
      ++it;
    }
  }
  std::error_code ec;
  for (const std::string& p : drop) fs::remove(p, ec);
  // Leftovers: failures, dropped entries and earlier runs.
  const fs::path tmp = fs::path(app.cfg.dataDir) / "tmp";
  for (fs::directory_iterator d(tmp, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    // Other files share this folder, so those without the prefix are left alone.
    if (!name.starts_with("dl-") || kept.contains(name)) continue;
    struct stat s {};
    if (::lstat(d->path().c_str(), &s) != 0) continue;
    const base::SysTime mod = base::fromUnixSeconds(s.st_mtim.tv_sec);
    // An entry made after the names were collected is missing from kept, but its file is too young
    // to be removed. The error is cleared because the loop stops on ec, and one file that cannot
    // be removed should not end the sweep.
    if (now - mod > files_detail::kLeftover) fs::remove(d->path(), ec), ec.clear();
  }
}

void apiDownloads(App& app, http::Mux& mux) {
  // The handlers keep this plain pointer, so the App must outlive the mux.
  App* a = &app;
  mux.route("GET /api/download/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              auto u = currentUser(r);
              auto o = downloadOptions(*a, http::pathID(r, "id"), *u);
              if (!o) return base::fail(o.error());
              return base::Json(*o);
            })));
  mux.route("POST /api/download/{id}", requireUser(http::handler([a](http::Request& r) {
              return startDownload(*a, r, http::pathID(r, "id"));
            })));
  mux.route("GET /api/download/progress/{id}",
            requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              return downloadProgress(*a, *currentUser(r), http::pathID(r, "id"));
            })));
  // This route has no requireUser: the token in the path stands for the sign-in, and serveDownload
  // checks it.
  mux.route("GET /dl/{tok}/{name}", [a](http::ResponseWriter& w, http::Request& r) { serveDownload(*a, w, r); });
}

}  // namespace brindel::server
