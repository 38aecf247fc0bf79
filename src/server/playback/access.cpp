#include "server/playback/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/filetime.h"
#include "base/fspath.h"
#include "console/console.h"
#include "db/read.h"
#include "http/api.h"
#include "http/origin.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/accounts/limits.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/stores.h"
#include "server/playback/playercaps.h"
#include "server/playback/seams.h"

namespace brindel::server {

namespace access_detail {

int64_t nowUnix(App& app) { return base::unixSeconds(app.clock->now()); }

// The name of the television paired to the sign-in whose stored token hash begins with the
// 16 characters a token carries; "" when none or on any error (no devices table included).
std::string pairedByLogin(App& app, std::string_view login) {
  if (!app.db || login.empty()) return "";
  std::string name;
  auto r = app.db->queryRow(
                      "SELECT d.name FROM sessions x JOIN devices d ON d.id = x.device_id "
                      "WHERE substr(x.token, 1, 16) = ? LIMIT 1",
                      login.substr(0, 16))
               .scan(name);
  return r ? name : "";
}

// The window of the token's slot when that slot still has the token's media at the token's
// part; zero otherwise.
SlotPlay windowOf(App& app, const PlayToken& tok) {
  SlotPlay at;
  if (tok.slot <= 0 || tok.part < 1 || !app.db) return at;
  int64_t episode = 0;
  if (!app.db->queryRow("SELECT episode_id FROM slots WHERE id = ?", tok.slot).scan(episode)) return at;
  auto& seams = admitting(app);
  if (!seams.playParts) return at;
  std::vector<SlotPart> parts = seams.playParts(app, tok.slot);
  if (static_cast<int64_t>(parts.size()) < tok.part) return at;
  const SlotPart& p = parts[static_cast<size_t>(tok.part - 1)];
  if (p.media != tok.media) return at;
  double length = 0;
  for (const SlotPart& q : parts) length += q.length;
  return SlotPlay{.slot = tok.slot,
                  .episode = episode,
                  .part = static_cast<int>(tok.part),
                  .parts = static_cast<int>(parts.size()),
                  .start = p.start,
                  .end = p.end,
                  .offset = p.offset,
                  .length = length};
}

// A session made again from a valid token whose session this process does not know (a
// restart, or a sweep): registered unless its id ended meanwhile; a session another request
// registered first is the one used.
std::shared_ptr<PlaySession> rebuild(App& app, const http::Request& r, const PlayToken& tok) {
  auto s = makeSession(app);
  s->id = tok.session;
  s->user = tok.user;
  s->account = tok.user;
  s->media = tok.media;
  s->kind = tok.kind == "p" || tok.kind == "l" ? "stream" : tok.kind == "d" ? "download" : "";
  s->started = app.clock->now();
  s->login = tok.login;
  s->agent = std::string(r.header("User-Agent"));
  s->device = pairedByLogin(app, tok.login);
  s->at = windowOf(app, tok);
  ClientCaps caps;
  caps.video = {"avc1"};
  if (auto u = getUser(app, tok.user)) {
    caps = apply(u->limits, std::move(caps));
    s->account = u->account;
    s->capKbps = u->limits.maxKbps;
  }
  s->caps = std::make_shared<const ClientCaps>(std::move(caps));
  s->lastSeen.store(nowUnix(app));
  if (addSession(app, s)) return s;
  if (isEnded(app, tok.session)) return nullptr;
  return getSession(app, tok.session);
}

// The sign-in check, at most every kSignInCheckSeconds per session: the first request past
// the interval claims the check (compare-and-swap of checked) and moves the state between
// live and refused; an ended session is never touched.
void checkSignIn(App& app, PlaySession& s, const PlayToken& tok) {
  int64_t now = nowUnix(app);
  int64_t last = s.checked.load();
  if (now - last < kSignInCheckSeconds || !s.checked.compare_exchange_strong(last, now)) return;
  bool ok = stillSignedIn(app, tok.user, s.login);
  int32_t from = ok ? kRefused : kLive;
  if (s.state.compare_exchange_strong(from, ok ? kLive : kRefused))
    console::debugf("Playback {}: refused {} (its sign-in closed, its account suspended)", s.id, !ok);
}

base::SysTime modTime(const struct stat& st) {
  return base::fromTimespec(st.st_mtim);
}

}  // namespace access_detail

AdmitSeams& admitting(App& app) { return *app.play->admitting; }

std::optional<TokenHold> tokenFrom(App& app, const http::Request& r, TokenUse use) {
  using namespace access_detail;
  auto tok = parseToken(app, r.pathValue("tok"));
  if (!tok) return std::nullopt;
  const bool fits = use == TokenUse::download ? tok->kind == "d" : tok->kind == "p" || tok->kind == "l";
  if (!fits) return std::nullopt;
  auto& seams = admitting(app);
  if ((tok->kind == "p" || tok->kind == "d") && seams.screenBlocked && seams.screenBlocked(app, *tok))
    return std::nullopt;
  bool ended = false;
  std::shared_ptr<PlaySession> s = sessionUnlessEnded(app, tok->session, ended);
  if (ended) return std::nullopt;
  if (!s) s = rebuild(app, r, *tok);
  // Session ids come from a clock: after a restart with the clock set back, a new session
  // could carry the id of an old token.
  if (!s || s->user != tok->user || s->media != tok->media) return std::nullopt;
  checkSignIn(app, *s, *tok);
  if (s->state.load() != kLive) return std::nullopt;
  s->touch();
  if (const bool local = http::clientLocal(r, app.origin->proxies, *app.origin->own); s->local.load() != local)
    s->local.store(local);
  return TokenHold{std::move(*tok), std::move(s)};
}

bool stillSignedIn(App& app, int64_t user, std::string_view login) {
  auto u = getUser(app, user);
  if (!u || u->limits.disabled) return false;
  // A token names the sign-in it was made under; one that names none was made for no
  // sign-in anyone can close, and is refused.
  if (login.empty()) return false;
  int64_t one = 0;
  return app.db
      ->queryRow("SELECT 1 FROM sessions WHERE substr(token, 1, 16) = ? AND expires_at >= ?", login.substr(0, 16),
                 access_detail::nowUnix(app))
      .scan(one)
      .has_value();
}

base::Result<std::shared_ptr<const StemFile>> findStem(App& app, const PlayToken& tok, int64_t stem) {
  StemPlaces* places = app.stemIdx ? &app.stemIdx->places : nullptr;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock->monoCoarse().time_since_epoch()).count();
  if (places) {
    if (auto p = places->find(stem)) {
      if (p->file.row.media != tok.media) return base::fail(http::errNotFound());
      int64_t noted = p->noted.load(std::memory_order_relaxed);
      if (now - noted >= std::chrono::nanoseconds(std::chrono::seconds(1)).count() &&
          p->noted.compare_exchange_strong(noted, now))
        useStore(app, p->root);
      return std::shared_ptr<const StemFile>(p, &p->file);
    }
  }
  const uint64_t gen = places ? places->generation() : 0;
  auto rows = queryStems(app, "WHERE media_id = ? AND stems.id = ?", tok.media, stem);
  if (rows.empty()) return base::fail(http::errNotFound());
  auto p = std::make_shared<PlacedStem>();
  p->file.row = std::move(rows.front());
  if (!insideStore(p->file.row.path)) return base::fail(http::errStatus(404, "stem unavailable"));
  auto root = storeRoot(app, p->file.row.storeID);
  if (!root) return base::fail(http::errStatus(404, "stem unavailable"));
  p->root = std::move(*root);
  p->file.path = base::joinPath(p->root, p->file.row.path);
  p->noted.store(now);
  useStore(app, p->root);
  if (places) places->keep(gen, p);
  return std::shared_ptr<const StemFile>(p, &p->file);
}

