// The chapters of a media as every reader sees them: the file's own (media.chapters) joined
// with the names a language model gave them or replaced by the chapters it made
// (media.chapter_names), the tests of whether a media wants chapters or names, the stored
// scene marks, and the chapter pictures' rows and files (artwork of kind 'chapter' owned by
// the media, PNG files under <data>/frames/media/<media>/).
//
// Threads: any task; every function reads or writes the database by itself and keeps nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "norm/chapters.h"
#include "norm/scenes.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// The stored record of media.chapter_names. JSON "model", "made" (left out when false),
// "starts", "names".
struct ChapterNames {
  std::string model;
  bool made = false;                                      // the model made the chapters too
  std::vector<double> starts;                             // seconds, one per chapter, in order
  std::map<std::string, std::vector<std::string>> names;  // language → one name per chapter
  bool operator==(const ChapterNames&) const = default;
};
void to_json(base::Json& j, const ChapterNames& c);
void from_json(const base::Json& j, ChapterNames& c);

// What the administrator's media detail shows of a record. JSON "model", "langs", "made"
// (the number of chapters made, left out when they were only named).
struct ChapterNamesView {
  std::string model;
  std::vector<std::string> langs;  // sorted
  int64_t made = 0;
};
void to_json(base::Json& j, const ChapterNamesView& v);
ChapterNamesView chapterNamesView(const ChapterNames& c);

// The chapters of a made record: each from its start to the next, the last to the duration,
// titled in "en" when the record has it, else in the language that sorts first.
std::vector<norm::Chapter> madeChapters(const ChapterNames& c, double duration);

// A media's chapters and the record that applies to them (none when none does).
struct MediaChapterSet {
  std::vector<norm::Chapter> chapters;
  std::optional<ChapterNames> names;
};
// The file's chapters joined with the stored record: a made record replaces files with at
// most one chapter; a naming record applies while it has one start per chapter, each within
// 0.5 s. A record that does not decode counts as absent.
MediaChapterSet joinChapterNames(std::vector<norm::Chapter> file, std::string_view stored, double duration);
// joinChapterNames of the media's row; no chapters when the row cannot be read.
MediaChapterSet mediaChapters(App& app, int64_t media);

// At least 900 s long and not placed in a slot whose work belongs to a bonus.
bool wantsChapters(App& app, int64_t media);
// No record, and the titles are generic (norm::genericChapters finds some).
bool unnamedChapters(const std::vector<norm::Chapter>& chapters, const std::optional<ChapterNames>& names);

// The stored marks when they decode and are of the version read today.
std::optional<norm::SceneMarks> storedSceneMarks(App& app, int64_t media);

// ---- Chapter pictures -------------------------------------------------------------------

// A chapter picture as read.
struct ChapterPic {
  int64_t id = 0;
  int64_t position = 0;
  std::string src;
  std::string state;
};
// The media's chapter pictures by position; none when the read fails (logged).
std::vector<ChapterPic> chapterPics(App& app, int64_t media);

// <data>/frames/media/<media>.
std::string chapterPicDir(App& app, int64_t media);
// <data>/frames/media/<media>/<i>-<ms>.png, the time in milliseconds rounded half away from 0.
std::string chapterPicPath(App& app, int64_t media, int64_t index, double t);

// Removes the picture's cache folder and its file, then its row (a failed delete is logged).
void dropChapterPic(App& app, int64_t artwork, const std::string& src);
// Every chapter picture of the media dropped, then its folder with what is left in it.
void deleteChapterPictures(App& app, int64_t media);
// The pictures of media that no longer exist deleted (the start-up catch-up).
void pruneChapterPictures(App& app);

// DELETE /api/admin/media/{id}/chapter-names.
void apiChapNames(App& app, http::Mux& mux);

}  // namespace brindel::server
