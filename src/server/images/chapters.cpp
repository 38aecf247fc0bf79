/*
 * Joins the chapters stored for a media with the record of names kept beside them, and looks after
 * the chapter pictures. mediaChapters reads the row and passes it to joinChapterNames, which
 * decodes the record and decides whether it replaces the chapters, names them or is ignored.
 * Stored JSON that does not decode is treated as absent rather than as an error. Pictures exist as
 * a row, a cache folder and a source file, and the delete functions all go through dropChapterPic
 * to remove the three together.
 */
#include "server/images/chapters.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "norm/chaptitles.h"
#include "server/core/app.h"
#include "server/images/detail/cache.h"
#include "server/library/storednames.h"
#include "server/web/http.h"

namespace fs = std::filesystem;

namespace brindel::server {

namespace {
constexpr base::Fields kChapterNames{
    base::field("model", &ChapterNames::model),
    base::omitEmpty("made", &ChapterNames::made),
    base::field("starts", &ChapterNames::starts),
    base::field("names", &ChapterNames::names)};
}  // namespace

void to_json(base::Json& j, const ChapterNames& c) { kChapterNames.write(j, c); }

// Throws for anything but an object, which decodeNames turns into an absent record.
void from_json(const base::Json& j, ChapterNames& c) {
  if (!j.is_object()) throw std::invalid_argument("chapter names: not an object");
  base::readMember(j, "model", c.model);
  base::readMember(j, "made", c.made);
  base::readMember(j, "starts", c.starts);
  if (const base::Json* names = base::findMember(j, "names"); names && names->is_object())
    for (const auto& [lang, list] : names->items()) {
      std::vector<std::string> v;
      // A language whose list does not decode is left out while the others are kept.
      if (base::readValue(list, v)) c.names[lang] = std::move(v);
    }
}

void to_json(base::Json& j, const ChapterNamesView& v) {
  j = base::Json::object();
  j["model"] = v.model;
  j["langs"] = v.langs;
  if (v.made > 0) j["made"] = v.made;
}

ChapterNamesView chapterNamesView(const ChapterNames& c) {
  // The count of starts is given only for a made record; 0 makes to_json leave "made" out.
  ChapterNamesView v{c.model, {}, c.made ? static_cast<int64_t>(c.starts.size()) : 0};
  for (const auto& [lang, list] : c.names) v.langs.push_back(lang);  // a map: already sorted
  return v;
}

// With starts 0 and 300 and a duration of 900, the chapters run 0 to 300 and 300 to 900. A title
// list shorter than the starts leaves the remaining chapters untitled.
std::vector<norm::Chapter> madeChapters(const ChapterNames& c, double duration) {
  const std::vector<std::string>* titles = nullptr;
  if (auto en = c.names.find("en"); en != c.names.end())
    titles = &en->second;
  else if (!c.names.empty())
    titles = &c.names.begin()->second;
  std::vector<norm::Chapter> out;
  for (size_t i = 0; i < c.starts.size(); ++i) {
    norm::Chapter ch{c.starts[i], i + 1 < c.starts.size() ? c.starts[i + 1] : duration, ""};
    if (titles && i < titles->size()) ch.title = (*titles)[i];
    out.push_back(std::move(ch));
  }
  return out;
}

namespace {

std::optional<ChapterNames> decodeNames(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  auto j = base::parseJSON(stored);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    return j->get<ChapterNames>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The names fit the file's chapters: one start per chapter, each within half a second.
bool namesFit(const ChapterNames& c, const std::vector<norm::Chapter>& file) {
  if (c.starts.size() != file.size()) return false;
  // Written as a negated comparison so that a NaN start fails too. Exactly half a second still
  // fits: 300.5 matches 300, 300.6 does not.
  for (size_t i = 0; i < file.size(); ++i)
    if (!(std::abs(c.starts[i] - file[i].start) <= 0.5)) return false;
  return true;
}

}  // namespace

MediaChapterSet joinChapterNames(std::vector<norm::Chapter> file, std::string_view stored, double duration) {
  MediaChapterSet out{std::move(file), std::nullopt};
  auto names = decodeNames(stored);
  if (!names) return out;
  // A made record never falls through to the naming test. When the file has two or more chapters
  // of its own they stay, and the record is not returned.
  if (names->made) {
    if (out.chapters.size() <= 1 && !names->starts.empty()) {
      out.chapters = madeChapters(*names, duration);
      out.names = std::move(names);
    }
    return out;
  }
  if (namesFit(*names, out.chapters)) out.names = std::move(names);
  return out;
}

MediaChapterSet mediaChapters(App& app, int64_t media) {
  // All three columns may be NULL, hence the optionals; a missing duration becomes 0 and a missing
  // record an empty text.
  std::optional<std::string> chapters, names;
  std::optional<double> duration;
  auto r = app.db->queryRow("SELECT chapters, chapter_names, duration FROM media WHERE id = ?", media)
               .scan(chapters, names, duration);
  if (!r) return {};
  std::vector<norm::Chapter> file;
  if (chapters && !chapters->empty())
    if (auto j = base::parseJSON(*chapters); j && j->is_array()) {
      try {
        file = j->get<std::vector<norm::Chapter>>();
      } catch (const std::exception&) {
        // One chapter that does not decode drops the whole list, so no partial list is joined with
        // the names.
        file.clear();
      }
    }
  return joinChapterNames(std::move(file), names.value_or(""), duration.value_or(0));
}

bool wantsChapters(App& app, int64_t media) {
  int64_t wants = 0;
  // A media with a NULL duration fails the comparison and is not counted. A failed query also
  // answers false.
  auto r = app.db
               ->queryRow(
                   "SELECT COUNT(*) FROM media m WHERE m.id = ? AND m.duration >= 900 AND NOT EXISTS ("
                   "SELECT 1 FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                   "JOIN works b ON b.id = e.parent_id WHERE p.media_id = m.id AND b.kind = 'bonus')",
                   media)
               .scan(wants);
  return r && wants > 0;
}

bool unnamedChapters(const std::vector<norm::Chapter>& chapters, const std::optional<ChapterNames>& names) {
  // A record that applies settles the question, whichever languages it holds.
  if (names) return false;
  std::vector<std::string> titles;
  for (const auto& c : chapters) titles.push_back(c.title);
  return !norm::genericChapters(titles).empty();
}

std::optional<norm::SceneMarks> storedSceneMarks(App& app, int64_t media) {
  std::optional<std::string> text;
  if (!app.db->queryRow("SELECT scene_marks FROM media WHERE id = ?", media).scan(text) || !text) return std::nullopt;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  int64_t version = 0;
  // The version is checked before the marks are decoded, so marks of another version count as
  // absent even if they would still parse.
  if (!base::readMember(*j, "version", version) || version != norm::kSceneMarksVersion) return std::nullopt;
  try {
    return j->get<norm::SceneMarks>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Chapter pictures -------------------------------------------------------------------

std::vector<ChapterPic> chapterPics(App& app, int64_t media) {
  std::vector<ChapterPic> out;
  auto rows = app.db->query(
      "SELECT id, position, src, state FROM artwork WHERE owner = 'media' AND owner_id = ? AND kind = 'chapter' "
      "ORDER BY position, id",
      media);
  if (!rows) {
    db::bestEffort(rows.error());
    return out;
  }
  while (rows->next()) out.push_back({rows->int64(0), rows->int64(1), rows->str(2), rows->str(3)});
  // A read that breaks off is logged, and the rows read so far are still returned.
  if (auto e = rows->err()) db::bestEffort(*e);
  return out;
}

std::string chapterPicDir(App& app, int64_t media) {
  return (fs::path(app.cfg.dataDir) / "frames" / "media" / std::to_string(media)).string();
}

std::string chapterPicPath(App& app, int64_t media, int64_t index, double t) {
  // Chapter 2 at 12.3456 s becomes "2-12346.png". Because the time is part of the name, a chapter
  // whose start moves by a millisecond or more gets a different file.
  return (fs::path(chapterPicDir(app, media)) / fmt::format("{}-{}.png", index, std::llround(t * 1000))).string();
}

// The row goes last because it holds the id and path that lead to the files: if the work stops
// halfway, a later call can still find them.
void dropChapterPic(App& app, int64_t artwork, const std::string& src) {
  std::error_code ec;
  fs::remove_all(imageDir(app, artwork), ec);
  if (!src.empty()) fs::remove(src, ec);
  db::bestEffort(app.db->exec("DELETE FROM artwork WHERE id = ?", artwork));
}

void deleteChapterPictures(App& app, int64_t media) {
  // Each picture is dropped by its row first, since its cache folder is found by the artwork id
  // and not under the media's folder.
  for (const auto& p : chapterPics(app, media)) dropChapterPic(app, p.id, p.src);
  std::error_code ec;
  fs::remove_all(chapterPicDir(app, media), ec);
}

void pruneChapterPictures(App& app) {
  std::vector<int64_t> gone;
  auto rows = app.db->query(
      "SELECT DISTINCT a.owner_id FROM artwork a WHERE a.owner = 'media' AND a.kind = 'chapter' "
      "AND NOT EXISTS (SELECT 1 FROM media m WHERE m.id = a.owner_id) ORDER BY a.owner_id");
  if (!rows) return db::bestEffort(rows.error());
  while (rows->next()) gone.push_back(rows->int64(0));
  if (auto e = rows->err()) db::bestEffort(*e);
  // The list is complete and the read closed before rows are deleted from the same table.
  rows->close();
  for (int64_t media : gone) deleteChapterPictures(app, media);
}

void apiChapNames(App& app, http::Mux& mux) {
  // The handler runs after this function has returned, so it captures a pointer to the App, which
  // must outlive the routes.
  App* a = &app;
  adminRoute(mux, "DELETE /api/admin/media/{id}/chapter-names", [a](http::Request& r) -> base::Result<base::Json> {
    const int64_t media = http::pathID(r, "id");
    auto done = a->db->exec("UPDATE media SET chapter_names = NULL WHERE id = ?", media);
    if (!done) return std::unexpected(done.error());
    // The update counts matched rows, not changed values: clearing a record that is already NULL
    // still succeeds, and only an unknown media gives the not-found error.
    if (done->rowsAffected == 0) return std::unexpected(http::errNotFound());
    canonicalize(*a, media);
    return base::Json{{"ok", true}};
  });
}

}  // namespace brindel::server
