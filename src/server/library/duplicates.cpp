/*
 * Works out which slots hold several copies that can serve, and which of those copies may be
 * removed. duplicates narrows the placements down to the slots with two copies, then reads each
 * kind of fact with one query and joins the results in memory. dupPlan keeps the slots where two
 * of the given files meet and marks the copies that must stay because they play or wait somewhere.
 * Both routes go through dupPlan: the removal computes the plan again from the database before it
 * hands removeCopies the files that may go, so a page opened earlier does not decide what is
 * deleted.
 */
#include "server/library/duplicates.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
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

// FFmpeg's names for subtitle codecs that carry bitmaps; any other name, an unknown one included,
// counts as text.
bool pictureCodec(std::string_view c) {
  return c == "hdmv_pgs_subtitle" || c == "dvd_subtitle" || c == "dvb_subtitle" || c == "xsub";
}

// Cuts after the last slash or backslash, so "films/a.mkv" gives "a.mkv"; a path without a
// separator comes back whole.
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
  // One lookup per media, since the same media can have a row in several slots. A media placed
  // nowhere is remembered with root title 0, so it is not asked for again either.
  std::map<int64_t, std::pair<std::string, int64_t>> known;
  for (MaintItem& m : rows) {
    if (!m.mediaID) continue;
    auto it = known.find(m.mediaID);
    if (it == known.end()) {
      std::pair<std::string, int64_t> ref;
      if (int64_t w = mediaWork(app, m.mediaID)) ref = {workLabelOf(app, w), rootWork(app, w)};
      it = known.emplace(m.mediaID, std::move(ref)).first;
    }
    // Without a root title the row keeps the title fields it came with.
    if (!it->second.second) continue;
    m.work = it->second.first;
    m.workID = it->second.second;
  }
}

constexpr base::Fields kDupTrack{
    base::field("lang", &DupTrack::lang),
    base::omitEmpty("codec", &DupTrack::codec),
    base::omitEmpty("channels", &DupTrack::channels),
    base::omitEmpty("forced", &DupTrack::forced),
    base::omitEmpty("picture", &DupTrack::picture)};
}  // namespace

void to_json(base::Json& j, const DupTrack& t) { kDupTrack.write(j, t); }

namespace {
constexpr base::Fields kDupFile{
    base::field("size", &DupFile::size),
    base::omitEmpty("container", &DupFile::container),
    base::omitEmpty("video", &DupFile::video),
    base::field("width", &DupFile::width),
    base::field("height", &DupFile::height),
    base::omitEmpty("dynamic", &DupFile::dynamic),
    base::omitEmpty("kbps", &DupFile::kbps),
    base::field("duration", &DupFile::duration),
    base::field("audio", &DupFile::audio),
    base::field("subs", &DupFile::subs),
    base::field("passes", &DupFile::passes),
    base::field("passes_total", &DupFile::passesTotal),
    base::omitEmpty("serves", &DupFile::serves),
    base::omitEmpty("chosen", &DupFile::chosen),
    base::field("paths", &DupFile::paths),
    base::omitEmpty("downloaded", &DupFile::downloaded),
    base::omitEmpty("encoded", &DupFile::encoded)};
}  // namespace

void to_json(base::Json& j, const DupFile& d) { kDupFile.write(j, d); }

void to_json(base::Json& j, const MaintItem& m) {
  j = base::Json::object();
  j["media_id"] = m.mediaID;
  j["rel_path"] = m.relPath;
  if (!m.work.empty()) j["work"] = m.work;
  if (!m.detail.empty()) j["detail"] = m.detail;
  if (m.group) j["group"] = m.group;
  if (!m.title.empty()) j["title"] = m.title;
  if (m.dup) j["dup"] = *m.dup;
  if (m.poster) j["poster"] = m.poster;
  if (m.workID) j["work_id"] = m.workID;
  if (m.vmaf != 0) j["vmaf"] = m.vmaf;
  if (!m.weak.empty()) {
    // The reference points at the array already stored in j, so the pushes below fill the member
    // itself.
    auto& w = j["weak"] = base::Json::array();
    for (const WeakStem& s : m.weak) w.push_back(base::Json{{"label", s.label}, {"vmaf", s.vmaf}});
  }
  if (m.noSource) j["no_source"] = true;
  if (m.devices) j["devices"] = m.devices;
  if (!m.langs.empty()) j["langs"] = m.langs;
  if (m.size) j["size"] = m.size;
  if (!m.tracks.empty()) j["tracks"] = m.tracks;
  if (!m.suggest.empty()) j["suggest"] = m.suggest;
  if (m.canTranslate) j["can_translate"] = true;
  if (m.canTranscribe) j["can_transcribe"] = true;
  if (m.canName) j["can_name"] = true;
  if (m.pending) j["pending"] = true;
  if (!m.issues.empty()) j["issues"] = m.issues;
  if (!m.kind.empty()) j["kind"] = m.kind;
  if (m.thumbs) j["thumbs"] = m.thumbs;
  if (m.thumbsV) j["thumbs_v"] = m.thumbsV;
  if (m.locked) j["locked"] = true;
}

