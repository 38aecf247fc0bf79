/*
 * Holds the rules for the torrents' rows and their stored settings. A row changes state through
 * torrentToArgs, a single UPDATE guarded by the table of allowed moves; setTorrent builds on it
 * for endings and adds the log line and the hooks that follow. Settings are checked in full, their
 * folders made library sources, and only then stored, with an engine restart when certain values
 * changed. Reading them back falls back on the defaults when nothing usable is stored.
 */
#include "server/torrents/records.h"

#include <algorithm>
#include <filesystem>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "platform/disk.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/torrents/add.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/follow.h"
#include "server/torrents/install.h"
#include "server/torrents/routes.h"
#include "server/torrents/vpn.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

// The states a target may be reached from, as the JSON list the guarded UPDATE reads with
// json_each; "[]" for a target that is no state, which moves nothing.
std::string sourcesOf(TorrentState target) {
  auto m = std::find_if(torrentMoves.begin(), torrentMoves.end(),
                        [&](const TorrentMove& mv) { return mv.target == target; });
  if (m == torrentMoves.end()) return "[]";
  // The list of sources is read up to its first empty entry: "a", "b", "" gives ["a","b"].
  return db::jsonString(std::vector<TorrentState>(m->from.begin(), std::find(m->from.begin(), m->from.end(), "")));
}

// The upload share in force: 0 counts as 25 %.
int64_t effectiveShare(int64_t share) { return share == 0 ? 25 : share; }

base::Error refusal(std::string msg) { return http::errStatus(400, std::move(msg)); }

// A folder the settings may name, or the refusal; the folder trimmed and cleaned.
base::Result<std::string> destination(App& app, std::string_view given, const std::vector<Store>& stores) {
  std::string p = base::cleanPath(base::trimSpace(given));
  if (!base::isAbsPath(p)) return base::fail(refusal("the path must be absolute"));
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return base::fail(refusal("directory not found: " + p));
  // Compared as written and with links resolved, so that a link into the data folder or a
  // store is refused like the folder itself.
  const std::string real = platform::realPath(p);
  auto clash = [&](const std::string& other) {
    return base::overlaps(p, other) || base::overlaps(real, platform::realPath(other));
  };
  // The data folder may be configured as a relative path, while the destination is absolute; the
  // two can only be compared once both are. If that fails, the configured path is used as written.
  fs::path data = fs::absolute(app.cfg.dataDir, ec);
  if (clash(base::cleanPath(ec ? app.cfg.dataDir : data.string())))
    return base::fail(refusal("a destination cannot be in the server data"));
  for (const Store& st : stores)
    if (clash(st.path)) return base::fail(refusal("a destination cannot be (or be in) a store: " + st.path));
  return p;
}

// Every check of the settings before anything is written: the folders come back trimmed,
// cleaned and each once.
base::Result<void> checkSettings(App& app, TorrentSettings& s) {
  if (s.seed != "stop" && s.seed != "ratio" && s.seed != "always")
    return base::fail(refusal("seed: stop, ratio or always"));
  // Written as "not above 0" so that a NaN is refused too, which "0 or less" would let through.
  // The ratio is checked only when the rule uses it; 100 itself is accepted.
  if (s.seed == "ratio" && (!(s.ratio > 0) || s.ratio > 100))
    return base::fail(refusal("a ratio is above 0 (1: as much sent as received)"));
  auto stores = listStores(app);
  if (!stores) return base::fail(stores.error());
  std::vector<std::string> kept;
  for (const std::string& f : s.folders) {
    auto p = destination(app, f, *stores);
    if (!p) return base::fail(p.error());
    // Compared after trimming and cleaning, so "/media/films" and " /media/films " are kept once,
    // at the place of the first.
    if (std::find(kept.begin(), kept.end(), *p) == kept.end()) kept.push_back(*p);
  }
  s.folders = std::move(kept);
  if (s.downMbps < 0 || s.maxActive < 0 || s.maxSeeding < 0) return base::fail(refusal("a limit is 0 (none) or more"));
  // 0 is accepted as well and counts as 25 %, see effectiveShare.
  if (s.upShare != 0 && s.upShare != 10 && s.upShare != 25 && s.upShare != 50)
    return base::fail(refusal("the torrents' share of the upload is 10, 25 or 50 %"));
  if (s.dhtNodes)
    for (std::string& node : *s.dhtNodes) {
      // Trimmed in place, so the trimmed form is what gets stored.
      node = std::string(base::trimSpace(node));
      auto hp = base::splitHostPort(node);
      int port = 0;
      // At most five digits reach stoi, so it cannot throw or overflow: "99999" converts and is
      // refused by the range below. An empty port, "+80" or "123456" leaves the port at 0, which
      // is refused as well.
      if (hp && !hp->port.empty() && hp->port.size() <= 5 && hp->port.find_first_not_of("0123456789") == std::string::npos)
        port = std::stoi(hp->port);
      if (!hp || hp->host.empty() || port < 1 || port > 65535)
        return base::fail(refusal("a DHT node is host:port: " + node));
    }
  return {};
}

