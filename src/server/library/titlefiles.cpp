/*
 * Builds the view of a title's files and writes it as JSON: the cuts with their versions, seasons
 * and episodes, and every file with its placements, bonus, facts and picture. titleFiles gives the
 * title to a builder that first gathers rows into maps and lists and then fills the view from
 * them, so its steps depend on their order. The file list is made once, and the later steps reach
 * an entry through its index. Most JSON writers are plain tables of keys and members; placements
 * are written by hand because some of their members depend on others.
 */
#include "server/library/titlefiles.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "meta/parse.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"

namespace brindel::server {

// ---- JSON ------------------------------------------------------------------------------

namespace {
// The table ties each JSON key to a member, and to_json only writes the table. A new member
// reaches the page only when it gets a row here.
constexpr base::Fields kFileVersion{
    base::field("id", &FileVersion::id),
    base::field("main", &FileVersion::main),
    base::field("name", &FileVersion::name),
    base::field("files", &FileVersion::files)};
}  // namespace

void to_json(base::Json& j, const FileVersion& v) { kFileVersion.write(j, v); }

namespace {
constexpr base::Fields kFileSeason{
    base::field("id", &FileSeason::id),
    base::field("number", &FileSeason::number),
    base::field("name", &FileSeason::name)};
}  // namespace

void to_json(base::Json& j, const FileSeason& s) { kFileSeason.write(j, s); }

namespace {
// runtime and files disappear from the JSON at 0, so a reader has to take a missing key as zero.
constexpr base::Fields kFileEpisode{
    base::field("id", &FileEpisode::id),
    base::field("season", &FileEpisode::season),
    base::field("number", &FileEpisode::number),
    base::field("title", &FileEpisode::title),
    base::omitEmpty("runtime", &FileEpisode::runtime),
    base::omitEmpty("files", &FileEpisode::files)};
}  // namespace

void to_json(base::Json& j, const FileEpisode& e) { kFileEpisode.write(j, e); }

namespace {
constexpr base::Fields kFileCut{
    base::field("id", &FileCut::id),
    base::field("origin", &FileCut::origin),
    base::field("main", &FileCut::main),
    base::field("name", &FileCut::name),
    base::field("versions", &FileCut::versions),
    base::field("seasons", &FileCut::seasons),
    base::field("episodes", &FileCut::episodes)};
}  // namespace

void to_json(base::Json& j, const FileCut& c) { kFileCut.write(j, c); }

void to_json(base::Json& j, const FilePlacement& p) {
  j = base::Json::object();
  j["slot"] = p.slot;
  j["cut"] = p.cut;
  j["version"] = p.version;
  j["episode"] = p.episode;
  j["season"] = p.season;
  j["number"] = p.number;
  base::putOmitEmpty(j, "title", p.title);
  j["copy"] = p.copy;
  j["part"] = p.part;
  // An open bound is written as null and not left out, which keeps a missing start apart from a
  // start of 0.
  j["from"] = p.from ? base::Json(*p.from) : base::Json(nullptr);
  j["to"] = p.to ? base::Json(*p.to) : base::Json(nullptr);
  base::putOmitEmpty(j, "serves", p.serves);
  base::putOmitEmpty(j, "chosen", p.chosen);
  j["copies"] = p.copies;
  base::putOmitEmpty(j, "parts", p.parts);
  // length goes with parts, which only the first file of a copy of several files has. It is
  // written even when it is 0.
  if (p.parts) j["length"] = p.length;
}

namespace {
constexpr base::Fields kFileBonus{
    base::field("id", &FileBonus::id),
    base::field("kind", &FileBonus::kind),
    base::field("title", &FileBonus::title),
    base::omitEmpty("titles", &FileBonus::titles),
    base::omitEmpty("cut", &FileBonus::cut),
    base::omitEmpty("episode", &FileBonus::episode),
    base::omitEmpty("season", &FileBonus::season),
    base::omitEmpty("lang", &FileBonus::lang),
    base::omitEmpty("serves", &FileBonus::serves)};
}  // namespace

void to_json(base::Json& j, const FileBonus& b) { kFileBonus.write(j, b); }

namespace {
// bonus, copy, vs and numbers appear only when a step of the builder has set them. The members
// under omitEmpty are plain values that drop out when empty.
constexpr base::Fields kTitleFile{
    base::field("id", &TitleFile::id),
    base::field("file", &TitleFile::file),
    base::omitEmpty("dir", &TitleFile::dir),
    base::field("height", &TitleFile::height),
    base::field("duration", &TitleFile::duration),
    base::field("size", &TitleFile::size),
    base::field("is", &TitleFile::is),
    base::field("placements", &TitleFile::placements),
    base::ifSet("bonus", &TitleFile::bonus),
    base::omitEmpty("damaged", &TitleFile::damaged),
    base::omitEmpty("gone", &TitleFile::gone),
    base::omitEmpty("reason", &TitleFile::reason),
    base::omitEmpty("pic", &TitleFile::pic),
    base::ifSet("copy", &TitleFile::copy),
    base::ifSet("vs", &TitleFile::vs),
    base::ifSet("numbers", &TitleFile::numbers)};
}  // namespace

void to_json(base::Json& j, const TitleFile& f) { kTitleFile.write(j, f); }

namespace {
constexpr base::Fields kTitleFilesView{
    base::field("id", &TitleFilesView::id),
    base::field("kind", &TitleFilesView::kind),
    base::field("tmdb", &TitleFilesView::tmdb),
    base::omitEmpty("runtime", &TitleFilesView::runtime),
    base::omitEmpty("pending", &TitleFilesView::pending),
    base::field("langs", &TitleFilesView::langs),
    base::field("cuts", &TitleFilesView::cuts),
    base::field("files", &TitleFilesView::files)};
}  // namespace

void to_json(base::Json& j, const TitleFilesView& v) { kTitleFilesView.write(j, v); }

// ---- The view --------------------------------------------------------------------------

std::vector<std::string> textLangs(App& app) {
  std::vector<std::string> out;
  // Languages with the same base are merged into the place of the first. The order counts:
  // nameBonus writes to the first entry, and makeBonus takes the request's titles for the rest.
  for (const std::string& l : metadataLangs(app)) {
    std::string b = lang::base(l);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return out;
}

namespace titlefiles_detail {

// One placement of a file on one of the title's slots.
struct PlacedRow {
  // copy names a copy by the media id of its first file, so the row where media equals copy is the
  // head. An unset from or to stands for the file's own start or end.
  int64_t media = 0, slot = 0, cut = 0, version = 0, episode = 0, season = 0, number = 0, copy = 0, part = 1;
  std::optional<double> from, to;
  bool serves = false, chosen = false;
};

// One placement of a file on a slot of one of the title's bonuses.
struct BonusRow {
  // cut, episode and season are 0 where the bonus has no such link in the database.
  int64_t media = 0, bonus = 0, cut = 0, episode = 0, season = 0;
  std::string kind, lang;
  bool serves = false;
};

// What the media row says of one file.
struct FileFacts {
  // error and parsed are empty texts where the column is NULL, and size is 0 when no source file
  // row matches.
  std::string rel;
  int64_t height = 0;
  double duration = 0;
  bool gone = false, damaged = false, pending = false;
  std::string error, parsed;
  int64_t size = 0;
};

// An episode or a season of one of the title's cuts.
struct CutRow {
  // One type serves both because a single query reads them in a common order; isSeason tells them
  // apart.
  int64_t id = 0, cut = 0, season = 0, number = 0, runtime = 0;
  bool isSeason = false;
};

// Adds the file to the list the first time it is met.
void meet(std::vector<int64_t>& order, std::set<int64_t>& seen, int64_t media) {
  // The set tells whether the file is new, while the vector keeps the order of meeting, which
  // becomes the order of the view.
  if (seen.insert(media).second) order.push_back(media);
}

// Builds the Files view of one title in a fixed number of queries. Each step reads what the
// steps before it gathered; build() runs them in order.
class FilesViewBuilder {
 public:
  FilesViewBuilder(App& app, int64_t title, std::vector<std::string> langs)
      : app_(app), title_(title), langs_(std::move(langs)) {
    view_.id = title;
  }

  // readTitle comes first: it alone can end the build with an error, and it sets series_ for the
  // cut steps. listFiles must precede every step that calls file(). addCuts must precede
  // addPlacements, which takes episode titles from it, and addPlacements must precede addCopyFacts
  // and addPictures, which look at the placements and first episodes. The view is moved out at the
  // end, so a builder serves for one build.
  base::Result<TitleFilesView> build() {
    if (auto r = readTitle(); !r) return base::fail(r.error());
    readCuts();
    readPlacements();
    readBonusPlacements();
    readLooseFiles();
    listFiles();
    markWhatFilesAre();
    addCuts();
    addPlacements();
    addBonuses();
    addCopyFacts();
    addPictures();
    return std::move(view_);
  }

 private:
  // The title's kind, TMDB link and runtime; 404 for an id that is no film, series or bonus.
  base::Result<void> readTitle() {
    int64_t tmdb = 0;
    auto r = app_.db->queryRow("SELECT kind, COALESCE(tmdb_id, 0), COALESCE(runtime, 0) FROM works "
                               "WHERE id = ? AND kind IN ('movie', 'series', 'bonus')",
                               title_)
                 .scan(view_.kind, tmdb, view_.runtime);
    if (!r) {
      // Only a missing row becomes a 404; a failure of the database keeps its own error.
      if (db::isNoRows(r.error())) return base::fail(http::errNotFound());
      return base::fail(r.error());
    }
    view_.tmdb = tmdb != 0;
    series_ = view_.kind == "series";
    // These are the configured metadata languages, kept apart from langs_, which is the caller's
    // preference for names and pictures.
    view_.langs = textLangs(app_);
    return {};
  }

  // The cuts; own cuts of a series are marked.
  void readCuts() {
    cuts_ = cutsOf(app_, title_);
    for (const Cut& c : cuts_) {
      cutIds_.push_back(c.id);
      // addPlacements uses this set to tell which placements must carry the title of their
      // episode.
      if (series_ && c.origin == "own") ownSeriesCuts_.insert(c.id);
    }
  }

  // The placements on the title's slots, with the counts the view shows per slot, episode
  // and version.
  void readPlacements() {
    // The order carries through to the page: the main cut first, season 0 and missing seasons
    // after the numbered ones, the main version first, then parts in sequence. listFiles,
    // copyRows_ and firstEpisode_ all rely on it.
    for (db::Rows& r : db::rowsOf(
             *app_.db,
             "SELECT pl.media_id, pl.slot_id, v.cut_id, s.version_id, s.episode_id, COALESCE(e.season, 0), "
             "COALESCE(e.episode, 0), pl.copy, pl.part, pl.from_s, pl.to_s, s.copy IS pl.copy, "
             "s.copy IS pl.copy AND s.chosen = 1 FROM placements pl JOIN slots s ON s.id = pl.slot_id "
             "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id JOIN works e ON e.id = s.episode_id "
             "WHERE c.title_id = ? ORDER BY c.main DESC, c.position, c.id, (e.season IS NULL OR e.season = 0), "
             "e.season, e.episode, v.main DESC, v.position, v.id, pl.part, pl.copy, pl.media_id",
             title_)) {
      PlacedRow p;
      // IS treats NULL as a value, so a slot without a serving copy gives 0 for a placement that
      // has a copy, and not NULL.
      int64_t serves = 0, chosen = 0;
      if (!r.scan(p.media, p.slot, p.cut, p.version, p.episode, p.season, p.number, p.copy, p.part, p.from, p.to,
                  serves, chosen))
        continue;
      p.serves = serves != 0;
      p.chosen = chosen != 0;
      // Sets count each file or copy once however many rows it has. A file that holds episodes 1
      // and 2 of one version adds one file to that version and one to each episode.
      slotCopies_[p.slot].insert(p.copy);
      episodeFiles_[p.episode].insert(p.media);
      versionFiles_[p.version].insert(p.media);
      // Taken before the push, the size is the index this row is about to get. Indexes are kept
      // rather than pointers because placed_ moves its rows as it grows.
      copyRows_[{p.slot, p.copy}].push_back(placed_.size());
      placed_.push_back(std::move(p));
    }
  }

  // The placements of the title's bonuses.
  void readBonusPlacements() {
    // Ordered by bonus and then by part, so the files of one bonus stand together in the list.
    for (db::Rows& r : db::rowsOf(*app_.db,
                                  "SELECT f.media_id, b.id, COALESCE(b.bonus_kind, ''), COALESCE(b.bonus_cut, 0), "
                                  "COALESCE(b.bonus_episode, 0), COALESCE(b.bonus_season, 0), COALESCE(b.bonus_lang, ''), "
                                  "f.slot_copy IS f.copy FROM works b JOIN file_titles f ON f.title_id = b.id "
                                  "WHERE b.kind = 'bonus' AND b.parent_id = ? ORDER BY b.id, f.part, f.media_id",
                                  title_)) {
      BonusRow b;
      int64_t serves = 0;
      if (!r.scan(b.media, b.bonus, b.kind, b.cut, b.episode, b.season, b.lang, serves)) continue;
      b.serves = serves != 0;
      bonuses_.push_back(std::move(b));
    }
  }

  // The files given to the title and placed nowhere.
  void readLooseFiles() {
    // This is the state byHand leaves behind after the choice "none": the hint names the title and
    // no placement exists.
    loose_ = db::queryCol<int64_t>(*app_.db,
                                   "SELECT m.id FROM media m WHERE m.series_hint = ? AND NOT EXISTS "
                                   "(SELECT 1 FROM placements pl WHERE pl.media_id = m.id) ORDER BY m.rel_path, m.id",
                                   title_);
  }

  // The facts of every file met, by media id.
  void readFileFacts(const std::vector<int64_t>& order) {
    // A file is gone only if no source path shares its fp and it is also delivered directly or has
    // no finished pass. It is pending either by its own state or through an identify job that is
    // queued or running. Damage is judged only by source_damage being set.
    for (db::Rows& r : db::rowsOf(
             *app_.db,
             "SELECT m.id, m.rel_path, m.height, m.duration, "
             "NOT EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) AND "
             "(m.delivery = 'direct' OR m.passes_done < 1), m.source_damage IS NOT NULL, COALESCE(m.ident_error, ''), "
             "COALESCE(m.parsed, ''), COALESCE(sf.size, 0), m.ident_state = 'pending' OR EXISTS (SELECT 1 FROM jobs j "
             "WHERE j.kind = 'identify' AND j.ref = m.id AND j.state IN ('queued', 'running')) "
             "FROM media m LEFT JOIN source_files sf ON sf.fp = m.fp WHERE m.id IN (SELECT value FROM json_each(?))",
             db::jsonString(order))) {
      int64_t id = 0, gone = 0, damaged = 0, pending = 0;
      FileFacts f;
      if (!r.scan(id, f.rel, f.height, f.duration, gone, damaged, f.error, f.parsed, f.size, pending)) continue;
      f.gone = gone != 0;
      f.damaged = damaged != 0;
      f.pending = pending != 0;
      facts_[id] = std::move(f);
    }
  }

  // One entry of the file list from the file's facts; counts it when identification is pending.
  TitleFile fileOf(int64_t m) {
    TitleFile tf;
    tf.id = m;
    auto it = facts_.find(m);
    // A file without facts still gets an entry with its id, since listFiles has already noted an
    // index for it.
    if (it == facts_.end()) return tf;
    const FileFacts& f = it->second;
    std::string_view rel = f.rel;
    // "Show/Season 1/a.mkv" splits into the folder "Show/Season 1" and the file "a.mkv"; without a
    // slash the folder stays empty.
    const auto slash = rel.rfind('/');
    tf.file = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (slash != std::string_view::npos) {
      std::string dir(rel.substr(0, slash));
      // Takes off one trailing dot, so "./a.mkv" has an empty folder, which the JSON leaves out.
      if (dir.ends_with(".")) dir.pop_back();
      tf.dir = std::move(dir);
    }
    tf.height = f.height;
    tf.duration = f.duration;
    tf.size = f.size;
    tf.gone = f.gone;
    tf.damaged = f.damaged;
    tf.reason = f.error;
    // The count is kept here, so this method must run once for each file; listFiles sees to that
    // with its list without repeats.
    if (f.pending) ++view_.pending;
    if (!f.parsed.empty()) {
      if (auto j = base::parseJSON(f.parsed); j && j->is_object()) {
        meta::Parsed p;
        try {
          from_json(*j, p);
          // numbers stays unset unless the parsed facts name an episode above 0, so a name without
          // one shows no numbers.
          if (p.episode > 0) tf.numbers = std::array<int64_t, 3>{p.season, p.episode, p.episodeEnd};
        } catch (...) {
          // Parsed facts that do not read give no numbers.
        }
      }
    }
    return tf;
  }

  // The file list: placed files, then bonus files, then loose ones, each once.
  void listFiles() {
    std::vector<int64_t> order;
    std::set<int64_t> seen;
    for (const auto& p : placed_) meet(order, seen, p.media);
    for (const auto& b : bonuses_) meet(order, seen, b.media);
    for (int64_t m : loose_) meet(order, seen, m);
    // All the facts are read in one query before the loop, because fileOf only looks them up.
    readFileFacts(order);
    for (int64_t m : order) {
      // The size before the push is the index of the new entry. view_.files must not be reordered
      // or shortened after this, as file() depends on these indexes.
      at_[m] = view_.files.size();
      view_.files.push_back(fileOf(m));
    }
  }

  // What each file is: placed, a bonus's, or given to the title and placed nowhere.
  void markWhatFilesAre() {
    // Later loops overrule earlier ones: a file that is both on a slot of the title and in a bonus
    // ends up as "bonus", and its placements are still listed. Only loose files keep their reason,
    // because an identification error says nothing useful about a file that has its place.
    for (int64_t m : loose_) file(m).is = "none";
    for (const auto& p : placed_) {
      file(p.media).is = "placed";
      file(p.media).reason.clear();
    }
    for (const auto& b : bonuses_) {
      file(b.media).is = "bonus";
      file(b.media).reason.clear();
    }
  }

  // The episodes and seasons of the title's cuts (a film's seasons are left out).
  std::vector<CutRow> readCutRows() {
    // Holds the rows of all cuts in one list, with season 0 and missing seasons last; addCuts
    // picks out each cut's rows and keeps that order.
    std::vector<CutRow> rows;
    for (db::Rows& r : db::rowsOf(*app_.db,
                                  "SELECT id, cut_id, kind = 'season', COALESCE(season, 0), COALESCE(episode, 0), "
                                  "COALESCE(runtime, 0) FROM works WHERE cut_id IN (SELECT value FROM json_each(?)) "
                                  "AND kind IN ('season', 'episode') "
                                  "ORDER BY (season IS NULL OR season = 0), season, episode, id",
                                  db::jsonString(cutIds_))) {
      CutRow c;
      int64_t isSeason = 0;
      if (!r.scan(c.id, c.cut, isSeason, c.season, c.number, c.runtime)) continue;
      c.isSeason = isSeason != 0;
      if (c.isSeason && !series_) continue;
      rows.push_back(c);
    }
    return rows;
  }

  // The versions of the title's cuts, by cut.
  std::map<int64_t, std::vector<CutVersion>> readVersions() {
    // Within a cut the main version comes first, then the others by position.
    std::map<int64_t, std::vector<CutVersion>> versions;
    for (db::Rows& r : db::rowsOf(*app_.db,
                                  "SELECT id, cut_id, main, name FROM versions WHERE cut_id IN "
                                  "(SELECT value FROM json_each(?)) ORDER BY main DESC, position, id",
                                  db::jsonString(cutIds_))) {
      CutVersion v;
      int64_t main = 0;
      if (!r.scan(v.id, v.cut, main, v.name)) continue;
      v.main = main != 0;
      versions[v.cut].push_back(std::move(v));
    }
    return versions;
  }

  // The cuts with their versions, seasons and episodes; keeps each episode's name for the
  // placements on own cuts.
  void addCuts() {
    const std::vector<CutRow> rows = readCutRows();
    auto versions = readVersions();
    std::map<int64_t, std::vector<LocRow>> names;
    // Names are looked up only for a series; the episode row of a film's cut goes out with an
    // empty title.
    if (series_) {
      std::vector<int64_t> ids;
      for (const auto& c : rows) ids.push_back(c.id);
      names = localized(app_, ids, "");
    }
    for (const Cut& c : cuts_) {
      FileCut fc;
      fc.id = c.id;
      fc.origin = c.origin;
      fc.main = c.main;
      fc.name = c.name;
      // Indexing a map adds an empty entry for a missing key, which is just what is wanted here: a
      // cut without versions yields no rows, and a version without files counts 0.
      for (const CutVersion& v : versions[c.id])
        fc.versions.push_back({v.id, v.main, v.name, static_cast<int64_t>(versionFiles_[v.id].size())});
      for (const CutRow& row : rows) {
        if (row.cut != c.id) continue;
        const std::string name = series_ ? localTitle(names[row.id], langs_) : "";
        if (row.isSeason) {
          fc.seasons.push_back({row.id, row.season, name});
          continue;
        }
        // Noted for addPlacements, which runs later and looks titles up by episode id.
        episodeTitles_[row.id] = name;
        fc.episodes.push_back(
            {row.id, row.season, row.number, name, row.runtime, static_cast<int64_t>(episodeFiles_[row.id].size())});
      }
      view_.cuts.push_back(std::move(fc));
    }
  }

  // The placements of each file; the first file of a copy of several files carries the
  // number of files and the copy's playing length.
  void addPlacements() {
    for (const PlacedRow& p : placed_) {
      FilePlacement fp;
      fp.slot = p.slot;
      fp.cut = p.cut;
      fp.version = p.version;
      fp.episode = p.episode;
      fp.season = p.season;
      fp.number = p.number;
      // Other placements leave the title empty, and the JSON then omits it.
      if (ownSeriesCuts_.contains(p.cut)) fp.title = episodeTitles_[p.episode];
      fp.copy = p.copy;
      fp.part = p.part;
      fp.from = p.from;
      fp.to = p.to;
      fp.serves = p.serves;
      fp.chosen = p.chosen;
      // Counts copies and not files: a slot whose only copy consists of three parts has the value
      // 1.
      fp.copies = static_cast<int64_t>(slotCopies_[p.slot].size());
      // Only the head carries the sums, so they appear once for each copy. A copy of a single file
      // gets neither parts nor length.
      if (p.media == p.copy) {
        const auto& chain = copyRows_[{p.slot, p.copy}];
        if (chain.size() >= 2) {
          fp.parts = static_cast<int64_t>(chain.size());
          for (size_t i : chain) {
            const PlacedRow& part = placed_[i];
            // An open end is the file's duration and an open start is 0. A whole part of 1800 s
            // and one of 2400 s that starts at 60 give 1800 + 2340 = 4140 s. The floor of 0 keeps
            // a part with an unknown duration from shortening the sum.
            const double end = part.to ? *part.to : facts_[part.media].duration;
            fp.length += std::max(0.0, end - part.from.value_or(0));
          }
        }
      }
      // try_emplace keeps the first value, and as the rows come in view order, that is the episode
      // of the file's first placement.
      firstEpisode_.try_emplace(p.media, p.episode);
      file(p.media).placements.push_back(std::move(fp));
    }
  }

  // The bonus each bonus file serves, with its titles.
  void addBonuses() {
    if (bonuses_.empty()) return;
    std::vector<int64_t> ids;
    for (const auto& b : bonuses_) ids.push_back(b.bonus);
    // A bonus made of several files appears in several rows, so its id is reduced to one before
    // the titles are fetched.
    ids = eachOnce(ids);
    const auto labels = workTitles(app_, ids, langs_.empty() ? "" : langs_.front());
    const auto locs = localized(app_, ids, "");
    for (const BonusRow& b : bonuses_) {
      FileBonus fb;
      fb.id = b.bonus;
      fb.kind = b.kind;
      if (auto it = labels.find(b.bonus); it != labels.end()) fb.title = it->second;
      // Regional languages fall on their base, and the first title that is not empty keeps the
      // place.
      if (auto it = locs.find(b.bonus); it != locs.end())
        for (const LocRow& l : it->second)
          if (!l.title.empty()) fb.titles.try_emplace(lang::base(l.lang), l.title);
      fb.cut = b.cut;
      fb.episode = b.episode;
      fb.season = b.season;
      fb.lang = b.lang;
      fb.serves = b.serves;
      // An entry has room for one bonus. If a file stands in several, the last row wins, which is
      // the one with the highest bonus id.
      file(b.media).bonus = std::move(fb);
    }
  }

  // The facts and verdicts of the heads of copies on slots with several.
  void addCopyFacts() {
    // A file qualifies when it heads a copy on at least one slot that has other copies to compare
    // with. The break keeps it from being listed twice.
    std::vector<int64_t> heads;
    for (const TitleFile& f : view_.files)
      for (const FilePlacement& p : f.placements)
        if (p.copies > 1 && p.copy == f.id) {
          heads.push_back(f.id);
          break;
        }
    if (heads.empty()) return;
    const auto dup = copiesFacts(app_, heads);
    std::map<int64_t, base::Json> verdicts;
    // The verdicts come from an optional hook; when it is not set, no file gets a vs.
    if (auto& f = copiesOf(app_).seams.copyVerdicts) verdicts = f(app_, heads);
    for (int64_t h : heads) {
      TitleFile& f = file(h);
      if (auto it = dup.find(h); it != dup.end()) {
        DupFile d;
        d.size = it->second.size;
        d.container = it->second.container;
        d.video = it->second.video;
        d.width = it->second.width;
        d.height = it->second.height;
        d.dynamic = it->second.dynamic;
        d.kbps = it->second.kbps;
        d.duration = it->second.duration;
        d.audio = it->second.audio;
        d.subs = it->second.subs;
        f.copy = std::move(d);
      }
      if (auto it = verdicts.find(h); it != verdicts.end()) f.vs = it->second;
    }
  }

  // Pictures: the title's poster, else the still of the file's first episode.
  void addPictures() {
    // The title and the first episodes are asked for together, so one call brings all the pictures
    // however many files there are.
    std::vector<int64_t> ids{title_};
    for (const auto& [m, e] : firstEpisode_) ids.push_back(e);
    const auto arts = artsOf(app_, eachOnce(ids));
    const int64_t poster =
        pickArt(arts.count(title_) ? arts.at(title_) : std::vector<ArtRow>{}, "poster", langs_).first;
    for (TitleFile& f : view_.files) {
      // The poster is the starting value, and the still of the first episode replaces it where
      // there is one. A file placed on no episode, or on one without a still, keeps the poster.
      f.pic = poster;
      if (auto it = firstEpisode_.find(f.id); it != firstEpisode_.end())
        if (auto a = arts.find(it->second); a != arts.end())
          if (int64_t still = pickArt(a->second, "still", langs_).first) f.pic = still;
    }
  }

  // The id must be one that listFiles has met, because at_ would hand out index 0 for any other.
  TitleFile& file(int64_t media) { return view_.files[at_[media]]; }

  App& app_;
  const int64_t title_;
  const std::vector<std::string> langs_;
  TitleFilesView view_;
  bool series_ = false;
  std::vector<Cut> cuts_;
  std::vector<int64_t> cutIds_;
  std::set<int64_t> ownSeriesCuts_;
  std::vector<PlacedRow> placed_;
  // Filled by readPlacements and read only for their sizes, as the counts of the view.
  std::map<int64_t, std::set<int64_t>> slotCopies_, episodeFiles_, versionFiles_;
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> copyRows_;  // (slot, copy) → rows of placed_
  std::vector<BonusRow> bonuses_;
  std::vector<int64_t> loose_;
  std::map<int64_t, FileFacts> facts_;
  std::map<int64_t, size_t> at_;  // media → index in view_.files
  std::map<int64_t, std::string> episodeTitles_;
  std::map<int64_t, int64_t> firstEpisode_;  // media → the episode of its first placement
};

}  // namespace titlefiles_detail

base::Result<TitleFilesView> titleFiles(App& app, int64_t title, std::vector<std::string> langs) {
  // An empty list means the configured metadata languages. The choice affects only names and
  // pictures, not which files or cuts are shown.
  if (langs.empty()) langs = metadataLangs(app);
  return titlefiles_detail::FilesViewBuilder(app, title, std::move(langs)).build();
}

}  // namespace brindel::server
