#include "server/library/duplicates.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "ff/probe.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

bool pictureCodec(std::string_view c) {
  return c == "hdmv_pgs_subtitle" || c == "dvd_subtitle" || c == "dvb_subtitle" || c == "xsub";
}

std::string dupFileName(std::string_view rel) {
  auto cut = rel.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

// A copy can serve, for the duplicates: its source is recorded, or it is encoded with a pass done.
constexpr const char* kDupServes =
    "(EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) OR (m.delivery <> 'direct' AND m.passes_done >= 1))";

// The title references the library itself knows: the title of the file's first placement
// and its root title.
void libraryRefs(App& app, std::vector<MaintItem>& rows) {
  std::map<int64_t, std::pair<std::string, int64_t>> known;
  for (MaintItem& m : rows) {
    if (!m.MediaID) continue;
    auto it = known.find(m.MediaID);
    if (it == known.end()) {
      std::pair<std::string, int64_t> ref;
      if (int64_t w = mediaWork(app, m.MediaID)) ref = {workLabelOf(app, w), rootWork(app, w)};
      it = known.emplace(m.MediaID, std::move(ref)).first;
    }
    if (!it->second.second) continue;
    m.Work = it->second.first;
    m.WorkID = it->second.second;
  }
}

}  // namespace

void to_json(base::Json& j, const DupTrack& t) {
  j = base::Json::object();
  j["lang"] = t.lang;
  if (!t.codec.empty()) j["codec"] = t.codec;
  if (t.channels) j["channels"] = t.channels;
  if (t.forced) j["forced"] = true;
  if (t.picture) j["picture"] = true;
}

void to_json(base::Json& j, const DupFile& d) {
  j = base::Json::object();
  j["size"] = d.Size;
  if (!d.Container.empty()) j["container"] = d.Container;
  if (!d.Video.empty()) j["video"] = d.Video;
  j["width"] = d.Width;
  j["height"] = d.Height;
  if (!d.Dynamic.empty()) j["dynamic"] = d.Dynamic;
  if (d.Kbps) j["kbps"] = d.Kbps;
  j["duration"] = d.Duration;
  j["audio"] = base::Json::array();
  for (const auto& t : d.Audio) j["audio"].push_back(t);
  j["subs"] = base::Json::array();
  for (const auto& t : d.Subs) j["subs"].push_back(t);
  j["passes"] = d.Passes;
  j["passes_total"] = d.PassesTotal;
  if (d.Serves) j["serves"] = true;
  if (d.Chosen) j["chosen"] = true;
  j["paths"] = d.Paths;
  if (d.Downloaded) j["downloaded"] = true;
  if (d.Encoded) j["encoded"] = d.Encoded;
}

void to_json(base::Json& j, const MaintItem& m) {
  j = base::Json::object();
  j["media_id"] = m.MediaID;
  j["rel_path"] = m.RelPath;
  if (!m.Work.empty()) j["work"] = m.Work;
  if (!m.Detail.empty()) j["detail"] = m.Detail;
  if (m.Group) j["group"] = m.Group;
  if (!m.Title.empty()) j["title"] = m.Title;
  if (m.Dup) j["dup"] = *m.Dup;
  if (m.Poster) j["poster"] = m.Poster;
  if (m.WorkID) j["work_id"] = m.WorkID;
  if (!m.Issues.empty()) j["issues"] = m.Issues;
  if (m.Devices) j["devices"] = m.Devices;
}

void to_json(base::Json& j, const DupRow& r) {
  j = base::Json::object();
  j["id"] = r.id;
  j["file"] = r.file;
  j["what"] = r.what;
  j["size"] = r.size;
  if (r.on_disk) j["on_disk"] = true;
  if (r.locked) j["locked"] = true;
  j["keep"] = r.keep;
  if (r.chosen) j["chosen"] = true;
  if (r.waiting) j["waiting"] = true;
  if (r.other) j["other"] = true;
  if (r.vs) j["vs"] = *r.vs;
}