namespace {
constexpr base::Fields kDupRow{
    base::field("id", &DupRow::id),
    base::field("file", &DupRow::file),
    base::field("what", &DupRow::what),
    base::field("size", &DupRow::size),
    base::omitEmpty("on_disk", &DupRow::on_disk),
    base::omitEmpty("locked", &DupRow::locked),
    base::field("keep", &DupRow::keep),
    base::omitEmpty("chosen", &DupRow::chosen),
    base::omitEmpty("waiting", &DupRow::waiting),
    base::omitEmpty("other", &DupRow::other),
    base::ifSet("vs", &DupRow::vs)};
}  // namespace

void to_json(base::Json& j, const DupRow& r) { kDupRow.write(j, r); }

DupFile dupFile(std::string_view path, int64_t size, const std::optional<std::string>& probe, int64_t width,
                int64_t height, double duration, std::string_view dynamic) {
  DupFile d;
  // The path is cut down to the file name first, so that a dot in a folder's name is not taken for
  // an extension: "a.b/film" gives no container.
  std::string_view name = path;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // A name ending in a dot has nothing after it to show and leaves the container empty.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size())
    d.container = base::toUpper(name.substr(dot + 1));
  d.size = size;
  d.width = width;
  d.height = height;
  d.dynamic = std::string(dynamic);
  d.duration = duration;
  // Bytes to kilobits per second: 4,500,000,000 bytes over 6,000 s give 6,000. The test on the
  // duration avoids a division by zero, and kbps then stays 0 unless the probe gives a rate.
  if (duration > 0) d.kbps = static_cast<int64_t>(static_cast<double>(size) * 8 / duration / 1000);
  // Without a probe, or with one that does not parse, the facts gathered so far are the answer;
  // the track lists stay empty.
  if (!probe) return d;
  auto p = ff::parseProbe(*probe);
  if (!p) return d;
  const std::string& br = p->format.bitRate;
  int64_t rate = 0;
  // The whole text must be a positive number for it to replace the estimate. Something like "N/A",
  // or digits followed by other characters, leaves the estimate in place.
  if (auto [end, ec] = std::from_chars(br.data(), br.data() + br.size(), rate);
      ec == std::errc() && end == br.data() + br.size() && rate > 0)
    d.kbps = rate / 1000;
  bool video = false;
  for (const ff::Stream& s : p->streams) {
    // Only the first real video stream counts. Later ones fail this test, match neither branch
    // below and are passed over.
    if (s.codecType == "video" && !video) {
      // Cover art is exposed as a video stream with the attached_pic disposition. It is skipped
      // before video is set, so a cover listed ahead of the film does not take its place.
      auto pic = s.disposition.find("attached_pic");
      if (pic != s.disposition.end() && pic->second == 1) continue;
      video = true;
      d.video = s.codecName;
      // The width alone tells whether the row knows the picture size: both sides are then taken
      // from the probe, so that width and height come from the same source.
      if (width == 0) {
        d.width = s.width;
        d.height = s.height;
      }
      if (dynamic.empty()) d.dynamic = s.dynamic();
    } else if (s.codecType == "audio") {
      d.audio.push_back({lang::normalize(s.lang(), s.title()), s.codecName, s.channels, false, false});
    } else if (s.codecType == "subtitle") {
      // Subtitles have no channels, hence the 0, which the JSON leaves out.
      d.subs.push_back({lang::normalize(s.lang(), s.title()), s.codecName, 0, s.forced(), pictureCodec(s.codecName)});
    }
  }
  return d;
}