// Each folder that is neither a library source nor inside one becomes a "direct" source, so
// that the scanner finds what lands there; one that exists already (409) is no error.
base::Result<void> addSources(App& app, const std::vector<std::string>& folders) {
  const auto sources = db::queryCol<std::string>(*app.db, "SELECT path FROM sources");
  for (const std::string& f : folders) {
    bool inside = std::any_of(sources.begin(), sources.end(), [&](const std::string& src) {
      // The slash keeps "/media/films2" from passing as inside "/media/films". A source that ends
      // in a slash already, such as "/", gets no second one.
      return f == src || f.starts_with(src.ends_with('/') ? src : src + "/");
    });
    if (inside) continue;
    auto added = newSource(app, f, "direct");
    if (added) continue;
    auto api = http::asApiError(added.error());
    if (!api || api->status != 409) return base::fail(added.error());
  }
  return {};
}

}  // namespace

// Dereferences the pointer that installTorrents sets, so it must not be called before that.
TorrentsState& torrentsOf(App& app) { return *app.torrents; }

TorrentSeams& torrentSeams(App& app) { return torrentsOf(app).seams; }

// Tests the current state and writes the new one in a single statement, so no other writer can
// slip in between. The text of extra goes into the SQL as written: values belong in args, one for
// each question mark. False means that no row moved, be it an unknown id, a state the move is not
// allowed from or a database error.
bool torrentToArgs(db::Execer& ex, std::string_view id, TorrentState target, std::string_view extra, db::Args args,
                   std::source_location loc) {
  std::string sql = "UPDATE torrents SET state = ?";
  if (!extra.empty()) {
    sql += ", ";
    sql += extra;
  }
  sql += " WHERE id = ? AND EXISTS (SELECT 1 FROM json_each(?) WHERE value = state)";
  const std::string from = sourcesOf(target);
  std::vector<db::Value> all;
  all.reserve(args.size() + 3);
  // The values follow the question marks from left to right: the state, those of extra, the id,
  // the allowed sources. With "name = ?, size = ?" that makes five.
  all.emplace_back(target);
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back(id);
  all.emplace_back(from);
  auto r = ex.execArgs(sql, db::Args(all.data(), all.size()));
  if (!r) {
    db::bestEffort(r.error(), loc);
    return false;
  }
  return r->rowsAffected > 0;
}

// Moves a torrent and runs what follows from it. When the move is refused, nothing else happens:
// no log line, no word to the grabs, no discard. An empty reason is stored as NULL, and done_at
// keeps the first time it was given.
void setTorrent(App& app, std::string_view id, TorrentState target, std::string_view reason) {
  if (!torrentTo(*app.db, id, target, "error = NULLIF(?, ''), done_at = COALESCE(done_at, ?)", reason, jobNow(app)))
    return;
  if (target == "failed") {
    // Starts as the id, so the log line has something to show even if the read fails.
    std::string name(id);
    (void)app.db->queryRow("SELECT COALESCE(NULLIF(name, ''), id) FROM torrents WHERE id = ?", id).scan(name);
    console::Logger{"torrents"}.warnf("{}: {}", name, reason);
    if (auto& told = acqSeams(app).grabTorrentState) told(app, id, "failed", reason);
  }
  // Runs for whatever target was reached, not only for failures, and after the row has its new
  // state.
  if (auto& discard = torrentsOf(app).discardShared) discard(app, id);
}

// A failed read counts as 0, which callers cannot tell from no torrent in that state.
int64_t countState(App& app, TorrentState state) {
  int64_t n = 0;
  if (auto r = app.db->queryRow("SELECT COUNT(*) FROM torrents WHERE state = ?", state).scan(n); !r) {
    db::readFailed(r.error(), std::source_location::current());
    return 0;
  }
  return n;
}

// A denied access with a known path becomes a code followed by the path, as in
// "file_denied:/media/films"; other errors keep their own message.
std::string failWhy(const base::Error& e, std::string_view path) {
  if (e.is(base::ErrorKind::Denied) && !path.empty()) return "file_denied:" + std::string(path);
  return e.message();
}

// ---- Settings ------------------------------------------------------------------------------

TorrentSettings::TorrentSettings() : vpn(base::Json::object()) {}