base::Result<StemFile> stemFor(App& app, const PlayToken& tok, int64_t stem) {
  auto f = findStem(app, tok, stem);
  if (!f) return base::fail(f.error());
  return **f;
}

OpenedStem::OpenedStem(OpenedStem&& o) noexcept
    : hold(std::move(o.hold)), stem(std::move(o.stem)), file(std::move(o.file)), fd(o.fd), size(o.size), mod(o.mod) {
  o.fd = -1;
}

OpenedStem::~OpenedStem() {
  if (fd >= 0 && !file) ::close(fd);
}

std::optional<OpenedStem> openStem(App& app, http::ResponseWriter& w, const http::Request& r, bool keepOpen) {
  auto hold = tokenFrom(app, r);
  if (!hold) {
    http::writeText(w, 403, "invalid token\n");
    return std::nullopt;
  }
  auto f = findStem(app, hold->tok, http::pathID(r, "id"));
  if (!f) {
    auto e = http::asApiError(f.error());
    if (e && e->msg == "stem unavailable") http::writeText(w, 404, "stem unavailable\n");
    else http::writeText(w, 404, "404 page not found\n");
    return std::nullopt;
  }
  OpenedStem st;
  st.hold = std::move(*hold);
  st.stem = std::move(*f);
  const int64_t id = st.stem->row.id;
  const bool media = st.stem->row.codec != "ass" && st.stem->row.codec != "vtt" &&
                     (st.stem->row.kind == "video" || st.stem->row.kind == "audio" || st.stem->row.kind == "original");
  StemsState* kept = keepOpen && media ? app.stemIdx.get() : nullptr;
  if (auto file = kept ? kept->files.load(id) : std::nullopt; file && (*file)->path == st.stem->path) {
    st.file = std::move(*file);
    st.fd = st.file->fd;
    st.size = st.file->size;
    st.mod = st.file->mod;
    return st;
  }
  // Non-blocking, so that a FIFO left in a store cannot hold the request: only regular files
  // are served, and reads of those never block on this flag.
  st.fd = ::open(st.stem->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (st.fd < 0 || ::fstat(st.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    http::writeText(w, 404, "stem unavailable\n");
    return std::nullopt;
  }
  st.size = static_cast<int64_t>(info.st_size);
  st.mod = access_detail::modTime(info);
  if (kept) {
    auto open = std::make_shared<OpenStemFile>();
    open->path = st.stem->path;
    open->fd = st.fd;
    open->size = st.size;
    open->mod = st.mod;
    st.file = open;
    kept->files.store(id, std::move(open));
  }
  return st;
}

base::Result<std::shared_ptr<const pack::Header>> packHeader(App& app, const OpenedStem& st) {
  const int64_t size = st.size;
  const base::SysTime mod = st.mod;
  PackCache* cache = app.play ? app.play->packs.get() : nullptr;
  if (cache) {
    if (auto e = cache->entries.load(st.stem->row.id); e && e->path == st.stem->path && e->size == size && e->mod == mod)
      return e->h;
  }
  auto reader = pack::FileReader::borrow(st.fd, size, st.stem->path);
  auto h = pack::readHeader(reader);
  if (!h) return base::fail(h.error());
  auto kept = std::make_shared<const pack::Header>(std::move(*h));
  if (cache) cache->entries.store(st.stem->row.id, PackEntry{st.stem->path, size, mod, kept});
  return kept;
}

}  // namespace brindel::server