// Ids that name no media are simply absent from the map. The left joins keep a media that has no
// source file row (size 0) or no stored probe, and the list of ids travels as one JSON parameter,
// whatever its length.
std::map<int64_t, DupFile> copiesFacts(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, DupFile> out;
  if (media.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.db,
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
  // The fingerprint is kept beside the item because MaintItem has no place for it, and the source
  // paths are looked up by it further down.
  struct Row {
    MaintItem item;
    std::string fp;
  };
  std::vector<Row> rows;
  std::set<std::string> fps;
  std::vector<int64_t> ids;
  // A slot with two heads holds placements of two copies or more (a head is its own copy): only
  // those slots, found in the slots' index, are looked at, instead of every placement's media.
  std::vector<int64_t> slots;
  {
    // State of the walk over the ordered placements: the slot of the previous row, the first copy
    // seen in that slot, and whether a row was read at all.
    int64_t slot = 0, copy = 0;
    bool any = false;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT slot_id, copy FROM placements ORDER BY slot_id, copy")) {
      const int64_t s = r.int64(0), c = r.int64(1);
      // Rows of a slot are contiguous, so comparing with the slot's first copy is enough, and
      // looking at the last slot pushed prevents a second entry. For the (slot, copy) rows (7,3),
      // (7,3), (7,5), (7,9), (8,2), slot 7 is pushed at (7,5), (7,9) adds nothing, and slot 8 is
      // left out.
      if (any && s == slot && c != copy && (slots.empty() || slots.back() != s)) slots.push_back(s);
      if (!any || s != slot) copy = c;
      slot = s;
      any = true;
    }
  }
  if (slots.empty()) return out;
  // p.copy = p.media_id keeps the first file of each copy, so a film in two parts counts once, and
  // DISTINCT does the same for a file placed several times in one slot. The count comes after the
  // serving test: a slot with two copies of which one can serve drops out here. s.copy is NULL in
  // a slot that plays nothing, which COALESCE turns into "does not serve". Sorting on serves puts
  // the playing copy first, an order dupPlan relies on.
  const std::string sql = fmt::format(
      "WITH heads AS (SELECT DISTINCT p.slot_id AS slot, m.id AS media FROM placements p "
      "JOIN media m ON m.id = p.media_id WHERE p.slot_id IN (SELECT value FROM json_each(?)) AND p.copy = p.media_id "
      "AND {}), "
      "dup AS (SELECT slot FROM heads GROUP BY slot HAVING COUNT(*) >= 2) "
      "SELECT m.id, m.fp, m.rel_path, h.slot, m.width, m.height, m.dynamic, m.passes_done, m.passes_total, "
      "m.duration, COALESCE(sf.size, 0), pr.probe, COALESCE(s.copy = m.id, 0) AS serves, "
      "COALESCE(s.copy = m.id AND s.chosen, 0) FROM heads h JOIN dup USING (slot) JOIN media m ON m.id = h.media "
      "JOIN slots s ON s.id = h.slot LEFT JOIN source_files sf ON sf.fp = m.fp "
      "LEFT JOIN source_probes pr ON pr.fp = m.fp ORDER BY h.slot, serves DESC, m.id",
      kDupServes);
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::jsonString(slots))) {
    Row x;
    std::string rel, dynamic;
    int64_t width = 0, height = 0, passes = 0, total = 0, size = 0;
    double duration = 0;
    std::optional<std::string> probe;
    bool serves = false, chosen = false;
    if (!r.scan(x.item.mediaID, x.fp, rel, x.item.group, width, height, dynamic, passes, total, duration, size, probe,
                serves, chosen))
      continue;
    DupFile d = dupFile(rel, size, probe, width, height, duration, dynamic);
    d.passes = passes;
    d.passesTotal = total;
    d.serves = serves;
    d.chosen = chosen;
    x.item.relPath = rel;
    // Built before d is moved into the item below. A height of 1080, 7,200 s and two passes read
    // "1080p · 120 min · passes 2"; the height may come from the probe.
    x.item.detail = fmt::format("{}p · {:.0f} min · passes {}", d.height, d.duration / 60, d.passes);
    x.item.dup = std::move(d);
    fps.insert(x.fp);
    ids.push_back(x.item.mediaID);
    rows.push_back(std::move(x));
  }
  if (rows.empty()) return out;

  // Read per fingerprint, each asked for once even when its media has rows in several slots;
  // sorting by path gives every copy a steady list.
  std::map<std::string, std::vector<std::string>> paths;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT fp, path FROM source_paths WHERE fp IN (SELECT value FROM json_each(?)) "
                                "ORDER BY path",
                                db::jsonString(std::vector<std::string>(fps.begin(), fps.end())))) {
    std::string fp, path;
    if (r.scan(fp, path)) paths[fp].push_back(std::move(path));
  }
  // The sum covers all the stored stems of a media, whichever slot its row is about.
  auto encoded = db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT media_id, SUM(size) FROM stems WHERE media_id IN (SELECT value FROM json_each(?)) GROUP BY media_id",
      db::jsonString(eachOnce(ids)));
  // When the seam is not installed the list stays empty and no copy is marked as downloaded.
  std::vector<std::string> folders;
  if (app.copies && app.copies->seams.torrentFolders) folders = app.copies->seams.torrentFolders(app);
  // The character after the folder must be a slash, so "/dl/film" covers itself and
  // "/dl/film/a.mkv" but not "/dl/film2/a.mkv". The folders are therefore expected without a
  // trailing slash.
  auto downloaded = [&](const std::string& p) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
      return !f.empty() && (p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/'));
    });
  };
  // d refers into x.item, so everything is filled in before the item is moved out on the last
  // line.
  for (Row& x : rows) {
    DupFile& d = *x.item.dup;
    if (auto it = paths.find(x.fp); it != paths.end()) d.paths = it->second;
    d.downloaded = std::any_of(d.paths.begin(), d.paths.end(), downloaded);
    if (auto it = encoded.find(x.item.mediaID); it != encoded.end()) d.encoded = it->second;
    out.push_back(std::move(x.item));
  }
  return out;
}

