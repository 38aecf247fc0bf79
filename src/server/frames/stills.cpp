/*
 * Gives viewers the single seek thumbnail that belongs to the place where they stopped.
 * resumeStills turns a list of stops into addresses and placeholder hashes, and serveStill later
 * answers those addresses with the tile's stored bytes. Both work from the media's trick pack and
 * keep results in the app's FramesState: hashes by pack and tile, and pack descriptions by media.
 * The address carries the pack's stem and size, which is what lets the tile be cached for a year.
 */
#include "server/frames/detail/stills.h"
#include "server/frames/detail/chapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/writer.h"
#include "pack/pack.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/state.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/maint.h"
#include "server/frames/detail/trick.h"
#include "server/frames/install.h"
#include "server/frames/routes.h"
#include "server/images/picture.h"
#include "server/images/tiles.h"
#include "server/jobs/runner.h"
#include "server/library/stores.h"
#include "server/playback/access.h"
#include "server/playback/stems.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// A file descriptor closed with the holder.
struct FdHold {
  int fd = -1;
  ~FdHold() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The key holds the stem's size next to its id, so a pack of another size does not get the old
// hashes. Failures give an empty text and are not kept, so the next call tries again.
std::string stillHash(App& app, int64_t store, const std::string& path, int64_t stem, int64_t size, int64_t k) {
  const std::string key = fmt::format("{}/{}/{}", stem, size, k);
  auto& kept = framesOf(app).stillHashes;
  if (auto h = kept.load(key)) return *h;
  auto file = stemPath(app, store, path);
  if (!file) return "";
  auto reader = pack::FileReader::open(*file);
  if (!reader) return "";
  auto h = pack::readHeader(*reader);
  if (!h || k < 0 || k >= int64_t(h->items.size())) return "";
  auto bytes = pack::readPart(*reader, *h, k);
  if (!bytes) return "";
  auto tile = norm::decodeImage(*bytes);
  if (!tile || tile->image.W < 1 || tile->image.H < 1) return "";
  const norm::Image& img = tile->image;
  // Scaled to 100 wide in the tile's proportions before hashing: 320 by 180 becomes 100 by 56, as
  // the division drops the rest. The minimum of 1 keeps a very flat tile from ending up with no
  // height.
  const std::string hash = placeholderHash(scaledPicture(img, 100, std::max<int64_t>(img.H * 100 / img.W, 1)));
  if (hash.empty()) return "";
  kept.store(key, hash);
  return hash;
}

// Reads the packs of all stops in one query. A stop whose media has no usable pack is missing from
// the result, so callers must look it up and not expect an entry for each stop.
std::map<ResumeStop, ResumeStill> resumeStills(App& app, const std::vector<ResumeStop>& stops) {
  std::map<ResumeStop, ResumeStill> out;
  if (stops.empty()) return out;
  base::Json ids = base::Json::array();
  std::set<int64_t> seen;
  // Several stops can share a media; each id goes into the query once.
  for (const ResumeStop& s : stops)
    if (seen.insert(s.media).second) ids.push_back(s.media);
  std::map<int64_t, Trick> packs;
  std::set<int64_t> unusable;
  for (const StemRow& s :
       queryStems(app, "WHERE stems.kind = 'trick' AND stems.media_id IN (SELECT value FROM json_each(?))", ids.dump())) {
    auto m = trickMeta(s.idx);
    // Such a pack cannot give a picture by its number, so the media is noted and its queued job is
    // moved forward below. The update touches only jobs with a priority above 30 and so never puts
    // one further back.
    if (!m || m->format.empty() || m->count <= 0) {
      unusable.insert(s.media);
      continue;
    }
    packs[s.media] = trickFrom(s, std::move(*m));
  }
  if (!unusable.empty()) {
    base::Json late = base::Json::array();
    for (int64_t m : unusable) late.push_back(m);
    // The pack of a file played as it is comes sooner once a viewer waits for its pictures.
    db::bestEffort(app.db->exec("UPDATE jobs SET priority = 30 WHERE kind = 'directthumbs' AND state = 'queued' AND "
                                "priority > 30 AND ref IN (SELECT value FROM json_each(?))",
                                late.dump()));
  }
  for (const ResumeStop& s : stops) {
    auto p = packs.find(s.media);
    if (p == packs.end()) continue;
    const Trick& t = p->second;
    const int64_t k = tileAt(t.meta, s.at);
    out[s] = ResumeStill{fmt::format("/api/media/{}/still/{}?v={}-{}", s.media, k, t.stem, t.size),
                         stillHash(app, t.store, t.path, t.stem, t.size, k)};
  }
  return out;
}

namespace {

void notFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

// The media's pack as trickOf reads it with its file's path, kept while no stem was
// forgotten since the read (stores that move forget their stems too).
std::shared_ptr<const FramesState::StillPack> stillPackOf(App& app, int64_t media) {
  // Read before the pack is looked up. If a stem is forgotten during the lookup, the entry is kept
  // with the older number, fails the comparison next time and is read again; a number taken
  // afterwards would hide the change.
  const uint64_t gen = app.stemIdx ? app.stemIdx->places.generation() : 0;
  auto& kept = framesOf(app).stillPacks;
  if (auto p = kept.load(media); p && (*p)->generation == gen) return *p;
  auto ts = trickOf(app, media);
  if (!ts) return nullptr;
  auto p = std::make_shared<FramesState::StillPack>();
  p->type = trickType(ts->row.idx);
  p->meta = std::move(ts->meta);
  p->generation = gen;
  auto root = storeRoot(app, ts->row.storeID);
  // The error travels inside the result so that serveStill can check the viewer first. It is
  // returned without being kept, so the next request asks for the store again.
  if (!root) {
    p->pathError = root.error();
    return p;
  }
  p->root = *root;
  const std::string path = base::joinPath(*root, ts->row.path);
  // The row is moved from last, because its store and path are needed above.
  p->file = std::make_shared<const StemFile>(StemFile{std::move(ts->row), path});
  kept.store(media, p);
  return p;
}

void serveStill(App& app, http::ResponseWriter& w, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  auto ts = stillPackOf(app, media);
  if (!ts || ts->meta.format.empty()) return notFound(w);
  // A media the viewer may not play is answered as one without seek thumbnails.
  auto u = currentUser(r);
  // Comes before the store error is reported, so a viewer who may not play the media cannot learn
  // from a different answer that it has a pack.
  if (!mediaAllowed(app, media, u.get())) return notFound(w);
  if (ts->pathError) return http::writeErr(w, *ts->pathError);
  useStore(app, ts->root);
  OpenedStem st;
  st.stem = ts->file;
  const std::string& path = st.stem->path;
  // O_NONBLOCK keeps the open from hanging if the path is a pipe; the S_ISREG test then refuses
  // whatever is not a regular file.
  st.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (st.fd < 0 || ::fstat(st.fd, &info) != 0 || !S_ISREG(info.st_mode)) return notFound(w);
  st.size = static_cast<int64_t>(info.st_size);
  auto h = packHeader(app, st);
  if (!h) return http::writeErr(w, h.error());
  const int64_t k = http::pathID(r, "k");
  if (k < 0 || k >= int64_t((*h)->items.size())) return notFound(w);
  // A header that points past the end of the file is answered as a missing tile.
  auto part = pack::readPart(pack::FileReader::borrow(st.fd, st.size, path), **h, k);
  if (!part) return notFound(w);
  w.header().set("Content-Type", ts->type);
  w.header().set("Cache-Control", "private, max-age=31536000, immutable");
  // Set for HEAD as well, which gets the same headers without the body; the tile is read in both
  // cases because its length is needed.
  w.header().set("Content-Length", std::to_string(part->size()));
  w.writeHeader(200);
  if (r.method != "HEAD") (void)w.write(*part);
}

}  // namespace

// Signing in is checked here, but the right to play the media depends on the id and is checked in
// serveStill.
void apiResumeStill(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /api/media/{id}/still/{k}",
            requireUser([a](http::ResponseWriter& w, http::Request& r) { serveStill(*a, w, r); }));
}

// The state belongs to the app and must exist before the first call, as the pointer is followed
// unchecked.
FramesState& framesOf(App& app) { return *app.frames; }

}  // namespace brindel::server
