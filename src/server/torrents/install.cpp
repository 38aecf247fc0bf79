/*
 * Connects the torrent side to the rest of the server: it creates the torrent state, then fills
 * the hooks through which the engine, the library copies, the acquisitions, the replacement of
 * copies and the admin pages call one another. The hooks are small lambdas that receive the App on
 * each call. The order in installTorrents counts: the state comes first, then the engine, because
 * the follow and VPN steps set members on that engine.
 */
#include "server/torrents/install.h"

#include "network/upnp.h"
#include "server/acquire/seams.h"
#include "server/admin/seams.h"
#include "server/core/loops.h"
#include "server/indexers/replace.h"
#include "server/indexers/seams.h"
#include "server/library/copies.h"
#include "server/remote/router.h"
#include "server/torrents/add.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/routes.h"
#include "server/torrents/vpn.h"

namespace brindel::server {

namespace {

struct RowFiles {
  std::string path, name;
};

// A missing row and a failed read both give nullopt, so the callers below treat either as files
// that are not placed.
std::optional<RowFiles> filesOf(App& app, std::string_view id) {
  RowFiles f;
  if (!app.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(f.path, f.name)) return std::nullopt;
  return f;
}

}  // namespace

void installAdd(App& app) {
  CopySeams& cs = copiesOf(app).seams;
  cs.torrentOf = [](App& a, const std::string& fp) -> std::optional<std::string> {
    if (auto t = torrentOf(a, fp)) return t->id;
    return std::nullopt;
  };
  // Both parts must be filled: with an empty path, a torrent named Film would read as "/Film",
  // which is not where it lies.
  cs.torrentFolders = [](App& a) {
    return db::queryCol<std::string>(*a.db,
                                     "SELECT path || '/' || name FROM torrents WHERE path <> '' AND name <> '' "
                                     "ORDER BY added_at");
  };
  cs.deleteTorrentCopies = [](App& a, const std::string& id, const std::vector<int64_t>& media) {
    return deleteTorrentCopies(a, id, media);
  };
  cs.blockGrabs = [](App& a, const std::string& id, const std::string& reason) { blockTorrentGrabs(a, id, reason); };
}

void installEngine(App& app) {
  auto& t = torrentsOf(app);
  auto e = std::make_shared<TorrentEngine>();
  // The router cache is remote access's: one discovery serves both.
  network::Gateways* g = &gatewaysOf(app);
  // The closures keep a raw pointer to the gateways, which must therefore outlive the engine.
  e->openPort = [g](const base::Context& ctx, std::string_view proto, int port, std::string_view desc) {
    return g->openPort(ctx, proto, port, desc);
  };
  e->closePort = [g](const base::Context& ctx, std::string_view proto, int port) {
    return g->closePort(ctx, proto, port);
  };
  t.engine = e;
  // saveTorrentSettings calls this hook after storing a changed speed limit, upload share or DHT
  // node list.
  t.restartTorrents = [](App& a) { restartTorrents(a); };
  t.close = [](App& a) { engineOf(a).close(); };
}

void installFollow(App& app) { engineOf(app).followTorrents = followTorrents; }

void installTorrents(App& app) {
  app.torrents = std::make_shared<TorrentsState>();
  installEngine(app);
  installFollow(app);
  installAdd(app);
  installTorrentRoutes(app);
  installTorrentVPN(app);
  installReplaced(app);
  // Takes the lock that a pass holds to its end, so the session is closed between two passes and
  // not during one.
  acqSeams(app).pauseTorrents = [](App& a) {
    auto& t = torrentsOf(a);
    std::lock_guard lk(t.torrentsMu);
    if (t.close) t.close(a);
  };
  acqSeams(app).torrentProgress = [](App& a, std::string_view id) { return torrentProgress(a, id); };
}

// What the replacement of superseded copies asks of the downloads, and the hook through which
// the downloads delete the files kept for their sharing once it ends.
void installReplaced(App& app) {
  auto& s = replaceSeams(app);
  s.torrentOf = [](App& a, std::string_view fp) -> std::optional<HeldBy> {
    auto t = torrentOf(a, fp);
    if (!t) return std::nullopt;
    return HeldBy{t->id, t->files};
  };
  // The step runs entirely under the passes' lock, so what it checks cannot be changed by a pass
  // before it acts.
  s.torrentsLocked = [](App& a, const std::function<void()>& step) {
    std::lock_guard lk(torrentsOf(a).torrentsMu);
    step();
  };
  s.placedFiles = [](App& a, std::string_view id) -> std::optional<std::string> {
    auto f = filesOf(a, id);
    if (!f || !placed(a, id, f->path, f->name)) return std::nullopt;
    return f->path + "/" + f->name;
  };
  // Placement is checked again here, not taken from an earlier placedFiles answer: a missing row
  // or files not in place give NotFound and nothing is deleted.
  s.removePlaced = [](App& a, std::string_view id) -> base::Result<void> {
    auto f = filesOf(a, id);
    if (!f || !placed(a, id, f->path, f->name)) return base::fail(base::ErrorKind::NotFound, "not placed");
    return removePlaced(id, f->path, f->path + "/" + f->name);
  };
  s.onlyUnder = [](App& a, std::string_view folder) { return onlyUnder(a, folder); };
  s.forgetUnder = [](App& a, std::string_view folder) { forgetUnder(a, folder); };
  torrentsOf(app).discardShared = [](App& a, std::string_view id) { discardShared(a, id); };
}

void installTorrentRoutes(App& app) {
  // One phase per listed torrent, repeats included, so the result can be counted by phase.
  adminSeams(app).torrentPhases = [](App& a) {
    std::vector<std::string> out;
    for (const TorrentItem& t : listTorrents(a, false)) out.push_back(t.phase);
    return out;
  };
}

void installTorrentVPN(App& app) {
  TorrentEngine& e = engineOf(app);
  e.startVPN = [](App& a, const base::Json& v) { return startVPN(a, vpnOfSettings(v)); };
  e.vpnForward = [](App& a, TorrentTunnel& t) { return vpnForward(a, t); };
  torrentSeams(app).vpnState = [](App& a) {
    auto s = vpnState(a);
    return s ? base::Json(*s) : base::Json(nullptr);
  };
}

}  // namespace brindel::server