std::vector<DupRow> dupPlan(App& app, const std::vector<int64_t>& files, bool withVerdicts) {
  std::vector<DupRow> out;
  auto items = duplicates(app);
  std::set<int64_t> given(files.begin(), files.end());
  // A slot is planned when at least two given files are copies in it. With 3, 5 and 9 given, slot
  // 7 holding 3, 5 and 8 is planned, while slot 8 holding 9 and 4 is not, and 9 gets no row unless
  // it is also in a planned slot.
  std::map<int64_t, std::set<int64_t>> givenIn;  // slot → the given files among its copies
  for (const MaintItem& m : items)
    if (given.count(m.mediaID)) givenIn[m.group].insert(m.mediaID);
  std::set<int64_t> planned;
  for (const auto& [slot, in] : givenIn)
    if (in.size() >= 2) planned.insert(slot);
  if (planned.empty()) return out;
  // Only the planned slots' rows are looked at: only they need their titles.
  std::erase_if(items, [&](const MaintItem& m) { return !planned.count(m.group); });
  // The installed seam names the titles when there is one; otherwise the library's own placements
  // do.
  if (app.copies && app.copies->seams.withRefs)
    app.copies->seams.withRefs(app, items);
  else
    libraryRefs(app, items);

  std::vector<int64_t> media;
  for (const MaintItem& m : items)
    if (planned.count(m.group)) media.push_back(m.mediaID);
  media = eachOnce(media);
  const std::string list = db::jsonString(media);
  // Looked up over all slots, not just the planned ones: a copy that plays in another slot has to
  // stay as well.
  auto playingList = db::queryCol<int64_t>(
      *app.db, "SELECT DISTINCT copy FROM slots WHERE copy IN (SELECT value FROM json_each(?))", list);
  // A copy placed in a slot that plays nothing could be what that slot ends up playing, so it is
  // protected too.
  auto waitingList = db::queryCol<int64_t>(*app.db,
                                           "SELECT DISTINCT p.media_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                                           "WHERE s.copy IS NULL AND p.media_id IN (SELECT value FROM json_each(?))",
                                           list);
  std::set<int64_t> playing(playingList.begin(), playingList.end()), waiting(waitingList.begin(), waitingList.end());
  auto disk = copiesOnDisk(app, media);

  // The title is carried beside the row because DupRow holds just its name, and the final order
  // needs its id.
  struct PlacedRow {
    DupRow row;
    int64_t title;
  };
  std::vector<PlacedRow> rows;
  // One row per media, taken from the first planned slot it appears in; chosen and other below are
  // judged from that slot.
  std::set<int64_t> done;
  for (const MaintItem& m : items) {
    if (!planned.count(m.group) || done.count(m.mediaID)) continue;
    bool plays = playing.count(m.mediaID) > 0, waits = waiting.count(m.mediaID) > 0;
    bool keep = plays || waits;
    // A copy that could go but was not given is left out, so the plan does not offer to remove a
    // file the administrator did not pick.
    if (!keep && !given.count(m.mediaID)) continue;
    done.insert(m.mediaID);
    DupRow r;
    r.id = m.mediaID;
    r.file = dupFileName(m.relPath);
    r.what = m.work;
    r.size = m.dup ? m.dup->size : 0;
    if (auto d = disk.find(m.mediaID); d != disk.end()) {
      r.on_disk = d->second.on;
      r.locked = d->second.locked;
    }
    r.keep = keep;
    r.chosen = m.dup && m.dup->chosen;
    // Playing outweighs waiting: a copy that plays in one slot and waits in another is not shown
    // as waiting.
    r.waiting = waits && !plays;
    // It plays, but not in the slot this row came from.
    r.other = plays && !(m.dup && m.dup->serves);
    rows.push_back({std::move(r), m.workID});
  }
  if (withVerdicts && app.copies && app.copies->seams.copyVerdicts) {
    // Verdicts are asked for the removable rows alone; a row that stays has nothing to decide.
    std::vector<int64_t> open;
    for (const auto& p : rows)
      if (!p.row.keep) open.push_back(p.row.id);
    if (!open.empty()) {
      auto verdicts = app.copies->seams.copyVerdicts(app, open);
      for (auto& p : rows)
        if (auto v = verdicts.find(p.row.id); !p.row.keep && v != verdicts.end()) p.row.vs = v->second;
    }
  }
  // Positions are recorded before the sort moves the rows, and try_emplace keeps the first one.
  // Titles A, B, A come out as A, A, B: the stable sort preserves the order inside a title. Rows
  // without a title share id 0 and stay together.
  std::map<int64_t, size_t> firstOf;  // title → the position of its first row
  for (size_t i = 0; i < rows.size(); ++i) firstOf.try_emplace(rows[i].title, i);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const PlacedRow& a, const PlacedRow& b) { return firstOf[a.title] < firstOf[b.title]; });
  for (auto& p : rows) out.push_back(std::move(p.row));
  return out;
}