DupFile dupFile(std::string_view path, int64_t size, const std::optional<std::string>& probe, int64_t width,
                int64_t height, double duration, std::string_view dynamic) {
  DupFile d;
  std::string_view name = path;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size())
    d.Container = base::toUpper(name.substr(dot + 1));
  d.Size = size;
  d.Width = width;
  d.Height = height;
  d.Dynamic = std::string(dynamic);
  d.Duration = duration;
  if (duration > 0) d.Kbps = static_cast<int64_t>(static_cast<double>(size) * 8 / duration / 1000);
  if (!probe) return d;
  auto p = ff::ParseProbe(*probe);
  if (!p) return d;
  const std::string& br = p->Format.BitRate;
  int64_t rate = 0;
  if (auto [end, ec] = std::from_chars(br.data(), br.data() + br.size(), rate);
      ec == std::errc() && end == br.data() + br.size() && rate > 0)
    d.Kbps = rate / 1000;
  bool video = false;
  for (const ff::Stream& s : p->Streams) {
    if (s.CodecType == "video" && !video) {
      auto pic = s.Disposition.find("attached_pic");
      if (pic != s.Disposition.end() && pic->second == 1) continue;
      video = true;
      d.Video = s.CodecName;
      if (width == 0) {
        d.Width = s.Width;
        d.Height = s.Height;
      }
      if (dynamic.empty()) d.Dynamic = s.Dynamic();
    } else if (s.CodecType == "audio") {
      d.Audio.push_back({lang::Normalize(s.Lang(), s.Title()), s.CodecName, s.Channels, false, false});
    } else if (s.CodecType == "subtitle") {
      d.Subs.push_back({lang::Normalize(s.Lang(), s.Title()), s.CodecName, 0, s.Forced(), pictureCodec(s.CodecName)});
    }
  }
  return d;
}

std::map<int64_t, DupFile> copiesFacts(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, DupFile> out;
  if (media.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT m.id, m.rel_path, COALESCE(sf.size, 0), pr.probe, m.width, m.height, "
                                "m.duration, m.dynamic FROM media m LEFT JOIN source_files sf ON sf.fp = m.fp "
                                "LEFT JOIN source_probes pr ON pr.fp = m.fp "
                                "WHERE m.id IN (SELECT value FROM json_each(?))",
                                db::jsonString(media))) {
    int64_t id = 0, size = 0, width = 0, height = 0;
    std::string rel, dynamic;
    std::optional<std::string> probe;
    double duration = 0;
    if (!r.scan(id, rel, size, probe, width, height, duration, dynamic)) continue;
    out.emplace(id, dupFile(rel, size, probe, width, height, duration, dynamic));
  }
  return out;
}

