/*
 * Turns stem rows and external subtitle rows into subtitle tracks, then decides which tracks stay
 * when several fill one slot. Grouping touches no database, so the stem order it is given decides
 * each track's key and slot. Clean-up ranks the tracks, collects the losers and only then deletes
 * them. The keys recorded on deletion are read back when the next encode pass is prepared, which
 * keeps a dropped source stream from being made again.
 */
#include "server/subs/tracks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/library/storednames.h"
#include "server/pipeline/media.h"
#include "server/pipeline/superseded.h"

namespace brindel::server {

namespace tracks_impl {

// A track the stem starts: a source track, or an external one of a row of the index or of a
// file whose row is gone. The grouping key joins the later stems of the same track.
std::pair<MediaSubTrack, std::string> trackOf(const StemRow& s, const std::map<int64_t, const ExtSub*>& rows) {
  MediaSubTrack t;
  t.origin = "source";
  t.key = "t" + std::to_string(s.info.track);
  t.slot = norm::SubSlot{s.lang, s.info.forced, s.info.forAudio};
  t.sdh = s.info.sdh;
  t.track = s.info.track;
  // Shifted by one so that 0 stays free for external tracks.
  t.pass = s.pass + 1;
  std::string group = t.key;
  if (s.origin == "external") {
    t.pass = 0;
    t.track = -1;
    // A stem whose row is missing takes the else branch, so a deleted row still yields a track.
    if (auto it = rows.find(s.extSub); s.extSub > 0 && it != rows.end()) {
      const ExtSub& row = *it->second;
      t.key = "x" + std::to_string(row.id);
      group = t.key;
      t.origin = row.origin;
      t.ext = row.id;
      t.extKey = extKeyOf(row.origin, row.extID, row.path);
    } else {
      // When the file name does not parse, the key stays empty, the origin becomes "file", and
      // such stems of one language share the group "k/" + language.
      if (auto d = parseStemName(base::baseName(s.path))) t.extKey = d->extKey;
      t.key = "s" + std::to_string(s.id);
      t.origin = originOfKey(t.extKey);
      group = "k" + t.extKey + "/" + s.lang;
    }
  }
  return {std::move(t), std::move(group)};
}

// The rank a track keeps its slot by, lowest first: the newest external row, then external
// tracks whose row is gone, then source tracks ASS, text, SDH ASS, SDH text, picture, SDH picture.
int64_t keepRank(const MediaSubTrack& t) {
  // Negative ranks put external tracks ahead of source ones. Ids 7 and 9 give -9 and -11, so the
  // newer 9 sorts first; even id 1 gives -3, still ahead of the -1 of a track without a row.
  if (t.origin != "source") return t.ext > 0 ? -(t.ext + 2) : -1;
  const std::string f = t.format();
  int64_t rank = f == "ass" ? 0 : f == "text" ? 1 : 2;
  // The steps keep the classes apart: SDH ASS is 10, SDH text 11, a plain picture 102 and an SDH
  // picture 112.
  if (t.sdh) rank += 10;
  if (f == "image") rank += 100;
  return rank;
}

std::string mediaFPOf(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) fp.clear();
  return fp;
}

// The number a key "t<stream>" names; none for any other key.
std::optional<int64_t> droppedStream(std::string_view key) {
  // At most 18 digits follow the "t", so the sum below cannot overflow 64 bits.
  if (key.size() < 2 || key.front() != 't' || key.size() > 19) return std::nullopt;
  int64_t n = 0;
  for (char c : key.substr(1)) {
    // This also turns away external keys that begin with "t": "tr-5" stops at the "r".
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The path made absolute (against the working folder) and cleaned; empty when it cannot be.
std::string absoluteClean(std::string_view path) {
  if (base::isAbsPath(path)) return base::cleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return base::cleanPath(base::joinPath(cwd.string(), path));
}

}  // namespace tracks_impl

std::string originOfKey(std::string_view key) {
  if (key.starts_with("os-")) return "opensubtitles";
  if (key.starts_with("tr-")) return "translation";
  if (key.starts_with("ocr-")) return "ocr";
  if (key.starts_with("stt-")) return "transcription";
  return "file";
}

std::string MediaSubTrack::format() const {
  auto any = [&](std::string_view codec) {
    return std::any_of(stems.begin(), stems.end(), [&](const StemRow& s) { return s.codec == codec; });
  };
  if (any("ass")) return "ass";
  if (any("vtt")) return "text";
  return "image";
}

std::vector<MediaSubTrack> subTracksFrom(const std::vector<StemRow>& stems, const std::vector<ExtSub>& rows) {
  using namespace tracks_impl;
  std::map<int64_t, const ExtSub*> byID;
  for (const ExtSub& r : rows) byID.emplace(r.id, &r);
  std::vector<MediaSubTrack> tracks;
  // Positions rather than pointers, because the vector may reallocate as it grows.
  std::map<std::string, size_t> groups;  // grouping key → position in tracks
  for (const StemRow& s : stems) {
    if (s.kind != "sub") continue;
    auto [t, group] = trackOf(s, byID);
    // A later stem only joins the list; key, slot, SDH flag and pass stay those of the first stem.
    if (auto g = groups.find(group); g != groups.end()) {
      tracks[g->second].stems.push_back(s);
      continue;
    }
    t.stems.push_back(s);
    // The position must be taken before the push below, while size() is still the new track's
    // index.
    groups.emplace(std::move(group), tracks.size());
    tracks.push_back(std::move(t));
  }
  // Must come after the grouping, since moving tracks invalidates the stored positions.
  std::stable_partition(tracks.begin(), tracks.end(), [](const MediaSubTrack& t) { return t.origin == "source"; });
  return tracks;
}

std::vector<StemRow> stemsOf(App& app, int64_t media) {
  // This order settles which stem comes first in a track, and so which slot the track gets.
  return queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
}

std::vector<MediaSubTrack> subTracksOf(App& app, int64_t media) {
  using namespace tracks_impl;
  const std::string fp = mediaFPOf(app, media);
  return subTracksFrom(stemsOf(app, media), externalSubsWhere(app, "fp = ?", fp));
}

std::set<std::string> subsDropped(App& app, std::string_view fp) {
  auto keys = db::queryCol<std::string>(*app.db, "SELECT key FROM subs_dropped WHERE fp = ?", fp);
  return {keys.begin(), keys.end()};
}

void rememberDropped(App& app, std::string_view fp, std::string_view key) {
  if (key.empty()) return;
  db::bestEffort(app.db->exec("INSERT INTO subs_dropped(fp, key) VALUES (?, ?) ON CONFLICT DO NOTHING", fp, key));
}

norm::SubChoice subChoiceFor(App& app, const MediaRow& m) {
  using namespace tracks_impl;
  norm::SubChoice choice;
  for (const std::string& key : subsDropped(app, m.fp))
    if (auto n = droppedStream(key)) choice.dropped.push_back(*n);
  // The set is in text order, where "t10" comes before "t2", so the numbers need their own sort.
  std::sort(choice.dropped.begin(), choice.dropped.end());

  const std::vector<ExtSub> rows = externalSubsWhere(app, "fp = ?", m.fp);
  std::set<int64_t> made;
  for (const MediaSubTrack& t : subTracksFrom(stemsOf(app, m.id), rows)) {
    if (t.origin == "source") continue;
    choice.taken.push_back(t.slot);
    if (t.ext > 0) made.insert(t.ext);
  }
  // Rows that already gave a track have their slot in the list. The others reserve theirs here, so
  // the pass does not fill a slot that an external file is about to take.
  for (const ExtSub& r : rows)
    if (!made.count(r.id) && fileExists(r.path)) choice.taken.push_back(norm::SubSlot{r.lang, r.forced, r.audio});
  return choice;
}

bool ownSubFile(App& app, std::string_view path) {
  using namespace tracks_impl;
  if (path.empty()) return false;
  const std::string target = absoluteClean(path);
  const std::string folder = absoluteClean(base::joinPath(app.cfg.dataDir, "subtitles"));
  if (target.empty() || folder.empty()) return false;
  auto rel = base::relInside(folder, target);
  // The folder itself is refused, and so is any relative path starting with two dots; a doubtful
  // path counts as not the server's own.
  return rel && !rel->empty() && *rel != "." && !rel->starts_with("..");
}

void dropSubTrack(App& app, std::string_view fp, bool remember, const MediaSubTrack& track) {
  if (track.ext < 1) {
    db::bestEffort(deleteStems(app, track.stems));
  } else {
    std::string path, origin;
    // Read before the row is removed, as the path is gone afterwards. If the read fails, the empty
    // path makes ownSubFile refuse and the file stays.
    if (!app.db->queryRow("SELECT path, origin FROM external_subs WHERE id = ?", track.ext).scan(path, origin)) {
      path.clear();
      origin.clear();
    }
    removeExternalSub(app, track.ext);
    // A file beside the source is the administrator's, whatever its path says.
    if (track.origin != "file" && origin != "file" && ownSubFile(app, path)) (void)::unlink(path.c_str());
  }
  // An external track whose file name gave no key has an empty one, so nothing is recorded for it.
  if (remember) rememberDropped(app, fp, track.origin == "source" ? track.key : track.extKey);
}

std::pair<std::string, std::vector<SubDrop>> subsOverOne(App& app, int64_t media) {
  using namespace tracks_impl;
  const std::string fp = mediaFPOf(app, media);
  if (fp.empty()) return {};
  std::vector<MediaSubTrack> tracks = subTracksFrom(stemsOf(app, media), externalSubsWhere(app, "fp = ?", fp));
  // Each track's rank once, then the positions sorted stably by it.
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) order.emplace_back(keepRank(tracks[i]), i);
  // Stability settles ties: of two plain text source tracks in one slot, the one listed first
  // wins.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const MediaSubTrack*> kept;
  std::vector<SubDrop> drops;
  for (const auto& [rank, i] : order) {
    MediaSubTrack& t = tracks[i];
    // Pointers into tracks stay valid because the vector no longer grows and only losers are moved
    // out. With external rows 7 and 9 and a source text track in one slot, the walk keeps 9, then
    // drops 7 and the source track.
    auto winner = std::find_if(kept.begin(), kept.end(),
                               [&](const MediaSubTrack* k) { return norm::sameSlot(k->slot, t.slot); });
    if (winner == kept.end()) {
      kept.push_back(&t);
      continue;
    }
    // A source track that loses to another source track is not recorded, so its stream is not
    // barred from later passes. Must be worked out before the move below empties the track.
    const bool remember = !(t.origin == "source" && (*winner)->origin == "source");
    drops.push_back(SubDrop{std::move(t), remember});
  }
  return {fp, std::move(drops)};
}

int keepOneSubPerSlot(App& app, int64_t media) {
  auto [fp, drops] = subsOverOne(app, media);
  for (const SubDrop& d : drops) dropSubTrack(app, fp, d.remember, d.t);
  // Published after the deletions, so a listener that reads the tracks again finds them already
  // done.
  if (!drops.empty() && app.events) app.events->publish("media", base::Json{{"id", media}, {"state", "subs"}});
  // Counts the drops decided on, even if one of the deletions failed.
  return static_cast<int>(drops.size());
}

bool slotTwice(const std::vector<MediaSubTrack>& tracks) {
  for (size_t i = 0; i < tracks.size(); ++i)
    for (size_t j = i + 1; j < tracks.size(); ++j)
      if (norm::sameSlot(tracks[i].slot, tracks[j].slot)) return true;
  return false;
}

}  // namespace brindel::server