void to_json(base::Json& j, const TorrentSettings& s) {
  j = base::Json::object();
  j["folders"] = s.folders;
  j["seed"] = s.seed;
  j["ratio"] = s.ratio;
  j["down_mbps"] = s.downMbps;
  j["up_share"] = s.upShare;
  j["max_active"] = s.maxActive;
  j["max_seeding"] = s.maxSeeding;
  j["vpn"] = s.vpn.is_object() ? s.vpn : base::Json::object();
  // Left out when unset, so that a reader can tell "never set" from an empty list.
  if (s.dhtNodes) j["dht_nodes"] = *s.dhtNodes;
}

void from_json(const base::Json& j, TorrentSettings& s) {
  if (!j.is_object()) throw std::invalid_argument("torrents: not an object");
  // A missing or null member leaves the field as it was; one of the wrong type throws, naming the
  // key.
  auto read = [&](const char* key, auto& field) {
    const base::Json* v = base::findMember(j, key);
    if (v && !v->is_null() && !base::readValue(*v, field)) throw std::invalid_argument(std::string("torrents: ") + key);
  };
  read("folders", s.folders);
  read("seed", s.seed);
  read("ratio", s.ratio);
  read("down_mbps", s.downMbps);
  read("up_share", s.upShare);
  read("max_active", s.maxActive);
  read("max_seeding", s.maxSeeding);
  if (const base::Json* v = base::findMember(j, "dht_nodes"); v && !v->is_null()) {
    // Read into a plain list first, as the field is optional; an empty list still counts as set.
    std::vector<std::string> nodes;
    if (!base::readValue(*v, nodes)) throw std::invalid_argument("torrents: dht_nodes");
    s.dhtNodes = std::move(nodes);
  }
  // Unlike the other members, a vpn that is not an object is passed over without an error.
  if (const base::Json* v = base::findMember(j, "vpn"); v && v->is_object()) s.vpn = *v;
}

bool vpnKindSet(const TorrentSettings& s) {
  std::string kind;
  if (s.vpn.is_object()) base::readMember(s.vpn, "kind", kind);
  return !kind.empty();
}

// Reads into a separate object, so a stored value that fails halfway leaves no trace in the
// defaults returned.
TorrentSettings torrentSettings(App& app) {
  TorrentSettings s;
  if (TorrentSettings stored; db::getSetting(*app.db, "torrents", stored)) s = std::move(stored);
  return s;
}

// Checks first, then adds the sources, then writes: a refusal or a source that cannot be added
// leaves the stored settings as they were. Returns the settings as stored, with cleaned folders.
base::Result<TorrentSettings> saveTorrentSettings(App& app, TorrentSettings s) {
  if (auto ok = checkSettings(app, s); !ok) return base::fail(ok.error());
  if (auto ok = addSources(app, s.folders); !ok) return base::fail(ok.error());
  const TorrentSettings before = torrentSettings(app);
  // The VPN part is not changed here: whatever the caller sends, the stored one is kept.
  s.vpn = before.vpn;
  if (auto saved = db::setSetting(*app.db, "torrents", s); !saved) return base::fail(saved.error());
  // Shares are compared by their effect: going from 0 to 25 restarts nothing, from 10 to 25 does.
  // The restart comes after the write, so the new values are already stored when it runs.
  if (s.downMbps != before.downMbps || effectiveShare(s.upShare) != effectiveShare(before.upShare) ||
      s.dhtNodes != before.dhtNodes)
    if (auto& restart = torrentsOf(app).restartTorrents) restart(app);
  return s;
}

namespace {
// One table serves both writing and reading, so the keys cannot drift apart. The omitEmpty fields
// are left out of the JSON when empty.
constexpr base::Fields kTorrentTotals{
    base::field("downloaded", &TorrentTotals::downloaded),
    base::field("uploaded", &TorrentTotals::uploaded),
    base::field("down_secs", &TorrentTotals::downSecs),
    base::field("up_secs", &TorrentTotals::upSecs),
    base::omitEmpty("down", &TorrentTotals::down),
    base::omitEmpty("up", &TorrentTotals::up),
    base::omitEmpty("peers", &TorrentTotals::peers),
    base::omitEmpty("active", &TorrentTotals::active),
    base::omitEmpty("since", &TorrentTotals::since)};
}  // namespace

void to_json(base::Json& j, const TorrentTotals& t) { kTorrentTotals.write(j, t); }

void from_json(const base::Json& j, TorrentTotals& t) {
  if (!j.is_object()) throw std::invalid_argument("torrent_totals: not an object");
  kTorrentTotals.read(j, t);
}

// 0 stands for no stored port, and for one that could not be read.
int64_t torrentPorts(App& app) {
  int64_t port = 0;
  if (!db::getSetting(*app.db, "torrent_ports", port)) return 0;
  return port;
}

base::Result<void> saveTorrentPorts(App& app, int64_t port) { return db::setSetting(*app.db, "torrent_ports", port); }

}  // namespace brindel::server