std::vector<MaintItem> duplicates(App& app) {
  std::vector<MaintItem> out;
  struct row {
    MaintItem item;
    std::string fp;
  };
  std::vector<row> rows;
  std::set<std::string> fps;
  std::vector<int64_t> ids;
  const std::string sql = fmt::format(
      "WITH heads AS (SELECT DISTINCT p.slot_id AS slot, m.id AS media FROM placements p "
      "JOIN media m ON m.id = p.media_id WHERE p.copy = p.media_id AND {}), "
      "dup AS (SELECT slot FROM heads GROUP BY slot HAVING COUNT(*) >= 2) "
      "SELECT m.id, m.fp, m.rel_path, h.slot, m.width, m.height, m.dynamic, m.passes_done, m.passes_total, "
      "m.duration, COALESCE(sf.size, 0), pr.probe, COALESCE(s.copy = m.id, 0) AS serves, "
      "COALESCE(s.copy = m.id AND s.chosen, 0) FROM heads h JOIN dup USING (slot) JOIN media m ON m.id = h.media "
      "JOIN slots s ON s.id = h.slot LEFT JOIN source_files sf ON sf.fp = m.fp "
      "LEFT JOIN source_probes pr ON pr.fp = m.fp ORDER BY h.slot, serves DESC, m.id",
      kDupServes);
  for (db::Rows& r : db::rowsOf(*app.DB, sql)) {
    row x;
    std::string rel, dynamic;
    int64_t width = 0, height = 0, passes = 0, total = 0, size = 0;
    double duration = 0;
    std::optional<std::string> probe;
    bool serves = false, chosen = false;
    if (!r.scan(x.item.MediaID, x.fp, rel, x.item.Group, width, height, dynamic, passes, total, duration, size, probe,
                serves, chosen))
      continue;
    DupFile d = dupFile(rel, size, probe, width, height, duration, dynamic);
    d.Passes = passes;
    d.PassesTotal = total;
    d.Serves = serves;
    d.Chosen = chosen;
    x.item.RelPath = rel;
    x.item.Detail = fmt::format("{}p · {:.0f} min · passes {}", d.Height, d.Duration / 60, d.Passes);
    x.item.Dup = std::move(d);
    fps.insert(x.fp);
    ids.push_back(x.item.MediaID);
    rows.push_back(std::move(x));
  }
  if (rows.empty()) return out;

  std::map<std::string, std::vector<std::string>> paths;
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT fp, path FROM source_paths WHERE fp IN (SELECT value FROM json_each(?)) "
                                "ORDER BY path",
                                db::jsonString(std::vector<std::string>(fps.begin(), fps.end())))) {
    std::string fp, path;
    if (r.scan(fp, path)) paths[fp].push_back(std::move(path));
  }
  auto encoded = db::queryMap<int64_t, int64_t>(
      *app.DB,
      "SELECT media_id, SUM(size) FROM stems WHERE media_id IN (SELECT value FROM json_each(?)) GROUP BY media_id",
      db::jsonString(eachOnce(ids)));
  std::vector<std::string> folders;
  if (app.copies && app.copies->seams.torrentFolders) folders = app.copies->seams.torrentFolders(app);
  auto downloaded = [&](const std::string& p) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
      return !f.empty() && (p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/'));
    });
  };
  for (row& x : rows) {
    DupFile& d = *x.item.Dup;
    if (auto it = paths.find(x.fp); it != paths.end()) d.Paths = it->second;
    d.Downloaded = std::any_of(d.Paths.begin(), d.Paths.end(), downloaded);
    if (auto it = encoded.find(x.item.MediaID); it != encoded.end()) d.Encoded = it->second;
    out.push_back(std::move(x.item));
  }
  return out;
}