void apiDuplicates(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  struct Req {
    std::vector<int64_t> files, ids;
    bool disk = false;
  };
  // Shared by both routes. A member that is absent falls back to an empty list or false, while one
  // of the wrong type fails the request.
  auto read = [](http::Request& r) -> base::Result<Req> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    Req q;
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
  // The handlers outlive this call, so they hold the pointer and their own copy of read; the App
  // must live as long as the routes do.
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
    // A set, so an id sent twice is counted once in the answer.
    std::set<int64_t> asked(q->ids.begin(), q->ids.end());
    std::vector<int64_t> go;
    // The files must be sent along with the ids, since the plan is built from them: an id that is
    // not in the plan, or that has come to play since the page was shown, is not removed. Verdicts
    // are skipped because the choice does not use them.
    for (const DupRow& row : dupPlan(*a, q->files, false))
      if (!row.keep && asked.count(row.id)) go.push_back(row.id);
    auto rm = removeCopies(*a, go, q->disk, false);
    if (!rm.done) return base::fail(rm.done.error());
    base::Json out = base::Json::object();
    out["done"] = static_cast<int64_t>(go.size());
    // Each media has one row in the plan, so go is a subset of asked and the difference cannot
    // fall below zero. Ids 3, 5, 5 and 9 with only 3 removable answer done 1 and kept 2.
    out["kept"] = static_cast<int64_t>(asked.size() - go.size());
    out["left"] = static_cast<int64_t>(rm.left.size());
    return out;
  });
}

}  // namespace brindel::server