std::vector<DupRow> dupPlan(App& app, const std::vector<int64_t>& files, bool withVerdicts) {
  std::vector<DupRow> out;
  auto items = duplicates(app);
  std::set<int64_t> given(files.begin(), files.end());
  std::map<int64_t, std::set<int64_t>> givenIn;  // slot → the given files among its copies
  for (const MaintItem& m : items)
    if (given.count(m.MediaID)) givenIn[m.Group].insert(m.MediaID);
  std::set<int64_t> planned;
  for (const auto& [slot, in] : givenIn)
    if (in.size() >= 2) planned.insert(slot);
  if (planned.empty()) return out;
  // Only the planned slots' rows are looked at: only they need their titles.
  std::erase_if(items, [&](const MaintItem& m) { return !planned.count(m.Group); });
  if (app.copies && app.copies->seams.withRefs)
    app.copies->seams.withRefs(app, items);
  else
    libraryRefs(app, items);

  std::vector<int64_t> media;
  for (const MaintItem& m : items)
    if (planned.count(m.Group)) media.push_back(m.MediaID);
  media = eachOnce(media);
  const std::string list = db::jsonString(media);
  auto playingList = db::queryCol<int64_t>(
      *app.DB, "SELECT DISTINCT copy FROM slots WHERE copy IN (SELECT value FROM json_each(?))", list);
  auto waitingList = db::queryCol<int64_t>(*app.DB,
                                           "SELECT DISTINCT p.media_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                                           "WHERE s.copy IS NULL AND p.media_id IN (SELECT value FROM json_each(?))",
                                           list);
  std::set<int64_t> playing(playingList.begin(), playingList.end()), waiting(waitingList.begin(), waitingList.end());
  auto disk = copiesOnDisk(app, media);

  struct placedRow {
    DupRow row;
    int64_t title;
  };
  std::vector<placedRow> rows;
  std::set<int64_t> done;
  for (const MaintItem& m : items) {
    if (!planned.count(m.Group) || done.count(m.MediaID)) continue;
    bool plays = playing.count(m.MediaID) > 0, waits = waiting.count(m.MediaID) > 0;
    bool keep = plays || waits;
    if (!keep && !given.count(m.MediaID)) continue;
    done.insert(m.MediaID);
    DupRow r;
    r.id = m.MediaID;
    r.file = dupFileName(m.RelPath);
    r.what = m.Work;
    r.size = m.Dup ? m.Dup->Size : 0;
    if (auto d = disk.find(m.MediaID); d != disk.end()) {
      r.on_disk = d->second.on;
      r.locked = d->second.locked;
    }
    r.keep = keep;
    r.chosen = m.Dup && m.Dup->Chosen;
    r.waiting = waits && !plays;
    r.other = plays && !(m.Dup && m.Dup->Serves);
    rows.push_back({std::move(r), m.WorkID});
  }
  if (withVerdicts && app.copies && app.copies->seams.copyVerdicts) {
    std::vector<int64_t> open;
    for (const auto& p : rows)
      if (!p.row.keep) open.push_back(p.row.id);
    if (!open.empty()) {
      auto verdicts = app.copies->seams.copyVerdicts(app, open);
      for (auto& p : rows)
        if (auto v = verdicts.find(p.row.id); !p.row.keep && v != verdicts.end()) p.row.vs = v->second;
    }
  }
  std::map<int64_t, size_t> firstOf;  // title → the position of its first row
  for (size_t i = 0; i < rows.size(); ++i) firstOf.try_emplace(rows[i].title, i);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const placedRow& a, const placedRow& b) { return firstOf[a.title] < firstOf[b.title]; });
  for (auto& p : rows) out.push_back(std::move(p.row));
  return out;
}

void apiDuplicates(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  struct req {
    std::vector<int64_t> files, ids;
    bool disk = false;
  };
  auto read = [](http::Request& r) -> base::Result<req> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    req q;
    auto files = http::memberOf<std::vector<int64_t>>(*body, "files", "a list of media ids");
    if (!files) return base::fail(files.error());
    auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of media ids");
    if (!ids) return base::fail(ids.error());
    auto disk = http::memberOf<bool>(*body, "disk", "true or false");
    if (!disk) return base::fail(disk.error());
    q.files = files->value_or(std::vector<int64_t>{});
    q.ids = ids->value_or(std::vector<int64_t>{});
    q.disk = disk->value_or(false);
    return q;
  };
  App* a = &app;
  adminRoute(mux, "POST /api/admin/duplicates/plan", [a, read](http::Request& r) -> Out {
    auto q = read(r);
    if (!q) return base::fail(q.error());
    base::Json out = base::Json::array();
    for (const DupRow& row : dupPlan(*a, q->files, true)) out.push_back(row);
    return out;
  });
  adminRoute(mux, "POST /api/admin/duplicates/remove", [a, read](http::Request& r) -> Out {
    auto q = read(r);
    if (!q) return base::fail(q.error());
    std::set<int64_t> asked(q->ids.begin(), q->ids.end());
    std::vector<int64_t> go;
    for (const DupRow& row : dupPlan(*a, q->files, false))
      if (!row.keep && asked.count(row.id)) go.push_back(row.id);
    auto rm = removeCopies(*a, go, q->disk, false);
    if (!rm.done) return base::fail(rm.done.error());
    base::Json out = base::Json::object();
    out["done"] = static_cast<int64_t>(go.size());
    out["kept"] = static_cast<int64_t>(asked.size() - go.size());
    out["left"] = static_cast<int64_t>(rm.left.size());
    return out;
  });
}

}  // namespace brindel::server
